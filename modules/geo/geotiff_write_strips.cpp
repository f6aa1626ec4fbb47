/*
 * Writes computed one-band pictures to an anonymous temporary GeoTIFF, strip by strip from the
 * top. The general writer plans the file size, starts the file and its tags, then asks a callback
 * for each strip, feeding the same samples to the optional pyramid and to the file; the reduced
 * levels follow once the full image is finished. The raster calculator is one such callback: it
 * reads the matching rows of its inputs, evaluates the formula and narrows the results to float
 * while counting them.
 */
#include "modules/geo/geotiff_write_strips.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "kernel/jobs/job_context.h"
#include "modules/geo/geotiff_pyramid.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/raster_tiff.h"

namespace vuo {

template <class T>
Result<AnonymousFile> write_strips(const Georef& georef, T nodata, std::uint32_t rows_per_strip,
                                   const StripFunction<T>& strip, const StripWriteOptions& options) {
    const std::uint32_t width = georef.width, height = georef.height;
    if (width == 0 || height == 0) return internal_error("a new picture needs at least one row and one column");
    // Floating-point samples can be averaged into smaller levels; class numbers cannot, as the
    // mean of classes 1 and 3 would be the unrelated class 2.
    constexpr bool kAverage = std::is_floating_point_v<T>;
    std::string text;
    if constexpr (std::is_same_v<T, float>) text = nodata_text(nodata);
    else text = nodata_text(static_cast<double>(nodata));
    // Relies on the zero-size check above: std::clamp needs its lower bound not to exceed its
    // upper one.
    const std::uint32_t R = std::clamp<std::uint32_t>(rows_per_strip, 1, height);

    std::optional<PyramidWriter<T>> pyramid;
    // The size has to be estimated before anything is written, because classic TIFF and BigTIFF
    // differ from the header on.
    std::uint64_t planned = 16 + tiff_planned_image_bytes(width, height, 1, sample_type_of<T>(), R);
    // A 2048 × 2048 picture gets no reduced levels, while a 2049 × 10 one does.
    if (std::max(width, height) >= 2049) {
        auto p = pyramid_writer_new<T>(width, height, 1, false, kAverage, static_cast<double>(nodata));
        if (!p) return p.error();
        pyramid.emplace(std::move(*p));
        auto sizes = pyramid_level_sizes(width, height);
        // The first size is the full picture, which is already in the plan.
        sizes.erase(sizes.begin());
        planned += planned_levels_bytes(sizes, 1, sample_type_of<T>());
    }

    auto file = AnonymousFile::open();
    if (!file) return file.error();
    auto writer = TiffWriter::start(*file, planned, options.classic_limit);
    if (!writer) return writer.error();
    if (auto s = writer->begin_image(sample_type_of<T>(), width, height); !s) return s.error();
    if (auto s = writer->set_rows_per_strip(R); !s) return s.error();
    if (auto s = write_geo_tags(*writer, georef); !s) return s.error();
    if (auto s = writer->set_ascii(42113, text); !s) return s.error();

    std::vector<T> samples;
    // With 1000 rows and 256 per strip the strips start at 0, 256, 512 and 768, and the last holds
    // 232 rows.
    for (std::uint32_t first = 0; first < height; first += R) {
        std::uint32_t end = std::min<std::uint32_t>(first + R, height);
        samples.clear();
        if (auto s = strip(first, end, samples); !s) return s.error();
        // A strip of the wrong length would shift every later row, so it is refused before it
        // reaches the pyramid or the file. Widening to size_t first avoids a 32-bit product.
        if (samples.size() != std::size_t(width) * (end - first))
            return internal_error("a strip of a new picture came with the wrong number of samples");
        if (pyramid)
            if (auto s = push_rows_in_chunks(*pyramid, samples.data(), samples.size()); !s) return s.error();
        if (auto s = writer->write_strip(samples.data(), samples.size() * sizeof(T)); !s) return s.error();
        // Leaves before first += R, which could wrap for heights near the 32-bit limit and restart
        // the loop.
        if (end == height) break;
    }
    // The full image must be closed before the levels are appended as images of their own.
    if (auto s = writer->finish_image(); !s) return s.error();
    if (pyramid) {
        auto levels = finish_pyramid(std::move(*pyramid));
        if (!levels) return levels.error();
        if (auto s = write_reduced_levels<T>(*writer, 1, std::move(*levels)); !s) return s.error();
    }
    if (auto s = file->rewind(); !s) return s.error();
    return std::move(*file);
}

// The template's body is in this source file, so other sources can link only to the sample types
// instantiated here.
template Result<AnonymousFile> write_strips<float>(const Georef&, float, std::uint32_t, const StripFunction<float>&,
                                                   const StripWriteOptions&);
template Result<AnonymousFile> write_strips<std::uint8_t>(const Georef&, std::uint8_t, std::uint32_t,
                                                          const StripFunction<std::uint8_t>&,
                                                          const StripWriteOptions&);

// pictures[i] is read with bands[i], so bands needs at least as many entries as pictures. The
// first failed read discards the strips gathered so far.
Result<std::vector<std::vector<double>>> collect_strip_inputs(const std::vector<PicturePtr>& pictures,
                                                              const std::vector<std::uint32_t>& bands,
                                                              std::uint32_t first, std::uint32_t end) {
    std::vector<std::vector<double>> strips;
    strips.reserve(pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        auto rows = sample_window(pictures[i], bands[i], first, end);
        if (!rows) return rows.error();
        strips.push_back(std::move(*rows));
    }
    return strips;
}

// Needs at least one picture; the first one's height serves as the total for progress. The
// callback holds references to the arguments and to stats, which is sound because write_strips
// finishes with it before returning. After a failure stats keeps the counts of the strips already
// done.
Result<AnonymousFile> write_calc_picture(const JobContext& job, const Georef& georef, std::uint32_t rows_per_strip,
                                         const std::vector<PicturePtr>& pictures,
                                         const std::vector<std::uint32_t>& bands,
                                         const std::vector<CalcInput>& inputs, const Formula& formula,
                                         CalcStats& stats) {
    const double height = pictures.front()->levels[0].height;
    StripFunction<float> strip = [&](std::uint32_t first, std::uint32_t end, std::vector<float>& samples) -> Status {
        // height is a double, so this is a true fraction: row 500 of 1000 reports 0.5. An error
        // from here stops the picture before the strip's inputs are read.
        if (auto s = set_job_progress(job, first / height, "Calculating the new picture"); !s) return s.error();
        auto read = collect_strip_inputs(pictures, bands, first, end);
        if (!read) return read.error();
        auto values = calc_strip(formula, inputs, *read);
        if (!values) return values.error();
        // Swapping with an empty vector really frees the input rows, which clear() would not,
        // before the output samples take their memory.
        std::vector<std::vector<double>>().swap(*read);
        samples.reserve(values->size());
        for (double v : *values) {
            if (std::isnan(v)) {
                ++stats.nodata;
                // Must equal the nodata value handed to write_strips below, or these cells would
                // read as data.
                samples.push_back(-9999.0f);
                continue;
            }
            ++stats.valid;
            if (!stats.min || v < *stats.min) stats.min = v;
            if (!stats.max || v > *stats.max) stats.max = v;
            // Beyond the range of f32 this is an infinity (the cast itself would be undefined); the figures keep
            // the full value. The bound is where rounding to nearest leaves the largest float.
            constexpr double kPastFloat = 3.4028235677973366e38;
            samples.push_back(std::fabs(v) >= kPastFloat ? std::copysign(HUGE_VALF, static_cast<float>(v > 0 ? 1 : -1))
                                                          : static_cast<float>(v));
        }
        return {};
    };
    return write_strips<float>(georef, -9999.0f, rows_per_strip, strip);
}

}  // namespace vuo
