// A small map of one source, for detail pages.
import { Vuo } from "../core/vuo.js";
import { parseBbox } from "./geo.js";
import { VuoMap, defaultBasemap } from "./map.js";

export function previewMap(el, sourceId) {
  if (!el.style.height && el.clientHeight === 0) el.style.height = "260px";
  const map = new VuoMap(el, { controls: ["zoom", "scale"] });
  const style = { width: 2, fill_opacity: 0.3 };
  map.addLayer({ id: "src", type: "source", source: sourceId, style });
  defaultBasemap().then((b) => {
    if (b && !map.dead) map.setBasemap(b);
  });
  const abort = new AbortController();
  const destroy = map.destroy.bind(map);
  map.destroy = () => {
    abort.abort();
    destroy();
  };
  Vuo.api.getOne("sources", sourceId, { signal: abort.signal }).then((doc) => {
    if (map.dead || !doc) return;
    if (doc.style && typeof doc.style === "object") map.updateLayer("src", { style: { ...style, ...doc.style } });
    const box = parseBbox(doc.bbox);
    if (box) map.fitBounds(box, { padding: 30, maxZoom: 15 });
  }, () => {});
  return map;
}
