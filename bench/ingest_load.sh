#!/usr/bin/env bash
# Loading table files into a new source (ingest.file: scan, typing, geometries, features stored in batched
# transactions with their extents) beside ogr2ogr (gdal-bin 3.6) writing the same file into a fresh
# GeoPackage, which types the columns, builds the geometries and writes every row with its extent into a
# SQLite file in batched transactions too. Files: a CSV of 500,000 rows (id, name, lat, lon, eight columns
# of ints, floats, dates and words; about 100 MB) and a GeoJSON FeatureCollection of 300,000 features (half
# Points, half Polygons of 20 positions, the same properties; about 150 MB).
# Ours: the file is stored once with `vuo --local --data D upload`; each run queues "ingest.file" with a new
# source and runs it under `vuo --local --data D job <id> --wait`; its time is the job's started_at to
# finished_at (sqlite3), its peak memory that process's (GNU time). Theirs: GNU time of ogr2ogr.
# Prints seconds, rows/s and peak memory (medians of 3) and the ratios ours / ogr2ogr (goal: below 1).
# Usage: bench/ingest_load.sh [path to vuo]   (default build/release/vuo)
set -euo pipefail
cd "$(dirname "$0")/.."
VUO="$(realpath "${1:-build/release/vuo}")"
for tool in python3 sqlite3 ogr2ogr /usr/bin/time "$VUO"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
# Beside the build folder, so both sides read and write on the same file system.
WORK="$(mktemp -d "$(dirname "$VUO")/ingest-load-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
D="$WORK/data"
export VUO_ADMIN_EMAIL=bench@example.test VUO_ADMIN_PASSWORD=bench-pass-123 VUO_PASSWORD_COST=1000
"$VUO" --data "$D" init >/dev/null

python3 - "$WORK" <<'PY'
import math, os, random, sys
out = sys.argv[1]
rnd = random.Random(20261216)
words = ["river", "bridge", "depot", "tower", "field", "harbour", "school", "market"]
def props(i):
    return (i, f"place {i}", rnd.randint(0, 10**6), rnd.randint(-500, 500), round(rnd.uniform(0, 1000), 3),
            round(rnd.uniform(-1, 1), 6), f"2026-{1 + i % 12:02d}-{1 + i % 28:02d}",
            f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}", rnd.choice(words), rnd.choice(words))
names = ["count", "delta", "score", "ratio", "seen", "checked", "kind", "area"]
with open(os.path.join(out, "rows.csv"), "w") as f:
    f.write("id,name,lat,lon," + ",".join(names) + "\n")
    for i in range(500000):
        p = props(i)
        lat, lon = round(rnd.uniform(-60, 70), 6), round(rnd.uniform(-170, 170), 6)
        f.write(f"{p[0]},{p[1]},{lat},{lon},{p[2]},{p[3]},{p[4]},{p[5]},{p[6]},{p[7]},{p[8]},{p[9]}" + "x" * 90 + "\n")
with open(os.path.join(out, "rows.geojson"), "w") as f:
    f.write('{"type":"FeatureCollection","features":[\n')
    for i in range(300000):
        p = props(i)
        x, y = round(rnd.uniform(-170, 170), 6), round(rnd.uniform(-60, 70), 6)
        if i % 2 == 0:
            geom = f'{{"type":"Point","coordinates":[{x},{y}]}}'
        else:
            ring = [[round(x + 0.01 * math.cos(2 * math.pi * k / 19), 6), round(y + 0.01 * math.sin(2 * math.pi * k / 19), 6)]
                    for k in range(19)]
            ring.append(ring[0])
            geom = '{"type":"Polygon","coordinates":[[' + ",".join(f"[{a},{b}]" for a, b in ring) + "]]}"
        fields = ",".join(f'"{n}":{v!r}' if not isinstance(v, str) else f'"{n}":"{v}"' for n, v in zip(names, p[2:]))
        f.write(("," if i else "") + f'{{"type":"Feature","id":{p[0]},"properties":{{"name":"{p[1]}",{fields}}},"geometry":{geom}}}\n')
    f.write("]}\n")
PY

