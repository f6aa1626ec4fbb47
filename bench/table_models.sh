#!/usr/bin/env bash
# Our table models beside scikit-learn 1.2 on one CSV made here by numpy with a fixed seed: 200,000 rows of 10
# number columns drawn as four overlapping Gaussian groups labelled a to d, and y, a fixed linear combination
# of the columns with noise. The first 160,000 rows train, the last 40,000 are the holdout of both sides.
# - ours: vuo_bench --benchmark_filter=TableModels (training table, fit_model with test share 0, the holdout
#   predicted as a batch, and again as one predict_fitted answer a row);
# - scikit-learn at equal settings (bench/tools/table_models_ref.py), with one thread for the ratios and again
#   with the default threads for the record.
# Times are processor seconds of one thread (the machine is shared), except the default-threads reference,
# timed by the wall clock. Prints per algorithm the fit seconds, prediction rows per second, the ratios ours / scikit-learn of both
# times (goal below 1) and the holdout figure of each side (r2, accuracy, or k-means holdout inertia as the
# median over seeds 1 to 5; goal equal or better, inertia at most 1.01 times).
# Usage: bench/table_models.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
# scripts/setup unpacks scikit-learn where Debian's own package cannot be installed beside Boost 1.81.
PYREF="$(pwd)/build/pyref/usr/lib/python3/dist-packages"
[ -d "$PYREF" ] && export PYTHONPATH="$PYREF${PYTHONPATH:+:$PYTHONPATH}"
"$PY" -c "import numpy, sklearn" 2>/dev/null || { echo "missing: python3-numpy, scikit-learn (bash scripts/setup)" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/table-models-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"

"$PY" - "$WORK/table.csv" <<'PY'
import sys, numpy as np
rng = np.random.default_rng(20261216)
n, p = 200_000, 10
centres = np.zeros((4, p))
for g in range(4):
    centres[g, g] = 3.0  # pairwise 4.24 apart: groups overlap, so accuracy lands near 0.95
group = rng.integers(0, 4, n)
x = centres[group] + rng.standard_normal((n, p))
# Columns of different scales and offsets, so that standardising matters.
x = x * np.linspace(0.5, 20, p) + np.linspace(-100, 100, p)
beta = np.linspace(-2, 3, p)
y = x @ beta + rng.normal(0, 5, n)
with open(sys.argv[1], "w") as f:
    f.write(",".join([f"x{i}" for i in range(p)] + ["label", "y"]) + "\n")
    for row, g, t in zip(x, group, y):
        f.write(",".join(repr(float(v)) for v in row) + f",{'abcd'[g]},{float(t)!r}\n")
PY

VUO_TABLE_MODELS_CSV="$WORK/table.csv" "$BENCH" --benchmark_filter=TableModels --benchmark_format=json \
    >"$WORK/ours.json" 2>/dev/null
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 "$PY" bench/tools/table_models_ref.py "$WORK/table.csv" \
    >"$WORK/ref1.json"
env -u OMP_NUM_THREADS -u OPENBLAS_NUM_THREADS "$PY" bench/tools/table_models_ref.py "$WORK/table.csv" wall \
    >"$WORK/refn.json"

"$PY" - "$WORK/ours.json" "$WORK/ref1.json" "$WORK/refn.json" <<'PY'
import json, sys
ours = {b["name"].split("/")[0].removeprefix("BM_TableModels").lower(): b for b in json.load(open(sys.argv[1]))["benchmarks"]}
one, many = json.load(open(sys.argv[2])), json.load(open(sys.argv[3]))
figure = {"linear": "r2", "logistic": "accuracy", "kmeans": "inertia", "nearest": "accuracy"}
holdout = 40_000
print(f"{'':9} {'':14} {'fit s':>9} {'rows/s':>12} {'holdout':>20}")
for name in ("linear", "logistic", "kmeans", "nearest"):
    o = ours[name]
    print(f"{name:9} {'ours':14} {o['fit_s']:9.3f} {o['predict_rows_per_s']:12.0f} {figure[name] + ' ' + repr(o['holdout']):>20}"
          f"   (table {o['build_s']:.3f} s; fit_model's scoring of its own rows {o['self_score_s']:.3f} s)")
    for label, ref in (("sklearn 1 thr", one[name]), ("sklearn all/wall", many[name])):
        print(f"{'':9} {label:14} {ref['fit_s']:9.3f} {holdout / ref['predict_s']:12.0f} {repr(ref['holdout']):>20}")
    r = one[name]
    own_fit = o["fit_s"] - o["self_score_s"]
    print(f"{'':9} ratios ours / sklearn (1 thread): fit {o['fit_s'] / r['fit_s']:.2f} "
          f"(without its own scoring {own_fit / r['fit_s']:.2f}), prediction {o['predict_s'] / r['predict_s']:.2f} "
          f"(one predict_fitted answer a row: {holdout / o['answer_s']:.0f} rows/s, {o['answer_s'] / r['predict_s']:.2f}); "
          f"holdout ours / sklearn {o['holdout'] / r['holdout']:.6f}")
if "iterations" in one["logistic"]:
    print(f"sklearn logistic iterations per class: {one['logistic']['iterations']} (ours: 300 epochs each)")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
