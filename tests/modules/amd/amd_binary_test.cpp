// Auto model runs through the real `vuo` program on a local data folder: suggestions, the settings check,
// the start and its refusals, and a run waited for to its end.
#include <gtest/gtest.h>

#include <regex>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::ProcessResult;
using testing::shell_quote;

struct AmdCli {
    // Each call starts the real program once, so what one command leaves for the next is what it
    // wrote to this folder.
    BinaryFolder f;
    ProcessResult run(const std::string& args) const { return f.local("--json " + args); }
    // For commands that must succeed. A non-zero exit is recorded with the arguments and the error
    // text, and a null Json comes back in place of parsing output that may not be JSON.
    Json ok(const std::string& args) const {
        auto r = run(args);
        EXPECT_EQ(r.exit, 0) << args << "\n" << r.err;
        return r.exit == 0 ? Json::parse(r.out) : Json();
    }
    // Kind follows height: even rows are oak at 10 to 11.8 and odd rows pine at 15 to 16.8, so a
    // model has something to learn. Row 1, for example, is pine with height 10 + 5 + 0.3 = 15.3
    // and girth 1.1. With n = 0 the source is left without any feature.
    std::string source(const std::string& name, int n) const {
        const std::string id = ok("create sources --json " + shell_quote(Json{{"name", name}}.dump()))["id"];
        if (n == 0) return id;
        Json features = Json::array();
        for (int i = 0; i < n; ++i)
            features.push_back(Json{{"type", "Feature"},
                                    {"geometry", {{"type", "Point"}, {"coordinates", {i * 0.01, 1.0}}}},
                                    {"properties", {{"name", "t" + std::to_string(i)},
                                                    {"kind", i % 2 == 0 ? "oak" : "pine"},
                                                    {"height", 10 + 5 * (i % 2) + 0.3 * (i % 7)},
                                                    {"girth", 1 + 0.1 * (i % 5)}}}});
        Json body = {{"source", id}, {"features", {{"type", "FeatureCollection"}, {"features", features}}}};
        ok("run sources.add_features --json-args " + shell_quote(body.dump()));
        return id;
    }
};

// Compares the whole error output, so an extra warning line fails the test too.
void expect_fails(const ProcessResult& r, int exit, const std::string& message) {
    EXPECT_EQ(r.exit, exit) << r.err;
    EXPECT_EQ(r.err, "Error: " + message + "\n");
}

TEST(AmdBinaryTest, SuggestCheckStartAndWait) {
    AmdCli c;
    ASSERT_EQ(c.f.vuo("--data data init").exit, 0);
    // 19 rows is one short of the 20 a run needs, and the empty source shows what a suggestion
    // answers without rows.
    const std::string trees = c.source("Trees", 100), small = c.source("Small", 19), empty = c.source("Empty", 0);

    Json suggested = c.ok("run amd.suggest --json-args " + shell_quote(Json{{"source", trees}}.dump()));
    EXPECT_EQ(suggested["rows_looked_at"], 100);
    EXPECT_EQ(suggested["columns"].size(), 4u);
    // Index 2 is `kind` because JSON objects keep their keys sorted: girth, height, kind, name.
    EXPECT_EQ(suggested["columns"][2].dump(),
              R"({"distinct":2,"kind":"label","name":"kind","numeric":false,"task":"classification"})");
    // A source without rows is answered with an empty list, not refused. The parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(c.ok("run amd.suggest --json-args " + shell_quote(Json{{"source", empty}}.dump())),
              (Json{{"columns", Json::array()}, {"rows_looked_at", 0}, {"source", empty}}));
    expect_fails(c.run("run amd.suggest --json-args " + shell_quote(R"({"source":"nope"})")), 4, "source not found");
    // Goes round `ok` because the raw text is searched below as well as the parsed answer.
    auto described = c.f.local("--json describe amd.suggest");
    ASSERT_EQ(described.exit, 0) << described.err;
    Json d = Json::parse(described.out);
    EXPECT_EQ(d["title"], "Suggest what to predict");
    EXPECT_EQ(d["permission"], "amd:read");
    EXPECT_NE(described.out.find(R"("source")"), std::string::npos) << described.out;

    // Hands back the raw result, as these calls are expected to be refused and `ok` would count
    // that as a failure.
    auto create = [&c](const Json& body) { return c.run("create amd_runs --json " + shell_quote(body.dump())); };
    expect_fails(create({{"name", "r"}, {"source", small}, {"target", "kind"}}), 2,
                 "this source has 19 rows. At least 20 are needed to learn something reliable");
    expect_fails(create({{"name", "r"}, {"source", trees}, {"target", "kind"}, {"budget", 21}}), 2,
                 "the budget must be a whole number from 1 to 20");
    expect_fails(create({{"name", "r"}, {"source", trees}, {"target", "zz"}}), 2,
                 "`zz` is not a column of this source. Its columns are: girth, height, kind, name");

    // The spaces around the target are deliberate: the saved model further down must name it
    // `kind`, without them.
    Json run = c.ok("create amd_runs --json " +
                    shell_quote(Json{{"name", "Oaks"}, {"source", trees}, {"target", " kind "}, {"budget", 1}}.dump()));
    const std::string id = run["id"];
    EXPECT_EQ(run["status"], "draft");
    Json job = c.ok("action amd_runs " + id + " start");
    EXPECT_EQ(job["kind"], "amd.run");
    EXPECT_EQ(job["status"], "queued");
    EXPECT_EQ(job["title"], "Auto models: Oaks");
    // This refusal and the next depend on the run being queued or running, so both have to be
    // checked before the wait below.
    expect_fails(c.run("action amd_runs " + id + " start"), 1, "this run is already queued or running");
    expect_fails(c.run("update amd_runs " + id + " --json " + shell_quote(R"({"budget":2})")), 1,
                 "this run is queued or running and cannot be changed now. Cancel it first");
    expect_fails(c.run("run jobs.enqueue --json-args " +
                       shell_quote(Json{{"kind", "amd.run"}, {"payload", {{"run", id}}}}.dump())),
                 3, "this job starts only from its own button or command, not by hand");

    Json waited = c.ok("job " + job["id"].get<std::string>() + " --wait");
    ASSERT_EQ(waited["status"], "succeeded") << waited.dump();
    EXPECT_EQ(waited["result"]["run"], id);
    // A budget of 1 means one try per family, and classification has two families, logistic and
    // nearest.
    EXPECT_EQ(waited["result"]["trials"], 2);
    Json done = c.ok("get amd_runs " + id);
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["model"], waited["result"]["model"]);
    const std::string message = done["message"];
    // Either family may win, so the pattern fixes only the wording and the three decimals.
    EXPECT_TRUE(std::regex_match(message, std::regex(R"(Tried 2 choices\. Best: (logistic|nearest) with accuracy [0-9]\.[0-9]{3})")))
        << message;
    Json model = c.ok("get models " + done["model"].get<std::string>());
    EXPECT_EQ(model["name"], "Oaks (best)");
    EXPECT_EQ(model["target"], "kind");
    // `name` is left out because it is text with a different value in every row, and `kind`
    // because it is the target.
    EXPECT_EQ(model["features"], (Json{"girth", "height"}));
    // Reads the stored document itself. Keys are written in sorted order, so one LIKE pattern can
    // check all five of them in a row.
    EXPECT_EQ(c.f.sql("select json_extract(data, '$.trials[0]') like '{\"architecture\":%\"metrics\":%\"params\":%"
                      "\"score\":%\"seconds\":%' from docs where id = '" + id + "'"),
              "1\n");
}

}  // namespace
}  // namespace vuo
