// Knowledge search through the real program: `vuo run` on a data folder with the engine's argument checks in
// front of the command, and `vuo serve` on loopback for who may find what.
#include <gtest/gtest.h>

#include <memory>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace knowledge_binary_test {

using testing::BinaryFolder;
using testing::HttpResult;
using testing::ServedFolder;

// Drives the built program from outside, once as single commands on a data folder and once as a
// server answering HTTP. Both tests prepare the folder with init, store knowledge documents, then
// search them and compare passages, scores and how many come back. They cover what direct calls
// cannot: arguments that pass through the shell, the command line and the server before the
// command sees them. The HTTP test also signs in people of different roles to see who may find a
// passage.
std::string make_doc(const BinaryFolder& f, const Json& body) {
    auto r = f.vuo("--data data --json create knowledge_docs --body-json " + testing::shell_quote(body.dump()));
    EXPECT_EQ(r.exit, 0) << r.err;
    Json made = Json::parse(r.out, nullptr, false);
    return made.is_object() ? made.value("id", "") : "";
}

// The command's answer, or null when the program failed.
Json run_search(const BinaryFolder& f, const std::string& args) {
    // The arguments are put into the command line as they are, so each caller quotes them for the
    // shell itself.
    auto r = f.vuo("--data data --json run assistant.search_knowledge " + args);
    EXPECT_EQ(r.exit, 0) << args << ": " << r.err;
    // Parsing without exceptions gives a discarded value for output that is not JSON, so a bad
    // answer fails the comparison instead of ending the test with a throw.
    return r.exit == 0 ? Json::parse(r.out, nullptr, false) : Json();
}

TEST(KnowledgeBinaryTest, SearchesThroughTheProgram) {
    BinaryFolder f;
    // The folder must be initialised before the other commands can use it, hence the ASSERT.
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    const std::string palm = make_doc(f, {{"title", "Palm care"}, {"text", "Palm groves need water every week in summer."}});
    make_doc(f, {{"title", "Trucks"}, {"text", "Trucks park near the depot at night."}});
    const std::string mixed = make_doc(f, {{"title", "Mixed"}, {"text", "Water trucks serve the palm groves."}});

    // N 3, lengths 8, 7 and 6 (average 7), palm and water each in two passages: idf ln(1.6) = 0.470004.
    // Mixed: 2 x 0.470004 x 2.5 / (1 + 1.5 x (0.25 + 0.75 x 6/7)) = 1.00459; Palm care, length 8: 0.88322.
    const Json want = Json::parse(R"({"passages": [
        {"doc": ")" + mixed + R"(", "score": 1.005, "text": "Water trucks serve the palm groves.", "title": "Mixed"},
        {"doc": ")" + palm + R"(", "score": 0.883, "text": "Palm groves need water every week in summer.",
         "title": "Palm care"}]})");
    EXPECT_EQ(run_search(f, "--json-args '{\"q\":\"palm water\"}'"), want);
    EXPECT_EQ(run_search(f, "--set 'q=palm water'"), want);
    // Single letters and signs leave no word to search for, which is an empty result and not an
    // error.
    EXPECT_EQ(run_search(f, "--json-args '{\"q\":\"a b ? !\"}'"), Json::parse(R"({"passages": []})"));

    // The question's words are don and mail: "Don't" and "E-MAIL" find the one passage holding both.
    const std::string mail = make_doc(f, {{"title", "Post"}, {"text", "Don sends mail; the don't list is short."}});
    // The '\'' closes the shell's quote, adds one apostrophe and opens the quote again, so the
    // program receives Don't.
    Json found = run_search(f, "--json-args '{\"q\":\"Don'\\''t E-MAIL\"}'");
    ASSERT_EQ(found["passages"].size(), 1u) << found.dump();
    EXPECT_EQ(found["passages"][0]["doc"], mail);

    // 25 more passages holding "palm", one per paragraph: the limit decides how many come back, whatever
    // the form of the value and however it is given.
    std::string text;
    // Each paragraph has 505 characters. Two with a blank line between would need 1012, more than
    // the 800 a passage may hold, so the text gives 25 passages.
    for (int i = 0; i < 25; ++i) text += "palm " + std::string(500, 'y') + "\n\n";
    make_doc(f, {{"title", "Many"}, {"text", text}});
    // With Palm care and Mixed, 27 passages hold the word, enough to show the upper bound of 20.
    // Whole numbers of 0 or more are brought into range: 0 becomes 1 and 50 becomes 20. Everything
    // else falls back to 5: negative numbers, text, null, and also 7.0 and 1e1, which are whole in
    // value but written as fractions or powers. With --set, limit=3 arrives as a number, while
    // limit:="3" stays text.
    const struct {
        std::string args;
        std::size_t most;
    } limits[] = {
        {"--json-args '{\"q\":\"palm\"}'", 5},
        {"--json-args '{\"q\":\"palm\",\"limit\":0}'", 1},
        {"--json-args '{\"q\":\"palm\",\"limit\":7}'", 7},
        {"--json-args '{\"q\":\"palm\",\"limit\":50}'", 20},
        {"--json-args '{\"q\":\"palm\",\"limit\":-3}'", 5},
        {"--json-args '{\"q\":\"palm\",\"limit\":2.5}'", 5},
        {"--json-args '{\"q\":\"palm\",\"limit\":\"3\"}'", 5},
        {"--json-args '{\"q\":\"palm\",\"limit\":7.0}'", 5},
        {"--json-args '{\"q\":\"palm\",\"limit\":1e1}'", 5},
        {"--json-args '{\"q\":\"palm\",\"limit\":null}'", 5},
        {"--set q=palm --set limit=3", 3},
        {"--set q=palm --set limit=2.5", 5},
        {"--set q=palm --set limit=many", 5},
        {"--set q=palm --set 'limit:=\"3\"'", 5},
    };
    for (const auto& l : limits) EXPECT_EQ(run_search(f, l.args)["passages"].size(), l.most) << l.args;

    // The catalogue still says what the argument is.
    auto described = f.vuo("--data data --json describe assistant.search_knowledge");
    ASSERT_EQ(described.exit, 0) << described.err;
    Json command = Json::parse(described.out, nullptr, false);
    EXPECT_EQ(command["permission"], "assistant:read");
    // An ASSERT, since the lines below read the second argument by its position.
    ASSERT_EQ(command["args"].size(), 2u);
    EXPECT_EQ(command["args"][1]["name"], "limit");
    EXPECT_EQ(command["args"][1]["kind"], "int");
    EXPECT_EQ(command["args"][1]["default"], 5);
}

