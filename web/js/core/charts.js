// Small charts over [{label, value}], drawn as SVG with a text label for screen readers.
import { h, svg } from "./dom.js";

const COLORS = Array.from({ length: 8 }, (_, i) => `var(--chart-${i + 1})`);

export function short(n) {
  const v = Number(n) || 0;
  if (Math.abs(v) >= 1000) return (Math.round(v / 100) / 10) + "k";
  return String(Math.round(v * 100) / 100);
}

const cutLabel = (t) => (t.length > 16 ? t.slice(0, 15) + "…" : t);

function bar(data) {
  const w = 420;
  const max = Math.max(1, ...data.map((d) => Number(d.value) || 0));
  const span = w - 166;
  const s = svg("svg", { viewBox: `0 0 ${w} ${data.length * 26}`, class: "chart-svg", "aria-hidden": "true" });
  data.forEach((d, i) => {
    const y = i * 26;
    const bw = Math.max(2, ((Number(d.value) || 0) / max) * span);
    s.appendChild(svg("text", { x: 0, y: y + 17, class: "chart-label" }, cutLabel(String(d.label))));
    s.appendChild(svg("rect", { x: 110, y: y + 5, width: bw, height: 16, rx: 4, fill: COLORS[i % 8] }));
    s.appendChild(svg("text", { x: 110 + bw + 6, y: y + 17, class: "chart-value" }, short(d.value)));
  });
  return s;
}

function line(data) {
  const [w, ht, ml, mr, mt, mb] = [420, 140, 34, 8, 8, 22];
  const max = Math.max(...data.map((d) => Number(d.value) || 0), 0);
  const iw = w - ml - mr;
  const ih = ht - mt - mb;
  const x = (i) => (data.length === 1 ? ml + iw / 2 : ml + (i / (data.length - 1)) * iw);
  const y = (v) => mt + ih - (max ? ((Number(v) || 0) / max) * ih : 0);
  const s = svg("svg", { viewBox: `0 0 ${w} ${ht}`, class: "chart-svg", "aria-hidden": "true" },
    svg("path", { d: `M${ml} ${mt}V${mt + ih}H${w - mr}`, class: "chart-axis", fill: "none" }),
    svg("text", { x: ml - 4, y: mt + 8, class: "chart-label", "text-anchor": "end" }, short(max)),
    svg("text", { x: ml - 4, y: mt + ih, class: "chart-label", "text-anchor": "end" }, "0"));
  if (data.length) {
    s.appendChild(svg("path", { d: data.map((d, i) => (i ? "L" : "M") + x(i) + " " + y(d.value)).join(""), fill: "none", stroke: COLORS[0], "stroke-width": 2 }));
    data.forEach((d, i) => s.appendChild(svg("circle", { cx: x(i), cy: y(d.value), r: 3, fill: COLORS[0] }, svg("title", null, `${d.label}: ${short(d.value)}`))));
    s.appendChild(svg("text", { x: ml, y: ht - 6, class: "chart-label" }, String(data[0].label)));
    if (data.length > 1) s.appendChild(svg("text", { x: w - mr, y: ht - 6, class: "chart-label", "text-anchor": "end" }, String(data[data.length - 1].label)));
  }
  return s;
}

function pie(data) {
  const r = 70;
  const total = data.reduce((a, d) => a + (Number(d.value) || 0), 0) || 1;
  const s = svg("svg", { viewBox: "0 0 140 140", class: "chart-svg chart-pie", "aria-hidden": "true" });
  let angle = -Math.PI / 2;
  data.forEach((d, i) => {
    const f = (Number(d.value) || 0) / total;
    const attrs = { fill: COLORS[i % 8], stroke: "var(--surface)", "stroke-width": 1 };
    if (f >= 0.9999) {
      s.appendChild(svg("circle", { cx: r, cy: r, r, ...attrs }));
    } else if (f > 0) {
      const a2 = angle + f * 2 * Math.PI;
      const p = (a) => `${r + r * Math.cos(a)} ${r + r * Math.sin(a)}`;
      s.appendChild(svg("path", { d: `M${r} ${r}L${p(angle)}A${r} ${r} 0 ${f > 0.5 ? 1 : 0} 1 ${p(a2)}Z`, ...attrs }));
      angle = a2;
    }
  });
  return h("div", null, s, h("ul", { class: "chart-legend" }, data.map((d, i) => h("li", null, h("span", { class: "swatch", style: { background: COLORS[i % 8] } }), `${d.label}: ${short(d.value)}`))));
}

export function chart(kind, title, data) {
  const list = data || [];
  const label = title + ": " + list.map((d) => `${d.label} ${short(d.value)}`).join(", ");
  const body = kind === "line" ? line(list) : kind === "pie" ? pie(list) : bar(list);
  return h("figure", { class: "chart", role: "img", "aria-label": label }, h("figcaption", { class: "chart-title" }, title), body);
}
chart.bar = (title, data) => chart("bar", title, data);
chart.line = (title, data) => chart("line", title, data);
chart.pie = (title, data) => chart("pie", title, data);
