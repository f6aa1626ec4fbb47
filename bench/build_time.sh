#!/usr/bin/env bash
# Cost of the CI build: a cold Debug build of a clean clone with an empty private compiler cache, a second
# clone at another path built with that cache (hits and misses), then the tests; ends with the estimate for a
# 2-core machine (build CPU seconds / 2 plus the tests' wall time at -j 2).
# Usage: [TESTS=0] bench/build_time.sh [revision]   (default HEAD; needs ccache; nothing outside a temp folder
# changes)
set -euo pipefail
cd "$(dirname "$0")/.."
REV="${1:-HEAD}"
for tool in git ccache cmake ninja /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export CCACHE_DIR="$WORK/ccache"
ccache -M 20G >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc), revision: $(git rev-parse --short "$REV")"

# Builds the clone in $1 as scripts/test does; prints wall, CPU and the number of steps.
build() {
    local dir="$1" name="$2"
    git clone -q "$PWD" "$dir"
    git -C "$dir" checkout -q "$(git rev-parse "$REV")"
    ln -s "$PWD/node_modules" "$dir/node_modules" 2>/dev/null || true
    (cd "$dir" && cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null)
    ccache -z >/dev/null
    /usr/bin/time -v -o "$WORK/$name.time" cmake --build "$dir/build/test" -j "$(nproc)" >"$WORK/$name.log"
    local wall user sys steps
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$WORK/$name.time")
    user=$(awk -F': ' '/User time/ {print $2}' "$WORK/$name.time")
    sys=$(awk -F': ' '/System time/ {print $2}' "$WORK/$name.time")
    steps=$(grep -c . "$dir/build/test/.ninja_log")
    printf '%-12s wall %s  cpu %.0f s (user %s + sys %s)  steps %s\n' "$name" "$wall" \
        "$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" "$user" "$sys" "$((steps - 1))"
    ccache -s | grep -Ei 'hits|misses|cacheable' | sed 's/^/             /'
    awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}' >"$WORK/$name.cpu"
}

build "$WORK/first/clone" cold
build "$WORK/second-at-another-path/clone" warm

# The tests of the second clone, at the parallelism of a 2-core machine (TESTS=0 skips them).
if [ "${TESTS:-1}" = 0 ]; then
    echo "build CPU for 2 cores, cold cache: $(awk -v c="$(cat "$WORK/cold.cpu")" 'BEGIN {printf "%.0f s", c / 2}')"
    exit 0
fi
start=$(date +%s)
(cd "$WORK/second-at-another-path/clone" && ctest --test-dir build/test -j 2 -LE slow >"$WORK/ctest.log" 2>&1) || true
tests_wall=$(( $(date +%s) - start ))
tail -n 3 "$WORK/ctest.log"
cold_cpu=$(cat "$WORK/cold.cpu")
printf 'tests wall at -j 2: %d s\n' "$tests_wall"
awk -v c="$cold_cpu" -v t="$tests_wall" \
    'BEGIN {printf "estimate for 2 cores, cold cache: %.0f s build + %d s tests = %.1f min\n", c / 2, t, (c / 2 + t) / 60}'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
