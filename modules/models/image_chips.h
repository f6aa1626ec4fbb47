#pragma once
// A picture cut into the overlapping square chips a picture model reads, and the chips' answers brought back
// to the picture: the grid, the reader that turns one chip's pixels into model inputs, boxes moved into
// picture pixels, summed class probabilities, and the central parts where segmentation chips are kept.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_window.h"
#include "modules/models/image_detect.h"
#include "modules/models/image_onnx.h"
#include "modules/models/image_params.h"
#include "modules/models/mapping.h"

namespace vuo {

struct ChipGrid {
    std::vector<std::uint32_t> columns;  // left edge of each chip column, in picture columns
    std::vector<std::uint32_t> rows;     // top edge of each chip row
    std::uint32_t size = 0, width = 0, height = 0;
    std::uint32_t margin = 0;  // (size − step) / 2: the border a chip's neighbours also cover
};

// Chip k is column k mod columns, row k div columns: row after row, left to right.
ChipGrid plan_chips(std::uint32_t column, std::uint32_t row, std::uint32_t width, std::uint32_t height,
                    std::uint32_t size, double overlap);

// value = ((pixel − low) / span, held in 0 … 1 when `clamp`, as f32 − mean) / std
struct BandScaling {
    double low = 0;
    double span = 1;
    bool clamp = false;
    float mean = 0;
    float std = 1;
};

// One low and span pair per band, in the order of the settings' `bands`.
std::vector<BandScaling> band_scalings(const std::vector<std::pair<double, double>>& low_span,
                                       const PictureModelSettings& settings);

struct ChipReader {
    BlockReader reader;                // the full-resolution level; its memo is the chip's block cache
    std::vector<std::uint64_t> bands;  // counted from 0, one per entry of `bands`
    std::vector<BandScaling> scaling;  // one per band, same order
    PicturePtr picture;
    std::uint64_t chip_size = 0;
    std::vector<std::vector<float>> tables;  // per band, for 8- and 16-bit pictures: each sample's input
};

// Checks every band of the settings against the picture and works out each band's scaling ("auto" from a
// sample of the picture).
Result<ChipReader> prepare_chip_reader(const PicturePtr& picture, const PictureModelSettings& settings);

struct Chip {
    std::vector<float> values;       // bands × size × size, channels first
    std::vector<std::uint8_t> valid;  // size × size: 1 where every band has a value inside the picture
};

// A reader of the same picture, bands and scaling with a block cache of its own, for another thread.
ChipReader another_chip_reader(const ChipReader& reader);

// The chip whose top-left pixel is (x, y); parts outside the picture are zeros and invalid. Blocks are
// decoded once for all bands and forgotten before it returns.
Result<Chip> cut_chip(ChipReader& reader, std::uint32_t x, std::uint32_t y);

// Moves one chip's boxes into picture pixels and appends those whose centre lies in the window.
void keep_boxes_in_window(std::vector<Detection>& kept, const std::vector<Detection>& chip_boxes, std::uint32_t x,
                          std::uint32_t y, const PixelWindow& window);

// One feature per box that can be placed on the map, with its category members.
std::vector<Json> boxes_to_features(const std::vector<Detection>& boxes, const Picture& picture,
                                    const PictureModelSettings& settings, const LabelCategoryTable& labels,
                                    const std::string& picture_name);

// The same features as boxes_to_features, as records for the store with each ring already written as text.
std::vector<NewFeature> boxes_to_records(const std::vector<Detection>& boxes, const Picture& picture,
                                         const PictureModelSettings& settings, const LabelCategoryTable& labels,
                                         const std::string& picture_name);

struct ClassScores {
    std::vector<double> sums;  // one per class; the first chip fixes the count
    std::uint64_t chips = 0;
};

// The one answer of one chip as probabilities (itself when it already is, else its softmax), added in.
Status add_chip_scores(ClassScores& scores, const std::vector<ModelOutput>& outputs);

// At most five (class, mean probability), best first; equal means keep the lower class first.
std::vector<std::pair<std::size_t, double>> rank_classes(const ClassScores& scores);

// Columns first … end − 1 and rows first … end − 1 of the picture that one segmentation chip writes.
struct ChipPart {
    std::uint32_t first_column = 0, end_column = 0, first_row = 0, end_row = 0;
};
// The chip of column index c and row index r of a grid over the whole picture.
ChipPart chip_central_part(const ChipGrid& grid, std::size_t c, std::size_t r);

}  // namespace vuo
