// The plain logic of the team spaces: who may do what, the card's counts and the discussion's checks.
// Pure: it imports nothing from the app, so node's test runner imports it as served.

export const THING_KINDS = [
  ["sources", "Data source"], ["workspaces", "Map"], ["reports", "Report"], ["models", "Model"],
  ["annotation_projects", "Labeling project"], ["stories", "Story"], ["aois", "Area"], ["targets", "Target"],
];

export const MAX_POST = 5000;

export function thingLabel(kind) {
  return (THING_KINDS.find(([k]) => k === kind) || [null, String(kind ?? "")])[1];
}

// Things grouped by kind: the known kinds in their order, then the others by name.
export function groupThings(items) {
  const groups = new Map();
  for (const it of Array.isArray(items) ? items : []) {
    if (!it || typeof it !== "object") continue;
    const k = String(it.kind ?? "");
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(it);
  }
  const known = THING_KINDS.map(([k]) => k);
  const rank = (k) => (known.includes(k) ? known.indexOf(k) : known.length);
  return [...groups.keys()].sort((a, b) => rank(a) - rank(b) || a.localeCompare(b)).map((k) => ({ kind: k, label: thingLabel(k), items: groups.get(k) }));
}

export function memberOf(space, userId) {
  if (!userId) return null;
  return (Array.isArray(space?.members) ? space.members : []).find((m) => m && m.user === userId) || null;
}

// What the signed-in person may do in a space, from the stored space; the server still decides.
export function spaceRights(space, userId, canDelete) {
  const creator = !!userId && space?.created_by === userId;
  const member = memberOf(space, userId);
  const change = creator || member?.role === "editor" || !!canDelete;
  const post = creator || !!member || !!canDelete;
  const leave = !!member && !creator;
  return { change, post, leave };
}

const count = (n, one, many) => n + " " + (n === 1 ? one : many);

export function countsLine(space, ago) {
  const parts = [count(Number(space?.member_count) || 0, "member", "members"), count(Number(space?.item_count) || 0, "thing", "things")];
  if (space?.last_activity) parts.push("last activity " + ago(space.last_activity));
  return parts.join(" · ");
}

export function pinnedLine(n) {
  if (!n) return "";
  return n === 1 ? "1 message is pinned." : n + " messages are pinned.";
}

// Characters as the server counts them: code points of the trimmed text.
export function postLength(text) {
  return [...String(text ?? "").trim()].length;
}

export function postProblem(text, limit = MAX_POST) {
  const n = postLength(text);
  if (n === 0) return "Write something before you post.";
  if (n > limit) return "A message can be at most " + limit.toLocaleString("en-US") + " characters.";
  return null;
}
