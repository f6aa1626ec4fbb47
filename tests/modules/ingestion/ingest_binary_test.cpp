// The ingestion declarations through the real program: the command line's describe and the HTTP checks
// in front of the preview and of job queueing.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;

// These tests start the program on a fresh folder and check what a caller sees from outside: the
// exit code, the JSON it prints, and the HTTP status and message. Each test runs init on its own
// folder first, and the served one then starts the server over that folder and signs in to get the
// admin token that the later calls need. Refusals are checked from the outermost inwards: no
// sign-in, then a missing permission, then a bad job payload. The job rows are counted straight
// from the database around the bad payloads, so a request that was refused but still stored a job
// would show.
TEST(IngestBinaryTest, DescribeListsTheLoadArguments) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto r = f.local("--json describe ingest.file");
    ASSERT_EQ(r.exit, 0) << r.err;
    // Parsing with exceptions off turns bad output into a discarded value, so the test can fail
    // with the printed text instead of a parse exception.
    auto described = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(described.is_discarded()) << r.out;
    EXPECT_EQ(described["type"], "job_kind");
    EXPECT_EQ(described["title"], "Load a file");
    EXPECT_EQ(described["help"], "Reads a stored file and loads it into a source. Costs credits by file size.");
    std::vector<std::string> names;
    for (const auto& a : described["args"]) names.push_back(a["name"]);
    // The order matters as well as the names: the checks below pick arguments by position, where 6
    // is "mode" and 3 is "format".
    EXPECT_EQ(names, (std::vector<std::string>{"file", "source", "new_source", "format", "preset", "mapping", "mode",
                                               "delimiter", "skip_rows"}));
    EXPECT_EQ(described["args"][6]["default"], "append");
    EXPECT_TRUE(described["args"][3]["default"].is_null());
}

TEST(IngestBinaryTest, ServedChecksBeforeAnyRunner) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    testing::ServedFolder s(f, "VUO_WORKERS=0");
    ASSERT_TRUE(s.up()) << s.log();
    std::string admin = testing::sign_in(s.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    ASSERT_FALSE(admin.empty());
    // An empty token sends no header at all, which is how the anonymous call is made.
    auto post = [&](const std::string& name, const Json& args, const std::string& token) {
        return testing::http_call(s.port(), testing::HttpCall{"POST", "/api/v1/commands/" + name,
                                                              token.empty() ? std::vector<std::string>{}
                                                                            : testing::with_token(token),
                                                              args.dump()});
    };

    auto anonymous = post("ingest.preview", {{"file", "x"}}, "");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(testing::message_of(anonymous), "sign in first");
    auto made = post("auth.create_token", {{"name", "r"}, {"perms", {"sources:read"}}}, admin);
    ASSERT_EQ(made.status, 200) << made.body;
    std::string reader = Json::parse(made.body).value("token", "");
    ASSERT_FALSE(reader.empty()) << made.body;
    // This token is valid but holds just sources:read, so the answer must be 403 for the missing
    // permission and not 401.
    auto refused = post("ingest.preview", {{"file", "x"}}, reader);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(testing::message_of(refused), "you are not allowed to do this (ingestion:read)");

    auto jobs = [&] { return f.sql("select count(*) from docs where kind='jobs'"); };
    std::string before = jobs();
    auto no_url = post("jobs.enqueue", {{"kind", "ingest.url"}, {"payload", Json::object()}}, admin);
    EXPECT_EQ(no_url.status, 400);
    EXPECT_EQ(testing::message_of(no_url), "job ingest.url: \"url\" is required");
    // The payload is not empty here: a field that is present must not hide the required one that
    // is absent.
    auto no_file = post("jobs.enqueue", {{"kind", "ingest.file"}, {"payload", {{"format", "csv"}}}}, admin);
    EXPECT_EQ(no_file.status, 400);
    EXPECT_EQ(testing::message_of(no_file), "job ingest.file: \"file\" is required");
    EXPECT_EQ(jobs(), before);

    auto counts = post("jobs.counts", Json::object(), admin);
    ASSERT_EQ(counts.status, 200);
    // Both enqueue calls above were refused, so neither group can owe its place here to a job this
    // test queued.
    auto groups = Json::parse(counts.body)["groups"];
    EXPECT_TRUE(groups.contains("ingestion"));
    EXPECT_TRUE(groups.contains("analytics"));
}

}  // namespace
}  // namespace vuo
