// The outside detector trainer, run for real on the trainer stand-in: its command line, folder, environment
// and descriptors, the progress lines it prints, its errors, and what its output may cost the server.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/registry.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/detector_trainer.h"
#include "tests/modules/models/detector/detector_fixture.h"

namespace vuo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A job that runs only the trainer, on a work folder the test prepared.
Result<Json> trainer_only_job(const JobContext& job) {
    // Everything the trainer needs travels in the payload, with the limit in seconds, so a test
    // can set each value without a labeling project.
    const Json& payload = job.job.data["payload"];
    auto done = run_trainer(job, payload["work"].get<std::string>(), payload["epochs"].get<std::int64_t>(),
                            payload["size"].get<std::int64_t>(), std::chrono::seconds(payload["limit"].get<std::int64_t>()));
    // The trainer's error is passed on unchanged, so the text stored with the job is exactly what
    // the tests compare.
    if (!done) return done.error();
    return Json::object();
}

struct TrainerKit {
    fs::path root = make_temp_folder("vuo-trainer-");
    // Must stay declared before `kit`: the configuration callback reads it through `this` while
    // `kit` is being constructed, and members are initialised in declaration order.
    fs::path data;
    TestKit kit;
    Context admin;
    testing::ScopedEnvironment env;

    explicit TrainerKit(const std::string& data_name = "data")
        : data(root / data_name),
          kit(start_test_kit(
              [](Registry& reg) {
                  JobKind k = new_job_kind("test.trainer", "Trainer only", trainer_only_job);
                  // These names must match the payload built in `queue` and the fields read in
                  // `trainer_only_job`.
                  k.args = {json_field("work"), int_field("epochs"), int_field("size"), int_field("limit")};
                  add_job_kind(reg, std::move(k));
              },
              [this](Config& c) { c.data = data; })),
          admin(kit_admin_context(kit)) {
        env.set("VUO_DETECTOR_PYTHON", testing::trainer_standin_path());
        env.set("VUO_DETECTOR_WEIGHTS", std::nullopt);
        env.set("VUO_DETECTOR_DEVICE", std::nullopt);
        testing::install_progress_log(kit);
    }
    ~TrainerKit() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path detector() const { return data / "detector"; }
    // Creates the folder with its `data` part. A test that runs several jobs passes a new name
    // each time, so files of an earlier run cannot be mistaken for those of the next.
    fs::path work(const std::string& name = ".tmpwork") {
        fs::path w = data / "tmp" / name;
        fs::create_directories(w / "data");
        return w;
    }
    void mode(const std::string& m) {
        fs::create_directories(detector());
        std::ofstream(detector() / "mode.txt") << m;
    }
    void script(const Json& plan) {
        mode("script");
        std::ofstream(detector() / "script.json") << plan.dump();
    }
    // The defaults are 14400 seconds, which is 4 hours, then 10 epochs and size 64; the last two
    // come back as "10" and "64" in the recorded arguments.
    Document queue(const fs::path& work, std::int64_t limit = 14400, std::int64_t epochs = 10, std::int64_t size = 64) {
        auto job = enqueue_job(admin, "test.trainer", "Trainer",
                               Json{{"work", work.string()}, {"epochs", epochs}, {"size", size}, {"limit", limit}},
                               std::nullopt, false);
        if (!job) throw std::runtime_error(job.error().message);
        return *job;
    }
    Json run(const fs::path& work, std::int64_t limit = 14400) {
        const Document job = queue(work, limit);
        if (auto ran = run_jobs_now(kit); !ran) throw std::runtime_error(ran.error().message);
        return stored_job(job.id);
    }
    Json stored_job(const std::string& id) {
        auto doc = load_doc(*kit.engine, "jobs", id);
        if (!doc || !*doc) throw std::runtime_error("no job");
        return (**doc).data;
    }
    std::vector<std::pair<double, std::string>> progress() { return testing::progress_log(kit); }
};

std::string trainer_job_error(const Json& job) {
    for (const char* key : {"error", "message"})
        if (job.contains(key) && job[key].is_string()) return job[key];
    return job.dump();
}

