// Map maths shared by the flat map, the globe and the drawing tools.
// Pure on purpose: no imports and no page state, so node can test it as served.
// Positions are [lon, lat] in degrees; world units are Web Mercator scaled to 0..1.

const MAX_LAT = 85.0511287798;
const EARTH_KM = 6371.0088;
const EQUATOR_KM = 40075.016686;
const RAD = Math.PI / 180;
const KM_PER_DEG = EARTH_KM * RAD;
const MERC_EXTENT = 20037508.342789244;
const DAY_MS = 86400000;
const GRATICULE_STEPS = [0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 15, 30, 45];

const isNum = (v) => typeof v === "number" && Number.isFinite(v);
const isPos = (p) => Array.isArray(p) && p.length >= 2 && isNum(p[0]) && isNum(p[1]);
const isBox = (b) => Array.isArray(b) && b.length === 4 && b.every(isNum);

// Lon/lat to world units; latitudes beyond the Mercator limit are pressed onto it.
export function project(lon, lat) {
  const phi = Math.max(-MAX_LAT, Math.min(MAX_LAT, lat)) * RAD;
  return [(lon + 180) / 360, 0.5 - Math.log(Math.tan(Math.PI / 4 + phi / 2)) / (2 * Math.PI)];
}

export function unproject(x, y) {
  return [x * 360 - 180, Math.atan(Math.sinh(Math.PI * (1 - 2 * y))) / RAD];
}

// Great-circle distance by the haversine formula.
export function distanceKm(a, b) {
  const p1 = a[1] * RAD;
  const p2 = b[1] * RAD;
  const s = Math.sin((p2 - p1) / 2) ** 2 + Math.cos(p1) * Math.cos(p2) * Math.sin((b[0] - a[0]) * RAD / 2) ** 2;
  return 2 * EARTH_KM * Math.asin(Math.min(1, Math.sqrt(s)));
}

// The longitude is left continuous around the start (start ± 180) so callers can decide how to cut.
function destinationRaw(from, bearingDeg, km) {
  const d = km / EARTH_KM;
  const t = bearingDeg * RAD;
  const p1 = from[1] * RAD;
  const p2 = Math.asin(Math.sin(p1) * Math.cos(d) + Math.cos(p1) * Math.sin(d) * Math.cos(t));
  const dl = Math.atan2(Math.sin(t) * Math.sin(d) * Math.cos(p1), Math.cos(d) - Math.sin(p1) * Math.sin(p2));
  return [from[0] + dl / RAD, p2 / RAD];
}

function wrapLon(lon) {
  if (lon >= -180 && lon <= 180) return lon;
  return ((((lon + 180) % 360) + 360) % 360) - 180;
}

export function destination(from, bearingDeg, km) {
  const [lon, lat] = destinationRaw(from, bearingDeg, km);
  return [wrapLon(lon), lat];
}

// A closed ring of `steps` sides, north first and clockwise. Longitudes are clamped rather than
// wrapped: a circle over the antimeridian is cut along it instead of jumping across the world,
// and the server refuses longitudes past ±180.
export function circlePolygon(center, km, steps = 64) {
  const ring = [];
  for (let i = 0; i < steps; i++) {
    const [lon, lat] = destinationRaw(center, (i * 360) / steps, km);
    ring.push([Math.max(-180, Math.min(180, lon)), lat]);
  }
  ring.push(ring[0].slice());
  return ring;
}

// The box of two opposite corners as a closed ring: west-south, east-south, east-north, west-north.
export function rectPolygon(a, b) {
  const w = Math.min(a[0], b[0]);
  const e = Math.max(a[0], b[0]);
  const s = Math.min(a[1], b[1]);
  const n = Math.max(a[1], b[1]);
  return [[w, s], [e, s], [e, n], [w, n], [w, s]];
}

// Every geometry object inside a geometry, feature, collection or list of them.
function geometries(value, out = []) {
  if (Array.isArray(value)) {
    for (const v of value) geometries(v, out);
    return out;
  }
  if (!value || typeof value !== "object" || typeof value.type !== "string") return out;
  if (value.type === "Feature") return geometries(value.geometry, out);
  if (value.type === "FeatureCollection") return geometries(Array.isArray(value.features) ? value.features : [], out);
  if (value.type === "GeometryCollection") return geometries(Array.isArray(value.geometries) ? value.geometries : [], out);
  out.push(value);
  return out;
}

function posList(v) {
  return Array.isArray(v) ? v.filter(isPos) : [];
}

