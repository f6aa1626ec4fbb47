/*
 * Draws training rows for a picture classifier from labelled shapes and splits them into training
 * and test rows. draw_pixel_samples first fixes the classes in name order, then walks the shapes
 * and offers their pixels to add_sample_pixel, which gives a pixel to the first shape that claims
 * it and keeps a bounded random choice per class. The kept pixels are then read block by block,
 * those without data are dropped, and each class is split by itself. A PixelDraw carries the
 * claims, random generators and classes through the walk. Generators are seeded from `seed` and
 * the class's place, so the order of classes and shapes affects the result.
 */
#include "modules/models/pixel_samples.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "kernel/geom/geometry.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_window.h"

namespace vuo {
namespace {

// The walk over a labelled area reports (with no change of fraction) this often, so it can be stopped.
constexpr std::uint64_t kWalkProgressPixels = 4194304;
// While samples are read, progress is reported before sample 0, 2000, 4000 and so on, and an error
// returned from that call ends the reading.
constexpr std::size_t kReadProgressSamples = 2000;

using PixelRing = std::vector<std::pair<double, double>>;

// `low` and `high` are the smaller and larger of y0 and y1. Horizontal edges are never stored, so
// y1 - y0 is not zero when a crossing is computed.
struct Edge {
    double x0, y0, x1, y1;
    double low, high;
};

// A double within [0, limit] as an index; NaN gives 0.
std::uint32_t clamp_index(double v, std::uint32_t limit) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(limit)) return limit;
    return static_cast<std::uint32_t>(v);
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Offers each pixel whose centre lies in the polygon, or one pixel under its middle when there is
// none. `shape_offered` runs on over all parts of the shape, so the polygon needs its own count to
// decide on the fallback.
Status offer_polygon(PixelDraw& draw, const Picture& picture, const PolygonRings& polygon, std::size_t class_index,
                     std::uint32_t shape_number, std::uint64_t& shape_offered) {
    const PictureLevel& level = picture.levels[0];
    std::vector<PixelRing> rings;
    rings.reserve(polygon.size());
    for (const Ring& ring : polygon) {
        std::vector<std::pair<double, double>> lonlat;
        lonlat.reserve(ring.size());
        for (const Position& p : ring) lonlat.emplace_back(p.x, p.y);
        rings.push_back(points_to_pixels(picture, lonlat));
        // One corner without a finite place in the picture drops the whole polygon. That is no
        // error, so the shape's other parts are still offered.
        for (const auto& [x, y] : rings.back())
            if (!std::isfinite(x) || !std::isfinite(y)) return {};
    }
    if (rings.empty()) return {};  // nothing to fill, and no first ring to fall back on
    std::uint64_t polygon_offered = 0;
    auto status = fill_polygon_runs(rings, level.width, level.height,
                                    [&](std::uint32_t row, std::uint32_t first, std::uint32_t end) -> Status {
                                        for (std::uint32_t c = first; c < end; ++c) {
                                            // Counted before the claim, so a polygon whose pixels
                                            // all belong to earlier shapes does not take the
                                            // fallback below.
                                            ++polygon_offered;
                                            auto st = add_sample_pixel(draw, class_index, shape_number, c, row,
                                                                       shape_offered);
                                            if (!st) return st;
                                        }
                                        return {};
                                    });
    if (!status) return status;
    if (polygon_offered > 0 || rings.front().empty()) return {};
    // A shape smaller than a pixel, between pixel centres, still gives the pixel under it.
    double sx = 0, sy = 0;
    // The middle is the mean of the first ring's points. Corners (10.6, 5.6), (10.9, 5.6), (10.9,
    // 5.9) and (10.6, 5.9) contain no pixel centre; their mean (10.75, 5.75) gives column 10, row
    // 5.
    for (const auto& [x, y] : rings.front()) {
        sx += x;
        sy += y;
    }
    double n = static_cast<double>(rings.front().size());
    double column = std::floor(sx / n), row = std::floor(sy / n);
    // The limits are tested on the doubles, because casting a negative or too large double to an
    // unsigned integer is undefined.
    if (column >= 0 && column < level.width && row >= 0 && row < level.height)
        return add_sample_pixel(draw, class_index, shape_number, static_cast<std::uint32_t>(column),
                                static_cast<std::uint32_t>(row), shape_offered);
    return {};
}

// NaN counts as no data even when the picture names no such value, and it needs its own test
// because it equals nothing, not even itself.
bool no_data_value(const Picture& picture, double v) {
    if (std::isnan(v)) return true;
    if (!picture.nodata) return false;
    // A no-data value of 0.1 held as a double differs from the float 0.1 widened to a double.
    // Rounding both to float makes them match.
    if (picture.sample_type == SampleType::f32) return round_to_float(v) == round_to_float(*picture.nodata);
    return v == *picture.nodata;
}

// Number of a class's rows wanted for testing: 100 rows at a fraction of 0.75 give 25. A fraction
// below 1 asks for at least one row, yet two rows are held back for training, so a fraction of 0
// gives 98. `rows` must be at least 2, or rows - 2 would wrap.
std::uint64_t test_size(std::uint64_t rows, double train_fraction) {
    if (train_fraction >= 1) return 0;
    double x = std::round(static_cast<double>(rows) * (1 - train_fraction));
    std::uint64_t size = 0;
    if (x > 0) size = x >= static_cast<double>(rows) ? rows : static_cast<std::uint64_t>(x);
    size = std::max<std::uint64_t>(size, 1);
    return std::min<std::uint64_t>(size, rows - 2);
}

}  // namespace

