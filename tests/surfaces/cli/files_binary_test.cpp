// Stored files through the real program and the real server on one data folder: uploads, downloads,
// download links kept only as digests, deletions that never lose bytes, and the data directory.
#include <gtest/gtest.h>

#include <regex>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::HttpCall;
using testing::message_of;
using testing::read_file;
using testing::run_shell;
using testing::ServedFolder;
using testing::shell_quote;

// sha256sum prints 64 hex digits before the file name. Using an outside tool keeps the expected
// digest independent of the program's own hashing.
std::string sha256_of_file(const std::filesystem::path& p) {
    return run_shell("sha256sum " + shell_quote(p.string())).out.substr(0, 64);
}

std::string sha256_of_text(const std::string& text) {
    // printf %s adds no newline; a trailing one would become part of the hashed text and change
    // the digest.
    return run_shell("printf %s " + shell_quote(text) + " | sha256sum").out.substr(0, 64);
}

// Names in a folder that contain `part`.
std::vector<std::string> entries_with(const std::filesystem::path& dir, const std::string& part) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception. Only the last part of each path is compared, so a match in a parent folder's name
    // does not count.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().string());
    return out;
}

// Gives each test a fresh data folder that the program and a running server use together, so what
// one stores the other can serve or delete. The server is declared after the folder and is
// therefore destroyed first, while the folder still exists.
class CliFilesBinaryTest : public ::testing::Test {
protected:
    BinaryFolder f;
    std::unique_ptr<ServedFolder> s;
    std::string token;
    std::filesystem::path scan;
    std::string bytes;

