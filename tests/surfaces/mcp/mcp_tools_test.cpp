// The MCP server's parts without a session: start-up, the tool list, argument records and tool calls, on a
// Backend that records what it is asked.
#include <gtest/gtest.h>

#include "kernel/text.h"
#include "surfaces/mcp/mcp.h"
#include "tests/surfaces/mcp/mcp_recording.h"

namespace vuo {
namespace {

using testing::mcp_sample_meta;
using testing::mcp_test_server;
using testing::McpRecordingBackend;

// Gives each test a fresh backend. The test keeps its own pointer next to the server's, so it can
// change the canned answer and read the recorded calls after the server is built.
std::shared_ptr<McpRecordingBackend> mcp_sample_backend() {
    auto b = std::make_shared<McpRecordingBackend>();
    b->meta_answer = mcp_sample_meta();
    return b;
}

// Keeps the order of the list, so a comparison with the result checks the order of the tools as
// well as their names.
std::vector<std::string> mcp_tool_names(const Json& listed) {
    std::vector<std::string> names;
    for (const auto& t : listed["tools"]) names.push_back(t["name"].get<std::string>());
    return names;
}

// The result points into `listed`, so the list must be kept in a variable that outlives every
// reference taken from it.
const Json& mcp_tool_named(const Json& listed, const std::string& name) {
    for (const auto& t : listed["tools"])
        if (t["name"] == name) return t;
    // Static, so that the reference handed back for an unknown name is still valid after the
    // function returns.
    static const Json none;
    return none;
}

// Here n counts pieces, not bytes: 12000 times "é" is 12000 characters but 24000 bytes in UTF-8.
// The limit tests below depend on that difference.
std::string mcp_repeat(const std::string& piece, std::size_t n) {
    std::string s;
    s.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

TEST(McpStartTest, CutLongTextCountsCharacters) {
    const std::string note = "cut here: use vuo_overview for the rest";
    // The tail comes on top of the limit and is not counted in it. With this note of 39 characters
    // the tail has 43, so a text of 12001 characters comes back as 12000 + 43 = 12043.
    const std::string tail = "\n\n[" + note + "]";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The cases sit on both sides of the limit for characters of one, two and four bytes. 12000
    // times "é" fills 24000 bytes and must still stay whole, while 12002 four-byte characters must
    // lose exactly two and keep 48000 bytes, with no character split in the middle.
    const std::vector<Case> cases = {
        {"exactly the limit stays", mcp_repeat("a", 12000), mcp_repeat("a", 12000)},
        {"one more is cut", mcp_repeat("a", 12001), mcp_repeat("a", 12000) + tail},
        {"two-byte characters are not bytes", mcp_repeat("é", 12000), mcp_repeat("é", 12000)},
        {"cut after whole characters", mcp_repeat("é", 12001), mcp_repeat("é", 12000) + tail},
        {"four-byte characters", mcp_repeat("\xF0\x9F\x8C\xB4", 12002), mcp_repeat("\xF0\x9F\x8C\xB4", 12000) + tail},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_long_text(c.text, 12000, note), c.expected) << c.name;
}

TEST(McpStartTest, ReadOnlyValueOfTheEnvironment) {
    // Only an unset or empty value and the words 0, no, false and off leave the server writable,
    // whatever their case and with blanks around them ignored. Any other text turns read-only on,
    // so a mistyped value such as "maybe" ends on the stricter side. "nope" shows that the whole
    // word is compared and not just its start, and "\xff" that a byte which is not valid UTF-8
    // counts as one more unknown word.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false},    {"0", false},    {"no", false},  {"False", false},
        {" OFF ", false},      {"\tno\n", false}, {"1", true},  {"on", true},   {"yes", true},
        {"TRUE", true},        {"maybe", true}, {"2", true},    {"\xff", true}, {"nope", true},
    };
    // The quotes in the failure text make blanks around a value visible and tell an empty value
    // from an unset one.
    for (const auto& [value, read_only] : cases)
        EXPECT_EQ(mcp_readonly_value(value), read_only) << (value ? "\"" + *value + "\"" : "unset");
}

TEST(McpStartTest, TheServerTakesNamesAndPermissionsFromTheCatalogue) {
    auto b = mcp_sample_backend();
    // One character over the limit of 12000, so the stored catalogue must come back cut and with
    // the note.
    std::string long_catalogue = mcp_repeat("x", 12001);
    b->catalog_answer = long_catalogue;
    auto server = mcp_test_server(b, false);
    // Building a server makes exactly these two calls in this order. mcp_check_calls relies on it
    // when it drops the first two recorded calls.
    EXPECT_EQ(b->calls(), (std::vector<std::string>{"meta", "catalog"}));
    EXPECT_EQ(server->resources, (std::vector<std::string>{"sources", "users", "jobs"}));
    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& c : server->commands) commands.emplace_back(c.name, c.permission);
    // The catalogue's key is "permission"; "perm" is not read, and null leaves it empty.
    EXPECT_EQ(commands, (std::vector<std::pair<std::string, std::string>>{
                            {"jobs.enqueue", "jobs:write"}, {"jobs.counts", "jobs:read"}, {"auth.whoami", ""},
                            {"odd.one", ""}, {"short", "read"}}));
    // The resources come first, then the commands, then pixel.train, which is in neither of the
    // two lists: 3 + 5 + 1 = 9 names. The tool list test below expects the same nine in the enum
    // of vuo_describe.
    EXPECT_EQ(server->names, (std::vector<std::string>{"sources", "users", "jobs", "jobs.enqueue", "jobs.counts",
                                                       "auth.whoami", "odd.one", "short", "pixel.train"}));
    EXPECT_EQ(server->catalogue, mcp_repeat("x", 12000) + "\n\n[cut here: use vuo_overview for the rest]");

