#pragma once
// What the picture-making jobs (spectral index, change) share: reading the payload, the permission to add
// sources, output names, paying and refunding, the summary of written values and how a value is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// The running summary of the values written into a result picture; NaN counts as no data.
struct ValueSummary {
    std::optional<double> min, max;
    std::uint64_t valid_cells = 0, nodata_cells = 0;
    double sum = 0;

    void add(double value);
};

// Exactly valid_cells, nodata_cells, min, max, mean (null without a valid value).
Json summary_to_json(const ValueSummary& summary);

// The actor's organization, or invalid "this needs an organization".
Result<std::string> require_org(const Context& ctx);

// The job's payload object; an empty object when it has none.
const Json& job_payload(const JobContext& job);
// A JSON string member, trimmed of Unicode white space; none when absent, not a string or empty.
std::optional<std::string> payload_text(const Json& payload, std::string_view key);
// Any JSON number member, as a double.
std::optional<double> payload_number(const Json& payload, std::string_view key);

// Off only for exactly the JSON value false.
bool register_source_on(const Json& payload);
// "sources:write" when registering is on; call before anything is charged.
Result<void> check_register_permission(const Context& ctx, bool register_source);

// The trimmed `output_name`, else `default_name`, through the output name rules.
Result<std::string> raster_output_name(const Json& payload, const std::string& default_name);

// Quotes and debits "geo.raster_calc" for `cells` cells as "Raster calculation" under the job's id; the price.
Result<double> charge_raster_work(const JobContext& job, const Context& ctx, std::uint64_t cells);
// Gives the price back as "Raster calculation did not finish"; a failed refund goes to the job log only.
void refund_raster_work(const JobContext& job, const Context& ctx, double price);

// The 32-bit float a computed value is stored as: NaN is the nodata value −9999, and a number whose float is
// exactly −9999 moves one float towards zero so that it stays a value.
float stored_cell_value(double value);

inline constexpr float kResultNodata = -9999.0f;

}  // namespace vuo
