/*
 * Turns a picture classifier into JSON and back, and turns training settings into the bands and
 * indices a model reads. Reading has two stages: the decode functions check only JSON kinds and
 * number ranges, then read_pixel_model checks that the decoded parts agree with each other, and a
 * failure in either stage gives the same error. A FeatureSpec ties the rest together:
 * feature_spec_from_settings builds it for a picture, the stored model carries it, and
 * pixel_input_plan turns it into positions that pixel_inputs follows for each pixel. Band numbers
 * count from 1 in a spec and from 0 in a plan.
 */
#include "modules/models/pixel_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "modules/geo/raster_index.h"

namespace vuo {
namespace {

// JSON has no infinity or NaN, so such a threshold is written as null. decode_tree accepts only
// numbers there, so a tree with a null threshold is refused when it is read back.
Json number_or_null(float value) {
    return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(nullptr);
}

// A JSON integer (never a float of integral value) that is not negative.
bool read_count(const Json& v, std::uint64_t& out) {
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and one above the int64 range would turn negative if fetched as signed.
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return true;
    }
    if (v.is_number_integer()) {
        std::int64_t i = v.get<std::int64_t>();
        if (i < 0) return false;
        out = static_cast<std::uint64_t>(i);
        return true;
    }
    return false;
}

// Both ends of the range are allowed. `highest` must not be negative, because it is cast to
// unsigned below, and `lowest` must not be above 0, because the unsigned branch does not compare
// with it.
bool read_signed(const Json& v, std::int64_t lowest, std::int64_t highest, std::int64_t& out) {
    if (v.is_number_unsigned()) {
        std::uint64_t u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(highest)) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (!v.is_number_integer()) return false;
    out = v.get<std::int64_t>();
    return out >= lowest && out <= highest;
}

// The pointer leads into `object` itself, so it is good only while that JSON lives unchanged. A
// missing key gives null, which the read functions taking a pointer treat as a failed read.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool read_text(const Json* v, std::string& out) {
    if (!v || !v->is_string()) return false;
    out = v->get_ref<const std::string&>();
    return true;
}

// Appends to `out` and stops at the first bad entry, so after false the list may be half filled
// and the caller must drop it.
bool read_counts(const Json* v, std::vector<std::uint64_t>& out) {
    if (!v || !v->is_array()) return false;
    out.reserve(v->size());
    for (const Json& e : *v) {
        std::uint64_t n = 0;
        if (!read_count(e, n)) return false;
        out.push_back(n);
    }
    return true;
}

// Checks kinds only. Whether the band numbers lie within 1 to band_count is left to
// read_pixel_model, which sees the whole spec.
bool decode_spec(const Json* v, FeatureSpec& spec) {
    if (!v || !v->is_object()) return false;
    const Json* band_count = member(*v, "band_count");
    const Json* indices = member(*v, "indices");
    if (!band_count || !read_count(*band_count, spec.band_count)) return false;
    if (!read_counts(member(*v, "bands"), spec.bands)) return false;
    if (!indices || !indices->is_array()) return false;
    for (const Json& e : *indices) {
        if (!e.is_object()) return false;
        IndexDef d;
        const Json* a = member(e, "a");
        const Json* b = member(e, "b");
        if (!read_text(member(e, "name"), d.name) || !a || !b || !read_count(*a, d.a) || !read_count(*b, d.b))
            return false;
        spec.indices.push_back(std::move(d));
    }
    return true;
}

// The cast to T loses nothing as long as the caller's range fits T: -32768 to 32767 for the 16-bit
// `feature`, 0 to 4294967295 for the 32-bit children.
template <typename T>
bool read_node_list(const Json* v, std::int64_t lowest, std::int64_t highest, std::vector<T>& out) {
    if (!v || !v->is_array()) return false;
    out.reserve(v->size());
    for (const Json& e : *v) {
        std::int64_t n = 0;
        if (!read_signed(e, lowest, highest, n)) return false;
        out.push_back(static_cast<T>(n));
    }
    return true;
}

// The four lists may still differ in length here. forest_valid compares them before any node is
// looked up by number.
bool decode_tree(const Json& v, Tree& tree) {
    if (!v.is_object()) return false;
    if (!read_node_list(member(v, "feature"), -32768, 32767, tree.feature)) return false;
    if (!read_node_list(member(v, "left"), 0, 4294967295LL, tree.left)) return false;
    if (!read_node_list(member(v, "right"), 0, 4294967295LL, tree.right)) return false;
    const Json* threshold = member(v, "threshold");
    if (!threshold || !threshold->is_array()) return false;
    tree.threshold.reserve(threshold->size());
    for (const Json& e : *threshold) {
        if (!e.is_number()) return false;
        // A float written as a double comes back as the same float. A number too large for a
        // float, such as 1e39, becomes an infinity instead of an undefined cast.
        tree.threshold.push_back(round_to_float(e.get<double>()));
    }
    return true;
}

