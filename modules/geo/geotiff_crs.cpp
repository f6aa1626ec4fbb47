#include "modules/geo/geotiff_crs.h"

#include <cmath>
#include <limits>
#include <string>

namespace vuo {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kMercatorRadius = 6378137.0;
constexpr double kMercatorLatLimit = 89.9;
constexpr double kUtmE = 0.08181919084262149;
constexpr double kUtmK0A = 6364902.166165086;
constexpr double kUtmFalseEasting = 500000.0;
constexpr double kUtmFalseNorthingSouth = 10000000.0;
constexpr double kUtmLatLimit = 89.99;
constexpr double kUtmLonLimit = 45.0;
constexpr double kUtmAlpha[4] = {0.0008377318206303529, 7.608527714248998e-7, 1.1976380015605232e-9,
                                 2.4433761945220637e-12};
constexpr double kUtmBeta[4] = {0.0008377321640600574, 5.905869567933988e-8, 1.6734888803548486e-10,
                                2.1677377630220362e-13};
constexpr double kUtmDelta[4] = {0.003356551469125213, 6.571873083960133e-6, 1.76465640047585e-8,
                                 5.4004820816935436e-11};
constexpr double kCrsNaN = std::numeric_limits<double>::quiet_NaN();

const char* const kCrsHint = "Re-save it as EPSG:4326, 3857 or UTM.";

Error crs_uses_code(unsigned code) {
    return invalid("This picture uses EPSG:" + std::to_string(code) + ". " + kCrsHint);
}
Error crs_does_not_say() {
    return invalid(std::string("This picture does not say which coordinate system it uses, or uses a custom one. ") +
                   kCrsHint);
}

double crs_atanh(double u) { return 0.5 * std::log(1.0 + 2.0 * u / (1.0 - u)); }

double utm_central_meridian(std::uint8_t zone) { return 6.0 * zone - 183.0; }

}  // namespace

Result<PictureCrs> crs_from_geo_keys(const std::vector<std::uint16_t>& keys) {
    bool has_p = false, has_g = false;
    unsigned p = 0, g = 0;
    for (std::size_t i = 4; i + 4 <= keys.size(); i += 4) {
        if (keys[i + 1] != 0) continue;
        if (keys[i] == 3072 && !has_p) has_p = true, p = keys[i + 3];
        if (keys[i] == 2048 && !has_g) has_g = true, g = keys[i + 3];
    }
    if (has_p) {
        if (p == 3857) return PictureCrs{CrsKind::web_mercator, 0};
        if (p == 4326) return PictureCrs{CrsKind::lonlat, 0};
        if (p >= 32601 && p <= 32660) return PictureCrs{CrsKind::utm_north, static_cast<std::uint8_t>(p - 32600)};
        if (p >= 32701 && p <= 32760) return PictureCrs{CrsKind::utm_south, static_cast<std::uint8_t>(p - 32700)};
        if (p != 0 && p != 32767) return crs_uses_code(p);
        if (!has_g) return crs_does_not_say();
    }
    if (has_g) {
        if (g == 4326) return PictureCrs{CrsKind::lonlat, 0};
        if (g == 0 || g == 32767) return crs_does_not_say();
        return crs_uses_code(g);
    }
    return crs_does_not_say();
}

std::uint32_t crs_code(CrsKind kind, std::uint8_t zone) {
    switch (kind) {
        case CrsKind::utm_north: return 32600u + zone;
        case CrsKind::utm_south: return 32700u + zone;
        case CrsKind::lonlat: return 4326;
        case CrsKind::web_mercator: return 3857;
    }
    return 4326;
}

std::pair<double, double> project_lonlat(CrsKind kind, std::uint8_t zone, double lon, double lat) {
    switch (kind) {
        case CrsKind::lonlat: return {lon, lat};
        case CrsKind::web_mercator: {
            double phi = lat;
            if (phi > kMercatorLatLimit) phi = kMercatorLatLimit;
            if (phi < -kMercatorLatLimit) phi = -kMercatorLatLimit;
            double x = lon * kDegToRad * kMercatorRadius;
            double y = std::log(std::tan(phi * kDegToRad * 0.5 + kQuarterPi)) * kMercatorRadius;
            return {x, y};
        }
        case CrsKind::utm_north:
        case CrsKind::utm_south: break;
    }
    return utm_project_terms(kind, utm_lat_terms(lat), utm_lon_terms(zone, lon));
}

