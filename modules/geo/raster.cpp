// The grid side of the raster commands, and the raster calculator's runner with its grid side. Every check of a
// calculation that needs no calculation comes before the charge, so refusals cost nothing; a calculation that
// does not finish is refunded.
#include "modules/geo/raster.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/job_context.h"
#include "kernel/text.h"
#include "modules/geo/formula.h"
#include "modules/geo/raster_inputs.h"
#include "modules/geo/raster_tiff.h"

namespace vuo {

namespace {

// The tail has to be given in lower case, since only the name is lowered. The length test comes
// first because the subtraction is unsigned and would wrap round for a name shorter than the tail.
bool ends_with_lower(const std::string& name, std::string_view tail) {
    std::string lower = ascii_lower(name);
    return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
}

// "result" becomes "result.asc", while "DEM.ASC" stays as it is.
std::string grid_file_name(const std::string& name) { return ends_with_lower(name, ".asc") ? name : name + ".asc"; }

// JSON has no NaN or infinity, so these become null just like a missing number.
Json number_or_null(std::optional<double> v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

// The three commands answer the same words whether a grid or a picture was meant.
Result<std::string> raster_file_arg(const Json& args) {
    auto file = text_arg(args, "file");
    if (!file || file->empty()) return invalid("choose a grid file");
    return *file;
}

// Grid band names are matched exactly, without trimming; an empty text is the first band.
Result<const std::vector<double>*> grid_band_arg(const Grid& grid, const Json& args) {
    auto band = text_arg(args, "band");
    // Turned into no band at all, so that select_grid_band sees a single form of "not chosen".
    if (band && band->empty()) band.reset();
    return select_grid_band(grid, band);
}

Json grid_box(const Grid& grid) {
    // The order is west, south, east, north. An edge that is not finite becomes null but keeps its
    // place.
    return Json::array({number_or_null(grid.west), number_or_null(grid.south), number_or_null(grid.east),
                        number_or_null(grid.north)});
}

Json grid_nodata(const Grid& grid) { return grid.nodata ? number_or_null(*grid.nodata) : Json(nullptr); }

}  // namespace

// An empty text is returned as a text, not as missing. Callers that treat the two alike test for
// it, as raster_file_arg does.
std::optional<std::string> text_arg(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// NaN stands for a coordinate that is missing or not a number. grid_cell_at finds no cell for it,
// so raster_value answers a grid with nulls instead of an error.
double coordinate_arg(const Json& args, const char* key) {
    if (!args.is_object()) return std::numeric_limits<double>::quiet_NaN();
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::numeric_limits<double>::quiet_NaN();
    return it->get<double>();
}

// The longest side of a preview, from 1 to 256. A max_size that is missing or cannot be used
// leaves 128; one that is merely out of range is clamped, so 1000 gives 256 and both 0 and -5 give
// 1.
std::uint32_t preview_largest(const Json& args) {
    std::int64_t largest = 128;
    if (args.is_object()) {
        auto it = args.find("max_size");
        if (it != args.end()) {
            // Tested before is_number_integer, which is true for unsigned values as well. Read as
            // signed, a value above the int64 range would come out wrong; here it leaves the
            // default.
            if (it->is_number_unsigned()) {
                auto v = it->get<std::uint64_t>();
                if (v <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) largest = static_cast<std::int64_t>(v);
            } else if (it->is_number_integer()) {
                largest = it->get<std::int64_t>();
            } else if (it->is_number_float()) {
                double v = it->get<double>();
                // Whole floats count as sizes: 64.0 is taken as 64, while 64.5 leaves 128. The
                // bounds stay just inside the int64 range of about 9.22e18 either way, because
                // converting a double outside it is undefined.
                if (std::trunc(v) == v && v >= -9.2e18 && v <= 9.2e18) largest = static_cast<std::int64_t>(v);
            }
        }
    }
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(largest, 1, 256));
}

// Both sides are divided by the same scale, so the proportions hold up to rounding. A grid of
// 1,000 by 500 cells with a largest side of 256 gives a scale of 3.90625 and a preview of 256 by
// 128.
std::pair<std::uint64_t, std::uint64_t> preview_size(std::uint64_t width, std::uint64_t height, std::uint64_t largest) {
    double s = double(std::max(width, height)) / double(largest == 0 ? 1 : largest);
    // Small grids are not enlarged: 100 by 50 with a limit of 128 would scale by 0.78, which is
    // raised to 1 and leaves the size alone.
    if (!(s >= 1)) s = 1;
    // The minimum of 1 matters for thin grids: 10,000 by 10 with a limit of 128 scales by 78.125,
    // and the short side of 0.128 would round to no rows at all.
    auto side = [&](std::uint64_t n) { return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(double(n) / s))); };
    return {side(width), side(height)};
}

