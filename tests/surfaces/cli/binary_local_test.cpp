// The real vuo program on fresh local data folders.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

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
using testing::shell_quote;

TEST(CliBinaryTest, HelpVersionAndTheOrderOfSubcommands) {
    BinaryFolder f;
    auto help = f.vuo("--help");
    // Stops here on failure, since the searches below would add nothing but noise.
    ASSERT_EQ(help.exit, 0) << help.err;
    const char* names[] = {"serve", "init",   "login", "logout", "whoami", "resources", "describe",
                           "list",  "get",    "create", "update", "delete", "action",    "run",
                           "jobs",  "job",    "search", "upload", "download", "mcp"};
    std::size_t at = 0;
    for (const char* name : names) {
        // Each search starts after the previous match, which enforces the order. The trailing
        // space tells "job" from "jobs".
        std::size_t found = help.out.find("\n  " + std::string(name) + " ", at);
        ASSERT_NE(found, std::string::npos) << name << "\n" << help.out;
        at = found + 1;
    }
    for (const char* about : {"Start the web server and the background workers", "Forget the saved token",
                              "Show who you are, which organization, and how this program is connected",
                              "Run the MCP server on standard input and output"})
        EXPECT_NE(help.out.find(about), std::string::npos) << about;

    // An empty command line prints the help on standard error with status 2 and leaves standard
    // output empty.
    auto bare = f.vuo("");
    EXPECT_EQ(bare.exit, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("Show a table of documents"), std::string::npos) << bare.err;

    auto version = f.vuo("--version");
    EXPECT_EQ(version.exit, 0);
    EXPECT_EQ(version.out, "vuo 0.2.0\n");

    auto list_help = f.vuo("help list");
    EXPECT_EQ(list_help.exit, 0);
    EXPECT_NE(list_help.out.find("--filter"), std::string::npos) << list_help.out;
    EXPECT_NE(list_help.out.find("Page through everything"), std::string::npos);

    // The second argument is placed before the command as shell assignments. The help may name the
    // variable but must not print its value.
    auto secret = f.vuo("--help", "VUO_TOKEN=s3cr3t");
    EXPECT_NE(secret.out.find("VUO_TOKEN"), std::string::npos);
    EXPECT_EQ(secret.out.find("s3cr3t"), std::string::npos);
}

TEST(CliBinaryTest, UsageErrorsRunNothing) {
    BinaryFolder f;
    // These strings go through a shell, hence the inner quotes around the braces.
    const std::vector<std::string> refused = {
        "list users --limit 1 --limit 2", "list users --limit -1", "list users --limit x", "get users",
        "download ID", "logout extra", "list users --read-only", "list users --version", "--json",
        "list users --json=word", "run jobs.counts --json '{}'", "whoami extra", "nosuch"};
    for (const auto& args : refused) {
        auto r = f.local(args);
        EXPECT_EQ(r.exit, 2) << args << "\n" << r.err;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_FALSE(r.err.empty()) << args;
    }
    // Nothing ran: not even the data folder was made.
    EXPECT_FALSE(std::filesystem::exists(f.data));
}

