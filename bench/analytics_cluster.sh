#!/usr/bin/env bash
# Clusters, change by place and the optimizer beside scikit-learn 1.2 on the same points, made once by numpy
# from a fixed seed: 200,000 points in 50 Gaussian blobs over 5 x 5 degrees at latitude 45, and two versions
# of 100,000 points a few metres apart.
# - DBSCAN, eps_km 0.5 and 2, min_points 4: the clustering step (vuo_bench BM_ClustersDbscan: grid, neighbour
#   queries, labels) and the job end to end (`vuo --local job <id> --wait`) beside
#   sklearn.cluster.DBSCAN(eps=eps_km / 6371.0088, min_samples=4, metric="haversine", algorithm="ball_tree").
#   First checks that both give the same number of clusters, the same noise count and the same core points.
# - change by place, match_km 0.025: match_by_place (BM_ClustersChangeByPlace) and the job end to end beside
#   BallTree.query_radius over the same points (a lower bound of the neighbour search; reported, no goal).
# - the optimizer: 500 random tries of compute.evaluate_expression with "-(x-3)^2" (BM_ClustersOptimizerJob)
#   and the per-try overhead of execute_command (BM_ClustersTryThroughCommand - BM_ClustersTryDirect).
# Prints medians of three in seconds, the ratios ours / theirs and peak RSS (kB); "job run" is the median of
# the jobs' own start-to-end times (information; the goals use "ours end").
# Usage: bench/analytics_cluster.sh [path to vuo_bench] [path to vuo]   (default build/release/...)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
VUO="${2:-build/release/vuo}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH" "$VUO" /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
# scripts/setup unpacks scikit-learn where Debian's own package cannot be installed beside Boost 1.81.
PYREF="$(pwd)/build/pyref/usr/lib/python3/dist-packages"
[ -d "$PYREF" ] && export PYTHONPATH="$PYREF${PYTHONPATH:+:$PYTHONPATH}"
"$PY" -c "import numpy, sklearn" 2>/dev/null || { echo "missing: python3-numpy, scikit-learn (bash scripts/setup)" >&2; exit 1; }
WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/analytics-cluster-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
"$PY" bench/analytics_cluster_reference.py make "$WORK"

VUO_CLUSTER_DIR="$WORK" "$BENCH" --benchmark_filter=Clusters --benchmark_format=json >"$WORK/bench.json"

export VUO_ADMIN_PASSWORD=analytics-bench-password WORK VUO PY
"$VUO" --data "$WORK/data" init >/dev/null
"$PY" - <<'PY'
import json, os, statistics, subprocess, sys

sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
sys.path.insert(0, "bench")
from vuo_local import Local, run_seconds, timed

work, vuo, py = os.environ["WORK"], os.environ["VUO"], os.environ["PY"]
local = Local(vuo, os.path.join(work, "data"), work)
source = local.source

def job(kind, payload):
    seconds, rss, done = local.job(kind, payload)
    if done["status"] != "succeeded": sys.exit(f"{kind}: {done}")
    return seconds, rss, done["result"], run_seconds(done)

bench = json.load(open(os.path.join(work, "bench.json")))["benchmarks"]
def ours(name, field="real_time", scale=1000.0):
    for b in bench:
        if b["run_name"] == name and b.get("aggregate_name") == "median":
            return b[field] / scale
    sys.exit(f"{name}: no median in the vuo_bench output")

blobs = source("Blobs", "blobs.geojson")
before, after = source("Before", "before.geojson"), source("After", "after.geojson")
rows = []
for metres in (500, 2000):
    eps = metres / 1000.0
    theirs = [timed([py, "bench/analytics_cluster_reference.py", "dbscan", work, str(eps)]) for _ in range(3)]
    ref = json.loads(theirs[-1][2])
    ends = [job("analytics.cluster", {"source": blobs, "eps_km": eps, "min_points": 4}) for _ in range(3)]
    result = ends[-1][2]
    core = json.load(open(os.path.join(work, f"core-{metres}.json")))
    bench_clusters = ours(f"BM_ClustersDbscan/{metres}/iterations:1/repeats:3/real_time", "clusters", 1.0)
    # Both sides must agree before their times mean anything.
    if (result["clusters"], result["noise"]) != (ref["clusters"], ref["noise"]) or bench_clusters != ref["clusters"]:
        sys.exit(f"eps {eps}: ours {result['clusters']} clusters, {result['noise']} noise; "
                 f"scikit-learn {ref['clusters']}, {ref['noise']}")
    if core != ref["core"]: sys.exit(f"eps {eps}: core points differ ({len(core)} beside {len(ref['core'])})")
    step = ours(f"BM_ClustersDbscan/{metres}/iterations:1/repeats:3/real_time")
    fit = statistics.median(json.loads(t[2])["seconds"] for t in theirs)
    end = statistics.median(e[0] for e in ends)
    whole = statistics.median(t[0] for t in theirs)
    rows.append((f"dbscan eps {eps}", step, fit, end, whole, max(e[1] for e in ends), max(t[1] for t in theirs),
                 statistics.median(e[3] for e in ends)))
    print(f"eps {eps}: {ref['clusters']} clusters, {ref['noise']} noise, {len(core)} core points on both sides")

theirs = [timed([py, "bench/analytics_cluster_reference.py", "radius", work, "0.025"]) for _ in range(3)]
ends = [job("analytics.change", {"before": before, "after": after, "match_km": 0.025}) for _ in range(3)]
match = ours("BM_ClustersChangeByPlace/iterations:1/repeats:3/real_time")
query = statistics.median(json.loads(t[2])["seconds"] for t in theirs)
rows.append(("change by place", match, query, statistics.median(e[0] for e in ends),
             statistics.median(t[0] for t in theirs), max(e[1] for e in ends), max(t[1] for t in theirs),
             statistics.median(e[3] for e in ends)))
print(f"change by place: {ends[-1][2]['unchanged']} pairs; query_radius found {json.loads(theirs[-1][2])['pairs']} candidates")

import sklearn, numpy
print(f"scikit-learn {sklearn.__version__}, numpy {numpy.__version__}")
print(f"{'case':16} {'ours step':>10} {'sklearn':>10} {'ratio':>7} {'ours end':>10} {'ref end':>10} {'ratio':>7} "
      f"{'ours kB':>9} {'ref kB':>9} {'job run':>8}")
for name, o, t, oe, te, orss, trss, run_s in rows:
    print(f"{name:16} {o:10.3f} {t:10.3f} {o / t:7.2f} {oe:10.3f} {te:10.3f} {oe / te:7.2f} {orss:9d} {trss:9d} "
          f"{run_s:8.3f}")
job_s = ours("BM_ClustersOptimizerJob/iterations:1/repeats:3/real_time")
through = ours("BM_ClustersTryThroughCommand/repeats:3/real_time", scale=1.0)
direct = ours("BM_ClustersTryDirect/repeats:3/real_time", scale=1.0)
print(f"optimizer: 500 tries in {job_s:.3f} s = {500 / job_s:.0f} tries/s; one try {through:.2f} us through "
      f"execute_command, {direct:.2f} us direct, overhead {through - direct:.2f} us")
PY
