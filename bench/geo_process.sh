#!/usr/bin/env bash
# Vector processing beside ogr2ogr (GDAL 3.6, SQLite dialect through SpatiaLite and GEOS) on the same features:
# a source of 200,000 points and one of 20,000 polygons of 40 positions (seeded), loaded with
# "sources.add_features" (the feature store's insert_features) and, for the reference, into a GeoPackage.
# (a) geo.process centroids on the polygons and buffer 1 km on the points through the Release `vuo --local`
#     (jobs.enqueue, then job --wait), from queue to finish, median of 3 each;
# (b) ogr2ogr -f GPKG out.gpkg in.gpkg -dialect SQLite -sql "SELECT ST_Centroid(geom) AS geom, * FROM polys"
#     and "SELECT ST_Buffer(geom, 0.009) AS geom, * FROM points", median of 3 each.
# Both read stored features from SQLite, compute one shape per feature and write them into a new SQLite table.
# Goal: (a)/(b) within 1.5. Also the ms per 1000-feature page of the buffer job for its first and last ten
# pages (a trigger in the data folder's database notes when each progress message is written): flat is good.
# Usage: bench/geo_process.sh [release build folder]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
VUO="$BUILD/vuo"
for tool in python3 ogr2ogr sqlite3 "$VUO"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup, Release build)" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/geo-process-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
export VUO_ADMIN_EMAIL=bench@example.test VUO_ADMIN_PASSWORD=bench-pass-1 VUO_PASSWORD_COST=1000 VUO_NOMINATIM_URL=
D="$WORK/data"
vuo() { "$VUO" --local --data "$D" "$@"; }
vuo init >/dev/null

python3 - "$WORK" <<'PY'
import json, math, random, sys
out = sys.argv[1]
random.seed(20261216)
def write(name, features, per_file=10000):
    for k in range(0, len(features), per_file):
        with open(f"{out}/{name}-{k // per_file:03d}.geojson", "w") as f:
            json.dump({"type": "FeatureCollection", "features": features[k:k + per_file]}, f, separators=(",", ":"))
    with open(f"{out}/{name}.geojson", "w") as f:
        json.dump({"type": "FeatureCollection", "features": features}, f, separators=(",", ":"))
points = []
for i in range(200000):
    points.append({"type": "Feature", "id": f"p{i}", "properties": {"n": i},
                   "geometry": {"type": "Point", "coordinates": [round(random.uniform(-170, 170), 6),
                                                                 round(random.uniform(-70, 70), 6)]}})
polys = []
for i in range(20000):
    cx, cy, r = random.uniform(-170, 170), random.uniform(-70, 70), random.uniform(0.01, 0.2)
    ring = [[round(cx + r * math.cos(2 * math.pi * k / 39), 6), round(cy + r * math.sin(2 * math.pi * k / 39), 6)]
            for k in range(39)]
    ring.append(ring[0])
    polys.append({"type": "Feature", "id": f"q{i}", "properties": {"n": i},
                  "geometry": {"type": "Polygon", "coordinates": [ring]}})
write("points", points)
write("polys", polys, 2000)  # each call stays under the 8 MB argument limit
PY