// The lines and the polygons (each a list of rings) of a value, as measures need them.
function families(value) {
  const lines = [];
  const polygons = [];
  for (const g of geometries(value)) {
    const c = g.coordinates;
    if (g.type === "LineString") lines.push(posList(c));
    else if (g.type === "MultiLineString" && Array.isArray(c)) for (const l of c) lines.push(posList(l));
    else if (g.type === "Polygon") polygons.push(Array.isArray(c) ? c.map(posList) : []);
    else if (g.type === "MultiPolygon" && Array.isArray(c)) for (const p of c) polygons.push(Array.isArray(p) ? p.map(posList) : []);
  }
  return { lines, polygons };
}

// Every usable position of a value, in document order; a closed ring gives its first position twice.
export function positions(value) {
  const out = [];
  for (const g of geometries(value)) {
    const c = g.coordinates;
    switch (g.type) {
      case "Point":
        if (isPos(c)) out.push(c);
        break;
      case "MultiPoint":
      case "LineString":
        out.push(...posList(c));
        break;
      case "MultiLineString":
      case "Polygon":
        if (Array.isArray(c)) for (const l of c) out.push(...posList(l));
        break;
      case "MultiPolygon":
        if (Array.isArray(c)) for (const p of c) if (Array.isArray(p)) for (const l of p) out.push(...posList(l));
        break;
    }
  }
  return out;
}

function boxOf(list) {
  if (!list.length) return null;
  let [minx, miny] = list[0];
  let maxx = minx;
  let maxy = miny;
  for (const [x, y] of list) {
    if (x < minx) minx = x;
    if (x > maxx) maxx = x;
    if (y < miny) miny = y;
    if (y > maxy) maxy = y;
  }
  return [minx, miny, maxx, maxy];
}

// Plain minimum and maximum: a shape across the antimeridian gets the wide box, as the server does.
export function geomBounds(value) {
  return boxOf(positions(value));
}

// Union of any number of boxes; missing or broken boxes are skipped, none gives null.
export function unionBounds(...boxes) {
  let out = null;
  for (const b of boxes) {
    if (!isBox(b)) continue;
    if (!out) out = b.slice();
    else {
      out[0] = Math.min(out[0], b[0]);
      out[1] = Math.min(out[1], b[1]);
      out[2] = Math.max(out[2], b[2]);
      out[3] = Math.max(out[3], b[3]);
    }
  }
  return out;
}

// Box of a FeatureCollection, or of a plain list of features.
export function collectionBounds(collection) {
  const features = Array.isArray(collection) ? collection : collection && Array.isArray(collection.features) ? collection.features : [];
  return unionBounds(...features.map(geomBounds));
}

function lineKm(line) {
  let km = 0;
  for (let i = 1; i < line.length; i++) km += distanceKm(line[i - 1], line[i]);
  return km;
}

function samePos(a, b) {
  return a[0] === b[0] && a[1] === b[1];
}

// Shoelace on an equirectangular projection at the ring's mean latitude; good for the sizes people draw.
function ringAreaKm2(ring) {
  const pts = ring.length > 1 && samePos(ring[0], ring[ring.length - 1]) ? ring.slice(0, -1) : ring;
  if (pts.length < 3) return 0;
  const k = Math.cos((pts.reduce((s, p) => s + p[1], 0) / pts.length) * RAD);
  const [x0, y0] = pts[0];
  let sum = 0;
  for (let i = 0; i < pts.length; i++) {
    const a = pts[i];
    const b = pts[(i + 1) % pts.length];
    sum += (a[0] - x0) * (b[1] - y0) - (b[0] - x0) * (a[1] - y0);
  }
  return Math.abs(sum / 2) * k * KM_PER_DEG * KM_PER_DEG;
}

// The same keys as the server's measure, so a page can show either.
export function measure(value) {
  const type = value && typeof value === "object"
    ? (value.type === "Feature" ? (value.geometry && typeof value.geometry.type === "string" ? value.geometry.type : null)
      : typeof value.type === "string" ? value.type : null)
    : null;
  const { lines, polygons } = families(value);
  let area = 0;
  let perimeter = 0;
  for (const rings of polygons) {
    if (!rings.length) continue;
    const a = ringAreaKm2(rings[0]) - rings.slice(1).reduce((s, r) => s + ringAreaKm2(r), 0);
    if (a > 0) area += a;
    const outer = rings[0];
    perimeter += lineKm(outer);
    // A ring left open (a drawing in progress) still has its closing edge.
    if (outer.length > 2 && !samePos(outer[0], outer[outer.length - 1])) perimeter += distanceKm(outer[outer.length - 1], outer[0]);
  }
  const all = positions(value);
  const bbox = boxOf(all);
  return {
    type,
    vertices: all.length,
    area_km2: area,
    length_km: lines.reduce((s, l) => s + lineKm(l), 0),
    perimeter_km: polygons.length ? perimeter : null,
    centroid: bbox ? [(bbox[0] + bbox[2]) / 2, (bbox[1] + bbox[3]) / 2] : null,
    bbox,
  };
}

