// Teaching a detector from a labeling project on the kit's engine, with the trainer stand-in (and once with
// the real trainer script over a stub of the outside package): the model it makes, retraining, names,
// refusals, cancelling, the time limit and a failure after the new weights were stored.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/detector_train.h"
#include "tests/modules/models/detector/detector_fixture.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/onnx_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<Json> short_detector_job(const JobContext& job) { return train_detector(job, std::chrono::seconds(2)); }

// Members are initialised in the order they are declared, and later ones are built from earlier
// ones: `weights` needs `root`, and `admin` needs `kit`. Keep that order when adding a member.
struct DetectorKit {
    fs::path root = make_temp_folder("vuo-detector-");
    TestKit kit;
    Context admin;
    testing::ScopedEnvironment env;
    std::string picture;
    // The space in the name is deliberate: the path must reach the trainer as one argument, which
    // the comparison of the recorded argument list checks.
    fs::path weights = root / "tiny detector.onnx";

    DetectorKit()
        : kit(start_test_kit([](Registry& reg) {
              // Starts from the real job kind and replaces just the name and the runner, so
              // everything else about the job stays as in production. The new name leaves
              // "detector.train" registered beside it.
              JobKind k = detector_train_job_kind();
              k.name = "test.detector_train";
              k.runner = short_detector_job;
              add_job_kind(reg, std::move(k));
          },
                             [](Config& c) { c.billing = false; })),
          admin(kit_admin_context(kit)) {
        env.set("VUO_DETECTOR_PYTHON", testing::trainer_standin_path());
        env.set("VUO_DETECTOR_WEIGHTS", weights.string());
        // With no device set, the trainer is expected to be told "cpu", whatever the machine
        // running the tests has in its own environment.
        env.set("VUO_DETECTOR_DEVICE", std::nullopt);
        testing::write_file_bytes(weights.string(), testing::onnx_constant_box_model(320, 320, 100, 100, 1));
        picture = testing::store_detector_picture(admin, root, "palms.tif");
        testing::install_progress_log(kit);
        // Also creates the detector folder, as `mode` makes it when it is absent. A test that
        // wants other behaviour calls `mode` again before it queues a job.
        mode("ok");
    }
    ~DetectorKit() {
        // The overload with an error code does not throw when a file cannot be removed; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path data() const { return kit.engine->config.data; }
    fs::path detector() const { return data() / "detector"; }
    void mode(const std::string& m) {
        fs::create_directories(detector());
        // The temporary stream truncates the old word and is closed at the end of the statement,
        // so the file is complete before a job can read it.
        std::ofstream(detector() / "mode.txt") << m;
    }
    // A project with a work area and `boxes` palms; answers its id and labels source.
    std::pair<std::string, std::string> project(const Context& ctx, const std::string& name, int boxes,
                                                bool work_area = true, const std::string& on = "") {
        // An empty `on` stands for the kit's own picture, because a default argument cannot name a
        // member. That picture was stored by `admin`, so a project of another organisation passes
        // one of its own.
        Json p = testing::create_palm_project(ctx, name, on.empty() ? picture : on);
        testing::add_palm_labels(kit, ctx, p["target_source"], boxes, work_area);
        return {p["id"], p["target_source"]};
    }
    // Only puts the job in the queue; nothing runs until `run_jobs_now`. The cancel test relies on
    // this to know the job's id before the work starts. Failures are thrown because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    Document queue(const Context& ctx, const Json& payload, const std::string& kind = "detector.train") {
        auto job = enqueue_job(ctx, kind, "Teach", payload, std::nullopt, false);
        if (!job) throw std::runtime_error(job.error().message);
        return *job;
    }
    // Runs the queue to its end and returns the job as stored, whether it succeeded or failed. It
    // throws only when the job cannot be queued, run or loaded, so callers must check `status`
    // themselves.
    Json run(const Context& ctx, const Json& payload, const std::string& kind = "detector.train") {
        const Document job = queue(ctx, payload, kind);
        if (auto ran = run_jobs_now(kit); !ran) throw std::runtime_error(ran.error().message);
        return stored("jobs", job.id);
    }
    Json stored(const std::string& kind, const std::string& id) {
        auto doc = load_doc(*kit.engine, kind, id);
        // Two different misses end here: the load itself failed, or it worked and found no such
        // document.
        if (!doc || !*doc) throw std::runtime_error("no " + kind + " " + id);
        return (**doc).data;
    }
    // Tells whether a job left its temporary folder behind. If the tmp folder does not exist, the
    // error code makes the loop empty and the answer is false.
    bool work_folders_left() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data() / "tmp", ec))
            if (entry.path().filename().string().rfind(".tmp", 0) == 0) return true;
        return false;
    }
};

