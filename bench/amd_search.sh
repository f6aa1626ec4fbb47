#!/usr/bin/env bash
# Auto model search beside scikit-learn 1.2's grid search, on tables made here by numpy with the seed 7: N rows
# of 10 decimal columns, a three-class label (the arg-max of three fixed linear scores plus Gaussian noise) and
# a number (a fixed linear score plus noise), for N = 5,000 and 100,000.
# - ours: vuo_bench --benchmark_filter=AmdSearch, the "amd.run" job on the kit from claim to finish
#   (classification budget 6: six logistic settings and k 3, 5, 9, 15; regression budget 8: the eight l2
#   strengths), median of 3;
# - reference: bench/tools/amd_search_ref.py, GridSearchCV over StandardScaler and the same models, holding
#   back exactly our rows, refit=True, n_jobs=1, median of 3.
# Both sides one thread, processor seconds (the machine is shared). Prints per N and task the best holdout
# score of each side, the seconds of each and the ratio ours / reference (goals: our best at least the
# reference's minus 0.005, time ratio at most 1), and for regression the largest r2 difference per candidate.
# Then a picture run of budget 6 (seven candidates) over a 2000 x 2000 four-band u16 picture (python3-gdal,
# three kinds of ground in 100-pixel blocks with noise) and 40 labelled rectangles of the three classes: the
# seconds of the whole run and of each candidate, and each candidate's accuracy (reported only).
# Usage: bench/amd_search.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
PYREF="$(pwd)/build/pyref/usr/lib/python3/dist-packages"
[ -d "$PYREF" ] || PYREF="${VUO_PYREF:-/work/main/build/pyref/usr/lib/python3/dist-packages}"
[ -d "$PYREF" ] && export PYTHONPATH="$PYREF${PYTHONPATH:+:$PYTHONPATH}"
"$PY" -c "import numpy, sklearn; from osgeo import gdal" 2>/dev/null || { echo "missing: python3-numpy, python3-gdal, scikit-learn (bash scripts/setup)" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/amd-search-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"

"$PY" - "$WORK" <<'PY'
import sys, numpy as np
for n in (5000, 100000):
    rng = np.random.default_rng(7)
    x = rng.standard_normal((n, 10)) * np.linspace(0.5, 5, 10) + np.linspace(-3, 3, 10)
    w = np.array([[1, -1, 0.5, 0, 0.2, 0, 0, 0.3, 0, 0], [0, 1, -1, 0.5, 0, 0.2, 0, 0, 0.3, 0],
                  [-0.5, 0, 1, -1, 0, 0, 0.2, 0, 0, 0.3]])
    scores = x @ w.T + rng.normal(0, 1.0, (n, 3))
    label = scores.argmax(axis=1)
    y = x @ np.linspace(-2, 3, 10) + rng.normal(0, 2.0, n)
    with open(f"{sys.argv[1]}/table_{n}.csv", "w") as f:
        f.write(",".join([f"x{i}" for i in range(10)] + ["label", "y"]) + "\n")
        for row, g, t in zip(x, label, y):
            f.write(",".join(repr(float(v)) for v in row) + f",{'abc'[g]},{float(t)!r}\n")
PY

"$PY" - "$WORK" <<'PY'
import json, sys
import numpy as np
from osgeo import gdal, osr
folder, size, block, pixel, west, north = sys.argv[1], 2000, 100, 10.0, 400000.0, 5600000.0
levels = np.array([[300, 400, 300, 200], [200, 500, 300, 3000], [1500, 1600, 1700, 2200]], dtype=np.float64)
names = ["water", "forest", "sand"]
block_class = lambda bx, by: (bx * 7 + by * 13 + (bx * by) % 5) % 3
rng = np.random.default_rng(7)
ds = gdal.GetDriverByName("GTiff").Create(f"{folder}/picture.tif", size, size, 4, gdal.GDT_UInt16,
                                          ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "INTERLEAVE=PIXEL"])
