#!/usr/bin/env bash
# A package of 1 GiB imports through `vuo --local job <id> --wait` within 256 MiB of peak memory (GNU time),
# with its "format" and "version" after its sources; a package whose last source is bad creates nothing.
# Usage: tests/scripts/package_import_memory.sh <path to vuo>
set -euo pipefail
VUO="${1:?path to vuo}"
PY=/usr/bin/python3
D="$(mktemp -d)"
trap 'rm -rf "$D"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export VUO_ADMIN_PASSWORD=package-memory-password VUO_PASSWORD_COST=1000
vuo() { "$VUO" --local --data "$D/data" "$@"; }
vuo init >/dev/null

# 20 sources of 25,000 features of about 2 KiB each: the 500,000 a package may hold, in the compact form.
$PY - "$D/big.vuopkg.json" <<'PY'
import sys
ring = ",".join("[%.4f,%.4f]" % (10 + k * 0.0011, 45 + (k % 2) * 0.0007) for k in range(19)) + ",[10.0000,45.0000]"
note = "n" * 1650
with open(sys.argv[1], "w") as out:
    out.write('{"sources":[')
    for s in range(20):
        out.write((',' if s else '') + '{"name":"Part %d","kind":"vector","features":[' % s)
        parts = []
        for i in range(25000):
            parts.append('{"type":"Feature","id":"%d-%d","label":null,"geometry":{"type":"Polygon","coordinates":[[%s]]},'
                         '"properties":{"name":"area %d","rank":%d,"note":"%s"}}' % (s, i, ring, i, i % 97, note))
            if len(parts) == 1000:
                out.write(",".join(parts) + ("," if i < 24999 else ""))
                parts = []
        out.write("]}")
    out.write('],"aois":[],"presets":[],"format":"vuo-package","version":1}')
PY
size=$(stat -c %s "$D/big.vuopkg.json")
[ "$size" -ge $((1 << 30)) ] || fail "the package has only $size bytes"

queue() {  # file path; prints the job id
    local file job
    file="$(vuo --json upload "$1" | $PY -c 'import json,sys; d=json.load(sys.stdin); print(d.get("id") or d["file"]["id"])')"
    rm -f "$1"
    job="$(vuo --json run jobs.enqueue --json-args "{\"kind\":\"ingest.package\",\"payload\":{\"file\":\"$file\"}}" |
        $PY -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
    echo "$job"
}
sql() { sqlite3 "$D/data/vuo.db" "$1"; }

job="$(queue "$D/big.vuopkg.json")"
/usr/bin/time -f %M -o "$D/peak" "$VUO" --local --data "$D/data" job "$job" --wait >"$D/job.out" 2>&1 ||
    fail "the import did not succeed: $(tail -5 "$D/job.out")"
peak=$(cat "$D/peak")
echo "peak resident memory: $peak KiB"
[ "$peak" -le 262144 ] || fail "peak resident memory $peak KiB is above 262144 KiB"
[ "$(sql "select json_extract(data, '\$.status') from docs where id = '$job'")" = succeeded ] || fail "job: $(cat "$D/job.out")"
[ "$(sql "select json_extract(data, '\$.result.features') from docs where id = '$job'")" = 500000 ] || fail "result"
[ "$(sql "select count(*) from docs where kind = 'features'")" = 500000 ] || fail "stored features"
[ "$(sql "select count(*) from docs where kind = 'sources' and json_extract(data, '\$.status') = 'ready'")" = 20 ] ||
    fail "ready sources"

# The last source is bad: refused before anything is created.
$PY - "$D/bad.vuopkg.json" <<'PY'
import sys
point = '{"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]},"properties":{}}'
sources = ['{"name":"S%d","features":[%s]}' % (i, ",".join([point] * 100)) for i in range(19)]
sources.append('{"name":"Last","features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[1]}}]}')
open(sys.argv[1], "w").write('{"format":"vuo-package","version":1,"sources":[' + ",".join(sources) + ']}')
PY
before="$(sql "select count(*) from docs where kind in ('sources', 'features')")"
job="$(queue "$D/bad.vuopkg.json")"
vuo job "$job" --wait >"$D/bad.out" 2>&1 || true
[ "$(sql "select json_extract(data, '\$.status') from docs where id = '$job'")" = failed ] || fail "bad: $(cat "$D/bad.out")"
sql "select json_extract(data, '\$.error') from docs where id = '$job'" | grep -q '^Source 20 in the package, feature 1: ' ||
    fail "bad package error: $(sql "select json_extract(data, '\$.error') from docs where id = '$job'")"
[ "$(sql "select count(*) from docs where kind in ('sources', 'features')")" = "$before" ] || fail "the bad package created documents"
echo "ok"
