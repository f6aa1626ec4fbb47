#!/usr/bin/env bash
# A 1 GiB file through the real server: `curl -T` to /api/v1/files/upload beside `sha256sum` of the same
# file, and the download back to /dev/null beside `cat` of it from the page cache; then `cmp` of the file
# downloaded again against the original, and a range request's exact bytes. MB/s is 10^6 bytes per second;
# each figure is the best of 3 runs. SIZE_MB changes the size.
# Usage: bench/http_file_transfer.sh [build dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
B="${1:-build/release}"
SIZE_MB="${SIZE_MB:-1024}"
for tool in curl sha256sum cmp python3 "$B/vuo"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
export VUO_MAX_UPLOAD_MB=$((SIZE_MB * 2))
source bench/http_serve_lib.sh
trap stop_all EXIT
start_serve "$B/vuo"

INPUT="$WORK/input.raw"
head -c $((SIZE_MB << 20)) /dev/urandom >"$INPUT"
cat "$INPUT" >/dev/null
BYTES=$(stat -c %s "$INPUT")

now() { date +%s%N; }
best() { printf '%s\n' "$@" | sort -n | head -1; }
mbps() { python3 -c "import sys; print(f'{$BYTES / ($1 / 1e9) / 1e6:.0f}')"; }

sha=(); up=(); cat_t=(); down=()
for _ in 1 2 3; do
    s=$(now); sha256sum "$INPUT" >/dev/null; sha+=($(( $(now) - s )))
    s=$(now)
    ID="$(curl -sf -T "$INPUT" -H "authorization: Bearer $T" "$U/api/v1/files/upload?name=big.raw" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')"
    up+=($(( $(now) - s )))
done
for _ in 1 2 3; do
    s=$(now); cat "$INPUT" >/dev/null; cat_t+=($(( $(now) - s )))
    s=$(now); curl -sf -o /dev/null -H "authorization: Bearer $T" "$U/api/v1/files/$ID/download"; down+=($(( $(now) - s )))
done
SHA=$(best "${sha[@]}"); UP=$(best "${up[@]}"); CAT=$(best "${cat_t[@]}"); DOWN=$(best "${down[@]}")

curl -sf -o "$WORK/back.raw" -H "authorization: Bearer $T" "$U/api/v1/files/$ID/download"
cmp "$INPUT" "$WORK/back.raw" && same="no difference" || same="DIFFERENT"
rm -f "$WORK/back.raw"
code=$(curl -s -o "$WORK/range.raw" -w '%{http_code}' -H "range: bytes=1000-1999999" -H "authorization: Bearer $T" \
    "$U/api/v1/files/$ID/download")
# cmp reads both files itself: a tail | head pipe reports a failure under pipefail whenever head stops early.
[ "$(stat -c %s "$WORK/range.raw")" -eq 1999000 ] && cmp -s -n 1999000 -i 1000:0 "$INPUT" "$WORK/range.raw" &&
    exact="exact" || exact="WRONG"

printf '%-34s %10s %8s\n' "step ($SIZE_MB MiB)" "MB/s" "ms"
printf '%-34s %10s %8s\n' "sha256sum" "$(mbps "$SHA")" $((SHA / 1000000))
printf '%-34s %10s %8s\n' "upload, curl -T" "$(mbps "$UP")" $((UP / 1000000))
printf '%-34s %10s %8s\n' "cat (page cache)" "$(mbps "$CAT")" $((CAT / 1000000))
printf '%-34s %10s %8s\n' "download, curl" "$(mbps "$DOWN")" $((DOWN / 1000000))
python3 - "$SHA" "$UP" "$CAT" "$DOWN" <<'PY'
import sys
sha, up, cat, down = map(int, sys.argv[1:])
print(f"upload/sha256sum time {up / sha:.2f} (goal <= 1.5)   download speed/cat {cat / down:.2f} (goal >= 0.33)")
PY
echo "cmp after the round trip: $same; range request: $code, $exact bytes"
