// Thumbnails for a list of rows at once, sharing the per-file caches of thumb.js.
import { thumb } from "./thumb.js";

export function rowThumb(Vuo, row, { mode = "image", fallback = "file" } = {}) {
  const pic = row?.summary?.picture;
  if (pic && pic.file) {
    const failed = row.status === "failed";
    return thumb(Vuo, pic.file, { mime: pic.mime, name: pic.name, mode: failed ? "image" : mode, fallback });
  }
  return thumb(Vuo, null, { fallback });
}
