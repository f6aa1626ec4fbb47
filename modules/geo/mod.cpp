/*
 * Describes the raster commands and the raster calculation to the registry. Small builders join a
 * name, a title, help texts and an argument list to a handler, and register_geo adds the results.
 * The commands built here ask for "geo:read", while the calculation, which makes a new grid, is a
 * job kind and asks for "geo:write".
 */
#include "modules/geo/geotiff_tiles.h"
#include "modules/geo/raster.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// Shared by the commands below, so that the same argument is explained in the same words in each.
const char* const kRasterFileHelp = "A stored grid file (.asc or .grid.json) or GeoTIFF picture (.tif)";
const char* const kRasterBandHelp = "Which band to use: its name, or its number for a GeoTIFF. The first one when empty";

// The one place where these commands get their permission. A command that changes data must not be
// built through it, because "geo:read" is fixed here.
Command raster_command(const char* name, const char* title, CommandHandler handler, const char* help,
                       std::vector<Field> args) {
    Command c = command_help(new_command(name, title, std::move(handler)), help);
    return command_permission(command_args(std::move(c), std::move(args)), "geo:read");
}

// The handler sees "stats" as true when the caller leaves it out, so skipping the numbers has to
// be asked for.
Command raster_info_command() {
    return raster_command(
        "geo.raster_info", "Grid details", raster_info,
        "Size, area covered, bands and basic numbers of a grid file or GeoTIFF picture. The numbers of a big picture "
        "come from a sample of it.",
        {required(field_help(file_field("file"), kRasterFileHelp)), field_help(text_field("band"), kRasterBandHelp),
         with_default(field_help(bool_field("stats"), "Work out the basic numbers. Switch off to answer faster"), true)});
}

// "max_size" falls back to 128, and "band" may be left out.
Command raster_preview_command() {
    return raster_command("geo.raster_preview", "Grid preview", raster_preview,
                          "A smaller copy of a grid, ready to paint on a map.",
                          {required(field_help(file_field("file"), kRasterFileHelp)),
                           with_default(field_help(int_field("max_size"), "Most cells along the longer side, up to 256"), 128),
                           field_help(text_field("band"), kRasterBandHelp)});
}

// Both coordinates are required, so there is no default place that could answer for a forgotten
// one.
Command raster_value_command() {
    return raster_command("geo.raster_value", "Grid value at a place", raster_value,
                          "The value of the grid at a longitude and latitude.",
                          {required(field_help(file_field("file"), kRasterFileHelp)),
                           required(field_help(float_field("lon"), "Longitude")),
                           required(field_help(float_field("lat"), "Latitude")),
                           field_help(text_field("band"), kRasterBandHelp)});
}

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
    add_command(reg, raster_info_command());
    add_command(reg, raster_preview_command());
    add_command(reg, raster_value_command());
    register_raster_tiles(reg);
    add_job_kind(reg, raster_calc_kind());
}

}  // namespace vuo
