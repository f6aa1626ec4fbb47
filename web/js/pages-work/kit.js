// The page side of the work pages: their style sheet, failures as toasts, busy buttons, link rows, a search
// box that waits for a pause, boxes filled from a loader, and saving text made in the browser.
import { h, replace } from "../core/dom.js";
import { button, busy, toast, loadCss, errorPanel } from "../core/ui.js";
import { saveText } from "../pages-data/lib.js";

const CSS = "/js/pages-work/work.css";
const FAILED = "Something went wrong. Please try again.";

export function loadStyles() {
  return loadCss(CSS).catch(() => {});
}

const aborted = (e) => e && e.name === "AbortError";

// Runs the handler; a failure becomes a red toast with its message and an abort says nothing.
export async function safe(fn, ...args) {
  try {
    return await fn(...args);
  } catch (e) {
    if (aborted(e)) return undefined;
    toast((e && e.message) || FAILED, "danger");
    return undefined;
  }
}

// A button whose handler runs through `safe` and stays disabled while it runs.
export function actionButton({ label, icon, variant = "secondary", small, title, ariaLabel, onClick, class: cls } = {}) {
  const btn = button({ label, icon, variant, small, title, ariaLabel, class: cls });
  btn.addEventListener("click", busy(btn, (e) => safe(onClick, e)));
  return btn;
}

// A row of links with the current one marked; items are [{label, href}] and `current` is a route path.
export function subnav(items, current) {
  const at = String(current ?? "");
  return h("nav", { class: "work-subnav", "aria-label": "Sections" },
    items.map((it) => {
      const here = it.href.replace(/^#/, "") === at;
      return h("a", { href: it.href, class: ["work-subnav-link", here && "is-current"], "aria-current": here ? "page" : null }, it.label);
    }));
}

// A search box that reports its trimmed text 0.3 s after the last key.
export function searchBox({ value = "", placeholder = "Search", label = "Search", onSearch, wait = 300 } = {}) {
  const box = h("input", { type: "search", class: "work-search", value, placeholder, "aria-label": label });
  let timer = null;
  let last = String(value).trim();
  box.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      const text = box.value.trim();
      if (text === last) return;
      last = text;
      if (onSearch) onSearch(text);
    }, wait);
  });
  return box;
}

// "Loading..." in the box, then what the loader returns, or an error panel with a retry.
export function fillAsync(box, loader, { signal } = {}) {
  const run = async () => {
    replace(box, h("p", { class: "muted work-loading", role: "status" }, "Loading..."));
    try {
      const out = await loader();
      if (signal?.aborted) return;
      replace(box, out ?? null);
    } catch (e) {
      if (aborted(e) || signal?.aborted) return;
      replace(box, errorPanel(e, { retry: run }));
    }
  };
  return run();
}

export function downloadText(name, text, type = "text/plain") {
  saveText(name, text, type);
}
