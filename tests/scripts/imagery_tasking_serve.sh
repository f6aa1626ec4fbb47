#!/usr/bin/env bash
# Tasking requests and collection tasks through the real server with billing on: sending to the demo provider
# and to a supplier played by a small standard-library HTTP server (which logs every request and answers from
# a JSON file rewritten between passes), cancelling, and what the ticks "acquire.advance" and
# "acquire.collect" do on their own every 30 seconds.
# Usage: tests/scripts/imagery_tasking_serve.sh <path to vuo>
set -euo pipefail
VUO="${1:?path to vuo}"
D="$(mktemp -d)"
trap 'rm -rf "$D"' EXIT
/usr/bin/python3 - "$VUO" "$D" "$(dirname "$0")" <<'PY'
import calendar, http.server, json, math, os, sqlite3, sys, threading, time

VUO, TMP = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
import served
from served import check, fail, login, ok, refused

DATA = os.path.join(TMP, "data")
DB = os.path.join(DATA, "vuo.db")
ROUTES = os.path.join(TMP, "routes.json")
LOG = []
LOG_LOCK = threading.Lock()
TABLE = {}

def sql(statement, *params):
    with sqlite3.connect(DB, timeout=10) as db:
        return db.execute(statement, params).fetchall()

def route(path, answer):
    TABLE[path] = answer
    with open(ROUTES + ".new", "w") as f:
        json.dump(TABLE, f)
    os.replace(ROUTES + ".new", ROUTES)

