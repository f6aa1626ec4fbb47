# Shared by the HTTP benchmark scripts: a real `vuo serve` on a fresh folder and a free port, signed in.
# Sets WORK, P, U, SPID and T; the caller's EXIT trap should call stop_all.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

PIDS=()
stop_all() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}

start_serve() {
    local vuo="$1"
    WORK="$(mktemp -d)"
    P="$(free_port)"
    U="http://127.0.0.1:$P"
    VUO_ADMIN_EMAIL=a@example.com VUO_ADMIN_PASSWORD=correct-horse-1 VUO_PASSWORD_COST=1000 \
        "$vuo" --data "$WORK/data" serve --bind "127.0.0.1:$P" >"$WORK/serve.log" 2>&1 &
    SPID=$!
    PIDS+=("$SPID")
    for _ in $(seq 100); do
        curl -sf "$U/healthz" >/dev/null 2>&1 && break
        sleep 0.1
    done
    T="$(curl -sf -X POST -d '{"email":"a@example.com","password":"correct-horse-1"}' "$U/api/v1/auth/login" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')"
}

# Requests/s and the 99th percentile of one wrk run: "<req/s> <p99>".
wrk_figures() {
    local out="$1"
    local rps p99
    rps="$(awk '/^Requests\/sec:/ {print $2}' "$out")"
    p99="$(awk '$1 == "99%" {print $2}' "$out")"
    echo "$rps $p99"
}

# The same with the median: "<req/s> <p50> <p99>".
wrk_figures_p50() {
    local out="$1"
    echo "$(awk '/^Requests\/sec:/ {print $2}' "$out") $(awk '$1 == "50%" {print $2}' "$out") $(awk '$1 == "99%" {print $2}' "$out")"
}
