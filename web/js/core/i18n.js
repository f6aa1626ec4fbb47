// Arabic laid over the finished English page: phrase tables, count words and patterns.
import { store } from "./api.js";
import { h, icon } from "./dom.js";

export const LANGUAGES = [["en", "English"], ["ar", "العربية"]];

export function language(saved) {
  const v = saved === undefined ? store.get("vuo.lang") : saved;
  return v === "ar" ? "ar" : "en";
}

// n is said with the form for one at 1, for two at 2, n and the plural from 3 to 10, n and the form for one above.
export function countWord(n, forms) {
  const [one, two, many] = forms;
  if (n === 1) return one;
  if (n === 2) return two;
  if (n >= 3 && n <= 10) return n + " " + many;
  return n + " " + one;
}

const UNIT = { second: "second", seconds: "second", minute: "minute", minutes: "minute", hour: "hour", hours: "hour", day: "day", days: "day",
  week: "week", weeks: "week", month: "month", months: "month", year: "year", years: "year" };
const num = (t) => Number(String(t).replace(/,/g, ""));

// Each rule: a regular expression over the whole phrase and a builder that may decline (null).
export const PATTERNS = [
  [/^(\d+) (seconds?|minutes?|hours?|days?|weeks?|months?|years?) ago$/, (m, t) => t.count(num(m[1]), m[2]) && "منذ " + t.count(num(m[1]), m[2])],
  [/^in (\d+) (seconds?|minutes?|hours?|days?|weeks?|months?|years?)$/, (m, t) => t.count(num(m[1]), m[2]) && "خلال " + t.count(num(m[1]), m[2])],
  [/^([\d,]+)\u2013([\d,]+) of ([\d,]+)$/, (m) => `${m[1]}\u2013${m[2]} من ${m[3]}`],
  [/^([\d,]+) to ([\d,]+) of ([\d,]+)$/, (m) => `${m[1]} إلى ${m[2]} من ${m[3]}`],
  [/^page (\d+) of (\d+)$/, (m) => `الصفحة ${m[1]} من ${m[2]}`],
  [/^([\d,]+) in all$/, (m) => `${m[1]} في المجموع`],
  [/^([\d,]+) items?$/, (m) => `${m[1]} ${num(m[1]) === 1 ? "عنصر" : "عناصر"}`],
  [/^([\d,.]+) credits?$/, (m) => `${m[1]} رصيد`],
  [/^([\d,]+) selected$/, (m) => `${m[1]} محدد`],
  [/^version (\d+)$/i, (m) => `الإصدار ${m[1]}`],
  [/^v(\d+)$/, (m) => `الإصدار ${m[1]}`],
  [/^All: (.+)$/, (m, t) => "الكل: " + t.part(m[1])],
  [/^All (.+)$/, (m, t) => t.noun(m[1]) && "كل " + t.noun(m[1])],
  [/^Filter by (.+)$/, (m, t) => "تصفية حسب " + t.part(m[1])],
  [/^Search (.+?)(…)?$/, (m, t) => t.noun(m[1]) && "ابحث في " + t.noun(m[1]) + (m[2] || "")],
  [/^New (.+)$/, (m, t) => t.noun(m[1]) && t.noun(m[1]) + " جديد"],
  [/^No (.+) yet$/, (m, t) => t.noun(m[1]) && "لا يوجد " + t.noun(m[1]) + " بعد"],
  [/^No (.+) match$/, (m, t) => t.noun(m[1]) && "لا يوجد " + t.noun(m[1]) + " مطابق"],
  [/^Create the first (.+) to get started\.$/, (m, t) => t.noun(m[1]) && "أنشئ أول " + t.noun(m[1]) + " للبدء."],
  [/^Create (.+)$/, (m, t) => t.noun(m[1]) && "إنشاء " + t.noun(m[1])],
  [/^Edit (.+)$/, (m, t) => t.noun(m[1]) && "تعديل " + t.noun(m[1])],
  [/^(.+) created\.$/, (m, t) => t.noun(m[1]) && "تم إنشاء " + t.noun(m[1]) + "."],
  [/^Delete (.+)\?$/, (m) => `حذف ${m[1]}؟`],
  [/^Actions for (.+)$/, (m) => `إجراءات ${m[1]}`],
  [/^More in (.+)$/, (m, t) => "المزيد في " + t.part(m[1])],
  [/^Welcome back, (.+)$/, (m) => `مرحبًا بعودتك، ${m[1]}`],
  [/^Welcome, (.+)$/, (m) => `مرحبًا، ${m[1]}`],
  [/^(.+), account menu$/, (m) => `${m[1]}، قائمة الحساب`],
  [/^Notifications, (\d+) unread$/, (m) => `الإشعارات، ${m[1]} غير مقروءة`],
  [/^Account menu for (.+)$/, (m) => `قائمة حساب ${m[1]}`],
  [/^Language: switch to (.+)$/, (m) => `اللغة: التبديل إلى ${m[1]}`],
  [/^Remove (.+)$/, (m) => `إزالة ${m[1]}`],
  [/^Uploading (.+)…$/, (m) => `جارٍ رفع ${m[1]}…`],
  [/^(\d+) jobs? did not finish$/, (m) => `${m[1]} مهمة لم تكتمل`],
  [/^(\d+) unread notifications?$/, (m) => `${m[1]} إشعار غير مقروء`],
  [/^(\d+) new layers? in the last 24 hours$/, (m) => `${m[1]} طبقة جديدة في آخر 24 ساعة`],
  [/^(\d+) jobs? finished$/, (m) => `${m[1]} مهمة انتهت`],
  [/^(\d+) so far$/, (m) => `${m[1]} حتى الآن`],
  [/^(.+) is done\.$/, (m) => `اكتملت ${m[1]}.`],
  [/^(.+) did not finish\.$/, (m) => `لم تكتمل ${m[1]}.`],
  [/^(.+) was added\.$/, (m) => `أضيف ${m[1]}.`],
  [/^(.+): done\.$/, (m, t) => t.part(m[1]) + ": تم."],
  // The data pages: what a load did, what the wizard read, what a service answered.
  [/^Loaded ([\d,]+) rows?\.$/, (m) => `حُمّل ${m[1]} صف.`],
  [/^Loaded ([\d,]+) rows?, skipped ([\d,]+) that could not be read\.$/, (m) => `حُمّل ${m[1]} صف، وتُرك ${m[2]} تعذّرت قراءتها.`],
  [/^Created ([\d,]+) sources? with ([\d,]+) features?\.$/, (m) => `أُنشئ ${m[1]} مصدر فيها ${m[2]} معلم.`],
  [/^([\d,]+) problems? seen in the sample, for example: (.+)$/, (m) => `${m[1]} مشكلة في العينة، مثلًا: ${m[2]}`],
  [/^Row (\d+): (.+)$/, (m) => `الصف ${m[1]}: ${m[2]}`],
  [/^Format (\S+)$/, (m) => `الصيغة ${m[1]}`],
  [/^Separator "(.*)"$/, (m) => `الفاصل "${m[1]}"`],
  [/^Type of (.+)$/, (m) => `نوع ${m[1]}`],
  [/^auto \((.+)\)$/, (m) => `تلقائي (${m[1]})`],
  [/^A file \((.+)\)$/, (m) => `ملف (${m[1]})`],
  [/^A new source: (.+)$/, (m) => `مصدر جديد: ${m[1]}`],
  [/^(.+) \(replace what is there\)$/, (m) => `${m[1]} (استبدال الموجود)`],
  [/^(.+) \(add to what is there\)$/, (m) => `${m[1]} (إضافة إلى الموجود)`],
  [/^([\d,]+) sources?$/, (m) => `${m[1]} ${num(m[1]) === 1 ? "مصدر" : "مصادر"}`],
  [/^([\d,]+) found$/, (m) => `عُثر على ${m[1]}`],
  [/^Nothing matches "(.*)"\.$/, (m) => `لا شيء يطابق "${m[1]}".`],
  [/^Add a key for (.+)$/, (m) => `أضف مفتاحًا لـ ${m[1]}`],
  [/^(.+) is on\.$/, (m) => `${m[1]} يعمل الآن.`],
  [/^It answered \((.+)\)\.$/, (m) => `أجابت الخدمة (${m[1]}).`],
  [/^It answered\.$/, () => "أجابت الخدمة."],
  [/^It did not answer as it should \((.+)\)\.$/, (m) => `لم تُجب الخدمة كما ينبغي (${m[1]}).`],
  [/^It did not answer as it should\.$/, () => "لم تُجب الخدمة كما ينبغي."],
];

