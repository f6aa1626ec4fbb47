#pragma once
// Zoomed-out copies of big single-level pictures: the "geo.overviews" job that builds one in the background,
// and the queueing of it by the map tiles command.
#include <cstdint>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/files/anonymous_file.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_read.h"

namespace vuo {


enum class OverviewMethod : std::uint8_t { average, nearest };
const char* overview_method_name(OverviewMethod method);

// Pictures whose longer side is at most this are shown well without a copy.
inline constexpr std::uint32_t kOverviewMinSide = 2048;
// Accumulators of one chunk of rows never take more than this.
inline constexpr std::uint64_t kOverviewAccumulatorBytes = 33'554'432;

struct BuiltOverview {
    AnonymousFile copy;  // the finished GeoTIFF, positioned at its start
    std::uint32_t width = 0, height = 0;
    std::uint64_t levels = 0;
    std::uint32_t factor = 2;
};

// One chunk of rows of the copy's first image: a sum and a count per cell (row, column, band).
struct OverviewAccumulators {
    std::vector<double> sums;
    std::vector<std::uint32_t> counts;
    std::uint64_t row_length = 0;  // bands × first-image width
};

Result<Json> run_overviews_job(JobContext& job);
Result<BuiltOverview> build_overview_copy(JobContext& job, const PicturePtr& picture, OverviewMethod method);
Status accumulate_overview_rows(BlockReader& reader, const Picture& picture, std::uint32_t first_row,
                                std::uint32_t end_row, std::uint32_t shift, OverviewMethod method,
                                OverviewAccumulators& acc);

// True when a "geo.overviews" job for this picture is queued or running after the call.
bool queue_overviews_job(const Context& ctx, const Document& file_doc, const std::string& method);

}  // namespace vuo