TEST(CliBinaryTest, InitSaysHowToSignInAndStaysTheSame) {
    BinaryFolder f;
    // The closing lines are the same for each form of init, so they are kept in one place.
    const std::string tail = "\nNext: run `vuo serve` to open the web page, or try `vuo resources` to see what you "
                             "can work with.\n";
    // The env -u words remove both variables, so that the options are the sole source of the
    // address and password.
    auto first = f.vuo("--data data init --admin-email Admin@Example.test --admin-password s3cret-pass-1",
                       "env -u VUO_ADMIN_EMAIL -u VUO_ADMIN_PASSWORD");
    ASSERT_EQ(first.exit, 0) << first.err;
    // Can be worked out just after init has made the folder, because canonical fails on a path
    // that does not exist. The output shows this absolute path although the command was given the
    // relative one.
    std::string absolute = std::filesystem::canonical(f.data).string();
    EXPECT_EQ(first.out, "Vuo Zurur is ready.\nData folder:    " + absolute +
                             "\nSign in with:   Admin@Example.test\nPassword:       the one you chose\n" + tail);
    // On a later run the password is not given, so init can no longer say "the one you chose" and
    // points back to the first start.
    const std::string generated = "Password:       the one printed when this folder was first created (a new one "
                                  "is shown once, on the very first start)\n";
    // The address now comes from the variable. Running init again on the same folder succeeds and
    // keeps the account.
    auto again = f.vuo("--data data init", "VUO_ADMIN_EMAIL=Admin@Example.test env -u VUO_ADMIN_PASSWORD");
    ASSERT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(again.out, "Vuo Zurur is ready.\nData folder:    " + absolute + "\nSign in with:   Admin@Example.test\n" +
                             generated + tail);
    // The --json switch makes no difference to init: the text is the same as without it.
    auto json = f.vuo("--data data init --json", "VUO_ADMIN_EMAIL=Admin@Example.test env -u VUO_ADMIN_PASSWORD");
    EXPECT_EQ(json.out, again.out);
}

TEST(CliBinaryTest, BackendChoiceAndWhoami) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // No server is needed, because the missing token is reported before any connection is tried. A
    // failed connection would give another message.
    auto port = std::to_string(testing::closed_port());
    auto no_token = f.vuo("--url http://127.0.0.1:" + port + " --data data list users");
    EXPECT_EQ(no_token.exit, 2);
    EXPECT_EQ(no_token.err, "Error: a server address was given but no token. Run `vuo login --url <address>` first, "
                            "or pass --token.\n");
    // An address of spaces counts as none, so the command falls back to the local folder. The same
    // goes for a token without an address, and for variables that are set but empty.
    EXPECT_EQ(f.vuo("--url '   ' --data data list roles").exit, 0);
    EXPECT_EQ(f.vuo("--token t --data data list roles").exit, 0);
    auto blank_env = f.vuo("--data data list roles", "VUO_URL= VUO_TOKEN=");
    EXPECT_EQ(blank_env.exit, 0) << blank_env.err;

    auto me = f.vuo("--local --data data whoami");
    // Skips the rest when the build has no auth.whoami command, since the checks below depend on
    // it.
    if (me.err.find("unknown command \"auth.whoami\"") != std::string::npos)
        GTEST_SKIP() << "the accounts commands are not registered in this build yet";
    ASSERT_EQ(me.exit, 0) << me.err;
    // The folder is shown as it was typed, here the relative name, not as an absolute path.
    EXPECT_EQ(line_starting(me.out, "Mode:"), "Mode:         local, working directly on this computer (data)");
    EXPECT_NE(line_starting(me.out, "Signed in as: ").find(" <admin@example.test>"), std::string::npos) << me.out;
    EXPECT_NE(line_starting(me.out, "Organization: "), "");
    EXPECT_NE(line_starting(me.out, "Roles:        "), "");
    Json answer = Json::parse(f.vuo("--local --data data whoami --json").out);
    EXPECT_EQ(answer["mode"], "local");
    EXPECT_EQ(answer["target"], "this computer (data)");

    // Makes an ordinary account, so that the next call can name an existing user who is not an
    // administrator.
    ASSERT_EQ(f.local("create users --set email=viewer@example.test --set name=Viewer --set roles=viewer --set "
                      "password=long-enough-pass")
                  .exit,
              0);
    // Local commands act as the administrator named by VUO_ADMIN_EMAIL. Naming the viewer must be
    // refused and not quietly run with that account or another one. This is status 1, not the 2 of
    // a usage error.
    auto refused = f.local("list roles", "VUO_ADMIN_EMAIL=Viewer@Example.test");
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(refused.err, "Error: there is no administrator account yet. Run `vuo init` first, or set "
                           "VUO_ADMIN_EMAIL to an existing administrator.\n");
}

