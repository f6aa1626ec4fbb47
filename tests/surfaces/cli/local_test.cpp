/*
 * Runs the command line inside the test process on real data folders, then tests the parts beneath
 * it: connecting to a folder, the settings for serving, and the local backend itself. LocalFolder
 * gives each run of a test the same folder and environment, so what one run stores the next one
 * finds. The backend tests leave the command line out and call LocalBackend on an engine from the
 * test kit. Tests about job threads keep their own handle to the engine, so they can still read
 * its thread list after the connection or backend has been let go.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "kernel/engine/first_admin.h"
#include "kernel/testkit/testkit.h"
#include "kernel/text.h"
#include "surfaces/backend/local_backend.h"
#include "surfaces/cli/connect.h"
#include "surfaces/cli/init_serve.h"
#include "tests/surfaces/cli/cli_fixture.h"

namespace vuo {
namespace {

using testing::CliRun;
using testing::EnvTable;

// A fresh data folder that the in-process command line opens on every run, as `vuo --local --data D` would.
struct LocalFolder {
    // This member must stay first: members are initialised in the order of declaration, and both
    // data and env are built from dir.
    std::filesystem::path dir = make_temp_folder("vuo-local-");
    std::filesystem::path data = dir / "data";
    EnvTable env = {{"VUO_ADMIN_EMAIL", "admin@example.test"},
                    {"VUO_ADMIN_PASSWORD", "s3cret-pass-1"},
                    {"VUO_PASSWORD_COST", "1000"},
                    {"VUO_CONFIG", (dir / "config.json").string()}};
    // The data folder and the configuration path lie inside dir, so one removal covers them. A
    // copy of this struct would remove the same folder when it ends, so hand it on by reference.
    ~LocalFolder() { std::filesystem::remove_all(dir); }

    // The arguments are taken by value because the options for local mode are put in front of the
    // command. With terminal left false the input counts as piped, which decides whether questions
    // may be asked.
    CliRun run(std::vector<std::string> args, const std::string& input = "", bool terminal = false) const {
        args.insert(args.begin(), {"--local", "--data", data.string()});
        return testing::run_in_process(args, env, input, terminal);
    }
};

// Takes text ending in a newline and gives its lines without their newlines. Blank lines are kept:
// "a\n\nb\n" gives "a", an empty string and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(CliLocalTest, CreateShowsTheDocumentWithIdFirst) {
    LocalFolder f;
    auto created = f.run({"create", "roles", "--json", R"({"name":"r1","perms":["jobs:read"]})"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out.rfind("id  ", 0), 0u) << created.out;
    EXPECT_NE(created.out.find("\nperms "), std::string::npos);

    // List items are trimmed and empty ones dropped, so " jobs:read, ,files:read " gives two
    // permissions. Leading zeros do not make a number octal: 007 is stored as 7.
    auto typed = f.run({"create", "roles", "--set", "name=r2", "--set", "perms= jobs:read, ,files:read ", "--set",
                        "clearance=007", "--json"});
    ASSERT_EQ(typed.status, 0) << typed.err;
    Json doc = Json::parse(typed.out);
    EXPECT_EQ(doc["perms"], Json::array({"jobs:read", "files:read"}));
    EXPECT_EQ(doc["clearance"], 7);

    // The text 5.0 equals a whole number but is still refused, so the spelling counts and not only
    // the value.
    auto fractional = f.run({"create", "roles", "--set", "name=r3", "--set", "clearance=5.0"});
    EXPECT_EQ(fractional.status, 2);
    EXPECT_EQ(fractional.err, "Error: clearance must be a whole number, for example 5\n");

    auto file = f.dir / "f.json";
    std::ofstream(file) << R"({"name":"r3","description":"file","perms":[]})";
    // The description is given in three places and --set wins. The name stands only in the file
    // and is still used, so the sources are merged field by field and a later one does not replace
    // the whole document.
    auto mixed = f.run({"create", "roles", "--file", file.string(), "--json", R"({"description":"body"})", "--set",
                        "description=set"});
    ASSERT_EQ(mixed.status, 0) << mixed.err;
    EXPECT_NE(mixed.out.find("description  set\n"), std::string::npos) << mixed.out;

    // The text [1] is valid JSON, so this checks the shape of the body and not the parser.
    auto list_body = f.run({"create", "roles", "--json", "[1]"});
    EXPECT_EQ(list_body.status, 2);
    EXPECT_EQ(list_body.err, "Error: --json must be a JSON object, for example {\"name\": \"Roads\"}\n");

    // The file missing.json was never written. Exit 4 with the resource message shows that the
    // resource name is checked before the file is opened.
    auto nope = f.run({"create", "nope", "--set", "a=1", "--file", "missing.json"});
    EXPECT_EQ(nope.status, 4);
    EXPECT_EQ(nope.err,
              "Error: there is no resource named \"nope\". Run `vuo resources` or `vuo describe <name>` to see what "
              "exists.\n");
}

TEST(CliLocalTest, ListsPageAndFitTheTerminal) {
    LocalFolder f;
    for (int i = 0; i < 3; ++i) {
        auto r = f.run({"create", "roles", "--set", "name=role " + std::to_string(i), "--set", "perms=jobs:read",
                        "--set", "description=a fairly long description for role number " + std::to_string(i)});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    auto table = f.run({"list", "roles"});
    ASSERT_EQ(table.status, 0) << table.err;
    auto lines = lines_of(table.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("id        name", 0), 0u) << lines[0];
    // The output is a header, one line per role and a footer, so the number of roles is two less
    // than the number of lines. Taking it from the output keeps the check independent of roles the
    // new folder already holds.
    std::string total = std::to_string(lines.size() - 2);
    EXPECT_EQ(lines.back(), total + " of " + total + " shown");

    auto chosen = f.run({"list", "roles", "--columns", " name, ,description "});
    std::string header = lines_of(chosen.out)[0];
    EXPECT_EQ(header.rfind("name  ", 0), 0u) << header;
    // The last 13 characters are two spaces and the 11 letters of "description", so the last
    // column has no padding after it.
    EXPECT_EQ(header.substr(header.size() - 13), "  description") << header;
    EXPECT_EQ(header.find("id"), std::string::npos) << header;

    auto bad = f.run({"list", "roles", "--filter", "bad"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "Error: \"bad\" is not a filter. Write it as field=value, for example status=ready.\n");

    // The run helper takes its environment from the folder, so a changed width needs a copy of the
    // table and a direct call.
    EnvTable env = f.env;
    env["COLUMNS"] = "40";
    auto narrow = testing::run_in_process({"--local", "--data", f.data.string(), "list", "roles"}, env);
    ASSERT_EQ(narrow.status, 0) << narrow.err;
    bool cut = false;
    for (const auto& line : lines_of(narrow.out)) {
        // Width is counted in code points because the ellipsis takes three bytes in UTF-8.
        // Counting bytes would reject lines that fit.
        EXPECT_LE(code_point_length(line), 40u) << line;
        EXPECT_NE(line.back(), ' ') << line;
        cut = cut || line.find("…") != std::string::npos;
    }
    // Without this check the loop would also pass on a table too short to need cutting.
    EXPECT_TRUE(cut);
}

TEST(CliLocalTest, DescriptionsResourcesAndSearch) {
    LocalFolder f;
    auto roles = f.run({"describe", "roles"});
    ASSERT_EQ(roles.status, 0) << roles.err;
    EXPECT_EQ(roles.out.rfind("Resource: Roles (roles)\n", 0), 0u) << roles.out;
    EXPECT_NE(roles.out.find("\nFields:\n  name"), std::string::npos);
    // Finds the row of one field by its indent and the space after the name, so a longer name with
    // the same beginning does not match. The result is the row without its newline. A missing
    // field gives an empty string, which makes the checks below fail.
    auto field_line = [&](const std::string& name) {
        std::size_t at = roles.out.find("\n  " + name + " ");
        return at == std::string::npos ? std::string() : roles.out.substr(at + 1, roles.out.find('\n', at + 1) - at - 1);
    };
    EXPECT_NE(field_line("perms").find("tags"), std::string::npos);
    EXPECT_NE(field_line("clearance").find("whole number"), std::string::npos);
    EXPECT_NE(field_line("superadmin").find("true or false"), std::string::npos);
    EXPECT_NE(field_line("superadmin").find("set by the system"), std::string::npos);

    auto resources = f.run({"resources"});
    ASSERT_EQ(resources.status, 0) << resources.err;
    EXPECT_NE(resources.out.find("  name "), std::string::npos);

    auto nothing = f.run({"search", "zzzz"});
    ASSERT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(nothing.out, "Nothing found for \"zzzz\".\n");
}

TEST(CliLocalTest, DeleteAsksFirst) {
    LocalFolder f;
    auto created = f.run({"create", "roles", "--set", "name=gone", "--set", "perms=jobs:read", "--json"});
    ASSERT_EQ(created.status, 0) << created.err;
    std::string id = Json::parse(created.out)["id"];

    // The input is not a terminal, so the command refuses instead of taking the empty line as an
    // answer. The look-up that follows shows the role is still there.
    auto piped = f.run({"delete", "roles", id}, "\n");
    EXPECT_EQ(piped.status, 2);
    EXPECT_EQ(piped.err, "Error: refusing to delete without asking. Add --yes to delete without a question.\n");
    EXPECT_EQ(f.run({"get", "roles", id}).status, 0);

    // Declining is a normal end with status 0. The question goes to standard error, so standard
    // output holds only the outcome.
    auto no = f.run({"delete", "roles", id}, "no\n", true);
    EXPECT_EQ(no.status, 0);
    EXPECT_EQ(no.out, "Nothing was deleted.\n");
    EXPECT_EQ(no.err, "Delete roles " + id + "? This cannot be undone. [y/N] ");
    auto yes = f.run({"delete", "roles", id}, "Y\n", true);
    EXPECT_EQ(yes.out, "Deleted roles " + id + ".\n");
    auto gone = f.run({"get", "roles", id});
    EXPECT_EQ(gone.status, 4);
    // The --yes option skips the question, not the look-up: deleting the role a second time still
    // ends in exit 4.
    EXPECT_EQ(f.run({"delete", "roles", id, "--yes"}).status, 4);
}

TEST(CliLocalTest, WhoamiNamesTheFolderAndTheAdministrator) {
    LocalFolder f;
    auto me = f.run({"whoami"});
    // A build without this command makes the test skip. Other failures go on to the checks below.
    if (me.err.find("unknown command \"auth.whoami\"") != std::string::npos)
        GTEST_SKIP() << "the accounts commands are not registered in this build yet";
    ASSERT_EQ(me.status, 0) << me.err;
    auto lines = lines_of(me.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Mode:         local, working directly on this computer (" + f.data.string() + ")");
    EXPECT_EQ(lines[1].rfind("Signed in as: ", 0), 0u);
    EXPECT_NE(lines[1].find("<admin@example.test>"), std::string::npos);
    EXPECT_EQ(lines[2].rfind("Organization: ", 0), 0u);

    auto json = f.run({"whoami", "--json"});
    Json answer = Json::parse(json.out);
    EXPECT_EQ(answer["mode"], "local");
    EXPECT_EQ(answer["target"], "this computer (" + f.data.string() + ")");

    // A token without any address changes nothing.
    EXPECT_EQ(testing::run_in_process({"--token", "t", "--data", f.data.string(), "whoami"}, f.env).status, 0);
}

TEST(CliLocalTest, TheConfiguredAdministratorMustBeOne) {
    LocalFolder f;
    auto viewer = f.run({"create", "users", "--set", "email=viewer@example.test", "--set", "name=Viewer", "--set",
                         "roles=viewer", "--set", "password=long-enough-pass"});
    ASSERT_EQ(viewer.status, 0) << viewer.err;
    // The viewer account was made with the usual administrator's environment, and only this copy
    // names the viewer, in another letter case. Having an account is not enough: the run stops
    // with an error and prints no roles, rather than going on with a viewer's rights.
    EnvTable env = f.env;
    env["VUO_ADMIN_EMAIL"] = "Viewer@Example.test";
    auto refused = testing::run_in_process({"--local", "--data", f.data.string(), "list", "roles"}, env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "Error: there is no administrator account yet. Run `vuo init` first, or set VUO_ADMIN_EMAIL to an "
              "existing administrator.\n");
    EXPECT_TRUE(refused.out.empty());
}

// The list is read under the mutex that guards it, since the engine's own threads may be running
// at that moment.
std::size_t thread_count(Engine& engine) {
    std::lock_guard<std::mutex> g(engine.threads_mutex);
    return engine.threads.size();
}

TEST(CliLocalTest, OnlyFollowingAJobKeepsTheWorkers) {
    LocalFolder f;
    Global g;
    g.local = true;
    g.data = f.data;
    testing::TestConsole tc(f.env);
    // The second argument says whether a job will be followed. For a one-shot command it is false,
    // and no job threads are left running.
    auto one_shot = connect_backend(g, false, tc.console);
    ASSERT_TRUE(one_shot) << one_shot.error().message;
    EXPECT_FALSE(one_shot->remote);
    EXPECT_EQ(thread_count(*one_shot->engine), 0u);
    // The first connection is let go before the same folder is opened again below.
    one_shot->release();

    auto waiting = connect_backend(g, true, tc.console);
    ASSERT_TRUE(waiting) << waiting.error().message;
    // This handle keeps the engine alive past the release, so its thread list and stop flag can
    // still be read afterwards.
    EngineHandle engine = waiting->engine;
    EXPECT_EQ(thread_count(*engine), 3u);  // the ticker and the two configured workers
    waiting->release();
    EXPECT_FALSE(waiting->backend);
    EXPECT_EQ(thread_count(*engine), 0u);
    EXPECT_TRUE(engine->stop.load());
}

TEST(CliLocalTest, InitSaysHowToSignIn) {
    LocalFolder f;
    // The environment here names no administrator, so the account comes from the options alone.
    auto first = testing::run_in_process(
        {"--data", f.data.string(), "init", "--admin-email", "Admin@Example.test", "--admin-password", "s3cret-pass-1"},
        {{"VUO_PASSWORD_COST", "1000"}});
    ASSERT_EQ(first.status, 0) << first.err;
    // The printed folder is the absolute path with symbolic links resolved. It can be worked out
    // only after init has made the folder, because canonical throws for a path that does not
    // exist.
    std::string absolute = std::filesystem::canonical(f.data).string();
    EXPECT_EQ(first.out, "Vuo Zurur is ready.\n"
                         "Data folder:    " + absolute + "\n"
                         "Sign in with:   Admin@Example.test\n"
                         "Password:       the one you chose\n"
                         "\n"
                         "Next: run `vuo serve` to open the web page, or try `vuo resources` to see what you can work with.\n");
    // A second init on the same folder succeeds but does not show a password again. The expected
    // text ends in a real line break, so --json does not turn this message into JSON.
    auto again = testing::run_in_process({"--data", f.data.string(), "init", "--json"},
                                         {{"VUO_ADMIN_EMAIL", "Admin@Example.test"}, {"VUO_PASSWORD_COST", "1000"}});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Password:       the one printed when this folder was first created (a new one is shown "
                             "once, on the very first start)\n"),
              std::string::npos);
}

}  // namespace
}  // namespace vuo

namespace vuo {
namespace {

TEST(CliLocalTest, ServeSettingsFromBind) {
    struct Case {
        std::optional<std::string> bind;
        testing::EnvTable env;
        std::string bind_out;
        std::string public_out;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}, "127.0.0.1:8787", Config{}.public_url},
        {"0.0.0.0:9000", {}, "0.0.0.0:9000", "http://0.0.0.0:9000"},
        {"0.0.0.0:9000", {{"VUO_PUBLIC_URL", "https://maps.example.test"}}, "0.0.0.0:9000", "https://maps.example.test"},
        {"127.0.0.1:9", {{"VUO_PUBLIC_URL", "   "}}, "127.0.0.1:9", "http://127.0.0.1:9"},
    };
    for (const auto& c : cases) {
        Global g;
        g.data = "/somewhere";
        Config config = serve_settings(g, testing::env_from(c.env), c.bind);
        EXPECT_EQ(config.bind, c.bind_out);
        EXPECT_EQ(config.public_url, c.public_out) << c.bind.value_or("none");
        EXPECT_EQ(config.data, std::filesystem::path("/somewhere"));
    }
}

}  // namespace
}  // namespace vuo

namespace vuo {
namespace {

class CliLocalBackendTest : public ::testing::Test {
protected:
    // The kit must be declared before the backend, which is built from it and is destroyed first.
    // The low limit lets the test for oversized files work with little more than 3 MiB.
    TestKit kit = start_test_kit({}, [](Config& c) { c.max_upload_mb = 3; });
    LocalBackend backend{kit_admin_context(kit)};

    // Passing an error code makes a tmp folder that cannot be opened count as zero entries instead
    // of throwing.
    std::size_t temp_files() const {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(kit.engine->config.data / "tmp", ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }
};

// Gives `total` bytes of 'x' in reads of at most `step`, and records the size of each read.
ByteSource counted_reader(std::size_t total, std::vector<std::size_t>& reads) {
    // The remaining count is shared through a pointer, so copies of the reader continue the same
    // file instead of each starting again. The vector of reads is held by reference and must
    // outlive the reader.
    auto left = std::make_shared<std::size_t>(total);
    return [left, &reads](char* buffer, std::size_t size) -> Result<std::size_t> {
        std::size_t n = std::min(size, *left);
        std::fill(buffer, buffer + n, 'x');
        *left -= n;
        // This records the size the caller asked for, not the number of bytes given. Once nothing
        // is left, the reader returns 0, which marks the end.
        reads.push_back(size);
        return n;
    };
}

TEST_F(CliLocalBackendTest, UploadsInPiecesOfOneMebibyteAndDownloadsWhole) {
    std::vector<std::size_t> reads;
    // This is two and a half MiB, 2,621,440 bytes, so the last piece with data is only half full.
    const std::size_t size = 2 * 1048576 + 524288;
    auto stored = backend.upload("a.bin", "application/octet-stream", std::string("maps"), counted_reader(size, reads));
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ((*stored)["size"], size);
    EXPECT_EQ((*stored)["folder"], "maps");
    EXPECT_EQ((*stored)["origin"], "upload");
    // Four requests: two filled, one given 524,288 bytes and one given 0. Each asks for a full
    // MiB, because the backend learns of the end only from the empty read.
    EXPECT_EQ(reads, (std::vector<std::size_t>{1048576, 1048576, 1048576, 1048576}));

    std::string bytes;
    auto fetched = backend.download((*stored)["id"], [&](std::string_view piece) -> Result<void> {
        EXPECT_LE(piece.size(), 8192u);
        // The piece is only a view, so its bytes are copied before the sink returns.
        bytes.append(piece);
        return {};
    });
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ((*fetched)["id"], (*stored)["id"]);
    EXPECT_EQ(bytes, std::string(size, 'x'));

    std::vector<std::size_t> none;
    auto empty = backend.upload("empty.txt", "text/plain", std::nullopt, counted_reader(0, none));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ((*empty)["size"], 0);
    // An upload without a folder leaves the field out of the document altogether, rather than
    // storing it empty.
    EXPECT_FALSE(empty->contains("folder"));
}

TEST_F(CliLocalBackendTest, FailedUploadsLeaveNothingBehind) {
    std::vector<std::size_t> reads;
    // One byte over the limit: 3 MB here means 3 times 1,048,576 bytes.
    auto big = backend.upload("big.bin", "", std::nullopt, counted_reader(3 * 1048576 + 1, reads));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "the file is larger than the limit of 3 MB");
    EXPECT_EQ(temp_files(), 0u);

    int calls = 0;
    // The first read delivers a byte and the second fails, so the upload breaks off after it has
    // begun. The error keeps its kind, and its message gains a prefix that says what was being
    // done.
    auto broken = backend.upload("broken.bin", "", std::nullopt, [&](char* buffer, std::size_t) -> Result<std::size_t> {
        if (calls++ == 0) {
            buffer[0] = 'x';
            return std::size_t{1};
        }
        return invalid("Input/output error");
    });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::invalid);
    EXPECT_EQ(broken.error().message, "could not read the file: Input/output error");
    EXPECT_EQ(temp_files(), 0u);

    auto missing = backend.download("nosuch", [](std::string_view) -> Result<void> { return {}; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST_F(CliLocalBackendTest, DeleteAndConnection) {
    auto role = backend.create("roles", Json{{"name", "short-lived"}, {"perms", {"jobs:read"}}});
    ASSERT_TRUE(role) << role.error().message;
    std::string id = (*role)["id"];
    auto deleted = backend.delete_("roles", id);
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(*deleted, (Json{{"deleted", true}, {"id", id}}));
    EXPECT_EQ(backend.delete_("roles", id).error().kind, ErrorKind::not_found);
    EXPECT_EQ(backend.connection(), "this computer (" + kit.engine->config.data.string() + ")");
}

// The backend's look-up of one entry answers what a search of its whole catalogue finds, for every name it
// holds, a name it does not hold and a section it answers through the catalogue.
TEST_F(CliLocalBackendTest, OneCatalogueEntryIsTheEntryOfTheWholeCatalogue) {
    const Registry& reg = kit.engine->registry;
    // The list starts with one unknown name for each section, so the answer for "not there" is
    // compared as well as the entries found.
    std::vector<std::pair<std::string, std::string>> asks = {
        {"resources", "no-such-resource"}, {"commands", "no.such.command"}, {"job_kinds", "no-such-kind"}};
    for (const auto& [name, r] : reg.resources) asks.push_back({"resources", name});
    for (const auto& [name, c] : reg.commands) asks.push_back({"commands", name});
    for (const auto& [name, k] : reg.job_kinds) asks.push_back({"job_kinds", name});
    std::size_t found = 0;
    for (const auto& [section, name] : asks) {
        auto one = backend.catalog_entry(section, name);
        // Naming the base class bypasses the backend's own override and runs the general search
        // through the catalogue.
        auto searched = backend.Backend::catalog_entry(section, name);
        // Two layers are tested here: the outer result says that the look-up worked, the inner one
        // whether the entry exists.
        ASSERT_TRUE(one && searched) << section << " " << name;
        ASSERT_EQ(one->has_value(), searched->has_value()) << section << " " << name;
        // Both sides agree that the entry is absent, so there is nothing to read or compare.
        if (!*one) continue;
        ++found;
        EXPECT_EQ((*one)->dump(), (*searched)->dump()) << section << " " << name;
    }
    // Guards against a test that passes by finding nothing. More hits than there are resources
    // means that commands or job kinds were matched too.
    EXPECT_GT(found, reg.resources.size());
}

TEST_F(CliLocalBackendTest, SeveralThreadsShareOneBackend) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto made = backend.create("roles", Json{{"name", "t" + std::to_string(t) + "-" + std::to_string(i)},
                                                         {"perms", {"jobs:read"}}});
                // Testing made first keeps a failed create from being read for its id. Failures
                // are only counted here and are checked on the main thread after the joins.
                if (!made || !backend.get("roles", (*made)["id"]) || !backend.list("roles", Query{{"limit", "5"}}) ||
                    !backend.meta())
                    ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Names run from t0-0 to t3-9, so this looks for the last role of the last thread.
    auto page = backend.list("roles", Query{{"q", "t3-9"}});
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_GE((*page)["total"].get<int>(), 1);
}

TEST(CliLocalBackendReleaseTest, LettingTheBackendGoStopsTheJobThreads) {
    TestKit kit = start_test_kit({}, [](Config& c) { c.workers = 2; });
    EngineHandle engine = kit.engine;
    auto admin = local_backend(engine);
    ASSERT_TRUE(admin) << admin.error().message;
    // The context for the administrator is moved into the backend, which stands on the heap so
    // that the test can choose when it ends.
    auto backend = std::make_unique<LocalBackend>(std::move(*admin));
    // Two workers and the ticker make three threads.
    EXPECT_EQ(thread_count(*engine), 3u);
    // Destroying the backend is the only step between the two counts, so it must be what stops the
    // threads, although this test and the kit still hold the engine.
    backend.reset();
    EXPECT_EQ(thread_count(*engine), 0u);
    EXPECT_TRUE(engine->stop.load());
}

}  // namespace
}  // namespace vuo
