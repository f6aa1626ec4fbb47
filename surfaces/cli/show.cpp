/*
 * Turns JSON answers into plain text, and returns it for the caller to print. Lookups go through
 * small helpers that yield null, an empty text or an empty list for what is absent or of the wrong
 * type, so an incomplete answer still renders. The larger renderers collect rows of cell texts,
 * hand them to the table engine, and indent or join the finished blocks. Descriptions nest this
 * way: a description includes its actions, and both use the same field table.
 */
#include "surfaces/cli/show.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "kernel/text.h"
#include "surfaces/cli/table.h"

namespace vuo {
namespace {

// One shared null, so that member can return a reference even when there is nothing to refer to.
const Json null_json;

// The result refers into object or to the shared null, so object must outlive it; a temporary must
// not be passed and its member kept.
const Json& member(const Json& object, const char* name) {
    if (!object.is_object()) return null_json;
    auto it = object.find(name);
    return it == object.end() ? null_json : *it;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Lets callers loop without checking the type first. A real array comes back by reference, so it
// must outlive the loop; the static empty one lives as long as the program.
const Json& array_of(const Json& value) {
    static const Json empty = Json::array();
    return value.is_array() ? value : empty;
}

// Reads a count from either integer form that the JSON library keeps, signed or unsigned. Negative
// numbers, fractions and other types give no value, so the caller chooses the default.
std::optional<std::uint64_t> whole_number(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Counts characters, not bytes, so a cut never falls inside a multi-byte character. A byte that
// does not decode counts as one character, and a shorter text comes back whole.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < text.size(); ++k)
        if (!next_code_point(text, pos)) ++pos;
    return text.substr(0, pos);
}

// Leaves room for the two spaces that indent_lines puts before a line. The test matters because
// the type is unsigned: 1 - 2 would wrap round to a huge width.
std::size_t indented(std::size_t width) { return width < 2 ? 0 : width - 2; }

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Builds the cells in the order of the headers in fields_table; the two must change together.
std::vector<std::string> field_row(const Json& field) {
    std::string help = text_of(member(field, "help"));
    const Json& readonly = member(field, "readonly");
    if (readonly.is_boolean() && readonly.get<bool>()) {
        // The note joins an existing help text in brackets and stands alone when there is none.
        help = help.empty() ? "set by the system" : help + " (set by the system)";
    } else if (help.empty()) {
        help = "-";
    }
    const Json& req = member(field, "required");
    return {text_of(member(field, "name")), field_kind_text(field),
            req.is_boolean() && req.get<bool>() ? "yes" : "-", cell_text(member(field, "default")),
            cell_text(Json(help))};
}

}  // namespace

// The names are gathered first because the width of the longest one decides where all the values
// start. With the names "id" and "title" that width is 5, so "id" is followed by three spaces of
// padding and the two of the gap.
std::string answer_text(const Json& answer) {
    if (!answer.is_object()) return json_text(answer, 2);
    std::vector<std::string> names;
    if (answer.contains("id")) names.push_back("id");
    for (const auto& [name, value] : answer.items())
        if (name != "id") names.push_back(name);
    std::size_t w = 0;
    for (const auto& n : names) w = std::max(w, code_point_length(n));

    std::vector<std::string> lines;
    for (const auto& name : names) {
        const Json& value = answer[name];
        std::string line = name;
        // Cannot wrap below zero, since w is the longest of these same names.
        line.append(w - code_point_length(name), ' ');
        line += "  ";
        // Texts with line breaks skip cell_text, which would collapse the breaks into spaces.
        if (value.is_string() && value.get<std::string>().find('\n') != std::string::npos) {
            // Further lines start under the first one.
            std::string continued = "\n" + std::string(w + 2, ' ');
            for (char c : value.get<std::string>()) {
                if (c == '\n') line += continued;
                else line += c;
            }
        } else {
            line += cell_text(value);
        }
        lines.push_back(std::move(line));
    }
    return join(lines, "\n");
}

// Line breaks are kept exactly: empty lines stay empty, and a text ending in a break still ends in
// one, because the empty rest after it is handled as a last line.
std::string indent_lines(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty()) out += "  ";
        out += line;
        if (nl == std::string::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

std::string field_kind_text(const Json& field) {
    const Json& k = member(field, "kind");
    // A field without a kind is shown as "text"; a kind that no case below matches is shown under
    // its own name.
    std::string kind = k.is_string() ? k.get<std::string>() : "text";
    if (kind == "ref") return "link to " + text_of(member(field, "target"));
    if (kind == "int") return "whole number";
    if (kind == "geo") return "map shape";
    if (kind == "url") return "web address";
    if (kind == "float") return "number";
    if (kind == "enum") {
        std::vector<std::string> values;
        for (const auto& v : array_of(member(field, "values")))
            if (v.is_string()) values.push_back(v.get<std::string>());
        return "choice: " + join(values, " | ");
    }
    if (kind == "long") return "long text";
    if (kind == "bool") return "true or false";
    if (kind == "json") return "JSON";
    return kind;
}

std::string fields_table(const Json& fields, std::size_t width) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& f : array_of(fields)) rows.push_back(field_row(f));
    // Help is the one place a field is explained, so it wraps rather than being cut.
    return layout_table_wrapping_last({"name", "type", "required", "default", "help"}, rows, indented(width));
}

std::string action_text(const Json& action, std::size_t width) {
    // Without a help text the line would end in a space after the full stop, which trim_end
    // removes.
    std::string line = trim_end(text_of(member(action, "name")) + " - " + text_of(member(action, "title")) + ". " +
                                text_of(member(action, "help")));
    const Json& args = member(action, "args");
    // An action without arguments is just its one line, with no "Arguments:" heading.
    if (!args.is_array() || args.empty()) return line;
    std::string table = fields_table(args, width);
    std::string out = line + "\n  Arguments:";
    std::size_t start = 0;
    while (true) {
        std::size_t nl = table.find('\n', start);
        // Each line of the table, including the wrapped lines of the help column, moves by the
        // same four spaces, so the columns stay aligned below each other.
        out += "\n    ";
        out += table.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Collects independent parts and joins them with a blank line, so an absent section leaves no gap.
// The type only picks the heading word and the access line; fields, arguments and actions are
// shown whenever their lists are not empty.
std::string describe_text(const Json& description, std::size_t width) {
    std::vector<std::string> parts;
    std::string type = text_of(member(description, "type"));
    // Anything other than the first two types, a missing one included, is headed "Job kind".
    std::string word = type == "resource" ? "Resource" : type == "command" ? "Command" : "Job kind";
    std::string name = text_of(member(description, "name"));
    parts.push_back(word + ": " + text_of(member(description, "title")) + " (" + name + ")");
    std::string help = text_of(member(description, "help"));
    if (!help.empty()) parts.push_back(help);
    if (type == "command") {
        // The order matters: a public command is described as open to anyone even if it also names
        // a permission, and the signed-in wording is left for commands with neither.
        const Json& pub = member(description, "public");
        const Json& perm = member(description, "permission");
        if (pub.is_boolean() && pub.get<bool>()) parts.push_back("Anyone may call it, even without signing in.");
        else if (perm.is_string()) parts.push_back("Needs permission: " + perm.get<std::string>());
        else parts.push_back("Needs: being signed in.");
    }
    const Json& fields = member(description, "fields");
    if (fields.is_array() && !fields.empty()) parts.push_back("Fields:\n" + indent_lines(fields_table(fields, width)));
    const Json& args = member(description, "args");
    if (args.is_array() && !args.empty()) parts.push_back("Arguments:\n" + indent_lines(fields_table(args, width)));
    const Json& actions = member(description, "actions");
    if (actions.is_array() && !actions.empty()) {
        std::vector<std::string> texts;
        for (const auto& a : actions) texts.push_back(action_text(a, width));
        parts.push_back("Actions (run with: vuo action " + name + " <id> <action>):\n" + indent_lines(join(texts, "\n")));
    }
    return join(parts, "\n\n");
}

// Builds one block for each group in the catalogue's order, then "Other", the commands and the job
// kinds. Blocks without rows are dropped together with their headings.
std::string resources_table(const Json& catalog, std::size_t width) {
    const Json& resources = array_of(member(catalog, "resources"));
    std::vector<std::pair<std::string, std::string>> groups;
    for (const auto& g : array_of(member(catalog, "groups")))
        groups.emplace_back(text_of(member(g, "id")), text_of(member(g, "title")));

    // True when the resource names a group that the catalogue lists. Empty ids never match, so the
    // answer stays the same after the "Other" entry, whose id is empty, joins groups.
    auto listed = [&](const Json& resource) {
        const Json& group = member(resource, "group");
        if (!group.is_string()) return false;
        std::string id = group.get<std::string>();
        return std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return !g.first.empty() && g.first == id; });
    };
    bool other = std::any_of(resources.begin(), resources.end(), [&](const Json& r) { return !listed(r); });
    // Taken before "Other" is added: the entry at this index is recognised by its position and not
    // by its id.
    std::size_t listed_groups = groups.size();
    if (other) groups.emplace_back("", "Other");

    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        bool is_other = i >= listed_groups;
        std::vector<std::vector<std::string>> rows;
        for (const auto& r : resources) {
            bool belongs = is_other ? !listed(r) : text_of(member(r, "group")) == groups[i].first && member(r, "group").is_string();
            if (!belongs) continue;
            rows.push_back({cell_text(member(r, "name")), cell_text(member(r, "title")), cell_text(member(r, "help"))});
        }
        if (rows.empty()) continue;
        blocks.push_back(groups[i].second + "\n" +
                         indent_lines(layout_table({"name", "title", "what it is"}, rows, indented(width))));
    }
    // This is the one listing of everything, so the commands and the job kinds follow the resources.
    auto named_block = [&](const char* section, const std::string& heading) {
        std::vector<std::vector<std::string>> rows;
        for (const auto& c : array_of(member(catalog, section)))
            rows.push_back({cell_text(member(c, "name")), cell_text(member(c, "title")), cell_text(member(c, "help"))});
        if (rows.empty()) return;
        blocks.push_back(heading + "\n" + indent_lines(layout_table({"name", "title", "what it does"}, rows, indented(width))));
    };
    named_block("commands", "Commands (run one with: vuo run <name>)");
    named_block("job_kinds", "Job kinds (see one with: vuo describe <name>)");
    return join(blocks, "\n\n");
}

