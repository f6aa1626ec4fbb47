#pragma once
// How every picture the system writes is placed on the map: the Georef a writer is handed, the geo tags it
// writes from it, and the GDAL_NODATA text of a nodata value.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/tiff_writer.h"

namespace vuo {

struct Georef {
    std::vector<std::uint16_t> geo_keys;  // the source's GeoKeyDirectory as read
    std::array<double, 6> transform{};    // a, b, c, d, e, f; corner-based
    std::uint32_t width = 0, height = 0;
};

Georef copy_georef(const Picture& picture);
Georef window_georef(const Picture& picture, const PixelWindow& window);

// The key directory as written: entries stored outside the directory (GeoDoubleParams, GeoAsciiParams) are
// left out, since those tags are not written and outside readers drop every geo tag of a file whose keys
// point at a missing tag; GTRasterTypeGeoKey becomes PixelIsArea.
std::vector<std::uint16_t> written_geo_keys(const std::vector<std::uint16_t>& keys);

// ModelPixelScale and ModelTiepoint for a north-up transform, else ModelTransformation; then the keys.
Status write_geo_tags(TiffWriter& writer, const Georef& georef);

// The shortest text that reads back to the same value in its own type, without an exponent.
std::string nodata_text(double value);
std::string nodata_text(float value);

}  // namespace vuo
