#!/usr/bin/env bash
# A whole foreground question through the real server: `vuo serve` with the Default model pointed at a
# standard-library stand-in on loopback that answers at once, ten replies asking for one vuo_list each and
# then a text. 200 "assistant.ask" calls one at a time, median and p95, beside a reference measured in the
# same run: the stand-in's own round trip for the 11 requests of one question (their bodies as the server
# sent them) from a Python client, plus ten GET /api/v1/sources?limit=20 on the same server. Goal: the question's median within 1.5x of the reference's.
# Usage: bench/assistant_run.sh [path to vuo]   (default build/release/vuo)
set -euo pipefail
cd "$(dirname "$0")/.."
VUO="${1:-build/release/vuo}"
for tool in python3 "$VUO"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
SERVER_PID="" MODEL_PID=""
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
    [ -n "$MODEL_PID" ] && kill "$MODEL_PID" 2>/dev/null && wait "$MODEL_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), load $(cut -d' ' -f1-3 /proc/loadavg)"

MODEL_PORT=$(free_port)
cat >"$WORK/model.py" <<'PY'
import http.server, json, sys, threading

lock = threading.Lock()
count = [0]
recent = []  # the bodies of the last eleven chat requests, as the server sent them

def reply(n):
    if n % 11 == 10:
        message = {"role": "assistant", "content": "There are 50 sources."}
    else:
        call = {"id": "c%d" % n, "type": "function",
                "function": {"name": "vuo_list", "arguments": json.dumps({"resource": "sources", "limit": 20})}}
        message = {"role": "assistant", "content": "", "tool_calls": [call]}
    return json.dumps({"choices": [{"message": message}], "usage": {"total_tokens": 10}}).encode()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # One segment per answer, sent at once: a head and a body written apart wait on delayed acknowledgements.
    wbufsize = -1
    disable_nagle_algorithm = True
    def do_GET(self):
        with lock:
            body = json.dumps(recent).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        sent = self.rfile.read(int(self.headers.get("content-length", 0)))
        chat = self.path.endswith("/chat/completions")
        with lock:
            n = count[0]
            if chat:
                count[0] += 1
                recent.append(sent.decode())
                del recent[:-11]
        body = reply(n) if chat else reply(10)
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
python3 "$WORK/model.py" "$MODEL_PORT" &
MODEL_PID=$!

D="$WORK/data"
export VUO_ADMIN_EMAIL=bench@example.test VUO_ADMIN_PASSWORD=bench-pass-123 VUO_PASSWORD_COST=1000
export VUO_LLM_PROVIDER=openai VUO_LLM_MODEL=fake VUO_LLM_URL="http://127.0.0.1:$MODEL_PORT/v1" VUO_LLM_AUTODETECT=0
unset VUO_BILLING VUO_URL VUO_TOKEN
"$VUO" --data "$D" init >/dev/null
PORT=$(free_port)
"$VUO" --data "$D" serve --bind "127.0.0.1:$PORT" >"$WORK/serve.log" 2>&1 &
SERVER_PID=$!

python3 - "$PORT" "$MODEL_PORT" <<'PY'
import http.client, json, statistics, sys, time

port, model_port = int(sys.argv[1]), int(sys.argv[2])
for _ in range(200):
    try:
        http.client.HTTPConnection("127.0.0.1", port, timeout=2).request("GET", "/api/v1/meta")
        break
    except OSError:
        time.sleep(0.05)

def call(conn, method, path, body=None, token=None):
    headers = {"content-type": "application/json"}
    if token:
        headers["authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    r = conn.getresponse()
    data = r.read()
    if r.status not in (200, 201):
        sys.exit(f"{method} {path}: {r.status} {data[:300]!r}")
    return json.loads(data)

server = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
token = call(server, "POST", "/api/v1/auth/login", {"email": "bench@example.test", "password": "bench-pass-123"})["token"]
for i in range(50):
    call(server, "POST", "/api/v1/sources", {"name": f"Source {i}"}, token)
model = http.client.HTTPConnection("127.0.0.1", model_port, timeout=60)

def question():
    start = time.perf_counter()
    answer = call(server, "POST", "/api/v1/commands/assistant.ask", {"message": "How many sources do I have?"}, token)
    took = (time.perf_counter() - start) * 1000
    if answer["message"]["content"] != "There are 50 sources." or len(answer["tool_calls"]) != 10:
        sys.exit(f"unexpected answer: {json.dumps(answer)[:300]}")
    return took

def recorded():
    model.request("GET", "/recorded")
    return [body.encode() for body in json.loads(model.getresponse().read())]

def reference(bodies):
    start = time.perf_counter()
    for body in bodies:
        model.request("POST", "/v1/reference", body=body, headers={"content-type": "application/json"})
        json.loads(model.getresponse().read())
    for _ in range(10):
        call(server, "GET", "/api/v1/sources?limit=20", token=token)
    return (time.perf_counter() - start) * 1000

for _ in range(5):
    question()
# The same eleven requests one question sends, so both sides carry the same bytes.
bodies = recorded()
if len(bodies) != 11:
    sys.exit("the stand-in did not see eleven requests")
asks, refs = [], []
for _ in range(200):
    asks.append(question())
    refs.append(reference(bodies))

def p95(values):
    return sorted(values)[int(len(values) * 0.95) - 1]

a, r = statistics.median(asks), statistics.median(refs)
print(f"assistant.ask (10 tool turns + text), 200 calls: median {a:.2f} ms, p95 {p95(asks):.2f} ms")
print(f"reference (11 stand-in round trips + 10 GET /api/v1/sources?limit=20): median {r:.2f} ms, p95 {p95(refs):.2f} ms")
print(f"ratio of medians: {a / r:.2f} (goal <= 1.5)")
PY
