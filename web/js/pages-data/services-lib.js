// Map services: keys in their addresses, free and paid, dated services and their sample tiles. Pure, so
// node's test runner imports it as the browser gets it.
import { tileUrl, tileDate, wmsUrl } from "../map/geo.js";

export const KEY_PLACEHOLDER = "PASTE_YOUR_KEY";

const addressOf = (s) => (s && typeof s === "object" ? s.url : s);

export function needsKey(service) {
  const url = addressOf(service);
  return typeof url === "string" && url.includes(KEY_PLACEHOLDER);
}

// Every placeholder becomes the key, trimmed and percent-encoded.
export function withKey(url, key) {
  const code = encodeURIComponent(String(key ?? "").trim());
  return String(url ?? "").split(KEY_PLACEHOLDER).join(code);
}

export function isPaid(service) {
  return !!service && service.cost === "paid";
}

const byName = (a, b) => String(a?.name ?? "").localeCompare(String(b?.name ?? ""));

export function groupServers(list) {
  const free = [];
  const paid = [];
  for (const s of Array.isArray(list) ? list : []) if (s) (isPaid(s) ? paid : free).push(s);
  return { free: free.sort(byName), paid: paid.sort(byName) };
}

const stepOf = (s) => (s && typeof s === "object" ? s.time_step : s);

export function isDated(service) {
  const step = stepOf(service);
  return step === "day" || step === "month";
}

// A month is stored as 2024_03 and typed in a month box as 2024-03; a day is the same in both.
export function boxDate(service, stored) {
  const text = String(stored ?? "");
  return stepOf(service) === "month" ? text.replace(/^(\d{4})_(\d{2})$/, "$1-$2") : text;
}

export function storedDate(service, typed) {
  const text = String(typed ?? "");
  return stepOf(service) === "month" ? text.replace(/^(\d{4})-(\d{2})$/, "$1_$2") : text;
}

const KIND_WORDS = {
  optical: "Photos", thermal: "Heat", radar: "Radar", elevation: "Height", night: "Night lights", map: "Map", grid: "Grid", raster: "Picture",
};

export function kindWord(kind) {
  return KIND_WORDS[kind] || "";
}

// The sample tile at zoom 2, column 2, row 1, dated with today's date of its step.
export function thumbAddress(service, now = Date.now()) {
  if (!service || typeof service.url !== "string" || !service.url) return "";
  const date = tileDate(service, "", now);
  if (service.kind === "wms") return wmsUrl(service.url.replace("{time}", date), service.layers ?? "", 2, 2, 1);
  return tileUrl(service.url, 2, 2, 1, date);
}

function plain(n) {
  return Number.isInteger(n) ? String(n) : String(Math.round(n * 100) / 100);
}

// The kind word and the resolution; for the person's own pictures also cloud cover, date and class areas.
export function pictureMeta(picture, { own = false } = {}) {
  const p = picture && typeof picture === "object" ? picture : {};
  const parts = [kindWord(p.layer_type) || kindWord(p.kind)];
  if (typeof p.resolution === "string" && p.resolution) parts.push(p.resolution);
  if (own) {
    if (typeof p.cloud_cover === "number" && Number.isFinite(p.cloud_cover)) parts.push(plain(p.cloud_cover) + "% cloud");
    if (typeof p.date === "string" && p.date) parts.push(p.date.slice(0, 10));
    if (p.class_area_km2 && typeof p.class_area_km2 === "object") {
      const areas = Object.entries(p.class_area_km2).filter(([, v]) => typeof v === "number").map(([k, v]) => k + " " + plain(v) + " km²");
      if (areas.length) parts.push(areas.join(", "));
    }
  }
  return parts.filter(Boolean).join(" · ");
}
