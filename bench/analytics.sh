#!/usr/bin/env bash
# The analysis jobs beside GDAL 3.6 (OGR Memory layers with GEOS) and numpy on the same inputs, made once by
# numpy from a fixed seed: 200,000 points over 10 x 10 degrees with "value" and one of 1,000 groups "g",
# 1,000 square zones of 8 vertices (a 40 x 25 grid over the same area) with the first 199,000 of those points
# (zones and points together stay within the input limit of 200,000), and 200,000 points over 3 x 3 degrees
# with a weight "w" for the density grid with 1 km cells.
# - zonal statistics, value_field and all statistics: the job on the kit's engine (vuo_bench
#   BM_AnalyticsZonalJob) beside the OGR loop (spatial filter, Within, numpy figures), and the job end to end
#   through `vuo --local job <id> --wait` beside the whole script (read the GeoJSON, the loop, a GeoPackage);
# - density, counting and weighted: count_density_cells + density_cell_features (BM_AnalyticsDensity*) beside
#   numpy.histogram2d on the same edges, and the job end to end beside histogram2d plus the cells written by
#   OGR to a GeoPackage;
# - summary in 1,000 groups with all statistics (BM_AnalyticsSummaryJob and end to end) beside numpy.unique
#   with return_inverse and a sort per group (reported, no goal).
# First checks that both sides give the same count per zone and the same occupied cells with their counts.
# Prints medians of three in seconds, the ratios ours / theirs and peak RSS (kB), and the density counting
# alone (BM_AnalyticsDensityCountingOnly) beside histogram2d, to show what building the cells' features adds.
# "job run" is the median of the jobs' own start-to-end times (information; the goals use "ours end").
# Usage: bench/analytics.sh [path to vuo_bench] [path to vuo]   (default build/release/...)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
VUO="${2:-build/release/vuo}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH" "$VUO" /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
"$PY" -c "import numpy; from osgeo import ogr" 2>/dev/null || { echo "missing: python3-numpy, python3-gdal" >&2; exit 1; }
WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/analytics-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
"$PY" bench/analytics_reference.py make "$WORK"

VUO_ANALYTICS_DIR="$WORK" "$BENCH" --benchmark_filter=Analytics --benchmark_format=json >"$WORK/bench.json"

export VUO_ADMIN_PASSWORD=analytics-bench-password WORK VUO PY
"$VUO" --data "$WORK/data" init >/dev/null
"$PY" - <<'PY'
import json, os, statistics, subprocess, sys

sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
sys.path.insert(0, "bench")
from vuo_local import Local, run_seconds, timed

work, vuo, py = os.environ["WORK"], os.environ["VUO"], os.environ["PY"]
local = Local(vuo, os.path.join(work, "data"), work)
run, source, job = local.run, local.source, local.job

points, zones, dense = source("Points", "points.geojson"), source("Zones", "zones.geojson"), source("Dense", "dense.geojson")
zonal_points = source("Zonal points", "zonal_points.geojson")

def features(s):
    out, offset = [], 0
    while True:
        page = run("run", "sources.features", "--json-args", json.dumps({"source": s, "limit": 20000, "offset": offset}))["features"]
        if not page: return out
        out += page
        offset += len(page)

bench = json.load(open(os.path.join(work, "bench.json")))["benchmarks"]
def ours_loop(name):
    for b in bench:
        if b["run_name"].split("/")[0] == name and b.get("aggregate_name") == "median":
            return b["real_time"] / 1000.0  # milliseconds in the output
    sys.exit(f"{name}: no median in the vuo_bench output")

cases = {
    "zonal": ("analytics.zonal", {"zones": zones, "points": zonal_points, "value_field": "value"}, "BM_AnalyticsZonalJob"),
    "density": ("analytics.density", {"source": dense, "cell_km": 1.0}, "BM_AnalyticsDensityCount"),
    "density_weighted": ("analytics.density", {"source": dense, "cell_km": 1.0, "weight_field": "w"},
                         "BM_AnalyticsDensityWeighted"),
    "summary": ("analytics.summary", {"source": points, "field": "value", "group_by": "g"}, "BM_AnalyticsSummaryJob"),
}
rows = []
for mode, (kind, payload, bench_name) in cases.items():
    ours = [job(kind, payload) for _ in range(3)]
    theirs = [timed([py, "bench/analytics_reference.py", mode, work]) for _ in range(3)]
    last = ours[-1][2]
    if last["status"] != "succeeded": sys.exit(f"{mode}: {last}")
    ref = json.load(open(os.path.join(work, mode + "_ref.json")))
    # Both sides must agree before their times mean anything.
    if mode == "zonal":
        counts = [f["properties"]["count"] for f in features(last["result"]["source"])]
        if counts != ref["counts"]: sys.exit(f"zonal counts differ in {sum(a != b for a, b in zip(counts, ref['counts']))} zones")
    if mode.startswith("density"):
        key = "value" if mode == "density_weighted" else "count"
        cells = features(last["result"]["source"])
        mine = [round(f["properties"][key], 6) for f in cells]
        if len(cells) != len(ref["cells"]) or mine != [round(c[2], 6) for c in ref["cells"]]:
            sys.exit(f"{mode}: {len(cells)} cells beside {len(ref['cells'])}, or different totals")
    ref_loops = [json.loads(t[2])["loop"] for t in theirs]
    o_end, t_end = statistics.median(o[0] for o in ours), statistics.median(t[0] for t in theirs)
    o_loop, t_loop = ours_loop(bench_name), statistics.median(ref_loops)
    rows.append((mode, o_loop, t_loop, o_end, t_end, max(o[1] for o in ours), max(t[1] for t in theirs),
                 statistics.median(run_seconds(o[2]) for o in ours)))

print(f"GDAL {subprocess.run([py, '-c', 'from osgeo import gdal; print(gdal.__version__)'], capture_output=True, text=True).stdout.strip()}, "
      f"numpy {subprocess.run([py, '-c', 'import numpy; print(numpy.__version__)'], capture_output=True, text=True).stdout.strip()}")
print(f"{'case':18} {'ours loop':>10} {'ref loop':>10} {'ratio':>7} {'ours end':>10} {'ref end':>10} {'ratio':>7} "
      f"{'ours kB':>9} {'ref kB':>9} {'job run':>8}")
for mode, ol, tl, oe, te, orss, trss, run_s in rows:
    print(f"{mode:18} {ol:10.3f} {tl:10.3f} {ol / tl:7.2f} {oe:10.3f} {te:10.3f} {oe / te:7.2f} {orss:9d} {trss:9d} "
          f"{run_s:8.3f}")
counting = ours_loop("BM_AnalyticsDensityCountingOnly")
print(f"density counting alone (no cell features): {counting:.4f} s, {counting / rows[1][2]:.2f} of numpy.histogram2d")
PY
