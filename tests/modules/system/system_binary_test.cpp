// The system module through the real vuo program: the seeds of a new data folder, the command line's
// messages, and the public commands of a running server before sign-in.
#include <gtest/gtest.h>

#include "kernel/error.h"
#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::ServedFolder;

// Starts the vuo program and checks what reaches the outside: rows in the data folder, exit codes
// and error text, and HTTP answers. Each test has its own folder and runs init first, since the
// later commands, the direct SQL and the server work on the data it creates. Parsing is told not
// to throw, so output that is not JSON is reported here as a failed expectation together with the
// text, and the caller gets a discarded value.
Json system_binary_json(const std::string& text) {
    Json j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

// Seeding is watched three times: on init of a new folder, on a repeated init that must change
// nothing, and on an ordinary command after rows were deleted and edited.
TEST(SystemBinaryTest, InitSeedsOnceAndBringsBackDeletedBuiltIns) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // The condition on org leaves out overrides that belong to an organization.
    const std::string settings = "select count(*) from docs where kind='settings' and org is null";
    const std::string levels =
        "select json_extract(data,'$.level'), json_extract(data,'$.name'), json_extract(data,'$.color') "
        "from docs where kind='sensitivity_levels' order by 1";
    const std::string pages =
        "select json_extract(data,'$.slug'), json_extract(data,'$.published') from docs where kind='pages' order by 1";
    // Rows print with a bar between the columns, and JSON true comes out of SQLite as 1.
    const std::string seeded_levels = "0|Public|#2b8a3e\n1|Internal|#1c7ed6\n2|Confidential|#f08c00\n3|Secret|#c92a2a\n";
    const std::string seeded_pages = "about|1\nhelp|1\nprivacy-policy|1\nterms-of-use|1\n";
    EXPECT_EQ(f.sql(settings), "15\n");
    EXPECT_EQ(f.sql(levels), seeded_levels);
    EXPECT_EQ(f.sql(pages), seeded_pages);

    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    EXPECT_EQ(f.sql(settings), "15\n");
    EXPECT_EQ(f.sql(levels), seeded_levels);
    EXPECT_EQ(f.sql(pages), seeded_pages);

    // These changes go straight to the database, so the program meets the gaps only when it next
    // opens the folder.
    f.sql("delete from docs where kind='pages' and json_extract(data,'$.slug')='about'");
    f.sql("delete from docs where kind='sensitivity_levels' and json_extract(data,'$.level')=3");
    f.sql("update docs set data=json_set(data,'$.value','Ours') where kind='settings' and "
          "json_extract(data,'$.key')='app.name'");
    // No init runs this time: opening the folder for one command must put the page back before the
    // command looks for it.
    auto opened = f.local("--json run system.page --json-args '{\"slug\":\"about\"}'");
    ASSERT_EQ(opened.exit, 0) << opened.err;
    EXPECT_EQ(system_binary_json(opened.out)["title"], "About Vuo Zurur");
    EXPECT_EQ(f.sql(levels), seeded_levels);
    // The edited value stays, since seeding only adds built-in rows that are missing.
    EXPECT_EQ(f.sql("select json_extract(data,'$.value') from docs where kind='settings' and "
                    "json_extract(data,'$.key')='app.name'"),
              "Ours\n");
}

