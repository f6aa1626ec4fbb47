#!/usr/bin/env bash
# scripts/run must build the program alone: a newcomer waits for `vuo`, not for every test and benchmark.
# It runs the script on a fresh build tree with `--help`, which `vuo serve` answers without serving.
set -u
cd "$(dirname "$0")/../.."
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-3}"
out="$(VUO_BUILD_DIR="$tree/release" bash scripts/run --help 2>&1)"
status=$?
if [ $status -ne 0 ]; then
  echo "scripts/run --help failed ($status):"; echo "$out" | tail -20; exit 1
fi
if ! grep -q "Usage: .*vuo serve" <<<"$out"; then
  echo "scripts/run did not reach \`vuo serve\`:"; echo "$out" | tail -20; exit 1
fi
[ -x "$tree/release/vuo" ] || { echo "no vuo in the build tree"; exit 1; }
extra="$(find "$tree/release" -maxdepth 1 -type f -executable -name 'vuo*' ! -name vuo)"
if [ -n "$extra" ]; then
  echo "scripts/run built more than the program:"; echo "$extra"; exit 1
fi
echo "scripts/run built only vuo"
