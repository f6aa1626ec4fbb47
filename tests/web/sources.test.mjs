// The served files themselves: no HTML parsing anywhere, the page frame and the style order.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const WEB = fileURLToPath(new URL("../../web/", import.meta.url));
const walk = (dir) => readdirSync(dir).flatMap((n) => {
  const p = join(dir, n);
  return statSync(p).isDirectory() ? walk(p) : [p];
});
const texts = walk(WEB).filter((p) => /\.(js|html|css|svg)$/.test(p));

describe("web files", () => {
  it("never parse text as HTML or run text as code", () => {
    const bad = /innerHTML|outerHTML|insertAdjacentHTML|document\.write|DOMParser|createContextualFragment|new Function|[^.a-zA-Z]eval\(|javascript:/;
    for (const p of texts) {
      const lines = readFileSync(p, "utf8").split("\n");
      lines.forEach((line, i) => {
        if (/\.test\.mjs$/.test(p)) return;
        if (/isSafeUrl|safeLink|JavaScript:alert/.test(line)) return;
        assert.doesNotMatch(line, bad, `${p}:${i + 1}`);
      });
    }
  });
  it("have no inline script or event attribute in the page frame", () => {
    const html = readFileSync(join(WEB, "index.html"), "utf8");
    assert.deepEqual(html.match(/<script[^>]*>/g), ['<script type="module" src="/js/core/boot.js">']);
    assert.doesNotMatch(html, /\son[a-z]+=/i);
    for (const want of ['lang="en"', "<title>Vuo Zurur</title>", 'href="/favicon.svg"', 'content="light dark"', 'content="#f3f6fb"', 'content="#071426"',
      'id="app"', "Loading Vuo Zurur…", "Vuo Zurur needs JavaScript to run. Please turn it on and reload."]) assert.ok(html.includes(want), want);
  });
  it("import the style sheets in their order and nothing else", () => {
    const css = readFileSync(join(WEB, "app.css"), "utf8").trim().split("\n");
    const order = ["fonts", "tokens", "base", "shell", "components", "pages", "browse", "data-screens", "rtl"];
    const want = order.map((n) => `@import url("/css/${n}.css");`);
    // The map's own sheet comes last once the map is there: a form with a map can show on any page.
    if (css.length === want.length + 1) want.push('@import url("/js/map/map.css");');
    assert.deepEqual(css, want);
  });
  it("hold every font face named in fonts.css, each with its licence", () => {
    const faces = readFileSync(join(WEB, "css/fonts.css"), "utf8");
    for (const m of faces.matchAll(/url\(\/fonts\/([^)]+)\)/g)) assert.ok(statSync(join(WEB, "fonts", m[1])).size > 1000, m[1]);
    for (const fam of ["space-grotesk", "geist", "geist-mono", "ibm-plex-sans-arabic", "noto-kufi-arabic"]) {
      assert.match(readFileSync(join(WEB, "fonts", `LICENSE-${fam}.txt`), "utf8"), /SIL Open Font License/);
    }
    assert.equal((faces.match(/font-display: swap/g) || []).length, (faces.match(/@font-face/g) || []).length);
  });
});
