// Videos: the list, adding one with its flight track, and a video beside the map of where the camera was.
import { h, replace } from "../core/dom.js";
import { mountMap } from "../pages-data/lib.js";
import { actionButton, safe, fillAsync, downloadText } from "./kit.js";
import { clock, fileName, rowsOf } from "./util.js";
import { hasTrack, readout, timelineMarks, noteTime, secondsOf, cameraPoll } from "./fmv-logic.js";

const CAMERA = "#d92d20";
const LINK_TTL = 3600;

function addVideoDialog(Vuo) {
  const ui = Vuo.ui;
  const ids = {};
  const id = (n) => (ids[n] = ids[n] || ui.nextId(n));
  const title = h("input", { type: "text", id: id("title") });
  const file = h("input", { type: "file", id: id("file"), accept: "video/*" });
  const desc = h("textarea", { id: id("desc"), rows: 2 });
  const sensor = h("input", { type: "text", id: id("sensor") });
  const recorded = h("input", { type: "datetime-local", id: id("rec") });
  const length = h("input", { type: "number", id: id("len"), min: "0", step: "any" });
  const track = h("input", { type: "file", id: id("track"), accept: ".csv,.json,.geojson,text/csv,application/json" });
  const titleRow = ui.field({ label: "Title", id: id("title"), required: true }, title);
  const fileRow = ui.field({ label: "Video file", id: id("file"), required: true }, file);
  const add = actionButton({ label: "Add video", variant: "primary", onClick: async () => {
    titleRow.setError(title.value.trim() ? null : "Give the video a title.");
    fileRow.setError(file.files[0] ? null : "Choose the video file.");
    if (!title.value.trim() || !file.files[0]) return;
    const stored = await Vuo.api.upload(file.files[0], { folder: "videos" });
    const doc = { title: title.value.trim(), file: stored.id };
    if (desc.value.trim()) doc.description = desc.value.trim();
    if (sensor.value.trim()) doc.sensor = sensor.value.trim();
    if (recorded.value) doc.recorded_at = new Date(recorded.value).toISOString();
    if (length.value !== "" && Number(length.value) >= 0) doc.duration_secs = Number(length.value);
    const video = await Vuo.api.create("videos", doc);
    if (track.files[0]) {
      try {
        const tf = await Vuo.api.upload(track.files[0], { folder: "tracks" });
        await Vuo.api.action("videos", video.id, "import_track", { file: tf.id });
      } catch (e) {
        ui.toast("Video added, but the track could not be read: " + ((e && e.message) || ""), "warning");
      }
    }
    dlg.close();
    Vuo.go("/fmv/" + encodeURIComponent(video.id));
  } });
  const dlg = ui.modal({ title: "Add a video", wide: true, content: h("div", null, titleRow, fileRow,
    ui.field({ label: "Description", id: id("desc") }, desc),
    ui.field({ label: "Camera", id: id("sensor") }, sensor),
    ui.field({ label: "Recorded", id: id("rec") }, recorded),
    ui.field({ label: "Length (seconds)", id: id("len") }, length),
    ui.field({ label: "Flight track file (optional)", id: id("track"), help: "CSV or JSON with time, latitude and longitude for each moment. You can add it later." }, track)),
  actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), add] });
}

export function videosPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const box = h("div");
    const canAdd = Vuo.can("videos:write");
    const addBtn = () => (canAdd ? ui.button({ label: "Add a video", icon: "plus", variant: "primary", onClick: () => addVideoDialog(Vuo) }) : null);
    fillAsync(box, async () => {
      const rows = rowsOf(await Vuo.api.list("videos", { sort: "-updated_at", limit: 100 }, { signal: ctx.signal }));
      return ui.table({
        caption: "Videos",
        columns: [
          { key: "title", label: "Title", render: (v) => String(v.title ?? "") },
          { key: "duration_secs", label: "Length", render: (v) => (Number(v.duration_secs) > 0 ? clock(v.duration_secs) : "") },
          { key: "sensor", label: "Camera", render: (v) => String(v.sensor ?? "") },
          { key: "recorded_at", label: "Recorded", render: (v) => Vuo.fmt.date(v.recorded_at) },
          { key: "track", label: "Flight track", render: (v) => (hasTrack(v) ? "Has a track" : "No track") },
        ],
        rows,
        rowHref: (v) => "#/fmv/" + encodeURIComponent(v.id),
        empty: { title: "No videos yet", text: "Add a video to see where the camera was at every moment.", icon: "video", action: addBtn() },
      });
    }, { signal: ctx.signal });
    return h("div", null, ui.pageHeader({ title: "Videos", subtitle: "Recorded footage beside a map of where the camera was.", actions: addBtn() }), box);
  };
}

