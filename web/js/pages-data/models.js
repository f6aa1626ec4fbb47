// The models screen: the list beside one model's detail on a wide screen, one of them on a narrow one.
import { h, replace } from "../core/dom.js";
import { canOpen } from "../pages/can-open.js";
import { modelsList } from "./models-list.js";
import { modelDetail } from "./model-detail.js";

export const WIDE = 900;
export const CSS = "/js/pages-data/models.css";

function importDialog(Vuo) {
  const ui = Vuo.ui;
  const id = ui.nextId("import");
  const file = h("input", { type: "file", id, accept: ".json,application/json" });
  const go = ui.button({ label: "Import", variant: "primary" });
  const dlg = ui.modal({ title: "Import a model", content: [h("p", null, "Choose a model file that was exported from Vuo Zurur."), ui.field({ label: "Model file", id }, file)],
    actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), go] });
  go.addEventListener("click", ui.busy(go, async () => {
    const chosen = file.files && file.files[0];
    if (!chosen) {
      ui.toast("Choose a file first.", "warning");
      return;
    }
    try {
      const stored = await Vuo.api.upload(chosen);
      const made = await Vuo.api.command("models.import", { file: stored.id });
      ui.toast("Model imported", "success");
      dlg.close();
      const mid = made?.id || made?.model?.id || (typeof made?.model === "string" ? made.model : null);
      if (mid) Vuo.go("/models/" + mid);
      else Vuo.reload();
    } catch (e) {
      ui.toast(e.message, "danger");
    }
  }));
}

export function modelsPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss(CSS).catch(() => null);
    const [page, archPage] = await Promise.all([
      Vuo.api.list("models", { sort: "-created_at", limit: 200 }, { signal: ctx.signal }),
      Vuo.api.list("architectures", { limit: 50 }, { signal: ctx.signal }),
    ]);
    const models = page?.items || [];
    const archs = archPage?.items || [];
    const byId = new Map(archs.map((a) => [a.id, a]));
    const archOf = (m) => byId.get(m?.architecture) || null;
    const canWrite = Vuo.can("models:write");
    const wide = window.innerWidth >= WIDE;
    const chosen = ctx.params.id || (wide && models[0] ? models[0].id : null);
    const actions = [
      canOpen(Vuo, "/teach") && Vuo.can("annotation_projects:write") ? ui.button({ label: "Teach a model", icon: "sparkles", href: "#/teach" }) : null,
      canWrite ? ui.button({ label: "Import a model", icon: "upload", onClick: () => importDialog(Vuo) }) : null,
      canWrite ? ui.button({ label: "Add a model", icon: "plus", variant: "primary", href: "#/models/new" }) : null,
    ];
    const header = ui.pageHeader({ title: "Models", subtitle: "Models that sort, score and read your data and pictures.", actions });
    const onChanged = () => Vuo.reload();
    const detailBox = h("div", { class: "models-detail" });
    if (chosen) {
      replace(detailBox, ui.skeleton(4));
      const detail = await modelDetail(Vuo, ctx, { id: chosen, archs, onChanged });
      replace(detailBox, detail);
    } else {
      replace(detailBox, ui.empty({ title: "Pick a model", text: "Choose a model in the list to see its information, its mapping and what it can do.", icon: "cube" }));
    }
    if (!wide && ctx.params.id) return h("div", { class: "models-screen is-narrow" }, detailBox);
    const list = modelsList(Vuo, ctx, { models, archOf, current: chosen, canWrite });
    if (!wide) return h("div", { class: "models-screen is-narrow" }, header, list.el);
    return h("div", { class: "models-screen" }, header, h("div", { class: "models-split" }, list.el, detailBox));
  };
}
