#!/usr/bin/env bash
# Map tiles beside gdal2tiles.py on one 8192 x 8192 u8 EPSG:3857 tiled picture of 2.388657 m pixels (its highest
# zoom is 16, about 1,100 tiles): every tile of that zoom through tile_for_file, each PNG written to a file
# (vuo_bench BM_TilesCold in a fresh process, BM_TilesWarm after an untimed pass) beside
# gdal2tiles.py --xyz -z 16 -r near -w none --processes=1 (median of 3; both single-threaded, both 256 x 256
# RGBA PNG files). Then tiles per second from `vuo serve` with 8 concurrent curl clients over those tile
# addresses on loopback (no reference). Goal: ours / gdal2tiles below 1.
# Usage: bench/tiles.sh [build folder]   (default build/release: its vuo_bench and vuo)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
BENCH="$BUILD/vuo_bench" VUO="$BUILD/vuo"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH" "$VUO" gdal_translate gdal2tiles.py curl /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/tiles-bench.XXXXXX")"
SERVER=""
cleanup() { [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

"$PY" - "$WORK/small.tif" <<'PY'
import sys, numpy as np
from osgeo import gdal
gdal.UseExceptions()
a = np.random.default_rng(20261216).integers(0, 256, size=(256, 256), dtype=np.uint8)
ds = gdal.GetDriverByName("GTiff").Create(sys.argv[1], 256, 256, 1, gdal.GDT_Byte)
ds.GetRasterBand(1).WriteArray(a)
ds = None
PY
EDGE=$(awk 'BEGIN {printf "%.6f", 8192 * 2.388657133911758}')
gdal_translate -q -ot Byte -outsize 8192 8192 -r bilinear -scale 0 255 1 250 -co TILED=YES -co COMPRESS=NONE \
    -a_srs EPSG:3857 -a_ullr 1000 "$EDGE" "$(awk -v e="$EDGE" 'BEGIN {print e + 1000}')" 0 "$WORK/small.tif" "$WORK/pic.tif"

ours() {
    rm -rf "$WORK/ours"; mkdir -p "$WORK/ours"
    VUO_TILES_FILE="$WORK/pic.tif" VUO_TILES_OUT="$WORK/ours" "$BENCH" --benchmark_filter="$1" \
        --benchmark_format=json >"$WORK/ours.json" 2>/dev/null
    "$PY" - "$WORK/ours.json" <<'PY'
import json, sys
b = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"][0]
if b.get("error_occurred"): sys.exit(b.get("error_message"))
scale = {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}
print(f"{b['real_time'] * scale[b['time_unit']]:.3f} {int(b['tiles'])} {b['ms_per_tile'] * 1000:.2f}")
PY
}
read -r cold_s tiles cold_ms < <(ours BM_TilesCold)
read -r warm_s _ warm_ms < <(ours BM_TilesWarm)
times=()
for _ in 1 2 3; do
    rm -rf "$WORK/gdal"
    /usr/bin/time -f "%e" -o "$WORK/time" gdal2tiles.py --xyz -z 16 -r near -w none --processes=1 -q \
        "$WORK/pic.tif" "$WORK/gdal" >/dev/null 2>&1
    times+=("$(cat "$WORK/time")")
done
gdal_s=$(printf '%s\n' "${times[@]}" | sort -g | sed -n 2p)
gdal_tiles=$(find "$WORK/gdal" -name '*.png' | wc -l)

# The real server: 8 clients at once over every tile address, once each.
PORT=$("$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export VUO_ADMIN_EMAIL=bench@example.com VUO_ADMIN_PASSWORD=bench-pass-1 VUO_PASSWORD_COST=1000
"$VUO" --data "$WORK/data" serve --bind "127.0.0.1:$PORT" >"$WORK/serve.log" 2>&1 &
SERVER=$!
for _ in $(seq 1 600); do curl -sf "http://127.0.0.1:$PORT/healthz" >/dev/null && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$PORT/healthz" >/dev/null || { echo "vuo serve did not start:" >&2; cat "$WORK/serve.log" >&2; exit 1; }
TOKEN=$(curl -sf -X POST "http://127.0.0.1:$PORT/api/v1/auth/login" \
    -d '{"email":"bench@example.com","password":"bench-pass-1"}' | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["token"])')
FILE=$(curl -sf -X PUT -H "Authorization: Bearer $TOKEN" --data-binary @"$WORK/pic.tif" \
    "http://127.0.0.1:$PORT/api/v1/files/upload?name=pic.tif" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["id"])')
TEMPLATE=$(curl -sf -X POST -H "Authorization: Bearer $TOKEN" -d "{\"file\":\"$FILE\"}" \
    "http://127.0.0.1:$PORT/api/v1/commands/geo.raster_tiles" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["url_template"])')
find "$WORK/ours" -name '*.png' | sed 's|.*/||; s|\.png$||' | while IFS=_ read -r x y; do
    echo "http://127.0.0.1:$PORT${TEMPLATE}" | sed "s|{z}|16|; s|{x}|$x|; s|{y}|$y|"
done >"$WORK/urls"
# Each client is one curl over its share of the addresses, on one kept-alive connection.
split -n r/8 "$WORK/urls" "$WORK/share."
for f in "$WORK"/share.*; do sed 's|.*|url = "&"\noutput = "/dev/null"|' "$f" >"$f.conf"; done
start=$(date +%s.%N)
clients=()
for f in "$WORK"/share.*.conf; do curl -sf -K "$f" & clients+=($!); done
wait "${clients[@]}"
end=$(date +%s.%N)
served=$(wc -l <"$WORK/urls")
tps=$(awk -v n="$served" -v a="$start" -v b="$end" 'BEGIN {printf "%.0f", n / (b - a)}')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
printf '%-44s %9s %7s %11s\n' "" "seconds" "tiles" "ms/tile"
printf '%-44s %9s %7s %11s\n' "vuo tile_for_file, cold" "$cold_s" "$tiles" "$cold_ms"
printf '%-44s %9s %7s %11s\n' "vuo tile_for_file, warm" "$warm_s" "$tiles" "$warm_ms"
printf '%-44s %9s %7s %11s\n' "gdal2tiles.py -z 16 -r near --processes=1" "$gdal_s" "$gdal_tiles" \
    "$(awk -v s="$gdal_s" -v n="$gdal_tiles" 'BEGIN {printf "%.2f", s * 1000 / n}')"
echo "ours (cold) / gdal2tiles $(ratio "$cold_s" "$gdal_s") (goal below 1)"
echo "vuo serve, 8 curl clients: $served tiles, $tps tiles/s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
