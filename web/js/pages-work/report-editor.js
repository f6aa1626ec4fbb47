// The report editor: pages, variables and details; the chosen page's blocks; the preview in a frame that
// runs nothing. Unsaved changes keep the preview on the last saved version and make the router ask first.
import { h, replace } from "../core/dom.js";
import { publicUrl } from "../pages-map/shared.js";
import { safe, actionButton, downloadText } from "./kit.js";
import { blockCard } from "./blocks.js";
import { statusBadge, reportFrame } from "./reports.js";
import { BLOCK_KINDS, newBlock, moveItem, removeAt, replaceAt, fileName, plural } from "./util.js";

const STALE = "The preview shows the last saved version. Save the page to update it.";

export function reportEditorPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const id = ctx.params.id;
    const signal = ctx.signal;
    const canWrite = Vuo.can("reports:write");
    const [first, listed] = await Promise.all([
      Vuo.api.getOne("reports", id, { signal }),
      Vuo.api.list("report_pages", { report: id, sort: "number", limit: 200 }, { signal }),
    ]);
    let report = first;
    let pages = listed?.items || [];
    // The template only names the variables: its card fills in when it arrives.
    const template = report.template ? Vuo.api.getOne("report_templates", report.template, { signal }).catch(() => null) : Promise.resolve(null);
    let at = 0;
    let work = null; // {title, blocks} of the chosen page
    let dirty = false;
    ctx.setTitle(String(report.title || "Report"));

    const markDirty = (on) => {
      dirty = on;
      ctx.setDirty(on);
      note.hidden = !on;
    };

    // ----- preview -----
    const note = h("p", { class: "rep-note", hidden: true, role: "status" }, STALE);
    const frameBox = h("div", { class: "rep-preview" });
    let previewAsk = 0;
    async function preview() {
      const n = ++previewAsk;
      replace(frameBox, h("p", { class: "muted", role: "status" }, "Making the preview..."));
      try {
        const answer = await Vuo.api.action("reports", id, "render", { format: "html" });
        if (n !== previewAsk || signal.aborted) return;
        replace(frameBox, reportFrame(answer?.content, "Preview of " + String(report.title ?? "")));
      } catch (e) {
        if (n !== previewAsk || signal.aborted) return;
        replace(frameBox, ui.errorPanel(e, { title: "The preview could not be made", retry: preview }));
      }
    }
    const previewCard = ui.card({ title: "Preview", class: "rep-preview-card",
      actions: ui.button({ icon: "refresh", variant: "ghost", small: true, ariaLabel: "Refresh the preview", title: "Refresh the preview", onClick: preview }) }, note, frameBox);

    // ----- header -----
    const headBox = h("div");
    async function reread() {
      report = await Vuo.api.getOne("reports", id);
      drawHead();
    }
    function drawHead() {
      const st = String(report.status || "draft");
      const actions = [];
      if (canWrite && st !== "published" && st !== "archived") {
        actions.push(actionButton({ label: "Publish", variant: "primary", icon: "check", onClick: async () => {
          if (dirty) await savePage();
          await Vuo.api.action("reports", id, "publish", {});
          ui.toast("Published.", "success");
          await reread();
        } }));
      }
      if (canWrite) actions.push(ui.button({ label: "Share", icon: "link", onClick: () => shareDialog() }));
      const items = [
        { label: "Download as web page (HTML)", icon: "download", onClick: () => safe(download, "html") },
        { label: "Download as Markdown", icon: "download", onClick: () => safe(download, "markdown") },
      ];
      if (canWrite) {
        items.push({ label: "Make a copy", icon: "copy", onClick: () => safe(async () => {
          const copy = await Vuo.api.action("reports", id, "duplicate", {});
          Vuo.go("/reports/" + encodeURIComponent(copy?.id || copy?.report?.id));
        }) });
        if (st !== "archived") items.push({ label: "Archive", icon: "archive", onClick: () => safe(async () => {
          await Vuo.api.action("reports", id, "archive", {});
          ui.toast("Archived.", "success");
          await reread();
        }) });
      }
      if (Vuo.can("reports:delete")) {
        items.push({ divider: true }, { label: "Delete report", icon: "trash", danger: true, onClick: () => safe(async () => {
          const ok = await ui.confirm({ title: "Delete this report?", text: "This cannot be undone.", danger: true });
          if (!ok) return;
          await Vuo.api.remove("reports", id);
          markDirty(false);
          Vuo.go("/reports");
        }) });
      }
      actions.push(ui.menu({ label: "More", icon: "more", items, variant: "secondary", title: "More" }));
      replace(headBox, ui.pageHeader({ title: String(report.title ?? ""), back: { href: "#/reports", label: "Reports" },
        badges: [h("span", { class: "work-count" }, statusBadge(Vuo, st)), h("span", { class: "muted small work-count" }, plural(pages.length, "page"))], actions }));
    }
    async function download(format) {
      const answer = await Vuo.api.action("reports", id, "render", { format });
      const ext = format === "html" ? "html" : "md";
      downloadText(fileName(report.title, ext), String(answer?.content ?? ""), answer?.mime || (ext === "html" ? "text/html" : "text/markdown"));
    }

    // ----- share (the link's secret is shown once, from the action's answer) -----
    function shareDialog(answer) {
      const content = h("div");
      const dlg = ui.modal({ title: "Share with a link", content, actions: [ui.button({ label: "Close", onClick: () => dlg.close() })] });
      const stop = () => actionButton({ label: "Stop sharing", variant: "danger", onClick: async () => {
        await Vuo.api.action("reports", id, "unshare", {});
        await reread();
        dlg.close();
        shareDialog();
      } });
      if (answer && typeof answer.share_token === "string") {
        const link = publicUrl(location.origin, location.pathname, "report", answer.share_token);
        const box = h("input", { type: "text", readOnly: true, value: link, class: "mono", "aria-label": "Public link" });
        replace(content,
          h("p", null, "Anyone with this link can read the published report. They do not need to sign in."),
          box,
          report.status !== "published" ? h("p", { class: "rep-note" }, "The link only works once the report is published.") : null,
          h("p", { class: "work-help" }, "The link is shown only now. Copy it before you close this."),
          h("div", { class: "work-row" }, ui.button({ label: "Copy link", icon: "copy", variant: "primary", onClick: () => ui.copy(link) }), stop()));
      } else if (report.share_token || answer?.shared) {
        replace(content, h("p", null, "This report has a public link."),
          h("p", { class: "work-help" }, "Stop sharing, then create a new link to get another one."), stop());
      } else {
        replace(content, h("p", null, "Make a public link. Only published reports without sensitive data can be opened with it."),
          actionButton({ label: "Create link", variant: "primary", icon: "link", onClick: async () => {
            const got = await Vuo.api.action("reports", id, "share", {});
            await reread();
            dlg.close();
            shareDialog(got);
          } }));
      }
      return dlg;
    }

    // ----- pages -----
    const pagesList = h("ul", { class: "rep-pages" });
    function drawPages() {
      replace(pagesList, pages.map((p, i) => h("li", null, h("button", { type: "button", class: "rep-page-btn", "aria-current": i === at ? "true" : "false",
        on: { click: () => safe(choosePage, i) } }, String(Number(p.number) || i + 1) + ". " + (String(p.title ?? "").trim() || "Untitled")))));
    }
    async function choosePage(i) {
      if (i === at && work) return;
      if (dirty) {
        const ok = await ui.confirm({ title: "Leave this page?", text: "You have changes that are not saved.", confirmLabel: "Leave without saving" });
        if (!ok) return;
      }
      pages[i] = await Vuo.api.getOne("report_pages", pages[i].id);
      at = i;
      openPage();
    }
    async function addPage() {
      const doc = await Vuo.api.create("report_pages", { report: id, title: "Page " + (pages.length + 1), blocks: [] });
      pages = [...pages, doc];
      at = pages.length - 1;
      await reread();
      openPage();
    }
    async function deletePage() {
      const ok = await ui.confirm({ title: "Delete this page?", text: "Its blocks are lost.", danger: true, confirmLabel: "Delete page" });
      if (!ok) return;
      await Vuo.api.remove("report_pages", pages[at].id);
      pages = removeAt(pages, at);
      at = Math.max(0, Math.min(at, pages.length - 1));
      await reread();
      openPage();
      preview();
    }
    const pagesCard = ui.card({ title: "Pages", actions: canWrite ? actionButton({ icon: "plus", variant: "ghost", small: true, ariaLabel: "Add a page", title: "Add a page", onClick: addPage }) : null }, pagesList);

    // ----- the chosen page -----
    const pageBox = h("div");
    const blockList = h("ul", { class: "fold-list" });
    const emptyNote = h("p", { class: "muted" });
    function drawBlocks() {
      const list = work.blocks;
      emptyNote.hidden = list.length > 0;
      replace(blockList, list.map((b, i) => blockCard(Vuo, b, i, {
        readonly: !canWrite,
        first: i === 0,
        last: i === list.length - 1,
        onChange: (nb) => {
          work.blocks = replaceAt(work.blocks, i, nb);
          markDirty(true);
        },
        onMove: (step) => {
          work.blocks = moveItem(work.blocks, i, i + step);
          markDirty(true);
          drawBlocks();
          blockList.children[i + step]?.querySelectorAll("button")[step < 0 ? 1 : 2]?.focus();
        },
        onDelete: async () => {
          if (!(await ui.confirm({ title: "Delete this block?", danger: true }))) return;
          work.blocks = removeAt(work.blocks, i);
          markDirty(true);
          drawBlocks();
        },
      })));
    }
    async function savePage() {
      const p = pages[at];
      const saved = await Vuo.api.update("report_pages", p.id, { title: work.title, blocks: work.blocks });
      pages = replaceAt(pages, at, saved);
      markDirty(false);
      drawPages();
      ui.toast("Page saved.", "success");
      preview();
    }
    function openPage() {
      markDirty(false);
      drawHead();
      drawPages();
      if (!pages.length) {
        work = null;
        replace(pageBox, ui.empty({ title: "No pages yet", text: "Add a page to start writing.", icon: "file",
          action: canWrite ? actionButton({ label: "Add a page", variant: "primary", icon: "plus", onClick: addPage }) : null }));
        return;
      }
      const p = pages[at];
      work = { title: String(p.title ?? ""), blocks: Array.isArray(p.blocks) ? [...p.blocks] : [] };
      const tid = ui.nextId("pt");
      const titleBox = h("input", { type: "text", id: tid, value: work.title, readOnly: !canWrite });
      titleBox.addEventListener("input", () => {
        work.title = titleBox.value;
        markDirty(true);
      });
      const kinds = h("select", { "aria-label": "Add a block", class: "rep-add" }, h("option", { value: "" }, "Add a block"), BLOCK_KINDS.map(([t, l]) => h("option", { value: t }, l)));
      kinds.addEventListener("change", () => {
        if (!kinds.value) return;
        work.blocks = [...work.blocks, newBlock(kinds.value)];
        kinds.value = "";
        markDirty(true);
        drawBlocks();
      });
      emptyNote.textContent = canWrite ? "This page is empty. Use \"Add a block\" to put something on it." : "This page is empty.";
      drawBlocks();
      replace(pageBox, ui.card({ title: "Page " + (Number(p.number) || at + 1),
        actions: canWrite ? actionButton({ label: "Delete this page", icon: "trash", variant: "ghost", small: true, onClick: deletePage }) : null },
      ui.field({ label: "Page title", id: tid }, titleBox),
      emptyNote, blockList,
      canWrite ? h("div", { class: "work-row" }, kinds, actionButton({ label: "Save page", variant: "primary", onClick: savePage })) : null));
    }

    // ----- variables and details -----
    function variablesCard() {
      const box = h("div", null, ui.card({ title: "Variables" }, h("p", { class: "muted" }, "Loading...")));
      template.then((tpl) => {
        if (!signal.aborted) replace(box, variablesFilled(tpl));
      });
      return box;
    }
    function variablesFilled(tpl) {
      const declared = Array.isArray(tpl?.variables) ? tpl.variables.filter((v) => v && v.name) : [];
      const own = report.variables && typeof report.variables === "object" ? report.variables : {};
      const list = declared.length ? declared : Object.keys(own).map((name) => ({ name }));
      const boxes = list.map((v) => {
        const vid = ui.nextId("v");
        const cur = own[v.name];
        const box = h("input", { type: "text", id: vid, readOnly: !canWrite, value: cur === undefined || cur === null ? "" : typeof cur === "object" ? JSON.stringify(cur) : String(cur) });
        return { v, box, row: ui.field({ label: String(v.label || v.name), id: vid }, box) };
      });
      const save = actionButton({ label: "Save variables", onClick: async () => {
        const values = { ...own };
        for (const { v, box } of boxes) {
          const t = box.value.trim();
          if (t === "") delete values[v.name];
          else values[v.name] = v.kind === "number" && Number.isFinite(Number(t)) ? Number(t) : t;
        }
        report = await Vuo.api.update("reports", id, { variables: values });
        ui.toast("Saved.", "success");
        preview();
      } });
      return ui.card({ title: "Variables" }, h("p", { class: "work-help" }, "Values that {{name}} in the text is replaced with."),
        boxes.length ? boxes.map((b) => b.row) : h("p", { class: "muted" }, "This report has no variables."), canWrite && boxes.length ? save : null);
    }
    function detailsFold() {
      const bodyId = ui.nextId("det");
      const btn = h("button", { type: "button", class: "fold-toggle", "aria-expanded": "false", "aria-controls": bodyId }, h("span", { class: "fold-kind" }, "Report details (title, place, tags)"));
      const body = h("div", { class: "fold-body", id: bodyId, hidden: true });
      let built = false;
      btn.addEventListener("click", () => {
        const open = btn.getAttribute("aria-expanded") !== "true";
        btn.setAttribute("aria-expanded", open ? "true" : "false");
        body.hidden = !open;
        if (!open || built) return;
        built = true;
        const res = Vuo.resource("reports");
        const fields = (res?.fields || []).filter((f) => ["title", "summary", "geometry", "tags"].includes(f.name));
        const f = ui.form(fields, report, { editing: true, readonly: !canWrite, onSubmit: async (values) => {
          report = await Vuo.api.update("reports", id, values);
          ui.toast("Saved.", "success");
          ctx.setTitle(String(report.title || "Report"));
          drawHead();
          preview();
        } });
        body.appendChild(f.el);
      });
      return h("div", { class: "fold rep-details" }, h("div", { class: "fold-head" }, btn), body);
    }

    openPage();
    preview();
    return h("div", { class: "rep-editor" }, headBox,
      h("div", { class: "rep-cols" },
        h("div", { class: "rep-side" }, pagesCard, variablesCard(), detailsFold()),
        h("div", { class: "rep-main" }, pageBox),
        h("div", { class: "rep-view" }, previewCard)));
  };
}
