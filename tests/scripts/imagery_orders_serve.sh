#!/usr/bin/env bash
# Imagery orders through the real server with billing on and workers running: quick orders of demonstration
# scenes and their delivery (pictures checked against an independent computation), cancels and refusals,
# a supplier and a STAC catalogue played by a small standard-library HTTP server that logs every request and
# answers from a JSON file rewritten between steps, and pictures made and read back with GDAL.
# Usage: tests/scripts/imagery_orders_serve.sh <path to vuo>
set -euo pipefail
VUO="${1:?path to vuo}"
D="$(mktemp -d)"
trap 'rm -rf "$D"' EXIT
/usr/bin/python3 - "$VUO" "$D" "$(dirname "$0")" <<'PY'
import http.server, json, math, os, re, sqlite3, subprocess, sys, threading, time

VUO, TMP = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
import served
from served import check, fail, login, ok, refused

DATA = os.path.join(TMP, "data")
DB = os.path.join(DATA, "vuo.db")
ROUTES = os.path.join(TMP, "routes.json")
LOG = []
LOG_LOCK = threading.Lock()

def sql(statement, *params):
    with sqlite3.connect(DB, timeout=10) as db:
        return db.execute(statement, params).fetchall()

def routes(table):
    with open(ROUTES + ".new", "w") as f:
        json.dump(table, f)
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
            route = json.load(f).get(self.path)
        if route is None:
            route = {"status": 404, "text": "missing"}
        time.sleep(route.get("delay", 0))
        if "chunks" in route:
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"c" * 65536
            try:
                for _ in range(route["chunks"]):
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
            self.close_connection = True
            return
        if "file" in route:
            data = open(route["file"], "rb").read()
            kind = "image/tiff"
        elif "bytes" in route:
            data = b"b" * route["bytes"]
            kind = "application/octet-stream"
        elif "json" in route:
            data = json.dumps(route["json"]).encode()
            kind = "application/json"
        else:
            data = route.get("text", "").encode()
            kind = "text/plain"
        self.send_response(route.get("status", 200))
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        if route.get("status") in (301, 302):
            self.send_header("Location", "http://127.0.0.1:1/")
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass
    do_GET = answer
    do_POST = answer

routes({})
class QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that gave up waiting (the time-out step) is expected

stand_in = QuietServer(("127.0.0.1", 0), StandIn)
threading.Thread(target=stand_in.serve_forever, daemon=True).start()
PEER = f"http://127.0.0.1:{stand_in.server_address[1]}"
S = PEER + "/api/"

def logged(path):
    with LOG_LOCK:
        return [r for r in LOG if r["path"] == path]

os.environ["VUO_BILLING"] = "1"
os.environ["VUO_ALLOW_PRIVATE_URLS"] = "1"
server = served.start(VUO, DATA, TMP, "admin@orders.test", "orders-check-password")

def box(w, s, e, n):
    return {"type": "Polygon", "coordinates": [[[w, s], [e, s], [e, n], [w, n], [w, s]]]}

P = box(10.05, 48.05, 10.15, 48.15)
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

def stamp_seconds(text):
    return time.mktime(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) + int(text[20:23]) / 1000

def wait_job(job_id, token):
    for _ in range(600):
        job = ok("GET", f"/api/v1/jobs/{job_id}", token=token)
        if job["status"] in ("succeeded", "failed", "cancelled"):
            return job
        time.sleep(0.1)
    fail(f"job {job_id} did not settle")

def fulfil_jobs(order_id):
    return sql("SELECT id, json_extract(data, '$.title'), json_extract(data, '$.payload'), json_extract(data, '$.run_after'), "
               "created_at, json_extract(data, '$.status') FROM docs WHERE kind = 'jobs' AND "
               "json_extract(data, '$.payload.order') = ?", order_id)

def ledger(ref):
    return sql("SELECT json_extract(data, '$.kind'), json_extract(data, '$.delta'), json_extract(data, '$.reason') "
               "FROM docs WHERE kind = 'credit_ledger' AND json_extract(data, '$.ref') = ? ORDER BY created_at", ref)

