// The teaching screens against the real server: describing, choosing a picture, drawing, readiness and teaching.
import { describe, it, before, after } from "node:test";
import http from "node:http";
import assert from "node:assert/strict";
import { readFileSync, mkdtempSync, writeFileSync, mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { useServer, startServer, openPage, clean, api, apiLogin, withToken, lacks } from "./kit.mjs";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";

// The free scene comes from a loopback catalogue, so the server may reach private addresses.
const env = useServer({ env: { VUO_ALLOW_PRIVATE_URLS: "1" } });
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const NEEDS = { resource: ["annotation_projects", "annotations", "models"], command: ["maps.layer_catalog", "geo.raster_info"] };
const dir = mkdtempSync(join(tmpdir(), "vuo-teach-"));
// 100 × 100 pixels of 10 m, three bands, north of the equator in UTM zone 33.
const TIF = join(dir, "field.tif");
execFileSync("gdal_create", ["-q", "-ot", "Byte", "-outsize", "100", "100", "-bands", "3", "-burn", "90", "-burn", "140", "-burn", "60", "-a_srs", "EPSG:32633", "-a_ullr", "500000", "5300000", "501000", "5299000", TIF]);
const PNG = join(dir, "photo.png");
writeFileSync(PNG, Buffer.from("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082", "hex"));

// A STAC catalogue played by a small loopback server: item searches and each item's picture.
const stac = { searches: [] };
before(async () => {
  stac.server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      if (req.method === "POST" && req.url === "/stac/search") {
        stac.searches.push(JSON.parse(body || "{}"));
        const day = (n) => new Date(Date.now() - n * 86400000).toISOString().replace(/\.\d+Z$/, "Z");
        const item = (id, cloud, ago) => ({ id, properties: { datetime: day(ago), "eo:cloud_cover": cloud, gsd: 10 },
          geometry: { type: "Polygon", coordinates: [[[-0.05, 19.95], [0.05, 19.95], [0.05, 20.05], [-0.05, 20.05], [-0.05, 19.95]]] },
          assets: { visual: { href: `http://127.0.0.1:${stac.port}/p/${id}.tif` } } });
        const features = [item("cloudy", 19, 3), item("clear-old", 1, 20), item("clear-new", 1, 2), item("c", 5, 5), item("d", 6, 6), item("e", 7, 7), item("f", 8, 8)];
        res.writeHead(200, { "Content-Type": "application/geo+json" });
        res.end(JSON.stringify({ type: "FeatureCollection", features }));
      } else if (req.method === "GET" && req.url.startsWith("/p/")) {
        res.writeHead(200, { "Content-Type": "image/tiff" });
        res.end(readFileSync(TIF));
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  });
  await new Promise((r) => stac.server.listen(0, "127.0.0.1", r));
  stac.port = stac.server.address().port;
});
after(() => stac.server?.close());

async function ok(method, path, body) {
  const r = await api(env.server, env.admin, method, path, body);
  assert.ok(r.status >= 200 && r.status < 300, method + " " + path + ": " + r.status + " " + JSON.stringify(r.data));
  return r.data;
}
const posts = (page, re) => page.requests.filter((r) => r.method() === "POST" && re.test(r.url())).map((r) => JSON.parse(r.postData() || "{}"));

async function axeViolations(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] }, resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id + ": " + v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | "));
  });
}
async function bothThemes(page) {
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    assert.deepEqual(await axeViolations(page), [], theme);
  }
}

async function uploadPicture() {
  const r = await fetch(env.server.base + "/api/v1/files/upload?name=field.tif&mime=image%2Ftiff&folder=pictures", { method: "PUT", headers: { Authorization: "Bearer " + env.admin }, body: readFileSync(TIF) });
  const doc = await r.json();
  assert.equal(r.status < 300, true, JSON.stringify(doc));
  return doc.id;
}

// The picture's corners in degrees, for boxes inside it.
const WEST = 15.0;
const SOUTH = 47.84;
const box = (x, y, s = 0.0004) => ({ type: "Polygon", coordinates: [[[x, y], [x + s, y], [x + s, y + s], [x, y + s], [x, y]]] });

