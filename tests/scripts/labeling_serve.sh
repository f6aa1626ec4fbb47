#!/usr/bin/env bash
# Labeling projects and labels through the real server: the administrator and two editors made over HTTP,
# classes and shapes, review without self-approval, approved labels as features of the project's source,
# project actions and deletion, and a label insert the database refuses; the data folder read with sqlite3.
# Usage: tests/scripts/labeling_serve.sh <path to vuo>
set -euo pipefail
VUO="${1:?path to vuo}"
D="$(mktemp -d)"
trap 'rm -rf "$D"' EXIT
/usr/bin/python3 - "$VUO" "$D" "$(dirname "$0")" <<'PY'
import json, os, re, sqlite3, sys, time

VUO, TMP = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
import served
from served import check, fail, http, login, ok, refused

DATA = os.path.join(TMP, "data")
DB = os.path.join(DATA, "vuo.db")

def sql(statement, *params):
    with sqlite3.connect(DB, timeout=10) as db:
        return db.execute(statement, params).fetchall()

server = served.start(VUO, DATA, TMP, "admin@labels.test", "labeling-check-password")

try:
    A = login("admin@labels.test", "labeling-check-password")
    editors = []
    for n in (1, 2):
        email = f"editor{n}@labels.test"
        user = ok("POST", "/api/v1/users", {"email": email, "name": f"Editor {n}", "password": "editor-check-password",
                                            "roles": ["editor"]}, A)
        editors.append((login(email, "editor-check-password"), user["id"]))
    (E1, e1_id), (E2, e2_id) = editors

    # 1. What the catalogue says.
    d = ok("GET", "/api/v1/describe/annotation_projects", token=A)
    check([a["name"] for a in d["actions"]] == ["complete", "reopen", "star", "unstar", "archive", "unarchive"],
          f"project actions: {d['actions']}")
    d = ok("GET", "/api/v1/describe/annotations", token=A)
    check([a["name"] for a in d["actions"]] == ["approve", "reject"], f"label actions: {d['actions']}")
    check([f["name"] for f in d["actions"][1]["args"]] == ["note"], f"reject args: {d['actions'][1]}")
    check([f["name"] for f in d["fields"]] == ["project", "item", "class", "geometry", "properties", "confidence",
                                               "status", "author", "reviewer", "review_note", "feature"],
          f"label fields: {d['fields']}")

    L = {"type": "LineString", "coordinates": [[10, 50], [10.001, 50.001]]}
    Box = {"type": "Polygon", "coordinates": [[[9.999, 49.999], [10.001, 49.999], [10.001, 50.001], [9.999, 50.001],
                                               [9.999, 49.999]]]}
    roads = ok("POST", "/api/v1/annotation_projects", {"name": "Roads", "classes": [
        {"name": "Road", "shape": "line"}, {"name": "Building", "shape": "polygon"},
        {"name": "Site", "shape": "box", "role": "area"}, {"name": "Busy", "shape": "tag"}]}, A)
    R, T = roads["id"], roads["target_source"]

    # 2. Project actions.
    stamp = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
    check(ok("POST", f"/api/v1/annotation_projects/{R}/actions/complete", {}, A) == {"status": "done"}, "complete")
    p = ok("GET", f"/api/v1/annotation_projects/{R}", token=A)
    check(p["status"] == "done" and stamp.match(p.get("completed_at") or ""), f"completed project: {p}")
    time.sleep(0.01)
    check(ok("POST", f"/api/v1/annotation_projects/{R}/actions/complete", {}, A) == {"status": "done"}, "complete again")
    again = ok("GET", f"/api/v1/annotation_projects/{R}", token=A)["completed_at"]
    check(stamp.match(again) and again != p["completed_at"], f"a second complete: {again} after {p['completed_at']}")
    check(ok("POST", f"/api/v1/annotation_projects/{R}/actions/reopen", {}, A) == {"status": "active"}, "reopen")
    p = ok("GET", f"/api/v1/annotation_projects/{R}", token=A)
    check(p["status"] == "active" and p.get("completed_at") is None, f"reopened: {p}")
    ok("POST", f"/api/v1/annotation_projects/{R}/actions/star", {}, E1)
    starred = ok("GET", f"/api/v1/annotation_projects/{R}", token=A)
    check(starred["starred_by"] == [e1_id] and starred["updated_at"] == p["updated_at"], f"starred: {starred}")

    # 3. Labels of a project without review are approved and become features.
    label = ok("POST", "/api/v1/annotations", {"project": R, "class": "Road", "geometry": L, "confidence": 0.75,
                                               "properties": {"class": "x", "annotation": "y", "note": "kept"}}, A)
    me = sql("select id from docs where kind = 'users' and json_extract(data, '$.email') = 'admin@labels.test'")[0][0]
    check(label["status"] == "approved" and label["author"] == me and isinstance(label.get("feature"), str),
          f"new label: {label}")
    F = label["feature"]
    f = ok("GET", f"/api/v1/features/{F}", token=A)
    check(f["source"] == T and f["fid"] == label["id"] and f["label"] == "Road" and f["geometry"] == L, f"feature: {f}")
    check(f["properties"] == {"annotation": label["id"], "author": me, "class": "Road", "confidence": 0.75,
                              "note": "kept"}, f"feature properties: {f['properties']}")
    check(ok("GET", f"/api/v1/sources/{T}", token=A)["feature_count"] == 1, "feature count")
    check(ok("GET", f"/api/v1/annotation_projects/{R}", token=A)["stats"] ==
          {"by_class": {"Road": 1}, "by_status": {"approved": 1}, "total": 1}, "stats after one label")
    site = ok("POST", "/api/v1/annotations", {"project": R, "class": "Site", "geometry": Box}, A)
    check(ok("GET", f"/api/v1/features/{site['feature']}", token=A)["properties"]["role"] == "area", "area role")
    busy = ok("POST", "/api/v1/annotations", {"project": R, "class": "Busy"}, A)
    check(busy["status"] == "approved" and "geometry" not in ok("GET", f"/api/v1/features/{busy['feature']}", token=A),
          f"tag label: {busy}")

    # 4. Refusals store nothing.
    count = lambda: sql("select count(*) from docs where kind in ('annotations', 'features')")[0][0]
    before = count()
    for body, message in (
            ({"class": "Car", "geometry": L}, '"Car" is not a class of this project. Choose one of: Road, Building, Site, Busy.'),
            ({"class": "Building", "geometry": L}, "A polygon label needs a Polygon or MultiPolygon, but this geometry is a LineString."),
            ({"class": "Busy", "geometry": L}, "A tag label has no shape on the map. Leave the geometry empty."),
            ({"class": "Road", "geometry": None}, "This class is drawn as a line, so the geometry is required."),
            ({"class": "Road", "geometry": L, "confidence": 1.5}, "Confidence must be a number from 0 to 1."),
            ({"class": "Road", "geometry": L, "confidence": -0.01}, "Confidence must be a number from 0 to 1.")):
        refused("POST", "/api/v1/annotations", {"project": R, **body}, A, 400, "invalid", message)
    check(count() == before, "a refused label stored something")
    for c in (0, 1):
        ok("POST", "/api/v1/annotations", {"project": R, "class": "Road", "geometry": L, "confidence": c}, A)
    refused("PATCH", f"/api/v1/annotations/{label['id']}", {"project": R}, A, 400, "invalid",
            "A label cannot move to another project.")
    ok("PATCH", f"/api/v1/annotation_projects/{R}", {"status": "paused"}, A)
    refused("POST", "/api/v1/annotations", {"project": R, "class": "Road", "geometry": L}, A, 400, "invalid",
            "This project is paused and does not take new labels. Set it to active first.")
    ok("PATCH", f"/api/v1/annotation_projects/{R}", {"status": "active"}, A)

    # 5. Review.
    checked = ok("POST", "/api/v1/annotation_projects", {"name": "Checked", "review_required": True,
                                                         "classes": [{"name": "Road", "shape": "line"}]}, A)
    C = checked["id"]
    mine = ok("POST", "/api/v1/annotations", {"project": C, "class": "Road", "geometry": L}, E1)
    check(mine["status"] == "submitted" and "feature" not in mine, f"submitted: {mine}")
    check(ok("GET", f"/api/v1/annotation_projects/{C}", token=A)["stats"]["by_status"] == {"submitted": 1}, "review stats")
    act = lambda who, label_id, name, body=None: http("POST", f"/api/v1/annotations/{label_id}/actions/{name}", body or {}, who)
    refused("POST", f"/api/v1/annotations/{mine['id']}/actions/approve", {}, E1, 403, "forbidden",
            "You cannot approve your own label. Ask someone else to review it.")
    status, approved = act(E2, mine["id"], "approve")
    check(status == 200 and approved["status"] == "approved" and approved["reviewer"] == e2_id and
          approved.get("review_note") is None and isinstance(approved.get("feature"), str), f"approved: {approved}")
    check(ok("GET", f"/api/v1/features/{approved['feature']}", token=A)["source"] == checked["target_source"],
          "the reviewed label's feature")
    refused("POST", f"/api/v1/annotations/{mine['id']}/actions/approve", {}, E2, 409, "conflict",
            "This label is already approved.")
    status, rejected = act(E1, mine["id"], "reject", {"note": "too short"})
    check(status == 200 and rejected["status"] == "rejected" and rejected["reviewer"] == e1_id and
          rejected["review_note"] == "too short" and "feature" not in rejected, f"rejected: {rejected}")
    check(sql("select count(*) from docs where kind = 'features' and json_extract(data, '$.fid') = ?", mine["id"])[0][0] == 0,
          "the rejected label's feature stayed")
    refused("POST", f"/api/v1/annotations/{mine['id']}/actions/reject", {}, E1, 409, "conflict",
            "This label is already rejected.")
    own = ok("POST", "/api/v1/annotations", {"project": C, "class": "Road", "geometry": L}, A)
    status, answer = act(A, own["id"], "approve")
    check(status == 200 and answer["status"] == "approved", f"an owner approves its own label: {status} {answer}")

    # 6. Edits.
    L2 = {"type": "LineString", "coordinates": [[11, 51], [11.001, 51.001]]}
    old = answer["feature"]
    ok("PATCH", f"/api/v1/annotations/{own['id']}", {"geometry": L2}, A)
    edited = ok("GET", f"/api/v1/annotations/{own['id']}", token=A)
    check(edited["status"] == "submitted" and "feature" not in edited and edited.get("reviewer") is None and
          edited.get("review_note") is None, f"edited under review: {edited}")
    check(http("GET", f"/api/v1/features/{old}", token=A)[0] == 404, "the edited label's feature stayed")
    ok("PATCH", f"/api/v1/annotations/{label['id']}", {"geometry": L2}, A)
    kept = ok("GET", f"/api/v1/annotations/{label['id']}", token=A)
    check(kept["status"] == "approved" and kept["feature"] == F, f"edited without review: {kept}")
    check(ok("GET", f"/api/v1/features/{F}", token=A)["geometry"] == L2, "rewritten geometry")
    ok("DELETE", f"/api/v1/features/{F}", token=A)
    ok("PATCH", f"/api/v1/annotations/{label['id']}", {"confidence": 0.5}, A)
    renewed = ok("GET", f"/api/v1/annotations/{label['id']}", token=A)["feature"]
    check(renewed != F and ok("GET", f"/api/v1/features/{renewed}", token=A)["fid"] == label["id"], "renewed feature")

    # 7. A class with labels stays.
    without_road = [{"name": "Building", "shape": "polygon"}, {"name": "Site", "shape": "box", "role": "area"},
                    {"name": "Busy", "shape": "tag"}]
    roads_now = sql("select count(*) from docs where kind = 'annotations' and json_extract(data, '$.project') = ? and "
                    "json_extract(data, '$.class') = 'Road'", R)[0][0]
    refused("PATCH", f"/api/v1/annotation_projects/{R}", {"classes": without_road}, A, 400, "invalid",
            f'The class "Road" still has {roads_now} labels. Delete or change them before removing the class.')
    ok("PATCH", f"/api/v1/annotation_projects/{R}", {"classes": [{"name": "Road", "shape": "line"},
        {"name": "Site", "shape": "box", "role": "area"}, {"name": "Busy", "shape": "tag"}]}, A)

    # 8. Deleting a label, then a project of 1,200 labels.
    ok("DELETE", f"/api/v1/annotations/{busy['id']}", token=A)
    check(http("GET", f"/api/v1/features/{busy['feature']}", token=A)[0] == 404, "the deleted label's feature")
    check("Busy" not in ok("GET", f"/api/v1/annotation_projects/{R}", token=A)["stats"]["by_class"], "stats after delete")
    big = ok("POST", "/api/v1/annotation_projects", {"name": "Big", "classes": [{"name": "Dot", "shape": "point"}]}, A)
    for i in range(1200):
        ok("POST", "/api/v1/annotations", {"project": big["id"], "class": "Dot",
                                           "geometry": {"type": "Point", "coordinates": [10 + i / 1e4, 50]}}, A)
    ok("DELETE", f"/api/v1/annotation_projects/{big['id']}", token=A)
    check(sql("select count(*) from docs where kind = 'annotations' and json_extract(data, '$.project') = ?",
              big["id"])[0][0] == 0, "labels of the deleted project")
    check(sql("select count(*) from docs where id = ?", big["id"])[0][0] == 0, "the deleted project's row")
    check(ok("GET", f"/api/v1/sources/{big['target_source']}", token=A)["feature_count"] == 1200,
          "the deleted project's source and its features")
    ok("DELETE", f"/api/v1/sources/{big['target_source']}", token=A)

    # 9. A label insert the database refuses leaves no feature behind.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON docs WHEN new.kind = 'annotations' BEGIN SELECT RAISE(ABORT, 'refused'); END")
    status, answer = http("POST", "/api/v1/annotations", {"project": R, "class": "Road", "geometry": L}, A)
    check(status == 500 and answer == {"error": {"code": "internal", "message": "internal error"}},
          f"refused insert: {status} {answer}")
    orphans = sql("select count(*) from docs f where f.kind = 'features' and not exists "
                  "(select 1 from docs a where a.kind = 'annotations' and a.id = json_extract(f.data, '$.fid'))")
    check(orphans[0][0] == 0, f"features without a label: {orphans}")
    sql("DROP TRIGGER refuse")
finally:
    server.terminate()
    server.wait(timeout=30)
print("labeling through the server: ok")
PY
