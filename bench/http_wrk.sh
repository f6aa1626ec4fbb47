#!/usr/bin/env bash
# Throughput of the real server: an authenticated list of 50 roles (out of 1,000 seeded) and /healthz, beside
# vuo_bench_hello (the same network library on the same thread count, answering 200 at once), all under
# `wrk -t4 -c64 -d15s --latency` and again on one connection (THREADS, CONNECTIONS, DURATION change them).
# Prints requests/s, p50, p99 and the ratios hello/list and hello/healthz, and the
# time sqlite3 takes for the list's statements on the same file (and for the page sorted whole).
# Nothing is written while wrk runs, so after each read connection's first request the list is answered from
# what that connection kept (until the next commit), on the network thread whenever a read connection is idle;
# the sqlite3 figures are the cost of a list after a commit.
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
print(f"{sys.argv[4]} connections: hello/list {hello / listed:.2f}   hello/healthz {hello / health:.2f}   (goal: hello/list <= 2.2)")
PY
done

# The split, straight in sqlite3 (200 times each): the list's statements as the engine runs them for the
# signed-in superadmin (the organisations holding roles, the count, and the page merged from each
# organisation's run of the kind, organisation and update time index), and the page sorted whole as before.
DB="$WORK/data/vuo.db"
K="WHERE docs.kind = 'roles'"
COLS="id, kind, org, data, created_at, updated_at, created_by"
RUNS=()
while read -r org; do RUNS+=("AND docs.org = '$org'"); done < <(sqlite3 "$DB" "SELECT DISTINCT org FROM docs $K AND org IS NOT NULL")
RUNS+=("AND docs.org IS NULL")
merged() {  # merged <what> <extra>
    local out="" run
    for run in "${RUNS[@]}"; do
        [ -n "$out" ] && out+=" UNION ALL "
        out+="SELECT $1 FROM docs $K $run$2"
    done
    echo "$out"
}
CUT="IFNULL(($(merged updated_at "") ORDER BY 1 DESC LIMIT 1 OFFSET 49), '')"
ORGS="WITH RECURSIVE o(org) AS (SELECT (SELECT org FROM docs $K AND docs.org IS NOT NULL ORDER BY org LIMIT 1) UNION ALL SELECT (SELECT org FROM docs $K AND docs.org > o.org ORDER BY org LIMIT 1) FROM o WHERE o.org IS NOT NULL LIMIT 17) SELECT org FROM o WHERE org IS NOT NULL;"
time_statements() {  # time_statements <statement>... : microseconds per round of all of them
    local stmt
    {
        echo ".timer off"
        for _ in $(seq 200); do for stmt in "$@"; do echo "$stmt"; done; done
    } >"$WORK/split.sql"
    local start end
    start=$(date +%s%N)
    sqlite3 "$DB" <"$WORK/split.sql" >/dev/null
    end=$(date +%s%N)
    echo $(( (end - start) / 200000 ))
}
now=$(time_statements "$ORGS" "SELECT COUNT(*) FROM docs $K;" \
    "SELECT $COLS FROM docs WHERE rowid IN ($(merged rowid " AND docs.updated_at >= $CUT")) ORDER BY updated_at DESC, docs.id ASC LIMIT 50 OFFSET 0;")
sorted=$(time_statements "SELECT COUNT(*) FROM docs $K;" \
    "SELECT $COLS FROM docs WHERE rowid IN (SELECT rowid FROM docs $K ORDER BY updated_at DESC, docs.id ASC LIMIT 50 OFFSET 0) ORDER BY updated_at DESC, docs.id ASC;")
echo "sqlite3: the list's statements $now us per request (the page sorted whole: $sorted us)"
