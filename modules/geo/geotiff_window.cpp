/*
 * Moves between longitude/latitude and a picture's full-size pixel grid, and measures pixels on
 * the ground. Going in, a position is projected into the picture's coordinate system and then put
 * through its inverse affine transform; coming out, the two steps run backwards. Windows and
 * footprints are built by sending corner points through that pair and keeping the extremes, so
 * they inherit its convention: whole numbers are pixel edges, and a pixel's centre lies at +0.5.
 * Results stay fractional until a window is rounded.
 */
#include "modules/geo/geotiff_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/geom/geometry.h"

namespace vuo {

namespace {

// Turns lengths in degrees into metres; along a parallel the callers also multiply by the cosine
// of the latitude.
constexpr double kMetresPerDegree = 111319.49;

// The negated test sends NaN to 0 along with negatives, and the upper bound keeps the cast in
// range, since casting a double that does not fit is undefined.
std::uint32_t window_saturate(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// The result is neither rounded nor clipped, so a place outside the picture gives negative or too
// large coordinates. Callers must do their own clipping.
std::pair<double, double> lonlat_to_pixel(const Picture& p, double lon, double lat) {
    auto [x, y] = project_lonlat(p.crs, p.zone, lon, lat);
    const auto& v = p.inverse;
    return {v[0] * x + v[1] * y + v[2], v[3] * x + v[4] * y + v[5]};
}

std::pair<double, double> pixel_to_lonlat(const Picture& p, double column, double row) {
    const auto& t = p.transform;
    return unproject_to_lonlat(p.crs, p.zone, t[0] * column + t[1] * row + t[2], t[3] * column + t[4] * row + t[5]);
}

std::vector<std::pair<double, double>> points_to_pixels(const Picture& p,
                                                        const std::vector<std::pair<double, double>>& points) {
    std::vector<std::pair<double, double>> out;
    out.reserve(points.size());
    for (const auto& [lon, lat] : points) out.push_back(lonlat_to_pixel(p, lon, lat));
    return out;
}

// Takes all four corners because, on a rotated or reprojected grid, any of them can hold the
// smallest or largest column or row.
Result<PixelWindow> bbox_to_window(const Picture& p, const LonLatBox& box) {
    const double inf = std::numeric_limits<double>::infinity();
    double c0 = inf, r0 = inf, c1 = -inf, r1 = -inf;
    const std::pair<double, double> corners[] = {{box[0], box[3]}, {box[2], box[3]}, {box[0], box[1]}, {box[2], box[1]}};
    for (const auto& [lon, lat] : corners) {
        auto [c, r] = lonlat_to_pixel(p, lon, lat);
        if (!std::isnan(c)) c0 = std::min(c0, c), c1 = std::max(c1, c);
        if (!std::isnan(r)) r0 = std::min(r0, r), r1 = std::max(r1, r);
    }
    // Rounds outwards so partly covered pixels are kept, then clips: columns 10.2 to 14.7 become
    // 10 to 15, a width of 5. If no corner gave a number, the infinities survive and the test
    // below fails.
    c0 = std::max(std::floor(c0), 0.0);
    r0 = std::max(std::floor(r0), 0.0);
    c1 = std::min(std::ceil(c1), double(p.levels[0].width));
    r1 = std::min(std::ceil(r1), double(p.levels[0].height));
    if (c0 < c1 && r1 > r0)
        return PixelWindow{window_saturate(c0), window_saturate(r0), window_saturate(c1 - c0), window_saturate(r1 - r0)};
    return invalid("that area is outside this picture. Choose a place the picture covers");
}

// Reduces the shape to its longitude/latitude envelope first, then projects that envelope's
// corners, so the rectangle can be larger than the shape itself.
std::optional<std::array<double, 4>> shape_to_window(const Picture& p, const Json& geometry) {
    auto positions = all_positions(geometry);
    if (positions.empty()) return std::nullopt;
    const double inf = std::numeric_limits<double>::infinity();
    double w = inf, s = inf, e = -inf, n = -inf;
    for (const auto& pos : positions) {
        if (!std::isnan(pos.x)) w = std::min(w, pos.x), e = std::max(e, pos.x);
        if (!std::isnan(pos.y)) s = std::min(s, pos.y), n = std::max(n, pos.y);
    }
    double c0 = inf, r0 = inf, c1 = -inf, r1 = -inf;
    const std::pair<double, double> corners[] = {{w, s}, {w, n}, {e, s}, {e, n}};
    for (const auto& [lon, lat] : corners) {
        auto [c, r] = lonlat_to_pixel(p, lon, lat);
        if (!std::isnan(c)) c0 = std::min(c0, c), c1 = std::max(c1, c);
        if (!std::isnan(r)) r0 = std::min(r0, r), r1 = std::max(r1, r);
    }
    c0 = std::max(c0, 0.0);
    r0 = std::max(r0, 0.0);
    c1 = std::min(c1, double(p.levels[0].width));
    r1 = std::min(r1, double(p.levels[0].height));
    if (!(c0 < c1 && r0 < r1) || std::isinf(c0) || std::isinf(r0)) return std::nullopt;
    return std::array<double, 4>{c0, r0, c1, r1};
}

// Samples the middles of the edges as well as the corners, because a straight pixel edge can curve
// in longitude/latitude and reach its extreme between corners. Working in doubles keeps column +
// width from wrapping at 32 bits.
LonLatBox window_footprint(const Picture& p, std::uint32_t column, std::uint32_t row, std::uint32_t width,
                           std::uint32_t height) {
    double c = column, r = row, w = width, h = height;
    const std::pair<double, double> at[] = {{c, r},         {c + w, r},         {c, r + h},     {c + w, r + h},
                                            {c + w / 2, r}, {c + w / 2, r + h}, {c, r + h / 2}, {c + w, r + h / 2}};
    const double inf = std::numeric_limits<double>::infinity();
    LonLatBox box{inf, inf, -inf, -inf};
    for (const auto& [x, y] : at) {
        auto [lon, lat] = pixel_to_lonlat(p, x, y);
        if (!std::isnan(lon)) box[0] = std::min(box[0], lon), box[2] = std::max(box[2], lon);
        if (!std::isnan(lat)) box[1] = std::min(box[1], lat), box[3] = std::max(box[3], lat);
    }
    return box;
}

LonLatBox window_footprint(const Picture& p, const PixelWindow& w) {
    return window_footprint(p, w.column, w.row, w.width, w.height);
}

// Ground length in metres of one step along a row, measured at the picture's centre. Using both
// t[0] and t[3] keeps it right for rotated pictures. A 0.001 degree pixel at latitude 60 gives
// 0.001 × 0.5 × 111319.49, about 55.7 m.
double picture_pixel_size(const Picture& p) {
    const auto& t = p.transform;
    double lat = pixel_to_lonlat(p, p.levels[0].width / 2.0, p.levels[0].height / 2.0).second;
    double len = std::sqrt(t[0] * t[0] + t[3] * t[3]);
    double factor = 1.0;
    if (p.crs == CrsKind::lonlat) factor = std::cos(lat * M_PI / 180.0) * kMetresPerDegree;
    else if (p.crs == CrsKind::web_mercator) factor = std::cos(lat * M_PI / 180.0);
    return len * factor;
}

// Area depends on the row because the scale changes with latitude, taken here at the middle of the
// row. Degrees shrink by the cosine in the east-west direction alone, Web Mercator in both: a 10 m
// Mercator pixel at latitude 60 covers 5 × 5 = 25 m².
double pixel_area_km2(const Picture& p, std::uint32_t row) {
    const auto& t = p.transform;
    double lat = pixel_to_lonlat(p, p.levels[0].width / 2.0, row + 0.5).second;
    double along_row = std::sqrt(t[0] * t[0] + t[3] * t[3]);
    double along_col = std::sqrt(t[1] * t[1] + t[4] * t[4]);
    double c = std::cos(lat * M_PI / 180.0);
    double m2 = along_row * along_col;
    if (p.crs == CrsKind::lonlat) m2 = along_row * c * kMetresPerDegree * along_col * kMetresPerDegree;
    else if (p.crs == CrsKind::web_mercator) m2 = along_row * c * along_col * c;
    return m2 / 1000000.0;
}

Result<std::optional<LonLatBox>> read_area_arg(const Json& v) {
    if (v.is_null()) return std::optional<LonLatBox>{};
    const char* const msg =
        "the area must be [west, south, east, north] in degrees, with west less than east and south less than north";
    if (!v.is_array() || v.size() != 4) return invalid(msg);
    LonLatBox b{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!v[i].is_number()) return invalid(msg);
        b[i] = v[i].get<double>();
    }
    // Written as a negated whole so that a NaN fails too. A box across the 180° meridian, such as
    // west 170 and east -170, is refused because west must be the smaller.
    if (!(b[0] < b[2] && b[1] < b[3] && b[0] >= -180 && b[2] <= 180 && b[1] >= -90 && b[3] <= 90)) return invalid(msg);
    return std::optional<LonLatBox>{b};
}

// Replaces a "warning" already in the object; a value that is not an object comes back unchanged.
Json add_warning(Json value, const std::optional<std::string>& warning) {
    if (value.is_object() && warning) value["warning"] = *warning;
    return value;
}

}  // namespace vuo
