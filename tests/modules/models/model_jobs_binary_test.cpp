// The table-model jobs through the real program: their descriptions over HTTP, a training followed to its
// end on `vuo serve`, and validation runs that only the job writes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;

// Keeps the order in which the fields are described, so comparing with a plain list checks the
// order as well as the names.
std::vector<std::string> model_jobs_binary_names(const Json& fields) {
    std::vector<std::string> names;
    for (const Json& f : fields) names.push_back(f["name"]);
    return names;
}

TEST(ModelJobsBinaryTest, DescribedTrainedAndValidatedOverHttp) {
    BinaryFolder f;
    // The data folder is set up before the server starts on it, and the admin's token from the
    // sign-in then goes with each request made through `call`.
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    testing::ServedFolder s(f);
    ASSERT_TRUE(s.up()) << s.log();
    const std::string token = testing::sign_in(s.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    ASSERT_FALSE(token.empty());
    // A null body is sent as an empty one. The status is left to the caller, because several
    // requests below are meant to be refused.
    auto call = [&](const std::string& method, const std::string& path, const Json& body) {
        return testing::http_call(s.port(), testing::HttpCall{method, path, testing::with_token(token),
                                                              body.is_null() ? "" : body.dump()});
    };

    struct Described {
        const char* name;
        const char* title;
        const char* help;
        const char* permission;
        std::vector<std::string> fields;
    };
    // Titles, help texts and field lists are compared literally, so a change of wording or field
    // order in a description has to be made here too.
    const Described described[] = {
        {"model.train", "Train a model", "Learns from the features of a source.", "models:write",
         {"model", "source", "features", "target", "params", "validation_split", "seed"}},
        {"model.infer", "Run a model", "Scores every feature of a source and saves the answers in a new source.",
         "models:write", {"model", "source", "output_name"}},
        {"model.validate", "Validate a model", "Scores a model against a frozen validation set.", "models:write",
         {"model", "version"}},
        {"models.sandbox", "Try a model", "Scores up to 100 examples straight away, without saving anything.",
         "models:read", {"model", "inputs"}},
    };
    for (const Described& d : described) {
        auto r = call("GET", std::string("/api/v1/describe/") + d.name, nullptr);
        ASSERT_EQ(r.status, 200) << d.name << r.body;
        Json j = Json::parse(r.body);
        EXPECT_EQ(j["title"], d.title) << r.body;
        EXPECT_EQ(j["help"], d.help) << r.body;
        // The catalogue names a command's permission; a job kind's is checked when it is queued.
        if (j["type"] == "command") {
            EXPECT_EQ(j["permission"], d.permission) << r.body;
        }
        // The names are read from `args` when the answer has it and from `fields` otherwise, so
        // one loop covers both shapes of description.
        EXPECT_EQ(model_jobs_binary_names(j.contains("args") ? j["args"] : j["fields"]), d.fields) << r.body;
    }
    auto runs = f.local("describe validation_runs");
    ASSERT_EQ(runs.exit, 0) << runs.err;
    EXPECT_EQ(testing::describe_section(runs.out, "Fields:"),
              (std::vector<std::string>{"model", "version", "metrics", "status", "job", "message"}))
        << runs.out;
    // Even the signed-in admin is refused with 403: a run made by hand could claim a result that
    // no job worked out.
    auto forged = call("POST", "/api/v1/validation_runs", Json{{"status", "done"}});
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(testing::message_of(forged), "Validation runs cannot be created this way");

    auto source = call("POST", "/api/v1/sources", Json{{"name", "Pts"}});
    ASSERT_EQ(source.status, 201) << source.body;
    const std::string sid = Json::parse(source.body)["id"];
    Json features = Json::array();
    // Five points lie exactly on y = 2x + 1, from (1, 3) to (5, 11). The sixth feature, added
    // after the loop, has text for x and cannot serve as a training row.
    for (int x = 1; x <= 5; ++x)
        features.push_back({{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", {x, 1}}}},
                            {"properties", {{"x", x}, {"y", 2 * x + 1}}}});
    features.push_back({{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", {6, 1}}}},
                        {"properties", {{"x", "abc"}, {"y", 1}}}});
    auto added = call("POST", "/api/v1/commands/sources.add_features", Json{{"source", sid}, {"features", features}});
    ASSERT_EQ(added.status, 200) << added.body;
    auto model = call("POST", "/api/v1/models",
                      Json{{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}}, {"target", "y"}});
    ASSERT_EQ(model.status, 201) << model.body;
    const std::string mid = Json::parse(model.body)["id"];

    // An unknown argument is refused before a job is queued, and the message names both the job
    // kind and the field.
    auto picture = call("POST", "/api/v1/models/" + mid + "/actions/train", Json{{"source", sid}, {"picture", "x"}});
    EXPECT_EQ(picture.status, 400);
    EXPECT_EQ(testing::message_of(picture), "job model.train: unknown field \"picture\"");

    // A validation split of 0 holds no rows back, so the five usable ones can all be counted as
    // training rows below.
    auto queued = call("POST", "/api/v1/models/" + mid + "/actions/train", Json{{"source", sid}, {"validation_split", 0}});
    ASSERT_EQ(queued.status, 200) << queued.body;
    Json job = Json::parse(queued.body);
    EXPECT_EQ(job["title"], "Train Line");
    // Polls every 50 ms for up to 200 rounds, so it waits at least 10 seconds before giving up. It
    // also stops on `failed`, which lets the assertion below print the job with its error instead
    // of waiting out the time.
    for (int i = 0; i < 200 && job["status"] != "succeeded" && job["status"] != "failed"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        job = Json::parse(call("GET", "/api/v1/jobs/" + job["id"].get<std::string>(), nullptr).body);
    }
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // The six features split into five rows used and one skipped for its text x; a bad row is
    // counted and does not fail the training.
    EXPECT_EQ(job["result"]["rows"], 5);
    EXPECT_EQ(job["result"]["skipped"], 1);
    Json shown = Json::parse(call("GET", "/api/v1/models/" + mid, nullptr).body);
    EXPECT_EQ(shown["status"], "ready");
    EXPECT_EQ(shown["artifact"]["kept_on_server"], true);
    // Read straight from the database file, so the version is checked as stored and not as the API
    // shows it. The newline belongs to the printed query result.
    EXPECT_EQ(f.sql("select json_extract(data, '$.version') from docs where id = '" + mid + "'"), "1\n");

    auto empty_source = call("POST", "/api/v1/sources", Json{{"name", "Empty"}});
    auto set = call("POST", "/api/v1/validation_sets", Json{{"name", "Crop fields"}, {"task", "regression"},
                                                            {"label_field", "y"}});
    ASSERT_EQ(set.status, 201) << set.body;
    const std::string set_id = Json::parse(set.body)["id"];
    // A validation version copies the features of its source, so a source without any is refused
    // instead of freezing an empty set.
    auto nothing = call("POST", "/api/v1/validation_versions",
                        Json{{"set", set_id}, {"source", Json::parse(empty_source.body)["id"]}});
    EXPECT_EQ(nothing.status, 400);
    EXPECT_EQ(testing::message_of(nothing), "the source has no features to copy. Load the labelled data into it first");
    auto version = call("POST", "/api/v1/validation_versions", Json{{"set", set_id}, {"source", sid}});
    ASSERT_EQ(version.status, 201) << version.body;
    // Numbering starts at 1: the refused attempt on the empty source did not use up a number.
    EXPECT_EQ(Json::parse(version.body)["version"], 1);
    // All six features are copied, including the one that training skipped, because its label
    // field y is present and the text in x does not matter here.
    EXPECT_EQ(Json::parse(version.body)["feature_count"], 6);
}

}  // namespace
}  // namespace vuo
