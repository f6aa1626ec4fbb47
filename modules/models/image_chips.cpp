/*
 * Lays a grid of overlapping square chips over part of a picture, turns each chip's pixels into
 * scaled f32 inputs, and brings the model's answers back to picture terms. prepare_chip_reader
 * comes first: it fixes the bands, scaling and lookup tables that cut_chip then applies chip by
 * chip. Each band passes block by block through scale_any into scale_block, and all bands share
 * one validity mask. Boxes are then shifted and filtered by their centres, class scores are summed
 * and later averaged, and chip_central_part picks the pixels a segmentation chip writes.
 */
#include "modules/models/image_chips.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kernel/features/geometry_text.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/raster_bands.h"

namespace vuo {

namespace {

// Start positions along one axis, the last pulled back so that its chip ends exactly at the
// extent. With start 0, extent 900, size 400 and step 300 the result is 0, 300, 500 rather than
// 600. An extent no longer than the size gives the single position `start`, and that chip may run
// past the end. The step must be at least 1, or the loop would not advance.
std::vector<std::uint32_t> axis_offsets(std::uint32_t start, std::uint32_t extent, std::uint64_t size,
                                        std::uint64_t step) {
    std::vector<std::uint32_t> out;
    std::uint64_t o = 0;
    out.push_back(start);
    while (o + size < extent) {
        // The loop condition already guarantees extent > size, so this unsigned subtraction cannot
        // wrap.
        o = std::min<std::uint64_t>(o + step, extent - size);
        out.push_back(static_cast<std::uint32_t>(start + o));
    }
    return out;
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// A pixel as the f32 the chip keeps, or NaN when it is missing: NaN, an infinity, the nodata value, or a
// 64-bit value no f32 can hold.
struct PixelRule {
    bool has_nodata = false;
    double nodata = 0;
    // Float pixels are compared with the nodata value rounded to f32: a nodata of 0.1 as a double
    // equals no f32 pixel.
    float nodata32 = 0;
};

template <class T>
float keep_pixel(T raw, const PixelRule& rule) {
    if constexpr (std::is_same_v<T, float>) {
        if (!std::isfinite(raw)) return kNan;
        if (rule.has_nodata && raw == rule.nodata32) return kNan;
        return raw;
    } else {
        const double v = static_cast<double>(raw);
        if (!std::isfinite(v)) return kNan;
        if (rule.has_nodata && v == rule.nodata) return kNan;
        // Checked before the cast, because converting a double beyond the f32 range is undefined
        // behaviour.
        if (std::fabs(v) > std::numeric_limits<float>::max()) return kNan;
        return static_cast<float>(v);
    }
}

// The model input of one pixel of one band: false when it is missing, or when its scaled value would be an
// infinite input.
bool scaled_pixel(float pixel, const BandScaling& s, float& out) {
    if (std::isnan(pixel)) return false;
    // Worked in double, then narrowed: pixel 150 with low 100, span 200, mean 0.5 and std 0.25
    // gives 0.25, then an input of −1.
    double v = (static_cast<double>(pixel) - s.low) / s.span;
    if (s.clamp) v = std::clamp(v, 0.0, 1.0);
    // Written as a negated <= so that NaN fails too, such as 0 / 0 when the span is 0 and the
    // pixel equals `low`.
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) return false;
    out = (static_cast<float>(v) - s.mean) / s.std;
    return true;
}

// 8- and 16-bit samples have few values: each one's input is worked out once per band, NaN where missing.
template <class T>
constexpr bool kTabled = sizeof(T) <= 2 && std::is_integral_v<T>;

// The index is the sample's bit pattern read as unsigned, so the i8 value −1 sits at 255.
// scale_block must index the same way. The table has 256 or 65536 entries.
template <class T>
std::vector<float> band_table(const PixelRule& rule, const BandScaling& s) {
    std::vector<float> table(std::size_t(1) << (8 * sizeof(T)));
    for (std::size_t i = 0; i < table.size(); ++i) {
        using U = std::make_unsigned_t<T>;
        const T raw = static_cast<T>(static_cast<U>(i));
        float v = 0;
        table[i] = scaled_pixel(keep_pixel(raw, rule), s, v) ? v : kNan;
    }
    return table;
}

// Wider types get an empty table, which tells scale_block to work out each pixel directly.
std::vector<float> table_for(SampleType type, const PixelRule& rule, const BandScaling& s) {
    switch (type) {
        case SampleType::u8: return band_table<std::uint8_t>(rule, s);
        case SampleType::i8: return band_table<std::int8_t>(rule, s);
        case SampleType::u16: return band_table<std::uint16_t>(rule, s);
        case SampleType::i16: return band_table<std::int16_t>(rule, s);
        default: return {};
    }
}

PixelRule pixel_rule(const Picture& pic) {
    PixelRule rule;
    if (pic.nodata) {
        rule.has_nodata = true;
        rule.nodata = *pic.nodata;
        // A nodata value outside the f32 range becomes NaN, which compares equal to nothing, so it
        // matches no float pixel.
        rule.nodata32 = std::fabs(*pic.nodata) <= std::numeric_limits<float>::max() ? static_cast<float>(*pic.nodata)
                                                                                   : kNan;
    }
    return rule;
}

// Where one block meets one chip, and the band of the block that is read.
struct BlockPart {
    std::uint32_t ox, oy;          // the block's top-left pixel
    std::uint32_t c0, c1, r0, r1;  // picture columns c0 … c1 − 1, rows r0 … r1 − 1
    std::size_t stride, band;      // samples per pixel in the block, and the band's place among them
    std::uint32_t x, y, size;      // the chip's top-left pixel and side
};

// One band of the part, straight into the chip's inputs; a missing pixel keeps its 0 and clears `valid`.
template <class T>
void scale_block(const Block& b, const BlockPart& at, const PixelRule& rule, const BandScaling& s,
                 const std::vector<float>& table, float* band_out, std::uint8_t* valid) {
    const std::size_t count = b.bytes.size() / sizeof(T);
    const unsigned char* bytes = b.bytes.data();
    const std::size_t n = at.c1 - at.c0;
    for (std::uint32_t r = at.r0; r < at.r1; ++r) {
        const std::size_t offset = std::size_t(r - at.y) * at.size + (at.c0 - at.x);
        float* out = band_out + offset;
        std::uint8_t* ok = valid + offset;
        // Position in samples, not bytes, of this row's first pixel in the wanted band. Rows are
        // spaced by the block's own width, and the stride steps over the other interleaved bands.
        const std::size_t first = (std::size_t(r - at.oy) * b.width + (at.c0 - at.ox)) * at.stride + at.band;
        // A short block (damaged file) leaves the rest of the row missing.
        std::size_t inside = 0;
        // Rounded up, since the last pixel needs just its own sample and not a full stride: with
        // 10 samples, first 1 and stride 3, samples 1, 4 and 7 exist, and (10 − 1 + 2) / 3 = 3.
        if (first < count) inside = std::min<std::size_t>(n, (count - first + at.stride - 1) / at.stride);
        const unsigned char* from = bytes + first * sizeof(T);
        for (std::size_t i = 0; i < inside; ++i, from += at.stride * sizeof(T)) {
            T raw;
            // Copied rather than read through a cast pointer, as the byte buffer need not be
            // aligned for T.
            std::memcpy(&raw, from, sizeof(T));
            float v;
            if constexpr (kTabled<T>) {
                if (!table.empty()) {
                    v = table[static_cast<std::make_unsigned_t<T>>(raw)];
                    if (std::isnan(v)) {
                        ok[i] = 0;
                        continue;
                    }
                    out[i] = v;
                    continue;
                }
            }
            if (!scaled_pixel(keep_pixel(raw, rule), s, v)) {
                // Flags are cleared here and not set back to 1, so a pixel missing in one band
                // stays invalid whatever the other bands hold.
                ok[i] = 0;
                continue;
            }
            out[i] = v;
        }
        std::fill(ok + inside, ok + n, std::uint8_t(0));
    }
}

// Picks the sample type from the block itself, so the bytes are stepped through at the width the
// block declares.
void scale_any(const Block& b, const BlockPart& at, const PixelRule& rule, const BandScaling& s,
               const std::vector<float>& table, float* band_out, std::uint8_t* valid) {
    switch (b.type) {
        case SampleType::u8: return scale_block<std::uint8_t>(b, at, rule, s, table, band_out, valid);
        case SampleType::i8: return scale_block<std::int8_t>(b, at, rule, s, table, band_out, valid);
        case SampleType::u16: return scale_block<std::uint16_t>(b, at, rule, s, table, band_out, valid);
        case SampleType::i16: return scale_block<std::int16_t>(b, at, rule, s, table, band_out, valid);
        case SampleType::u32: return scale_block<std::uint32_t>(b, at, rule, s, table, band_out, valid);
        case SampleType::i32: return scale_block<std::int32_t>(b, at, rule, s, table, band_out, valid);
        case SampleType::f32: return scale_block<float>(b, at, rule, s, table, band_out, valid);
        case SampleType::f64: return scale_block<double>(b, at, rule, s, table, band_out, valid);
    }
}

Error one_answer_error() { return invalid("A classification model must give one answer: a score for each class."); }

}  // namespace

// Turns the overlap share into a whole-pixel step: size 512 with overlap 0.25 gives step 384 and
// margin 64. An overlap of 1 or more, or NaN, falls back to step 1; a negative one is held at
// `size`, so neighbouring chips leave no gap. Positions start at `column` and `row`, while width
// and height are the extents of the covered area.
ChipGrid plan_chips(std::uint32_t column, std::uint32_t row, std::uint32_t width, std::uint32_t height,
                    std::uint32_t size, double overlap) {
    double s = static_cast<double>(size) * (1.0 - overlap);
    if (!(s >= 0)) s = 0;
    // Bounds the value before the cast to an integer, which would be undefined for an infinity.
    s = std::min(s, 4294967295.0);
    std::uint64_t step = static_cast<std::uint64_t>(s);
    if (step == 0) step = 1;
    if (step > size) step = size;
    ChipGrid grid;
    grid.size = size;
    grid.width = width;
    grid.height = height;
    grid.margin = static_cast<std::uint32_t>((size - step) / 2);
    grid.columns = axis_offsets(column, width, size, step);
    grid.rows = axis_offsets(row, height, size, step);
    return grid;
}

// Automatic scaling clamps to 0 … 1 because the stretch comes from a sample, and pixels outside it
// can lie beyond its ends. A band without an entry in `mean` or `std` keeps the defaults 0 and 1,
// which leave its value unchanged.
std::vector<BandScaling> band_scalings(const std::vector<std::pair<double, double>>& low_span,
                                       const PictureModelSettings& settings) {
    std::vector<BandScaling> out;
    out.reserve(low_span.size());
    for (std::size_t i = 0; i < low_span.size(); ++i) {
        BandScaling s;
        s.low = low_span[i].first;
        s.span = low_span[i].second;
        s.clamp = settings.scale.automatic;
        if (settings.mean && i < settings.mean->size()) s.mean = (*settings.mean)[i];
        if (settings.std && i < settings.std->size()) s.std = (*settings.std)[i];
        out.push_back(s);
    }
    return out;
}

// The steps depend on each other: bands are resolved first, the stretch needs them, the scaling
// needs the stretch, and the tables need the scaling. The picture pointer is dereferenced at once,
// so it must not be null.
Result<ChipReader> prepare_chip_reader(const PicturePtr& picture, const PictureModelSettings& settings) {
    ChipReader chips;
    std::vector<std::uint32_t> read;
    for (std::uint64_t number : settings.bands) {
        auto band = model_band_ref(*picture, number);
        if (!band) return band.error();
        chips.bands.push_back(*band);
        read.push_back(*band);
    }
    // With a fixed divisor each band starts at 0 and spans the divisor: a divisor of 255 turns
    // pixel 51 into 0.2. Automatic scaling replaces these pairs.
    std::vector<std::pair<double, double>> low_span(read.size(), {0.0, settings.scale.divisor});
    if (settings.scale.automatic) {
        auto sample = sample_grid(picture, read);
        if (!sample) return sample.error();
        low_span = band_stretch(*sample);
    }
    chips.scaling = band_scalings(low_span, settings);
    const PixelRule rule = pixel_rule(*picture);
    for (const BandScaling& s : chips.scaling) chips.tables.push_back(table_for(picture->sample_type, rule, s));
    chips.reader = new_block_reader(picture, 0);
    chips.picture = picture;
    chips.chip_size = settings.input_size;
    return chips;
}

// Copies the finished scaling and tables, so the picture is not sampled again and both readers
// give the same inputs.
ChipReader another_chip_reader(const ChipReader& reader) {
    ChipReader copy;
    copy.reader = new_block_reader(reader.picture, 0);
    copy.bands = reader.bands;
    copy.scaling = reader.scaling;
    copy.picture = reader.picture;
    copy.chip_size = reader.chip_size;
    copy.tables = reader.tables;
    return copy;
}

// Starts from zeros and a mask of the pixels inside the picture, then lets each band fill its own
// plane of `values` and clear mask entries. A block that cannot be read fails the whole chip.
Result<Chip> cut_chip(ChipReader& reader, std::uint32_t x, std::uint32_t y) {
    const Picture& pic = *reader.picture;
    const PictureLevel& L = pic.levels[0];
    const std::uint32_t size = static_cast<std::uint32_t>(reader.chip_size);
    const std::size_t area = std::size_t(size) * size;
    // The comparison comes first because L.width − x is unsigned and would wrap for a chip that
    // starts past the edge.
    const std::uint32_t cols = x < L.width ? std::min<std::uint32_t>(size, L.width - x) : 0;
    const std::uint32_t rows = y < L.height ? std::min<std::uint32_t>(size, L.height - y) : 0;
    Chip chip;
    chip.values.assign(reader.bands.size() * area, 0.0f);
    chip.valid.assign(area, 0);
    for (std::uint32_t r = 0; r < rows; ++r) std::fill_n(chip.valid.begin() + std::size_t(r) * size, cols, 1);
    // With no columns or rows, x + cols − 1 below could wrap and name blocks that do not exist.
    if (cols == 0 || rows == 0) return chip;
    const PixelRule rule = pixel_rule(pic);
    static const std::vector<float> kNoTable;
    // First and last block touched, both included: x 300 with 512 columns and 256-pixel blocks
    // spans 300 / 256 = 1 to 811 / 256 = 3.
    const std::uint32_t bx0 = x / L.block_width, bx1 = (x + cols - 1) / L.block_width;
    const std::uint32_t by0 = y / L.block_height, by1 = (y + rows - 1) / L.block_height;
    for (std::size_t j = 0; j < reader.bands.size(); ++j) {
        const std::uint64_t band = reader.bands[j];
        const std::uint64_t plane = pic.planar ? band : 0;
        const std::vector<float>& table = j < reader.tables.size() ? reader.tables[j] : kNoTable;
        for (std::uint32_t by = by0; by <= by1; ++by)
            for (std::uint32_t bx = bx0; bx <= bx1; ++bx) {
                // Planar pictures number all blocks of one band before the next band's. With 4
                // blocks across, 3 down, band 2, by 1 and bx 2, the index is (2 × 3 + 1) × 4 + 2 =
                // 30. Interleaved pictures use plane 0 for every band, so later bands ask for the
                // same blocks again.
                const std::uint64_t index = (plane * L.blocks_down + by) * L.blocks_across + bx;
                // Tested in 64 bits, since the narrowing below would silently wrap to a different
                // block.
                if (index > 0xFFFFFFFFull) return internal_error("a block outside the picture was asked for");
                auto block = read_block(reader.reader, static_cast<std::uint32_t>(index));
                if (!block) {
                    forget_blocks(reader.reader);
                    return block.error();
                }
                BlockPart at;
                at.ox = bx * L.block_width;
                at.oy = by * L.block_height;
                at.c0 = std::max(x, at.ox);
                // The ends are added in 64 bits because a position near the 32-bit limit plus a
                // block width could wrap.
                at.c1 = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(std::uint64_t(x) + cols, std::uint64_t(at.ox) + L.block_width));
                at.r0 = std::max(y, at.oy);
                at.r1 = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(std::uint64_t(y) + rows, std::uint64_t(at.oy) + L.block_height));
                // A planar block holds one band, so its samples are adjacent; an interleaved one
                // holds every band of each pixel.
                at.stride = pic.planar ? 1 : pic.bands;
                at.band = pic.planar ? 0 : band;
                at.x = x;
                at.y = y;
                at.size = size;
                // A table made for another sample type (a block that disagrees with its picture) is not used.
                const bool fits = !table.empty() && (*block)->type == pic.sample_type;
                scale_any(**block, at, rule, reader.scaling[j], fits ? table : kNoTable,
                          chip.values.data() + j * area, chip.valid.data());
            }
    }
    forget_blocks(reader.reader);
    return chip;
}

