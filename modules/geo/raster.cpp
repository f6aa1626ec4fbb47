// The raster calculator's runner and its grid side. Every check that needs no calculation comes before the
// charge, so refusals cost nothing; a calculation that does not finish is refunded.
#include "modules/geo/raster.h"

#include <cmath>
#include <iostream>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/job_context.h"
#include "kernel/text.h"
#include "modules/geo/formula.h"
#include "modules/geo/raster_tiff.h"

namespace vuo {

namespace {

bool ends_with_lower(const std::string& name, std::string_view tail) {
    std::string lower = ascii_lower(name);
    return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
}

std::string grid_file_name(const std::string& name) { return ends_with_lower(name, ".asc") ? name : name + ".asc"; }

Json number_or_null(std::optional<double> v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

}  // namespace

Json raster_calc_answer(const std::string& file_id, const std::optional<std::string>& source, std::uint64_t cells,
                        std::uint64_t nodata_cells, std::optional<double> min, std::optional<double> max) {
    return Json{{"file", file_id},
                {"source", source ? Json(*source) : Json(nullptr)},
                {"cells", cells},
                {"nodata_cells", nodata_cells},
                {"min", number_or_null(min)},
                {"max", number_or_null(max)}};
}

Result<void> check_grids_match(const std::vector<CalcInput>& inputs, const std::vector<GridPtr>& grids) {
    const Grid& first = *grids.front();
    for (std::size_t i = 1; i < grids.size() && i < inputs.size(); ++i) {
        const Grid& g = *grids[i];
        if (g.width != first.width || g.height != first.height) {
            return invalid("the inputs must have the same size: " + inputs[0].name + " is " +
                           std::to_string(first.width) + " x " + std::to_string(first.height) + " cells but " +
                           inputs[i].name + " is " + std::to_string(g.width) + " x " + std::to_string(g.height));
        }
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
    auto doc = create_doc(as_system(ctx), "sources", std::move(body));
    if (!doc) return doc.error();
    return doc->id;
}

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
        if (i % 100'000 == 0) {
            auto progress = set_job_progress(job, static_cast<double>(i) / static_cast<double>(cells),
                                             "Calculating the new grid");
            if (!progress) return progress.error();
        }
        auto v = eval_formula_grid(*parsed, fctx, values, static_cast<std::size_t>(i));
        if (!v) return v.error();
        result.push_back(*v);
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
    if (auto square = check_ascii_grid_cells(first.width, first.height, first.west, first.south, first.east,
                                             first.north);
        !square) {
        return square.error();
    }
    auto writer = begin_file_write(ctx);
    if (!writer) return writer.error();
    if (auto written = pieces([&](std::string_view piece) { return write_file_chunk(*writer, piece); }); !written) {
        discard_file_write(std::move(*writer));
        return written.error();
    }
    std::vector<double>().swap(result);
    auto stored = finish_file_write(std::move(*writer), grid_file_name(name), "text/plain", "raster_calc");
    if (!stored) return stored.error();
    std::optional<std::string> source;
    if (register_source) {
        Json meta = {{"width", first.width}, {"height", first.height}, {"expression", formula}};
        auto id = register_raster_source(ctx, name, stored->id, "grid",
                                         {first.west, first.south, first.east, first.north}, meta);
        if (!id) return id.error();
        source = *id;
    }
    return raster_calc_answer(stored->id, source, cells, cells - valid, lo, hi);
}

Result<Json> run_raster_calc(JobContext& job) {
    const Json empty = Json::object();
    const Json& payload = job.job.data.contains("payload") && job.job.data["payload"].is_object()
                              ? job.job.data["payload"]
                              : empty;
    auto text_of = [&](const char* key) -> std::string {
        auto it = payload.find(key);
        if (it == payload.end() || !it->is_string()) return "";
        const std::string& s = it->get_ref<const std::string&>();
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
    for (char& c : name) {
        if (c == '/' || c == '\\') c = '-';
    }
    auto reg_it = payload.find("register_source");
    bool register_source = !(reg_it != payload.end() && reg_it->is_boolean() && !reg_it->get<bool>());
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    const Context& ctx = *owner;
    if (register_source) {
        if (auto ok = require_permission(ctx, "sources:write"); !ok) return ok.error();
    }
    auto pictures = open_calc_pictures(ctx, *inputs);
    if (!pictures) return pictures.error();
    std::vector<GridPtr> grids;
    std::uint64_t cells = 0;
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
    auto charged = charge_credits(ctx, "geo.raster_calc", static_cast<double>(cells) / 1e6, "Raster calculation",
                                  job.job.id);
    if (!charged) return charged.error();
    Result<Json> answer = *pictures
                              ? raster_calc_pictures(job, ctx, *inputs, **pictures, formula, name, register_source)
                              : raster_calc_grids(job, ctx, *inputs, grids, formula, name, register_source);
    if (!answer) {
        auto refunded = refund_credits(ctx, *charged, "Raster calculation did not finish", job.job.id);
        if (!refunded) std::cerr << "could not refund a raster calculation: " << refunded.error().message << "\n";
    }
    return answer;
}

}  // namespace vuo
