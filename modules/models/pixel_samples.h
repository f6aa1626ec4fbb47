#pragma once
// Training samples of a picture pixel classifier drawn from shapes labelled over the picture: the classes,
// a seeded sample of the pixels under each class's shapes, their model inputs, and the learning and test
// split, by whole shapes where a class has several.
#include <array>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/models/algo.h"
#include "modules/models/pixel_model.h"
#include "modules/models/seeded_random.h"

namespace vuo {

inline constexpr std::size_t kMinLabelledPixels = 10;

struct PixelPosition {
    std::uint32_t column = 0, row = 0;
    bool operator==(const PixelPosition&) const = default;
};

struct SampleClass {
    std::string name;
    std::vector<PixelPosition> pixels;        // the reservoir, never longer than samples_per_class
    std::vector<std::uint32_t> shape_numbers;  // the shape that claimed each of `pixels`
    std::uint64_t shapes = 0;
    std::uint64_t shapes_outside = 0;
    std::uint64_t labelled_pixels = 0;
};

struct PixelSamples {
    FeatureSpec spec;
    std::vector<SampleClass> classes;  // ascending byte order of the names
    std::vector<std::string> class_names;
    std::uint64_t ignored_features = 0;
    std::size_t inputs = 0;            // values per row
    std::vector<double> rows;          // row r at r * inputs, so big draws are one allocation
    std::vector<std::uint8_t> labels;
    std::vector<std::uint32_t> row_shapes;
    std::vector<std::uint64_t> used, no_data;
    std::vector<std::uint32_t> train, test;  // row numbers, ascending
    Json settings;
    std::uint64_t seed = 0;
    std::string split;  // "shapes", "pixels" or "mixed"

    std::size_t row_count() const { return labels.size(); }
    std::span<const double> row(std::size_t r) const { return {rows.data() + r * inputs, inputs}; }
};

// Pixels claimed so far, one bit each in 64 x 64 tiles made the first time one of their pixels is claimed:
// a shape over a whole scene costs an eighth of a byte per pixel.
class ClaimedPixels {
public:
    explicit ClaimedPixels(std::uint32_t width) : tiles_across_((std::uint64_t{width} + 63) / 64) {}
    // True when the pixel was not claimed before (it is now).
    bool claim(std::uint32_t column, std::uint32_t row);
    std::size_t tile_count() const { return tiles_.size(); }

private:
    using Tile = std::array<std::uint64_t, 64>;
    std::uint64_t tiles_across_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Tile>> tiles_;
    std::uint64_t last_number_ = ~std::uint64_t{0};
    Tile* last_tile_ = nullptr;
};

// The state of one walk over the shapes.
struct PixelDraw {
    PixelDraw(std::uint32_t width, std::uint64_t samples_per_class, FitProgress progress)
        : claimed(width), samples_per_class(samples_per_class), progress(std::move(progress)) {}
    ClaimedPixels claimed;
    std::uint64_t samples_per_class;
    FitProgress progress;
    std::vector<SampleClass> classes;
    std::vector<SeededRandom> samplers;  // one per class
    std::uint64_t offered = 0;          // pixels offered by all shapes, for the walk's progress calls
};

// A feature's data is a test area when its `properties` hold `role` "area".
bool is_test_area(const Json& data);
// The class text of a feature's data: the class property, else its `label`; none when it has neither.
std::optional<std::string> shape_class(const Json& data, std::string_view class_field);

// Offers one pixel of the current shape (its class and shape number) to the draw; `shape_offered` counts
// the shape's offers. The only error is the progress function's.
Status add_sample_pixel(PixelDraw& draw, std::size_t class_index, std::uint32_t shape_number, std::uint32_t column,
                        std::uint32_t row, std::uint64_t& shape_offered);

// `shapes` are the feature data objects ({"geometry", "label", "properties"}) in the labelled source's order.
Result<PixelSamples> draw_pixel_samples(const PicturePtr& picture, std::span<const Json> shapes, const Json& settings,
                                        std::uint64_t seed, const FitProgress& progress);

// The pixels whose centres lie inside the rings (pixel coordinates) by the even-odd rule: for each row
// from the top, each pair of crossings gives the columns [first, end). Rows go down with a list of the
// edges that cross them, so a shape costs about its rows times its active edges. Stops at the first error.
using PixelRun = std::function<Status(std::uint32_t row, std::uint32_t first, std::uint32_t end)>;
Status fill_polygon_runs(const std::vector<std::vector<std::pair<double, double>>>& rings, std::uint32_t width,
                         std::uint32_t height, const PixelRun& run);

}  // namespace vuo
