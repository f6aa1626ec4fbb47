/*
 * Turns a run's settings and its winning choice into a stored model. For tables, build_run_table
 * makes the rows the trials learn from, and save_best_table_model fits the winner again on that
 * same table. For pictures, the saving step draws labelled pixels and trains on them itself. Both
 * paths then work out the sensitivity, pick a free name and create a ready model document that
 * points back to the run through its metrics.
 */
#include "modules/amd/save.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/string_list.h"
#include "modules/amd/plan.h"
#include "modules/amd/profile.h"
#include "modules/amd/resource.h"
#include "modules/models/algo.h"
#include "modules/models/fitted.h"
#include "modules/models/jobs.h"
#include "modules/models/params.h"
#include "modules/models/pixel_job.h"
#include "modules/models/pixel_samples.h"
#include "modules/models/pixel_train.h"
#include "modules/models/source_features.h"

namespace vuo {

namespace {

// An empty list means no choice was made, which build_run_table takes as the signal to pick
// columns by profile.
std::vector<std::string> chosen_features(const Json& data) {
    const Json* list = run_field(data, "features");
    return list ? json_string_list(*list) : std::vector<std::string>{};
}

std::string run_name(const Document& run) { return doc_str(run, "name").value_or("Auto run"); }

// The saved model is as secret as the run and its source; a source that is gone counts as 0.
Result<std::int64_t> saved_sensitivity(const Context& ctx, const Document& run, const std::string& source_id) {
    // The higher level wins: a run at 1 with a source at 3 saves a model at 3. The source is read
    // again here, so a level raised during the search still counts.
    std::int64_t level = source_sensitivity(run.data);
    auto source = load_doc(*ctx.engine, "sources", source_id);
    if (!source) return source.error();
    if (*source) level = std::max(level, source_sensitivity((*source)->data));
    return level;
}

// Anything that is not an object is replaced by an empty one first, so the run's id can always be
// added.
Json metrics_from_run(Json metrics, const Document& run) {
    if (!metrics.is_object()) metrics = Json::object();
    metrics["from_auto_run"] = run.id;
    return metrics;
}

}  // namespace

// `counted` is the row count taken earlier, handed on to whichever loader is used. Target and task
// are read from the run in the same way on both branches, so they differ only in how the input
// columns are found.
Result<TrainingTable> build_run_table(const Context& ctx, const Document& run, const Document& source,
                                      std::optional<std::int64_t> counted) {
    const std::string target = run_target(run.data);
    const TargetKind kind = is_regression_task(run_field(run.data, "task")) ? TargetKind::number : TargetKind::label;
    // Chosen columns are used as they are, so only their members and the target's are read; without them every
    // value of every column is profiled to pick them. Either way a large run never holds its geometries.
    const std::vector<std::string> chosen = chosen_features(run.data);
    if (!chosen.empty()) {
        // The profile list is empty because the choice is already made. The target's name is
        // passed along with the chosen columns, and table_cell_names then lists the cells to load.
        const std::vector<std::string> columns = input_columns(chosen, target, {});
        auto cells = load_source_cells(ctx, source, table_cell_names(columns, target, kind), counted);
        if (!cells) return cells.error();
        return build_training_table(*cells, columns, target, kind);
    }
    auto loaded = load_source_properties(ctx, source, counted);
    if (!loaded) return loaded.error();
    const std::vector<Json>& rows = *loaded;
    return build_training_table(rows, input_columns(chosen, target, profile_columns(rows)), target, kind);
}

// The model is fitted afresh, because the trials keep only their JSON records and not the fitted
// models. `table` must be the one the trials used, so that the winning params meet the same
// columns.
Result<Document> save_best_table_model(const Context& ctx, const Document& run, const TrainingTable& table,
                                       const Json& best, const Json& metrics) {
    const Json* architecture = run_field(best, "architecture");
    const std::string algorithm = architecture && architecture->is_string() ? architecture->get<std::string>() : "";
    const Json* given = run_field(best, "params");
    const Json params = given ? *given : Json(nullptr);
    // Nothing is held back this time, so the stored model learns from all the table's rows. Its
    // stored metrics are therefore the ones passed in from the winning trial, not from this fit.
    auto fitted = fit_model(algorithm, params, table, 0.0, 1, [](double) -> Status { return {}; });
    if (!fitted) return fitted.error();

    const std::string name = run_name(run);
    const std::optional<std::string> source_id = doc_str(run, "source");
    auto level = saved_sensitivity(ctx, run, source_id.value_or(""));
    if (!level) return level.error();
    auto unique = unique_model_name(ctx, name + " (best)");
    if (!unique) return unique.error();
    const std::string target = run_target(run.data);
    // An empty target is stored as null, and so is a missing source id. The features come from the
    // table's columns rather than the run's list, so columns picked by profile are recorded too.
    Json data = {
        {"name", *unique},
        {"description", "The best model found by the auto run " + name + ". Its scores are from rows it did not learn from."},
        {"architecture", algorithm},
        {"params", params},
        {"features", table.columns},
        {"target", target.empty() ? Json(nullptr) : Json(target)},
        {"status", "ready"},
        {"artifact", write_fitted_model(fitted->model)},
        {"metrics", metrics_from_run(metrics, run)},
        {"version", 1},
        {"trained_at", now_text()},
        {"trained_on", source_id ? Json(*source_id) : Json(nullptr)},
        {"sensitivity", *level},
    };
    return create_doc(as_system(ctx), "models", std::move(data));
}

// The schema check runs first, and the band names are read from its result rather than from the
// raw settings. That checked result is also what callers get back.
Result<Json> check_pixel_settings(const Json& settings) {
    auto checked = check_model_params(pixel_classifier_architecture().param_schema, settings);
    if (!checked) return checked.error();
    if (auto bands = check_band_names(*checked); !bands) return bands.error();
    return checked;
}

Result<Json> picture_run_settings(const Document& run) {
    double fraction = 0.75;
    // The run stores the share held back while the pixel settings want the share to learn from: a
    // holdout of 0.2 becomes a train_fraction of 0.8.
    if (const Json* holdout = run_field(run.data, "holdout"); holdout && holdout->is_number())
        fraction = 1.0 - holdout->get<double>();
    return check_pixel_settings(Json{{"train_fraction", fraction}});
}

Json pixel_model_to_json(const PixelModel& model) { return write_pixel_model(model); }

// Settings, samples and training come in that order, each needing the one before. Nothing is
// stored until training has succeeded and the last cancel check has passed.
Result<Document> save_best_picture_model(const Context& ctx, const Document& run, const Document& source,
                                         const std::vector<FeatureRecord>& shapes, const ResolvedPicture& picture,
                                         const Json& best, const CancelCheck& cancelled) {
    auto settings = picture_run_settings(run);
    if (!settings) return settings.error();
    std::vector<Json> shape_data;
    shape_data.reserve(shapes.size());
    for (const FeatureRecord& f : shapes) shape_data.push_back(feature_shape(f));
    // Wraps the cancel check as a progress callback, so that drawing samples and training can both
    // be stopped by it. It holds `cancelled` by reference and must not outlive this call.
    FitProgress check = [&cancelled](double) -> Status { return cancelled(); };
    auto samples = draw_pixel_samples(picture.picture, shape_data, *settings, 1, check);
    if (!samples) return samples.error();
    // Swapping with an empty vector releases the shapes' memory before training starts; clear()
    // would keep the capacity.
    std::vector<Json>().swap(shape_data);
    const Json* best_params = run_field(best, "params");
    auto trained = train_pixel_model(*samples, best_params ? *best_params : Json(nullptr), check);
    if (!trained) return trained.error();
    // A last check, so that a cancel arriving late in training does not leave a new model behind.
    if (auto c = cancelled(); !c) return c.error();

    // The run's settings form the base and the winner's params are laid over them. A key found in
    // both takes the winner's value, while train_fraction stays unless the winner sets it.
    Json params = *settings;
    if (best_params && best_params->is_object())
        for (const auto& item : best_params->items()) params[item.key()] = item.value();
    const std::string name = run_name(run);
    auto level = saved_sensitivity(ctx, run, source.id);
    if (!level) return level.error();
    auto unique = unique_model_name(ctx, name + " (best)");
    if (!unique) return unique.error();
    const std::optional<std::string> picture_id = doc_str(run, "picture");
    // Unlike the table path, the metrics come from the training just done. The picture's id goes
    // under `meta`, as null when the run names none, while `trained_on` holds the source.
    Json data = {
        {"name", *unique},
        {"description", "The best picture model found by the auto run " + name +
                            ". Its scores come from labelled pixels it did not learn from."},
        {"architecture", "pixel_classifier"},
        {"params", std::move(params)},
        {"features", pixel_feature_names(trained->model.spec)},
        {"status", "ready"},
        {"artifact", pixel_model_to_json(trained->model)},
        {"metrics", metrics_from_run(trained->metrics, run)},
        {"version", 1},
        {"trained_at", now_text()},
        {"trained_on", source.id},
        {"sensitivity", *level},
        {"meta", Json{{"picture", picture_id ? Json(*picture_id) : Json(nullptr)}}},
    };
    return create_doc(as_system(ctx), "models", std::move(data));
}

}  // namespace vuo