// Marks a pixel as taken and returns false if it already was. Tiles hold 64 by 64 bits: column
// 130, row 70 falls in tile column 2, tile row 1, and there in word 6, bit 2.
bool ClaimedPixels::claim(std::uint32_t column, std::uint32_t row) {
    std::uint64_t number = (row / 64) * tiles_across_ + column / 64;
    if (number != last_number_) {
        // A tile is made on first touch, so memory follows the labelled area, not the picture's
        // size. Neighbouring pixels mostly share a tile, so the last one is remembered to spare
        // the lookup. The pointer stays good as the map grows, because the map owns tiles through
        // unique_ptr.
        auto& slot = tiles_[number];
        if (!slot) slot = std::make_unique<Tile>(Tile{});
        last_tile_ = slot.get();
        last_number_ = number;
    }
    std::uint64_t& word = (*last_tile_)[row % 64];
    // The 1 must be 64 bits wide, since the shift goes up to 63.
    std::uint64_t bit = std::uint64_t{1} << (column % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
}

// Such shapes give no class and no samples. draw_pixel_samples has to skip them in both of its
// passes over the shapes.
bool is_test_area(const Json& data) {
    if (!data.is_object()) return false;
    auto props = data.find("properties");
    if (props == data.end() || !props->is_object()) return false;
    auto role = props->find("role");
    return role != props->end() && role->is_string() && role->get_ref<const std::string&>() == "area";
}

// The class property wins over `label`. Numbers and booleans become text, so 3 and "3" name the
// same class, and " water " is trimmed to "water". A blank string, a null, a list or an object in
// the property falls through to `label`, which is taken untrimmed.
std::optional<std::string> shape_class(const Json& data, std::string_view class_field) {
    if (!data.is_object()) return std::nullopt;
    auto props = data.find("properties");
    if (props != data.end() && props->is_object()) {
        auto v = props->find(std::string(class_field));
        if (v != props->end()) {
            if (v->is_string()) {
                std::string_view t = trim_white(v->get_ref<const std::string&>());
                if (!t.empty()) return std::string(t);
            } else if (v->is_number_unsigned()) {
                // Unsigned is tested before integer, which is true for both kinds, so that large
                // values are not read as signed.
                return std::to_string(v->get<std::uint64_t>());
            } else if (v->is_number_integer()) {
                return std::to_string(v->get<std::int64_t>());
            } else if (v->is_number_float()) {
                return plain_decimal_text(v->get<double>());
            } else if (v->is_boolean()) {
                return std::string(v->get<bool>() ? "true" : "false");
            }
        }
    }
    auto label = data.find("label");
    if (label != data.end() && label->is_string() && !label->get_ref<const std::string&>().empty())
        return label->get<std::string>();
    return std::nullopt;
}

Status add_sample_pixel(PixelDraw& draw, std::size_t class_index, std::uint32_t shape_number, std::uint32_t column,
                        std::uint32_t row, std::uint64_t& shape_offered) {
    // Counted even if the pixel turns out to be taken, so a shape lying wholly under earlier ones
    // is not reported as outside the picture.
    ++shape_offered;
    if (++draw.offered % kWalkProgressPixels == 0 && draw.progress) {
        auto st = draw.progress(0);
        if (!st) return st;
    }
    // Where shapes overlap, the first one offered keeps the pixel, so no pixel is sampled twice or
    // under two classes.
    if (!draw.claimed.claim(column, row)) return {};
    SampleClass& k = draw.classes[class_index];
    std::uint64_t n = ++k.labelled_pixels;
    if (k.pixels.size() < draw.samples_per_class) {
        k.pixels.push_back(PixelPosition{column, row});
        k.shape_numbers.push_back(shape_number);
        return {};
    }
    // Reservoir sampling keeps memory bounded without knowing the class's total beforehand. With a
    // limit of 5000, the 10000th pixel replaces a kept one with a chance of 5000 in 10000, which
    // leaves every pixel seen so far equally likely to be kept.
    std::uint64_t j = draw.samplers[class_index].below(n);
    if (j < draw.samples_per_class) {
        k.pixels[j] = PixelPosition{column, row};
        // The shape number must move with its pixel, because the split into training and test rows
        // relies on it.
        k.shape_numbers[j] = shape_number;
    }
    return {};
}

// Walks the rows from top to bottom and reports the columns from `first` up to but not including
// `end` whose centres are inside. The edges of all rings are taken together and inside means
// between an odd crossing and the next, so a ring within another cuts a hole.
Status fill_polygon_runs(const std::vector<PixelRing>& rings, std::uint32_t width, std::uint32_t height,
                         const PixelRun& run) {
    std::vector<Edge> edges;
    double low = INFINITY, high = -INFINITY;
    for (const PixelRing& ring : rings) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const auto& [x0, y0] = ring[i];
            // The remainder joins the last point to the first, so open rings are closed. If the
            // first point is repeated at the end, the joining edge has no height and is left out
            // below.
            const auto& [x1, y1] = ring[(i + 1) % ring.size()];
            low = std::min({low, y0, y1});
            high = std::max({high, y0, y1});
            if (y0 != y1) edges.push_back(Edge{x0, y0, x1, y1, std::min(y0, y1), std::max(y0, y1)});
        }
    }
    if (edges.empty()) return {};
    std::uint32_t first_row = clamp_index(std::floor(low), height);
    std::uint32_t end_row = clamp_index(std::ceil(high), height);
    // Sorted by upper end, edges can enter the active list through one index that only moves
    // forward. `active` points into this vector, so it must not grow or be reordered after this.
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.low < b.low; });
    std::vector<const Edge*> active;
    std::vector<double> crossings;
    std::size_t next = 0;
    for (std::uint32_t r = first_row; r < end_row; ++r) {
        double yc = r + 0.5;
        // An edge crosses the row's centre line when low <= yc < high, the same test as comparing yc with
        // each end in the edge's own direction.
        while (next < edges.size() && edges[next].low <= yc) active.push_back(&edges[next++]);
        active.erase(std::remove_if(active.begin(), active.end(), [&](const Edge* e) { return e->high <= yc; }),
                     active.end());
        crossings.clear();
        for (const Edge* e : active) {
            // A corner exactly on the centre line counts for the edge that begins there and not
            // for the one that ends there. The crossings of closed rings therefore come in an even
            // number and can be paired.
            if ((yc >= e->y1) == (yc >= e->y0)) continue;
            crossings.push_back((e->x1 - e->x0) * (yc - e->y0) / (e->y1 - e->y0) + e->x0);
        }
        std::sort(crossings.begin(), crossings.end());
        for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
            // ceil(x - 0.5) is the first column whose centre is at or beyond x. Crossings 2.3 and
            // 5.5 give 2 and 5, so columns 2 to 4; column 5, with its centre on the edge, is left
            // to a polygon that begins there.
            std::uint32_t first = clamp_index(std::ceil(crossings[i] - 0.5), width);
            std::uint32_t end = clamp_index(std::ceil(crossings[i + 1] - 0.5), width);
            if (first >= end) continue;
            auto st = run(r, first, end);
            if (!st) return st;
        }
    }
    return {};
}

