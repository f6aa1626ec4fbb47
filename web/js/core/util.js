// Pure helpers of the web client: no page access, so node tests load them as served.

// One pattern against one wanted permission, the server's rule: split at the first ":",
// a side without ":" has the action "*", and "*" is a wildcard only as a whole part.
export function permMatches(pattern, perm) {
  pattern = String(pattern ?? "");
  perm = String(perm ?? "");
  if (pattern === "*") return true;
  const [pa, pv] = splitPerm(pattern);
  const [wa, wv] = splitPerm(perm);
  return (pa === "*" || pa === wa) && (pv === "*" || pv === wv);
}

function splitPerm(text) {
  const at = text.indexOf(":");
  return at < 0 ? [text, "*"] : [text.slice(0, at), text.slice(at + 1)];
}

// A matching "!" pattern refuses wherever it stands in the list.
export function can(patterns, perm, superadmin) {
  if (!perm) return true;
  if (superadmin) return true;
  let allowed = false;
  for (const raw of patterns || []) {
    const p = String(raw ?? "");
    if (p.startsWith("!")) {
      if (permMatches(p.slice(1), perm)) return false;
    } else if (!allowed && permMatches(p, perm)) {
      allowed = true;
    }
  }
  return allowed;
}

function isBlank(v) {
  return v === undefined || v === null || v === "";
}

export function buildQuery(params) {
  const pairs = [];
  for (const [k, v] of Object.entries(params || {})) {
    if (isBlank(v)) continue;
    const text = typeof v === "object" ? JSON.stringify(v) : String(v);
    pairs.push(formEncode(k) + "=" + formEncode(text));
  }
  return pairs.length ? "?" + pairs.join("&") : "";
}

function formEncode(text) {
  return encodeURIComponent(text).replace(/%20/g, "+").replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
}

const CAPS = { stac: "STAC", geojson: "GeoJSON", json: "JSON", oidc: "OIDC", sar: "SAR", mb: "MB", url: "URL", id: "ID",
  api: "API", csv: "CSV", kml: "KML", gsd: "GSD", crs: "CRS", aoi: "AOI", sso: "SSO", ttl: "TTL", uuid: "UUID" };
const OWN_WORDS = { mfa_enabled: "Two-step sign-in", auto_create: "Create accounts on first sign-in" };

export function humanize(name) {
  const text = String(name ?? "");
  if (OWN_WORDS[text]) return OWN_WORDS[text];
  const words = text.split(/[_-]+/).filter((w) => w !== "").map((w) => CAPS[w.toLowerCase()] ?? w);
  const joined = words.join(" ");
  return joined.charAt(0).toUpperCase() + joined.slice(1);
}

export function groupThousands(n) {
  const [whole, frac] = String(n).split(".");
  const sign = whole.startsWith("-") ? "-" : "";
  const digits = sign ? whole.slice(1) : whole;
  const grouped = digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return sign + grouped + (frac ? "." + frac : "");
}

export function items(count) {
  const n = Number(count) || 0;
  return groupThousands(n) + (n === 1 ? " item" : " items");
}

// Route matching: the address after "#" is path and query.
export function parseHash(hash) {
  let text = String(hash ?? "");
  if (text.startsWith("#")) text = text.slice(1);
  const parts = text.split("?");
  let path = parts[0];
  if (!path.startsWith("/")) path = "/" + path;
  path = path.replace(/\/+$/, "");
  if (path === "") path = "/";
  const query = {};
  if (parts.length > 1 && parts[1] !== "") {
    for (const [k, v] of new URLSearchParams(parts[1])) query[k] = v;
  }
  return { path, query };
}

export function matchRoute(pattern, path) {
  const ps = pattern.split("/").filter(Boolean);
  const xs = String(path).split("/").filter(Boolean);
  if (ps.length !== xs.length) return null;
  const params = {};
  for (let i = 0; i < ps.length; i++) {
    if (ps[i].startsWith(":")) {
      try {
        params[ps[i].slice(1)] = decodeURIComponent(xs[i]);
      } catch {
        return null;
      }
    } else if (ps[i] !== xs[i]) {
      return null;
    }
  }
  return params;
}

export function routeScore(pattern) {
  return pattern.split("/").filter((s) => s && !s.startsWith(":")).length;
}

// Whether a back link only repeats the breadcrumb the frame already shows.
export function repeatsCrumb(path, backHref, { href, hasRoute }) {
  const segs = String(path || "").split("/").filter(Boolean);
  if (segs.length < 2) return false;
  const first = "/" + segs[0];
  if (!hasRoute(first)) return false;
  return backHref === href(first) || backHref === first;
}