// The highest memory use of this process so far, in KiB on Linux. It never falls and leaves out
// child processes, so the difference of two readings shows how far the server's own peak has
// risen.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(DetectorTrainerTest, ProgressLinesBecomeJobProgress) {
    // An empty `progress` means the line is not a progress line at all. A number that cannot be
    // read in full, such as "0.5x" or "nan", counts as 0 and gives 0.05 while the words are kept.
    // A space after the number is required: "0.500" alone is ignored, but "0.000 " counts, with
    // empty words.
    const struct {
        const char* line;
        std::optional<double> progress;
        const char* words;
    } cases[] = {
        {"VUO_PROGRESS 0.500 learning, round 1 of 2", 0.05 + 0.9299999999999999 * 0.5, "learning, round 1 of 2"},
        {"VUO_PROGRESS 1.000 done", 0.98, "done"},
        {"VUO_PROGRESS 0.000 ", 0.05, ""},
        {"VUO_PROGRESS abc x", 0.05, "x"},
        {"VUO_PROGRESS nan x", 0.05, "x"},
        {"VUO_PROGRESS inf x", 0.05, "x"},
        {"VUO_PROGRESS 0.5x y z", 0.05, "y z"},
        {"VUO_PROGRESS 0.500", std::nullopt, ""},
        {"VUO_PROGRESS", std::nullopt, ""},
        {"vuo_progress 0.5 x", std::nullopt, ""},
        {"epoch 1/60 loss 0.3", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = trainer_progress(c.line);
        // Stops the test when one side has a value and the other has none, as both are
        // dereferenced below.
        ASSERT_EQ(got.has_value(), c.progress.has_value());
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->first, *c.progress);
        EXPECT_EQ(got->second, c.words);
    }
}

TEST(DetectorTrainerTest, ErrorTailKeepsTheLastTwelveLines) {
    fs::path dir = make_temp_folder("vuo-trainer-tail-");
    auto tail_of = [&](const std::string& bytes) {
        // Written in binary so that carriage returns and broken bytes reach the file unchanged.
        // The file is overwritten for each case.
        std::ofstream(dir / "e.txt", std::ios::binary) << bytes;
        return trainer_error_tail(dir / "e.txt");
    };
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n";
    // Twelve lines out of thirty leave 19 to 30, joined by line feeds and with none at the end.
    std::string last12 = "line 19";
    for (int i = 20; i <= 30; ++i) last12 += "\nline " + std::to_string(i);
    EXPECT_EQ(tail_of(thirty), last12);
    EXPECT_EQ(tail_of("a\r\nb\r\n"), "a\nb");
    EXPECT_EQ(tail_of("one\ntwo"), "one\ntwo");
    EXPECT_EQ(tail_of(""), "");
    // The bytes ff and fe never occur in valid UTF-8, and the result is empty, including the
    // readable word before them.
    EXPECT_EQ(tail_of("bad \xff\xfe\n"), "");
    // A huge file is read from its end: the cut line before the first line feed of the tail is left out.
    std::string big(3 << 20, 'e');
    big += "\n" + thirty;
    EXPECT_EQ(tail_of(big), last12);
    // A missing file gives an empty text and not an error, so a trainer that wrote nothing can be
    // reported the same way.
    EXPECT_EQ(trainer_error_tail(dir / "missing.txt"), "");
    fs::remove_all(dir);
}

