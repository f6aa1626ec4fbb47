/*
 * Grows a forest of classification trees from labelled pixel rows, and picks the class of one
 * pixel by tree votes or by linear scores. Growing builds one TreeGrower per tree. Each draws its
 * own bootstrap, splits nodes off a stack and adds its gains to an importance vector shared by all
 * trees, which is scaled to shares at the end. A tree is four parallel arrays; a feature of -1
 * marks a leaf, whose left entry then holds the class. Values are rounded to 32-bit floats both in
 * growing and in voting, so a pixel meets a threshold the same way in both.
 */
#include "modules/models/pixel_forest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "modules/models/seeded_random.h"

namespace vuo {
namespace {

// The key gives the sort order, while the float is kept for the equality test and the midpoint:
// -0.0 and 0.0 have different keys but are equal as values, so no split falls between them.
struct SortPair {
    std::uint32_t key;
    float value;
    std::uint8_t label;
};

struct NodeTask {
    std::vector<std::uint32_t> samples;  // positions in the tree's bootstrap, in the parent's order
    std::uint64_t depth = 0;
    std::int64_t right_of = -1;  // the parent whose right child this is
};

// Samples at or below the threshold go left. The gain is meaningful only when found is true.
struct Split {
    bool found = false;
    std::size_t input = 0;
    float threshold = 0;
    double gain = 0;
};

// Gini impurity times group size, so the terms of two children can be subtracted straight from the
// parent's. Counts 3 and 1 give 4 - 10/4 = 1.5, a pure group gives 0. The size must not be zero.
double group_term(std::uint64_t size, std::uint64_t squares) {
    double s = static_cast<double>(size);
    return s - static_cast<double>(squares) / s;
}

// One tree's working state: its bootstrap as a table of 32-bit floats per input, and the node arrays.
class TreeGrower {
public:
    // Every row needs at least `inputs` values and every label must be below `classes`, because
    // both are used as indexes unchecked. The bootstrap is drawn before any node shuffle, and that
    // order fixes the tree a seed produces.
    TreeGrower(std::span<const std::span<const double>> samples, std::span<const std::uint8_t> labels,
               std::size_t classes, std::size_t inputs, std::uint64_t max_depth, std::uint64_t seed,
               std::vector<double>& importances)
        : classes_(classes), inputs_(inputs), search_(forest_search_inputs(inputs)), max_depth_(max_depth),
          rng_(seed), importances_(importances) {
        std::size_t n = samples.size();
        std::size_t draws = std::min(n, kForestBootstrapDraws);
        std::vector<std::uint32_t> boot(draws);
        for (std::size_t i = 0; i < draws; ++i) boot[i] = static_cast<std::uint32_t>(rng_.below(n));
        // Stored input by input, since the split search reads one input across many samples.
        columns_.assign(inputs * draws, 0.0f);
        labels_.resize(draws);
        for (std::size_t p = 0; p < draws; ++p) {
            const auto& row = samples[boot[p]];
            for (std::size_t f = 0; f < inputs; ++f) columns_[f * draws + p] = round_to_float(row[f]);
            labels_[p] = labels[boot[p]];
        }
        draws_ = draws;
        counts_.resize(classes);
        left_counts_.resize(classes);
        right_counts_.resize(classes);
    }

    // The finished tree is moved out, so a grower serves for one call.
    Tree grow() {
        std::vector<NodeTask> stack;
        NodeTask root;
        root.samples.resize(draws_);
        for (std::size_t p = 0; p < draws_; ++p) root.samples[p] = static_cast<std::uint32_t>(p);
        stack.push_back(std::move(root));
        // Depth first with the left child on top: nodes are numbered in pre-order, so the generator is
        // drawn in the same order as a recursive build would, without a deep call stack.
        while (!stack.empty()) {
            NodeTask task = std::move(stack.back());
            stack.pop_back();
            build_node(std::move(task), stack);
        }
        return std::move(tree_);
    }

private:
    float value(std::size_t input, std::uint32_t position) const { return columns_[input * draws_ + position]; }

