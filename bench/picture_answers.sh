#!/usr/bin/env bash
# Picture model answers beside well-known tools, one run on one machine (Release build):
# (1) outlining a class picture of discs (vuo_bench_class_picture SIDE SIDE 1, default 20000) with
#     `vuo_bench_picture_answers outline pic.tif ours.geojson 1 0 -1` beside gdal_polygonize.py on a copy without
#     its nodata tag (so class 0 is outlined by both); median of 3 wall seconds, peak RSS, area counts, ratio.
#     The outliner gives up past 4,000,000 runs; when it does at SIDE, the comparison is repeated at FALLBACK
#     (default 11000). For information also `outline pic.tif prod.geojson 16 1 0` (the default settings).
# (2) overlap suppression beside OpenCV's NMSBoxes: vuo_bench --benchmark_filter=PictureAnswers.
# (3) chip cutting: every 640 x 640 chip at overlap 0.2 with scale auto of a 10,000 x 10,000 u16 three-band
#     tiled picture (256 x 256, uncompressed), median ms per chip, beside python3-gdal ReadAsArray + numpy.
# (4) class picture writing of a 10,000 x 10,000 class raster beside gdal_translate -ot Byte + gdaladdo -r nearest.
# Usage: bench/picture_answers.sh [release build folder]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
PY="${PYTHON:-/usr/bin/python3}"
SIDE="${SIDE:-20000}"
FALLBACK="${FALLBACK:-11000}"
PARTS="${PARTS:-1 2 3 4}"  # which of the four comparisons to run
T="$BUILD/vuo_bench_picture_answers"
for tool in "$PY" "$T" "$BUILD/vuo_bench_class_picture" "$BUILD/vuo_bench" /usr/bin/gdal_polygonize.py \
    /usr/bin/gdal_edit.py /usr/bin/gdal_translate /usr/bin/gdaladdo /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/setup, Release build)" >&2; exit 1; }
done
"$PY" -c "from osgeo import gdal; import numpy" 2>/dev/null || { echo "missing: python3-gdal or python3-numpy" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/picture-answers-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

# Three runs; prints the median wall seconds and the largest peak RSS in MiB; the last run's stdout stays.
median3() {
    local out="$1" times=() peak=0
    shift
    for _ in 1 2 3; do
        rm -f "$out"
        /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >"$WORK/stdout" 2>/dev/null
        read -r secs kb <"$WORK/time"
        times+=("$secs")
        [ "$kb" -gt "$peak" ] && peak="$kb"
    done
    printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -g | sed -n 2p)" "$((peak / 1024))"
}

count_areas() {
    "$PY" - "$1" <<'PY'
import json, sys
print(len(json.load(open(sys.argv[1]))["features"]))
PY
}

