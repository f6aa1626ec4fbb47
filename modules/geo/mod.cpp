#include "modules/geo/geotiff_tiles.h"
#include "modules/geo/raster.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

JobKind raster_calc_kind() {
    JobKind kind = job_kind_permission(new_job_kind("geo.raster_calc", "Raster calculation", run_raster_calc), "geo:write");
    kind.help = "Works out a new grid from others with a formula, such as (NIR - RED) / (NIR + RED).";
    kind.args = {
        required(field_help(text_field("expression"), "The formula, up to 500 characters")),
        required(field_help(json_field("inputs"),
                            "Names used in the formula and the grid file or GeoTIFF each one stands for, e.g. "
                            "{\"NIR\": \"<file id>\"}. Add #band for one band, e.g. \"<file id>#4\"")),
        field_help(text_field("output_name"), "Name of the result"),
        with_default(field_help(bool_field("register_source"), "Also add the result to your data sources"), true),
    };
    return kind;
}

}  // namespace

// The raster commands come first, in their order; the calculator's job kind ends the list.
void register_geo(Registry& reg) {
    register_raster_tiles(reg);
    add_job_kind(reg, raster_calc_kind());
}

}  // namespace vuo
