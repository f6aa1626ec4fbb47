/*
 * Subtracts one picture from another over the cells they share and stores the difference as a new
 * picture. run_raster_change makes the checks and finds the shared window, compare_pictures
 * charges for the work and refunds it on failure, and write_and_outline produces the results.
 * While write_change_picture writes the difference in strips, it also fills a ValueSummary and a
 * ChangeTally, so the figures and outlines need no second pass over the pixels. Outlines of
 * changed areas are made from that tally after the file is stored, and only with a threshold and a
 * source to register.
 */
#include "modules/geo/raster_change.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernel/engine/result_source.h"
#include "kernel/geom/geometry.h"
#include "kernel/jobs/job_context.h"
#include "modules/geo/geotiff_geotags.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/geotiff_write_strips.h"
#include "modules/geo/raster_geometry.h"

namespace vuo {

NewFeature region_to_feature(const Picture& picture, std::uint32_t col0, std::uint32_t row0,
                             const ClassPolygon& region) {
    const char* word = region.cls == 1 ? "increase" : "decrease";
    Json geometry = pixel_rings_to_polygon(picture, col0, row0, region.rings);
    // Measured before the geometry is moved into the feature. An area that is not finite is stored
    // as null, since JSON has no number for it.
    const double area = geometry_area_km2(geometry);
    NewFeature f;
    f.label = word;
    f.properties = Json{{"class", word}, {"area_km2", std::isfinite(area) ? Json(area) : Json(nullptr)}};
    f.geometry = std::move(geometry);
    return f;
}

std::string change_output_name(const std::optional<std::string>& given, const std::string& before,
                               const std::string& after) {
    if (given && !given->empty()) return *given;
    return "Change from " + before + " to " + after;
}

namespace {

// Halves away from zero; NaN as 0 and the 64-bit limits where the value passes them, so the window sums
// below stay signed and a shift past the picture comes out negative instead of wrapping.
std::int64_t whole_cells(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    // As a double this literal is 2^63, the first value the cast cannot hold, so the comparison
    // must include equality.
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::int64_t negated(std::int64_t v) {
    // Negating the lowest 64-bit value would overflow, and whole_cells can return it, so it
    // becomes the highest value instead.
    return v == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -v;
}

// Accepts a shift up to 0.01 of a cell off: 2.995 passes and 2.98 does not. NaN and infinite
// shifts fail too, because the difference is then NaN.
bool on_whole_cell(double v) { return std::fabs(v - std::round(v)) <= 0.01; }

std::string epsg_text(const Picture& p) { return "EPSG:" + std::to_string(crs_code(p.crs, p.zone)); }

bool same_crs(const Picture& a, const Picture& b) {
    if (a.crs != b.crs) return false;
    // The zone tells two systems apart only for UTM; for other kinds a differing zone is ignored.
    const bool utm = a.crs == CrsKind::utm_north || a.crs == CrsKind::utm_south;
    return !utm || a.zone == b.zone;
}

}  // namespace

Result<CompareWindow> compare_window(const Picture& before, const Picture& after) {
    if (!same_crs(before, after))
        return invalid("the two pictures use different coordinate systems (" + epsg_text(before) + " and " +
                       epsg_text(after) + "). Re-save one of them so both match.");
    const auto& tb = before.transform;
    const auto& ta = after.transform;
    // These tests and the pixel size tests below are negated so that a NaN in a transform refuses
    // the pictures instead of slipping through.
    if (!(tb[1] == 0) || !(tb[3] == 0) || !(ta[1] == 0) || !(ta[3] == 0))
        return invalid("a rotated picture cannot be compared. Re-save it with north at the top.");
    // The allowed difference is a ten-thousandth of the earlier pixel size: 10 against 10.0005
    // passes, 10 against 10.002 does not. Zero sizes on both sides pass here, but the division
    // below then gives NaN or infinity, which on_whole_cell refuses.
    if (!(std::fabs(tb[0] - ta[0]) <= 0.0001 * std::fabs(tb[0])) ||
        !(std::fabs(tb[4] - ta[4]) <= 0.0001 * std::fabs(tb[4])))
        return invalid("the two pictures have different pixel sizes. Re-save one with the pixel size of the other, "
                       "then compare.");
    const double dx = (ta[2] - tb[2]) / tb[0];
    const double dy = (ta[5] - tb[5]) / tb[4];
    if (!on_whole_cell(dx) || !on_whole_cell(dy))
        return invalid("the pixel grids of the two pictures do not line up: one is shifted by part of a pixel. "
                       "Re-save one so its pixels sit on the other's.");
    const std::int64_t DX = whole_cells(dx), DY = whole_cells(dy);
    // A positive shift skips cells of the earlier picture, a negative one cells of the later. With
    // a shift of 3 columns and both pictures 100 wide, before_col is 3, after_col is 0 and the
    // width is min(97, 100) = 97.
    const std::int64_t before_col = std::max<std::int64_t>(DX, 0), before_row = std::max<std::int64_t>(DY, 0);
    const std::int64_t after_col = std::max<std::int64_t>(negated(DX), 0);
    const std::int64_t after_row = std::max<std::int64_t>(negated(DY), 0);
    const std::int64_t width = std::min(std::int64_t(before.levels[0].width) - before_col,
                                        std::int64_t(after.levels[0].width) - after_col);
    const std::int64_t height = std::min(std::int64_t(before.levels[0].height) - before_row,
                                         std::int64_t(after.levels[0].height) - after_row);
    // Must come before the casts: a positive size means the offsets are smaller than the pictures'
    // own dimensions, so narrowing to 32 bits loses nothing.
    if (width <= 0 || height <= 0) return invalid("the two pictures do not overlap, so there is nothing to compare.");
    CompareWindow w;
    w.before_col = static_cast<std::uint32_t>(before_col);
    w.before_row = static_cast<std::uint32_t>(before_row);
    w.after_col = static_cast<std::uint32_t>(after_col);
    w.after_row = static_cast<std::uint32_t>(after_row);
    w.width = static_cast<std::uint32_t>(width);
    w.height = static_cast<std::uint32_t>(height);
    return w;
}

std::optional<std::string> payload_output_name(const Json& payload) { return payload_text(payload, "output_name"); }

// Splits one row of differences into runs of equal class. With a threshold of 2 the row 3, 2, 0,
// −5, NaN gives an increase run [0, 2) and a decrease run [3, 4), so 2 cells up and 1 down. The
// threshold must be above zero, or an unchanged cell would count as an increase; run_raster_change
// drops other values.
void tally_change_row(ChangeTally& tally, std::uint32_t row, const std::vector<double>& values,
                      std::optional<double> threshold, double cell_km2) {
    if (!threshold) return;
    const double t = *threshold;
    auto class_of = [t](double v) -> std::uint8_t {
        if (v >= t) return 1;
        if (v <= -t) return 2;
        return 0;  // NaN compares false both ways
    };
    std::uint64_t up = 0, down = 0;
    const std::size_t n = values.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t cls = class_of(values[i]);
        std::size_t j = i + 1;
        while (j < n && class_of(values[j]) == cls) ++j;
        if (cls == 1) up += j - i;
        if (cls == 2) down += j - i;
        // Past the limit no more runs are kept, but the counting above goes on, so the cell totals
        // and areas stay complete.
        if (cls != 0 && !tally.overflow) {
            if (tally.runs.size() >= kMaxChangeRuns) {
                tally.overflow = true;
            } else {
                tally.runs.push_back(ClassRun{row, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), cls});
            }
        }
        i = j;
    }
    tally.increase_cells += up;
    tally.decrease_cells += down;
    // cell_km2 belongs to this row, so the areas are added up row by row and cannot be worked out
    // from the final counts.
    tally.increase_area_km2 += double(up) * cell_km2;
    tally.decrease_area_km2 += double(down) * cell_km2;
}

