#!/usr/bin/env bash
# The table-model jobs end to end on a real `vuo serve`, beside the same pipeline in Python with scikit-learn
# 1.2. One GeoJSON file, made by numpy with a fixed seed: 200,000 Points (the jobs' limit) whose properties are
# the table-model benchmark's columns (x0 .. x9, a label a to d, a number y), loaded into a source with
# "sources.add_features" in batches of 10,000. Then, in this one run:
# - "model.train" of linear, logistic (300 epochs), kmeans (k 8) and nearest (k 5) with validation_split 0.2,
#   each timed from the job's started_at to its finished_at, with the server's peak memory (VmHWM) after it;
# - "model.infer" of the source with each model (200,000 features into a new source), timed the same way;
# - "models.sandbox" with 100 examples on the nearest model, the median of 20 HTTP calls.
# The reference (bench/tools/model_jobs_ref.py, one thread) reads the same file with json.load, builds the
# numpy arrays, splits 80/20 and fits at equal settings (training: read + fit), and predicts every row and
# writes the answered features with json.dump (scoring: read + predict + write). Prints every time, the ratio
# ours / Python of each job (goal below 1; linear and logistic training at most 1.5), features per second and
# the peak memory.
# Usage: bench/model_jobs.sh [path to vuo]   (default build/release/vuo)
set -euo pipefail
cd "$(dirname "$0")/.."
VUO="${1:-build/release/vuo}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$VUO" curl; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
PYREF="$(pwd)/build/pyref/usr/lib/python3/dist-packages"
[ -d "$PYREF" ] && export PYTHONPATH="$PYREF${PYTHONPATH:+:$PYTHONPATH}"
"$PY" -c "import numpy, sklearn" 2>/dev/null || { echo "missing: python3-numpy, scikit-learn (bash scripts/setup)" >&2; exit 1; }
. bench/http_serve_lib.sh
trap stop_all EXIT
start_serve "$VUO"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

export U T SPID WORK PY
"$PY" - <<'PY'
import json, os, statistics, subprocess, sys, time, urllib.request
from datetime import datetime

sys.dont_write_bytecode = True
U, T, SPID, WORK, PY = (os.environ[k] for k in ("U", "T", "SPID", "WORK", "PY"))
PATH = os.path.join(WORK, "points.geojson")

import numpy as np
rng = np.random.default_rng(20261216)
n, p = 200_000, 10
centres = np.zeros((4, p))
for g in range(4):
    centres[g, g] = 3.0
group = rng.integers(0, 4, n)
x = centres[group] + rng.standard_normal((n, p))
x = x * np.linspace(0.5, 20, p) + np.linspace(-100, 100, p)
y = x @ np.linspace(-2, 3, p) + rng.normal(0, 5, n)
lon = rng.uniform(-10, 10, n)
lat = rng.uniform(-10, 10, n)
features = []
for i in range(n):
    # Four decimals keep a batch of 10,000 under the server's 4 MiB body limit.
    props = {f"x{j}": round(float(x[i, j]), 4) for j in range(p)}
    props["label"] = "abcd"[group[i]]
    props["y"] = round(float(y[i]), 4)
    features.append({"type": "Feature",
                     "geometry": {"type": "Point", "coordinates": [round(float(lon[i]), 5), round(float(lat[i]), 5)]},
                     "properties": props})
with open(PATH, "w") as f:
    json.dump({"type": "FeatureCollection", "features": features}, f)

def call(method, path, body=None):
    data = None if body is None else json.dumps(body, separators=(",", ":")).encode()
    req = urllib.request.Request(U + path, method=method, data=data,
                                 headers={"Authorization": "Bearer " + T, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return json.loads(r.read())

def peak_kb():
    for line in open(f"/proc/{SPID}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])

def seconds(job):
    parse = lambda t: datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ")
    return (parse(job["finished_at"]) - parse(job["started_at"])).total_seconds()

def wait(job):
    while True:
        job = call("GET", "/api/v1/jobs/" + job["id"])
        if job["status"] in ("succeeded", "failed", "cancelled"):
            if job["status"] != "succeeded": sys.exit(f"{job['title']}: {job.get('error')}")
            return job
        time.sleep(0.05)

source = call("POST", "/api/v1/sources", {"name": "Pts"})["id"]
for start in range(0, n, 10_000):
    call("POST", "/api/v1/commands/sources.add_features", {"source": source, "features": features[start:start + 10_000]})
del features
columns = [f"x{j}" for j in range(p)]
models = {
    "linear": {"architecture": "linear", "features": columns, "target": "y"},
    "logistic": {"architecture": "logistic", "features": columns, "target": "label", "params": {"epochs": 300}},
    "kmeans": {"architecture": "kmeans", "features": columns, "params": {"k": 8}},
    "nearest": {"architecture": "nearest", "features": columns, "target": "label", "params": {"k": 5}},
}
ours = {}
for name, body in models.items():
    model = call("POST", "/api/v1/models", dict(body, name=name))["id"]
    train = wait(call("POST", f"/api/v1/models/{model}/actions/train", {"source": source, "validation_split": 0.2}))
    train_kb = peak_kb()
    infer = wait(call("POST", f"/api/v1/models/{model}/actions/infer", {"source": source}))
    ours[name] = {"model": model, "train": seconds(train), "train_kb": train_kb, "infer": seconds(infer),
                  "infer_kb": peak_kb(), "scored": infer["result"]["scored"]}

examples = [{c: round(float(v), 4) for c, v in zip(columns, x[i])} for i in range(100)]
sandbox = []
for _ in range(20):
    start = time.perf_counter()
    answer = call("POST", "/api/v1/commands/models.sandbox", {"model": ours["nearest"]["model"], "inputs": examples})
    sandbox.append(time.perf_counter() - start)
    assert len(answer["predictions"]) == 100

env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
ref = json.loads(subprocess.run([PY, "bench/tools/model_jobs_ref.py", PATH, os.path.join(WORK, "out.geojson")],
                                check=True, capture_output=True, text=True, env=env).stdout)
import sklearn
print(f"scikit-learn {sklearn.__version__}, numpy {np.__version__}; {n} features")
print(f"{'':9} {'train s':>8} {'python':>8} {'ratio':>6} {'feat/s':>9} {'infer s':>8} {'python':>8} {'ratio':>6} "
      f"{'feat/s':>9} {'peak kB':>9}")
for name, o in ours.items():
    r = ref[name]
    tr, inf = ref["read_s"] + r["fit_s"], ref["read_s"] + r["predict_s"] + r["write_s"]
    print(f"{name:9} {o['train']:8.2f} {tr:8.2f} {o['train'] / tr:6.2f} {n / o['train']:9.0f} {o['infer']:8.2f} "
          f"{inf:8.2f} {o['infer'] / inf:6.2f} {n / o['infer']:9.0f} {max(o['train_kb'], o['infer_kb']):9d}")
print(f"python read {ref['read_s']:.2f} s, peak {ref['peak_kb']} kB; "
      f"sandbox (100 examples, nearest) median {statistics.median(sandbox) * 1000:.1f} ms of 20 (goal below 50)")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
