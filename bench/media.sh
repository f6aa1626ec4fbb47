#!/usr/bin/env bash
# Videos at scale beside Python's standard library, in one run:
# - track files: import_track_file on a CSV of 1,000,000 rows (t, lat, lon, alt, heading, speed) and on a
#   GeoJSON LineString of 1,000,000 vertices with properties.times, and on a JSON list of 1,000,000 point
#   objects (median of 5), beside csv.reader or json.loads, the number reading, the strictly-increasing filter and a list of tuples (median of 5); each
#   side's peak resident memory comes from GNU time on a process of its own;
# - the import_track action on the stored CSV: seconds and peak memory (its answer is checked);
# - media.at on a video of 20,000 points with 500 notes through execute_command (median of 1,000 calls),
#   beside sqlite3 reading the same video row and its notes from a copy of the database, json.loads and
#   bisect (median of 1,000).
# Usage: bench/media.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH" /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/media-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

"$PY" - "$WORK" <<'PY'
import json, sys, os
work = sys.argv[1]
n = 1_000_000
with open(os.path.join(work, "track.csv"), "w") as f:
    f.write("t,lat,lon,alt,heading,speed\n")
    for i in range(n):
        f.write(f"{i * 0.1:.1f},{50 + i * 1e-7:.7f},{10 + i * 1e-7:.7f},{100 + i % 50},{i % 360},{12.5}\n")
coords = [[10 + i * 1e-7, 50 + i * 1e-7, 100 + i % 50] for i in range(n)]
times = [i * 0.1 for i in range(n)]
with open(os.path.join(work, "track.geojson"), "w") as f:
    json.dump({"type": "Feature", "geometry": {"type": "LineString", "coordinates": coords},
               "properties": {"times": times}}, f)
with open(os.path.join(work, "track.json"), "w") as f:
    json.dump([{"t": times[i], "lat": c[1], "lon": c[0], "alt": c[2], "heading": i % 360} for i, c in enumerate(coords)], f)
PY
ls -l "$WORK"/track.* | awk '{print $5, $9}'

