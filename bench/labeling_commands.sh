#!/usr/bin/env bash
# The labeling commands beside Python's standard library on a copy of the same database file.
# vuo_bench (filter LabelingCommands) stores 50,000 approved point labels of one project and a source of
# 5,000 features (200 with a score below 0.5), then times through execute_command:
# - export: annotation.export as CSV and as GeoJSON, median of 5 each, and the process's peak resident memory;
# - review: annotation.request_review with {"field": "score", "op": "lt", "value": 0.5} and limit 200, median of 5;
# - next task: annotation.next_task over 500 open and 500 in-progress tasks, median of 200 calls.
# The reference reads the same labels with sqlite3 (json_extract of class, status, author, geometry) and writes
# the same CSV with csv (the point's WKT by hand) and the same FeatureCollection with json; and reads the 5,000
# feature rows and inserts 200 task rows in one transaction. Prints the medians and ours / reference
# (export goal: at most 2; review: no goal, each task goes through create_doc with its hooks, history and event).
# Usage: bench/labeling_commands.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/labeling-commands-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

VUO_LABELING_COMMANDS_BENCH_DIR="$WORK" "$BENCH" --benchmark_filter='LabelingCommands' --benchmark_format=json \
    >"$WORK/ours.json" 2>"$WORK/ours.err" || { cat "$WORK/ours.err" >&2; exit 1; }

"$PY" - "$WORK" <<'PY'
import csv, io, json, os, shutil, sqlite3, statistics, sys, time, uuid
work = sys.argv[1]
runs = {b["name"].split("/iterations")[0]: b for b in json.load(open(os.path.join(work, "ours.json")))["benchmarks"]}
for name, b in runs.items():
    if b.get("error_occurred"): sys.exit(f"{name}: {b.get('error_message')}")
ids = json.load(open(os.path.join(work, "ids.json")))
copy = os.path.join(work, "copy.db")
shutil.copy(os.path.join(work, "reference.db"), copy)

LABELS = ("SELECT id, json_extract(data, '$.class'), json_extract(data, '$.status'), json_extract(data, '$.author'), "
          "json_extract(data, '$.geometry') FROM docs WHERE kind = 'annotations' AND json_extract(data, '$.project') = ? "
          "AND json_extract(data, '$.status') = 'approved' ORDER BY updated_at DESC, rowid DESC")

def export_csv():
    db = sqlite3.connect(copy)
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["id", "class", "status", "author", "wkt"])
    for i, c, s, a, g in db.execute(LABELS, (ids["project"],)):
        x, y = json.loads(g)["coordinates"]
        w.writerow([i, c or "", s or "", a or "", f"POINT ({x!r} {y!r})"])
    db.close()
    return out.getvalue()

def export_geojson():
    db = sqlite3.connect(copy)
    features = []
    for i, c, s, a, g in db.execute(LABELS, (ids["project"],)):
        features.append({"type": "Feature", "id": i, "class": c, "status": s, "author": a, "geometry": json.loads(g),
                         "properties": {"author": a, "class": c, "confidence": None, "item": None, "status": s}})
    db.close()
    return json.dumps({"format": "geojson", "count": len(features),
                       "content": {"type": "FeatureCollection", "features": features}}, sort_keys=True)

def review():
    db = sqlite3.connect(copy)
    rows = db.execute("SELECT id, data FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = ? "
                      "ORDER BY json_extract(data, '$.seq')", (ids["source"],)).fetchall()
    chosen = []
    for fid, data in rows:
        d = json.loads(data)
        score = d.get("properties", {}).get("score")
        if isinstance(score, (int, float)) and score < 0.5 and len(chosen) < 200: chosen.append((fid, d))
    now = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
    with db:
        for fid, d in chosen:
            task = {"title": "Check " + d.get("fid", fid), "kind": "quick", "auto_accept": True, "priority": "normal",
                    "status": "open", "payload": {"source": ids["source"], "feature": fid, "label": None,
                                                  "geometry": d.get("geometry"), "properties": d.get("properties")}}
            db.execute("INSERT INTO docs (id, kind, org, data, created_at, updated_at) VALUES (?, 'manual_tasks', NULL, ?, ?, ?)",
                       (str(uuid.uuid4()), json.dumps(task), now, now))
    db.close()
    return len(chosen)

def median_of(f, n=5):
    times = []
    for _ in range(n):
        start = time.perf_counter(); f(); times.append(time.perf_counter() - start)
    return statistics.median(times)

assert export_csv().count("\n") == 50001
ref_csv, ref_geo = median_of(export_csv), median_of(export_geojson)
assert review() == 200
ref_review = median_of(review)
ours_csv = runs["BM_LabelingCommandsExport/0"]["median_s"]
ours_geo = runs["BM_LabelingCommandsExport/1"]["median_s"]
ours_review = runs["BM_LabelingCommandsReview"]["median_ms"] / 1000
peak = max(runs["BM_LabelingCommandsExport/0"]["peak_rss_mb"], runs["BM_LabelingCommandsExport/1"]["peak_rss_mb"])
print(f"export csv      ours {ours_csv:.3f} s   reference {ref_csv:.3f} s   ours/reference {ours_csv / ref_csv:.2f} (goal <= 2)")
print(f"export geojson  ours {ours_geo:.3f} s   reference {ref_geo:.3f} s   ours/reference {ours_geo / ref_geo:.2f} (goal <= 2)")
print(f"peak resident memory of the benchmark process: {peak:.0f} MB")
print(f"request_review  ours {ours_review * 1000:.1f} ms   reference {ref_review * 1000:.1f} ms   ours/reference {ours_review / ref_review:.2f}")
print(f"next_task       ours {runs['BM_LabelingCommandsNextTask']['median_us']:.0f} us per call (median of 200)")
PY