class StandIn(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        with LOG_LOCK:
            LOG.append({"method": self.command, "path": self.path, "auth": self.headers.get("Authorization"), "body": body})
        with open(ROUTES) as f:
            found = json.load(f).get(self.path)
        data = json.dumps(found).encode() if found is not None else b"missing"
        self.send_response(200 if found is not None else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = answer
    do_POST = answer

route("/none", None)
stand_in = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
threading.Thread(target=stand_in.serve_forever, daemon=True).start()
PEER = f"http://127.0.0.1:{stand_in.server_address[1]}"

def logged(path, method=None):
    with LOG_LOCK:
        return [r for r in LOG if r["path"] == path and (method is None or r["method"] == method)]

os.environ["VUO_BILLING"] = "1"
os.environ["VUO_ALLOW_PRIVATE_URLS"] = "1"
server = served.start(VUO, DATA, TMP, "admin@tasking.test", "tasking-check-password")

def box(w, s, e, n):
    return {"type": "Polygon", "coordinates": [[[w, s], [e, s], [e, n], [w, n], [w, s]]]}

P = box(10.05, 48.05, 10.15, 48.15)

def area_km2(ring):
    r, total = 6371.0088, 0.0
    for i in range(len(ring)):
        (x1, y1), (x2, y2) = ring[i], ring[(i + 1) % len(ring)]
        total += math.radians(x2 - x1) * (2 + math.sin(math.radians(y1)) + math.sin(math.radians(y2)))
    return abs(total * r * r / 2)

AREA = area_km2(P["coordinates"][0])

def seconds(text):
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) + int(text[20:23]) / 1000

def text_at(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".000Z"

def ledger(ref):
    return sql("SELECT json_extract(data, '$.kind'), json_extract(data, '$.delta'), json_extract(data, '$.reason') "
               "FROM docs WHERE kind = 'credit_ledger' AND json_extract(data, '$.ref') = ? ORDER BY created_at", ref)

def fnv1a(text):
    h = 14695981039346656037
    for byte in text.encode():
        h = ((h ^ byte) * 1099511628211) % (1 << 64)
    return h

def balance():
    return round(sql("SELECT TOTAL(json_extract(data, '$.delta')) FROM docs WHERE kind = 'credit_ledger'")[0][0], 9)

CLOCK = "/tasking/clock"

def wait_pass():
    """Until acquire.advance has polled the clock request again, and acquire.collect after it has finished."""
    seen = len(logged(CLOCK))
    for _ in range(450):
        if len(logged(CLOCK)) > seen:
            time.sleep(4)
            return
        time.sleep(0.1)
    fail("no pass of acquire.advance within 45 s")

def get(kind, doc_id):
    return ok("GET", f"/api/v1/{kind}/{doc_id}", token=A)

def draft(body):
    return ok("POST", "/api/v1/taskings", body, A)

def submit(doc_id):
    return ok("POST", f"/api/v1/taskings/{doc_id}/actions/submit", {}, A)

def pull_back(task_id):
    sql("UPDATE docs SET data = json_set(data, '$.next_run', '2001-01-01T00:00:00.000Z') WHERE id = ?", task_id)

try:
    A = login("admin@tasking.test", "tasking-check-password")
    ok("POST", "/api/v1/commands/credits.grant", {"units": 1000, "reason": "tasking check"}, A)
    now = time.time()
    yesterday, in10, tomorrow = text_at(now - 86400), text_at(now + 10 * 86400), text_at(now + 86400)

    # 1. Declarations.
    actions = {"taskings": ["submit", "cancel"], "collection_tasks": ["pause", "resume", "run_now"]}
    for kind, names in actions.items():
        d = ok("GET", f"/api/v1/describe/{kind}", token=A)
        check([a["name"] for a in d["actions"]] == names, f"{kind} actions: {d['actions']}")
    ct = {a["name"]: (a["title"], a["help"]) for a in ok("GET", "/api/v1/describe/collection_tasks", token=A)["actions"]}
    check(ct == {"pause": ("Pause", "Stops new rounds until you resume."),
                 "resume": ("Resume", "Starts rounds again, the next one right away."),
                 "run_now": ("Run a round now", "Sends this round's request now instead of waiting.")}, f"titles: {ct}")
    meta = ok("GET", "/api/v1/meta", token=A)
    kinds = [j["name"] for j in meta["job_kinds"]]
    check("acquire.advance" not in kinds and "acquire.collect" not in kinds, f"job kinds: {kinds}")

    # The supplier and the clock request that every pass polls without changing.
    sup = ok("POST", "/api/v1/imagery_providers", {"name": "Sup", "kind": "http", "base_url": PEER, "api_key": "k"}, A)
    route("/tasking", {"tasking_id": "clock", "status": "accepted"})
    route(CLOCK, {"status": "accepted"})
    clock = draft({"name": "Clock", "geometry": P, "window_start": "2030-01-01", "window_end": "2030-01-31",
                   "provider": sup["id"]})
    check(submit(clock["id"])["status"] == "accepted", "clock request")
    wait_pass()

    # 2. Sending to the demo provider.
    H = draft({"name": "Harbour", "geometry": P, "window_start": yesterday, "window_end": in10})
    sent = submit(H["id"])
    check(sent["status"] == "accepted" and sent["message"] == "Accepted by the demo provider.", f"sent: {sent}")
    check(abs(sent["area_km2"] - AREA) < 1e-6, f"area: {sent['area_km2']} wanted {AREA}")
    price = max(10, 0.15 * AREA)
    check(abs(sent["charged_credits"] - price) < 0.001 and sent["quote_credits"] == sent["charged_credits"], f"price: {sent}")
    check(ledger(H["id"]) == [("debit", -sent["charged_credits"], "Tasking request Harbour")], f"ledger: {ledger(H['id'])}")
    R = draft({"name": "Rush", "geometry": P, "window_start": yesterday, "window_end": in10, "priority": "rush"})
    rush = submit(R["id"])
    check(abs(rush["charged_credits"] - max(10, 0.3 * AREA)) < 0.001 and abs(rush["area_km2"] - AREA) < 1e-6, f"rush: {rush}")
    refused("POST", f"/api/v1/taskings/{R['id']}/actions/submit", {}, A, 409, "conflict", "This request was already sent.")
    refused("PATCH", f"/api/v1/taskings/{R['id']}", {"priority": "standard"}, A, 409, "conflict",
            "This request was already sent and can no longer be changed.")
    check(ok("PATCH", f"/api/v1/taskings/{R['id']}", {"name": "H2"}, A)["name"] == "H2", "renaming a sent request")
    refused("DELETE", f"/api/v1/taskings/{R['id']}", None, A, 409, "conflict", "Cancel the request before deleting it.")

    # 3. Rush too late.
    for priority, status in (("rush", "rejected"), ("standard", "accepted")):
        before = balance()
        late = draft({"name": "Late", "geometry": P, "window_start": "2020-01-01", "window_end": "2020-01-10",
                      "priority": priority})
        answer = submit(late["id"])
        check(answer["status"] == status, f"late {priority}: {answer}")
        if status == "rejected":
            check(answer["message"] == "The time window has already ended, so a rush request cannot be met.", f"{answer}")
            entries = ledger(late["id"])
            check(len(entries) == 2 and entries[1][0] == "refund" and entries[1][2] == "Tasking request rejected"
                  and abs(entries[0][1] + entries[1][1]) < 1e-9, f"late ledger: {entries}")
            check(balance() == before, "the balance is back")

    later = draft({"name": "Tomorrow", "geometry": P, "window_start": tomorrow, "window_end": in10})
    submit(later["id"])
    later2 = draft({"name": "Tomorrow two", "geometry": P, "window_start": tomorrow, "window_end": in10})
    submit(later2["id"])

    # 5. Cancelling.
    C = draft({"name": "Pier", "geometry": P, "window_start": yesterday, "window_end": in10})
    charged = submit(C["id"])["charged_credits"]
    cancelled = ok("POST", f"/api/v1/taskings/{C['id']}/actions/cancel", {}, A)
    check(cancelled["status"] == "cancelled" and cancelled["message"] == "Cancelled.", f"cancelled: {cancelled}")
    check(ledger(C["id"])[-1] == ("refund", charged, "Tasking request Pier cancelled"), f"refund: {ledger(C['id'])}")
    refused("POST", f"/api/v1/taskings/{C['id']}/actions/cancel", {}, A, 409, "conflict", "This request is already closed.")
    taken = draft({"name": "Taken", "geometry": P, "window_start": "2030-01-01", "window_end": "2030-01-31"})
    submit(taken["id"])
    sql("UPDATE docs SET data = json_set(data, '$.status', 'captured') WHERE id = ?", taken["id"])
    refused("POST", f"/api/v1/taskings/{taken['id']}/actions/cancel", {}, A, 409, "conflict",
            "The pictures were already taken, so this request can no longer be cancelled.")

    # 6. Supplier tasking.
    route("/tasking", {"tasking_id": "A B/1"})
    route("/tasking/A+B%2F1", {"status": "scheduled", "message": "Soon."})
    Q = draft({"name": "Quay", "geometry": P, "window_start": "2030-01-01", "window_end": "2030-01-31", "max_cloud": 15,
               "provider": sup["id"]})
    quay = submit(Q["id"])
    check(quay["status"] == "submitted" and quay["provider_ref"] == "A B/1" and quay["message"] == "Sent to the imagery provider.",
          f"quay: {quay}")
    post = logged("/tasking", "POST")[-1]
    check(post["auth"] == "Bearer k", f"authorization: {post}")
    want = {"aoi": P, "from": "2030-01-01T00:00:00.000Z", "max_cloud": 15, "priority": "standard", "product": "optical",
            "reference": "Quay", "to": "2030-01-31T00:00:00.000Z"}
    check(json.loads(post["body"]) == want and list(json.loads(post["body"])) == sorted(want), f"body: {post['body']}")
    route("/tasking", {"tasking_id": "done1"})
    route("/tasking/done1", {"status": "done"})
    done = draft({"name": "Done", "geometry": P, "window_start": "2030-01-01", "window_end": "2030-01-31", "provider": sup["id"]})
    submit(done["id"])
    route("/tasking", {"tasking_id": ""})
    empty = draft({"name": "Empty", "geometry": P, "window_start": "2030-01-01", "window_end": "2030-01-31",
                   "provider": sup["id"]})
    refused("POST", f"/api/v1/taskings/{empty['id']}/actions/submit", {}, A, 503, "unavailable",
            "The imagery provider gave an answer we could not read. Try again later.")
    check([e[2] for e in ledger(empty["id"])] == ["Tasking request Empty", "Tasking request Empty could not be sent"],
          f"empty ledger: {ledger(empty['id'])}")
    check(get("taskings", empty["id"])["status"] == "draft", "the unsent request is a draft again")
    stac = [p for p in ok("GET", "/api/v1/imagery_providers", token=A)["items"] if p["kind"] == "stac"][0]
    ok("PATCH", f"/api/v1/taskings/{empty['id']}", {"provider": stac["id"]}, A)
    refused("POST", f"/api/v1/taskings/{empty['id']}/actions/submit", {}, A, 400, "invalid",
            "This provider only has archive imagery. Search and order from it instead of asking for new pictures.")

    # 7. Collection task.
    W = ok("POST", "/api/v1/collection_tasks", {"name": "Harbour watch", "geometry": P, "every_days": 3}, A)
    demo = [p for p in ok("GET", "/api/v1/imagery_providers", token=A)["items"] if p["kind"] == "demo" and p["builtin"]][0]
    check(W["status"] == "active" and W["runs"] == 0 and W["failures"] == 0 and W["provider"] == demo["id"]
          and abs(seconds(W["next_run"]) - time.time()) < 5, f"task: {W}")
    for days in (0, 91):
        refused("POST", "/api/v1/collection_tasks", {"name": "Bad", "geometry": P, "every_days": days}, A, 400, "invalid",
                "A new round every this many days must be between 1 and 90.")
        refused("PATCH", f"/api/v1/collection_tasks/{W['id']}", {"every_days": days}, A, 400, "invalid",
                "A new round every this many days must be between 1 and 90.")
    for days in (1, 90):
        edge = ok("POST", "/api/v1/collection_tasks", {"name": "Edge", "geometry": P, "every_days": days}, A)
        ok("PATCH", f"/api/v1/collection_tasks/{edge['id']}", {"every_days": days}, A)
        ok("POST", f"/api/v1/collection_tasks/{edge['id']}/actions/pause", {}, A)
    refused("POST", "/api/v1/collection_tasks", {"name": "Bad", "geometry": P, "max_cloud": 101}, A, 400, "invalid",
            "The most cloud you accept must be between 0 and 100 percent.")
    refused("POST", "/api/v1/collection_tasks", {"name": "Bad", "geometry": P, "provider": stac["id"]}, A, 400, "invalid",
            "This provider only has archive imagery. Search and order from it instead of asking for new pictures.")
    big = ok("POST", "/api/v1/collection_tasks", {"name": "Big square", "geometry": box(10, 47, 12, 49)}, A)

    # Pass 1.
    wait_pass()
    for doc, status, message in ((H, "scheduled", "Scheduled for capture."), (later, "scheduled", "Scheduled for capture."),
                                 (Q, "scheduled", "Soon.")):
        got = get("taskings", doc["id"])
        check(got["status"] == status and got["message"] == message, f"pass 1: {got}")
    quay_stamp = get("taskings", Q["id"])["updated_at"]
    check(get("taskings", done["id"])["status"] == "submitted", "an unreadable answer leaves the request")
    log = open(os.path.join(TMP, "server.out")).read()
    check(f"acquire.advance: {done['id']}: The provider gave an answer we could not read." in log, "the unreadable answer line")
    w = get("collection_tasks", W["id"])
    check(w["runs"] == 1 and w["failures"] == 0 and w["message"] == "Round 1 sent: Accepted by the demo provider.", f"round: {w}")
    t1 = get("taskings", w["last_tasking"])
    check(t1["name"] == "Harbour watch \u00b7 " + time.strftime("%Y-%m-%d", time.gmtime()), f"round name: {t1['name']}")
    check(abs(seconds(t1["window_end"]) - seconds(t1["window_start"]) - 259200) < 0.001, f"round window: {t1}")
    check(abs(seconds(w["next_run"]) - seconds(w["last_run"]) - 259200) < 0.001, f"next round: {w}")
    b = get("collection_tasks", big["id"])
    check(b["failures"] == 1 and b["status"] == "active" and b["message"] == "not enough credits"
          and abs(seconds(b["next_run"]) - time.time() - 21600) < 10, f"failed round: {b}")
    check(sql("SELECT COUNT(*) FROM docs WHERE kind = 'taskings' AND json_extract(data, '$.name') LIKE 'Big square%'") == [(0,)],
          "the unsent request remains")
    pull_back(big["id"])
    scheduled_cancel = ok("POST", f"/api/v1/taskings/{later2['id']}/actions/cancel", {}, A)
    check(scheduled_cancel["status"] == "cancelled", f"cancel of a scheduled request: {scheduled_cancel}")

    # Pass 2.
    wait_pass()
    check(get("taskings", H["id"])["status"] == "captured" and get("taskings", H["id"])["message"] == "The pictures were taken.",
          "captured")
    check(get("taskings", later["id"])["status"] == "scheduled", "a window that starts tomorrow stays scheduled")
    check(get("taskings", Q["id"])["updated_at"] == quay_stamp, "the same answer wrote the request again")
    check(get("collection_tasks", big["id"])["failures"] == 2, "second failed round")
    pull_back(big["id"])
    long_message = "".join(chr(97 + i % 26) for i in range(600))
    route("/tasking/A+B%2F1", {"status": "rejected", "message": long_message})

    # Pass 3.
    wait_pass()
    h = get("taskings", H["id"])
    check(h["status"] == "delivered" and h["message"] == "The new pictures were delivered as an order.", f"delivered: {h}")
    O = get("orders", h["order"])
    check(O["name"] == "Tasking: Harbour" and O["reference"] == "tasking " + H["id"] and O["status"] == "delivered"
          and O.get("placed_at"), f"order: {O}")
    check(ledger(O["id"]) == [], f"the order has a charge of its own: {ledger(O['id'])}")
    check(len(O["scenes"]) == 1 and O["scenes"][0]["id"] == "demo-" + format(fnv1a("tasking:" + H["id"]), "016x")[:12],
          f"scene: {O['scenes']}")
    ring = O["scenes"][0]["footprint"]["coordinates"][0]
    for got, want in zip(ring, [[10.0, 48.0], [10.2, 48.0], [10.2, 48.2], [10.0, 48.2], [10.0, 48.0]]):
        check(abs(got[0] - want[0]) < 1e-9 and abs(got[1] - want[1]) < 1e-9, f"footprint: {ring}")
    feats = sql("SELECT json_extract(data, '$.properties.file') FROM docs WHERE kind = 'features' AND "
                "json_extract(data, '$.source') = ?", O["delivered_source"])
    check(len(feats) == 1, f"features: {feats}")
    name = sql("SELECT json_extract(data, '$.name') FROM docs WHERE id = ?", feats[0][0])[0][0]
    check(name == O["scenes"][0]["id"] + ".asc", f"file: {name}")
    check(get("taskings", later["id"])["status"] == "scheduled", "still scheduled")
    q = get("taskings", Q["id"])
    check(q["status"] == "rejected" and q["message"] == long_message[:500], f"rejected: {q['status']} {len(q['message'])}")
    b = get("collection_tasks", big["id"])
    check(b["failures"] == 3 and b["status"] == "paused"
          and b["message"] == "Paused after 3 failed rounds. Last problem: not enough credits", f"paused: {b}")

    # 8. The actions.
    resumed = ok("POST", f"/api/v1/collection_tasks/{big['id']}/actions/resume", {}, A)
    check(resumed["status"] == "active" and resumed["message"] == "Resumed." and resumed["failures"] == 0
          and abs(seconds(resumed["next_run"]) - time.time()) < 5, f"resumed: {resumed}")
    paused = ok("POST", f"/api/v1/collection_tasks/{big['id']}/actions/pause", {}, A)
    check(paused["status"] == "paused" and paused["message"] == "Paused.", f"paused: {paused}")
    ok("POST", f"/api/v1/collection_tasks/{W['id']}/actions/pause", {}, A)
    now_round = ok("POST", f"/api/v1/collection_tasks/{W['id']}/actions/run_now", {}, A)
    check(now_round["runs"] == 2 and now_round["status"] == "paused", f"run_now: {now_round}")

    # Pass 4: the rejection was refunded once.
    wait_pass()
    refunds = [e for e in ledger(Q["id"]) if e[2] == "Tasking request rejected"]
    check(len(refunds) == 1 and abs(refunds[0][1] - quay["charged_credits"]) < 1e-9, f"rejection refunds: {ledger(Q['id'])}")
    print("imagery tasking: all checks passed")
finally:
    server.terminate()
    server.wait(timeout=30)
    stand_in.shutdown()
PY
