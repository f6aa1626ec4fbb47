// The analytics commands and the optimizer through the real program: `vuo --local` on a fresh folder,
// and `vuo serve` answering the queue view and the calculator over HTTP.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

// Only the JSON goes through shell_quote, because its quotes, spaces and braces would otherwise be
// read by the shell. The command name is pasted in bare, so it has to be a plain dotted name.
std::string analytics_run_args(const std::string& command, const Json& args) {
    return "--json run " + command + " --json-args " + shell_quote(args.dump());
}

TEST(AnalyticsBinaryTest, CalculatorAndOptimizerOnTheCommandLine) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // The folder has to be initialised before any local run. The reply is compared as text, so
    // 14.0 also fixes the score as a floating number even though the expression holds only whole
    // ones.
    auto sum = f.local(analytics_run_args("compute.evaluate_expression", {{"expression", "2 * (3 + 4)"}}));
    ASSERT_EQ(sum.exit, 0) << sum.err;
    EXPECT_EQ(Json::parse(sum.out).dump(), R"({"score":14.0})");
    auto infinite = f.local(analytics_run_args("compute.evaluate_expression", {{"expression", "1.0 / 0.0"}}));
    EXPECT_EQ(infinite.exit, 2);
    EXPECT_EQ(infinite.err, "Error: That expression does not give a usable number (for example, it divides by zero).\n");

    auto described = f.local("describe optimizer.run");
    ASSERT_EQ(described.exit, 0) << described.err;
    auto fields = testing::describe_section(described.out, "Arguments:");
    EXPECT_NE(std::find(fields.begin(), fields.end(), "zuzor"), fields.end()) << described.out;
    EXPECT_EQ(std::find(fields.begin(), fields.end(), "space"), fields.end());

    // The grid walks x from 0 to 6 in steps of 1, and -(x-3)^2 peaks at x = 3, so the best try is
    // known beforehand.
    Json payload = {{"target", "compute.evaluate_expression"},
                    {"base_args", {{"expression", "-(x-3)^2"}}},
                    {"zuzor", {{"x", {{"min", 0}, {"max", 6}, {"step", 1}}}}},
                    {"objective", "score"},
                    {"method", "grid"}};
    // Each row overrides one top-level key of the good payload. Exit code 2 stands for a bad
    // argument and 4 for a command that does not exist.
    struct Refusal {
        Json change;
        int exit;
        const char* error;
    };
    const Refusal refusals[] = {
        {{{"budget", 0}}, 2, "The budget must be between 1 and 500 tries."},
        {{{"target", "x"}}, 4, "There is no command named \"x\"."},
        {{{"zuzor", Json::object()}}, 2, "List 1 to 20 settings to try in zuzor."},
    };
    for (const auto& r : refusals) {
        // The change goes into a fresh copy, so one case cannot leak into the next. update
        // replaces a whole top-level value, which is how the empty zuzor object removes x instead
        // of merging with it.
        Json bad = payload;
        bad.update(r.change);
        auto refused = f.local(analytics_run_args("jobs.enqueue", {{"kind", "optimizer.run"}, {"payload", bad}}));
        EXPECT_EQ(refused.exit, r.exit) << refused.err;
        EXPECT_EQ(refused.err, std::string("Error: ") + r.error + "\n");
    }
    // A refusal has to come while queueing, before a job is stored, so the three bad payloads
    // leave no job document behind.
    EXPECT_EQ(f.sql("select count(*) from docs where kind = 'jobs'"), "0\n");

    auto queued = f.local(analytics_run_args("jobs.enqueue", {{"kind", "optimizer.run"}, {"payload", payload}}));
    ASSERT_EQ(queued.exit, 0) << queued.err;
    std::string id = Json::parse(queued.out)["id"];
    auto waited = f.local("--json job " + id + " --wait");
    ASSERT_EQ(waited.exit, 0) << waited.err;
    Json job = Json::parse(waited.out);
    ASSERT_EQ(job["status"], "succeeded") << waited.out;
    // At x = 3 the square is 0.0 and the leading minus turns it into -0.0, which the text
    // comparison keeps. The parameter stays the whole number 3.
    EXPECT_EQ(job["result"]["best"].dump(), R"({"params":{"x":3},"score":-0.0})");
    // Both ends of the range are tried: 0, 1, 2, 3, 4, 5 and 6 make 7.
    EXPECT_EQ(job["result"]["evaluated"], 7);
}

TEST(AnalyticsBinaryTest, QueueViewOverHttp) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    testing::ServedFolder s(f, "VUO_WORKERS=3");
    ASSERT_TRUE(s.up()) << s.log();
    std::string admin = testing::sign_in(s.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    ASSERT_FALSE(admin.empty());
    // The token is a parameter so that the same call can be made as the admin and as the narrower
    // reader.
    auto post = [&](const std::string& command, const Json& body, const std::string& token) {
        return testing::http_call(s.port(), testing::HttpCall{"POST", "/api/v1/commands/" + command,
                                                              testing::with_token(token), body.dump()});
    };
    auto view = post("compute.queue", Json::object(), admin);
    ASSERT_EQ(view.status, 200) << view.body;
    // An empty queue still lists all five statuses with 0, and the age of the oldest queued job is
    // null, not 0. The 3 workers come from the VUO_WORKERS setting given to the server.
    EXPECT_EQ(Json::parse(view.body).dump(),
              R"({"by_kind":[],"counts":{"cancelled":0,"failed":0,"queued":0,"running":0,"succeeded":0},)"
              R"("oldest_queued_seconds":null,"workers":3})");

    // This token carries compute:read alone. It is enough for the queue view and the calculator,
    // while cancelling queued jobs answers 403.
    auto made = post("auth.create_token", {{"name", "reader"}, {"perms", {"compute:read"}}}, admin);
    ASSERT_EQ(made.status, 200) << made.body;
    std::string reader = Json::parse(made.body)["token"];
    EXPECT_EQ(post("compute.queue", Json::object(), reader).status, 200);
    auto calc = post("compute.evaluate_expression", {{"expression", "a / b"}, {"variables", {{"a", 1}, {"b", 2}}}}, reader);
    ASSERT_EQ(calc.status, 200) << calc.body;
    // Whole-number variables still divide as real numbers: 1 / 2 gives 0.5, not 0.
    EXPECT_EQ(Json::parse(calc.body).dump(), R"({"score":0.5})");
    auto cancel = post("compute.cancel_queued", Json::object(), reader);
    EXPECT_EQ(cancel.status, 403) << cancel.body;
}

}  // namespace
}  // namespace vuo