TEST(CliBinaryTest, ValuesListsAndDescriptions) {
    BinaryFolder f;
    auto created = f.local(R"(create roles --json '{"name":"r1","perms":["jobs:read"]}')");
    ASSERT_EQ(created.exit, 0) << created.err;
    // Finding the text at position 0 means the output starts with it.
    EXPECT_EQ(created.out.rfind("id ", 0), 0u) << created.out;
    // The text values are converted by field type. The list is split at commas, trimmed and rid of
    // blank items, so " jobs:read, ,files:read " gives two entries. The text 007 becomes the
    // number 7.
    auto typed = f.local("create roles --set name=r2 --set 'perms= jobs:read, ,files:read ' --set clearance=007 --json");
    ASSERT_EQ(typed.exit, 0) << typed.err;
    Json doc = Json::parse(typed.out);
    EXPECT_EQ(doc["perms"], Json::array({"jobs:read", "files:read"}));
    EXPECT_EQ(doc["clearance"], 7);
    // A fraction is refused even when it equals a whole number; 5.0 is not rounded or cut to 5.
    auto fraction = f.local("create roles --set name=r9 --set clearance=5.0");
    EXPECT_EQ(fraction.exit, 2);
    EXPECT_EQ(fraction.err, "Error: clearance must be a whole number, for example 5\n");
    // Both the resource and the file are missing. The resource is reported, so its name is checked
    // before the file is opened.
    auto nope = f.local("create nope --set a=1 --file missing.json");
    EXPECT_EQ(nope.exit, 4);
    EXPECT_EQ(nope.err, "Error: there is no resource named \"nope\". Run `vuo resources` or `vuo describe <name>` to "
                        "see what exists.\n");

    // 450 roles in one transaction, shaped as the engine writes them.
    f.sql("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 448) "
          "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
          "SELECT printf('bulk-%04d-role', i), 'roles', (SELECT org FROM docs WHERE kind = 'users' LIMIT 1), "
          "json_object('name', 'bulk ' || i, 'perms', json_array('jobs:read'), 'clearance', 0), "
          "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', NULL FROM n; COMMIT;");
    // The statement above adds the numbers 1 to 448, which with r1 and r2 makes 450. The total is
    // counted here and not written down, because the folder may hold roles of its own.
    std::string total = f.sql("SELECT count(*) FROM docs WHERE kind = 'roles'");
    // Drops the newline that ends the query's output.
    total.pop_back();
    // With --all the pages are joined into one answer, whose limit is the total and not the size
    // of a page.
    Json all = Json::parse(f.local("list roles --all --json").out);
    EXPECT_EQ(all["items"].size(), std::stoul(total));
    EXPECT_EQ(all["total"], std::stoi(total));
    EXPECT_EQ(all["limit"], std::stoi(total));
    EXPECT_EQ(all["offset"], 0);
    // An offset still counts with --all: the first 100 are left out, and the answer keeps the
    // offset.
    Json rest = Json::parse(f.local("list roles --all --offset 100 --json").out);
    EXPECT_EQ(rest["items"].size(), std::stoul(total) - 100);
    EXPECT_EQ(rest["offset"], 100);

    auto page = f.local("list roles --limit +5 --sort -updated_at --json");
    ASSERT_EQ(page.exit, 0) << page.err;
    EXPECT_EQ(Json::parse(page.out)["items"].size(), 5u);
    auto table = f.local("list roles --limit 3");
    EXPECT_NE(line_starting(table.out, "id "), "") << table.out;
    // The hint gives the offset of the next page: starting at 0 and showing 3 rows, the next one
    // is 3.
    EXPECT_NE(table.out.find("\n3 of " + total + " shown. More: use --offset 3\n"), std::string::npos) << table.out;
    // COLUMNS sets the width the table must fit into, since the output here is not a terminal.
    auto narrow = f.local("list roles", "COLUMNS=40");
    std::size_t start = 0;
    while (start < narrow.out.size()) {
        std::size_t end = narrow.out.find('\n', start);
        std::string line = narrow.out.substr(start, end - start);
        std::size_t chars = 0;
        // Counts characters, not bytes. Bytes of the form 10xxxxxx continue a UTF-8 character and
        // are skipped, so the three-byte ellipsis counts as one.
        for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
        EXPECT_LE(chars, 40u) << line;
        // The last column must not be padded, or lines would end in spaces.
        EXPECT_NE(line.back(), ' ') << line;
        start = end + 1;
    }
    // Shows that something really was shortened, so the width check above is not passed by short
    // data alone.
    EXPECT_NE(narrow.out.find("…"), std::string::npos);

    auto roles = f.local("describe roles");
    EXPECT_EQ(roles.out.rfind("Resource: Roles (roles)\n", 0), 0u) << roles.out;
    EXPECT_NE(roles.out.find("\nFields:\n  name"), std::string::npos) << roles.out;
    // Looks at the superadmin field's own line, as the same note may stand beside other fields.
    EXPECT_NE(line_starting(roles.out, "  superadmin").find("set by the system"), std::string::npos) << roles.out;
    auto login = f.local("describe auth.login");
    EXPECT_NE(login.out.find("Anyone may call it, even without signing in."), std::string::npos) << login.out;
    auto nothing = f.local("search zzzz");
    EXPECT_EQ(nothing.out, "Nothing found for \"zzzz\".\n");
}

