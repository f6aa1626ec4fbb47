#!/usr/bin/env bash
# The administration commands on a folder of 1,000,000 documents beside the sqlite3 shell running the same
# statements on a copy of the same file, process start included on both sides; then the backup job beside
# `sqlite3 .backup` of a 1 GB folder, with the longest wait of GET /api/v1/jobs?limit=1 (every 50 ms) during each.
# The statements the shell runs are read from modules/system/admin.cpp, the program's own source.
# Usage: [FIXTURE=folder] bench/system_admin.sh [path/to/vuo]   (default build/release/vuo; needs python3,
# sqlite3, curl; FIXTURE and BIG: folders made before by `vuo init` (administrator's password bench-password-1)
# and bench/system_admin_fixture.py, to skip making them; BACKUP_ONLY=1 times only the backup)
set -euo pipefail
cd "$(dirname "$0")/.."
VUO="$(realpath "${1:-build/release/vuo}")"
for tool in python3 sqlite3 curl; do command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }; done
WORK="$(mktemp -d)"
SERVER=""
trap '[ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null; rm -rf "$WORK"' EXIT
export VUO_ADMIN_EMAIL=admin@bench.test VUO_ADMIN_PASSWORD=bench-password-1 VUO_PASSWORD_COST=1000
unset VUO_URL VUO_TOKEN VUO_DATA
echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo), $(uname -r); load: $(cut -d' ' -f1-3 /proc/loadavg)"

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# The statements, as the program's source spells them.
statement() {
    python3 - "$1" <<'EOF'
import re, sys
src = open("modules/system/admin.cpp").read()
m = re.search(r"const char\* const " + sys.argv[1] + r"\s*=\s*((?:\"(?:[^\"\\]|\\.)*\"\s*)+);", src)
print("".join(re.findall(r"\"((?:[^\"\\]|\\.)*)\"", m.group(1))))
EOF
}
cutoff() { echo "strftime('%Y-%m-%dT%H:%M:%S.000Z','now','$1')"; }
{
    statement kStatsDocumentsStatement
    statement kStatsJobsStatement
    # count_docs, as the kernel writes it, for organizations and users.
    echo "SELECT COUNT(*) FROM docs WHERE kind = 'organizations' AND (NULL IS NULL OR org = NULL)"
    echo "SELECT COUNT(*) FROM docs WHERE kind = 'users' AND (NULL IS NULL OR org = NULL)"
} | sed 's/$/;/' >"$WORK/stats.sql"
{
    statement kMaintenanceTemporaryStatement | sed "s/?1/CAST(strftime('%s','now') AS INTEGER)/"
    statement kMaintenanceJobsStatement | sed "s/?1/$(cutoff '-30 days')/"
    statement kMaintenanceNotificationsStatement | sed "s/?1/$(cutoff '-90 days')/"
    statement kMaintenanceOutboxStatement | sed "s/?1/$(cutoff '-90 days')/"
    statement kMaintenanceSessionsStatement | sed "s/?1/strftime('%Y-%m-%dT%H:%M:%fZ','now')/"
} | sed 's/$/; SELECT changes();/' >"$WORK/maintenance.sql"
echo "--- statements run by the shell (the same the program runs):"
cat "$WORK/stats.sql" "$WORK/maintenance.sql"

if [ "${BACKUP_ONLY:-0}" = 1 ]; then
    :
elif [ -n "${FIXTURE:-}" ]; then
    # A folder made earlier by the fixture script, copied so it stays as it is.
    cp -r "$FIXTURE" "$WORK/fixture"
else
    echo "--- making the 1,000,000-document folder"
    "$VUO" --data "$WORK/fixture" init >/dev/null
    python3 bench/system_admin_fixture.py "$WORK/fixture"
fi

# $1: label; $2: the vuo arguments after --data; $3: the shell's statements.
compare() {
    rm -rf "$WORK/a" "$WORK/b"
    cp -r "$WORK/fixture" "$WORK/a"
    cp -r "$WORK/fixture" "$WORK/b"
    sync
    local t0 t1 t2 t3
    t0=$(now)
    # shellcheck disable=SC2086
    "$VUO" --data "$WORK/a" --json run $2 >"$WORK/vuo.out"
    t1=$(now)
    t2=$(now)
    sqlite3 "$WORK/b/vuo.db" <"$3" >"$WORK/sqlite.out"
    t3=$(now)
    local v s
    v=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
    s=$(awk -v a="$t2" -v b="$t3" 'BEGIN {print b - a}')
    printf '%-12s vuo %.3f s   sqlite3 %.3f s   ratio %s\n' "$1" "$v" "$s" "$(ratio "$v" "$s")"
    echo "             vuo: $(tr -d '\n ' <"$WORK/vuo.out" | cut -c1-160)"
    echo "             sqlite3: $(tr '\n' ' ' <"$WORK/sqlite.out" | cut -c1-160)"
}
if [ "${BACKUP_ONLY:-0}" != 1 ]; then
    compare "stats" "system.stats" "$WORK/stats.sql"
    compare "maintenance" "system.maintenance --json-args {\"keep_days\":30}" "$WORK/maintenance.sql"
fi

rm -rf "$WORK/fixture" "$WORK/a" "$WORK/b"
if [ -n "${BIG:-}" ]; then
    cp -r "$BIG" "$WORK/big"