ds.SetGeoTransform((west, pixel, 0, north, 0, -pixel))
srs = osr.SpatialReference(); srs.ImportFromEPSG(32633)
ds.SetProjection(srs.ExportToWkt())
classes = block_class((np.arange(size) // block)[None, :], (np.arange(size) // block)[:, None])
for b in range(4):
    # Wide noise, so that the classes overlap and accuracy is below 1.
    values = levels[classes, b] + rng.normal(0, 400, size=classes.shape)
    ds.GetRasterBand(b + 1).WriteArray(np.clip(values, 1, 65535).astype(np.uint16))
ds = None
lonlat = osr.SpatialReference(); lonlat.ImportFromEPSG(4326); lonlat.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
to_lonlat = osr.CoordinateTransformation(srs, lonlat)
features = []
while len(features) < 40:
    want = len(features) % 3
    bx, by = (int(v) for v in rng.integers(0, size // block, size=2))
    if block_class(bx, by) != want:
        continue
    w, h = (int(v) for v in rng.integers(10, 40, size=2))
    x0, y0 = bx * block + int(rng.integers(2, block - w - 2)), by * block + int(rng.integers(2, block - h - 2))
    ring = []
    for cx, cy in [(x0, y0), (x0 + w, y0), (x0 + w, y0 + h), (x0, y0 + h), (x0, y0)]:
        lon, lat, _ = to_lonlat.TransformPoint(west + cx * pixel + 0.25 * pixel, north - cy * pixel - 0.25 * pixel)
        ring.append([lon, lat])
    features.append({"type": "Feature", "properties": {"class": names[want]},
                     "geometry": {"type": "Polygon", "coordinates": [ring]}})
json.dump({"type": "FeatureCollection", "features": features}, open(f"{folder}/shapes.json", "w"))
PY

VUO_AMD_SEARCH_DIR="$WORK" "$BENCH" --benchmark_filter=AmdSearch --benchmark_format=json >"$WORK/ours.json" 2>/dev/null
for n in 5000 100000; do
    for task in classification regression; do
        OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 \
            "$PY" bench/tools/amd_search_ref.py "$WORK/table_$n.csv" "$task" >"$WORK/ref_${task}_$n.json"
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

"$PY" - "$WORK" <<'PY'
import json, sys
work = sys.argv[1]
ours = {}
for b in json.load(open(f"{work}/ours.json"))["benchmarks"]:
    ours[b["name"].split("/")[0]] = b
names = {("classification", 5000): "BM_AmdSearchClassification5k", ("classification", 100000): "BM_AmdSearchClassification100k",
         ("regression", 5000): "BM_AmdSearchRegression5k", ("regression", 100000): "BM_AmdSearchRegression100k"}
print(f"{'task':15} {'rows':>7} {'ours best':>10} {'ref best':>10} {'ours s':>8} {'ref s':>8} {'ratio':>6}  goals")
for (task, n), name in names.items():
    o, r = ours[name], json.load(open(f"{work}/ref_{task}_{n}.json"))
    ratio = o["seconds"] / r["seconds"]
    score_ok = o["best"] >= r["best"] - 0.005
    line = (f"{task:15} {n:>7} {o['best']:>10.4f} {r['best']:>10.4f} {o['seconds']:>8.3f} {r['seconds']:>8.3f} "
            f"{ratio:>6.2f}  score {'met' if score_ok else 'NOT met'}, time {'met' if ratio <= 1 else 'NOT met'}")
    if task == "regression":
        trials = json.load(open(f"{work}/ours_{task}_{n}.json"))
        mine = {t["params"]["l2"]: t["score"] for t in trials}
        alphas = [0.0, 0.01, 0.1, 1.0, 10.0, 100.0, 1000.0, 10000.0]
        line += f", largest r2 difference per candidate {max(abs(mine[a] - s) for a, s in zip(alphas, r['scores'])):.2e}"
    print(line)
PY
"$PY" - "$WORK" <<'PY'
import json, sys
work = sys.argv[1]
run = next(b for b in json.load(open(f"{work}/ours.json"))["benchmarks"] if b["name"].startswith("BM_AmdSearchPicture"))
trials = json.load(open(f"{work}/ours_picture.json"))
print(f"picture run (2000 x 2000 x 4 u16, 40 shapes, budget 6): {len(trials)} candidates, whole run {run['seconds']:.2f} s "
      f"(median of 3), {run['seconds'] / len(trials):.2f} s per candidate; best accuracy {run['best']:.4f}")
for t in trials:
    print(f"  {json.dumps(t['params'], sort_keys=True):60} {t['seconds']:7.3f} s  accuracy {t['metrics']['accuracy']:.4f}")
PY