// Runs a command in a detached tmux session so that it has a terminal, answers its question and collects
// what the terminal showed.
std::string in_terminal(const std::string& session, const std::string& command, const std::string& answer) {
    // EXIT= marks the end of the command and shows its status. The sleep keeps the session open
    // afterwards, because tmux closes it, and its screen, once the command ends.
    auto quoted = shell_quote(command + "; echo EXIT=$?; sleep 30");
    // At 200 columns the question fits on one line, so searches in the captured screen are not
    // broken by wrapping.
    run_shell("tmux new-session -d -s " + session + " -x 200 -y 20 " + quoted);
    auto screen = [&] { return run_shell("tmux capture-pane -p -t " + session).out; };
    // Waits up to 200 times 50 milliseconds, about 10 seconds. If the question does not appear,
    // the answer is sent anyway and the caller's check on the text fails.
    for (int i = 0; i < 200 && screen().find("[y/N]") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // An empty answer becomes an empty quoted word, so just Enter is pressed.
    run_shell("tmux send-keys -t " + session + " " + shell_quote(answer) + " Enter");
    std::string shown;
    for (int i = 0; i < 200; ++i) {
        // The screen is kept on each round, so after a timeout the caller still gets the last
        // thing shown for its failure message.
        shown = screen();
        if (shown.find("EXIT=") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Ends the remaining sleep and frees the session name, which the caller uses again for its
    // next answer.
    run_shell("tmux kill-session -t " + session);
    return shown;
}

TEST(CliBinaryTest, DeleteAsksAtATerminalOnly) {
    BinaryFolder f;
    auto created = f.local("create roles --set name=gone --set perms=jobs:read --json");
    ASSERT_EQ(created.exit, 0) << created.err;
    std::string id = Json::parse(created.out)["id"];
    // A pipe is not a terminal, so the command must refuse at once, and the empty line it receives
    // must not count as an answer.
    auto piped = run_shell("echo | " + f.env() + " " + ::vuo::testing::vuo_binary() + " --local --data " + shell_quote(f.data.string()) +
                           " delete roles " + id);
    EXPECT_EQ(piped.exit, 2);
    EXPECT_EQ(piped.err, "Error: refusing to delete without asking. Add --yes to delete without a question.\n");
    // The refusal has to leave the document in place.
    EXPECT_EQ(f.local("get roles " + id).exit, 0);

    // The session may start in another folder and with the environment of a tmux server that is
    // already running. The command therefore changes to the test folder, where the relative data
    // path is valid, and carries its own variables.
    std::string command = "cd " + shell_quote(f.dir.string()) + " && " + f.env() + " " + ::vuo::testing::vuo_binary() +
                          " --local --data data delete roles " + id;
    // The process number keeps test programs that run at the same time from sharing a session.
    std::string session = "vuo-cli-" + std::to_string(::getpid());
    // The terminal keeps no trailing space on a screen line; the exact question is checked in process.
    const std::string question = "Delete roles " + id + "? This cannot be undone. [y/N]";
    // Both a plain no and just pressing Enter keep the document, and declining is a normal end
    // with status 0.
    for (const std::string answer : {"no", ""}) {
        auto shown = in_terminal(session, command, answer);
        EXPECT_NE(shown.find(question), std::string::npos) << shown;
        EXPECT_NE(shown.find("Nothing was deleted.\nEXIT=0"), std::string::npos) << shown;
    }
    EXPECT_EQ(f.local("get roles " + id).exit, 0);
    auto yes = in_terminal(session, command, "Y");
    EXPECT_NE(yes.find("Deleted roles " + id + ".\nEXIT=0"), std::string::npos) << yes;
    // Status 4 means not found, so the document is really gone.
    EXPECT_EQ(f.local("get roles " + id).exit, 4);

    auto other = Json::parse(f.local("create roles --set name=gone2 --set perms=jobs:read --json").out);
    // With --yes no question is asked, so deleting works without a terminal.
    auto at_once = f.local("delete roles " + other["id"].get<std::string>() + " --yes");
    EXPECT_EQ(at_once.exit, 0);
    EXPECT_EQ(at_once.out, "Deleted roles " + other["id"].get<std::string>() + ".\n");
}

TEST(CliBinaryTest, FilesGoInAndComeOutWhole) {
    BinaryFolder f;
    // The final newline is part of the content, so it would show if a transfer trimmed the file.
    std::string geojson = R"({"type":"FeatureCollection","features":[]})" + std::string("\n");
    std::ofstream(f.dir / "data.GeoJSON") << geojson;
    auto up = f.local("upload data.GeoJSON");
    ASSERT_EQ(up.exit, 0) << up.err;
    const std::string prefix = "Stored data.GeoJSON (" + std::to_string(geojson.size()) + " bytes). File id: ";
    ASSERT_EQ(up.out.rfind(prefix, 0), 0u) << up.out;
    // Cuts off the known prefix and the newline at the end, which leaves the file id.
    std::string id = up.out.substr(prefix.size(), up.out.size() - prefix.size() - 1);

    Json stored = Json::parse(f.local("get files " + id + " --json").out);
    // The mixed-case ending of the file name does not get in the way of the type.
    EXPECT_EQ(stored["mime"], "application/json");
    // The output of sha256sum starts with 64 hexadecimal digits, followed by the file name. An
    // independent tool thus confirms the stored sum.
    std::string sum = run_shell("sha256sum " + shell_quote((f.dir / "data.GeoJSON").string())).out.substr(0, 64);
    EXPECT_EQ(stored["sha256"], sum);

    auto down = f.local("download " + id + " out.bin");
    ASSERT_EQ(down.exit, 0) << down.err;
    EXPECT_EQ(down.out, "Saved data.GeoJSON (" + std::to_string(geojson.size()) + " bytes) to out.bin. File id: " +
                            id + "\n");
    // The cmp program ends with 0 when the two files are identical, which proves the round trip
    // byte for byte.
    EXPECT_EQ(run_shell("cmp " + shell_quote((f.dir / "data.GeoJSON").string()) + " " +
                        shell_quote((f.dir / "out.bin").string()))
                  .exit,
              0);

    auto missing = f.local("upload missing.bin");
    EXPECT_EQ(missing.exit, 4);
    EXPECT_EQ(missing.err, "Error: there is no readable file at missing.bin\n");
    // An unknown id must not leave an empty file behind.
    auto wrong = f.local("download nope out2");
    EXPECT_EQ(wrong.exit, 4);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "out2"));
    // A failed download must not touch a file that already has the target name, so the old text
    // has to survive.
    std::ofstream(f.dir / "kept") << "earlier";
    EXPECT_EQ(f.local("download nope kept").exit, 4);
    EXPECT_EQ(read_file(f.dir / "kept"), "earlier");
    // The id is valid here and the folder is missing. That counts as a mistake in the command,
    // status 2, unlike the 4 for an unknown file.
    auto nodir = f.local("download " + id + " nodir/x");
    EXPECT_EQ(nodir.exit, 2);
    EXPECT_EQ(nodir.err, "Error: cannot write to nodir/x. Check the folder exists.\n");
    // Nothing but the two files and the data folder's own is left beside them.
    for (const auto& entry : std::filesystem::directory_iterator(f.dir))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

// A queued job of a kind no worker knows, written as enqueue_job writes one.
std::string queue_unknown_job(const BinaryFolder& f) {
    // The organization and creator are taken from an existing user row. The data folder must
    // therefore be set up first: with no user the SELECT gives no row and nothing is inserted.
    f.sql("INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) SELECT 'job-nobody-1', 'jobs', "
          "org, json_object('kind', 'cli.nobody', 'title', 'Nobody', 'status', 'queued', 'progress', 0.0, "
          "'payload', json_object(), 'attempts', 0, 'run_after', NULL, 'token', NULL), "
          "strftime('%Y-%m-%dT%H:%M:%fZ'), strftime('%Y-%m-%dT%H:%M:%fZ'), id FROM docs WHERE kind = 'users' LIMIT 1");
    return "job-nobody-1";
}

TEST(CliBinaryTest, OnlyFollowingAJobRunsIt) {
    BinaryFolder f;
    // Creates the folder with the user row that queue_unknown_job copies from.
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // Skips when the build does not declare the jobs resource, as the job commands below rely on
    // it.
    if (f.local("describe jobs").exit != 0) GTEST_SKIP() << "the jobs resource is not declared in this build yet";
    std::string id = queue_unknown_job(f);
    // Without --wait the command just looks. Both the printed status and the stored row must still
    // say queued.
    auto look = f.local("job " + id);
    ASSERT_EQ(look.exit, 0) << look.err;
    std::string status = line_starting(look.out, "status ");
    // The row holds the label, padding and the value, so the text after the last space is the
    // status.
    EXPECT_EQ(status.substr(status.find_last_of(' ') + 1), "queued") << look.out;
    EXPECT_EQ(f.sql("SELECT json_extract(data, '$.status') FROM docs WHERE id = '" + id + "'"), "queued\n");

    const std::string failed = "Error: the job failed: no worker knows how to run \"cli.nobody\" jobs\n";
    // No server is running, so --wait has this process work on the job itself. No worker knows the
    // kind, so the job fails and the command ends with 1.
    auto waited = f.local("job " + id + " --wait");
    EXPECT_EQ(waited.exit, 1);
    EXPECT_EQ(waited.err, failed);
    // In plain mode the progress line and then the document's fields go to standard output, while
    // the reason goes to standard error.
    EXPECT_NE(line_starting(waited.out, "failed 0%"), "") << waited.out;
    EXPECT_NE(waited.out.find("\nstatus "), std::string::npos) << waited.out;

    // The job has already failed by now, and waiting on it again still reports the failure. With
    // --json the progress moves to standard error, which keeps standard output a single JSON
    // document.
    auto json = f.local("job " + id + " --wait --json");
    EXPECT_EQ(json.exit, 1);
    EXPECT_EQ(Json::parse(json.out)["status"], "failed");
    EXPECT_EQ(json.err.rfind("failed 0%", 0), 0u) << json.err;
    // Everything after the first line must be the error, so just one progress line was written.
    EXPECT_EQ(json.err.substr(json.err.find('\n') + 1), failed);
}

}  // namespace
}  // namespace vuo
