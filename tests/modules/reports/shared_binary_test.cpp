// A report's public link through the real server on loopback, called without a token: which links open,
// that the data folder never holds the link's secret, and that the public page shows only what a reader
// cleared for nothing could see while the creator's own render shows more.
#include <gtest/gtest.h>

#include "kernel/accounts/secrets.h"
#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::ProcessResult;
using testing::ServedFolder;
using testing::shell_quote;

// Creates a document through the command line and returns its id. The body is quoted for the shell
// because it holds quotes and spaces. On failure the output is not parsed, and an empty id is
// returned.
std::string created(const BinaryFolder& f, const std::string& resource, const Json& body) {
    const ProcessResult r = f.local("--json create " + resource + " --json " + shell_quote(body.dump()));
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.exit == 0 ? Json::parse(r.out)["id"].get<std::string>() : "";
}

Json action(const BinaryFolder& f, const std::string& report, const std::string& name) {
    const ProcessResult r = f.local("--json action reports " + report + " " + name);
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.exit == 0 ? Json::parse(r.out) : Json();
}

struct Answer {
    std::string status;
    Json body;
};

// Sends the link's token in the request body and no credentials of any kind. curl adds a newline
// and the status code after the body, so one output carries both.
Answer open_link(const ServedFolder& served, const std::string& token) {
    const ProcessResult r = testing::run_shell("curl -s -w '\\n%{http_code}' -X POST " + served.url() +
                                               "/api/v1/commands/reports.public -d " +
                                               shell_quote(Json{{"token", token}}.dump()));
    // The last newline is the one curl added; earlier ones may belong to the body.
    const std::size_t cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {r.out, Json()};
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // comparison fails instead of the test being aborted.
    return {r.out.substr(cut + 1), Json::parse(r.out.substr(0, cut), nullptr, false)};
}

TEST(ReportSharedLinkBinaryTest, OnlyPublishedOpenReportsOpenAndTheirDataStaysBehind) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // Sensitivity 2 is what separates the two views: the creator may see this source, the public
    // page may not.
    const std::string source = created(f, "sources", Json{{"name", "Secret piers"}, {"sensitivity", 2}});
    const Json point = Json::parse(R"({"type":"FeatureCollection","features":[
        {"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[1,2]}}]})");
    ASSERT_EQ(f.local("--json run sources.add_features --set source=" + source + " --set features=" + shell_quote(point.dump())).exit, 0);

    const std::string open = created(f, "reports", Json{{"title", "Open"}});
    // One block that anyone may read next to one that needs clearance, so the same page shows both
    // outcomes.
    created(f, "report_pages", Json{{"report", open}, {"blocks", {{{"type", "heading"}, {"text", "Hello"}},
                                                                   {{"type", "map"}, {"source", source}}}}});
    const std::string secret = action(f, open, "share")["share_token"];
    // Four characters of prefix, "vuo_", and 64 after it. The search of the folder below skips
    // those four, so it would also find a secret stored without its prefix.
    ASSERT_EQ(secret.size(), 68u);
    // Shared but never published, so its link must stay closed.
    const std::string draft = created(f, "reports", Json{{"title", "Draft"}});
    const std::string draft_secret = action(f, draft, "share")["share_token"];
    // Published and shared, but its sensitivity of 1 alone keeps the link closed.
    const std::string restricted = created(f, "reports", Json{{"title", "Restricted"}, {"sensitivity", 1}});
    action(f, restricted, "publish");
    const std::string restricted_secret = action(f, restricted, "share")["share_token"];
    const std::string dropped = created(f, "reports", Json{{"title", "Dropped"}});
    action(f, dropped, "publish");
    // The secret is kept from before the link is withdrawn, to show that it stops working
    // afterwards.
    const std::string dropped_secret = action(f, dropped, "share")["share_token"];
    action(f, dropped, "unshare");
    // Published only after it was shared, and the secret handed out earlier must still open it.
    EXPECT_EQ(action(f, open, "publish")["status"], "published");

    // The folder holds only fingerprints.
    for (const std::string& s : {secret, draft_secret, restricted_secret, dropped_secret})
        EXPECT_EQ(f.sql("select count(*) from docs where data like '%" + s.substr(4) + "%'"), "0\n");
    // The hash covers the whole token, prefix included.
    EXPECT_EQ(f.sql("select json_extract(data, '$.share_token') from docs where id = '" + open + "'"), sha256_hex(secret) + "\n");

    ServedFolder served(f);
    ASSERT_TRUE(served.up()) << served.log();
    // Every refused token gets this same answer, so a caller cannot tell a draft or a withdrawn
    // link from one that never existed.
    const Json not_valid = Json::parse(R"({"error":{"code":"not_found","message":"this link is not valid"}})");
    // Besides the closed reports, this tries a shortened secret, a well-formed but unknown one,
    // and the stored fingerprint itself, which must not work as a token.
    for (const std::string& token : {secret.substr(0, 15), std::string("vuo_") + std::string(64, '0'), draft_secret,
                                     restricted_secret, dropped_secret, sha256_hex(secret)}) {
        const Answer a = open_link(served, token);
        EXPECT_EQ(a.status, "404") << token;
        EXPECT_EQ(a.body, not_valid) << token;
    }

    // Spaces and line breaks around a pasted token are ignored.
    const Answer shown = open_link(served, "  " + secret + " \n");
    ASSERT_EQ(shown.status, "200") << shown.body.dump();
    // Title and content are the only fields given out.
    EXPECT_EQ(shown.body.size(), 2u);
    EXPECT_EQ(shown.body["title"], "Open");
    const std::string page = shown.body["content"];
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(page.find("<h2>Hello</h2>"), std::string::npos);
    EXPECT_NE(page.find("Not available: "), std::string::npos);
    // The map is replaced by a note, not drawn empty.
    EXPECT_EQ(page.find("class=\"map\""), std::string::npos);
    // The creator, cleared for it, sees the map in their own render.
    const ProcessResult own = f.local("--json action reports " + open + " render");
    ASSERT_EQ(own.exit, 0) << own.err;
    EXPECT_NE(Json::parse(own.out)["content"].get<std::string>().find("class=\"map\""), std::string::npos);

    // A creator who is no longer active: the page is still shown, as on any shared link.
    f.sql("update docs set data = json_set(data, '$.status', 'disabled') where kind = 'users'");
    // The server has been running all along, so it must pick up the changed account from the
    // database for this request.
    const Answer orphan = open_link(served, secret);
    ASSERT_EQ(orphan.status, "200");
    const std::string orphan_page = orphan.body["content"];
    EXPECT_NE(orphan_page.find("<h2>Hello</h2>"), std::string::npos);
    EXPECT_NE(orphan_page.find("Not available: "), std::string::npos);
    // Losing the creator must not open up anything more: the map stays hidden, as before.
    EXPECT_EQ(orphan_page.find("class=\"map\""), std::string::npos);
}

}  // namespace
}  // namespace vuo
