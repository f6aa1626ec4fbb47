#!/usr/bin/env bash
# Loading 500,000 GeoJSON points: ogr2ogr writing a GeoPackage (median of 3) beside the feature store in 100
# batches of 5,000 into one source, the store's insert time beside the raw SQLite C API on the same rows, how
# flat the batch times stay, and a box query holding about 1% of the points.
# Usage: bench/feature_store.sh [path to vuo_bench]   (default build/release/vuo_bench; needs ogr2ogr, python3)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
for tool in ogr2ogr python3 "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_DIR:-$PWD/build}/feature-store-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
POINTS="$WORK/points.geojson"
python3 - "$POINTS" <<'PY'
import json, random, sys
random.seed(20261216)
with open(sys.argv[1], "w") as out:
    out.write('{"type":"FeatureCollection","features":[')
    for i in range(500000):
        lon, lat = random.uniform(-180, 180), random.uniform(-90, 90)
        f = {"type": "Feature", "geometry": {"type": "Point", "coordinates": [round(lon, 6), round(lat, 6)]},
             "properties": {"name": f"point {i}", "rank": random.randint(0, 1000), "score": round(random.random(), 6)}}
        out.write(("," if i else "") + json.dumps(f, separators=(",", ":")))
    out.write("]}\n")
PY
cat "$POINTS" >/dev/null

times=()
for _ in 1 2 3; do
    rm -f "$WORK/out.gpkg"
    start=$(date +%s%N)
    ogr2ogr -f GPKG "$WORK/out.gpkg" "$POINTS"
    times+=($(( $(date +%s%N) - start )))
done
OGR_MS=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p | awk '{printf "%.0f", $1 / 1e6}')

mkdir -p "$WORK/tmp"
VUO_BENCH_FILE="$POINTS" TMPDIR="$WORK/tmp" "$BENCH" --benchmark_filter=FeatureStore \
    --benchmark_format=json >"$WORK/result.json" 2>"$WORK/batches.txt"
cat "$WORK/batches.txt"

python3 - "$WORK/result.json" "$OGR_MS" <<'PY'
import json, statistics, sys
result, ogr_ms = json.load(open(sys.argv[1])), float(sys.argv[2])
runs = [b for b in result["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
def first(name):
    return next(b for b in runs if b["name"].startswith(name))
load = first("FeatureStoreLoad")
raw = statistics.median(b["real_time"] for b in runs if b["name"].startswith("FeatureStoreRawInsert"))
total = load["real_time"]
insert = load["insert_ms"]
flat = load["last10_median_ms"] / load["first10_median_ms"]
box = first("FeatureStoreBoxQuery")
print(f"ogr2ogr -f GPKG (median of 3)      {ogr_ms:9.0f} ms")
print(f"(a) parse + geojson_items + insert  {total:9.0f} ms   store / ogr2ogr {total / ogr_ms:.2f} (goal: below 1)")
print(f"    parse and geojson_items         {load['parse_ms']:9.0f} ms")
print(f"    insert_features, 100 batches    {insert:9.0f} ms")
print(f"(b) raw SQLite C API (median of 3)  {raw:9.0f} ms   store insert / raw {insert / raw:.2f} (goal: at most 2)")
print(f"    batch median first ten {load['first10_median_ms']:.1f} ms, last ten {load['last10_median_ms']:.1f} ms,"
      f" last / first {flat:.2f} (goal: at most 1.5)")
print(f"(c) box of {int(box['rows'])} rows: list {first('FeatureStoreListBox')['real_time']:.1f} ms per call,"
      f" count {first('FeatureStoreCountBox')['real_time']:.1f} ms per call")
PY