// Gives the row first, then the column, with rows counted from the north. On a 10 by 10 grid from
// 0 to 10 both ways, lon 2.5 and lat 9.2 give x 2.5 and y 0.8, so row 0 and column 2.
std::optional<std::pair<std::uint64_t, std::uint64_t>> grid_cell_at(const Grid& grid, double lon, double lat) {
    // Without cells the sizes below would divide by zero, and width - 1 would wrap round.
    if (grid.width == 0 || grid.height == 0) return std::nullopt;
    const double cell_w = (grid.east - grid.west) / double(grid.width);
    const double cell_h = (grid.north - grid.south) / double(grid.height);
    const double x = (lon - grid.west) / cell_w, y = (grid.north - lat) / cell_h;
    // Written so that NaN fails every comparison and falls off the grid.
    if (!(x >= 0 && x <= double(grid.width) && y >= 0 && y <= double(grid.height))) return std::nullopt;
    // A point exactly on the east or south edge belongs to the last cell: with 10 columns, x = 10
    // passes the test above and is brought back to column 9.
    std::uint64_t col = std::min<std::uint64_t>(grid.width - 1, static_cast<std::uint64_t>(std::floor(x)));
    std::uint64_t row = std::min<std::uint64_t>(grid.height - 1, static_cast<std::uint64_t>(std::floor(y)));
    return std::pair{row, col};
}

Result<Json> raster_info(const Context& ctx, const Json& args) {
    auto file = raster_file_arg(args);
    if (!file) return file.error();
    auto opened = open_raster_input(ctx, *file);
    if (!opened) return opened.error();
    // open_raster_input gives an error, an opened picture or an empty result. The empty one is no
    // failure: the file is then read as a grid. raster_preview and raster_value branch in the same
    // way.
    if (*opened) return raster_info_picture(**opened, args);
    auto grid = read_grid(ctx, *file);
    if (!grid) return grid.error();
    auto values = grid_band_arg(*grid, args);
    if (!values) return values.error();
    // A grid's figures always cover every cell; "stats" is a picture's switch.
    GridBandStats stats = grid_band_stats(**values);
    return Json{{"format", grid->format},
                {"width", grid->width},
                {"height", grid->height},
                {"bbox", grid_box(*grid)},
                {"cell_size", number_or_null((grid->east - grid->west) / double(grid->width))},
                {"nodata", grid_nodata(*grid)},
                {"bands", grid_band_names(*grid)},
                {"stats", Json{{"count", stats.count},
                               {"min", number_or_null(stats.min)},
                               {"max", number_or_null(stats.max)},
                               {"mean", number_or_null(stats.mean)}}}};
}

Result<Json> raster_preview(const Context& ctx, const Json& args) {
    auto file = raster_file_arg(args);
    if (!file) return file.error();
    auto opened = open_raster_input(ctx, *file);
    if (!opened) return opened.error();
    if (*opened) return raster_preview_picture(**opened, args);
    auto grid = read_grid(ctx, *file);
    if (!grid) return grid.error();
    auto values = grid_band_arg(*grid, args);
    if (!values) return values.error();
    auto [w, h] = preview_size(grid->width, grid->height, preview_largest(args));
    auto cells = preview_cells(*grid, **values, w, h);
    // Taken from the cells of the preview, not of the whole grid, so min and max fit the values
    // sent along and may differ from what raster_info reports.
    GridBandStats stats = grid_band_stats(preview_values(cells));
    Json rows = Json::array();
    for (const auto& row : cells) {
        Json out = Json::array();
        // A cell without a finite number is sent as null, so each row keeps its full length.
        for (const auto& cell : row) out.push_back(cell ? number_or_null(*cell) : Json(nullptr));
        rows.push_back(std::move(out));
    }
    return Json{{"width", w},
                {"height", h},
                {"bbox", grid_box(*grid)},
                {"nodata", grid_nodata(*grid)},
                {"min", number_or_null(stats.min)},
                {"max", number_or_null(stats.max)},
                {"values", std::move(rows)}};
}