def notices(title):
    return [json.loads(r[0]) for r in sql("SELECT data FROM docs WHERE kind = 'notifications' AND "
                                           "json_extract(data, '$.title') = ? ORDER BY created_at", title)]

def blob(file_id):
    return open(os.path.join(DATA, "blobs", file_id[:2], file_id), "rb").read()

def file_doc(file_id):
    return json.loads(sql("SELECT data FROM docs WHERE id = ?", file_id)[0][0])

def fnv1a(text):
    h = 14695981039346656037
    for byte in text.encode():
        h = ((h ^ byte) * 1099511628211) % (1 << 64)
    return h

def check_demo_picture(scene, text):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    check(len(lines) == 70, f"picture of {scene['id']}: {len(lines)} lines")
    xs = [p[0] for p in scene["footprint"]["coordinates"][0]]
    cell = (max(xs) - min(xs)) / 64
    check(lines[:6] == ["ncols 64", "nrows 64", "xllcorner 10", "yllcorner 48", "cellsize " + repr(cell),
                        "NODATA_value -9999"], f"picture header: {lines[:6]}")
    h = fnv1a(scene["id"])
    a, b = h % 5 + 2, (h >> 8) % 5 + 2
    p, q = ((h >> 16) % 628) / 100, ((h >> 28) % 628) / 100
    for r in range(64):
        values = lines[6 + r].split(" ")
        check(len(values) == 64, f"row {r}: {len(values)} values")
        y = r / 63
        for c, written in enumerate(values):
            v = math.sin(c / 63 * a + p) * 0.25 + 0.5 + math.cos(y * b + q) * 0.25
            check(re.match(r"^-?\d+\.\d{3}$", written) and abs(float(written) - v) <= 0.001,
                  f"{scene['id']} row {r} column {c}: {written}, wanted {v}")

