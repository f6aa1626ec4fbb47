#!/usr/bin/env bash
# The raster calculator beside gdal_calc.py on the same files, made once with a fixed seed by numpy and GDAL:
# two 5000 x 5000 u16 UTM pictures (256 x 256 tiles, uncompressed) and the same values as two ASCII grids.
# - pictures: the job "geo.raster_calc" with (NIR - RED) / (NIR + RED) from claim to end (vuo_bench
#   BM_RasterCalcPictures, median of 3) beside gdal_calc.py (median of 3), and beside gdal_calc.py followed by
#   gdaladdo -r average 2 4 8 16 32, since our result holds reduced levels too;
# - grids: the job over the ASCII grids (read, evaluate, write, store) beside gdal_calc.py on the same grids;
#   AAIGrid has no create method, so gdal_calc.py writes a GeoTIFF that gdal_translate -of AAIGrid turns into
#   the ASCII grid;
# - the formula alone over 25 million cells of two inputs on one core beside numpy's (a-b)/(a+b).
# Prints seconds, cells per second and peak RSS of each side and the ratios ours / theirs (goal: below 1,
# and at least 20 million cells per second for the formula).
# Usage: bench/raster_calc.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH" gdal_calc.py gdaladdo gdal_translate /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
"$PY" -c "import numpy; from osgeo import gdal" 2>/dev/null || { echo "missing: python3-numpy, python3-gdal" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/raster-calc-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

"$PY" - "$WORK" <<'PY'
import sys, numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
out = sys.argv[1]
rng = np.random.default_rng(20261216)
srs = osr.SpatialReference()
srs.ImportFromEPSG(32633)
for name in ("nir", "red"):
    a = rng.integers(1, 65535, size=(5000, 5000), dtype=np.uint16)
    ds = gdal.GetDriverByName("GTiff").Create(f"{out}/{name}.tif", 5000, 5000, 1, gdal.GDT_UInt16,
                                              ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=NONE"])
    ds.SetGeoTransform((500000, 10, 0, 5000000, 0, -10))
    ds.SetProjection(srs.ExportToWkt())
    ds.GetRasterBand(1).WriteArray(a)
    ds = None
    # The same values as an ASCII grid of square cells; whole numbers keep the text short.
    with open(f"{out}/{name}.asc", "w") as f:
        f.write("ncols 5000\nnrows 5000\nxllcorner 10\nyllcorner 40\ncellsize 0.0001\nNODATA_value -9999\n")
        for row in a:
            f.write(" ".join(map(str, row.tolist())))
            f.write("\n")
PY

# Runs a command three times; prints the median seconds and the largest peak RSS in MB.
median3() {
    local times=() peak=0
    for _ in 1 2 3; do
        rm -f "$WORK"/o.tif "$WORK"/o.asc "$WORK"/o.tif.ovr
        /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>&1
        read -r secs kb <"$WORK/time"
        times+=("$secs")
        [ "$kb" -gt "$peak" ] && peak="$kb"
    done
    printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -g | sed -n 2p)" "$((peak / 1024))"
}

CALC="(A.astype(float)-B)/(A.astype(float)+B)"
cd "$WORK"
read -r gdal_s gdal_mb < <(median3 gdal_calc.py -A nir.tif -B red.tif --outfile=o.tif --type=Float32 \
    --NoDataValue=-9999 --calc="$CALC" --co TILED=NO)
gdal_addo() { gdal_calc.py -A nir.tif -B red.tif --outfile=o.tif --type=Float32 --NoDataValue=-9999 \
    --calc="$CALC" --co TILED=NO && gdaladdo -r average o.tif 2 4 8 16 32; }
export -f gdal_addo
export CALC
read -r addo_s addo_mb < <(median3 bash -c gdal_addo)
gdal_grid() { gdal_calc.py -A nir.asc -B red.asc --outfile=o.tif --type=Float32 --NoDataValue=-9999 \
    --calc="$CALC" && gdal_translate -q -of AAIGrid o.tif o.asc; }
export -f gdal_grid
read -r grid_s grid_mb < <(median3 bash -c gdal_grid)
cd - >/dev/null

# Our side: each benchmark in its own process, so its peak RSS is its own.
ours() {
    VUO_RASTER_CALC_DIR="$WORK" /usr/bin/time -f "%M" -o "$WORK/ours.time" "$BENCH" --benchmark_filter="$1" \
        --benchmark_repetitions="$2" --benchmark_format=json >"$WORK/ours.json" 2>/dev/null
    "$PY" - "$WORK/ours.json" "$(cat "$WORK/ours.time")" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
scale = {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}
secs = statistics.median(b["real_time"] * scale[b["time_unit"]] for b in runs)
rate = statistics.median(b["cells_per_s"] for b in runs)
print(f"{secs:.3f} {rate:.0f} {int(sys.argv[2]) // 1024}")
PY
}
read -r pic_s pic_rate pic_mb < <(ours BM_RasterCalcPictures 3)
read -r ours_grid_s ours_grid_rate ours_grid_mb < <(ours BM_RasterCalcGrids 3)
read -r f_s f_rate f_mb < <(ours BM_RasterCalcFormula 3)

# numpy on the same kind of arrays, one core, without the OpenBLAS settings of this machine.
read -r np_s np_rate < <(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OMP_NUM_THREADS=1 "$PY" - <<'PY'
import time, numpy as np
rng = np.random.default_rng(20261216)
a = np.floor(rng.uniform(1, 65535, 25_000_000)); b = np.floor(rng.uniform(1, 65535, 25_000_000))
best = []
for _ in range(3):
    t = time.perf_counter(); r = (a - b) / (a + b); best.append(time.perf_counter() - t)
s = sorted(best)[1]
print(f"{s:.3f} {25_000_000 / s:.0f}")
PY
)

cells=25000000
rate() { awk -v c="$cells" -v s="$1" 'BEGIN {printf "%.0f", c / s}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
printf '%-40s %9s %14s %9s\n' "" "seconds" "cells/s" "peak MB"
printf '%-40s %9s %14s %9s\n' "vuo job, pictures" "$pic_s" "$pic_rate" "$pic_mb"
printf '%-40s %9s %14s %9s\n' "gdal_calc.py" "$gdal_s" "$(rate "$gdal_s")" "$gdal_mb"
printf '%-40s %9s %14s %9s\n' "gdal_calc.py + gdaladdo" "$addo_s" "$(rate "$addo_s")" "$addo_mb"
printf '%-40s %9s %14s %9s\n' "vuo job, ASCII grids" "$ours_grid_s" "$ours_grid_rate" "$ours_grid_mb"
printf '%-40s %9s %14s %9s\n' "gdal_calc.py + gdal_translate AAIGrid" "$grid_s" "$(rate "$grid_s")" "$grid_mb"
printf '%-40s %9s %14s %9s\n' "eval_formula_grid, one core" "$f_s" "$f_rate" "$f_mb"
printf '%-40s %9s %14s\n' "numpy (a-b)/(a+b)" "$np_s" "$np_rate"
echo "pictures: ours / gdal_calc.py $(ratio "$pic_s" "$gdal_s"), ours / (gdal_calc.py + gdaladdo) $(ratio "$pic_s" "$addo_s") (goal below 1)"
echo "grids: ours / (gdal_calc.py + gdal_translate) $(ratio "$ours_grid_s" "$grid_s") (goal below 1)"
echo "formula: $f_rate cells/s (goal at least 20000000), ours / numpy $(ratio "$f_s" "$np_s")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
