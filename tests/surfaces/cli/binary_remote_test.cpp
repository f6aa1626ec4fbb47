// The real vuo program against a real `vuo serve` on loopback, and against a tiny responder for the answers a
// real server never gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/cli/loopback_server.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::line_starting;
using testing::read_file;
using testing::run_shell;
using testing::ServedFolder;
using testing::shell_quote;

// Drives the real vuo program through a shell and checks its exit status, its output and what it
// leaves on disk. The fixture initialises a data folder, then starts a server on it, so the same
// command can run remotely with f.vuo and directly on the folder with f.local, and the two answers
// can be compared. f.sql looks at the database underneath both. A login writes the sign-in file
// below f.cfg, and later f.vuo calls depend on that file for their address and token. The last
// test has no vuo server: a small responder sends canned answers, so it passes --url and --token
// itself.
unsigned saved_file_mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Everything after the first line: whoami's other lines, which do not depend on the connection.
std::string after_first_line(const std::string& text) { return text.substr(text.find('\n') + 1); }

// The member order matters: server is declared after f, so it is destroyed first. ServedFolder
// keeps a reference to f and must stop its process before f removes the folder.
class CliServeTest : public ::testing::Test {
protected:
    BinaryFolder f;
    std::unique_ptr<ServedFolder> server;

    // The folder is initialised before the server opens it. A failed ASSERT here keeps the test
    // body from running, and the server's log is shown when it never answered its health check.
    void SetUp() override {
        ASSERT_EQ(f.vuo("--data data init").exit, 0);
        server = std::make_unique<ServedFolder>(f);
        ASSERT_TRUE(server->up()) << server->log();
    }

    // f.env() sets XDG_CONFIG_HOME to f.cfg, so this is the program's own sign-in path, away from
    // the caller's real one.
    std::filesystem::path saved_file() const { return f.cfg / "vuo" / "config.json"; }

    // login with the password piped in, under the given umask.
    testing::ProcessResult login(const std::string& url, const std::string& password, const std::string& umask = "022") {
        // The umask is set in the same shell, so the program inherits it. The settings stand after
        // the pipe because they are meant for vuo, not for printf. Only the folder and the
        // password are quoted here; url and umask go in as plain shell text.
        return run_shell("cd " + shell_quote(f.dir.string()) + " && umask " + umask + " && printf '%s\\n' " +
                         shell_quote(password) + " | " + f.env() + " " + ::vuo::testing::vuo_binary() + " --url " + url +
                         " login --email " + testing::kBinaryAdminEmail + " --password-stdin");
    }
    // Asks the program itself, on the local folder, whether it knows the name. Tests use this to
    // skip or leave out checks for commands that the build does not have.
    bool registered(const std::string& command) { return f.local("describe " + command).exit == 0; }
};