// Appends to `kept`, so one list can gather the boxes of many chips. The chip at x 384 moves a box
// from 100 … 140 to 484 … 524, whose centre is 504. The window's right and bottom edges are
// excluded, and a NaN centre fails the comparisons and drops the box. Kept boxes are not clipped
// to the window.
void keep_boxes_in_window(std::vector<Detection>& kept, const std::vector<Detection>& chip_boxes, std::uint32_t x,
                          std::uint32_t y, const PixelWindow& window) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float wx = static_cast<float>(window.column), wy = static_cast<float>(window.row);
    const float wx_end = wx + static_cast<float>(window.width), wy_end = wy + static_cast<float>(window.height);
    for (const Detection& d : chip_boxes) {
        Detection moved = d;
        moved.x1 = d.x1 + fx;
        moved.y1 = d.y1 + fy;
        moved.x2 = d.x2 + fx;
        moved.y2 = d.y2 + fy;
        const float cx = (moved.x1 + moved.x2) / 2, cy = (moved.y1 + moved.y2) / 2;
        if (wx <= cx && cx < wx_end && wy <= cy && cy < wy_end) kept.push_back(moved);
    }
}

std::vector<Json> boxes_to_features(const std::vector<Detection>& boxes, const Picture& picture,
                                    const PictureModelSettings& settings, const LabelCategoryTable& labels,
                                    const std::string& picture_name) {
    std::vector<Json> out;
    out.reserve(boxes.size());
    for (const Detection& d : boxes)
        if (auto feature = detection_feature(picture, d, settings, picture_name))
            out.push_back(add_category_properties(labels, std::move(*feature)));
    return out;
}