Result<Json> raster_value(const Context& ctx, const Json& args) {
    auto file = raster_file_arg(args);
    if (!file) return file.error();
    auto opened = open_raster_input(ctx, *file);
    if (!opened) return opened.error();
    if (*opened) return raster_value_picture(**opened, args);
    auto grid = read_grid(ctx, *file);
    if (!grid) return grid.error();
    auto values = grid_band_arg(*grid, args);
    if (!values) return values.error();
    auto cell = grid_cell_at(*grid, coordinate_arg(args, "lon"), coordinate_arg(args, "lat"));
    // A point off the grid is an answer, not an error. The null row and column tell it apart from
    // a cell that has no value.
    if (!cell) return Json{{"value", nullptr}, {"row", nullptr}, {"col", nullptr}};
    auto [row, col] = *cell;
    // Values lie row after row from the top: with a width of 10, row 2 and column 3 are at index
    // 23.
    double v = (**values)[row * grid->width + col];
    return Json{{"value", std::isnan(v) ? Json(nullptr) : number_or_null(v)}, {"row", row}, {"col", col}};
}

// min and max are empty when no cell got a value, and are answered as null. source is null when
// the result was not registered.
Json raster_calc_answer(const std::string& file_id, const std::optional<std::string>& source, std::uint64_t cells,
                        std::uint64_t nodata_cells, std::optional<double> min, std::optional<double> max) {
    return Json{{"file", file_id},
                {"source", source ? Json(*source) : Json(nullptr)},
                {"cells", cells},
                {"nodata_cells", nodata_cells},
                {"min", number_or_null(min)},
                {"max", number_or_null(max)}};
}

// inputs and grids run in parallel by index, and grids must not be empty. Each grid is compared
// with the first, not with its neighbour, so small differences cannot add up along the list. A
// single input always passes.
Result<void> check_grids_match(const std::vector<CalcInput>& inputs, const std::vector<GridPtr>& grids) {
    const Grid& first = *grids.front();
    for (std::size_t i = 1; i < grids.size() && i < inputs.size(); ++i) {
        const Grid& g = *grids[i];
        if (g.width != first.width || g.height != first.height) {
            return invalid("the inputs must have the same size: " + inputs[0].name + " is " +
                           std::to_string(first.width) + " x " + std::to_string(first.height) + " cells but " +
                           inputs[i].name + " is " + std::to_string(g.width) + " x " + std::to_string(g.height));
        }
        // Edges may differ by rounding, up to 1e-9: 10.0000000005 matches 10, 10.00000001 does
        // not. The comparison is negated so that NaN counts as far apart.
        auto far = [](double a, double b) { return !(std::fabs(a - b) <= 1e-9); };
        if (far(g.west, first.west) || far(g.south, first.south) || far(g.east, first.east) ||
            far(g.north, first.north)) {
            return invalid("the inputs must cover the same area, but " + inputs[0].name + " and " + inputs[i].name +
                           " do not");
        }
    }
    return {};
}

Result<std::string> register_raster_source(const Context& ctx, const std::string& name, const std::string& file_id,
                                           const std::string& format, const std::array<double, 4>& bbox,
                                           const Json& meta) {
    Json body = {{"name", name},
                 {"kind", "raster"},
                 {"file", file_id},
                 {"format", format},
                 {"bbox", Json::array({bbox[0], bbox[1], bbox[2], bbox[3]})},
                 {"status", "ready"},
                 {"meta", meta}};
    // Created through as_system rather than as ctx. The permission to add sources is therefore the
    // caller's to check, as run_raster_calc does before it starts.
    auto doc = create_doc(as_system(ctx), "sources", std::move(body));
    if (!doc) return doc.error();
    return doc->id;
}

