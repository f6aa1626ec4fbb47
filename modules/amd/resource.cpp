/*
 * Defines the stored auto model run and guards its settings. Creating a run checks the settings as
 * given; updating one checks the stored settings merged with the change, and a changed setting
 * throws away the old results. Both hooks also raise the run's sensitivity to at least that of its
 * source. The same settings check is called again when a run is started, because the source may
 * have changed since the run was saved. The small readers such as run_field and run_status are
 * shared with the actions and the picture search.
 */
#include "modules/amd/resource.h"

#include <algorithm>
#include <utility>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/string_list.h"
#include "kernel/text.h"
#include "modules/amd/actions.h"
#include "modules/amd/plan.h"
#include "modules/amd/profile.h"
#include "modules/geo/picture.h"

namespace vuo {

namespace {

// Applies to table runs; a picture run asks for at least two shapes instead.
constexpr std::int64_t kMinRows = 20;
constexpr std::int64_t kMaxBudget = 20;
// Keeps the error about an unknown column short for a source with very many columns.
constexpr std::size_t kNamedColumns = 15;
// Changing one of these makes earlier results meaningless, so before_update_run clears them.
// `name` and `save_best` aren't listed and can be edited on a finished run without losing its
// trials.
const char* const kSettings[] = {"kind", "source", "picture", "task", "target", "features", "budget", "holdout"};

// Accepts a list of texts or one text with commas: "a, ,b" gives a and b. Pieces are trimmed and
// blank ones dropped, list items that aren't text are skipped, and repeated names stay.
std::vector<std::string> named_features(const Json& data) {
    std::vector<std::string> out;
    auto add = [&out](std::string_view piece) {
        std::string_view t = trim_white(piece);
        if (!t.empty()) out.emplace_back(t);
    };
    const Json* f = run_field(data, "features");
    if (!f) return out;
    if (f->is_array()) {
        for (const Json& item : *f)
            if (item.is_string()) add(item.get_ref<const std::string&>());
    } else if (f->is_string()) {
        const std::string& text = f->get_ref<const std::string&>();
        std::size_t start = 0;
        // When no comma is left, `comma` becomes the text's length and `start` ends one past it,
        // which stops the loop. For "a," the last piece is empty and gets dropped by `add`.
        while (start <= text.size()) {
            std::size_t comma = text.find(',', start);
            if (comma == std::string::npos) comma = text.size();
            add(std::string_view(text).substr(start, comma - start));
            start = comma + 1;
        }
    }
    return out;
}

// The pointer refers into `profiles` and holds only while that vector is alive and unchanged.
const ColumnProfile* find_profile(const std::vector<ColumnProfile>& profiles, const std::string& name) {
    for (const ColumnProfile& p : profiles)
        if (p.name == name) return &p;
    return nullptr;
}

Result<std::int64_t> feature_count(const Context& ctx, const Document& source) {
    if (!source.org) return invalid("this source has no organization");
    return count_features(*ctx.engine, *source.org, source.id, std::nullopt);
}

// Gives each action of a run the same "amd:write" permission in one place.
Action run_action_of(const char* name, const char* title, const char* help, ActionHandler handler) {
    return action_permission(action_help(new_action(name, title, std::move(handler)), help), "amd:write");
}

}  // namespace

// Null means that the field is absent or `data` isn't an object; a stored JSON null comes back as
// a pointer to that null, so callers must test for both. The pointer refers into `data`, which has
// to outlive it.
const Json* run_field(const Json& data, const char* name) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
}

// Returns a copy and folds "absent" and "stored null" into one null, for callers that needn't tell
// them apart.
Json run_value(const Json& data, const char* name) {
    const Json* v = run_field(data, name);
    return v ? *v : Json(nullptr);
}

// Trimmed so that a target typed with stray spaces still matches its column name exactly.
std::string run_target(const Json& data) { return std::string(trim_white(arg_text(data, "target"))); }

std::string run_status(const Json& data) {
    const Json* s = run_field(data, "status");
    // A run without a readable status counts as a draft, so it can be started and edited.
    return s && s->is_string() ? s->get<std::string>() : "draft";
}

bool is_picture_run(const Json& data) {
    const Json* k = run_field(data, "kind");
    // Any kind but exactly "picture", a missing one included, is handled as a table run.
    return k && k->is_string() && *k == "picture";
}

std::int64_t raised_sensitivity(const Json& run, const Document& source) {
    // The higher of the two wins: a run at 1 on a source at 3 becomes 3, and a run at 3 on a
    // source at 1 stays at 3.
    return std::max(source_sensitivity(run), source_sensitivity(source.data));
}

// Lists the names in the order they are first met in the rows, with a comma before each except the
// first.
Error not_a_column_error(const std::string& name, const std::vector<ColumnProfile>& profiles) {
    std::string names;
    for (std::size_t i = 0; i < profiles.size() && i < kNamedColumns; ++i) {
        if (i) names += ", ";
        names += profiles[i].name;
    }
    return invalid("`" + name + "` is not a column of this source. Its columns are: " + names);
}

