#!/usr/bin/env bash
# Throughput of the real server: an authenticated list of 50 roles (out of 1,000 seeded) and /healthz, beside
# vuo_bench_hello (the same network library on the same thread count, answering 200 at once), all under
# `wrk -t4 -c64 -d15s --latency` and again on one connection (THREADS, CONNECTIONS, DURATION change them).
# Prints requests/s, p50, p99 and the ratios hello/list and hello/healthz, and the
# time sqlite3 takes for the list's two statements on the same file.
# Usage: bench/http_wrk.sh [build dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
B="${1:-build/release}"
DURATION="${DURATION:-15s}"
THREADS="${THREADS:-4}"
CONNECTIONS="${CONNECTIONS:-64}"
for tool in wrk curl sqlite3 python3 "$B/vuo" "$B/vuo_bench_hello"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
source bench/http_serve_lib.sh
trap stop_all EXIT
start_serve "$B/vuo"

# 1,000 roles through the API, over one kept connection.
for i in $(seq 1000); do
    [ "$i" -gt 1 ] && echo next
    printf 'url = "%s/api/v1/roles"\nrequest = "POST"\nheader = "authorization: Bearer %s"\n' "$U" "$T"
    printf 'data = "{\\"name\\":\\"bench-%d\\",\\"perms\\":[\\"sources:read\\"]}"\noutput = "/dev/null"\n' "$i"
done >"$WORK/seed.curl"
curl -s -K "$WORK/seed.curl"
echo "roles: $(curl -s -H "authorization: Bearer $T" "$U/api/v1/roles?limit=1" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["total"])')"

HP="$(free_port)"
"$B/vuo_bench_hello" "$HP" >/dev/null &
PIDS+=("$!")
sleep 0.3

run() { wrk -t"$1" -c"$2" -d"$DURATION" --latency "${@:3}" >"$WORK/wrk.out"; wrk_figures_p50 "$WORK/wrk.out"; }
printf '%-28s %5s %12s %10s %10s\n' "target" "conns" "requests/s" "p50" "p99"
for conns in 1 "$CONNECTIONS"; do
    threads=$(( conns < THREADS ? conns : THREADS ))
    read -r list_rps list_p50 list_p99 < <(run "$threads" "$conns" -H "authorization: Bearer $T" "$U/api/v1/roles?limit=50")
    read -r health_rps health_p50 health_p99 < <(run "$threads" "$conns" "$U/healthz")
    read -r hello_rps hello_p50 hello_p99 < <(run "$threads" "$conns" "http://127.0.0.1:$HP/")
    printf '%-28s %5s %12s %10s %10s\n' "GET /api/v1/roles?limit=50" "$conns" "$list_rps" "$list_p50" "$list_p99"
    printf '%-28s %5s %12s %10s %10s\n' "GET /healthz" "$conns" "$health_rps" "$health_p50" "$health_p99"
    printf '%-28s %5s %12s %10s %10s\n' "vuo_bench_hello" "$conns" "$hello_rps" "$hello_p50" "$hello_p99"
    python3 - "$hello_rps" "$list_rps" "$health_rps" "$conns" <<'PY'
import sys
hello, listed, health = map(float, sys.argv[1:4])
print(f"{sys.argv[4]} connections: hello/list {hello / listed:.2f}   hello/healthz {hello / health:.2f}   (goal: hello/list <= 3)")
PY
done

# The split: the list's count and page, as the engine runs them, straight in sqlite3 (200 times each).
ORG_SQL="SELECT org FROM docs WHERE kind = 'users' LIMIT 1"
{
    echo ".timer off"
    for _ in $(seq 200); do
        echo "SELECT count(*) FROM docs WHERE kind = 'roles' AND (org IS NULL OR org = ($ORG_SQL));"
        echo "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE rowid IN (SELECT rowid FROM docs WHERE kind = 'roles' AND (org IS NULL OR org = ($ORG_SQL)) ORDER BY updated_at DESC, id ASC LIMIT 50 OFFSET 0) ORDER BY updated_at DESC, id ASC;"
    done
} >"$WORK/split.sql"
start=$(date +%s%N)
sqlite3 "$WORK/data/vuo.db" <"$WORK/split.sql" >/dev/null
end=$(date +%s%N)
echo "sqlite3: count + page of 50 roles $(( (end - start) / 200000 )) us per request"
