#!/usr/bin/env bash
# Picture pixel classifiers through the real server: labelled shapes and a scene uploaded over HTTP, the model
# trained and run with its actions, the class picture checked with GDAL's own tools, and a 4000 x 4000 picture
# classified without the server's peak memory (VmHWM in /proc/<pid>/status) growing by its bands as doubles.
# Usage: tests/scripts/pixel_classify_serve.sh <path to vuo>
set -euo pipefail
VUO="${1:?path to vuo}"
PY=/usr/bin/python3
D="$(mktemp -d)"
PORT="$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
BASE="http://127.0.0.1:$PORT"
cleanup() {
    [ -n "${SERVER:-}" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
    rm -rf "$D"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v gdalinfo >/dev/null || fail "gdal-bin is missing (bash scripts/setup)"

# The scene (64 x 48, four u16 bands over EPSG:4326, water-like columns 0-31, forest-like 32-63, nodata 0 in rows
# 0-3 of columns 60-63), the big picture (4000 x 4000, four u8 bands) and the labelled shapes.
$PY - "$D" <<'PY'
import json, sys
import numpy as np
from osgeo import gdal, osr
d = sys.argv[1]
srs = osr.SpatialReference(); srs.ImportFromEPSG(4326)
def make(path, w, h, dtype, values, nodata=None):
    ds = gdal.GetDriverByName("GTiff").Create(path, w, h, 4, dtype, ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
    ds.SetGeoTransform((10, 0.01 * 64 / w, 0, 50, 0, -0.01 * 48 / h))
    ds.SetProjection(srs.ExportToWkt())
    for b in range(4):
        band = ds.GetRasterBand(b + 1)
        if nodata is not None: band.SetNoDataValue(nodata)
        band.WriteArray(values(b))
    ds = None
cols = np.arange(64)[None, :].repeat(48, 0)
water, forest = [300, 400, 300, 100], [200, 500, 300, 3000]
def scene(b):
    v = np.where(cols < 32, water[b], forest[b]).astype(np.uint16)
    v[0:4, 60:64] = 0
    return v
make(f"{d}/scene.tif", 64, 48, gdal.GDT_UInt16, scene, 0)
big_cols = np.arange(4000)[None, :]
make(f"{d}/big.tif", 4000, 4000, gdal.GDT_Byte,
     lambda b: np.broadcast_to(np.where(big_cols < 2000, [30, 40, 30, 10][b], [20, 50, 30, 250][b]), (4000, 4000)).astype(np.uint8))
def rect(c, r, w, h):
    lon = lambda x: 10 + 0.01 * (x + 0.25)
    lat = lambda y: 50 - 0.01 * (y + 0.25)
    return {"type": "Polygon", "coordinates": [[[lon(c), lat(r)], [lon(c + w), lat(r)], [lon(c + w), lat(r + h)],
                                               [lon(c), lat(r + h)], [lon(c), lat(r)]]]}
shapes = [("water", rect(2, 2, 10, 20)), ("forest", rect(40, 6, 10, 20)), ("water", rect(2, 30, 10, 10)),
          ("forest", rect(40, 30, 10, 10))]
json.dump({"type": "FeatureCollection", "features": [
    {"type": "Feature", "geometry": g, "properties": {"class": c}} for c, g in shapes]}, open(f"{d}/shapes.json", "w"))
PY

VUO_ADMIN_PASSWORD=pixel-serve-password VUO_WORKERS=1 VUO_MAX_UPLOAD_MB=200 "$VUO" --data "$D/data" serve \
    --bind "127.0.0.1:$PORT" >"$D/server.out" 2>&1 &
SERVER=$!
for _ in $(seq 1 200); do
    curl -sf "$BASE/healthz" >/dev/null 2>&1 && break
    sleep 0.1
done
curl -sf "$BASE/healthz" >/dev/null || fail "the server did not answer: $(cat "$D/server.out")"
TOKEN="$(curl -sf "$BASE/api/v1/auth/login" -H 'content-type: application/json' \
    -d '{"email":"admin@vuo.local","password":"pixel-serve-password"}' | $PY -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
AUTH=(-H "authorization: Bearer $TOKEN")
JSON=(-H 'content-type: application/json')
field() { $PY -c "import json,sys; d=json.load(sys.stdin); print(($1))"; }
upload() {  # name, file with the bytes; prints the file id
    curl -sf "${AUTH[@]}" -X PUT --data-binary "@$2" "$BASE/api/v1/files/upload?name=$1" |
        field 'd.get("id") or d["file"]["id"]'
}
post() { curl -sf "${AUTH[@]}" "${JSON[@]}" "$BASE/api/v1/$1" -d "$2"; }
wait_job() {  # job id; prints the job once it has ended
    for _ in $(seq 1 1500); do
        local job
        job="$(curl -sf "${AUTH[@]}" "$BASE/api/v1/jobs/$1")"
        case "$(echo "$job" | field 'd.get("status")')" in
            succeeded|failed) echo "$job"; return ;;
        esac
        sleep 0.2
    done
    fail "job $1 did not end"
}

SCENE="$(upload scene.tif "$D/scene.tif")"
BIG="$(upload big.tif "$D/big.tif")"
LABELS="$(post sources '{"name":"Labels","kind":"vector"}' | field 'd["id"]')"
post commands/sources.add_features "{\"source\":\"$LABELS\",\"features\":$(cat "$D/shapes.json")}" >/dev/null
MODEL="$(post models '{"name":"Forest cover","architecture":"pixel_classifier","params":{"trees":30,"max_depth":6,"indices":["ndvi"],"band_names":{"nir":4,"red":3}}}' | field 'd["id"]')"

job="$(post "models/$MODEL/actions/train" "{\"source\":\"$LABELS\",\"picture\":\"$SCENE\"}")"
[ "$(echo "$job" | field 'sorted(d["payload"])')" = "['model', 'picture', 'source']" ] || fail "train payload: $job"
trained="$(wait_job "$(echo "$job" | field 'd["id"]')")"
[ "$(echo "$trained" | field 'd["status"], d["result"]["accuracy"]')" = "('succeeded', 1.0)" ] || fail "training: $trained"

job="$(post "models/$MODEL/actions/infer" "{\"source\":\"$SCENE\"}")"
done_job="$(wait_job "$(echo "$job" | field 'd["id"]')")"
[ "$(echo "$done_job" | field 'd["status"], d["result"]["class_pixels"], d["result"]["nodata_pixels"]')" = \
  "('succeeded', {'forest': 1520, 'water': 1536}, 16)" ] || fail "classification: $done_job"
FILE="$(echo "$done_job" | field 'd["result"]["file"]')"
curl -sf "${AUTH[@]}" "$BASE/api/v1/files/$FILE/download" >"$D/classes.tif"
info="$(gdalinfo "$D/classes.tif")"
echo "$info" | grep -q "NoData Value=0" || fail "no nodata: $info"
echo "$info" | grep -q "Overviews" && fail "a small class picture got overviews: $info"
for at in "5 5 2" "40 5 1" "62 1 0"; do
    set -- $at
    [ "$(gdallocationinfo -valonly "$D/classes.tif" "$1" "$2")" = "$3" ] || fail "value at $1,$2"
done

# The big picture: memory holds strips, not the picture's bands as doubles (512 MB).
hwm() { awk '/VmHWM/ {print $2}' "/proc/$SERVER/status"; }
before="$(hwm)"
job="$(post "models/$MODEL/actions/infer" "{\"source\":\"$BIG\"}")"
big_job="$(wait_job "$(echo "$job" | field 'd["id"]')")"
after="$(hwm)"
[ "$(echo "$big_job" | field 'd["status"], d["result"]["width"], d["result"]["windows"] * d["result"]["window_rows"] >= 4000')" = \
  "('succeeded', 4000, True)" ] || fail "big classification: $big_job"
[ $((after - before)) -lt 327680 ] || fail "the server's peak grew by $((after - before)) kB"
FILE="$(echo "$big_job" | field 'd["result"]["file"]')"
curl -sf "${AUTH[@]}" "$BASE/api/v1/files/$FILE/download" >"$D/big-classes.tif"
gdalinfo "$D/big-classes.tif" | grep -q "Overviews: 2000x2000, 1000x1000, 500x500, 250x250" ||
    fail "levels: $(gdalinfo "$D/big-classes.tif" | grep -i overview)"
echo "pixel classification through the server: ok (peak grew by $((after - before)) kB)"
