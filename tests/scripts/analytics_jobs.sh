#!/usr/bin/env bash
# The analysis jobs through the real binary: one-shot local commands on a data folder, then the same folder
# served on loopback with billing on (debits, refusals, sensitivity of the new sources, limited tokens).
# Sources are filled with sources.add_features. Usage: tests/scripts/analytics_jobs.sh <path to vuo>
set -euo pipefail
VUO="${1:?path to vuo}"
D="$(mktemp -d)"
trap 'rm -rf "$D"' EXIT
export VUO_ADMIN_PASSWORD=analytics-check-password VUO_BILLING=on
"$VUO" --data "$D/data" init >/dev/null
/usr/bin/python3 - "$VUO" "$D" <<'PY'
import json, os, socket, sqlite3, subprocess, sys, time, urllib.request, urllib.error

VUO, TMP = sys.argv[1], sys.argv[2]
DATA = os.path.join(TMP, "data")

def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)

def vuo(*args, remote=None, check=True):
    base = [VUO, "--json"] + (["--url", remote[0], "--token", remote[1]] if remote else ["--local", "--data", DATA])
    p = subprocess.run(base + list(args), capture_output=True, text=True, timeout=300)
    if check and p.returncode != 0:
        fail(f"{' '.join(args)}: exit {p.returncode}: {p.stderr.strip()}")
    return p

def answer(*args, **kw):
    return json.loads(vuo(*args, **kw).stdout)

def ledger_count():
    with sqlite3.connect(os.path.join(DATA, "vuo.db")) as db:
        return db.execute("select count(*) from docs where kind='credit_ledger'").fetchone()[0]

def source(name, features=(), **extra):
    s = answer("create", "sources", "--json", json.dumps({"name": name, "kind": "vector", **extra}))["id"]
    features = list(features)
    for start in range(0, len(features), 10000):
        path = os.path.join(TMP, "features.json")
        with open(path, "w") as f:
            json.dump({"type": "FeatureCollection", "features": features[start:start + 10000]}, f)
        vuo("run", "sources.add_features", "--set", "source=" + s, "--set", "features=@" + path)
    return s

def point(x, y, **props):
    return {"type": "Feature", "geometry": {"type": "Point", "coordinates": [x, y]}, "properties": props}

def square(w, s, e, n, **props):
    ring = [[w, s], [e, s], [e, n], [w, n], [w, s]]
    return {"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [ring]}, "properties": props}

def run_job(kind, payload):
    """Queues locally, follows with job --wait; the job's data and the exit code of the wait."""
    job = answer("run", "jobs.enqueue", "--json-args", json.dumps({"kind": kind, "payload": payload}))
    p = vuo("job", job["id"], "--wait", check=False)
    return json.loads(p.stdout), p.returncode, p.stderr

def features_of(s):
    return answer("run", "sources.features", "--json-args", json.dumps({"source": s}))["features"]

# 1. Source checks come before any charge.
vuo("run", "credits.grant", "--set", "units=100", "--set", "reason=test")
raster = answer("create", "sources", "--json", '{"name":"Picture","kind":"raster"}')["id"]
before = ledger_count()
job, code, err = run_job("analytics.summary", {"source": "no-such-source"})
if code != 1 or job.get("error") != "source not found" or "source not found" not in err:
    fail(f"missing source: exit {code}, {job.get('error')}, {err}")
job, code, _ = run_job("analytics.density", {"source": raster})
if code != 1 or job["error"] != "This source holds no features to analyse. Pick a source of kind vector or table.":
    fail(f"raster source: {job}")
if ledger_count() != before:
    fail("a refused job wrote to the ledger")

# 3. Summary.
eleven = source("Eleven", [point(0, 0, g=g) for g in ["b"] * 3 + ["a"] * 3 + ["c"] * 5])
job, code, _ = run_job("analytics.summary", {"source": eleven})
expected = {"groups": [{"count": 11, "key": "all"}], "ignored": 0, "other": {"count": 0, "groups": 0}, "total": 11}
if code != 0 or job["result"] != expected:
    fail(f"summary: {job}")
job, _, _ = run_job("analytics.summary", {"source": eleven, "group_by": "g"})
if [g["key"] for g in job["result"]["groups"]] != ["c", "a", "b"]:
    fail(f"summary groups: {job['result']}")

# 5. Zonal statistics.
line = {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[0, 0], [3, 3]]}, "properties": {}}
zones = source("Zones", [square(0, 0, 2, 2, name="A", count=99), square(1, 1, 3, 3, name="B"), line])
no_place = {"type": "Feature", "geometry": None, "properties": {"v": 16}}
points = source("Points", [point(0.5, 0.5, v=1), point(1.5, 1.5, v=2), point(2.5, 2.5, v=4), point(5, 5, v=8),
                           point(1.5, 1.5, v="7"), no_place])
