#!/usr/bin/env bash
# Scoring 200,000 rows through a remote model service at batch_size 500: `score_rows` of a remote model
# (vuo_bench --benchmark_filter=RemoteScore, median of 3) beside a plain Python urllib client posting the same
# 400 chunks of the same rows, one after the other, to the same loopback stand-in (a threading http.server that
# answers {"outputs": [{"label": ...}, ...]}). Prints rows per second of both and the ratio ours / Python
# (goal: at least 1).
# Usage: bench/remote_score.sh [build folder or path to vuo_bench]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release}"
[ -d "$BENCH" ] && BENCH="$BENCH/vuo_bench"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/remote-score-bench.XXXXXX")"
STAND_IN=""
trap '[ -n "$STAND_IN" ] && kill "$STAND_IN" 2>/dev/null; rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

cat >"$WORK/stand_in.py" <<'PY'
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class Score(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        out = json.dumps({"outputs": [{"label": "big" if row.get("a", 0) > 100 else "small"} for row in body["inputs"]]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *args):
        pass
server = ThreadingHTTPServer(("127.0.0.1", 0), Score)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
"$PY" "$WORK/stand_in.py" >"$WORK/port" &
STAND_IN=$!
for _ in $(seq 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
URL="http://127.0.0.1:$(cat "$WORK/port")/score"

VUO_BENCH_SCORE_URL="$URL" "$BENCH" --benchmark_filter=RemoteScore --benchmark_format=json >"$WORK/ours.json" 2>/dev/null

"$PY" - "$URL" "$WORK/ours.json" <<'PY'
import json, statistics, sys, time, urllib.request
url, ours = sys.argv[1], json.load(open(sys.argv[2]))
rows = [{"a": i, "b": i * 0.5, "c": -i, "kind": "farm" if i % 2 else "wood"} for i in range(200_000)]
def once():
    start = time.perf_counter()
    for first in range(0, len(rows), 500):
        req = urllib.request.Request(url, data=json.dumps({"inputs": rows[first:first + 500]}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=120) as answer:
            assert len(json.loads(answer.read())["outputs"]) == 500
    return time.perf_counter() - start
python_s = statistics.median(once() for _ in range(3))
runs = [b for b in ours["benchmarks"] if b.get("run_type") == "aggregate" and b["aggregate_name"] == "median"]
ours_s = runs[0]["real_time"] / 1000.0
print(f"score_rows: {len(rows) / ours_s:,.0f} rows/s ({ours_s:.3f} s)")
print(f"python urllib: {len(rows) / python_s:,.0f} rows/s ({python_s:.3f} s)")
print(f"ratio ours / python (rows per second): {python_s / ours_s:.2f}  (goal >= 1)")
PY