ChangeFeatures collect_change_features(const std::vector<ClassPolygon>& polygons, const Picture& before,
                                       const CompareWindow& window) {
    ChangeFeatures out;
    for (const ClassPolygon& polygon : polygons) {
        NewFeature f = region_to_feature(before, window.before_col, window.before_row, polygon);
        // Outlines that are not finite are left out before the limit is tested, so they use up no
        // place. The truncated flag is set only when a further usable outline turns up; a list of
        // exactly the limit is not reported as cut.
        if (!polygon_is_finite(*f.geometry)) continue;
        if (out.features.size() == kMaxChangePolygons) {
            out.truncated = true;
            break;
        }
        out.features.push_back(std::move(f));
    }
    return out;
}

Json polygons_skipped_message(bool overflow, bool truncated) {
    // Overflow is tested first because write_and_outline then makes no outlines at all, and the
    // truncation wording would be untrue.
    if (overflow) return "there are too many small changed areas to outline them";
    if (truncated) return "there are more than 100000 changed areas; only the 100000 largest were outlined";
    return nullptr;
}

std::uint32_t change_rows_per_strip(const Picture& before, const CompareWindow& window) {
    return std::min(rows_per_chunk(before, 1'000'000), window.height);
}

Result<AnonymousFile> write_change_picture(const JobContext& job, const ChangeSide& before, const ChangeSide& after,
                                           const CompareWindow& window, std::optional<double> threshold,
                                           ValueSummary& summary, ChangeTally& tally) {
    const Picture& earlier = *before.picture.picture;
    const Picture& later = *after.picture.picture;
    const std::size_t before_width = earlier.levels[0].width, after_width = later.levels[0].width;
    const Georef georef = window_georef(
        earlier, PixelWindow{window.before_col, window.before_row, window.width, window.height});
    std::vector<double> row_values(window.width);
    // Produces rows r0 up to but not including r1, counted from the top of the window; each
    // picture's own row offset is added when reading.
    StripFunction<float> strip = [&](std::uint32_t r0, std::uint32_t r1, std::vector<float>& samples) -> Status {
        if (auto s = set_job_progress(job, double(r0) / window.height, "Comparing the pictures"); !s) return s.error();
        auto old_rows = read_choice_rows(before.choice, before.picture.picture, window.before_row + r0,
                                         window.before_row + r1);
        if (!old_rows) return old_rows.error();
        auto new_rows = read_choice_rows(after.choice, after.picture.picture, window.after_row + r0,
                                         window.after_row + r1);
        if (!new_rows) return new_rows.error();
        samples.reserve(std::size_t(window.width) * (r1 - r0));
        for (std::uint32_t r = r0; r < r1; ++r) {
            // The rows come in the full width of their picture, so the window's column is added
            // within each row. With a width of 100 and before_col 3, the strip's third row starts
            // at 2 × 100 + 3 = 203.
            const double* was = old_rows->data() + std::size_t(r - r0) * before_width + window.before_col;
            const double* now = new_rows->data() + std::size_t(r - r0) * after_width + window.after_col;
            for (std::uint32_t c = 0; c < window.width; ++c) {
                // Later minus earlier, so a rise is positive. A NaN on either side makes the
                // difference NaN, which tally_change_row counts in neither direction.
                const double v = now[c] - was[c];
                row_values[c] = v;
                summary.add(v);
            }
            tally_change_row(tally, r, row_values, threshold, pixel_area_km2(earlier, window.before_row + r));
            // Converted only now: the summary and the tally have already taken the double, so a
            // value close to the threshold is classed before any rounding to float.
            for (double v : row_values) samples.push_back(stored_cell_value(v));
        }
        return {};
    };
    return write_strips<float>(georef, kResultNodata, change_rows_per_strip(earlier, window), strip);
}