bool decode_forest(const Json& v, Forest& forest) {
    if (!v.is_object()) return false;
    const Json* classes = member(v, "classes");
    const Json* inputs = member(v, "inputs");
    const Json* trees = member(v, "trees");
    if (!classes || !inputs || !read_count(*classes, forest.classes) || !read_count(*inputs, forest.inputs))
        return false;
    if (!trees || !trees->is_array()) return false;
    forest.trees.reserve(trees->size());
    for (const Json& t : *trees) {
        Tree tree;
        if (!decode_tree(t, tree)) return false;
        forest.trees.push_back(std::move(tree));
    }
    return true;
}

// Every child numbered above its parent, so any walk from the root ends at a leaf.
bool forest_valid(const Forest& f, std::size_t class_count, std::size_t input_count) {
    if (f.classes < 1 || f.trees.empty()) return false;
    // The forest's own counts must equal those of the class list and the spec, because the node
    // checks below use the forest's counts as their limits.
    if (f.classes != class_count || f.inputs != input_count) return false;
    for (const Tree& t : f.trees) {
        std::size_t n = t.feature.size();
        if (n == 0 || t.threshold.size() != n || t.left.size() != n || t.right.size() != n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            // At a leaf `left` is a class, not a node, so it is held against the class count. The
            // leaf's `right` and `threshold` are not looked at.
            if (t.feature[i] == -1) {
                if (t.left[i] >= f.classes) return false;
                continue;
            }
            // The sign is tested before the cast, since a negative number cast to unsigned would
            // become huge. -1 has been dealt with above, so other negative values are refused.
            if (t.feature[i] < 0 || static_cast<std::uint64_t>(t.feature[i]) >= f.inputs) return false;
            // With three nodes, a root with children 1 and 2 passes. A root whose left child is 0
            // would lead back to itself and is refused, as is a child numbered 3.
            if (!(i < t.left[i] && t.left[i] < n && i < t.right[i] && t.right[i] < n)) return false;
        }
    }
    return true;
}

// Labels must match the class names in the same order, since a class is known by its place. Each
// weight row has one entry per input and one more at its end, which logistic_importances leaves
// out.
bool logistic_valid(const Logistic& l, const std::vector<std::string>& classes, std::size_t input_count) {
    if (l.labels != classes) return false;
    if (l.scaler.means.size() != input_count || l.scaler.stds.size() != input_count) return false;
    // More rows than classes would let the classifier answer a class the model does not have.
    if (l.weights.size() > classes.size()) return false;
    return std::all_of(l.weights.begin(), l.weights.end(),
                       [&](const std::vector<double>& row) { return row.size() == input_count + 1; });
}

// A missing or null `forest` or `logistic` is accepted as absent, because write_pixel_model writes
// null for the part a model lacks. A part that is present must decode even when the algorithm does
// not use it.
std::optional<PixelModel> decode_pixel_model(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    PixelModel m;
    if (!read_text(member(v, "algorithm"), m.algorithm)) return std::nullopt;
    const Json* classes = member(v, "classes");
    if (!classes || !classes->is_array()) return std::nullopt;
    for (const Json& c : *classes) {
        if (!c.is_string()) return std::nullopt;
        m.classes.push_back(c.get<std::string>());
    }
    if (!decode_spec(member(v, "spec"), m.spec)) return std::nullopt;
    if (const Json* f = member(v, "forest"); f && !f->is_null()) {
        Forest forest;
        if (!decode_forest(*f, forest)) return std::nullopt;
        m.forest = std::move(forest);
    }
    if (const Json* l = member(v, "logistic"); l && !l->is_null()) {
        auto logistic = read_logistic_record(*l);
        if (!logistic) return std::nullopt;
        m.logistic = std::move(*logistic);
    }
    return m;
}

// The word brings its own leading space, so it is joined directly to the number: "1 band", "4
// bands".
std::string band_word(std::uint64_t n) { return n == 1 ? " band" : " bands"; }

}  // namespace

// Writes every key each time, with null for an absent part, under the same names the decode
// functions look up. A key renamed here must be renamed there too, or saved models stop loading.
Json write_pixel_model(const PixelModel& m) {
    Json indices = Json::array();
    for (const IndexDef& d : m.spec.indices) indices.push_back(Json{{"a", d.a}, {"b", d.b}, {"name", d.name}});
    Json spec{{"band_count", m.spec.band_count}, {"bands", m.spec.bands}, {"indices", std::move(indices)}};
    Json forest = nullptr;
    if (m.forest) {
        Json trees = Json::array();
        for (const Tree& t : m.forest->trees) {
            Json thresholds = Json::array();
            for (float v : t.threshold) thresholds.push_back(number_or_null(v));
            trees.push_back(Json{{"feature", t.feature}, {"left", t.left}, {"right", t.right},
                                 {"threshold", std::move(thresholds)}});
        }
        forest = Json{{"classes", m.forest->classes}, {"inputs", m.forest->inputs}, {"trees", std::move(trees)}};
    }
    Json logistic = m.logistic ? write_logistic_record(*m.logistic) : Json(nullptr);
    return Json{{"algorithm", m.algorithm}, {"classes", m.classes}, {"forest", std::move(forest)},
                {"logistic", std::move(logistic)}, {"spec", std::move(spec)}};
}

