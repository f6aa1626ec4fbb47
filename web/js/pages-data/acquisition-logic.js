// The imagery screens' texts and numbers. Pure: no imports, and the clock only through a `now` argument.

// Working states move on by themselves; a tasking request also moves while the supplier holds it.
const WORKING = ["queued", "running", "loading", "training", "placed", "processing", "in_progress", "cancelling"];
const HELD = ["submitted", "accepted", "scheduled", "captured"];
const STEPS = ["draft", "quoted", "placed", "processing", "delivered"];
const DAY = 86400000;

export function statusText(status) {
  return String(status ?? "").replace("_", " ");
}

export function isMoving(status) {
  const s = String(status ?? "");
  return WORKING.includes(s) || HELD.includes(s);
}

// The progress line: every step up to the current one ticked; a stopped order ends on its state, marked.
export function progressSteps(status) {
  const s = String(status ?? "");
  if (s === "failed" || s === "cancelled") {
    return [...STEPS.slice(0, 3).map((name) => ({ name, done: true, current: false, warn: false })), { name: s, done: false, current: true, warn: true }];
  }
  const at = Math.max(0, STEPS.indexOf(s));
  return STEPS.map((name, i) => ({ name, done: i <= at, current: i === at, warn: false }));
}

const DAY_RE = /^(\d{4})-(\d{2})-(\d{2})$/;

// A written day as YYYY-MM-DD, only when it names a real calendar day.
export function validDay(text) {
  const m = DAY_RE.exec(String(text ?? "").trim());
  if (!m) return false;
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
  return d.getUTCFullYear() === +m[1] && d.getUTCMonth() === +m[2] - 1 && d.getUTCDate() === +m[3];
}

export function dayStart(day) {
  return String(day).trim() + "T00:00:00Z";
}

export function dayEnd(day) {
  return String(day).trim() + "T23:59:59Z";
}

// The UTC day of a moment, moved by whole days.
export function utcDay(now, days = 0) {
  const t = now instanceof Date ? now.getTime() : typeof now === "number" ? now : Date.parse(now);
  return new Date(t + days * DAY).toISOString().slice(0, 10);
}

export function searchDefaults(now) {
  return { from: utcDay(now, -30), to: utcDay(now), max_cloud: 30, product: "optical" };
}

export function taskingDefaults(now) {
  return { first: utcDay(now, 1), last: utcDay(now, 31), max_cloud: 20, priority: "standard", product: "optical" };
}

export function cloudBadge(cloud) {
  const n = Number(cloud);
  if (cloud === null || cloud === undefined || !Number.isFinite(n)) return { text: "?% cloud", warn: false };
  return { text: Math.round(n) + "% cloud", warn: n > 50 };
}

export function detailText(gsd) {
  const n = Number(gsd);
  if (gsd === null || gsd === undefined || gsd === "" || !Number.isFinite(n)) return "? m detail";
  return Number(n.toFixed(2)) + " m detail";
}

export function km2Text(km2) {
  const n = Number(km2);
  return km2 === null || km2 === undefined || !Number.isFinite(n) ? "–" : n.toFixed(1) + " km²";
}

export function foundLine(count, km2) {
  const n = Number(km2);
  const over = km2 !== null && km2 !== undefined && Number.isFinite(n) ? " over " + n.toFixed(1) + " km²" : "";
  return count + " pictures found" + over;
}

// Charged credits once taken, else the quoted price, one decimal.
export function orderCredits(order) {
  const o = order || {};
  for (const key of ["charged_credits", "quote_credits"]) {
    const v = o[key];
    if (typeof v === "number" && Number.isFinite(v)) return v.toFixed(1);
  }
  return "–";
}

export function productText(product) {
  if (product === "optical") return "Colour pictures";
  if (product === "sar") return "Radar pictures";
  return String(product ?? "");
}

export function taskLine(task) {
  const t = task || {};
  const every = Number(t.every_days);
  const parts = [productText(t.product || "optical"), every === 1 ? "every day" : "every " + (Number.isFinite(every) && every > 0 ? every : 7) + " days"];
  if (t.max_cloud !== undefined && t.max_cloud !== null && Number.isFinite(Number(t.max_cloud))) parts.push("up to " + Number(t.max_cloud) + "% cloud");
  if (t.priority === "rush") parts.push("rush");
  return parts.join(" · ");
}

// "Paused", "Any moment now", or null when the next round has a time still to come.
export function nextRoundText(task, now) {
  const t = task || {};
  if (t.status && t.status !== "active") return "Paused";
  const at = Date.parse(t.next_run ?? "");
  const clock = now instanceof Date ? now.getTime() : typeof now === "number" ? now : Date.parse(now);
  if (!Number.isFinite(at) || at <= clock) return "Any moment now";
  return null;
}

export function termsLine(terms) {
  const t = terms || {};
  if (!t.required || !t.accepted) return null;
  const who = typeof t.accepted_by === "string" && t.accepted_by.trim() ? t.accepted_by : "your organization";
  const at = Date.parse(t.accepted_at ?? "");
  const day = Number.isFinite(at) ? new Date(at).toISOString().slice(0, 10) : "an earlier day";
  return "Terms accepted by " + who + " on " + day + ".";
}

// The built-in demonstration provider when it is on, else the first one that is on.
export function defaultProvider(providers) {
  const on = (Array.isArray(providers) ? providers : []).filter((p) => p && p.enabled !== false);
  return on.find((p) => p.builtin === true && p.kind === "demo") || on[0] || null;
}

// Wraps an asking function so only the newest call's answer (or failure) reaches `apply` (or `fail`).
// `drop()` makes every call still on its way stale.
export function latestOnly(ask, apply, fail) {
  let seq = 0;
  const call = (...args) => {
    const n = ++seq;
    return Promise.resolve()
      .then(() => ask(...args))
      .then(
        (value) => {
          if (n !== seq) return false;
          if (apply) apply(value, ...args);
          return true;
        },
        (error) => {
          if (n !== seq) return false;
          if (fail) fail(error, ...args);
          else throw error;
          return true;
        });
  };
  call.drop = () => {
    seq++;
  };
  return call;
}
