#!/usr/bin/env bash
# Manual tasks and the labeling commands through the real server: the administrator, two editors and a viewer
# made over HTTP; claims, results by kind, review, release and cancel; the finish's notification and event;
# the queue's next task, progress, the label export, review requests, project cards and colleagues.
# Usage: tests/scripts/manual_tasks_serve.sh <path to vuo>
set -euo pipefail
VUO="${1:?path to vuo}"
D="$(mktemp -d)"
trap 'rm -rf "$D"' EXIT
/usr/bin/python3 - "$VUO" "$D" "$(dirname "$0")" <<'PY'
import json, os, re, socket, sys, time

VUO, TMP = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
import served
from served import check, fail, http, login, ok, refused

DATA = os.path.join(TMP, "data")

server = served.start(VUO, DATA, TMP, "admin@tasks.test", "tasks-check-password")

def command(name, args, token):
    return ok("POST", f"/api/v1/commands/{name}", args, token)

def action(task, name, args, token):
    return ok("POST", f"/api/v1/manual_tasks/{task}/actions/{name}", args, token)

def action_refused(task, name, args, token, status, code, message):
    refused("POST", f"/api/v1/manual_tasks/{task}/actions/{name}", args, token, status, code, message)

def task(body, token):
    return ok("POST", "/api/v1/manual_tasks", body, token)

