#!/usr/bin/env bash
# ONNX picture models per chip, in one run on one machine, on two models written by vuo_bench_onnx_fixture:
# a detector-shaped stack at 640 (eight Conv 3 x 3, stride 2 every other layer, SiLU, 16 to 128 channels, a
# 1 x 1 head reshaped to [1, 84, 1600] and decoded as an exported detector's answer; also with an nhwc input)
# and a segmenter at 256 (four Conv 3 x 3, 3 to 32 to 2 channels).
# (a) ours: load_onnx_picture_model once, then run_model_on_chip on 200 chips of fixed pseudo-random values;
# (b) OpenCV DNN called directly on the same bytes and inputs (the executor's floor), in the same binary;
# (c) onnxruntime-node on the same files and inputs, with as many threads as OpenCV uses.
# Prints the median ms per chip of each, the ratios a / b and a / min(b, c) (goal: within 1.5, a / b close to
# 1), the load times, and the largest difference between the answers of (a) and (c) on the first chip.
# Usage: bench/onnx_chip.sh [build folder]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
BENCH="$BUILD/vuo_bench"
FIXTURE="$BUILD/vuo_bench_onnx_fixture"
for tool in "$BENCH" "$FIXTURE" node npm; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ORT_VERSION="${ORT_VERSION:-1.31.1}"
# onnxruntime-node is the reference only: never linked, installed in a folder of its own, without its
# install script (which would fetch GPU files).
ORT_DIR="$BUILD/onnxruntime-node"
if [ ! -d "$ORT_DIR/node_modules/onnxruntime-node" ]; then
    mkdir -p "$ORT_DIR"
    # A package file of its own, or npm would install into the checkout's node_modules.
    [ -f "$ORT_DIR/package.json" ] || echo '{"private":true}' >"$ORT_DIR/package.json"
    (cd "$ORT_DIR" && npm install --ignore-scripts --no-audit --no-fund --no-save "onnxruntime-node@$ORT_VERSION" >/dev/null)
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/onnx-chip-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
for kind in detector detector_nhwc segmenter; do "$FIXTURE" "$kind" "$WORK/$kind.onnx"; done

VUO_ONNX_CHIP_DIR="$WORK" "$BENCH" --benchmark_filter=OnnxChip --benchmark_format=json >"$WORK/ours.json"
THREADS=$(node -e 'const r=require(process.argv[1]);console.log(r.benchmarks[0].engine_threads)' "$WORK/ours.json")
NODE_PATH="$ORT_DIR/node_modules" node bench/onnx_chip_ort.mjs "$WORK" "$THREADS" >"$WORK/ort.json"

node - "$WORK/ours.json" "$WORK/ort.json" "$ORT_DIR" <<'JS'
const fs = require('fs');
const ours = JSON.parse(fs.readFileSync(process.argv[2]));
const ort = JSON.parse(fs.readFileSync(process.argv[3]));
const version = JSON.parse(fs.readFileSync(process.argv[4] + '/node_modules/onnxruntime-node/package.json')).version;
const of = (kind, model) => ours.benchmarks.find((b) => b.name.startsWith(`BM_OnnxChip${kind}/${model}/`));
console.log(`threads ${of('Ours', 'detector_nchw').engine_threads}, onnxruntime-node ${version}`);
for (const model of ['detector_nchw', 'detector_nhwc', 'segmenter']) {
    const a = of('Ours', model), b = of('OpenCv', model), c = ort[model];
    const floor = Math.min(b.ms_per_chip, c.ms_per_chip);
    console.log(`${model}: ms per chip ours ${a.ms_per_chip.toFixed(3)}, OpenCV ${b.ms_per_chip.toFixed(3)}, ` +
        `onnxruntime ${c.ms_per_chip.toFixed(3)}; a/b ${(a.ms_per_chip / b.ms_per_chip).toFixed(3)}, ` +
        `a/min(b,c) ${(a.ms_per_chip / floor).toFixed(3)} (goal <= 1.5); load ms ours ${a.load_ms.toFixed(1)}, ` +
        `OpenCV ${b.load_ms.toFixed(1)}, onnxruntime ${c.load_ms.toFixed(1)}; largest difference ${c.max_diff.toExponential(2)}`);
}
JS
