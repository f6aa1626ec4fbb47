/*
 * Walks a picture file through opening, block reading and sampling, and separately judges whether
 * an error is one of a fixed set of refusals. The walk stops at the first step that fails and
 * hands back that step's error, which a caller can then pass to the judging function. The judging
 * goes by error kind and wording alone, so it needs no picture.
 */
#include "tests/support/picture_exercise.h"

#include <string_view>

#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_sample.h"

namespace vuo::testing {

std::optional<Error> exercise_picture(const std::string& path) {
    auto pic = open_picture(path);
    if (!pic) return pic.error();
    const Picture& p = **pic;
    for (std::size_t l = 0; l < p.levels.size(); ++l) {
        const auto& L = p.levels[l];
        // With planar storage each band has its own set of blocks, so the index runs through all
        // bands: 3 bands of 4 x 2 blocks give 24, while interleaved bands share 8. The cast comes
        // first so that the whole product is worked out in 64 bits.
        std::uint64_t n = std::uint64_t(p.planar ? p.bands : 1) * L.blocks_across * L.blocks_down;
        BlockReader r = new_block_reader(*pic, l);
        for (std::uint64_t i = 0; i < n; ++i) {
            auto b = read_block(r, static_cast<std::uint32_t>(i));
            if (!b) return b.error();
            forget_blocks(r);
        }
    }
    auto preview = sample_preview(*pic, {0}, 64);
    if (!preview) return preview.error();
    auto grid = sample_grid(*pic, {0});
    if (!grid) return grid.error();
    return std::nullopt;
}

// Both the kind and the text must match. The missing-data sentence counts only as not_found, and
// the sentences below count only as invalid.
bool picture_refusal_known(const Error& e) {
    if (e.kind == ErrorKind::not_found) return e.message == "the file's data is missing";
    if (e.kind != ErrorKind::invalid) return false;
    // Compared whole, character by character, so a sentence reworded where it is raised must be
    // reworded here too or it stops being known.
    static const std::string_view exact[] = {
        "This picture is empty.",
        "This picture is stored in blocks that are too large to read piece by piece. Re-save it as a tiled GeoTIFF "
        "(for example a Cloud-Optimized GeoTIFF).",
        "This picture is stored in blocks that are too large to read piece by piece. Re-save it as a tiled GeoTIFF.",
        "This picture has no map position, so it cannot be placed on a map. Save it as a GeoTIFF in EPSG:4326, 3857 "
        "or UTM.",
        "This picture is placed with several control points. Re-save it with a plain map position (one corner and a "
        "pixel size) in EPSG:4326, 3857 or UTM.",
        "The map position stored in this picture is not usable (its pixel size is zero).",
        "This picture reaches outside the world (longitudes must be between -180 and 180 and latitudes between -90 and "
        "90 degrees). Check its map position and coordinate system.",
        "This picture does not say which coordinate system it uses, or uses a custom one. Re-save it as EPSG:4326, "
        "3857 or UTM.",
        "This picture could not be read to the end. The file may be cut short. Upload it again.",
        "This TIFF picture is damaged or not written correctly, so it cannot be read.",
    };
    for (auto m : exact)
        if (e.message == m) return true;
    // Matches a sentence with a variable middle, such as "This picture uses EPSG:" + "2154" + the
    // advice. The strict size test demands at least one character in the middle and keeps the two
    // ends from overlapping; what the middle says is not checked.
    auto starts = [&](std::string_view a, std::string_view b) {
        return e.message.size() > a.size() + b.size() && e.message.compare(0, a.size(), a) == 0 &&
               e.message.compare(e.message.size() - b.size(), b.size(), b) == 0;
    };
    return starts("This picture has ", " bands. Vuo Zurur reads pictures with 1 to 255 bands.") ||
           starts("This picture stores ",
                  "-bit numbers in a form Vuo Zurur cannot read. It reads 8, 16 and 32-bit whole numbers and 32 and "
                  "64-bit decimals.") ||
           starts("This picture uses EPSG:", ". Re-save it as EPSG:4326, 3857 or UTM.") ||
           starts("This picture uses a TIFF feature Vuo Zurur cannot read yet (",
                  "). Re-save it uncompressed, or with Deflate or LZW compression.");
}

}  // namespace vuo::testing
