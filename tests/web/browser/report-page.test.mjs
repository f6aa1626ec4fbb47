// A report's HTML page, rendered by the real `vuo` program, opened in chromium: it loads nothing at all.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { launch } from "./kit.mjs";

const PIXEL = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

function vuo(dir, ...args) {
  const env = { ...process.env, VUO_ADMIN_EMAIL: "admin@example.com", VUO_ADMIN_PASSWORD: "correct horse battery staple", VUO_PASSWORD_COST: "1000" };
  for (const name of ["VUO_URL", "VUO_TOKEN", "VUO_DATA"]) delete env[name];
  const out = execFileSync(process.env.VUO_BINARY, ["--local", "--data", join(dir, "data"), "--json", ...args], { env, encoding: "utf8", maxBuffer: 64 << 20 });
  return out ? JSON.parse(out) : null;
}

describe("report page", () => {
  it("shows charts, maps and pictures without a single request", async () => {
    const dir = mkdtempSync(join(tmpdir(), "vuo-report-page-"));
    try {
      execFileSync(process.env.VUO_BINARY, ["--data", join(dir, "data"), "init"], { env: { ...process.env, VUO_ADMIN_EMAIL: "admin@example.com", VUO_ADMIN_PASSWORD: "correct horse battery staple", VUO_PASSWORD_COST: "1000" } });
      writeFileSync(join(dir, "pixel.png"), Buffer.from(PIXEL, "base64"));
      const file = vuo(dir, "upload", join(dir, "pixel.png")).id;
      const report = vuo(dir, "create", "reports", "--json", JSON.stringify({ title: "Looked at" })).id;
      const pages = [
        [{ type: "heading", text: "One" }, { type: "chart", kind: "line", labels: ["a", "b"], series: [{ name: "s", values: [1, 2] }] }],
        [{ type: "map", bbox: [-10, -10, 10, 10], title: "Box" }, { type: "text", markdown: "A [link](https://example.com/x)" }],
        [{ type: "image", file, caption: "Pixel" }, { type: "table", columns: ["A"], rows: [["<b>"]] }],
      ];
      for (const blocks of pages) vuo(dir, "create", "report_pages", "--json", JSON.stringify({ report, blocks }));
      const answer = vuo(dir, "action", "reports", report, "render");
      const path = join(dir, "report.html");
      writeFileSync(path, answer.content);

      const browser = await launch();
      try {
        const page = await browser.newPage();
        const requests = [];
        const violations = [];
        page.on("request", (r) => requests.push(r.url()));
        page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
        const url = pathToFileURL(path).href;
        await page.goto(url);
        await page.waitForLoadState("load");
        const seen = await page.evaluate(() => ({
          sections: document.querySelectorAll("section.page").length,
          svgs: document.querySelectorAll("svg.chart, svg.map").length,
          picture: document.querySelector("img").naturalWidth,
          cell: document.querySelector("td").textContent,
        }));
        assert.deepEqual(seen, { sections: 3, svgs: 2, picture: 1, cell: "<b>" });
        // The page itself is the only thing fetched; data: pictures are not requests to anywhere.
        assert.deepEqual(requests.filter((u) => !u.startsWith("data:")), [url]);
        assert.deepEqual(violations, []);
      } finally {
        await browser.close();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