try:
    A = login("admin@orders.test", "orders-check-password")
    admin_id = sql("SELECT id FROM docs WHERE kind = 'users' AND json_extract(data, '$.email') = ?", "admin@orders.test")[0][0]

    # 4. Short of credits: the welcome credits do not pay for a year of scenes.
    year = ok("POST", "/api/v1/commands/acquire.search", {"geometry": P, "from": "2025-01-01", "to": "2025-12-31"}, A)
    many = year["scenes"]
    options = ok("POST", "/api/v1/commands/acquire.options", {"scenes": many}, A)
    check(options["can_afford"] is False and options["units"] > options["balance"], f"options: {options}")
    refused("POST", "/api/v1/commands/acquire.buy", {"name": "Short", "geometry": P, "scenes": many}, A,
            402, "quota", "not enough credits")
    check(sql("SELECT COUNT(*) FROM docs WHERE kind = 'orders' AND json_extract(data, '$.name') = 'Short'") == [(0,)],
          "an order named Short remains")
    draft = ok("POST", "/api/v1/orders", {"name": "Draft", "geometry": P, "scenes": many,
                                          "provider": year["provider"]}, A)
    refused("POST", f"/api/v1/orders/{draft['id']}/actions/place", {}, A, 402, "quota", "not enough credits")
    stored = ok("GET", f"/api/v1/orders/{draft['id']}", token=A)
    check(stored["status"] == "draft" and "charged_credits" not in stored, f"draft after a refused place: {stored}")
    refused("POST", "/api/v1/commands/jobs.enqueue", {"kind": "acquire.fulfil", "payload": {"order": "x"}}, A,
            403, "forbidden", "this job starts only from its own button or command, not by hand")
    refused("POST", "/api/v1/commands/acquire.buy", {"name": "No area", "scenes": many[:1]}, A,
            400, "invalid", "Choose a saved area of interest or draw a shape.")
    ok("POST", "/api/v1/commands/credits.grant", {"units": 100000, "reason": "orders check"}, A)

    # 1. Quick order of three demonstration scenes.
    found = ok("POST", "/api/v1/commands/acquire.search", {"geometry": P, "from": "2025-01-01", "to": "2025-03-01"}, A)
    three = found["scenes"][:3]
    order = ok("POST", "/api/v1/commands/acquire.buy", {"name": "T", "geometry": P, "scenes": three}, A)
    T = order["id"]
    area = order["area_km2"]
    check(order["status"] == "placed" and order["message"] == "Waiting for the demo imagery to be prepared.",
          f"bought: {order}")
    check(abs(order["charged_credits"] - max(5, 0.05 * area)) < 0.001 and order["quote_credits"] == order["charged_credits"],
          f"price: {order}")
    check(STAMP.match(order["placed_at"]), f"placed_at: {order}")
    check(ledger(T) == [("debit", -order["charged_credits"], "Imagery order T")], f"ledger of T: {ledger(T)}")
    jobs = fulfil_jobs(T)
    check(len(jobs) == 1 and jobs[0][1] == "Deliver imagery order T" and json.loads(jobs[0][2]) == {"order": T},
          f"fulfil job: {jobs}")
    check(abs(stamp_seconds(jobs[0][3]) - stamp_seconds(jobs[0][4]) - 2) <= 1, f"run_after: {jobs}")

    # 2. Its delivery.
    job = wait_job(jobs[0][0], A)
    check(job["status"] == "succeeded", f"fulfil job: {job}")
    T_done = ok("GET", f"/api/v1/orders/{T}", token=A)
    S1 = T_done["delivered_source"]
    check(T_done["status"] == "delivered" and T_done["message"] == "Delivered 3 scene(s)." and
          STAMP.match(T_done["delivered_at"]), f"delivered: {T_done}")
    check(job["result"] == {"order": T, "scenes": 3, "source": S1}, f"job result: {job['result']}")
    source = ok("GET", f"/api/v1/sources/{S1}", token=A)
    for key, value in {"name": "T", "kind": "imagery", "status": "ready", "format": "imagery",
                       "style": {"color": "#1c7ed6"}, "description": 'Imagery delivered for the order "T".'}.items():
        check(source.get(key) == value, f"source {key}: {source.get(key)}")
    features = sql("SELECT json_extract(data, '$.fid'), json_extract(data, '$.label'), json_extract(data, '$.properties') "
                   "FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = ? ORDER BY json_extract(data, '$.seq')", S1)
    check(len(features) == 3, f"features: {features}")
    for (fid, label, props), scene in zip(features, three):
        props = json.loads(props)
        check(fid == scene["id"] and label == scene["id"], f"feature ids: {fid} {label}")
        check(sorted(props) == ["acquired_at", "cloud_cover", "file", "gsd_m", "product", "scene"], f"properties: {props}")
        f = file_doc(props["file"])
        check(f["name"] == scene["id"] + ".asc" and f["mime"] == "text/plain" and f["origin"] == "acquisition", f"file: {f}")
        check_demo_picture(scene, blob(props["file"]).decode())
    told = notices("Imagery delivered")
    check(len(told) == 1 and told[0]["body"] == 'Your order "T" is ready: Delivered 3 scene(s).' and
          told[0]["link"] == f"#/sources/{S1}", f"delivery notice: {told}")

    # 3. Cancel before the job runs; what a delivered or placed order refuses.
    second = ok("POST", "/api/v1/commands/acquire.buy", {"name": "C", "geometry": P, "scenes": found["scenes"][3:5]}, A)
    gone = ok("POST", f"/api/v1/orders/{second['id']}/actions/cancel", {}, A)
    check(gone["status"] == "cancelled" and gone["message"] == "Cancelled.", f"cancelled: {gone}")
    check(ledger(second["id"]) == [("debit", -second["charged_credits"], "Imagery order C"),
                                    ("refund", second["charged_credits"], "Imagery order C cancelled")],
          f"ledger of C: {ledger(second['id'])}")
    check([j[5] for j in fulfil_jobs(second["id"])] == ["cancelled"], f"job of C: {fulfil_jobs(second['id'])}")
    for action, message, name in [("cancel", "This order is already being prepared and can no longer be cancelled.", "cancel"),
                                  ("quote", "Only a draft or quoted order can be quoted.", "quote"),
                                  ("place", "This order was already placed.", "place")]:
        refused("POST", f"/api/v1/orders/{T}/actions/{action}", {}, A, 409, "conflict", message)
    for change in ({"scenes": three}, {"provider": T_done["provider"]}):
        refused("PATCH", f"/api/v1/orders/{T}", change, A, 409, "conflict",
                "This order was already placed and can no longer be changed.")
    check(ok("PATCH", f"/api/v1/orders/{T}", {"reference": "x"}, A)["reference"] == "x", "reference change")
    held = ok("POST", "/api/v1/commands/acquire.buy", {"name": "Held", "geometry": P, "scenes": found["scenes"][5:6]}, A)
    refused("DELETE", f"/api/v1/orders/{held['id']}", None, A, 409, "conflict", "Cancel the order before deleting it.")
    ok("POST", f"/api/v1/orders/{held['id']}/actions/cancel", {}, A)

    # 5. A supplier's archive search.
    def sup_scene(n, **extra):
        s = {"id": f"sup-{n}", "footprint": box(10 + n / 100, 48, 10.1 + n / 100, 48.1), "acquired_at": f"2025-01-0{n}T10:00:00Z"}
        s.update(extra)
        return s
    sup = ok("POST", "/api/v1/imagery_providers", {"name": "Sup", "kind": "http", "base_url": S + "//", "api_key": "k",
                                                   "products": ["optical", "sar"]}, A)
    five = [sup_scene(1), {"id": "sup-2"}, sup_scene(3, product="sar"), sup_scene(4, area_km2=12), sup_scene(5)]
    routes({"/api/search": {"json": {"scenes": five}}})
    search = {"geometry": P, "from": "2025-01-01", "to": "2025-03-01", "provider": sup["id"], "limit": 3}
    got = ok("POST", "/api/v1/commands/acquire.search", search, A)
    posted = logged("/api/search")
    check(len(posted) == 1 and posted[0]["method"] == "POST" and posted[0]["auth"] == "Bearer k", f"search request: {posted}")
    check(json.loads(posted[0]["body"]) == {"aoi": P, "from": "2025-01-01T00:00:00.000Z", "limit": 3, "max_cloud": 100,
                                            "product": "optical", "to": "2025-03-01T00:00:00.000Z"}, f"search body: {posted[0]}")
    check([s["id"] for s in got["scenes"]] == ["sup-1", "sup-3", "sup-4"], f"supplier scenes: {got['scenes']}")
    check(got["scenes"][0]["product"] == "optical" and got["scenes"][1]["product"] == "sar" and
          got["scenes"][2]["area_km2"] == 12, f"supplier scenes: {got['scenes']}")
    unread = 'The imagery provider "Sup" gave an answer we could not read. Try again later.'
    for route, message in [({"status": 500, "json": {}}, 'The imagery provider "Sup" refused the request (code 500). Try again later.'),
                           ({"status": 302, "text": ""}, 'The imagery provider "Sup" refused the request (code 302). Try again later.'),
                           ({"text": "not json"}, unread), ({"json": {}}, unread),
                           ({"delay": 20, "json": {"scenes": []}}, 'The imagery provider "Sup" did not answer. Try again later.')]:
        routes({"/api/search": route})
        refused("POST", "/api/v1/commands/acquire.search", search, A, 503, "unavailable", message)
    routes({"/api/search": {"json": {"scenes": five}}})
    keyless = ok("POST", "/api/v1/imagery_providers", {"name": "Open", "kind": "http", "base_url": S, "products": ["optical"]}, A)
    ok("POST", "/api/v1/commands/acquire.search", {**search, "provider": keyless["id"]}, A)
    check(logged("/api/search")[-1]["auth"] is None, "a provider without key sent Authorization")

    # 6. A supplier's order, refreshed until it is delivered.
    routes({"/api/search": {"json": {"scenes": five}}, "/api/order": {"json": {"order_id": "A 1/2"}}})
    got = ok("POST", "/api/v1/commands/acquire.search", search, A)
    two = got["scenes"][:2]
    placed = ok("POST", "/api/v1/commands/acquire.buy", {"name": "Sup order", "geometry": P, "scenes": two,
                                                         "provider": sup["id"]}, A)
    O = placed["id"]
    check(placed["status"] == "placed" and placed["provider_order_id"] == "A 1/2" and
          placed["message"] == "Sent to the imagery provider." and fulfil_jobs(O) == [], f"supplier order: {placed}")
    long_message = "m" * 800
    routes({"/api/order/A+1%2F2": {"json": {"status": "processing", "message": long_message}}})
    first = ok("POST", f"/api/v1/orders/{O}/actions/refresh", {}, A)
    check(logged("/api/order/A+1%2F2")[0]["method"] == "GET", "status request")
    check(first["status"] == "processing" and first["message"] == "m" * 500, f"processing: {first}")
    again = ok("POST", f"/api/v1/orders/{O}/actions/refresh", {}, A)
    check(again["updated_at"] == first["updated_at"], "a repeated status was written again")
    routes({"/api/order/A+1%2F2": {"json": {"status": "delivered", "scenes": [
                {"id": two[0]["id"], "download_url": S + "files/s1.tif"},
                {"id": two[1]["id"], "download_url": S + "files/missing.tif"}]}},
            "/api/files/s1.tif": {"text": "II*\u0000 not really a picture"}})
    done = ok("POST", f"/api/v1/orders/{O}/actions/refresh", {}, A)
    check(done["status"] == "delivered" and done["message"] ==
          "Delivered 2 scene(s). 1 file(s) could not be downloaded; only the footprints are shown.", f"delivered: {done}")
    files = sql("SELECT json_extract(data, '$.name'), json_extract(data, '$.mime'), json_extract(data, '$.origin') FROM docs "
                "WHERE kind = 'files' AND json_extract(data, '$.name') = 's1.tif'")
    check(files == [("s1.tif", "image/tiff", "acquisition")], f"supplier file: {files}")
    check(all(r["auth"] is None for r in logged("/api/files/s1.tif") + logged("/api/files/missing.tif")),
          "a download carried the key")
    routes({"/api/order": {"json": {"order_id": "F-1"}}, "/api/order/F-1": {"json": {"status": "failed"}}})
    lost = ok("POST", "/api/v1/commands/acquire.buy", {"name": "Lost", "geometry": P, "scenes": two, "provider": sup["id"]}, A)
    failed = ok("POST", f"/api/v1/orders/{lost['id']}/actions/refresh", {}, A)
    check(failed["status"] == "failed" and failed["message"] == "The provider could not supply the imagery.", f"failed: {failed}")
    check(ledger(lost["id"])[-1] == ("refund", lost["charged_credits"], "Imagery order failed"), f"refund: {ledger(lost['id'])}")
    told = [n for n in notices("Imagery order failed") if n["link"] == f"#/orders/{lost['id']}"]
    check(len(told) == 1 and told[0]["level"] == "error" and told[0]["body"] ==
          "Order Lost could not be delivered. The provider could not supply the imagery. Your credits were returned.",
          f"failure notice: {told}")
    routes({"/api/order": {"json": {}}})
    unplaced = ok("POST", "/api/v1/orders", {"name": "Unread", "geometry": P, "scenes": two, "provider": sup["id"]}, A)
    refused("POST", f"/api/v1/orders/{unplaced['id']}/actions/place", {}, A, 503, "unavailable",
            "The imagery provider gave an answer we could not read. Try again later.")
    entries = ledger(unplaced["id"])
    check(len(entries) == 2 and entries[1] == ("refund", -entries[0][1], "Imagery order Unread could not be placed"),
          f"placement refund: {entries}")
    check(ok("GET", f"/api/v1/orders/{unplaced['id']}", token=A)["status"] == "draft", "unplaced order not back in draft")

    # 7. A STAC catalogue's item search.
    C = PEER + "/stac"
    cat = ok("POST", "/api/v1/imagery_providers", {"name": "Cat", "kind": "stac", "base_url": C, "price_per_km2": 0.5,
                                                   "products": ["optical", "sar"]}, A)
    def item(item_id, geometry, visual, **props):
        properties = {"datetime": "2024-05-02T10:00:00Z", "eo:cloud_cover": 4, "gsd": 10}
        properties.update(props)
        it = {"id": item_id, "properties": properties,
              "assets": {"visual": {"href": visual}, "thumbnail": {"href": "https://t.example/" + item_id}}}
        if geometry is not None:
            it["geometry"] = geometry
        return it
    G = box(10.0, 48.0, 10.4, 48.4)
    items = [item("x" * 201, G, "https://a/x.tif"), item("point", {"type": "Point", "coordinates": [10, 48]}, "https://a/p.tif"),
             item("none", None, "https://a/n.tif"), item("s3", G, "s3://b/k"), item("half", G, "https://a/h.tif", gsd=0.5),
             item("text", G, "https://a/t.tif", gsd="10")]
    routes({"/stac/search": {"json": {"features": items}}})
    stac_search = {"geometry": P, "from": "2024-05-01", "to": "2024-05-31", "provider": cat["id"]}
    got = ok("POST", "/api/v1/commands/acquire.search", stac_search, A)
    check(json.loads(logged("/stac/search")[0]["body"]) == {
        "collections": ["sentinel-2-l2a"], "datetime": "2024-05-01T00:00:00.000Z/2024-05-31T23:59:59.000Z",
        "intersects": P, "limit": 50, "query": {"eo:cloud_cover": {"lte": 100}},
        "sortby": [{"direction": "desc", "field": "properties.datetime"}]}, f"item search: {logged('/stac/search')[0]}")
    check([s["id"] for s in got["scenes"]] == ["s3", "half", "text"], f"stac scenes: {got['scenes']}")
    check(got["scenes"][0]["download_url"] is None and got["scenes"][0]["thumbnail"] == "https://t.example/s3" and
          got["scenes"][1]["gsd_m"] == 0.5 and got["scenes"][2]["gsd_m"] == 10, f"stac scenes: {got['scenes']}")
    ok("POST", "/api/v1/commands/acquire.search", {**stac_search, "to": "2024-05-31T00:00:01Z",
                                                   "geometry": {"type": "Feature", "geometry": P, "properties": {}}}, A)
    body = json.loads(logged("/stac/search")[-1]["body"])
    check(body["datetime"].endswith("/2024-05-31T00:00:01.000Z") and body["intersects"] == P, f"item search: {body}")
    sent = len(logged("/stac/search"))
    refused("POST", "/api/v1/commands/acquire.search", {**stac_search, "product": "sar"}, A, 400, "invalid",
            "This provider supplies optical imagery only.")
    check(len(logged("/stac/search")) == sent, "a radar search was sent")
    routes({"/stac/search": {"json": {"type": "FeatureCollection"}}})
    refused("POST", "/api/v1/commands/acquire.search", stac_search, A, 503, "unavailable",
            'The imagery provider "Cat" gave an answer we could not read. Try again later.')

    # 8. Its delivery: pictures made with GDAL, one missing, one cut to the area, and the download limit.
    picture = os.path.join(TMP, "rgb.tif")
    subprocess.run(["gdal_create", "-of", "GTiff", "-outsize", "400", "400", "-bands", "3", "-ot", "Byte", "-burn", "90",
                    "-a_srs", "EPSG:4326", "-a_ullr", "10.0", "48.4", "10.4", "48.0", picture], check=True,
                   stdout=subprocess.DEVNULL)
    def deliver(name, items, area, provider):
        routes({"/p/one.tif": {"file": picture}, "/p/three.tif": {"file": picture}, "/p/half.tif": {"file": picture},
                "/stac/search": {"json": {"features": items}},
                "/p/exact.bin": {"bytes": 1048576}, "/p/over.bin": {"bytes": 1048577}, "/p/endless.bin": {"chunks": 40}})
        found = ok("POST", "/api/v1/commands/acquire.search", {**stac_search, "provider": provider}, A)
        order = ok("POST", "/api/v1/commands/acquire.buy", {"name": name, "geometry": area, "scenes": found["scenes"],
                                                            "provider": provider}, A)
        check(order["message"] == "Waiting for the imagery to be downloaded.", f"stac order: {order}")
        wait_job(fulfil_jobs(order["id"])[0][0], A)
        done = ok("GET", f"/api/v1/orders/{order['id']}", token=A)
        feats = [(json.loads(r[0]), json.loads(r[1])) for r in sql(
            "SELECT json_extract(data, '$.geometry'), json_extract(data, '$.properties') FROM docs WHERE kind = 'features' "
            "AND json_extract(data, '$.source') = ? ORDER BY json_extract(data, '$.seq')", done["delivered_source"])]
        return order, done, feats
    whole_area = box(10.0, 48.0, 10.38, 48.4)
    three_items = [item("S2B one:1", G, PEER + "/p/one.tif"), item("S2B two", G, PEER + "/p/missing.tif"),
                   item("S2B three", G, PEER + "/p/three.tif")]
    order, done, feats = deliver("Cat three", three_items, whole_area, cat["id"])
    check(done["status"] == "delivered" and done["message"] ==
          "Delivered 3 scene(s). Footprints only, no picture for S2B two: The picture could not be downloaded.", f"stac: {done}")
    check(abs(order["charged_credits"] - 0.5 * order["area_km2"]) < 0.001, f"stac price: {order}")
    names = [file_doc(p["file"])["name"] if p["file"] else None for g, p in feats]
    check(names == ["S2B_one_1.tif", None, "S2B_three.tif"], f"stac files: {names}")
    f = file_doc(feats[0][1]["file"])
    check(f["mime"] == "image/tiff" and f["origin"] == "acquisition" and f["size"] == os.path.getsize(picture) and
          feats[0][0] == G, f"uncut picture: {f} {feats[0][0]}")
    order, done, feats = deliver("Cat half", [item("half", G, PEER + "/p/half.tif")], box(10.0, 48.0, 10.2, 48.4), cat["id"])
    cut = file_doc(feats[0][1]["file"])
    cut_path = os.path.join(TMP, "cut.tif")
    open(cut_path, "wb").write(blob(feats[0][1]["file"]))
    info = json.loads(subprocess.run(["gdalinfo", "-json", cut_path], check=True, capture_output=True).stdout)
    check(info["size"][0] < 400 and info["size"][1] == 400 and cut["size"] < os.path.getsize(picture), f"cut: {info['size']}")
    ring = feats[0][0]["coordinates"][0]
    check(feats[0][0]["type"] == "Polygon" and len(ring) == 5 and abs(ring[2][0] - 10.2) < 0.002 and abs(ring[0][0] - 10.0) < 1e-9,
          f"cut footprint: {feats[0][0]}")
    kept = json.loads(sql("SELECT data FROM docs WHERE id = ?", order["id"])[0][0])["scenes"][0]
    check(kept["footprint"] == G, "the order's own scene changed")
    small = ok("POST", "/api/v1/imagery_providers", {"name": "Small", "kind": "stac", "base_url": C, "max_download_mb": 1}, A)
    limit_items = [item("exact", G, PEER + "/p/exact.bin"), item("over", G, PEER + "/p/over.bin"),
                   item("endless", G, PEER + "/p/endless.bin")]
    order, done, feats = deliver("Cat limit", limit_items, P, small["id"])
    too_big = "The picture is bigger than the download limit of 1 MB."
    check(done["message"] == f"Delivered 3 scene(s). Footprints only, no picture for over: {too_big}; endless: {too_big}",
          f"limit: {done}")
    check(file_doc(feats[0][1]["file"])["size"] == 1048576, "the picture at the limit")
    print("imagery orders: all checks passed")
finally:
    server.terminate()
    server.wait(timeout=30)
    stand_in.shutdown()
PY