Result<PixelModel> read_pixel_model(const Json& value) {
    auto decoded = decode_pixel_model(value);
    if (!decoded) return invalid(std::string(kDamagedPixelModel));
    PixelModel& m = *decoded;
    std::size_t inputs = m.spec.input_count();
    bool ok = true;
    if (m.algorithm == "random_forest") {
        m.logistic.reset();
        ok = m.forest && forest_valid(*m.forest, m.classes.size(), inputs);
    } else if (m.algorithm == "logistic") {
        m.forest.reset();
        ok = m.logistic && logistic_valid(*m.logistic, m.classes, inputs);
    } else {
        ok = false;
    }
    // A forest made only of leaves passes forest_valid even with no inputs, so the count is tested
    // here for both algorithms.
    ok = ok && inputs >= 1;
    // Band 0 must be refused: pixel_input_plan subtracts 1 from each number, and an unsigned 0
    // would wrap to a huge position.
    auto in_range = [&](std::uint64_t band) { return band >= 1 && band <= m.spec.band_count; };
    ok = ok && std::all_of(m.spec.bands.begin(), m.spec.bands.end(), in_range);
    ok = ok && std::all_of(m.spec.indices.begin(), m.spec.indices.end(),
                           [&](const IndexDef& d) { return in_range(d.a) && in_range(d.b); });
    ok = ok && m.classes.size() >= kPixelModelMinClasses && m.classes.size() <= kPixelModelMaxClasses;
    if (!ok) return invalid(std::string(kDamagedPixelModel));
    // `m` is a reference into the optional, so a plain return would copy the whole model. The move
    // avoids that.
    return std::move(m);
}

// Own bands are checked one by one against the picture, then for their number and for repeats.
// Indices follow, because they may name bands through `band_names`. The first fault ends the work
// with a message meant for the user.
Result<FeatureSpec> feature_spec_from_settings(const Json& settings, std::uint64_t band_count) {
    // `setting` returns a reference, so a missing key needs a null value that outlives the call.
    static const Json absent;
    auto setting = [&](const char* key) -> const Json& {
        if (!settings.is_object()) return absent;
        const Json* v = member(settings, key);
        return v ? *v : absent;
    };
    FeatureSpec spec;
    spec.band_count = band_count;
    const Json& bands = setting("bands");
    // A missing `bands`, one that is not a list, and an empty list all mean the picture's bands
    // from 1 upwards.
    if (bands.is_array() && !bands.empty()) {
        for (const Json& e : bands) {
            std::uint64_t n = 0;
            if (!read_count(e, n)) return invalid("`bands` must be a list of band numbers such as [1, 2, 3, 4]");
            if (n < 1 || n > band_count)
                return invalid("band " + std::to_string(n) + " does not exist: the picture has " +
                               std::to_string(band_count) + band_word(band_count));
            spec.bands.push_back(n);
        }
    } else {
        // A picture with 4 bands gives 1, 2, 3, 4. With 20 bands the loop ends after 17 entries
        // and the message below still reports 20.
        for (std::uint64_t b = 1; b <= band_count && b <= kPixelModelMaxBands + 1; ++b) spec.bands.push_back(b);
        // Only the count matters past the limit; a picture of a million bands builds no million-entry list.
        if (band_count > kPixelModelMaxBands)
            return invalid("a picture model reads at most " + std::to_string(kPixelModelMaxBands) + " bands, but " +
                           std::to_string(band_count) + " were chosen. Choose which ones with the `bands` setting");
    }
    if (spec.bands.size() > kPixelModelMaxBands)
        return invalid("a picture model reads at most " + std::to_string(kPixelModelMaxBands) + " bands, but " +
                       std::to_string(spec.bands.size()) +
                       " were chosen. Choose which ones with the `bands` setting");
    // Repeats are looked for in a sorted copy, because the order of spec.bands is the order of the
    // model's inputs and must stay as the settings gave it.
    std::vector<std::uint64_t> sorted = spec.bands;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return invalid("`bands` lists the same band twice");
    const Json& indices = setting("indices");
    if (indices.is_array()) {
        const Json& band_names = setting("band_names");
        for (const Json& e : indices) {
            // An entry that is not a string is passed on as empty text, so index_formula decides
            // about it like any other text.
            std::string_view text = e.is_string() ? std::string_view(e.get_ref<const std::string&>()) : "";
            auto formula = index_formula(text, band_names, band_count);
            if (!formula) return formula.error();
            // The formula's two positions count from 0, while an IndexDef holds band numbers from
            // 1.
            spec.indices.push_back(IndexDef{formula->label, formula->first + 1, formula->second + 1});
        }
    }
    // Every sampled pixel holds all inputs, and a forest numbers them in 16 bits: the list sets the memory.
    if (spec.indices.size() > kPixelModelMaxIndices)
        return invalid("a picture model reads at most " + std::to_string(kPixelModelMaxIndices) + " indices, but " +
                       std::to_string(spec.indices.size()) + " were chosen. Choose fewer in the `indices` setting");
    return spec;
}

