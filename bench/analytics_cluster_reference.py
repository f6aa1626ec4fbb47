"""The references of bench/analytics_cluster.sh: scikit-learn's DBSCAN and BallTree on the same points.

Usage: analytics_cluster_reference.py make <dir>                  blobs.geojson, before.geojson, after.geojson
       analytics_cluster_reference.py dbscan <dir> <eps_km>       {"seconds", "clusters", "noise", "core"} as JSON
       analytics_cluster_reference.py radius <dir> <km>           {"seconds", "pairs"}: BallTree.query_radius
"""
import json, os, sys, time

import numpy as np

EARTH_KM = 6371.0088

def write_points(path, lon, lat):
    with open(path, "w") as f:
        json.dump({"type": "FeatureCollection", "features": [
            {"type": "Feature", "geometry": {"type": "Point", "coordinates": [float(x), float(y)]},
             "properties": {"i": i}} for i, (x, y) in enumerate(zip(lon, lat))]}, f)

def make(out):
    rng = np.random.default_rng(20261216)
    # 50 Gaussian blobs over 5 x 5 degrees at latitude 45, 4,000 points each.
    centres = np.column_stack([rng.uniform(10, 15, 50), rng.uniform(42.5, 47.5, 50)])
    lon = np.concatenate([rng.normal(cx, 0.08, 4000) for cx, _ in centres])
    lat = np.concatenate([rng.normal(cy, 0.08, 4000) for _, cy in centres])
    write_points(os.path.join(out, "blobs.geojson"), lon, lat)
    # Two versions of 100,000 points: most moved by a few metres, some by more than match_km.
    n = 100_000
    blon, blat = rng.uniform(10, 15, n), rng.uniform(42.5, 47.5, n)
    shift = rng.normal(0, 0.0002, (n, 2))
    write_points(os.path.join(out, "before.geojson"), blon, blat)
    write_points(os.path.join(out, "after.geojson"), blon + shift[:, 0], blat + shift[:, 1])

def radians_of(path):
    with open(path) as f:
        features = json.load(f)["features"]
    return np.radians(np.array([[f["geometry"]["coordinates"][1], f["geometry"]["coordinates"][0]] for f in features]))

def dbscan(d, eps_km):
    from sklearn.cluster import DBSCAN
    x = radians_of(os.path.join(d, "blobs.geojson"))
    start = time.perf_counter()
    fitted = DBSCAN(eps=eps_km / EARTH_KM, min_samples=4, metric="haversine", algorithm="ball_tree").fit(x)
    seconds = time.perf_counter() - start
    labels = fitted.labels_
    return {"seconds": seconds, "clusters": int(labels.max() + 1), "noise": int((labels < 0).sum()),
            "core": sorted(int(i) for i in fitted.core_sample_indices_)}

def radius(d, km):
    from sklearn.neighbors import BallTree
    after = radians_of(os.path.join(d, "after.geojson"))
    before = radians_of(os.path.join(d, "before.geojson"))
    start = time.perf_counter()
    tree = BallTree(after, metric="haversine")
    found = tree.query_radius(before, r=km / EARTH_KM)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "pairs": int(sum(len(f) for f in found))}

if __name__ == "__main__":
    mode, d = sys.argv[1], sys.argv[2]
    if mode == "make":
        make(d)
    elif mode == "dbscan":
        print(json.dumps(dbscan(d, float(sys.argv[3]))))
    elif mode == "radius":
        print(json.dumps(radius(d, float(sys.argv[3]))))
    else:
        sys.exit(__doc__)
