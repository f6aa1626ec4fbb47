// Teaching a detector on a real `vuo serve` with the trainer stand-in: a project made over HTTP, its labels
// added from outside, the job queued and followed, what the trainer saw, and a cancel that stops it all.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "kernel/json.h"
#include "tests/modules/models/detector/detector_fixture.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/onnx_fixture.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BinaryFolder;
using testing::shell_quote;

// One project and one server carry both runs: the first job is followed to success and the
// trainer's record is checked, then a second job is cancelled while its trainer sleeps. The mode
// file is rewritten before each job is queued.
TEST(DetectorBinaryTest, TeachesOnTheServerAndCancelsTheTrainer) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    const fs::path weights = f.dir / "tiny.onnx";
    testing::write_file_bytes(weights.string(), testing::onnx_constant_box_model(320, 320, 100, 100, 1));
    fs::create_directories(f.data / "detector");
    // The folder has to exist first, since ofstream creates no directories. The unnamed stream
    // closes at the end of the statement, so the word is on disk before the server starts.
    std::ofstream(f.data / "detector" / "mode.txt") << "ok";
    testing::ServedFolder s(f, "VUO_DETECTOR_PYTHON=" + shell_quote(testing::trainer_standin_path()) +
                                   " VUO_DETECTOR_WEIGHTS=" + shell_quote(weights.string()) + " VUO_LLM_KEY=not-for-it");
    ASSERT_TRUE(s.up()) << s.log();
    const std::string token = testing::sign_in(s.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    ASSERT_FALSE(token.empty());
    // A null body is sent as an empty string. The parse does not throw: a reply that isn't JSON
    // comes back as a discarded value beside its status.
    auto call = [&](const std::string& method, const std::string& path, const Json& body) {
        auto r = testing::http_call(s.port(), testing::HttpCall{method, path, testing::with_token(token),
                                                                body.is_null() ? "" : body.dump()});
        return std::make_pair(r.status, Json::parse(r.body, nullptr, false));
    };

    testing::FixtureSpec spec;
    spec.width = 1000;
    spec.height = 700;
    spec.bands = 3;
    spec.photometric = 2;
    spec.geo_keys = testing::geo_keys_geographic(4326);
    // Scale and tiepoint must match what picture_box assumes, 10 + x * 0.0001 and 50 - y * 0.0001,
    // or the labels added below would land on other pixels.
    spec.pixel_scale = {0.0001, 0.0001, 0};
    spec.tiepoints = {0, 0, 0, 10, 50, 0};
    spec.value = [](std::uint32_t band, std::uint32_t, std::uint32_t) { return band == 0 ? 90.0 : band == 1 ? 140.0 : 60.0; };
    testing::write_geotiff((f.dir / "F.tif").string(), spec);
    auto up = f.local("--json upload " + shell_quote((f.dir / "F.tif").string()));
    ASSERT_EQ(up.exit, 0) << up.err;
    const std::string picture = Json::parse(up.out)["id"];

    // The role "area" makes "work" mark ground to learn from; "palm" is the one class to be found.
    const Json classes = {{{"name", "palm"}, {"shape", "box"}}, {{"name", "work"}, {"shape", "box"}, {"role", "area"}}};
    auto [made, project] = call("POST", "/api/v1/annotation_projects", {{"name", "Palms"}, {"picture", picture}, {"classes", classes}});
    ASSERT_EQ(made, 201) << project.dump();
    EXPECT_EQ(project["kind"], "draw");
    EXPECT_EQ(project["status"], "active");
    EXPECT_EQ(project["stats"], Json({{"by_class", Json::object()}, {"by_status", Json::object()}, {"total", 0}}));
    auto [got, labels] = call("GET", "/api/v1/sources/" + project["target_source"].get<std::string>(), nullptr);
    ASSERT_EQ(got, 200);
    EXPECT_EQ(labels["name"], "Palms labels");
    EXPECT_EQ(labels["kind"], "vector");
    auto [bad, refused] = call("POST", "/api/v1/annotation_projects", {{"name", "X"}, {"classes", Json::array()}});
    EXPECT_EQ(bad, 400);
    EXPECT_EQ(refused["error"].value("message", ""), "A project needs between 1 and 50 classes.") << refused.dump();

    // An assertion that fails in here leaves the lambda, not the test.
    auto add = [&](const Json& geometry, const Json& properties) {
        auto [status, body] = call("POST", "/api/v1/features",
                                   {{"source", project["target_source"]}, {"geometry", geometry}, {"properties", properties}});
        ASSERT_EQ(status, 201) << body.dump();
    };
    // 600 pixels on a side, less than one 640 chip, so the whole area becomes a single chip.
    add(testing::picture_box(5, 5, 605, 605), {{"class", "work"}, {"role", "area"}});
    // The first palm covers columns 40 to 60 and the twelfth 535 to 555, so all twelve lie inside
    // the work area.
    for (int i = 0; i < 12; ++i) add(testing::picture_box(40 + 45 * i, 290, 60 + 45 * i, 310), {{"class", "palm"}});

    // Polls until the job reaches one of its three final states. If the time runs out it returns
    // the last reply seen, so callers still have to check the status.
    auto follow = [&](const std::string& id, const std::function<void(const Json&)>& each = {}) {
        Json job;
        testing::wait_until([&] {
            job = call("GET", "/api/v1/jobs/" + id, nullptr).second;
            if (each) each(job);
            const std::string st = job.value("status", "");
            return st == "succeeded" || st == "failed" || st == "cancelled";
        }, 120s);
        return job;
    };
    auto [queued, job] = call("POST", "/api/v1/commands/jobs.enqueue",
                              {{"kind", "detector.train"}, {"payload", {{"project", project["id"]}, {"epochs", 5}}}});
    ASSERT_EQ(queued, 200) << job.dump();
    const std::string job_id = job.contains("id") ? job["id"] : job["job"]["id"];
    job = follow(job_id);
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["name"], "palm finder");
    // A single work area is never held out for testing, so all twelve palms count as learned.
    EXPECT_EQ(job["result"]["metrics"]["boxes_learned"], 12);
    const Json seen = testing::read_standin_record(f.data / "detector");
    EXPECT_EQ(seen["cwd"], (f.data / "detector").string());
    EXPECT_EQ(seen["stdin"], "");
    EXPECT_EQ(seen["env"]["PYTHONUNBUFFERED"], "1");
    // rfind with position 0 matches at the start of the name alone. The server was given several
    // VUO_ variables, a key among them, and none may reach the trainer.
    for (const auto& item : seen["env"].items()) EXPECT_NE(item.key().rfind("VUO_", 0), 0u) << item.key();
    EXPECT_EQ(seen["argv"][4], "10");
    // The 600-pixel chip goes up to 608, which is 19 * 32.
    EXPECT_EQ(seen["argv"][5], "608");
    // A descriptor inherited from the server would add another number to this list.
    EXPECT_EQ(seen["fds"], Json({0, 1, 2, 3}));
    // With the error code, a tmp folder that can't be opened gives an empty walk instead of an
    // exception, and counts as having no work folders.
    auto no_work_folders = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(f.data / "tmp", ec))
            if (e.path().filename().string().rfind(".tmp", 0) == 0) return false;
        return true;
    };
    EXPECT_TRUE(no_work_folders());

    // A trainer that sleeps: the cancel stops it and what it started, and the work folder goes.
    std::ofstream(f.data / "detector" / "mode.txt") << "sleep";
    // The first run's record must go, or the wait below could read it in place of the sleeper's.
    fs::remove(f.data / "detector" / "standin.json");
    std::tie(queued, job) = call("POST", "/api/v1/commands/jobs.enqueue",
                                 {{"kind", "detector.train"}, {"payload", {{"project", project["id"]}}}});
    ASSERT_EQ(queued, 200) << job.dump();
    const std::string sleeper = job.contains("id") ? job["id"] : job["job"]["id"];
    Json asleep;
    // Cancelling has to wait until the trainer has started its own child, because both process ids
    // are checked afterwards. A missing or half-written record parses to a non-object and is
    // simply tried again.
    ASSERT_TRUE(testing::wait_until([&] {
        asleep = testing::read_standin_record(f.data / "detector");
        return asleep.is_object() && asleep.contains("grandchild");
    }, 120s));
    auto [cancelled, answer] = call("POST", "/api/v1/jobs/" + sleeper + "/actions/cancel", Json::object());
    EXPECT_EQ(cancelled, 200) << answer.dump();
    // The clock starts once the cancel request is answered; the job then has 3 seconds to settle.
    const auto asked = std::chrono::steady_clock::now();
    job = follow(sleeper);
    EXPECT_EQ(job["status"], "cancelled") << job.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    // No waiting here: once the job reads cancelled, the trainer itself must already have ended.
    // Its child and the work folder get up to 10 seconds more.
    EXPECT_TRUE(testing::process_gone(asleep["pid"].get<pid_t>()));
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(asleep["grandchild"].get<pid_t>()); }, 10s));
    EXPECT_TRUE(testing::wait_until(no_work_folders, 10s));
}

}  // namespace
}  // namespace vuo
