/*
 * Turns the JSON arguments of a tool call into the typed record of that tool. read_tool_arguments
 * picks a static field table by the tool's name, mcp_read_fields checks the object against it and
 * returns the accepted values as a map, and the small getters build the record from that map. The
 * getters check nothing themselves: they rely on the kind and required flag in the table, so a
 * table and the record built from it must change together. Failures come back as an invalid Error
 * worded for the agent.
 */
#include "surfaces/mcp/mcp.h"

#include <map>

namespace vuo {
namespace {

// What a field accepts: text is a JSON string, whole an integer from zero up, object a JSON
// object, and value takes JSON of whatever type, to be judged later by the backend call.
enum class McpFieldKind { text, whole, object, value };

// One row of a tool's table. The name is a borrowed pointer, which holds because the tables below
// are filled with string literals.
struct McpField {
    const char* name;
    McpFieldKind kind;
    bool required;
};

using McpFields = std::vector<McpField>;
// The fields that were given, null optional ones left out.
using McpGiven = std::map<std::string, Json>;

std::string mcp_quoted(const std::string& name) { return "`" + name + "`"; }

// The value found, in the words agents know from the usual JSON readers' messages.
std::string mcp_found_value(const Json& v) {
    // Strings are dumped with the replace handler because a plain dump throws on bytes that are
    // not UTF-8, and this text is built while reporting another error.
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + std::string(v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "a value";
    }
}

// Needs at least one field; the caller words the empty table differently. One field gives `name`,
// two give `resource` or `id`, three give one of `resource`, `id`, `data`.
std::string mcp_field_list(const McpFields& fields) {
    if (fields.size() == 1) return mcp_quoted(fields[0].name);
    if (fields.size() == 2) return mcp_quoted(fields[0].name) + " or " + mcp_quoted(fields[1].name);
    std::string out = "one of ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += mcp_quoted(fields[i].name);
    }
    return out;
}

Error mcp_arguments_error(std::string_view tool, const std::string& reason) {
    return invalid("The arguments for " + std::string(tool) + " are not right: " + reason +
                   ". Use vuo_describe or the tool's schema to see what it accepts.");
}

// Keys in byte order (the object's own order), each checked as it comes; then the missing required fields.
Result<McpGiven> mcp_read_fields(std::string_view tool, const McpFields& fields, const Json& arguments) {
    // A value that is not an object yields an empty map and skips the missing-field check at the
    // end. mcp_call_tool passes an empty object in its place, which does reach that check.
    McpGiven given;
    if (!arguments.is_object()) return given;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        const McpField* field = nullptr;
        for (const auto& f : fields)
            if (key == f.name) field = &f;
        if (!field) {
            if (fields.empty()) return mcp_arguments_error(tool, "unknown field " + mcp_quoted(key) + ", there are no fields");
            return mcp_arguments_error(tool, "unknown field " + mcp_quoted(key) + ", expected " + mcp_field_list(fields));
        }
        // Captures the current value by reference, so it is only good within this turn of the
        // loop.
        auto wrong_type = [&](const char* wanted) {
            return mcp_arguments_error(tool, "invalid type: " + mcp_found_value(v) + ", expected " + wanted);
        };
        switch (field->kind) {
            // Null counts as absent for an optional text. For a required one it falls through to
            // the type check and reads "invalid type: null, expected a string".
            case McpFieldKind::text:
                if (v.is_null() && !field->required) continue;
                if (!v.is_string()) return wrong_type("a string");
                break;
            // Null is skipped here without a look at the required flag, as it is for object
            // fields. The tables use both kinds for optional fields only; a required one would
            // slip past the missing-field check with null and never reach the map.
            case McpFieldKind::whole:
                if (v.is_null()) continue;
                // is_number_integer is true for signed and unsigned values alike, so negatives are
                // picked out first to get their own message: -5 is an invalid value, while 2.0 is
                // a float and becomes an invalid type on the next test.
                if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
                    return mcp_arguments_error(tool, "invalid value: integer `" + v.dump() + "`, expected usize");
                if (!v.is_number_integer()) return wrong_type("usize");
                break;
            case McpFieldKind::object:
                if (v.is_null()) continue;
                if (!v.is_object()) return wrong_type("a map");
                break;
            // A required value may be null: {"resource": "x", "data": null} passes, and null is
            // stored as the data.
            case McpFieldKind::value:
                if (v.is_null() && !field->required) continue;
                break;
        }
        given[key] = v;
    }
    // Looks in the arguments rather than the map, and in table order, so {} for vuo_get reports
    // `resource` before `id`. Unknown keys and wrong types have already returned by now, so they
    // are reported ahead of missing fields.
    for (const auto& f : fields)
        if (f.required && !arguments.contains(f.name))
            return mcp_arguments_error(tool, "missing field " + mcp_quoted(f.name));
    return given;
}

// For required texts, which a successful read of an object has put into the map. get throws on
// another type; the text check has ruled that out.
std::string mcp_text_field(const McpGiven& given, const char* name) {
    auto it = given.find(name);
    return it == given.end() ? std::string() : it->second.get<std::string>();
}

