#!/usr/bin/env bash
# Picture classification beside scikit-learn 1.2 and GDAL on one picture made by numpy with a fixed seed: a
# 10,000 x 10,000 four-band u16 EPSG:32633 picture in 256 x 256 tiles, uncompressed, and 300 labelled rectangles
# of 6 classes (bench/tools/pixel_classify_ref.py), loaded into a fresh data folder.
# - ours: the job "pixel.train" (50 trees, depth 12, indices ["ndvi"]) and then "pixel.classify" of the whole
#   picture with vectorize false, each from the job's started_at to its finished_at, median of 3, with the peak
#   RSS of the `job --wait` process; and vuo_bench BM_PixelClassifyWindow (classify_window on the kit for the
#   same picture and model) on 1 thread and on every processor, in megapixels per second;
# - the reference: RandomForestClassifier(n_estimators=50, max_depth=12, max_features="sqrt", max_samples=5000,
#   min_samples_split=4, random_state=1) fitted on the rows our draw used (vuo_pixel_probe samples --rows), then
#   a python3-gdal loop over strips of 256 rows (ReadAsArray, the ndvi column, predict with n_jobs 1 and then all
#   processors, the u8 class strip written uncompressed with NoData 0) and gdaladdo -r nearest with the halvings.
# Prints seconds, megapixels per second, peak RSS, both forests' node counts and ours / reference at 1 thread and
# at all threads (goal below 1 at both). PIXEL_CLASSIFY_SIZE makes a smaller picture for a quick try.
# Usage: bench/pixel_classify.sh [build folder]   (default build/release: vuo, vuo_bench, vuo_pixel_probe)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
VUO="$BUILD/vuo" BENCH="$BUILD/vuo_bench" PROBE="$BUILD/vuo_pixel_probe"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$VUO" "$BENCH" "$PROBE" /usr/bin/time gdaladdo; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup; cmake --build $BUILD --target vuo vuo_bench vuo_pixel_probe)" >&2; exit 1; }
done
PYREF="$(pwd)/build/pyref/usr/lib/python3/dist-packages"
[ -d "$PYREF" ] && export PYTHONPATH="$PYREF${PYTHONPATH:+:$PYTHONPATH}"
"$PY" -c "import numpy, sklearn; from osgeo import gdal" 2>/dev/null || { echo "missing: python3-numpy, python3-gdal, scikit-learn (bash scripts/setup)" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/pixel-classify-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
"$PY" bench/tools/pixel_classify_ref.py data "$WORK"

export VUO_ADMIN_PASSWORD=pixel-classify-bench-password VUO_MAX_UPLOAD_MB=4096 VUO_BILLING=0 WORK VUO PY PROBE
"$VUO" --data "$WORK/data" init >/dev/null
"$PY" - <<'PY'
import json, os, sqlite3, statistics, subprocess, sys
sys.dont_write_bytecode = True
sys.path.insert(0, "bench")
from vuo_local import Local, timed
from datetime import datetime

work, vuo = os.environ["WORK"], os.environ["VUO"]
local = Local(vuo, f"{work}/data", work)
picture = local.run("upload", f"{work}/picture.tif")["id"]
labels = local.source("Labels", "shapes.json")
settings = {"trees": 50, "max_depth": 12, "indices": ["ndvi"], "band_names": {"nir": 4, "red": 3}}
model = local.run("create", "models", "--json", json.dumps({"name": "Bench", "architecture": "pixel_classifier",
                                                              "params": settings}))["id"]

def span(job):
    t = lambda k: datetime.fromisoformat(job[k].replace("Z", "+00:00"))
    return (t("finished_at") - t("started_at")).total_seconds()

def runs(kind, payload):
    out = []
    for _ in range(3):
        _, rss, job = local.job(kind, payload)
        if job.get("status") != "succeeded": sys.exit(f"{kind}: {job.get('error')}")
        out.append((span(job), rss, job))
    return out

train = runs("pixel.train", {"model": model, "source": labels, "picture": picture})
classify = runs("pixel.classify", {"model": model, "picture": picture, "vectorize": False})
db = sqlite3.connect(f"{work}/data/vuo.db")
artifact = db.execute("SELECT json_extract(data, '$.artifact') FROM docs WHERE id = ?", (model,)).fetchone()[0]
open(f"{work}/model.json", "w").write(artifact)
nodes = sum(len(t["feature"]) for t in json.loads(artifact)["forest"]["trees"])
subprocess.run([os.environ["PROBE"], "samples", f"{work}/picture.tif", f"{work}/shapes.json", json.dumps(settings), "1",
                "--rows", f"{work}/rows.csv"], check=True, capture_output=True)
json.dump({"train_s": statistics.median(r[0] for r in train), "train_rss": max(r[1] for r in train),
           "classify_s": statistics.median(r[0] for r in classify), "classify_rss": max(r[1] for r in classify),
           "pixels": classify[0][2]["result"]["width"] * classify[0][2]["result"]["height"], "nodes": nodes},
          open(f"{work}/ours.json", "w"))
PY
VUO_PIXEL_CLASSIFY_DIR="$WORK" "$BENCH" --benchmark_filter=PixelClassify --benchmark_format=json >"$WORK/bench.json"
"$PY" bench/tools/pixel_classify_ref.py fit "$WORK" >"$WORK/fit.json"
/usr/bin/time -f %M -o "$WORK/rss1" "$PY" bench/tools/pixel_classify_ref.py classify "$WORK" 1 >"$WORK/ref1.json"
/usr/bin/time -f %M -o "$WORK/rssn" "$PY" bench/tools/pixel_classify_ref.py classify "$WORK" -1 >"$WORK/refn.json"

"$PY" - "$WORK" <<'PY'
import json, sys
w = sys.argv[1]
ours = json.load(open(f"{w}/ours.json"))
marks = {b["run_name"].split("/")[1]: b for b in json.load(open(f"{w}/bench.json"))["benchmarks"]
         if b.get("run_type") != "aggregate"}
fit = json.load(open(f"{w}/fit.json"))
ref1, refn = json.load(open(f"{w}/ref1.json"))["seconds"], json.load(open(f"{w}/refn.json"))["seconds"]
rss1, rssn = (int(open(f"{w}/{n}").read().split()[-1]) for n in ("rss1", "rssn"))
mp = ours["pixels"] / 1e6
one, every = marks["1"], marks["0"]
print(f"picture {mp:.0f} megapixels; forest nodes: ours {ours['nodes']}, scikit-learn {fit['nodes']}")
print(f"ours pixel.train job          {ours['train_s']:8.2f} s   peak RSS {ours['train_rss']} kB")
print(f"ours pixel.classify job       {ours['classify_s']:8.2f} s   {mp / ours['classify_s']:7.2f} MP/s   peak RSS {ours['classify_rss']} kB")
print(f"scikit-learn fit              {fit['fit_s']:8.2f} s")
print(f"ours classify_window 1 thread {one['real_time']:8.2f} s   {one['megapixels_per_s']:7.2f} MP/s")
print(f"ours classify_window {int(every['threads']):2d} thr.  {every['real_time']:8.2f} s   {every['megapixels_per_s']:7.2f} MP/s")
print(f"reference 1 job               {ref1:8.2f} s   {mp / ref1:7.2f} MP/s   peak RSS {rss1} kB")
print(f"reference all jobs            {refn:8.2f} s   {mp / refn:7.2f} MP/s   peak RSS {rssn} kB")
print(f"ratios ours / reference: 1 thread {one['real_time'] / ref1:.3f}, all threads {every['real_time'] / refn:.3f}, "
      f"job at all threads {ours['classify_s'] / refn:.3f}")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