job, code, _ = run_job("analytics.zonal", {"zones": zones, "points": points, "value_field": "v", "stats": ["sum", "max"]})
r = job.get("result") or {}
if code != 0 or r != {"points_inside": 4, "points_outside": 1, "source": r.get("source"), "zones": 2}:
    fail(f"zonal: {job}")
made = answer("get", "sources", r["source"])
if (made["name"], made["kind"], made["status"]) != ("Zones - zonal statistics", "vector", "ready"):
    fail(f"zonal source: {made}")
props = [f["properties"] for f in features_of(r["source"])]
if props != [{"count": 3, "max": 2.0, "name": "A", "sum": 3.0}, {"count": 3, "max": 4.0, "name": "B", "sum": 6.0}]:
    fail(f"zonal features: {props}")

# 7. Density.
job, code, _ = run_job("analytics.density", {"source": points, "cell_km": 0.05})
if code != 1 or job["error"] != "The cell size must be at least 0.1 km.":
    fail(f"cell size: {job}")
here = source("Here", [point(10, 50, w=1)] * 17)
job, code, out = run_job("analytics.density", {"source": here})
r = job.get("result") or {}
if code != 0 or r != {"cells": 1, "max": 17, "source": r.get("source")}:
    fail(f"density: {job}")
cell = features_of(r["source"])[0]
if cell["properties"] != {"count": 17} or cell["geometry"]["coordinates"][0][0] != [10, 50]:
    fail(f"density cell: {cell}")
if answer("get", "sources", r["source"])["name"] != "Here - density":
    fail("density name")
weighted = run_job("analytics.density", {"source": here, "weight_field": "w"})[0]["result"]
if not isinstance(weighted["max"], float) or weighted["max"] != 17.0:
    fail(f"weighted density: {weighted}")

# 12. The catalogue's descriptions.
for kind, title, names in (("analytics.summary", "Summarise a source", ["source", "field", "group_by", "stats"]),
                           ("analytics.zonal", "Statistics by zone", ["points", "zones", "value_field", "stats", "output_name"]),
                           ("analytics.density", "Density grid", ["source", "cell_km", "weight_field", "output_name"])):
    d = answer("describe", kind)
    # The catalogue's job kinds carry no permission member; the kit's registration test checks it.
    if d["title"] != title or [a["name"] for a in d["args"]] != names:
        fail(f"describe {kind}: {d}")
density_args = answer("describe", "analytics.density")["args"]
if density_args[1]["default"] != 1.0 or not isinstance(density_args[1]["default"], float):
    fail(f"cell_km default: {density_args[1]}")

# The same folder served, billing on.
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
base = f"http://127.0.0.1:{port}"
server = subprocess.Popen([VUO, "--data", DATA, "serve", "--bind", f"127.0.0.1:{port}"],
                          stdout=open(os.path.join(TMP, "server.out"), "w"), stderr=subprocess.STDOUT,
                          env={**os.environ, "VUO_WORKERS": "1"})
