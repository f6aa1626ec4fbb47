#!/usr/bin/env bash
# Outlining a class picture beside gdal_polygonize.py (GDAL 3.6, 4-connected) on the same GeoTIFF, in one run:
# a 20000 x 20000 picture of discs of classes 1 to 5 on background 0 (nodata 0) made by vuo_bench_class_picture.
# (a) vuo_bench_outline pic.tif ours.geojson 1 0: exact outlines with their holes, comparable with GDAL's;
# (b) gdal_polygonize.py -q pic.tif -f GeoJSON gdal.geojson;
# (c) for information, vuo_bench_outline pic.tif prod.geojson 4 0.5 (the change job's settings).
# Median of 3 wall seconds each, peak RSS from /usr/bin/time -v. A ratio is printed only when (a) and (b)
# hold the same number of polygons and the same total area per class (relative difference below 1e-9).
# Then vuo_bench BM_RunPolygons (2,000,000 runs, min_cells 4, tolerance 0.5).
# Usage: bench/outline.sh [release build folder]   (default build/release); SIDE=20000 to change the size.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
PY="${PYTHON:-/usr/bin/python3}"
SIDE="${SIDE:-20000}"
for tool in "$PY" "$BUILD/vuo_bench_outline" "$BUILD/vuo_bench_class_picture" "$BUILD/vuo_bench" \
    /usr/bin/gdal_polygonize.py /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup, Release build)" >&2; exit 1; }
done
"$PY" -c "from osgeo import gdal" 2>/dev/null || { echo "missing: python3-gdal" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/outline-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
"$BUILD/vuo_bench_class_picture" "$WORK/pic.tif" "$SIDE" "$SIDE" 1
cat "$WORK/pic.tif" >/dev/null  # warm the page cache once for both sides

# Three runs; prints the median wall seconds and the largest peak RSS in MiB; the last run's stdout stays.
median3() {
    local out="$1" times=() peak=0
    shift
    for _ in 1 2 3; do
        rm -f "$out"
        /usr/bin/time -v -o "$WORK/time" "$@" >"$WORK/stdout" 2>/dev/null
        secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$WORK/time")
        kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")
        times+=("$secs")
        [ "$kb" -gt "$peak" ] && peak="$kb"
    done
    printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -g | sed -n 2p)" "$((peak / 1024))"
}

read -r a_s a_mb < <(median3 "$WORK/ours.geojson" "$BUILD/vuo_bench_outline" "$WORK/pic.tif" "$WORK/ours.geojson" 1 0)
a_line="$(cat "$WORK/stdout")"
read -r b_s b_mb < <(median3 "$WORK/gdal.geojson" "$PY" /usr/bin/gdal_polygonize.py -q "$WORK/pic.tif" -f GeoJSON "$WORK/gdal.geojson")
read -r c_s c_mb < <(median3 "$WORK/prod.geojson" "$BUILD/vuo_bench_outline" "$WORK/pic.tif" "$WORK/prod.geojson" 4 0.5)
c_line="$(cat "$WORK/stdout")"
runs=$(awk '{print $2}' <<<"$a_line")
polygons=$(awk '{print $4}' <<<"$a_line")

# Byte-identical output on two runs of (a).
"$BUILD/vuo_bench_outline" "$WORK/pic.tif" "$WORK/again.geojson" 1 0 >/dev/null
same="yes"
cmp -s "$WORK/ours.geojson" "$WORK/again.geojson" || same="NO"
rm -f "$WORK/again.geojson"

# Same polygons per class and the same area per class, summed in degrees².
if "$PY" - "$WORK/ours.geojson" "$WORK/gdal.geojson" >"$WORK/fair" 2>&1 <<'PY'; then fair=1; else fair=0; fi
import json, sys
def ring_area(r):
    return abs(sum(r[i][0] * r[i + 1][1] - r[i + 1][0] * r[i][1] for i in range(len(r) - 1))) / 2
def tally(path, key):
    counts, areas = {}, {}
    for f in json.load(open(path))["features"]:
        c = int(f["properties"][key])
        rings = f["geometry"]["coordinates"]
        counts[c] = counts.get(c, 0) + 1
        areas[c] = areas.get(c, 0.0) + ring_area(rings[0]) - sum(ring_area(h) for h in rings[1:])
    return counts, areas
oc, oa = tally(sys.argv[1], "class")
gc, ga = tally(sys.argv[2], "DN")
gc.pop(0, None); ga.pop(0, None)
ok = oc == gc and all(abs(oa[c] - ga[c]) <= 1e-9 * abs(ga[c]) for c in oa)
for c in sorted(set(oc) | set(gc)):
    print(f"class {c}: polygons {oc.get(c)} / {gc.get(c)}, area {oa.get(c, 0):.9f} / {ga.get(c, 0):.9f} deg2")
sys.exit(0 if ok else 1)
PY
cat "$WORK/fair"

bound_mb=$(awk -v r="$runs" 'BEGIN {printf "%.0f", 64 + 256 * r / 1048576}')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
per_s() { awk -v n="$1" -v s="$2" 'BEGIN {printf "%.0f", n / s}'; }
echo "picture ${SIDE} x ${SIDE}: runs $runs, polygons $polygons (classes 1-5, MIN_CELLS 1, tolerance 0)"
printf '%-48s %9s %12s %12s\n' "" "seconds" "polygons/s" "peak MiB"
printf '%-48s %9s %12s %12s   (bound %s MiB)\n' "(a) vuo_bench_outline 1 0" "$a_s" "$(per_s "$polygons" "$a_s")" "$a_mb" "$bound_mb"
printf '%-48s %9s %12s %12s\n' "(b) gdal_polygonize.py" "$b_s" "$(per_s "$polygons" "$b_s")" "$b_mb"
printf '%-48s %9s %12s %12s   (%s)\n' "(c) vuo_bench_outline 4 0.5" "$c_s" "-" "$c_mb" "$c_line"
echo "two runs of (a) byte-identical: $same"
if [ "$fair" = 1 ]; then
    echo "ratio (a)/(b): $(ratio "$a_s" "$b_s") (goal below 1)"
else
    echo "no ratio: (a) and (b) differ in polygons or area per class (see above)"
fi
"$BUILD/vuo_bench" --benchmark_filter='^BM_RunPolygons' --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
