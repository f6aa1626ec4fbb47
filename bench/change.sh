#!/usr/bin/env bash
# The change job beside GDAL 3.6 on the same two pictures, made by vuo_bench_change_pair: 10980 x 10980 cells of
# 16-bit values from a seeded stream, the later picture the earlier plus seeded discs of +200 or -200,
# geographic, no nodata, uncompressed strips.
# (a) raster.change {"before", "after", "threshold": 100, "min_area_km2": 0} through the Release `vuo --local`
#     (upload both, jobs.enqueue, then job --wait), from queue to finish, median of 3; changed pixels, polygons and the
#     peak memory of the waiting process (which runs the job), that must stay under 600 MiB;
# (b) gdal_calc.py difference as Float32, gdal_calc.py classes (A>=100)*1+(A<=-100)*2 as Byte with nodata 0,
#     then gdal_polygonize.py -q to GeoJSON, median of 3 of the three steps together.
# Both read the same two files and write a difference picture and the polygons of the changed areas; ours also
# simplifies the polygons and stores them in SQLite. Goal: (a)/(b) below 1.
# Usage: bench/change.sh [release build folder]   (default build/release); SIDE=10980 to change the size.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
SIDE="${SIDE:-10980}"
PY="${PYTHON:-/usr/bin/python3}"
VUO="$BUILD/vuo"
for tool in "$PY" "$VUO" "$BUILD/vuo_bench_change_pair" gdal_calc.py gdal_polygonize.py sqlite3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup, Release build)" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/change-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
"$BUILD/vuo_bench_change_pair" "$WORK/before.tif" "$WORK/after.tif" "$SIDE" "$SIDE" 3
cat "$WORK/before.tif" "$WORK/after.tif" >/dev/null  # warm the page cache once for both sides

export VUO_ADMIN_EMAIL=bench@example.test VUO_ADMIN_PASSWORD=bench-pass-1 VUO_PASSWORD_COST=1000 VUO_NOMINATIM_URL=
D="$WORK/data"
vuo() { "$VUO" --local --data "$D" "$@"; }
vuo init >/dev/null
file_id() { vuo --json upload "$1" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["id"])'; }
BEFORE=$(file_id "$WORK/before.tif")
AFTER=$(file_id "$WORK/after.tif")
PAYLOAD="{\"kind\":\"raster.change\",\"payload\":{\"before\":\"$BEFORE\",\"after\":\"$AFTER\",\"threshold\":100,\"min_area_km2\":0}}"

ms_now() { echo $(( $(date +%s%N) / 1000000 )); }
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

ours=() peak=0
for _ in 1 2 3; do
    start=$(ms_now)
    id=$(vuo --json run jobs.enqueue --json-args "$PAYLOAD" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["id"])')
    /usr/bin/time -v -o "$WORK/time" "$VUO" --local --data "$D" --json job "$id" --wait >"$WORK/job.json" 2>/dev/null
    ours+=($(( $(ms_now) - start )))
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")
    [ "$kb" -gt "$peak" ] && peak="$kb"
    "$PY" -c 'import json,sys; j=json.load(open(sys.argv[1])); sys.exit(0 if j["status"]=="succeeded" else 1)' "$WORK/job.json" \
        || { echo "the change job did not succeed:" >&2; cat "$WORK/job.json" >&2; exit 1; }
done
read -r up down skipped polygon_source < <("$PY" -c '
import json, sys
r = json.load(open(sys.argv[1]))["result"]
print(r["increase"]["pixels"], r["decrease"]["pixels"], json.dumps(r["polygons_skipped"]).replace(" ", "_"), r["polygon_source"])' "$WORK/job.json")
polygons=$(sqlite3 "$D/vuo.db" "SELECT json_extract(data,'\$.feature_count') FROM docs WHERE id='$polygon_source'")

cd "$WORK"
gdal_side() {
    rm -f diff.tif cls.tif poly.geojson
    gdal_calc.py --quiet -A after.tif -B before.tif --calc="A.astype(numpy.float32)-B" --type=Float32 --outfile=diff.tif
    gdal_calc.py --quiet -A diff.tif --calc="(A>=100)*1+(A<=-100)*2" --type=Byte --NoDataValue=0 --outfile=cls.tif
    gdal_polygonize.py -q cls.tif -f GeoJSON poly.geojson
}
theirs=()
for _ in 1 2 3; do
    start=$(ms_now)
    gdal_side >/dev/null 2>&1
    theirs+=($(( $(ms_now) - start )))
done
gdal_polygons=$("$PY" -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["features"]))' poly.geojson)

a=$(median "${ours[@]}") b=$(median "${theirs[@]}")
echo "raster.change ${SIDE} x ${SIDE}: ${a} ms (queue to finish), peak ${peak} KiB = $((peak / 1024)) MiB (bound 600 MiB)"
echo "  increase ${up} px, decrease ${down} px, polygons stored ${polygons}, polygons_skipped ${skipped}"
echo "gdal_calc.py x2 + gdal_polygonize.py: ${b} ms, polygons ${gdal_polygons}"
echo "ratio (a)/(b): $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}') (goal < 1)"
