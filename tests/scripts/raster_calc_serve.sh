#!/usr/bin/env bash
# The raster calculator through the real server: grids uploaded over HTTP, jobs queued and followed to their
# end, and grid files that must not exhaust the server's memory (its peak from /proc/<pid>/status).
# Usage: tests/scripts/raster_calc_serve.sh <path to vuo>
set -euo pipefail
VUO="${1:?path to vuo}"
PY=/usr/bin/python3
D="$(mktemp -d)"
PORT="$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
BASE="http://127.0.0.1:$PORT"
cleanup() {
    [ -n "${SERVER:-}" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
    rm -rf "$D"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

VUO_ADMIN_PASSWORD=calc-serve-password VUO_WORKERS=1 "$VUO" --data "$D" serve --bind "127.0.0.1:$PORT" \
    >"$D/server.out" 2>&1 &
SERVER=$!
for _ in $(seq 1 200); do
    curl -sf "$BASE/healthz" >/dev/null 2>&1 && break
    sleep 0.1
done
curl -sf "$BASE/healthz" >/dev/null || fail "the server did not answer: $(cat "$D/server.out")"
TOKEN="$(curl -sf "$BASE/api/v1/auth/login" -H 'content-type: application/json' \
    -d '{"email":"admin@vuo.local","password":"calc-serve-password"}' | $PY -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
AUTH=(-H "authorization: Bearer $TOKEN")

upload() {  # name, file with the bytes; prints the file id
    curl -sf "${AUTH[@]}" -X PUT --data-binary "@$2" "$BASE/api/v1/files/upload?name=$1" |
        $PY -c 'import json,sys; d=json.load(sys.stdin); print(d.get("id") or d["file"]["id"])'
}
# Queues a job with the payload and prints the job's data once it has ended.
run_job() {
    local id
    id="$(curl -sf "${AUTH[@]}" -H 'content-type: application/json' "$BASE/api/v1/commands/jobs.enqueue" \
        -d "{\"kind\":\"geo.raster_calc\",\"payload\":$1}" | $PY -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
    for _ in $(seq 1 600); do
        local job
        job="$(curl -sf "${AUTH[@]}" "$BASE/api/v1/jobs/$id")"
        case "$(echo "$job" | $PY -c 'import json,sys; print(json.load(sys.stdin).get("status"))')" in
            succeeded|failed) echo "$job"; return ;;
        esac
        sleep 0.2
    done
    fail "job $id did not end"
}
field() { $PY -c "import json,sys; d=json.load(sys.stdin); print(json.dumps($1))"; }

printf 'ncols 4\nnrows 3\nxllcorner 10\nyllcorner 20\ncellsize 0.5\nNODATA_value -9999\n0.5 0.6 0.7 0.8\n0 0.2 -9999 0.4\n0.9 1 0.3 0.5\n' >"$D/nir.asc"
printf 'NCOLS 4\nNROWS 3\nxllcenter 10.25\nyllcenter 20.25\ncellsize 0.5\nnodata_value -1\n0.25 0.2 0.1 0.4\n0 0.2 0.1 -1\n0.1 0 0.3 0.5\n' >"$D/red.asc"
NIR="$(upload nir.asc "$D/nir.asc")"
RED="$(upload red.asc "$D/red.asc")"

job="$(run_job "{\"expression\":\" (NIR - RED) / (NIR + RED) \",\"inputs\":{\"RED\":\"$RED\",\"NIR\":\"$NIR\"},\"register_source\":false}")"
[ "$(echo "$job" | field 'd["status"]')" = '"succeeded"' ] || fail "grid calculation: $job"
[ "$(echo "$job" | field '[d["result"][k] == v for k, v in (("cells", 12), ("nodata_cells", 3), ("min", 0), ("max", 1))]')" = \
  '[true, true, true, true]' ] || fail "grid result: $job"
FILE="$(echo "$job" | $PY -c 'import json,sys; print(json.load(sys.stdin)["result"]["file"])')"
curl -sf "${AUTH[@]}" "$BASE/api/v1/files/$FILE/download" >"$D/result.asc"
printf 'ncols 4\nnrows 3\nxllcorner 10\nyllcorner 20\ncellsize 0.5\nNODATA_value -9999\n0.3333333333333333 0.49999999999999994 0.75 0.3333333333333333\n-9999 0 -9999 -9999\n0.8 1 0 0\n' >"$D/expected.asc"
cmp -s "$D/result.asc" "$D/expected.asc" || fail "result bytes: $(cat "$D/result.asc")"

# 40,000,000 zeros in the one band of a 5000 x 5000 JSON grid (an 80 MB file).
$PY - "$D/zeros.grid.json" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write('{"format":"vuo-grid","width":5000,"height":5000,"bbox":[0,0,1,1],"bands":{"a":[')
    f.write(",".join(["0"] * 1_000_000))
    for _ in range(39):
        f.write(",")
        f.write(",".join(["0"] * 1_000_000))
    f.write("]}}")
PY
ZEROS="$(upload zeros.grid.json "$D/zeros.grid.json")"
rm -f "$D/zeros.grid.json"
job="$(run_job "{\"expression\":\"A\",\"inputs\":{\"A\":\"$ZEROS\"},\"register_source\":false}")"
[ "$(echo "$job" | field 'd["error"]')" = '"the grid has 40000000 values in band \"a\" but 25000000 were expected"' ] ||
    fail "long band: $job"
hwm="$(awk '/^VmHWM:/ {print $2}' "/proc/$SERVER/status")"
[ "$hwm" -lt $((700 * 1024)) ] || fail "the server's peak was $hwm kB"

# A stored grid of 1 GiB and one byte is refused before it is read.
BIG="$(upload big.asc "$D/nir.asc")"
truncate -s 1073741825 "$(find "$D/blobs" -name "$BIG")"
job="$(run_job "{\"expression\":\"A\",\"inputs\":{\"A\":\"$BIG\"},\"register_source\":false}")"
[ "$(echo "$job" | field 'd["error"]')" = '"the grid file is too big (max 1024 MB)"' ] || fail "big file: $job"
echo "raster calculator through the server: ok (server peak ${hwm} kB)"
