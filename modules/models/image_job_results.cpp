/*
 * Stores what a picture model run found and, for segmentation, also drives the run over its chips.
 * run_segmentation has for_each_chip read every chip into classes, pastes them into one class
 * raster, and has that raster written as a picture and outlined as areas. The areas pass through
 * save_picture_results, which turns JSON features into records and picks a style, to
 * save_picture_records, which writes the vector source. That source is created first because its
 * features are stored under its id, and it is marked ready last. Both sources of a segmentation
 * take the same sensitivity and share one base name.
 */
#include "modules/models/image_job_results.h"

#include <algorithm>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/text.h"
#include "modules/geo/geotiff_window.h"
#include "modules/models/image_segment.h"

namespace vuo {

namespace {

const char* task_name(PictureTask task) {
    switch (task) {
        case PictureTask::detect: return "detect";
        case PictureTask::segment: return "segment";
        case PictureTask::classify: return "classify";
    }
    return "detect";
}

// The larger of the two levels, so a result is never marked lower than the picture or the model it
// came from: a picture of 1 and a model of 3 give 3. A model without the field counts as 0.
std::int64_t result_sensitivity(const PictureRun& run) {
    return std::max(run.picture.sensitivity, doc_int(run.model, "sensitivity").value_or(0));
}

// UTM codes are a base plus the zone: zone 37 north gives EPSG:32637 and zone 37 south EPSG:32737.
// Any system not listed here is reported as EPSG:4326.
std::string crs_code(const Picture& picture) {
    switch (picture.crs) {
        case CrsKind::web_mercator: return "EPSG:3857";
        case CrsKind::utm_north: return "EPSG:" + std::to_string(32600 + picture.zone);
        case CrsKind::utm_south: return "EPSG:" + std::to_string(32700 + picture.zone);
        default: return "EPSG:4326";
    }
}

// Takes only members of the expected type. A missing or mistyped label or properties, or a null
// geometry, leaves that field of the record at its default instead of failing the whole save.
NewFeature new_feature(const Json& feature) {
    NewFeature out;
    if (auto label = feature.find("label"); label != feature.end() && label->is_string()) out.label = label->get<std::string>();
    if (auto geometry = feature.find("geometry"); geometry != feature.end() && !geometry->is_null()) out.geometry = *geometry;
    if (auto properties = feature.find("properties"); properties != feature.end() && properties->is_object())
        out.properties = *properties;
    return out;
}

Json classes_of(const PictureModelSettings& settings) {
    Json out = Json::array();
    for (const auto& name : settings.classes) out.push_back(name);
    return out;
}

}  // namespace

std::string picture_output_name(const PictureRun& run) {
    if (run.payload.is_object())
        if (auto given = run.payload.find("output_name"); given != run.payload.end() && given->is_string()) {
            std::string trimmed(trim_white(given->get_ref<const std::string&>()));
            if (!trimmed.empty()) return trimmed;
        }
    // The first level serves as the full-size picture. The window counts as whole only when it
    // starts at 0, 0 and has exactly this width and height; a window one pixel narrower already
    // gets " (test area)".
    const PictureLevel& full = run.opened->levels.front();
    const bool whole = run.window.column == 0 && run.window.row == 0 && run.window.width == full.width &&
                       run.window.height == full.height;
    return doc_str(run.model, "name").value_or("Model") + " on " + run.picture.name + (whole ? "" : " (test area)");
}

Result<Document> save_picture_results(const PictureRun& run, const std::vector<Json>& features, const std::string& label) {
    std::vector<NewFeature> records;
    records.reserve(features.size());
    for (const Json& feature : features) records.push_back(new_feature(feature));
    auto style = uniform_class_style(run.labels, features);
    return save_picture_records(run, records, style, label);
}

Result<Document> save_picture_records(const PictureRun& run, const std::vector<NewFeature>& records,
                                      const std::optional<Json>& style, const std::string& label) {
    Json data = Json::object();
    data["name"] = picture_output_name(run);
    data["kind"] = "vector";
    data["description"] = label + " the model " + doc_str(run.model, "name").value_or("") + " on the picture " +
                          run.picture.name + ".";
    data["sensitivity"] = result_sensitivity(run);
    data["meta"] = {{"model", run.model.id},
                    {"picture", run.picture.file},
                    {"task", task_name(run.settings.task)},
                    {"warning", run.warning ? Json(*run.warning) : Json()}};
    // Without a style the key is left out altogether, not stored as null.
    if (style) data["style"] = *style;
    auto source = create_doc(run.owner, "sources", std::move(data));
    if (!source) return source.error();
    // The clean-up and the final status change run under this context, while the source itself is
    // created as the owner.
    const Context system = as_system(run.owner);
    if (!run.owner.actor.org_id) return invalid("this needs an organization");
    auto stored = insert_features(*run.owner.engine, *run.owner.actor.org_id, source->id, run.owner.actor.user_id, records);
    if (!stored) {
        // A failed clean-up must not hide why the results could not be stored.
        (void)delete_doc(system, "sources", source->id);
        return stored.error();
    }
    // Comes after the insert has succeeded, so a source is not marked ready while its features are
    // still missing.
    return update_doc(system, "sources", source->id, Json{{"status", "ready"}});
}

Result<Json> run_segmentation(PictureRun& run) {
    const PictureLevel& full = run.opened->levels.front();
    // The raster covers the full picture even when the run reads only a window of it.
    auto raster = new_class_raster(full.width, full.height);
    if (!raster) return raster.error();
    const std::size_t columns = run.grid.columns.size();
    const std::uint32_t size = static_cast<std::uint32_t>(run.settings.input_size);
    // Runs on worker threads for several chips at once, so it captures nothing but the chip size,
    // by value, and writes only to its own `work`.
    auto read = [size](const PictureRun& r, ChipWork& work) -> Status {
        if (work.outputs.size() != 1)
            return invalid("A segmentation model must give one answer: the class of every pixel.");
        auto classes = segment_chip_classes(work.outputs.front(), r.settings, size);
        if (!classes) return classes.error();
        work.classes = std::move(*classes);
        // The classes replace the raw outputs, which would otherwise hold memory while the chip
        // waits for its turn to be pasted.
        work.outputs.clear();
        return {};
    };
    // Pasting happens on the run's own thread in grid order, so the shared raster needs no lock.
    // The chip number is split into column and row: with 5 columns, chip 7 is column 2, row 1.
    // Only the chip's central part is passed on for pasting, along with its valid pixels.
    auto looped = for_each_chip(run, read, [&](ChipWork& work) -> Status {
        return paste_chip_classes(*raster, work.x, work.y, chip_central_part(run.grid, work.k % columns, work.k / columns),
                                  work.classes, work.chip.valid, size);
    });
    if (!looped) {
        raster->file.close();
        return looped.error();
    }
    auto written = write_segment_picture(run.owner, *run.opened, run.settings, std::move(*raster), run.picture.name,
                                         [&run](double share) { return outline_progress(run, share); });
    if (!written) return written.error();

    std::vector<Json> areas;
    areas.reserve(written->features.size());
    for (Json& feature : written->features) areas.push_back(add_category_properties(run.labels, std::move(feature)));
    const Context system = as_system(run.owner);
    auto source = save_picture_results(run, areas, "Areas found by");
    if (!source) {
        (void)delete_doc(system, "files", written->file.id);
        return source.error();
    }

    // Describes the written class picture: one band of 8-bit classes, where 255 marks pixels
    // without a class.
    Json meta = {{"width", full.width},
                 {"height", full.height},
                 {"bands", 1},
                 {"crs", crs_code(*run.opened)},
                 {"nodata", 255},
                 {"data_type", "u8"},
                 {"pixel_size_m", picture_pixel_size(*run.opened)},
                 {"classes", classes_of(run.settings)},
                 {"model", run.model.id}};
    const auto& b = run.opened->bounds;
    auto raster_source = create_doc(system, "sources",
                                    Json{{"name", picture_output_name(run) + " (classes)"},
                                         {"kind", "raster"},
                                         {"file", written->file.id},
                                         {"format", "geotiff"},
                                         {"bbox", {b[0], b[1], b[2], b[3]}},
                                         {"status", "ready"},
                                         {"sensitivity", result_sensitivity(run)},
                                         {"meta", std::move(meta)}});
    if (!raster_source) return raster_source.error();
    return Json{{"source", source->id},
                {"raster_source", raster_source->id},
                {"file", written->file.id},
                {"areas", areas.size()},
                {"note", written->note ? Json(*written->note) : Json()}};
}

}  // namespace vuo
