# scikit-learn on the CSV of bench/table_models.sh, at the settings of our table models: the first 160,000
# rows train, the last 40,000 are the holdout. Prints one JSON object: per algorithm the fit seconds, the
# prediction seconds of the holdout and the holdout figure (r2, accuracy, or the k-means holdout inertia in
# standardised units, median over seeds 1 to 5). A second argument "wall" times by the wall clock.
import csv
import json
import statistics
import sys
import time
import warnings

import numpy as np
from sklearn.cluster import KMeans
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import accuracy_score, r2_score
from sklearn.neighbors import KNeighborsClassifier
from sklearn.preprocessing import StandardScaler

warnings.simplefilter("ignore", ConvergenceWarning)

TRAIN = 160_000
NEAREST = 5_000

with open(sys.argv[1], newline="") as f:
    rows = list(csv.reader(f))[1:]
x = np.array([[float(v) for v in r[:10]] for r in rows])
labels = np.array([r[10] for r in rows])
y = np.array([float(r[11]) for r in rows])
xtr, xho = x[:TRAIN], x[TRAIN:]
ltr, lho = labels[:TRAIN], labels[TRAIN:]
ytr, yho = y[:TRAIN], y[TRAIN:]
out = {}


# Processor seconds, as ours are: with one thread they are the work itself whatever the machine's load. The
# run with the default threads is timed by the wall clock (its processor time sums the threads).
CLOCK = time.perf_counter if len(sys.argv) > 2 and sys.argv[2] == "wall" else time.process_time


def timed(f):
    start = CLOCK()
    value = f()
    return value, CLOCK() - start


# The scaler is part of every fit, as ours standardises inside fit_model.
def fit_scaled(model, xs, answers):
    scaler = StandardScaler().fit(xs)
    model.fit(scaler.transform(xs), answers)
    return scaler, model


(scaler, lin), fit_s = timed(lambda: fit_scaled(LinearRegression(), xtr, ytr))
pred, predict_s = timed(lambda: lin.predict(scaler.transform(xho)))
out["linear"] = {"fit_s": fit_s, "predict_s": predict_s, "holdout": r2_score(yho, pred)}

logistic = LogisticRegression(penalty=None, multi_class="ovr", solver="lbfgs", max_iter=300, tol=0.0)
(scaler, logistic), fit_s = timed(lambda: fit_scaled(logistic, xtr, ltr))
pred, predict_s = timed(lambda: logistic.predict(scaler.transform(xho)))
out["logistic"] = {"fit_s": fit_s, "predict_s": predict_s, "holdout": accuracy_score(lho, pred),
                   "iterations": [int(n) for n in np.ravel(logistic.n_iter_)]}

fits, predicts, inertias = [], [], []
for seed in range(1, 6):
    km = KMeans(n_clusters=8, init="k-means++", n_init=1, max_iter=100, tol=0.0, algorithm="lloyd", random_state=seed)
    scaler = StandardScaler()
    _, fit_s = timed(lambda: km.fit(scaler.fit_transform(xtr)))
    # score is minus the sum of squared distances to the nearest centroid.
    inertia, predict_s = timed(lambda: -km.score(scaler.transform(xho)))
    fits.append(fit_s)
    predicts.append(predict_s)
    inertias.append(inertia)
out["kmeans"] = {"fit_s": statistics.median(fits), "predict_s": statistics.median(predicts),
                 "holdout": statistics.median(inertias)}

knn = KNeighborsClassifier(n_neighbors=5, algorithm="brute")
(scaler, knn), fit_s = timed(lambda: fit_scaled(knn, xtr[:NEAREST], ltr[:NEAREST]))
pred, predict_s = timed(lambda: knn.predict(scaler.transform(xho)))
out["nearest"] = {"fit_s": fit_s, "predict_s": predict_s, "holdout": accuracy_score(lho, pred)}

print(json.dumps(out))