// The exit code follows the kind of error: 2 for invalid input, 1 for a conflict with an existing
// row, 4 for something that is not found.
TEST(SystemBinaryTest, CommandLineAnswersWithTheModulesMessages) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    struct Case {
        std::string args;
        int exit;
        std::string message;
    };
    // The level 1001 sits just above the upper limit, so it also pins down where the range ends.
    const Case cases[] = {
        {"create settings --json '{\"key\":\"App.Name\",\"value\":\"x\"}'", 2,
         "a setting key may only use lowercase letters, digits, dots and underscores"},
        {"create settings --json '{\"org\":null,\"key\":\"x.count\",\"kind\":\"number\",\"value\":\"10\"}'", 2,
         "this setting needs a number as its value"},
        {"create settings --json '{\"org\":null,\"key\":\"app.name\",\"value\":\"B\"}'", 1,
         "a setting with this key already exists"},
        {"create sensitivity_levels --json '{\"level\":1001,\"name\":\"Too\"}'", 2, "the level must be between 0 and 1000"},
        {"create pages --json '{\"slug\":\"Help\",\"title\":\"x\"}'", 2,
         "the page address may only use lowercase letters, digits and dashes"},
        {"run system.setting --json-args '{\"key\":\"nope\"}'", 4, "there is no setting named \"nope\""},
        {"run system.help --json-args '{\"topic\":\"Settings\"}'", 4,
         "there is no help for \"Settings\"; ask for help without a topic to see the list"},
    };
    for (const Case& c : cases) {
        auto r = f.local(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args << "\n" << r.err;
        // The whole error output is compared, so a stray extra line would fail as well.
        EXPECT_EQ(r.err, "Error: " + c.message + "\n") << c.args;
    }
    // Blanks around the topic are trimmed, but capitals are not folded: " settings " is found here
    // while Settings was unknown above.
    auto help = f.local("--json run system.help --json-args '{\"topic\":\" settings \"}'");
    ASSERT_EQ(help.exit, 0) << help.err;
    Json topic = system_binary_json(help.out);
    EXPECT_EQ(topic["type"], "resource");
    EXPECT_EQ(topic["fields"].size(), 5u);
    EXPECT_EQ(topic["actions"], Json::array());
}

// Talks to the program as a running server over HTTP, without sending any credentials.
TEST(SystemBinaryTest, ServedPublicCommandsAnswerBeforeSignIn) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // The variable turns sign-up on for this server, and the check of app.allow_signup relies on
    // it.
    ServedFolder served(f, "VUO_ALLOW_SIGNUP=on");
    // Without a running server the posts would tell nothing, so the test stops here and shows the
    // log.
    ASSERT_TRUE(served.up()) << served.log();
    auto post = [&](const std::string& command, const std::string& body) {
        return testing::http_call(served.port(), testing::HttpCall{"POST", "/api/v1/commands/" + command,
                                                                   {"content-type: application/json"}, body});
    };
    auto settings = post("system.public_settings", "{}");
    ASSERT_EQ(settings.status, 200) << settings.body;
    Json answer = system_binary_json(settings.body);
    // The 13 public seeded settings and the sign-up switch.
    EXPECT_EQ(answer.size(), 14u);
    EXPECT_EQ(answer["app.allow_signup"], true);
    EXPECT_EQ(answer["app.welcome_text"],
              "Welcome to Vuo Zurur. Add your data, label it, build models and share the results.");

    auto page = post("system.page", R"({"slug":"help"})");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(system_binary_json(page.body)["title"], "Getting started");
    // http_status turns the error kind into the status, so the refusals here repeat no status
    // numbers.
    EXPECT_EQ(post("system.page", R"({"slug":"nope"})").status, http_status(ErrorKind::not_found));
    EXPECT_EQ(post("system.setting", R"({"key":"app.name"})").status, http_status(ErrorKind::unauthorized));

    const std::string message = R"({"email":" A@X.org ","subject":"Hello","message":"Hi"})";
    for (int i = 0; i < 5; ++i) {
        auto sent = post("system.contact", message);
        EXPECT_EQ(sent.status, 200) << i << " " << sent.body;
        EXPECT_EQ(system_binary_json(sent.body), (Json{{"received", true}}));
    }
    auto refused = post("system.contact", R"({"email":"a@x.org","subject":"Hello","message":"Hi"})");
    EXPECT_EQ(refused.status, http_status(ErrorKind::quota));
    EXPECT_NE(refused.body.find("too many messages; try again later"), std::string::npos) << refused.body;
    // Each accepted message leaves one notification; the refused sixth must not add another.
    EXPECT_EQ(f.sql("select count(*) from docs where kind='notifications' and "
                    "json_extract(data,'$.title')='New contact message: Hello'"),
              "5\n");
}

}  // namespace
}  // namespace vuo