try:
    def http(method, path, body=None, token=None):
        req = urllib.request.Request(base + path, method=method, data=None if body is None else json.dumps(body).encode())
        req.add_header("content-type", "application/json")
        if token: req.add_header("authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=30) as resp:
                return resp.status, json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")
    for _ in range(300):
        try:
            urllib.request.urlopen(base + "/healthz", timeout=1)
            break
        except Exception:
            time.sleep(0.1)
    admin = http("POST", "/api/v1/auth/login", {"email": "admin@vuo.local", "password": "analytics-check-password"})[1]["token"]

    def served_job(kind, payload, token=admin):
        status, job = http("POST", "/api/v1/commands/jobs.enqueue", {"kind": kind, "payload": payload}, token)
        if status != 200: fail(f"enqueue {kind}: {status} {job}")
        for _ in range(1200):
            job = http("GET", "/api/v1/jobs/" + job["id"], token=token)[1]
            if job["status"] in ("succeeded", "failed", "cancelled"): return job
            time.sleep(0.1)
        fail(f"job {job['id']} did not end")

    # 8. A summary of 25,000 features is one debit of 2.5 with the job's title and id.
    quarter = source("Quarter", [point(i % 100, 0, i=i) for i in range(25000)])
    before = ledger_count()
    job = served_job("analytics.summary", {"source": quarter})
    if job["status"] != "succeeded" or job["result"]["total"] != 25000: fail(f"paid summary: {job}")
    with sqlite3.connect(os.path.join(DATA, "vuo.db")) as db:
        rows = db.execute("select json_extract(data,'$.kind'), json_extract(data,'$.delta'), json_extract(data,'$.reason'),"
                          " json_extract(data,'$.ref') from docs where kind='credit_ledger' order by rowid").fetchall()
    if len(rows) != before + 1 or rows[-1] != ("debit", -2.5, "Summarise a source", job["id"]):
        fail(f"ledger after the summary: {rows}")

    # 9. The new source keeps the inputs' sensitivity; a viewer cannot read it.
    secret = source("Secret", [point(10, 50)] * 3, sensitivity=3)
    job = served_job("analytics.density", {"source": secret})
    dense = job["result"]["source"]
    if answer("get", "sources", dense)["sensitivity"] != 3: fail("density sensitivity")
    vuo("create", "users", "--json", json.dumps({"email": "viewer@analytics.test", "name": "Viewer", "roles": ["viewer"],
                                                 "password": "viewer-check-password"}))
    viewer = http("POST", "/api/v1/auth/login", {"email": "viewer@analytics.test", "password": "viewer-check-password"})[1]["token"]
    p = vuo("get", "sources", dense, remote=(base, viewer), check=False)
    if p.returncode != 4 or "not found" not in p.stderr: fail(f"viewer read the sensitive source: {p.returncode} {p.stderr}")
    zones2 = source("Zones 2", [square(0, 0, 2, 2, name="A")], sensitivity=2)
    job = served_job("analytics.zonal", {"zones": zones2, "points": points})
    if answer("get", "sources", job["result"]["source"])["sensitivity"] != 2: fail(f"zonal sensitivity: {job}")

    # 12. A token that only reads compute cannot queue an analysis.
    limited = answer("run", "auth.create_token", "--json-args",
                     json.dumps({"name": "reader", "perms": ["compute:read", "jobs:write", "sources:read"]}),
                     remote=(base, admin))["token"]
    for kind in ("analytics.summary", "analytics.zonal", "analytics.density"):
        payload = {"zones": zones, "points": points} if kind == "analytics.zonal" else {"source": here}
        p = vuo("run", "jobs.enqueue", "--json-args", json.dumps({"kind": kind, "payload": payload}),
                remote=(base, limited), check=False)
        if p.returncode != 3 or "you are not allowed to do this (compute:write)" not in p.stderr:
            fail(f"limited token queued {kind}: {p.returncode} {p.stderr}")
finally:
    server.terminate()
    server.wait(timeout=30)
print("analysis jobs through the binary and the server: ok")
PY
