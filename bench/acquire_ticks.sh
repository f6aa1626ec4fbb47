#!/usr/bin/env bash
# The acquisition ticks, one run on one Release build (medians of 3):
# (a) advance_acquisitions moving 500 accepted and 500 scheduled demonstration requests, beside the same
#     1,000 status changes as single UPDATE statements on the same kind of data folder;
# (b) one pass over 100 supplier requests polled against a loopback stand-in, beside 100 plain GETs to it;
# (c) run_due_collections over 200 due demonstration tasks, per round.
# Usage: bench/acquire_ticks.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
command -v python3 >/dev/null || { echo "missing: python3" >&2; exit 1; }
WORK="$(mktemp -d "${BENCH_DIR:-$PWD/build}/acquire-ticks-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/tmp"
TMPDIR="$WORK/tmp" "$BENCH" --benchmark_filter=AcquireTicks --benchmark_repetitions=3 \
    --benchmark_format=json >"$WORK/result.json"
python3 - "$WORK/result.json" <<'PY'
import json, sys
result = json.load(open(sys.argv[1]))
unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}
med = {b["run_name"].split("/")[0]: b["real_time"] * unit[b["time_unit"]]
       for b in result["benchmarks"] if b.get("aggregate_name") == "median"}
a, bare = med["AcquireTicksAdvanceDemo"], med["AcquireTicksBareUpdates"]
print(f"(a) advance_acquisitions, 1,000 demo moves  {a * 1e3:8.1f} ms")
print(f"    1,000 single UPDATE statements         {bare * 1e3:8.1f} ms   ratio {a / bare:.2f}")
p, g = med["AcquireTicksPollSupplier"], med["AcquireTicksPlainGets"]
print(f"(b) advance_acquisitions, 100 supplier polls {p * 1e3:8.1f} ms")
print(f"    100 plain HttpClient::send GETs         {g * 1e3:8.1f} ms   ratio {p / g:.2f}")
c = med["AcquireTicksCollect"]
print(f"(c) run_due_collections, 200 due tasks      {c * 1e3:8.1f} ms   {c / 200 * 1e3:.2f} ms per round")
PY
