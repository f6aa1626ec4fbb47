// The assistant pages' plain logic: which pages an answer may open, the words for its calls and steps, what an
// approval shows, when a bubble is redrawn, and which engine answers. Nothing here touches the page.

// A path of this app: one "/" not followed by another, then only safe characters. A route marked public (the
// sign-in screens, shared links) is refused too: opening one could sign the browser into another account.
const APP_PATH = /^\/(?!\/)[A-Za-z0-9/_\-?=&.%]*$/;

export function pagePath(path, isPublic) {
  if (typeof path !== "string" || !APP_PATH.test(path)) return null;
  if (isPublic && isPublic(path)) return null;
  return path;
}

const LABELS = [
  ["/maps/", "Open the map"],
  ["/annotation/", "Open the labeling project"],
  ["/teach/", "Open the marking page"],
  ["/models/", "Open the model"],
  ["/sources/", "Open the data"],
  ["/jobs/", "Open the job"],
];

export function pageLabel(path) {
  const s = String(path ?? "");
  for (const [prefix, label] of LABELS) if (s.startsWith(prefix)) return label;
  return "Open the page";
}

const args = (call) => (call && call.arguments && typeof call.arguments === "object" && !Array.isArray(call.arguments) ? call.arguments : {});
const text = (v) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

// The pages the succeeded calls showed or made, each once, in order; `allowed` returns the usable path or null.
export function pagesOf(calls, allowed = pagePath) {
  const out = [];
  for (const call of Array.isArray(calls) ? calls : []) {
    if (!call || call.ok !== true) continue;
    const wanted = [];
    if (call.name === "vuo_show") wanted.push(args(call).path);
    if (call.opens !== undefined) wanted.push(call.opens);
    for (const p of wanted) {
      const ok = allowed(p);
      if (ok && !out.includes(ok)) out.push(ok);
    }
  }
  return out;
}

// The resource as the model gave it, "_" shown as a space.
const res = (a) => text(a.resource).replace(/_/g, " ");

// What a waiting call will do.
export function callWords(call) {
  const a = args(call);
  switch (call && call.name) {
    case "vuo_create": return "Create in " + res(a);
    case "vuo_update": return "Change " + res(a);
    case "vuo_delete": return "Delete from " + res(a);
    case "vuo_action": return `Run "${text(a.action)}" on ${res(a)}`;
    case "vuo_command": return "Run " + text(a.name);
    case "vuo_start_job": return `Start "${text(a.title) || text(a.kind)}"`;
    case "skill_propose": return `Suggest the skill "${text(a.name)}"`;
    case "memory_save": return `Keep the note "${text(a.text)}"`;
    default: return text(call && call.name) || "A change";
  }
}

const MADE = { workspaces: "Make a map", annotation_projects: "Make a labeling project", aois: "Make an area", annotations: "Add labels" };

// What a step did, in words.
export function stepWords(call) {
  const a = args(call);
  switch (call && call.name) {
    case "vuo_create": return MADE[text(a.resource)] || callWords(call);
    case "vuo_show": return pageLabel(a.path);
    case "vuo_overview": return "Look at what exists";
    case "vuo_describe": return "Read about " + text(a.name);
    case "vuo_list":
      if (text(a.q)) return `Look for "${text(a.q)}" in ${res(a)}`;
      return "Look at " + (res(a) || "a list");
    case "vuo_get": return "Open one of " + res(a);
    case "vuo_search": return `Search for "${text(a.q)}"`;
    case "vuo_wait_job": return "Wait for a job to finish";
    case "skill_load": return `Read the skill "${text(a.name)}"`;
    case "memory_save": return "Keep a note for later";
    default: return callWords(call);
  }
}

export function stepState(call) {
  if (call && call.pending === true) return "waiting";
  if (call && call.approved === false) return "rejected";
  if (!call || call.ok !== true) return "failed";
  return "done";
}

// The chips of a finished answer: its calls that are not waiting, the last 12.
export function stepChips(calls) {
  const list = (Array.isArray(calls) ? calls : []).filter((c) => stepState(c) !== "waiting");
  const shown = list.slice(-12);
  const heading = list.length > 12 ? list.length + " steps, the last ones:" : "Steps:";
  return {
    heading,
    chips: shown.map((c) => {
      const state = stepState(c);
      return { label: stepWords(c) + (state === "rejected" ? " (rejected)" : ""), state, hint: text(c.preview).slice(0, 200) };
    }),
  };
}

// The details an approval card shows: the arguments that carry the change, else the whole call's arguments,
// so nothing (a deletion above all) is approved unseen.
export function approvalDetails(call) {
  const a = args(call);
  let shown;
  if ((call.name === "vuo_command" || call.name === "vuo_action") && a.args !== undefined) shown = a.args;
  else if (call.name === "vuo_start_job" && a.payload !== undefined) shown = a.payload;
  else if (a.data !== undefined) shown = a.data;
  else shown = a;
  const out = JSON.stringify(shown, null, 2) ?? "";
  return out.length > 600 ? out.slice(0, 600) + "…" : out;
}

export function waitingCount(messages) {
  let n = 0;
  for (const m of Array.isArray(messages) ? messages : []) for (const c of Array.isArray(m && m.tool_calls) ? m.tool_calls : []) if (c && c.pending === true) n++;
  return n;
}

const shape = (m) => [m && m.status, Array.isArray(m && m.tool_calls) ? m.tool_calls.length : 0, text(m && m.content).length];

// A followed bubble is drawn again only when its status, number of calls or length of text changed.
export function needsRedraw(before, after) {
  if (!before) return true;
  const a = shape(before);
  const b = shape(after);
  return a.some((v, i) => v !== b[i]);
}

export function isFollowed(message) {
  return !!message && (message.status === "working" || message.status === "stopping");
}

// "local" only for this computer itself: a host of exactly 127.0.0.1, localhost or [::1].
const LOCAL = /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(?=[:/]|$)/i;

export function engineKind(profile) {
  if (!profile || profile.provider === "offline") return "builtin";
  return LOCAL.test(text(profile.base_url)) ? "local" : "cloud";
}

export function engineRule(profile) {
  const p = profile || {};
  if (p.allow_writes !== true) return "It can only read.";
  if (p.confirm_writes === false) return "It can change things without asking.";
  if (p.ask_before === "every_change") return "Every change it proposes waits for your approval.";
  return "It does small, safe steps at once; training, buying, deleting and settings wait for your approval.";
}

// The engine the server answers with: a default of the person's organisation before a shared default, then the
// first enabled profile.
export function currentProfile(profiles, orgId) {
  const on = (Array.isArray(profiles) ? profiles : []).filter((p) => p && p.enabled !== false);
  const defaults = on.filter((p) => p.default === true);
  return (orgId && defaults.find((p) => p.org === orgId)) || defaults.find((p) => !p.org) || defaults[0] || on[0] || null;
}

// What the dock tells the assistant about the page it was opened on.
export function dockContext(hashPath, title) {
  let page = String(hashPath ?? "").replace(/^#/, "");
  const q = page.indexOf("?");
  if (q >= 0) page = page.slice(0, q);
  return { page: page || "/", title: String(title ?? "") };
}
