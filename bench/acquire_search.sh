#!/usr/bin/env bash
# The demonstration archive search and the archive search command, one run on one Release build:
# (a) demo_search over latitude 88 to 88.8 and longitude 0 to 50, 400 days, optical, limit 500, beside the
#     floor of only hashing the same seed texts (goal: ratio at most 4);
# (b) "acquire.search" answering 500 scenes and keeping them, beside the same 500 kv upserts one transaction
#     each and all in one transaction, on the same data folder.
# Prints the milliseconds of each and the ratios.
# Usage: bench/acquire_search.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (Release build)" >&2; exit 1; }
done
WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/acquire-search-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
"$BENCH" --benchmark_filter=AcquireSearch --benchmark_format=json >"$WORK/out.json" 2>/dev/null
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
"$PY" - "$WORK/out.json" <<'PY'
import json, sys
ms = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
demo, floor = ms["BM_AcquireSearchDemo"], ms["BM_AcquireSearchSeedFloor"]
cmd, each, one = ms["BM_AcquireSearchCommand"], ms["BM_AcquireSearchKvEach"], ms["BM_AcquireSearchKvOneTransaction"]
print(f"(a) demo_search {demo:.2f} ms, seed hashes alone {floor:.2f} ms, ratio {demo / floor:.2f} (goal at most 4: {'met' if demo / floor <= 4 else 'NOT met'})")
print(f"(b) acquire.search {cmd:.2f} ms, 500 kv upserts one transaction each {each:.2f} ms, in one transaction {one:.2f} ms; "
      f"ratios {cmd / each:.2f} and {cmd / one:.2f}")
PY
