#!/usr/bin/env python3
# The pixel forest benchmark's data and reference.
#   data FOLDER: 8 classes x 5,000 rows of 6 inputs (numpy, fixed seed; overlapping Gaussian clouds, four inputs
#     of the size of 16-bit band values and two of the size of indices), shuffled: FOLDER/learn.csv (30,000),
#     FOLDER/holdout.csv (10,000) and FOLDER/big.csv (the holdout 100 times: 1,000,000 rows).
#   fit FOLDER JOBS: scikit-learn's RandomForestClassifier at the pixel forest's settings; fit and predict of
#     big.csv timed alone (arrays in memory), median of 5 with random_state 1, then the holdout accuracy
#     for random_state 1 to 5 and the node count of the first forest, as JSON.
import json, os, statistics, sys, time
import numpy as np

def write_csv(path, x, y):
    with open(path, "w") as f:
        f.write("class," + ",".join(f"x{i + 1}" for i in range(x.shape[1])) + "\n")
        for k, row in zip(y, x):
            f.write(str(int(k)) + "," + ",".join(repr(float(v)) for v in row) + "\n")

def data(folder):
    rng = np.random.default_rng(20261216)
    classes, per, inputs = 8, 5000, 6
    means = rng.uniform(0, 3.2, size=(classes, inputs))
    x = np.concatenate([means[k] + rng.standard_normal((per, inputs)) * 0.8 for k in range(classes)])
    y = np.repeat(np.arange(classes), per)
    x = x * np.array([3000, 3000, 3000, 3000, 0.15, 0.15]) + np.array([8000, 9000, 7000, 12000, 0, 0])
    order = rng.permutation(len(y))
    x, y = x[order], y[order]
    write_csv(os.path.join(folder, "learn.csv"), x[:30000], y[:30000])
    write_csv(os.path.join(folder, "holdout.csv"), x[30000:], y[30000:])
    with open(os.path.join(folder, "big.csv"), "w") as f, open(os.path.join(folder, "holdout.csv")) as h:
        header, *rows = h.read().splitlines()
        f.write(header + "\n")
        body = "\n".join(rows) + "\n"
        for _ in range(100):
            f.write(body)

def load(path):
    a = np.loadtxt(path, delimiter=",", skiprows=1)
    return a[:, 1:], a[:, 0].astype(int)

def fit(folder, jobs):
    from sklearn.ensemble import RandomForestClassifier
    x, y = load(os.path.join(folder, "learn.csv"))
    xh, yh = load(os.path.join(folder, "holdout.csv"))
    big = np.tile(xh, (100, 1))
    def model(state):
        return RandomForestClassifier(n_estimators=50, max_depth=12, max_features="sqrt", bootstrap=True,
                                      max_samples=5000, min_samples_split=4, criterion="gini", n_jobs=jobs,
                                      random_state=state)
    fits, predicts = [], []
    for _ in range(5):
        m = model(1)
        t = time.perf_counter(); m.fit(x, y); fits.append(time.perf_counter() - t)
        t = time.perf_counter(); m.predict(big); predicts.append(time.perf_counter() - t)
    nodes = sum(e.tree_.node_count for e in m.estimators_)
    accuracies = []
    for state in range(1, 6):
        accuracies.append(float((model(state).fit(x, y).predict(xh) == yh).mean()))
    print(json.dumps({"fit_s": statistics.median(fits), "predict_s": statistics.median(predicts), "nodes": nodes,
                      "accuracy_mean": sum(accuracies) / 5, "accuracies": accuracies}))

if __name__ == "__main__":
    if sys.argv[1] == "data":
        data(sys.argv[2])
    else:
        fit(sys.argv[2], int(sys.argv[3]))
