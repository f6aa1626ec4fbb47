// Vuo.ui.table with 500 rows of six columns, built and laid out, in English and Arabic, beside a plain
// table of the same texts made with document.createElement in the same page. Medians of 10.
// Run: VUO_BINARY=build/release/vuo node bench/web/table-500.mjs   (never run by ctest)
import { startServer, launch, apiLogin } from "../../tests/web/browser/kit.mjs";

async function run(browser, server, token, lang) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  await page.goto(server.base + "/healthz");
  await page.evaluate(([t, l]) => { localStorage.setItem("vuo.token", t); localStorage.setItem("vuo.lang", l); }, [token, lang]);
  await page.goto(server.base + "/#/");
  await page.waitForSelector(".page h1");
  const out = await page.evaluate(async () => {
    const { Vuo } = await import("/js/core/vuo.js");
    const ui = Vuo.ui;
    const now = Date.now();
    const rows = Array.from({ length: 500 }, (_, i) => ({ id: "r" + i, name: "Row number " + i, status: ["ready", "failed", "running"][i % 3], at: new Date(now - i * 60000).toISOString(), count: i * 37, size: i * 123457 }));
    const columns = [
      { key: "name", label: "Name" },
      { key: "status", label: "Status", render: (r) => ui.badge(Vuo.util.humanize(r.status)) },
      { key: "at", label: "Updated", render: (r) => ui.value({ kind: "time" }, r.at) },
      { key: "count", label: "Count", align: "right", render: (r) => Vuo.fmt.number(r.count) },
      { key: "size", label: "Size", align: "right", render: (r) => Vuo.fmt.bytes(r.size) },
      { key: "_m", label: "", render: () => ui.menu({ items: [{ label: "Open" }, { label: "Delete", danger: true }] }) },
    ];
    const host = document.querySelector(".page");
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const timeOf = async (build) => {
      const t0 = performance.now();
      const el = build();
      host.appendChild(el);
      void el.offsetHeight;
      await frame();
      const ms = performance.now() - t0;
      el.remove();
      return ms;
    };
    const plain = () => {
      const table = document.createElement("table");
      const body = document.createElement("tbody");
      for (const r of rows) {
        const tr = document.createElement("tr");
        for (const text of [r.name, Vuo.util.humanize(r.status), Vuo.fmt.ago(r.at), Vuo.fmt.number(r.count), Vuo.fmt.bytes(r.size), "…"]) {
          const td = document.createElement("td");
          td.textContent = text;
          tr.appendChild(td);
        }
        body.appendChild(tr);
      }
      table.appendChild(body);
      return table;
    };
    const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const kit = [];
    const bare = [];
    for (let i = 0; i < 10; i++) {
      kit.push(await timeOf(() => ui.table({ columns, rows })));
      bare.push(await timeOf(plain));
    }
    return { kit: med(kit), bare: med(bare) };
  });
  await context.close();
  return out;
}

const server = await startServer();
const browser = await launch();
try {
  const token = await apiLogin(server);
  for (const lang of ["en", "ar"]) {
    const r = await run(browser, server, token, lang);
    console.log(`${lang}: Vuo.ui.table ${r.kit.toFixed(1)} ms, plain table ${r.bare.toFixed(1)} ms, ratio ${(r.kit / r.bare).toFixed(2)}`);
  }
} finally {
  await browser.close();
  await server.stop();
}
