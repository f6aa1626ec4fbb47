# The Python pipeline beside bench/model_jobs.sh: reads the GeoJSON with json.load, builds the numpy arrays,
# holds back a seeded 20 % and fits scikit-learn at the settings of our table models; for scoring it predicts
# every row and writes every feature with its answer added with json.dump. Prints one JSON object: the read
# seconds, per algorithm the fit, predict and write seconds, and the peak memory in kB.
import json
import resource
import sys
import time
import warnings

import numpy as np
from sklearn.cluster import KMeans
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.neighbors import KNeighborsClassifier
from sklearn.preprocessing import StandardScaler

warnings.simplefilter("ignore", ConvergenceWarning)
NEAREST = 5_000  # the most points a nearest model keeps, as ours
clock = time.perf_counter

start = clock()
with open(sys.argv[1]) as f:
    collection = json.load(f)
features = collection["features"]
columns = [f"x{j}" for j in range(10)]
x = np.array([[f["properties"][c] for c in columns] for f in features])
labels = np.array([f["properties"]["label"] for f in features])
y = np.array([f["properties"]["y"] for f in features])
read_s = clock() - start

order = np.random.default_rng(1).permutation(len(features))
train = order[len(features) // 5:]
out = {"read_s": read_s}


def fit(model, xs, answers):
    scaler = StandardScaler().fit(xs)
    model.fit(scaler.transform(xs), answers) if answers is not None else model.fit(scaler.transform(xs))
    return scaler, model


def run(name, make, answers, rows, key):
    start = clock()
    scaler, model = fit(make(), x[rows], None if answers is None else answers[rows])
    fit_s = clock() - start
    start = clock()
    predicted = model.predict(scaler.transform(x))
    predict_s = clock() - start
    start = clock()
    answered = []
    for feature, value in zip(features, predicted.tolist()):
        properties = dict(feature["properties"])
        properties[key] = value
        answered.append({"type": "Feature", "geometry": feature["geometry"], "properties": properties})
    with open(sys.argv[2], "w") as f:
        json.dump({"type": "FeatureCollection", "features": answered}, f)
    out[name] = {"fit_s": fit_s, "predict_s": predict_s, "write_s": clock() - start}


run("linear", LinearRegression, y, train, "prediction")
run("logistic", lambda: LogisticRegression(penalty=None, multi_class="ovr", solver="lbfgs", max_iter=300, tol=0.0),
    labels, train, "prediction")
run("kmeans", lambda: KMeans(n_clusters=8, init="k-means++", n_init=1, max_iter=100, tol=0.0, algorithm="lloyd",
                             random_state=1), None, train, "cluster")
run("nearest", lambda: KNeighborsClassifier(n_neighbors=5, algorithm="brute"), labels, train[:NEAREST], "prediction")
out["peak_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(out))
