#!/usr/bin/env bash
# The picture side of the raster commands beside GDAL on the same files, made once with a fixed seed by numpy
# and GDAL beside a fresh data folder: a 20000 x 20000 u16 UTM picture (256 x 256 tiles, Deflate, random
# values) and a 20000 x 20000 RGB u8 tiled picture. Each side runs in its own process, timed inside it:
# - figures: raster_info_picture with its statistics sample (vuo_bench RasterInfo/figures, cold picture and
#   block caches, then warm; median of 10) beside python3-gdal opening the file and
#   GetRasterBand(1).ComputeStatistics(True) (approximate statistics; median of 10);
# - values: raster_value_picture at 10,000 random places (RasterInfo/values) beside python3-gdal
#   ReadAsArray(x, y, 1, 1) at the same pixels on one opened dataset, and gdallocationinfo -valonly -wgs84
#   reading the same places from its standard input (one process for all of them). Our block cache holds
#   192 MiB, a quarter of the picture's 800 MB of decoded tiles; GDAL's default cache (5 % of the memory)
#   can hold all of them, so after its first pass it decodes nothing. The goal is judged beside GDAL with its
#   cache held to the same 192 MiB (gdal.SetCacheMax(201326592), as bench/geotiff_read_bench.cpp does); the
#   default-cache figures are printed for information;
# - crop: crop_picture of a 10000 x 10000 window of the RGB picture (RasterInfo/crop) beside gdal_translate
#   -srcwin 0 0 10000 10000 -co TILED=NO -co INTERLEAVE=PIXEL (both write an uncompressed 8-bit RGB TIFF).
# Prints ms per call, values per second and MB/s with the ratios ours / GDAL (goal: below 1 for the figures
# and the values, at most 1.5 for the crop).
# Usage: bench/raster_info.sh [path to vuo_bench]   (default build/release/vuo_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${1:-build/release/vuo_bench}"
PY="${PYTHON:-/usr/bin/python3}"
for tool in "$PY" "$BENCH" gdallocationinfo gdal_translate; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup)" >&2; exit 1; }
done
"$PY" -c "import numpy; from osgeo import gdal" 2>/dev/null || { echo "missing: python3-numpy, python3-gdal" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/raster-info-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/data" "$WORK/tmp"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
# Neither side may keep statistics beside the file for the next run.
export GDAL_PAM_ENABLED=NO

"$PY" - "$WORK" <<'PY'
import sys, numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
out = sys.argv[1]
rng = np.random.default_rng(20261216)
n = 20000
utm = osr.SpatialReference()
utm.ImportFromEPSG(32633)
ds = gdal.GetDriverByName("GTiff").Create(f"{out}/u16.tif", n, n, 1, gdal.GDT_UInt16,
                                          ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE",
                                           "BIGTIFF=IF_SAFER"])
ds.SetGeoTransform((400000, 10, 0, 4500000, 0, -10))
ds.SetProjection(utm.ExportToWkt())
band = ds.GetRasterBand(1)
for y in range(0, n, 2000):
    band.WriteArray(rng.integers(1, 65535, size=(2000, n), dtype=np.uint16), 0, y)
ds = None

wgs = osr.SpatialReference()
wgs.ImportFromEPSG(4326)
ds = gdal.GetDriverByName("GTiff").Create(f"{out}/rgb.tif", n, n, 3, gdal.GDT_Byte,
                                          ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "INTERLEAVE=PIXEL",
                                           "PHOTOMETRIC=RGB", "BIGTIFF=IF_SAFER"])
ds.SetGeoTransform((10, 0.0001, 0, 50, 0, -0.0001))
ds.SetProjection(wgs.ExportToWkt())
cols = np.arange(n, dtype=np.uint32)
for y in range(0, n, 2000):
    rows = np.arange(y, y + 2000, dtype=np.uint32)[:, None]
    for b in range(3):
        ds.GetRasterBand(b + 1).WriteArray(((cols[None, :] * (b + 1) + rows * 7) % 251).astype(np.uint8), 0, y)
ds = None

# 10,000 random pixel centres of the u16 picture, as pixels and as longitude and latitude.
wgs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
utm.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
ct = osr.CoordinateTransformation(utm, wgs)
xs = rng.integers(1, n - 1, 10000)
ys = rng.integers(1, n - 1, 10000)
with open(f"{out}/pixels.txt", "w") as px, open(f"{out}/places.txt", "w") as pl:
    for x, y in zip(xs, ys):
        lon, lat, _ = ct.TransformPoint(400000 + 10 * (x + 0.5), 4500000 - 10 * (y + 0.5))
        px.write(f"{x} {y}\n")
        pl.write(f"{lon:.10f} {lat:.10f}\n")
PY

# The 2 GB just written are still being written back: timing starts once they are on disk, so the side
# timed first does not share the disk and memory with the writeback.
sync

# Ours: every benchmark in one process, the crop written into the work folder like gdal_translate's.
TMPDIR="$WORK/tmp" VUO_RASTER_INFO_U16="$WORK/u16.tif" VUO_RASTER_INFO_RGB="$WORK/rgb.tif" \
    VUO_RASTER_INFO_PLACES="$WORK/places.txt" "$BENCH" --benchmark_filter='RasterInfo' \
    --benchmark_format=json >"$WORK/ours.json" 2>/dev/null