// Keeps absent apart from empty: a `q` of "" comes back as an empty string, not as nullopt.
std::optional<std::string> mcp_optional_text(const McpGiven& given, const char* name) {
    auto it = given.find(name);
    if (it == given.end()) return std::nullopt;
    return it->second.get<std::string>();
}

// The unsigned conversion relies on mcp_read_fields having refused negatives, which would
// otherwise wrap to huge numbers.
std::optional<std::uint64_t> mcp_optional_whole(const McpGiven& given, const char* name) {
    auto it = given.find(name);
    if (it == given.end()) return std::nullopt;
    return it->second.get<std::uint64_t>();
}

std::optional<Json> mcp_optional_value(const McpGiven& given, const char* name) {
    auto it = given.find(name);
    if (it == given.end()) return std::nullopt;
    return it->second;
}

// For required values of free type. Unlike mcp_optional_value, it gives null both for a missing
// key and for a null that was sent.
Json mcp_value_field(const McpGiven& given, const char* name) {
    auto it = given.find(name);
    return it == given.end() ? Json() : it->second;
}

}  // namespace

// Each branch pairs one table with one record type. vuo_get and vuo_delete share Target, so the
// record alone does not tell them apart and the caller must keep the name. A new tool needs a
// branch here and an entry in the name list that mcp_call_tool checks.
Result<mcp::ToolArguments> read_tool_arguments(std::string_view tool, const Json& arguments) {
    using K = McpFieldKind;
    // Built once on first use and only read afterwards. The order of the rows is visible to
    // agents: it sets the order of names in "expected one of" and which missing field is named
    // first.
    static const McpFields no_fields = {};
    static const McpFields list_fields = {{"resource", K::text, true}, {"q", K::text, false},
                                          {"sort", K::text, false},    {"limit", K::whole, false},
                                          {"offset", K::whole, false}, {"filters", K::object, false}};
    static const McpFields target_fields = {{"resource", K::text, true}, {"id", K::text, true}};
    static const McpFields search_fields = {{"q", K::text, true}, {"limit", K::whole, false}};
    static const McpFields create_fields = {{"resource", K::text, true}, {"data", K::value, true}};
    static const McpFields update_fields = {{"resource", K::text, true}, {"id", K::text, true}, {"data", K::value, true}};
    static const McpFields act_fields = {{"resource", K::text, true}, {"id", K::text, true},
                                         {"action", K::text, true},   {"args", K::value, false}};
    static const McpFields run_fields = {{"name", K::text, true}, {"args", K::value, false}};
    static const McpFields describe_fields = {{"name", K::text, true}};

    auto read = [&](const McpFields& fields) { return mcp_read_fields(tool, fields, arguments); };
    // The empty table is still read, so a stray key is refused with "there are no fields" instead
    // of being dropped silently.
    if (tool == "vuo_overview") {
        auto g = read(no_fields);
        if (!g) return g.error();
        return mcp::ToolArguments(mcp::NoArgs{});
    }
    if (tool == "vuo_list") {
        auto g = read(list_fields);
        if (!g) return g.error();
        return mcp::ToolArguments(mcp::List{mcp_text_field(*g, "resource"), mcp_optional_text(*g, "q"),
                                            mcp_optional_text(*g, "sort"), mcp_optional_whole(*g, "limit"),
                                            mcp_optional_whole(*g, "offset"), mcp_optional_value(*g, "filters")});
    }
    if (tool == "vuo_get" || tool == "vuo_delete") {
        auto g = read(target_fields);
        if (!g) return g.error();
        return mcp::ToolArguments(mcp::Target{mcp_text_field(*g, "resource"), mcp_text_field(*g, "id")});
    }
    if (tool == "vuo_search") {
        auto g = read(search_fields);
        if (!g) return g.error();
        return mcp::ToolArguments(mcp::Search{mcp_text_field(*g, "q"), mcp_optional_whole(*g, "limit")});
    }
    if (tool == "vuo_create") {
        auto g = read(create_fields);
        if (!g) return g.error();
        return mcp::ToolArguments(mcp::Create{mcp_text_field(*g, "resource"), mcp_value_field(*g, "data")});
    }
    if (tool == "vuo_update") {
        auto g = read(update_fields);
        if (!g) return g.error();
        return mcp::ToolArguments(
            mcp::Update{mcp_text_field(*g, "resource"), mcp_text_field(*g, "id"), mcp_value_field(*g, "data")});
    }
    if (tool == "vuo_action") {
        auto g = read(act_fields);
        if (!g) return g.error();
        return mcp::ToolArguments(mcp::Act{mcp_text_field(*g, "resource"), mcp_text_field(*g, "id"),
                                           mcp_text_field(*g, "action"), mcp_optional_value(*g, "args")});
    }
    if (tool == "vuo_command") {
        auto g = read(run_fields);
        if (!g) return g.error();
        return mcp::ToolArguments(mcp::Run{mcp_text_field(*g, "name"), mcp_optional_value(*g, "args")});
    }
    if (tool == "vuo_describe") {
        auto g = read(describe_fields);
        if (!g) return g.error();
        return mcp::ToolArguments(mcp::Describe{mcp_text_field(*g, "name")});
    }
    // mcp_call_tool refuses unknown names before it gets here, so through that path this answers
    // only a listed tool that has no branch above.
    return invalid("There is no tool called " + std::string(tool) + ".");
}

}  // namespace vuo
