#!/usr/bin/env bash
# The geometry kernel beside shapely (GEOS; 1.8 on Debian 12, 2.0 where installed) on the same fixture files, built once with a fixed seed:
# a 100,000-position star-shaped ring with 10,000 query points, two 100,000-position lines that do not meet
# and two that cross once near their ends, a 100,000-position noisy line and 200,000 random points.
# Prints ms per operation on each side and the ratio ours / shapely (goal: at most 1.5 each), wall clock and,
# for a machine busy with other work, processor time of each side.
# Usage: bench/geometry.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
# Debian's python3 carries python3-shapely; another python3 earlier on the PATH may not.
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
"$PY" -c "import shapely" 2>/dev/null || { echo "missing: python3-shapely (bash scripts/setup)" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/geometry-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

"$PY" - "$WORK" <<'PY'
import json, math, os, random, sys
out = sys.argv[1]
rnd = random.Random(20261216)
def write(name, value):
    with open(os.path.join(out, name), "w") as f:
        json.dump(value, f)
def num(v):
    return repr(float(v)) if v != int(v) else str(int(v))

# A star around (10, 45): radii between 0.5 and 1 degree, 99,999 corners and the closing position.
n = 99999
ring = []
for i in range(n):
    a = 2 * math.pi * i / n
    r = rnd.uniform(0.5, 1.0)
    ring.append([round(10 + r * math.cos(a), 9), round(45 + r * math.sin(a), 9)])
ring.append(ring[0])
write("ring.geojson", {"type": "Polygon", "coordinates": [ring]})
with open(os.path.join(out, "ring.wkt"), "w") as f:
    f.write("POLYGON ((" + ", ".join(num(x) + " " + num(y) for x, y in ring) + "))")
write("points.json", [[rnd.uniform(9, 11), rnd.uniform(44, 46)] for _ in range(10000)])

def line(lat, count=100000):
    return [[i * 0.001 - 50, lat] for i in range(count)]
a, b = line(10) + [[50, 11]], line(10.5)
write("apart_a.geojson", {"type": "LineString", "coordinates": a})
write("apart_b.geojson", {"type": "LineString", "coordinates": b})
c = list(b)
c[-1] = [49.9995, 9]
write("cross_a.geojson", {"type": "LineString", "coordinates": a})
write("cross_b.geojson", {"type": "LineString", "coordinates": c})

noisy = [[i * 0.0001, rnd.gauss(0, 0.0005) + 0.002 * math.sin(i / 500)] for i in range(100000)]
write("noisy.geojson", {"type": "LineString", "coordinates": noisy})
write("cloud.geojson", {"type": "MultiPoint",
                        "coordinates": [[rnd.uniform(-10, 10), rnd.uniform(-10, 10)] for _ in range(200000)]})
PY

VUO_GEOMETRY_FIXTURES="$WORK" "$BENCH" --benchmark_filter=Geometry --benchmark_repetitions=5 \
    --benchmark_format=json >"$WORK/ours.json"
"$PY" bench/geometry_shapely.py "$WORK" >"$WORK/shapely.json"

"$PY" - "$WORK/ours.json" "$WORK/shapely.json" <<'PY'
import json, sys
ours = json.load(open(sys.argv[1]))
theirs = json.load(open(sys.argv[2]))
unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1000.0}
med = {}
for b in ours["benchmarks"]:
    if b.get("aggregate_name") == "median":
        med[b["run_name"]] = (b["real_time"] * unit[b["time_unit"]], b["cpu_time"] * unit[b["time_unit"]])
print(f"shapely {theirs['shapely']} over GEOS {theirs['geos']}; ms per operation, median of 5 runs (ours) / 7 (shapely)")
pairs = [
    ("point_in_shape x 10,000 vs contains_xy", "GeometryPointInShape", "point_in_shape"),
    ("shapes_intersect, lines apart vs intersects", "GeometryIntersectsApart", "intersects_apart"),
    ("shapes_intersect, lines crossing vs intersects", "GeometryIntersectsCrossing", "intersects_crossing"),
    ("simplify_positions vs simplify", "GeometrySimplify", "simplify"),
    ("convex hull vs convex_hull", "GeometryHull", "hull"),
    ("parse_wkt vs from_wkt", "GeometryParseWkt", "parse_wkt"),
    ("geometry_to_wkt vs to_wkt", "GeometryWriteWkt", "write_wkt"),
]
mb = theirs["wkt_bytes"] / 1e6
for label, mine, other in pairs:
    ms, cpu_ms = med[mine]
    ref = theirs[other]
    extra = ""
    if other in theirs.get("cpu", {}):
        ref_cpu = theirs["cpu"][other]
        extra += f"   cpu {cpu_ms:9.3f} vs {ref_cpu:9.3f} ms, ratio {cpu_ms / ref_cpu:5.2f}"
    if "wkt" in other:
        extra += f"   {mb / (ms / 1000):7.1f} MB/s vs {mb / (ref / 1000):7.1f} MB/s"
    print(f"{label:48s} {ms:10.3f} ms  {ref:10.3f} ms  ratio {ms / ref:5.2f}{extra}")
for label, mine, positions in [("geometry_area_km2 of the ring", "GeometryArea", 100000),
                               ("lines_length_km of the noisy line", "GeometryLength", 100000)]:
    ms, _ = med[mine]
    print(f"{label:48s} {ms * 1e6 / positions:10.2f} ns per position (no comparable GEOS work)")
PY
