// Plain logic of the categories page: the tree, its search, the checks before saving and the random colour.
export const MAX_PROPERTIES = 50;

const byName = (a, b) => String(a.name ?? "").localeCompare(String(b.name ?? ""), undefined, { sensitivity: "base" });

// A category whose parent is missing, or which sits in a loop of parents, becomes a root.
export function buildTree(categories) {
  const byId = new Map(categories.map((c) => [c.id, c]));
  const rootOf = (c) => {
    const seen = new Set([c.id]);
    let p = c.parent;
    while (p && byId.has(p)) {
      if (seen.has(p)) return null;
      seen.add(p);
      p = byId.get(p).parent;
    }
    return true;
  };
  const inLoop = new Set(categories.filter((c) => rootOf(c) === null).map((c) => c.id));
  const children = new Map();
  const roots = [];
  for (const c of categories) {
    const hasParent = c.parent && byId.has(c.parent) && !inLoop.has(c.id);
    if (!hasParent) roots.push(c);
    else {
      if (!children.has(c.parent)) children.set(c.parent, []);
      children.get(c.parent).push(c);
    }
  }
  const node = (c) => ({ cat: c, children: (children.get(c.id) || []).sort(byName).map(node) });
  return roots.sort(byName).map(node);
}

export function flatten(tree, depth = 0, out = []) {
  for (const n of tree) {
    out.push({ cat: n.cat, depth });
    flatten(n.children, depth + 1, out);
  }
  return out;
}

// Keeps matching names and the categories above them.
export function filterTree(tree, text) {
  const t = String(text || "").trim().toLowerCase();
  if (!t) return tree;
  const walk = (nodes) => nodes.map((n) => {
    const kids = walk(n.children);
    return String(n.cat.name ?? "").toLowerCase().includes(t) || kids.length ? { cat: n.cat, children: kids } : null;
  }).filter(Boolean);
  return walk(tree);
}

// Every category but the given one and those below it, indented for the parent choice.
export function parentOptions(tree, selfId) {
  const out = [];
  const walk = (nodes, depth) => {
    for (const n of nodes) {
      if (n.cat.id === selfId) continue;
      out.push({ id: n.cat.id, label: "— ".repeat(depth) + String(n.cat.name ?? "") });
      walk(n.children, depth + 1);
    }
  };
  walk(tree, 0);
  return out;
}

export function checkCategory({ name, color, properties }) {
  if (!String(name ?? "").trim()) return "Give the category a name.";
  if (color && !/^#[0-9a-fA-F]{6}$/.test(color)) return "The colour must look like #2b8a3e.";
  const rows = (properties || []).map((p) => ({ name: String(p.name ?? "").trim(), value: String(p.value ?? "").trim() })).filter((p) => p.name || p.value);
  if (rows.some((p) => !p.name)) return "Every property needs a name.";
  const seen = new Set();
  for (const p of rows) {
    const k = p.name.toLowerCase();
    if (seen.has(k)) return "A property name is listed twice.";
    seen.add(k);
  }
  if (rows.length > MAX_PROPERTIES) return "A category can have at most " + MAX_PROPERTIES + " properties.";
  return null;
}

export function cleanProperties(properties) {
  return (properties || []).map((p) => ({ name: String(p.name ?? "").trim(), value: String(p.value ?? "").trim() })).filter((p) => p.name || p.value);
}

function hslToHex(hue, s, l) {
  const a = s * Math.min(l, 1 - l);
  const f = (n) => {
    const k = (n + hue / 30) % 12;
    const c = l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return Math.round(c * 255).toString(16).padStart(2, "0");
  };
  return "#" + f(0) + f(8) + f(4);
}

export function randomColour(rand = Math.random) {
  return hslToHex(Math.floor(rand() * 360), 0.55 + rand() * 0.25, 0.42 + rand() * 0.16);
}

export function deleteReport(results) {
  const failed = results.filter((r) => !r.ok);
  if (!failed.length) return "Deleted.";
  return (results.length - failed.length) + " deleted. " + failed.length + " could not be: " + (failed[0].error || "");
}
