#!/usr/bin/env bash
# Picture models, remote model services and model bundles through the real server: a scene uploaded over
# HTTP, three small ONNX models run on it with `infer_picture` (boxes, a label, outlined areas with a class
# picture read back by GDAL), the refusals that queue nothing, a remote model scored through a loopback
# stand-in with its key, and a bundle exported, imported and duplicated.
# Usage: tests/scripts/picture_models_serve.sh <path to vuo> <path to vuo_bench_onnx_fixture>
set -euo pipefail
VUO="${1:?path to vuo}"
FIXTURE="${2:?path to vuo_bench_onnx_fixture}"
PY=/usr/bin/python3
D="$(mktemp -d)"
PORT="$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cleanup() {
    local status=$?
    for pid in ${SERVER:-} ${STAND_IN:-}; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
    rm -rf "$D"
    exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v gdallocationinfo >/dev/null || fail "gdal-bin is missing (bash scripts/setup)"

# The scene: 300 x 200, three u8 bands over EPSG:4326 from (10, 50) in steps of 0.01, black but for a white
# rectangle at columns 50-149 and rows 40-119. A PNG that is no GeoTIFF.
$PY - "$D" <<'PY'
import sys
import numpy as np
from osgeo import gdal, osr
d = sys.argv[1]
ds = gdal.GetDriverByName("GTiff").Create(f"{d}/scene.tif", 300, 200, 3, gdal.GDT_Byte)
ds.SetGeoTransform((10, 0.01, 0, 50, 0, -0.01))
srs = osr.SpatialReference(); srs.ImportFromEPSG(4326); ds.SetProjection(srs.ExportToWkt())
v = np.zeros((200, 300), dtype=np.uint8)
v[40:120, 50:150] = 255
for b in range(3): ds.GetRasterBand(b + 1).WriteArray(v)
ds = None
open(f"{d}/p.png", "wb").write(b"\x89PNG\r\n\x1a\nnot really a picture")
PY
for kind in box_at_100 scores_02_08 band_segmenter; do "$FIXTURE" "$kind" "$D/$kind.onnx"; done

