/*
 * Checks where the saved sign-in file lives, how it is read and written, and how login and logout
 * use it. Tests that touch the disk point VUO_CONFIG or XDG_CONFIG_HOME at a temporary folder
 * through an in-memory environment table, so what one command saves is what the next one reads.
 * The login tests also start a loopback server that plays the sign-in routes. They then compare
 * three records of a run: the console text, the file on disk and the requests the server received.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "kernel/testkit/testkit.h"
#include "surfaces/cli/account.h"
#include "tests/surfaces/cli/cli_fixture.h"
#include "tests/surfaces/cli/loopback_server.h"

namespace vuo {
namespace {

using testing::CannedAnswer;
using testing::EnvTable;
using testing::LoopbackServer;
using testing::SeenRequest;
using testing::TestConsole;

// Reads the file byte for byte. A file that cannot be opened gives an empty string, so a missing
// file shows up as a failed comparison.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps the nine permission bits and drops the file type. The struct starts at zero, so a failed
// stat gives 0, which matches neither 0600 nor 0700.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Removes the folder and its contents when the test ends, also when a failed ASSERT returns early.
struct Folder {
    std::filesystem::path path = make_temp_folder("vuo-account-");
    ~Folder() { std::filesystem::remove_all(path); }
};

TEST(CliAccountTest, SavedSignInPath) {
    // The order is VUO_CONFIG, then XDG_CONFIG_HOME, then HOME, then the current folder. A value
    // that is empty, blank or not valid UTF-8 (the lone byte 0xff) counts as unset, so the next
    // source is used. VUO_CONFIG names the file itself, while the others name a folder to which
    // the rest of the path is added.
    const std::vector<std::pair<EnvTable, std::string>> cases = {
        {{{"VUO_CONFIG", "/c/file.json"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/c/file.json"},
        {{{"VUO_CONFIG", "  "}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/vuo/config.json"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/vuo/config.json"},
        {{{"XDG_CONFIG_HOME", "\xff"}, {"HOME", "/h"}}, "/h/.config/vuo/config.json"},
        {{}, "./.config/vuo/config.json"},
    };
    for (const auto& [env, path] : cases) EXPECT_EQ(saved_sign_in_path(testing::env_from(env)).string(), path);
}

TEST(CliAccountTest, ReadingTakesTextMembersAndRefusesDamage) {
    Folder dir;
    auto file = dir.path / "config.json";
    auto env = testing::env_from({{"VUO_CONFIG", file.string()}});
    // The file does not exist yet. That is a successful read with neither member set, not an
    // error.
    auto none = read_saved_sign_in(env);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->url || none->token);

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // read. Each such write also replaces the earlier content.
    std::ofstream(file) << R"({"url": "  http://h:1  ", "token": " ", "other": 1})";
    auto blank_token = read_saved_sign_in(env);
    ASSERT_TRUE(blank_token);
    // The address comes back trimmed, a token of spaces counts as none, and the unknown member is
    // ignored.
    EXPECT_EQ(blank_token->url, "http://h:1");
    EXPECT_FALSE(blank_token->token);

    // A member of the wrong type is treated as absent; it does not make the whole file damaged.
    std::ofstream(file) << R"({"url": 5, "token": "t"})";
    EXPECT_FALSE(read_saved_sign_in(env)->url);

    // Three kinds of damage: text that is not JSON, JSON that is not an object, and an empty file.
    for (const char* damaged : {"x", "[1]", ""}) {
        std::ofstream(file) << damaged;
        auto r = read_saved_sign_in(env);
        ASSERT_FALSE(r) << damaged;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        EXPECT_EQ(r.error().message, "the saved sign-in at " + file.string() +
                                         " is damaged. Delete that file and run `vuo login` again.");
    }
    // A folder in the file's place exists but cannot be read, which must be told apart from both a
    // missing file and a damaged one.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_EQ(read_saved_sign_in(env).error().message, "could not read the saved sign-in at " + file.string());
}

TEST(CliAccountTest, SavingReplacesTheFileWithAPrivateOne) {
    Folder dir;
    // Neither cfg nor vuo exists yet, so saving has to make both, and both must come out private.
    auto env = testing::env_from({{"XDG_CONFIG_HOME", (dir.path / "cfg").string()}});
    auto file = dir.path / "cfg" / "vuo" / "config.json";
    // With the mask cleared, a file created without care would be 0666. The modes below therefore
    // come from the saving code and not from the settings of the test's process.
    mode_t old = ::umask(0);
    ASSERT_TRUE(save_sign_in(env, SavedSignIn{"http://127.0.0.1:9", "vuo_abc"}));
    ::umask(old);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(file.parent_path().parent_path()), 0700u);
    EXPECT_EQ(slurp(file), "{\n  \"token\": \"vuo_abc\",\n  \"url\": \"http://127.0.0.1:9\"\n}\n");

    ::chmod(file.c_str(), 0644);
    // The file was just loosened to 0644, so this save must tighten it again and not keep the old
    // mode.
    ASSERT_TRUE(save_sign_in(env, SavedSignIn{"http://127.0.0.1:9", std::nullopt}));
    EXPECT_EQ(mode_of(file), 0600u);
    // A missing token is written as null, so the member stays in the file.
    EXPECT_EQ(slurp(file), "{\n  \"token\": null,\n  \"url\": \"http://127.0.0.1:9\"\n}\n");
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);

    // A folder that cannot be made.
    std::ofstream(dir.path / "blocker") << "x";
    // The parent is a regular file, so no folder can be made under it. This fails even for root,
    // which a permission-based test would not.
    auto blocked = testing::env_from({{"VUO_CONFIG", (dir.path / "blocker" / "c.json").string()}});
    auto r = save_sign_in(blocked, SavedSignIn{});
    EXPECT_EQ(r.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(r.error().message, "could not save the sign-in to " + (dir.path / "blocker" / "c.json").string());
}

// A stand-in for the server's sign-in and command routes, until the real server is in the build.
struct SignInServer {
    // The doubled space shows that the inside of a password reaches the server unchanged.
    std::string password = "pw with  spaces";
    bool needs_code = false;
    // The handler captures this, so the object must stay where it was built. Being the last
    // member, the server is built after the fields its handler reads and destroyed before them.
    LoopbackServer server{[this](const SeenRequest& r) { return answer(r); }};

    // The password is checked before the code, so a wrong password gives the same answer whether
    // or not a code is needed. Any otp value is accepted, and tests look at the recorded request
    // to see what was sent.
    CannedAnswer answer(const SeenRequest& r) {
        if (r.target == "/api/v1/auth/login") {
            Json body = Json::parse(r.body);
            if (body.value("password", "") != password)
                return testing::json_answer(401, R"({"error": {"code": "unauthorized", "message": "wrong email or password"}})");
            if (needs_code && !body.contains("otp"))
                return testing::json_answer(401, R"({"error": {"code": "unauthorized", "message": "two-step code required"}})");
            return testing::json_answer(200, R"({"token": "vuo_session", "expires_at": "x", "user": {"email": "a@x"}})");
        }
        if (r.target == "/api/v1/commands/auth.logout") return testing::json_answer(200, "{}");
        return testing::json_answer(404, R"({"error": {"code": "not_found", "message": "not found"}})");
    }
};

TEST(CliAccountTest, LoginSavesTheTokenAndNeverPrintsIt) {
    SignInServer s;
    Folder dir;
    EnvTable env = {{"XDG_CONFIG_HOME", dir.path.string()}};
    auto file = dir.path / "vuo" / "config.json";
    Global g;
    g.url = s.server.url();
    // The line ending, here a carriage return and a newline, must be cut off, or the server's
    // exact comparison would refuse the password.
    TestConsole tc(env, s.password + "\r\n");
    ASSERT_TRUE(cli_login(g, tc.console, LoginArgs{"a@x", true, std::nullopt}));
    EXPECT_EQ(tc.out.str(), "Signed in to " + s.server.url() + " as a@x. The sign-in is saved in " + file.string() + ".\n");
    EXPECT_EQ(tc.out.str().find("vuo_session"), std::string::npos);
    EXPECT_EQ(Json::parse(slurp(file)), Json({{"token", "vuo_session"}, {"url", s.server.url()}}));
    auto sent = Json::parse(s.server.requests().back().body);
    // Comparing the whole body also proves that no otp member is sent when none was given.
    EXPECT_EQ(sent, Json({{"email", "a@x"}, {"password", s.password}}));

    // The saved address serves a later login; --json prints a compact summary.
    Global saved_address;
    // No address is set here, so it has to come from the file written by the first login.
    saved_address.json = true;
    TestConsole again(env, s.password + "\n");
    ASSERT_TRUE(cli_login(saved_address, again.console, LoginArgs{"a@x", true, std::nullopt}));
    EXPECT_EQ(again.out.str(), "{\"saved_to\":\"" + file.string() + "\",\"url\":\"" + s.server.url() +
                                   "\",\"user\":{\"email\":\"a@x\"}}\n");

    // Logout forgets the token, keeps the address and tells the server.
    TestConsole out(env);
    ASSERT_TRUE(cli_logout(Global{}, out.console));
    EXPECT_EQ(out.out.str(), "Signed out. The saved token was forgotten.\n");
    EXPECT_EQ(s.server.requests().back().target, "/api/v1/commands/auth.logout");
    // The token has to be read before it is forgotten, since the server needs it to end the
    // session.
    EXPECT_EQ(s.server.requests().back().headers["authorization"], "Bearer vuo_session");
    EXPECT_EQ(Json::parse(slurp(file)), Json({{"token", nullptr}, {"url", s.server.url()}}));
    // Signing out twice is still a success; just the message differs.
    TestConsole twice(env);
    ASSERT_TRUE(cli_logout(Global{}, twice.console));
    EXPECT_EQ(twice.out.str(), "You are not signed in; nothing was saved.\n");
}

TEST(CliAccountTest, LoginRefusals) {
    SignInServer s;
    Folder dir;
    EnvTable env = {{"XDG_CONFIG_HOME", dir.path.string()}};
    Global g;
    g.url = s.server.url();
    struct Case {
        const char* name;
        Global global;
        LoginArgs args;
        EnvTable extra_env;
        std::string input;
        bool terminal;
        std::string message;
    };
    // The temporary folder holds no saved sign-in either, so nothing supplies an address.
    Global no_url;
    // Each case supplies what the earlier checks need, so that its own check is the one that
    // fails. The third sets VUO_PASSWORD, for example, to rule out a missing password.
    const std::vector<Case> cases = {
        {"no address", no_url, {"a@x", true, {}}, {}, "pw\n", false,
         "tell me the server address with --url, for example http://localhost:8787"},
        {"no e-mail with stdin", g, {std::nullopt, true, {}}, {}, "pw\n", true, "tell me who is signing in with --email"},
        {"no e-mail off a terminal", g, {std::nullopt, false, {}}, {{"VUO_PASSWORD", "pw"}}, "", false,
         "tell me who is signing in with --email"},
        {"no password", g, {"a@x", false, {}}, {}, "", false,
         "no password was given. Pipe it in with --password-stdin, or set VUO_PASSWORD. It is never taken from an "
         "argument."},
        {"empty piped password", g, {"a@x", true, {}}, {}, "\n", false,
         "no password was given. Pipe it in with --password-stdin, or set VUO_PASSWORD. It is never taken from an "
         "argument."},
        {"wrong password", g, {"a@x", true, {}}, {}, "nope\n", false, "wrong email or password"},
    };
    for (const auto& c : cases) {
        EnvTable e = env;
        e.insert(c.extra_env.begin(), c.extra_env.end());
        TestConsole tc(e, c.input, c.terminal);
        auto r = cli_login(c.global, tc.console, c.args);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // The folder is shared by the cases, so this shows that none of the refusals saved anything.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "vuo" / "config.json"));
}

TEST(CliAccountTest, TwoStepCodes) {
    SignInServer s;
    s.needs_code = true;
    Folder dir;
    // The password in the environment serves the two logins below that do not pipe it in.
    EnvTable env = {{"XDG_CONFIG_HOME", dir.path.string()}, {"VUO_PASSWORD", s.password}};
    Global g;
    g.url = s.server.url();

    // Without a terminal the code cannot be asked for, so the server's refusal becomes advice to
    // use --otp.
    TestConsole piped(env, s.password + "\n");
    auto r = cli_login(g, piped.console, LoginArgs{"a@x", true, std::nullopt});
    EXPECT_EQ(r.error().message, "this account needs a two-step code. Run the command again with --otp <code>.");

    // The input holds just the code, as the password comes from the environment. The spaces around
    // it are trimmed before it is sent.
    TestConsole terminal(env, " 123456 \n", true);
    ASSERT_TRUE(cli_login(g, terminal.console, LoginArgs{"a@x", false, std::nullopt}));
    // The question is 15 characters long, counting its final space.
    EXPECT_EQ(terminal.out.str().substr(0, 15), "Two-step code: ");
    EXPECT_EQ(Json::parse(s.server.requests().back().body)["otp"], "123456");

    TestConsole given(env);
    ASSERT_TRUE(cli_login(g, given.console, LoginArgs{"a@x", false, std::string("999")}));
    EXPECT_EQ(Json::parse(s.server.requests().back().body)["otp"], "999");
}

TEST(CliAccountTest, LogoutForgetsTheTokenEvenWithoutTheServer) {
    Folder dir;
    EnvTable env = {{"VUO_CONFIG", (dir.path / "c.json").string()}};
    // The saved address leads to a closed port, so telling the server fails. Logout must still
    // succeed and drop the token.
    ASSERT_TRUE(save_sign_in(testing::env_from(env),
                             SavedSignIn{"http://127.0.0.1:" + std::to_string(testing::closed_port()), "vuo_t"}));
    TestConsole tc(env);
    Global g;
    g.json = true;
    ASSERT_TRUE(cli_logout(g, tc.console));
    EXPECT_EQ(tc.out.str(), "{\"signed_out\": true}\n");
    EXPECT_FALSE(read_saved_sign_in(testing::env_from(env))->token);
}

}  // namespace
}  // namespace vuo
