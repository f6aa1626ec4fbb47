/*
 * Carries out the resource, command and search subcommands against a Backend and prints the answer
 * as JSON or as readable text, as global.json asks. Subcommands that send values take the field
 * descriptions from the catalog, build the values by them, resolve references and only then make
 * the call. Each step hands back a Result, and the first error ends the subcommand before the
 * later steps run. Listing goes through list_pages, and answers about a single document, action or
 * command go through show_result.
 */
#include "surfaces/cli/commands.h"

#include <istream>
#include <ostream>

#include "kernel/text.h"
#include "surfaces/cli/short_id.h"
#include "surfaces/cli/show.h"
#include "surfaces/cli/table.h"
#include "surfaces/cli/values.h"

namespace vuo {
namespace {

// Gives nothing for a value that is not an object, a missing member or a member that is not a
// string, so callers can test or compare the result without checking types first.
std::optional<std::string> text_member(const Json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Reads a count from an answer without failing: 7 gives 7, while -3, 2.5 and "7" as a string all
// give 0. The signed branch accepts integers that are stored as signed but are not negative.
std::uint64_t whole_or_zero(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return 0;
}

// Empty pieces are dropped, so "id, name," gives id and name, and a text of commas and blanks
// gives an empty list.
std::vector<std::string> split_columns(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        auto piece = trim_white(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string::npos) break;
        // After a trailing comma, start equals the text's length. substr still accepts that
        // position and yields an empty piece, and the missing comma then ends the loop.
        start = comma + 1;
    }
    return out;
}

}  // namespace

void print_json(Console& console, const Json& value) { console.out << json_text(value, 2) << "\n"; }

// Fetches the array under key from a catalog entry. A failed lookup and an unknown name are both
// errors, but an entry that lacks the key, or holds something other than an array there, gives an
// empty array. Callers can therefore loop over the result without checking its type.
Result<Json> find_named(const Backend& backend, const std::string& name, const std::string& section,
                        const std::string& key) {
    auto entry = backend.catalog_entry(section, name);
    if (!entry) return entry.error();
    if (*entry) {
        auto it = (*entry)->find(key);
        return (it != (*entry)->end() && it->is_array()) ? *it : Json::array();
    }
    std::string what = section == "resources" ? "resource" : "command";
    return not_found("there is no " + what + " named \"" + name +
                     "\". Run `vuo resources` or `vuo describe <name>` to see what exists.");
}

// Filters are written last into the same map as the options, so a filter named limit replaces the
// value from --limit, and of two filters on one field the later one counts.
Result<Query> list_query(const ListArgs& args) {
    Query query;
    if (args.q) query["q"] = *args.q;
    if (args.sort) query["sort"] = *args.sort;
    if (args.limit) query["limit"] = std::to_string(*args.limit);
    if (args.offset) query["offset"] = std::to_string(*args.offset);
    for (const auto& item : args.filters) {
        std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            return invalid("\"" + item + "\" is not a filter. Write it as field=value, for example status=ready.");
        // The split is at the first "=", so "name=a=b" filters name by "a=b". The field name is
        // trimmed; the value is kept exactly as typed, spaces included.
        query[std::string(trim_white(std::string_view(item).substr(0, eq)))] = item.substr(eq + 1);
    }
    return query;
}

// Without all, one request is made and its page is shown as it came. With all, pages are gathered
// into a single page of the same shape, so the printing below serves both cases.
Result<void> list_pages(const Backend& backend, const Global& global, Console& console, const std::string& resource,
                        const Query& query, bool all, const std::optional<std::string>& columns) {
    Json page;
    if (!all) {
        auto one = backend.list(resource, query);
        if (!one) return one.error();
        page = std::move(*one);
    } else {
        std::uint64_t start = 0;
        // The offset is read back from the query, where a filter may have set it to something
        // other than a number; such text counts as 0.
        if (auto it = query.find("offset"); it != query.end()) start = parse_count(it->second).value_or(0);
        Json items = Json::array();
        std::uint64_t total = 0;
        while (true) {
            Query q = query;
            // The page size replaces a limit already in the query, so --limit does not cap a
            // listing made with --all.
            q["limit"] = "200";
            q["offset"] = std::to_string(start + items.size());
            auto one = backend.list(resource, q);
            if (!one) return one.error();
            std::size_t got = 0;
            if (one->is_object() && one->contains("items") && (*one)["items"].is_array()) {
                for (auto& item : (*one)["items"]) items.push_back(std::move(item));
                // Moving the items out leaves the array's length as it was, so the count is still
                // right here.
                got = (*one)["items"].size();
            }
            total = one->is_object() && one->contains("total") ? whole_or_zero((*one)["total"]) : 0;
            // With start 100 and total 450, the first page of 200 reaches 300 and the loop goes
            // on; the next brings 150, reaches 450 and ends it. The test for an empty page stops
            // the loop when the total promises more than the backend delivers. A missing total
            // reads as 0 and ends the loop after one page.
            if (got == 0 || total <= start + items.size()) break;
        }
        // The count is taken before items is moved into the page, and it stands there as the
        // limit.
        std::size_t n = items.size();
        page = Json{{"items", std::move(items)}, {"limit", n}, {"offset", start}, {"total", total}};
    }

    // JSON output carries whole items and leaves before the columns are worked out, so --columns
    // has no effect on it and no catalog lookup is made.
    if (global.json) {
        print_json(console, page);
        return {};
    }
    std::vector<std::string> names;
    if (columns) {
        names = split_columns(*columns);
    } else {
        // Without --columns the table shows id first, then the fields whose "list" is true in the
        // catalog, in catalog order.
        auto fields = find_named(backend, resource, "resources", "fields");
        if (!fields) return fields.error();
        names.push_back("id");
        for (const auto& f : *fields) {
            auto list = f.find("list");
            if (list != f.end() && list->is_boolean() && list->get<bool>())
                if (auto name = text_member(f, "name")) names.push_back(*name);
        }
    }
    console.out << list_table(page, names, terminal_width(console.env)) << "\n";
    return {};
}

// Prints an answer and, in text form, a hint for following a job it mentions. The hint is left out
// of JSON output, which would otherwise no longer parse as one value.
void show_result(const Global& global, Console& console, const Json& answer, const std::optional<std::string>& resource) {
    if (global.json) {
        print_json(console, answer);
        return;
    }
    console.out << answer_text(answer) << "\n";
    // The job's id is looked for in three places: "job" as a string, "job" as an object with an
    // "id", and the answer itself when it is a document of the jobs resource with a kind and a
    // status. Callers that pass no resource skip the third.
    std::optional<std::string> job = text_member(answer, "job");
    if (!job && answer.is_object() && answer.contains("job")) job = text_member(answer["job"], "id");
    if (!job && resource == "jobs" && text_member(answer, "kind") && text_member(answer, "status"))
        job = text_member(answer, "id");
    if (job) console.out << "\nFollow it: vuo job " << *job << " --wait\n";
}

Result<void> cli_resources(const Backend& backend, const Global& global, Console& console) {
    auto catalog = backend.meta();
    if (!catalog) return catalog.error();
    if (global.json) print_json(console, *catalog);
    else console.out << resources_table(*catalog, terminal_width(console.env)) << "\n";
    return {};
}

Result<void> cli_describe(const Backend& backend, const Global& global, Console& console, const std::string& name) {
    auto description = backend.describe(name);
    if (!description) return description.error();
    if (global.json) print_json(console, *description);
    else console.out << describe_text(*description, terminal_width(console.env)) << "\n";
    return {};
}

// A malformed filter is refused here, before the backend is asked for anything.
Result<void> cli_list(const Backend& backend, const Global& global, Console& console, const ListArgs& args) {
    auto query = list_query(args);
    if (!query) return query.error();
    return list_pages(backend, global, console, args.resource, *query, args.all, args.columns);
}

Result<void> cli_get(const Backend& backend, const Global& global, Console& console, const std::string& resource,
                     const std::string& given_id) {
    auto id = resolve_short_id(backend, resource, given_id);
    if (!id) return id.error();
    auto doc = backend.get(resource, *id);
    if (!doc) return doc.error();
    // Passing the resource on lets a fetched job show the hint for following it.
    show_result(global, console, *doc, resource);
    return {};
}

// An unknown resource already fails at the field lookup, so values are neither built nor sent for
// it.
Result<void> cli_create(const Backend& backend, const Global& global, Console& console, const WriteArgs& args) {
    auto fields = find_named(backend, args.resource, "resources", "fields");
    if (!fields) return fields.error();
    auto values = build_values(*fields, args.body, "--json", args.file, args.values.sets);
    if (!values) return values.error();
    if (auto r = resolve_reference_values(backend, *fields, *values); !r) return r.error();
    auto doc = backend.create(args.resource, std::move(*values));
    if (!doc) return doc.error();
    show_result(global, console, *doc, args.resource);
    return {};
}

// Values are built and their references resolved before the short id, so when both are wrong the
// error about the values is the one reported.
Result<void> cli_update(const Backend& backend, const Global& global, Console& console, const UpdateArgs& args) {
    auto fields = find_named(backend, args.resource, "resources", "fields");
    if (!fields) return fields.error();
    auto values = build_values(*fields, args.body, "--json", args.file, args.values.sets);
    if (!values) return values.error();
    if (auto r = resolve_reference_values(backend, *fields, *values); !r) return r.error();
    auto id = resolve_short_id(backend, args.resource, args.id);
    if (!id) return id.error();
    auto doc = backend.update(args.resource, *id, std::move(*values));
    if (!doc) return doc.error();
    show_result(global, console, *doc, args.resource);
    return {};
}

Result<void> cli_delete(const Backend& backend, const Global& global, Console& console, const std::string& resource,
                        const std::string& given_id, bool yes) {
    auto resolved = resolve_short_id(backend, resource, given_id);
    if (!resolved) return resolved.error();
    // This refers into resolved, which must stay alive to the end. The question and the closing
    // line show the resolved id, not the short form that was typed.
    const std::string& id = *resolved;
    if (!yes) {
        // Both ends must be terminals, so a script or pipe gets an error instead of a question
        // that nobody can see or answer.
        if (!console.in_terminal || !console.out_terminal)
            return invalid("refusing to delete without asking. Add --yes to delete without a question.");
        // The question goes to standard error, which keeps standard output for the result.
        console.err << "Delete " << resource << " " << id << "? This cannot be undone. [y/N] ";
        console.err.flush();
        std::string line;
        bool read = static_cast<bool>(std::getline(console.in, line));
        std::string answer(trim_white(line));
        for (char& c : answer)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Input that ends without an answer counts as no, as does anything but y or yes after
        // trimming and lowering, so " YES " is accepted. Declining is not an error: the run ends
        // with status 0.
        if (!read || (answer != "y" && answer != "yes")) {
            console.out << "Nothing was deleted.\n";
            return {};
        }
    }
    auto answer = backend.delete_(resource, id);
    if (!answer) return answer.error();
    if (global.json) print_json(console, *answer);
    else console.out << "Deleted " << resource << " " << id << ".\n";
    return {};
}

// Unlike find_named, an unknown resource or action is no error in the lookup here. The field list
// just stays empty, and the later steps go ahead with the values built without descriptions.
Result<void> cli_action(const Backend& backend, const Global& global, Console& console, const ActionArgs& args) {
    auto resource = backend.catalog_entry("resources", args.resource);
    if (!resource) return resource.error();
    Json fields = Json::array();
    if (*resource) {
        const Json& r = **resource;
        if (r.contains("actions") && r["actions"].is_array()) {
            for (const auto& a : r["actions"]) {
                // An action without a text name compares unequal and is passed over; the first
                // match ends the search even if it has no args.
                if (text_member(a, "name") != args.action) continue;
                if (a.contains("args") && a["args"].is_array()) fields = a["args"];
                break;
            }
        }
    }
    auto values = build_values(fields, std::nullopt, "--json", std::nullopt, args.values.sets);
    if (!values) return values.error();
    if (auto r = resolve_reference_values(backend, fields, *values); !r) return r.error();
    auto id = resolve_short_id(backend, args.resource, args.id);
    if (!id) return id.error();
    auto answer = backend.action(args.resource, *id, args.action, std::move(*values));
    if (!answer) return answer.error();
    show_result(global, console, *answer, std::nullopt);
    return {};
}

// The command must be in the catalog, since its args there describe how the values are built.
Result<void> cli_run(const Backend& backend, const Global& global, Console& console, const RunArgs& args) {
    auto fields = find_named(backend, args.command, "commands", "args");
    if (!fields) return fields.error();
    auto values = build_values(*fields, args.json_args, "--json-args", std::nullopt, args.values.sets);
    if (!values) return values.error();
    if (auto r = resolve_reference_values(backend, *fields, *values); !r) return r.error();
    // Enqueuing a job needs a second pass for its payload, made on the values whose own references
    // are already resolved and before they are moved into the call.
    if (args.command == "jobs.enqueue") {
        if (auto r = resolve_job_payload(backend, *values); !r) return r.error();
    }
    auto answer = backend.run(args.command, std::move(*values));
    if (!answer) return answer.error();
    show_result(global, console, *answer, std::nullopt);
    return {};
}

// The searched text is also handed to the table, so the text form depends on it while the JSON
// form prints the answer alone.
Result<void> cli_search(const Backend& backend, const Global& global, Console& console, const std::string& text,
                        std::uint64_t limit) {
    auto answer = backend.search(text, static_cast<std::size_t>(limit));
    if (!answer) return answer.error();
    if (global.json) print_json(console, *answer);
    else console.out << search_hits_table(*answer, text, terminal_width(console.env)) << "\n";
    return {};
}

}  // namespace vuo
