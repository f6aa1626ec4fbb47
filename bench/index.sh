#!/usr/bin/env bash
# The spectral index beside gdal_calc.py on one 10980 x 10980 picture of four u16 bands (256 x 256 tiles,
# uncompressed, nodata 0, a fixed seed), both writing an uncompressed one-band f32 picture:
# - ours: vuo_bench BM_IndexStrip, the job's strips (read bands 4 and 3, combine, write) over the whole picture;
# - gdal_calc.py -A pic.tif --A_band=4 -B pic.tif --B_band=3 --calc="(A.astype(float)-B)/(A+B)" --type=Float32.
# Median of 3 each; prints seconds, ms per megapixel, peak RSS and the ratio ours / gdal_calc.py (goal below 1).
# Usage: bench/index.sh [release build folder]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BUILD/vuo_bench" gdal_calc.py /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup, Release build)" >&2; exit 1; }
done
"$PY" -c "import numpy; from osgeo import gdal" 2>/dev/null || { echo "missing: python3-numpy, python3-gdal" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/index-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
"$PY" - "$WORK/pic.tif" <<'PY'
import sys, numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
n = 10980
srs = osr.SpatialReference()
srs.ImportFromEPSG(32633)
ds = gdal.GetDriverByName("GTiff").Create(sys.argv[1], n, n, 4, gdal.GDT_UInt16,
                                          ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=NONE", "INTERLEAVE=PIXEL"])
ds.SetGeoTransform((500000, 10, 0, 5000000, 0, -10))
ds.SetProjection(srs.ExportToWkt())
rng = np.random.default_rng(20261216)
for b in range(1, 5):
    band = ds.GetRasterBand(b)
    band.SetNoDataValue(0)
    for y in range(0, n, 1098):
        band.WriteArray(rng.integers(0, 12000, size=(min(1098, n - y), n), dtype=np.uint16), 0, y)
ds = None
PY
cat "$WORK/pic.tif" >/dev/null

median3() {
    local times=() peak=0
    for _ in 1 2 3; do
        rm -f "$WORK/o.tif"
        /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>&1
        read -r secs kb <"$WORK/time"
        times+=("$secs")
        [ "$kb" -gt "$peak" ] && peak="$kb"
    done
    printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -g | sed -n 2p)" "$((peak / 1024))"
}
cd "$WORK"
read -r gdal_s gdal_mb < <(median3 "$PY" "$(command -v gdal_calc.py)" -A pic.tif --A_band=4 -B pic.tif --B_band=3 \
    --calc="(A.astype(float)-B)/(A+B)" --type=Float32 --outfile=o.tif)
read -r ours_s ours_mb < <(median3 env VUO_INDEX_PICTURE="$WORK/pic.tif" "$OLDPWD/$BUILD/vuo_bench" \
    --benchmark_filter='^BM_IndexStrip')
cd - >/dev/null
mp=$(awk 'BEGIN {printf "%.2f", 10980 * 10980 / 1e6}')
per_mp() { awk -v s="$1" -v m="$mp" 'BEGIN {printf "%.2f", s * 1000 / m}'; }
printf '%-36s %9s %12s %9s\n' "" "seconds" "ms per MP" "peak MiB"
printf '%-36s %9s %12s %9s\n' "vuo BM_IndexStrip (whole picture)" "$ours_s" "$(per_mp "$ours_s")" "$ours_mb"
printf '%-36s %9s %12s %9s\n' "gdal_calc.py" "$gdal_s" "$(per_mp "$gdal_s")" "$gdal_mb"
echo "ours / gdal_calc.py: $(awk -v a="$ours_s" -v b="$gdal_s" 'BEGIN {printf "%.2f", a / b}') (goal below 1)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
