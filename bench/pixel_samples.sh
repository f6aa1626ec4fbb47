#!/usr/bin/env bash
# The pixel samples drawn from 200 labelled polygons of 5 classes over an 8192 x 8192 four-band 16-bit picture in
# 256-tiles (python3-gdal and numpy, fixed seed; bench/tools/pixel_samples_ref.py), with the default settings:
# - ours: vuo_pixel_probe samples (its "seconds": draw_pixel_samples alone), median of 5, and its peak resident
#   size from /usr/bin/time -f %M;
# - the reference: gdal.Rasterize of the polygons into a class mask (first polygon wins), ReadAsArray of the four
#   bands and 5,000 random pixels per class with numpy, median of 5.
# Prints both times, the ratio ours / GDAL (goal below 1), the labelled pixels of both and ours' peak memory.
# Usage: bench/pixel_samples.sh [path to vuo_pixel_probe]   (default build/release/vuo_pixel_probe)
set -euo pipefail
cd "$(dirname "$0")/.."
PROBE="${1:-build/release/vuo_pixel_probe}"
PY="${PYTHON:-/usr/bin/python3}"
[ -x "$PROBE" ] || { echo "missing: $PROBE (cmake --build build/release --target vuo_pixel_probe)" >&2; exit 1; }
"$PY" -c "import numpy; from osgeo import gdal" 2>/dev/null || { echo "missing: python3-gdal, python3-numpy (bash scripts/setup)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing: GNU time (bash scripts/setup)" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/pixel-samples-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
"$PY" bench/tools/pixel_samples_ref.py data "$WORK"
for i in 1 2 3 4 5; do
    /usr/bin/time -f %M -o "$WORK/rss$i" "$PROBE" samples "$WORK/picture.tif" "$WORK/shapes.json" '{}' 1 >"$WORK/ours$i.json"
    "$PY" bench/tools/pixel_samples_ref.py gdal "$WORK" >"$WORK/gdal$i.json"
done
"$PY" - "$WORK" <<'PY'
import json, statistics, sys
w = sys.argv[1]
ours = [json.load(open(f"{w}/ours{i}.json")) for i in range(1, 6)]
ref = [json.load(open(f"{w}/gdal{i}.json")) for i in range(1, 6)]
rss = max(int(open(f"{w}/rss{i}").read().split()[-1]) for i in range(1, 6))
o, g = statistics.median(x["seconds"] for x in ours), statistics.median(x["seconds"] for x in ref)
print(f"ours: {o:.3f} s ({ours[0]['rows']} rows; labelled pixels {[c['labelled_pixels'] for c in ours[0]['classes']]}); "
      f"peak resident {rss / 1024:.1f} MiB")
print(f"gdal: {g:.3f} s ({ref[0]['rows']} rows; labelled pixels {ref[0]['labelled_pixels']})")
print(f"ratio ours / gdal: {o / g:.3f}")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