export function videoPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const id = ctx.params.id;
    const opts = { signal: ctx.signal };
    let video = await Vuo.api.getOne("videos", id, opts);
    const track = hasTrack(video);
    let notes = [];
    let duration = Number(video.duration_secs) > 0 ? Number(video.duration_secs) : 0;

    // The player: a fresh link when the old one fails, once; a second failure soon after says so.
    const player = h("video", { class: "fmv-video", controls: true, preload: "metadata", "aria-label": "Video: " + String(video.title ?? "") });
    const playerBox = h("div", { class: "fmv-player" }, player);
    let renewedAt = 0;
    const cannotOpen = () => replace(playerBox, ui.empty({ title: "The video file cannot be opened", text: "Check that the file still exists in your files.", icon: "video" }));
    const linkTo = async () => {
      if (!video.file) throw new Error("no file");
      return Vuo.api.link(video.file, LINK_TTL);
    };
    player.addEventListener("error", async () => {
      if (!player.isConnected && !playerBox.contains(player)) return;
      if (renewedAt && Date.now() - renewedAt < 10000) return cannotOpen();
      renewedAt = Date.now();
      const at = player.currentTime || 0;
      const playing = !player.paused;
      try {
        player.src = await linkTo();
        if (at) player.currentTime = at;
        if (playing) player.play().catch(() => {});
      } catch {
        cannotOpen();
      }
    });
    try {
      player.src = await linkTo();
    } catch {
      cannotOpen();
    }

    // Where the camera was: the readout and the marker follow the newest answer.
    const line = h("p", { class: "fmv-readout", role: "status", "aria-live": "off" }, clock(0));
    let map = null;
    const poll = cameraPoll({
      hasTrack: track,
      now: () => performance.now(),
      ask: async (t, n) => {
        const at = await Vuo.api.command("media.at", { video: id, t }, opts);
        if (!poll.isNewest(n)) return;
        line.textContent = readout(t, at);
        if (map && Number.isFinite(Number(at?.lat)) && Number.isFinite(Number(at?.lon))) map.moveMarker("camera", [Number(at.lon), Number(at.lat)]);
      },
    });
    ctx.onCleanup(() => poll.stop());
    let ticker = null;
    const stopTicks = () => { clearInterval(ticker); ticker = null; };
    ctx.onCleanup(stopTicks);
    player.addEventListener("play", () => {
      stopTicks();
      ticker = setInterval(() => poll.tick(player.currentTime), 100);
    });
    player.addEventListener("pause", () => { stopTicks(); poll.now(player.currentTime); follow(); });
    player.addEventListener("seeked", () => { poll.now(player.currentTime); follow(); });
    player.addEventListener("loadedmetadata", () => {
      if (!duration && Number.isFinite(player.duration) && player.duration > 0) {
        duration = player.duration;
        drawLength();
        drawMarks();
      }
      poll.now(player.currentTime);
    });

    // The timeline: one mark per note and the play head; a slider for the keyboard.
    const head = h("div", { class: "fmv-head" });
    const marksBox = h("div", { class: "fmv-marks" });
    const timeline = h("div", { class: "fmv-timeline", role: "slider", tabindex: "0", "aria-label": "Timeline", "aria-valuemin": "0" }, marksBox, head);
    const seek = (t) => {
      const d = duration || player.duration || 0;
      const to = Math.max(0, d ? Math.min(d, t) : t);
      player.currentTime = to;
      drawHead();
    };
    timeline.addEventListener("click", (e) => {
      const r = timeline.getBoundingClientRect();
      const d = duration || player.duration || 0;
      if (!d || !r.width) return;
      let f = (e.clientX - r.left) / r.width;
      if (getComputedStyle(timeline).direction === "rtl") f = 1 - f;
      seek(Math.max(0, Math.min(1, f)) * d);
    });
    timeline.addEventListener("keydown", (e) => {
      if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
      e.preventDefault();
      const rtl = getComputedStyle(timeline).direction === "rtl";
      const forward = (e.key === "ArrowRight") !== rtl;
      seek((player.currentTime || 0) + (forward ? 5 : -5));
    });
    const drawHead = () => {
      const d = duration || 0;
      const t = player.currentTime || 0;
      head.style.insetInlineStart = (d ? Math.min(100, (t / d) * 100) : 0) + "%";
      timeline.setAttribute("aria-valuemax", String(Math.round(d)));
      timeline.setAttribute("aria-valuenow", String(Math.round(t)));
      timeline.setAttribute("aria-valuetext", clock(t) + " of " + clock(d));
    };
    player.addEventListener("timeupdate", drawHead);
    const drawMarks = () => replace(marksBox, timelineMarks(notes, duration).map((m) =>
      h("span", { class: "fmv-mark", title: m.label, style: { insetInlineStart: m.left + "%", width: m.width + "%" } })));

    const lengthBox = h("span");
    const drawLength = () => replace(lengthBox, duration ? "Length " + clock(duration) : "Length not known");

    // Notes.
    const notesBox = h("div");
    const labelId = ui.nextId("label");
    const label = h("input", { type: "text", id: labelId });
    const noteBox = h("input", { type: "text", id: ui.nextId("note") });
    const startBox = h("input", { type: "text", id: ui.nextId("at"), inputmode: "decimal", value: "0" });
    const endBox = h("input", { type: "text", id: ui.nextId("until"), inputmode: "decimal" });
    const labelRow = ui.field({ label: "Label", id: labelId, required: true }, label);
    const timeRow = ui.field({ label: "At (seconds)", id: startBox.id }, startBox);
    const follow = () => {
      if (document.activeElement !== startBox) startBox.value = String(Math.round((player.currentTime || 0) * 10) / 10);
    };
    const loadNotes = async () => {
      notes = rowsOf(await Vuo.api.list("video_annotations", { video: id, sort: "t_start", limit: 500 }, opts));
      drawMarks();
      replace(notesBox, ui.table({
        caption: "Notes",
        columns: [
          { key: "t_start", label: "Time", render: (n) => h("button", { type: "button", class: "btn btn-ghost btn-sm", "aria-label": "Go to " + noteTime(n), on: { click: () => seek(Number(n.t_start) || 0) } }, noteTime(n)) },
          { key: "label", label: "Label", render: (n) => String(n.label ?? "") },
          { key: "note", label: "Note", render: (n) => String(n.note ?? "") },
          { key: "id", label: "Delete", render: (n) => actionButton({ icon: "trash", small: true, variant: "ghost", title: "Delete note " + String(n.label ?? ""), onClick: async () => { await Vuo.api.remove("video_annotations", n.id); loadNotes(); } }) },
        ],
        rows: notes,
        empty: { title: "No notes yet", text: "Add a note at the moment you are watching.", icon: "message" },
      }));
    };
    const addNote = actionButton({ label: "Add a note", variant: "primary", onClick: async () => {
      if (!label.value.trim()) {
        labelRow.setError("Write a short label for the note.");
        label.focus();
        return;
      }
      labelRow.setError(null);
      const start = secondsOf(startBox.value);
      const end = secondsOf(endBox.value);
      if (start === null || Number.isNaN(start) || Number.isNaN(end)) {
        timeRow.setError("Write the time in seconds.");
        return;
      }
      timeRow.setError(null);
      const doc = { video: id, label: label.value.trim(), t_start: start };
      if (noteBox.value.trim()) doc.note = noteBox.value.trim();
      if (end !== null) doc.t_end = end;
      await Vuo.api.create("video_annotations", doc);
      label.value = "";
      noteBox.value = "";
      endBox.value = "";
      loadNotes();
    } });
    const exportAs = (format) => actionButton({ label: format.toUpperCase(), small: true, ariaLabel: "Save the notes as " + format.toUpperCase(), onClick: async () => {
      const a = await Vuo.api.command("media.export_annotations", { video: id, format });
      downloadText(fileName(video.title, format), String(a?.content ?? ""), format === "csv" ? "text/csv" : "text/plain");
    } });

    // The track card and the map.
    const trackId = ui.nextId("trackfile");
    const trackFile = h("input", { type: "file", id: trackId, accept: ".csv,.json,.geojson,text/csv,application/json" });
    const trackRow = ui.field({ label: "Track file", id: trackId }, trackFile);
    const points = Array.isArray(video.track) ? video.track.length : 0;
    const trackCard = ui.card({ title: "Flight track" },
      h("p", null, track ? points + " points." : "No track yet. Add a file with time, latitude and longitude."),
      trackRow,
      h("div", { class: "work-row" },
        actionButton({ label: track ? "Replace track" : "Import track", onClick: async () => {
          if (!trackFile.files[0]) {
            trackRow.setError("Choose a track file first.");
            return;
          }
          trackRow.setError(null);
          const tf = await Vuo.api.upload(trackFile.files[0], { folder: "tracks" });
          await Vuo.api.action("videos", id, "import_track", { file: tf.id });
          ui.toast("Track imported.", "success");
          Vuo.reload();
        } }),
        track ? actionButton({ label: "Clear track", onClick: async () => {
          if (!(await ui.confirm({ title: "Clear the flight track?", danger: true, confirmLabel: "Clear track" }))) return;
          await Vuo.api.action("videos", id, "clear_track", {});
          Vuo.reload();
        } }) : null,
        !(Number(video.duration_secs) > 0) && Vuo.hasCommand("media.probe") ? actionButton({ label: "Read length from file", onClick: async () => {
          await Vuo.api.command("media.probe", { video: id });
          video = await Vuo.api.getOne("videos", id, opts);
          if (Number(video.duration_secs) > 0) {
            duration = Number(video.duration_secs);
            drawLength();
            drawMarks();
            drawHead();
          }
        } }) : null));
    const mapBox = h("div", { class: "fmv-map" });
    if (track) {
      map = await mountMap(mapBox);
      if (map && typeof map.destroy === "function") ctx.onCleanup(() => map.destroy());
      if (map && typeof map.addLayer === "function") {
        safe(async () => {
          const a = await Vuo.api.command("media.track_geojson", { video: id, max_points: 200 }, opts);
          const feature = a?.line;
          if (!feature) return;
          const fc = { type: "FeatureCollection", features: [feature.type === "Feature" ? feature : { type: "Feature", geometry: feature, properties: {} }] };
          map.addLayer({ id: "track", name: "Flight track", type: "geojson", data: fc, style: { color: "#1570ef", width: 3 } });
          const coords = fc.features[0].geometry?.coordinates || [];
          if (coords.length) {
            const xs = coords.map((c) => c[0]);
            const ys = coords.map((c) => c[1]);
            map.fitBounds([Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)], { padding: 40, maxZoom: 16 });
            map.addMarker("camera", coords[0], { color: CAMERA, label: "Camera" });
          }
        });
      } else map = null;
    }

    const del = actionButton({ label: "Delete video", variant: "danger", onClick: async () => {
      if (!(await ui.confirm({ title: "Delete this video?", text: "Its notes go too.", danger: true }))) return;
      await Vuo.api.remove("videos", id);
      Vuo.go("/fmv");
    } });
    drawLength();
    drawHead();
    await loadNotes().catch((e) => replace(notesBox, ui.errorPanel(e, { retry: loadNotes })));
    return h("div", { class: "fmv-page" },
      ui.pageHeader({ title: String(video.title ?? ""), subtitle: [video.sensor ? String(video.sensor) : null, video.recorded_at ? Vuo.fmt.date(video.recorded_at) : null].filter(Boolean).join(" · ") || null,
        back: { href: "#/fmv", label: "Videos" }, actions: Vuo.can("videos:write") ? del : null }),
      h("div", { class: "fmv-cols" },
        h("div", { class: "fmv-left" }, playerBox, timeline, h("p", { class: "small muted" }, lengthBox), line),
        h("div", { class: "fmv-right" }, track ? ui.card({ title: "Where the camera was" }, mapBox) : null, trackCard)),
      ui.card({ title: "Notes", actions: h("div", { class: "work-row" }, exportAs("srt"), exportAs("csv")) },
        notesBox,
        h("div", { class: "work-row fmv-noteform" }, labelRow, ui.field({ label: "Note", id: noteBox.id }, noteBox), timeRow,
          ui.field({ label: "Until (optional)", id: endBox.id }, endBox), addNote)));
  };
}
