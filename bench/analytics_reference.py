"""The references of bench/analytics.sh: the same analyses with GDAL (OGR Memory layers, GEOS) and numpy.

Usage: analytics_reference.py make <dir>                 the three GeoJSON inputs, from a fixed seed
       analytics_reference.py zonal|density|summary <dir> one analysis; prints {"loop": seconds, ...} as JSON
"""
import json, math, os, sys, time

import numpy as np

def make(out):
    rng = np.random.default_rng(20261216)
    n = 200_000
    lon, lat = rng.uniform(10, 20, n), rng.uniform(40, 50, n)
    value, group = rng.uniform(0, 100, n).round(3), rng.integers(0, 1000, n)
    with open(os.path.join(out, "points.geojson"), "w") as f:
        json.dump({"type": "FeatureCollection", "features": [
            {"type": "Feature", "geometry": {"type": "Point", "coordinates": [float(x), float(y)]},
             "properties": {"value": float(v), "g": f"g{int(g)}"}}
            for x, y, v, g in zip(lon, lat, value, group)]}, f)
    # A zonal job reads its zones and its points together within the input limit of 200,000.
    with open(os.path.join(out, "zonal_points.geojson"), "w") as f:
        json.dump({"type": "FeatureCollection", "features": [
            {"type": "Feature", "geometry": {"type": "Point", "coordinates": [float(x), float(y)]},
             "properties": {"value": float(v)}}
            for x, y, v in zip(lon[:n - 1000], lat[:n - 1000], value[:n - 1000])]}, f)
    zones = []
    for row in range(25):
        for col in range(40):
            w, s = 10 + col * 0.25, 40 + row * 0.4
            e, nn = w + 0.25, s + 0.4
            mx, my = (w + e) / 2, (s + nn) / 2
            ring = [[w, s], [mx, s], [e, s], [e, my], [e, nn], [mx, nn], [w, nn], [w, my], [w, s]]
            zones.append({"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [ring]},
                          "properties": {"zone": row * 40 + col}})
    with open(os.path.join(out, "zones.geojson"), "w") as f:
        json.dump({"type": "FeatureCollection", "features": zones}, f)
    dlon, dlat, w = rng.uniform(10, 13, n), rng.uniform(40, 43, n), rng.uniform(0, 10, n).round(3)
    with open(os.path.join(out, "dense.geojson"), "w") as f:
        json.dump({"type": "FeatureCollection", "features": [
            {"type": "Feature", "geometry": {"type": "Point", "coordinates": [float(x), float(y)]},
             "properties": {"w": float(v)}} for x, y, v in zip(dlon, dlat, w)]}, f)

def memory_layer(path, name):
    from osgeo import ogr
    src = ogr.Open(path)
    mem = ogr.GetDriverByName("Memory").CreateDataSource(name)
    return mem, mem.CopyLayer(src.GetLayer(0), name)

def zonal(d):
    from osgeo import ogr, osr
    ogr.UseExceptions()
    # The data sources must outlive their layers.
    points_ds, points = memory_layer(os.path.join(d, "zonal_points.geojson"), "points")
    zones_ds, zones = memory_layer(os.path.join(d, "zones.geojson"), "zones")
    value_index = points.GetLayerDefn().GetFieldIndex("value")
    figures = []
    start = time.perf_counter()
    for zone in zones:
        shape = zone.GetGeometryRef()
        points.SetSpatialFilter(shape)
        values = np.array([p.GetFieldAsDouble(value_index) for p in points if p.GetGeometryRef().Within(shape)])
        figures.append((zone.GetFID(), zone.GetGeometryRef().Clone(), len(values), values.sum(),
                        values.mean() if len(values) else None, values.min() if len(values) else None,
                        values.max() if len(values) else None, float(np.median(values)) if len(values) else None))
    loop = time.perf_counter() - start
    srs = osr.SpatialReference(); srs.ImportFromEPSG(4326)
    out = ogr.GetDriverByName("GPKG").CreateDataSource(os.path.join(d, "zonal_ref.gpkg"))
    layer = out.CreateLayer("zonal", srs, ogr.wkbPolygon)
    for name, kind in (("count", ogr.OFTInteger), ("sum", ogr.OFTReal), ("mean", ogr.OFTReal), ("min", ogr.OFTReal),
                       ("max", ogr.OFTReal), ("median", ogr.OFTReal)):
        layer.CreateField(ogr.FieldDefn(name, kind))
    layer.StartTransaction()
    for fid, geom, *stats in figures:
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetGeometry(geom)
        for name, v in zip(("count", "sum", "mean", "min", "max", "median"), stats):
            if v is not None: f.SetField(name, float(v) if name != "count" else int(v))
        layer.CreateFeature(f)
    layer.CommitTransaction()
    out = None
    return {"loop": loop, "counts": [f[2] for f in figures]}