Result<Document> check_picture_run_settings(const Context& ctx, const Json& data) {
    auto source = get_doc(ctx, "sources", arg_text(data, "source"));
    if (!source) return source.error();
    // A source with no `kind` is refused as well, since an empty optional doesn't equal "vector".
    if (doc_str(*source, "kind") != std::optional<std::string>("vector"))
        return invalid("the labelled shapes must be a vector source: areas or points that each have a class such as "
                       "water or forest");
    auto count = feature_count(ctx, *source);
    if (!count) return count.error();
    if (*count < 2)
        return invalid("this source has " + std::to_string(*count) +
                       " shapes. Label at least two kinds of ground, such as water and forest");
    auto picture = resolve_picture(ctx, arg_text(data, "picture"));
    // Resolved just to find out early that the picture can be read; the result is dropped, and the
    // search resolves it again when it runs.
    if (!picture) return picture.error();
    return source;
}

// Returns the loaded source, so that callers can use it without a second lookup. The cheap checks
// on budget and holdout come first, and reading up to 5,000 rows waits until the row count is
// known to suffice.
Result<Document> check_run_settings(const Context& ctx, const Json& data) {
    // Just a readable whole number can fail here. A missing budget or one such as 10.0 reads as
    // none and passes, and the plan then uses its default.
    if (auto budget = read_budget(run_field(data, "budget")); budget && (*budget < 1 || *budget > kMaxBudget))
        return invalid("the budget must be a whole number from 1 to " + std::to_string(kMaxBudget));
    if (const Json* h = run_field(data, "holdout"); h && h->is_number()) {
        const double v = h->get<double>();
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(v >= 0.1 && v <= 0.5)) return invalid("the share of rows kept back for scoring must be between 0.1 and 0.5");
    }
    if (is_picture_run(data)) return check_picture_run_settings(ctx, data);

    auto source = get_doc(ctx, "sources", arg_text(data, "source"));
    if (!source) return source.error();
    auto count = feature_count(ctx, *source);
    if (!count) return count.error();
    if (*count < kMinRows)
        return invalid("this source has " + std::to_string(*count) + " rows. At least " + std::to_string(kMinRows) +
                       " are needed to learn something reliable");
    // Columns are judged from these first rows, so a property that first appears after them is
    // reported as not being a column.
    auto rows = first_rows(ctx, *source);
    if (!rows) return rows.error();
    const std::vector<ColumnProfile> profiles = profile_columns(*rows);

    const std::string target = run_target(data);
    if (target.empty()) return invalid("choose the column to predict");
    const ColumnProfile* target_column = find_profile(profiles, target);
    if (!target_column) return not_a_column_error(target, profiles);
    // Classification accepts a target of any kind, numbers included; regression needs a numeric
    // one.
    if (is_regression_task(run_field(data, "task")) && !target_column->numeric)
        return invalid("`" + target + "` holds text, so it cannot be estimated as a number. Choose the classification "
                       "task instead");
    const std::vector<std::string> named = named_features(data);
    // Existence is tested before the other two rules, so a misspelled name gets the message that
    // lists the real columns.
    for (const std::string& name : named) {
        const ColumnProfile* column = find_profile(profiles, name);
        if (!column) return not_a_column_error(name, profiles);
        if (name == target) return invalid("the column to predict cannot also be one of the columns to learn from");
        if (!column->numeric)
            return invalid("`" + name + "` does not hold numbers, so it cannot be learned from. Remove it or choose "
                           "another column");
    }
    // With named columns the list can't be empty at this point. The check catches a source whose
    // single number column is the target, or which has none.
    if (input_columns(named, target, profiles).empty())
        return invalid("this source has no number columns to learn from besides the one to predict");
    return source;
}

Result<void> before_create_run(const Context& ctx, NewDoc& doc) {
    auto source = check_run_settings(ctx, doc.data);
    if (!source) return source.error();
    // Forced whatever the caller sent, because picture runs train classifiers and are scored by
    // accuracy.
    if (is_picture_run(doc.data)) doc.data["task"] = "classification";
    doc.data["sensitivity"] = raised_sensitivity(doc.data, *source);
    return {};
}