Result<PixelSamples> draw_pixel_samples(const PicturePtr& picture_ptr, std::span<const Json> shapes,
                                        const Json& settings, std::uint64_t seed, const FitProgress& progress) {
    const Picture& picture = *picture_ptr;
    const PictureLevel& level = picture.levels[0];
    PixelTrainSettings params = read_pixel_train_params(settings);
    auto spec = feature_spec_from_settings(settings, picture.bands);
    // Settings are checked against the picture's band count before any shape is walked, so a wrong
    // band choice fails at once.
    if (!spec) return spec.error();

    PixelSamples out;
    out.spec = std::move(*spec);
    out.inputs = out.spec.input_count();
    out.settings = settings;
    out.seed = seed;

    // Classes first: each class's sampler is seeded by its place in the sorted names.
    std::vector<std::optional<std::string>> shape_classes(shapes.size());
    // The map sorts and merges the names. The zeros are placeholders until the loop over the map
    // below gives each class its number.
    std::map<std::string, std::size_t> class_index;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        if (is_test_area(shapes[i])) continue;
        shape_classes[i] = shape_class(shapes[i], params.class_field);
        if (shape_classes[i]) class_index.emplace(*shape_classes[i], 0);
    }
    if (class_index.empty())
        return invalid("the labelled source has no shapes with a class. Give each shape a `" + params.class_field +
                       "` property such as water or forest");
    if (class_index.size() == 1)
        return invalid("the labelled shapes have only one class (" + in_quotes(class_index.begin()->first) +
                       "). Label at least two different classes so the model can tell them apart");

    PixelDraw draw(level.width, params.samples_per_class, progress);
    // A class has the same number in `classes`, in `samplers` and later in the labels. The first
    // class is seeded with seed + 7919 and the second with seed + 15838, so a new name early in
    // the order changes the draws of those after it.
    for (auto& [name, index] : class_index) {
        index = draw.classes.size();
        std::uint64_t k = index + 1;
        draw.classes.push_back(SampleClass{name, {}, {}, 0, 0, 0});
        draw.samplers.emplace_back(seed + 7919ULL * k);
    }

    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const Json& data = shapes[i];
        if (is_test_area(data)) {
            ++out.ignored_features;
            continue;
        }
        const Json* geometry = nullptr;
        if (data.is_object())
            if (auto g = data.find("geometry"); g != data.end() && !g->is_null()) geometry = &*g;
        if (!shape_classes[i] || !geometry) {
            ++out.ignored_features;
            continue;
        }
        auto geometries = collect_geometries(*geometry);
        std::vector<Position> points = geometry_positions(geometries);
        std::vector<PolygonRings> polygons = shape_rings(geometries);
        // A geometry that yields neither points nor polygons is counted as ignored and gets no
        // shape number.
        if (points.empty() && polygons.empty()) {
            ++out.ignored_features;
            continue;
        }
        std::size_t k = class_index[*shape_classes[i]];
        SampleClass& cls = draw.classes[k];
        // Numbers start at 0 within each class, so a shape is identified only by its class and
        // number together.
        auto shape_number = static_cast<std::uint32_t>(cls.shapes++);
        std::uint64_t offered = 0;
        if (!points.empty()) {
            std::vector<std::pair<double, double>> lonlat;
            for (const Position& p : points) lonlat.emplace_back(p.x, p.y);
            for (const auto& [x, y] : points_to_pixels(picture, lonlat)) {
                double column = std::floor(x), row = std::floor(y);
                // A point without a finite place is skipped here too, since comparisons with NaN
                // are false. The test has to come before the casts.
                if (column >= 0 && column < level.width && row >= 0 && row < level.height) {
                    auto st = add_sample_pixel(draw, k, shape_number, static_cast<std::uint32_t>(column),
                                               static_cast<std::uint32_t>(row), offered);
                    if (!st) return std::move(st).error();
                }
            }
        }
        for (const PolygonRings& polygon : polygons) {
            auto st = offer_polygon(draw, picture, polygon, k, shape_number, offered);
            if (!st) return std::move(st).error();
        }
        if (offered == 0) ++draw.classes[k].shapes_outside;
    }

    std::vector<SampleClass>& classes = draw.classes;
    if (classes.size() > kPixelModelMaxClasses)
        return invalid("the labelled shapes have " + std::to_string(classes.size()) +
                       " classes, but a picture model can tell at most " + std::to_string(kPixelModelMaxClasses) +
                       " apart. Merge some classes");
    std::uint64_t used_shapes = 0;
    bool any_pixel = false;
    for (const SampleClass& c : classes) {
        used_shapes += c.shapes;
        any_pixel = any_pixel || c.labelled_pixels > 0;
    }
    // Tested before the single classes, so that a picture lying elsewhere altogether gets the
    // general message and not one about its first class.
    if (!any_pixel)
        return invalid("none of the " + std::to_string(used_shapes) +
                       " labelled shapes lie on this picture. Check that the picture covers the labelled area, "
                       "or choose another picture");
    for (const SampleClass& c : classes)
        if (c.labelled_pixels == 0)
            return invalid("all " + std::to_string(c.shapes) + " shapes of class " + in_quotes(c.name) +
                           " lie outside this picture. Check that the picture covers them");

    // Reading in block order decodes every block once for all the samples in it.
    PixelInputPlan plan = pixel_input_plan(out.spec);
    // Points to a pixel as a class and a place in that class's list. The list built from these, by
    // class and then by place, sets the order of the final rows.
    struct SampleRef {
        std::uint32_t cls;
        std::uint32_t entry;
    };
    std::vector<SampleRef> samples;
    for (std::size_t c = 0; c < classes.size(); ++c)
        for (std::size_t e = 0; e < classes[c].pixels.size(); ++e)
            samples.push_back(SampleRef{static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(e)});
    auto block_of = [&](const SampleRef& s) {
        const PixelPosition& p = classes[s.cls].pixels[s.entry];
        return std::pair<std::uint32_t, std::uint32_t>(p.row / level.block_height, p.column / level.block_width);
    };
    // Only these numbers are sorted for reading. `samples` stays as it is, so the order of the
    // rows does not depend on how the file is divided into blocks.
    std::vector<std::uint32_t> order(samples.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return block_of(samples[a]) < block_of(samples[b]); });

    std::vector<double> values(plan.needed.size()), inputs;
    // Inputs land at their sample's place and are then moved up over the samples without data.
    std::vector<double>& sample_inputs = out.rows;
    sample_inputs.assign(samples.size() * out.inputs, 0.0);
    std::vector<bool> has_data(samples.size(), false);
    BlockReader reader = new_block_reader(picture_ptr, 0);
    std::pair<std::uint32_t, std::uint32_t> last_block{};
    for (std::size_t t = 0; t < order.size(); ++t) {
        if (t % kReadProgressSamples == 0 && progress) {
            auto st = progress(static_cast<double>(t) / static_cast<double>(order.size()));
            if (!st) return std::move(st).error();
        }
        const SampleRef& s = samples[order[t]];
        auto block = block_of(s);
        // Once the sorted order leaves a block it never returns to it, so the reader's blocks can
        // be dropped without decoding any of them again.
        if (t == 0 || block != last_block) forget_blocks(reader);
        last_block = block;
        const PixelPosition& p = classes[s.cls].pixels[s.entry];
        bool empty = false;
        for (std::size_t b = 0; b < plan.needed.size(); ++b) {
            auto v = read_sample(reader, static_cast<std::uint32_t>(plan.needed[b]), p.column, p.row);
            if (!v) return v.error();
            values[b] = *v;
            // One needed band without data is enough to drop the whole pixel, because every input
            // must have a true value.
            empty = empty || no_data_value(picture, *v);
        }
        if (empty) continue;
        pixel_inputs(plan, values, inputs);
        // An infinite input would train a threshold that cannot be stored; such a pixel has no data, as it
        // has when the picture is classified.
        if (!std::all_of(inputs.begin(), inputs.end(), [](double v) { return std::isfinite(v); })) continue;
        // The place is order[t], the sample's own number, not t, its turn in reading.
        has_data[order[t]] = true;
        std::copy(inputs.begin(), inputs.end(), sample_inputs.begin() + static_cast<std::ptrdiff_t>(order[t] * out.inputs));
    }
    forget_blocks(reader);

    out.used.assign(classes.size(), 0);
    out.no_data.assign(classes.size(), 0);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const SampleRef& s = samples[i];
        if (!has_data[i]) {
            ++out.no_data[s.cls];
            continue;
        }
        // `kept` never passes i, so a row moves only towards the front, over one already moved or
        // dropped. If sample 1 of 0, 1, 2 has no data, row 2 moves to place 1.
        if (kept != i)
            std::copy_n(out.rows.begin() + static_cast<std::ptrdiff_t>(i * out.inputs), out.inputs,
                        out.rows.begin() + static_cast<std::ptrdiff_t>(kept * out.inputs));
        ++kept;
        // One byte is enough, as the class count was held to kPixelModelMaxClasses, which is 50,
        // above.
        out.labels.push_back(static_cast<std::uint8_t>(s.cls));
        out.row_shapes.push_back(classes[s.cls].shape_numbers[s.entry]);
        ++out.used[s.cls];
    }
    out.rows.resize(kept * out.inputs);

    // The first test counts all labelled pixels, the second only sampled ones that had data. They
    // are kept apart because the user has to act differently: label more, or label where the
    // picture is filled.
    for (std::size_t c = 0; c < classes.size(); ++c) {
        const SampleClass& k = classes[c];
        if (k.labelled_pixels < kMinLabelledPixels)
            return invalid("class " + in_quotes(k.name) + " has only " + std::to_string(k.labelled_pixels) +
                           " labelled pixels; label more (at least " + std::to_string(kMinLabelledPixels) +
                           " are needed)");
        if (out.used[c] < kMinLabelledPixels)
            return invalid("class " + in_quotes(k.name) + " has only " + std::to_string(out.used[c]) +
                           " labelled pixels with data (" + std::to_string(out.no_data[c]) +
                           " fall on empty parts of the picture); label more where the picture has data");
    }

    std::size_t by_shapes = 0;
    for (std::size_t c = 0; c < classes.size(); ++c) {
        std::vector<std::uint32_t> class_rows;
        for (std::size_t r = 0; r < out.labels.size(); ++r)
            if (out.labels[r] == c) class_rows.push_back(static_cast<std::uint32_t>(r));
        // This is a target, not an exact count: the split by pixels meets it, while the split by
        // shapes may go beyond it.
        std::uint64_t x = test_size(class_rows.size(), params.train_fraction);
        std::uint64_t s = seed + 104729ULL * (c + 1);
        std::map<std::uint32_t, std::uint64_t> shape_rows;
        for (std::uint32_t r : class_rows) ++shape_rows[out.row_shapes[r]];
        // Pixels of one shape tend to be alike, so whole shapes go to one side where a class has
        // two or more with data. Otherwise the test would partly repeat what was trained on.
        if (x > 0 && shape_rows.size() >= 2) {
            std::vector<std::uint32_t> numbers;
            for (const auto& entry : shape_rows) numbers.push_back(entry.first);
            // The changed seed gives the shape shuffle a different start from the pixel shuffle in
            // the other branch.
            SeededRandom rng(s ^ 0x5EED5A9EULL);
            rng.shuffle(numbers);
            std::vector<std::uint32_t> test_shapes;
            std::uint64_t taken = 0;
            // Whole shapes are taken until the target is reached. For a target of 25 and shapes of
            // 10, 30 and 60 rows in shuffled order, the first two are taken and 40 rows go to the
            // test.
            for (std::uint32_t n : numbers) {
                if (taken >= x) break;
                test_shapes.push_back(n);
                taken += shape_rows[n];
            }
            // The binary search below needs the shuffled numbers in ascending order.
            std::sort(test_shapes.begin(), test_shapes.end());
            for (std::uint32_t r : class_rows)
                (std::binary_search(test_shapes.begin(), test_shapes.end(), out.row_shapes[r]) ? out.test : out.train)
                    .push_back(r);
            ++by_shapes;
        } else {
            // With a single shape, or no test rows wanted, the rows themselves are shuffled and
            // the first x become test rows.
            SeededRandom rng(s);
            rng.shuffle(class_rows);
            for (std::size_t i = 0; i < class_rows.size(); ++i) (i < x ? out.test : out.train).push_back(class_rows[i]);
        }
    }
    std::sort(out.train.begin(), out.train.end());
    std::sort(out.test.begin(), out.test.end());
    // Tells how the test rows were chosen: "shapes" if every class was split by whole shapes,
    // "pixels" if none was, and "mixed" otherwise.
    out.split = by_shapes == classes.size() ? "shapes" : by_shapes == 0 ? "pixels" : "mixed";
    // The names are copied before the classes are moved out on the next line, which leaves
    // `classes` without its contents.
    for (const SampleClass& c : classes) out.class_names.push_back(c.name);
    out.classes = std::move(classes);
    return out;
}

}  // namespace vuo