UtmLatTerms utm_lat_terms(double lat) {
    if (!std::isfinite(lat) || std::fabs(lat) > kUtmLatLimit) return {};
    double s = std::sin(lat * kDegToRad);
    return {true, std::sinh(crs_atanh(s) - kUtmE * crs_atanh(kUtmE * s))};
}

UtmLonTerms utm_lon_terms(std::uint8_t zone, double lon) {
    if (!std::isfinite(lon)) return {};
    double dlon = lon - utm_central_meridian(zone);
    if (std::fabs(dlon) > kUtmLonLimit) return {};
    double l = dlon * kDegToRad;
    return {true, std::cos(l), std::sin(l)};
}

std::pair<double, double> utm_project_terms(CrsKind kind, const UtmLatTerms& lat, const UtmLonTerms& lon) {
    if (!lat.ok || !lon.ok) return {kCrsNaN, kCrsNaN};
    double tau = lat.tau;
    double xi1 = std::atan2(tau, lon.cos_l);
    double eta1 = crs_atanh(lon.sin_l / std::sqrt(1.0 + tau * tau));
    double xi = xi1, eta = eta1;
    for (int j = 1; j <= 4; ++j) {
        xi += kUtmAlpha[j - 1] * std::sin(2 * j * xi1) * std::cosh(2 * j * eta1);
        eta += kUtmAlpha[j - 1] * std::cos(2 * j * xi1) * std::sinh(2 * j * eta1);
    }
    double x = kUtmK0A * eta + kUtmFalseEasting;
    double y = kUtmK0A * xi + (kind == CrsKind::utm_south ? kUtmFalseNorthingSouth : 0.0);
    return {x, y};
}

std::pair<double, double> unproject_to_lonlat(CrsKind kind, std::uint8_t zone, double x, double y) {
    switch (kind) {
        case CrsKind::lonlat: return {x, y};
        case CrsKind::web_mercator:
            return {x / kMercatorRadius * kRadToDeg, (2.0 * std::atan(std::exp(y / kMercatorRadius)) - kHalfPi) * kRadToDeg};
        case CrsKind::utm_north:
        case CrsKind::utm_south: break;
    }
    double xi = (kind == CrsKind::utm_south ? y - kUtmFalseNorthingSouth : y) / kUtmK0A;
    double eta = (x - kUtmFalseEasting) / kUtmK0A;
    double xi1 = xi, eta1 = eta;
    for (int j = 1; j <= 4; ++j) {
        xi1 -= kUtmBeta[j - 1] * std::sin(2 * j * xi) * std::cosh(2 * j * eta);
        eta1 -= kUtmBeta[j - 1] * std::cos(2 * j * xi) * std::sinh(2 * j * eta);
    }
    double chi = std::asin(std::sin(xi1) / std::cosh(eta1));
    double dlon = std::atan2(std::sinh(eta1), std::cos(xi1));
    double lon = utm_central_meridian(zone) + dlon * kRadToDeg;
    double lat = (chi + kUtmDelta[0] * std::sin(2 * chi) + kUtmDelta[1] * std::sin(4 * chi) +
                  kUtmDelta[2] * std::sin(6 * chi) + kUtmDelta[3] * std::sin(8 * chi)) *
                 kRadToDeg;
    return {lon, lat};
}

Result<std::array<double, 4>> picture_bounds(std::uint32_t width, std::uint32_t height,
                                             const std::array<double, 6>& t, CrsKind kind, std::uint8_t zone) {
    double west = std::numeric_limits<double>::infinity(), south = west;
    double east = -west, north = -west;
    auto take = [&](double col, double row) {
        double x = t[0] * col + t[1] * row + t[2];
        double y = t[3] * col + t[4] * row + t[5];
        auto [lon, lat] = unproject_to_lonlat(kind, zone, x, y);
        if (!std::isnan(lon)) west = std::min(west, lon), east = std::max(east, lon);
        if (!std::isnan(lat)) south = std::min(south, lat), north = std::max(north, lat);
    };
    double W = width, H = height;
    for (int i = 0; i <= 16; ++i) {
        double f = i / 16.0;
        take(f * W, 0);
        take(f * W, H);
        take(0, f * H);
        take(W, f * H);
    }
    if (!std::isfinite(west) || !std::isfinite(east) || !std::isfinite(south) || !std::isfinite(north) ||
        west < -180.000001 || east > 180.000001 || south < -90.000001 || north > 90.000001)
        return invalid(
            "This picture reaches outside the world (longitudes must be between -180 and 180 and latitudes between -90 "
            "and 90 degrees). Check its map position and coordinate system.");
    return std::array<double, 4>{west, south, east, north};
}

}  // namespace vuo