// Unlike list_table, this shows ids whole, and it uses the full width because the table is not
// indented.
std::string search_hits_table(const Json& answer, const std::string& text, std::size_t width) {
    const Json& hits = array_of(member(answer, "hits"));
    if (hits.empty()) return "Nothing found for \"" + text + "\".";
    std::vector<std::vector<std::string>> rows;
    for (const auto& h : hits)
        rows.push_back({cell_text(member(h, "resource")), cell_text(member(h, "id")), cell_text(member(h, "title")),
                        cell_text(member(h, "kind"))});
    return layout_table({"resource", "id", "title", "kind"}, rows, width) + "\n" + std::to_string(hits.size()) +
           " found";
}

std::string list_table(const Json& page, const std::vector<std::string>& columns, std::size_t width) {
    const Json& items = array_of(member(page, "items"));
    std::size_t count = items.size();
    // Without a usable total, the number of items on the page stands in for it.
    std::uint64_t total = whole_number(member(page, "total")).value_or(count);
    auto offset = whole_number(member(page, "offset"));
    // The position just after this page in the whole list. Without an offset the page is taken to
    // be the first.
    std::uint64_t end = offset ? *offset + count : count;
    if (items.empty()) return "Nothing to show. 0 of " + std::to_string(total) + " shown";

    std::vector<std::vector<std::string>> rows;
    for (const auto& item : items) {
        std::vector<std::string> row;
        for (const auto& column : columns) {
            if (column == "id") {
                const Json& id = member(item, "id");
                // Eight characters are the shortened form that resolve_short_id can turn back into
                // a whole id. An id that is not a text becomes null and shows as "-".
                row.push_back(cell_text(id.is_string() ? Json(first_chars(id.get<std::string>(), 8)) : Json()));
            } else {
                row.push_back(cell_text(member(item, column.c_str())));
            }
        }
        rows.push_back(std::move(row));
    }
    std::string footer = std::to_string(count) + " of " + std::to_string(total) + " shown";
    // With offset 200, 50 items and a total of 450 the footer reads "50 of 450 shown. More: use
    // --offset 250". On the last page end reaches the total and the hint is left out.
    if (end < total) footer += ". More: use --offset " + std::to_string(end);
    return layout_table(columns, rows, width) + "\n" + footer;
}

// Progress is a fraction, so 0.256 becomes 25.6 and is shown as 26%. A missing or non-numeric
// progress shows as 0%.
std::string job_progress_line(const Json& job) {
    const Json& progress = member(job, "progress");
    long long percent = 0;
    if (progress.is_number()) {
        double p = std::round(progress.get<double>() * 100.0);
        // Converting a double that does not fit the integer type is undefined behaviour, so the
        // value is held within range before the cast.
        percent = static_cast<long long>(std::clamp(p, -1e15, 1e15));
    }
    return trim_end(text_of(member(job, "status")) + " " + std::to_string(percent) + "% " +
                    text_of(member(job, "message")));
}

}  // namespace vuo
