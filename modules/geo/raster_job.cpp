/*
 * Common steps of the raster jobs: reading payload fields leniently, checking organization and
 * permission, charging and refunding by cell count, and turning computed values into a summary and
 * stored floats. A payload field that is absent or of the wrong type reads as not given, so
 * callers apply their own defaults. A charge returns the price, which the caller keeps to pass to
 * refund_raster_work if later work fails.
 */
#include "modules/geo/raster_job.h"

#include <cmath>
#include <limits>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/jobs/job_context.h"
#include "kernel/text.h"
#include "modules/geo/picture.h"

namespace vuo {

// NaN must be turned away first: added to the sum it would make the mean NaN for good. An infinity
// counts as a valid cell.
void ValueSummary::add(double value) {
    if (std::isnan(value)) {
        ++nodata_cells;
        return;
    }
    ++valid_cells;
    sum += value;
    if (!min || value < *min) min = value;
    if (!max || value > *max) max = value;
}

Json summary_to_json(const ValueSummary& s) {
    auto optional = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"valid_cells", s.valid_cells},
                {"nodata_cells", s.nodata_cells},
                {"min", optional(s.min)},
                {"max", optional(s.max)},
                {"mean", s.valid_cells ? Json(s.sum / double(s.valid_cells)) : Json(nullptr)}};
}

Result<std::string> require_org(const Context& ctx) {
    if (!ctx.actor.org_id || ctx.actor.org_id->empty()) return invalid("this needs an organization");
    return *ctx.actor.org_id;
}

const Json& job_payload(const JobContext& job) {
    // Static because a reference is returned: it must outlive the call.
    static const Json empty = Json::object();
    auto it = job.job.data.find("payload");
    return it != job.job.data.end() && it->is_object() ? *it : empty;
}

std::optional<std::string> payload_text(const Json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    std::string_view text = trim_white(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<double> payload_number(const Json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Only a real JSON false switches registration off; the text "false", the number 0 and a missing
// field leave it on.
bool register_source_on(const Json& payload) {
    if (!payload.is_object()) return true;
    auto it = payload.find("register_source");
    return !(it != payload.end() && it->is_boolean() && !it->get<bool>());
}

Result<void> check_register_permission(const Context& ctx, bool register_source) {
    if (!register_source) return {};
    return require_permission(ctx, "sources:write");
}

Result<std::string> raster_output_name(const Json& payload, const std::string& default_name) {
    auto given = payload_text(payload, "output_name");
    return check_output_name(given ? *given : default_name);
}

// Charged per million cells: 2,500,000 cells are 2.5 units.
Result<double> charge_raster_work(const JobContext& job, const Context& ctx, std::uint64_t cells) {
    return charge_credits(ctx, "geo.raster_calc", double(cells) / 1e6, "Raster calculation", job.job.id);
}

void refund_raster_work(const JobContext& job, const Context& ctx, double price) {
    // Written as a negation so that a NaN price is turned away along with zero and negative ones.
    if (!(price > 0)) return;
    auto refunded = refund_credits(ctx, price, "Raster calculation did not finish", job.job.id);
    // Only logged, so the caller can still return the error that stopped the job.
    if (!refunded) write_job_log(job, "could not give the credits back: " + refunded.error().message);
}

float stored_cell_value(double value) {
    if (std::isnan(value)) return kResultNodata;
    // Past the float range the conversion itself is undefined; this bound is where rounding to nearest
    // still gives the largest float.
    constexpr double kPastFloat = 3.4028235677973366e38;
    if (std::fabs(value) >= kPastFloat) return value > 0 ? HUGE_VALF : -HUGE_VALF;
    const float f = static_cast<float>(value);
    // A real value that lands on the no-data number would read back as missing, so it moves one
    // float step towards zero. The comparison follows the rounding because a nearby double can
    // round onto that number.
    if (f == kResultNodata) return std::nextafter(kResultNodata, 0.0f);
    return f;
}

}  // namespace vuo
