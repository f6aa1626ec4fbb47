/*
 * Defines the three report document kinds (templates, reports and pages) and the hooks that check
 * and complete their values. Before a write, the hooks refuse bad values or fill in derived ones:
 * a report's box from its geometry, a page's number and sensitivity from its report. After a
 * write, they carry the effect across: a saved report hands its sensitivity to its pages, a
 * deleted report takes its pages with it, and a page write recounts the pages of its report. The
 * link between the two kinds is the report id held in each page's data, which the count, maximum
 * and listing look-ups search by. Seeding creates the built-in templates by name, and their stored
 * flag then blocks changes and deletion.
 */
#include "modules/reports/model.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/geom/geometry.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/reports/actions.h"
#include "modules/reports/mod.h"

namespace vuo {

namespace {

// Counted in code points, not bytes. The messages that refuse a longer name or title spell out the
// same 200, so change them together.
constexpr std::size_t kMaxTitle = 200;
// The most pages one look-up returns, and so also the size of one round in remove_report_pages.
constexpr std::uint64_t kPageListLimit = 10000;

// Points into the object, so the result is good only while that object lives and the entry stays
// in place. A key that holds JSON null gives a pointer to that null, not nullptr, which is why
// callers test is_null as well.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing value or one that is not a text counts as short enough; this tests length and leaves
// the type alone.
bool longer_than(const Json* value, std::size_t max) {
    return value && value->is_string() && code_point_length(value->get_ref<const std::string&>()) > max;
}

// A JSON integer within the signed 64-bit range; nothing for anything else (2.0 included).
std::optional<std::int64_t> whole_number(const Json* value) {
    if (!value) return std::nullopt;
    // The unsigned test must come first, because is_number_integer is true for unsigned numbers
    // too. Read straight as signed, 9223372036854775808 would turn negative; here it gives
    // nothing.
    if (value->is_number_unsigned()) {
        const std::uint64_t n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

// A missing sensitivity, or one that is not an integer, reads as 0, the same as the field's
// default.
std::int64_t sensitivity_of(const Document& doc) { return whole_number(member(doc.data, "sensitivity")).value_or(0); }

// The single integer a COUNT or MAX answers; a stored real (written around the engine) is cut toward zero.
Result<std::int64_t> one_integer(Engine& engine, const std::string& sql, const std::string& report_id) {
    auto rows = db_query_rows(*engine.db, sql, {report_id});
    if (!rows) return rows.error();
    // No row, and further down a value that is neither an integer nor a real, both answer 0 rather
    // than an error.
    if (rows->empty() || rows->front().empty()) return std::int64_t{0};
    const SqlValue& v = rows->front().front();
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
    if (const auto* d = std::get_if<double>(&v)) return saturating_int64(*d);
    return std::int64_t{0};
}

Json block_heading(const char* text) { return Json{{"type", "heading"}, {"level", 1}, {"text", text}}; }
Json block_text(const char* markdown) { return Json{{"type", "text"}, {"markdown", markdown}}; }

// The placeholder for the source stands both in the map block and in the query's arguments, so a
// single choice feeds the two. The table names four columns for four fields; resolve_table uses
// the column names only when those counts agree.
Json site_summary_template() {
    return Json{
        {"name", "Site summary"},
        {"description", "A heading, a short text, a map of one data source and a table of its columns."},
        {"category", "Sites"},
        {"variables", Json::array({Json{{"name", "site"}, {"label", "Site name"}, {"kind", "text"}, {"default", "My site"}},
                                   Json{{"name", "source"}, {"label", "Data source"}, {"kind", "source"}}})},
        {"blocks",
         Json::array({block_heading("{{site}}"),
                      block_text("A short summary of **{{site}}**. Replace this text with your own notes."),
                      Json{{"type", "map"}, {"source", "{{source}}"}, {"title", "{{site}}"}},
                      Json{{"type", "table"},
                           {"title", "What the data contains"},
                           {"columns", Json::array({"Column", "Type", "Filled in", "Different values"})},
                           {"query", Json{{"command", "sources.stats"},
                                          {"args", Json{{"source", "{{source}}"}}},
                                          {"fields", Json::array({"name", "type", "filled", "distinct"})},
                                          {"rows_path", "properties"}}}}})},
        {"builtin", true},
    };
}

// The title variable has a default, so the heading has a text to show before anyone fills the
// blank in.
Json blank_report_template() {
    return Json{
        {"name", "Blank report"},
        {"description", "A heading and some text to start from."},
        {"category", "General"},
        {"variables",
         Json::array({Json{{"name", "title"}, {"label", "Title"}, {"kind", "text"}, {"default", "Untitled report"}}})},
        {"blocks", Json::array({block_heading("{{title}}"), block_text("Start writing here.")})},
        {"builtin", true},
    };
}

}  // namespace

// Works on a whole new template as well as on a change holding only some of the keys: a key that
// is absent is not checked.
Result<void> check_template_values(const Json& data) {
    if (longer_than(member(data, "name"), kMaxTitle)) return invalid("The name can be at most 200 characters long.");
    // Unlike variables below, blocks that are present but null still go to check_report_blocks,
    // which decides about them.
    if (const Json* blocks = member(data, "blocks"))
        if (auto r = check_report_blocks(*blocks); !r) return r;
    if (const Json* variables = member(data, "variables"); variables && !variables->is_null())
        if (auto r = check_template_variables(*variables); !r) return r;
    return {};
}

// Whoever asks: the built-in templates belong to the installation, not to an administrator.
Result<void> check_template_change(const Context&, const Document& stored, Json& change) {
    // The flag is read from the stored template, not from the change, so sending builtin as false
    // along with other edits does not open it for editing.
    if (doc_bool(stored, "builtin").value_or(false))
        return forbidden("Built-in templates cannot be changed. Make a copy and change that instead.");
    return check_template_values(change);
}

// Relies on the same stored flag as check_template_change. A template without the flag counts as
// an ordinary one and may be deleted.
Result<void> refuse_builtin_template_delete(const Context&, const Document& stored) {
    if (doc_bool(stored, "builtin").value_or(false))
        return forbidden("Built-in templates cannot be deleted. Make a copy and change that instead.");
    return {};
}

// Runs on new reports and on changes alike, and writes bbox into the same data that is about to be
// saved. That is why it takes the data by non-const reference.
Result<void> check_report_values(Json& data) {
    if (longer_than(member(data, "title"), kMaxTitle)) return invalid("The title can be at most 200 characters long.");
    if (const Json* variables = member(data, "variables"); variables && !variables->is_null() && !variables->is_object())
        return invalid("The variables must be an object, such as {\"site\": \"North field\"}.");
    const Json* geometry = member(data, "geometry");
    // Without a geometry key the place is not being set, so no bbox is written. An edit of the
    // title alone therefore does not touch the box.
    if (!geometry) return {};
    const std::vector<Position> positions = geometry->is_null() ? std::vector<Position>{} : all_positions(*geometry);
    // A geometry that is null or has no positions clears the box, so that a removed place does not
    // leave its old bounds behind. It also guards positions[0] below.
    if (positions.empty()) {
        data["bbox"] = nullptr;
        return {};
    }
    // Starts from the first position rather than from zero, which would wrongly pull the box
    // towards 0, 0. Positions (24, 60) and (25, 58) end as west 24, south 58, east 25, north 60.
    double west = positions[0].x, south = positions[0].y, east = west, north = south;
    for (const Position& p : positions) {
        west = std::min(west, p.x);
        east = std::max(east, p.x);
        south = std::min(south, p.y);
        north = std::max(north, p.y);
    }
    // The order west, south, east, north is the one the field's help text promises.
    data["bbox"] = Json::array({west, south, east, north});
    return {};
}

// Runs after each report update without asking whether the sensitivity was part of it; the pages
// are set to what the report now holds. A failure is passed on to the caller.
Result<void> copy_report_sensitivity(const Context& ctx, const Document& report) {
    auto changed = set_children_sensitivity(*ctx.engine->db, SensitivityChildren::report_pages, sensitivity_of(report),
                                            report.id);
    if (!changed) return changed.error();
    return {};
}

// Pages are listed 10,000 at a time, so a report with more is emptied over several rounds.
Result<void> remove_report_pages(const Context& ctx, const Document& report) {
    // With 25,000 pages the rounds remove 10,000, 10,000 and 5,000, and a fourth listing finds
    // none and ends the loop. An error part way leaves the remaining pages in place.
    while (true) {
        auto pages = load_report_pages(*ctx.engine, report.id);
        if (!pages) return pages.error();
        if (pages->empty()) return {};
        // Guards against an endless loop: if a listing kept returning rows that no delete could
        // remove, pages would not become empty and only this flag ends the rounds.
        bool removed_any = false;
        for (const Document& page : *pages) {
            auto gone = delete_doc_row(*ctx.engine, page.id);
            if (!gone) return gone.error();
            removed_any = removed_any || *gone;
        }
        // Rows listed but no longer there were removed by someone else; what is left, the next round finds.
        if (!removed_any) return {};
    }
}

// Null counts as not given for both keys, which lets prepare_new_page fill them in afterwards.
Result<void> check_page_values(const Json& data) {
    if (const Json* blocks = member(data, "blocks"); blocks && !blocks->is_null())
        if (auto r = check_report_blocks(*blocks); !r) return r;
    if (const Json* number = member(data, "number"); number && !number->is_null()) {
        // Only JSON integers pass, so 0, -1, 2.0 and a number written as text are all refused with
        // the same message.
        auto n = whole_number(number);
        if (!n || *n < 1) return invalid("The page number must be 1 or more.");
    }
    return {};
}

// Checks the values given first, then reads the report and completes the page from it. An error
// from any step stops the creation before the page is stored.
Result<void> prepare_new_page(const Context& ctx, NewDoc& page) {
    if (auto r = check_page_values(page.data); !r) return r;
    const Json* report_value = member(page.data, "report");
    // Copied out before page.data is written to, so nothing below depends on the pointer into it.
    // A report that is not a text becomes an empty id, and the look-up decides the answer.
    const std::string report_id = report_value && report_value->is_string() ? report_value->get<std::string>() : "";
    // Goes through get_doc with the caller's context, unlike refresh_report_page_count, which
    // loads the report straight from the engine.
    auto report = get_doc(ctx, "reports", report_id);
    if (!report) return report.error();
    // Overwrites whatever sensitivity the new page came with, so a page starts out as restricted
    // as its report.
    page.data["sensitivity"] = sensitivity_of(*report);
    if (const Json* blocks = member(page.data, "blocks"); !blocks || blocks->is_null()) page.data["blocks"] = Json::array();
    // A number that was given is kept, even if another page has it already. Otherwise the page
    // goes last: after pages 1, 2 and 7 it becomes 8, and in an empty report 0 + 1 makes it 1.
    if (const Json* number = member(page.data, "number"); !number || number->is_null()) {
        auto last = last_page_number(*ctx.engine, report_id);
        if (!last) return last.error();
        // A page numbered at the very top of the range gets a neighbour of the same number.
        page.data["number"] = *last < std::numeric_limits<std::int64_t>::max() ? *last + 1 : *last;
    }
    return {};
}

// Clients may send the whole page back, so a report key is accepted as long as it names the report
// the page already has.
Result<void> check_page_change(const Context&, const Document& stored, Json& change) {
    if (const Json* moved = member(change, "report")) {
        const Json* own = member(stored.data, "report");
        const bool moved_text = moved->is_string(), own_text = own && own->is_string();
        // Two texts must be equal. When neither side is a text there is no report to move from or
        // to, which counts as the same; a text on one side only is a move.
        const bool same = moved_text && own_text ? *moved == *own : !moved_text && !own_text;
        if (!same) return invalid("A page cannot be moved to another report. Copy its content instead.");
    }
    return check_page_values(change);
}

// Counts the pages afresh instead of adding or subtracting one, so the same function serves
// creation, update and deletion, and running it twice does no harm.
Result<void> refresh_report_page_count(const Context& ctx, const Document& page) {
    const Json* report_value = member(page.data, "report");
    if (!page.org || !report_value || !report_value->is_string()) return {};
    const std::string report_id = report_value->get<std::string>();
    auto report = load_doc(*ctx.engine, "reports", report_id);
    if (!report) return report.error();
    // The report may already be gone, for instance while its pages are being cleared; then there
    // is no count left to keep and this is not an error.
    if (!*report) return {};
    auto n = count_report_pages(*ctx.engine, report_id);
    if (!n) return n.error();
    // Skips the write when the count is already right, so editing a page's text does not also
    // update the report.
    if (auto stored = whole_number(member((*report)->data, "pages")); stored && *stored == *n) return {};
    // Written under a system context for the page's organisation rather than as the person who
    // edited the page, since the pages field is read-only. Only that one key is sent.
    auto updated = update_doc(system_for(ctx, page.org, std::nullopt), "reports", report_id, Json{{"pages", *n}});
    if (!updated) return updated.error();
    return {};
}

// Counts every page of the report, without the limit that applies to load_report_pages.
const char* const kCountReportPagesSql =
    "SELECT COUNT(*) FROM docs WHERE kind = 'report_pages' AND json_extract(data, '$.report') = ?1";
// MAX skips pages without a number and gives null when none has one; COALESCE turns that null into
// 0, so the next page gets number 1.
const char* const kLastPageNumberSql =
    "SELECT COALESCE(MAX(json_extract(data, '$.number')), 0) FROM docs WHERE kind = 'report_pages' AND "
    "json_extract(data, '$.report') = ?1";

Result<std::int64_t> count_report_pages(Engine& engine, const std::string& report_id) {
    // Built once, on the first call, and reused, since the query function takes a std::string.
    static const std::string sql = kCountReportPagesSql;
    return one_integer(engine, sql, report_id);
}

Result<std::int64_t> last_page_number(Engine& engine, const std::string& report_id) {
    static const std::string sql = kLastPageNumberSql;
    return one_integer(engine, sql, report_id);
}

// Sorts small keys paired with positions, then moves each document once into its place, so whole
// documents are not shuffled about during the sort.
void sort_report_pages(std::vector<Document>& pages) {
    struct Key {
        std::optional<std::int64_t> number;
        // Points into the documents being sorted, so these must stay where they are until the sort
        // is finished.
        const std::string* created_at;
    };
    std::vector<std::pair<Key, std::size_t>> keys;
    keys.reserve(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i)
        keys.push_back({Key{whole_number(member(pages[i].data, "number")), &pages[i].created_at}, i});
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        const Key &x = a.first, &y = b.first;
        // Exactly one of the two has a number here, and the one without goes first: 2, none, 1
        // becomes none, 1, 2. Two pages without numbers fall through to the creation time.
        if (x.number.has_value() != y.number.has_value()) return !x.number.has_value();
        if (x.number && *x.number != *y.number) return *x.number < *y.number;
        return *x.created_at < *y.created_at;
    });
    // Only now may the documents be moved, because the comparison no longer needs their creation
    // times. Each position occurs once in keys, so no document is moved twice.
    std::vector<Document> sorted;
    sorted.reserve(pages.size());
    for (const auto& k : keys) sorted.push_back(std::move(pages[k.second]));
    pages = std::move(sorted);
}

Result<std::vector<Document>> load_report_pages(Engine& engine, const std::string& report_id) {
    // The limit applies before the sorting below. Beyond 10,000 pages, the order holds among the
    // pages returned, which need not be the lowest numbered.
    auto pages = find_docs_by_field(engine, "report_pages", "report", Json(report_id), kPageListLimit);
    if (!pages) return pages.error();
    sort_report_pages(*pages);
    return pages;
}

// Templates are recognised by name alone. One that exists is left as it is, so new wording in the
// code does not reach an installation that already has a template of that name, while a new name
// adds another template.
Result<void> seed_builtin_templates(const Context& ctx) {
    const Json templates[] = {site_summary_template(), blank_report_template()};
    std::vector<Json> names;
    for (const Json& t : templates) names.push_back(t["name"]);
    auto missing = missing_field_values(*ctx.engine, "report_templates", "name", names, FieldScope::installation);
    if (!missing) return missing.error();
    // The answers are positions in names, which was filled in the order of templates, so the same
    // index fits both. If a creation fails, the rest are skipped, and a later run finds them still
    // missing.
    for (std::size_t i : *missing)
        if (auto made = create_doc(ctx, "report_templates", templates[i]); !made) return made.error();
    return {};
}

Resource report_templates_resource() {
    Resource r = new_resource("report_templates", "report template", "Report templates");
    r = resource_group(std::move(r), "reports");
    r = resource_help(std::move(r),
                      "Ready-made layouts for reports. Pick one when you start a new report. Built-in templates cannot "
                      "be changed.");
    // Templates are the one kind here with an explicit scope; reports and pages keep what
    // new_resource gives them.
    r.scope = ResourceScope::shared;
    r = resource_title_field(std::move(r), "name");
    r = resource_sort(std::move(r), "updated_at", true);
    r = resource_fields(
        std::move(r),
        {
            field_help(searched(listed(required(text_field("name")))), "What the template is called"),
            field_help(long_field("description"), "What the template is for"),
            field_help(listed(text_field("category")), "A group to find it by, such as Sites or Monthly"),
            field_help(required(json_field("blocks")),
                       "The content: a list of blocks (heading, text, kpi, table, chart, map, image, pagebreak)"),
            field_help(json_field("variables"),
                       "Blanks to fill in: a list of {name, label, kind, default}. Use {{name}} in the blocks"),
            field_help(listed(with_default(enum_field("page_size", {"A4", "Letter"}), "A4")), "Paper size when printed"),
            field_help(with_default(enum_field("orientation", {"portrait", "landscape"}), "portrait"),
                       "Page direction when printed"),
            tags_field("tags"),
            field_help(read_only(listed(with_default(bool_field("builtin"), false))),
                       "Built-in templates come with the app"),
        });
    // Creation checks only the values. The refusal for built-in templates sits on update and
    // delete, so seeding can still create them.
    r = on_before_create(std::move(r), [](const Context&, NewDoc& doc) { return check_template_values(doc.data); });
    r = on_before_update(std::move(r), check_template_change);
    return on_before_delete(std::move(r), refuse_builtin_template_delete);
}

Resource reports_resource() {
    Resource r = new_resource("reports", "report", "Reports");
    r = resource_group(std::move(r), "reports");
    r = resource_help(std::move(r),
                      "Documents with text, tables, charts and maps. Open one and choose Render, then print to PDF "
                      "from your browser.");
    r = resource_title_field(std::move(r), "title");
    r = resource_sort(std::move(r), "updated_at", true);
    r = resource_fields(
        std::move(r),
        {
            field_help(searched(listed(required(text_field("title")))), "The name of the report"),
            field_help(ref_field("template", "report_templates"), "The template it was made from"),
            field_help(read_only(listed(with_default(enum_field("status", {"draft", "published", "archived"}), "draft"))),
                       "Draft, published or archived. Use the Publish and Archive buttons"),
            field_help(json_field("variables"), "The values for the template's blanks, as an object"),
            field_help(long_field("summary"), "A short description shown under the title"),
            field_help(geo_field("geometry"), "The place the report is about"),
            field_help(read_only(json_field("bbox")), "The box around the place: west, south, east, north"),
            listed(tags_field("tags")),
            field_help(read_only(listed(with_default(int_field("pages"), 0))), "How many pages the report has"),
            field_help(read_only(time_field("published_at")), "When it was published"),
            field_help(read_only(text_field("share_token")), "The fingerprint of the public link, when sharing is on"),
            field_help(with_default(int_field("sensitivity"), 0),
                       "How restricted the report is. People with a lower clearance cannot see it"),
        });
    // The same check serves both hooks. On update it sees only the change, so bbox is computed
    // again just when the change carries a geometry.
    r = on_before_create(std::move(r), [](const Context&, NewDoc& doc) { return check_report_values(doc.data); });
    r = on_before_update(std::move(r), [](const Context&, const Document&, Json& change) {
        return check_report_values(change);
    });
    // Both run after the report itself is written: the pages take over the sensitivity that was
    // saved, and they go only once the report is deleted.
    r = on_after_update(std::move(r), copy_report_sensitivity);
    r = on_after_delete(std::move(r), remove_report_pages);
    return register_report_actions(std::move(r));
}

// Two fields are completed by hooks rather than by the person: an empty number by
// prepare_new_page, and the sensitivity first by prepare_new_page and later by
// copy_report_sensitivity.
Resource report_pages_resource() {
    Resource r = new_resource("report_pages", "report page", "Report pages");
    r = resource_group(std::move(r), "reports");
    r = resource_help(std::move(r), "One page of a report. Pages are shown in order of their number.");
    r = resource_title_field(std::move(r), "title");
    r = resource_sort(std::move(r), "updated_at", true);
    r = resource_fields(
        std::move(r),
        {
            field_help(listed(required(ref_field("report", "reports"))), "The report this page belongs to"),
            field_help(listed(int_field("number")),
                       "The position of the page, starting at 1. Leave empty to add it at the end"),
            field_help(listed(text_field("title")), "A name for the page (not printed)"),
            field_help(json_field("blocks"), "The content: a list of blocks"),
            field_help(long_field("notes"), "Private notes about this page (not printed)"),
            field_help(read_only(with_default(int_field("sensitivity"), 0)), "Follows the report"),
        });
    r = on_before_create(std::move(r), prepare_new_page);
    r = on_before_update(std::move(r), check_page_change);
    // All three events lead to the same recount, so the report's pages field follows whichever way
    // the set of pages changed.
    r = on_after_create(std::move(r), refresh_report_page_count);
    r = on_after_update(std::move(r), refresh_report_page_count);
    return on_after_delete(std::move(r), refresh_report_page_count);
}

}  // namespace vuo
