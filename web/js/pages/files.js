// The files list, a file's page, the upload card and the preview shared with the data directory.
import { h, replace } from "../core/dom.js";
import { fmt } from "../core/fmt.js";
import { sortParam, nextSort } from "../core/util.js";
import { deleteDoc } from "../views/run.js";
import { previewKind, isJsonFile, previewText, rangeTotal, shortHash, foldersOf, PREVIEW_BYTES } from "./files-helpers.js";
import { pagerParts } from "../views/pager.js";

// Reads at most PREVIEW_BYTES of the file: a Range request, and a stream cancelled at the limit if the server sends it all.
async function readStart(href, signal) {
  const res = await fetch(href, { headers: { Range: "bytes=0-" + (PREVIEW_BYTES - 1) }, signal });
  if (!res.ok) throw new Error("The preview could not be loaded (" + res.status + ").");
  const decoder = new TextDecoder("utf-8", { fatal: false });
  const reader = res.body.getReader();
  let text = "";
  let read = 0;
  let complete = true;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    const room = PREVIEW_BYTES - read;
    const chunk = value.length > room ? value.subarray(0, room) : value;
    read += chunk.length;
    text += decoder.decode(chunk, { stream: true });
    if (read >= PREVIEW_BYTES) {
      complete = false;
      await reader.cancel().catch(() => {});
      break;
    }
  }
  text += decoder.decode();
  if (res.status === 206) {
    const total = rangeTotal(res.headers.get("Content-Range"));
    if (total !== null && total > read) complete = false;
  }
  return { text, complete };
}

export async function previewNode(Vuo, doc, { signal } = {}) {
  const ui = Vuo.ui;
  const kind = previewKind(doc.mime, doc.name);
  const download = () => ui.button({ label: "Download", icon: "download", onClick: () => downloadFile(Vuo, doc) });
  if (kind === "none") return ui.empty({ title: "No preview for this kind of file", text: "You can still download it.", icon: "file", action: download() });
  try {
    const href = await Vuo.api.link(doc.id, 3600);
    if (kind === "image") return h("img", { class: "preview-media", src: href, alt: String(doc.name ?? "") });
    if (kind === "video") return h("video", { class: "preview-media", src: href, controls: true });
    if (kind === "audio") return h("audio", { src: href, controls: true });
    const { text, complete } = await readStart(href, signal);
    const shown = previewText(text, { complete, json: isJsonFile(doc.mime, doc.name) });
    return h("div", { class: "preview" }, shown.cut ? h("p", { class: "muted small preview-note" }, "Only the first part of this file is shown.") : null,
      h("pre", { class: "code preview-text" }, h("code", null, shown.text)));
  } catch (e) {
    if (e.name === "AbortError") throw e;
    return ui.errorPanel(e);
  }
}

export async function downloadFile(Vuo, doc) {
  try {
    const href = await Vuo.api.link(doc.id, 600);
    const a = h("a", { href, download: String(doc.name || "download") });
    document.body.appendChild(a);
    a.click();
    a.remove();
  } catch (e) {
    Vuo.ui.toast(e.message, "danger");
  }
}

export async function copyLink(Vuo, doc) {
  try {
    const href = await Vuo.api.link(doc.id, 3600);
    const full = href.startsWith("/") ? location.origin + href : href;
    await navigator.clipboard.writeText(full).catch(() => Vuo.ui.copy(full));
    Vuo.ui.toast("This link works for one hour.", "success");
  } catch (e) {
    Vuo.ui.toast(e.message, "danger");
  }
}

export function renameOrMove(Vuo, doc, onDone) {
  const ui = Vuo.ui;
  let dlg;
  const f = ui.form([{ name: "name", kind: "text", label: "File name", required: true }, { name: "folder", kind: "text", label: "Folder", help: "Leave empty for no folder." }],
    { name: doc.name, folder: doc.folder || null }, {
      submitLabel: "Save",
      onCancel: () => dlg.close(),
      onSubmit: async (v) => {
        await Vuo.api.update("files", doc.id, { name: v.name, folder: v.folder || "" });
        ui.toast("Saved.", "success");
        dlg.close();
        onDone();
      },
    });
  dlg = ui.modal({ title: "Rename or move", content: f.el });
}

