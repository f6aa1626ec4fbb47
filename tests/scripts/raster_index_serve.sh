#!/usr/bin/env bash
# The spectral index job through the real server: a 64 x 48 four-band u16 scene uploaded over HTTP, the written
# picture read back by GDAL, refusals before any charge, a token without "sources:write", and with billing on
# the debit and, when storing fails in a local run, the refund.
# Usage: tests/scripts/raster_index_serve.sh <path to vuo>
set -euo pipefail
VUO="${1:?path to vuo}"
PY=/usr/bin/python3
"$PY" -c "import numpy; from osgeo import gdal" 2>/dev/null || { echo "python3-gdal is not installed: skipped"; exit 77; }
command -v gdallocationinfo >/dev/null || { echo "gdallocationinfo is not installed: skipped"; exit 77; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed: skipped"; exit 77; }
D="$(mktemp -d)"
PORT="$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
BASE="http://127.0.0.1:$PORT"
cleanup() {
    [ -n "${SERVER:-}" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
    rm -rf "$D"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$D/data"
VUO_ADMIN_EMAIL=index@vuo.local VUO_ADMIN_PASSWORD=index-serve-password VUO_BILLING=1 VUO_WORKERS=1 \
    "$VUO" --data "$D/data" serve --bind "127.0.0.1:$PORT" >"$D/server.out" 2>&1 &
SERVER=$!
for _ in $(seq 1 200); do
    curl -sf "$BASE/healthz" >/dev/null 2>&1 && break
    sleep 0.1
done
curl -sf "$BASE/healthz" >/dev/null || fail "the server did not answer: $(cat "$D/server.out")"
login() {
    curl -sf "$BASE/api/v1/auth/login" -H 'content-type: application/json' \
        -d '{"email":"index@vuo.local","password":"index-serve-password"}' | $PY -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}
AUTH=(-H "authorization: Bearer $(login)")
command_as() {  # token args name, body; prints the answer
    local name="$1" body="$2"
    shift 2
    curl -s "$@" -H 'content-type: application/json' "$BASE/api/v1/commands/$name" -d "$body"
}
field() { $PY -c "import json,sys; d=json.load(sys.stdin); print(json.dumps($1))"; }
# Queues raster.index with the payload (as the given authorization) and prints the job once it has ended.
run_job() {
    local payload="$1" id
    shift
    local auth=("${@:-${AUTH[@]}}")
    id="$(command_as jobs.enqueue "{\"kind\":\"raster.index\",\"payload\":$payload}" "${auth[@]}" | field 'd["id"]' | tr -d '"')"
    for _ in $(seq 1 300); do
        local job
        job="$(curl -sf "${AUTH[@]}" "$BASE/api/v1/jobs/$id")"
        case "$(echo "$job" | field 'd.get("status")')" in
            '"succeeded"'|'"failed"') echo "$job"; return ;;
        esac
        sleep 0.1
    done
    fail "job $id did not end"
}
ledger_rows() { sqlite3 "$D/data/vuo.db" "select count(*) from docs where kind='credit_ledger'"; }
file_rows() { sqlite3 "$D/data/vuo.db" "select count(*) from docs where kind='files'"; }

command_as credits.grant '{"units": 10, "reason": "index test"}' "${AUTH[@]}" >/dev/null

"$PY" - "$D/scene.tif" <<'PY'
import sys, numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
srs = osr.SpatialReference(); srs.ImportFromEPSG(4326)
ds = gdal.GetDriverByName("GTiff").Create(sys.argv[1], 64, 48, 4, gdal.GDT_UInt16, ["COMPRESS=NONE"])
ds.SetGeoTransform((10, 0.1, 0, 50, 0, -0.1))
ds.SetProjection(srs.ExportToWkt())
rng = np.random.default_rng(34)
for b in range(1, 5):
    a = rng.integers(0, 4000, size=(48, 64), dtype=np.uint16)
    a[rng.random((48, 64)) < 0.1] = 0
    a[0, 0] = 0
    ds.GetRasterBand(b).SetNoDataValue(0)
    ds.GetRasterBand(b).WriteArray(a)
ds = None
PY
S="$(curl -sf "${AUTH[@]}" -X PUT --data-binary "@$D/scene.tif" "$BASE/api/v1/files/upload?name=scene.tif" |
    $PY -c 'import json,sys; d=json.load(sys.stdin); print(d.get("id") or d["file"]["id"])')"

# Refusals: nothing charged, nothing stored.
ledger="$(ledger_rows)" files="$(file_rows)"
job="$(run_job "{\"picture\":\"$S\"}")"
[ "$(echo "$job" | field 'd["error"]')" = '"the index ndvi needs a band called \"nir\". Say which band it is, for example band_names {\"nir\": 3}"' ] ||
    fail "ndvi without roles: $job"
job="$(run_job '{"picture":"nosuch"}')"
[ "$(echo "$job" | field 'd["error"]')" = '"no picture, file or raster source has this id"' ] || fail "unknown picture: $job"
job="$(run_job "{\"picture\":\"$S\",\"index\":\"nd(4,3)\",\"output_name\":\"$(printf 'n%.0s' $(seq 1 101))\"}")"
[ "$(echo "$job" | field 'd["error"]')" = '"the output name must be 1 to 100 characters"' ] || fail "long name: $job"
[ "$(ledger_rows)" = "$ledger" ] && [ "$(file_rows)" = "$files" ] || fail "a refused job charged or stored something"

# The index itself, checked by GDAL.
job="$(run_job "{\"picture\":\"$S\",\"index\":\"nd(4,3)\"}")"
[ "$(echo "$job" | field 'd["status"]')" = '"succeeded"' ] || fail "nd(4,3): $job"
JOB_ID="$(echo "$job" | field 'd["id"]' | tr -d '"')"
FILE="$(echo "$job" | field 'd["result"]["file"]' | tr -d '"')"
SOURCE="$(echo "$job" | field 'd["result"]["source"]' | tr -d '"')"
curl -sf "${AUTH[@]}" "$BASE/api/v1/files/$FILE/download" >"$D/ndvi.tif"
echo "$job" | field 'd["result"]' >"$D/result.json"
"$PY" - "$D/scene.tif" "$D/ndvi.tif" "$D/result.json" <<'PY' || fail "the written picture"
import json, sys, struct, numpy as np
from osgeo import gdal
gdal.UseExceptions()
s, o, r = gdal.Open(sys.argv[1]), gdal.Open(sys.argv[2]), json.load(open(sys.argv[3]))
assert sorted(r) == ["cells", "file", "max", "mean", "min", "nodata_cells", "source", "valid_cells"], r
b4 = s.GetRasterBand(4).ReadAsArray().astype(float); b3 = s.GetRasterBand(3).ReadAsArray().astype(float)
bad = (b4 == 0) | (b3 == 0)
with np.errstate(invalid="ignore", divide="ignore"):
    v = (b4 - b3) / (b4 + b3)
good = v[~bad]
assert r["cells"] == 3072 == r["valid_cells"] + r["nodata_cells"], r
assert r["nodata_cells"] == int(bad.sum()), (r, int(bad.sum()))
for k, want in (("min", good.min()), ("max", good.max()), ("mean", good.mean())):
    assert abs(r[k] - want) <= 1e-12, (k, r[k], want)
raw = open(sys.argv[2], "rb").read(4)
assert raw == b"II*\x00", raw
assert o.RasterCount == 1 and o.GetRasterBand(1).DataType == gdal.GDT_Float32
assert o.GetRasterBand(1).GetNoDataValue() == -9999
assert o.GetGeoTransform() == s.GetGeoTransform(), (o.GetGeoTransform(), s.GetGeoTransform())
got = o.GetRasterBand(1).ReadAsArray()
want = np.where(bad, np.float32(-9999), v.astype(np.float32))
assert (got == want).all()
PY
for cell in "0 0" "5 7" "63 47"; do
    read -r c r <<<"$cell"
    got="$(gdallocationinfo -valonly -b 1 "$D/ndvi.tif" "$c" "$r")"
    want="$($PY -c "
from osgeo import gdal
import numpy as np
s = gdal.Open('$D/scene.tif')
a = float(s.GetRasterBand(4).ReadAsArray()[$r, $c]); b = float(s.GetRasterBand(3).ReadAsArray()[$r, $c])
print(-9999 if a == 0 or b == 0 else repr(float(np.float32((a - b) / (a + b)))))")"
    # gdallocationinfo prints 14 significant digits: equal as 32-bit floats.
    $PY -c "import sys, numpy as np; sys.exit(0 if np.float32('$got') == np.float32('$want') else 1)" ||
        fail "cell $cell: $got, expected $want"
done
doc="$(curl -sf "${AUTH[@]}" "$BASE/api/v1/files/$FILE")"
[ "$(echo "$doc" | field '[d.get(k) for k in ("name", "mime", "origin")]')" = '["ND(4,3) of scene.tif", "image/tiff", "raster_index"]' ] ||
    fail "the file: $doc"
src="$(curl -sf "${AUTH[@]}" "$BASE/api/v1/sources/$SOURCE")"
[ "$(echo "$src" | field '[d["kind"], d["format"], d["status"], d["file"]]')" = "[\"raster\", \"geotiff\", \"ready\", \"$FILE\"]" ] ||
    fail "the source: $src"
[ "$(echo "$src" | field '[d["meta"][k] for k in ("index", "picture", "data_type", "nodata", "bands", "width", "height")]')" = \
  "[\"nd(4,3)\", \"$S\", \"f32\", -9999.0, 1, 64, 48]" ] || fail "the source's meta: $src"
# One debit of the minimum price under the job's id.
[ "$(sqlite3 "$D/data/vuo.db" "select json_extract(data,'$.kind'), json_extract(data,'$.delta'), json_extract(data,'$.reason') from docs where kind='credit_ledger' and json_extract(data,'$.ref')='$JOB_ID'")" = "debit|-0.5|Raster calculation" ] ||
    fail "the debit of $JOB_ID"

# A token without "sources:write": refused before any charge unless nothing is registered. It reads sources,
# since a picture id is looked up among the sources first and that refusal stands.
LIMITED="$(command_as auth.create_token '{"name":"index","perms":["jobs:write","geo:write","files:read","files:write","sources:read"]}' "${AUTH[@]}" | field 'd["token"]' | tr -d '"')"
ledger="$(ledger_rows)"
job="$(run_job "{\"picture\":\"$S\",\"index\":\"nd(4,3)\"}" -H "authorization: Bearer $LIMITED")"
[ "$(echo "$job" | field 'd["error"]')" = '"you are not allowed to do this (sources:write)"' ] || fail "limited token: $job"
[ "$(ledger_rows)" = "$ledger" ] || fail "the limited token's refused job was charged"
job="$(run_job "{\"picture\":\"$S\",\"index\":\"nd(4,3)\",\"register_source\":false}" -H "authorization: Bearer $LIMITED")"
[ "$(echo "$job" | field '[d["status"], d["result"]["source"]]')" = '["succeeded", null]' ] || fail "limited token without a source: $job"

# Storing fails in a local run with no upload room: the price comes back.
kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
SERVER=""
id="$(VUO_BILLING=1 "$VUO" --local --data "$D/data" --json run jobs.enqueue \
    --json-args "{\"kind\":\"raster.index\",\"payload\":{\"picture\":\"$S\",\"index\":\"nd(4,3)\"}}" | field 'd["id"]' | tr -d '"')"
[ -n "$id" ] || fail "no job was queued"
balance_before="$(sqlite3 "$D/data/vuo.db" "select sum(json_extract(data,'$.delta')) from docs where kind='credit_ledger'")"
VUO_BILLING=1 VUO_MAX_UPLOAD_MB=0 "$VUO" --local --data "$D/data" --json job "$id" --wait >"$D/local.out" 2>&1 || true
status="$(sqlite3 "$D/data/vuo.db" "select json_extract(data,'$.status') || '|' || ifnull(json_extract(data,'$.error'), '') from docs where id='$id'")"
[ "$status" = "failed|the file is larger than the limit of 0 MB" ] || fail "local run: $status $(cat "$D/local.out")"
[ "$(sqlite3 "$D/data/vuo.db" "select group_concat(json_extract(data,'$.kind') || ' ' || json_extract(data,'$.delta') || ' ' || json_extract(data,'$.reason'), ';') from docs where kind='credit_ledger' and json_extract(data,'$.ref')='$id'")" = \
  "debit -0.5 Raster calculation;refund 0.5 Raster calculation did not finish" ] || fail "the refund of $id"
balance_after="$(sqlite3 "$D/data/vuo.db" "select sum(json_extract(data,'$.delta')) from docs where kind='credit_ledger'")"
[ "$balance_before" = "$balance_after" ] || fail "balance $balance_before became $balance_after"
echo "spectral index through the server: ok"