namespace {

// The smallest outline in cells: the area asked for over one cell of the window's first row, at least 4.
std::uint64_t smallest_polygon_cells(double min_area_km2, double cell_km2) {
    // An area of 1 km² over cells of 0.15 km² gives 6.67, so 7 cells. DBL_MIN keeps a zero cell
    // area from dividing by zero.
    const double cells = std::ceil(min_area_km2 / std::max(cell_km2, DBL_MIN));
    std::uint64_t n = 0;
    // A quotient of 2^64 or more cannot be cast and takes the highest value; zero or NaN leaves n
    // at 0, and the minimum of 4 applies.
    if (cells >= 18446744073709551615.0) n = std::numeric_limits<std::uint64_t>::max();
    else if (cells > 0) n = static_cast<std::uint64_t>(cells);
    return std::max<std::uint64_t>(n, 4);
}

Json change_figures(std::uint64_t cells, double area) { return Json{{"pixels", cells}, {"area_km2", area}}; }

// Everything after the charge; a failure here is refunded by the caller.
Result<Json> write_and_outline(const JobContext& job, const Context& ctx, const ChangeSide& before,
                               const ChangeSide& after, const CompareWindow& window,
                               std::optional<double> threshold, const std::string& name) {
    const Json& payload = job_payload(job);
    const bool register_source = register_source_on(payload);
    const Picture& earlier = *before.picture.picture;
    ValueSummary summary;
    ChangeTally tally;
    // Must run first: the summary and tally are empty until the strips are written, and the
    // figures below come from them.
    auto written = write_change_picture(job, before, after, window, threshold, summary, tally);
    if (!written) return written.error();
    if (auto s = set_job_progress(job, 0.9, "Saving the difference"); !s) return s.error();
    auto file = store_picture_file(ctx, name, "raster_change", std::move(*written), Json::object());
    if (!file) return file.error();

    Json source = nullptr, polygon_source = nullptr;
    bool truncated = false;
    if (register_source) {
        Json meta = picture_meta(earlier, "f32", -9999.0);
        // The metadata is built from the whole earlier picture, so its size is replaced by the
        // window's; the footprint below covers just the window too.
        meta["width"] = window.width;
        meta["height"] = window.height;
        meta["kind"] = "change";
        auto id = register_picture_source(
            ctx, name, *file,
            window_footprint(earlier, window.before_col, window.before_row, window.width, window.height),
            std::move(meta));
        if (!id) return id.error();
        source = *id;
        // After an overflow the runs no longer cover all changes, so none are outlined and the
        // answer carries the reason instead.
        if (threshold && !tally.overflow) {
            double min_area = payload_number(payload, "min_area_km2").value_or(0.0);
            if (!(min_area > 0)) min_area = 0;
            const std::uint64_t min_cells = smallest_polygon_cells(min_area, pixel_area_km2(earlier, window.before_row));
            // The runs are no longer needed once outlined; free them before the features are built.
            std::vector<ClassPolygon> polygons = run_polygons(tally.runs, min_cells, 0.5);
            std::vector<ClassRun>().swap(tally.runs);
            ChangeFeatures areas = collect_change_features(polygons, earlier, window);
            // Swapping with an empty vector gives the memory back, whereas clear() would keep the
            // capacity.
            std::vector<ClassPolygon>().swap(polygons);
            truncated = areas.truncated;
            if (!areas.features.empty()) {
                auto org = require_org(ctx);
                if (!org) return org.error();
                auto saved = save_result_source(ctx, *org, name + " (areas)",
                                                "Areas that changed by more than the threshold", 0, areas.features);
                if (!saved) return saved.error();
                polygon_source = saved->id;
            }
        }
    }

    Json result = summary_to_json(summary);
    result["file"] = *file;
    result["source"] = source;
    result["polygon_source"] = polygon_source;
    result["compared_cells"] = std::uint64_t(window.width) * window.height;
    if (threshold) {
        result["increase"] = change_figures(tally.increase_cells, tally.increase_area_km2);
        result["decrease"] = change_figures(tally.decrease_cells, tally.decrease_area_km2);
        result["polygons_skipped"] = polygons_skipped_message(tally.overflow, truncated);
    }
    return result;
}

}  // namespace

