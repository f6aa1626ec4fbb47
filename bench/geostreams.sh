#!/usr/bin/env bash
# Live feeds and map summaries: the feed tick over 10,000 feeds none of which is due beside the same statement
# through the raw SQLite C API (and over an empty folder); one "maps.geostream_fetch" job in replace mode
# reading a 20,000-point GeoJSON feed (about 10 MB, five properties) from a python3 http.server stand-in on
# loopback, from claim to end, beside `ogr2ogr -f GPKG` of the same file and of /vsicurl_streaming/ from the stand-in
# (medians of three); the preview of 1,000 shapes and "maps.dashboard" over 20 layers of 5,000 features.
# Goals: tick at most 1.5 times the raw statement; the feed read below 1 beside both ogr2ogr runs.
# Usage: bench/geostreams.sh [path to vuo_bench]   (default build/release/vuo_bench; needs ogr2ogr, python3)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
PY=/usr/bin/python3
for tool in ogr2ogr "$PY" "$BENCH" /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/geostreams-bench.XXXXXX")"
SERVER=""
trap '[ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null; rm -rf "$WORK"' EXIT
echo "cores: $(nproc); load before: $(cut -d' ' -f1-3 /proc/loadavg)"

mkdir -p "$WORK/feed"
"$PY" - "$WORK/feed/feed.geojson" <<'PY'
import json, random, sys
random.seed(20261217)
words = "river bridge harbour station tower depot market field ridge valley".split()
with open(sys.argv[1], "w") as out:
    out.write('{"type":"FeatureCollection","features":[')
    for i in range(20000):
        lon, lat = random.uniform(-180, 180), random.uniform(-85, 85)
        note = " ".join(random.choice(words) for _ in range(40))
        f = {"type": "Feature", "geometry": {"type": "Point", "coordinates": [round(lon, 6), round(lat, 6)]},
             "properties": {"code": "S%05d" % i, "name": "Station %d" % i, "level": round(random.uniform(0, 12), 3),
                            "observed_at": "2026-12-17T%02d:%02d:00Z" % (i % 24, i % 60), "note": note}}
        out.write(("," if i else "") + json.dumps(f, separators=(",", ":")))
    out.write("]}\n")
PY
ls -l "$WORK/feed/feed.geojson" | awk '{printf "feed: 20,000 points, %.1f MB\n", $5 / 1e6}'

PORT=$("$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$PY" -m http.server --bind 127.0.0.1 "$PORT" --directory "$WORK/feed" >/dev/null 2>&1 &
SERVER=$!
URL="http://127.0.0.1:$PORT/feed.geojson"
for _ in $(seq 100); do curl -sf -o /dev/null "$URL" && break; sleep 0.1; done

# Three runs of an ogr2ogr command; prints the median wall seconds and the median processor seconds.
ogr_median() {
    local walls=() cpus=()
    for _ in 1 2 3; do
        rm -f "$WORK/out.gpkg"
        /usr/bin/time -f "%e %U %S" -o "$WORK/time" ogr2ogr -f GPKG "$WORK/out.gpkg" "$1"
        read -r wall user sys <"$WORK/time"
        walls+=("$wall")
        cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')")
    done
    echo "$(printf '%s\n' "${walls[@]}" | sort -g | sed -n 2p) $(printf '%s\n' "${cpus[@]}" | sort -g | sed -n 2p)"
}
read -r OGR_FILE OGR_FILE_CPU <<<"$(ogr_median "$WORK/feed/feed.geojson")"
# /vsicurl/ answers "HTTP response code 0" from this stand-in here (GDAL 3.6); the streaming reader reads it.
read -r OGR_CURL OGR_CURL_CPU <<<"$(ogr_median "/vsicurl_streaming/$URL")"
echo "ogr2ogr features: $(ogrinfo -so -al "$WORK/out.gpkg" | awk -F': ' '/Feature Count/ {print $2}')"

mkdir -p "$WORK/tmp"
VUO_ALLOW_PRIVATE_URLS=1 VUO_BENCH_FEED_URL="$URL" TMPDIR="$WORK/tmp" "$BENCH" --benchmark_filter=Geostreams \
    --benchmark_format=json >"$WORK/result.json"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

"$PY" - "$WORK/result.json" "$OGR_FILE" "$OGR_FILE_CPU" "$OGR_CURL" "$OGR_CURL_CPU" <<'PY'
import json, statistics, sys
result = json.load(open(sys.argv[1]))
ogr_file, ogr_file_cpu, ogr_curl, ogr_curl_cpu = map(float, sys.argv[2:6])
runs = [b for b in result["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
def named(name):
    return [b for b in runs if b["name"].startswith(name)]
for label, name in (("10,000 feeds, none due", "BM_GeostreamsTickNoneDue"), ("empty folder", "BM_GeostreamsTickEmptyFolder")):
    b = named(name)[0]
    print(f"tick, {label}: queue_due_feeds {b['ours_median_us']:.0f} us, raw statement {b['raw_median_us']:.0f} us,"
          f" ratio {b['ratio']:.2f} (goal: at most 1.5)")
reads = named("BM_GeostreamsFeedRead")
wall = statistics.median(b["real_time"] for b in reads)
cpu = statistics.median(b["cpu_time"] for b in reads)
print(f"feed read (job, replace, {int(reads[0]['features'])} features, median of 3): {wall:.2f} s, processor {cpu:.2f} s")
print(f"  ogr2ogr -f GPKG file:       {ogr_file:.2f} s, processor {ogr_file_cpu:.2f} s; ratio {wall / ogr_file:.2f}"
      f" (processor {cpu / ogr_file_cpu:.2f}; goal: below 1)")
print(f"  ogr2ogr -f GPKG /vsicurl_streaming/:{ogr_curl:.2f} s, processor {ogr_curl_cpu:.2f} s; ratio {wall / ogr_curl:.2f}"
      f" (processor {cpu / ogr_curl_cpu:.2f}; goal: below 1)")
for label, name in (("preview of 1,000 shapes", "BM_GeostreamsPreview"), ("dashboard, 20 layers of 5,000", "BM_GeostreamsDashboard")):
    b = named(name)[0]
    print(f"{label}: {b['real_time']:.1f} ms a call (processor {b['cpu_time']:.1f} ms, {b['iterations']} calls)")
PY