// Falls back to the whole job as text, so that when a job expected to fail has succeeded, the
// failed comparison shows what it did instead.
std::string failure_of(const Json& job) { return job.value("error", job.dump()); }

TEST(DetectorTrainTest, TeachesAReadyModelFromAProject) {
    DetectorKit k;
    auto [project, labels] = k.project(k.admin, "Palms", 12);
    Json job = k.run(k.admin, {{"project", project}, {"epochs", 5}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& result = job["result"];
    const std::string model_id = result["model"];
    EXPECT_EQ(result["name"], "palm finder");
    EXPECT_EQ(result["picture"], k.picture);
    // One work area leaves nothing to hold back for testing, hence 0 boxes tested and the note.
    // The f1 follows from the other two and is rounded to three decimals: 2 * 0.9 * 0.8 / (0.9 +
    // 0.8) = 0.84706, stored as 0.847.
    EXPECT_EQ(result["metrics"],
              Json({{"boxes_learned", 12}, {"boxes_outside_work_areas", 0}, {"boxes_tested", 0}, {"chips", 1},
                    {"f1", 0.847}, {"map50", 0.85}, {"precision", 0.9}, {"recall", 0.8},
                    {"test_note", "one work area only: it was tested on the boxes it learned from, so the score is too kind"}}));

    Json model = k.stored("models", model_id);
    EXPECT_EQ(model["status"], "ready");
    EXPECT_EQ(model["version"], 1);
    EXPECT_EQ(model["trained_on"], labels);
    EXPECT_EQ(model["metrics"], result["metrics"]);
    auto arch = find_docs_by_field(*k.kit.engine, "architectures", "name", "image_onnx", 1);
    ASSERT_TRUE(arch && arch->size() == 1);
    EXPECT_EQ(model["architecture"], arch->front().id);
    const Json& params = model["params"];
    EXPECT_EQ(params["task"], "detect");
    EXPECT_EQ(params["classes"], Json({"palm"}));
    EXPECT_EQ(params["bands"], Json({1, 2, 3}));
    EXPECT_EQ(params["scale"], 255);
    // The stored input size is 640, while the trainer is told 608 further down. The two are
    // separate values and should not be made equal by mistake.
    EXPECT_EQ(params["input_size"], 640);
    EXPECT_TRUE(params.contains("score_threshold")) << params.dump();
    Json file = k.stored("files", params["file"]);
    EXPECT_EQ(file["name"], "palm finder.onnx");
    EXPECT_EQ(file["mime"], "application/octet-stream");
    EXPECT_EQ(file["origin"], "training");
    EXPECT_EQ(model["meta"]["picture"], k.picture);
    EXPECT_EQ(model["meta"]["project"], project);
    EXPECT_EQ(model["meta"]["trainer"], "YOLO11n (Ultralytics, AGPL-3.0)");
    const std::string description = model["description"];
    // The description is checked at its start and its end, because the number of metres per pixel
    // stands between them and is not pinned here.
    EXPECT_EQ(description.rfind("Finds palm in pictures of about ", 0), 0u) << description;
    const std::string ending = " m per pixel. Taught from the boxes in the labeling project \"Palms\".";
    EXPECT_EQ(description.substr(description.size() - ending.size()), ending);
    // The project remembers its model. The later runs in this test pass no `model` and depend on
    // this field to retrain instead of meeting a name clash.
    EXPECT_EQ(k.stored("annotation_projects", project)["model"], model_id);

    const auto progress = testing::progress_log(k.kit);
    // The trainer's own fraction is scaled into the stretch from 0.05 to 0.98: round 1 of 2 is
    // 0.5, which gives 0.05 + 0.93 * 0.5 = 0.515, and 1.0 gives 0.98.
    const std::vector<std::pair<double, std::string>> want = {{0.01, "cutting the work areas out of the picture"},
                                                              {0.05, "starting to learn"},
                                                              {0.515, "learning, round 1 of 2"},
                                                              {0.98, "done"}};
    // Must stop the test on a mismatch, since the loop below reads `progress` at each index of
    // `want`.
    ASSERT_EQ(progress.size(), want.size()) << ::testing::PrintToString(progress);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(progress[i].first, want[i].first, 1e-12);
        EXPECT_EQ(progress[i].second, want[i].second);
    }

    Json seen = testing::read_standin_record(k.detector());
    // The work folder has a generated name, so it is taken from the recorded script path, which is
    // at index 1 because "-I" comes first.
    const std::string work = fs::path(seen["argv"][1].get<std::string>()).parent_path().string();
    EXPECT_EQ(fs::path(work).parent_path(), k.data() / "tmp");
    EXPECT_EQ(fs::path(work).filename().string().rfind(".tmp", 0), 0u);
    // The job asked for 5 epochs but the trainer gets 10: small values are raised to a lower
    // bound. The last argument is the device used when none is set.
    EXPECT_EQ(seen["argv"], Json({"-I", work + "/train_yolo.py", work + "/data", work + "/out", "10", "608",
                                  k.weights.string(), "cpu"}));
    EXPECT_FALSE(k.work_folders_left());

    // The picture model run reads the new model at once.
    auto queued = run_action(k.admin, "models", model_id, "infer_picture", {{"picture", k.picture}});
    ASSERT_TRUE(queued) << queued.error().message;
    ASSERT_TRUE(run_jobs_now(k.kit));
    Json run = k.stored("jobs", (*queued)["id"]);
    EXPECT_EQ(run["status"], "succeeded") << run.dump();

    // Again without epochs: the remembered model is retrained.
    job = k.run(k.admin, {{"project", project}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["model"], model_id);
    model = k.stored("models", model_id);
    EXPECT_EQ(model["version"], 2);
    EXPECT_EQ(model["name"], "palm finder");
    EXPECT_EQ(model["description"], description);
    // Index 4 is the number of epochs. Left out it becomes 60, and the 1000 asked for next is cut
    // to 300; with the 5 raised to 10 above, this pins both bounds and the default.
    EXPECT_EQ(testing::read_standin_record(k.detector())["argv"][4], "60");
    job = k.run(k.admin, {{"project", project}, {"epochs", 1000}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(testing::read_standin_record(k.detector())["argv"][4], "300");
    // Each successful retraining keeps the id and raises the version by one, so the third run ends
    // at 3.
    EXPECT_EQ(k.stored("models", model_id)["version"], 3);
}

TEST(DetectorTrainTest, RefusesWhatCannotBeTaught) {
    DetectorKit k;
    auto [first, first_labels] = k.project(k.admin, "Palms", 12);
    // This run creates "palm finder", the default name that the second project then collides with.
    // The second project remembers no model yet, so it would have to create a new one.
    ASSERT_EQ(k.run(k.admin, {{"project", first}})["status"], "succeeded");
    auto [second, second_labels] = k.project(k.admin, "Palms 2", 12);
    const std::string clash =
        "there is already a model called \"palm finder\". Give another `name`, or pass its id as `model` to replace it";
    EXPECT_EQ(failure_of(k.run(k.admin, {{"project", second}})), clash);
    // A name of blanks counts as no name, so the default is used and the same clash is reported.
    EXPECT_EQ(failure_of(k.run(k.admin, {{"project", second}, {"name", "  "}})), clash);
    Json named = k.run(k.admin, {{"project", second}, {"name", "Palms two"}});
    ASSERT_EQ(named["status"], "succeeded") << named.dump();
    EXPECT_EQ(named["result"]["name"], "Palms two");

    // Nine boxes is one below the minimum of ten. The job gets a name of its own so that a clash
    // over the default name cannot be the reason for the refusal; the next case does the same.
    auto [few, few_labels] = k.project(k.admin, "Few", 9);
    EXPECT_EQ(failure_of(k.run(k.admin, {{"project", few}, {"name", "few"}})),
              "only 9 boxes lie inside the work areas it learns from. Box at least 10 objects inside the work areas");
    auto [bare, bare_labels] = k.project(k.admin, "Bare", 12, false);
    EXPECT_EQ(failure_of(k.run(k.admin, {{"project", bare}, {"name", "bare"}})),
              "there are no work areas on the picture. Draw a work area (a class with role \"area\") where you boxed "
              "every object, so it knows where nothing was missed");
    // This model exists and belongs to the caller, but it reads table columns. The refusal below
    // therefore comes from the kind of model and not from an unknown id.
    auto table = create_doc(k.admin, "models", {{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}}, {"target", "y"}});
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(failure_of(k.run(k.admin, {{"project", first}, {"model", table->id}})),
              "`model` must be a detector taught before (a model that reads pictures)");
    EXPECT_EQ(failure_of(k.run(k.admin, {{"project", "nope"}})), "annotation project not found");
    // Checked once at the end, so it covers the successful runs and the refused ones together.
    EXPECT_FALSE(k.work_folders_left());
}

TEST(DetectorTrainTest, NameClashInTheOwnOrganisationIsSeenWhateverOthersHold) {
    DetectorKit k;
    // Five other organisations take the name before the admin does. A lookup that stopped after a
    // few matches and looked at the organisation afterwards would see these and miss the admin's
    // own model.
    for (int i = 0; i < 5; ++i) {
        Context other = kit_org_context(k.kit, "Other " + std::to_string(i));
        auto made = create_doc(other, "models", {{"name", "palm finder"}, {"architecture", "linear"}, {"features", {"x"}}, {"target", "y"}});
        ASSERT_TRUE(made) << made.error().message;
    }
    ASSERT_TRUE(create_doc(k.admin, "models", {{"name", "palm finder"}, {"architecture", "linear"}, {"features", {"x"}}, {"target", "y"}}));
    auto [project, labels] = k.project(k.admin, "Palms", 12);
    Json job = k.run(k.admin, {{"project", project}});
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(failure_of(job),
              "there is already a model called \"palm finder\". Give another `name`, or pass its id as `model` to replace it");

    // The opposite case: six models elsewhere carry the name, but this organisation has none, so
    // its training must succeed. It needs its own picture for the project.
    Context sixth = kit_org_context(k.kit, "Sixth");
    const std::string own_picture = testing::store_detector_picture(sixth, k.root, "sixth.tif");
    auto [p6, l6] = k.project(sixth, "Palms", 12, true, own_picture);
    job = k.run(sixth, {{"project", p6}});
    EXPECT_EQ(job["status"], "succeeded") << job.dump();
}

TEST(DetectorTrainTest, CancelAndTimeLimitStopEverythingTheTrainerStarted) {
    DetectorKit k;
    auto [project, labels] = k.project(k.admin, "Palms", 12);
    k.mode("sleep");
    // Both ways of stopping share the project. Neither run finishes, so no model is created that
    // could change the second round.
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "time limit");
        // Without this the second round would find the first round's record at once and go on to
        // check process ids that are long gone.
        std::filesystem::remove(k.detector() / "standin.json");
        // The cancelled run uses the real job kind, so that the two-second limit cannot end it
        // first; the other run uses the short kind and is left alone.
        const Document job = k.queue(k.admin, {{"project", project}}, cancel ? "detector.train" : "test.detector_train");
        std::chrono::steady_clock::time_point ended;
        // The queue blocks its caller until the job is over, so it runs on a thread of its own
        // while this one waits for the trainer and cancels. `ended` is written there and read only
        // after the join, which keeps the access free of a race.
        std::thread worker([&] {
            (void)run_jobs_now(k.kit);
            ended = std::chrono::steady_clock::now();
        });
        Json seen;
        const bool started = testing::wait_until(
            [&] {
                seen = testing::read_standin_record(k.detector());
                // The record may not be there yet or may be incomplete; waiting for the
                // grandchild's id makes sure both processes have started before anything is
                // stopped.
                return seen.is_object() && seen.contains("grandchild");
            },
            60s);
        std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
        if (started && cancel) {
            auto cancelled = cancel_job_now(*k.kit.engine, job.id);
            EXPECT_TRUE(cancelled) << cancelled.error().message;
            // Taken again once the cancel call has returned, so the three seconds below measure
            // how long the worker needs to stop, not the call itself.
            asked = std::chrono::steady_clock::now();
        }
        // Join before any ASSERT: a failed one returns from the test, and destroying a thread that
        // is still joinable terminates the program.
        worker.join();
        ASSERT_TRUE(started);
        Json stored = k.stored("jobs", job.id);
        if (cancel) {
            EXPECT_EQ(stored["status"], "cancelled") << stored.dump();
            EXPECT_LT(ended - asked, 3s);
        } else {
            EXPECT_EQ(stored["status"], "failed");
            // The text names 4 hours although this job ran with a limit of two seconds, so do not
            // expect the message to follow the limit passed in.
            EXPECT_EQ(failure_of(stored), "teaching took longer than 4 hours and was stopped");
        }
        EXPECT_TRUE(testing::process_gone(seen["pid"].get<pid_t>()));
        // The trainer must be gone as soon as the job has ended, but the grandchild is not this
        // process's child and cannot be waited for, so its end is polled for up to ten seconds.
        EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(seen["grandchild"].get<pid_t>()); }, 10s));
        EXPECT_FALSE(k.work_folders_left());
    }
}

