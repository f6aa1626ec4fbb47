#!/usr/bin/env bash
# A whole picture model run beside the model alone, in one run on one machine: a 10,000 x 10,000 u8 three-band
# tiled GeoTIFF (python3-numpy and python3-gdal, EPSG:4326) and the detector-shaped benchmark model at 640
# (vuo_bench_onnx_fixture detector), which answers like a trained detector: a few dozen boxes a chip score
# above the threshold, in near twins that suppression merges.
# (a) vuo_bench --benchmark_filter=PictureRun: the job "model.infer_picture" from claim to end on the kit's
#     engine (a fresh data folder), median of 3: chips and ms per chip of the whole run;
# (b) vuo_bench --benchmark_filter=OnnxChipOurs/detector_nchw: run_model_on_chip alone on the same model,
#     one chip at a time on every thread (the single-chip path);
# (b2) vuo_bench --benchmark_filter=PictureModelSideBySide: the model alone as the run uses it, 400 chips on
#     as many workers as the run has (each with a model of its own, one thread each), ms per chip;
# (c) onnxruntime-node on the same model (bench/onnx_chip_ort.mjs, with as many threads as (b) uses): inference
#     alone per chip. A convolution stack costs the same on any chip's values, so its chips are those of (b).
# Prints ms per chip of each, the ratio a / c (goal: within 1.5), the overhead (a - b) / b (goal: below 20%)
# and what the run adds to the model at the same parallelism, (a - b2) / b2. VUO_BENCH_PICTURE_ROWS=<file>
# leaves the stored features of the run there, one JSON text a line in their order, the source's id masked.
# Usage: bench/picture_run.sh [build folder]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
BENCH="$BUILD/vuo_bench"
FIXTURE="$BUILD/vuo_bench_onnx_fixture"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$BENCH" "$FIXTURE" "$PY" node npm; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
"$PY" -c "import numpy; from osgeo import gdal" 2>/dev/null || { echo "missing: python3-numpy, python3-gdal" >&2; exit 1; }
ORT_VERSION="${ORT_VERSION:-1.31.1}"
ORT_DIR="${ORT_DIR:-$BUILD/onnxruntime-node}"
if [ ! -d "$ORT_DIR/node_modules/onnxruntime-node" ]; then
    mkdir -p "$ORT_DIR"
    [ -f "$ORT_DIR/package.json" ] || echo '{"private":true}' >"$ORT_DIR/package.json"
    (cd "$ORT_DIR" && npm install --ignore-scripts --no-audit --no-fund --no-save "onnxruntime-node@$ORT_VERSION" >/dev/null)
fi
WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/picture-run-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"

"$PY" - "$WORK/big.tif" <<'PY'
import sys, numpy as np
from osgeo import gdal, osr
n = 10_000
rng = np.random.default_rng(20261216)
ds = gdal.GetDriverByName("GTiff").Create(sys.argv[1], n, n, 3, gdal.GDT_Byte, ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
ds.SetGeoTransform((10.0, 1e-4, 0.0, 50.0, 0.0, -1e-4))
srs = osr.SpatialReference(); srs.ImportFromEPSG(4326); ds.SetProjection(srs.ExportToWkt())
for b in range(1, 4):
    band = ds.GetRasterBand(b)
    for y in range(0, n, 1000):
        band.WriteArray(rng.integers(0, 256, (1000, n), dtype=np.uint8), 0, y)
ds = None
PY
# The three files bench/onnx_chip_ort.mjs reads; the run uses the detector.
for kind in detector detector_nhwc segmenter; do "$FIXTURE" "$kind" "$WORK/$kind.onnx"; done

VUO_BENCH_PICTURE="$WORK/big.tif" VUO_BENCH_PICTURE_MODEL="$WORK/detector.onnx" VUO_ONNX_CHIP_DIR="$WORK" \
    "$BENCH" --benchmark_filter='PictureRun|PictureModelSideBySide|OnnxChipOurs' --benchmark_format=json >"$WORK/ours.json"
THREADS=$(node -e 'const r=require(process.argv[1]);const b=r.benchmarks.find(x=>x.name.startsWith("BM_OnnxChipOurs"));console.log(b.engine_threads)' "$WORK/ours.json")
NODE_PATH="$ORT_DIR/node_modules" node bench/onnx_chip_ort.mjs "$WORK" "$THREADS" >"$WORK/ort.json"

node - "$WORK/ours.json" "$WORK/ort.json" <<'JS'
const fs = require('fs');
const ours = JSON.parse(fs.readFileSync(process.argv[2]));
const ort = JSON.parse(fs.readFileSync(process.argv[3]));
const run = ours.benchmarks.find((b) => b.name.startsWith('BM_PictureRun') && b.aggregate_name === 'median');
const model = ours.benchmarks.find((b) => b.name.startsWith('BM_OnnxChipOurs/detector_nchw'));
const side = ours.benchmarks.find((b) => b.name.startsWith('BM_PictureModelSideBySide') && b.aggregate_name === 'median');
// The whole run is its total over its chips, so the model alone and onnxruntime are set beside it by their
// mean as well; medians, which a loaded machine's slow chips move less, are shown too.
const a = run.ms_per_chip, b = model.mean_ms_per_chip, c = ort.detector_nchw.mean_ms_per_chip;
const f = (x) => x.toFixed(2);
console.log(`chips ${run.chips}, boxes stored ${run.detections}; ms per chip (mean): whole run ${f(a)}, run_model_on_chip ${f(b)}, onnxruntime-node ${f(c)}`);
console.log(`medians: run_model_on_chip ${f(model.ms_per_chip)}, onnxruntime-node ${f(ort.detector_nchw.ms_per_chip)}`);
console.log(`processor ms per chip (all threads): whole run ${f(run.cpu_ms_per_chip)}, run_model_on_chip ` +
    `${f(model.cpu_ms_per_chip)}, onnxruntime-node ${f(ort.detector_nchw.cpu_ms_per_chip)}`);
console.log(`model alone side by side (${side.workers} workers, at most ${side.model_mb.toFixed(0)} MB a model): ` +
    `${f(side.ms_per_chip)} ms per chip, ${f(side.cpu_ms_per_chip)} processor ms per chip; what the run adds to it ` +
    `${(100 * (a - side.ms_per_chip) / side.ms_per_chip).toFixed(1)}%`);
console.log(`ratio whole run / onnxruntime ${(a / c).toFixed(3)} (goal <= 1.5); overhead ${(100 * (a - b) / b).toFixed(1)}% ` +
    `of the model time (goal < 20%); model alone / onnxruntime ${(b / c).toFixed(3)}`);
JS
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
