/*
 * Paints a window of a picture with class numbers, strip by strip, and tallies the result on the
 * way. The function made by class_strip_writer runs write_class_strips, which hands write_strips a
 * callback that reads the needed bands for a range of rows, classifies those rows and fills the
 * strip's bytes. Rows are shared out among threads that write to separate slices and separate
 * count entries, so no lock is used. The totals in the shared ClassifyState are added up after the
 * threads are joined, on the thread that runs the callback.
 */
#include "modules/models/pixel_infer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "kernel/jobs/job_context.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/geotiff_write_strips.h"
#include "modules/models/pixel_forest.h"

namespace vuo {

unsigned classify_threads(unsigned threads) {
    if (threads > 0) return threads;
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

Result<std::vector<std::vector<double>>> read_strip_bands(const PicturePtr& picture, const PixelInputPlan& plan,
                                                          std::uint32_t first, std::uint32_t end,
                                                          const PixelWindow& window) {
    // The stride of what sample_window gives: its rows span the whole picture, so a value sits at
    // row × full + column.
    const std::uint32_t full = picture->levels[0].width;
    const std::size_t rows = end - first;
    std::vector<std::vector<double>> bands;
    bands.reserve(plan.needed.size());
    for (std::size_t band : plan.needed) {
        auto read = sample_window(picture, static_cast<std::uint32_t>(band), first, end);
        if (!read) return read.error();
        // A window as wide as the picture needs no cutting, so the list is moved along without a
        // copy.
        if (window.column == 0 && window.width == full) {
            bands.push_back(std::move(*read));
            continue;
        }
        // Only the window's columns are kept, so the full-width read is dropped before the next band.
        std::vector<double> cut(rows * window.width);
        // With full 1000, window column 200 and width 50, row 2 is copied from 2200…2249 to
        // 100…149.
        for (std::size_t r = 0; r < rows; ++r)
            std::copy_n(read->begin() + static_cast<std::ptrdiff_t>(r * full + window.column), window.width,
                        cut.begin() + static_cast<std::ptrdiff_t>(r * window.width));
        bands.push_back(std::move(cut));
    }
    return bands;
}

// Leaves `out` untouched for a pixel without data, so it depends on the caller's zeros to mean no
// data. The class counts and `nodata` of a row add up to `width`.
RowCounts classify_row(const std::vector<std::vector<double>>& bands, const PixelInputPlan& plan,
                       const PixelModel& model, std::uint32_t width, std::uint32_t row, std::span<std::uint8_t> out,
                       RowScratch& scratch) {
    RowCounts counts;
    counts.classes.assign(model.classes.size(), 0);
    const std::size_t n = bands.size();
    scratch.values.resize(n);
    // Widened before the multiplication, so the offset cannot wrap at 32 bits in a large strip.
    const std::size_t at = std::size_t(row) * width;
    for (std::uint32_t c = 0; c < width; ++c) {
        bool missing = false;
        for (std::size_t j = 0; j < n; ++j) {
            double v = bands[j][at + c];
            scratch.values[j] = v;
            missing = missing || std::isnan(v);
        }
        // One missing band is enough to drop the pixel, and its inputs are then not worked out at
        // all.
        if (!missing) {
            pixel_inputs(plan, scratch.values, scratch.inputs);
            // An infinite band or an index that overflowed cannot be classified honestly either.
            for (double v : scratch.inputs) missing = missing || !std::isfinite(v);
        }
        if (missing) {
            ++counts.nodata;
            continue;
        }
        std::uint32_t k = predict_pixel_class(model, scratch.inputs, scratch.votes);
        // Guards the count index below: a class number the model has no name for is counted as no
        // data.
        if (k >= counts.classes.size()) {
            ++counts.nodata;
            continue;
        }
        // Shifted by one because 0 is taken: class 0 is written as 1. The byte holds k + 1 only
        // for models of at most 255 classes.
        out[c] = static_cast<std::uint8_t>(k + 1);
        ++counts.classes[k];
    }
    return counts;
}

Result<std::vector<RowCounts>> classify_strip(const std::vector<std::vector<double>>& bands,
                                              const PixelInputPlan& plan, const PixelModel& model,
                                              std::uint32_t width, std::span<std::uint8_t> values, unsigned threads) {
    const std::uint32_t rows = width ? static_cast<std::uint32_t>(values.size() / width) : 0;
    std::vector<RowCounts> counts(rows);
    if (rows == 0) return counts;
    const std::uint32_t wanted = std::clamp<std::uint32_t>(classify_threads(threads), 1, rows);
    // Both divisions round up. For 10 rows and 4 threads, per_thread is 3 and pieces is 4, taking
    // 3, 3, 3 and 1 rows; for 9 rows and 8 threads, 2 rows each need just 5 pieces.
    const std::uint32_t per_thread = std::max<std::uint32_t>(1, (rows + wanted - 1) / wanted);
    const std::uint32_t pieces = (rows + per_thread - 1) / per_thread;
    // Chars rather than vector<bool>, whose packed bits could not be set from several threads
    // without a data race.
    std::vector<char> failed(pieces, 0);
    auto work = [&](std::uint32_t piece) {
        // An exception leaving a thread's function would end the process, so it is turned into a
        // flag that is read after the join.
        try {
            RowScratch scratch;
            const std::uint32_t first = piece * per_thread;
            const std::uint32_t end = std::min(rows, first + per_thread);
            for (std::uint32_t r = first; r < end; ++r)
                counts[r] = classify_row(bands, plan, model, width, r, values.subspan(std::size_t(r) * width, width),
                                         scratch);
        } catch (...) {
            failed[piece] = 1;
        }
    };
    if (pieces == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        pool.reserve(pieces);
        try {
            for (std::uint32_t p = 0; p < pieces; ++p) pool.emplace_back(work, p);
        } catch (...) {
            // A thread the system would not start: its rows were never classified.
            for (std::uint32_t p = static_cast<std::uint32_t>(pool.size()); p < pieces; ++p) failed[p] = 1;
        }
        // Needed after a failed start too: destroying a thread that is still joinable ends the
        // process, and the counts may be read only when their writers are done.
        for (auto& t : pool) t.join();
    }
    if (std::find(failed.begin(), failed.end(), 1) != failed.end())
        return internal_error("a classifying thread stopped");
    return counts;
}

// For the values 0 0 2 2 2 1 the runs are columns 2 to 5 of class 2 and 5 to 6 of class 1, the end
// column being left out.
bool collect_class_runs(std::vector<ClassRun>& runs, std::uint32_t row, std::span<const std::uint8_t> values) {
    const std::uint32_t n = static_cast<std::uint32_t>(values.size());
    for (std::uint32_t c = 0; c < n;) {
        std::uint8_t v = values[c];
        std::uint32_t end = c + 1;
        while (end < n && values[end] == v) ++end;
        if (v != 0) {
            if (runs.size() >= kMaxClassRuns) return false;
            runs.push_back(ClassRun{row, c, end, v});
        }
        c = end;
    }
    return true;
}

Result<AnonymousFile> write_class_strips(const Georef& georef, std::uint32_t rows_per_strip, ClassifyState& state,
                                         unsigned threads) {
    const PixelInputPlan plan = pixel_input_plan(state.model.spec);
    const PixelWindow window = state.window;
    // A double, so that first / height below is a fraction and not a whole-number division.
    const double height = window.height;
    ClassifiedWindow& counts = state.counts;
    StripFunction<std::uint8_t> strip = [&](std::uint32_t first, std::uint32_t end,
                                            std::vector<std::uint8_t>& samples) -> Status {
        if (auto s = set_job_progress(state.job, first / height, "Classifying the picture"); !s) return s.error();
        auto bands = read_strip_bands(state.picture, plan, window.row + first, window.row + end, window);
        if (!bands) return bands.error();
        // classify_row needs zeros here, as it skips the pixels without data.
        samples.assign(std::size_t(end - first) * window.width, 0);
        auto rows = classify_strip(*bands, plan, state.model, window.width, samples, threads);
        if (!rows) return rows.error();
        for (std::uint32_t r = 0; r < end - first; ++r) {
            const RowCounts& row = (*rows)[r];
            const std::uint32_t picture_row = window.row + first + r;
            counts.nodata_pixels += row.nodata;
            counts.pixel_count += window.width;
            // The area is asked once per row and multiplied by that row's counts, so pixels of
            // different rows may differ in size.
            const double area = pixel_area_km2(*state.picture, picture_row);
            for (std::size_t k = 0; k < row.classes.size() && k < counts.class_pixels.size(); ++k) {
                counts.class_pixels[k] += row.classes[k];
                counts.class_areas[k] += double(row.classes[k]) * area;
            }
            if (state.outline && !counts.too_many_pieces) {
                std::span<const std::uint8_t> values(samples.data() + std::size_t(r) * window.width, window.width);
                // Runs carry rows counted from the top of the window, unlike picture_row, which
                // counts from the top of the picture.
                if (!collect_class_runs(counts.outline_pieces, first + r, values)) counts.too_many_pieces = true;
            }
        }
        return {};
    };
    return write_strips<std::uint8_t>(georef, 0, rows_per_strip, strip);
}

// `threads` is captured by value because the returned function outlives this call.
ClassStripWriter class_strip_writer(unsigned threads) {
    return [threads](const Georef& georef, std::uint32_t rows_per_strip, ClassifyState& state) {
        return write_class_strips(georef, rows_per_strip, state, threads);
    };
}

}  // namespace vuo
