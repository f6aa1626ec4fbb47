// What every map page shares: the palette, a new data layer for a source, public links and background lists.
// Pure: nothing from the page or the app object, so node tests import it as served.

export const PALETTE = ["#2f6fdb", "#e0662d", "#2a9d5c", "#9b51e0", "#c98a00", "#d6336c"];
export const MARK_COLOR = PALETTE[1];
export const SEVERITIES = { info: "#2f6fdb", minor: "#2a9d5c", moderate: "#c98a00", major: "#e0662d", severe: "#c92a2a" };
export const DEFAULT_VIEW = { center: [20, 20], zoom: 2 };

const isHex = (v) => typeof v === "string" && /^#[0-9a-fA-F]{6}$/.test(v);
const isNum = (v) => typeof v === "number" && Number.isFinite(v);

// "l" and six base-36 characters; `rand` gives numbers in [0, 1).
export function newLayerId(rand = Math.random) {
  let s = "l";
  for (let i = 0; i < 6; i++) s += Math.floor(rand() * 36).toString(36);
  return s;
}

// A new data layer over its source's own style, coloured from the palette unless the source has a colour.
export function sourceLayer(src, index = 0, id = newLayerId()) {
  const own = src && src.style && typeof src.style === "object" ? src.style : {};
  const style = { ...own, color: isHex(own.color) ? own.color : PALETTE[((index % 6) + 6) % 6], width: isNum(own.width) ? own.width : 2, fill_opacity: 0.25 };
  return { id, name: String(src?.name ?? "Data"), type: "source", source: src?.id, visible: true, opacity: 1, style };
}

export function publicUrl(origin, path, kind, token) {
  return String(origin) + String(path || "/") + "#/p/" + kind + "/" + token;
}

// Background maps: free ones first, each group by name; the first is a new map's background.
export function backgroundLists(servers) {
  const byName = (a, b) => String(a.name ?? "").localeCompare(String(b.name ?? ""));
  const maps = (servers || []).filter((s) => s && s.basemap);
  const free = maps.filter((s) => s.cost !== "paid").sort(byName);
  const paid = maps.filter((s) => s.cost === "paid").sort(byName);
  return { free, paid, all: [...free, ...paid] };
}

export function firstBackground(servers) {
  return backgroundLists(servers).all[0] || null;
}
