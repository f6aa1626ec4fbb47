// Pictures and grids become raster sources that describe the file; nothing of their cells is stored.
// Pictures are described by the geo feature's raster information, grids by their own header.
#include <cmath>
#include <cstdio>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/commands.h"
#include "modules/geo/grid.h"
#include "modules/ingestion/load.h"

namespace vuo {

namespace {

// Turns a GeoTIFF or grid file into a raster source that holds only a description: its area, its
// size in cells and similar facts. load_picture_file gets these from the geo.raster_info command,
// load_grid_file from check_grid_file. Both pass a bbox and a set of meta entries to
// finish_raster_source, which creates or reuses the source, sets it ready and emits the finished
// event. Only then are details noted on the file, and a picture may queue a geo.overviews job.
// Bounds that are not finite become null, since JSON has no way to write them.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// A missing member reads as null, so the entries built from an answer have the same keys for every
// picture.
Json field_or_null(const Json& answer, const char* name) {
    auto it = answer.find(name);
    return it == answer.end() ? Json(nullptr) : *it;
}

// Shared last step of both loads. Callers must have read and checked the file first, because from
// here on a source is created or changed.
Result<std::string> finish_raster_source(const LoadRequest& request, const char* format, const Json& bbox,
                                         const Json& entries, LoadOutcome& outcome) {
    std::string id;
    if (const auto* existing = std::get_if<Document>(&request.target)) {
        id = existing->id;
    } else {
        Json spec = std::get<NewSourceSpec>(request.target).spec;
        // Set after the spec is copied, so it overrides a kind the request gave: a new source
        // asked for as a table still becomes a raster.
        spec["kind"] = "raster";
        spec["status"] = "loading";
        // check_target_source lets new sources through without comparing levels, so the file's
        // level has to be carried over here.
        if (std::int64_t level = file_sensitivity_level(request.file); level > 0) spec["sensitivity"] = level;
        auto made = create_doc(request.context, "sources", std::move(spec));
        if (!made) return made.error();
        id = made->id;
    }
    // Set before the next step that can fail, so that run_ingest can mark a just created source as
    // failed instead of leaving it in "loading".
    outcome.source = id;
    auto source = get_doc(request.context, "sources", id);
    if (!source) return source.error();
    Json meta = source->data.contains("meta") && source->data["meta"].is_object() ? source->data["meta"] : Json::object();
    // Removes what mark_source_failed left from an earlier failed load, since this one is about to
    // end as ready.
    meta.erase("error");
    meta.erase("failed_ingest");
    // New entries replace those of the same name; the rest of the source's meta stays.
    for (const auto& [key, value] : entries.items()) meta[key] = value;
    // The counts are zero because a raster load stores no rows.
    meta["last_ingest"] = {{"at", now_text()}, {"file", request.file.id}, {"loaded", 0}, {"rows", 0}, {"skipped", 0}};
    // Kind is written for existing sources too, since an empty vector or table source may have
    // been the target.
    auto changed = update_doc(as_system(request.context), "sources", id,
                              Json{{"bbox", bbox},
                                   {"file", request.file.id},
                                   {"format", format},
                                   {"kind", "raster"},
                                   {"meta", std::move(meta)},
                                   {"status", "ready"}});
    if (!changed) return changed.error();
    // Sent only after the update succeeded, so whoever handles the event finds the source ready.
    emit_event(request.context, "ingestion.finished",
               Json{{"job", request.job->job.id}, {"loaded", 0}, {"skipped", 0}, {"source", id}});
    return id;
}

}  // namespace

Result<Json> load_picture_file(const LoadRequest& request, LoadOutcome& outcome) {
    auto info = execute_command(request.context, "geo.raster_info", Json{{"file", request.file.id}, {"stats", false}});
    if (!info) {
        const Error& e = info.error();
        // A test for how the message begins, so it depends on that exact wording. Other not_found
        // errors, such as one about the file itself, pass through unchanged.
        if (e.kind == ErrorKind::not_found && e.message.rfind("unknown command", 0) == 0)
            return unavailable("GeoTIFF pictures need the geo feature, which is not installed here.");
        return e;
    }
    const Json& answer = *info;
    Json bbox = Json::array();
    // Entries that are not numbers are dropped, so four entries with one text among them leave
    // three and fail the size check below. A number that is not finite stays as null and still
    // counts.
    if (answer.is_object() && answer.contains("bbox") && answer["bbox"].is_array())
        for (const auto& v : answer["bbox"])
            if (v.is_number()) bbox.push_back(finite_or_null(v.get<double>()));
    // Comes before finish_raster_source, so an unreadable area leaves no new source behind.
    if (bbox.size() != 4) return internal_error("the picture's area could not be read");

    Json entries = {{"bands", field_or_null(answer, "band_count")}, {"cell_size", field_or_null(answer, "cell_size")},
                    {"crs", field_or_null(answer, "crs")},          {"data_type", field_or_null(answer, "data_type")},
                    {"height", field_or_null(answer, "height")},    {"nodata", field_or_null(answer, "nodata")},
                    {"pixel_size_m", field_or_null(answer, "pixel_size_m")}, {"width", field_or_null(answer, "width")}};
    auto id = finish_raster_source(request, "geotiff", bbox, entries, outcome);
    if (!id) return id.error();
    // The file's data_type is taken from data_type_hint, not from the answer's data_type, which
    // went into the source's meta above.
    note_file_details(request, Json{{"acquired_at", field_or_null(answer, "acquired_at")},
                                    {"data_type", field_or_null(answer, "data_type_hint")},
                                    {"product", field_or_null(answer, "product")},
                                    {"provider", field_or_null(answer, "provider")}});
    // A missing, null or false value does not equal true, so no job is queued for it.
    if (field_or_null(answer, "needs_overviews") == Json(true)) {
        std::string title = "Zoomed-out copy of " + doc_str(request.file, "name").value_or("a picture");
        auto queued = enqueue_job(request.context, "geo.overviews", title, Json{{"file", request.file.id}}, std::nullopt,
                                  false);
        // Only logged: the source is already ready, and the load counts as done without the extra
        // copy.
        if (!queued) write_job_log(*request.job, "no zoomed-out copy was started: " + queued.error().message);
    }
    return Json{{"bands", field_or_null(answer, "band_count")}, {"crs", field_or_null(answer, "crs")},
                {"height", field_or_null(answer, "height")},    {"source", *id},
                {"width", field_or_null(answer, "width")}};
}

Result<Json> load_grid_file(const LoadRequest& request, std::string_view bytes, LoadOutcome& outcome) {
    // A grid that does not pass ends the load before any source is created or changed.
    auto grid = check_grid_file(bytes);
    if (!grid) return grid.error();
    // The order is west, south, east, north.
    Json bbox = {finite_or_null(grid->west), finite_or_null(grid->south), finite_or_null(grid->east),
                 finite_or_null(grid->north)};
    Json entries = {{"cell_size", finite_or_null(grid->cell_size)},
                    {"height", grid->height},
                    {"nodata", grid->nodata ? finite_or_null(*grid->nodata) : Json(nullptr)},
                    {"width", grid->width}};
    auto id = finish_raster_source(request, "grid", bbox, entries, outcome);
    if (!id) return id.error();
    // Fills data_type only where the file has none; a value already there is kept.
    note_file_details(request, Json{{"data_type", "raster"}});
    return Json{{"height", grid->height}, {"source", *id}, {"width", grid->width}};
}

}  // namespace vuo
