#!/usr/bin/env bash
# One `vuo --data D mcp` on a folder with 100,000 other documents (finished jobs and stored files), driven over
# its pipes: 2,000 tools/list and 2,000 vuo_list calls one at a time. Prints median and p95 round trips beside
# the in-process list and print of the same page (vuo_bench BM_McpCallList).
# Usage: bench/mcp_session.sh [path to vuo] [path to vuo_bench]   (default build/release/vuo, build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
VUO="${1:-build/release/vuo}"
BENCH="${2:-build/release/vuo_bench}"
for tool in sqlite3 python3 "$VUO" "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
D="$WORK/data"
export VUO_ADMIN_EMAIL=bench@example.test VUO_ADMIN_PASSWORD=bench-pass-123 VUO_PASSWORD_COST=1000
unset VUO_MCP_READONLY VUO_URL VUO_TOKEN
"$VUO" --data "$D" init >/dev/null

sqlite3 "$D/vuo.db" <bench/seed_100k.sql

"$BENCH" --benchmark_filter='BM_McpCallList|BM_McpListTools' --benchmark_format=json >"$WORK/inprocess.json" 2>/dev/null

python3 - "$VUO" "$D" "$WORK/inprocess.json" <<'PY'
import json, statistics, subprocess, sys, time

vuo, data, inprocess = sys.argv[1], sys.argv[2], sys.argv[3]
# Buffered pipes: an unbuffered readline would read the answer one byte per system call.
child = subprocess.Popen([vuo, "--data", data, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
next_id = 0

def ask(method, params):
    global next_id
    next_id += 1
    line = json.dumps({"jsonrpc": "2.0", "id": next_id, "method": method, "params": params}) + "\n"
    start = time.perf_counter()
    child.stdin.write(line.encode())
    child.stdin.flush()
    answer = child.stdout.readline()
    took = time.perf_counter() - start
    message = json.loads(answer)
    if message.get("id") != next_id or "result" not in message:
        sys.exit(f"unexpected answer: {answer[:200]!r}")
    return took * 1000, answer, message

ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}})
child.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
child.stdin.flush()

def run(n, method, params):
    times = []
    for _ in range(n):
        took, answer, message = ask(method, params)
        times.append(took)
    return times, answer, message

lists, list_answer, _ = run(2000, "tools/list", {})
calls, _, called = run(2000, "tools/call", {"name": "vuo_list", "arguments": {"resource": "jobs"}})
if called["result"]["isError"]:
    sys.exit("vuo_list failed: " + called["result"]["content"][0]["text"])
child.stdin.close()
child.wait()

def p95(xs):
    return sorted(xs)[int(len(xs) * 0.95) - 1]

bench = {b["name"].split("/")[0]: b for b in json.load(open(inprocess))["benchmarks"]}
call = bench["BM_McpCallList"]
in_list = call["backend_list_median_ms"]
in_mcp = call["ours_median_ms"]
med_lists, med_calls = statistics.median(lists), statistics.median(calls)
print(f"tools/list: median {med_lists:.3f} ms, p95 {p95(lists):.3f} ms (goal: median under 10 ms); "
      f"answer {len(list_answer) - 1} bytes")
print(f"vuo_list:   median {med_calls:.3f} ms, p95 {p95(calls):.3f} ms")
print(f"in process: LocalBackend list + print {in_list:.3f} ms, mcp_call_tool {in_mcp:.3f} ms "
      f"(ratio {call['ratio']:.2f}, goal 1.5)")
print(f"vuo_list round trip / in-process list and print: {med_calls / in_list:.2f} (goal 1.5)")
PY
