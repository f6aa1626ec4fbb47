#!/usr/bin/env bash
# Report Markdown to HTML beside a Python standard-library reference of the same dialect (bench/tools/
# report_markdown_ref.py: `re` with the dialect's patterns as written, html.escape plus the apostrophe), on
# one generated corpus of about 2 MB: paragraphs, bullet and numbered lists, links safe and unsafe, code and
# nested emphasis, in several scripts. The two outputs must be equal byte for byte before anything is timed;
# then the median of 5 wall times of each gives MB/s and the ratio.
# Usage: bench/report_markdown.sh [release build folder]   (default build/release); MB=2 to change the size.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
PY="${PYTHON:-/usr/bin/python3}"
MB="${MB:-2}"
TOOL="$BUILD/vuo_bench_report_markdown"
for tool in "$PY" "$TOOL"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup, Release build)" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/report-markdown.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

"$PY" - "$WORK/corpus.md" "$MB" <<'PY'
import random, sys
path, mb = sys.argv[1], float(sys.argv[2])
rnd = random.Random(20261217)
words = ("site field road river survey north sector grid tower harbour ridge valley crossing "
         "café élan Zürich straße naïve ساحة ميناء 港口 道路 Δέλτα φρουρά").split()
def word():
    w = rnd.choice(words)
    r = rnd.random()
    if r < 0.03: return "<b>" + w + "</b>"
    if r < 0.05: return w + " & co"
    if r < 0.07: return '"' + w + "'s\""
    return w
def phrase(n):
    return " ".join(word() for _ in range(n))
def mark(depth=0):
    r = rnd.random()
    if depth < 3 and r < 0.15: return "**" + phrase(2) + " *" + phrase(2) + "* " + phrase(1) + "**"
    if r < 0.25: return "*" + phrase(3) + "*"
    if r < 0.32: return "`" + phrase(2) + " ** x **`"
    if r < 0.40: return "[" + phrase(2) + "](https://example.org/a_(b)?q=" + word() + "&n=1)"
    if r < 0.45: return "[" + phrase(2) + "](javascript:alert(1))"
    if r < 0.48: return "[" + phrase(1) + "](MAILTO:desk@example.org)"
    if r < 0.50: return "[" + phrase(1) + "](http://a b)"
    if r < 0.53: return "2 * 3 and 4 * 5"
    if r < 0.55: return "***" + phrase(1) + "***"
    return phrase(rnd.randint(2, 8))
def line():
    return " ".join(mark() for _ in range(rnd.randint(2, 7)))
out, size, limit = [], 0, int(mb * 1_000_000)
spaces = [" ", "  ", "\t", "\u2003", "\u00a0", ""]
while size < limit:
    r = rnd.random()
    if r < 0.45:
        block = [rnd.choice(spaces) + line() + rnd.choice(spaces) for _ in range(rnd.randint(1, 5))]
    elif r < 0.65:
        block = ["- " + line() for _ in range(rnd.randint(1, 6))]
    elif r < 0.85:
        digits = ["1", "7", "12", "123456789", "\u0663", "1234567890"]
        block = [rnd.choice(digits) + "." + rnd.choice([" ", "  ", "\u00a0"]) + line() for _ in range(rnd.randint(1, 6))]
    elif r < 0.92:
        block = ["# " + line(), "| " + phrase(2) + " | " + phrase(2) + " |", "> " + line(), "-" + word(), "-"]
    else:
        block = ["x", "- a", "1. b", "- c", "z"]
    text = ("\r\n" if rnd.random() < 0.1 else "\n").join(block) + "\n\n"
    out.append(text)
    size += len(text.encode("utf-8"))
with open(path, "w", encoding="utf-8", newline="") as f:
    f.write("".join(out))
PY
bytes=$(stat -c %s "$WORK/corpus.md")

"$TOOL" <"$WORK/corpus.md" >"$WORK/ours.html"
"$PY" bench/tools/report_markdown_ref.py <"$WORK/corpus.md" >"$WORK/ref.html"
if ! cmp -s "$WORK/ours.html" "$WORK/ref.html"; then
    echo "outputs differ:" >&2
    cmp "$WORK/ours.html" "$WORK/ref.html" >&2 || true
    exit 1
fi
echo "corpus: $bytes bytes, HTML: $(stat -c %s "$WORK/ours.html") bytes, equal byte for byte"

# Median of 5 wall seconds.
median5() {
    local times=()
    for _ in 1 2 3 4 5; do
        local start end
        start=$(date +%s.%N)
        "$@" <"$WORK/corpus.md" >/dev/null
        end=$(date +%s.%N)
        times+=("$(echo "$end - $start" | bc -l)")
    done
    printf '%s\n' "${times[@]}" | sort -g | sed -n 3p
}
ours=$(median5 "$TOOL")
ref=$(median5 "$PY" bench/tools/report_markdown_ref.py)
awk -v b="$bytes" -v o="$ours" -v r="$ref" 'BEGIN {
    printf "markdown_to_html (vuo):  %.3f s, %.1f MB/s\n", o, b / 1e6 / o
    printf "Python reference:        %.3f s, %.1f MB/s\n", r, b / 1e6 / r
    printf "ratio (reference time / vuo time): %.1fx\n", r / o
}'