else
    echo "--- making the 1 GB folder"
    "$VUO" --data "$WORK/big" init >/dev/null
    python3 bench/system_admin_fixture.py "$WORK/big" --pad 900
fi
ADMIN=$(sqlite3 "$WORK/big/vuo.db" "select json_extract(data,'\$.email') from docs where kind='users' and json_extract(data,'\$.roles') like '%superadmin%' limit 1")
ls -l "$WORK/big/vuo.db" | awk '{printf "database: %.0f MB\n", $5 / 1048576}'

# The server's first ticker pass runs the daily clean-up, which on two years of untouched rows holds the
# database for minutes; done beforehand, the backup is timed alone.
"$VUO" --data "$WORK/big" run system.maintenance >/dev/null
# Both copies start with nothing of the fixture's own writing still on its way to the disk.
sync
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
VUO_MAX_UPLOAD_MB=4096 "$VUO" --data "$WORK/big" serve --bind "127.0.0.1:$PORT" >"$WORK/serve.log" 2>&1 &
SERVER=$!
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$PORT/healthz" >/dev/null && break; sleep 0.1; done
TOKEN=$(curl -sf "http://127.0.0.1:$PORT/api/v1/auth/login" -H 'content-type: application/json' \
    -d "{\"email\":\"$ADMIN\",\"password\":\"$VUO_ADMIN_PASSWORD\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

# Polls GET /api/v1/jobs?limit=1 every 50 ms until the file $1 exists; prints the longest answer in seconds,
# then one line per answer slower than 0.25 s: its start (Unix seconds) and how long it took.
poll() {
    python3 - "$PORT" "$TOKEN" "$1" <<'EOF'
import os, sys, time, urllib.request
port, token, stop = sys.argv[1], sys.argv[2], sys.argv[3]
longest, slow = 0.0, []
while not os.path.exists(stop):
    t, w = time.monotonic(), time.time()
    req = urllib.request.Request("http://127.0.0.1:%s/api/v1/jobs?limit=1" % port, headers={"Authorization": "Bearer " + token})
    urllib.request.urlopen(req, timeout=120).read()
    took = time.monotonic() - t
    longest = max(longest, took)
    if took > 0.25:
        slow.append((w, took))
    time.sleep(0.05)
print("%.3f" % longest)
for w, took in slow:
    print("%.3f %.3f" % (w, took))
EOF
}

poll "$WORK/stop-job" >"$WORK/wait-job" &
POLLER=$!
# Queues the backup and follows it every 50 ms; prints the Unix seconds at which it was queued, claimed, seen
# saving its copy as a file, and finished, then its status.
python3 - "$PORT" "$TOKEN" >"$WORK/phases" <<'EOF'
import datetime, json, sys, time, urllib.request
port, token = sys.argv[1], sys.argv[2]
def call(path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path), data=body,
                                 headers={"Authorization": "Bearer " + token, "content-type": "application/json"})
    return json.load(urllib.request.urlopen(req, timeout=120))
def unix(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc).timestamp()
job = call("/api/v1/commands/jobs.enqueue", b'{"kind":"system.backup"}')
saving = None
while job["status"] not in ("succeeded", "failed", "cancelled"):
    time.sleep(0.05)
    job = call("/api/v1/jobs/" + job["id"])
    if saving is None and job.get("message") == "Saving the copy as a file":
        saving = time.time()
print(unix(job["created_at"]), unix(job["started_at"]), saving or 0, unix(job["finished_at"]), job["status"], job.get("error", ""))
EOF
touch "$WORK/stop-job"
wait "$POLLER"
read -r queued claimed saving finished status error <"$WORK/phases"
echo "backup job: $status $error"
job_s=$(awk -v a="$queued" -v b="$finished" 'BEGIN {print b - a}')
printf 'backup job phases: claim %.3f s, copy %.3f s, saving as a file %.3f s (the copy ends when seen, within 50 ms)\n' \
    "$(awk -v a="$queued" -v b="$claimed" 'BEGIN {print b - a}')" "$(awk -v a="$claimed" -v b="$saving" 'BEGIN {print b - a}')" \
    "$(awk -v a="$saving" -v b="$finished" 'BEGIN {print b - a}')"
tail -n +2 "$WORK/wait-job" | while read -r at took; do
    phase=claim
    awk -v t="$at" -v c="$claimed" 'BEGIN {exit !(t >= c)}' && phase=copy
    awk -v t="$at" -v s="$saving" 'BEGIN {exit !(t >= s)}' && phase=saving
    awk -v t="$at" -v f="$finished" 'BEGIN {exit !(t >= f)}' && phase=after
    printf '  slow answer during the job: %.3f s, %s phase, +%.2f s from the queueing\n' "$took" "$phase" \
        "$(awk -v a="$queued" -v b="$at" 'BEGIN {print b - a}')"
done

sync
poll "$WORK/stop-shell" >"$WORK/wait-shell" &
POLLER=$!
t0=$(now)
sqlite3 "$WORK/big/vuo.db" ".backup $WORK/x.db"
t1=$(now)
touch "$WORK/stop-shell"
wait "$POLLER"
shell_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
printf '%-12s vuo %.3f s   sqlite3 .backup %.3f s   ratio %s\n' "backup" "$job_s" "$shell_s" "$(ratio "$job_s" "$shell_s")"
echo "longest request wait: during the job $(head -1 "$WORK/wait-job") s, during .backup $(head -1 "$WORK/wait-shell") s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
