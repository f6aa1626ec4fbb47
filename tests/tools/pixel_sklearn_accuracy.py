#!/usr/bin/env python3
# Writes 8 classes x 1,500 rows of 6 inputs (Gaussian clouds, stdlib random with seed 11) as 9,000 learning
# and 3,000 holdout rows in the pixel probe's CSV form, and prints the holdout accuracy of scikit-learn's
# random forest at the pixel forest's settings, as the mean over random_state 1 to 5.
# Usage: pixel_sklearn_accuracy.py FOLDER   (writes FOLDER/learn.csv and FOLDER/holdout.csv)
import json, os, random, sys

folder = sys.argv[1]
rng = random.Random(11)
means = [[rng.uniform(0, 4) for _ in range(6)] for _ in range(8)]
rows = []
for k in range(8):
    for _ in range(1500):
        rows.append((k, [rng.gauss(means[k][f], 1.0) * (1000 if f < 4 else 0.1) for f in range(6)]))
rng.shuffle(rows)
learn, holdout = rows[:9000], rows[9000:]
for name, part in (("learn.csv", learn), ("holdout.csv", holdout)):
    with open(os.path.join(folder, name), "w") as f:
        f.write("class," + ",".join(f"x{i + 1}" for i in range(6)) + "\n")
        for k, v in part:
            f.write(str(k) + "," + ",".join(repr(x) for x in v) + "\n")

from sklearn.ensemble import RandomForestClassifier
import numpy as np
X = np.array([v for _, v in learn]); y = np.array([k for k, _ in learn])
Xh = np.array([v for _, v in holdout]); yh = np.array([k for k, _ in holdout])
scores = []
for state in range(1, 6):
    model = RandomForestClassifier(n_estimators=50, max_depth=12, max_features="sqrt", bootstrap=True,
                                   max_samples=5000, min_samples_split=4, criterion="gini", n_jobs=1,
                                   random_state=state)
    model.fit(X, y)
    scores.append(float((model.predict(Xh) == yh).mean()))
print(json.dumps({"sklearn_mean": sum(scores) / len(scores), "scores": scores}))
