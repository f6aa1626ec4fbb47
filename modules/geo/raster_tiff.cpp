// The picture side of the raster commands and of the raster calculator. A calculation's matching comes before
// the charge; its result is written through the strip writer and copied into the file store in 1 MiB pieces.
#include "modules/geo/raster_tiff.h"

#include <algorithm>
#include <cmath>

#include "kernel/files/file_store.h"
#include "kernel/text.h"
#include "modules/geo/geotiff_geotags.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/geotiff_write_strips.h"
#include "modules/geo/grid.h"
#include "modules/geo/raster.h"
#include "modules/geo/raster_bands.h"

namespace vuo {

namespace {

// NaN and infinities become JSON null, so nodata cells and missing statistics reach the caller as
// null instead of as a number.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json finite_or_null(std::optional<double> v) { return v ? finite_or_null(*v) : Json(nullptr); }
Json note_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json picture_box(const Picture& p) {
    return Json::array({finite_or_null(p.bounds[0]), finite_or_null(p.bounds[1]), finite_or_null(p.bounds[2]),
                        finite_or_null(p.bounds[3])});
}

Json picture_nodata(const Picture& p) { return p.nodata ? finite_or_null(*p.nodata) : Json(nullptr); }

Result<std::uint32_t> picture_band_arg(const Picture& p, const Json& args) {
    auto text = text_arg(args, "band");
    return parse_band_ref(p, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// The view points into input.band, so the input has to outlive every use of the result.
std::optional<std::string_view> band_text(const CalcInput& input) {
    if (!input.band) return std::nullopt;
    return std::string_view(*input.band);
}

// Lon/lat and web mercator each form a family of their own. All other kinds share 2, so two
// pictures of family 2 still need their exact kind and zone compared, as check_same_grid does.
int crs_family(CrsKind kind) {
    switch (kind) {
        case CrsKind::lonlat: return 0;
        case CrsKind::web_mercator: return 1;
        default: return 2;
    }
}

// The ending is tested on a lower-case copy but the name keeps its own case: "Map.TIF" stays as it
// is and "map" becomes "map.tif".
std::string picture_file_name(const std::string& name) {
    std::string lower = ascii_lower(name);
    auto ends = [&](std::string_view tail) {
        return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends(".tif") || ends(".tiff") ? name : name + ".tif";
}

}  // namespace

Result<Json> raster_info_picture(const PicturePtr& picture, const Json& args) {
    const Picture& p = *picture;
    auto band = picture_band_arg(p, args);
    if (!band) return band.error();
    Json stats = nullptr;
    // Statistics are skipped for the JSON value false alone; a missing key or the string "false"
    // still computes them. The contains test must come first, because operator[] on a const object
    // needs an existing key.
    const bool skip = args.is_object() && args.contains("stats") && args["stats"] == Json(false);
    if (!skip) {
        auto sample = sample_grid(picture, {*band});
        if (!sample) return sample.error();
        // Only count, min, max and mean are answered: one pass, without the sort the percentiles need.
        GridBandStats s = grid_band_stats(sample->front());
        stats = Json{{"count", s.count},
                     {"min", finite_or_null(s.min)},
                     {"max", finite_or_null(s.max)},
                     {"mean", finite_or_null(s.mean)},
                     {"sampled", true}};
    }
    const PictureLevel& L = p.levels[0];
    Json bands = Json::array();
    for (std::uint32_t b = 1; b <= p.bands; ++b) bands.push_back(std::to_string(b));
    // A single-level picture is flagged once its longer side passes 2048: 2048 cells are still
    // fine, 2049 are not.
    const bool needs_overviews = p.levels.size() == 1 && std::max(L.width, L.height) > 2048;
    // Level 0 is the full picture, so three levels are answered as two overviews. The cell_size is
    // the width of the bounds divided by the full column count and thus stays in the units of the
    // bounds.
    return Json{{"format", "geotiff"},
                {"width", L.width},
                {"height", L.height},
                {"bbox", picture_box(p)},
                {"cell_size", finite_or_null((p.bounds[2] - p.bounds[0]) / L.width)},
                {"nodata", picture_nodata(p)},
                {"bands", std::move(bands)},
                {"band_count", p.bands},
                {"data_type", sample_type_name(p.sample_type)},
                {"crs", "EPSG:" + std::to_string(crs_code(p.crs, p.zone))},
                {"pixel_size_m", finite_or_null(picture_pixel_size(p))},
                {"overviews", p.levels.size() - 1},
                {"needs_overviews", needs_overviews},
                {"stats", std::move(stats)},
                {"acquired_at", note_or_null(p.notes.acquired_at)},
                {"data_type_hint", note_or_null(p.notes.data_type_hint)},
                {"provider", note_or_null(p.notes.provider)},
                {"product", note_or_null(p.notes.product)}};
}

Result<Json> raster_preview_picture(const PicturePtr& picture, const Json& args) {
    auto band = picture_band_arg(*picture, args);
    if (!band) return band.error();
    auto preview = sample_preview(picture, {*band}, preview_largest(args));
    if (!preview) return preview.error();
    const std::vector<double>& values = preview->bands.front();
    // Minimum and maximum are taken over the preview's own values, so they describe the reduced
    // grid and can miss an extreme of the full picture.
    BandStats s = band_stats(values);
    Json rows = Json::array();
    // The values lie row after row: with a width of 256, row 2 and column 3 is element 515.
    // Widening i to size_t before multiplying keeps the index from wrapping at 32 bits.
    for (std::uint32_t i = 0; i < preview->height; ++i) {
        Json row = Json::array();
        for (std::uint32_t j = 0; j < preview->width; ++j)
            row.push_back(finite_or_null(values[std::size_t(i) * preview->width + j]));
        rows.push_back(std::move(row));
    }
    return Json{{"width", preview->width},
                {"height", preview->height},
                {"bbox", picture_box(*picture)},
                {"nodata", picture_nodata(*picture)},
                {"min", finite_or_null(s.min)},
                {"max", finite_or_null(s.max)},
                {"values", std::move(rows)}};
}

Result<Json> raster_value_picture(const PicturePtr& picture, const Json& args) {
    auto band = picture_band_arg(*picture, args);
    if (!band) return band.error();
    auto at = picture_value_at(picture, coordinate_arg(args, "lon"), coordinate_arg(args, "lat"), *band);
    if (!at) return at.error();
    // Built key by key: the braced form makes and copies a two-element list per key, a good part of a call
    // whose value is already cached.
    Json out(Json::value_t::object);
    // A point outside the picture has null for all three members, whereas a nodata cell inside has
    // a null value but keeps its row and col. Callers can tell the two apart by that.
    if (at->outside) {
        out.emplace("value", nullptr);
        out.emplace("row", nullptr);
        out.emplace("col", nullptr);
        return out;
    }
    out.emplace("value", at->valid ? finite_or_null(at->value) : Json(nullptr));
    out.emplace("row", at->row);
    out.emplace("col", at->column);
    return out;
}

// There must be at least one picture, and inputs[i] has to belong to pictures[i]. The loop starts
// at the first picture too, which compares it with itself but also gets its band reference
// checked.
Result<std::uint64_t> check_same_grid(const std::vector<CalcInput>& inputs, const std::vector<PicturePtr>& pictures) {
    const Picture& first = *pictures.front();
    const PictureLevel& F = first.levels[0];
    // The tolerance grows with the transform but does not fall below 1e-9: entries of 30 and -30
    // give 3e-8, entries of 0.0001 give 1e-9.
    const double tolerance = 1e-9 * std::max({1.0, std::fabs(first.transform[0]), std::fabs(first.transform[4])});
    for (std::size_t i = 0; i < pictures.size() && i < inputs.size(); ++i) {
        const Picture& p = *pictures[i];
        auto band = parse_band_ref(p, band_text(inputs[i]));
        if (!band) return band.error();
        const PictureLevel& L = p.levels[0];
        if (L.width != F.width || L.height != F.height) {
            return invalid("the inputs must have the same size: " + inputs[0].name + " is " + std::to_string(F.width) +
                           " x " + std::to_string(F.height) + " cells but " + inputs[i].name + " is " +
                           std::to_string(L.width) + " x " + std::to_string(L.height));
        }
        // Pictures of family 0 or 1 match by family alone; the others must agree in both kind and
        // zone, since equal numbers in two zones mean different places.
        bool same = crs_family(p.crs) == crs_family(first.crs) &&
                    (crs_family(p.crs) != 2 || (p.crs == first.crs && p.zone == first.zone));
        // All six transform entries must agree, and the loop stops at the first that does not. A
        // NaN entry fails the comparison and so counts as a mismatch.
        for (std::size_t k = 0; k < 6 && same; ++k) {
            same = std::fabs(p.transform[k] - first.transform[k]) <= tolerance;
        }
        if (!same) {
            return invalid("the inputs must cover the same area in the same coordinate system, but " + inputs[0].name +
                           " and " + inputs[i].name + " do not");
        }
    }
    // The product is formed in 64 bits because two 32-bit sides can exceed 32 bits together.
    // Exactly 25,000,000 cells, such as 5000 by 5000, still pass.
    std::uint64_t cells = std::uint64_t(F.width) * F.height;
    if (cells > kMaxCalcPictureCells) return invalid("the picture is too big for the calculator (max 25 million cells)");
    return cells;
}

std::uint32_t calc_rows_per_strip(const Picture& first, std::size_t inputs) {
    // At least one input is assumed so that the divisions below cannot divide by zero.
    const std::uint64_t n = std::max<std::size_t>(inputs, 1);
    const std::uint64_t width = first.levels[0].width;
    std::uint32_t rows = rows_per_chunk(first, 4'000'000 / n);
    // Three inputs 10,000 cells wide allow 33,554,432 / 30,000 = 1118 rows. When one row of all
    // inputs already exceeds the limit the division gives 0, which is raised to 1 so that the work
    // still advances.
    std::uint64_t most = std::max<std::uint64_t>(kMaxStripInputCells / (n * width), 1);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, most));
}

Result<std::vector<double>> calc_strip(const Formula& formula, const std::vector<CalcInput>& inputs,
                                       const std::vector<std::vector<double>>& strips) {
    std::vector<InputValues> values;
    std::size_t pairs = std::min(inputs.size(), strips.size());
    // Names and strips are paired by position, so strips must be in the order of the inputs.
    for (std::size_t i = 0; i < pairs; ++i) values.push_back(InputValues{inputs[i].name, strips[i]});
    std::vector<double> out;
    if (strips.empty()) return out;
    FormulaContext ctx;
    // The first strip sets the number of cells, and one index c serves all inputs; the strips
    // therefore have to cover the same cells.
    const std::size_t cells = strips.front().size();
    out.reserve(cells);
    for (std::size_t c = 0; c < cells; ++c) {
        // An evaluation error ends the whole strip and discards the values computed so far.
        auto v = eval_formula_grid(formula, ctx, values, c);
        if (!v) return v.error();
        out.push_back(*v);
    }
    return out;
}

// The grids are not compared here: size and georeference come from the first picture, so the
// pictures must already have passed check_same_grid. The formula and all band references are
// resolved before any output is begun.
Result<Json> raster_calc_pictures(const JobContext& job, const Context& ctx, const std::vector<CalcInput>& inputs,
                                  const std::vector<PicturePtr>& pictures, const std::string& formula,
                                  const std::string& name, bool register_source) {
    auto parsed = parse_formula(formula, inputs);
    if (!parsed) return parsed.error();
    std::vector<std::uint32_t> bands;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        auto band = parse_band_ref(*pictures[i], band_text(inputs[i]));
        if (!band) return band.error();
        bands.push_back(*band);
    }
    const Picture& first = *pictures.front();
    const std::uint32_t rows = calc_rows_per_strip(first, pictures.size());
    Georef georef = copy_georef(first);
    CalcStats stats;
    // The whole result is computed before the file store is involved, so a failing calculation
    // returns with no store write open.
    auto picture = write_calc_picture(job, georef, rows, pictures, bands, inputs, *parsed, stats);
    if (!picture) return picture.error();
    auto writer = begin_file_write(ctx);
    if (!writer) return writer.error();
    // A begun write ends in one of two ways: discarded here when the copy fails, or handed to
    // finish_file_write below.
    if (auto copied = picture->copy_into(*writer); !copied) {
        discard_file_write(std::move(*writer));
        return copied.error();
    }
    picture->close();
    // The stored file gets a .tif ending when it lacks one, while the source registered below
    // keeps the name as given.
    auto stored = finish_file_write(std::move(*writer), picture_file_name(name), "image/tiff", "raster_calc");
    if (!stored) return stored.error();
    std::optional<std::string> source;
    const PictureLevel& L = first.levels[0];
    if (register_source) {
        // The metadata describes the result, not the inputs: one f32 band with nodata -9999, on
        // the geometry of the first picture. Registration needs stored->id and so has to follow
        // finish_file_write.
        Json meta = {{"width", L.width},
                     {"height", L.height},
                     {"bands", 1},
                     {"crs", "EPSG:" + std::to_string(crs_code(first.crs, first.zone))},
                     {"nodata", -9999.0},
                     {"pixel_size_m", picture_pixel_size(first)},
                     {"data_type", "f32"},
                     {"expression", formula},
                     {"cell_size", (first.bounds[2] - first.bounds[0]) / L.width}};
        auto id = register_raster_source(ctx, name, stored->id, "geotiff", first.bounds, meta);
        if (!id) return id.error();
        source = *id;
    }
    // Without registration source stays empty. The cell count is again widened before the
    // multiplication.
    return raster_calc_answer(stored->id, source, std::uint64_t(L.width) * L.height, stats.nodata, stats.min,
                              stats.max);
}

}  // namespace vuo