    // Keys that are missing or not arrays give empty lists.
    auto bare = std::make_shared<McpRecordingBackend>();
    bare->meta_answer = Json{{"resources", "x"}, {"commands", Json::array()}};
    auto empty = mcp_test_server(bare, false);
    EXPECT_TRUE(empty->resources.empty());
    EXPECT_TRUE(empty->commands.empty());
    EXPECT_TRUE(empty->names.empty());
}

TEST(McpStartTest, MetaAndCatalogFailuresComeBackUnchanged) {
    auto b = mcp_sample_backend();
    b->meta_error = unavailable("cannot reach the Vuo Zurur server at http://x. Is it running?");
    // build_mcp_server hands back either a server or the error, so a failed start can be looked at
    // here. Both the kind and the message must be those the backend gave, with nothing wrapped
    // around them.
    auto failed = build_mcp_server(b, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(failed.error().message, "cannot reach the Vuo Zurur server at http://x. Is it running?");
    // After meta has failed the catalogue is not asked for, so a server that cannot be reached
    // costs one call and not two.
    EXPECT_EQ(b->calls(), std::vector<std::string>{"meta"});

    // A second backend keeps the two failures apart: here meta succeeds, and the error can come
    // only from the catalogue.
    auto c = mcp_sample_backend();
    c->catalog_error = forbidden("no");
    auto no_catalog = build_mcp_server(c, false);
    ASSERT_FALSE(no_catalog);
    EXPECT_EQ(no_catalog.error().kind, ErrorKind::forbidden);
}

TEST(McpStartTest, ServerInformation) {
    Json info = mcp_server_info();
    EXPECT_EQ(info["capabilities"], Json::parse(R"({"tools": {}})"));
    EXPECT_EQ(info["serverInfo"], Json::parse(R"({"name": "vuo-space", "version": "0.2.0"})"));
    // The third key is the instructions text checked below; any further key makes this fail.
    EXPECT_EQ(info.size(), 3u);
    const std::string& text = info["instructions"].get_ref<const std::string&>();
    // Counted in characters, not bytes. A change to the instructions that alters their length
    // needs this number changed with it.
    EXPECT_EQ(code_point_length(text), 1836u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // rfind with position 0 looks only at the start, so this asks whether the text begins with
    // these words.
    EXPECT_EQ(text.rfind("Vuo Zurur is a workspace for geospatial AI: it keeps maps,", 0), 0u);
    // A version on this list is given back as it was asked for.
    for (const char* v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) EXPECT_EQ(mcp_protocol_version(v), v);
    // Anything else gets 2025-11-25, the newest on the list: a date that is not on it, a null, and
    // also the number 20250618, which has the digits of a listed version but is not a text.
    for (const Json& v : {Json("1999-01-01"), Json(), Json(20250618), Json("2024-10-07")})
        EXPECT_EQ(mcp_protocol_version(v), "2025-11-25") << v.dump();
}

TEST(McpToolListTest, WritableAndReadOnlyLists) {
    auto b = mcp_sample_backend();
    Json writable = mcp_list_tools(*mcp_test_server(b, false));
    EXPECT_EQ(mcp_tool_names(writable),
              (std::vector<std::string>{"vuo_overview", "vuo_describe", "vuo_list", "vuo_get", "vuo_search", "vuo_create",
                                        "vuo_update", "vuo_delete", "vuo_action", "vuo_command"}));
    // Holds for every tool: exactly the keys name, description and inputSchema, and a closed
    // schema. Because additionalProperties is false, a required name without an entry in
    // properties could never be satisfied by a client, so each one is looked up.
    for (const auto& t : writable["tools"]) {
        EXPECT_EQ(t.size(), 3u) << t["name"];
        const Json& schema = t["inputSchema"];
        EXPECT_EQ(schema["type"], "object");
        EXPECT_EQ(schema["additionalProperties"], false);
        EXPECT_TRUE(schema["required"].is_array());
        for (const auto& required : schema["required"]) EXPECT_TRUE(schema["properties"].contains(required));
    }
    // A tool without arguments still carries the full schema, with empty properties and an empty
    // required list, rather than leaving those keys out.
    EXPECT_EQ(mcp_tool_named(writable, "vuo_overview")["inputSchema"],
              Json::parse(R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"));
    const Json& list = mcp_tool_named(writable, "vuo_list");
    // The enum holds the resources the server read at its start, in the same order, so a client
    // can pick only from what the backend offers.
    EXPECT_EQ(list["inputSchema"]["properties"]["resource"],
              Json::parse(R"({"description":"The resource to use.","enum":["sources","users","jobs"],"type":"string"})"));
    EXPECT_EQ(list["inputSchema"]["properties"]["offset"],
              Json::parse(R"({"description":"How many to skip.","minimum":0,"type":"integer"})"));
    EXPECT_EQ(list["description"],
              "List documents of one resource, with optional search, sorting and filters.\n\nWhat exists:\nRESOURCES\n");
    EXPECT_EQ(mcp_tool_named(writable, "vuo_search")["inputSchema"]["properties"],
              Json::parse(R"({"limit":{"minimum":1,"type":"integer"},"q":{"type":"string"}})"));
    EXPECT_EQ(mcp_tool_named(writable, "vuo_get")["inputSchema"]["properties"]["id"],
              Json::parse(R"({"description":"The id of the document.","type":"string"})"));
    // A writable server offers all five commands, also those whose permission is empty or lacks a
    // ":write" or ":read" ending.
    EXPECT_EQ(mcp_tool_named(writable, "vuo_command")["inputSchema"]["properties"]["name"]["enum"],
              Json::parse(R"(["jobs.enqueue","jobs.counts","auth.whoami","odd.one","short"])"));

    // Read-only drops create, update, delete and action, which leaves six of the ten tools.
    // vuo_command stays, because some commands only read; its enum is narrowed instead.
    Json read_only = mcp_list_tools(*mcp_test_server(b, true));
    EXPECT_EQ(mcp_tool_names(read_only), (std::vector<std::string>{"vuo_overview", "vuo_describe", "vuo_list", "vuo_get",
                                                                "vuo_search", "vuo_command"}));
    // What decides is the permission's ending: "jobs:read" lets jobs.counts in and "jobs:write"
    // keeps jobs.enqueue out. auth.whoami and odd.one both have an empty permission, yet only
    // auth.whoami is offered, so an empty permission alone does not open a command.
    const Json& command = mcp_tool_named(read_only, "vuo_command");
    EXPECT_EQ(command["description"], "Run a read-only command.\n\nWhat exists:\nRESOURCES\n");
    // "read" alone is too short to end with ":read".
    EXPECT_EQ(command["inputSchema"]["properties"]["name"]["enum"], Json::parse(R"(["jobs.counts","auth.whoami"])"));
    // Describing something changes nothing, so vuo_describe keeps all nine names, those of writing
    // commands included.
    EXPECT_EQ(mcp_tool_named(read_only, "vuo_describe")["inputSchema"]["properties"]["name"]["enum"].size(), 9u);
    // Two servers built from the same answers must give equal lists.
    EXPECT_EQ(mcp_list_tools(*mcp_test_server(b, true)), read_only);
}

TEST(McpToolListTest, NoEnumWithoutResourcesOrOfferedCommands) {
    auto b = std::make_shared<McpRecordingBackend>();
    // There is no resources key, and the only command writes, so a read-only server has nothing to
    // put in either enum. The enum key must then be left out: under JSON Schema an empty one would
    // match no value at all.
    b->meta_answer = Json::parse(R"({"commands": [{"name": "jobs.enqueue", "permission": "jobs:write"}]})");
    Json listed = mcp_list_tools(*mcp_test_server(b, true));
    EXPECT_EQ(mcp_tool_named(listed, "vuo_list")["inputSchema"]["properties"]["resource"],
              Json::parse(R"({"description":"The resource to use.","type":"string"})"));
    EXPECT_EQ(mcp_tool_named(listed, "vuo_command")["inputSchema"]["properties"]["name"],
              Json::parse(R"({"description":"The command to run.","type":"string"})"));
    // The names for vuo_describe are not filtered by permission, so the command that vuo_command
    // does not offer is still listed here.
    EXPECT_EQ(mcp_tool_named(listed, "vuo_describe")["inputSchema"]["properties"]["name"]["enum"],
              Json::parse(R"(["jobs.enqueue"])"));
}

// Builds the whole sentence around a reason, so the table below needs only the part that differs.
// The wording must match that of read_tool_arguments to the letter.
std::string mcp_argument_message(const std::string& tool, const std::string& reason) {
    return "The arguments for " + tool + " are not right: " + reason +
           ". Use vuo_describe or the tool's schema to see what it accepts.";
}

TEST(McpArgumentsTest, ReasonsForArgumentsThatDoNotFit) {
    struct Case {
        const char* tool;
        const char* arguments;
        // nullptr means that the arguments are accepted.
        const char* reason;
    };
    // A wrong type or an unknown field is reported before a missing one: {"zzz":1} for vuo_update
    // names zzz, although resource, id and data are missing too. Missing fields follow the order
    // of the record, so {"data":{}} names resource and not id. Null counts as not given for
    // optional fields such as limit, q and filters, but is a wrong type for resource. The fields
    // data and args take any JSON, so {"args":1} fails only for its missing name. The largest
    // limit tried is 2^64 - 1, which must still fit.
    const std::vector<Case> cases = {
        {"vuo_get", R"({"resource":"users"})", "missing field `id`"},
        {"vuo_get", R"({"resource":"users","id":7})", "invalid type: integer `7`, expected a string"},
        {"vuo_get", R"({"resource":null,"id":"x"})", "invalid type: null, expected a string"},
        {"vuo_list", R"({"resource":"users","filter":{}})",
         "unknown field `filter`, expected one of `resource`, `q`, `sort`, `limit`, `offset`, `filters`"},
        {"vuo_list", R"({"resource":"users","limit":-1})", "invalid value: integer `-1`, expected usize"},
        {"vuo_list", R"({"resource":"users","limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
        {"vuo_list", R"({"resource":"users","limit":true})", "invalid type: boolean `true`, expected usize"},
        {"vuo_list", R"({"resource":"users","filters":"x"})", "invalid type: string \"x\", expected a map"},
        {"vuo_list", R"({"resource":"users","filters":[1]})", "invalid type: sequence, expected a map"},
        {"vuo_list", R"({"resource":{}})", "invalid type: map, expected a string"},
        {"vuo_list", R"({"resource":"a\"b\n"})", nullptr},
        {"vuo_search", R"({"q":"say \"hi\""})", nullptr},
        {"vuo_search", R"({"q":5})", "invalid type: integer `5`, expected a string"},
        {"vuo_search", R"({"limit":"x"})", "invalid type: string \"x\", expected usize"},
        {"vuo_search", R"({"q":"x","zz":1})", "unknown field `zz`, expected `q` or `limit`"},
        {"vuo_overview", R"({"x":1})", "unknown field `x`, there are no fields"},
        {"vuo_update", R"({"zzz":1})", "unknown field `zzz`, expected one of `resource`, `id`, `data`"},
        {"vuo_update", R"({"data":{}})", "missing field `resource`"},
        {"vuo_update", R"({"data":{},"resource":"r"})", "missing field `id`"},
        {"vuo_describe", R"({})", "missing field `name`"},
        {"vuo_describe", R"({"nam":"x"})", "unknown field `nam`, expected `name`"},
        {"vuo_action", R"({"resource":"users","id":"u","action":5})", "invalid type: integer `5`, expected a string"},
        // The first offending key in byte order wins; missing fields come last.
        {"vuo_action", R"({"zz":1,"action":5})", "invalid type: integer `5`, expected a string"},
        {"vuo_command", R"({"args":1})", "missing field `name`"},
        {"vuo_create", R"({"resource":"r","data":null})", nullptr},
        {"vuo_command", R"({"name":"jobs.enqueue","args":null})", nullptr},
        {"vuo_list", R"({"resource":"users","limit":null,"q":null,"filters":null})", nullptr},
        {"vuo_list", R"({"resource":"users","limit":18446744073709551615})", nullptr},
    };
    for (const auto& c : cases) {
        auto record = read_tool_arguments(c.tool, Json::parse(c.arguments));
        if (!c.reason) {
            // The text after << is evaluated only when the check fails, so error() is not called
            // on a record that was read well.
            EXPECT_TRUE(record) << c.tool << " " << c.arguments << ": " << record.error().message;
            continue;
        }
        // Has to be an ASSERT: the next line reads the error, which exists only if the reading
        // failed.
        ASSERT_FALSE(record) << c.tool << " " << c.arguments;
        EXPECT_EQ(record.error().message, mcp_argument_message(c.tool, c.reason)) << c.arguments;
    }
    // A null limit reads as not given, while an offset of 0 is a real value and must not be
    // mistaken for an absent one.
    auto list = read_tool_arguments("vuo_list", Json::parse(R"({"resource":"users","limit":null,"offset":0})"));
    ASSERT_TRUE(list);
    // std::get throws if the record holds another type, so this also checks that the tool's name
    // chose the right one.
    const auto& l = std::get<mcp::List>(*list);
    EXPECT_FALSE(l.limit);
    EXPECT_EQ(l.offset, 0u);
    // For data, null is itself the value to send and must survive the reading, unlike the null of
    // an optional field.
    auto create = read_tool_arguments("vuo_create", Json::parse(R"({"resource":"r","data":null})"));
    EXPECT_TRUE(std::get<mcp::Create>(*create).data.is_null());
}

// One tool call and what must come of it. In the tables below a row with is_error set has no
// recorded call: those calls are turned away before the backend is asked.
struct McpCallCase {
    const char* name;
    const char* tool;
    const char* arguments;  // nullptr: none sent
    const char* call;       // the recorded Backend call; nullptr: none
    bool is_error;
    const char* text;  // nullptr: the rendered canned answer
};

// Builds a new backend and server for each case, so the recorded calls belong to that case alone
// and the cases can stand in any order. It must return void because of the ASSERT inside, which on
// failure leaves the function and skips the cases that follow.
void mcp_check_calls(bool read_only, const std::vector<McpCallCase>& cases) {
    for (const auto& c : cases) {
        auto b = mcp_sample_backend();
        auto server = mcp_test_server(b, read_only);
        // With nullptr a null Json is passed, the same value that the text "null" parses to.
        Json result = mcp_call_tool(*server, c.tool, c.arguments ? Json::parse(c.arguments) : Json());
        EXPECT_EQ(result["isError"], c.is_error) << c.name;
        ASSERT_EQ(result["content"].size(), 1u) << c.name;
        EXPECT_EQ(result["content"][0]["type"], "text");
        // Without an expected text, the result must be the backend's canned answer printed with an
        // indent of two.
        EXPECT_EQ(result["content"][0]["text"], c.text ? std::string(c.text) : b->answer.dump(2)) << c.name;
        EXPECT_EQ(result.size(), 2u);
        auto calls = b->calls();
        calls.erase(calls.begin(), calls.begin() + 2);  // meta and catalog at start
        // The whole list is compared, so a call too many fails the case just as a missing or
        // different one does.
        EXPECT_EQ(calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{}) << c.name;
    }
}

TEST(McpCallTest, WritableServerCallsTheBackend) {
    // The message repeats the asked name exactly as it came. Names are matched with their case and
    // blanks, so neither "vuo_Get" nor "vuo_get " finds vuo_get.
    const char* no_tool_get =
        "There is no tool called vuo_Get. The tools are named vuo_overview, vuo_describe, vuo_list, vuo_get, "
        "vuo_search, vuo_create, vuo_update, vuo_delete, vuo_action and vuo_command.";
    // For vuo_list, filters and own fields merge into one set of parameters, recorded in key
    // order. Filter values become texts (10 gives "10", true gives "true"), own fields win over
    // filters of the same name, and limit falls back to 20. So limit 5 with the filters limit "99"
    // and q "f" gives "limit=5 q=f": the 99 is lost, but q stays because no own q was sent. An own
    // limit of 0 is kept. One bad filter refuses the whole call, even beside a good one. Absent or
    // null args turn into {}, whereas null data for vuo_create stays null.
    mcp_check_calls(false, {
        {"overview without arguments", "vuo_overview", nullptr, "overview", false, nullptr},
        {"overview with {}", "vuo_overview", "{}", "overview", false, nullptr},
        {"arguments null", "vuo_overview", "null", "overview", false, nullptr},
        {"describe", "vuo_describe", R"({"name":"jobs"})", "describe jobs", false, nullptr},
        {"filters as texts", "vuo_list", R"({"resource":"r","filters":{"status":"ready","size__gt":10,"starred":true}})",
         "list r limit=20 size__gt=10 starred=true status=ready", false, nullptr},
        {"a fraction and false", "vuo_list", R"({"resource":"r","filters":{"f":2.5,"g":false}})",
         "list r f=2.5 g=false limit=20", false, nullptr},
        {"limit beats a filter limit", "vuo_list", R"({"resource":"r","limit":5,"filters":{"limit":"99","q":"f"}})",
         "list r limit=5 q=f", false, nullptr},
        {"q, sort, offset beat filters", "vuo_list",
         R"({"resource":"r","q":"palm","sort":"-size","offset":40,"filters":{"q":"f","sort":"s","offset":"1"}})",
         "list r limit=20 offset=40 q=palm sort=-size", false, nullptr},
        {"limit 0 passes", "vuo_list", R"({"resource":"r","limit":0})", "list r limit=0", false, nullptr},
        {"a filter array", "vuo_list", R"({"resource":"r","filters":{"tags":["a"]}})", nullptr, true,
         "The filter tags must be a text, number or true/false value."},
        {"a filter null", "vuo_list", R"({"resource":"r","filters":{"a":"x","n":null}})", nullptr, true,
         "The filter n must be a text, number or true/false value."},
        {"get", "vuo_get", R"({"resource":"users","id":"u1"})", "get users u1", false, nullptr},
        {"search default limit", "vuo_search", R"({"q":"palm"})", "search palm 20", false, nullptr},
        {"search limit", "vuo_search", R"({"q":"palm","limit":3})", "search palm 3", false, nullptr},
        {"create null data", "vuo_create", R"({"resource":"r","data":null})", "create r null", false, nullptr},
        {"update", "vuo_update", R"({"resource":"r","id":"i","data":{"a":1}})", R"(update r i {"a":1})", false, nullptr},
        {"delete", "vuo_delete", R"({"resource":"r","id":"i"})", "delete r i", false, nullptr},
        {"action without args", "vuo_action", R"({"resource":"r","id":"i","action":"go"})", "action r i go {}", false,
         nullptr},
        {"action args null", "vuo_action", R"({"resource":"r","id":"i","action":"go","args":null})", "action r i go {}",
         false, nullptr},
        {"action args", "vuo_action", R"({"resource":"r","id":"i","action":"go","args":[1]})", "action r i go [1]", false,
         nullptr},
        {"command", "vuo_command", R"({"name":"jobs.enqueue","args":{"kind":"x"}})", R"(run jobs.enqueue {"kind":"x"})",
         false, nullptr},
        {"an unknown command goes to the backend", "vuo_command", R"({"name":"nope.nope"})", "run nope.nope {}", false,
         nullptr},
        {"wrong case", "vuo_Get", R"({"resource":"users"})", nullptr, true, no_tool_get},
        {"trailing space", "vuo_get ", "{}", nullptr, true,
         "There is no tool called vuo_get . The tools are named vuo_overview, vuo_describe, vuo_list, vuo_get, "
         "vuo_search, vuo_create, vuo_update, vuo_delete, vuo_action and vuo_command."},
        {"arguments", "vuo_get", R"({"resource":"users"})", nullptr, true,
         "The arguments for vuo_get are not right: missing field `id`. Use vuo_describe or the tool's schema to see "
         "what it accepts."},
    });
}

TEST(McpCallTest, ReadOnlyServerRefusesChangesBeforeReadingArguments) {
    // The mode is checked before the arguments: {"zzz":1} for vuo_delete gets the read-only
    // message and not one about an unknown field. For vuo_command the name decides. A known
    // command that may write, or whose permission is empty, is said to change things; auth.whoami
    // passes in spite of its empty permission; an unknown name gets a message of its own, whereas
    // a writable server passes it on to the backend.
    mcp_check_calls(true, {
        {"delete with bad arguments", "vuo_delete", R"({"zzz":1})", nullptr, true,
         "vuo_delete is not available because this server is read-only."},
        {"create", "vuo_create", nullptr, nullptr, true, "vuo_create is not available because this server is read-only."},
        {"update", "vuo_update", "{}", nullptr, true, "vuo_update is not available because this server is read-only."},
        {"action", "vuo_action", "{}", nullptr, true, "vuo_action is not available because this server is read-only."},
        {"a writing command", "vuo_command", R"({"name":"jobs.enqueue","args":{"kind":"x"}})", nullptr, true,
         "The command jobs.enqueue changes things, and this server is read-only."},
        {"a command without permission", "vuo_command", R"({"name":"odd.one"})", nullptr, true,
         "The command odd.one changes things, and this server is read-only."},
        {"a reading command", "vuo_command", R"({"name":"jobs.counts"})", "run jobs.counts {}", false, nullptr},
        {"whoami", "vuo_command", R"({"name":"auth.whoami"})", "run auth.whoami {}", false, nullptr},
        // Not in the snapshot taken at start: refused, never run unchecked.
        {"an unknown command", "vuo_command", R"({"name":"nope.nope"})", nullptr, true,
         "The command nope.nope is not offered by this read-only server. Use vuo_overview to see what exists."},
        {"reading tools still work", "vuo_list", R"({"resource":"jobs"})", "list jobs limit=20", false, nullptr},
        {"the no-tool message names all ten", "vuo_Get", "{}", nullptr, true,
         "There is no tool called vuo_Get. The tools are named vuo_overview, vuo_describe, vuo_list, vuo_get, "
         "vuo_search, vuo_create, vuo_update, vuo_delete, vuo_action and vuo_command."},
    });
}

TEST(McpCallTest, BackendErrorsAreTheMessageAlone) {
    auto b = mcp_sample_backend();
    b->failure = not_found("user not found");
    Json result = mcp_call_tool(*mcp_test_server(b, false), "vuo_get", Json::parse(R"({"resource":"users","id":"x"})"));
    // The model sees only the message, without the kind of error or any text around it. The
    // failure is still an ordinary tool result with isError set.
    EXPECT_EQ(result, text_tool_result("user not found", true));
    // Fixes the shape of text_tool_result itself, since the check above uses it as the expected
    // value.
    EXPECT_EQ(text_tool_result("t", false),
              Json::parse(R"({"content":[{"text":"t","type":"text"}],"isError":false})"));
}

// A value whose pretty form is exactly `pretty` characters: {"k": "<n x>"} pretty is n + 13.
Json mcp_value_with_pretty_length(std::size_t pretty) { return Json{{"k", mcp_repeat("x", pretty - 13)}}; }

TEST(McpCallTest, LongResultsAreCompactThenCut) {
    // Sent after a cut result. As with the catalogue, it is not counted in the limit, which is
    // 60000 characters here.
    const std::string note =
        "\n\n[The result was cut here because it is long. Ask for fewer items with limit, or narrow it with q or "
        "filters.]";
    auto b = mcp_sample_backend();
    auto server = mcp_test_server(b, false);
    // The server asks the backend anew at each call, so one server serves all three sizes and only
    // the canned answer changes. A result that was shortened is still no error.
    auto text_for = [&](const Json& value) {
        b->answer = value;
        Json result = mcp_call_tool(*server, "vuo_overview", Json());
        EXPECT_EQ(result["isError"], false);
        return result["content"][0]["text"].get<std::string>();
    };

    // 59987 times "x" plus 13 characters of JSON around them make exactly 60000, the longest
    // pretty form that is sent as it is.
    Json exact = mcp_value_with_pretty_length(60000);
    ASSERT_EQ(exact.dump(2).size(), 60000u);
    EXPECT_EQ(text_for(exact), exact.dump(2));

    // Pretty 60,001 characters, compact 40,000: the compact form, whole and without the note. Each 1 costs 3
    // more pretty than compact, the inner list 12: 3 * 6663 + 12 = 20001.
    Json spread = Json::array();
    // Compact, each "1," takes 2 characters, 13326 in all; the inner list takes 26668 + 4 = 26672
    // and the outer brackets 2, which makes 40000.
    for (int i = 0; i < 6663; ++i) spread.push_back(1);
    spread.push_back(Json::array({mcp_repeat("z", 26668)}));
    ASSERT_EQ(spread.dump().size(), 40000u);
    ASSERT_EQ(spread.dump(2).size(), 60001u);
    EXPECT_EQ(text_for(spread), spread.dump());

    // Too long in both forms: compact it has 70000 + 8 = 70008 characters, so it has to be cut.
    // The two-byte "é" shows whether characters or bytes are counted, as 60000 bytes would hold
    // only about half as many.
    Json huge = Json{{"k", mcp_repeat("é", 70000)}};
    std::string compact = huge.dump();
    std::string cut = text_for(huge);
    // Stops the test if the result is shorter than the note, because the unsigned subtraction
    // below would then wrap to a huge position.
    ASSERT_GT(cut.size(), note.size());
    EXPECT_EQ(cut.substr(cut.size() - note.size()), note);
    std::string kept = cut.substr(0, cut.size() - note.size());
    EXPECT_EQ(code_point_length(kept), 60000u);
    // The kept part must be the start of the compact form, not of the pretty one: 6 characters of
    // {"k":" and then 59994 times "é". The closing quote and brace are cut off, so a cut result no
    // longer parses as JSON.
    EXPECT_EQ(compact.rfind(kept, 0), 0u);
}

}  // namespace
}  // namespace vuo