source_id() { vuo --json create sources --json "{\"name\":\"$1\",\"kind\":\"vector\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'; }
POINTS=$(source_id points)
POLYS=$(source_id polys)
for f in "$WORK"/points-*.geojson; do vuo run sources.add_features --set "source=$POINTS" --set "features=@$f" >/dev/null; done
for f in "$WORK"/polys-*.geojson; do vuo run sources.add_features --set "source=$POLYS" --set "features=@$f" >/dev/null; done
ogr2ogr -f GPKG "$WORK/in.gpkg" "$WORK/points.geojson" -nln points
ogr2ogr -f GPKG -update "$WORK/in.gpkg" "$WORK/polys.geojson" -nln polys

sqlite3 "$D/vuo.db" "CREATE TABLE bench_pages(m TEXT, t REAL);
CREATE TRIGGER bench_page AFTER UPDATE ON docs WHEN new.kind='jobs' AND
  json_extract(new.data,'\$.message') IS NOT json_extract(old.data,'\$.message') BEGIN
  INSERT INTO bench_pages VALUES(json_extract(new.data,'\$.message'), julianday('now') * 86400000.0); END;"

ms_now() { echo $(( $(date +%s%N) / 1000000 )); }
# A top-level text member of the pretty JSON that --json prints (two spaces in), read without starting another
# program: a python3 start inside the timed window costs from a tenth of a second to half of one.
top_text() {
    local line found=
    while IFS= read -r line; do
        [[ -z $found && $line =~ ^\ \ \"$1\":\ \"([^\"]*)\" ]] && found=${BASH_REMATCH[1]}
    done
    echo "$found"
}
# Queue one job and wait for it; prints the milliseconds from queue to finish.
run_job() {
    local start id status
    start=$(ms_now)
    id=$(vuo --json run jobs.enqueue --json-args "$1" | top_text id)
    status=$(vuo --json job "$id" --wait 2>/dev/null | top_text status)
    [ "$status" = succeeded ] || { echo "job $id: $status" >&2; exit 1; }
    echo $(( $(ms_now) - start ))
}
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

ours_c=() ours_b=() ref_c=() ref_b=()
for _ in 1 2 3; do
    ours_c+=("$(run_job "{\"kind\":\"geo.process\",\"payload\":{\"operation\":\"centroids\",\"source\":\"$POLYS\"}}")")
    sqlite3 "$D/vuo.db" "DELETE FROM bench_pages"
    ours_b+=("$(run_job "{\"kind\":\"geo.process\",\"payload\":{\"operation\":\"buffer\",\"source\":\"$POINTS\",\"params\":{\"radius_km\":1}}}")")
    start=$(ms_now)
    rm -f "$WORK/out.gpkg"
    ogr2ogr -f GPKG "$WORK/out.gpkg" "$WORK/in.gpkg" -dialect SQLite -sql "SELECT ST_Centroid(geom) AS geom, * FROM polys" -nln c
    ref_c+=($(( $(ms_now) - start )))
    start=$(ms_now)
    rm -f "$WORK/out.gpkg"
    ogr2ogr -f GPKG "$WORK/out.gpkg" "$WORK/in.gpkg" -dialect SQLite -sql "SELECT ST_Buffer(geom, 0.009) AS geom, * FROM points" -nln b
    ref_b+=($(( $(ms_now) - start )))
done
a_c=$(median "${ours_c[@]}") a_b=$(median "${ours_b[@]}") b_c=$(median "${ref_c[@]}") b_b=$(median "${ref_b[@]}")
echo "centroids, 20,000 polygons: geo.process ${a_c} ms, ogr2ogr ${b_c} ms, ratio $(awk -v a="$a_c" -v b="$b_c" 'BEGIN {printf "%.2f", a / b}') (goal <= 1.5)"
echo "buffer 1 km, 200,000 points: geo.process ${a_b} ms, ogr2ogr ${b_b} ms, ratio $(awk -v a="$a_b" -v b="$b_b" 'BEGIN {printf "%.2f", a / b}') (goal <= 1.5)"
# Page times of the last buffer run: the gap between consecutive "Processed" messages.
sqlite3 "$D/vuo.db" "SELECT t FROM bench_pages WHERE m LIKE 'Processed %' ORDER BY rowid" | awk '
    NR > 1 {d[++n] = $1 - prev} {prev = $1}
    END {
        printf "ms per 1000-feature page, first ten:"; for (i = 1; i <= 10 && i <= n; i++) printf " %.1f", d[i]; printf "\n"
        printf "ms per 1000-feature page, last ten:";  for (i = n - 9; i <= n; i++) if (i >= 1) printf " %.1f", d[i]; printf "\n"
    }'