TEST_F(CliServeTest, LoginSavesAPrivateFileAndEveryCommandRunsRemotelyAlike) {
    if (!registered("auth.login")) GTEST_SKIP() << "sign-in is not registered in this build yet";
    // An earlier file that anyone could read, and a umask that would leave a new one open.
    std::filesystem::create_directories(saved_file().parent_path());
    // The temporary stream closes at the end of this statement, so the file exists with its
    // content before chmod changes its mode.
    std::ofstream(saved_file()) << "{}";
    ::chmod(saved_file().c_str(), 0644);
    // Umask 000 removes no permission bits, so a private file can only come from the program
    // setting the mode itself.
    auto in = login(server->url(), testing::kBinaryAdminPassword, "000");
    ASSERT_EQ(in.exit, 0) << in.err;
    EXPECT_EQ(in.out, "Signed in to " + server->url() + " as " + testing::kBinaryAdminEmail +
                          ". The sign-in is saved in " + saved_file().string() + ".\n");
    // Tokens begin with "vuo_", so this shows that the token is not printed. The temporary
    // folder's prefix "vuo-bin-" has a hyphen and does not match.
    EXPECT_EQ(in.out.find("vuo_"), std::string::npos);
    EXPECT_EQ(in.err, "");
    EXPECT_EQ(saved_file_mode(saved_file()), 0600u);
    // The whole file is matched, so an additional key or another key order fails too. The dots of
    // the address are escaped, since a bare dot in a regex would match any character.
    std::string saved = read_file(saved_file());
    EXPECT_TRUE(std::regex_match(saved, std::regex("\\{\n  \"token\": \"vuo_[^\"]+\",\n  \"url\": \"" +
                                                   std::regex_replace(server->url(), std::regex("[.]"), "\\.") +
                                                   "\"\n\\}\n?")))
        << saved;
    // Kept in memory because logout removes it from the file, and the check after logout needs the
    // old value.
    std::string token = Json::parse(saved)["token"];

    // The same answers, in the same words, as on the data folder itself. Roles are listed by name: every
    // open writes the built-in roles again, so the one-shot run reorders their updated_at ties.
    auto user_id = f.sql("SELECT id FROM docs WHERE kind = 'users' LIMIT 1");
    // sqlite3 ends the row with a newline, which must go before the id becomes part of a command
    // line. pop_back needs a non-empty string, so this relies on init having created a user.
    user_id.pop_back();
    for (const std::string& args : std::vector<std::string>{"list users", "list roles --columns name,clearance --sort name", "get users " + user_id,
                                   "describe roles", "describe auth.login", "resources", "search zzzz",
                                   "list users --json", "list users --all --columns email,name"}) {
        // Without --local the saved sign-in sends this run to the server; the next one opens the
        // data folder directly. Equal output means that the route taken does not show.
        auto remote = f.vuo(args);
        auto local = f.local(args);
        EXPECT_EQ(remote.exit, 0) << args << remote.err;
        EXPECT_EQ(remote.out, local.out) << args;
    }
    if (registered("jobs")) {
        EXPECT_EQ(f.vuo("jobs --status failed").out, f.local("jobs --status failed").out);
    }
    if (registered("auth.whoami")) {
        auto me = f.vuo("whoami");
        ASSERT_EQ(me.exit, 0) << me.err;
        EXPECT_EQ(line_starting(me.out, "Mode:"), "Mode:         remote, connected to " + server->url());
        EXPECT_EQ(after_first_line(me.out), after_first_line(f.local("whoami").out));
    }
    // --json makes the answer parseable, so the new id can be taken from it and used by the get,
    // update and delete below.
    auto created = f.vuo("create roles --set name=remote-role --set perms=jobs:read --json");
    ASSERT_EQ(created.exit, 0) << created.err;
    std::string role = Json::parse(created.out)["id"];
    EXPECT_EQ(f.vuo("get roles " + role).out, f.local("get roles " + role).out);
    EXPECT_EQ(f.vuo("update roles " + role + " --set description=changed").exit, 0);
    // Reads the row straight from the database, so the check does not rely on the server's own
    // account of the update.
    EXPECT_EQ(f.sql("SELECT json_extract(data, '$.description') FROM docs WHERE id = '" + role + "'"), "changed\n");
    EXPECT_EQ(f.vuo("delete roles " + role + " --yes").out, "Deleted roles " + role + ".\n");

    // The same refusals with the same exit statuses.
    for (const std::string& args : std::vector<std::string>{"get users nosuch", "get roles nosuch", "create nope --set a=1", "list roles --filter bad",
                                   "create roles --set clearance=5.0"}) {
        auto remote = f.vuo(args);
        auto local = f.local(args);
        EXPECT_EQ(remote.exit, local.exit) << args;
        EXPECT_EQ(remote.err, local.err) << args;
        // Without this line, a command that wrongly succeeded both ways would still pass the two
        // comparisons above.
        EXPECT_NE(remote.exit, 0) << args;
    }
    EXPECT_EQ(f.vuo("get users nosuch").exit, 4);
    // The options on the command line take precedence over the saved token, which is still valid
    // at this point. A rejected token gives status 3, unlike the 4 for a missing record.
    auto bad = f.vuo("--url " + server->url() + " --token vuo_bad list users");
    EXPECT_EQ(bad.exit, 3);
    EXPECT_EQ(bad.err, "Error: invalid or expired token\n");

    // The saved token goes to its own server only, however its address is written.
    testing::LoopbackServer other([](const testing::SeenRequest&) { return testing::json_answer(200, "{}"); });
    // The responder would answer 200 to anything, so a refusal with status 2 must come from the
    // program itself. The connection count of 0 below shows that it did not even open a socket.
    auto elsewhere = f.vuo("--url " + other.url() + " list users");
    EXPECT_EQ(elsewhere.exit, 2);
    EXPECT_EQ(elsewhere.err, "Error: a server address was given but no token. Run `vuo login --url <address>` "
                             "first, or pass --token.\n");
    EXPECT_EQ(other.connections(), 0);
    // The trailing slash makes the text differ from the saved address, yet it names the same
    // server, so the saved token must still be used.
    EXPECT_EQ(f.vuo("--url " + server->url() + "/ list users").exit, 0);
    // Proxy settings of the environment are never used.
    std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    // Nothing listens on the proxy's port, so the command could not succeed if it went through any
    // of these settings.
    auto proxied = f.vuo("list users", "http_proxy=" + dead + " HTTPS_PROXY=" + dead + " ALL_PROXY=" + dead);
    EXPECT_EQ(proxied.exit, 0) << proxied.err;

    auto out = f.vuo("logout");
    EXPECT_EQ(out.exit, 0);
    EXPECT_EQ(out.out, "Signed out. The saved token was forgotten.\n");
    // Logout keeps the address and clears only the token, so the file stays valid JSON.
    EXPECT_EQ(Json::parse(read_file(saved_file()))["url"], server->url());
    EXPECT_TRUE(Json::parse(read_file(saved_file()))["token"].is_null());
    if (registered("auth.logout")) {
        // curl presents the old token directly, since the program no longer has it. Status 401
        // shows that logout ended the sign-in on the server as well as in the file.
        auto old = run_shell("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer " + token +
                             "' " + server->url() + "/api/v1/commands/auth.whoami");
        EXPECT_EQ(old.out, "401");
    }
    EXPECT_EQ(f.vuo("logout").out, "You are not signed in; nothing was saved.\n");
}

