#!/usr/bin/env bash
# Delivering imagery orders, one run on one Release build.
# (a) A 256 MiB random picture served with its Content-Length by Python's http.server on loopback: the STAC
#     delivery of a one-scene order without an area (nothing to crop) on a fresh data folder, beside
#     `curl -s -o` of the same address into the same file system (and the same followed by `sync` of the file,
#     as the store flushes what it keeps); medians of 3, MB/s is 10^6 bytes per second.
# (b) The delivery of a 100-scene demonstration order beside storing the same 100 pictures alone.
# Usage: bench/acquire_delivery.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
for tool in curl python3 "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_DIR:-$PWD/build}/acquire-delivery-bench.XXXXXX")"
SERVER=""
trap '[ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/site" "$WORK/tmp"
head -c $((256 << 20)) /dev/urandom >"$WORK/site/picture.tif"
SIZE=$(stat -c %s "$WORK/site/picture.tif")
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$PORT" --bind 127.0.0.1 --directory "$WORK/site" >/dev/null 2>&1 &
SERVER=$!
URL="http://127.0.0.1:$PORT/picture.tif"
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "$URL" && break; sleep 0.1; done

times=()
for _ in 1 2 3; do
    rm -f "$WORK/x"
    start=$(date +%s%N)
    curl -s -o "$WORK/x" "$URL"
    times+=($(( $(date +%s%N) - start )))
done
CURL_NS=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
# The store flushes every file to the disk before it exists; the same download with that flush, for scale.
times=()
for _ in 1 2 3; do
    rm -f "$WORK/x"
    start=$(date +%s%N)
    curl -s -o "$WORK/x" "$URL" && sync "$WORK/x"
    times+=($(( $(date +%s%N) - start )))
done
SYNC_NS=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
rm -f "$WORK/x"

VUO_BENCH_URL="$URL" TMPDIR="$WORK/tmp" "$BENCH" --benchmark_filter=AcquireDelivery --benchmark_repetitions=3 \
    --benchmark_format=json >"$WORK/result.json"

python3 - "$WORK/result.json" "$SIZE" "$CURL_NS" "$SYNC_NS" <<'PY'
import json, sys
result, size, curl_ns, sync_ns = json.load(open(sys.argv[1])), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}
med = {b["run_name"].split("/")[0]: b["real_time"] * unit[b["time_unit"]]
       for b in result["benchmarks"] if b.get("aggregate_name") == "median"}
curl = size / (curl_ns * 1e-9) / 1e6
stac = size / med["AcquireDeliveryStac"] / 1e6
print(f"(a) curl -s -o            {curl:9.1f} MB/s")
synced = size / (sync_ns * 1e-9) / 1e6
print(f"    curl, then sync       {synced:9.1f} MB/s   (the store's flush to disk included)")
print(f"    stac_fulfil           {stac:9.1f} MB/s   delivery time / curl time {curl / stac:.2f} (goal: at most 1.3); beside curl and sync {synced / stac:.2f}")
demo, files = med["AcquireDeliveryDemo"], med["AcquireDeliveryDemoFiles"]
print(f"(b) fulfil_order, 100 demo scenes   {demo * 1e3:8.1f} ms")
print(f"    store_file_bytes of the 100     {files * 1e3:8.1f} ms   ratio {demo / files:.2f}")
PY
