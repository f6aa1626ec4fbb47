#pragma once
// The small picture the pixel classifier tests learn from, and rectangles drawn on its pixel grid.

#include <cstdint>

#include "kernel/json.h"
#include "tests/support/geotiff_fixture.h"

namespace vuo::testing {

// w x h, u16 bands over EPSG:4326 at 0.01 degrees from (10, 50): water-like in columns 0-31 (low near
// infrared), forest-like from column 32 (high near infrared); with nodata, 0 in rows 0-3 of columns 60-63.
inline FixtureSpec water_forest_scene(std::uint32_t bands = 4, std::uint32_t w = 64, std::uint32_t h = 48,
                                      bool with_nodata = true) {
    FixtureSpec spec;
    spec.width = w;
    spec.height = h;
    spec.bands = bands;
    spec.bits = 16;
    spec.tile_width = 16;
    spec.tile_height = 16;
    spec.pixel_scale = {0.01, 0.01, 0};
    spec.tiepoints = {0, 0, 0, 10, 50, 0};
    spec.geo_keys = geo_keys_geographic(4326);
    if (with_nodata) spec.nodata = "0";
    spec.value = [with_nodata](std::uint32_t band, std::uint32_t column, std::uint32_t row) -> double {
        if (with_nodata && column >= 60 && row < 4) return 0;
        const double wobble = (column * 7 + row * 3) % 11;
        static const double water[4] = {300, 400, 300, 100};
        static const double forest[4] = {200, 500, 300, 3000};
        return (column < 32 ? water : forest)[band % 4] + wobble;
    };
    return spec;
}

// A rectangle of whole pixels of that grid, its edges a quarter pixel right of and below the pixel borders,
// so no edge runs through a pixel centre.
inline Json quarter_pixel_rect(double column, double row, double width, double height) {
    auto lon = [](double c) { return 10 + 0.01 * c; };
    auto lat = [](double r) { return 50 - 0.01 * r; };
    const double c0 = column + 0.25, r0 = row + 0.25, c1 = column + width + 0.25, r1 = row + height + 0.25;
    return Json{{"type", "Polygon"},
                {"coordinates",
                 {{{lon(c0), lat(r0)}, {lon(c1), lat(r0)}, {lon(c1), lat(r1)}, {lon(c0), lat(r1)}, {lon(c0), lat(r0)}}}}};
}

}  // namespace vuo::testing
