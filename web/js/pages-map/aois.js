// Areas of interest: the list and one area drawn on the map, with its size and country.
import { h, replace } from "../core/dom.js";
import { formFields, changedFields } from "../core/util.js";
import { form } from "../core/inputs.js";
import { refTitle } from "../core/cells.js";
import { geoPicker } from "../map/geopicker.js";
import { measure, formatArea } from "../map/geo.js";

const FAILED = "Something went wrong. Please try again.";
const LEFT_OUT = ["geometry", "bbox", "area_km2", "country"];
const SORTS = { name: "name", country: "country", size: "area_km2" };

export function aoisPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const st = { q: "", sort: "-updated_at", offset: 0 };
    const body = h("div");
    let timer = 0;
    ctx.onCleanup(() => clearTimeout(timer));
    async function load() {
      try {
        const a = await Vuo.api.list("aois", { q: st.q, sort: st.sort, limit: 25, offset: st.offset }, { signal: ctx.signal });
        const items = a?.items || [];
        const total = Number(a?.total) || 0;
        if (!items.length) {
          replace(body, st.q ? ui.empty({ title: "No areas match", icon: "layers" })
            : ui.empty({ title: "No areas yet", text: "Draw an area on the map to save it for later.", icon: "layers", action: Vuo.can("aois:write") ? { label: "Draw an area", href: "#/aois/new" } : null }));
          return;
        }
        const key = st.sort.replace(/^-/, "");
        replace(body, ui.table({
          columns: [
            { key: "name", label: "Name", sortable: true, render: (d) => String(d.name ?? "") },
            { key: "category", label: "Category", render: (d) => { const s = h("span"); if (d.category) refTitle("categories", d.category).then((t) => { s.textContent = t; }); return s; } },
            { key: "country", label: "Country", sortable: true },
            { key: "size", label: "Size", sortable: true, render: (d) => (typeof d.area_km2 === "number" ? formatArea(d.area_km2) : null) },
          ],
          rows: items,
          rowHref: (d) => "#/aois/" + encodeURIComponent(d.id),
          sort: { key: Object.keys(SORTS).find((k) => SORTS[k] === key) || key, desc: st.sort.startsWith("-") },
          onSort: (k) => {
            const f = SORTS[k];
            st.sort = st.sort === f ? "-" + f : f;
            st.offset = 0;
            load();
          },
        }), total > 25 ? h("div", { class: "pager" },
          ui.button({ label: "Previous", small: true, disabled: st.offset === 0, onClick: () => { st.offset = Math.max(0, st.offset - 25); load(); } }),
          ui.button({ label: "Next", small: true, disabled: st.offset + 25 >= total, onClick: () => { st.offset += 25; load(); } })) : null);
      } catch (e) {
        if (e.name !== "AbortError") replace(body, ui.errorPanel(e, { retry: load }));
      }
    }
    const box = h("input", { type: "search", class: "list-search", placeholder: "Search areas", "aria-label": "Search areas", on: { input: () => {
      clearTimeout(timer);
      timer = setTimeout(() => { st.q = box.value.trim(); st.offset = 0; load(); }, 250);
    } } });
    await load();
    return h("div", { class: "page" }, ui.pageHeader({ title: "Areas of interest", subtitle: "Places you work on, drawn once and used everywhere.",
      actions: [Vuo.can("aois:write") ? ui.button({ label: "Draw an area", icon: "plus", variant: "primary", href: "#/aois/new" }) : null] }),
    h("div", { class: "list-tools" }, box), body);
  };
}

export function aoiPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/css/map-pages.css")]);
    const id = ctx.params.id || null;
    const doc = id ? await Vuo.api.getOne("aois", id, { signal: ctx.signal }) : null;
    const fields = formFields(Vuo.resource("aois"), { creating: !doc }).filter((f) => !LEFT_OUT.includes(f.name));
    let shape = doc?.geometry || null;
    const about = h("p", { class: "small", "aria-live": "polite" });
    let asked = 0;
    async function describe() {
      const n = ++asked;
      if (!shape) return replace(about);
      const m = measure(shape);
      const text = "About " + formatArea(m.area_km2) + ".";
      about.textContent = text;
      if (!m.centroid || !Vuo.hasCommand("sources.country_at")) return;
      try {
        const c = await Vuo.api.command("sources.country_at", { lon: m.centroid[0], lat: m.centroid[1] });
        if (n !== asked) return;
        const name = c?.name;
        const code = c?.code;
        about.textContent = text + (name ? " " + name + (code ? " (" + code + ")" : "") : " Not inside a known country.");
      } catch {
        /* the size alone is still true */
      }
    }
    const pickerBox = h("div", { class: "aoi-picker" });
    const picker = geoPicker(pickerBox, { value: shape, types: ["Polygon", "MultiPolygon"], onChange: (g) => { shape = g; ctx.setDirty(true); describe(); } });
    ctx.onCleanup(() => picker.destroy());
    describe();
    const f = form(fields, doc || {}, { editing: !!doc, hideActions: true, onDirty: (d) => d && ctx.setDirty(true) });
    const save = ui.button({ label: "Save area", icon: "check", variant: "primary" });
    save.addEventListener("click", ui.busy(save, async () => {
      const problem = picker.check && picker.check();
      if (problem) return ui.toast(problem, "danger");
      shape = picker.get();
      if (!shape) return ui.toast("Draw the area on the map first.", "danger");
      if (!f.validate()) return;
      const values = { ...f.getValues(), geometry: shape };
      try {
        const stored = doc ? await Vuo.api.update("aois", doc.id, changedFields(doc, values)) : await Vuo.api.create("aois", values);
        ctx.setDirty(false);
        ui.toast("Area saved.", "success");
        Vuo.go("/aois/" + encodeURIComponent(stored.id), { replace: !doc });
      } catch (e) {
        f.showError(e);
        ui.toast(e.message || FAILED, "danger");
      }
    }));
    const del = doc && Vuo.can("aois:delete") ? ui.button({ label: "Delete", icon: "trash", variant: "ghost", onClick: async () => {
      if (!(await ui.confirm({ title: "Delete this area?", text: "Maps and reports that used it keep their own copy.", danger: true }))) return;
      try {
        await Vuo.api.remove("aois", doc.id);
        ctx.setDirty(false);
        ui.toast("Area deleted.", "success");
        Vuo.go("/aois");
      } catch (e) {
        ui.toast(e.message || FAILED, "danger");
      }
    } }) : null;
    return h("div", { class: "page" }, ui.pageHeader({ title: doc ? String(doc.name || "Area") : "New area", back: { href: "#/aois", label: "Areas of interest" }, actions: [del, save] }),
      pickerBox, about, f.el);
  };
}
