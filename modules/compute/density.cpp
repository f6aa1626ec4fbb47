// analytics.density: a square grid of counts or weight sums over a source, as a new source of rectangles.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kernel/features/geometry_text.h"
#include "kernel/features/stored_json.h"
#include "kernel/geom/geometry.h"
#include "kernel/geom/spatial.h"
#include "kernel/jobs/job_context.h"
#include "kernel/numbers.h"
#include "modules/compute/analyses.h"
#include "modules/compute/pipeline.h"
#include "modules/compute/stats.h"

namespace vuo {

namespace {

constexpr double kMinCellKm = 0.1;

std::string whole_number_text(double v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    if (r.ec != std::errc()) return "?";
    return std::string(buf, r.ptr);
}

// How many cells of `size` cover `span`: at least 1, also when the division gives NaN.
double cells_across(double span, double size) {
    double n = std::ceil(span / size);
    return n >= 1.0 ? n : 1.0;
}

// The cell index of an offset, held inside 0..cells-1 (NaN and negatives give 0).
std::uint64_t cell_index(double offset, double size, std::uint64_t cells) {
    double i = std::floor(offset / size);
    if (!(i >= 0.0)) return 0;
    if (i >= static_cast<double>(cells - 1)) return cells - 1;
    return static_cast<std::uint64_t>(i);
}

}  // namespace

std::optional<DensityPoint> density_point(const FeatureRecord& feature, const std::optional<std::string>& weight_field) {
    if (feature.geometry.is_null()) return std::nullopt;
    auto centre = shape_centre(feature.geometry);
    if (!centre) return std::nullopt;
    DensityPoint p{centre->x, centre->y, 1.0};
    if (weight_field) {
        if (!feature.properties.is_object()) return std::nullopt;
        auto it = feature.properties.find(*weight_field);
        if (it == feature.properties.end() || !it->is_number()) return std::nullopt;
        p.weight = it->get<double>();
        if (!std::isfinite(p.weight)) return std::nullopt;
    }
    return p;
}

Result<std::vector<DensityPoint>> read_density_points(const JobContext& job, const Document& source,
                                                      std::uint64_t count,
                                                      const std::optional<std::string>& weight_field) {
    std::vector<DensityPoint> points;
    points.reserve(std::min(count, kMaxAnalysisFeatures));
    // Only the place and the properties count here: read as the texts they are stored as, nothing else of a
    // feature is built as a value.
    auto read = read_feature_text_pages(job, source, count, 0.0, 0.6, 0, true, [&](std::vector<FeatureTexts>& page) {
        FeatureRecord feature;
        for (FeatureTexts& texts : page) {
            if (!texts.geometry) continue;
            auto geometry = parse_stored_json(*texts.geometry);
            if (!geometry) return Result<void>(unreadable_stored_feature());
            feature.geometry = std::move(*geometry);
            feature.properties = Json::object();
            if (weight_field && texts.properties) {
                auto properties = parse_stored_json(*texts.properties);
                if (!properties) return Result<void>(unreadable_stored_feature());
                if (properties->is_object()) feature.properties = std::move(*properties);
            }
            if (auto p = density_point(feature, weight_field)) points.push_back(*p);
        }
        return Result<void>();
    });
    if (!read) return read.error();
    return points;
}

Result<DensityGrid> density_grid(const std::vector<DensityPoint>& points, double cell_km) {
    double min_lon = std::numeric_limits<double>::infinity(), min_lat = min_lon;
    double max_lon = -min_lon, max_lat = -min_lon;
    for (const DensityPoint& p : points) {
        if (p.lon < min_lon) min_lon = p.lon;
        if (p.lon > max_lon) max_lon = p.lon;
        if (p.lat < min_lat) min_lat = p.lat;
        if (p.lat > max_lat) max_lat = p.lat;
    }
    double cosine = std::cos((min_lat + max_lat) * 0.5 * kDegToRad);
    if (!(cosine >= 0.01)) cosine = 0.01;
    DensityGrid grid;
    grid.origin_lon = min_lon;
    grid.origin_lat = min_lat;
    grid.cell_height = cell_km / kKmPerDegree;
    grid.cell_width = grid.cell_height / cosine;
    double columns = cells_across(max_lon - min_lon, grid.cell_width);
    double rows = cells_across(max_lat - min_lat, grid.cell_height);
    if (columns * rows > static_cast<double>(kMaxDensityCells))
        return invalid("That would make " + whole_number_text(columns * rows) +
                       " grid cells, and the limit is 100,000. Use a bigger cell size.");
    grid.columns = static_cast<std::uint64_t>(columns);
    grid.rows = static_cast<std::uint64_t>(rows);
    return grid;
}

DensityCells count_density_cells(const DensityGrid& grid, const std::vector<DensityPoint>& points) {
    // The grid is capped at 100,000 cells, so a dense table is small and keeps row-then-column order free.
    const std::size_t size = static_cast<std::size_t>(grid.columns * grid.rows);
    std::vector<double> totals(size, 0.0);
    std::vector<char> occupied(size, 0);
    std::size_t filled = 0;
    for (const DensityPoint& p : points) {
        std::uint64_t col = cell_index(p.lon - grid.origin_lon, grid.cell_width, grid.columns);
        std::uint64_t row = cell_index(p.lat - grid.origin_lat, grid.cell_height, grid.rows);
        std::size_t at = static_cast<std::size_t>(row * grid.columns + col);
        totals[at] += p.weight;
        filled += !occupied[at];
        occupied[at] = 1;
    }
    DensityCells cells;
    cells.reserve(filled);
    for (std::uint64_t row = 0, at = 0; row < grid.rows; ++row)
        for (std::uint64_t col = 0; col < grid.columns; ++col, ++at)
            if (occupied[at]) cells.push_back({row, col, totals[at]});
    return cells;
}

namespace {

// The edges of the grid's columns or rows, each written once as text when a cell first needs it: a cell's
// rectangle is made of its column's and its row's edges, so writing its numbers per cell would write every
// edge again for each cell beside it.
class GridEdges {
public:
    GridEdges(double origin, double size, std::uint64_t count) : origin_(origin), size_(size), texts_(count) {}