TEST_F(CliServeTest, RefusalsBeforeAnythingIsSent) {
    // f.env() unsets VUO_PASSWORD and the command lacks --password-stdin, so neither accepted
    // source of a password is present.
    auto no_password = f.vuo("--url " + server->url() + " login --email " + testing::kBinaryAdminEmail);
    EXPECT_EQ(no_password.exit, 2);
    EXPECT_EQ(no_password.err, "Error: no password was given. Pipe it in with --password-stdin, or set VUO_PASSWORD. "
                               "It is never taken from an argument.\n");

    std::filesystem::create_directories(saved_file().parent_path());
    // A lone x is not JSON. The remote command must stop with status 2 and name the file, while
    // the --local run further down must work with the damaged file still in place.
    std::ofstream(saved_file()) << "x";
    auto damaged = f.vuo("list users");
    EXPECT_EQ(damaged.exit, 2);
    EXPECT_EQ(damaged.err, "Error: the saved sign-in at " + saved_file().string() +
                               " is damaged. Delete that file and run `vuo login` again.\n");
    EXPECT_EQ(f.local("list users").exit, 0);

    for (const std::string args : {"mcp", "mcp --read-only"}) {
        auto mcp = f.local(args);
        EXPECT_EQ(mcp.exit, 1) << args;
        EXPECT_EQ(mcp.err, "Error: could not start the MCP server: standard input ended before initialize\n");
    }
}

TEST_F(CliServeTest, AOneShotLocalCommandLeavesTheServersRunningJobAlone) {
    if (!registered("jobs")) GTEST_SKIP() << "the jobs resource is not declared in this build yet";
    // The server owns the folder; a job it runs is "running" with its attempts and message.
    f.sql("INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) SELECT 'job-running-1', 'jobs', "
          "org, json_object('kind', 'cli.long', 'title', 'Long', 'status', 'running', 'progress', 0.5, 'message', "
          "'half way', 'payload', json_object(), 'attempts', 1, 'run_after', NULL, 'token', NULL), "
          "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', id FROM docs WHERE kind = 'users' LIMIT 1");
    // Joins four values into one line for comparison. In SQLite, || with a NULL gives NULL, so a
    // lost field would empty the whole line instead of passing unnoticed.
    const std::string look = "SELECT json_extract(data, '$.status') || '|' || json_extract(data, '$.attempts') || '|' "
                             "|| json_extract(data, '$.message') || '|' || updated_at FROM docs WHERE id = "
                             "'job-running-1'";
    std::string before = f.sql(look);
    EXPECT_EQ(before, "running|1|half way|2026-01-01T00:00:00.000Z\n");
    auto listed = f.local("list jobs");
    ASSERT_EQ(listed.exit, 0) << listed.err;
    // Only the first eight characters of the id are looked for, so the check also holds when the
    // listing shortens ids.
    EXPECT_NE(listed.out.find("job-runn"), std::string::npos) << listed.out;
    EXPECT_EQ(f.sql(look), before);
}

