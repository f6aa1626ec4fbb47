// The video pages against the real server: adding a video with its track, playing it beside the camera's
// place, the timeline, notes and their export, the track card, and a download link that fails.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { useServer, openPage, clean, api, withToken, lacks } from "./kit.mjs";

const env = useServer();
const files = {};

before(() => {
  files.dir = mkdtempSync(join(tmpdir(), "vuo-clip-"));
  files.clip = join(files.dir, "clip.webm");
  execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=4:size=160x120:rate=25", "-c:v", "libvpx", "-b:v", "200k", files.clip]);
  files.track = join(files.dir, "track.csv");
  writeFileSync(files.track, "t,lat,lon\n" + [0, 1, 2, 3, 4].map((t) => `${t},${50 + t * 0.0001},${10 + t * 0.0001}`).join("\n") + "\n");
  files.bad = join(files.dir, "bad.csv");
  writeFileSync(files.bad, "nothing,useful\n1,2\n");
});
after(() => rmSync(files.dir, { recursive: true, force: true }));

const ok = (r) => {
  assert.ok(r.status >= 200 && r.status < 300, JSON.stringify(r.data));
  return r.data;
};
const sent = (page, name) => page.requests.filter((r) => r.url().endsWith("/api/v1/commands/" + name)).map((r) => r.postDataJSON());

async function putFile(path, name, mime, folder) {
  const q = new URLSearchParams({ name, mime, ...(folder ? { folder } : {}) });
  const r = await fetch(env.server.base + "/api/v1/files/upload?" + q, { method: "PUT", headers: { Authorization: "Bearer " + env.admin }, body: readFileSync(path) });
  const text = await r.text();
  assert.ok(r.ok, text);
  return JSON.parse(text);
}

// A stored video, with a track when asked; no length, so the page reads it from the file.
async function video(title, { track } = {}) {
  const file = await putFile(files.clip, "clip.webm", "video/webm", "videos");
  const v = ok(await api(env.server, env.admin, "POST", "videos", { title, file: file.id }));
  if (track) {
    const tf = await putFile(files.track, "track.csv", "text/csv", "tracks");
    ok(await api(env.server, env.admin, "POST", `videos/${v.id}/actions/import_track`, { file: tf.id }));
  }
  return v;
}

// Counts media.at questions and the most open at once.
function watchAsks(page) {
  const w = { asks: [], open: 0, most: 0 };
  page.on("request", (r) => {
    if (!r.url().endsWith("/commands/media.at")) return;
    w.asks.push(r.postDataJSON());
    w.open++;
    w.most = Math.max(w.most, w.open);
  });
  const done = (r) => { if (r.url().endsWith("/commands/media.at")) w.open--; };
  page.on("requestfinished", done);
  page.on("requestfailed", done);
  return w;
}

const play = (page) => page.evaluate(() => { const v = document.querySelector("video"); v.muted = true; return v.play(); });