TEST(DetectorTrainTest, AFailedRetrainingPutsTheModelBack) {
    DetectorKit k;
    auto [project, labels] = k.project(k.admin, "Palms", 12);
    Json first = k.run(k.admin, {{"project", project}});
    ASSERT_EQ(first["status"], "succeeded") << first.dump();
    const std::string model_id = first["result"]["model"];
    const Json before = k.stored("models", model_id);
    // Makes the database refuse the one write that would turn the model into version 2. Other
    // updates still pass, among them the job's own status and any write that leaves the model at
    // version 1, which the job needs to put the old state back. It is installed after the first
    // training.
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db,
                                 "CREATE TRIGGER t BEFORE UPDATE ON docs WHEN new.kind = 'models' AND "
                                 "json_extract(new.data, '$.version') = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                 {}));
    Json second = k.run(k.admin, {{"project", project}});
    EXPECT_EQ(second["status"], "failed") << second.dump();
    const Json after = k.stored("models", model_id);
    // The file id is the part most at risk, as the new weights were already stored under another
    // id. It is compared by itself so that a failure names it directly.
    EXPECT_EQ(after["params"]["file"], before["params"]["file"]);
    EXPECT_EQ(after["params"], before["params"]);
    EXPECT_EQ(after["version"], 1);
    EXPECT_EQ(after["metrics"], before["metrics"]);
    EXPECT_EQ(after["status"], "ready");
}