TEST(KnowledgeBinaryTest, ClearanceAndLimitOverHttp) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // Declared after the folder, so it is destroyed first and the server does not outlive its
    // data.
    ServedFolder served(f);
    ASSERT_TRUE(served.up()) << served.log();
    const std::string admin = testing::sign_in(served.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    // The body is optional so that a GET can be sent with none.
    auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                    const std::optional<std::string>& body) {
        return testing::http_call(served.port(), testing::HttpCall{method, path, testing::with_token(token), body});
    };
    // The administrator creates the account, then the person signs in with the password just
    // given; the result is that person's token.
    auto person = [&](const std::string& who, const char* role) {
        const std::string email = who + "@example.test", password = "password-of-" + who;
        auto made = call("POST", "/api/v1/users", admin,
                         Json{{"email", email}, {"name", who}, {"password", password}, {"roles", {role}}}.dump());
        EXPECT_EQ(made.status, 201) << made.body;
        return testing::sign_in(served.port(), email, password);
    };
    const std::string editor = person("ed", "editor"), viewer = person("vi", "viewer");

    auto uploaded = call("PUT", "/api/v1/files/upload?name=secret.txt&mime=text/plain", admin,
                         std::string("Hidden oasis coordinates"));
    ASSERT_EQ(uploaded.status, 201) << uploaded.body;
    const std::string file = Json::parse(uploaded.body).value("id", "");
    // The file's sensitivity is raised before the document is made from it, because the document
    // takes over the value it finds at that moment.
    ASSERT_EQ(call("PATCH", "/api/v1/files/" + file, admin, R"({"sensitivity":3})").status, 200);
    auto made = call("POST", "/api/v1/knowledge_docs", admin, Json{{"title", "Secret"}, {"file", file}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    const Json doc = Json::parse(made.body);
    // The body named neither a sensitivity nor a text; both came from the file.
    EXPECT_EQ(doc["sensitivity"], 3);
    EXPECT_EQ(doc["text"], "Hidden oasis coordinates");

    auto search = [&](const std::string& token, const std::string& args) {
        auto r = call("POST", "/api/v1/commands/assistant.search_knowledge", token, args);
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body, nullptr, false);
    };
    // The editor finds the passage. The viewer gets status 200 with an empty list, and a direct
    // read below says 404, so neither answer tells the viewer that the document exists.
    EXPECT_EQ(search(editor, R"({"q":"oasis"})")["passages"].size(), 1u);
    EXPECT_EQ(search(viewer, R"({"q":"oasis"})"), Json::parse(R"({"passages": []})"));
    EXPECT_EQ(call("GET", "/api/v1/knowledge_docs/" + doc.value("id", ""), viewer, std::nullopt).status, 404);

    // The same rule for the limit behind the server's own argument checks.
    std::string text;
    // Eight passages of 505 characters each, more than the default of 5, so a limit that falls
    // back can be told from one that is simply not reached. The document has no raised
    // sensitivity, so the viewer can search it.
    for (int i = 0; i < 8; ++i) text += "dune " + std::string(500, 'y') + "\n\n";
    ASSERT_EQ(call("POST", "/api/v1/knowledge_docs", admin, Json{{"title", "Dunes"}, {"text", text}}.dump()).status, 201);
    for (const auto& [args, most] : std::initializer_list<std::pair<const char*, std::size_t>>{
             {R"({"q":"dune","limit":2.5})", 5}, {R"({"q":"dune","limit":"3"})", 5},
             {R"({"q":"dune","limit":7.0})", 5}, {R"({"q":"dune","limit":3})", 3}, {R"({"q":"dune","limit":0})", 1}})
        EXPECT_EQ(search(viewer, args)["passages"].size(), most) << args;

    auto meta = call("GET", "/api/v1/meta", admin, std::nullopt);
    ASSERT_EQ(meta.status, 200);
    const Json catalogue = Json::parse(meta.body);
    std::string permission;
    // The text stays empty when the command is not in the catalogue, so a missing command fails
    // the check too.
    for (const Json& c : catalogue["commands"])
        if (c.value("name", "") == "assistant.search_knowledge") permission = c.value("permission", "");
    EXPECT_EQ(permission, "assistant:read");
}

}  // namespace knowledge_binary_test
}  // namespace vuo
