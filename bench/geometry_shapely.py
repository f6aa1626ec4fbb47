#!/usr/bin/env python3
"""The shapely (GEOS) side of bench/geometry.sh: the same fixtures, unprepared geometries, median ms per
operation as one JSON object on standard output. Works with shapely 1.8 (Debian 12) and 2.0."""
import json
import os
import statistics
import sys
import time

import shapely
import shapely.wkt
from shapely.geometry import Point, shape

folder = sys.argv[1]
TWO = int(shapely.__version__.split(".")[0]) >= 2


def load(name):
    with open(os.path.join(folder, name)) as f:
        return json.load(f)


ring = shape(load("ring.geojson"))
with open(os.path.join(folder, "ring.wkt")) as f:
    ring_wkt = f.read()
points = load("points.json")
apart_a, apart_b = shape(load("apart_a.geojson")), shape(load("apart_b.geojson"))
cross_a, cross_b = shape(load("cross_a.geojson")), shape(load("cross_b.geojson"))
noisy = shape(load("noisy.geojson"))
cloud = shape(load("cloud.geojson"))
# The noisy line lies on the equator, where a degree of longitude is as long as one of latitude.
tolerance_deg = 0.05 / 111.1950802335329


# Processor time of this process too: on a machine shared with other work it is what compares with the
# benchmark's cpu_time when the wall clock mostly measures waiting for a core.
cpu = {}


def median_ms(fn, runs=7, name=None):
    fn()
    times, cpu_times = [], []
    for _ in range(runs):
        start, start_cpu = time.perf_counter(), time.process_time()
        fn()
        times.append((time.perf_counter() - start) * 1000)
        cpu_times.append((time.process_time() - start_cpu) * 1000)
    if name:
        cpu[name] = statistics.median(cpu_times)
    return statistics.median(times)


if TWO:
    import numpy as np
    xs = np.array([p[0] for p in points])
    ys = np.array([p[1] for p in points])
    point_in_shape = median_ms(lambda: shapely.contains_xy(ring, xs, ys))
    to_wkt = lambda: shapely.to_wkt(ring, rounding_precision=-1)
    from_wkt = lambda: shapely.from_wkt(ring_wkt)
else:
    # shapely 1.8 has no unprepared vectorised test, and its unprepared contains relates the whole ring each
    # time (seconds per point here): one pass over a small sample, scaled to 10,000 points.
    sample = [Point(x, y) for x, y in points[:5]]
    start = time.perf_counter()
    for p in sample:
        ring.contains(p)
    point_in_shape = (time.perf_counter() - start) * 1000 * len(points) / len(sample)
    to_wkt = lambda: shapely.wkt.dumps(ring, trim=True, rounding_precision=-1)
    from_wkt = lambda: shapely.wkt.loads(ring_wkt)

result = {
    "point_in_shape": point_in_shape,
    "intersects_apart": median_ms(lambda: apart_a.intersects(apart_b), name="intersects_apart"),
    "intersects_crossing": median_ms(lambda: cross_a.intersects(cross_b), name="intersects_crossing"),
    "simplify": median_ms(lambda: noisy.simplify(tolerance_deg, preserve_topology=False), name="simplify"),
    "hull": median_ms(lambda: cloud.convex_hull, name="hull"),
    "parse_wkt": median_ms(from_wkt, name="parse_wkt"),
    "write_wkt": median_ms(to_wkt, name="write_wkt"),
    "wkt_bytes": len(ring_wkt.encode()),
    "cpu": cpu,
    "shapely": shapely.__version__,
    "geos": shapely.geos_version_string if TWO else shapely.geos.geos_version_string,
}
assert not apart_a.intersects(apart_b) and cross_a.intersects(cross_b)
print(json.dumps(result))