# GDAL: the same work, timed inside python the same way (median of the runs).
"$PY" - "$WORK" >"$WORK/gdal.txt" <<'PY'
import os, statistics, subprocess, sys, time
from osgeo import gdal
gdal.UseExceptions()
w = sys.argv[1]
def median(f, n):
    t = []
    for _ in range(n):
        s = time.perf_counter(); f(); t.append(time.perf_counter() - s)
    return statistics.median(t)
def figures():
    ds = gdal.Open(f"{w}/u16.tif")
    ds.GetRasterBand(1).ComputeStatistics(True)
    ds = None
print("figures", median(figures, 10))
pixels = [tuple(map(int, l.split())) for l in open(f"{w}/pixels.txt")]
ds = gdal.Open(f"{w}/u16.tif")
band = ds.GetRasterBand(1)
def values():
    for x, y in pixels:
        band.ReadAsArray(x, y, 1, 1)
print("values", median(values, 5))
print("default_cache_mib", gdal.GetCacheMax() / 1048576)
ds = None
# The same with GDAL's block cache held to our budget of 192 MiB (its default is 5 % of the memory).
gdal.SetCacheMax(201326592)
ds = gdal.Open(f"{w}/u16.tif")
band = ds.GetRasterBand(1)
print("values192", median(values, 5))
ds = None
def located(cache):
    env = dict(os.environ)
    if cache:
        env["GDAL_CACHEMAX"] = cache
    with open(f"{w}/places.txt", "rb") as places:
        subprocess.run(["gdallocationinfo", "-valonly", "-wgs84", f"{w}/u16.tif"], stdin=places,
                       stdout=subprocess.DEVNULL, check=True, env=env)
print("locationinfo", median(lambda: located(None), 3))
print("locationinfo192", median(lambda: located("192"), 3))
def crop():
    subprocess.run(["gdal_translate", "-q", "-srcwin", "0", "0", "10000", "10000", "-co", "TILED=NO",
                    "-co", "INTERLEAVE=PIXEL", f"{w}/rgb.tif", f"{w}/crop.tif"], check=True)
print("crop", median(crop, 3))
PY

"$PY" - "$WORK/ours.json" "$WORK/gdal.txt" <<'PY'
import json, sys
ours = {}
scale = {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        # Explicit iterations and repetitions are added to the name: "RasterInfo/crop/iterations:1/repeats:3".
        name = b["run_name"].split("/iterations:")[0].split("/repeats:")[0]
        ours[name] = b["real_time"] * scale[b["time_unit"]]
gdal = {k: float(v) for k, v in (l.split() for l in open(sys.argv[2]))}
places, crop_mb = 10000, 300.0
default_mib = gdal["default_cache_mib"]
# (what, ours, reference, theirs, goal): the goal is judged on the rows that name one; the others are shown
# for information.
rows = [
    ("figures, cold caches (ms per call)", ours["RasterInfo/figures/cold"] * 1e3, "python3-gdal ComputeStatistics(True)", gdal["figures"] * 1e3, 1.0),
    ("figures, warm caches (ms per call)", ours["RasterInfo/figures/warm"] * 1e3, "python3-gdal ComputeStatistics(True)", gdal["figures"] * 1e3, None),
    ("values (values per second)", places / ours["RasterInfo/values"], "ReadAsArray(x, y, 1, 1), cache 192 MiB", places / gdal["values192"], 1.0),
    ("values (values per second)", places / ours["RasterInfo/values"], f"ReadAsArray, default cache {default_mib:.0f} MiB", places / gdal["values"], None),
    ("values (values per second)", places / ours["RasterInfo/values"], "gdallocationinfo -wgs84, cache 192 MiB", places / gdal["locationinfo192"], None),
    ("values (values per second)", places / ours["RasterInfo/values"], "gdallocationinfo -wgs84, default cache", places / gdal["locationinfo"], None),
    ("crop 10000 x 10000 RGB (MB/s)", crop_mb / ours["RasterInfo/crop"], "gdal_translate -srcwin", crop_mb / gdal["crop"], 1.5),
]
print(f"{'ours':<36} {'figure':>11}   {'reference':<42} {'figure':>11} {'ours/GDAL':>9}  goal")
verdicts = []
for name, a, ref, b, goal in rows:
    # Ratios are of times, so below 1 is faster whatever the unit printed.
    ratio = (b / a) if "per second" in name or "MB/s" in name else (a / b)
    if goal is None:
        mark = "information"
    else:
        met = ratio < goal if goal == 1.0 else ratio <= goal
        mark = ("below 1" if goal == 1.0 else f"at most {goal}") + (": met" if met else ": not met")
        verdicts.append(f"{name.split(' (')[0]} {ratio:.2f} ({'met' if met else 'not met'})")
    print(f"{name:<36} {a:>11.2f}   {ref:<42} {b:>11.2f} {ratio:>9.2f}  {mark}")
print(f"values: ours {ours['RasterInfo/values'] / places * 1e3:.4f} ms per call")
print("goal (ours/GDAL below 1 for figures and values at the same cache bound, at most 1.5 for the crop): " +
      "; ".join(verdicts))
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