function makeTools(dict) {
  const phrases = dict.phrases || dict;
  const nouns = dict.nouns || {};
  const counts = dict.counts || {};
  const part = (p) => phrases[p] ?? phrases[p.charAt(0).toUpperCase() + p.slice(1)] ?? p;
  return {
    part,
    noun: (w) => nouns[w.toLowerCase()] ?? phrases[w] ?? null,
    count: (n, unit) => {
      const forms = counts[UNIT[unit]];
      return forms ? countWord(n, forms) : null;
    },
  };
}

function lookup(t, dict, tools) {
  const phrases = dict.phrases || dict;
  if (phrases[t] !== undefined) return phrases[t];
  if (t.includes(" · ")) {
    const parts = t.split(" · ");
    const done = parts.map((p) => lookup(p, dict, tools) ?? p);
    if (done.some((d, i) => d !== parts[i])) return done.join(" · ");
  }
  const capital = t.charAt(0).toUpperCase() + t.slice(1);
  if (capital !== t && phrases[capital] !== undefined) return phrases[capital];
  for (const [re, build] of [...PATTERNS, ...(dict.patterns || [])]) {
    const m = re.exec(t);
    if (!m) continue;
    const out = build(m, tools);
    if (out) return out;
  }
  return null;
}

let loaded = null;