# The remote model service: records each request's key and number of inputs, answers a label a row.
cat >"$D/stand_in.py" <<'PY'
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
log = open(sys.argv[1], "a", buffering=1)
class Score(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        log.write(json.dumps({"auth": self.headers.get("Authorization"), "inputs": body["inputs"]}) + "\n")
        out = json.dumps({"outputs": [{"label": "big" if (row.get("a") or 0) > 100 else "small"}
                                      for row in body["inputs"]]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *args):
        pass
server = ThreadingHTTPServer(("127.0.0.1", 0), Score)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
$PY "$D/stand_in.py" "$D/requests.log" >"$D/stand_in.port" &
STAND_IN=$!
for _ in $(seq 1 200); do [ -s "$D/stand_in.port" ] && break; sleep 0.1; done
[ -s "$D/stand_in.port" ] || fail "the stand-in did not start"

VUO_ADMIN_PASSWORD=picture-serve-password VUO_WORKERS=1 VUO_ALLOW_PRIVATE_URLS=1 "$VUO" --data "$D/data" serve \
    --bind "127.0.0.1:$PORT" >"$D/server.out" 2>&1 &
SERVER=$!
for _ in $(seq 1 300); do
    curl -sf "http://127.0.0.1:$PORT/healthz" >/dev/null 2>&1 && break
    sleep 0.1
done
curl -sf "http://127.0.0.1:$PORT/healthz" >/dev/null || fail "the server did not answer: $(cat "$D/server.out")"

$PY - "$D" "$PORT" "$(cat "$D/stand_in.port")" <<'PY'
import json, sqlite3, subprocess, sys, time, urllib.error, urllib.request
d, port, stand_in = sys.argv[1], sys.argv[2], sys.argv[3]
base = f"http://127.0.0.1:{port}/api/v1"
failures = []

def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")

def call(method, path, body=None, raw=None, token=True):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(base + path, data=data, method=method)
    if token: req.add_header("Authorization", "Bearer " + TOKEN)
    if body is not None: req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=120) as answer:
            payload = answer.read()
            return answer.status, (json.loads(payload) if answer.headers.get_content_type() == "application/json" else payload)
    except urllib.error.HTTPError as refused:
        return refused.code, json.loads(refused.read())

def download(file_id):
    req = urllib.request.Request(f"{base}/files/{file_id}/download", headers={"Authorization": "Bearer " + TOKEN})
    with urllib.request.urlopen(req, timeout=120) as answer:
        return answer.read()

def ok(method, path, body=None, raw=None):
    status, answer = call(method, path, body, raw)
    if status >= 300: sys.exit(f"FAIL: {method} {path}: {status} {answer}")
    return answer

TOKEN = None
status, login = call("POST", "/auth/login", {"email": "admin@vuo.local", "password": "picture-serve-password"}, token=False)
TOKEN = login["token"]

def upload(name, path):
    answer = ok("PUT", f"/files/upload?name={urllib.request.quote(name)}", raw=open(path, "rb").read())
    return answer.get("id") or answer["file"]["id"]

def wait_job(job_id):
    deadline = time.time() + 600
    while time.time() < deadline:
        job = ok("GET", f"/jobs/{job_id}")
        if job["status"] in ("succeeded", "failed", "cancelled"): return job
        time.sleep(0.2)
    sys.exit(f"FAIL: job {job_id} did not end")

def run(model, args):
    return wait_job(ok("POST", f"/models/{model}/actions/infer_picture", args)["id"])

db = sqlite3.connect(f"{d}/data/vuo.db", timeout=30)

# Models that need no training are ready as made; `status` is the server's own, so a draft is made in the file.
def model(name, architecture, params=None, ready=True, **extra):
    made = ok("POST", "/models", {"name": name, "architecture": architecture, "params": params or {}, **extra})
    check(f"{name} is ready", made.get("status"), "ready")
    if not ready:
        with db: db.execute("UPDATE docs SET data = json_set(data, '$.status', 'draft') WHERE id = ?", (made["id"],))
    return made["id"]

def features(source):
    rows = db.execute("SELECT data FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = ? "
                      "ORDER BY json_extract(data, '$.seq')", (source,)).fetchall()
    return [json.loads(r[0]) for r in rows]

def near(a, b):
    return all(abs(x - y) <= 1e-9 for x, y in zip(a, b)) and len(a) == len(b)

scene = upload("scene.tif", f"{d}/scene.tif")
onnx = {k: upload(f"{k}.onnx", f"{d}/{k}.onnx") for k in ("box_at_100", "scores_02_08", "band_segmenter")}

# Boxes.
ships = model("Ships", "image_onnx", {"file": onnx["box_at_100"], "classes": ["ship", "boat"], "input_size": 128})
job = run(ships, {"picture": scene})
check("detect status", (job["status"], job.get("error")), ("succeeded", None))
result = job.get("result") or {}
source = result.get("source")
check("detect result", {k: v for k, v in result.items() if k != "source"}, {"chip_bytes": 196608, "chips": 6, "detections": 6})
s = ok("GET", f"/sources/{source}")
check("boxes source", {k: s.get(k) for k in ("name", "kind", "status", "feature_count", "description", "meta")},
      {"name": "Ships on scene.tif", "kind": "vector", "status": "ready", "feature_count": 6,
       "description": "Boxes found by the model Ships on the picture scene.tif.",
       "meta": {"model": ships, "picture": scene, "task": "detect", "warning": None}})
boxes = features(source)
check("box properties", [f["properties"] for f in boxes], [{"class": "ship", "picture": "scene.tif", "score": 0.9}] * 6)
ring = boxes[0]["geometry"]["coordinates"][0]
expected = [[10.9, 49.1], [11.1, 49.1], [11.1, 48.9], [10.9, 48.9], [10.9, 49.1]]
check("first box ring", len(ring) == 5 and all(near(p, q) for p, q in zip(ring, expected)), True)

area = run(ships, {"picture": scene, "bbox": [10, 48.875, 11.505, 50]})
check("test area detections", area.get("result", {}).get("detections"), 2)
check("test area name", ok("GET", f"/sources/{area['result']['source']}")["name"], "Ships on scene.tif (test area)")
named = run(ships, {"picture": scene, "output_name": "  Ships  "})
check("given name", ok("GET", f"/sources/{named['result']['source']}")["name"], "Ships")
outside = run(ships, {"picture": scene, "bbox": [20, 0, 21, 1]})
check("area outside", (outside["status"], outside["error"]),
      ("failed", "that area is outside this picture. Choose a place the picture covers"))

# A label for the whole picture.
land = model("Land", "image_onnx", {"file": onnx["scores_02_08"], "task": "classify", "classes": ["water", "land"]})
job = run(land, {"picture": scene})
result = job.get("result") or {}
check("classify result", {k: v for k, v in result.items() if k != "source"},
      {"best": {"class": "land", "score": 0.8}, "chip_bytes": 786432, "chips": 2})
labelled = features(result.get("source"))
check("one label", len(labelled), 1)
if labelled:
    check("label top", labelled[0]["properties"].get("top"),
          [{"class": "land", "score": 0.8}, {"class": "water", "score": 0.2}])
    ring = labelled[0]["geometry"]["coordinates"][0]
    check("footprint", len(ring) == 5 and all(near(p, q) for p, q in zip(ring, [[10, 50], [13, 50], [13, 48], [10, 48], [10, 50]])), True)

# Outlined areas and the class picture.
roofs = model("Roofs", "image_onnx", {"file": onnx["band_segmenter"], "task": "segment", "classes": ["building"]})
job = run(roofs, {"picture": scene})
result = job.get("result") or {}
check("segment status", (job["status"], job.get("error")), ("succeeded", None))
check("segment result", {k: result.get(k) for k in ("areas", "chips", "chip_bytes", "note")},
      {"areas": 1, "chips": 2, "chip_bytes": 786432, "note": None})
areas = features(result.get("source"))
check("one area", len(areas), 1)
if areas:
    check("area class and cells", {k: areas[0]["properties"].get(k) for k in ("class", "cells")}, {"class": "building", "cells": 8000})
    ring = areas[0]["geometry"]["coordinates"][0]
    corners = [[10.5, 49.6], [11.5, 49.6], [11.5, 48.8], [10.5, 48.8]]
    check("area ring closed with five points", len(ring) == 5 and ring[0] == ring[-1], True)
    check("area ring corners", all(any(near(p, c) for p in ring[:4]) for c in corners), True)
f = ok("GET", f"/files/{result.get('file')}")
f = f.get("file", f)
check("class file", {k: f.get(k) for k in ("name", "mime", "origin")}, {"name": "scene.tif classes.tif", "mime": "image/tiff", "origin": "model"})
raster = ok("GET", f"/sources/{result.get('raster_source')}")
check("class raster", {k: raster.get(k) for k in ("name", "format", "status")},
      {"name": "Roofs on scene.tif (classes)", "format": "geotiff", "status": "ready"})
check("class raster bbox", near(raster.get("bbox") or [], [10, 48, 13, 50]), True)
check("class raster meta", {k: raster.get("meta", {}).get(k) for k in ("bands", "crs", "data_type", "height", "nodata", "width", "classes")},
      {"bands": 1, "crs": "EPSG:4326", "data_type": "u8", "height": 200, "nodata": 255, "width": 300, "classes": ["building"]})
open(f"{d}/classes.tif", "wb").write(download(result.get("file")))
for x, y, want in ((60, 50, "1"), (10, 10, "0")):
    got = subprocess.run(["gdallocationinfo", "-valonly", f"{d}/classes.tif", str(x), str(y)], capture_output=True, text=True).stdout.strip()
    check(f"class at ({x}, {y})", got, want)
on_area = run(roofs, {"picture": scene, "bbox": [10, 48.875, 11.505, 50]})
check("area on a segmenter", on_area.get("error"),
      "an area can only be chosen for a model that finds objects (boxes). This model reads the whole picture")

# Refusals that queue nothing.
rules = model("R", "rules")
vector = ok("POST", "/sources", {"name": "V", "kind": "vector"})["id"]
off = model("Off", "image_onnx", {"file": onnx["box_at_100"], "classes": ["ship", "boat"], "input_size": 128}, state="inactive")
jobs = lambda: db.execute("SELECT count(*) FROM docs WHERE kind = 'jobs'").fetchone()[0]
before = jobs()
for what, model_id, args, status, message in [
    ("rules model", rules, {"picture": scene}, 400,
     "only a model that reads pictures (image_onnx or pixel_classifier) can be run on a picture. Use `infer` to score the features of a source"),
    ("unknown id", ships, {"picture": "nothing-here"}, 404, "no stored GeoTIFF file or raster source has that id. Choose the picture again"),
    ("vector source", ships, {"picture": vector}, 400, "this source is not a picture. Choose a raster source or a GeoTIFF file"),
    ("threshold on an automatic model", ships, {"picture": scene, "score_threshold": 0.5}, 400,
     "This model is set to automatic configuration, so every run uses its saved settings. Switch it to manual to change the thresholds for one run."),
    ("switched off", off, {"picture": scene}, 400, "This model is switched off. Switch it on (set its state to active) and try again."),
]:
    got, answer = call("POST", f"/models/{model_id}/actions/infer_picture", args)
    check(what, (got, answer.get("error", {}).get("message")), (status, message))
check("nothing queued", jobs(), before)
png = run(ships, {"picture": upload("p.png", f"{d}/p.png")})
check("not a GeoTIFF", png.get("error"), "This picture is not a GeoTIFF. Models read GeoTIFF pictures (.tif) with a map position.")
draft = model("Draft", "image_onnx", {"file": onnx["box_at_100"], "classes": ["ship", "boat"]}, ready=False)
check("draft", run(draft, {"picture": scene}).get("error"), "this model is not ready yet")

# A remote model service with its key, three rows in batches of two.
remote = model("Service", "remote", {"url": f"http://127.0.0.1:{stand_in}/score", "batch_size": 2},
               features=["a"], remote_auth="k")
answer = ok("POST", "/commands/models.sandbox", {"model": remote, "inputs": [{"a": 150}, {"a": 5}, {"b": 1}]})
check("remote answers", answer, {"predictions": [{"label": "big"}, {"label": "small"}, {"label": "small"}]})
sent = [json.loads(line) for line in open(f"{d}/requests.log")]
check("remote requests", [(r["auth"], r["inputs"]) for r in sent],
      [("Bearer k", [{"a": 150}, {"a": 5}]), ("Bearer k", [{"a": None}])])

# Bundles: export, import twice beside the model, duplicate, and a file that is no bundle.
roads = model("Roads / main (final)", "rules", remote_auth="secret")
exported = ok("POST", f"/models/{roads}/actions/export", {})
bundle_file = ok("GET", f"/files/{exported['file']}")
bundle_file = bundle_file.get("file", bundle_file)
check("bundle file", {k: bundle_file.get(k) for k in ("name", "mime", "origin")},
      {"name": "Roads---main--final-.vuomodel.json", "mime": "application/json", "origin": "export"})
raw = download(exported["file"])
check("bundle bytes begin", raw[:40], b'{\n  "architecture": "rules",\n  "features": ['[:40])
check("bundle holds no key", b"remote_auth" in raw or b"secret" in raw, False)
names = [ok("GET", "/models/" + ok("POST", "/commands/models.import", {"file": exported["file"]})["id"]) for _ in range(2)]
check("imported", [(m["name"], m["status"], "artifact" in m) for m in names],
      [("Roads / main (final) (2)", "ready", False), ("Roads / main (final) (3)", "ready", False)])
farms = model("Farms", "rules")
copies = [ok("POST", f"/models/{farms}/actions/duplicate", {}) for _ in range(2)]
check("copies", [ok("GET", "/models/" + c["id"])["name"] for c in copies], ["Farms copy", "Farms copy (2)"])
models_before = db.execute("SELECT count(*) FROM docs WHERE kind = 'models'").fetchone()[0]
open(f"{d}/broken.json", "w").write("{")
got, answer = call("POST", "/commands/models.import", {"file": upload("broken.vuomodel.json", f"{d}/broken.json")})
check("broken bundle", (got, answer.get("error", {}).get("message")),
      (400, "this file is not a usable Vuo Zurur model: it cannot be read as JSON"))
check("nothing imported", db.execute("SELECT count(*) FROM docs WHERE kind = 'models'").fetchone()[0], models_before)

if failures:
    print("\n".join("FAIL: " + f for f in failures), file=sys.stderr)
    sys.exit(1)
print("picture models, remote services and bundles through the server: ok")
PY
