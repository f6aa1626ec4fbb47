// Opening the inputs of raster operations: pictures by their header, grid files by elimination.
#include "modules/geo/raster_inputs.h"

#include <map>

#include "kernel/engine/access.h"
#include "kernel/files/file_store.h"
#include "kernel/text.h"
#include "modules/geo/formula.h"

namespace vuo {

// Three outcomes: a picture, an empty optional for a file of another kind, or an error. The
// content decides first; the name is looked at only when the content is not TIFF.
Result<std::optional<PicturePtr>> open_raster_input(const Context& ctx, const std::string& file_id) {
    auto doc = get_doc(ctx, "files", file_id);
    if (!doc) return doc.error();
    auto path = stored_file_path(ctx, file_id);
    if (!path) return path.error();
    if (is_tiff_file(path->string())) {
        auto picture = open_picture(path->string());
        if (!picture) return picture.error();
        return std::optional<PicturePtr>(std::move(*picture));
    }
    // Lower-cased so that "MAP.TIF" is caught like "map.tif".
    std::string name = ascii_lower(doc_str(*doc, "name").value_or(""));
    auto ends_with = [&](std::string_view tail) {
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends_with(".tif") || ends_with(".tiff")) {
        return invalid("This file is named like a TIFF picture but is not one. Check it and upload it again.");
    }
    return std::optional<PicturePtr>();
}

// Anything but an object gives an empty list, not an error.
Result<std::vector<CalcInput>> parse_calc_inputs(const Json& inputs) {
    std::vector<CalcInput> out;
    if (!inputs.is_object()) return out;
    for (const auto& [name, value] : inputs.items()) {
        if (!is_input_name(name)) {
            return invalid("\"" + name + "\" cannot be used as a name: use letters and digits, starting with a letter");
        }
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
            return invalid("input \"" + name + "\" needs a file id");
        }
        const std::string& text = value.get_ref<const std::string&>();
        CalcInput input;
        input.name = name;
        // "abc#2" becomes file "abc" and band "2". Only the first "#" splits, and "abc#" sets the
        // band to an empty text, which differs from no band at all.
        std::size_t hash = text.find('#');
        if (hash == std::string::npos) {
            input.file_id = text;
        } else {
            input.file_id = text.substr(0, hash);
            input.band = text.substr(hash + 1);
        }
        out.push_back(std::move(input));
    }
    return out;
}

// Each input is opened before the kinds are compared, so a file that cannot be opened is reported
// ahead of a mixture. An empty optional, also the answer for no inputs, means the caller has no
// pictures to work on.
Result<std::optional<std::vector<PicturePtr>>> open_calc_pictures(const Context& ctx,
                                                                   const std::vector<CalcInput>& inputs) {
    std::vector<PicturePtr> pictures;
    std::size_t others = 0;
    for (const CalcInput& input : inputs) {
        auto opened = open_raster_input(ctx, input.file_id);
        if (!opened) return opened.error();
        if (*opened) {
            pictures.push_back(std::move(**opened));
        } else {
            ++others;
        }
    }
    if (pictures.empty()) return std::optional<std::vector<PicturePtr>>();
    if (others > 0) {
        return invalid(
            "GeoTIFF pictures and grid files cannot be mixed in one calculation. Use only pictures, or only grids.");
    }
    return std::optional<std::vector<PicturePtr>>(std::move(pictures));
}

// A file is read once and its grid shared, but its values count again for each input that names
// it: a grid of 60 million values named four times reaches 240 million and is refused.
Result<std::vector<GridPtr>> read_calc_grids(const Context& ctx, const std::vector<CalcInput>& inputs) {
    std::vector<GridPtr> grids;
    std::map<std::string, GridPtr> read;
    std::uint64_t held = 0;
    for (const CalcInput& input : inputs) {
        GridPtr grid;
        if (auto it = read.find(input.file_id); it != read.end()) {
            grid = it->second;
        } else {
            auto got = read_grid(ctx, input.file_id);
            if (!got) return got.error();
            grid = std::make_shared<const Grid>(std::move(*got));
            read[input.file_id] = grid;
        }
        // Must stay above the push_back, which moves the pointer out of grid.
        held += grid->width * grid->height * grid->bands.size();
        if (held > kMaxCalcGridValues) {
            return invalid("the grids of this calculation are too big together (max 200 million values)");
        }
        grids.push_back(std::move(grid));
    }
    return grids;
}

}  // namespace vuo