export function translate(text, dict = loaded) {
  const s = String(text ?? "");
  if (!dict) return s;
  const norm = s.replace(/\s+/g, " ").trim();
  if (norm === "") return s;
  const out = lookup(norm, dict, makeTools(dict));
  if (out === null || out === undefined) return s;
  const lead = /^\s*/.exec(s)[0];
  const trail = /\s*$/.exec(s)[0];
  return lead + out + trail;
}

const ATTRS = ["placeholder", "aria-label", "title", "alt"];
const SKIP = new Set(["SCRIPT", "STYLE", "PRE", "CODE", "TEXTAREA"]);

function skipped(node) {
  for (let n = node.parentNode; n && n.nodeType === 1; n = n.parentNode) if (SKIP.has(n.nodeName)) return true;
  return false;
}

function translateNode(node) {
  if (node.nodeType === 3) {
    if (skipped(node)) return;
    const t = translate(node.nodeValue);
    if (t !== node.nodeValue) node.nodeValue = t;
    return;
  }
  if (node.nodeType !== 1 || SKIP.has(node.nodeName)) return;
  for (const a of ATTRS) {
    const v = node.getAttribute(a);
    if (v) {
      const t = translate(v);
      if (t !== v) node.setAttribute(a, t);
    }
  }
  for (const c of node.childNodes) translateNode(c);
}

export async function loadTables() {
  const mods = await Promise.all([import("./i18n-ar.js"), import("./i18n-ar-more.js"), import("./i18n-ar-teach.js"), import("./i18n-ar-agent.js"), import("./i18n-ar-maps.js"), import("./i18n-ar-models.js"), import("./i18n-ar-work.js"), import("./i18n-ar-imagery.js"), import("./i18n-ar-market.js")]);
  const phrases = Object.assign({}, ...mods.map((m) => m.PHRASES || {}));
  const first = mods[0];
  loaded = { phrases, nouns: first.NOUNS || {}, counts: first.COUNTS || {}, patterns: mods.flatMap((m) => m.PATTERNS || []) };
  return loaded;
}

export async function startTranslating() {
  const lang = language();
  document.documentElement.lang = lang;
  document.documentElement.dir = lang === "ar" ? "rtl" : "ltr";
  if (lang !== "ar") return;
  await loadTables();
  const pending = new Set();
  let frame = 0;
  const flush = () => {
    frame = 0;
    const nodes = [...pending];
    pending.clear();
    for (const n of nodes) if (n.isConnected) translateNode(n);
  };
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "childList") r.addedNodes.forEach((n) => pending.add(n));
      else pending.add(r.target);
    }
    if (!frame) frame = requestAnimationFrame(flush);
  });
  translateNode(document.body);
  observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ATTRS });
}

export function setLanguage(code) {
  store.set("vuo.lang", code === "ar" ? "ar" : "en");
  location.reload();
}

export function languageButton() {
  const other = language() === "ar" ? LANGUAGES[0] : LANGUAGES[1];
  return h("button", { type: "button", class: "btn btn-ghost btn-lang", title: "Language / اللغة", "aria-label": "Language: switch to " + other[1],
    on: { click: () => setLanguage(other[0]) } }, icon("globe", 18), h("span", { class: "btn-label", lang: other[0] }, other[1]));
}
