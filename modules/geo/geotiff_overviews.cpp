#include "modules/geo/geotiff_overviews.h"

#include "modules/register_modules.h"

namespace vuo {

const char* overview_method_name(OverviewMethod method) {
    return method == OverviewMethod::nearest ? "nearest" : "average";
}

Result<Json> run_overviews_job(JobContext&) { return internal_error("the zoomed-out copy job is not built yet"); }

namespace {

JobKind overviews_kind() {
    JobKind kind = job_kind_permission(new_job_kind("geo.overviews", "Zoomed-out copy of a picture", run_overviews_job),
                                       "geo:write");
    kind.help =
        "Builds a zoomed-out copy of a big GeoTIFF that has no overviews, so the map can show it at any zoom. It is "
        "saved as a separate file (the picture itself is not changed) and used by the map tiles. Nothing is "
        "charged. Starts by itself when a big picture is loaded or shown.";
    kind.args = {
        required(field_help(file_field("file"), "A stored GeoTIFF picture (.tif) longer than 2048 pixels")),
        with_default(field_help(enum_field("method", {"auto", "average", "nearest"}),
                                "How pixels are combined: average for measurements, nearest for class pictures "
                                "(their class numbers stay exact). Auto picks nearest for a class map and average "
                                "otherwise"),
                     "auto"),
    };
    return kind;
}

}  // namespace

void register_overviews(Registry& reg) { add_job_kind(reg, overviews_kind()); }

}  // namespace vuo
