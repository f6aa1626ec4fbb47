#pragma once
// Tables of overlapping class clouds for the forest tests, and a picture model around a grown forest.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "modules/models/pixel_forest.h"
#include "modules/models/seeded_random.h"

namespace vuo::testing {

struct PixelForestTable {
    std::vector<std::vector<double>> rows;
    std::vector<std::uint8_t> labels;
    std::vector<std::span<const double>> views() const { return {rows.begin(), rows.end()}; }
};

// Overlapping clouds of K classes over F inputs.
inline PixelForestTable pixel_forest_clouds(std::size_t n, std::size_t inputs, std::size_t classes,
                                            std::uint64_t seed) {
    SeededRandom rng(seed);
    PixelForestTable t;
    for (std::size_t i = 0; i < n; ++i) {
        auto k = static_cast<std::uint8_t>(rng.below(classes));
        std::vector<double> row;
        for (std::size_t f = 0; f < inputs; ++f) row.push_back(k * (f + 1.0) + 3 * rng.unit());
        t.rows.push_back(std::move(row));
        t.labels.push_back(k);
    }
    return t;
}

inline PixelModel pixel_forest_model(Forest forest) {
    PixelModel m;
    m.algorithm = "random_forest";
    for (std::uint64_t k = 0; k < forest.classes; ++k) m.classes.push_back("c" + std::to_string(k));
    m.spec.band_count = forest.inputs;
    for (std::uint64_t b = 1; b <= forest.inputs; ++b) m.spec.bands.push_back(b);
    m.forest = std::move(forest);
    return m;
}

}  // namespace vuo::testing