try:
    A = login("admin@tasks.test", "tasks-check-password")
    people = {}
    for name, roles in (("e1", ["editor"]), ("e2", ["editor"]), ("v", ["viewer"])):
        email = f"{name}@tasks.test"
        user = ok("POST", "/api/v1/users", {"email": email, "name": name.upper(), "password": "tasks-person-password",
                                            "roles": roles}, A)
        people[name] = (login(email, "tasks-person-password"), user["id"])
    (E1, e1_id), (E2, e2_id), (V, v_id) = people["e1"], people["e2"], people["v"]

    # 1. The catalogue.
    d = ok("GET", "/api/v1/describe/manual_tasks", token=A)
    check([a["name"] for a in d["actions"]] == ["claim", "release", "submit", "approve", "reject", "cancel"],
          f"task actions: {d['actions']}")
    check([f["name"] for f in d["fields"]] == ["title", "kind", "project", "instructions", "payload", "assignee",
                                               "status", "priority", "due_at", "auto_accept", "result",
                                               "requested_by", "completed_at", "review_note"], f"task fields: {d['fields']}")
    meta = ok("GET", "/api/v1/meta", token=A)
    names = [c["name"] for c in meta["commands"] if c["name"].startswith("annotation.")]
    # The catalogue lists commands by name.
    check(names == sorted(["annotation.colleagues", "annotation.browse", "annotation.next_task", "annotation.progress",
                           "annotation.request_review", "annotation.export"]), f"labeling commands: {names}")
    titles = {c["name"]: c["title"] for c in meta["commands"]}
    check(titles["annotation.colleagues"] == "People who made labeling projects", "colleagues title")
    check(titles["annotation.request_review"] == "Ask people to check features", "request_review title")

    S = ok("POST", "/api/v1/sources", {"name": "Roads data", "kind": "vector"}, A)["id"]
    pt = {"type": "Point", "coordinates": [10, 50]}
    for fid in ("f1", "f2", "f3"):
        ok("POST", "/api/v1/features", {"source": S, "fid": fid, "geometry": pt, "properties": {}}, A)
    P = ok("POST", "/api/v1/annotation_projects", {"name": "Roads", "source": S, "members": [e1_id],
                                                   "classes": [{"name": "Road", "shape": "line"},
                                                               {"name": "Busy", "shape": "tag"}]}, A)["id"]

    # 2. Claim and submit.
    K = task({"title": "Check road", "project": P}, A)
    check(K["status"] == "open" and K["kind"] == "quick" and K["priority"] == "normal" and K["auto_accept"] is False,
          f"new task: {K}")
    a_id = K["requested_by"]
    K = K["id"]
    claimed = action(K, "claim", {}, E1)
    check(claimed["status"] == "in_progress" and claimed["assignee"] == e1_id, f"claim: {claimed}")
    action_refused(K, "claim", {}, E2, 409, "conflict", "Someone else already has this task.")
    again = action(K, "claim", {}, E1)
    check(again["updated_at"] == claimed["updated_at"], "a second claim by the holder changed the task")
    action_refused(K, "submit", {"result": {"answer": "yes"}}, E2, 403, "forbidden",
                   "Only the person doing this task can hand in its result.")
    quick_form = ('This is a quick task, so the result must look like {"answer": "yes" or "no" or "unsure", '
                  '"note": "optional"}.')
    action_refused(K, "submit", {"result": {"answer": "maybe"}}, E1, 400, "invalid", quick_form)
    action_refused(K, "submit", {"result": {"answer": "yes", "note": "n" * 4001}}, E1, 400, "invalid", quick_form)
    check(action(K, "submit", {"result": {"answer": "yes", "note": "n" * 4000}}, E1)["status"] == "submitted", "4000")
    action(K, "reject", {}, E2)
    action(K, "claim", {}, E1)
    check(action(K, "submit", {"result": {"answer": "yes", "note": None}}, E1)["status"] == "submitted", "null note")

    # 3. Review, finish, notification and event.
    back = action(K, "reject", {"note": "look again"}, E2)
    check(back["status"] == "open" and back["assignee"] == e1_id and back["result"]["answer"] == "yes"
          and back["review_note"] == "look again", f"reject: {back}")
    action_refused(K, "claim", {}, E2, 409, "conflict", "Someone else already has this task.")
    action(K, "claim", {}, E1)
    action(K, "submit", {"result": {"answer": "no"}}, E1)
    ticket = ok("POST", "/api/v1/stream-ticket", {}, A)["ticket"]
    stream = socket.create_connection(("127.0.0.1", served.port), timeout=30)
    stream.sendall(f"GET /api/v1/stream?ticket={ticket}&prefix=annotation. HTTP/1.1\r\nhost: x\r\n\r\n".encode())
    seen = b""
    while b"\r\n\r\n" not in seen: seen += stream.recv(4096)
    check(seen.startswith(b"HTTP/1.1 200 "), f"stream: {seen[:100]}")
    done = action(K, "approve", {}, E2)
    check(done["status"] == "done" and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", done["completed_at"]),
          f"approve: {done}")
    while b"\n\n" not in seen.split(b"\r\n\r\n", 1)[1]: seen += stream.recv(4096)
    body = seen.split(b"\r\n\r\n", 1)[1].decode()
    events = [json.loads(line[6:]) for line in body.splitlines() if line.startswith("data: ")]
    check(len(events) == 1 and events[0]["name"] == "annotation.task_done"
          and events[0]["data"] == {"project": P, "task": K}, f"events: {body}")
    stream.close()
    notes = ok("GET", "/api/v1/notifications", token=A)["items"]
    mine = [n for n in notes if n["link"] == f"#/manual_tasks/{K}"]
    check(len(mine) == 1 and mine[0]["level"] == "info" and mine[0]["title"] == "A task is done"
          and mine[0]["body"] == '"Check road" has been completed.', f"notification: {notes}")
    action_refused(K, "cancel", {}, A, 409, "conflict", "This task is done and cannot be cancelled.")
    O = task({"title": "Open one"}, A)["id"]
    action_refused(O, "approve", {}, A, 409, "conflict",
                   "This task is open. Only a submitted task can be approved or rejected.")
    action_refused(O, "release", {}, A, 409, "conflict", "Nobody has taken this task.")
    action(O, "claim", {}, E1)
    action_refused(O, "release", {}, E2, 403, "forbidden", "Only the person doing this task, or an owner, can release it.")
    released = action(O, "release", {}, A)
    check(released["status"] == "open" and released.get("assignee") is None, f"release: {released}")

    # 4. Auto-accept, label lists, review form.
    auto = task({"title": "Auto", "auto_accept": True}, A)["id"]
    action(auto, "claim", {}, E1)
    finished = action(auto, "submit", {"result": {"answer": "yes"}}, E1)
    check(finished["status"] == "done" and finished["completed_at"], f"auto accept: {finished}")
    unlinked = task({"title": "Label", "kind": "label"}, A)["id"]
    action(unlinked, "claim", {}, E1)
    action_refused(unlinked, "submit", {"result": {"annotations": []}}, E1, 400, "invalid",
                   "This task is not linked to a labeling project, so it cannot list annotations.")
    Q = ok("POST", "/api/v1/annotation_projects", {"name": "Other", "classes": [{"name": "Busy", "shape": "tag"}]}, A)["id"]
    foreign = ok("POST", "/api/v1/annotations", {"project": Q, "class": "Busy"}, A)["id"]
    L = {"type": "LineString", "coordinates": [[10, 50], [11, 51]]}
    labels = [ok("POST", "/api/v1/annotations", body, A)["id"] for body in (
        {"project": P, "class": "Road", "geometry": L, "item": "f1"},
        {"project": P, "class": "Busy", "item": "f1"},
        {"project": P, "class": "Busy", "item": "f2"},
        {"project": P, "class": "Busy", "item": "f3"},
        {"project": P, "class": "Busy"})]
    ok("POST", f"/api/v1/annotations/{labels[3]}/actions/reject", {}, A)
    linked = task({"title": "Label P", "kind": "label", "project": P}, A)["id"]
    action(linked, "claim", {}, E1)
    action_refused(linked, "submit", {"result": {"annotations": [foreign]}}, E1, 400, "invalid",
                   f"The annotation {foreign} was not found in this task's project.")
    check(action(linked, "submit", {"result": {"annotations": labels[:2]}}, E1)["status"] == "submitted", "own labels")
    review = task({"title": "Review", "kind": "review"}, A)["id"]
    action(review, "claim", {}, E1)
    action_refused(review, "submit", {"result": {"verdict": "right"}}, E1, 400, "invalid",
                   'This is a review task, so the result must look like {"verdict": "correct" or "incorrect" or '
                   '"unsure", "corrected_class": "optional", "note": "optional"}.')

    # 5. The next task.
    for t in (O, review, linked, unlinked): http("POST", f"/api/v1/manual_tasks/{t}/actions/cancel", {}, A)
    due = "2030-01-01T00:00:00.000Z"
    queue = {p: task({"title": p, "priority": p, "due_at": due}, A)["id"] for p in ("low", "high", "normal")}
    held = task({"title": "E1's", "priority": "high", "assignee": e1_id}, A)["id"]
    nxt = command("annotation.next_task", {}, E2)
    check(nxt["id"] == queue["high"] and nxt["status"] == "in_progress" and nxt["assignee"] == e2_id, f"next: {nxt}")
    check(command("annotation.next_task", {}, E2)["id"] == queue["high"], "own task offered again")
    for p in ("high", "normal", "low"):
        check(command("annotation.next_task", {}, E2)["id"] == queue[p], f"order at {p}")
        action(queue[p], "cancel", {}, A)
    check(command("annotation.next_task", {}, E2) is None, "nothing left for E2")
    status, answer = http("POST", "/api/v1/commands/annotation.next_task", {}, V)
    check(status == 403 and answer["error"]["code"] == "forbidden", f"viewer next task: {status} {answer}")
    action(held, "cancel", {}, A)

    # 6. Progress.
    progress = command("annotation.progress", {"project": P}, A)
    check(progress["items_total"] == 3 and progress["items_labelled"] == 2, f"progress: {progress}")
    check(progress["annotations"]["by_status"] == {"approved": 4, "rejected": 1}, f"by status: {progress}")
    check(progress["annotations"]["by_class"] == {"Busy": 4, "Road": 1}, f"by class: {progress}")
    check(progress["annotations"]["by_author"] == {a_id: 5}, f"by author: {progress}")
    check(progress["tasks"]["by_status"]["done"] == 1, f"tasks: {progress}")
    check(command("annotation.progress", {"project": Q}, A)["items_total"] == 0, "no source")

    # 7. Export.
    csv = command("annotation.export", {"project": P, "format": "csv"}, A)
    check(csv["format"] == "csv" and csv["count"] == 4, f"csv: {csv}")
    lines = csv["content"].split("\n")
    check(csv["content"].startswith("id,class,status,author,wkt\n") and lines[-1] == "" and len(lines) == 6,
          f"csv content: {csv['content']}")
    road = [l for l in lines if l.startswith(labels[0] + ",")]
    check(len(road) == 1 and road[0].startswith(f"{labels[0]},Road,approved,{a_id},") and "LINESTRING" in road[0]
          and road[0].rstrip('"').endswith(")"), f"road line: {road}")
    busy = [l for l in lines if l.startswith(labels[1] + ",")]
    check(busy == [f"{labels[1]},Busy,approved,{a_id},"], f"tag line: {busy}")
    geo = command("annotation.export", {"project": P, "status": "all"}, A)
    check(geo["format"] == "geojson" and geo["count"] == 5 and geo["content"]["type"] == "FeatureCollection", "geojson")
    for f in geo["content"]["features"]:
        check(set(f) == {"type", "id", "class", "status", "author", "geometry", "properties"}, f"feature keys: {f}")
        check(f["type"] == "Feature" and f["properties"]["class"] == f["class"], f"feature: {f}")

    # 8. Review requests.
    S2 = ok("POST", "/api/v1/sources", {"name": "Scores", "kind": "vector"}, A)["id"]
    for label, props in zip("abcdef", ({"score": 0.3}, {"score": " 0.3 "}, {"score": 0.5}, {"score": "high"}, {},
                                       {"score": None})):
        ok("POST", "/api/v1/features", {"source": S2, "label": label, "geometry": pt, "properties": props}, A)
    flt = {"field": "score", "op": "lt", "value": 0.5}
    before = ok("GET", "/api/v1/manual_tasks?limit=1", token=A)["total"]
    for args, message in ((dict(limit=201), "The limit must be between 1 and 200."),
                          (dict(limit=0), "The limit must be between 1 and 200."),
                          (dict(limit=-5), "The limit must be between 1 and 200."),
                          (dict(filter={**flt, "op": "like"}),
                           "The filter operator must be one of: eq, ne, gt, gte, lt, lte, contains."),
                          (dict(filter="score"), 'The filter must look like {"field": "score", "op": "lt", "value": 0.5}.')):
        refused("POST", "/api/v1/commands/annotation.request_review", {"source": S2, **args}, A, 400, "invalid", message)
    check(ok("GET", "/api/v1/manual_tasks?limit=1", token=A)["total"] == before, "a refused request made tasks")
    made = command("annotation.request_review", {"source": S2, "filter": flt}, A)
    check(made["created"] == 2 and len(made["tasks"]) == 2, f"request: {made}")
    got = [ok("GET", f"/api/v1/manual_tasks/{t}", token=A) for t in made["tasks"]]
    check([t["title"] for t in got] == ["Check a", "Check b"], f"titles: {got}")
    check(all(t["kind"] == "quick" and t["auto_accept"] is True and t["priority"] == "normal"
              and set(t["payload"]) == {"feature", "geometry", "label", "properties", "source"} for t in got), f"{got}")
    roof = command("annotation.request_review", {"source": S2, "filter": flt, "title": "Roof", "kind": "review"}, A)
    got = [ok("GET", f"/api/v1/manual_tasks/{t}", token=A) for t in roof["tasks"]]
    check([t["title"] for t in got] == ["Roof: a", "Roof: b"] and all(t["auto_accept"] is False for t in got),
          f"review tasks: {got}")

    # 9. Cards and colleagues.
    ok("POST", f"/api/v1/annotation_projects/{Q}/actions/complete", {}, A)
    cards = command("annotation.browse", {}, A)["items"]
    card = [c for c in cards if c["id"] == P]
    check(len(card) == 1 and card[0]["class_count"] == 2 and card[0]["member_count"] == 1
          and card[0]["completed"] is False and card[0]["picture_name"] == "Roads data", f"cards: {cards}")
    completed = command("annotation.browse", {"state": "completed"}, A)["items"]
    check([c["id"] for c in completed] == [Q], f"completed: {completed}")
    colleagues = command("annotation.colleagues", {}, E1)["items"]
    check({e1_id, e2_id, v_id} <= {c["id"] for c in colleagues} and all("name" in c for c in colleagues),
          f"colleagues: {colleagues}")
finally:
    server.terminate()
    server.wait(timeout=30)
print("manual tasks through the server: ok")
PY
