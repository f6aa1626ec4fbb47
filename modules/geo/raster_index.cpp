/*
 * Works out the normalised difference of two bands over a whole picture, strip by strip, and saves
 * it as a one-band picture. An index text becomes two band positions through index_formula and
 * resolve_band_role; write_index_picture then has index_strip_values fill the samples of each
 * strip and one summary shared by all strips. run_raster_index puts the checks first, then the
 * charge, then the work, with a refund if the work fails. For a change job, read_change_choice
 * settles on a band or an index and read_choice_rows delivers the values to compare.
 */
#include "modules/geo/raster_index.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernel/jobs/job_context.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/geotiff_write_strips.h"
#include "modules/geo/picture.h"
#include "modules/geo/raster_bands.h"
#include "modules/geo/raster_change.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// Only the role is lower-cased; keys are compared as written, so "nir" finds {"nir": 4} but not
// {"NIR": 4}. A negative number counts as no answer, while 0 is handed on for the caller's range
// check to refuse.
std::optional<std::uint64_t> band_number_named(std::string_view role, const Json& band_names) {
    if (!band_names.is_object()) return std::nullopt;
    auto it = band_names.find(unicode_lower(role));
    if (it == band_names.end()) return std::nullopt;
    // Tested before the signed case because is_number_integer is true for unsigned numbers too,
    // and reading those as int64 would spoil values above its maximum.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
        return std::nullopt;
    }
    // 4.0 is written as a fraction: only whole JSON numbers name a band.
    return std::nullopt;
}

}  // namespace

// A role that parses as a number is used directly and band_names is not consulted. Users count
// bands from 1 and the code from 0, so "4" gives 3.
Result<std::size_t> resolve_band_role(std::string_view role, const Json& band_names, std::size_t band_count,
                                      std::string_view label) {
    role = trim_white(role);
    auto number = parse_uint64_text(role);
    if (!number) number = band_number_named(role, band_names);
    if (!number) {
        std::string r(role);
        return invalid("the index " + std::string(label) + " needs a band called \"" + r +
                       "\". Say which band it is, for example band_names {\"" + r + "\": 3}");
    }
    // Ruling out 0 here also keeps the subtraction below from wrapping round to a huge position.
    if (*number < 1 || *number > band_count)
        return invalid("the index " + std::string(label) + " uses band " + std::to_string(*number) +
                       ", but the picture has " + std::to_string(band_count) + " band" +
                       (band_count == 1 ? "" : "s"));
    return static_cast<std::size_t>(*number - 1);
}

// In the nd(...) form, first and second are views into f.label, so the label must stay unchanged
// until both roles are resolved. The first role that fails decides the error.
Result<IndexFormula> index_formula(std::string_view text, const Json& band_names, std::size_t band_count) {
    IndexFormula f;
    f.label = unicode_lower(trim_white(text));
    std::string_view first, second;
    std::string_view label = f.label;
    if (label == "ndvi") {
        first = "nir", second = "red";
    } else if (label == "ndwi") {
        first = "green", second = "nir";
    } else if (label.size() > 3 && label.substr(0, 3) == "nd(" && label.back() == ')' &&
               label.substr(3, label.size() - 4).find(',') != std::string_view::npos) {
        // Drops "nd(" and the closing bracket: "nd(nir,red)" has 11 characters, so the 7 from
        // position 3 are "nir,red", split at the comma. Only the first comma splits: "nd(a,b,c)"
        // has the second role "b,c".
        auto inner = label.substr(3, label.size() - 4);
        auto comma = inner.find(',');
        first = trim_white(inner.substr(0, comma));
        second = trim_white(inner.substr(comma + 1));
    } else {
        return invalid("the index \"" + std::string(text) +
                       "\" is not known. Use ndvi, ndwi, or nd(first,second) such as nd(nir,red) for "
                       "(first - second) / (first + second)");
    }
    auto a = resolve_band_role(first, band_names, band_count, f.label);
    if (!a) return a.error();
    auto b = resolve_band_role(second, band_names, band_count, f.label);
    if (!b) return b.error();
    f.first = *a;
    f.second = *b;
    return f;
}

// For 0.5 and 0.1 the result is 0.4 / 0.6, about 0.667. It stays within -1 to 1 while neither
// value is negative; 3 and -1 give 4 / 2 = 2. Two zeros have no ratio and count as no data.
double normalised_difference(double first, double second) {
    if (std::isnan(first) || std::isnan(second)) return std::numeric_limits<double>::quiet_NaN();
    double sum = first + second;
    if (sum == 0) return std::numeric_limits<double>::quiet_NaN();
    return (first - second) / sum;
}

