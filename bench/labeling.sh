#!/usr/bin/env bash
# Labels at scale beside Python's standard-library sqlite3 on a copy of the same database file.
# vuo_bench (filter Labeling) stores, per size N of 1,000 and 100,000, project A without review holding N
# approved labels with their features and beside it project B with review holding 100,000 submitted labels,
# then times on its own copy:
# - approve: run_action "approve" on 50 of B's labels (the feature made, the figures recounted);
# - geometry: update_doc of the geometry of 50 of A's labels (the feature rewritten, the figures recounted);
# - delete: delete_doc of a project of 10,000 labels (its labels deleted 500 at a time).
# The reference, on the copy left for it, runs the statements each change needs: the label's row update, the
# feature's row insert or update, the two grouped counts as the labels module writes them and the project's
# row update (approve, geometry; median of 50 each); for the delete, one transaction deleting the project's
# row and its label rows (and, on a second copy, their feature rows too).
# Prints the medians, ours / reference at 100,000 (goal: at most 3) and ours at 100,000 / ours at 1,000.
# Usage: bench/labeling.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/labeling-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

VUO_LABELING_BENCH_DIR="$WORK" "$BENCH" --benchmark_filter='^BM_Labeling(Approve|Geometry|ProjectDelete)' --benchmark_format=json >"$WORK/ours.json" 2>"$WORK/ours.err" ||
    { cat "$WORK/ours.err" >&2; exit 1; }

"$PY" - "$WORK" <<'PY'
import json, os, shutil, sqlite3, statistics, sys, time, uuid
work = sys.argv[1]
runs = {b["name"].split("/iterations")[0]: b for b in json.load(open(os.path.join(work, "ours.json")))["benchmarks"]}
for name, b in runs.items():
    if b.get("error_occurred"): sys.exit(f"{name}: {b.get('error_message')}")

COUNT = ("SELECT json_extract(data, '$.{}'), COUNT(*) FROM docs WHERE kind = 'annotations' AND org = ?1 AND "
         "json_extract(data, '$.project') = ?2 GROUP BY 1")

def now():
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())

def connect(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA synchronous = NORMAL")
    return db

def refresh(db, org, project):
    by_status = dict(db.execute(COUNT.format("status"), (org, project)).fetchall())
    by_class = dict(db.execute(COUNT.format("class"), (org, project)).fetchall())
    stats = {"by_class": by_class, "by_status": by_status, "total": sum(by_status.values())}
    db.execute("UPDATE docs SET data = json_set(data, '$.stats', json(?1)), updated_at = ?2 WHERE id = ?3",
               (json.dumps(stats), now(), project))

def reference(size):
    ids = json.load(open(os.path.join(work, f"ids-{size}.json")))
    path = os.path.join(work, f"copy-{size}.db")
    shutil.copy(os.path.join(work, f"reference-{size}.db"), path)
    db = connect(path)
    org, approve_ms, edit_ms = ids["org"], [], []
    for label in ids["approve"]:
        t = time.perf_counter()
        feature = str(uuid.uuid4())
        data = json.loads(db.execute("SELECT data FROM docs WHERE id = ?1", (label,)).fetchone()[0])
        props = {"annotation": label, "author": data["author"], "class": data["class"], "confidence": None}
        db.execute("INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES "
                   "(?1, 'features', ?2, ?3, ?4, ?4, ?5)",
                   (feature, org, json.dumps({"source": ids["b_source"], "fid": label, "label": data["class"],
                                              "geometry": data["geometry"], "properties": props}), now(), ids["reviewer"]))
        db.execute("UPDATE docs SET data = json_set(data, '$.status', 'approved', '$.reviewer', ?1, '$.feature', ?2), "
                   "updated_at = ?3 WHERE id = ?4", (ids["reviewer"], feature, now(), label))
        refresh(db, org, ids["b"])
        approve_ms.append((time.perf_counter() - t) * 1000)
    geometry = {"type": "LineString", "coordinates": [[11.007, 50], [11.0075, 50.0005]]}
    for label in ids["edit"]:
        t = time.perf_counter()
        data = json.loads(db.execute("SELECT data FROM docs WHERE id = ?1", (label,)).fetchone()[0])
        db.execute("UPDATE docs SET data = json_set(data, '$.geometry', json(?1)), updated_at = ?2 WHERE id = ?3",
                   (json.dumps(geometry), now(), label))
        db.execute("UPDATE docs SET data = json_set(data, '$.geometry', json(?1)), updated_at = ?2 WHERE id = ?3",
                   (json.dumps(geometry), now(), data["feature"]))
        refresh(db, org, ids["a"])
        edit_ms.append((time.perf_counter() - t) * 1000)
    db.close()
    os.remove(path)
    return statistics.median(approve_ms), statistics.median(edit_ms)

def reference_delete(with_features):
    ids = json.load(open(os.path.join(work, "ids-delete.json")))
    path = os.path.join(work, "copy-delete.db")
    shutil.copy(os.path.join(work, "reference-delete.db"), path)
    db = connect(path)
    t = time.perf_counter()
    db.execute("BEGIN IMMEDIATE")
    db.execute("DELETE FROM docs WHERE id = ?1", (ids["project"],))
    if with_features:
        db.execute("DELETE FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = ?1 AND "
                   "json_extract(data, '$.fid') IN (SELECT id FROM docs WHERE kind = 'annotations' AND "
                   "json_extract(data, '$.project') = ?2)", (ids["source"], ids["project"]))
    db.execute("DELETE FROM docs WHERE kind = 'annotations' AND json_extract(data, '$.project') = ?1", (ids["project"],))
    db.execute("COMMIT")
    seconds = time.perf_counter() - t
    db.close()
    os.remove(path)
    return seconds

ours = {(kind, size): runs[f"BM_Labeling{kind}/{size}"]["median_ms"] for kind in ("Approve", "Geometry")
        for size in (1000, 100000)}
ref = {}
for size in (1000, 100000):
    ref[("Approve", size)], ref[("Geometry", size)] = reference(size)
print(f"{'median ms of 50':34} {'ours 1k':>9} {'ref 1k':>9} {'ours 100k':>10} {'ref 100k':>9} {'ours/ref 100k':>14} {'ours 100k/1k':>13}")
for kind, title in (("Approve", "approve (B, with review)"), ("Geometry", "geometry change (A, no review)")):
    o1, r1, o2, r2 = ours[(kind, 1000)], ref[(kind, 1000)], ours[(kind, 100000)], ref[(kind, 100000)]
    print(f"{title:34} {o1:9.2f} {r1:9.2f} {o2:10.2f} {r2:9.2f} {o2 / r2:14.2f} {o2 / o1:13.2f}")
print("goal: ours / reference at 100,000 at most 3")
ours_delete = runs["BM_LabelingProjectDelete"]["seconds"]
ref_delete = reference_delete(False)
ref_delete_features = reference_delete(True)
print(f"project delete, 10,000 labels: ours {ours_delete:.3f} s, reference DELETE {ref_delete:.3f} s "
      f"(ratio {ours_delete / ref_delete:.1f}); reference with the feature rows {ref_delete_features:.3f} s "
      f"(ratio {ours_delete / ref_delete_features:.1f})")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
