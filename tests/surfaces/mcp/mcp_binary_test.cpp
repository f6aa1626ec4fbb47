// The real `vuo --data <folder> mcp` driven with raw JSON-RPC lines, also against a real `vuo serve` and a
// slow stand-in server through --url and --token.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kernel/accounts/secrets.h"
#include "kernel/text.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/mcp/mcp_child.h"
#include "tests/surfaces/mcp/mcp_standin.h"

namespace vuo {
namespace {

using namespace std::chrono_literals;
using testing::BinaryFolder;
using testing::McpChild;
using testing::shell_quote;

// Takes id 1. Lines given to session() need other ids, because answers are stored by id and a
// later one with id 1 would replace this one.
const std::string kBinInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// A notification has no id and gets no answer, so the number of answers is one less than the
// number of lines sent whenever this is among them.
const std::string kBinInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// `arguments` is raw JSON pasted in unquoted, and an empty string leaves the key out altogether.
// For example (12, "vuo_Get", "{}") gives params {"name":"vuo_Get","arguments":{}}. The name is
// not escaped, so it must not hold quotes or backslashes.
std::string mcp_bin_call(int id, const std::string& name, const std::string& arguments = "") {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
                       name + "\"";
    if (!arguments.empty()) line += R"(,"arguments":)" + arguments;
    return line + "}}";
}

std::string mcp_bin_list_tools(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})"; }

// What one finished process left behind. `answers` has one entry for each line of standard output,
// in the order written.
struct McpRun {
    int exit = -1;
    std::vector<Json> answers;
    std::string out;
    std::string err;
};

// Runs the real program against a data folder. GoogleTest builds a new fixture, and with it a new
// BinaryFolder, for each test. run() feeds a whole session from a file and returns when the
// process has ended; session() puts the handshake in front and sorts the answers by id. Tests that
// must act while the process is still running use McpChild instead.
class McpBinaryTest : public ::testing::Test {
protected:
    BinaryFolder f;

    // Quoted here because the arguments are pasted into a shell command.
    std::string data() const { return shell_quote(f.data.string()); }

    // The lines on standard input, `args` after the program name (shell text), `extra_env` before it.
    McpRun run(const std::vector<std::string>& lines, const std::string& extra_env = "",
               const std::string& args = "") {
        // The name is fixed, so each run in a test overwrites the input of the one before. Runs
        // must therefore follow one another and not overlap.
        auto input = f.dir / "mcp-input";
        {
            // The inner scope closes the stream before the command starts; otherwise the program
            // could read a file whose last lines are still in the buffer.
            std::ofstream in(input, std::ios::binary);
            for (const auto& l : lines) in << l << "\n";
        }
        // `args` replaces the default as a whole, so a caller who only wants to add a flag must
        // repeat --data and mcp. The end of the file is what ends the session.
        auto r = f.vuo((args.empty() ? "--data " + data() + " mcp" : args) + " < " + shell_quote(input.string()),
                       extra_env);
        McpRun out{r.exit, {}, r.out, r.err};
        std::istringstream s(r.out);
        // Parsing without exceptions turns a line that is not JSON into a discarded value that
        // still takes a place in the list, so stray output upsets the counts the tests check.
        for (std::string line; std::getline(s, line);) out.answers.push_back(Json::parse(line, nullptr, false));
        return out;
    }

    // The answers of one session after initialize, by id.
    std::map<int, Json> session(const std::vector<std::string>& lines, const std::string& extra_env = "",
                                const std::string& args = "") {
        std::vector<std::string> all = {kBinInit, kBinInitialized};
        all.insert(all.end(), lines.begin(), lines.end());
        auto r = run(all, extra_env, args);
        // A failed exit is reported but does not stop the test, so the checks that follow still
        // run on whatever was answered.
        EXPECT_EQ(r.exit, 0) << r.err;
        std::map<int, Json> by_id;
        // Calls may be answered out of order, so callers look answers up by id instead of
        // position. Errors with a null id and answers with a text id are dropped; tests about
        // those use run().
        for (const auto& a : r.answers)
            if (a.contains("id") && a["id"].is_number_integer()) by_id[a["id"].get<int>()] = a;
        return by_id;
    }