// Applies the formula to the same cell of each input, writes the result as a grid file and
// registers that file if asked. The grids must have passed check_grids_match, because size and box
// are taken from the first one alone and one index serves them all.
Result<Json> raster_calc_grids(const JobContext& job, const Context& ctx, const std::vector<CalcInput>& inputs,
                               const std::vector<GridPtr>& grids, const std::string& formula, const std::string& name,
                               bool register_source) {
    auto parsed = parse_formula(formula, inputs);
    if (!parsed) return parsed.error();
    std::vector<InputValues> values;
    values.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto band = select_grid_band(*grids[i], inputs[i].band);
        if (!band) return band.error();
        // The span copies nothing, so the band it points at has to stay alive until the loop below
        // is done.
        values.push_back(InputValues{inputs[i].name, std::span<const double>(**band)});
    }
    const Grid& first = *grids.front();
    const std::uint64_t cells = first.width * first.height;
    std::vector<double> result;
    result.reserve(static_cast<std::size_t>(cells));
    FormulaContext fctx;
    std::uint64_t valid = 0;
    std::optional<double> lo, hi;
    for (std::uint64_t i = 0; i < cells; ++i) {
        // Reported at the first cell and then once per 100,000: a grid of 250,000 cells reports 0,
        // 0.4 and 0.8. Reporting on each cell would cost far more than the calculation, and a
        // report that fails ends it.
        if (i % 100'000 == 0) {
            auto progress = set_job_progress(job, static_cast<double>(i) / static_cast<double>(cells),
                                             "Calculating the new grid");
            if (!progress) return progress.error();
        }
        auto v = eval_formula_grid(*parsed, fctx, values, static_cast<std::size_t>(i));
        if (!v) return v.error();
        result.push_back(*v);
        // NaN marks a cell without a value. It is stored like the rest to keep the positions right
        // but left out of valid, min and max; cells - valid later gives the number of such cells.
        if (!std::isnan(*v)) {
            ++valid;
            lo = lo ? std::min(*lo, *v) : *v;
            hi = hi ? std::max(*hi, *v) : *v;
        }
    }
    values.clear();
    // The text goes to the file store in pieces as it is written: a whole grid's text would be a second copy
    // of the result, several times its size. The cells are checked before the file is begun.
    auto pieces = [&](const std::function<Result<void>(std::string_view)>& sink) {
        return write_ascii_grid_pieces(first.width, first.height, first.west, first.south, first.east, first.north,
                                       result, -9999, sink);
    };
    // Being refused here leaves no half-written file to discard.
    if (auto square = check_ascii_grid_cells(first.width, first.height, first.west, first.south, first.east,
                                             first.north);
        !square) {
        return square.error();
    }
    auto writer = begin_file_write(ctx);
    if (!writer) return writer.error();
    if (auto written = pieces([&](std::string_view piece) { return write_file_chunk(*writer, piece); }); !written) {
        // A failed piece leaves an unfinished file, so the writer is given up before the error is
        // returned.
        discard_file_write(std::move(*writer));
        return written.error();
    }
    // The swap gives the memory back at once, which clear() would not do; a million cells take 8
    // MB. After this, pieces must not be called again, since it reads result.
    std::vector<double>().swap(result);
    auto stored = finish_file_write(std::move(*writer), grid_file_name(name), "text/plain", "raster_calc");
    if (!stored) return stored.error();
    std::optional<std::string> source;
    // Comes after the file is stored, because the source document refers to the file by its id.
    if (register_source) {
        Json meta = {{"width", first.width}, {"height", first.height}, {"expression", formula}};
        auto id = register_raster_source(ctx, name, stored->id, "grid",
                                         {first.west, first.south, first.east, first.north}, meta);
        if (!id) return id.error();
        source = *id;
    }
    return raster_calc_answer(stored->id, source, cells, cells - valid, lo, hi);
}