TEST_F(CliServeTest, AGibibyteUploadStreamsAndKeepsItsDigest) {
    // Probes for the route with no token and no file. A 404, 405 or 200 is taken to mean that
    // there is no upload route; other statuses let the test go on.
    auto route = run_shell("curl -s -o /dev/null -w '%{http_code}' -X PUT " + server->url() +
                           "/api/v1/files/upload?name=x");
    if (route.out == "404" || route.out == "405" || route.out == "200")
        GTEST_SKIP() << "the server has no upload route in this build yet (" << route.out << ")";
    if (!registered("auth.login")) GTEST_SKIP() << "sign-in is not registered in this build yet";
    ASSERT_EQ(login(server->url(), testing::kBinaryAdminPassword).exit, 0);
    auto big = f.dir / "big.bin";
    ASSERT_EQ(run_shell("head -c 1073741824 /dev/urandom > " + shell_quote(big.string())).exit, 0);
    // The relative name works because f.vuo changes into f.dir, where the file was just written.
    auto up = f.vuo("upload big.bin --json");
    ASSERT_EQ(up.exit, 0) << up.err;
    Json stored = Json::parse(up.out);
    EXPECT_EQ(stored["size"], 1073741824);
    // sha256sum prints 64 hexadecimal digits followed by the file name, so only the first 64
    // characters are compared.
    EXPECT_EQ(stored["sha256"], run_shell("sha256sum " + shell_quote(big.string())).out.substr(0, 64));
    std::filesystem::remove(big);
}

TEST(CliBinaryTransportTest, PathsHeadersAndAnswersNoServerGives) {
    testing::LoopbackServer responder([](const testing::SeenRequest& r) -> testing::CannedAnswer {
        // The id "a b/c" has to arrive as one path segment: the space as %20 and the slash as %2F.
        // A bare slash would split it in two.
        if (r.target == "/zuzor/api/v1/users/a%20b%2Fc") return testing::json_answer(200, R"({"id": "a b/c"})");
        if (r.target == "/api/v1/users/moved") {
            auto a = testing::json_answer(301, "");
            // The target lacks the /zuzor prefix, so a client that followed it would reach the
            // fallback answer below and report unreadable content instead of status 301.
            a.headers = {"Location: /api/v1/users/a%20b%2Fc"};
            return a;
        }
        if (r.target == "/api/v1/users/gateway") {
            auto a = testing::json_answer(502, "<html>Bad gateway</html>");
            a.content_type = "text/html";
            return a;
        }
        return testing::json_answer(200, "<html>not json</html>");
    });
    BinaryFolder f;
    // The address has a path and a trailing slash. The path must be kept and the slash must not be
    // doubled in the request.
    auto got = f.vuo("--url " + responder.url() + "/zuzor/ --token t get users 'a b/c'");
    EXPECT_EQ(got.exit, 0) << got.err;
    auto seen = responder.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/zuzor/api/v1/users/a%20b%2Fc");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer t");
    EXPECT_EQ(seen[0].headers["user-agent"], "vuo-space-client/0.2.0");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"moved", "Error: the server answered with status 301\n"},
        {"gateway", "Error: the server answered with status 502\n"},
        {"garbled", "Error: the server gave an answer this program cannot read\n"},
    };
    for (const auto& [id, message] : cases) {
        auto r = f.vuo("--url " + responder.url() + " --token t get users " + id);
        EXPECT_EQ(r.exit, 1) << id;
        EXPECT_EQ(r.err, message) << id;
    }
    // One request from the first get and one for each of the three cases make 4; following the
    // redirect would make 5.
    EXPECT_EQ(responder.requests().size(), 4u);  // the redirect was not followed

    auto scheme = f.vuo("--url localhost:8787 --token t list users");
    EXPECT_EQ(scheme.exit, 2);
    EXPECT_EQ(scheme.err, "Error: the server address must start with http:// or https://\n");
    // The single quotes keep the shell from treating the bracket as a pattern. The IPv6 bracket is
    // left open, so the address cannot be parsed and the command ends with status 2.
    auto bracket = f.vuo("--url 'http://[::1' --token t list users");
    EXPECT_EQ(bracket.exit, 2);
    EXPECT_EQ(bracket.err, "Error: the server address is not valid; it should look like http://localhost:8787\n");
    // This address is well formed but nobody listens there, so the failure comes from connecting
    // and gives status 1, not the 2 of a malformed address.
    std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    auto nobody = f.vuo("--url " + dead + " --token t list users");
    EXPECT_EQ(nobody.exit, 1);
    EXPECT_EQ(nobody.err, "Error: cannot reach the Vuo Zurur server at " + dead + ". Is it running?\n");
}

}  // namespace
}  // namespace vuo
