// Stored values shown for people, by field kind.
import { h, icon } from "./dom.js";
import { fmt } from "./fmt.js";
import { humanize, isSafeUrl, titleOf } from "./util.js";
import { badge, chip } from "./ui.js";
import { markdown } from "./markdown.js";
import { shared } from "./shared.js";

const dash = () => h("span", { class: "muted" }, "—");
const cut = (text, n) => (text.length > n ? text.slice(0, n) + "…" : text);

export function progress(fraction, label = "Progress") {
  const f = Math.max(0, Math.min(1, Number(fraction) || 0));
  const pct = Math.round(f * 100) + "%";
  return h("div", { class: "progress", role: "progressbar", "aria-label": label, "aria-valuemin": 0, "aria-valuemax": 100, "aria-valuenow": Math.round(f * 100) },
    h("div", { class: "progress-bar", style: { width: pct } }), h("span", { class: "progress-text small" }, pct));
}

const titles = new Map();
export function refTitle(resource, id) {
  const key = resource + "\u0000" + id;
  if (!titles.has(key)) {
    const Vuo = shared.Vuo;
    titles.set(key, Vuo.api.getOne(resource, id).then((doc) => titleOf(Vuo.resource(resource), doc)).catch(() => String(id).slice(0, 8)));
  }
  return titles.get(key);
}

export function forgetTitles() {
  titles.clear();
}

function refLink(resource, id) {
  const a = h("a", { href: "#/" + resource + "/" + encodeURIComponent(id) }, "…");
  refTitle(resource, id).then((t) => { a.textContent = t; });
  return a;
}

export function value(field, v, doc, { full } = {}) {
  const kind = field?.kind || "text";
  const name = field?.name || "";
  if (v === null || v === undefined || v === "" || (kind === "tags" && Array.isArray(v) && !v.length)) return dash();
  // A history entry keeps the changed document as a plain id beside its resource: show that document's title.
  if (name === "ref" && kind === "text" && typeof doc?.resource === "string" && doc.resource && shared.Vuo?.resource(doc.resource)) return refLink(doc.resource, String(v));
  switch (kind) {
    case "bool":
      return v ? badge("Yes", "success") : badge("No", "neutral");
    case "enum":
      return badge(humanize(v), shared.Vuo.ui.tone(v));
    case "time": {
      const t = h("time", { datetime: String(v), title: fmt.time(v) }, full ? fmt.time(v) : fmt.ago(v));
      return t;
    }
    case "ref":
      return field.target ? refLink(field.target, v) : h("span", null, String(v));
    case "file":
      return refLink("files", v);
    case "tags":
      return h("span", { class: "chips" }, [].concat(v).map((t) => chip(String(t))));
    case "email":
      return h("a", { href: "mailto:" + v }, String(v));
    case "url":
      return isSafeUrl(v) ? h("a", { href: String(v).trim(), target: "_blank", rel: "noopener noreferrer" }, String(v), " ", icon("external", 14)) : h("span", null, String(v));
    case "secret":
      return h("span", null, "••••••••");
    case "int":
    case "float":
      if (name === "size" || name.endsWith("_bytes")) return h("span", { class: "num" }, fmt.bytes(v));
      if (name === "progress") return progress(v);
      return h("span", { class: "num" }, fmt.number(v));
    case "geo":
      return h("span", null, v && typeof v === "object" && v.type ? String(v.type) : "Shape");
    case "json":
      return full ? h("pre", { class: "code" }, h("code", null, JSON.stringify(v, null, 2))) : h("code", null, cut(JSON.stringify(v), 60));
    case "long":
      if (!full) return h("span", null, cut(String(v), 120));
      return field.format === "markdown" ? h("div", { class: "markdown" }, markdown(String(v))) : h("div", { class: "pre-line" }, String(v));
    default:
      return h("span", null, typeof v === "object" ? JSON.stringify(v) : String(v));
  }
}
