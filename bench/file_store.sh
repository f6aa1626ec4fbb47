#!/usr/bin/env bash
# The file store's throughput on a 256 MiB random file beside `sha256sum` of the same file, all on one file
# system: (a) the streaming writer, (b) resumable uploads of 16 parts of 16 MiB, (c) reading a blob back
# beside a raw read loop. Medians of 5 runs; MB/s is 10^6 bytes per second.
# Usage: bench/file_store.sh [path to vuo_bench]   (default build/f1-rel/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/f1-rel/vuo_bench}"
for tool in sha256sum python3 "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_DIR:-$PWD/build}/file-store-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
INPUT="$WORK/input.raw"
head -c $((256 << 20)) /dev/urandom >"$INPUT"
cat "$INPUT" >/dev/null

SIZE=$(stat -c %s "$INPUT")
times=()
for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    sha256sum "$INPUT" >/dev/null
    times+=($(( $(date +%s%N) - start )))
done
SHA_NS=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)

mkdir -p "$WORK/tmp"
VUO_BENCH_FILE="$INPUT" TMPDIR="$WORK/tmp" "$BENCH" --benchmark_filter=FileStore --benchmark_repetitions=5 \
    --benchmark_format=json >"$WORK/result.json"

python3 - "$WORK/result.json" "$SIZE" "$SHA_NS" <<'PY'
import json, sys
result, size, sha_ns = json.load(open(sys.argv[1])), int(sys.argv[2]), int(sys.argv[3])
med = {b["run_name"]: b["real_time"] for b in result["benchmarks"] if b.get("aggregate_name") == "median"}
unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}
units = {b["run_name"]: b["time_unit"] for b in result["benchmarks"] if b.get("aggregate_name") == "median"}
def mbps(name):
    return size / (med[name] * unit[units[name]]) / 1e6
sha = size / (sha_ns * 1e-9) / 1e6
a, b = mbps("FileStoreWrite/iterations:1/real_time"), mbps("FileStoreUpload/iterations:1/real_time")
c, raw = mbps("FileStoreRead/iterations:1/real_time"), mbps("FileStoreRawRead/iterations:1/real_time")
print(f"sha256sum              {sha:9.1f} MB/s")
print(f"(a) streaming writer   {a:9.1f} MB/s   writer time / sha256sum time {sha/a:.2f} (goal: at most 1.2)")
print(f"(b) resumable upload   {b:9.1f} MB/s   upload time / sha256sum time {sha/b:.2f} (expect about 2)")
print(f"(c) open_stored_file   {c:9.1f} MB/s")
print(f"    raw read loop      {raw:9.1f} MB/s   read time / raw time {raw/c:.2f} (expect close to 1)")
PY
