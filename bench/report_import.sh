#!/usr/bin/env bash
# `vuo run reports.import` of a 5 MB Markdown file (a title, headings, paragraphs, "---" pages and pipe
# tables) beside a Python standard-library reader of the same rules on the same file. Both must give the
# same title and the same pages of blocks (the reference's JSON dump against the report's JSON form) before
# anything is timed; then the median of 3 wall times of each (whole processes: the vuo run opens the data
# folder, reads the stored file and writes the report and its pages) and the ratio.
# Usage: bench/report_import.sh [release build folder]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
PY="${PYTHON:-/usr/bin/python3}"
VUO="$BUILD/vuo"
for tool in "$PY" "$VUO"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (Release build)" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/report-import.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

"$PY" - "$WORK/corpus.md" <<'PY'
import random, sys
rnd = random.Random(20261217)
words = "site field road river survey north sector grid tower harbour ridge valley crossing".split()
def phrase(n): return " ".join(rnd.choice(words) for _ in range(n))
out = ["# Monthly survey", ""]
size, limit, page_blocks, pages = 0, 5_200_000, 0, 1
while size < limit:
    r = rnd.random()
    if page_blocks > 150 and pages < 190:
        lines = ["---"]; page_blocks = 0; pages += 1
    elif r < 0.2:
        lines = ["## " + phrase(3)] if r < 0.1 else ["### " + phrase(2)]; page_blocks += 1
    elif r < 0.35:
        cols = rnd.randint(2, 6)
        lines = ["| " + " | ".join(phrase(1) for _ in range(cols)) + " |",
                 "|" + "|".join(rnd.choice([":--", "--:", "---", ":-:"]) for _ in range(cols)) + "|"]
        lines += ["| " + " | ".join(phrase(1) for _ in range(cols)) + " |" for _ in range(rnd.randint(1, 30))]
        page_blocks += 1
    else:
        lines = [phrase(rnd.randint(5, 30)) + ("  ![p](x.png) end" if rnd.random() < 0.05 else "")
                 for _ in range(rnd.randint(1, 6))] + [""]
        page_blocks += 1
    out += lines
    size += sum(len(l) + 1 for l in lines)
open(sys.argv[1], "w").write("\n".join(out) + "\n")
PY

cat > "$WORK/ref.py" <<'PY'
import json, re, sys
IMAGE = re.compile(r"!\[[^\]]*\]\([^)]*\)")
def cells(line):
    inner = line.strip().strip("|")
    return [p.strip() for p in inner.split("|")[:50]]
def separator(line):
    for c in cells(line):
        c = c.strip(":")
        if not c or set(c) != {"-"}: return False
    return True
def read(text):
    lines = text.split("\n")
    if lines and lines[-1] == "": lines.pop()
    lines = [l[:-1] if l.endswith("\r") else l for l in lines]
    pages, pending, title = [[]], [], None
    def flush():
        joined = "\n".join(pending).strip()
        if joined: pages[-1].append({"markdown": joined, "type": "text"})
        pending.clear()
    i = 0
    while i < len(lines):
        line = lines[i].rstrip()
        if title is None and line.startswith("# "):
            title = line[2:].strip()
        elif line.startswith("### "):
            flush(); pages[-1].append({"level": 3, "text": line[4:], "type": "heading"})
        elif line.startswith("## "):
            flush(); pages[-1].append({"level": 2, "text": line[3:], "type": "heading"})
        elif line.startswith("# "):
            flush(); pages[-1].append({"level": 1, "text": line[2:], "type": "heading"})
        elif line.strip() == "---":
            flush(); pages.append([])
        elif (line.strip().startswith("|") and i + 1 < len(lines) and lines[i + 1].strip().startswith("|")
              and separator(lines[i + 1].rstrip())):
            flush()
            header, rows = cells(line), []
            i += 2
            while i < len(lines) and lines[i].strip().startswith("|"):
                rows.append(cells(lines[i].rstrip())); i += 1
            pages[-1].append({"columns": header, "rows": rows, "type": "table"})
            continue
        else:
            pending.append(IMAGE.sub("", line))
        i += 1
    flush()
    return {"title": title or None, "pages": [p for p in pages if p]}
data = open(sys.argv[1], "rb").read().decode("utf-8").lstrip("\ufeff")
json.dump(read(data), open(sys.argv[2], "w"))
PY

V=("$VUO" --local --data "$WORK/data")
"${V[@]}" init >/dev/null 2>&1
FILE=$("${V[@]}" --json upload "$WORK/corpus.md" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["id"])')
ARGS="{\"file\":\"$FILE\"}"

"$PY" "$WORK/ref.py" "$WORK/corpus.md" "$WORK/ref.json"
REPORT=$("${V[@]}" --json run reports.import --json-args "$ARGS" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["id"])')
"${V[@]}" --json action reports "$REPORT" render --set format=json > "$WORK/form.json"
"$PY" - "$WORK/ref.json" "$WORK/form.json" <<'PY'
import json, sys
ref = json.load(open(sys.argv[1])); form = json.load(open(sys.argv[2]))["content"]
got = {"title": form["report"]["title"], "pages": [p["blocks"] for p in form["pages"]]}
if got != ref:
    sys.exit("the two readers differ: %d pages against %d" % (len(got["pages"]), len(ref["pages"])))
print("same title and %d pages of %d blocks" % (len(ref["pages"]), sum(len(p) for p in ref["pages"])))
PY

median() { sort -n | sed -n 2p; }
wall() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }
VUO_MS=$(for _ in 1 2 3; do wall "${V[@]}" --json run reports.import --json-args "$ARGS"; done | median)
PY_MS=$(for _ in 1 2 3; do wall "$PY" "$WORK/ref.py" "$WORK/corpus.md" "$WORK/ref.json"; done | median)
BYTES=$(stat -c %s "$WORK/corpus.md")
echo "file: $BYTES bytes"
echo "vuo reports.import: ${VUO_MS} ms (median of 3)"
echo "python reference:   ${PY_MS} ms (median of 3)"
awk -v a="$VUO_MS" -v b="$PY_MS" 'BEGIN { printf "ratio vuo/python: %.2f\n", a / b }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
