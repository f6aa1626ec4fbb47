#!/usr/bin/env python3
# The pixel samples benchmark's fixtures and reference.
#   data FOLDER: FOLDER/picture.tif, an 8192 x 8192 four-band unsigned 16-bit GeoTIFF over EPSG:4326 in 256 x 256
#     tiles (numpy, fixed seed), and FOLDER/shapes.json, 200 labelled polygons of 5 classes (random octagons,
#     fixed seed) covering about a third of it.
#   gdal FOLDER: burns the polygons into a class mask with gdal.Rasterize (pixel centres, no ALL_TOUCHED; the
#     polygons in reverse order, so the first one wins where they overlap, as the pixel samples do), reads the
#     four bands with ReadAsArray and takes 5,000 random pixels per class with numpy; prints its seconds.
import json, math, sys, time
import numpy as np
from osgeo import gdal, ogr, osr

SIZE, SCALE, WEST, NORTH = 8192, 0.0001, 10.0, 50.0

def data(folder):
    rng = np.random.default_rng(20261216)
    driver = gdal.GetDriverByName("GTiff")
    ds = driver.Create(f"{folder}/picture.tif", SIZE, SIZE, 4, gdal.GDT_UInt16,
                       ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "INTERLEAVE=PIXEL"])
    ds.SetGeoTransform((WEST, SCALE, 0, NORTH, 0, -SCALE))
    srs = osr.SpatialReference(); srs.ImportFromEPSG(4326)
    ds.SetProjection(srs.ExportToWkt())
    for b in range(4):
        band = ds.GetRasterBand(b + 1)
        for top in range(0, SIZE, 1024):
            band.WriteArray(rng.integers(1, 60000, size=(1024, SIZE), dtype=np.uint16), 0, top)
    ds = None
    features = []
    for i in range(200):
        cx, cy = rng.uniform(200, SIZE - 200, size=2)
        radius = rng.uniform(140, 300)
        ring = []
        for k in range(8):
            a = 2 * math.pi * k / 8 + rng.uniform(-0.2, 0.2)
            r = radius * rng.uniform(0.8, 1.2)
            ring.append([WEST + (cx + r * math.cos(a)) * SCALE, NORTH - (cy + r * math.sin(a)) * SCALE])
        ring.append(ring[0])
        features.append({"type": "Feature", "properties": {"class": f"class{i % 5}"},
                         "geometry": {"type": "Polygon", "coordinates": [ring]}})
    json.dump({"type": "FeatureCollection", "features": features}, open(f"{folder}/shapes.json", "w"))

def reference(folder):
    shapes = json.load(open(f"{folder}/shapes.json"))["features"]
    start = time.perf_counter()
    ds = gdal.Open(f"{folder}/picture.tif")
    mask_ds = gdal.GetDriverByName("MEM").Create("", ds.RasterXSize, ds.RasterYSize, 1, gdal.GDT_Byte)
    mask_ds.SetGeoTransform(ds.GetGeoTransform())
    mask_ds.SetProjection(ds.GetProjection())
    layer_ds = gdal.GetDriverByName("Memory").Create("", 0, 0, 0, gdal.GDT_Unknown)
    srs = osr.SpatialReference(); srs.ImportFromEPSG(4326)
    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    layer = layer_ds.CreateLayer("shapes", srs, ogr.wkbPolygon)
    layer.CreateField(ogr.FieldDefn("value", ogr.OFTInteger))
    names = sorted({f["properties"]["class"] for f in shapes})
    for f in reversed(shapes):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("value", names.index(f["properties"]["class"]) + 1)
        feature.SetGeometry(ogr.CreateGeometryFromJson(json.dumps(f["geometry"])))
        layer.CreateFeature(feature)
    gdal.RasterizeLayer(mask_ds, [1], layer, options=["ATTRIBUTE=value"])
    mask = mask_ds.ReadAsArray()
    bands = ds.ReadAsArray()
    rng = np.random.default_rng(1)
    rows = []
    for k in range(len(names)):
        where = np.flatnonzero(mask == k + 1)
        pick = rng.choice(where, size=min(5000, where.size), replace=False)
        rows.append(bands.reshape(4, -1)[:, pick].T.astype(np.float64))
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "rows": int(sum(r.shape[0] for r in rows)),
                      "labelled_pixels": [int((mask == k + 1).sum()) for k in range(len(names))]}))

if __name__ == "__main__":
    (data if sys.argv[1] == "data" else reference)(sys.argv[2])
