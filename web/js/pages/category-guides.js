// A category's guides: pictures and PDF files that show how to recognise it.
import { h, replace } from "../core/dom.js";
import { isSafeUrl } from "../core/util.js";

export function guidesCard(Vuo, cat, canChange) {
  const ui = Vuo.ui;
  const box = h("div", null, ui.skeleton(2));
  async function load() {
    if (!Vuo.hasCommand("categories.guide")) return replace(box);
    try {
      const a = await Vuo.api.command("categories.guide", { category: cat.id });
      const list = a?.attachments || [];
      replace(box, list.length ? h("div", { class: "guides" }, list.map((g) => {
        const safe = typeof g.link === "string" && (g.link.startsWith("/") || isSafeUrl(g.link));
        const shown = /^image\//.test(g.mime || "") && safe ? h("img", { src: g.link, alt: String(g.caption || g.name || ""), class: "preview-media" })
          : safe ? h("a", { href: g.link, target: "_blank", rel: "noopener noreferrer" }, String(g.name ?? "")) : h("span", null, String(g.name ?? ""));
        return h("figure", null, shown, g.caption ? h("figcaption", null, String(g.caption)) : null,
          canChange ? ui.button({ label: "Remove", small: true, variant: "ghost", onClick: async () => {
            if (!(await ui.confirm({ title: "Remove this guide?", text: g.name + " is taken off this category. The file stays in your files.", danger: true, confirmLabel: "Remove" }))) return;
            try {
              await Vuo.api.remove("category_attachments", g.id);
              load();
            } catch (e) {
              ui.toast(e.message, "danger");
            }
          } }) : null);
      })) : h("p", { class: "muted" }, "No guides yet."));
    } catch (e) {
      replace(box, ui.errorPanel(e, { retry: load }));
    }
  }
  const adder = (label, accept) => {
    const id = ui.nextId("guide");
    const input = h("input", { type: "file", id, accept, multiple: true, class: "sr-only" });
    input.addEventListener("change", async () => {
      for (const file of [...input.files]) {
        try {
          const doc = await Vuo.api.upload(file, {});
          await Vuo.api.create("category_attachments", { category: cat.id, file: doc.id, caption: "" });
          ui.toast(file.name + " was added.", "success");
        } catch (e) {
          ui.toast(e.message, "danger");
        }
      }
      input.value = "";
      load();
    });
    return h("span", null, input, h("label", { class: "btn btn-secondary btn-sm", for: id }, label));
  };
  load();
  // The page redraws its cards on category events, which can land while an upload is still on its way:
  // the card on the page then learns of the new guide from its own event, not from the upload's end.
  let live = null;
  const off = Vuo.on("category_attachments.*", () => {
    if (!box.isConnected) return off();
    clearTimeout(live);
    live = setTimeout(load, 300);
  });
  return ui.card({ title: "Guides", actions: canChange && Vuo.hasResource("category_attachments") ? [adder("Add pictures", "image/*"), adder("Add a PDF", "application/pdf")] : null }, box);
}
