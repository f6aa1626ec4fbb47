/*
 * Hands out labeling tasks, measures how far a project has come, turns features into review tasks
 * and exports labels. Each handler takes the caller's context and JSON arguments, looks up the
 * documents those name, and returns a JSON reply or the first error it meets. The handlers keep no
 * state between calls and share small readers that treat a missing or wrongly typed member as
 * absent. Property filters and the urgency order are applied in memory, to lists whose size is
 * capped beforehand. The registration at the end binds handlers to names, arguments and
 * permissions, and repeats the defaults the handlers fall back on.
 */
#include "modules/annotation/commands.h"
#include "kernel/json_members.h"

#include <algorithm>
#include <compare>
#include <optional>

#include "kernel/browse/browse.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/features/feature_store.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "kernel/wkt/wkt.h"
#include "modules/annotation/projects.h"
#include "modules/annotation/tasks.h"

namespace vuo {

namespace {

// Applies to each status separately: next_task asks for up to 500 open and up to 500 in-progress
// tasks, so it sorts at most 1000 candidates.
constexpr std::uint64_t kQueueListing = 500;
// The refusal text in export_labels spells this number out, so the two must change together.
constexpr std::int64_t kMaxExport = 50000;
constexpr std::int64_t kMaxReviewTasks = 200;
// Counts features read, not features matched. With pages of 500, ten full pages reach it, and the
// scan then ends even if fewer tasks than the limit were found.
constexpr std::int64_t kReviewScanLimit = 5000;
constexpr std::uint64_t kReviewPage = 500;

// A number, list or null gives nullopt just like a missing member, so callers can add a default
// without checking types. An empty text is still a value and is returned as such.
std::optional<std::string> text_of(const Json& data, const char* key) {
    const Json* value = json_member(data, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Keeps the key in the output with null where no text is stored, so readers of an export find the
// same keys on each feature.
Json text_or_null(const Json& data, const char* key) {
    auto text = text_of(data, key);
    return text ? Json(*text) : Json(nullptr);
}

// Smaller ranks come first. A missing or unknown priority ranks 1, the same as normal, because an
// empty optional equals neither text.
int priority_rank(const Document& task) {
    const auto priority = text_of(task.data, "priority");
    if (priority == "high") return 0;
    if (priority == "low") return 2;
    return 1;
}

// ---- review requests -------------------------------------------------------------------------------------

enum class CompareOp { eq, ne, gt, gte, lt, lte, contains };

// One condition on one property. The value stays raw JSON because compare_values decides for each
// feature whether the two sides are compared as numbers or as text.
struct FeatureFilter {
    std::string field;
    CompareOp op = CompareOp::eq;
    Json value;
};

const char* kFilterShape = R"(The filter must look like {"field": "score", "op": "lt", "value": 0.5}.)";

// Has three outcomes: an error for a malformed filter, an empty optional when no filter was given,
// and a filled one otherwise. request_review reads the empty optional as a match for any feature,
// so a missing filter must not become an error.
Result<std::optional<FeatureFilter>> read_filter(const Json* filter) {
    if (!filter || filter->is_null()) return std::optional<FeatureFilter>{};
    const auto field = filter->is_object() ? text_of(*filter, "field") : std::nullopt;
    if (!field || field->empty()) return invalid(kFilterShape);
    static const std::vector<std::pair<const char*, CompareOp>> kOps = {
        {"eq", CompareOp::eq},   {"ne", CompareOp::ne},   {"gt", CompareOp::gt},         {"gte", CompareOp::gte},
        {"lt", CompareOp::lt},   {"lte", CompareOp::lte}, {"contains", CompareOp::contains}};
    // An operator that is missing or not a text stays nullopt, equals none of the names below and
    // gets the same refusal as an unknown one.
    const auto op = text_of(*filter, "op");
    std::optional<CompareOp> chosen;
    for (const auto& [name, value] : kOps)
        if (op == name) chosen = value;
    if (!chosen) return invalid("The filter operator must be one of: eq, ne, gt, gte, lt, lte, contains.");
    const Json* value = json_member(*filter, "value");
    if (!value) return invalid(kFilterShape);
    return std::optional<FeatureFilter>{FeatureFilter{*field, *chosen, *value}};
}

// Lets numbers stored as text take part in numeric comparison: a text is trimmed and then counts
// as a number if it parses. Booleans, lists and objects have no numeric reading.
std::optional<double> numeric_reading(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_number_text(trim_white(value.get_ref<const std::string&>()), false);
    return std::nullopt;
}

// Compares as numbers only if both sides read as numbers, otherwise as plain text. So 10 against 9
// is greater, but 10 against the text nine is less, because the character 1 sorts before n.
std::partial_ordering compare_values(const Json& a, const Json& b) {
    const auto x = numeric_reading(a);
    const auto y = numeric_reading(b);
    if (x && y) return *x <=> *y;
    const int c = plain_value_text(a).compare(plain_value_text(b));
    return c < 0 ? std::partial_ordering::less : c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent;
}

// A feature that lacks the property, or holds null there, never matches, whatever the operator.
// Even "ne" with the value red leaves out a feature that has no color at all.
bool feature_matches(const Document& feature, const FeatureFilter& filter) {
    const Json* properties = json_member(feature.data, "properties");
    const Json* value = properties ? json_member(*properties, filter.field.c_str()) : nullptr;
    if (!value || value->is_null()) return false;
    // This works on lower-cased text and skips the numeric reading, so "ROO" is found in "Roof"
    // and 20 is found in the number 2024. It has to return before compare_values, whose ordering
    // says nothing about substrings.
    if (filter.op == CompareOp::contains)
        return unicode_lower(plain_value_text(*value)).find(unicode_lower(plain_value_text(filter.value))) !=
               std::string::npos;
    const std::partial_ordering order = compare_values(*value, filter.value);
    switch (filter.op) {
        case CompareOp::eq: return order == 0;
        // Written as a negated equality, so two values without any order between them count as
        // different.
        case CompareOp::ne: return !(order == 0);
        case CompareOp::gt: return order > 0;
        case CompareOp::gte: return order >= 0;
        case CompareOp::lt: return order < 0;
        case CompareOp::lte: return order <= 0;
        case CompareOp::contains: break;
    }
    return false;
}

// Builds a task that can be worked on without opening the feature: the payload holds copies of its
// geometry and properties, so later edits to the feature do not show in the task.
Json review_task_data(const Document& feature, const std::string& source_id, const Json& args) {
    const auto label = text_of(feature.data, "label");
    const auto fid = text_of(feature.data, "fid");
    // The first of label, fid and document id that is there as text names the task. With the title
    // "Roofs" and the label "A7" the task is called "Roofs: A7", without a title "Check A7".
    const std::string name = label ? *label : fid ? *fid : feature.id;
    const auto title = text_of(args, "title");
    const auto kind = text_of(args, "kind");
    // A missing kind counts as quick, in line with the default of the registered argument, and any
    // other text becomes review. The same flag sets auto_accept, so the two cannot disagree.
    const bool quick = !kind || *kind == "quick";
    auto present = [&](const char* key) {
        const Json* value = json_member(feature.data, key);
        return value ? *value : Json(nullptr);
    };
    Json task = {
        {"title", title ? *title + ": " + name : "Check " + name},
        {"kind", quick ? "quick" : "review"},
        {"auto_accept", quick},
        {"priority", "normal"},
        {"payload",
         {{"source", source_id},
          {"feature", feature.id},
          {"label", label ? Json(*label) : Json(nullptr)},
          {"geometry", present("geometry")},
          {"properties", present("properties")}}},
    };
    // Arguments that were not given are left out of the task instead of being stored as null.
    for (const char* key : {"instructions", "assignee", "project"})
        if (auto text = text_of(args, key)) task[key] = *text;
    return task;
}

// ---- export ----------------------------------------------------------------------------------------------

std::string csv_field(const std::string& text) {
    // A text without commas, quotes or line breaks goes out unchanged. Otherwise it is wrapped in
    // quotes and inner quotes are doubled, so 5" pipe becomes "5"" pipe".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

// Used as the comparison of std::stable_sort, so it must stay a strict ordering: each step decides
// only when the two sides differ, and two tasks equal in all of them give false both ways round.
bool task_urgency_order(const Document& a, const Document& b) {
    if (int pa = priority_rank(a), pb = priority_rank(b); pa != pb) return pa < pb;
    const auto da = text_of(a.data, "due_at");
    const auto db = text_of(b.data, "due_at");
    if (da.has_value() != db.has_value()) return da.has_value();
    // Due dates are compared as text, which gives the order in time as long as they share one
    // format that sorts that way.
    if (da && *da != *db) return *da < *db;
    return a.created_at < b.created_at;
}

Result<Json> next_task(const Context& ctx, const Json& args) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    const std::string& user = *ctx.actor.user_id;
    const auto project = text_of(args, "project");
    // A project that does not exist or cannot be read is reported as an error here, rather than
    // looking like an empty queue.
    if (project)
        if (auto found = get_doc(ctx, "annotation_projects", *project); !found) return found.error();
    const auto kind = text_of(args, "kind");
    std::vector<Document> candidates;
    // Open and in-progress tasks are listed by separate queries, each with its own cap, so a long
    // list of one cannot crowd out the other.
    for (const char* status : {"open", "in_progress"}) {
        ListQuery query = set_limit(add_eq_filter(ListQuery{}, "status", status), kQueueListing);
        if (project) query = add_eq_filter(std::move(query), "project", std::string_view(*project));
        if (kind) query = add_eq_filter(std::move(query), "kind", std::string_view(*kind));
        auto page = list_docs(ctx, "manual_tasks", query);
        if (!page) return page.error();
        for (Document& task : page->items) {
            const auto assignee = text_of(task.data, "assignee");
            // Tasks assigned to someone else are dropped. Those without an assignee are open to
            // anyone, and the user's own in-progress tasks come back, so asking again can resume
            // work already started.
            if (!assignee || *assignee == user) candidates.push_back(std::move(task));
        }
    }
    if (candidates.empty()) return Json(nullptr);
    // The sort is stable, so tasks that tie in every respect keep the order they were listed in,
    // open ones before those in progress.
    std::stable_sort(candidates.begin(), candidates.end(), task_urgency_order);
    auto claimed = claim_task(ctx, candidates.front());
    if (!claimed) return claimed.error();
    return doc_json(ctx, "manual_tasks", *claimed);
}

// COUNT(DISTINCT) skips nulls, so labels without an item add nothing, and three approved labels on
// one item count as 1. A project without an organization returns 0 before the query, which needs
// one to bind.
Result<std::int64_t> count_labelled_items(Engine& engine, const Document& project) {
    if (!project.org) return std::int64_t{0};
    static const std::string sql =
        "SELECT COUNT(DISTINCT json_extract(data, '$.item')) FROM docs WHERE kind = 'annotations' AND "
        "json_extract(data, '$.project') = ?2 AND org = ?1 AND json_extract(data, '$.status') = 'approved'";
    auto rows = db_query_rows(*engine.db, sql, {*project.org, project.id});
    if (!rows) return rows.error();
    if (rows->empty() || rows->front().empty()) return std::int64_t{0};
    const auto* n = std::get_if<std::int64_t>(&rows->front()[0]);
    return n ? *n : 0;
}

Result<Json> project_progress(const Context& ctx, const Json& args) {
    auto project = get_doc(ctx, "annotation_projects", text_of(args, "project").value_or(""));
    if (!project) return project.error();
    // Stays 0 for a project without a source, where there is nothing to measure the labelled items
    // against.
    std::int64_t items_total = 0;
    if (auto source = text_of(project->data, "source")) {
        auto counted = count_features(*ctx.engine, project->org.value_or(""), *source, std::nullopt);
        if (!counted) return counted.error();
        items_total = *counted;
    }
    auto labelled = count_labelled_items(*ctx.engine, *project);
    if (!labelled) return labelled.error();
    Json annotations = Json::object();
    // Each pair is the key in the reply and the label field that is counted. The first count that
    // fails ends the command, so a reply never holds partial numbers.
    for (const auto& [key, field] : {std::pair{"by_status", "status"}, {"by_class", "class"}, {"by_author", "author"}}) {
        auto counts = count_labels_by(ctx, "annotations", *project, field);
        if (!counts) return counts.error();
        annotations[key] = std::move(*counts);
    }
    auto tasks = count_labels_by(ctx, "manual_tasks", *project, "status");
    if (!tasks) return tasks.error();
    return Json{{"items_total", items_total},
                {"items_labelled", *labelled},
                {"annotations", std::move(annotations)},
                {"tasks", {{"by_status", std::move(*tasks)}}}};
}

// Writes one row per label under a fixed header. A label without geometry keeps its empty last
// column, so the rows stay aligned, while a geometry that cannot be turned into WKT fails the
// whole text instead of dropping a row.
Result<std::string> labels_csv(const std::vector<Document>& labels) {
    std::string out = "id,class,status,author,wkt\n";
    for (const Document& label : labels) {
        out += csv_field(label.id);
        for (const char* key : {"class", "status", "author"}) {
            out += ',';
            out += csv_field(text_of(label.data, key).value_or(""));
        }
        out += ',';
        if (const Json* geometry = json_member(label.data, "geometry"); geometry && !geometry->is_null()) {
            auto wkt = geometry_to_wkt(*geometry);
            if (!wkt) return wkt.error();
            // WKT separates vertices with commas, so most shapes other than single points need the
            // quoting.
            out += csv_field(*wkt);
        }
        out += '\n';
    }
    return out;
}

Json label_features(const std::vector<Document>& labels) {
    Json features = Json::array();
    for (const Document& label : labels) {
        const Json* stored = json_member(label.data, "properties");
        // The label's own properties go in first and the five label fields are written over them,
        // so a stored property named "status" cannot hide the real status. Fields the label lacks
        // become null.
        Json properties = stored && stored->is_object() ? *stored : Json::object();
        for (const char* key : {"class", "status", "author", "item", "confidence"}) {
            const Json* value = json_member(label.data, key);
            properties[key] = value ? *value : Json(nullptr);
        }
        const Json* geometry = json_member(label.data, "geometry");
        features.push_back(Json{{"type", "Feature"},
                                {"id", label.id},
                                {"class", text_or_null(label.data, "class")},
                                {"status", text_or_null(label.data, "status")},
                                {"author", text_or_null(label.data, "author")},
                                {"geometry", geometry ? *geometry : Json(nullptr)},
                                {"properties", std::move(properties)}});
    }
    return features;
}

Result<Json> export_labels(const Context& ctx, const Json& args) {
    auto project = get_doc(ctx, "annotation_projects", text_of(args, "project").value_or(""));
    if (!project) return project.error();
    const std::string status = text_of(args, "status").value_or("approved");
    ListQuery query = add_eq_filter(ListQuery{}, "project", std::string_view(project->id));
    // "all" is not a stored status but a request to leave the status filter out.
    if (status != "all") query = add_eq_filter(std::move(query), "status", std::string_view(status));
    // The count comes first, so a refused export loads nothing.
    auto counted = list_docs(ctx, "annotations", set_limit(query, 1));
    if (!counted) return counted.error();
    // The total covers all matching labels although the query asks for a single one. Exactly 50000
    // labels still pass.
    if (counted->total > kMaxExport) return invalid("There are more than 50000 labels. Export one status at a time.");
    // Bounded by the check above, so the labels come in one read rather than a hundred offset pages.
    query.limit = static_cast<std::uint64_t>(std::max<std::int64_t>(counted->total, 1));
    // With no labels at all the limit is 1 instead of 0, and the export is a normal reply with a
    // count of 0.
    auto labels = list_all_docs(ctx, "annotations", std::move(query));
    if (!labels) return labels.error();
    const std::string format = text_of(args, "format").value_or("geojson");
    const auto count = static_cast<std::int64_t>(labels->size());
    if (format == "csv") {
        auto csv = labels_csv(*labels);
        if (!csv) return csv.error();
        return Json{{"format", "csv"}, {"count", count}, {"content", std::move(*csv)}};
    }
    // Any format other than csv ends up here and gets GeoJSON, with the requested format name
    // echoed back.
    return Json{{"format", format},
                {"count", count},
                {"content", {{"type", "FeatureCollection"}, {"features", label_features(*labels)}}}};
}

// Failed lookups leave the picture name null instead of failing the card, so one unreadable source
// does not break the screen.
Json project_card(Engine& engine, const Document& project) {
    auto count = [&](const char* key) -> std::int64_t {
        const Json* list = json_member(project.data, key);
        return list && list->is_array() ? static_cast<std::int64_t>(list->size()) : 0;
    };
    Json picture_name = nullptr;
    if (auto source_id = text_of(project.data, "source")) {
        auto source = load_doc(engine, "sources", *source_id);
        // No caller context reaches this function, so comparing organizations is what keeps the
        // name of another organization's source off the card. The file below is checked in the
        // same way.
        if (source && *source && (*source)->org == project.org) {
            const Document& s = **source;
            if (auto file_id = text_of(s.data, "file")) {
                auto file = load_doc(engine, "files", *file_id);
                if (file && *file && (*file)->org == project.org)
                    if (auto name = text_of((*file)->data, "name")) picture_name = *name;
            }
            // The file's name wins, and the source's own name fills in when there is no file or no
            // file name.
            if (picture_name.is_null())
                if (auto name = text_of(s.data, "name")) picture_name = *name;
        }
    }
    return Json{{"class_count", count("classes")},
                {"member_count", count("members")},
                {"completed", text_of(project.data, "status") == "done"},
                {"picture_name", std::move(picture_name)}};
}

// dump() would put quotes around a text, and then the text 5 and the number 5 would differ when
// compared. Taken as it is, both read as 5.
std::string plain_value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

Result<Json> request_review(const Context& ctx, const Json& args) {
    auto source = get_doc(ctx, "sources", text_of(args, "source").value_or(""));
    if (!source) return source.error();
    std::int64_t limit = 50;
    // A limit that is missing or not a whole number leaves the default of 50 in place. A whole
    // number outside the range is refused below, not clamped.
    if (const Json* given = json_member(args, "limit"); given && given->is_number_integer()) limit = given->get<std::int64_t>();
    if (limit < 1 || limit > kMaxReviewTasks)
        return invalid("The limit must be between 1 and " + std::to_string(kMaxReviewTasks) + ".");
    auto filter = read_filter(json_member(args, "filter"));
    if (!filter) return filter.error();
    if (auto project = text_of(args, "project"))
        if (auto found = get_doc(ctx, "annotation_projects", *project); !found) return found.error();
    // The assignee is looked up as the system, so the caller does not need access to user records
    // to name someone.
    if (auto assignee = text_of(args, "assignee"))
        if (auto found = get_doc(as_system(ctx), "users", *assignee); !found) return found.error();

    // The matches are collected before any task is made, so an error while reading features ends
    // the command with no tasks created.
    std::vector<Document> selected;
    const std::string org = source->org.value_or("");
    std::int64_t offset = 0;
    while (static_cast<std::int64_t>(selected.size()) < limit) {
        auto page = list_features(*ctx.engine, org, source->id, std::nullopt, kReviewPage, offset);
        if (!page) return page.error();
        if (page->empty()) break;
        // The limit is tested again for each feature because a page can hold more matches than are
        // still wanted. With a limit of 50 and 48 selected, just the next two matches of this page
        // are taken.
        for (Document& feature : *page)
            if (static_cast<std::int64_t>(selected.size()) < limit && (!*filter || feature_matches(feature, **filter)))
                selected.push_back(std::move(feature));
        // Advances by what the page really held, matched or not, so the next read starts right
        // after the last feature seen.
        offset += static_cast<std::int64_t>(page->size());
        if (offset >= kReviewScanLimit) break;
    }

    Json ids = Json::array();
    for (const Document& feature : selected) {
        auto task = create_doc(ctx, "manual_tasks", review_task_data(feature, source->id, args));
        if (!task) return task.error();
        ids.push_back(task->id);
    }
    return Json{{"created", static_cast<std::int64_t>(ids.size())}, {"tasks", std::move(ids)}};
}

void register_annotation_commands(Registry& reg) {
    // The queue can be narrowed to any of these four kinds, while a review request below makes
    // just the first two.
    const std::vector<std::string> kinds = {"quick", "review", "label", "change_detection"};
    add_command(reg, command_permission(
                         command_args(command_help(new_command("annotation.next_task", "Next task", next_task),
                                                   "Takes the most urgent task for you from the queue and returns "
                                                   "it, or null when there is none."),
                                      {ref_field("project", "annotation_projects"), enum_field("kind", kinds)}),
                         "annotation:write"));
    add_command(reg, command_permission(
                         command_args(command_help(new_command("annotation.progress", "Project progress",
                                                               project_progress),
                                                   "How much of a project is labelled, and how its labels and tasks "
                                                   "stand."),
                                      {required(ref_field("project", "annotation_projects"))}),
                         "annotation:read"));
    // The default limit of 50, the maximum of 200 and the quick kind are also written into
    // request_review and its helpers, so a change here needs the same change there.
    add_command(
        reg,
        command_permission(
            command_args(
                command_help(new_command("annotation.request_review", "Ask people to check features", request_review),
                             "Makes one task for each feature of a source that matches the filter, so people can "
                             "check them."),
                {required(ref_field("source", "sources")),
                 field_help(json_field("filter"),
                            R"({"field": "score", "op": "lt", "value": 0.5}. Operators: eq ne gt gte lt lte contains)"),
                 field_help(with_default(int_field("limit"), 50), "At most 200"), text_field("title"),
                 ref_field("assignee", "users"), with_default(enum_field("kind", {"quick", "review"}), "quick"),
                 long_field("instructions"), ref_field("project", "annotation_projects")}),
            "annotation:write"));
    // The defaults geojson and approved also appear as fallbacks in export_labels and have to stay
    // equal to them.
    add_command(reg, command_permission(
                         command_args(command_help(new_command("annotation.export", "Export labels", export_labels),
                                                   "The labels of a project as GeoJSON or CSV. Only approved labels "
                                                   "unless you choose another status."),
                                      {required(ref_field("project", "annotation_projects")),
                                       with_default(enum_field("format", {"geojson", "csv"}), "geojson"),
                                       with_default(enum_field("status", {"draft", "submitted", "approved",
                                                                          "rejected", "all"}),
                                                    "approved")}),
                         "annotation:read"));
}

}  // namespace vuo