function thousands(n) {
  return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// Units are chosen on the rounded value so 99.996 km² reads "100 km²", not "100.00 km²".
function formatAmount(km, big, small, factor) {
  if (!isNum(km)) return "";
  const a = Math.abs(km);
  if (a >= 100 || Math.abs(Number(km.toFixed(2))) >= 100) return thousands(km) + " " + big;
  if (a >= 1 || Math.abs(Math.round(km * factor)) >= factor) return km.toFixed(2) + " " + big;
  return thousands(km * factor) + " " + small;
}

export function formatArea(km2) {
  return formatAmount(km2, "km²", "m²", 1e6);
}

export function formatLength(km) {
  return formatAmount(km, "km", "m", 1e3);
}

// Squared distance from (px, py) to the segment (ax, ay)-(bx, by).
export function segDist2(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const len = dx * dx + dy * dy;
  let t = len > 0 ? ((px - ax) * dx + (py - ay) * dy) / len : 0;
  t = Math.max(0, Math.min(1, t));
  const ex = ax + t * dx - px;
  const ey = ay + t * dy - py;
  return ex * ex + ey * ey;
}

// Even-odd test; the ring may be open or closed.
export function inRing(x, y, ring) {
  let inside = false;
  for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
    const [xi, yi] = ring[i];
    const [xj, yj] = ring[j];
    if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// Does a prepared item ({points, lines, polygons} in world units, or an item holding them as `shapes`)
// lie under the world point (x, y)? Tolerances are screen pixels; worldPx is the world's width in pixels.
export function hitProjected(item, x, y, worldPx, { point = 9, line = 7 } = {}) {
  const s = (item && item.shapes) || item || {};
  const pt = (point / worldPx) ** 2;
  for (const p of s.points || []) {
    if ((p[0] - x) ** 2 + (p[1] - y) ** 2 <= pt) return true;
  }
  const ln = (line / worldPx) ** 2;
  for (const l of s.lines || []) {
    for (let i = 1; i < l.length; i++) {
      if (segDist2(x, y, l[i - 1][0], l[i - 1][1], l[i][0], l[i][1]) <= ln) return true;
    }
    if (l.length === 1 && (l[0][0] - x) ** 2 + (l[0][1] - y) ** 2 <= ln) return true;
  }
  for (const rings of s.polygons || []) {
    if (rings.length && rings[0].length > 2 && inRing(x, y, rings[0]) && !rings.slice(1).some((h) => inRing(x, y, h))) return true;
  }
  return false;
}

// Groups screen points ({x, y, ...}) sharing a grid cell once there are more than `over` of them.
// Each group: {x, y} the mean place, count, first (its first point) and members.
export function cluster(points, cell = 46, over = 200) {
  if (points.length <= over) return points.map((p) => ({ x: p.x, y: p.y, count: 1, first: p, members: [p] }));
  const cells = new Map();
  for (const p of points) {
    const key = Math.floor(p.x / cell) + "," + Math.floor(p.y / cell);
    let g = cells.get(key);
    if (!g) cells.set(key, (g = { sx: 0, sy: 0, members: [] }));
    g.sx += p.x;
    g.sy += p.y;
    g.members.push(p);
  }
  return [...cells.values()].map((g) => ({
    x: g.sx / g.members.length,
    y: g.sy / g.members.length,
    count: g.members.length,
    first: g.members[0],
    members: g.members,
  }));
}

// Degrees between graticule lines: the first step spanning at least `px` pixels at this zoom.
export function graticuleStep(zoom, px = 110) {
  const want = (px * 360) / (256 * 2 ** zoom);
  return GRATICULE_STEPS.find((s) => s >= want) ?? 45;
}

// Replacers are functions so a "$" in a date is never read as a pattern.
export function tileUrl(template, z, x, y, date = "") {
  return String(template)
    .replace("{time}", () => String(date ?? ""))
    .replace("{z}", () => String(z))
    .replace("{x}", () => String(x))
    .replace("{y}", () => String(y))
    .replace("{s}", () => "abc"[(((x + y) % 3) + 3) % 3]);
}

const pad2 = (n) => String(n).padStart(2, "0");

// The date a time-stepped server is asked for. Days and months lag (two days, 62 days) because
// the newest mosaics are published late. Always UTC, so every visitor asks for the same tiles.
export function tileDate(server, date, now = Date.now()) {
  if (typeof date === "string" && date) return date;
  if (server && typeof server.date === "string" && server.date) return server.date;
  const step = server && typeof server.time_step === "string" ? server.time_step.toLowerCase() : "";
  const t = now instanceof Date ? now.getTime() : Number(now);
  if (!Number.isFinite(t)) return "";
  if (step === "day") {
    const d = new Date(t - 2 * DAY_MS);
    return d.getUTCFullYear() + "-" + pad2(d.getUTCMonth() + 1) + "-" + pad2(d.getUTCDate());
  }
  if (step === "month") {
    const d = new Date(t - 62 * DAY_MS);
    return d.getUTCFullYear() + "_" + pad2(d.getUTCMonth() + 1);
  }
  return "";
}

// A GetMap address for one 256-pixel tile, its box in Web Mercator metres.
export function wmsUrl(base, layers, z, x, y) {
  const size = (2 * MERC_EXTENT) / 2 ** z;
  const minx = -MERC_EXTENT + x * size;
  const maxy = MERC_EXTENT - y * size;
  const names = Array.isArray(layers) ? layers.join(",") : String(layers ?? "");
  const b = String(base);
  const sep = !b.includes("?") ? "?" : /[?&]$/.test(b) ? "" : "&";
  return b + sep + "SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=" + encodeURIComponent(names) +
    "&STYLES=&SRS=EPSG:3857&BBOX=" + [minx, maxy - size, minx + size, maxy].join(",") +
    "&WIDTH=256&HEIGHT=256&FORMAT=image/png&TRANSPARENT=true";
}

const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

function strictNumber(v) {
  if (typeof v === "number") return v;
  if (typeof v === "string" && DECIMAL.test(v.trim())) return Number(v.trim());
  return NaN;
}

// "minx,miny,maxx,maxy" or a list of four; anything else (three values, a word, Infinity) is null.
export function parseBbox(value) {
  const parts = typeof value === "string" ? value.split(",") : Array.isArray(value) ? value : null;
  if (!parts || parts.length !== 4) return null;
  const box = parts.map(strictNumber);
  return box.every(isNum) ? box : null;
}

function asText(v) {
  if (v === null || v === undefined) return "";
  return typeof v === "object" ? JSON.stringify(v) : String(v);
}

// Numbers in texts count as numbers ("5" > 4); empty text never does.
function asNumber(v) {
  if (typeof v === "number") return Number.isFinite(v) ? v : NaN;
  if (typeof v === "string" && v.trim() !== "") return Number(v);
  return NaN;
}

const FILTER_OPS = {
  "=": "=", "!=": "!=", ne: "!=", ">": ">", gt: ">", ">=": ">=", gte: ">=",
  "<": "<", lt: "<", "<=": "<=", lte: "<=", contains: "contains", has: "contains",
};

// Does a feature's properties object pass a layer filter {field, op, value}? No field keeps all;
// an unknown operator keeps nothing, so a broken filter shows as an empty layer, not a silent no-op.
export function passesFilter(properties, filter) {
  if (!filter || filter.field === undefined || filter.field === null || filter.field === "") return true;
  const op = FILTER_OPS[filter.op === undefined || filter.op === null || filter.op === "" ? "=" : String(filter.op).toLowerCase()];
  if (!op) return false;
  const left = properties ? properties[filter.field] : undefined;
  const right = filter.value;
  if (op === "contains") return asText(left).toLowerCase().includes(asText(right).toLowerCase());
  const a = asNumber(left);
  const b = asNumber(right);
  const numeric = Number.isFinite(a) && Number.isFinite(b);
  switch (op) {
    case "=": return numeric ? a === b : asText(left) === asText(right);
    case "!=": return numeric ? a !== b : asText(left) !== asText(right);
    case ">": return numeric && a > b;
    case ">=": return numeric && a >= b;
    case "<": return numeric && a < b;
    case "<=": return numeric && a <= b;
  }
  return false;
}

// Ground kilometres covered by one screen pixel at a latitude and zoom.
export function pxToKm(lat, zoom) {
  return (EQUATOR_KM * Math.cos(lat * RAD)) / (256 * 2 ** zoom);
}