Result<Json> compare_pictures(const JobContext& job, const Context& ctx, const ChangeSide& before,
                              const ChangeSide& after, const CompareWindow& window, std::optional<double> threshold,
                              const std::string& name, std::uint64_t cells) {
    // Charged before any pixel is read here. A refused charge returns at once, so a refund only
    // ever follows a charge that succeeded, and it hands back that same price.
    auto price = charge_raster_work(job, ctx, cells);
    if (!price) return price.error();
    auto result = write_and_outline(job, ctx, before, after, window, threshold, name);
    if (!result) refund_raster_work(job, ctx, *price);
    return result;
}

// The checks that can refuse the request come before compare_pictures, so pictures that do not
// line up, a missing permission or a bad name are turned down before anything is charged.
Result<Json> run_raster_change(JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    // ctx refers into owner, which must therefore live until the end of the job.
    const Context& ctx = *owner;
    const Json& payload = job_payload(job);
    auto before = resolve_picture(ctx, payload_text(payload, "before").value_or(""));
    if (!before) return before.error();
    auto after = resolve_picture(ctx, payload_text(payload, "after").value_or(""));
    if (!after) return after.error();
    auto before_choice = read_change_choice(*before->picture, payload);
    if (!before_choice) return before_choice.error();
    auto after_choice = read_change_choice(*after->picture, payload);
    if (!after_choice) return after_choice.error();
    auto window = compare_window(*before->picture, *after->picture);
    if (!window) return window.error();
    std::optional<double> threshold = payload_number(payload, "threshold");
    // Zero, negative and NaN thresholds are dropped rather than refused: the difference is still
    // written, but without counts or outlines.
    if (threshold && !(*threshold > 0)) threshold.reset();
    if (auto allowed = check_register_permission(ctx, register_source_on(payload)); !allowed) return allowed.error();
    auto name = check_output_name(change_output_name(payload_output_name(payload), before->name, after->name));
    if (!name) return name.error();
    // The cell count to charge for is widened before multiplying, since 70000 × 70000 cells
    // already pass 32 bits.
    return compare_pictures(job, ctx, ChangeSide{*before, *before_choice}, ChangeSide{*after, *after_choice}, *window,
                            threshold, *name, std::uint64_t(window->width) * window->height);
}

}  // namespace vuo