// Returns as soon as an index is read, so a `band` text beside it is not even parsed and cannot
// cause an error.
Result<ChangeChoice> read_change_choice(const Picture& picture, const Json& payload) {
    ChangeChoice choice;
    if (auto index = payload_text(payload, "index")) {
        const Json none;
        auto names = payload.is_object() ? payload.find("band_names") : payload.end();
        auto f = index_formula(*index, names != payload.end() ? *names : none, picture.bands);
        if (!f) return f.error();
        choice.index = std::move(*f);
        return choice;
    }
    auto band_text = payload_text(payload, "band");
    auto band = parse_band_ref(picture, band_text ? std::optional<std::string_view>(*band_text) : std::nullopt);
    if (!band) return band.error();
    choice.band = *band;
    return choice;
}

// The index is written over the first band's buffer, which is then moved out, so no third buffer
// is needed. Values stay doubles with NaN for no data; the stored no-data number must not appear
// here, or a subtraction would treat it as a measurement.
Result<std::vector<double>> read_choice_rows(const ChangeChoice& choice, const PicturePtr& picture,
                                             std::uint32_t first, std::uint32_t end) {
    if (!choice.index) return sample_window(picture, choice.band, first, end);
    auto a = sample_window(picture, static_cast<std::uint32_t>(choice.index->first), first, end);
    if (!a) return a.error();
    auto b = sample_window(picture, static_cast<std::uint32_t>(choice.index->second), first, end);
    if (!b) return b.error();
    const std::size_t n = std::min(a->size(), b->size());
    a->resize(n);
    for (std::size_t i = 0; i < n; ++i) (*a)[i] = normalised_difference((*a)[i], (*b)[i]);
    return std::move(*a);
}

// The summary gets the full double and the samples get the float to be stored, so min, max and
// mean are not rounded to float. A NaN is counted as a no-data cell and written as kResultNodata.
Status index_strip_values(const PicturePtr& picture, const IndexFormula& formula, std::uint32_t first,
                          std::uint32_t end, ValueSummary& summary, std::vector<float>& samples) {
    auto a = sample_window(picture, static_cast<std::uint32_t>(formula.first), first, end);
    if (!a) return a.error();
    auto b = sample_window(picture, static_cast<std::uint32_t>(formula.second), first, end);
    if (!b) return b.error();
    const std::size_t n = std::min(a->size(), b->size());
    samples.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = normalised_difference((*a)[i], (*b)[i]);
        summary.add(v);
        samples.push_back(stored_cell_value(v));
    }
    return {};
}

// The summary is filled as a side effect of writing: it is complete only once write_strips has
// returned a file, and a strip computed twice would be counted twice.
Result<AnonymousFile> write_index_picture(const JobContext& job, const Georef& georef, std::uint32_t rows_per_strip,
                                          const PicturePtr& picture, const IndexFormula& formula,
                                          ValueSummary& summary) {
    // Held as a double so that first / height is a fraction: row 500 of 2000 reports 0.25, where
    // whole-number division would give 0.
    const double height = picture->levels[0].height;
    StripFunction<float> strip = [&](std::uint32_t first, std::uint32_t end, std::vector<float>& samples) -> Status {
        if (auto s = set_job_progress(job, first / height, "Calculating the index"); !s) return s.error();
        return index_strip_values(picture, formula, first, end, summary, samples);
    };
    return write_strips<float>(georef, kResultNodata, rows_per_strip, strip);
}

namespace {

std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Steps after the charge; any failure here is refunded by the caller.
Result<Json> write_and_store_index(JobContext& job, const Context& ctx, const ResolvedPicture& input,
                                   const IndexFormula& formula, const std::string& name, bool register_source) {
    const Picture& pic = *input.picture;
    ValueSummary summary;
    auto written = write_index_picture(job, copy_georef(pic), rows_per_chunk(pic, 1'000'000), input.picture, formula,
                                       summary);
    if (!written) return written.error();
    // The file is stored before the source is registered, because the registration needs the
    // file's id.
    auto file = store_picture_file(ctx, name, "raster_index", std::move(*written), Json::object());
    if (!file) return file.error();
    // Stays null when no source is wanted, so the result has a "source" entry either way.
    Json source = nullptr;
    if (register_source) {
        Json meta = picture_meta(pic, "f32", -9999.0);
        meta["index"] = formula.label;
        meta["picture"] = input.source_id ? *input.source_id : input.file_id;
        auto id = register_picture_source(ctx, name, *file, pic.bounds, std::move(meta));
        if (!id) return id.error();
        source = *id;
    }
    Json result = summary_to_json(summary);
    result["file"] = *file;
    result["source"] = source;
    // Widened before multiplying: 50,000 by 100,000 cells is 5 billion, more than 32 bits can
    // hold.
    result["cells"] = std::uint64_t(pic.levels[0].width) * pic.levels[0].height;
    return result;
}

}  // namespace

