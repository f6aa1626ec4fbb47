// Runs the browser tests one file after another; skipped (exit 77) when chromium or `vuo serve` is missing.
import { existsSync, readdirSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { join } from "node:path";
const CHROMIUM = "/usr/bin/chromium";

if (!existsSync(CHROMIUM)) {
  console.log("chromium is not installed; the browser tests are skipped");
  process.exit(77);
}
// Until the program has its `serve` subcommand there is no server to test against; say so and skip.
const help = spawnSync(process.env.VUO_BINARY || "vuo", ["serve", "--help"], { encoding: "utf8" });
if (!/Usage: \S*vuo serve/.test(help.stdout || "")) {
  console.log("this vuo has no serve subcommand yet; the browser tests are skipped");
  process.exit(77);
}
const dir = fileURLToPath(new URL(".", import.meta.url));
// "map" runs the map's files, "app" every other one; no argument runs them all.
const group = process.argv[2];
const inGroup = (n) => !group || (group === "map") === n.startsWith("map");
const files = readdirSync(dir).filter((n) => n.endsWith(".test.mjs") && inGroup(n)).sort().map((n) => join(dir, n));
const r = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...files], { stdio: "inherit", env: { ...process.env, TZ: "UTC" } });
process.exit(r.status ?? 1);