    // Needs a data folder that has already been set up, so callers first run an empty session or
    // `init`. The query output ends in a newline, which would break the JSON and shell text the id
    // is pasted into. The result is empty when no such user exists.
    std::string admin_id() {
        std::string id = f.sql("SELECT id FROM docs WHERE kind = 'users' AND json_extract(data, '$.email') = '" +
                               std::string(testing::kBinaryAdminEmail) + "'");
        if (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    }
};

// Keeps the order of the answer, so comparing with a list also checks the order in which tools are
// offered.
std::vector<std::string> mcp_bin_tool_names(const Json& answer) {
    std::vector<std::string> names;
    for (const auto& t : answer["result"]["tools"]) names.push_back(t["name"].get<std::string>());
    return names;
}

// Returns a reference into `answer`, which must outlive it, so do not pass a temporary. An unknown
// name gives a shared null value.
const Json& mcp_bin_tool(const Json& answer, const std::string& name) {
    for (const auto& t : answer["result"]["tools"])
        if (t["name"] == name) return t;
    static const Json none;
    return none;
}

// Tool results carry their payload as text. Where that text is itself JSON, callers have to parse
// it a second time.
std::string mcp_bin_text(const Json& answer) { return answer["result"]["content"][0]["text"].get<std::string>(); }

// A property without an enum also gives false, so a check that a value is absent means little
// unless another check shows that the enum is there.
bool mcp_enum_has(const Json& property, const std::string& value) {
    if (!property.contains("enum")) return false;
    for (const auto& v : property["enum"])
        if (v == value) return true;
    return false;
}

TEST_F(McpBinaryTest, HandshakeAndVersions) {
    auto r = run({kBinInit, kBinInitialized, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.answers.size(), 2u) << r.out;
    const Json& init = r.answers[0];
    EXPECT_EQ(init["id"], 1);
    EXPECT_EQ(init["jsonrpc"], "2.0");
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(init["result"]["serverInfo"], Json::parse(R"({"name":"vuo-space","version":"0.2.0"})"));
    EXPECT_EQ(init["result"]["capabilities"], Json::parse(R"({"tools":{}})"));
    // Together with the fields checked around it, the count proves that the result has exactly
    // protocolVersion, serverInfo, capabilities and instructions.
    EXPECT_EQ(init["result"].size(), 4u);
    std::string instructions = init["result"]["instructions"];
    // Counts code points, not bytes. The length and the hash below pin the whole text, so any
    // change of wording needs both updated; the checks on the start and the end make a mismatch
    // easier to place.
    EXPECT_EQ(code_point_length(instructions), 1836u);
    EXPECT_EQ(sha256_hex(instructions), "d131f75c8b8c7fecb2030af95e7c82d233ae6b50c245f95a654dfc2a949b93fa");
    EXPECT_EQ(instructions.rfind("Vuo Zurur is a workspace for geospatial AI: it keeps maps,", 0), 0u);
    const std::string end = "and vuo_command with jobs.enqueue to start a job.";
    EXPECT_EQ(instructions.substr(instructions.size() - end.size()), end);
    EXPECT_EQ(r.answers[1], Json::parse(R"({"id":2,"jsonrpc":"2.0","result":{}})"));

    // An unknown version is answered with 2025-11-25, while a supported older one is echoed back.
    for (const auto& [asked, answered] : std::vector<std::pair<std::string, std::string>>{
             {"1999-01-01", "2025-11-25"}, {"2024-11-05", "2024-11-05"}}) {
        auto v = run({R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + asked +
                      R"(","capabilities":{}}})"});
        ASSERT_EQ(v.answers.size(), 1u);
        EXPECT_EQ(v.answers[0]["result"]["protocolVersion"], answered);
    }
}

TEST_F(McpBinaryTest, StartFailures) {
    auto empty = f.vuo("--data " + data() + " mcp </dev/null");
    EXPECT_EQ(empty.exit, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "Error: could not start the MCP server: standard input ended before initialize\n");

    // A ping is answered even before initialize, but it does not start a session, so the end of
    // input is still a failed start.
    auto ping = run({R"({"jsonrpc":"2.0","id":9,"method":"ping"})"});
    EXPECT_EQ(ping.exit, 1);
    ASSERT_EQ(ping.answers.size(), 1u);
    EXPECT_EQ(ping.answers[0], Json::parse(R"({"id":9,"jsonrpc":"2.0","result":{}})"));
    EXPECT_EQ(ping.err, "Error: could not start the MCP server: standard input ended before initialize\n");

    // Standard input is empty here too, yet the error names the server: the connection is tried
    // before the missing handshake is reported. Port 1 is used because normally nothing listens
    // there.
    auto unreachable = f.vuo("--url http://127.0.0.1:1 --token x mcp </dev/null");
    EXPECT_EQ(unreachable.exit, 1);
    EXPECT_EQ(unreachable.out, "");
    EXPECT_EQ(unreachable.err, "Error: cannot reach the Vuo Zurur server at http://127.0.0.1:1. Is it running?\n");
}

TEST_F(McpBinaryTest, TheWireTable) {
    auto r = run({kBinInit, kBinInitialized, R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", "not json", "[1]",
                  R"({"jsonrpc":"2.0","id":"s","method":"ping"})",
                  R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Seven lines go in and six answers come out, because the notification gets none. They are
    // checked by position, since two of them have a null id.
    ASSERT_EQ(r.answers.size(), 6u) << r.out;
    // Passing nullptr as the id gives JSON null, the form used when no id could be read from the
    // line.
    auto error_of = [](const Json& id, int code, const char* message) {
        return Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
    };
    EXPECT_EQ(r.answers[1], error_of(3, -32601, "Method not found"));
    EXPECT_EQ(r.answers[2], error_of(nullptr, -32700, "Parse error"));
    EXPECT_EQ(r.answers[3], error_of(nullptr, -32600, "Invalid Request"));
    // The text id comes back as text, and the two bad lines before it have not ended the session.
    EXPECT_EQ(r.answers[4], Json::parse(R"({"id":"s","jsonrpc":"2.0","result":{}})"));
    EXPECT_EQ(r.answers[5], error_of(4, -32600, "initialize was already received"));

    // The refused request keeps its own id, and the initialize that follows it is still answered.
    auto early = run({R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", kBinInit});
    ASSERT_EQ(early.answers.size(), 2u);
    EXPECT_EQ(early.answers[0], error_of(5, -32600, "the session is not initialised yet: send initialize first"));
}

TEST_F(McpBinaryTest, TheWritableToolList) {
    // The cursor is made up. The full list must come back anyway, with no nextCursor, because the
    // tools are not split into pages.
    auto answers = session({R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})"});
    const Json& listed = answers[2];
    EXPECT_EQ(mcp_bin_tool_names(listed),
              (std::vector<std::string>{"vuo_overview", "vuo_describe", "vuo_list", "vuo_get", "vuo_search", "vuo_create",
                                        "vuo_update", "vuo_delete", "vuo_action", "vuo_command"}));
    EXPECT_FALSE(listed["result"].contains("nextCursor"));
    for (const auto& t : listed["result"]["tools"]) {
        // Three keys in total plus the three names below means that no other key is present.
        EXPECT_EQ(t.size(), 3u);
        EXPECT_TRUE(t.contains("description") && t.contains("inputSchema") && t.contains("name"));
        EXPECT_EQ(t["inputSchema"]["type"], "object");
        EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
        EXPECT_TRUE(t["inputSchema"]["required"].is_array());
    }
    EXPECT_EQ(mcp_bin_tool(listed, "vuo_overview")["inputSchema"],
              Json::parse(R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"));
    const Json& list = mcp_bin_tool(listed, "vuo_list");
    EXPECT_EQ(list["inputSchema"]["required"], Json::parse(R"(["resource"])"));
    // The expected names come from the command line of the same program, so a new resource needs
    // no change here. The arrays must agree in order as well.
    auto resources = f.vuo("--data " + data() + " --json resources");
    ASSERT_EQ(resources.exit, 0) << resources.err;
    Json names = Json::array();
    Json catalogue = Json::parse(resources.out);
    for (const auto& r : catalogue["resources"]) names.push_back(r["name"]);
    EXPECT_EQ(list["inputSchema"]["properties"]["resource"]["enum"], names);
    std::string head = "List documents of one resource, with optional search, sorting and filters.\n\nWhat exists:\n";
    EXPECT_EQ(list["description"].get<std::string>().rfind(head, 0), 0u);
    // The prefix check alone would pass with nothing after the heading; this makes sure that some
    // catalogue text follows it.
    EXPECT_GT(list["description"].get<std::string>().size(), head.size());
    EXPECT_EQ(mcp_bin_tool(listed, "vuo_command")["description"].get<std::string>().rfind(
                  "Run a command. This is how background jobs start: use jobs.enqueue.\n\nWhat exists:\n", 0),
              0u);
    EXPECT_EQ(list["inputSchema"]["properties"]["limit"],
              Json::parse(R"({"description":"How many to return (default 20).","minimum":1,"type":"integer"})"));
    EXPECT_EQ(mcp_bin_tool(listed, "vuo_search")["inputSchema"]["properties"]["q"], Json::parse(R"({"type":"string"})"));
}

TEST_F(McpBinaryTest, TheReadOnlyDecision) {
    const std::vector<std::string> ten = {"vuo_overview", "vuo_describe", "vuo_list", "vuo_get", "vuo_search",
                                          "vuo_create", "vuo_update", "vuo_delete", "vuo_action", "vuo_command"};
    // vuo_command stays in the read-only list, because some commands only read. Which ones it
    // offers is checked at the end of this test.
    const std::vector<std::string> six = {"vuo_overview", "vuo_describe", "vuo_list",
                                          "vuo_get",      "vuo_search",   "vuo_command"};
    // `env` goes in front of the program in a shell command, so its quotes and the printf
    // substitution are worked out by the shell.
    struct Case {
        std::string env;  // shell text
        bool flag;
        const std::vector<std::string>* tools;
    };
    // Unset, empty, 0, no, false and off leave the server writable, whatever the case and with
    // blanks around the word ignored. Any other value makes it read-only, even "maybe" or a byte
    // that is not valid UTF-8, so a typing mistake errs towards fewer rights. The last row shows
    // that the flag wins over a variable that says 0.
    const std::vector<Case> cases = {
        {"env -u VUO_MCP_READONLY", false, &ten},
        {"VUO_MCP_READONLY=", false, &ten},
        {"VUO_MCP_READONLY=0", false, &ten},
        {"VUO_MCP_READONLY=no", false, &ten},
        {"VUO_MCP_READONLY=False", false, &ten},
        {"VUO_MCP_READONLY=' OFF '", false, &ten},
        {"VUO_MCP_READONLY=1", false, &six},
        {"VUO_MCP_READONLY=on", false, &six},
        {"VUO_MCP_READONLY=TRUE", false, &six},
        {"VUO_MCP_READONLY=maybe", false, &six},
        {"VUO_MCP_READONLY=2", false, &six},
        {"VUO_MCP_READONLY=\"$(printf '\\377')\"", false, &six},
        {"VUO_MCP_READONLY=0", true, &six},
    };
    for (const auto& c : cases) {
        auto answers = session({mcp_bin_list_tools(2)}, c.env,
                               "--data " + data() + " mcp" + (c.flag ? " --read-only" : ""));
        EXPECT_EQ(mcp_bin_tool_names(answers[2]), *c.tools) << c.env << (c.flag ? " --read-only" : "");
    }

    auto answers = session({mcp_bin_list_tools(2)}, "", "--data " + data() + " mcp --read-only");
    const Json& command = mcp_bin_tool(answers[2], "vuo_command");
    EXPECT_EQ(command["description"].get<std::string>().rfind("Run a read-only command.\n\nWhat exists:\n", 0), 0u);
    const Json& offered = command["inputSchema"]["properties"]["name"];
    // The catalogue's "permission" key is what makes reading commands offered at all.
    for (const char* name : {"auth.whoami", "credits.balance", "jobs.counts"}) EXPECT_TRUE(mcp_enum_has(offered, name)) << name;
    // These absences count because the line above has already found names in the same enum.
    for (const char* name : {"jobs.enqueue", "auth.logout", "credits.grant"}) EXPECT_FALSE(mcp_enum_has(offered, name)) << name;
    // Describing a command changes nothing, so vuo_describe still accepts the names that
    // vuo_command withholds.
    EXPECT_TRUE(mcp_enum_has(mcp_bin_tool(answers[2], "vuo_describe")["inputSchema"]["properties"]["name"], "jobs.enqueue"));
}

TEST_F(McpBinaryTest, ArgumentsThatDoNotFit) {
    struct Case {
        const char* tool;
        const char* arguments;
        const char* reason;
    };
    // When several things are wrong, one is reported. {"zzz":1} also lacks every expected field,
    // but the unknown field is named; {"data":{}} lacks both resource and id, and resource is
    // named.
    const std::vector<Case> cases = {
        {"vuo_get", R"({"resource":"users"})", "missing field `id`"},
        {"vuo_get", R"({"resource":"users","id":7})", "invalid type: integer `7`, expected a string"},
        {"vuo_list", R"({"resource":"users","filter":{}})",
         "unknown field `filter`, expected one of `resource`, `q`, `sort`, `limit`, `offset`, `filters`"},
        {"vuo_list", R"({"resource":"users","limit":-1})", "invalid value: integer `-1`, expected usize"},
        {"vuo_list", R"({"resource":"users","limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
        {"vuo_list", R"({"resource":"users","filters":"x"})", "invalid type: string \"x\", expected a map"},
        {"vuo_overview", R"({"x":1})", "unknown field `x`, there are no fields"},
        {"vuo_update", R"({"zzz":1})", "unknown field `zzz`, expected one of `resource`, `id`, `data`"},
        {"vuo_update", R"({"data":{}})", "missing field `resource`"},
        {"vuo_describe", R"({})", "missing field `name`"},
        {"vuo_action", R"({"resource":"users","id":"u","action":5})", "invalid type: integer `5`, expected a string"},
    };
    std::vector<std::string> lines;
    // Ids start at 10 to stay clear of the handshake, so the third case has id 12 and is looked up
    // by the same sum below.
    for (std::size_t i = 0; i < cases.size(); ++i) lines.push_back(mcp_bin_call(10 + static_cast<int>(i), cases[i].tool, cases[i].arguments));
    auto answers = session(lines);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json& a = answers[10 + static_cast<int>(i)];
        // Bad arguments come back as a tool result marked isError, not as a JSON-RPC error like
        // those in the wire table.
        EXPECT_EQ(a["result"]["isError"], true) << cases[i].arguments;
        ASSERT_EQ(a["result"]["content"].size(), 1u);
        EXPECT_EQ(mcp_bin_text(a), "The arguments for " + std::string(cases[i].tool) + " are not right: " + cases[i].reason +
                                    ". Use vuo_describe or the tool's schema to see what it accepts.");
    }
}

TEST_F(McpBinaryTest, WritableCalls) {
    session({});  // makes the folder and its administrator
    std::string id = admin_id();
    ASSERT_FALSE(id.empty());
    // All the calls go into one session and may finish in any order, so none relies on the effect
    // of another. The list in 14 filters by email and is not disturbed by the new name set in 16.
    auto answers = session({
        mcp_bin_call(10, "vuo_overview"),
        mcp_bin_call(11, "vuo_get", R"({"resource":"users","id":"nope"})"),
        mcp_bin_call(12, "vuo_Get", "{}"),
        mcp_bin_call(13, "vuo_get ", "{}"),
        mcp_bin_call(14, "vuo_list", R"({"resource":"users","filters":{"email":"admin@example.test"}})"),
        mcp_bin_call(15, "vuo_list", R"({"resource":"users","filters":{"tags":["a"]}})"),
        mcp_bin_call(16, "vuo_update", R"({"resource":"users","id":")" + id + R"(","data":{"name":"Ada"}})"),
        mcp_bin_call(17, "vuo_command", R"({"name":"nope.nope"})"),
        mcp_bin_call(18, "vuo_create", R"({"resource":"users","data":null})"),
    });
    EXPECT_EQ(answers[10]["result"]["isError"], false);
    std::string overview = mcp_bin_text(answers[10]);
    EXPECT_FALSE(Json::parse(overview, nullptr, false).is_discarded());
    // A result that fits is indented for its reader (the overview of every area is long enough to come compact).
    EXPECT_NE(mcp_bin_text(answers[14]).find("\n  \""), std::string::npos);
    EXPECT_EQ(answers[11]["result"], Json::parse(R"({"content":[{"text":"user not found","type":"text"}],"isError":true})"));
    // Tool names must match exactly: a capital letter or a trailing space is enough to make the
    // tool unknown, and the name is repeated as it was sent.
    for (const auto& [k, name] : std::vector<std::pair<int, std::string>>{{12, "vuo_Get"}, {13, "vuo_get "}})
        EXPECT_EQ(mcp_bin_text(answers[k]), "There is no tool called " + name +
                                             ". The tools are named vuo_overview, vuo_describe, vuo_list, vuo_get, "
                                             "vuo_search, vuo_create, vuo_update, vuo_delete, vuo_action and "
                                             "vuo_command.");
    Json found = Json::parse(mcp_bin_text(answers[14]));
    ASSERT_EQ(found["items"].size(), 1u) << found.dump();
    EXPECT_EQ(found["items"][0]["email"], "admin@example.test");
    EXPECT_EQ(mcp_bin_text(answers[15]), "The filter tags must be a text, number or true/false value.");
    EXPECT_EQ(answers[16]["result"]["isError"], false) << mcp_bin_text(answers[16]);
    // A separate process reads the user after the session has ended, which shows that the update
    // was stored and not merely reported.
    auto shown = f.vuo("--data " + data() + " --json get users " + id);
    EXPECT_EQ(Json::parse(shown.out)["name"], "Ada") << shown.out;
    EXPECT_EQ(answers[17]["result"]["isError"], true);
    EXPECT_EQ(mcp_bin_text(answers[17]), "unknown command \"nope.nope\"");
    EXPECT_EQ(answers[18]["result"]["isError"], true);
    EXPECT_EQ(mcp_bin_text(answers[18]), "the new document must be a JSON object");
}

TEST_F(McpBinaryTest, ReadOnlyCalls) {
    // A writable session sets up the folder first, so the job count below is taken before the
    // read-only server runs.
    session({});
    const std::string count_jobs = "SELECT count(*) FROM docs WHERE kind = 'jobs'";
    std::string jobs_before = f.sql(count_jobs);
    auto answers = session({mcp_bin_call(10, "vuo_delete", "{}"),
                            mcp_bin_call(11, "vuo_command", R"({"name":"jobs.enqueue","args":{"kind":"x"}})"),
                            mcp_bin_call(12, "vuo_command", R"({"name":"auth.whoami"})"),
                            mcp_bin_call(13, "vuo_command", R"({"name":"nope.nope"})"),
                            mcp_bin_call(14, "vuo_command", R"({"name":"jobs.counts"})")},
                           "", "--data " + data() + " mcp --read-only");
    // The empty arguments would not fit vuo_delete either, but the answer is about read-only mode,
    // so that check comes first.
    EXPECT_EQ(mcp_bin_text(answers[10]), "vuo_delete is not available because this server is read-only.");
    EXPECT_EQ(mcp_bin_text(answers[11]), "The command jobs.enqueue changes things, and this server is read-only.");
    // The refusal text alone would not prove that nothing was queued, so the stored jobs are
    // counted again.
    EXPECT_EQ(f.sql(count_jobs), jobs_before);
    EXPECT_EQ(answers[12]["result"]["isError"], false);
    EXPECT_NE(mcp_bin_text(answers[12]).find("admin@example.test"), std::string::npos);
    EXPECT_EQ(answers[13]["result"]["isError"], true);
    // An unknown command gets a different text from a known one that writes, such as jobs.enqueue
    // above.
    EXPECT_EQ(mcp_bin_text(answers[13]),
              "The command nope.nope is not offered by this read-only server. Use vuo_overview to see what exists.");
    EXPECT_EQ(answers[14]["result"]["isError"], false) << mcp_bin_text(answers[14]);
}

TEST_F(McpBinaryTest, AClosedOutputEndsWithAnErrorAfterTheCall) {
    session({});
    // exec replaces the shell, so the status that wait() returns is that of the program itself.
    McpChild child("exec " + f.env() + " " + testing::vuo_binary() + " --data " + data() + " mcp", f.dir / "child.err");
    child.send(kBinInit);
    child.send(kBinInitialized);
    // The handshake answer must be read before the output is closed. Otherwise the failed write
    // could hit initialize and not the later call.
    auto init = child.next();
    ASSERT_TRUE(init);
    child.close_output();
    child.send(mcp_bin_call(2, "vuo_overview"));
    child.close_input();
    auto status = child.wait(30s);
    ASSERT_TRUE(status);
    // Writing to a pipe with no reader raises SIGPIPE, which kills a process by default. Exit
    // status 1 shows that the program got the write error instead and could report it.
    EXPECT_EQ(*status, 1) << "not killed by SIGPIPE";
    std::string err = child.err();
    const std::string last = "Error: the MCP connection ended unexpectedly: could not write standard output: Broken pipe\n";
    ASSERT_GE(err.size(), last.size()) << err;
    // Only the end is compared, so other lines may come before the final error.
    EXPECT_EQ(err.substr(err.size() - last.size()), last);
}

TEST_F(McpBinaryTest, ALaterCallIsAnsweredFirstAndTheEndWaitsForTheSlowOne) {
    // Stands in for a server so that the timing is under the test's control: the overview takes
    // two seconds and the other paths are answered without a delay. The meta and catalog bodies
    // hold one made-up resource and no commands.
    testing::McpStandin standin([](const std::string& path) {
        testing::StandinAnswer a;
        if (path == "/api/v1/meta") {
            a.body = R"({"resources":[{"name":"things"}],"commands":[],"job_kinds":[]})";
        } else if (path == "/api/v1/catalog") {
            a.body = "RESOURCES\nthings\n";
            a.content_type = "text/plain";
        } else if (path == "/api/v1/overview") {
            a.body = R"({"slow":true})";
            a.delay = 2s;
        } else if (path == "/api/v1/describe/a") {
            a.body = R"({"name":"a"})";
        } else {
            a.status = 404;
            a.body = R"({"error":{"code":"not_found","message":"no route"}})";
        }
        return a;
    });
    McpChild child("exec " + f.env() + " " + testing::vuo_binary() + " --url " + standin.url() + " --token x mcp",
                   f.dir / "child.err");
    child.send(kBinInit);
    child.send(kBinInitialized);
    ASSERT_TRUE(child.next());
    // Taken after the handshake, so the time the program needs to start cannot help to reach the
    // lower limit below.
    auto started = std::chrono::steady_clock::now();
    child.send(mcp_bin_call(1, "vuo_overview"));
    child.send(mcp_bin_call(2, "vuo_describe", R"({"name":"a"})"));
    // The input ends while the slow call is still pending. Both answers must arrive all the same,
    // so the end of input must not drop calls already accepted.
    child.close_input();
    auto first = child.next();
    auto second = child.next();
    ASSERT_TRUE(first && second) << child.err();
    // The second call overtakes the first, which shows that calls run side by side and that
    // clients have to match answers by id.
    EXPECT_EQ((*first)["id"], 2);
    EXPECT_EQ(Json::parse(mcp_bin_text(*first)), Json::parse(R"({"name":"a"})"));
    EXPECT_EQ((*second)["id"], 1);
    EXPECT_EQ(Json::parse(mcp_bin_text(*second)), Json::parse(R"({"slow":true})"));
    auto status = child.wait(20s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << child.err();
    EXPECT_GE(took, 1500ms);
    EXPECT_EQ(child.err(), "");
}

TEST_F(McpBinaryTest, AgainstARunningServerTheAnswersAreTheSame) {
    // The folder and its administrator must exist before the server starts, because the login
    // below uses that account.
    ASSERT_EQ(f.vuo("--data " + data() + " init").exit, 0);
    testing::ServedFolder served(f);
    ASSERT_TRUE(served.up()) << served.log();
    // The password is piped in through standard input, so it is not an argument of vuo. A
    // successful login leaves the token in config.json, where the next step reads it.
    auto login = testing::run_shell("cd " + shell_quote(f.dir.string()) + " && printf '%s\\n' " +
                                    shell_quote(testing::kBinaryAdminPassword) + " | " + f.env() + " " +
                                    testing::vuo_binary() + " --url " + served.url() + " login --email " +
                                    testing::kBinaryAdminEmail + " --password-stdin");
    ASSERT_EQ(login.exit, 0) << login.err;
    std::string token = Json::parse(testing::read_file(f.cfg / "vuo" / "config.json"))["token"];
    std::string id = admin_id();
    const std::vector<std::string> lines = {
        mcp_bin_list_tools(2),
        mcp_bin_call(3, "vuo_get", R"({"resource":"users","id":")" + id + "\"}"),
        mcp_bin_call(4, "vuo_command", R"({"name":"auth.whoami"})"),
        mcp_bin_call(5, "vuo_get", R"({"resource":"users","id":"nope"})"),
        mcp_bin_call(6, "vuo_list", R"({"resource":"users","filters":{"email":"admin@example.test"}})"),
    };
    // Names the server and token in place of --data, so this session works purely over HTTP.
    auto remote = session(lines, "", "--url " + served.url() + " --token " + shell_quote(token) + " mcp");
    // A folder that a running server owns: this mcp is one more client of it.
    auto local = session(lines);
    // The initialize answer plus ids 2 to 6. A lost answer shows up here, before the lookups
    // below.
    ASSERT_EQ(remote.size(), 6u);
    EXPECT_EQ(mcp_bin_tool_names(remote[2]), mcp_bin_tool_names(local[2]));
    EXPECT_EQ(mcp_bin_tool(remote[2], "vuo_list")["inputSchema"], mcp_bin_tool(local[2], "vuo_list")["inputSchema"]);
    // Compares the whole answers, so ids, isError and the exact text must agree between the two
    // ways of connecting.
    EXPECT_EQ(remote[3], local[3]);
    // Only the email is checked for whoami, and only on the remote side; the two whoami answers
    // are not compared with each other.
    EXPECT_EQ(Json::parse(mcp_bin_text(remote[4]))["user"]["email"], "admin@example.test");
    EXPECT_EQ(remote[5], local[5]);
    EXPECT_EQ(mcp_bin_text(remote[5]), "user not found");
    EXPECT_EQ(remote[6], local[6]);
}

}  // namespace
}  // namespace vuo
