#!/usr/bin/env bash
# One-shot local listing: `vuo --local --data D list users` on a folder with 100,000 other documents (finished
# jobs and stored files), beside sqlite3 running the same count and page statements on the same file.
# Then `vuo --version` beside `sqlite3 -version` and /bin/true.
# Usage: bench/cli_local_list.sh [path to vuo]   (default build/release/vuo)
set -euo pipefail
cd "$(dirname "$0")/.."
VUO="${1:-build/release/vuo}"
for tool in hyperfine sqlite3 "$VUO"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
D="$WORK/data"
export VUO_ADMIN_EMAIL=bench@example.test VUO_ADMIN_PASSWORD=bench-pass-123 VUO_PASSWORD_COST=1000
"$VUO" --data "$D" init >/dev/null

sqlite3 "$D/vuo.db" <bench/seed_100k.sql

# The statements the engine runs for this list: the count, then the first page in the default order.
cat >"$WORK/list.sql" <<'SQL'
SELECT COUNT(*) FROM docs WHERE docs.kind = 'users';
SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE docs.kind = 'users'
 ORDER BY docs.updated_at DESC, docs.rowid DESC LIMIT 50 OFFSET 0;
SQL

"$VUO" --local --data "$D" list users >/dev/null
hyperfine --warmup 3 --min-runs 30 --export-markdown "$WORK/result.md" --export-json "$WORK/result.json" \
    --command-name "vuo list users" "$VUO --local --data $D list users" \
    --command-name "sqlite3 count and page" "sqlite3 $D/vuo.db < $WORK/list.sql"
cat "$WORK/result.md"
# Medians and their ratio, the figures the closing note reports.
python3 - "$WORK/result.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
v, s = r["vuo list users"], r["sqlite3 count and page"]
print(f"median vuo {v:.1f} ms, sqlite3 {s:.1f} ms, ratio {v / s:.1f}")
PY

# The start alone: a command that needs no engine, beside sqlite3's and a program that does nothing.
hyperfine -N --warmup 3 --runs 30 --export-json "$WORK/start.json" \
    --command-name "vuo --version" "$VUO --version" \
    --command-name "sqlite3 -version" "sqlite3 -version" \
    --command-name "/bin/true" "/bin/true" >/dev/null
python3 - "$WORK/start.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
v, s, t = r["vuo --version"], r["sqlite3 -version"], r["/bin/true"]
print(f"median vuo --version {v:.1f} ms, sqlite3 -version {s:.1f} ms, /bin/true {t:.1f} ms, ratio {v / s:.1f} (goal <= 2)")
PY
