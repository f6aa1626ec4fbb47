#!/usr/bin/python3
# Stands in for the detector trainer's interpreter in tests: started as "<this> -I train_yolo.py data out
# epochs size weights device". Records what it was given into standin.json in its working folder, then acts
# by mode.txt beside it.
import json
import os
import shutil
import subprocess
import sys
import time


def main():
    args = sys.argv[1:]
    here = os.getcwd()
    record = {
        "argv": args,
        "cwd": here,
        "env": dict(os.environ),
        "fds": sorted(int(n) for n in os.listdir("/proc/self/fd")),
        "pid": os.getpid(),
        "stdin": sys.stdin.read(),
    }

    def save():
        with open(os.path.join(here, "standin.json.part"), "w") as f:
            json.dump(record, f)
        os.replace(os.path.join(here, "standin.json.part"), os.path.join(here, "standin.json"))

    save()
    try:
        with open(os.path.join(here, "mode.txt")) as f:
            mode = f.read().strip()
    except OSError:
        mode = "ok"
    data, out, epochs, size, weights = args[2], args[3], args[4], args[5], args[6]

    def say(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    if mode == "ok":
        say("VUO_PROGRESS 0.500 learning, round 1 of 2")
        os.makedirs(out, exist_ok=True)
        shutil.copyfile(weights, os.path.join(out, "model.onnx"))
        with open(os.path.join(out, "metrics.json"), "w") as f:
            json.dump({"precision": 0.9, "recall": 0.8, "f1": 0.847, "map50": 0.85,
                       "epochs": int(epochs), "train_size": int(size)}, f)
        say("VUO_PROGRESS 1.000 done")
        # Lines still queued when the trainer ends are not reported: give the server time to take it.
        time.sleep(1.5)
        return 0
    if mode == "fail":
        for n in range(1, 31):
            sys.stderr.write("line %d\n" % n)
        return 3
    if mode == "sleep":
        grandchild = subprocess.Popen(["sleep", "300"])
        record["grandchild"] = grandchild.pid
        save()
        say("VUO_PROGRESS 0.100 learning, round 1 of 60")
        time.sleep(300)
        return 0
    if mode == "flood":
        piece = "x" * (1 << 20)
        for _ in range(50):
            sys.stdout.write(piece)
        sys.stdout.write("\n")
        say("VUO_PROGRESS 1.000 done")
        time.sleep(1.5)
        return 0
    if mode == "bigerr":
        piece = "e" * (1 << 20)
        for _ in range(200):
            sys.stderr.write(piece)
        sys.stderr.write("\n")
        for n in range(1, 31):
            sys.stderr.write("err %d\n" % n)
        sys.stderr.flush()
        return 2
    if mode == "script":
        # script.json: {"stdout": [lines], "stderr": text, "exit": code}
        with open(os.path.join(here, "script.json")) as f:
            plan = json.load(f)
        sys.stderr.write(plan.get("stderr", ""))
        sys.stderr.flush()
        for line in plan.get("stdout", []):
            say(line)
        time.sleep(1.5)
        return int(plan.get("exit", 0))
    if mode == "pace":
        # Progress lines 20 ms apart, each carrying the monotonic time it was printed at.
        for n in range(200):
            say("VUO_PROGRESS 0.500 %d %.6f" % (n, time.monotonic()))
            time.sleep(0.02)
        time.sleep(1.5)
        return 0
    sys.stderr.write("unknown mode " + mode + "\n")
    return 9


if __name__ == "__main__":
    sys.exit(main())