std::vector<NewFeature> boxes_to_records(const std::vector<Detection>& boxes, const Picture& picture,
                                         const PictureModelSettings& settings, const LabelCategoryTable& labels,
                                         const std::string& picture_name) {
    std::vector<NewFeature> out;
    out.reserve(boxes.size());
    for (const Detection& d : boxes) {
        auto ring = detection_ring(picture, d);
        if (!ring) continue;
        // The category step works on a feature object, so the properties are wrapped in one here
        // and moved out again below.
        Json feature = add_category_properties(labels, Json{{"properties", detection_properties(d, settings, picture_name)}});
        NewFeature record;
        record.label = class_name(settings, static_cast<std::size_t>(d.cls));
        record.properties = std::move(feature["properties"]);
        record.written_geometry = polygon_geometry({std::move(*ring)});
        out.push_back(std::move(record));
    }
    return out;
}

// Every check that can fail comes before the sums change, so a refused answer leaves `scores` as
// it was.
Status add_chip_scores(ClassScores& scores, const std::vector<ModelOutput>& outputs) {
    if (outputs.size() != 1) return one_answer_error();
    const std::vector<float>& v = outputs.front().values;
    bool numbers = v.size() >= 2;
    for (float f : v) numbers = numbers && std::isfinite(f);
    if (!numbers) return invalid("The model's answer is not a list of scores for at least two classes.");
    bool probabilities = true;
    float sum = 0;
    for (float f : v) {
        probabilities = probabilities && f >= 0 && f <= 1;
        sum += f;
    }
    // The sum may miss 1 by up to 0.01 to allow for rounding: 0.7, 0.2, 0.095 sums to 0.995 and is
    // taken as it is.
    probabilities = probabilities && std::fabs(sum - 1.0f) <= 0.01f;
    std::vector<double> p(v.size());
    if (probabilities) {
        for (std::size_t i = 0; i < v.size(); ++i) p[i] = v[i];
    } else {
        const float m = *std::max_element(v.begin(), v.end());
        double total = 0;
        // Subtracting the largest score keeps each exponential at or below 1, so large scores
        // cannot overflow, and makes the total at least 1. Scores 2 and 0 become 1 and 0.135, then
        // 0.881 and 0.119 after the division.
        for (std::size_t i = 0; i < v.size(); ++i) total += p[i] = std::exp(static_cast<double>(v[i] - m));
        for (double& q : p) q /= total;
    }
    if (scores.chips == 0 && scores.sums.empty()) scores.sums.assign(v.size(), 0.0);
    if (scores.sums.size() != v.size()) return invalid("The model gave a different number of scores on different chips.");
    for (std::size_t i = 0; i < p.size(); ++i) scores.sums[i] += p[i];
    ++scores.chips;
    return {};
}

