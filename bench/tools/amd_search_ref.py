# scikit-learn's grid search at the candidates of an auto model run, for bench/amd_search.sh: a Pipeline of
# StandardScaler and the model, GridSearchCV with a PredefinedSplit that holds back exactly the rows our run
# holds back, refit=True, n_jobs=1. Timed from the loaded arrays to the refitted best estimator, median of 3
# runs in processor seconds. Prints one JSON object with the best holdout score, the seconds and the holdout
# score of every candidate.
import csv
import json
import statistics
import sys
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV, PredefinedSplit
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

warnings.simplefilter("ignore", ConvergenceWarning)
# penalty="none" is the 1.2 spelling the comparison names; 1.2 warns that it is going away.
warnings.simplefilter("ignore", FutureWarning)
MASK = (1 << 64) - 1


# Our seeded shuffle (xorshift64*), so the held-back rows are the ones fit_model holds back.
def held_back(n, seed=1, share=0.25):
    state = (seed * 0x9E3779B97F4A7C15 | 1) & MASK
    order = list(range(n))
    for i in range(n - 1, 0, -1):
        state ^= state >> 12
        state ^= (state << 25) & MASK
        state ^= state >> 27
        j = ((state * 0x2545F4914F6CDD1D) & MASK) % (i + 1)
        order[i], order[j] = order[j], order[i]
    fold = np.full(n, -1)
    fold[order[: int(n * share)]] = 0
    return fold


path, task = sys.argv[1], sys.argv[2]
with open(path, newline="") as f:
    rows = list(csv.reader(f))[1:]
x = np.array([[float(v) for v in r[:10]] for r in rows])
if task == "regression":
    answers = np.array([float(r[11]) for r in rows])
    grid = [{"model": [Ridge()], "model__alpha": [0.0, 0.01, 0.1, 1.0, 10.0, 100.0, 1000.0, 10000.0]}]
    scoring = "r2"
else:
    answers = np.array([r[10] for r in rows])
    logistic = [(0.1, 300), (0.3, 300), (0.05, 600), (0.5, 150), (0.1, 100), (1.0, 300)]
    grid = [{"model": [LogisticRegression(penalty="none", multi_class="ovr", max_iter=epochs)]}
            for _, epochs in logistic]
    grid.append({"model": [KNeighborsClassifier()], "model__n_neighbors": [3, 5, 9, 15]})
    scoring = "accuracy"
split = PredefinedSplit(held_back(len(rows)))

times, search = [], None
for _ in range(3):
    start = time.process_time()
    search = GridSearchCV(Pipeline([("scale", StandardScaler()), ("model", Ridge())]), grid, scoring=scoring,
                          cv=split, refit=True, n_jobs=1)
    search.fit(x, answers)
    times.append(time.process_time() - start)
print(json.dumps({"best": float(search.best_score_), "seconds": statistics.median(times),
                  "scores": [float(s) for s in search.cv_results_["mean_test_score"]]}))
