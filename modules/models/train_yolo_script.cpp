/*
 * Hands out the Python program that trains a YOLO11 detector, kept as one constant text. The
 * script takes six arguments by position, trains, checks the best weights, exports them to ONNX,
 * and leaves model.onnx and metrics.json in the out folder. It reports progress on standard
 * output: learning fills 0 to 0.9, then come 0.92, 0.96 and 1.0.
 */
#include "modules/models/detector_trainer.h"

namespace vuo {

// The outside trainer's script, written into every job's work folder. It relies only on the Ultralytics
// calls it makes here; its progress lines are what run_trainer reads.
const std::string& train_yolo_script() {
    // A raw literal, so quotes and backslashes reach Python unchanged; the closing mark, a
    // parenthesis followed by PY and a quote, must not occur inside the script. With 20 epochs,
    // the fifth round prints "VUO_PROGRESS 0.225 learning, round 5 of 20", since 0.9 * 5 / 20 is
    // 0.225.
    static const std::string text = R"PY(# Teaches a YOLO11 detector for Vuo Zurur. Written by the server before every run; changes are lost.
# Arguments: data folder, out folder, epochs, train size, weights, device.
import json
import os
import shutil
import sys

EXPORT_SIZE = 640


def progress(fraction, words):
    sys.stdout.write("VUO_PROGRESS %.3f %s\n" % (fraction, words))
    sys.stdout.flush()


def main():
    data, out = sys.argv[1], sys.argv[2]
    epochs, size = int(sys.argv[3]), int(sys.argv[4])
    weights, device = sys.argv[5], sys.argv[6]
    data_yaml = os.path.join(data, "data.yaml")
    os.makedirs(out, exist_ok=True)

    from ultralytics import YOLO

    model = YOLO(weights)

    def on_epoch(trainer):
        n = int(trainer.epoch) + 1
        progress(0.9 * n / epochs, "learning, round %d of %d" % (n, epochs))

    model.add_callback("on_fit_epoch_end", on_epoch)
    model.train(data=data_yaml, epochs=epochs, imgsz=size, batch=16, device=device,
                project=out, name="run", exist_ok=True, plots=False, verbose=False,
                workers=0, seed=1, deterministic=True)

    progress(0.92, "checking on the areas it did not learn from")
    best = YOLO(os.path.join(out, "run", "weights", "best.pt"))
    check = best.val(data=data_yaml, imgsz=size, device=device, plots=False, verbose=False,
                     workers=0, project=out, name="check", exist_ok=True)

    progress(0.96, "saving the model")
    exported = best.export(format="onnx", imgsz=EXPORT_SIZE, opset=12, nms=False, simplify=True,
                           device="cpu")
    target = os.path.join(out, "model.onnx")
    if os.path.abspath(str(exported)) != os.path.abspath(target):
        if os.path.exists(target):
            os.remove(target)
        shutil.move(str(exported), target)

    precision = float(check.box.mp)
    recall = float(check.box.mr)
    f1 = 2 * precision * recall / (precision + recall) if precision + recall > 0 else 0.0
    metrics = {
        "precision": round(precision, 3),
        "recall": round(recall, 3),
        "f1": round(f1, 3),
        "map50": round(float(check.box.map50), 3),
        "epochs": epochs,
        "train_size": size,
    }
    with open(os.path.join(out, "metrics.json"), "w", encoding="utf-8") as f:
        json.dump(metrics, f)
    progress(1.0, "done")


if __name__ == "__main__":
    main()
)PY";
    // The static is built on the first call and lives until the program ends, so callers may keep
    // the reference.
    return text;
}

}  // namespace vuo