    struct Edge {
        double low, high;
        const std::string& low_text;
        const std::string& high_text;
    };
    Edge at(std::uint64_t i) {
        // The same arithmetic as the cell's own corners: low = origin + size * i, high = low + size.
        const double low = origin_ + size_ * static_cast<double>(i), high = low + size_;
        auto& [low_text, high_text] = texts_[i];
        if (low_text.empty()) {
            append_json_double(low_text, low);
            append_json_double(high_text, high);
        }
        return {low, high, low_text, high_text};
    }

private:
    double origin_, size_;
    std::vector<std::pair<std::string, std::string>> texts_;
};

// box_geometry(west, south, east, north) from its edges already written: the same text and extent.
WrittenGeometry cell_geometry(const GridEdges::Edge& x, const GridEdges::Edge& y) {
    WrittenGeometry g;
    std::string& out = g.text;
    // Exactly its size: five positions of three low and two high numbers on each axis.
    out.reserve(56 + 3 * (x.low_text.size() + y.low_text.size()) + 2 * (x.high_text.size() + y.high_text.size()));
    out += "{\"coordinates\":[[";
    const std::string* xs[5] = {&x.low_text, &x.high_text, &x.high_text, &x.low_text, &x.low_text};
    const std::string* ys[5] = {&y.low_text, &y.low_text, &y.high_text, &y.high_text, &y.low_text};
    for (int i = 0; i < 5; ++i) {
        if (i) out += ',';
        out += '[';
        out += *xs[i];
        out += ',';
        out += *ys[i];
        out += ']';
    }
    out += "]],\"type\":\"Polygon\"}";
    g.positions = 5;
    if (std::isfinite(x.low) && std::isfinite(x.high) && std::isfinite(y.low) && std::isfinite(y.high)) {
        g.extent = FeatureBox{std::min(x.low, x.high), std::min(y.low, y.high), std::max(x.low, x.high),
                              std::max(y.low, y.high)};
    } else {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        g.extent = FeatureBox{nan, nan, nan, nan};
    }
    return g;
}

// {"count":<whole number>} or {"value":<double, or null>}, as the JSON library writes the object: one member
// object per cell would cost two allocations, and most counts fit in the text's own buffer.
std::string cell_properties(double total, bool weighted) {
    std::string out;
    if (weighted) {
        out = "{\"value\":";
        append_json_double(out, total);
    } else {
        char digits[24];
        char* end = std::to_chars(digits, digits + sizeof digits, saturating_int64(total)).ptr;
        out = "{\"count\":";
        out.append(digits, end);
    }
    out += '}';
    return out;
}

}  // namespace

std::vector<NewFeature> density_cell_features(const DensityCells& cells, const DensityGrid& grid, bool weighted) {
    std::vector<NewFeature> features;
    features.reserve(cells.size());
    GridEdges columns(grid.origin_lon, grid.cell_width, grid.columns), rows(grid.origin_lat, grid.cell_height, grid.rows);
    for (const DensityCell& cell : cells) {
        // Tens of thousands of rectangles: written as text straight away rather than built as values first.
        // A cell outside the grid (not one count_density_cells gives) has no edges kept for it.
        const double x0 = grid.origin_lon + grid.cell_width * static_cast<double>(cell.col);
        const double y0 = grid.origin_lat + grid.cell_height * static_cast<double>(cell.row);
        features.push_back(NewFeature{
            .fid = std::nullopt,
            .label = std::nullopt,
            .geometry = std::nullopt,
            .properties = Json(),  // the written text stands in for it; null holds nothing to free
            .written_geometry = cell.col < grid.columns && cell.row < grid.rows
                                    ? cell_geometry(columns.at(cell.col), rows.at(cell.row))
                                    : box_geometry(x0, y0, x0 + grid.cell_width, y0 + grid.cell_height),
            .written_properties = cell_properties(cell.total, weighted)});
    }
    return features;
}

Result<Json> run_density(JobContext& job, const Context& ctx, const Document& source, std::uint64_t count,
                         double cell_km, const std::optional<std::string>& weight_field, const std::string& name) {
    auto charged = charge_analysis(ctx, job, count);
    if (!charged) return charged.error();
    auto run = [&]() -> Result<Json> {
        auto points = read_density_points(job, source, count, weight_field);
        if (!points) return points.error();
        if (points->empty()) return invalid("The source has no features with a place on the map to count.");
        auto grid = density_grid(*points, cell_km);
        if (!grid) return grid.error();
        if (auto r = set_job_progress(job, 0.7, "Counting in each cell"); !r) return r.error();
        DensityCells cells = count_density_cells(*grid, *points);
        std::vector<NewFeature> features = density_cell_features(cells, *grid, weight_field.has_value());
        double max = 0.0;
        for (const DensityCell& cell : cells)
            if (cell.total > max) max = cell.total;
        auto created = create_output_source(ctx, name, features, inputs_sensitivity({&source}));
        if (!created) return created.error();
        Json max_json = weight_field ? finite_or_null(max) : Json(saturating_int64(max));
        return Json{{"source", *created}, {"cells", features.size()}, {"max", std::move(max_json)}};
    };
    return refunded_on_failure(ctx, job, *charged, run());
}

Result<Json> density_job_runner(JobContext& job) {
    auto start = start_analysis(job, {"source"});
    if (!start) return start.error();
    const Json& args = start->args;
    const AnalyticsSource* source = &start->sources[0];
    double cell_km = 1.0;
    if (auto it = args.find("cell_km"); it != args.end() && it->is_number()) {
        cell_km = it->get<double>();
        if (cell_km < kMinCellKm) return invalid("The cell size must be at least 0.1 km.");
    }
    const std::string name = analytics_output_name(args, source->doc, "density");
    return run_density(job, start->ctx, source->doc, source->count, cell_km, analysis_text_arg(args, "weight_field"), name);
}

}  // namespace vuo