async function detectorProject(picture, boxes, call = ok) {
  const ok = call;
  const p = await ok("POST", "annotation_projects", { name: "palm finder", kind: "draw", status: "active", review_required: false, picture,
    classes: [{ name: "palm", color: "#1b6fb8", shape: "box" }, { name: "work area", color: "#fcc419", shape: "polygon", role: "area" }] });
  const info = await ok("POST", "commands/geo.raster_info", { file: picture, stats: false });
  const [w, s, e, n] = info.bbox;
  await ok("POST", "annotations", { project: p.id, class: "work area", geometry: box(w + (e - w) * 0.05, s + (n - s) * 0.05, (e - w) * 0.3) });
  for (let i = 0; i < boxes; i++) await ok("POST", "annotations", { project: p.id, class: "palm", geometry: box(w + (e - w) * (0.06 + (i % 20) * 0.012), s + (n - s) * (0.06 + Math.floor(i / 20) * 0.001), (e - w) * 0.004) });
  return { project: p, bbox: info.bbox };
}

describe("teaching screens", () => {
  it("describes objects, uploads a picture and starts labeling", async (t) => {
    if (await lacks(t, env, NEEDS)) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/teach");
    await page.getByRole("radio", { name: /Single objects \(YOLO11\)/ }).waitFor();
    assert.equal(await page.getByRole("radio", { name: /Single objects/ }).isChecked(), true);
    const start = page.getByRole("button", { name: "Start labeling" });
    await page.getByLabel("Name of class 1").fill("palm");
    assert.equal(await page.getByLabel("Name of the model").inputValue(), "palm finder");
    await page.getByLabel("Name of class 1").fill("work area");
    await page.getByText("\"work area\" is kept for the areas you check. Choose another name.").waitFor();
    assert.equal(await start.isDisabled(), true);
    await page.getByLabel("Name of class 1").fill("palm");
    await page.getByText("Choose the picture to teach it on.").waitFor();
    await page.getByRole("tab", { name: "Upload an image" }).click();
    await page.locator(".teach-upload input[type=file]").setInputFiles(PNG);
    await page.waitForFunction(() => !/Uploading/.test(document.querySelector(".teach-upload-status")?.textContent || "Uploading"), null, { timeout: 20000 });
    assert.equal(await page.locator(".teach-upload-status").innerText(), "That file is not a GeoTIFF with a place on the map. Only georeferenced pictures work for now.");
    await page.locator(".teach-upload input[type=file]").setInputFiles(TIF);
    await page.getByText("10 m per pixel, 3 bands").first().waitFor({ timeout: 20000 });
    assert.ok(page.requests.some((r) => /\/api\/v1\/files\/upload\?/.test(r.url())));
    await bothThemes(page);
    assert.equal(await start.isDisabled(), false);
    await start.click();
    await page.waitForFunction(() => /^#\/teach\/[^/]+$/.test(location.hash));
    const [sent] = posts(page, /\/api\/v1\/annotation_projects$/);
    const picture = sent.picture;
    assert.equal(typeof picture, "string");
    assert.equal(JSON.stringify(sent), JSON.stringify({ name: "palm finder", kind: "draw", status: "active", review_required: false, picture,
      description: "Teaching \"palm finder\" to find palm.", instructions: "Draw a few work areas, then box every object inside each one.",
      classes: [{ name: "palm", color: "#1b6fb8", shape: "box" }, { name: "work area", color: "#fcc419", shape: "polygon", role: "area" }] }));
    await page.getByText("Draw at least one work area where you will box every object.").waitFor();
    await page.getByText("One pixel of this picture is 10 m wide. Draw whole areas (a field, a grove), not single small things like one tree or one car.").waitFor();
    await clean(page);
    await context.close();
  });

  it("counts boxes, draws and removes one, and keeps new shapes past the first 500", async (t) => {
    if (await lacks(t, env, NEEDS)) return;
    const picture = await uploadPicture();
    const { project } = await detectorProject(picture, 9);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/teach/" + project.id);
    await page.getByText("Box at least 1 more, inside the work areas.").waitFor();
    const teach = page.getByRole("button", { name: "Teach the model" });
    assert.equal(await teach.isDisabled(), true);
    await page.getByRole("button", { name: "Draw a box" }).click();
    await page.getByText("Click two opposite corners. It will be labelled \"palm\".").waitFor();
    const canvas = page.locator(".teach-map canvas.qm-canvas");
    await canvas.waitFor();
    await page.waitForTimeout(400);
    const b = await canvas.boundingBox();
    const cx = b.x + b.width * 0.7;
    const cy = b.y + b.height * 0.3;
    await page.mouse.click(cx - 15, cy - 15);
    await page.mouse.click(cx + 15, cy + 15);
    await page.getByText("Works. About 50 boxes gives a better detector.").waitFor();
    const made = posts(page, /\/api\/v1\/annotations$/);
    assert.equal(made.length, 1);
    assert.equal(made[0].class, "palm");
    assert.equal(await teach.isDisabled(), false);
    await bothThemes(page);
    mkdirSync(join(process.cwd(), "web-shots"), { recursive: true });
    await page.screenshot({ path: join(process.cwd(), "web-shots", "teach-project-dark.png"), fullPage: true });
    await page.getByRole("button", { name: "Remove a shape" }).click();
    await page.mouse.click(cx, cy);
    await page.getByText("Box at least 1 more, inside the work areas.").waitFor();
    assert.equal(page.requests.filter((r) => r.method() === "DELETE" && /\/api\/v1\/annotations\//.test(r.url())).length, 1);
    await clean(page);
    await context.close();

    // More than one page of labels: the shape drawn last is listed first and counted.
    const big = await detectorProject(picture, 505);
    const second = await openPage(env.browser, env.server);
    await withToken(second.page, env.admin, "/teach/" + big.project.id);
    const row = second.page.locator(".readiness tr[data-class=palm]");
    await row.locator("td", { hasText: /^505$/ }).waitFor({ timeout: 30000 });
    await second.page.getByRole("button", { name: "Draw a box" }).click();
    const c2 = second.page.locator(".teach-map canvas.qm-canvas");
    await second.page.waitForTimeout(400);
    const b2 = await c2.boundingBox();
    await second.page.mouse.click(b2.x + b2.width * 0.8, b2.y + b2.height * 0.2);
    await second.page.mouse.click(b2.x + b2.width * 0.8 + 20, b2.y + b2.height * 0.2 + 20);
    await row.locator("td", { hasText: /^506$/ }).waitFor();
    const [made2] = posts(second.page, /\/api\/v1\/annotations$/);
    await second.page.waitForFunction(() => document.querySelectorAll(".teach-shape").length === 30);
    const firstShape = await second.page.locator(".teach-shape").first().getAttribute("data-label");
    const saved = (await ok("GET", `annotations?project=${big.project.id}&sort=-created_at&limit=1`)).items[0];
    assert.equal(made2.class, "palm");
    assert.equal(firstShape, saved.id);
    await clean(second.page);
    await second.context.close();
  });

  it("asks for a known picture's facts beside the project, follows a picture that has changed and lists the shapes", async (t) => {
    if (await lacks(t, env, NEEDS)) return;
    const picture = await uploadPicture();
    // 100 × 100 pixels of 1 m over the same place.
    const fineTif = join(dir, "fine.tif");
    execFileSync("gdal_create", ["-q", "-ot", "Byte", "-outsize", "100", "100", "-bands", "3", "-burn", "90", "-burn", "140", "-burn", "60", "-a_srs", "EPSG:32633", "-a_ullr", "500000", "5300000", "500100", "5299900", fineTif]);
    const up = await fetch(env.server.base + "/api/v1/files/upload?name=fine.tif&mime=image%2Ftiff&folder=pictures", { method: "PUT", headers: { Authorization: "Bearer " + env.admin }, body: readFileSync(fineTif) });
    const fine = (await up.json()).id;
    const { project } = await detectorProject(picture, 2);
    const { project: other } = await detectorProject(picture, 1);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    const coarseTip = "One pixel of this picture is 10 m wide. Draw whole areas (a field, a grove), not single small things like one tree or one car.";
    const fineTip = "One pixel of this picture is 1 m wide, fine enough to draw small things.";
    const files = (name) => page.requests.filter((r) => r.method() === "POST" && r.url().endsWith("/commands/" + name)).map((r) => JSON.parse(r.postData() || "{}").file);
    // With `hold`, the project's answer waits until the picture's facts have been asked for.
    let held = null;
    await page.route(/\/api\/v1\/annotation_projects\/[^/?]+$/, async (route) => {
      if (held) await held;
      await route.continue();
    });
    const visit = async (tip, hold) => {
      // Another project's page in between: the labels and the project are remembered for one project only, so
      // the visit reads them again.
      await page.evaluate((id) => { location.hash = "#/teach/" + id; }, other.id);
      await page.locator(".teach-shape").first().waitFor();
      page.requests.length = 0;
      await page.evaluate(() => {
        performance.clearResourceTimings();
        location.hash = "#/";
      });
      await page.locator(".teach-page").waitFor({ state: "detached" });
      held = hold ? page.waitForRequest((r) => r.url().endsWith("/commands/geo.raster_info")).catch(() => null) : null;
      await page.evaluate((id) => { location.hash = "#/teach/" + id; }, project.id);
      await page.getByText(tip).waitFor();
      // Every shape is in the list, which is drawn after the page's first frame.
      await page.locator(".teach-shape").nth(2).waitFor();
      assert.equal(await page.locator(".teach-shape").count(), 3);
      await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => /geo\.raster_tiles$/.test(e.name)));
      return [files("geo.raster_info"), files("geo.raster_tiles")];
    };
    // The first visit learns the picture from the project; the next one asks for its facts before the project's answer.
    assert.deepEqual(await visit(coarseTip, false), [[picture], [picture]]);
    assert.deepEqual(await visit(coarseTip, true), [[picture], [picture]]);
    // Another picture since: the facts asked for early are not used, and the picture layer shows the new one.
    await ok("PATCH", "annotation_projects/" + project.id, { picture: fine });
    assert.deepEqual(await visit(fineTip, true), [[picture, fine], [fine]]);
    assert.equal(await page.getByText(coarseTip).count(), 0);
    await clean(page);
    await context.close();
  });

  it("draws the labels of the last visit at once, then the labels read again, keeping what was drawn meanwhile", async (t) => {
    if (await lacks(t, env, NEEDS)) return;
    const picture = await uploadPicture();
    const [w, s, e, n] = (await ok("POST", "commands/geo.raster_info", { file: picture, stats: false })).bbox;
    const p = await ok("POST", "annotation_projects", { name: "palm finder", kind: "draw", status: "active", review_required: false, picture,
      classes: [{ name: "palm", color: "#1b6fb8", shape: "box" }, { name: "boat", color: "#c92a2a", shape: "box" }, { name: "work area", color: "#fcc419", shape: "polygon", role: "area" }] });
    const at = (i) => box(w + (e - w) * (0.1 + i * 0.05), s + (n - s) * 0.8, (e - w) * 0.02);
    const area = await ok("POST", "annotations", { project: p.id, class: "work area", geometry: box(w + (e - w) * 0.05, s + (n - s) * 0.05, (e - w) * 0.9) });
    const palms = [];
    for (let i = 0; i < 3; i++) palms.push(await ok("POST", "annotations", { project: p.id, class: "palm", geometry: at(i) }));
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    // The map's shapes are counted in every frame: a drawing doubled for a single frame is seen.
    await page.evaluate(async () => {
      const { VuoMap } = await import("/js/map/map.js");
      const frame = VuoMap.prototype._frame;
      window.__shapes = window.__most = 0;
      VuoMap.prototype._frame = function () {
        frame.call(this);
        if (!this.el.matches(".teach-map")) return;
        let count = 0;
        for (const [id, r] of this.records) if (String(id).startsWith("class:")) count += r.items.length;
        window.__shapes = count;
        window.__most = Math.max(window.__most, count);
      };
    });
    const seen = () => page.evaluate(() => ({
      counts: Object.fromEntries([...document.querySelectorAll(".readiness tr[data-class]")].map((tr) => [tr.dataset.class, tr.children[1].textContent])),
      list: [...document.querySelectorAll(".teach-shape")].map((li) => li.dataset.label + " " + li.querySelector(".teach-shape-class").textContent),
      shapes: window.__shapes,
    }));
    const shown = (count) => page.waitForFunction((c) => window.__shapes === c && document.querySelectorAll(".teach-shape").length === c, count, { timeout: 10000 });
    const row = (l, cls = l.class) => l.id + " " + cls;
    // The labels' answer, read from the server at once, is held back until `open` is called, or the read fails.
    let mode = "pass";
    await page.route(/\/api\/v1\/annotations\?/, async (route) => {
      if (route.request().method() !== "GET" || mode === "pass") return route.continue();
      if (mode === "fail") return route.abort("failed");
      const answer = await route.fetch();
      await held;
      await route.fulfill({ response: answer });
    });
    let held = null;
    let open = () => {};
    const visit = async (how) => {
      await page.evaluate(() => { location.hash = "#/"; });
      await page.locator(".teach-page").waitFor({ state: "detached" });
      mode = how;
      held = new Promise((r) => { open = r; });
      const read = page.waitForResponse((r) => r.request().method() === "GET" && /\/api\/v1\/annotations\?/.test(r.url())).catch(() => null);
      await page.evaluate((id) => {
        window.__most = 0;
        location.hash = "#/teach/" + id;
      }, p.id);
      return { read };
    };
    const settled = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

    await visit("pass");
    await shown(4);
    const first = await seen();
    assert.deepEqual(first, { counts: { palm: "3", boat: "0", "work area": "1" }, list: [row(palms[2]), row(palms[1]), row(palms[0]), row(area)], shapes: 4 });

    // Someone else adds a shape, deletes one and changes another's class between two visits.
    const added = await ok("POST", "annotations", { project: p.id, class: "palm", geometry: at(3) });
    await ok("DELETE", "annotations/" + palms[0].id);
    await ok("PATCH", "annotations/" + palms[1].id, { class: "boat" });
    let { read } = await visit("hold");
    // Drawn from memory while the read is out (on main's web the page waits for the read).
    await shown(4);
    assert.deepEqual(await seen(), first);
    open();
    await read;
    await page.waitForFunction(() => document.querySelector(".readiness tr[data-class=boat] td:nth-child(2)")?.textContent === "1");
    await settled();
    assert.deepEqual(await seen(), { counts: { palm: "2", boat: "1", "work area": "1" }, list: [row(added), row(palms[2]), row(palms[1], "boat"), row(area)], shapes: 4 });
    assert.equal(await page.evaluate(() => window.__most), 4, "the drawing is replaced, not doubled");

    // Nothing changed: the drawing stays as it was.
    ({ read } = await visit("hold"));
    await shown(4);
    const now = await seen();
    await page.evaluate(() => { document.querySelector(".teach-shape-list").dataset.kept = "yes"; });
    open();
    await read;
    await settled();
    assert.equal(await page.locator(".teach-shape-list[data-kept=yes]").count(), 1);
    assert.deepEqual(await seen(), now);

    // While the read is held (its answer read before): one shape drawn and one deleted are kept so.
    ({ read } = await visit("hold"));
    await shown(4);
    await page.getByRole("button", { name: "Draw a box" }).click();
    const canvas = page.locator(".teach-map canvas.qm-canvas");
    await page.waitForTimeout(400);
    const b = await canvas.boundingBox();
    const savedRead = page.waitForResponse((r) => r.request().method() === "POST" && /\/api\/v1\/annotations$/.test(r.url()));
    await page.mouse.click(b.x + b.width * 0.5, b.y + b.height * 0.5);
    await page.mouse.click(b.x + b.width * 0.5 + 20, b.y + b.height * 0.5 + 20);
    const saved = await (await savedRead).json();
    await page.locator(`.teach-shape[data-label="${saved.id}"]`).waitFor();
    const deleted = page.waitForResponse((r) => r.request().method() === "DELETE");
    await page.locator(`.teach-shape[data-label="${palms[2].id}"] button`).click();
    await deleted;
    await shown(4);
    open();
    await read;
    await settled();
    const after = { counts: { palm: "2", boat: "1", "work area": "1" }, list: [row(saved), row(added), row(palms[1], "boat"), row(area)], shapes: 4 };
    assert.deepEqual(await seen(), after);
    assert.equal(await page.evaluate(() => window.__most), 5);
    // The next visit draws the page as it was left.
    ({ read } = await visit("hold"));
    await shown(4);
    assert.deepEqual(await seen(), after);
    open();
    await read;

    // The project renamed by someone else between visits: the page drawn from memory is drawn anew from the
    // project read again.
    await ok("PATCH", "annotation_projects/" + p.id, { name: "palm finder two" });
    ({ read } = await visit("pass"));
    await page.locator("h1.page-title", { hasText: "palm finder two" }).waitFor({ timeout: 10000 });
    await shown(4);
    await settled();
    assert.deepEqual(await seen(), after);
    assert.equal(await page.locator("h1.page-title").count(), 1);

    // A failed read on a return visit shows the error a first visit in a new tab shows, without the page.
    const error = async (pg) => {
      await pg.locator(".error-panel").waitFor();
      assert.equal(await pg.locator(".teach-map").count(), 0);
      return pg.locator(".page").innerText();
    };
    await visit("fail");
    const failed = await error(page);
    const other = await openPage(env.browser, env.server);
    await other.page.route(/\/api\/v1\/annotations\?/, (route) => route.abort("failed"));
    await withToken(other.page, env.admin, "/teach/" + p.id);
    assert.equal(failed, await error(other.page));
    assert.match(failed, /Something went wrong/);
    assert.match(failed, /Go to the start page/);
    await clean(other.page);
    await other.context.close();
    await clean(page);
    await context.close();
  });

  it("sends the detector job and shows its error without a trainer", async (t) => {
    if (await lacks(t, env, { ...NEEDS, command: [...NEEDS.command, "jobs.enqueue"] })) return;
    const picture = await uploadPicture();
    const { project } = await detectorProject(picture, 10);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/teach/" + project.id);
    const teach = page.getByRole("button", { name: "Teach the model" });
    await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent.includes("Teach the model") && !b.disabled));
    await teach.click();
    await page.locator(".teach-status", { hasText: /not set up on this computer/ }).waitFor({ timeout: 30000 });
    assert.deepEqual(posts(page, /commands\/jobs\.enqueue$/), [{ kind: "detector.train", title: "Teach palm finder", payload: { project: project.id } }]);
    await clean(page);
    await context.close();
  });

  it("teaches a detector with the stand-in trainer, reads its verdict and finds the objects", async (t) => {
    if (await lacks(t, env, { ...NEEDS, command: [...NEEDS.command, "jobs.enqueue"], resource: [...NEEDS.resource, "workspaces"] })) return;
    const fixture = process.env.VUO_ONNX_FIXTURE;
    if (!fixture || !existsSync(fixture)) return t.skip("needs the ONNX fixture tool named by VUO_ONNX_FIXTURE");
    const weights = join(dir, "tiny.onnx");
    execFileSync(fixture, ["one_class_box", weights]);
    const trainer = fileURLToPath(new URL("../../tools/trainer_standin.py", import.meta.url));
    const server = await startServer({ env: { VUO_DETECTOR_PYTHON: trainer, VUO_DETECTOR_WEIGHTS: weights } });
    try {
      const token = await apiLogin(server);
      const call = async (method, path, body) => {
        const r = await api(server, token, method, path, body);
        assert.ok(r.status >= 200 && r.status < 300, method + " " + path + ": " + r.status + " " + JSON.stringify(r.data));
        return r.data;
      };
      const up = await fetch(server.base + "/api/v1/files/upload?name=field.tif&mime=image%2Ftiff&folder=pictures", { method: "PUT", headers: { Authorization: "Bearer " + token }, body: readFileSync(TIF) });
      const picture = (await up.json()).id;
      const { project } = await detectorProject(picture, 12, call);
      const { context, page } = await openPage(env.browser, server);
      await withToken(page, token, "/teach/" + project.id);
      await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent.includes("Teach the model") && !b.disabled));
      await page.getByRole("button", { name: "Teach the model" }).click();
      await page.getByText("It found 8 of every 10 objects in work areas it never learned from.").waitFor({ timeout: 90000 });
      await page.getByText("9 of every 10 boxes it drew were real.").waitFor();
      await page.getByText("It finds them well.").waitFor();
      const note = await page.locator(".teach-verdict p").nth(2).innerText();
      assert.match(note, /^[A-Z].*\.$/);
      await bothThemes(page);
      await page.getByRole("button", { name: "Find them on the picture" }).click();
      await page.waitForFunction(() => /^#\/maps\//.test(location.hash), null, { timeout: 90000 }).catch(async (e) => { throw new Error(e.message + " " + await page.locator(".teach-verdict").innerText() + JSON.stringify(page.problems)); });
      const [infer] = posts(page, /actions\/infer_picture$/);
      assert.deepEqual(infer, { picture, output_name: "palm finder: found" });
      const [ws] = posts(page, /\/api\/v1\/workspaces$/);
      assert.match(ws.name, /^palm finder: \d+ found$/);
      assert.deepEqual(ws.layers.map((l) => l.type), ["raster", "source"]);
      await clean(page);
      await context.close();
    } finally {
      await server.stop();
    }
  });

  it("teaches areas, reads the verdict and opens a map to try it", async (t) => {
    if (await lacks(t, env, { ...NEEDS, resource: [...NEEDS.resource, "architectures", "workspaces"] })) return;
    const picture = await uploadPicture();
    const p = await ok("POST", "annotation_projects", { name: "water finder", kind: "draw", status: "active", review_required: false, picture, description: "Teaching \"water finder\" to find water.",
      classes: [{ name: "water", color: "#1b6fb8", shape: "polygon" }, { name: "other", color: "#b8740a", shape: "polygon" }] });
    const [w, s, e, n] = (await ok("POST", "commands/geo.raster_info", { file: picture, stats: false })).bbox;
    const dx = (e - w) / 10;
    const dy = (n - s) / 10;
    for (const [cls, row] of [["water", 1], ["other", 6]]) {
      for (let i = 0; i < 3; i++) await ok("POST", "annotations", { project: p.id, class: cls, geometry: box(w + dx * (1 + i * 3), s + dy * row, dx * 2) });
    }
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/teach/" + p.id);
    await page.waitForFunction(() => [...document.querySelectorAll(".readiness-text")].map((x) => x.textContent).join("|") === "Enough.|Enough.");
    await page.getByRole("button", { name: "Teach the model" }).click();
    await page.locator(".teach-headline", { hasText: /^It got (only )?\d+% right on new shapes\./ }).waitFor({ timeout: 60000 });
    const [model] = posts(page, /\/api\/v1\/models$/);
    const archs = (await ok("GET", "architectures?limit=50")).items;
    assert.deepEqual(model, { name: "water finder", description: "Teaching \"water finder\" to find water.", architecture: archs.find((a) => a.name === "pixel_classifier").id });
    const patched = page.requests.filter((r) => r.method() === "PATCH" && r.url().endsWith("/annotation_projects/" + p.id)).map((r) => JSON.parse(r.postData()));
    assert.equal(patched.length, 1);
    const stored = await ok("GET", "annotation_projects/" + p.id);
    assert.equal(patched[0].model, stored.model);
    assert.deepEqual(posts(page, /actions\/train$/), [{ source: stored.target_source, picture }]);
    await page.getByRole("columnheader", { name: "Right when it says so" }).waitFor();
    await page.getByRole("columnheader", { name: "Found" }).waitFor();
    await page.getByRole("button", { name: "Teach it again" }).waitFor();
    await page.getByRole("button", { name: "Try it on a map" }).click();
    await page.waitForFunction(() => /^#\/maps\//.test(location.hash));
    const [ws] = posts(page, /\/api\/v1\/workspaces$/);
    assert.equal(ws.name, "water finder: try it");
    assert.equal(ws.description, "Open the Tools tab and use \"Try a model here\" to test water finder on this picture.");
    assert.equal(ws.view.zoom, 11);
    assert.deepEqual(ws.view.center, [(w + e) / 2, (s + n) / 2]);
    assert.deepEqual(ws.layers.map((l) => [l.type, l.file]), [["raster", picture]]);
    // The background read after the page's first frame still reaches the new map.
    const maps = (await ok("POST", "commands/maps.layer_catalog", {})).servers.filter((x) => x.basemap);
    assert.equal(ws.basemap, (maps.find((x) => x.layer_type === "optical") || maps[0])?.id ?? "none");
    await clean(page);
    await context.close();
  });

  it("finds the clearest free pictures of a place and orders one", async (t) => {
    if (await lacks(t, env, { ...NEEDS, command: [...NEEDS.command, "acquire.search", "acquire.buy"], resource: [...NEEDS.resource, "imagery_providers", "orders"] })) return;
    for (const p of (await ok("GET", "imagery_providers?limit=100")).items) if (p.kind === "stac" && p.enabled !== false) await ok("PATCH", "imagery_providers/" + p.id, { enabled: false });
    const provider = await ok("POST", "imagery_providers", { name: "Loopback catalogue", kind: "stac", base_url: `http://127.0.0.1:${stac.port}/stac`, enabled: true });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/teach");
    await page.getByRole("tab", { name: "A place on the map" }).click();
    const canvas = page.locator(".teach-place-map canvas.qm-canvas");
    await canvas.waitFor();
    for (let i = 0; i < 8; i++) await page.locator(".teach-place-map").getByRole("button", { name: "Zoom in" }).click();
    await page.getByRole("button", { name: "Draw a box" }).click();
    await canvas.scrollIntoViewIfNeeded();
    await page.waitForTimeout(300);
    const z = await canvas.boundingBox();
    await page.mouse.click(z.x + z.width / 2 - 30, z.y + z.height / 2 - 30);
    await page.mouse.click(z.x + z.width / 2 + 30, z.y + z.height / 2 + 30);
    await page.locator(".teach-place-area", { hasText: /^About \d+ km². Now find pictures of it\.$/ }).waitFor();
    await page.getByRole("button", { name: "Find free pictures" }).click();
    await page.getByText("The clearest pictures are first. Choose one.").waitFor({ timeout: 20000 });
    const [search] = posts(page, /commands\/acquire\.search$/);
    const today = new Date().toISOString().slice(0, 10);
    const from = new Date(Date.parse(today + "T00:00:00Z") - 60 * 86400000).toISOString().slice(0, 10);
    assert.deepEqual({ ...search, geometry: search.geometry.type }, { geometry: "Polygon", from: from + "T00:00:00Z", to: today + "T23:59:59Z", max_cloud: 20, product: "optical", limit: 50, provider: provider.id });
    assert.equal(await page.locator(".teach-scene").count(), 5);
    assert.equal(await page.locator(".teach-scene input").first().isChecked(), true);
    const get = page.getByRole("button", { name: "Get this picture" });
    await get.click();
    await get.click({ force: true }).catch(() => {});
    await page.getByText("Getting the picture. This can take a few minutes; you can wait here.").waitFor({ timeout: 20000 });
    const bought = posts(page, /commands\/acquire\.buy$/);
    assert.equal(bought.length, 1, "a second press sends nothing");
    assert.equal(bought[0].name, "Teaching picture " + today);
    assert.equal(bought[0].scenes.length, 1);
    assert.equal(bought[0].scenes[0].id, "clear-new");
    assert.deepEqual([bought[0].product, bought[0].provider, bought[0].geometry.type], ["optical", provider.id, "Polygon"]);
    await page.getByText("The picture arrived. It is chosen.").waitFor({ timeout: 90000 });
    await page.locator(".teach-chosen", { hasText: /^Chosen: / }).waitFor();
    await clean(page);
    await context.close();
  });

  it("starts areas with two classes and checks the size of a place", async (t) => {
    if (await lacks(t, env, { ...NEEDS, command: [...NEEDS.command, "acquire.search", "acquire.buy"] })) return;
    // No free supplier of kind "stac" is switched on.
    for (const p of (await ok("GET", "imagery_providers?limit=100")).items) if (p.kind === "stac" && p.enabled !== false) await ok("PATCH", "imagery_providers/" + p.id, { enabled: false });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/teach");
    await page.getByRole("radio", { name: /^Areas/ }).check();
    assert.equal(await page.getByLabel("Name of class 1").inputValue(), "");
    assert.equal(await page.getByLabel("Name of class 2").inputValue(), "other");
    await page.getByRole("tab", { name: "A place on the map" }).click();
    const canvas = page.locator(".teach-place-map canvas.qm-canvas");
    await canvas.waitFor();
    await page.waitForTimeout(400);
    await page.getByRole("button", { name: "Draw a box" }).click();
    await canvas.scrollIntoViewIfNeeded();
    const b = await canvas.boundingBox();
    await page.mouse.click(b.x + b.width / 2 - 60, b.y + b.height / 2 - 60);
    await page.mouse.click(b.x + b.width / 2 + 60, b.y + b.height / 2 + 60);
    await page.waitForFunction(() => document.querySelector(".teach-place-area")?.textContent, null, { timeout: 5000 }).catch(() => {});
    assert.match(await page.locator(".teach-place-area").innerText(), /^That place is \d+ km². Draw a smaller one \(up to 400 km²\)\.$/);
    assert.equal(await page.getByRole("button", { name: "Find free pictures" }).isDisabled(), true);
    // Zoomed in, a small box is accepted; with no supplier on, the search says so and sends nothing.
    for (let i = 0; i < 8; i++) await page.locator(".teach-place-map").getByRole("button", { name: "Zoom in" }).click();
    await page.waitForTimeout(300);
    await page.getByRole("button", { name: "Draw a box" }).click();
    const z = await canvas.boundingBox();
    await page.mouse.click(z.x + z.width / 2 - 30, z.y + z.height / 2 - 30);
    await page.mouse.click(z.x + z.width / 2 + 30, z.y + z.height / 2 + 30);
    await page.locator(".teach-place-area", { hasText: /^About \d+ km². Now find pictures of it\.$/ }).waitFor();
    await page.getByRole("button", { name: "Find free pictures" }).click();
    await page.getByText("No free satellite supplier is switched on. Ask an administrator, or upload an image instead.").waitFor();
    assert.equal(posts(page, /commands\/acquire\.search$/).length, 0);
    await clean(page);
    await context.close();
  });
});
