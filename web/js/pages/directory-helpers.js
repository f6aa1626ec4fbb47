// Plain logic of the data directory.
export const TABS = [
  { id: "uploaded", label: "Uploaded files", empty: "Files you upload or fetch from a web address appear here." },
  { id: "shared", label: "Shared", empty: "Files shared with you, or that you mark as shared, appear here." },
  { id: "generated", label: "Generated", empty: "Files the app makes (ordered pictures, calculations, results) appear here." },
  { id: "exports", label: "Exports", empty: "Export packages you make appear here." },
];
export const STATUSES = [["completed", "Completed"], ["failed", "Failed"], ["processing", "Processing"]];
export const DATA_TYPES = ["optical", "sar", "vector", "table", "raster"];
const TYPE_WORDS = { optical: "Optical", sar: "SAR", vector: "Vector", table: "Table", raster: "Raster", elevation: "Elevation", thermal: "Thermal" };

export function tabOf(value) {
  return TABS.some((t) => t.id === value) ? value : "uploaded";
}

export function statusLabel(status) {
  const hit = STATUSES.find(([id]) => id === status);
  return hit ? hit[1] : "Completed";
}

export function dataTypeLabel(t) {
  if (!t) return null;
  const s = String(t);
  return TYPE_WORDS[s] || s.charAt(0).toUpperCase() + s.slice(1);
}

export function pixelSize(m) {
  const v = Number(m);
  if (!Number.isFinite(v) || v <= 0) return null;
  return (v >= 10 ? String(Math.round(v)) : v.toPrecision(3)) + " m";
}

export function classification(level, levels) {
  if (level === null || level === undefined || level === "") return null;
  const hit = (levels || []).find((l) => Number(l.level ?? l.number) === Number(level));
  return hit?.name || "Level " + level;
}

export function directoryArgs(state) {
  const args = { tab: state.tab, limit: 25, offset: state.offset || 0 };
  for (const k of ["q", "status", "data_type"]) if (state[k]) args[k] = state[k];
  return args;
}

// The file to show: the asked one when it is on the page, else the first on a wide screen, else none.
export function pickFile(rows, wanted, wide) {
  if (wanted && rows.some((r) => r.id === wanted)) return wanted;
  return wide && rows.length ? rows[0].id : null;
}

export function pickLayer(layers, current) {
  if (current && (layers || []).some((l) => l.id === current)) return current;
  return layers && layers.length ? layers[0].id : null;
}

export function originText(origin) {
  return origin ? String(origin).replace(/_/g, " ") : null;
}

// The directory answers an owner as {id, name}; older rows carry a plain name.
export function ownerText(row) {
  const o = row?.owner_name ?? row?.owner;
  if (o && typeof o === "object") return typeof o.name === "string" && o.name ? o.name : null;
  return typeof o === "string" && o ? o : null;
}