// Drop or choose files; they upload one after the other, each with its own bar.
export function uploadCard(Vuo, { folder, onUploaded, toastFailures } = {}) {
  const ui = Vuo.ui;
  const rows = h("ul", { class: "upload-rows" });
  const id = ui.nextId("up");
  const picker = h("input", { type: "file", id, multiple: true, class: "sr-only" });
  const queue = [];
  let busy = false;
  async function pump() {
    if (busy) return;
    busy = true;
    while (queue.length) {
      const file = queue.shift();
      const bar = h("progress", { max: 1, value: 0 });
      const state = h("span", { class: "small muted" }, "Waiting");
      const row = h("li", { class: "upload-row" }, h("span", null, file.name), bar, state);
      rows.appendChild(row);
      state.textContent = "Uploading";
      try {
        await Vuo.api.upload(file, { folder: typeof folder === "function" ? folder() : folder, onProgress: (f) => { bar.value = f; } });
        bar.value = 1;
        state.textContent = "Done";
        setTimeout(() => row.remove(), 2500);
        if (onUploaded) onUploaded();
      } catch (e) {
        state.textContent = e.message;
        state.classList.add("field-error");
        if (toastFailures) ui.toast(file.name + ": " + e.message, "danger");
      }
    }
    busy = false;
  }
  const add = (files) => {
    for (const f of files) queue.push(f);
    pump();
  };
  picker.addEventListener("change", () => {
    add([...picker.files]);
    picker.value = "";
  });
  const drop = h("div", { class: "file-drop" }, picker, h("label", { class: "btn btn-secondary", for: id }, ui.icon("upload", 18), h("span", null, "Choose files")), h("span", { class: "muted" }, "or drop files here"));
  drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("is-over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("is-over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("is-over");
    add([...(e.dataTransfer?.files || [])]);
  });
  return ui.card({ title: "Upload files" }, drop, rows);
}

export function filesPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const res = Vuo.resource("files");
    const st = { q: "", folder: "", sort: { key: "updated_at", desc: true }, offset: 0 };
    let folders = [];
    const body = h("div", null, ui.skeleton(5));
    const pager = h("div", { class: "pager" });
    const search = h("input", { type: "search", class: "list-search", placeholder: "Search files", "aria-label": "Search files" });
    const folderSel = h("select", { "aria-label": "Folder" });
    const drawFolders = () => replace(folderSel, h("option", { value: "" }, "All folders"), folders.map((f) => h("option", { value: f, selected: f === st.folder }, f)));
    folderSel.addEventListener("change", () => { st.folder = folderSel.value; st.offset = 0; load(); });
    const menuFor = (doc) => ui.menu({ title: "Actions for " + doc.name, items: [
      { label: "Preview", icon: "eye", onClick: async () => ui.modal({ title: String(doc.name ?? ""), wide: true, content: await previewNode(Vuo, doc) }) },
      { label: "Download", icon: "download", onClick: () => downloadFile(Vuo, doc) },
      { label: "Copy download link", icon: "link", onClick: () => copyLink(Vuo, doc) },
      Vuo.can("files:write") ? { label: "Rename or move", icon: "edit", onClick: () => renameOrMove(Vuo, doc, load) } : null,
      Vuo.can("files:delete") ? { label: "Delete", icon: "trash", danger: true, onClick: async () => { if (await deleteDoc(Vuo, res, doc, doc.name)) load(); } } : null,
    ] });
    let asked = 0;
    async function load() {
      const n = ++asked;
      try {
        const a = await Vuo.api.list("files", { q: st.q || undefined, folder: st.folder || undefined, sort: sortParam(st.sort.key, st.sort.desc), limit: 25, offset: st.offset }, { signal: ctx.signal });
        if (n !== asked) return;
        const rows = a?.items || [];
        const total = Number(a?.total) || 0;
        folders = foldersOf(rows, folders);
        drawFolders();
        const filtered = st.q || st.folder;
        replace(body, ui.table({ rows, sort: st.sort, caption: "Files",
          onSort: (key) => { st.sort = nextSort(st.sort, key); st.offset = 0; load(); },
          rowHref: (d) => Vuo.href("/files/" + encodeURIComponent(d.id)),
          empty: filtered ? ui.empty({ title: "No files match", text: "Try a different search or folder.", icon: "search" }) : ui.empty({ title: "No files yet", text: "Drop a file above to add your first one.", icon: "file" }),
          columns: [
            { key: "name", label: "Name", sortable: true, render: (d) => String(d.name ?? "") },
            { key: "size", label: "Size", sortable: true, align: "right", render: (d) => fmt.bytes(d.size) },
            { key: "mime", label: "Type", render: (d) => d.mime || null },
            { key: "folder", label: "Folder", render: (d) => d.folder || null },
            { key: "updated_at", label: "Updated", sortable: true, render: (d) => ui.value({ kind: "time" }, d.updated_at) },
            { key: "_menu", label: h("span", { class: "sr-only" }, "Actions"), render: menuFor },
          ] }));
        replace(pager, pagerParts(ui, { offset: st.offset, count: rows.length, total, size: 25, onPage: (o) => { st.offset = o; load(); } }));
      } catch (e) {
        if (n === asked && e.name !== "AbortError") replace(body, ui.errorPanel(e, { retry: load }));
      }
    }
    let timer = null;
    search.addEventListener("input", () => { clearTimeout(timer); timer = setTimeout(() => { st.q = search.value.trim(); st.offset = 0; load(); }, 250); });
    let live = null;
    ctx.onCleanup(Vuo.on("files.*", () => { clearTimeout(live); live = setTimeout(load, 300); }));
    ctx.onCleanup(() => { clearTimeout(timer); clearTimeout(live); });
    drawFolders();
    load();
    return h("div", null, ui.pageHeader({ title: "Files" }), Vuo.can("files:write") ? uploadCard(Vuo, { folder: () => st.folder || undefined, onUploaded: load }) : null,
      h("div", { class: "list-tools" }, search, folderSel), body, pager);
  };
}

