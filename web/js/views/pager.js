// The pager under server-paged lists: the range, Previous and Next.
import { h } from "../core/dom.js";
import { pageRange } from "../core/util.js";

export function pagerParts(ui, { offset, count, total, size, onPage, extra }) {
  if (!total) return [];
  return [h("span", { class: "pager-range" }, pageRange(offset, count, total)), extra || null,
    ui.button({ label: "Previous", small: true, disabled: offset === 0, onClick: () => onPage(Math.max(0, offset - size)) }),
    ui.button({ label: "Next", small: true, disabled: offset + count >= total, onClick: () => onPage(offset + size) })];
}
