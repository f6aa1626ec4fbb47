// Formatting for people, in the British English style because the page text is English.
import { groupThousands } from "./util.js";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const pad = (n) => String(n).padStart(2, "0");

function toDate(v) {
  if (v === null || v === undefined || v === "") return null;
  const d = v instanceof Date ? v : new Date(v);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function date(v) {
  const d = toDate(v);
  return d ? `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}` : "";
}

export function time(v) {
  const d = toDate(v);
  return d ? `${date(d)}, ${pad(d.getHours())}:${pad(d.getMinutes())}` : "";
}

const UNITS = [["year", 31536000], ["month", 2592000], ["day", 86400], ["hour", 3600], ["minute", 60]];

export function ago(v, now) {
  const d = toDate(v);
  if (!d) return "";
  const ref = now === undefined ? Date.now() : toDate(now)?.getTime() ?? Date.now();
  const secs = (ref - d.getTime()) / 1000;
  const dist = Math.abs(secs);
  if (dist < 45) return "just now";
  let [unit, size] = UNITS[UNITS.length - 1];
  for (const [u, s] of UNITS) {
    if (s <= dist) {
      unit = u;
      size = s;
      break;
    }
  }
  const n = Math.max(1, Math.round(dist / size));
  const words = n + " " + unit + (n === 1 ? "" : "s");
  return secs >= 0 ? words + " ago" : "in " + words;
}

export function bytes(n) {
  let v = Number(n) || 0;
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (Math.abs(v) >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  if (i === 0) return Math.round(v) + " B";
  const text = Math.abs(v) < 10 ? v.toFixed(1).replace(/\.0$/, "") : String(Math.round(v));
  return text + " " + units[i];
}

export function number(n, digits = 2) {
  const v = Number(n);
  if (!Number.isFinite(v)) return "";
  const f = 10 ** digits;
  const rounded = Math.round(v * f) / f;
  let text = rounded.toFixed(digits);
  if (digits > 0) text = text.replace(/\.?0+$/, "");
  if (text === "-0") text = "0";
  return groupThousands(text);
}

export function percent(f, digits = 0) {
  const v = Number(f);
  if (!Number.isFinite(v)) return "";
  return (v * 100).toFixed(digits) + "%";
}

export function duration(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${pad(Math.floor((s % 3600) / 60))}m`;
  if (s >= 60) return `${Math.floor(s / 60)}m ${pad(s % 60)}s`;
  return s + "s";
}

export const fmt = { date, time, ago, bytes, number, percent, duration };
