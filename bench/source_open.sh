#!/usr/bin/env bash
# What the sources module's start hooks add to every one-shot command: `vuo --local --data D whoami` on a seeded
# folder where every hook finds its rows present (the normal case), beside the same run with VUO_BASEMAP_URL
# blank on a folder whose built-in servers are already off (the map server step then makes one look-up), and
# `vuo --version` (the process start without an engine). Reports the medians.
# Usage: bench/source_open.sh [path to vuo]   (default build/release/vuo)
set -euo pipefail
cd "$(dirname "$0")/.."
VUO="${1:-build/release/vuo}"
for tool in hyperfine python3 "$VUO"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export VUO_ADMIN_EMAIL=bench@example.test VUO_ADMIN_PASSWORD=bench-pass-123 VUO_PASSWORD_COST=1000 VUO_NOMINATIM_URL=
unset VUO_BASEMAP_URL
D="$WORK/seeded"
OFF="$WORK/off"
"$VUO" --data "$D" init >/dev/null
"$VUO" --data "$OFF" init >/dev/null
VUO_BASEMAP_URL= "$VUO" --local --data "$OFF" whoami >/dev/null

hyperfine --warmup 3 --runs 30 --export-markdown "$WORK/result.md" --export-json "$WORK/result.json" \
    --command-name "whoami, seeded" "$VUO --local --data $D whoami" \
    --command-name "whoami, servers off" "env VUO_BASEMAP_URL= $VUO --local --data $OFF whoami" \
    --command-name "version" "$VUO --version"
cat "$WORK/result.md"
python3 - "$WORK/result.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
s, o, v = r["whoami, seeded"], r["whoami, servers off"], r["version"]
print(f"median whoami seeded {s:.1f} ms, servers off {o:.1f} ms (ratio {s / o:.2f}), vuo --version {v:.1f} ms")
PY
