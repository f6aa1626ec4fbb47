#pragma once
// Spectral indices: the normalised difference of two bands, named by a word ("ndvi", "ndwi") or written out
// as nd(first,second), with band roles resolved through a `band_names` object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/files/anonymous_file.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_geotags.h"
#include "modules/geo/raster_job.h"

namespace vuo {

struct IndexFormula {
    std::string label;  // the text trimmed and lower-cased
    std::size_t first = 0, second = 0;  // band positions counted from 0
};

// `band_names` may be any JSON value (null when absent); the picture models pass their own band count.
Result<IndexFormula> index_formula(std::string_view text, const Json& band_names, std::size_t band_count);
Result<std::size_t> resolve_band_role(std::string_view role, const Json& band_names, std::size_t band_count,
                                      std::string_view label);
// NaN when either value is NaN or their sum is 0.
double normalised_difference(double first, double second);

// What one picture of a change job compares: a band, or an index when `index` is set.
struct ChangeChoice {
    std::uint32_t band = 0;  // counted from 0
    std::optional<IndexFormula> index;
};

// A non-empty `index` wins over `band`; no band text selects the first band.
Result<ChangeChoice> read_change_choice(const Picture& picture, const Json& payload);

// Rows first … end − 1 at the full width, row after row; NaN where a cell has no value.
Result<std::vector<double>> read_choice_rows(const ChangeChoice& choice, const PicturePtr& picture,
                                             std::uint32_t first, std::uint32_t end);

// The computing half of the index strip: the two bands of rows first … end − 1, their normalised difference
// counted into `summary` and appended to `samples` as stored floats.
Status index_strip_values(const PicturePtr& picture, const IndexFormula& formula, std::uint32_t first,
                          std::uint32_t end, ValueSummary& summary, std::vector<float>& samples);

// The index picture written strip by strip: progress "Calculating the index" per strip (where a cancel is
// seen), each cell the normalised difference of the two bands, counted into `summary` and stored as f32.
Result<AnonymousFile> write_index_picture(const JobContext& job, const Georef& georef, std::uint32_t rows_per_strip,
                                          const PicturePtr& picture, const IndexFormula& formula,
                                          ValueSummary& summary);

// The runner of "raster.index".
Result<Json> run_raster_index(JobContext& job);

}  // namespace vuo
