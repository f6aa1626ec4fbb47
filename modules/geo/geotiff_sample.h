#pragma once
// Looking at a picture's values without a full window read: chunk heights, previews, statistics samples,
// point values and full-size rows of one band. NaN means no value.
#include <cstdint>
#include <vector>

#include "kernel/error.h"
#include "modules/geo/geotiff.h"

namespace vuo {

std::uint32_t rows_per_chunk(const Picture& picture, std::uint64_t cells);

struct PicturePreview {
    std::vector<std::vector<double>> bands;  // one list per requested band, width × height, top row first
    std::uint32_t width = 0, height = 0;
};
Result<PicturePreview> sample_preview(const PicturePtr& picture, const std::vector<std::uint32_t>& bands,
                                      std::uint32_t largest);

Result<std::vector<std::vector<double>>> sample_grid(const PicturePtr& picture, const std::vector<std::uint32_t>& bands);

struct PointValue {
    bool outside = true;
    std::uint32_t row = 0, column = 0;
    double value = 0;  // as read: nodata is not replaced here
    bool valid = false;
};
Result<PointValue> picture_value_at(const PicturePtr& picture, double lon, double lat, std::uint32_t band);

// width × (end − first) values of one band, row-major; first < end ≤ height.
Result<std::vector<double>> sample_window(const PicturePtr& picture, std::uint32_t band, std::uint32_t first,
                                          std::uint32_t end);

// A sample after the NaN rules: NaN stays the one quiet NaN, nodata becomes NaN (f32 compared as f32).
double picture_clean_value(const Picture& picture, double value);

}  // namespace vuo
