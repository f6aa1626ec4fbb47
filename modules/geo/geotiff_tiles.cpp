/*
 * Turns a GeoTIFF into web map tiles. One path answers the command: it works out a style, finds
 * the zoom range a tile can be drawn at for a bounded amount of block reading, and puts the style
 * into a ticket for the tile address. The other path draws one tile from a style: it projects the
 * 256 by 256 pixel centres back into the picture, reads samples through a block reader, colours
 * them and encodes a PNG. Both call the same zoom range function, so the zooms announced for a
 * picture are the ones that get drawn.
 */
#include "modules/geo/geotiff_tiles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernel/engine/access.h"
#include "kernel/files/file_link.h"
#include "kernel/registry/registry.h"
#include "modules/geo/geotiff_crs.h"
#include "modules/geo/geotiff_overviews.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_sidecar.h"
#include "modules/geo/png_writer.h"
#include "modules/geo/raster_inputs.h"

namespace vuo {

namespace {

constexpr double kTileRadius = 6378137.0;
constexpr double kTileDegPerRad = 57.29577951308232;
constexpr double kTileRadPerDeg = 0.017453292519943295;
constexpr double kTilePi = 3.141592653589793;
constexpr double kTileLatLimit = 89.9;
// Compared with the bytes of all blocks one tile would touch; 33554432 is 32 MiB.
constexpr double kTileReadBudget = 33554432;
// Absorbs rounding in the scale: a computed 1.9999999 still counts as 2 and may use a half-size
// level.
constexpr double kTileLevelTolerance = 0.000001;

double tile_size_m(std::uint8_t z) { return kTileFullExtent / std::ldexp(1.0, z); }

// An overflowing product becomes the largest value, so a huge block size counts as over budget
// instead of wrapping round to a small cost.
std::uint64_t tile_saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

// Blocks one side of a tile touches: ceil(span / block) clamped to 32 bits, plus one, at most the blocks there are.
std::uint64_t tile_blocks_touched(double span, std::uint32_t block, std::uint32_t blocks) {
    // The extra block is for a span that starts inside a block: 300 pixels over blocks of 256 give
    // ceil(1.17) = 2, plus 1 = 3. The negated test on the next line also turns NaN into 0 before
    // the cast.
    double q = std::ceil(span / block);
    std::uint64_t n = !(q > 0) ? 0 : q >= 4294967295.0 ? 4294967295ull : static_cast<std::uint64_t>(q);
    return std::min<std::uint64_t>(n + 1, blocks);
}

// Maps 0 to 1 onto 0 to 255, with values beyond the range clamped to its ends: 0.5 gives
// round(127.5) = 128. NaN, as 0 / 0 gives for a range of no width, becomes 0 because casting it
// would be undefined.
std::uint8_t tile_level(double fraction) {
    if (std::isnan(fraction)) return 0;
    double f = std::min(std::max(fraction, 0.0), 1.0);
    return static_cast<std::uint8_t>(std::round(f * 255));
}

}  // namespace

// Longitudes of pixel centres, hence the half: at zoom 0 the first is half a pixel in from the
// west edge, about -179.3 degrees, and the last about 179.3.
std::vector<double> tile_pixel_lons(std::uint8_t z, std::uint32_t x) {
    double S = tile_size_m(z);
    std::vector<double> out(256);
    for (int i = 0; i < 256; ++i) {
        double easting = (x + (i + 0.5) / 256) * S - kTileHalfExtent;
        out[i] = easting / kTileRadius * kTileDegPerRad;
    }
    return out;
}

// Row 0 is the northern edge, so the latitudes fall as j grows. Rows are evenly spaced in Mercator
// metres, not in degrees, so each one needs the inverse projection.
std::vector<double> tile_pixel_lats(std::uint8_t z, std::uint32_t y) {
    double S = tile_size_m(z);
    std::vector<double> out(256);
    for (int j = 0; j < 256; ++j) {
        double northing = kTileHalfExtent - (y + (j + 0.5) / 256) * S;
        out[j] = (2 * std::atan(std::exp(northing / kTileRadius)) - kTilePi / 2) * kTileDegPerRad;
    }
    return out;
}

std::pair<double, double> lonlat_to_mercator(double lon, double lat) {
    // The Mercator northing runs to infinity at the poles; the clamp keeps it finite.
    double phi = std::clamp(lat, -kTileLatLimit, kTileLatLimit);
    return {lon * kTileRadPerDeg * kTileRadius, kTileRadius * std::log(std::tan(phi * kTileRadPerDeg * 0.5 + kTilePi / 4))};
}

std::pair<double, double> mercator_to_lonlat(double easting, double northing) {
    return {easting / kTileRadius * kTileDegPerRad, (2 * std::atan(std::exp(northing / kTileRadius)) - kTilePi / 2) * kTileDegPerRad};
}

// The fractional zoom at which one tile pixel is as wide as one picture pixel. It projects the
// centre of the picture and the point one column to the right, and measures the step between them
// in Mercator metres. A step a quarter of the zoom 0 resolution gives log2(4) = 2. A zero, NaN or
// infinite step gives 0.
double native_zoom(const Picture& p) {
    const auto& t = p.transform;
    double cx = p.levels[0].width * 0.5, cy = p.levels[0].height * 0.5;
    double X0 = t[0] * cx + t[1] * cy + t[2], Y0 = t[3] * cx + t[4] * cy + t[5];
    double X1 = t[0] * (cx + 1) + t[1] * cy + t[2], Y1 = t[3] * (cx + 1) + t[4] * cy + t[5];
    auto [lon0, lat0] = unproject_to_lonlat(p.crs, p.zone, X0, Y0);
    auto [lon1, lat1] = unproject_to_lonlat(p.crs, p.zone, X1, Y1);
    auto [e0, n0] = lonlat_to_mercator(lon0, lat0);
    auto [e1, n1] = lonlat_to_mercator(lon1, lat1);
    double size = std::hypot(e1 - e0, n1 - n0);
    if (!(size > 0) || !std::isfinite(size)) return 0;
    return std::clamp(std::log2(kTileZoom0Resolution / size), 0.0, 22.0);
}

// Picks the most reduced level that is still at least as fine as the tile, where s is the number
// of full-size pixels per tile pixel. The search runs from the last level back, so levels must be
// ordered from full size to smallest. With widths 1000, 500 and 250 and s = 3, the ratio 4 is too
// coarse and 2 fits, so level 1 is returned.
std::size_t level_for_scale(const Picture& p, double s) {
    double w0 = p.levels[0].width;
    double limit = std::max(s, 1.0) + kTileLevelTolerance;
    for (std::size_t i = p.levels.size(); i-- > 0;)
        if (limit >= w0 / p.levels[i].width) return i;
    return 0;
}

// The top zoom is the native zoom rounded, and is kept whatever it costs. From there the loop
// steps down for as long as a tile one zoom lower stays within the read budget.
std::pair<std::uint8_t, std::uint8_t> tile_zoom_range(const Picture& p, std::uint32_t band_count) {
    double n = native_zoom(p);
    double rounded = std::clamp(std::round(n), 0.0, 255.0);
    auto high = static_cast<std::uint8_t>(rounded);
    if (high == 0) return {0, 0};
    // With separate planes only the painted bands are read; with interleaved samples each block
    // carries every band of the picture, so all of them count.
    std::uint64_t B = p.planar ? band_count : p.bands, P = sample_bytes(p.sample_type);
    double w0 = p.levels[0].width, h0 = p.levels[0].height;
    int z = high;
    for (;;) {
        // Scale and cost are those of zoom z - 1, the candidate, not of z. For one 8-bit band,
        // blocks of 256 and a span of 512 level pixels, 3 blocks per side are touched and the cost
        // is 9 * 65536 = 589824 bytes.
        double s = std::exp2(n - (z - 1));
        const PictureLevel& L = p.levels[level_for_scale(p, s)];
        double span = s * 256 / (w0 / L.width);
        std::uint64_t cx = tile_blocks_touched(span, L.block_width, L.blocks_across);
        std::uint64_t cy = tile_blocks_touched(span, L.block_height, L.blocks_down);
        std::uint64_t cost = tile_saturating_mul(B, P);
        for (std::uint64_t f : {std::uint64_t(L.block_width), std::uint64_t(L.block_height), cx, cy})
            cost = tile_saturating_mul(cost, f);
        if (cost > kTileReadBudget) return {static_cast<std::uint8_t>(z), high};
        --z;
        // z is now the candidate just accepted. Once a tile spans the longer side of the picture,
        // lower zooms would only shrink it further, so the descent ends there or at 0.
        if (s * 256 >= std::max(w0, h0) || z == 0) return {static_cast<std::uint8_t>(z), high};
    }
}

// One range goes through the colour ramp; otherwise three ranges and three values are needed, for
// red, green and blue. With the range (0, 3000) a value of 1500 becomes level 128. The result is
// opaque, so transparency has to be decided before this is called.
Rgba paint_pixel(const std::vector<std::pair<double, double>>& ranges, const RampTable& table, const double* values) {
    auto level = [&](std::size_t b) {
        const auto& [low, high] = ranges[b];
        return tile_level((values[b] - low) / (high - low));
    };
    if (ranges.size() == 1) {
        const Rgb& c = table[level(0)];
        return {c[0], c[1], c[2], 255};
    }
    return {level(0), level(1), level(2), 255};
}

// The value is rounded first, so 1.6 matches class 2. If a number is listed twice the first entry
// wins, and NaN matches nothing.
std::optional<Rgb> class_colour(const std::vector<StyleClass>& classes, double value) {
    double v = std::round(value);
    for (const auto& c : classes)
        if (static_cast<double>(c.value) == v) return c.color;
    return std::nullopt;
}

namespace {

// The colour of one pixel from its band values, written into `px`; false leaves it transparent.
bool tile_pixel_colour(const Picture& p, const TileStyle& style, const RampTable& table, const double* values,
                       unsigned char* px) {
    const std::size_t nb = style.bands.size();
    for (std::size_t b = 0; b < nb; ++b)
        if (std::isnan(values[b])) return false;
    // A pixel counts as empty only when every painted band equals the nodata number; a single
    // matching band can be a real dark or bright value.
    if (p.nodata) {
        const bool f32 = p.sample_type == SampleType::f32;
        bool all = true;
        // Float samples are compared as floats: a nodata of 0.1 held as a double differs from the
        // float 0.1 widened to double, and would never match.
        for (std::size_t b = 0; b < nb && all; ++b)
            all = f32 ? static_cast<float>(values[b]) == static_cast<float>(*p.nodata) : values[b] == *p.nodata;
        if (all) return false;
    }
    // With classes the ramp and the stretch are not used, and a number without a class stays
    // transparent.
    if (!style.classes.empty()) {
        auto colour = class_colour(style.classes, values[0]);
        if (!colour) return false;
        px[0] = (*colour)[0];
        px[1] = (*colour)[1];
        px[2] = (*colour)[2];
        px[3] = 255;
        return true;
    }
    Rgba out = paint_pixel(style.ranges, table, values);
    std::copy(out.begin(), out.end(), px);
    return true;
}

// A one-band picture of byte samples has 256 possible values: each is painted once per tile, not per pixel.
struct TileColours {
    // False means the table holds nothing and each pixel has to be coloured by itself.
    bool used = false;
    std::array<std::array<unsigned char, 4>, 256> of{};
};

// Signed bytes are shifted so that -128 lands on 0 and 127 on 255. The value must not be NaN,
// since that cast is undefined; callers test for it first.
std::size_t tile_colour_index(const Picture& p, double value) {
    return p.sample_type == SampleType::i8 ? static_cast<std::size_t>(static_cast<int>(value) + 128)
                                           : static_cast<std::size_t>(value);
}

// Filled by the same function that colours single pixels, so both ways agree. Its false result can
// be ignored here: the entry then keeps its zeros, which is a transparent pixel.
TileColours tile_colours(const Picture& p, const TileStyle& style, const RampTable& table) {
    TileColours t;
    if (style.bands.size() != 1 || (p.sample_type != SampleType::u8 && p.sample_type != SampleType::i8)) return t;
    t.used = true;
    for (int k = 0; k < 256; ++k) {
        double v = p.sample_type == SampleType::i8 ? k - 128 : k;
        tile_pixel_colour(p, style, table, &v, t.of[tile_colour_index(p, v)].data());
    }
    return t;
}

// In lon/lat and web-mercator an easting depends on the longitude alone and a northing on the latitude
// alone; without rotation terms a tile column then falls on one picture column whatever the row.
bool tile_is_separable(const Picture& p) {
    // The two inverse terms tested are those that mix the northing into the column and the easting
    // into the row.
    return (p.crs == CrsKind::web_mercator || p.crs == CrsKind::lonlat) && p.inverse[1] == 0 && p.inverse[3] == 0;
}

// 256 projections per side instead of one per pixel, and samples taken from the row's blocks directly: the
// same positions, values and colours as the per-pixel walk, in the same order of block reads.
Result<void> paint_separable(BlockReader& reader, const Picture& p, const TileStyle& style, const RampTable& table,
                             const TileColours& colours, const std::vector<double>& lons,
                             const std::vector<double>& lats, double fx, double fy, double wL, double hL,
                             unsigned char* rgba) {
    const auto& inv = p.inverse;
    const PictureLevel& L = p.levels[reader.level];
    std::array<std::int64_t, 256> cols, rows;
    for (int i = 0; i < 256; ++i) {
        // Any latitude would do here, as the easting does not depend on it; the row loop likewise
        // borrows the first longitude.
        double X = project_lonlat(p.crs, p.zone, lons[i], lats[0]).first;
        double lc = (inv[0] * X + inv[2]) * fx;
        // The range is tested on the double before the cast, because casting a negative or NaN
        // value would be undefined. -1 marks a column outside the picture, which later loops skip.
        cols[i] = lc >= 0 && lc < wL ? static_cast<std::int64_t>(static_cast<std::uint32_t>(lc)) : -1;
    }
    for (int j = 0; j < 256; ++j) {
        double Y = project_lonlat(p.crs, p.zone, lons[0], lats[j]).second;
        double lr = (inv[4] * Y + inv[5]) * fy;
        rows[j] = lr >= 0 && lr < hL ? static_cast<std::int64_t>(static_cast<std::uint32_t>(lr)) : -1;
    }
    // Columns that share a block column share a slot: at most 256 slots, each holding one block per band.
    const std::size_t nb = style.bands.size();
    std::array<std::uint32_t, 256> slot{}, within{};
    std::vector<std::uint32_t> slot_block;
    for (int i = 0; i < 256; ++i) {
        if (cols[i] < 0) continue;
        auto col = static_cast<std::uint32_t>(cols[i]);
        std::uint32_t bc = col / L.block_width;
        // Comparing with the last slot is enough because picture columns run in one direction
        // across the tile, so columns of one block column are neighbours.
        if (slot_block.empty() || slot_block.back() != bc) slot_block.push_back(bc);
        slot[i] = static_cast<std::uint32_t>(slot_block.size() - 1);
        within[i] = col % L.block_width;
    }
    // Filled on first use, so blocks under no tile pixel are not read.
    std::vector<const Block*> blocks(slot_block.size() * nb, nullptr);
    std::int64_t block_row = -1;
    double values[3];
    for (int j = 0; j < 256; ++j) {
        if (rows[j] < 0) continue;
        auto row = static_cast<std::uint32_t>(rows[j]);
        if (row / L.block_height != block_row) {
            block_row = row / L.block_height;
            // The pointers belong to the previous row of blocks; keeping them would paint its
            // samples again.
            std::fill(blocks.begin(), blocks.end(), nullptr);
        }
        const std::size_t y = row % L.block_height;
        unsigned char* line = rgba + std::size_t(j) * 256 * 4;
        for (int i = 0; i < 256; ++i) {
            if (cols[i] < 0) continue;
            for (std::size_t b = 0; b < nb; ++b) {
                const Block*& block = blocks[slot[i] * nb + b];
                const std::uint32_t band = style.bands[b];
                if (!block) {
                    std::uint64_t plane = p.planar ? band : 0;
                    // Blocks are numbered across, then down, then plane by plane. With 10 across,
                    // 4 down, plane 2, block row 1 and block column 3 the number is (2 * 4 + 1) *
                    // 10 + 3 = 93.
                    std::uint64_t index = (plane * L.blocks_down + std::uint64_t(block_row)) * L.blocks_across + slot_block[slot[i]];
                    if (index > 0xFFFFFFFFull) return internal_error("a block outside the picture was asked for");
                    auto got = read_block(reader, static_cast<std::uint32_t>(index));
                    if (!got) return got.error();
                    block = got->get();  // the reader's memo keeps it alive
                }
                std::size_t pos = y * block->width + within[i];
                // Interleaved blocks store the bands of a pixel side by side, so pixel 5 of a
                // three-band picture has band 2 at 5 * 3 + 2 = 17.
                if (!p.planar) pos = pos * p.bands + band;
                values[b] = sample_as_f64(*block, pos);
            }
            unsigned char* px = line + std::size_t(i) * 4;
            if (colours.used) {
                if (!std::isnan(values[0])) std::memcpy(px, colours.of[tile_colour_index(p, values[0])].data(), 4);
            } else {
                tile_pixel_colour(p, style, table, values, px);
            }
        }
    }
    return {};
}

}  // namespace

// An empty optional means there is nothing to draw at this address, while an error means the style
// does not suit the picture or a read or the encoding failed.
Result<std::optional<std::string>> render_tile(const PicturePtr& picture, const TileStyle& style, std::uint8_t z,
                                               std::uint32_t x, std::uint32_t y) {
    const Picture& p = *picture;
    auto [low, high] = tile_zoom_range(p, static_cast<std::uint32_t>(style.bands.size()));
    if (z < low || z > high) return std::optional<std::string>{};
    // At zoom z there are 2^z tiles per side. From 32 on any 32-bit x or y is below that, so the
    // test is not needed.
    if (z < 32 && (x >= (std::uint64_t(1) << z) || y >= (std::uint64_t(1) << z))) return std::optional<std::string>{};
    // Checked before any reading, because band numbers go straight into sample positions and each
    // band needs its own range.
    for (std::uint32_t b : style.bands)
        if (b >= p.bands) return invalid("the tile link asks for a band this picture does not have");
    if (style.bands.empty() || style.ranges.size() != style.bands.size())
        return invalid("the tile link holds a style that cannot be read");

    std::vector<double> lons = tile_pixel_lons(z, x), lats = tile_pixel_lats(z, y);
    double west = std::min(lons.front(), lons.back()), east = std::max(lons.front(), lons.back());
    double south = std::min(lats.front(), lats.back()), north = std::max(lats.front(), lats.back());
    // Bounds are in degrees as west, south, east, north. A tile wholly outside them is answered
    // before any block is read.
    if (east < p.bounds[0] || north < p.bounds[1] || p.bounds[2] < west || p.bounds[3] < south)
        return std::optional<std::string>{};

    // A native zoom of 12.3 drawn at zoom 10 gives 2^2.3, about 4.9 picture pixels per tile pixel,
    // so a level reduced four times can serve.
    std::size_t li = std::min(level_for_scale(p, std::exp2(native_zoom(p) - z)), p.levels.size() - 1);
    const PictureLevel& L = p.levels[li];
    const double wL = L.width, hL = L.height;
    // The inverse transform gives full-size pixel positions; these factors carry them to the
    // chosen level. From 1000 wide to 250, column 600.4 becomes 150.1 and is read as 150.
    const double fx = wL / p.levels[0].width, fy = hL / p.levels[0].height;
    BlockReader reader = new_block_reader(picture, li);
    const RampTable table = ramp_table(style.palette);
    const auto& inv = p.inverse;
    const std::size_t nb = style.bands.size();
    TileColours colours = tile_colours(p, style, table);

    // All zeros is fully transparent, so pixels skipped below need no further work.
    std::vector<unsigned char> rgba(256 * 256 * 4, 0);
    if (tile_is_separable(p)) {
        auto painted = paint_separable(reader, p, style, table, colours, lons, lats, fx, fy, wL, hL, rgba.data());
        if (!painted) return painted.error();
    } else {
        const bool utm = p.crs == CrsKind::utm_north || p.crs == CrsKind::utm_south;
        // The UTM projection is split into terms of the longitude and terms of the latitude. Each
        // is worked out once per column or row, 512 times in all instead of for each of 65536
        // pixels, and combined in the inner loop.
        std::vector<UtmLonTerms> lon_terms;
        if (utm)
            for (double lon : lons) lon_terms.push_back(utm_lon_terms(p.zone, lon));
        double values[3];
        for (int j = 0; j < 256; ++j) {
            UtmLatTerms lat_terms;
            if (utm) lat_terms = utm_lat_terms(lats[j]);
            for (int i = 0; i < 256; ++i) {
                auto [X, Y] = utm ? utm_project_terms(p.crs, lat_terms, lon_terms[i]) : project_lonlat(p.crs, p.zone, lons[i], lats[j]);
                double c = inv[0] * X + inv[1] * Y + inv[2], r = inv[3] * X + inv[4] * Y + inv[5];
                double lc = c * fx, lr = r * fy;
                // Written as a negated test so that a NaN position is skipped too. Positions that
                // pass are not negative, so the cast rounds down to the pixel that contains them.
                if (!(lc >= 0 && lc < wL && lr >= 0 && lr < hL)) continue;
                auto col = static_cast<std::uint32_t>(lc), row = static_cast<std::uint32_t>(lr);
                for (std::size_t b = 0; b < nb; ++b) {
                    auto v = read_sample(reader, style.bands[b], col, row);
                    if (!v) return v.error();
                    values[b] = *v;
                }
                unsigned char* px = rgba.data() + (std::size_t(j) * 256 + i) * 4;
                if (colours.used) {
                    if (!std::isnan(values[0])) std::memcpy(px, colours.of[tile_colour_index(p, values[0])].data(), 4);
                } else {
                    tile_pixel_colour(p, style, table, values, px);
                }
            }
        }
    }
    auto png = encode_png_rgba(rgba.data(), 256, 256);
    if (!png) return png.error();
    return std::optional<std::string>(std::move(*png));
}

// Checks the file argument, opens the picture, settles the style and its zoom range, looks for a
// reduced copy, then issues the ticket. The ticket carries the whole style, so drawing a tile
// needs no new statistics.
Result<Json> raster_tiles(const Context& ctx, const Json& args) {
    if (!args.is_object() || !args.contains("file") || !args["file"].is_string() ||
        args["file"].get_ref<const std::string&>().empty())
        return invalid("choose a grid file");
    const std::string file_id = args["file"].get<std::string>();
    auto opened = open_raster_input(ctx, file_id);
    if (!opened) return opened.error();
    if (!*opened) return invalid("Map tiles can only be made from GeoTIFF pictures (.tif files).");
    PicturePtr picture = std::move(**opened);
    auto styled = style_from_args(picture, args);
    if (!styled) return styled.error();
    const TileStyle& style = styled->style;
    const auto band_count = static_cast<std::uint32_t>(style.bands.size());
    auto [low, high] = tile_zoom_range(*picture, band_count);

    std::optional<OverviewSidecar> copy;
    bool preparing = false;
    const PictureLevel& L = picture->levels[0];
    // A reduced copy matters only for a large picture with no smaller levels of its own; without
    // one its low zooms can go over the read budget.
    if (picture->levels.size() == 1 && std::max(L.width, L.height) > kOverviewMinSide) {
        if (auto doc = get_doc(ctx, "files", file_id)) {
            auto found = open_overview_sidecar(ctx, *doc);
            if (!found) {
                // Class numbers must be sampled by nearest pixel: the average of classes 1 and 3
                // would be 2, a different class. An averaged copy is passed over for the same
                // reason when classes are given.
                preparing = queue_overviews_job(ctx, *doc, style.classes.empty() ? "average" : "nearest");
            } else if (!(found->averaged && !style.classes.empty())) {
                copy = std::move(found);
            }
        }
    }
    std::uint8_t min_zoom = low;
    // The copy can only extend the range downwards; the highest zoom still comes from the picture
    // itself.
    if (copy) min_zoom = std::min(low, tile_zoom_range(*copy->picture, band_count).first);

    Json payload = {{"style", write_tile_style(style)}};
    if (copy) payload["overview_path"] = copy->path;
    auto token = make_file_link(ctx, file_id, "tile", kTileTicketSeconds, payload);
    if (!token) return token.error();

    Json bands = Json::array();
    // Bands count from 0 inside the style and from 1 in arguments and answers.
    for (std::uint32_t b : style.bands) bands.push_back(b + 1);
    Json stretch = Json::array();
    for (const auto& [lo, hi] : style.ranges) stretch.push_back({lo, hi});
    const auto& box = picture->bounds;
    // The ticket is part of the path, and {z}, {x} and {y} are left for the map client to fill in.
    Json answer = {{"url_template", "/tiles/raster/" + *token + "/{z}/{x}/{y}.png"},
                   {"bbox", {box[0], box[1], box[2], box[3]}},
                   {"min_zoom", min_zoom},
                   {"max_zoom", high},
                   {"tile_size", 256},
                   {"bands", bands},
                   {"palette", palette_name(style.palette)},
                   {"stretch", stretch},
                   {"classes", classes_to_json(style.classes)},
                   {"stats", styled->stats},
                   {"expires_in", kTileTicketSeconds}};
    // These two keys appear only when they apply, and never together: a copy in use means no job
    // was queued by this call.
    if (copy) answer["overview_file"] = copy->file_id;
    if (preparing) answer["preparing_overviews"] = true;
    return answer;
}

// Each helper takes the command by move and hands it back, so c has to be reassigned at every step
// before it is added to the registry.
void register_raster_tiles(Registry& reg) {
    Command c = new_command("geo.raster_tiles", "Map tiles for a GeoTIFF", raster_tiles);
    c = command_help(std::move(c),
                     "Gets a GeoTIFF picture ready to show on a map. Gives back a web address pattern for 256 pixel "
                     "tiles that works for an hour, the area covered, the zoom levels and the numbers behind the "
                     "colours. A big picture without overviews is shown from a zoomed-out copy (built in the "
                     "background by geo.overviews); until it is ready the answer says preparing_overviews.");
    c = command_args(
        std::move(c),
        {required(field_help(file_field("file"), "A stored GeoTIFF picture (.tif)")),
         field_help(json_field("bands"),
                    "Which bands to paint: three for red, green and blue, e.g. [3, 2, 1], or one for a colour ramp. "
                    "Bands 1-3 when the picture has three or more, band 1 otherwise"),
         field_help(json_field("stretch"),
                    "The lowest and highest number to show, e.g. [0, 3000]. Chosen from the picture when empty"),
         field_help(enum_field("palette", {"gray", "viridis"}), "Colours for a single band. Gray when empty"),
         field_help(json_field("classes"),
                    "For a class picture: [{\"value\": 1, \"name\": \"water\", \"color\": \"#2b83ba\"}]. Paints that "
                    "one band with these colours; other numbers stay transparent. A raster source made by a picture "
                    "model carries them in meta.palette")});
    add_command(reg, command_permission(std::move(c), "geo:read"));
}

}  // namespace vuo