// The stub of the outside package: it records each call with its keyword arguments and acts as little as
// the script needs.
constexpr const char* kStubUltralytics = R"PY(import json, os, shutil

CALLS = os.path.join(os.getcwd(), "ultralytics_calls.json")


def _record(name, args, kwargs):
    calls = []
    if os.path.exists(CALLS):
        with open(CALLS) as f:
            calls = json.load(f)
    calls.append({"call": name, "args": list(args), "kwargs": kwargs})
    with open(CALLS, "w") as f:
        json.dump(calls, f)


class _Trainer:
    def __init__(self, epoch):
        self.epoch = epoch


class _Box:
    mp = 0.6
    mr = 0.4
    map50 = 0.55


class _Check:
    box = _Box()


class YOLO:
    def __init__(self, weights):
        _record("YOLO", [weights], {})
        self.weights = weights
        self.callbacks = {}

    def add_callback(self, event, fn):
        _record("add_callback", [event], {})
        self.callbacks.setdefault(event, []).append(fn)

    def train(self, **kw):
        _record("train", [], kw)
        for epoch in range(kw["epochs"]):
            for fn in self.callbacks.get("on_fit_epoch_end", []):
                fn(_Trainer(epoch))
        folder = os.path.join(kw["project"], kw["name"], "weights")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "best.pt"), "w") as f:
            f.write("best")

    def val(self, **kw):
        _record("val", [], kw)
        return _Check()

    def export(self, **kw):
        _record("export", [], kw)
        path = os.path.join(os.path.dirname(self.weights), "best.onnx")
        shutil.copyfile(os.path.join(os.getcwd(), "tiny.onnx"), path)
        return path
)PY";

