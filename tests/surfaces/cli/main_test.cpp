/*
 * Runs the command-line program through run_in_process and checks its exit status, output and
 * error text. Many cases point `--url` at a LoopbackServer whose handler, by_path, picks a canned
 * answer by request target, so the printed text can be traced back to the server's JSON. Others
 * expect a refusal before a request is sent. Saved sign-ins and local data live in a temporary
 * Folder, which a run finds through its environment table or `--data`.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "kernel/testkit/testkit.h"
#include "surfaces/cli/account.h"
#include "tests/surfaces/cli/cli_fixture.h"
#include "tests/surfaces/cli/loopback_server.h"

namespace vuo {
namespace {

using testing::CannedAnswer;
using testing::CliRun;
using testing::EnvTable;
using testing::LoopbackServer;
using testing::run_in_process;
using testing::SeenRequest;

// Temporary directory tied to a scope: the destructor deletes it with its contents, also when an
// ASSERT leaves the test early.
struct Folder {
    std::filesystem::path path = make_temp_folder("vuo-main-");
    ~Folder() { std::filesystem::remove_all(path); }
};

// Answers each path with a canned error or document, like the server's document routes would.
CannedAnswer by_path(const SeenRequest& r) {
    // Built once and then only read, so the threads of two servers can share it. Keys are compared
    // with the whole request target, so a query string or a doubled slash falls through to the 404
    // below.
    static const std::map<std::string, std::pair<int, std::string>> answers = {
        {"/api/v1/users/gone", {404, R"({"error": {"code": "not_found", "message": "user not found"}})"}},
        {"/api/v1/users/nobody", {401, R"({"error": {"code": "unauthorized", "message": "invalid or expired token"}})"}},
        {"/api/v1/users/secret", {403, R"j({"error": {"code": "forbidden", "message": "you are not allowed to do this (users:read)"}})j"}},
        {"/api/v1/users/bad", {400, R"({"error": {"code": "invalid", "message": "bad id"}})"}},
        {"/api/v1/users/taken", {409, R"({"error": {"code": "conflict", "message": "taken"}})"}},
        {"/api/v1/users/broke", {500, R"({"error": {"code": "internal", "message": "internal error\nsecond line"}})"}},
        {"/api/v1/users/poor", {402, R"({"error": {"code": "quota", "message": "not enough credits"}})"}},
        {"/api/v1/users/u1", {200, R"({"id": "u1", "name": "Ada", "email": "ada@example.test"})"}},
        {"/api/v1/commands/auth.whoami",
         {200, R"({"user": {"name": "Ada", "email": "ada@example.test", "roles": ["superadmin", "editor"]},
                   "organization": null, "superadmin": true})"}},
    };
    auto it = answers.find(r.target);
    if (it == answers.end()) return testing::json_answer(404, R"({"error": {"code": "not_found", "message": "no route"}})");
    return testing::json_answer(it->second.first, it->second.second);
}

TEST(CliMainTest, ExitStatusFollowsTheErrorKind) {
    LoopbackServer server(by_path);
    // Server status 404 gives exit status 4, 401 and 403 give 3, 400 gives 2, and 402, 409 and 500
    // all give 1. In the `broke` answer the JSON escape \n decodes to a real newline, which must
    // print as a space to keep the error on one line.
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"u1", 0, ""},
        {"gone", 4, "Error: user not found\n"},
        {"nobody", 3, "Error: invalid or expired token\n"},
        {"secret", 3, "Error: you are not allowed to do this (users:read)\n"},
        {"bad", 2, "Error: bad id\n"},
        {"taken", 1, "Error: taken\n"},
        {"poor", 1, "Error: not enough credits\n"},
        {"broke", 1, "Error: internal error second line\n"},
    };
    for (const auto& [id, status, err] : cases) {
        auto r = run_in_process({"--url", server.url(), "--token", "t", "get", "users", id});
        EXPECT_EQ(r.status, status) << id;
        EXPECT_EQ(r.err, err) << id;
        // Values start two spaces after the longest name: `email` has 5 letters, so `id` is
        // followed by 5 spaces and `name` by 3.
        if (status == 0) EXPECT_EQ(r.out, "id     u1\nemail  ada@example.test\nname   Ada\n");
    }
}

TEST(CliMainTest, EntryRefusalsBeforeAnyWork) {
    // Byte 0xFF never occurs in UTF-8. The escape ends where it should because the r after it is
    // not a hex digit.
    auto not_utf8 = run_in_process({"list", "us\xffrs"});
    EXPECT_EQ(not_utf8.status, 2);
    EXPECT_EQ(not_utf8.err, "Error: an argument is not valid UTF-8 text\n");

    // The MCP server reads the process's own standard input: here an empty one.
    Folder dir;
    // Keeps a duplicate of descriptor 0 so the real standard input can be put back. The swap
    // affects the whole process, so it lasts only for the two runs.
    int saved_in = ::dup(STDIN_FILENO);
    int empty_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(empty_in, STDIN_FILENO);
    const EnvTable admin = {{"VUO_ADMIN_EMAIL", "admin@example.test"}, {"VUO_ADMIN_PASSWORD", "admin-pass-123"},
                            {"VUO_PASSWORD_COST", "1000"}};
    std::vector<CliRun> mcp_runs;
    // The empty string stands for a run without an extra flag and is not passed on. Both runs use
    // the same data folder.
    for (std::string flag : {"", "--read-only"}) {
        std::vector<std::string> args = {"--data", (dir.path / "data").string(), "mcp"};
        if (!flag.empty()) args.push_back(flag);
        mcp_runs.push_back(run_in_process(args, admin));
    }
    ::dup2(saved_in, STDIN_FILENO);
    ::close(saved_in);
    ::close(empty_in);
    for (const auto& mcp : mcp_runs) {
        EXPECT_EQ(mcp.status, 1);
        EXPECT_EQ(mcp.err, "Error: could not start the MCP server: standard input ended before initialize\n");
    }
    auto version = run_in_process({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vuo 0.2.0\n");
    auto nothing = run_in_process({});
    EXPECT_EQ(nothing.status, 2);
    EXPECT_TRUE(nothing.out.empty());
    EXPECT_NE(nothing.err.find("Usage:"), std::string::npos);
}

TEST(CliMainTest, AnAddressWithoutATokenIsRefusedAndNothingIsSent) {
    LoopbackServer saved_server(by_path);
    LoopbackServer other(by_path);
    Folder dir;
    EnvTable env = {{"VUO_CONFIG", (dir.path / "config.json").string()}};
    const std::string no_token =
        "Error: a server address was given but no token. Run `vuo login --url <address>` first, or pass --token.\n";

    auto bare = run_in_process({"--url", other.url(), "list", "users"}, env);
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.err, no_token);
    auto from_env = run_in_process({"list", "users"}, {{"VUO_CONFIG", env["VUO_CONFIG"]}, {"VUO_URL", other.url()}});
    EXPECT_EQ(from_env.err, no_token);

    ASSERT_TRUE(save_sign_in(testing::env_from(env), SavedSignIn{saved_server.url(), "vuo_saved"}));
    // The saved token never goes to another server.
    auto elsewhere = run_in_process({"--url", other.url(), "get", "users", "u1"}, env);
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_EQ(elsewhere.err, no_token);
    // Has to come before the explicit-token run at the end, which does connect. Counting
    // connections is stricter than counting requests, since one opened without sending anything
    // would show too.
    EXPECT_EQ(other.connections(), 0);

    // The saved server, written differently, gets it.
    for (std::string address : {saved_server.url() + "/", "HTTP://127.0.0.1:" + std::to_string(saved_server.port())}) {
        auto same = run_in_process({"--url", address, "get", "users", "u1"}, env);
        EXPECT_EQ(same.status, 0) << address << same.err;
    }
    auto saved = run_in_process({"get", "users", "u1"}, env);
    EXPECT_EQ(saved.status, 0) << saved.err;
    // A blank address counts as none given, so this run falls back to the saved server like the
    // one above.
    auto blank = run_in_process({"--url", "   ", "get", "users", "u1"}, env);
    EXPECT_EQ(blank.status, 0) << blank.err;
    for (const auto& r : saved_server.requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer vuo_saved");

    // An explicit token goes wherever it is pointed.
    auto explicit_token = run_in_process({"--url", other.url(), "--token", "mine", "get", "users", "u1"}, env);
    EXPECT_EQ(explicit_token.status, 0);
    EXPECT_EQ(other.requests().back().headers.at("authorization"), "Bearer mine");
}

TEST(CliMainTest, ADamagedSavedSignInStopsRemoteCapableCommands) {
    Folder dir;
    auto file = dir.path / "vuo" / "config.json";
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written before the
    // first run reads it. A lone x is not valid JSON.
    std::ofstream(file) << "x";
    EnvTable env = {{"XDG_CONFIG_HOME", dir.path.string()}};
    const std::string damaged = "Error: the saved sign-in at " + file.string() +
                                " is damaged. Delete that file and run `vuo login` again.\n";
    // The first entry spells out its type so the compiler can deduce the list's element type. The
    // login case shows that the damaged file is reported ahead of any trouble reaching its
    // address.
    for (std::vector<std::string> args : {std::vector<std::string>{"list", "users"}, {"logout"},
                                          {"--url", "http://127.0.0.1:1", "login", "--email", "a@x", "--password-stdin"}}) {
        auto r = run_in_process(args, env, "pw\n");
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err, damaged) << args[0];
    }
}

TEST(CliMainTest, RemoteAddressesAndUnreachableServers) {
    // An address without a scheme is refused as misuse with status 2, while the well-formed
    // address below that nobody answers gives 1.
    auto scheme = run_in_process({"--url", "localhost:8787", "--token", "t", "list", "users"});
    EXPECT_EQ(scheme.status, 2);
    EXPECT_EQ(scheme.err, "Error: the server address must start with http:// or https://\n");
    auto broken = run_in_process({"--url", "http://[::1", "--token", "t", "list", "users"});
    EXPECT_EQ(broken.err, "Error: the server address is not valid; it should look like http://localhost:8787\n");
    std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    auto nobody = run_in_process({"--url", dead, "--token", "t", "list", "users"});
    EXPECT_EQ(nobody.status, 1);
    EXPECT_EQ(nobody.err, "Error: cannot reach the Vuo Zurur server at " + dead + ". Is it running?\n");
}

TEST(CliMainTest, WhoamiRemote) {
    LoopbackServer server(by_path);
    // The handler matches exact paths, so success shows that the trailing slash did not end up
    // doubled in the request. The printed address lacks it too.
    auto text = run_in_process({"--url", server.url() + "/", "--token", "t", "whoami"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "Mode:         remote, connected to " + server.url() +
                            "\nSigned in as: Ada <ada@example.test>\nOrganization: none (system administrator)\n"
                            "Roles:        superadmin, editor\n");
    auto json = run_in_process({"--url", server.url(), "--token", "t", "whoami", "--json"});
    Json answer = Json::parse(json.out);
    // `mode` and `target` are not in the canned answer, so the program adds them to what the
    // server returned.
    EXPECT_EQ(answer["mode"], "remote");
    EXPECT_EQ(answer["target"], server.url());
    EXPECT_EQ(answer["superadmin"], true);
    // An opening brace, a newline and two spaces show that the JSON is indented, not printed on
    // one line.
    EXPECT_EQ(json.out.substr(0, 4), "{\n  ");
}

}  // namespace
}  // namespace vuo
