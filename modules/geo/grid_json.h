#pragma once
// One pass over a JSON grid's text that builds no document tree: the top-level scalars and "bbox" are kept,
// every other key's value is skipped, and band elements go straight into lists of 64-bit floats.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vuo {

struct GridJsonScalar {
    enum Kind : std::uint8_t { absent, null, boolean, whole, decimal, word, list, object } kind = absent;
    double number = 0;  // for whole (written without fraction or exponent) and decimal
    std::string text;   // for text; a text too long to be a grid's word is kept empty with `long_text`
    bool long_text = false;
    bool is_number() const { return kind == whole || kind == decimal; }
};

struct GridJsonBand {
    bool is_list = false;
    std::uint64_t count = 0;      // elements of the list, nested lists and objects counting one each
    std::vector<double> values;   // the first elements up to the limit; NaN for anything but a number
};

struct GridJsonScan {
    enum Stop : std::uint8_t { none, not_json, too_many } stop = none;
    bool root_object = false;
    GridJsonScalar format, width, height, nodata, bbox_value;  // bbox_value: the kind when bbox is no list
    bool bbox_list = false;
    std::vector<GridJsonScalar> bbox;  // the first five elements
    std::uint64_t bbox_count = 0;
    std::vector<double> bbox_numbers;  // the first five elements that are numbers
    std::uint64_t bbox_number_count = 0;
    bool bands_object = false;
    GridJsonScalar bands_value;
    std::map<std::string, GridJsonBand> bands;  // in byte order of the names
};

struct GridJsonLimits {
    std::uint64_t band_values = 25'000'000;    // kept per band; the rest is only counted
    std::uint64_t total_values = 100'000'000;  // kept by all bands together
};

// With `keep_values` false the bands' lists are counted, not kept. Stops with too_many once the bands
// together would keep more than the total; lists or objects nested past 256 levels are not_json.
GridJsonScan scan_grid_json(std::string_view text, bool keep_values, const GridJsonLimits& limits = {});

}  // namespace vuo