// Divides by the chip count, so sums of 1.6 and 0.4 over two chips give 0.8 and 0.2. Without chips
// the divisor is 1, which avoids 0 / 0.
std::vector<std::pair<std::size_t, double>> rank_classes(const ClassScores& scores) {
    const double n = scores.chips ? static_cast<double>(scores.chips) : 1.0;
    std::vector<std::pair<std::size_t, double>> ranked;
    ranked.reserve(scores.sums.size());
    for (std::size_t i = 0; i < scores.sums.size(); ++i) ranked.push_back({i, scores.sums[i] / n});
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        // strong_order ranks even NaN consistently, which the sort needs from its comparison.
        return std::strong_order(a.second, b.second) == std::strong_ordering::greater;
    });
    if (ranked.size() > 5) ranked.resize(5);
    return ranked;
}

// Neighbours meet inside their overlap, and the outer chips reach the picture's edges. With size
// 512, margin 64 and width 1000 the columns 0, 384, 488 write 0 … 447, 448 … 831 and 552 … 999.
// The last chip was pulled back, so its part overlaps the one before; parts can overlap but leave
// no gap. Both indices must lie inside the grid.
ChipPart chip_central_part(const ChipGrid& grid, std::size_t c, std::size_t r) {
    const std::uint64_t x = grid.columns[c], y = grid.rows[r];
    ChipPart part;
    part.first_column = c == 0 ? 0 : static_cast<std::uint32_t>(x + grid.margin);
    part.end_column = c + 1 == grid.columns.size()
                          ? grid.width
                          : static_cast<std::uint32_t>(std::min<std::uint64_t>(grid.width, x + grid.size - grid.margin));
    part.first_row = r == 0 ? 0 : static_cast<std::uint32_t>(y + grid.margin);
    part.end_row = r + 1 == grid.rows.size()
                       ? grid.height
                       : static_cast<std::uint32_t>(std::min<std::uint64_t>(grid.height, y + grid.size - grid.margin));
    return part;
}

}  // namespace vuo
