/*
 * Reads a source's first features as table rows and derives a profile for each property name, then
 * uses the profiles to suggest tasks or pick input columns. Data flows from first_rows through
 * profile_columns to either column_suggestions or input_columns. The run settings check uses the
 * same steps, so a suggestion and a later check judge columns by the same rules. Whatever lies
 * beyond the row limit has no influence.
 */
#include "modules/amd/profile.h"

#include <unordered_set>
#include <utility>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/string_list.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// Null and white space count as no value, while 0, false and empty arrays count as present.
bool present_value(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return !trim_white(v.get_ref<const std::string&>()).empty();
    return true;
}

// Any other kind, such as free text, has no task, which column_suggestions writes as null.
const char* task_for_kind(const std::string& kind) {
    if (kind == "label") return "classification";
    if (kind == "numeric") return "regression";
    return nullptr;
}

}  // namespace

Command suggest_command() {
    Command c = new_command("amd.suggest", "Suggest what to predict", suggest_columns);
    c = command_help(std::move(c),
                     "Looks at the first 5,000 rows of a source and says, for each column, whether it holds numbers, "
                     "labels or text, and which task it suits.");
    c = command_args(std::move(c), {field_help(required(ref_field("source", "sources")), "The source to look at")});
    return command_permission(std::move(c), "amd:read");
}

Result<Json> suggest_columns(const Context& ctx, const Json& args) {
    auto source = get_doc(ctx, "sources", arg_text(args, "source"));
    if (!source) return source.error();
    auto rows = first_rows(ctx, *source);
    if (!rows) return rows.error();
    // `rows_looked_at` is the number of rows read, at most 5,000, not the size of the source.
    return Json{{"source", source->id},
                {"rows_looked_at", rows->size()},
                {"columns", column_suggestions(profile_columns(*rows))}};
}

Result<std::vector<Json>> first_rows(const Context& ctx, const Document& source) {
    if (!source.org) return invalid("this source has no organization");
    auto page = list_features(*ctx.engine, *source.org, source.id, std::nullopt, kProfileRows, 0);
    if (!page) return page.error();
    std::vector<Json> rows;
    rows.reserve(page->size());
    for (Document& doc : *page) {
        auto it = doc.data.find("properties");
        // A feature without a `properties` object still adds an empty row, so the row count
        // matches the features read. The properties can be moved because the page is dropped
        // afterwards.
        rows.push_back(it != doc.data.end() && it->is_object() ? std::move(*it) : Json::object());
    }
    return rows;
}

std::vector<ColumnProfile> profile_columns(const std::vector<Json>& rows) {
    std::vector<std::string> names;
    // The set finds repeats while the vector keeps the order of first meeting, which the set alone
    // would lose.
    std::unordered_set<std::string> seen;
    for (const Json& row : rows) {
        if (!row.is_object()) continue;
        for (const auto& item : row.items())
            if (seen.insert(item.key()).second) names.push_back(item.key());
    }
    std::vector<ColumnProfile> out;
    out.reserve(names.size());
    std::vector<Json> values;
    for (const std::string& name : names) {
        // Every column makes its own pass over the rows, so the work grows with rows times
        // columns. The values are copied, and one buffer is reused between columns.
        values.clear();
        for (const Json& row : rows) {
            if (!row.is_object()) continue;
            auto it = row.find(name);
            if (it != row.end() && present_value(*it)) values.push_back(*it);
        }
        // A column whose values are all blank is still profiled, from an empty list, so it keeps
        // its place in the result.
        out.push_back(column_kind(name, values));
    }
    return out;
}

Json column_suggestions(const std::vector<ColumnProfile>& profiles) {
    Json out = Json::array();
    for (const ColumnProfile& p : profiles) {
        const char* task = task_for_kind(p.kind);
        out.push_back(Json{{"name", p.name},
                           {"kind", p.kind},
                           {"numeric", p.numeric},
                           {"distinct", p.distinct},
                           {"task", task ? Json(task) : Json(nullptr)}});
    }
    return out;
}

std::vector<std::string> input_columns(const std::vector<std::string>& chosen, const std::string& target,
                                       const std::vector<ColumnProfile>& profiles) {
    // Chosen names are returned unchecked, even if unknown or not numeric; check_run_settings
    // tests them before it relies on this.
    if (!chosen.empty()) return chosen;
    std::vector<std::string> out;
    for (const ColumnProfile& p : profiles)
        if (p.numeric && p.name != target) out.push_back(p.name);
    return out;
}

}  // namespace vuo
