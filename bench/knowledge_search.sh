#!/usr/bin/env bash
# The knowledge search beside two references, on the 20,000 passages of bench/knowledge_search_bench.cpp
# (2,000 documents of ten ~800-character paragraphs, words drawn with fixed seeds from a 5,000-word list with
# Zipf-like frequencies) and its 50 five-word questions:
# - ours in process: vuo_bench BM_SearchKnowledgeQuestions (search_knowledge, limit 5, all 50 questions per
#   iteration), median of 5, per question;
# - ours through the program: `vuo --json run assistant.search_knowledge` once per question on a data folder
#   holding the same documents and passages (process start and engine open included);
# - the scanning reference: Python's standard library, tokenising and scoring every passage for every question
#   the way the search does (full lower-casing, runs of letters and digits of 2 or more, BM25 with k1 1.5 and
#   b 0.75, idf ln((N - n + 0.5)/(n + 0.5) + 1), stable sort), per question;
# - the indexed reference: an SQLite FTS5 table of the passages queried with bm25() (its k1 is 1.2 and its
#   tokenizer differs, so its top 5 is compared as a figure, not a goal).
# The passages are exported from the bench engine's folder with sqlite3. Prints the per-question times, the
# ratio in-process / Python scan (goal at most 0.25), the FTS5 time beside it, how many of the 50 top-5 lists
# of the program equal the scanning reference's (same passages, same order, same three-decimal scores), and the
# mean top-5 overlap with FTS5. Processor seconds where both sides run in this process (the machine is shared).
# Usage: bench/knowledge_search.sh [build folder]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
BENCH="$BUILD/vuo_bench"
VUO="$(realpath "$BUILD/vuo")"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH" "$VUO" sqlite3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup, then build vuo and vuo_bench)" >&2; exit 1; }
done
"$PY" -c "import sqlite3; sqlite3.connect(':memory:').execute('CREATE VIRTUAL TABLE t USING fts5(x)')" ||
    { echo "missing: SQLite FTS5 in Python's sqlite3" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/knowledge-search-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"

VUO_KNOWLEDGE_BENCH_DIR="$WORK" "$BENCH" --benchmark_filter='^BM_SearchKnowledgeQuestions$|^BM_SearchKnowledge$|^BM_ReadPassages$' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json >"$WORK/ours.json" 2>/dev/null

sqlite3 -json "$WORK/bench.db" "SELECT rowid AS id, json_extract(data, '\$.doc') AS doc, json_extract(data, '\$.text') AS text
    FROM docs WHERE kind = 'knowledge_chunks' ORDER BY rowid" >"$WORK/passages.json"

# A data folder the program opens, its administrator's organisation holding the same documents and passages.
export VUO_ADMIN_EMAIL=admin@example.test VUO_ADMIN_PASSWORD=admin-pass-123 VUO_PASSWORD_COST=1000
D="$WORK/data"
"$VUO" --data "$D" init >/dev/null 2>&1
ORG="$(sqlite3 "$D/vuo.db" "SELECT org FROM docs WHERE kind = 'users' AND json_extract(data, '\$.email') = '$VUO_ADMIN_EMAIL'")"
sqlite3 "$D/vuo.db" "ATTACH '$WORK/bench.db' AS b;
    INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by)
    SELECT id, kind, '$ORG', data, created_at, updated_at, NULL FROM b.docs
    WHERE kind IN ('knowledge_docs', 'knowledge_chunks') ORDER BY rowid;"

"$PY" - "$WORK" "$VUO" "$D" <<'PY'
import collections, json, math, re, sqlite3, statistics, subprocess, sys, time

work, vuo, data = sys.argv[1:4]
passages = [(p["id"], p["doc"], p["text"]) for p in json.load(open(f"{work}/passages.json"))]
questions = [q for q in open(f"{work}/questions.txt").read().split("\n") if q]
by_key = {}
for pid, doc, text in passages:
    by_key.setdefault((doc, text), pid)

WORD = re.compile(r"[^\W_]+")

def words(text):
    return [w for w in WORD.findall(text.lower()) if len(w) >= 2]

def rounded(x):
    return math.copysign(math.floor(abs(x) * 1000 + 0.5) / 1000, x)