describe("videos", () => {
  it("adds a video with a track, and warns when a track cannot be read", async (t) => {
    if (await lacks(t, env, { resource: "videos", command: ["media.at"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/fmv");
    for (const text of ["No videos yet", "Add a video to see where the camera was at every moment."]) await page.getByText(text, { exact: true }).waitFor();
    await page.locator(".empty").getByRole("button", { name: "Add a video" }).click();
    let dlg = page.getByRole("dialog", { name: "Add a video" });
    await dlg.getByLabel("Title").fill("Harbour pass");
    await dlg.getByLabel("Video file").setInputFiles(files.clip);
    await dlg.getByLabel("Flight track file (optional)").setInputFiles(files.track);
    const imported = page.waitForRequest((r) => /\/api\/v1\/videos\/[^/]+\/actions\/import_track$/.test(r.url()));
    await dlg.getByRole("button", { name: "Add video" }).click();
    const body = (await imported).postDataJSON();
    await page.waitForFunction(() => /^#\/fmv\/[^/]+$/.test(location.hash));
    const stored = ok(await api(env.server, env.admin, "GET", "files/" + body.file));
    assert.equal(stored.folder, "tracks");
    await page.goto("/#/fmv");
    await page.locator("tbody tr", { hasText: "Harbour pass" }).getByText("Has a track", { exact: true }).waitFor();

    await page.locator(".page-header").getByRole("button", { name: "Add a video" }).click();
    dlg = page.getByRole("dialog", { name: "Add a video" });
    await dlg.getByLabel("Title").fill("Broken track");
    await dlg.getByLabel("Video file").setInputFiles(files.clip);
    await dlg.getByLabel("Flight track file (optional)").setInputFiles(files.bad);
    await dlg.getByRole("button", { name: "Add video" }).click();
    await page.locator(".toast", { hasText: "Video added, but the track could not be read: " }).waitFor();
    await page.getByRole("heading", { name: "Broken track", level: 1 }).waitFor();
    await clean(page);
    await context.close();
  });

  it("follows the camera while playing, seeks from the timeline and keys, and asks nothing without a track", async (t) => {
    if (await lacks(t, env, { resource: "videos", command: ["media.at", "media.track_geojson"] })) return;
    const v = await video("Harbour pass", { track: true });
    const { context, page } = await openPage(env.browser, env.server);
    const w = watchAsks(page);
    await withToken(page, env.admin, "/fmv/" + v.id);
    await page.getByText("Length 0:04", { exact: true }).waitFor();
    await page.locator(".qm-marker[data-id=camera]").getByText("Camera", { exact: true }).waitFor({ state: "attached" });
    assert.deepEqual(sent(page, "media.track_geojson"), [{ video: v.id, max_points: 200 }]);
    await page.waitForFunction(() => /^\d:\d\d · \d+\.\d{5}, \d+\.\d{5}/.test(document.querySelector(".fmv-readout")?.textContent || ""));
    const before = w.asks.length;
    await play(page);
    await page.waitForFunction(() => document.querySelector("video").ended, null, { timeout: 10000 });
    await page.waitForTimeout(300);
    const during = w.asks.length - before;
    assert.ok(during >= 2 && during <= 12, String(during));
    assert.equal(w.most, 1);
    for (const a of w.asks) assert.deepEqual(Object.keys(a).sort(), ["t", "video"]);

    const timeline = page.getByRole("slider", { name: "Timeline" });
    const box = await timeline.boundingBox();
    const asked = w.asks.length;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForFunction(() => Math.abs(document.querySelector("video").currentTime - 2) < 0.3);
    await page.waitForTimeout(300);
    assert.ok(w.asks.length > asked, "a seek asks at once");
    assert.ok(Math.abs(w.asks.at(-1).t - 2) < 0.3, JSON.stringify(w.asks.at(-1)));
    await page.evaluate(() => { document.querySelector("video").currentTime = 0; });
    await timeline.focus();
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => document.querySelector("video").currentTime >= 3.9);
    assert.match(await timeline.getAttribute("aria-valuetext"), /^0:0\d of 0:04$/);
    await clean(page);
    await context.close();

    // Without a track: the card where the map would be, and no questions at all.
    const plain = await video("No track here");
    const second = await openPage(env.browser, env.server);
    const w2 = watchAsks(second.page);
    await withToken(second.page, env.admin, "/fmv/" + plain.id);
    await second.page.getByText("No track yet. Add a file with time, latitude and longitude.", { exact: true }).waitFor();
    assert.equal(await second.page.locator(".fmv-map").count(), 0);
    await second.page.getByText("Length 0:04", { exact: true }).waitFor();
    await play(second.page);
    await second.page.waitForTimeout(5000);
    assert.equal(w2.asks.length, 0);
    await clean(second.page);
    await second.context.close();
  });

  it("adds notes, marks them, exports them, and runs the track card", async (t) => {
    if (await lacks(t, env, { resource: ["videos", "video_annotations"], command: ["media.export_annotations", "media.probe"] })) return;
    const v = await video("Harbour pass", { track: true });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/fmv/" + v.id);
    await page.getByText("Length 0:04", { exact: true }).waitFor();
    await page.getByText("No notes yet", { exact: true }).waitFor();
    const add = page.getByRole("button", { name: "Add a note" });
    await add.click();
    await page.getByText("Write a short label for the note.", { exact: true }).waitFor();
    await page.evaluate(() => { document.querySelector("video").currentTime = 1.5; });
    await page.waitForFunction(() => document.querySelector(".fmv-noteform input[inputmode=decimal]").value === "1.5");
    await page.getByRole("textbox", { name: /^Label/ }).fill("car");
    const created = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/v1/video_annotations"));
    await add.click();
    assert.deepEqual((await created).postDataJSON(), { video: v.id, label: "car", t_start: 1.5 });
    await page.locator(".fmv-mark[title=car]").waitFor();
    await page.evaluate(() => { document.querySelector("video").currentTime = 3; });
    await page.getByRole("button", { name: "Go to 0:01" }).click();
    await page.waitForFunction(() => Math.abs(document.querySelector("video").currentTime - 1.5) < 0.1);

    for (const format of ["srt", "csv"]) {
      const answer = ok(await api(env.server, env.admin, "POST", "commands/media.export_annotations", { video: v.id, format })).content;
      const download = page.waitForEvent("download");
      await page.getByRole("button", { name: "Save the notes as " + format.toUpperCase() }).click();
      const d = await download;
      assert.equal(d.suggestedFilename(), "Harbour_pass." + format);
      assert.equal(readFileSync(await d.path(), "utf8"), answer);
    }
    assert.deepEqual(sent(page, "media.export_annotations"), [{ video: v.id, format: "srt" }, { video: v.id, format: "csv" }]);

    await page.getByRole("button", { name: "Replace track" }).click();
    await page.getByText("Choose a track file first.", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Clear track" }).click();
    const confirm = page.getByRole("dialog", { name: "Clear the flight track?" });
    const cleared = page.waitForRequest((r) => r.url().endsWith(`/videos/${v.id}/actions/clear_track`));
    await confirm.getByRole("button", { name: "Clear track" }).click();
    await cleared;
    await page.getByText("No track yet. Add a file with time, latitude and longitude.", { exact: true }).waitFor();

    await page.getByRole("button", { name: "Read length from file" }).click();
    await page.waitForResponse((r) => r.url().endsWith("/commands/media.probe")).catch(() => {});
    assert.deepEqual(sent(page, "media.probe"), [{ video: v.id }]);

    await page.getByRole("button", { name: "Delete video" }).click();
    const del = page.getByRole("dialog", { name: "Delete this video?" });
    await del.getByText("Its notes go too.", { exact: true }).waitFor();
    await del.getByRole("button", { name: "Delete" }).click();
    await page.waitForFunction(() => location.hash === "#/fmv");
    await clean(page);
    await context.close();
  });

  it("asks a new link once when the first one fails, and says so when every one fails", async (t) => {
    if (await lacks(t, env, { resource: "videos", command: ["files.link"] })) return;
    const v = await video("Short link");
    const { context, page } = await openPage(env.browser, env.server);
    let failed = 0;
    await page.route("**/dl/**", (route) => {
      if (failed++ === 0) return route.fulfill({ status: 404, body: "gone" });
      return route.continue();
    });
    await withToken(page, env.admin, "/fmv/" + v.id);
    await page.getByText("Length 0:04", { exact: true }).waitFor();
    const links = sent(page, "files.link");
    assert.equal(links.length, 2);
    for (const l of links) assert.equal(l.ttl_secs, 3600);
    await clean(page);
    await context.close();

    const again = await openPage(env.browser, env.server);
    await again.page.route("**/dl/**", (route) => route.fulfill({ status: 404, body: "gone" }));
    await withToken(again.page, env.admin, "/fmv/" + v.id);
    await again.page.getByText("The video file cannot be opened", { exact: true }).waitFor();
    await again.page.getByText("Check that the file still exists in your files.", { exact: true }).waitFor();
    await clean(again.page);
    await again.context.close();
  });
});