json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
declare -A file_id
for file in csv geojson; do
    file_id[$file]=$("$VUO" --local --data "$D" --json upload "$WORK/rows.$file" | json_field id)
done

# One load: queue, run in a process of its own, read its times from the database. Prints "seconds peak_kib".
our_run() {
    local file="$1" n="$2" job
    job=$("$VUO" --local --data "$D" --json run jobs.enqueue --json-args \
        "{\"kind\":\"ingest.file\",\"payload\":{\"file\":\"${file_id[$file]}\",\"new_source\":{\"name\":\"bench $file $n\"}}}" |
        json_field id)
    /usr/bin/time -f %M -o "$WORK/peak" "$VUO" --local --data "$D" job "$job" --wait >/dev/null 2>"$WORK/err" ||
        { cat "$WORK/err" >&2; exit 1; }
    local status
    status=$(sqlite3 "$D/vuo.db" "select json_extract(data,'$.status') from docs where id='$job'")
    [ "$status" = succeeded ] || { echo "load $file $n: $status" >&2; sqlite3 "$D/vuo.db" "select data from docs where id='$job'" >&2; exit 1; }
    python3 - "$D/vuo.db" "$job" "$(cat "$WORK/peak")" <<'PY'
import datetime, sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute(
    "select json_extract(data,'$.started_at'), json_extract(data,'$.finished_at') from docs where id=?", (sys.argv[2],)).fetchone()
t = lambda s: datetime.datetime.fromisoformat(s.replace("Z", "+00:00"))
print((t(row[1]) - t(row[0])).total_seconds(), sys.argv[3])
PY
}

# One ogr2ogr run into a fresh GeoPackage. Prints "seconds peak_kib".
their_run() {
    local file="$1"
    rm -f "$WORK/out.gpkg"
    local args=(-f GPKG "$WORK/out.gpkg" "$WORK/rows.$file")
    [ "$file" = csv ] && args+=(-oo X_POSSIBLE_NAMES=lon -oo Y_POSSIBLE_NAMES=lat -oo AUTODETECT_TYPE=YES)
    /usr/bin/time -f "%e %M" -o "$WORK/theirs" ogr2ogr "${args[@]}" >/dev/null 2>"$WORK/err" ||
        { cat "$WORK/err" >&2; exit 1; }
    cat "$WORK/theirs"
}

median() { sort -g | sed -n 2p; }
declare -A ours theirs peak_ours peak_theirs
for file in csv geojson; do
    : >"$WORK/o" ; : >"$WORK/t"
    for n in 1 2 3; do
        our_run "$file" "$n" >>"$WORK/o"
        their_run "$file" >>"$WORK/t"
    done
    ours[$file]=$(cut -d' ' -f1 "$WORK/o" | median)
    peak_ours[$file]=$(cut -d' ' -f2 "$WORK/o" | median)
    theirs[$file]=$(cut -d' ' -f1 "$WORK/t" | median)
    peak_theirs[$file]=$(cut -d' ' -f2 "$WORK/t" | median)
done

python3 - "$WORK" "${ours[csv]}" "${theirs[csv]}" "${peak_ours[csv]}" "${peak_theirs[csv]}" \
    "${ours[geojson]}" "${theirs[geojson]}" "${peak_ours[geojson]}" "${peak_theirs[geojson]}" <<'PY'
import os, sys
work = sys.argv[1]
rows = {"csv": 500000, "geojson": 300000}
print("loading a table file into a new source, median of 3 runs; ours = ingest.file, theirs = ogr2ogr -f GPKG")
for k, (o, t, po, pt) in zip(["csv", "geojson"], [sys.argv[2:6], sys.argv[6:10]]):
    o, t, po, pt = float(o), float(t), int(po), int(pt)
    mb = os.path.getsize(os.path.join(work, "rows." + k)) / 1e6
    print(f"{k:8s} {mb:6.0f} MB  ours {o:7.2f} s {rows[k] / o:9.0f} rows/s peak {po / 1024:6.1f} MiB"
          f"  |  ogr2ogr {t:7.2f} s {rows[k] / t:9.0f} rows/s peak {pt / 1024:6.1f} MiB"
          f"  |  time ratio {o / t:5.2f}  memory ratio {po / pt:5.2f}")
PY
