// The place search box: names and coordinates through the server's place search.
import { Vuo } from "../core/vuo.js";
import { h, replace } from "../core/dom.js";
import { nextId } from "../core/ui.js";

const NO_SERVICE = "The place search service did not answer. Countries and coordinates still work.";
const NONE = "No places found. Try a country name or coordinates.";

export function placeSearch({ onPick, placeholder, limit = 8 } = {}) {
  const listId = nextId("place");
  const box = h("input", {
    type: "search", class: "qm-search-box", placeholder: placeholder || "Search a place or type coordinates, like 25.2, 55.3",
    "aria-label": "Search a place", role: "combobox", "aria-expanded": "false", "aria-controls": listId, "aria-autocomplete": "list", autocomplete: "off",
  });
  const list = h("ul", { id: listId, class: "qm-search-list", role: "listbox", hidden: true });
  const el = h("div", { class: "qm-search" }, box, list);
  let results = [];
  let at = -1;
  let timer = 0;
  let leaveTimer = 0;
  let ask = 0;
  let abort = null;

  const close = () => {
    list.hidden = true;
    box.setAttribute("aria-expanded", "false");
  };
  const mark = () => [...list.children].forEach((li, i) => li.setAttribute("aria-selected", i === at ? "true" : "false"));
  const pick = (r) => {
    if (!r) return;
    box.value = r.name || "";
    close();
    if (onPick) onPick(r);
  };
  const show = (items, message) => {
    results = items;
    at = -1;
    replace(list, items.length
      ? items.map((r) => h("li", { role: "option", class: "qm-search-item", on: { mousedown: (e) => { e.preventDefault(); pick(r); } } },
        h("span", { class: "qm-search-name" }, String(r.name ?? "")), r.kind ? h("span", { class: "qm-search-kind muted" }, String(r.kind)) : null))
      : h("li", { class: "qm-search-none muted" }, message));
    list.hidden = false;
    box.setAttribute("aria-expanded", "true");
  };
  async function search() {
    clearTimeout(timer);
    const q = box.value.trim();
    if ([...q].length < 2) {
      close();
      return [];
    }
    const n = ++ask;
    if (abort) abort.abort();
    abort = new AbortController();
    try {
      const a = await Vuo.api.command("geo.search_place", { q, limit }, { signal: abort.signal });
      if (n !== ask) return null;
      const items = Array.isArray(a && a.results) ? a.results.filter((r) => r && typeof r === "object") : [];
      show(items, a && a.warning ? NO_SERVICE : a && typeof a.note === "string" && a.note ? a.note : NONE);
      return items;
    } catch (e) {
      if (n !== ask || (e && e.name === "AbortError")) return null;
      show([], (e && e.message) || NONE);
      return [];
    }
  }
  box.addEventListener("input", () => {
    clearTimeout(timer);
    if ([...box.value.trim()].length < 2) {
      ask++;
      close();
      return;
    }
    timer = setTimeout(search, 300);
  });
  box.addEventListener("keydown", async (e) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      if (!results.length) return;
      e.preventDefault();
      at = e.key === "ArrowDown" ? (at + 1) % results.length : (at - 1 + results.length) % results.length;
      mark();
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (!list.hidden && results.length) pick(results[at >= 0 ? at : 0]);
      else {
        const items = await search();
        if (items && items.length) pick(items[0]);
      }
    } else if (e.key === "Escape") close();
  });
  box.addEventListener("blur", () => {
    clearTimeout(leaveTimer);
    leaveTimer = setTimeout(close, 120);
  });
  box.addEventListener("focus", () => clearTimeout(leaveTimer));
  return {
    el,
    focus: () => box.focus(),
    clear() {
      box.value = "";
      results = [];
      close();
    },
  };
}

// A place with a real extent is fitted; a point-like one is flown to.
export function showPlace(map, result) {
  if (!map || !result) return;
  const b = Array.isArray(result.bbox) && result.bbox.length === 4 && result.bbox.every(Number.isFinite) ? result.bbox : null;
  const lon = Number(result.lon);
  const lat = Number(result.lat);
  const at = Number.isFinite(lon) && Number.isFinite(lat) ? [lon, lat] : b ? [(b[0] + b[2]) / 2, (b[1] + b[3]) / 2] : null;
  if (b && (b[2] - b[0] > 0.0005 || b[3] - b[1] > 0.0005)) map.fitBounds(b, { padding: 60, maxZoom: 15 });
  else if (at) map.flyTo({ center: at, zoom: 13 });
  if (at) map.addMarker("place", at, { label: result.name });
}