TEST(DetectorTrainerTest, StandinGetsItsArgumentsFolderEnvironmentAndNoOtherDescriptors) {
    // The folder name holds a space, a semicolon, a command substitution and a quote. If a shell
    // ever read the command line, the recorded paths would no longer match.
    TrainerKit k("odd data; $(id) it's here");
    k.env.set("VUO_ADMIN_PASSWORD", "do-not-pass-this");
    k.env.set("VUO_LLM_KEY", "nor-this");
    k.env.set("VUO_DETECTOR_WEIGHTS", "my weights.pt");
    k.mode("script");
    std::ofstream(k.detector() / "script.json") << Json{{"stdout", Json::array()}, {"exit", 0}}.dump();
    // Opened without close-on-exec, as the HTTP runtime opens its sockets.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 4), 0);
    const fs::path work = k.work();
    Json job = k.run(work);
    ::close(sock);
    ASSERT_EQ(job["status"], "succeeded") << job.dump();

    Json seen = testing::read_standin_record(k.detector());
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["argv"], Json({"-I", (work / "train_yolo.py").string(), (work / "data").string(),
                                  (work / "out").string(), "10", "64", "my weights.pt", "cpu"}));
    EXPECT_EQ(seen["cwd"], k.detector().string());
    EXPECT_EQ(seen["stdin"], "");
    // A child inherits open descriptors unless they are closed or marked close-on-exec. A trainer
    // that held the listening socket could keep its port in use after the server had ended.
    EXPECT_EQ(seen["fds"], Json({0, 1, 2, 3}));
    EXPECT_EQ(seen["env"]["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(seen["env"]["PATH"], std::getenv("PATH"));
    if (const char* home = std::getenv("HOME")) {
        EXPECT_EQ(seen["env"]["HOME"], home);
    }
    // No setting with this prefix may reach the trainer, not even the weights, which it gets as an
    // argument. This keeps the password and the key set above out of its environment.
    for (const auto& item : seen["env"].items()) EXPECT_NE(item.key().rfind("VUO_", 0), 0u) << item.key();
    std::ifstream script(work / "train_yolo.py");
    std::string text((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, train_yolo_script());
}

TEST(DetectorTrainerTest, ScriptedLinesAndExitCodes) {
    TrainerKit k;
    k.script({{"stdout",
               {"VUO_PROGRESS 0.500 learning, round 1 of 2", "VUO_PROGRESS abc x", "VUO_PROGRESS 0.500",
                "VUO_PROGRESS", "vuo_progress 0.5 x", "VUO_PROGRESS nan y", "VUO_PROGRESS 1.000 done"}},
              {"stderr", "a warning\n"},
              {"exit", 0}});
    Json job = k.run(k.work());
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // Of the seven lines four are reported; the two without words and the one in small letters are
    // dropped. The value goes from 0.515 back to 0.05, so progress is passed on as it comes and
    // not kept rising. The warning on the error stream does no harm when the exit code is 0.
    const auto seen = k.progress();
    const std::vector<std::pair<double, std::string>> want = {
        {0.05 + 0.9299999999999999 * 0.5, "learning, round 1 of 2"}, {0.05, "x"}, {0.05, "y"}, {0.98, "done"}};
    const auto& reported = seen;
    ASSERT_EQ(reported.size(), want.size()) << ::testing::PrintToString(seen);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_DOUBLE_EQ(reported[i].first, want[i].first) << i;
        EXPECT_EQ(reported[i].second, want[i].second) << i;
    }

    k.script({{"stdout", Json::array()}, {"exit", 3}});
    job = k.run(k.work(".tmpsecond"));
    EXPECT_EQ(job["status"], "failed");
    // Nothing was written to the error stream, so the message ends right after its first line.
    EXPECT_EQ(trainer_job_error(job), "The trainer stopped with an error:\n");

    k.mode("fail");
    job = k.run(k.work(".tmpthird"));
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(trainer_job_error(job),
              "The trainer stopped with an error:\nline 19\nline 20\nline 21\nline 22\nline 23\nline 24\nline 25\nline "
              "26\nline 27\nline 28\nline 29\nline 30");
}

TEST(DetectorTrainerTest, InterpreterChoiceAndItsAbsence) {
    TrainerKit k;
    k.script({{"stdout", Json::array()}, {"exit", 0}});
    const std::string not_set_up = kTrainerNotSetUp;

    k.env.set("VUO_DETECTOR_PYTHON", (k.root / "no-such-python").string());
    Json job = k.run(k.work(".tmpa"));
    EXPECT_EQ(trainer_job_error(job), not_set_up);
    k.env.set("VUO_DETECTOR_PYTHON", std::nullopt);
    job = k.run(k.work(".tmpb"));
    EXPECT_EQ(trainer_job_error(job), not_set_up);
    // Blanks count as no setting. The detector folder has no environment yet, so the answer is the
    // same as for the unset variable; the link made below is what changes it.
    k.env.set("VUO_DETECTOR_PYTHON", "   ");
    job = k.run(k.work(".tmpc"));
    EXPECT_EQ(trainer_job_error(job), not_set_up);

    // A blank setting falls back to the environment in the detector folder.
    fs::create_directories(k.detector() / "venv" / "bin");
    fs::create_symlink(testing::trainer_standin_path(), k.detector() / "venv" / "bin" / "python");
    k.env.set("VUO_DETECTOR_DEVICE", "");
    job = k.run(k.work(".tmpd"));
    EXPECT_EQ(job["status"], "succeeded") << job.dump();
    Json seen = testing::read_standin_record(k.detector());
    ASSERT_EQ(seen["argv"].size(), 8u) << seen.dump();
    // A device set to an empty text is passed on as an empty argument, unlike an unset one, which
    // becomes "cpu". The interpreter setting behaves differently, since a blank one there falls
    // back.
    EXPECT_EQ(seen["argv"][7], "");
    EXPECT_EQ(seen["argv"][6], "yolo11n.pt");
}

TEST(DetectorTrainerTest, EndlessOutputCostsLittleMemory) {
    TrainerKit k;
    k.mode("flood");
    // Read after the kit has started, so that its own start-up memory is not counted against the
    // trainer's output.
    const long before = peak_rss_kib();
    Json job = k.run(k.work());
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    auto seen = k.progress();
    ASSERT_FALSE(seen.empty());
    // The last line must survive the flood: lines may be dropped on the way, but the final state
    // may not.
    EXPECT_DOUBLE_EQ(seen.back().first, 0.98);
    EXPECT_EQ(seen.back().second, "done");

    k.mode("bigerr");
    job = k.run(k.work(".tmpbig"));
    EXPECT_EQ(job["status"], "failed");
    std::string want = "The trainer stopped with an error:\nerr 19";
    for (int i = 20; i <= 30; ++i) want += "\nerr " + std::to_string(i);
    EXPECT_EQ(trainer_job_error(job), want);
    // The bound is 32 MiB for both runs together, the flood of lines and the large error output.
    // Keeping either in memory as a whole would push the peak past it.
    EXPECT_LT(peak_rss_kib() - before, 32 * 1024);
}

}  // namespace
}  // namespace vuo