def scan(question, limit=5):
    q = list(dict.fromkeys(words(question)))
    if not q:
        return []
    df = dict.fromkeys(q, 0)
    scored, total = [], 0
    for pid, doc, text in passages:
        ws = words(text)
        total += len(ws)
        counts = collections.Counter(ws)
        tf = {t: counts[t] for t in q if counts[t]}
        for t in tf:
            df[t] += 1
        scored.append((pid, len(ws), tf))
    n = len(passages)
    avg = max(total / (n if n else 1), 1)
    idf = {t: math.log((n - df[t] + 0.5) / (df[t] + 0.5) + 1) for t in q}
    found = []
    for pid, length, tf in scored:
        s = sum(idf[t] * c * 2.5 / (c + 1.5 * (0.25 + 0.75 * length / avg)) for t, c in tf.items())
        if s > 0:
            found.append((pid, s))
    found.sort(key=lambda f: -f[1])
    return found[:limit]

ref_times, ref_tops = [], []
for q in questions:
    t0 = time.process_time()
    top = scan(q)
    ref_times.append(time.process_time() - t0)
    ref_tops.append(top)

fts = sqlite3.connect(":memory:")
fts.execute("CREATE VIRTUAL TABLE p USING fts5(text)")
fts.executemany("INSERT INTO p (rowid, text) VALUES (?, ?)", [(pid, text) for pid, doc, text in passages])
fts.commit()
fts_times, fts_tops = [], []
for q in questions:
    match = " OR ".join('"' + w + '"' for w in dict.fromkeys(words(q)))
    t0 = time.process_time()
    rows = fts.execute("SELECT rowid FROM p WHERE p MATCH ? ORDER BY bm25(p) LIMIT 5", (match,)).fetchall()
    fts_times.append(time.process_time() - t0)
    fts_tops.append([r[0] for r in rows])

run_times, run_tops = [], []
for q in questions:
    args = json.dumps({"q": q, "limit": 5})
    t0 = time.perf_counter()
    out = subprocess.run([vuo, "--data", data, "--json", "run", "assistant.search_knowledge", "--json-args", args],
                         check=True, capture_output=True, text=True).stdout
    run_times.append(time.perf_counter() - t0)
    run_tops.append([(by_key.get((p["doc"], p["text"])), p["score"]) for p in json.loads(out)["passages"]])

ours = {b["name"]: b for b in json.load(open(f"{work}/ours.json"))["benchmarks"] if b.get("aggregate_name") == "median"}
def ms(name, key):
    b = ours[name + "_median"]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b[key] * scale

per_q_cpu = ms("BM_SearchKnowledgeQuestions", "cpu_time") / len(questions)
per_q_real = ms("BM_SearchKnowledgeQuestions", "real_time") / len(questions)
ref_mean = 1000 * sum(ref_times) / len(ref_times)
fts_mean = 1000 * sum(fts_times) / len(fts_times)
equal = sum(1 for mine, ref in zip(run_tops, ref_tops)
            if [p for p, _ in mine] == [p for p, _ in ref] and
            all(abs(s - rounded(r)) < 1e-9 for (_, s), (_, r) in zip(mine, ref)))
overlaps = [len({p for p, _ in mine} & set(f)) / 5 for mine, f in zip(run_tops, fts_tops) if f]

print(f"passages {len(passages)}, questions {len(questions)}, limit 5")
print(f"one five-word question (limit 4): search {ms('BM_SearchKnowledge', 'real_time'):.1f} ms, "
      f"the passage statement alone {ms('BM_ReadPassages', 'real_time'):.1f} ms, "
      f"ratio {ms('BM_SearchKnowledge', 'real_time') / ms('BM_ReadPassages', 'real_time'):.2f} (goal at most 4)")
print(f"in process, per question: {per_q_cpu:.1f} ms processor ({per_q_real:.1f} ms wall), median of 5 runs of 50")
print(f"Python scan, per question: {ref_mean:.1f} ms processor (median {1000 * statistics.median(ref_times):.1f} ms)")
print(f"ratio in process / Python scan: {per_q_cpu / ref_mean:.3f} (goal at most 0.25: "
      f"{'met' if per_q_cpu / ref_mean <= 0.25 else 'NOT met'})")
print(f"FTS5 bm25(), per question: {fts_mean:.2f} ms processor (median {1000 * statistics.median(fts_times):.2f} ms)")
print(f"vuo run, per question: median {1000 * statistics.median(run_times):.0f} ms wall "
      f"(process start and engine open included)")
print(f"top 5 of the program equal to the Python scan's: {equal} of {len(questions)}")
print(f"mean top-5 overlap with FTS5: {statistics.mean(overlaps):.2f} over {len(overlaps)} questions")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