    void build_node(NodeTask task, std::vector<NodeTask>& stack) {
        // All four arrays get a placeholder at once, which keeps them the same length and makes
        // this id valid in each.
        auto id = static_cast<std::uint32_t>(tree_.feature.size());
        tree_.feature.push_back(-1);
        tree_.threshold.push_back(0.0f);
        tree_.left.push_back(0);
        tree_.right.push_back(0);
        // A right child's id is unknown until the whole left subtree has been numbered, so the
        // child fills in its parent's link when it is built.
        if (task.right_of >= 0) tree_.right[static_cast<std::size_t>(task.right_of)] = id;

        const auto& samples = task.samples;
        std::size_t n = samples.size();
        std::fill(counts_.begin(), counts_.end(), 0u);
        for (std::uint32_t p : samples) ++counts_[labels_[p]];
        // The strict comparison below gives a tie to the lower class.
        std::size_t majority = 0, present = 0;
        for (std::size_t c = 0; c < classes_; ++c) {
            if (counts_[c] > 0) ++present;
            if (counts_[c] > counts_[majority]) majority = c;
        }
        // Written as if the node were a leaf, so each early return below leaves a complete one; a
        // split overwrites it.
        tree_.left[id] = static_cast<std::uint32_t>(majority);
        if (present < 2 || task.depth >= max_depth_ || n < 4) return;

        Split best = find_split(samples);
        if (!best.found) return;
        std::vector<std::uint32_t> left, right;
        for (std::uint32_t p : samples) (value(best.input, p) <= best.threshold ? left : right).push_back(p);
        // A NaN threshold sends every sample right, and the node then stays a leaf.
        if (left.empty() || right.empty()) return;
        importances_[best.input] += best.gain;
        tree_.feature[id] = static_cast<std::int16_t>(best.input);
        tree_.threshold[id] = best.threshold;
        // The left child is pushed last and popped next, so it is certain to get the following id.
        tree_.left[id] = id + 1;
        stack.push_back(NodeTask{std::move(right), task.depth + 1, static_cast<std::int64_t>(id)});
        stack.push_back(NodeTask{std::move(left), task.depth + 1, -1});
    }

    // Relies on counts_ still describing this node. Inputs are tried in shuffled order, and one
    // without a useful split does not count towards the search limit, so the search may run
    // through all of them.
    Split find_split(const std::vector<std::uint32_t>& samples) {
        std::size_t n = samples.size();
        order_.resize(inputs_);
        for (std::size_t f = 0; f < inputs_; ++f) order_[f] = f;
        rng_.shuffle(order_);
        std::uint64_t squares = 0;
        for (std::size_t c = 0; c < classes_; ++c) squares += std::uint64_t{counts_[c]} * counts_[c];
        double parent = group_term(n, squares);
        Split best;
        std::size_t tried = 0;
        pairs_.resize(n);
        for (std::size_t f : order_) {
            for (std::size_t i = 0; i < n; ++i) {
                float v = value(f, samples[i]);
                pairs_[i] = SortPair{float_total_order_key(v), v, labels_[samples[i]]};
            }
            // Integer keys keep the ordering valid even with NaN values, which a plain float
            // comparison would not.
            std::stable_sort(pairs_.begin(), pairs_.end(),
                             [](const SortPair& a, const SortPair& b) { return a.key < b.key; });
            std::fill(left_counts_.begin(), left_counts_.end(), 0u);
            std::copy(counts_.begin(), counts_.end(), right_counts_.begin());
            std::uint64_t left_squares = 0, right_squares = squares;
            bool found = false;
            double gain_best = 0;
            std::size_t at = 0;
            for (std::size_t k = 0; k + 1 < n; ++k) {
                std::uint8_t c = pairs_[k].label;
                // Keeps the sum of squares current without a pass over the classes: a count going
                // from 3 to 4 adds 16 - 9 = 2*3 + 1. The right side loses 2*4 - 1 when a count
                // drops from 4 to 3.
                left_squares += 2 * std::uint64_t{left_counts_[c]} + 1;
                ++left_counts_[c];
                right_squares -= 2 * std::uint64_t{right_counts_[c]} - 1;
                --right_counts_[c];
                // Equal values cannot be separated by a threshold. The counts above are moved
                // first so that later positions stay correct.
                if (pairs_[k].value == pairs_[k + 1].value) continue;
                // For sorted labels 0, 0, 1, 1 the parent term is 4 - 8/4 = 2; cutting in the
                // middle leaves two pure groups, so the gain is 2.
                double gain = parent - group_term(k + 1, left_squares) - group_term(n - k - 1, right_squares);
                if (found ? gain > gain_best : gain > 0) {
                    found = true;
                    gain_best = gain;
                    at = k;
                }
            }
            if (!found) continue;
            ++tried;
            if (!best.found || gain_best > best.gain) {
                float lower = pairs_[at].value, upper = pairs_[at + 1].value;
                // Added as doubles, so two large floats cannot overflow.
                auto mid = static_cast<float>((static_cast<double>(lower) + static_cast<double>(upper)) / 2);
                // Between neighbouring floats the midpoint can round up to the upper value, which
                // would then go left; the lower value keeps the two apart.
                best = Split{true, f, upper <= mid ? lower : mid, gain_best};
            }
            if (tried >= search_) break;
        }
        return best;
    }

