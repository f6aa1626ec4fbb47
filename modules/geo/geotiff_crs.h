#pragma once
// The three families of coordinate systems a picture may use, and our own projections between them.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "kernel/error.h"

namespace vuo {

enum class CrsKind : std::uint8_t { utm_north = 0, utm_south = 1, lonlat = 2, web_mercator = 3 };

struct PictureCrs {
    CrsKind kind = CrsKind::lonlat;
    std::uint8_t zone = 0;  // 1..60 for the UTM kinds
};

// Which of the three families the GeoKeyDirectory values name, or the refusal that says how to re-save.
Result<PictureCrs> crs_from_geo_keys(const std::vector<std::uint16_t>& keys);

std::uint32_t crs_code(CrsKind kind, std::uint8_t zone);

// Degrees to map units; (NaN, NaN) where the point cannot be projected. Pure and allocation-free.
std::pair<double, double> project_lonlat(CrsKind kind, std::uint8_t zone, double lon, double lat);
// UTM's forward projection in two halves, for grids of points: the terms of the latitude (once per row) and
// those of the longitude (once per column). `utm_project_terms` of both is exactly `project_lonlat`.
struct UtmLatTerms {
    bool ok = false;
    double tau = 0;
};
struct UtmLonTerms {
    bool ok = false;
    double cos_l = 0, sin_l = 0;
};
UtmLatTerms utm_lat_terms(double lat);
UtmLonTerms utm_lon_terms(std::uint8_t zone, double lon);
std::pair<double, double> utm_project_terms(CrsKind kind, const UtmLatTerms& lat, const UtmLonTerms& lon);
// Map units back to degrees, without range checks.
std::pair<double, double> unproject_to_lonlat(CrsKind kind, std::uint8_t zone, double x, double y);

// The lon/lat box (west, south, east, north) of a picture's first level, or the "outside the world" refusal.
Result<std::array<double, 4>> picture_bounds(std::uint32_t width, std::uint32_t height,
                                             const std::array<double, 6>& transform, CrsKind kind,
                                             std::uint8_t zone);

}  // namespace vuo