outline_at() {
    local side="$1"
    "$BUILD/vuo_bench_class_picture" "$WORK/pic.tif" "$side" "$side" 1
    cp "$WORK/pic.tif" "$WORK/plain.tif"
    "$PY" /usr/bin/gdal_edit.py -unsetnodata "$WORK/plain.tif"
    cat "$WORK/pic.tif" "$WORK/plain.tif" >/dev/null  # warm the page cache once for both sides
    read -r a_s a_mb < <(median3 "$WORK/ours.geojson" "$T" outline "$WORK/pic.tif" "$WORK/ours.geojson" 1 0 -1)
    a_line="$(cat "$WORK/stdout")"
    if [ ! -f "$WORK/ours.geojson" ]; then
        echo "outline at ${side} x ${side}: $a_line"
        return 1
    fi
    read -r b_s b_mb < <(median3 "$WORK/gdal.geojson" "$PY" /usr/bin/gdal_polygonize.py -q "$WORK/plain.tif" -f GeoJSON "$WORK/gdal.geojson")
    read -r c_s c_mb < <(median3 "$WORK/prod.geojson" "$T" outline "$WORK/pic.tif" "$WORK/prod.geojson" 16 1 0)
    c_line="$(cat "$WORK/stdout")"
    echo "outline ${side} x ${side}: ours (1 0 -1): ${a_s} s, ${a_mb} MiB, $a_line"
    echo "outline ${side} x ${side}: gdal_polygonize.py: ${b_s} s, ${b_mb} MiB, $(count_areas "$WORK/gdal.geojson") areas"
    echo "outline ${side} x ${side}: ours (16 1 0, for information): ${c_s} s, ${c_mb} MiB, $c_line"
    echo "outline ratio ours / gdal_polygonize.py: $(awk -v a="$a_s" -v b="$b_s" 'BEGIN { printf "%.3f", a / b }') (goal below 1)"
    rm -f "$WORK"/*.geojson "$WORK/pic.tif" "$WORK/plain.tif"
}

part() { [[ " $PARTS " == *" $1 "* ]]; }

if part 1; then
echo "== (1) outlining"
outline_at "$SIDE" || { echo "the outliner gave up at ${SIDE}; comparing at ${FALLBACK}"; outline_at "$FALLBACK"; }
fi

if part 2; then
echo "== (2) overlap suppression"
"$BUILD/vuo_bench" --benchmark_filter=PictureAnswers --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$WORK/nms.json" 2>/dev/null
"$PY" - "$WORK/nms.json" <<'PY'
import json, sys
runs = {b["run_name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
ours = runs["BM_PictureAnswersSuppress"]; ref = runs["BM_PictureAnswersNmsBoxesOpenCv"]
print("suppress_overlaps: %.1f ms, kept %d" % (ours["real_time"], ours["kept"]))
print("cv::dnn::NMSBoxes per class: %.1f ms, kept %d" % (ref["real_time"], ref["kept"]))
print("suppression ratio ours / OpenCV: %.3f (goal within 1.5), kept counts %s" % (
    ours["real_time"] / ref["real_time"], "equal" if ours["kept"] == ref["kept"] else "DIFFER"))
PY
fi

if part 3; then
echo "== (3) chip cutting"
"$PY" - "$WORK/u16.tif" <<'PY'
import sys
import numpy as np
from osgeo import gdal, osr
n = 10000
ds = gdal.GetDriverByName("GTiff").Create(sys.argv[1], n, n, 3, gdal.GDT_UInt16,
                                          ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=NONE"])
ds.SetGeoTransform([500000, 10, 0, 6000000, 0, -10])
srs = osr.SpatialReference()
srs.ImportFromEPSG(32633)
ds.SetProjection(srs.ExportToWkt())
rng = np.random.default_rng(20261216)
for b in range(1, 4):
    band = ds.GetRasterBand(b)
    for y in range(0, n, 1000):
        band.WriteArray(rng.integers(0, 4000, size=(1000, n), dtype=np.uint16), 0, y)
ds = None
PY
cat "$WORK/u16.tif" >/dev/null
"$T" cut "$WORK/u16.tif" 640 0.2 3 >"$WORK/cut" 
ours_cut="$(cat "$WORK/cut")"
gdal_cut="$("$PY" - "$WORK/u16.tif" <<'PY'
import sys, time
import numpy as np
from osgeo import gdal
ds = gdal.Open(sys.argv[1])
w, h, size, step = ds.RasterXSize, ds.RasterYSize, 640, 512
def offsets(extent):
    out, o = [0], 0
    while o + size < extent:
        o = min(o + step, extent - size)
        out.append(o)
    return out
bands = [ds.GetRasterBand(b) for b in (1, 2, 3)]
# The same stretch as ours: 2nd and 98th percentile of a sample, computed once outside the timing.
lows, spans = [], []
for b in bands:
    s = b.ReadAsArray(0, 0, w, h, buf_xsize=1024, buf_ysize=1024).astype(np.float64).ravel()
    p2, p98 = np.percentile(s, [2, 98], method="nearest")
    lows.append(p2); spans.append(p98 - p2 if p98 > p2 else 1.0)
times = []
for y in offsets(h):
    for x in offsets(w):
        t0 = time.perf_counter()
        chip = np.empty((3, size, size), np.float32)
        valid = np.ones((size, size), np.uint8)
        for i, b in enumerate(bands):
            a = b.ReadAsArray(x, y, size, size).astype(np.float64)
            v = np.clip((a - lows[i]) / spans[i], 0, 1).astype(np.float32)
            chip[i] = (v - 0.0) / 1.0
        times.append((time.perf_counter() - t0) * 1000)
times.sort()
print("chips %d median_ms %.3f" % (len(times), times[len(times) // 2]))
PY
)"
echo "cut_chip: $ours_cut"
echo "GDAL ReadAsArray + numpy: $gdal_cut"
awk -v a="$ours_cut" -v b="$gdal_cut" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "chip cutting ratio ours / GDAL + numpy: %.3f (goal below 1)\n", x[4] / y[4] }'
rm -f "$WORK/u16.tif"
fi

if part 4; then
echo "== (4) class picture writing"
"$BUILD/vuo_bench_class_picture" "$WORK/classes.tif" 10000 10000 1
cat "$WORK/classes.tif" >/dev/null
ours_times=()
for _ in 1 2 3; do
    line="$("$T" write-classes "$WORK/classes.tif" "$WORK/ours.tif")"
    ours_times+=("$(awk '{print $6}' <<<"$line")")
done
ours_w="$(printf '%s\n' "${ours_times[@]}" | sort -g | sed -n 2p)"
gdal_times=()
for _ in 1 2 3; do
    rm -f "$WORK/gdal.tif" "$WORK/gdal.tif.ovr"
    start=$(date +%s.%N)
    gdal_translate -q -ot Byte "$WORK/classes.tif" "$WORK/gdal.tif"
    gdaladdo -q -r nearest "$WORK/gdal.tif" 2 4 8 16 32 64
    gdal_times+=("$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')")
done
gdal_w="$(printf '%s\n' "${gdal_times[@]}" | sort -g | sed -n 2p)"
echo "write_segment_picture's class picture: ${ours_w} s, $(awk -v s="$ours_w" 'BEGIN { printf "%.1f", 100 / s }') MB/s"
echo "gdal_translate + gdaladdo: ${gdal_w} s, $(awk -v s="$gdal_w" 'BEGIN { printf "%.1f", 100 / s }') MB/s"
echo "class picture ratio ours / GDAL (time): $(awk -v a="$ours_w" -v b="$gdal_w" 'BEGIN { printf "%.3f", a / b }') (goal below 1)"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