    std::size_t classes_, inputs_, search_;
    std::uint64_t max_depth_;
    SeededRandom rng_;
    // Belongs to the caller and must outlive the grower.
    std::vector<double>& importances_;
    std::size_t draws_ = 0;
    std::vector<float> columns_;
    std::vector<std::uint8_t> labels_;
    // Refilled for each node and reused to spare allocations, as are the two buffers below.
    std::vector<std::uint32_t> counts_, left_counts_, right_counts_;
    std::vector<std::size_t> order_;
    std::vector<SortPair> pairs_;
    Tree tree_;
};

}  // namespace

// The square root rounded up: 9 inputs give 3, 5 give 3, and 0 or 1 give 1. The loops correct any
// rounding in the floating-point root.
std::size_t forest_search_inputs(std::size_t inputs) {
    if (inputs <= 1) return 1;
    std::size_t m = static_cast<std::size_t>(std::sqrt(static_cast<double>(inputs)));
    while (m * m < inputs) ++m;
    while (m > 1 && (m - 1) * (m - 1) >= inputs) --m;
    return std::min(m, inputs);
}

std::uint32_t float_total_order_key(float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

std::uint64_t double_total_order_key(double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The first row sets the input count. An error from the progress call ends the run and drops the
// trees grown so far.
Result<GrownForest> grow_forest(std::span<const std::span<const double>> samples, std::span<const std::uint8_t> labels,
                                std::uint64_t classes, const ForestSettings& settings, const FitProgress& progress) {
    GrownForest out;
    std::size_t inputs = samples.empty() ? 0 : samples.front().size();
    out.forest.classes = classes;
    out.forest.inputs = inputs;
    out.importances.assign(inputs, 0.0);
    for (std::uint64_t i = 0; i < settings.trees; ++i) {
        if (progress) {
            // Reported before each tree, so four trees give 0, 0.25, 0.5 and 0.75, never 1.
            auto st = progress(static_cast<double>(i) / static_cast<double>(settings.trees));
            if (!st) return std::move(st).error();
        }
        // Nothing to learn from: every tree is the one leaf of class 0.
        if (samples.empty() || inputs == 0 || classes == 0) {
            out.forest.trees.push_back(Tree{{-1}, {0.0f}, {0}, {0}});
            continue;
        }
        // Each tree gets its own seed, independent of the trees before it: settings seed 2 gives
        // 2000007, 2000008 and so on.
        std::uint64_t seed = (i + 1) + settings.seed * 1000003ULL;
        TreeGrower grower(samples, labels, static_cast<std::size_t>(classes), inputs, settings.max_depth, seed,
                          out.importances);
        out.forest.trees.push_back(grower.grow());
    }
    double total = 0;
    for (double v : out.importances) total += v;
    // The total is zero when no tree has split, and the shares then stay zero.
    for (double& v : out.importances) v = total > 0 ? v / total : 0.0;
    return out;
}

// The votes buffer is scratch space that grows as needed and can be reused from pixel to pixel.
std::uint32_t predict_pixel_class(const PixelModel& model, std::span<const double> values,
                                  std::vector<std::uint32_t>& votes) {
    if (model.forest) {
        const Forest& forest = *model.forest;
        auto classes = static_cast<std::size_t>(forest.classes);
        if (votes.size() < classes) votes.resize(classes);
        std::fill(votes.begin(), votes.begin() + static_cast<std::ptrdiff_t>(classes), 0u);
        // Trees are walked a few at a time, in step and without branches on the values: each walk is a
        // chain of dependent loads whose turns cannot be predicted, and several chains at once overlap
        // their waits. A tree at its leaf stays there. Votes are counts, so the order does not matter.
        static const double kNoValue[1] = {std::numeric_limits<double>::quiet_NaN()};
        // Gives the unconditional load below an element to read; the count must be taken after
        // this.
        if (values.empty()) values = kNoValue;
        const std::size_t value_count = values.size();
        constexpr std::size_t kTogether = 8;
        for (std::size_t first = 0; first < forest.trees.size(); first += kTogether) {
            const Tree* trees = forest.trees.data() + first;
            std::size_t count = std::min(kTogether, forest.trees.size() - first);
            std::uint32_t node[kTogether] = {};
            for (bool moving = true; moving;) {
                moving = false;
                for (std::size_t j = 0; j < count; ++j) {
                    const Tree& tree = trees[j];
                    std::uint32_t at = node[j];
                    std::int16_t feature = tree.feature[at];
                    bool inner = feature >= 0;
                    // A leaf's -1 is replaced by 0 to keep the load in range; its result is
                    // discarded.
                    auto f = static_cast<std::size_t>(inner ? feature : 0);
                    // A missing input is NaN: it is never at most a threshold, so it goes right.
                    bool present = f < value_count;
                    float v = round_to_float(values[present ? f : 0]);
                    v = present ? v : std::numeric_limits<float>::quiet_NaN();
                    // Both children are loaded and one is masked out, so no branch waits on the comparison.
                    std::uint32_t left = tree.left[at], right = tree.right[at];
                    // The negated test is true for NaN, unlike a plain "less than". The
                    // subtraction turns true into all ones and false into zero.
                    std::uint32_t go_right = 0u - static_cast<std::uint32_t>(!(tree.threshold[at] >= v));
                    // With left 5 and right 9, a full mask gives 5 ^ 12 = 9 and a zero mask leaves
                    // 5.
                    std::uint32_t next = left ^ ((left ^ right) & go_right);
                    node[j] = inner ? next : at;
                    moving = moving || inner;
                }
            }
            for (std::size_t j = 0; j < count; ++j) {
                std::uint32_t cls = trees[j].left[node[j]];
                if (cls < classes) ++votes[cls];
            }
        }
        // A tie goes to the lowest class.
        std::uint32_t best = 0;
        for (std::size_t c = 1; c < classes; ++c)
            if (votes[c] > votes[best]) best = static_cast<std::uint32_t>(c);
        return best;
    }
    if (model.logistic) {
        const Logistic& l = *model.logistic;
        if (l.weights.size() < 2) return 0;
        std::size_t m = std::min({l.scaler.means.size(), l.scaler.stds.size(), values.size()});
        std::uint32_t best = 0;
        std::uint64_t best_key = 0;
        for (std::size_t k = 0; k < l.weights.size(); ++k) {
            const auto& row = l.weights[k];
            double score = 0;
            if (!row.empty()) {
                // With m at 3 and a row of 4 entries, the first three weigh the standardised
                // values and the fourth is added as the constant.
                std::size_t n = std::min(m, row.size() - 1);
                double sum = 0;
                for (std::size_t j = 0; j < n; ++j) sum += ((values[j] - l.scaler.means[j]) / l.scaler.stds[j]) * row[j];
                score = row[n] + sum;
            }
            std::uint64_t key = double_total_order_key(score);
            // Equal scores go to the later class, the reverse of the forest's tie rule.
            if (k == 0 || key >= best_key) {
                best = static_cast<std::uint32_t>(k);
                best_key = key;
            }
        }
        return best;
    }
    return 0;
}

}  // namespace vuo
