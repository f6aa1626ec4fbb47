// Plain logic of the settings page.

// One row per key: the first seen, replaced by the person's organisation's row; grouped by the first dotted part.
export function settingRows(rows, orgId) {
  const byKey = new Map();
  for (const r of rows) {
    if (!r || typeof r.key !== "string") continue;
    const had = byKey.get(r.key);
    if (!had || (orgId && r.org === orgId && had.org !== orgId)) byKey.set(r.key, r);
  }
  const groups = new Map();
  for (const r of [...byKey.values()].sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0))) {
    const g = r.key.split(".")[0];
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(r);
  }
  return [...groups.entries()];
}

export function settingValue(kind, v) {
  if (kind === "bool") return !!v;
  return v;
}