// The picture, formula, permission and output name are all settled before the charge, so a request
// refused for one of them costs nothing. A new check belongs above the charge as well; a new step
// that can fail afterwards belongs in write_and_store_index, where its error leads to the refund.
Result<Json> run_raster_index(JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    const Context& ctx = *owner;
    const Json& payload = job_payload(job);
    auto input = resolve_picture(ctx, payload_text(payload, "picture").value_or(""));
    if (!input) return input.error();
    const Json none;
    auto names = payload.find("band_names");
    // The default is applied here too, so a payload with a missing or blank index still runs as
    // ndvi.
    auto formula = index_formula(payload_text(payload, "index").value_or("ndvi"),
                                 names != payload.end() ? *names : none, input->picture->bands);
    if (!formula) return formula.error();
    const bool register_source = register_source_on(payload);
    if (auto allowed = check_register_permission(ctx, register_source); !allowed) return allowed.error();
    auto name = raster_output_name(payload, ascii_upper(formula->label) + " of " + input->name);
    if (!name) return name.error();
    const PictureLevel& full = input->picture->levels[0];
    auto price = charge_raster_work(job, ctx, std::uint64_t(full.width) * full.height);
    if (!price) return price.error();
    auto result = write_and_store_index(job, ctx, *input, *formula, *name, register_source);
    // Covers a cancel as well: the failed progress call ends the strip with an error, which
    // arrives here like any other.
    if (!result) refund_raster_work(job, ctx, *price);
    return result;
}

namespace {

// The defaults offered here have to agree with the runner's own: "ndvi" in run_raster_index and
// true in register_source_on.
JobKind index_kind() {
    JobKind kind = job_kind_permission(new_job_kind("raster.index", "Spectral index of a picture", run_raster_index),
                                       "geo:write");
    kind.help =
        "Works out NDVI, NDWI or your own normalised difference of two bands, and saves it as a one-band GeoTIFF "
        "with the same map position.";
    kind.args = {
        required(field_help(text_field("picture"), "The picture: the id of a GeoTIFF file or of a raster source")),
        with_default(field_help(text_field("index"), "ndvi, ndwi, or nd(first,second) such as nd(nir,red)"), "ndvi"),
        field_help(json_field("band_names"),
                   "Which band is which, e.g. {\"red\": 3, \"green\": 2, \"blue\": 1, \"nir\": 4}"),
        field_help(text_field("output_name"), "Name of the result"),
        with_default(field_help(bool_field("register_source"), "Also add the result to your data sources"), true),
    };
    return kind;
}

// The band default is the text "1", counted from 1 as users do, while ChangeChoice holds the same
// band as 0. The threshold has no default because leaving it out has a meaning of its own: no
// polygons.
JobKind change_kind() {
    JobKind kind = job_kind_permission(new_job_kind("raster.change", "Change between two pictures", run_raster_change),
                                       "geo:write");
    kind.help =
        "Subtracts one band or index of an earlier picture from a later one and saves the difference as a GeoTIFF, "
        "with polygons where it rose or fell by more than a threshold.";
    kind.args = {
        required(field_help(text_field("before"), "The earlier picture: a GeoTIFF file id or a raster source id")),
        required(field_help(text_field("after"), "The later picture")),
        with_default(field_help(text_field("band"), "Which band to compare (a number). Ignored when an index is given"),
                     "1"),
        field_help(text_field("index"), "Compare an index instead of a band: ndvi, ndwi or nd(first,second)"),
        field_help(json_field("band_names"), "Which band is which for an index, e.g. {\"red\": 3, \"nir\": 4}"),
        field_help(float_field("threshold"),
                   "Make polygons where the change is at least this big, up or down. No polygons when empty"),
        field_help(float_field("min_area_km2"), "Leave out polygons smaller than this"),
        field_help(text_field("output_name"), "Name of the result"),
        with_default(field_help(bool_field("register_source"),
                                "Also add the difference and the polygons to your data sources"),
                     true),
    };
    return kind;
}

}  // namespace

// Registers the change job as well as the index job, so "raster.change" depends on this call too.
void register_raster_index(Registry& reg) {
    add_job_kind(reg, index_kind());
    add_job_kind(reg, change_kind());
}

}  // namespace vuo
