#!/usr/bin/env bash
# The zoomed-out copy beside gdaladdo on one 20000 x 20000 u8 EPSG:3857 tiled picture whose blocks differ (a small
# random picture stretched over it by gdal_translate -scale): build_overview_copy plus store_picture_file
# (vuo_bench BM_Overviews_*, median of 3) beside gdaladdo -ro on a copy of the file with the same factors,
# uncompressed (median of 3), for the average and the nearest method. Prints seconds, input MB/s, peak RSS and
# the ratios ours / gdaladdo (goal: below 1; our peak RSS under 224 MiB plus the program).
# Usage: bench/overviews.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH" gdal_translate gdaladdo /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/overviews-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

"$PY" - "$WORK/small.tif" <<'PY'
import sys, numpy as np
from osgeo import gdal
gdal.UseExceptions()
a = np.random.default_rng(20261216).integers(0, 256, size=(400, 400), dtype=np.uint8)
ds = gdal.GetDriverByName("GTiff").Create(sys.argv[1], 400, 400, 1, gdal.GDT_Byte)
ds.GetRasterBand(1).WriteArray(a)
ds = None
PY
gdal_translate -q -ot Byte -outsize 20000 20000 -r bilinear -scale 0 255 1 250 -co TILED=YES -co COMPRESS=NONE \
    -a_srs EPSG:3857 -a_ullr 0 200000 200000 0 "$WORK/small.tif" "$WORK/big.tif"
MB=$(awk -v b="$(stat -c %s "$WORK/big.tif")" 'BEGIN {printf "%.1f", b / 1048576}')

# Ours: one process per method, so its peak RSS is its own.
ours() {
    VUO_OVERVIEWS_FILE="$WORK/big.tif" /usr/bin/time -f "%M" -o "$WORK/ours.time" "$BENCH" \
        --benchmark_filter="BM_Overviews_$1" --benchmark_repetitions=3 --benchmark_format=json >"$WORK/ours.json" 2>/dev/null
    "$PY" - "$WORK/ours.json" "$(cat "$WORK/ours.time")" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
if not runs or any(b.get("error_occurred") for b in runs): sys.exit("the benchmark failed: " + json.dumps(runs))
scale = {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}
secs = statistics.median(b["real_time"] * scale[b["time_unit"]] for b in runs)
print(f"{secs:.3f} {int(runs[0]['factor'])} {int(sys.argv[2]) // 1024}")
PY
}
# gdaladdo on a fresh copy each time: the same factors as ours, from ours down to the last above 256 pixels.
theirs() {
    local method=$1 factor=$2 levels="" f times=() peak=0
    f=$factor
    while :; do levels="$levels $f"; [ $((20000 / f)) -le 256 ] && break; f=$((f * 2)); done
    for _ in 1 2 3; do
        cp "$WORK/big.tif" "$WORK/copy.tif"; rm -f "$WORK/copy.tif.ovr"
        # shellcheck disable=SC2086
        /usr/bin/time -f "%e %M" -o "$WORK/time" gdaladdo -q -ro -r "$method" --config COMPRESS_OVERVIEW NONE \
            "$WORK/copy.tif" $levels >/dev/null 2>&1
        read -r secs kb <"$WORK/time"
        times+=("$secs"); [ "$kb" -gt "$peak" ] && peak="$kb"
    done
    echo "$(printf '%s\n' "${times[@]}" | sort -g | sed -n 2p) $((peak / 1024)) $levels"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
rate() { awk -v m="$MB" -v s="$1" 'BEGIN {printf "%.0f", m / s}'; }
printf '%-32s %9s %9s %9s\n' "" "seconds" "MB/s" "peak MB"
for method in average nearest; do
    read -r o_s factor o_mb < <(ours "$method")
    read -r t_s t_mb levels < <(theirs "$method" "$factor")
    printf '%-32s %9s %9s %9s\n' "vuo $method (factor $factor)" "$o_s" "$(rate "$o_s")" "$o_mb"
    printf '%-32s %9s %9s %9s\n' "gdaladdo -r $method $levels" "$t_s" "$(rate "$t_s")" "$t_mb"
    echo "$method: ours / gdaladdo $(ratio "$o_s" "$t_s") (goal below 1)"
done
echo "input: $MB MB; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