// Runs the calculation for the job's owner. Texts, number of inputs, permission and the match
// between the inputs are settled first, since the price follows from the common cell count. The
// work then goes to the picture side or the grid side, and an error from either is refunded.
Result<Json> run_raster_calc(JobContext& job) {
    const Json empty = Json::object();
    const Json& payload = job.job.data.contains("payload") && job.job.data["payload"].is_object()
                              ? job.job.data["payload"]
                              : empty;
    auto text_of = [&](const char* key) -> std::string {
        auto it = payload.find(key);
        if (it == payload.end() || !it->is_string()) return "";
        const std::string& s = it->get_ref<const std::string&>();
        // Text that is not valid UTF-8 is passed on untrimmed, so that the checks below can refuse
        // it. A missing member or one of another type becomes the empty text.
        return valid_utf8(s) ? std::string(trim_white(s)) : s;
    };
    std::string formula = text_of("expression");
    if (!valid_utf8(formula) || code_point_length(formula) > kMaxFormulaChars) {
        return invalid("the formula is too long (max 500 characters)");
    }
    auto inputs_it = payload.find("inputs");
    if (inputs_it == payload.end() || !inputs_it->is_object() || inputs_it->empty()) {
        return invalid("add at least one input, for example {\"NIR\": \"<file id>\"}");
    }
    // Thousands of names may point at one file; each input costs a read and a slot in every cell.
    if (inputs_it->size() > kMaxCalcInputs) return invalid("a calculation takes at most 100 inputs");
    auto inputs = parse_calc_inputs(*inputs_it);
    if (!inputs) return inputs.error();
    std::string name = text_of("output_name");
    if (name.empty()) name = "result";
    if (!valid_utf8(name) || code_point_length(name) > 100) {
        return invalid("the output name is too long (max 100 characters)");
    }
    // The name becomes a file name, so separators are replaced: "a/b" turns into "a-b". Going byte
    // by byte cannot damage UTF-8, where the bytes of longer characters are all 0x80 or above, and
    // the length checked above does not change.
    for (char& c : name) {
        if (c == '/' || c == '\\') c = '-';
    }
    auto reg_it = payload.find("register_source");
    // Registering is the default, and only a real false turns it off. A missing member, null, 0 or
    // the text "false" still registers the result.
    bool register_source = !(reg_it != payload.end() && reg_it->is_boolean() && !reg_it->get<bool>());
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    const Context& ctx = *owner;
    // Asked only when a source will be made, so an owner without this permission can still
    // calculate a file.
    if (register_source) {
        if (auto ok = require_permission(ctx, "sources:write"); !ok) return ok.error();
    }
    auto pictures = open_calc_pictures(ctx, *inputs);
    if (!pictures) return pictures.error();
    std::vector<GridPtr> grids;
    std::uint64_t cells = 0;
    // Either the inputs were opened as pictures or they are read as grids. Both branches have to
    // set cells, because the charge is worked out from it.
    if (*pictures) {
        auto counted = check_same_grid(*inputs, **pictures);
        if (!counted) return counted.error();
        cells = *counted;
    } else {
        auto read = read_calc_grids(ctx, *inputs);
        if (!read) return read.error();
        grids = std::move(*read);
        if (auto ok = check_grids_match(*inputs, grids); !ok) return ok.error();
        cells = grids.front()->width * grids.front()->height;
    }
    // Priced per million cells of one input, however many inputs there are: 2,000 by 1,500 cells
    // are 3.0 units.
    auto charged = charge_credits(ctx, "geo.raster_calc", static_cast<double>(cells) / 1e6, "Raster calculation",
                                  job.job.id);
    if (!charged) return charged.error();
    Result<Json> answer = *pictures
                              ? raster_calc_pictures(job, ctx, *inputs, **pictures, formula, name, register_source)
                              : raster_calc_grids(job, ctx, *inputs, grids, formula, name, register_source);
    if (!answer) {
        // A refund that fails is only printed; the job still ends with the error of the
        // calculation itself.
        auto refunded = refund_credits(ctx, *charged, "Raster calculation did not finish", job.job.id);
        if (!refunded) std::cerr << "could not refund a raster calculation: " << refunded.error().message << "\n";
    }
    return answer;
}

}  // namespace vuo
