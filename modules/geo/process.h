#pragma once
// Vector processing: a new source made from an existing one feature by feature (centres, boxes, simpler
// shapes, circles, point buffers, or the features that touch an area), read and written a page at a time and
// removed again when it does not finish.
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Registry;

// The operation once its parameters have passed.
struct ProcessOperation {
    enum class Kind { centroids, bounding_boxes, simplify, buffer, circles, clip };
    Kind kind = Kind::centroids;
    std::string name;         // as the payload gave it: the default output name uses it
    double km = 0;            // simplify: the tolerance; buffer and circles: the radius
    Json area;                // clip: the shape features must touch
};

// The operation text (compared exactly) with its `params`; a clip's area of interest is read as `ctx`.
Result<ProcessOperation> read_process_operation(const Context& ctx, const std::string& operation, const Json& params);

// The new shape of one feature's geometry (present and not null), or none when it gives no output.
std::optional<Json> process_geometry(const ProcessOperation& op, const Json& geometry);

// The trimmed `output_name`, else "<source name> - <operation>"; at most 200 characters.
Result<std::string> process_output_name(const Json& payload, const Document& source, const ProcessOperation& op);

// Creates the output source and fills it page by page; on failure after creating it the source and its
// features are removed again. {"processed", "skipped", "source"}.
Result<Json> process_source(const JobContext& job, const Context& owner, const Document& source,
                            const std::string& source_org, const ProcessOperation& op, const std::string& name,
                            std::int64_t count);

// The runner of "geo.process".
Result<Json> run_geo_process(JobContext& job);

void register_geo_process(Registry& reg);

}  // namespace vuo