Result<void> before_update_run(const Context& ctx, const Document& stored, Json& change) {
    // The run jobs and actions write results as the system; only people's changes are checked.
    if (ctx.actor.system) return {};
    // A job may be using the settings in these states, so an edit has to wait until the run has
    // ended or been cancelled.
    const std::string status = run_status(stored.data);
    if (status == "queued" || status == "running")
        return conflict("this run is queued or running and cannot be changed now. Cancel it first");
    // The change may hold a few fields, yet the rules tie fields together, such as target and
    // features. Laying it over a copy of the stored data lets the whole result be checked while
    // `stored` stays as it was.
    Json merged = stored.data.is_object() ? stored.data : Json::object();
    if (change.is_object())
        for (const auto& item : change.items()) merged[item.key()] = item.value();
    auto source = check_run_settings(ctx, merged);
    if (!source) return source.error();
    // Looks at what the change sends rather than at the merged data. Sending a stored value again,
    // as a form that posts all its fields does, keeps the results; the first real difference
    // resets them and ends the loop.
    for (const char* name : kSettings) {
        const Json* given = run_field(change, name);
        if (!given) continue;
        const Json* before = run_field(stored.data, name);
        if (!before || before->is_null() || *before != *given) {
            // Besides going back to draft, this empties `best`, so save_run_model refuses until a
            // new run is done, and `model`, so that the next winner can be saved.
            change["status"] = "draft";
            change["trials"] = Json::array();
            change["best"] = nullptr;
            change["model"] = nullptr;
            change["message"] = "The settings changed. Start the run again.";
            break;
        }
    }
    // Set after the loop, so that this forced value isn't itself taken for a changed setting and
    // doesn't wipe the results.
    if (is_picture_run(merged)) change["task"] = "classification";
    // Recomputed on every checked change: sending 0 for a source at 2 stores 2, and switching to a
    // more sensitive source raises the run with it.
    change["sensitivity"] = raised_sensitivity(merged, *source);
    return {};
}

// Builds the description step by step, each helper taking the resource by value and returning it,
// hence the moves. The hooks and actions attached at the end connect it to the checks above and to
// the functions that start, cancel and save.
Resource amd_runs_resource() {
    Resource r = new_resource("amd_runs", "auto model run", "Auto model runs");
    r = resource_group(std::move(r), "ai");
    r = resource_title_field(std::move(r), "name");
    r = resource_sort(std::move(r), "created_at", true);
    r = resource_help(std::move(r),
                      "Pick a source and the column to predict. The app tries several kinds of model with several "
                      "settings, scores each on rows it did not learn from, and shows a leaderboard. Only classic "
                      "machine learning is tried here, not deep learning.");
    // The defaults are chosen to pass check_run_settings: budget 6 lies within 1 to 20 and holdout
    // 0.25 within 0.1 to 0.5. `sensitivity` can be written by people because both hooks raise it
    // to the source's level.
    r = resource_fields(std::move(r), {
        searched(listed(required(text_field("name")))),
        field_help(listed(with_default(enum_field("kind", {"table", "picture"}), "table")),
                   "Table: learn from the columns of a source. Picture: learn from shapes you labelled on a satellite "
                   "picture"),
        field_help(listed(required(ref_field("source", "sources"))),
                   "The data to learn from. For a picture run: the vector source of labelled shapes, each with a class"),
        field_help(text_field("picture"),
                   "Picture runs only: the picture to learn from, a GeoTIFF file id or a raster source id"),
        field_help(listed(with_default(enum_field("task", {"classification", "regression"}), "classification")),
                   "Labels to pick from, or a number to estimate"),
        field_help(text_field("target"), "The column to predict. Table runs only"),
        field_help(tags_field("features"),
                   "The columns to learn from. Leave empty to use every number column except the target"),
        field_help(with_default(int_field("budget"), 6), "How many settings to try for each kind of model (1 to 20)"),
        field_help(with_default(float_field("holdout"), 0.25), "The share of rows kept back for scoring (0.1 to 0.5)"),
        field_help(with_default(bool_field("save_best"), true), "Save the best model when the run finishes"),
        with_default(int_field("sensitivity"), 0),
        read_only(listed(with_default(enum_field("status", {"draft", "queued", "running", "done", "failed", "cancelled"}),
                                      "draft"))),
        field_help(read_only(json_field("trials")), "Everything that was tried, best first"),
        field_help(read_only(json_field("best")), "The winning kind of model and its settings"),
        field_help(read_only(ref_field("model", "models")), "The saved best model"),
        read_only(ref_field("job", "jobs")),
        read_only(text_field("message")),
        read_only(time_field("started_at")),
        read_only(time_field("finished_at")),
    });
    r = on_before_create(std::move(r), [](const Context& ctx, NewDoc& doc) { return before_create_run(ctx, doc); });
    r = on_before_update(std::move(r), [](const Context& ctx, const Document& stored, Json& change) {
        return before_update_run(ctx, stored, change);
    });
    // The handlers ignore the third argument, since these actions work from the stored run alone.
    return resource_actions(std::move(r), {
        run_action_of("start", "Start", "Queues the run. Returns the job.",
                      [](const Context& ctx, const Document& run, const Json&) { return start_run(ctx, run); }),
        run_action_of("cancel", "Cancel", "Stops a queued or running run.",
                      [](const Context& ctx, const Document& run, const Json&) { return cancel_run(ctx, run); }),
        run_action_of("save_model", "Save the best model", "Trains the best choice on all rows and saves it as a model.",
                      [](const Context& ctx, const Document& run, const Json&) { return save_run_model(ctx, run); }),
    });
}

}  // namespace vuo
