#!/usr/bin/env bash
# One source of 500,000 features (half Points, half Polygons of 20 positions, eight properties each) exported
# as GeoJSON and as CSV by "export.source" under `vuo --local job <id> --wait` (3 runs each: the job's own
# started_at to finished_at, peak memory by GNU time), beside ogr2ogr writing the same features from a
# GeoPackage made once from the same file. Both sides read all 500,000 features from their own SQLite store
# and write them, geometry and properties, to one file on the same disk. Also "export.package" of the source
# and "ingest.package" of its file, in features per second (no reference).
# Usage: bench/export_source.sh [path to vuo] [path to vuo_bench]   (defaults build/release/...; needs
# ogr2ogr, python3, sqlite3 and GNU time)
set -euo pipefail
cd "$(dirname "$0")/.."
VUO="$(realpath "${1:-build/release/vuo}")"
BENCH="$(realpath "${2:-build/release/vuo_bench}")"
for tool in ogr2ogr python3 sqlite3 /usr/bin/time "$VUO" "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
WORK="$(mktemp -d "${BENCH_DIR:-$PWD/build}/export-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
export VUO_ADMIN_PASSWORD=export-bench-password VUO_PASSWORD_COST=1000
D="$WORK/data"

python3 - "$WORK/rows.geojson" <<'PY'
import json, math, random, sys
random.seed(20261216)
with open(sys.argv[1], "w") as out:
    out.write('{"type":"FeatureCollection","features":[')
    for i in range(500000):
        lon, lat = round(random.uniform(-170, 170), 6), round(random.uniform(-80, 80), 6)
        if i % 2 == 0:
            geometry = {"type": "Point", "coordinates": [lon, lat]}
        else:
            ring = [[round(lon + 0.01 * math.cos(k * math.pi / 9.5), 6), round(lat + 0.01 * math.sin(k * math.pi / 9.5), 6)]
                    for k in range(19)]
            ring.append(ring[0])
            geometry = {"type": "Polygon", "coordinates": [ring]}
        properties = {"name": f"place {i}", "rank": random.randint(0, 1000), "score": round(random.random(), 6),
                      "kind": random.choice(["road", "river", "field", "town"]), "open": i % 3 == 0,
                      "height": round(random.uniform(0, 3000), 2), "code": f"C{i % 997:04d}", "year": 1900 + i % 125}
        f = {"type": "Feature", "id": str(i), "geometry": geometry, "properties": properties}
        out.write(("," if i else "") + json.dumps(f, separators=(",", ":")))
    out.write("]}\n")
PY
ogr2ogr -f GPKG "$WORK/src.gpkg" "$WORK/rows.geojson"

"$VUO" --data "$D" init >/dev/null
VUO_BENCH_FILE="$WORK/rows.geojson" VUO_BENCH_DATA="$D" VUO_BENCH_OUT="$WORK/source" TMPDIR="$WORK" \
    "$BENCH" --benchmark_filter=ExportFill >/dev/null
SOURCE="$(cat "$WORK/source")"
rm -f "$WORK/rows.geojson"

sql() { sqlite3 "$D/vuo.db" "$1"; }
# Runs one job to its end under GNU time; prints "<seconds from started_at to finished_at> <peak KiB> <result JSON>".
run_job() {
    local id
    id="$("$VUO" --local --data "$D" --json run jobs.enqueue --json-args "{\"kind\":\"$1\",\"payload\":$2}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
    /usr/bin/time -f %M -o "$WORK/peak" "$VUO" --local --data "$D" job "$id" --wait >/dev/null
    [ "$(sql "select json_extract(data, '\$.status') from docs where id = '$id'")" = succeeded ] ||
        { echo "job $1 failed: $(sql "select json_extract(data, '\$.error') from docs where id = '$id'")" >&2; exit 1; }
    local secs
    secs="$(sql "select (julianday(json_extract(data, '\$.finished_at')) - julianday(json_extract(data, '\$.started_at'))) * 86400 from docs where id = '$id'")"
    echo "$secs $(cat "$WORK/peak") $(sql "select json_extract(data, '\$.result') from docs where id = '$id'")"
}
# Runs a command 1 time under GNU time; prints "<seconds> <peak KiB>".
run_tool() {
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$WORK/peak" "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') $(cat "$WORK/peak")"
}

: >"$WORK/runs"
for format in geojson csv; do
    for run in 1 2 3; do
        echo "ours $format $(run_job export.source "{\"source\":\"$SOURCE\",\"format\":\"$format\"}")" >>"$WORK/runs"
        rm -rf "$WORK/out.$format"
        if [ "$format" = geojson ]; then
            echo "ogr $format $(run_tool ogr2ogr -f GeoJSON "$WORK/out.geojson" "$WORK/src.gpkg") $(stat -c %s "$WORK/out.geojson")" >>"$WORK/runs"
        else
            echo "ogr $format $(run_tool ogr2ogr -f CSV "$WORK/out.csv" "$WORK/src.gpkg" -lco GEOMETRY=AS_WKT) $(stat -c %s "$WORK/out.csv")" >>"$WORK/runs"
        fi
        rm -rf "$WORK/out.$format"
    done
done
echo "package export $(run_job export.package "{\"sources\":[\"$SOURCE\"]}")" >>"$WORK/runs"
PACKAGE="$(tail -1 "$WORK/runs" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read().split(" ", 4)[4])["file"])')"
echo "package import $(run_job ingest.package "{\"file\":\"$PACKAGE\"}")" >>"$WORK/runs"

python3 - "$WORK/runs" <<'PY'
import json, statistics, sys
rows = [line.split(" ", 4) for line in open(sys.argv[1]).read().splitlines()]
def median(side, fmt, i):
    return statistics.median(float(r[i]) for r in rows if r[0] == side and r[1] == fmt)
print(f"{'':22}{'seconds':>9}{'MB/s':>9}{'peak MB':>9}")
for fmt in ("geojson", "csv"):
    ours = [r for r in rows if r[0] == "ours" and r[1] == fmt]
    size = statistics.median(json.loads(r[4])["size"] for r in ours)
    ogr_size = statistics.median(float(r[4]) for r in rows if r[0] == "ogr" and r[1] == fmt)
    s, m = median("ours", fmt, 2), median("ours", fmt, 3) / 1024
    os_, om = median("ogr", fmt, 2), median("ogr", fmt, 3) / 1024
    print(f"export.source {fmt:8}{s:9.2f}{size / 1e6 / s:9.1f}{m:9.0f}   (median of 3)")
    print(f"ogr2ogr {fmt:14}{os_:9.2f}{ogr_size / 1e6 / os_:9.1f}{om:9.0f}   ratio ours/ogr2ogr {s / os_:.2f} time, {m / om:.2f} memory (goal: time below 1)")
for name in ("export", "import"):
    r = next(r for r in rows if r[0] == "package" and r[1] == name)
    s, m = float(r[2]), float(r[3]) / 1024
    features = json.loads(r[4])["features"]
    print(f"package {name:14}{s:9.2f}{'':9}{m:9.0f}   {features / s:,.0f} features/s")
PY
