#pragma once
// A trained pixel classifier painted over one window of a picture: strips of rows are read band by band,
// their rows classified on every processor, and written as a one-band 8-bit class GeoTIFF (0 no data, k + 1
// the k-th class) with its halved levels; the class counts, areas and the runs of equal class are kept on
// the way, for the class map and the outlines.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_chips.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/run_polygons.h"
#include "modules/models/pixel_model.h"

namespace vuo {

using WindowClassification = ClassifiedWindow;

// The runs kept for outlining; past it the class picture and the counts stay whole, only the runs stop.
inline constexpr std::size_t kMaxClassRuns = 2'000'000;

// The pixel counts of one classified row: one per class, and the pixels without data.
struct RowCounts {
    std::vector<std::uint64_t> classes;
    std::uint64_t nodata = 0;
};

// What one classifying thread reuses for all its pixels.
struct RowScratch {
    std::vector<double> values;  // one per needed band
    std::vector<double> inputs;
    std::vector<std::uint32_t> votes;
};

// threads 0: one per processor the system reports (1 when it cannot tell).
unsigned classify_threads(unsigned threads);

// One list per needed band holding the window's columns of picture rows first … end − 1, NaN for no data.
Result<std::vector<std::vector<double>>> read_strip_bands(const PicturePtr& picture, const PixelInputPlan& plan,
                                                          std::uint32_t first, std::uint32_t end,
                                                          const PixelWindow& window);

// Row `row` of the strip: fills `out` (its width bytes, all 0 on entry) and answers its counts.
RowCounts classify_row(const std::vector<std::vector<double>>& bands, const PixelInputPlan& plan,
                       const PixelModel& model, std::uint32_t width, std::uint32_t row, std::span<std::uint8_t> out,
                       RowScratch& scratch);

// The strip's rows split over at most `threads` threads (0: one per processor), each owning whole
// consecutive rows; `values` is width × rows bytes, all 0 on entry. The counts of every row, in row order, or
// the internal error "a classifying thread stopped".
Result<std::vector<RowCounts>> classify_strip(const std::vector<std::vector<double>>& bands,
                                              const PixelInputPlan& plan, const PixelModel& model,
                                              std::uint32_t width, std::span<std::uint8_t> values,
                                              unsigned threads = 0);

// Appends the row's runs of equal non-zero value; false, with the run not added, once kMaxClassRuns are kept.
bool collect_class_runs(std::vector<ClassRun>& runs, std::uint32_t row, std::span<const std::uint8_t> values);

// The class strip writer: progress "Classifying the picture" before each strip (where a cancel is seen),
// the strip's bands read, classified, counted and written.
Result<AnonymousFile> write_class_strips(const Georef& georef, std::uint32_t rows_per_strip, ClassifyState& state,
                                         unsigned threads = 0);
ClassStripWriter class_strip_writer(unsigned threads = 0);

}  // namespace vuo