def density(d, weighted):
    from osgeo import ogr, osr
    with open(os.path.join(d, "dense.geojson")) as f:
        features = json.load(f)["features"]
    lon = np.array([f["geometry"]["coordinates"][0] for f in features])
    lat = np.array([f["geometry"]["coordinates"][1] for f in features])
    w = np.array([f["properties"]["w"] for f in features]) if weighted else None
    start = time.perf_counter()
    # The grid as the density job lays it out.
    cos = max(math.cos((lat.min() + lat.max()) * 0.5 * 0.017453292519943295), 0.01)
    height = 1.0 / 111.1950802335329
    width = height / cos
    cols = max(math.ceil((lon.max() - lon.min()) / width), 1)
    rows = max(math.ceil((lat.max() - lat.min()) / height), 1)
    xedges = lon.min() + width * np.arange(cols + 1)
    yedges = lat.min() + height * np.arange(rows + 1)
    hist, _, _ = np.histogram2d(lon, lat, bins=[xedges, yedges], weights=w)
    occupied = np.argwhere(np.histogram2d(lon, lat, bins=[xedges, yedges])[0] > 0) if weighted else np.argwhere(hist > 0)
    loop = time.perf_counter() - start
    srs = osr.SpatialReference(); srs.ImportFromEPSG(4326)
    out = ogr.GetDriverByName("GPKG").CreateDataSource(os.path.join(d, f"density_ref_{int(weighted)}.gpkg"))
    layer = out.CreateLayer("density", srs, ogr.wkbPolygon)
    layer.CreateField(ogr.FieldDefn("value" if weighted else "count", ogr.OFTReal if weighted else ogr.OFTInteger))
    layer.StartTransaction()
    cells = []
    for col, row in sorted(occupied.tolist(), key=lambda c: (c[1], c[0])):
        x0, y0 = xedges[col], yedges[row]
        ring = ogr.Geometry(ogr.wkbLinearRing)
        for x, y in ((x0, y0), (x0 + width, y0), (x0 + width, y0 + height), (x0, y0 + height), (x0, y0)):
            ring.AddPoint_2D(float(x), float(y))
        poly = ogr.Geometry(ogr.wkbPolygon); poly.AddGeometry(ring)
        f = ogr.Feature(layer.GetLayerDefn()); f.SetGeometry(poly)
        f.SetField(0, float(hist[col, row]) if weighted else int(hist[col, row]))
        layer.CreateFeature(f)
        cells.append([row, col, float(hist[col, row])])
    layer.CommitTransaction()
    out = None
    return {"loop": loop, "cells": cells}

def summary(d):
    with open(os.path.join(d, "points.geojson")) as f:
        features = json.load(f)["features"]
    keys = np.array([f["properties"]["g"] for f in features])
    values = np.array([f["properties"]["value"] for f in features])
    start = time.perf_counter()
    names, inverse, counts = np.unique(keys, return_inverse=True, return_counts=True)
    order = np.argsort(inverse, kind="stable")
    bounds = np.concatenate(([0], np.cumsum(counts)))
    rows = []
    for i in range(len(names)):
        v = np.sort(values[order[bounds[i]:bounds[i + 1]]])
        rows.append((names[i], len(v), v.sum(), v.mean(), v[0], v[-1], float(np.median(v))))
    rows.sort(key=lambda r: -r[1])
    loop = time.perf_counter() - start
    return {"loop": loop, "groups": len(rows)}

if __name__ == "__main__":
    mode, d = sys.argv[1], sys.argv[2]
    if mode == "make":
        make(d)
    else:
        result = {"zonal": lambda: zonal(d), "density": lambda: density(d, False),
                  "density_weighted": lambda: density(d, True), "summary": lambda: summary(d)}[mode]()
        with open(os.path.join(d, mode + "_ref.json"), "w") as f:
            json.dump(result, f)
        print(json.dumps({"loop": result["loop"]}))
