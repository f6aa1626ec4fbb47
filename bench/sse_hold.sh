#!/usr/bin/env bash
# Event streams held open: 1,000 streams on one ticket for 30 s while a role is created each second, with
# wrk on /healthz meanwhile. Prints the streams still open, the streams that got all 30 events, the server's
# thread count with none and with 1,000 open, VmRSS growth per stream, and the /healthz p99.
# Usage: bench/sse_hold.sh [build dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
B="${1:-build/release}"
STREAMS="${STREAMS:-1000}"
for tool in wrk curl python3 "$B/vuo" "$B/vuo_bench_sse"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"
source bench/http_serve_lib.sh
trap stop_all EXIT
start_serve "$B/vuo"
K="$(curl -sf -X POST -H "authorization: Bearer $T" "$U/api/v1/stream-ticket" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["ticket"])')"
status_of() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$SPID/status"; }

threads_none="$(status_of Threads)"
rss_none="$(status_of VmRSS)"
# The client holds its streams a little longer than the 30 events take on a busy machine.
"$B/vuo_bench_sse" "$P" "$K" "$STREAMS" 90 30 >"$WORK/sse.out" &
CPID=$!
PIDS+=("$CPID")
sleep 3

wrk -t2 -c32 -d30s --latency "$U/healthz" >"$WORK/wrk.out" &
WPID=$!
created=0
for i in $(seq 30); do
    code="$(curl -s -o "$WORK/role.out" -w '%{http_code}' -X POST -H "authorization: Bearer $T" \
        -d "{\"name\":\"hold-$i\",\"perms\":[\"sources:read\"]}" "$U/api/v1/roles")"
    if [ "$code" = 201 ]; then created=$((created + 1)); else echo "role $i: $code $(cat "$WORK/role.out")"; fi
    sleep 1
    # Opening streams borrows pool threads for a moment; counted once those have gone idle and ended.
    if [ "$i" -eq 12 ]; then
        threads_open="$(status_of Threads)"
        rss_open="$(status_of VmRSS)"
    fi
done
wait "$WPID"
wait "$CPID" || true
read -r health_rps health_p99 < <(wrk_figures "$WORK/wrk.out")

echo "roles created: $created of 30"
echo "client: $(cat "$WORK/sse.out")"
echo "server threads: $threads_none with no stream, $threads_open with $STREAMS open"
python3 - "$rss_none" "$rss_open" "$STREAMS" <<'PY'
import sys
none, opened, n = map(int, sys.argv[1:])
print(f"VmRSS: {none} KiB -> {opened} KiB, {(opened - none) / n:.1f} KiB per stream")
PY
echo "/healthz meanwhile: $health_rps requests/s, p99 $health_p99"