// Bands [4, 2] with an index of a = 4 and b = 3 give needed [1, 2, 3], band_positions [2, 0] and
// index_positions [(2, 1)]. Band 4 is thus read once and used twice. Every band number in the spec
// must be at least 1.
PixelInputPlan pixel_input_plan(const FeatureSpec& spec) {
    PixelInputPlan plan;
    for (std::uint64_t b : spec.bands) plan.needed.push_back(static_cast<std::size_t>(b - 1));
    for (const IndexDef& d : spec.indices) {
        plan.needed.push_back(static_cast<std::size_t>(d.a - 1));
        plan.needed.push_back(static_cast<std::size_t>(d.b - 1));
    }
    std::sort(plan.needed.begin(), plan.needed.end());
    // std::unique removes only neighbouring repeats, so the sort above has to come first.
    plan.needed.erase(std::unique(plan.needed.begin(), plan.needed.end()), plan.needed.end());
    // lower_bound finds the exact entry, not just a near one, because every band asked for was put
    // into `needed` above.
    auto position = [&](std::uint64_t band) {
        return static_cast<std::size_t>(
            std::lower_bound(plan.needed.begin(), plan.needed.end(), static_cast<std::size_t>(band - 1)) -
            plan.needed.begin());
    };
    for (std::uint64_t b : spec.bands) plan.band_positions.push_back(position(b));
    for (const IndexDef& d : spec.indices) plan.index_positions.emplace_back(position(d.a), position(d.b));
    return plan;
}

// Bands come first, then indices, each in spec order. A tree's `feature` and a weight's place in
// its row are numbers in this order, so changing it would give saved models the wrong inputs.
void pixel_inputs(const PixelInputPlan& plan, std::span<const double> values, std::vector<double>& out) {
    out.clear();
    for (std::size_t p : plan.band_positions) out.push_back(values[p]);
    for (const auto& [p, q] : plan.index_positions) {
        double x = values[p], y = values[q];
        double sum = x + y;
        // Values 0.6 and 0.2 give 0.4 / 0.8 = 0.5. A zero sum gives 0 instead of a division by
        // zero, while NaN or infinite values can still give a result that is not finite.
        out.push_back(sum == 0 ? 0.0 : (x - y) / sum);
    }
}

std::vector<double> logistic_importances(const PixelModel& model) {
    std::size_t inputs = model.spec.input_count();
    std::vector<double> out(inputs, 0.0);
    if (!model.logistic) return out;
    // Stopping at `inputs` leaves out the additional last entry of each row, which belongs to no
    // input.
    for (const auto& row : model.logistic->weights)
        for (std::size_t i = 0; i < inputs && i < row.size(); ++i) out[i] += std::fabs(row[i]);
    return out;
}

// Only the exact text "logistic" changes the algorithm. Ranges are not checked here, so a caller
// gets numbers as the settings gave them.
PixelTrainSettings read_pixel_train_params(const Json& settings) {
    PixelTrainSettings s;
    if (!settings.is_object()) return s;
    if (const Json* v = member(settings, "algorithm"); v && v->is_string() && v->get_ref<const std::string&>() == "logistic")
        s.algorithm = PixelAlgorithm::logistic;
    // Leaves the default in place unless the value is a whole number of zero or more: 50 is taken,
    // while 50.0, -1 and "50" are not.
    auto whole = [&](const char* key, std::uint64_t& out) {
        const Json* v = member(settings, key);
        std::uint64_t n = 0;
        if (v && read_count(*v, n)) out = n;
    };
    whole("samples_per_class", s.samples_per_class);
    whole("trees", s.trees);
    whole("max_depth", s.max_depth);
    if (const Json* v = member(settings, "train_fraction"); v && v->is_number()) s.train_fraction = v->get<double>();
    if (const Json* v = member(settings, "class_field"); v && v->is_string()) s.class_field = v->get<std::string>();
    return s;
}

}  // namespace vuo
