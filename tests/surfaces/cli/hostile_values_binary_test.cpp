// The real vuo program given deep JSON in every place a value can come from, and addresses that must not
// change their meaning on the way in.
#include <gtest/gtest.h>

#include <fstream>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/cli/loopback_server.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

// The text is built by hand, so the test itself holds no JSON value that deep. Two levels give
// {"a":{"a":1}}, and zero levels give just 1.
std::string cli_deep_objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(levels, '}');
    return text;
}

// Brackets alone are valid JSON because the innermost list is empty: three levels give [[[]]].
// Zero levels would give an empty text, which is not JSON.
std::string cli_deep_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The stream closes when this returns, so the whole text is on disk before the program is started
// to read it.
void cli_write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(CliHostileValuesTest, DeepJsonFromAnyPlaceExitsTwoAndStoresNothing) {
    BinaryFolder f;
    cli_write(f.dir / "deep.json", cli_deep_objects(100000));
    cli_write(f.dir / "deep-lists.json", "{\"conditions\":" + cli_deep_arrays(100000) + "}");
    cli_write(f.dir / "deep-value.json", cli_deep_arrays(100000));
    // A single argument holds at most 128 KiB, so values on the command line go 20,000 levels deep.
    const std::string arg_objects = shell_quote(cli_deep_objects(20000));
    const std::string arg_arrays = shell_quote(cli_deep_arrays(20000));
    struct Case {
        const char* name;
        std::string args;
    } cases[] = {
        {"--file objects", "create alert_configs --file deep.json"},
        {"--file lists", "create alert_configs --file deep-lists.json"},
        {"--json", "create alert_configs --json " + arg_objects},
        {"--body-json", "create alert_configs --body-json " + arg_arrays},
        {"--json-args", "run auth.whoami --json-args " + arg_objects},
        {"name:=", "create alert_configs --set name=x --set event=e --set conditions:=" + arg_arrays},
        {"@file of a JSON field", "create alert_configs --set name=x --set event=e --set conditions=@deep-value.json"},
        {"a JSON field", "create alert_configs --set name=x --set event=e --set conditions=" + arg_arrays},
    };
    // The search with rfind at position 0 matches only when the error text begins with "Error: ".
    // Messages are cut to 300 characters so that a failing case cannot flood the log with its deep
    // value.
    for (const auto& c : cases) {
        auto r = f.local(c.args);
        EXPECT_EQ(r.exit, 2) << c.name << ": " << r.err.substr(0, 300);
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << c.name << ": " << r.err.substr(0, 300);
        EXPECT_NE(r.err.find("nested too deeply"), std::string::npos) << c.name << ": " << r.err.substr(0, 300);
    }
    // The cases that create something all aim at this one kind, so a single count after the loop
    // covers them.
    EXPECT_EQ(f.sql("SELECT count(*) FROM docs WHERE kind = 'alert_configs'"), "0\n");

    // 256 levels are taken: the values are one level, the settings 255.
    cli_write(f.dir / "org.json", R"({"name":"Deep","slug":"deep","settings":)" + cli_deep_arrays(255) + "}");
    auto made = f.local("--json create organizations --file org.json");
    ASSERT_EQ(made.exit, 0) << made.err.substr(0, 300);
    // Comparing the whole text shows that the 255 levels come back complete, not merely that the
    // command succeeded.
    EXPECT_EQ(Json::parse(made.out)["settings"].dump(), cli_deep_arrays(255));
}

TEST(CliHostileValuesTest, TheCapitalSharpSIsStoredAsItsOwnHost) {
    BinaryFolder f;
    // The name xn--zca is the Punycode form of the small ß. Folding the letter to "ss" would point
    // at ss.de, a different host.
    auto made = f.local("--json create alert_configs --json " +
                        shell_quote(R"({"name":"x","event":"job.failed","webhook_url":"http://ẞ.de/"})"));
    ASSERT_EQ(made.exit, 0) << made.err;
    EXPECT_EQ(Json::parse(made.out)["webhook_url"], "http://xn--zca.de/");
    auto long_one = f.local("create alert_configs --json " +
                            shell_quote(R"({"name":"x","event":"e","webhook_url":"http://x.y/)" + std::string(2040, 'a') + "\"}"));
    EXPECT_EQ(long_one.exit, 2);
    EXPECT_NE(long_one.err.find("must be at most 2048 bytes long"), std::string::npos) << long_one.err;
}

TEST(CliHostileValuesTest, ADeepAnswerOfTheServerIsAnAnswerThisProgramCannotRead) {
    // The answer has status 200, so the failure can only come from reading its body. That ends in
    // exit 1, where deep input from the user gives 2.
    testing::LoopbackServer responder([](const testing::SeenRequest&) {
        return testing::json_answer(200, cli_deep_arrays(100000));
    });
    BinaryFolder f;
    auto r = f.vuo("--url " + responder.url() + " --token t get users x");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "Error: the server gave an answer this program cannot read\n");
}

}  // namespace
}  // namespace vuo
