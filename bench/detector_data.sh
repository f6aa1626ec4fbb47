#!/usr/bin/env bash
# Detector training data beside python3-gdal and python3-pil on the same picture, made once with GDAL: a
# 6400 x 6400 three-band u8 GeoTIFF in 256 x 256 tiles, values a function of column and row.
# - chips: cut_training_chips and write_training_data over one work area covering it (100 chips of 640 x 640,
#   PNG and label files; vuo_bench BM_DetectorDataChips, median of 5) beside a python3 script that reads the
#   same 100 windows with ReadAsArray and saves each with Image.fromarray(..., "RGB").save(path, "PNG")
#   (compression 6, libpng's default), median of 5;
# - progress: the trainer stand-in prints 200 progress lines 20 ms apart; the median and largest delay from
#   print to the job's stored progress.
# Prints seconds, chips per second and the ratio ours / reference (goal: below 1), and the delays (goal: a
# median under 50 ms).
# Usage: bench/detector_data.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
"$PY" -c "import numpy, PIL; from osgeo import gdal" 2>/dev/null || { echo "missing: python3-gdal, python3-pil" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/detector-data-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

"$PY" - "$WORK" <<'PY'
import sys, numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
out = sys.argv[1]
srs = osr.SpatialReference()
srs.ImportFromEPSG(4326)
ds = gdal.GetDriverByName("GTiff").Create(f"{out}/picture.tif", 6400, 6400, 3, gdal.GDT_Byte,
                                          ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=NONE",
                                           "INTERLEAVE=PIXEL", "PHOTOMETRIC=RGB"])
ds.SetGeoTransform((10, 0.0001, 0, 50, 0, -0.0001))
ds.SetProjection(srs.ExportToWkt())
c = np.arange(6400, dtype=np.uint32)[None, :]
r = np.arange(6400, dtype=np.uint32)[:, None]
for b in range(3):
    ds.GetRasterBand(b + 1).WriteArray(((c * (b + 1) + r * (3 - b) + (c * r) // 97) % 256).astype(np.uint8))
ds = None
PY

read -r ref_s < <("$PY" - "$WORK" <<'PY'
import os, shutil, statistics, sys, time
import numpy as np
from osgeo import gdal
from PIL import Image
gdal.UseExceptions()
work = sys.argv[1]
times = []
for _ in range(5):
    out = os.path.join(work, "reference")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    t = time.perf_counter()
    ds = gdal.Open(os.path.join(work, "picture.tif"))
    n = 0
    for y in range(0, 6400, 640):
        for x in range(0, 6400, 640):
            a = ds.ReadAsArray(x, y, 640, 640)  # bands, rows, columns
            Image.fromarray(np.ascontiguousarray(np.transpose(a, (1, 2, 0))), "RGB").save(
                os.path.join(out, f"chip{n}.png"), "PNG")
            n += 1
    ds = None
    times.append(time.perf_counter() - t)
print(f"{statistics.median(times):.3f}")
PY
)

VUO_DETECTOR_BENCH_DIR="$WORK" VUO_DETECTOR_PYTHON="$PWD/tests/tools/trainer_standin.py" "$BENCH" \
    --benchmark_filter='DetectorData' --benchmark_repetitions=5 --benchmark_format=json >"$WORK/ours.json" 2>/dev/null
"$PY" - "$WORK/ours.json" "$ref_s" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
scale = {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}
chips = [b for b in runs if b["name"].startswith("BM_DetectorDataChips")]
ours = statistics.median(b["real_time"] * scale[b["time_unit"]] for b in chips)
ref = float(sys.argv[2])
print(f"{'':40} {'seconds':>9} {'chips/s':>9}")
print(f"{'ours: cut_training_chips + write_training_data':40} {ours:9.3f} {100 / ours:9.1f}")
print(f"{'python3-gdal ReadAsArray + PIL PNG':40} {ref:9.3f} {100 / ref:9.1f}")
print(f"chips: ours / reference {ours / ref:.2f} (goal below 1)")
delay = [b for b in runs if b["name"].startswith("BM_DetectorDataProgressDelay")]
if delay:
    med = statistics.median(b["median_delay_ms"] for b in delay)
    worst = max(b["max_delay_ms"] for b in delay)
    seen = min(b["lines_seen"] for b in delay)
    print(f"progress: median delay {med:.1f} ms (goal under 50), largest {worst:.1f} ms, at least {seen:.0f} of 200 lines seen per run")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
