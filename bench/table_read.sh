#!/usr/bin/env bash
# Reading table files as a load does (scan_table, then read_table_rows, nothing stored) beside ogrinfo
# (gdal-bin 3.6) on the same files: a CSV of 500,000 rows (id, name, lat, lon, eight columns of ints,
# floats, dates and words; about 200 MB) and a GeoJSON FeatureCollection of 300,000 features (half Points,
# half Polygons of 20 positions, the same properties; about 200 MB). ogrinfo reads every feature, types the
# columns and builds the geometries to count them and their extent, and writes nothing either.
# Prints MB/s, rows/s and peak resident memory of each side (medians of 5) and the ratios ours / ogrinfo
# (goal: below 1 for both files, with our peak memory flat).
# Usage: bench/table_read.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
for tool in python3 ogrinfo /usr/bin/time "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
# Beside the build folder, so both sides read from the same file system.
WORK="$(mktemp -d "$(dirname "$BENCH")/table-read-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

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
        f.write(f"{p[0]},{p[1]},{lat},{lon},{p[2]},{p[3]},{p[4]},{p[5]},{p[6]},{p[7]},{p[8]},{p[9]}" + "x" * 260 + "\n")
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
cat "$WORK/rows.csv" "$WORK/rows.geojson" >/dev/null

peak_kib() { /usr/bin/time -f %M -o "$WORK/peak" "$@" >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }; cat "$WORK/peak"; }
seconds() { python3 -c 'import subprocess,sys,time; t=time.perf_counter(); subprocess.run(sys.argv[1:],check=True,stdout=subprocess.DEVNULL); print(time.perf_counter()-t)' "$@"; }

declare -A ours theirs peak_ours peak_theirs
OGR_CSV=(ogrinfo -ro -al -so -oo X_POSSIBLE_NAMES=lon -oo Y_POSSIBLE_NAMES=lat -oo KEEP_GEOM_COLUMNS=NO -oo AUTODETECT_TYPE=YES "$WORK/rows.csv")
OGR_GEOJSON=(ogrinfo -ro -al -so "$WORK/rows.geojson")
for file in csv geojson; do
    case $file in
        csv) filter=BM_TableReadCsv; ogr=("${OGR_CSV[@]}") ;;
        geojson) filter=BM_TableReadGeoJson; ogr=("${OGR_GEOJSON[@]}") ;;
    esac
    runs=()
    for _ in 1 2 3 4 5; do
        VUO_TABLE_READ_DIR="$WORK" "$BENCH" --benchmark_filter="^$filter/" --benchmark_format=json >"$WORK/ours.json"
        runs+=("$(python3 -c 'import json,sys; b=json.load(open(sys.argv[1]))["benchmarks"][0]; assert "error_message" not in b, b["error_message"]; print(b["real_time"]/1000)' "$WORK/ours.json")")
    done
    ours[$file]=$(printf '%s\n' "${runs[@]}" | sort -g | sed -n 3p)
    peak_ours[$file]=$(VUO_TABLE_READ_DIR="$WORK" peak_kib "$BENCH" --benchmark_filter="^$filter/")
    runs=()
    for _ in 1 2 3 4 5; do runs+=("$(seconds "${ogr[@]}")"); done
    theirs[$file]=$(printf '%s\n' "${runs[@]}" | sort -g | sed -n 3p)
    peak_theirs[$file]=$(peak_kib "${ogr[@]}")
done

python3 - "$WORK" "${ours[csv]}" "${theirs[csv]}" "${peak_ours[csv]}" "${peak_theirs[csv]}" \
    "${ours[geojson]}" "${theirs[geojson]}" "${peak_ours[geojson]}" "${peak_theirs[geojson]}" <<'PY'
import os, sys
work = sys.argv[1]
rows = {"csv": 500000, "geojson": 300000}
print("table reading, median of 5 runs; ours = scan_table + read_table_rows, theirs = ogrinfo -ro -al -so")
for k, (o, t, po, pt) in zip(["csv", "geojson"], [sys.argv[2:6], sys.argv[6:10]]):
    o, t, po, pt = float(o), float(t), int(po), int(pt)
    mb = os.path.getsize(os.path.join(work, "rows." + k)) / 1e6
    print(f"{k:8s} {mb:6.0f} MB  ours {mb / o:7.1f} MB/s {rows[k] / o:9.0f} rows/s peak {po / 1024:6.1f} MiB"
          f"  |  ogrinfo {mb / t:7.1f} MB/s {rows[k] / t:9.0f} rows/s peak {pt / 1024:6.1f} MiB"
          f"  |  time ratio {o / t:5.2f}  memory ratio {po / pt:5.2f}")
PY