    void SetUp() override {
        // Initialising comes before the server starts and before the sign-in, which needs an
        // administrator to exist. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_EQ(f.vuo("--data data init").exit, 0);
        s = std::make_unique<ServedFolder>(f, "VUO_WORKERS=0");
        ASSERT_TRUE(s->up()) << s->log();
        token = testing::sign_in(s->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
        ASSERT_FALSE(token.empty());
        scan = f.dir / "scan.raw";
        // Random bytes include zeros and line ends, which would expose a step that treats the
        // content as text.
        ASSERT_EQ(run_shell("head -c 5000000 /dev/urandom > " + shell_quote(scan.string())).exit, 0);
        bytes = read_file(scan);
    }
    // Blobs are spread over folders named after the first two characters of the id: "ab12" would
    // be at blobs/ab/ab12.
    std::filesystem::path blob(const std::string& id) const { return f.data / "blobs" / id.substr(0, 2) / id; }
    testing::HttpResult download(const std::string& id, std::vector<std::string> headers = {}) const {
        // The session is added to whatever headers the caller passes, so a request without a
        // sign-in has to call http_get directly.
        if (!token.empty()) headers.push_back("authorization: Bearer " + token);
        return testing::http_get(s->port(), "/api/v1/files/" + id + "/download", headers);
    }
    void expect_stored_scan(const Json& doc) const {
        EXPECT_EQ(doc["size"], 5000000);
        EXPECT_EQ(doc["sha256"], sha256_of_file(scan));
        EXPECT_EQ(doc["mime"], "application/octet-stream");
        EXPECT_EQ(doc["origin"], "upload");
        std::string id = doc["id"];
        // cmp checks the stored blob itself, byte by byte, so a correct digest in the document is
        // not enough.
        EXPECT_EQ(run_shell("cmp " + shell_quote(blob(id).string()) + " " + shell_quote(scan.string())).exit, 0);
        // A finished upload must leave no partial file behind in the temporary folder.
        EXPECT_TRUE(entries_with(f.data / "tmp", ".part").empty());
    }
};

TEST_F(CliFilesBinaryTest, UploadsByProgramAndServerKeepEveryByte) {
    auto local = f.local("--json upload scan.raw");
    ASSERT_EQ(local.exit, 0) << local.err;
    expect_stored_scan(Json::parse(local.out));

    auto put = testing::http_call(s->port(), HttpCall{"PUT", "/api/v1/files/upload?name=scan.raw",
                                                      testing::with_token(token), bytes, 60000});
    ASSERT_TRUE(put.status == 200 || put.status == 201) << put.status << put.body;
    Json doc = Json::parse(put.body);
    expect_stored_scan(doc);
    std::string id = doc["id"];

    auto whole = download(id);
    EXPECT_EQ(whole.status, 200);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of five million bytes.
    EXPECT_TRUE(whole.body == bytes) << "the download differs from the upload";
    // Both ends of an HTTP range are inclusive, so 100-199 is 100 bytes and matches substr(100,
    // 100).
    auto range = download(id, {"range: bytes=100-199"});
    EXPECT_EQ(range.status, 206);
    EXPECT_TRUE(range.body == bytes.substr(100, 100));
    auto anonymous = testing::http_get(s->port(), "/api/v1/files/" + id + "/download");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(message_of(anonymous), "sign in first");
}

TEST_F(CliFilesBinaryTest, DownloadLinksAreKeptAsDigests) {
    std::string id = Json::parse(f.local("--json upload scan.raw").out)["id"];
    auto link = f.local("--json run files.link --set id=" + id);
    ASSERT_EQ(link.exit, 0) << link.err;
    Json answer = Json::parse(link.out);
    EXPECT_EQ(answer["expires_in"], 300);
    std::string path = answer["path"];
    ASSERT_EQ(path.rfind("/dl/", 0), 0u) << path;
    // Skips the four characters of "/dl/"; what remains is the ticket, with its "vuo_" prefix.
    std::string ticket = path.substr(4);
    EXPECT_TRUE(std::regex_match(ticket, std::regex("^vuo_[0-9a-f]{64}$"))) << ticket;
    std::string digest = sha256_of_text(ticket);
    // The digest covers the whole ticket, prefix included. Comparing the full output also proves
    // that exactly one link is stored, since a second row would add a line.
    EXPECT_EQ(f.sql("select key from kv where key like 'dl:%'"), "dl:" + digest + "\n");
    // Searches keys and values alike, so the ticket must not appear in plain form anywhere in the
    // table.
    EXPECT_EQ(f.sql("select count(*) from kv where instr(key, '" + ticket + "') > 0 or instr(value, '" + ticket + "') > 0"),
              "0\n");

    auto by_ticket = testing::http_get(s->port(), path);
    EXPECT_EQ(by_ticket.status, 200);
    EXPECT_TRUE(by_ticket.body == bytes);
    // The stored digest cannot be used in place of the ticket: whoever reads the table does not
    // get a working link from it.
    auto by_digest = testing::http_get(s->port(), "/dl/" + digest);
    EXPECT_EQ(by_digest.status, 404);
    EXPECT_EQ(message_of(by_digest), "this download link has expired");

    // Lifetimes are brought into the range 10 to 3600 seconds instead of being refused: 5 and 0
    // become 10, and 86400 becomes 3600. Without ttl_secs the answer above was 300.
    for (const auto& [ttl, lifetime] : std::vector<std::pair<std::string, int>>{{"5", 10}, {"0", 10}, {"86400", 3600}}) {
        auto r = f.local("--json run files.link --set id=" + id + " --set ttl_secs=" + ttl);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(Json::parse(r.out)["expires_in"], lifetime) << ttl;
    }
}

TEST_F(CliFilesBinaryTest, DeletionsRemoveBytesOnlyWithTheirRow) {
    std::string id = Json::parse(f.local("--json upload scan.raw").out)["id"];
    std::string sha = sha256_of_file(scan);
    const std::string row = "select count(*) from docs where id = '" + id + "'";

    // The trigger makes the database refuse to delete a files row. It lives in the database, so it
    // stops the program and the server alike.
    f.sql("CREATE TRIGGER keep BEFORE DELETE ON docs WHEN old.kind = 'files' BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto kept = f.local("delete files " + id + " --yes");
    EXPECT_EQ(kept.exit, 1);
    // The trigger's own text, "kept", is replaced by a general message, here and in the server's
    // answer.
    EXPECT_NE(kept.err.find("Error: internal error\n"), std::string::npos) << kept.err;
    auto refused = testing::http_call(s->port(), HttpCall{"DELETE", "/api/v1/files/" + id, testing::with_token(token)});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(message_of(refused), "internal error");
    EXPECT_EQ(f.sql(row), "1\n");
    // After two failed deletions the bytes must still be under their original name and unchanged,
    // with no entry left under a ".deleting" name. Otherwise the surviving row would point at a
    // file that cannot be downloaded.
    EXPECT_EQ(sha256_of_file(blob(id)), sha);
    EXPECT_TRUE(entries_with(f.data / "blobs", ".deleting").empty());
    EXPECT_TRUE(download(id).body == bytes);

    f.sql("DROP TRIGGER keep");
    auto gone = f.local("delete files " + id + " --yes");
    EXPECT_EQ(gone.exit, 0) << gone.err;
    EXPECT_EQ(f.sql(row), "0\n");
    // Looks for names that contain the id, so a leftover with something added to the name would be
    // found as well.
    EXPECT_TRUE(entries_with(blob(id).parent_path(), id).empty());

    // Over HTTP, and for a file whose bytes were already removed by hand.
    for (bool by_hand : {false, true}) {
        std::string other = Json::parse(f.local("--json upload scan.raw").out)["id"];
        // With the blob already gone, the deletion must still succeed and remove the row;
        // otherwise such a document could not be got rid of.
        if (by_hand) std::filesystem::remove(blob(other));
        auto r = testing::http_call(s->port(), HttpCall{"DELETE", "/api/v1/files/" + other, testing::with_token(token)});
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(Json::parse(r.body)["deleted"], true);
        EXPECT_EQ(f.sql("select count(*) from docs where id = '" + other + "'"), "0\n");
        EXPECT_TRUE(entries_with(blob(other).parent_path(), other).empty());
    }
}

TEST_F(CliFilesBinaryTest, TheDirectoryCountsEveryTab) {
    const std::vector<Json> files = {
        {{"name", "u"}, {"origin", "upload"}}, {{"name", "d"}, {"origin", "download"}}, {{"name", "none"}},
        {{"name", "e"}, {"origin", "export"}}, {{"name", "m"}, {"origin", "marketplace"}},
        {{"name", "b"}, {"origin", "backup"}},  {{"name", "s"}, {"origin", "upload"}, {"shared", true}},
    };
    int n = 0;
    // The rows are written straight into the database to get origins that an upload does not
    // produce. Organization and creator are copied from a user row, and LIMIT 1 makes it one
    // insert per file, with ids file-1 to file-7. The JSON sits inside single quotes, so these
    // values must not contain one.
    for (const Json& data : files)
        f.sql("INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) SELECT 'file-" +
              std::to_string(++n) + "', 'files', org, json('" + data.dump() +
              "'), '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', id FROM docs WHERE kind = 'users' LIMIT 1");
    auto first = f.local("--json run files.directory");
    ASSERT_EQ(first.exit, 0) << first.err;
    Json answer = Json::parse(first.out);
    // Called without arguments, the command picks the uploaded tab and a limit of 25, and total
    // counts that tab alone.
    EXPECT_EQ(answer["tab"], "uploaded");
    EXPECT_EQ(answer["limit"], 25);
    EXPECT_EQ(answer["offset"], 0);
    EXPECT_EQ(answer["total"], 4);
    // The counts add up to 8 for 7 files because tabs may overlap; they cover the other tabs too,
    // whichever one is selected.
    EXPECT_EQ(answer["counts"], (Json{{"uploaded", 4}, {"shared", 2}, {"generated", 1}, {"exports", 1}}));
    EXPECT_EQ(Json::parse(f.local("--json run files.directory --set tab=all").out)["total"], 7);
    // A limit that is too large is lowered to 100, while the fraction further down is refused as a
    // mistake.
    EXPECT_EQ(Json::parse(f.local("--json run files.directory --set limit=1000").out)["limit"], 100);
    // An offset beyond the end is not an error: the items are empty and the total stays 4.
    auto past = Json::parse(f.local("--json run files.directory --set offset=100").out);
    EXPECT_EQ(past["items"], Json::array());
    EXPECT_EQ(past["total"], 4);

    // Tab names are matched by exact case, and the message lists the accepted ones.
    auto upper = f.local("run files.directory --set tab=Uploaded");
    EXPECT_EQ(upper.exit, 2);
    EXPECT_EQ(upper.err, "Error: command files.directory: \"tab\": must be one of: uploaded, shared, generated, exports, "
                         "all\n");
    auto fraction = f.local("run files.directory --set limit=2.5");
    EXPECT_EQ(fraction.exit, 2);
    EXPECT_NE(fraction.err.find("must be a whole number"), std::string::npos) << fraction.err;
    // Over HTTP the same command gives the same answer.
    auto served = testing::http_call(s->port(), HttpCall{"POST", "/api/v1/commands/files.directory",
                                                         testing::with_token(token), std::string("{}")});
    ASSERT_EQ(served.status, 200) << served.body;
    // Compares the whole answer with the program's first one, which holds because nothing has
    // changed the files in between.
    EXPECT_EQ(Json::parse(served.body), answer);
}

}  // namespace
}  // namespace vuo
