/*
 * Handles the report commands and registers them with their arguments and permissions. Creating
 * from a template reads the template, fills and checks its blanks, creates the report and then
 * goes through complete_new_report, which adds the pages or takes the report away again. The map
 * command reads the box first, then walks the stored reports in batches and turns those that fit
 * into Features. Opening a shared link looks the report up by the hash of the secret, checks its
 * state and builds the page with the author's context cut down. Failures travel back as Result
 * errors, and the first one ends the command.
 */
#include "modules/reports/commands.h"
#include "kernel/json_members.h"

#include <cmath>

#include "kernel/accounts/secrets.h"
#include "kernel/datetime.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/geom/geometry.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/reports/actions.h"
#include "modules/reports/import.h"
#include "modules/reports/resolve.h"

namespace vuo {

namespace {

constexpr std::uint64_t kMapPage = 500;
// Batches start at 0, 500 and so on up to 9500, so one map answer looks at no more than 20
// batches, or 10,000 reports.
constexpr std::uint64_t kMapLastOffset = 9500;
constexpr std::size_t kMinTokenBytes = 16;
constexpr std::size_t kMaxTokenBytes = 200;

// One answer for a malformed secret, an unknown one and a report that may not be shown, so the
// reply does not tell which it was.
Error link_not_valid() { return not_found("this link is not valid"); }

// 2026-03-31 exactly, and a day the calendar has.
bool calendar_date(std::string_view text) {
    // The length is tested first, because the fixed positions are read without further checks.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    // The shape alone would let 2026-02-30 through; whether such a day exists is left to the
    // parser.
    return static_cast<bool>(parse_date_or_time(text));
}

// Names the blank in error messages: its label if there is one with text, else its name.
std::string blank_name(const Json& entry) {
    if (const std::string* label = json_text_member(entry, "label"); label && !label->empty()) return *label;
    if (const std::string* name = json_text_member(entry, "name")) return *name;
    return "A value";
}

// Looks at blanks of kind "date" and "number" and lets other kinds pass. The value is only
// checked; the report stores it as it was given, spaces included.
Result<void> check_blank(const Json& entry, const Json& value) {
    const std::string* kind = json_text_member(entry, "kind");
    if (!kind || (*kind != "date" && *kind != "number")) return {};
    // A JSON number is turned into text first, so 12 and "12" go through the same test.
    const std::string raw = value.is_string() ? value.get<std::string>() : value.dump();
    const std::string_view text = trim_white(raw);
    const std::string quoted = "\"" + blank_name(entry) + "\"";
    if (*kind == "date" && !calendar_date(text)) return invalid(quoted + " must be a date like 2026-03-31.");
    if (*kind == "number" && !parse_number_text(text, /*words=*/true)) return invalid(quoted + " must be a number.");
    return {};
}

// Stored blocks cut at page breaks; at least one page.
std::vector<PageContent> pages_from_template_blocks(const Json* blocks) {
    // One list is open from the start, and a page break opens the next without being kept itself.
    // Blocks A, B, break, break, C give [A, B], [] and [C], which become two pages.
    std::vector<Json> lists(1, Json::array());
    if (blocks && blocks->is_array()) {
        for (const Json& block : *blocks) {
            const std::string* type = json_text_member(block, "type");
            if (type && *type == "pagebreak") lists.push_back(Json::array());
            else lists.back().push_back(block);
        }
    }
    // Empty lists come from breaks at the start, at the end or side by side, and would otherwise
    // become blank pages.
    std::vector<Json> kept;
    for (Json& list : lists)
        if (!list.empty()) kept.push_back(std::move(list));
    // With no blocks left, one empty list stands in, so that the report still gets a page.
    if (kept.empty()) kept.push_back(Json::array());
    return page_specs_from_blocks(kept);
}

Error bad_box() {
    return invalid("The box must be four numbers: west, south, east, north (west smaller than east, south smaller "
                   "than north).");
}

}  // namespace

Result<Json> complete_new_report(const Context& ctx, const std::string& report_id, const std::vector<PageContent>& pages) {
    // On a failure the report is deleted as the system, not under the caller's own rights. The
    // result of the deletion is ignored, so the caller hears why the page failed.
    if (auto made = create_report_pages(ctx, report_id, pages); !made) {
        (void)delete_doc(as_system(ctx), "reports", report_id);
        return made.error();
    }
    // Read again through the caller's context once the pages exist, and answered in that form.
    auto report = get_doc(ctx, "reports", report_id);
    if (!report) return report.error();
    return doc_json(ctx, "reports", *report);
}

Result<Json> report_from_template(const Context& ctx, const Json& args) {
    const std::string* template_id = json_text_member(args, "template");
    // The template is read in the caller's context, before anything is created, so a failure here
    // leaves nothing behind.
    auto found = get_doc(ctx, "report_templates", template_id ? *template_id : std::string());
    if (!found) return found.error();
    Json values = Json::object();
    // A null counts as left out; anything else that is not an object is refused.
    if (const Json* given = json_member(args, "variables"); given && !given->is_null()) {
        if (!given->is_object()) return invalid("The variables must be an object, such as {\"site\": \"North field\"}.");
        values = *given;
    }
    if (const Json* blanks = json_member(found->data, "variables"); blanks && blanks->is_array()) {
        for (const Json& entry : *blanks) {
            const std::string* name = json_text_member(entry, "name");
            const std::string key = name ? *name : std::string();
            // The default steps in only when the key is absent. With a default of "North field",
            // leaving out "site" stores that text, while an explicit "" or null stays as given.
            if (!values.contains(key))
                if (const Json* fallback = json_member(entry, "default"); fallback && !fallback->is_null()) values[key] = *fallback;
            // Looked up after the default was put in, so the template's own defaults are checked
            // like given values. A blank left empty is accepted, whatever its kind.
            auto it = values.find(key);
            if (it == values.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) continue;
            if (auto checked = check_blank(entry, *it); !checked) return checked.error();
        }
    }
    // The values began as the whole given object, so entries the template does not declare are
    // stored as well.
    Json data{{"template", found->id}, {"variables", std::move(values)}};
    if (const Json* title = json_member(args, "title")) data["title"] = *title;
    auto report = create_doc(ctx, "reports", std::move(data));
    if (!report) return report.error();
    return complete_new_report(ctx, report->id, pages_from_template_blocks(json_member(found->data, "blocks")));
}

// Has three outcomes: an error for a box that cannot be used, an empty optional for null or blank
// text, meaning no box at all, and otherwise the four numbers. Text such as "5, 50, 10, 55" and a
// JSON array are both read.
Result<std::optional<ReportBox>> read_report_box(const Json& bbox) {
    std::vector<double> numbers;
    if (bbox.is_null()) return std::optional<ReportBox>();
    if (bbox.is_string()) {
        const std::string_view text = trim_white(bbox.get_ref<const std::string&>());
        if (text.empty()) return std::optional<ReportBox>();
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = text.find(',', start);
            const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
            // A piece that is not a number adds nothing, and the count below decides: "5,50,x,55"
            // leaves three numbers and is refused.
            if (auto n = parse_number_text(trim_white(text.substr(start, end - start)), /*words=*/false)) numbers.push_back(*n);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    } else if (bbox.is_array()) {
        for (const Json& element : bbox)
            if (element.is_number()) numbers.push_back(element.get<double>());
    } else {
        return bad_box();
    }
    if (numbers.size() != 4) return bad_box();
    // Has to come before the order test: comparisons with NaN are false, so NaN would pass that
    // one.
    for (double n : numbers)
        if (!std::isfinite(n)) return bad_box();
    if (numbers[0] > numbers[2] || numbers[1] > numbers[3]) return bad_box();
    return std::optional<ReportBox>(ReportBox{numbers[0], numbers[1], numbers[2], numbers[3]});
}

std::optional<Json> report_map_feature(const Document& report, const std::optional<ReportBox>& box) {
    const Json* geometry = json_member(report.data, "geometry");
    if (!geometry || geometry->is_null()) return std::nullopt;
    // Without a box the positions are not looked at, and any geometry that is not null gives a
    // Feature.
    if (box) {
        const std::vector<Position> positions = all_positions(*geometry);
        if (positions.empty()) return std::nullopt;
        // The bounds start inside out, so the first real coordinate sets both ends. If an axis has
        // none, they stay that way and the overlap test fails.
        double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
        for (const Position& p : positions) {
            if (!std::isnan(p.x)) min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
            if (!std::isnan(p.y)) min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
        }
        const auto [west, south, east, north] = *box;
        // Compares bounds, not shapes, and touching edges count. Box 5, 50, 10, 55 keeps a report
        // spanning x 10 to 12 and y 54 to 60, since 10 >= 10, 5 <= 12, 55 >= 54 and 50 <= 60.
        if (!(east >= min_x && west <= max_x && north >= min_y && south <= max_y)) return std::nullopt;
    }
    Json tags = Json::array();
    if (const Json* stored = json_member(report.data, "tags"); stored && stored->is_array())
        for (const Json& tag : *stored)
            if (tag.is_string()) tags.push_back(tag);
    const std::string* title = json_text_member(report.data, "title");
    const std::string* status = json_text_member(report.data, "status");
    // A missing status or title becomes null, so that the four keys are present in every Feature.
    Json properties{{"id", report.id},
                    {"status", status ? Json(*status) : Json()},
                    {"tags", std::move(tags)},
                    {"title", title ? Json(*title) : Json()}};
    return Json{{"geometry", *geometry}, {"id", report.id}, {"properties", std::move(properties)}, {"type", "Feature"}};
}

Result<Json> reports_on_map(const Context& ctx, const Json& args) {
    const Json* bbox = json_member(args, "bbox");
    // An absent box is read as null, which means no limit. A bad one is refused before any report
    // is listed.
    auto box = read_report_box(bbox ? *bbox : Json());
    if (!box) return box.error();
    ListQuery query;
    // The status is filtered by the query but the box only afterwards, so offsets and the total
    // count reports, not Features.
    if (const std::string* status = json_text_member(args, "status")) query.filters.push_back({"status", FilterOp::eq, Json(*status)});
    query.limit = kMapPage;
    Json features = Json::array();
    for (std::uint64_t offset = 0;; offset += kMapPage) {
        query.offset = offset;
        auto page = list_docs(ctx, "reports", query);
        if (!page) return page.error();
        for (const Document& report : page->items)
            if (auto feature = report_map_feature(report, *box)) features.push_back(std::move(*feature));
        // A negative total is raised to 0, because as an unsigned number it would be huge. With a
        // total of 1200 the batches at 0, 500 and 1000 are read, then 1500 >= 1200 ends the loop.
        if (offset + kMapPage >= static_cast<std::uint64_t>(std::max<std::int64_t>(page->total, 0)) ||
            offset >= kMapLastOffset)
            break;
    }
    return Json{{"features", std::move(features)}, {"type", "FeatureCollection"}};
}

Result<Json> open_shared_report(const Context& ctx, const Json& args) {
    const std::string* given = json_text_member(args, "token");
    const std::string_view token = given ? trim_white(*given) : std::string_view();
    // Spaces around a pasted secret are trimmed before the length is measured, and a length out of
    // range is turned away without hashing or a lookup.
    if (token.size() < kMinTokenBytes || token.size() > kMaxTokenBytes) return link_not_valid();
    // Only the link's fingerprint is stored.
    auto found = find_docs_by_field(*ctx.engine, "reports", "share_token", Json(sha256_hex(token)), 1);
    if (!found) return found.error();
    if (found->empty()) return link_not_valid();
    const Document& report = found->front();
    const std::string* status = json_text_member(report.data, "status");
    // Tested at each opening, so a link stops answering while its report is not published.
    if (!status || *status != "published") return link_not_valid();
    if (const Json* level = json_member(report.data, "sensitivity"); level && level->is_number_integer()) {
        // The JSON value keeps signed and unsigned integers apart, so each is read in its own
        // type. Any whole number other than 0 closes the link.
        const bool zero = level->is_number_unsigned() ? level->get<std::uint64_t>() == 0 : level->get<std::int64_t>() == 0;
        if (!zero) return link_not_valid();
    }
    // Anyone may hold the link, so the page never shows more than a reader cleared for nothing could see;
    // a superadmin passes every sensitivity, so that power is left behind too.
    std::optional<Context> viewer = report_author_context(*ctx.engine, report);
    // When no author context comes back there is nothing to reduce, and the document is built with
    // no acting context.
    if (viewer) {
        viewer->actor.clearance = 0;
        viewer->actor.superadmin = false;
    }
    auto document = build_report_document(*ctx.engine, viewer, report);
    if (!document) return document.error();
    return Json{{"content", report_to_html(*document)}, {"title", document->title}};
}

void register_report_commands(Registry& reg) {
    Command from_template = new_command("reports.from_template", "Create a report from a template", report_from_template);
    from_template = command_help(std::move(from_template),
                                 "Makes a new report and its pages from a template. Blanks you leave out use the "
                                 "template's own values.");
    from_template = command_args(std::move(from_template),
                                 {field_help(required(text_field("template")), "The template to use"),
                                  field_help(required(text_field("title")), "The name of the new report"),
                                  field_help(json_field("variables"), "Values for the template's blanks, as an object")});
    from_template = command_permission(std::move(from_template), "reports:write");
    add_command(reg, std::move(from_template));

    Command import = new_command("reports.import", "Import a report from a file", import_report);
    import = command_help(std::move(import),
                          "Makes a new report from a Markdown file or a JSON file you have uploaded (up to 5 MB).");
    import = command_args(std::move(import),
                          {field_help(required(text_field("file")), "The uploaded file"),
                           field_help(enum_field("format", {"markdown", "json"}),
                                      "The kind of file. Leave empty to tell from the name")});
    import = command_permission(std::move(import), "reports:write");
    add_command(reg, std::move(import));

    Command map = new_command("reports.map", "Reports on the map", reports_on_map);
    map = command_help(std::move(map), "The places of all reports that have one, as map data.");
    map = command_args(std::move(map),
                       {field_help(enum_field("status", {"draft", "published", "archived"}), "Only reports with this status"),
                        field_help(json_field("bbox"), "Only reports in this box: west, south, east, north")});
    // Reading is enough here because nothing is created; the two commands above ask for
    // reports:write.
    map = command_permission(std::move(map), "reports:read");
    add_command(reg, std::move(map));

    Command shared = new_command("reports.public", "Open a shared report", open_shared_report);
    shared = command_help(std::move(shared), "The page of a report that was shared with a link. Needs no sign-in.");
    shared = command_args(std::move(shared), {field_help(required(text_field("token")), "The secret part of the link")});
    // No permission is named for this command; what opens the report is the secret and the tests
    // in open_shared_report.
    shared.public_ = true;
    add_command(reg, std::move(shared));
}

}  // namespace vuo