TEST(DetectorTrainTest, TheTrainerScriptMakesTheCallsAndFiles) {
    DetectorKit k;
    const fs::path script = k.root / "train_yolo.py";
    testing::write_file_bytes(script.string(), train_yolo_script());
    // Compiling alone reports a syntax error in the script directly, before it could show up as a
    // trainer failure inside the job.
    auto compiled = testing::run_shell("python3 -m py_compile " + testing::shell_quote(script.string()));
    EXPECT_EQ(compiled.exit, 0) << compiled.err;

    // This is the place the trainer looks in when no interpreter is configured. Without pip the
    // environment is made from local files, and the stub is put in by hand.
    const fs::path venv = k.detector() / "venv";
    auto made = testing::run_shell("python3 -m venv --without-pip " + testing::shell_quote(venv.string()));
    ASSERT_EQ(made.exit, 0) << made.err;
    // The packages folder has the Python version in its path, so the new interpreter is asked for
    // it instead of the test building it.
    auto site = testing::run_shell(testing::shell_quote((venv / "bin" / "python").string()) +
                                   " -c 'import sysconfig; print(sysconfig.get_paths()[\"purelib\"])'");
    ASSERT_EQ(site.exit, 0) << site.err;
    const fs::path package = fs::path(site.out.substr(0, site.out.find('\n'))) / "ultralytics";
    fs::create_directories(package);
    testing::write_file_bytes((package / "__init__.py").string(), kStubUltralytics);
    // The stub's export copies this file from the current folder, which for the trainer is the
    // detector folder. It must be there before the job runs.
    testing::write_file_bytes((k.detector() / "tiny.onnx").string(), testing::onnx_constant_box_model(320, 320, 100, 100, 1));
    k.env.set("VUO_DETECTOR_PYTHON", std::nullopt);

    auto [project, labels] = k.project(k.admin, "Palms", 12);
    Json job = k.run(k.admin, {{"project", project}, {"epochs", 5}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& metrics = job["result"]["metrics"];
    EXPECT_EQ(metrics["precision"], 0.6);
    EXPECT_EQ(metrics["recall"], 0.4);
    // Worked out from the stub's fixed values: 2 * 0.6 * 0.4 / (0.6 + 0.4) = 0.48.
    EXPECT_EQ(metrics["f1"], 0.48);
    EXPECT_EQ(metrics["map50"], 0.55);
    EXPECT_EQ(k.stored("models", job["result"]["model"])["status"], "ready");

    std::ifstream f(k.detector() / "ultralytics_calls.json");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Parsing without exceptions gives a discarded value for a missing or broken file, which is
    // not an array, so the next check fails and prints the text.
    Json calls = Json::parse(text, nullptr, false);
    ASSERT_TRUE(calls.is_array()) << text;
    ASSERT_EQ(calls.size(), 6u) << calls.dump();
    const std::string data_yaml = calls[2]["kwargs"].value("data", "");
    // The data file lies at work/data/data.yaml, so two steps up lead to the work folder, and the
    // output folder is next to `data`.
    const std::string out = fs::path(data_yaml).parent_path().parent_path().string() + "/out";
    EXPECT_EQ(calls[0], Json({{"call", "YOLO"}, {"args", {k.weights.string()}}, {"kwargs", Json::object()}}));
    EXPECT_EQ(calls[1], Json({{"call", "add_callback"}, {"args", {"on_fit_epoch_end"}}, {"kwargs", Json::object()}}));
    EXPECT_EQ(calls[2]["kwargs"], Json({{"data", data_yaml}, {"epochs", 10}, {"imgsz", 608}, {"batch", 16},
                                        {"device", "cpu"}, {"project", out}, {"name", "run"}, {"exist_ok", true},
                                        {"plots", false}, {"verbose", false}, {"workers", 0}, {"seed", 1},
                                        {"deterministic", true}}));
    EXPECT_EQ(fs::path(data_yaml).filename(), "data.yaml");
    EXPECT_EQ(calls[3]["call"], "YOLO");
    // The second model is opened from the best weights of the run, so checking and export both use
    // those and not the starting weights.
    EXPECT_EQ(calls[3]["args"], Json({out + "/run/weights/best.pt"}));
    EXPECT_EQ(calls[4]["call"], "val");
    EXPECT_EQ(calls[4]["kwargs"], Json({{"data", data_yaml}, {"imgsz", 608}, {"device", "cpu"}, {"plots", false},
                                        {"verbose", false}, {"workers", 0}, {"project", out}, {"name", "check"},
                                        {"exist_ok", true}}));
    EXPECT_EQ(calls[5]["call"], "export");
    // Exported at 640, the input size the model document carries, although learning and checking
    // ran at 608.
    EXPECT_EQ(calls[5]["kwargs"], Json({{"format", "onnx"}, {"imgsz", 640}, {"opset", 12}, {"nms", false},
                                        {"simplify", true}, {"device", "cpu"}}));
    const auto progress = testing::progress_log(k.kit);
    std::vector<std::string> words;
    for (const auto& p : progress) words.push_back(p.second);
    // Lines still queued when the script ends are not reported, so only those that were are checked.
    for (const auto& [fraction, said] : progress) {
        int n = 0, of = 0;
        if (std::sscanf(said.c_str(), "learning, round %d of %d", &n, &of) != 2) continue;
        EXPECT_EQ(of, 10);
        // Rounds fill the first nine tenths of the script's own scale, in thousandths: round 5 of
        // 10 gives 450 / 1000 = 0.45, which becomes 0.05 + 0.93 * 0.45 = 0.4685 for the job.
        EXPECT_NEAR(fraction, 0.05 + 0.9299999999999999 * (std::round(900.0 * n / 10) / 1000), 1e-9) << said;
    }
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], "cutting the work areas out of the picture");
    EXPECT_EQ(words[1], "starting to learn");
}

}  // namespace
}  // namespace vuo