export function filePage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const res = Vuo.resource("files");
    let doc = await Vuo.api.getOne("files", ctx.params.id, { signal: ctx.signal });
    const root = h("div");
    const previewBox = h("div", null, ui.skeleton(4));
    function draw() {
      ctx.setTitle(String(doc.name ?? "File"));
      replace(root, ui.pageHeader({ title: String(doc.name ?? "File"), back: { href: Vuo.href("/files"), label: "Files" }, actions: [
        ui.button({ label: "Download", icon: "download", onClick: () => downloadFile(Vuo, doc) }),
        ui.button({ label: "Copy link", icon: "link", onClick: () => copyLink(Vuo, doc) }),
        Vuo.can("files:write") ? ui.button({ label: "Rename or move", icon: "edit", onClick: () => renameOrMove(Vuo, doc, async () => { doc = await Vuo.api.getOne("files", doc.id); draw(); }) }) : null,
        Vuo.can("files:delete") ? ui.button({ label: "Delete", icon: "trash", variant: "danger", onClick: async () => { if (await deleteDoc(Vuo, res, doc, doc.name)) Vuo.go("/files"); } }) : null,
      ] }), h("div", { class: "detail-grid" }, ui.card({ title: "Preview" }, previewBox),
        ui.card({ title: "About this file" }, ui.kv([["Size", fmt.bytes(doc.size)], ["Type", doc.mime], ["Folder", doc.folder], ["Added", doc.created_at ? fmt.time(doc.created_at) : null],
          ["Where it came from", doc.origin ? String(doc.origin) : null], ["Fingerprint (SHA-256)", doc.sha256 ? h("code", { class: "sha" }, shortHash(doc.sha256)) : null],
          ["Tags", Array.isArray(doc.tags) && doc.tags.length ? h("span", null, doc.tags.map((t) => ui.chip(String(t)))) : null]]))));
    }
    draw();
    previewNode(Vuo, doc, { signal: ctx.signal }).then((n) => replace(previewBox, n)).catch(() => {});
    return root;
  };
}
