#!/usr/bin/env python3
# The picture classification benchmark's fixtures and reference.
#   data FOLDER: FOLDER/picture.tif, a SIZE x SIZE four-band unsigned 16-bit GeoTIFF over EPSG:32633 (10 m pixels)
#     in 256 x 256 tiles, uncompressed: six kinds of ground in 500-pixel blocks, each with its own band levels,
#     plus noise (numpy, fixed seed); and FOLDER/shapes.json, 300 labelled rectangles of the 6 classes, each
#     inside a block of its class, in longitude and latitude. SIZE is 10000 unless PIXEL_CLASSIFY_SIZE says.
#   fit FOLDER: scikit-learn's RandomForestClassifier at our settings on the learning rows of FOLDER/rows.csv
#     (the rows our draw used); keeps it in FOLDER/forest.pickle and prints its node count.
#   classify FOLDER JOBS: strip by strip of 256 rows, ReadAsArray of the four bands, the ndvi column, predict
#     with n_jobs JOBS, the class strip written into a u8 GTiff (uncompressed, NoData 0), then gdaladdo -r
#     nearest with our halvings; prints its seconds.
import json, os, pickle, subprocess, sys, time
import numpy as np
from osgeo import gdal, osr

SIZE = int(os.environ.get("PIXEL_CLASSIFY_SIZE", "10000"))
PIXEL, WEST, NORTH = 10.0, 400000.0, 5600000.0
BLOCK = min(500, SIZE // 20)  # 20 x 20 blocks, so every class has many
LEVELS = np.array([[300, 400, 300, 200], [200, 500, 300, 3000], [1500, 1600, 1700, 2200],
                   [900, 1000, 1200, 1500], [2500, 2600, 2700, 2800], [400, 700, 500, 2000]], dtype=np.float64)
NAMES = ["water", "forest", "sand", "urban", "cloud", "crop"]

def block_class(bx, by):
    return (bx * 7 + by * 13 + (bx * by) % 5) % 6

def data(folder):
    rng = np.random.default_rng(20261216)
    ds = gdal.GetDriverByName("GTiff").Create(f"{folder}/picture.tif", SIZE, SIZE, 4, gdal.GDT_UInt16,
                                              ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "INTERLEAVE=PIXEL",
                                               "BIGTIFF=IF_SAFER"])
    ds.SetGeoTransform((WEST, PIXEL, 0, NORTH, 0, -PIXEL))
    srs = osr.SpatialReference(); srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    cols = np.arange(SIZE) // BLOCK
    for top in range(0, SIZE, 256):
        rows = min(256, SIZE - top)
        by = (np.arange(top, top + rows) // BLOCK)[:, None]
        classes = block_class(cols[None, :], by)
        for b in range(4):
            values = LEVELS[classes, b] + rng.normal(0, 120, size=classes.shape)
            ds.GetRasterBand(b + 1).WriteArray(np.clip(values, 1, 65535).astype(np.uint16), 0, top)
    ds = None
    to_lonlat = osr.CoordinateTransformation(srs, _lonlat())
    blocks = SIZE // BLOCK
    features = []
    while len(features) < 300:
        want = len(features) % 6
        bx, by = rng.integers(0, blocks, size=2)
        if block_class(bx, by) != want:
            continue
        w, h = rng.integers(BLOCK // 12, BLOCK * 3 // 10, size=2)
        x0 = bx * BLOCK + rng.integers(BLOCK // 50 + 1, BLOCK - w - BLOCK // 50)
        y0 = by * BLOCK + rng.integers(BLOCK // 50 + 1, BLOCK - h - BLOCK // 50)
        ring = []
        for cx, cy in [(x0, y0), (x0 + w, y0), (x0 + w, y0 + h), (x0, y0 + h), (x0, y0)]:
            lon, lat, _ = to_lonlat.TransformPoint(WEST + cx * PIXEL + 0.25 * PIXEL, NORTH - cy * PIXEL - 0.25 * PIXEL)
            ring.append([lon, lat])
        features.append({"type": "Feature", "properties": {"class": NAMES[want]},
                         "geometry": {"type": "Polygon", "coordinates": [ring]}})
    json.dump({"type": "FeatureCollection", "features": features}, open(f"{folder}/shapes.json", "w"))

def _lonlat():
    s = osr.SpatialReference(); s.ImportFromEPSG(4326)
    s.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return s

def fit(folder):
    from sklearn.ensemble import RandomForestClassifier
    table = np.loadtxt(f"{folder}/rows.csv", delimiter=",", skiprows=1)
    learn = table[table[:, -1] == 0]
    forest = RandomForestClassifier(n_estimators=50, max_depth=12, max_features="sqrt", max_samples=5000,
                                    min_samples_split=4, random_state=1)
    start = time.perf_counter()
    forest.fit(learn[:, 1:-1], learn[:, 0].astype(int))
    seconds = time.perf_counter() - start
    pickle.dump(forest, open(f"{folder}/forest.pickle", "wb"))
    print(json.dumps({"fit_s": seconds, "nodes": int(sum(t.tree_.node_count for t in forest.estimators_))}))

def classify(folder, jobs):
    forest = pickle.load(open(f"{folder}/forest.pickle", "rb"))
    forest.set_params(n_jobs=jobs)
    out_path = f"{folder}/classes-ref.tif"
    start = time.perf_counter()
    ds = gdal.Open(f"{folder}/picture.tif")
    w, h = ds.RasterXSize, ds.RasterYSize
    out = gdal.GetDriverByName("GTiff").Create(out_path, w, h, 1, gdal.GDT_Byte, ["BIGTIFF=IF_SAFER"])
    out.SetGeoTransform(ds.GetGeoTransform())
    out.SetProjection(ds.GetProjection())
    out.GetRasterBand(1).SetNoDataValue(0)
    for top in range(0, h, 256):
        rows = min(256, h - top)
        bands = ds.ReadAsArray(0, top, w, rows).astype(np.float64).reshape(4, -1)
        red, nir = bands[2], bands[3]
        total = nir + red
        ndvi = np.where(total == 0, 0.0, (nir - red) / np.where(total == 0, 1, total))
        x = np.column_stack([bands.T, ndvi])
        classes = forest.predict(x).astype(np.uint8) + 1
        out.GetRasterBand(1).WriteArray(classes.reshape(rows, w), 0, top)
    out = None
    halvings, side = [], max(w, h)
    factor = 1
    while side > 256 and max(w, h) > 2048:
        factor *= 2
        side = (side + 1) // 2
        halvings.append(str(factor))
    if halvings:
        subprocess.run(["gdaladdo", "-q", "-r", "nearest", out_path, *halvings], check=True)
    print(json.dumps({"seconds": time.perf_counter() - start}))

if __name__ == "__main__":
    command, folder = sys.argv[1], sys.argv[2]
    if command == "data": data(folder)
    elif command == "fit": fit(folder)
    else: classify(folder, int(sys.argv[3]))
