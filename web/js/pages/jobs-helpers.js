// Plain logic of the jobs pages.
import { humanize } from "../core/util.js";

export const ACTIVE = new Set(["queued", "running", "cancelling"]);
export const FINISHED = new Set(["succeeded", "failed", "cancelled"]);

export const GROUPS = [
  { id: "all", route: "/jobs", title: "Jobs", help: "Every background job, whatever it does." },
  { id: "ingestion", route: "/jobs/ingestion", title: "Loading data", help: "Files being loaded into your data." },
  { id: "inference", route: "/jobs/inference", title: "Running models", help: "Models reading pictures and data." },
  { id: "analytics", route: "/jobs/analytics", title: "Analytics", help: "Analysis, picture calculations, processing and exports." },
  { id: "training", route: "/jobs/training", title: "Training", help: "Training and testing models." },
];

export const CHIPS = [
  { id: "queued", label: "Queued", states: ["queued"] },
  { id: "running", label: "Running", states: ["running", "cancelling"] },
  { id: "succeeded", label: "Done", states: ["succeeded"] },
  { id: "failed", label: "Failed", states: ["failed"] },
  { id: "cancelled", label: "Cancelled", states: ["cancelled"] },
];

export function chipFromQuery(status, chips = CHIPS) {
  return chips.some((c) => c.id === status) ? status : null;
}

const INTERNAL = { "acquire.fulfil": "Deliver imagery order", "amd.run": "Auto model development", "report.render": "Save a report as a file",
  "scheduler.command": "Run a scheduled command", "notify.webhook": "Send an alert to a webhook" };

export function kindTitle(kind, jobKinds) {
  const k = (jobKinds || []).find((x) => x && (x.name === kind || x.kind === kind));
  if (k && k.title) return k.title;
  return INTERNAL[kind] || humanize(String(kind || "").replace(/\./g, " "));
}

export function jobLines(job) {
  const s = job?.summary || {};
  const named = s.picture?.name || s.file?.name || s.source?.name || null;
  if (s.model && s.model.name) {
    const main = s.model.version !== undefined && s.model.version !== null ? s.model.name + " - v" + s.model.version : s.model.name;
    return { main, small: named || job.title || null };
  }
  const main = named || job.title || job.kind || "Job";
  return { main, small: named ? job.title || null : null };
}

export function bulkMessage(action, answer) {
  const results = answer?.results || [];
  const ok = Number(answer?.succeeded ?? results.filter((r) => r.ok).length) || 0;
  const failed = results.filter((r) => !r.ok);
  let text = (action === "rerun" ? "Queued again" : "Cancelled") + " " + ok + " " + (ok === 1 ? "job" : "jobs");
  if (failed.length) {
    const errors = [...new Set(failed.map((r) => r.error).filter(Boolean))].slice(0, 2);
    text += ". " + failed.length + " could not be changed: " + errors.join("; ");
  }
  text += ".";
  const level = !failed.length ? "success" : ok > 0 ? "warning" : "danger";
  return { text, level };
}

export function tookSeconds(job, now = Date.now()) {
  if (!job?.started_at) return null;
  const end = job.finished_at ? new Date(job.finished_at).getTime() : now;
  return Math.max(0, Math.round((end - new Date(job.started_at).getTime()) / 1000));
}

export function logLine(entry) {
  if (typeof entry === "string") return entry;
  if (!entry || typeof entry !== "object") return String(entry ?? "");
  const text = entry.message ?? entry.text ?? JSON.stringify(entry);
  return [entry.time ?? entry.at, entry.level, text].filter((x) => x !== undefined && x !== null && x !== "").join("  ");
}

// Grey levels of a raster preview; empty cells stay transparent.
export function greyPixels(values, min, max) {
  const span = max - min || 1;
  return values.map((v) => (v === null || v === undefined || Number.isNaN(v) ? null : Math.round(Math.max(0, Math.min(1, (v - min) / span)) * 255)));
}
