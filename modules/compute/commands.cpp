// The analytics module: its job kinds and commands, each pointing at the function that does the work.
#include "kernel/registry/registry.h"
#include "modules/compute/analyses.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

JobKind analysis_kind(std::string name, std::string title, std::string help, JobRunner runner,
                      std::vector<Field> fields) {
    JobKind kind = job_kind_permission(new_job_kind(std::move(name), std::move(title), std::move(runner)),
                                       "compute:write");
    kind.help = std::move(help);
    kind.args = std::move(fields);
    return kind;
}

Field arg(Field field, std::string help) { return field_help(std::move(field), std::move(help)); }

JobKind summary_kind() {
    return analysis_kind("analytics.summary", "Summarise a source",
                         "Statistics of a number, overall or for each value of another property.", summary_job_runner,
                         {
                             required(arg(text_field("source"), "The source to summarise")),
                             arg(text_field("field"),
                                 "The number property to calculate statistics for. Leave empty to only count."),
                             arg(text_field("group_by"), "A property whose values split the features into groups"),
                             arg(tags_field("stats"), "Any of count, sum, mean, min, max, median. Empty means all."),
                         });
}

JobKind zonal_kind() {
    return analysis_kind("analytics.zonal", "Statistics by zone",
                         "Counts the points inside each zone (polygon) and adds up a value.", run_zonal,
                         {
                             required(arg(text_field("points"), "The source of points")),
                             required(arg(text_field("zones"), "The source of polygons")),
                             arg(text_field("value_field"), "A number property of the points to calculate statistics for"),
                             arg(tags_field("stats"), "Any of sum, mean, min, max, median. Empty means all."),
                             arg(text_field("output_name"), "The name of the new source"),
                         });
}

JobKind density_kind() {
    return analysis_kind("analytics.density", "Density grid", "Counts features in a square grid laid over the source.",
                         density_job_runner,
                         {
                             required(arg(text_field("source"), "The source to count")),
                             with_default(arg(float_field("cell_km"), "Width of a grid cell in km (at least 0.1)"), 1.0),
                             arg(text_field("weight_field"), "A number property to add up instead of counting"),
                             arg(text_field("output_name"), "The name of the new source"),
                         });
}

}  // namespace

void register_compute(Registry& reg) {
    add_job_kind(reg, summary_kind());
    add_job_kind(reg, zonal_kind());
    add_job_kind(reg, density_kind());
}

}  // namespace vuo