peak() { sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$1"; }
run_ours() {  # filter, name
    /usr/bin/time -v -o "$WORK/$2.time" env VUO_MEDIA_BENCH_DIR="$WORK" "$BENCH" --benchmark_filter="$1" \
        --benchmark_format=json >"$WORK/$2.json" 2>"$WORK/$2.err" || { cat "$WORK/$2.err" >&2; exit 1; }
}
run_ours 'BM_MediaImportCsv' csv
run_ours 'BM_MediaImportGeoJson' geojson
run_ours 'BM_MediaImportJsonList' json
run_ours 'BM_MediaImportAction' action
run_ours 'BM_MediaAt' at

cat >"$WORK/ref.py" <<'PY'
import bisect, csv, io, json, math, sqlite3, statistics, sys, time, random
work, what = sys.argv[1], sys.argv[2]

def num(v):
    try:
        x = float(v.strip()) if isinstance(v, str) else float(v)
    except (TypeError, ValueError):
        return None
    return x if math.isfinite(x) else None

def build(rows):
    pts = []
    for t, lat, lon, alt, heading, speed in rows:
        t, lat, lon = num(t), num(lat), num(lon)
        if t is None or t < 0 or lat is None or lon is None or abs(lat) > 90 or abs(lon) > 180:
            continue
        if pts and not t > pts[-1][0]:
            continue
        pts.append((t, lon, lat, num(alt) if alt is not None else None,
                    num(heading) if heading is not None else None, num(speed) if speed is not None else None))
    return pts

def run_csv(data):
    r = csv.reader(io.StringIO(data.decode("utf-8")))
    header = [h.strip().lower() for h in next(r)]
    return build(r)

def run_geojson(data):
    doc = json.loads(data.decode("utf-8"))
    c, ts = doc["geometry"]["coordinates"], doc["properties"]["times"]
    return build((ts[i], p[1], p[0], p[2] if len(p) > 2 else None, None, None) for i, p in enumerate(c))

def run_json(data):
    rows = json.loads(data.decode("utf-8"))
    return build((r.get("t"), r.get("lat"), r.get("lon"), r.get("alt"), r.get("heading"), r.get("speed")) for r in rows)

if what in ("csv", "geojson", "json"):
    data = open(f"{work}/track.{what}", "rb").read()
    fn = {"csv": run_csv, "geojson": run_geojson, "json": run_json}[what]
    secs = []
    for _ in range(5):
        s = time.perf_counter(); pts = fn(data); secs.append(time.perf_counter() - s)
    assert len(pts) == 1_000_000, len(pts)
    print(json.dumps({"median_s": statistics.median(secs)}))
else:
    vid = open(f"{work}/at.id").read().strip()
    db = sqlite3.connect(f"{work}/at.db")
    rnd = random.Random(7)
    us = []
    for _ in range(1000):
        t = rnd.uniform(0, 10000)
        s = time.perf_counter()
        data = json.loads(db.execute("SELECT data FROM docs WHERE id = ? AND kind = 'videos'", (vid,)).fetchone()[0])
        track = data["track"]
        times = [p["t"] for p in track]
        k = bisect.bisect_right(times, t)
        k = min(max(k, 1), len(track) - 1)
        a, b = track[k - 1], track[k]
        f = (t - a["t"]) / (b["t"] - a["t"])
        lon = a["lon"] + f * (b["lon"] - a["lon"])
        notes = [json.loads(r[0]) for r in db.execute(
            "SELECT data FROM docs WHERE kind = 'video_annotations' AND json_extract(data, '$.video') = ? "
            "ORDER BY json_extract(data, '$.t_start'), rowid LIMIT 500", (vid,))]
        near = [n for n in notes if n.get("t_start", 0) - 2 <= t <= n.get("t_end", n.get("t_start", 0)) + 2]
        us.append((time.perf_counter() - s) * 1e6)
    print(json.dumps({"median_us": statistics.median(us)}))
PY
for what in csv geojson json at; do
    /usr/bin/time -v -o "$WORK/ref-$what.time" "$PY" "$WORK/ref.py" "$WORK" "$what" >"$WORK/ref-$what.json"
done

"$PY" - "$WORK" <<'PY'
import json, re, statistics, sys
work = sys.argv[1]
def peak_mb(name):
    text = open(f"{work}/{name}.time").read()
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) / 1024
def ours(name, bench):
    runs = [b for b in json.load(open(f"{work}/{name}.json"))["benchmarks"]
            if b["name"].startswith(bench) and b.get("run_type") == "iteration"]
    for b in runs:
        if b.get("error_occurred"): sys.exit(f"{bench}: {b.get('error_message')}")
    return runs
for what, bench in (("csv", "BM_MediaImportCsv"), ("geojson", "BM_MediaImportGeoJson"),
                    ("json", "BM_MediaImportJsonList")):
    s = statistics.median(b["real_time"] for b in ours(what, bench)) / 1000
    r = json.load(open(f"{work}/ref-{what}.json"))["median_s"]
    print(f"{what:8s} ours {s:.3f} s ({1e6 / s:,.0f} rows/s, peak {peak_mb(what):.0f} MB)  "
          f"python {r:.3f} s ({1e6 / r:,.0f} rows/s, peak {peak_mb('ref-' + what):.0f} MB)  ours/ref {s / r:.2f} (goal < 0.5)")
a = ours("action", "BM_MediaImportAction")[0]
print(f"import_track of 1,000,000 rows: {a['real_time'] / 1000:.3f} s, peak {peak_mb('action'):.0f} MB")
at = ours("at", "BM_MediaAt")[0]["median_us"]
r = json.load(open(f"{work}/ref-at.json"))["median_us"]
print(f"media.at ours {at:.1f} us  python {r:.1f} us  ours/ref {at / r:.2f} (goal at most 2)")
PY
