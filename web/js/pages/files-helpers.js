// Plain logic of the file pages: what can be previewed and how much of a text is read.
export const PREVIEW_CHARS = 204800;
// 204,800 characters are at most this many UTF-8 bytes.
export const PREVIEW_BYTES = PREVIEW_CHARS * 4;

const TEXT_NAME = /\.(txt|md|csv|tsv|json|geojson|xml|log|yaml|yml|htm|html|srt)$/i;

export function previewKind(mime, name) {
  const m = String(mime || "").toLowerCase();
  if (m.startsWith("image/")) return "image";
  if (m.startsWith("video/")) return "video";
  if (m.startsWith("audio/")) return "audio";
  if (m.startsWith("text/") || m === "application/json" || m.includes("geo+json") || TEXT_NAME.test(String(name || ""))) return "text";
  return "none";
}

export function isJsonFile(mime, name) {
  return /json/i.test(String(mime || "")) || /\.(geo)?json$/i.test(String(name || ""));
}

// The shown text: cut to the limit; JSON is indented only when the whole text fits and parses.
export function previewText(text, { complete, json }) {
  let shown = text;
  let cut = !complete;
  if (shown.length > PREVIEW_CHARS) {
    shown = shown.slice(0, PREVIEW_CHARS);
    cut = true;
  }
  if (json && !cut) {
    try {
      shown = JSON.stringify(JSON.parse(shown), null, 2);
    } catch {
      /* shown as it is */
    }
  }
  return { text: shown, cut };
}

// The total size a 206 answer names ("bytes 0-819199/52428800"), or null.
export function rangeTotal(header) {
  const m = /\/(\d+)\s*$/.exec(String(header || ""));
  return m ? Number(m[1]) : null;
}

export function shortHash(hex) {
  const t = String(hex || "");
  return t ? t.slice(0, 16) + "…" : "";
}

export function foldersOf(rows, known = []) {
  const set = new Set(known);
  for (const r of rows) if (r && typeof r.folder === "string" && r.folder) set.add(r.folder);
  return [...set].sort();
}
