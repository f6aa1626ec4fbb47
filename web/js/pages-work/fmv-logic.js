// The plain logic of the video pages: the camera readout, timeline marks, the camera question scheduler.
// Pure: it imports nothing from the app, so node's test runner imports it as served.
import { clock } from "./util.js";

export function hasTrack(video) {
  return Array.isArray(video?.track) && video.track.length >= 2;
}

const known = (v) => v !== null && v !== undefined && v !== "" && Number.isFinite(Number(v));

export function readout(t, at) {
  const a = at && typeof at === "object" ? at : {};
  let s = clock(t);
  if (known(a.lat) && known(a.lon)) s += " · " + Number(a.lat).toFixed(5) + ", " + Number(a.lon).toFixed(5);
  if (known(a.alt)) s += " · " + Math.round(Number(a.alt)) + " m high";
  if (known(a.heading)) s += " · heading " + Math.round(Number(a.heading)) + "°";
  const labels = (Array.isArray(a.annotations) ? a.annotations : []).map((n) => String(n?.label ?? "")).filter(Boolean);
  if (labels.length) s += " · Notes here: " + labels.join(", ");
  return s;
}

// One mark per note, in percent of the video's length, at least 0.5 % wide.
export function timelineMarks(notes, duration) {
  const d = Number(duration);
  if (!(d > 0)) return [];
  const pct = (v) => Math.min(100, Math.max(0, (Number(v) / d) * 100));
  return (Array.isArray(notes) ? notes : []).filter((n) => n && known(n.t_start)).map((n) => {
    const left = pct(n.t_start);
    const end = known(n.t_end) ? pct(n.t_end) : left;
    return { id: n.id, label: String(n.label ?? ""), left, width: Math.max(0.5, end - left) };
  });
}

export function noteTime(n) {
  return clock(n?.t_start) + (known(n?.t_end) ? " – " + clock(n.t_end) : "");
}

// The seconds of a typed box, or null when empty; NaN when it is not a number.
export function secondsOf(text) {
  const s = String(text ?? "").trim();
  if (s === "") return null;
  return /^\d+(\.\d+)?$/.test(s) ? Number(s) : NaN;
}

// Asks for the camera position: one question at a time; while playing none sooner than `gap` ms after the
// last began; on seek, pause and a known length one at once, or right after the open one with the newest time.
export function cameraPoll({ ask, now, hasTrack: track = true, gap = 400 }) {
  let open = false;
  let lastStart = -Infinity;
  let pending = null; // the newest time waiting for the open question to end
  let serial = 0;
  let stopped = false;
  const start = (t) => {
    open = true;
    lastStart = now();
    const n = ++serial;
    let answer;
    try {
      answer = Promise.resolve(ask(t, n));
    } catch {
      answer = Promise.resolve();
    }
    answer.catch(() => {}).finally(() => {
      open = false;
      if (stopped) return;
      if (pending !== null) {
        const next = pending;
        pending = null;
        start(next);
      }
    });
  };
  return {
    // A playing tick: asks when the gap has passed and none is open.
    tick(t) {
      if (!track || stopped || open) return;
      if (now() - lastStart < gap) return;
      start(t);
    },
    // Seek, pause or a known length: at once, or right after the open question.
    now(t) {
      if (!track || stopped) return;
      if (open) pending = t;
      else start(t);
    },
    // Whether answer `n` is the newest asked.
    isNewest: (n) => n === serial,
    stop() {
      stopped = true;
      pending = null;
    },
  };
}
