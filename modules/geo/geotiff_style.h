#pragma once
// How map tiles of a picture are painted: bands, stretch ranges, palette and class colours; built from the
// tiles command's arguments and a bounded statistics sample, kept in the tile ticket and read back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/raster_bands.h"

namespace vuo {

enum class Palette : std::uint8_t { gray = 0, viridis = 1 };

using Rgb = std::array<std::uint8_t, 3>;

struct StyleClass {
    std::uint32_t value = 0;  // the number in the picture
    std::string name;
    Rgb color{};
};

struct TileStyle {
    std::vector<std::uint32_t> bands;                 // from 0; one band, or red, green, blue
    std::vector<std::pair<double, double>> ranges;    // (low, high) per band
    Palette palette = Palette::gray;
    std::vector<StyleClass> classes;                  // only with one band
};

bool operator==(const StyleClass& a, const StyleClass& b);
bool operator==(const TileStyle& a, const TileStyle& b);

struct StyleWithStats {
    TileStyle style;
    Json stats;  // one object per painted band
};

// The arguments "bands", "stretch", "palette" and "classes"; statistics from `sample_grid`.
Result<StyleWithStats> style_from_args(const PicturePtr& picture, const Json& args);
Result<Palette> parse_palette(std::string_view text);
const char* palette_name(Palette palette);
Result<std::vector<StyleClass>> read_style_classes(const Json& list);
Result<StyleClass> read_style_class(const Json& item);
// "#" and three pairs of hexadecimal digits, white space around it allowed.
std::optional<Rgb> parse_hex_colour(std::string_view text);
std::string hex_colour(const Rgb& colour);
// Given ranges, (0, 255) / (−128, 127) for three 8-bit bands, else min–max (one band) or p2–p98 (three),
// finite whatever the sample holds.
std::vector<std::pair<double, double>> stretch_ranges(const std::optional<std::pair<double, double>>& given,
                                                      const std::vector<BandStats>& stats, SampleType type,
                                                      std::size_t bands);
Json stats_to_json(const std::vector<std::uint32_t>& bands, const std::vector<BandStats>& stats);
Json write_tile_style(const TileStyle& style);
Result<TileStyle> read_tile_style(const Json& stored);
Json classes_to_json(const std::vector<StyleClass>& classes);

using RampTable = std::array<Rgb, 256>;
RampTable ramp_table(Palette palette);

}  // namespace vuo