export function sortParam(key, desc) {
  if (!key) return undefined;
  return (desc ? "-" : "") + key;
}

export function nextSort(current, key) {
  if (current && current.key === key) return { key, desc: !current.desc };
  return { key, desc: false };
}

export function isSafeUrl(url) {
  return /^(https?:|mailto:)/i.test(String(url ?? "").trim());
}

export function hexColor(value, fallback) {
  return typeof value === "string" && /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(value) ? value : fallback;
}

export function latinDigits(text) {
  return String(text ?? "")
    .replace(/[\u0660-\u0669]/g, (c) => String(c.charCodeAt(0) - 0x0660))
    .replace(/[\u06f0-\u06f9]/g, (c) => String(c.charCodeAt(0) - 0x06f0))
    .replace(/\u066b/g, ".")
    .replace(/\u066c/g, "");
}

export function parseNumber(text, kind) {
  const t = latinDigits(text).trim();
  if (t === "") return { ok: true, value: null };
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return { ok: false, error: kind === "int" ? "Enter a whole number." : "Enter a number." };
  const n = Number(t);
  if (!Number.isFinite(n)) return { ok: false, error: "Enter a number." };
  if (kind === "int" && !Number.isInteger(n)) return { ok: false, error: "Enter a whole number." };
  return { ok: true, value: n };
}

export function parseJson(text) {
  const t = String(text ?? "");
  if (t.trim() === "") return { ok: true, value: null };
  try {
    return { ok: true, value: JSON.parse(t) };
  } catch (e) {
    return { ok: false, error: "This is not valid JSON (" + e.message + ")." };
  }
}

export function parseTags(text) {
  return String(text ?? "").split(/[,\n\r]+/).map((s) => s.trim()).filter((s) => s !== "");
}

export function sameValue(a, b) {
  if (a === undefined) a = null;
  if (b === undefined) b = null;
  if (a === b) return true;
  if (a === null || b === null || typeof a !== typeof b || typeof a !== "object") return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) return a.length === b.length && a.every((x, i) => sameValue(x, b[i]));
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const k of keys) if (!sameValue(a[k], b[k])) return false;
  return true;
}

export function changedFields(original, next) {
  const out = {};
  for (const [k, v] of Object.entries(next || {})) if (!sameValue((original || {})[k], v)) out[k] = v;
  return out;
}

const UNSORTABLE = new Set(["json", "geo", "tags", "long", "secret", "file"]);
export function isSortable(field) {
  return !UNSORTABLE.has(field?.kind);
}

export function listFields(resource) {
  const fields = resource?.fields || [];
  const marked = fields.filter((f) => f.list && f.kind !== "secret");
  if (marked.length) return marked;
  return fields.filter((f) => !["json", "geo", "long", "secret"].includes(f.kind)).slice(0, 4);
}

export function titleOf(resource, doc) {
  if (!doc) return "";
  const key = resource?.title_field || "name";
  for (const k of [key, "name", "title"]) {
    const v = doc[k];
    if (v !== undefined && v !== null && v !== "") return String(v);
  }
  return (resource?.singular || "Item") + " " + String(doc.id ?? "").slice(0, 6);
}

export function pageRange(offset, count, total) {
  if (!total) return "No results";
  const first = offset + 1;
  const last = Math.min(offset + count, total);
  return groupThousands(first) + "\u2013" + groupThousands(last) + " of " + groupThousands(total);
}

export function formFields(resource, { creating } = {}) {
  return (resource?.fields || []).filter((f) => !f.readonly && !(creating && f.name === "password_hash"));
}

export function emptyValue(field) {
  if (field.default !== undefined && field.default !== null) return field.default;
  if (field.kind === "bool") return false;
  if (field.kind === "tags") return [];
  return null;
}

export function fieldFromMessage(message, names) {
  const re = /"([^"]*)"/g;
  let m;
  while ((m = re.exec(String(message ?? "")))) if (names.includes(m[1])) return m[1];
  return null;
}

const pad = (n) => String(n).padStart(2, "0");

export function toLocalInput(iso) {
  if (!iso) return "";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function fromLocalInput(text) {
  if (!text) return null;
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return null;
  return d.toISOString().replace(/\.\d{3}Z$/, "Z");
}

// A client route taken from data: only "#/..." or "/..." count; anything else is the start page.
export function safeRoute(value) {
  if (typeof value !== "string") return "/";
  let v = value.startsWith("#") ? value.slice(1) : value;
  if (!v.startsWith("/")) return "/";
  return v;
}

export function isClientRoute(link) {
  return typeof link === "string" && (link.startsWith("/") || link.startsWith("#/"));
}
