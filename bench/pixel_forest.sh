#!/usr/bin/env bash
# Our pixel forest beside scikit-learn 1.2 on one data set made by numpy with a fixed seed (8 classes x 5,000 rows
# of 6 inputs, 30,000 learning and 10,000 holdout rows, 1,000,000 rows to predict; bench/tools/pixel_forest_ref.py).
# - ours: vuo_pixel_probe forest (50 trees, depth 12, seed 1) and predict; their own "seconds" (grow_forest alone,
#   the prediction loop alone; file reading excluded), median of 5;
# - scikit-learn at equal settings (at least 4 samples to split, sqrt(F) inputs, 5,000 bootstrap draws, gini) on
#   one thread, fit and predict timed alone with the arrays in memory, median of 5; again on every core for the record.
# Prints the seconds of each, the ratios ours / scikit-learn (goal below 1), the holdout accuracy of ours beside
# scikit-learn's mean over random_state 1 to 5 (goal within 0.02) and the node counts of both forests.
# Usage: bench/pixel_forest.sh [path to vuo_pixel_probe]   (default build/release/vuo_pixel_probe)
set -euo pipefail
cd "$(dirname "$0")/.."
PROBE="${1:-build/release/vuo_pixel_probe}"
PY="${PYTHON:-/usr/bin/python3}"
[ -x "$PROBE" ] || { echo "missing: $PROBE (cmake --build build/release --target vuo_pixel_probe)" >&2; exit 1; }
PYREF="$(pwd)/build/pyref/usr/lib/python3/dist-packages"
[ -d "$PYREF" ] && export PYTHONPATH="$PYREF${PYTHONPATH:+:$PYTHONPATH}"
"$PY" -c "import numpy, sklearn" 2>/dev/null || { echo "missing: python3-numpy, scikit-learn (bash scripts/setup)" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/pixel-forest-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
"$PY" bench/tools/pixel_forest_ref.py data "$WORK"

for i in 1 2 3 4 5; do
    "$PROBE" forest "$WORK/learn.csv" --classes 8 --trees 50 --max-depth 12 --seed 1 --out "$WORK/m.json" >"$WORK/fit$i.json"
    "$PROBE" predict "$WORK/m.json" "$WORK/big.csv" >"$WORK/predict$i.json"
done
"$PROBE" predict "$WORK/m.json" "$WORK/holdout.csv" >"$WORK/holdout.json"
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 "$PY" bench/tools/pixel_forest_ref.py fit "$WORK" 1 >"$WORK/ref1.json"
"$PY" bench/tools/pixel_forest_ref.py fit "$WORK" -1 >"$WORK/refn.json"

"$PY" - "$WORK" <<'PY'
import json, statistics, sys
w = sys.argv[1]
fits = [json.load(open(f"{w}/fit{i}.json")) for i in range(1, 6)]
predicts = [json.load(open(f"{w}/predict{i}.json"))["seconds"] for i in range(1, 6)]
fit_s = statistics.median(f["seconds"] for f in fits)
predict_s = statistics.median(predicts)
nodes = sum(len(t["feature"]) for t in fits[0]["forest"]["trees"])
predicted = json.load(open(f"{w}/holdout.json"))["classes"]
truth = [int(l.split(",")[0]) for l in open(f"{w}/holdout.csv").read().splitlines()[1:]]
accuracy = sum(p == t for p, t in zip(predicted, truth)) / len(truth)
one, many = json.load(open(f"{w}/ref1.json")), json.load(open(f"{w}/refn.json"))
print(f"{'':22} {'fit s':>8} {'predict 1M s':>13} {'nodes':>8} {'holdout':>9}")
print(f"{'ours':22} {fit_s:8.3f} {predict_s:13.3f} {nodes:8d} {accuracy:9.4f}")
print(f"{'scikit-learn 1 thread':22} {one['fit_s']:8.3f} {one['predict_s']:13.3f} {one['nodes']:8d} {one['accuracy_mean']:9.4f}  (mean of random_state 1-5)")
print(f"{'scikit-learn all cores':22} {many['fit_s']:8.3f} {many['predict_s']:13.3f} {many['nodes']:8d} {many['accuracy_mean']:9.4f}")
print(f"ratios ours / scikit-learn (1 thread): fit {fit_s / one['fit_s']:.3f}, predict {predict_s / one['predict_s']:.3f}; "
      f"holdout difference {accuracy - one['accuracy_mean']:+.4f}")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
