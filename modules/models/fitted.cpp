#include "modules/models/fitted.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/models/lane_exp.h"

namespace vuo {

namespace {

// Floats in a total order by their bit patterns (-0 before +0), with every NaN above every number.
std::int64_t float_order_key(double v) {
    if (std::isnan(v)) return std::numeric_limits<std::int64_t>::max();
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

Json number_list(const std::vector<double>& values) {
    Json out = Json::array();
    for (double v : values) out.push_back(json_number(v));
    return out;
}

Json number_rows(const std::vector<std::vector<double>>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(number_list(row));
    return out;
}

Json write_scaler(const Scaler& s) { return Json{{"means", number_list(s.means)}, {"stds", number_list(s.stds)}}; }

// Decoding: every step answers false on the first fault, and the caller gives the one damage message.

// The members of a record, from an object (by name, others ignored) or an array of exactly these in order.
bool record_members(const Json& v, std::initializer_list<const char*> names, std::vector<const Json*>& out) {
    out.clear();
    if (v.is_array()) {
        if (v.size() != names.size()) return false;
        for (const auto& m : v) out.push_back(&m);
        return true;
    }
    if (!v.is_object()) return false;
    for (const char* name : names) {
        auto it = v.find(name);
        if (it == v.end()) return false;
        out.push_back(&*it);
    }
    return true;
}

// 1e400 reads as infinity: no stored number may be anything but finite.
bool read_number(const Json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return std::isfinite(out);
}

bool read_numbers(const Json& v, std::vector<double>& out) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
        double d = 0;
        if (!read_number(item, d)) return false;
        out.push_back(d);
    }
    return true;
}

bool read_number_rows(const Json& v, std::size_t max_rows, std::vector<std::vector<double>>& out) {
    if (!v.is_array() || v.size() > max_rows) return false;
    out.assign(v.size(), {});
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!read_numbers(v[i], out[i])) return false;
    }
    return true;
}

bool read_texts(const Json& v, std::size_t max_items, std::vector<std::string>& out) {
    if (!v.is_array() || v.size() > max_items) return false;
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

// A whole JSON number that is not negative: 2.0 and 2.5 are floats, -1 is negative.
bool read_whole(const Json& v, std::uint64_t& out) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return true;
    }
    auto signed_value = v.get<std::int64_t>();
    if (signed_value < 0) return false;
    out = static_cast<std::uint64_t>(signed_value);
    return true;
}

bool read_scaler(const Json& v, Scaler& out) {
    std::vector<const Json*> m;
    return record_members(v, {"means", "stds"}, m) && read_numbers(*m[0], out.means) && read_numbers(*m[1], out.stds);
}

bool read_head(const Json& columns, const Json& scaler, std::vector<std::string>& out_columns, Scaler& out_scaler) {
    return read_texts(columns, kMaxModelColumns, out_columns) && read_scaler(scaler, out_scaler) &&
           out_scaler.means.size() == out_columns.size() && out_scaler.stds.size() == out_columns.size();
}

bool rows_of_length(const std::vector<std::vector<double>>& rows, std::size_t length) {
    return std::all_of(rows.begin(), rows.end(), [&](const auto& r) { return r.size() == length; });
}

bool decode_linear(const Json& v, Linear& out) {
    std::vector<const Json*> m;
    return record_members(v, {"columns", "scaler", "weights", "intercept"}, m) &&
           read_head(*m[0], *m[1], out.columns, out.scaler) && read_numbers(*m[2], out.weights) &&
           read_number(*m[3], out.intercept) && out.weights.size() == out.columns.size();
}

bool decode_logistic(const Json& v, Logistic& out) {
    std::vector<const Json*> m;
    return record_members(v, {"columns", "scaler", "labels", "weights"}, m) &&
           read_head(*m[0], *m[1], out.columns, out.scaler) && read_texts(*m[2], kMaxModelGroups, out.labels) &&
           !out.labels.empty() && read_number_rows(*m[3], kMaxModelGroups, out.weights) &&
           out.weights.size() == out.labels.size() && rows_of_length(out.weights, out.columns.size() + 1);
}

bool decode_kmeans(const Json& v, Kmeans& out) {
    std::vector<const Json*> m;
    return record_members(v, {"columns", "scaler", "centroids"}, m) &&
           read_head(*m[0], *m[1], out.columns, out.scaler) &&
           read_number_rows(*m[2], kMaxModelGroups, out.centroids) && !out.centroids.empty() &&
           rows_of_length(out.centroids, out.columns.size());
}

bool decode_nearest(const Json& v, Nearest& out) {
    std::vector<const Json*> m;
    return record_members(v, {"columns", "scaler", "k", "points", "labels"}, m) &&
           read_head(*m[0], *m[1], out.columns, out.scaler) && read_whole(*m[2], out.k) && out.k >= 1 &&
           read_number_rows(*m[3], kMaxNearestPoints, out.points) && read_texts(*m[4], kMaxNearestPoints, out.labels) &&
           out.points.size() == out.labels.size() && rows_of_length(out.points, out.columns.size());
}

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool all_finite(const std::vector<std::vector<double>>& rows) {
    return std::all_of(rows.begin(), rows.end(), [](const auto& r) { return all_finite(r); });
}

// An answer built member by member: the braced form first builds a two-item list for every member, which
// costs more than the prediction itself for a row of a linear model.
Json answer_object(const char* name, Json value) {
    Json out(Json::value_t::object);
    out.emplace(name, std::move(value));
    return out;
}

Json answer_object(const char* first, Json first_value, const char* second, Json second_value) {
    Json out = answer_object(first, std::move(first_value));
    out.emplace(second, std::move(second_value));
    return out;
}

#ifdef VUO_LANE_EXP
// 1 / (1 + e^-s) in place for the first labels, four at a time; answers how many were done.
__attribute__((target("avx2,fma"))) std::size_t logistic_probabilities_wide(double* s, std::size_t count) {
    const __m256d one = _mm256_set1_pd(1.0), sign = _mm256_set1_pd(-0.0);
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const __m256d e = exp4(_mm256_xor_pd(_mm256_loadu_pd(s + j), sign));
        _mm256_storeu_pd(s + j, _mm256_div_pd(one, _mm256_add_pd(one, e)));
    }
    return j;
}
#endif

// A buffer of a few numbers on the stack, of more on the heap: a prediction's own copies cost more than the
// answer of a linear model.
class Scratch {
public:
    explicit Scratch(std::size_t n) {
        if (n > kOnStack) {
            heap_.resize(n);
            at_ = heap_.data();
        }
    }
    double* data() { return at_; }

private:
    static constexpr std::size_t kOnStack = 64;
    double stack_[kOnStack];
    std::vector<double> heap_;
    double* at_ = stack_;
};

// The first values of a row standardised (as many as the row, the means and the deviations allow) into a
// buffer of the call's own, handed to `use(xs)`.
template <class Use>
void with_standardised(const Scaler& scaler, std::span<const double> row, Use&& use) {
    const std::size_t n = std::min({row.size(), scaler.means.size(), scaler.stds.size()});
    Scratch scratch(n);
    double* xs = scratch.data();
    for (std::size_t i = 0; i < n; ++i) xs[i] = (row[i] - scaler.means[i]) / scaler.stds[i];
    use(std::span<const double>(xs, n));
}

// The label a logistic model answers for a standardised row, and its confidence; no labels gives none.
struct LogisticChoice {
    const std::string* label = nullptr;
    double confidence = 0;
};

// The label of the largest of the first `count` probabilities (of equal ones the last) and its share of their
// total; `prob` holds each label's bias plus its sum over the row, turned into probabilities here.
LogisticChoice choose_label(const Logistic& m, double* prob, std::size_t count) {
    std::size_t j = 0;
#ifdef VUO_LANE_EXP
    if (count >= 4 && lane_exp_available()) j = logistic_probabilities_wide(prob, count);
#endif
    for (; j < count; ++j) prob[j] = 1.0 / (1.0 + std::exp(-prob[j]));
    std::size_t chosen = 0;
    double total = 0;
    for (std::size_t j = 0; j < count; ++j) {
        if (float_order_key(prob[j]) >= float_order_key(prob[chosen])) chosen = j;
        total += prob[j];
    }
    return {&m.labels[chosen], prob[chosen] / total};
}

LogisticChoice logistic_choice(const Logistic& m, std::span<const double> xs) {
    // Fitting on an empty table gives no labels; such a record is never stored, but it must not fail.
    if (m.labels.empty()) return {};
    const std::size_t count = m.labels.size();
    Scratch scratch(count);
    double* prob = scratch.data();
    static const std::vector<double> no_row;
    for (std::size_t j = 0; j < count; ++j) {
        const auto& w = j < m.weights.size() ? m.weights[j] : no_row;
        double s = 0;
        if (!w.empty()) {
            std::size_t n = std::min(xs.size(), w.size() - 1);
            double sum = 0;
            for (std::size_t i = 0; i < n; ++i) sum += w[i] * xs[i];
            s = w.back() + sum;
        }
        prob[j] = s;
    }
    return choose_label(m, prob, count);
}

// A logistic model's weights four labels side by side (label j's in lane j % 4 of group j / 4: its q weights,
// then its bias), so that one pass over a row's values advances four labels' sums, each still over the
// columns in order. Only for weights of one length q + 1, one row per label.
using LabelLanes = double __attribute__((vector_size(32)));

struct LogisticLanes {
    std::size_t q = 0, groups = 0;
    std::vector<double> v;  // groups × (q + 1) × 4; the last group's missing labels are zeros
};

std::optional<LogisticLanes> logistic_lanes(const Logistic& m) {
    if (m.labels.empty() || m.weights.size() != m.labels.size() || m.weights.front().empty()) return std::nullopt;
    LogisticLanes out;
    out.q = m.weights.front().size() - 1;
    for (const auto& w : m.weights)
        if (w.size() != out.q + 1) return std::nullopt;
    out.groups = (m.labels.size() + 3) / 4;
    out.v.assign(out.groups * (out.q + 1) * 4, 0.0);
    for (std::size_t j = 0; j < m.labels.size(); ++j)
        for (std::size_t i = 0; i <= out.q; ++i) out.v[((j / 4) * (out.q + 1) + i) * 4 + j % 4] = m.weights[j][i];
    return out;
}

// logistic_choice for a standardised row of at least q values.
LogisticChoice logistic_lane_choice(const Logistic& m, const LogisticLanes& lanes, std::span<const double> xs,
                                    double* prob) {
    const std::size_t q = lanes.q;
    for (std::size_t g = 0; g < lanes.groups; ++g) {
        const double* w = lanes.v.data() + g * (q + 1) * 4;
        LabelLanes sum{}, wi;
        for (std::size_t i = 0; i < q; ++i) {
            std::memcpy(&wi, w + i * 4, sizeof wi);
            sum += wi * xs[i];
        }
        std::memcpy(&wi, w + q * 4, sizeof wi);
        const LabelLanes s = wi + sum;
        std::memcpy(prob + g * 4, &s, sizeof s);
    }
    return choose_label(m, prob, m.labels.size());
}

Json predict_logistic(const Logistic& m, std::span<const double> xs) {
    const LogisticChoice c = logistic_choice(m, xs);
    if (!c.label) return answer_object("prediction", Json(nullptr));
    return answer_object("confidence", json_number(c.confidence), "prediction", Json(*c.label));
}

ClusterAnswer nearest_centroid(const Kmeans& m, std::span<const double> xs) {
    // The square root is monotone: a sum of squares not below the best one's cannot give a distance below
    // the best, so only the others need theirs. The first of equal distances stays.
    double best = std::numeric_limits<double>::max();
    double best_sum = std::numeric_limits<double>::infinity();
    std::uint64_t cluster = 0;
    for (std::size_t c = 0; c < m.centroids.size(); ++c) {
        const std::vector<double>& to = m.centroids[c];
        const std::size_t n = std::min(xs.size(), to.size());
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = xs[i] - to[i];
            sum += d * d;
        }
        if (sum >= best_sum) continue;
        const double d = std::sqrt(sum);
        if (d < best) {
            best = d;
            best_sum = sum;
            cluster = c;
        }
    }
    return {cluster, best};
}

Json predict_kmeans(const Kmeans& m, std::span<const double> xs) {
    const ClusterAnswer a = nearest_centroid(m, xs);
    return answer_object("cluster", Json(a.cluster), "distance", json_number(a.distance));
}

// The first `take` of the points by (distance in the total order, position): exactly the head of a stable
// sort by distance, without sorting every point. A few neighbours are kept in a small sorted buffer that
// most points pass with one comparison; many go through nth_element. `squared_sum(j)` is point j's sum of
// squared differences to the row, over their shared columns in order.
template <typename SquaredSum>
std::vector<std::pair<std::int64_t, std::size_t>> nearest_points(std::size_t count, std::size_t take,
                                                                 SquaredSum&& squared_sum) {
    using Ranked = std::pair<std::int64_t, std::size_t>;
    auto ranked = [&](std::size_t j) { return Ranked{float_order_key(std::sqrt(squared_sum(j))), j}; };
    std::vector<Ranked> order;
    constexpr std::size_t kSmallSelection = 32;
    if (take <= kSmallSelection) {
        order.reserve(take + 1);
        // The square root is monotone, and later points lose ties: a sum of squares not below that of the
        // last one kept cannot rank before it, so most points are passed without their square root.
        std::vector<double> kept_sums;
        kept_sums.reserve(take + 1);
        bool full = false;  // order holds `take` points, the last of them with the sum `bound`
        double bound = 0;
        for (std::size_t j = 0; j < count; ++j) {
            const double sum = squared_sum(j);
            if (full && sum >= bound) continue;
            const Ranked r{float_order_key(std::sqrt(sum)), j};
            if (full && !(r < order.back())) continue;
            const auto at = std::upper_bound(order.begin(), order.end(), r);
            kept_sums.insert(kept_sums.begin() + (at - order.begin()), sum);
            order.insert(at, r);
            if (order.size() > take) {
                order.pop_back();
                kept_sums.pop_back();
            }
            full = order.size() == take;
            bound = kept_sums.back();
        }
        return order;
    }
    order.resize(count);
    for (std::size_t j = 0; j < count; ++j) order[j] = ranked(j);
    if (take < count) {
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take - 1), order.end());
        order.resize(take);
    }
    std::sort(order.begin(), order.end());
    return order;
}

double point_squared_sum(const std::vector<double>& point, const std::vector<double>& xs) {
    const double* x = xs.data();
    const double* q = point.data();
    const std::size_t n = point.size() < xs.size() ? point.size() : xs.size();
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = x[i] - q[i];
        sum += t * t;
    }
    return sum;
}

// Every point's sum for one row, four points at a time: four sums advance side by side, each over the columns
// in order, so each is point_squared_sum's, bit for bit.
void point_squared_sums(const Nearest& m, const std::vector<double>& xs, std::vector<double>& sums) {
    const std::size_t count = m.points.size();
    const std::size_t nx = xs.size();
    const double* x = xs.data();
    sums.resize(count);
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const double* p0 = m.points[j].data();
        const double* p1 = m.points[j + 1].data();
        const double* p2 = m.points[j + 2].data();
        const double* p3 = m.points[j + 3].data();
        const std::size_t n = std::min(m.points[j].size(), nx);
        if (std::min(m.points[j + 1].size(), nx) != n || std::min(m.points[j + 2].size(), nx) != n ||
            std::min(m.points[j + 3].size(), nx) != n) {
            for (std::size_t k = j; k < j + 4; ++k) sums[k] = point_squared_sum(m.points[k], xs);
            continue;
        }
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t0 = x[i] - p0[i], t1 = x[i] - p1[i], t2 = x[i] - p2[i], t3 = x[i] - p3[i];
            s0 += t0 * t0;
            s1 += t1 * t1;
            s2 += t2 * t2;
            s3 += t3 * t3;
        }
        sums[j] = s0;
        sums[j + 1] = s1;
        sums[j + 2] = s2;
        sums[j + 3] = s3;
    }
    for (; j < count; ++j) sums[j] = point_squared_sum(m.points[j], xs);
}

// A nearest model's points in groups of kPointLanes side by side (a group holds its points' column 0, then
// their column 1, ...), so that one pass over a row's columns advances the sums of kPointLanes points, each
// still over the columns in order: the sums are those of point_squared_sum, bit for bit.
constexpr std::size_t kPointLanes = 8;
using PointPair = double __attribute__((vector_size(16)));

struct PointLanes {
    std::size_t count = 0, d = 0;
    std::vector<double> v;  // groups of d × kPointLanes values; the last group's missing points are zeros
};

// Only for points of one length; otherwise none.
std::optional<PointLanes> point_lanes(const Nearest& m) {
    PointLanes out;
    out.count = m.points.size();
    out.d = out.count ? m.points.front().size() : 0;
    for (const auto& point : m.points)
        if (point.size() != out.d) return std::nullopt;
    out.v.assign((out.count + kPointLanes - 1) / kPointLanes * out.d * kPointLanes, 0.0);
    for (std::size_t j = 0; j < out.count; ++j) {
        double* at = out.v.data() + (j / kPointLanes) * out.d * kPointLanes + j % kPointLanes;
        for (std::size_t i = 0; i < out.d; ++i) at[i * kPointLanes] = m.points[j][i];
    }
    return out;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same sums four points to a vector: the same subtractions, products and additions in the same order.
__attribute__((target("avx2"))) void lane_squared_sums_wide(const PointLanes& lanes, const std::vector<double>& xs,
                                                             std::vector<double>& sums) {
    static_assert(kPointLanes == 8);
    const std::size_t d = lanes.d;
    for (std::size_t g = 0; g * kPointLanes < lanes.count; ++g) {
        const double* group = lanes.v.data() + g * d * kPointLanes;
        __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
        for (std::size_t i = 0; i < d; ++i) {
            const __m256d xi = _mm256_set1_pd(xs[i]);
            const __m256d t0 = _mm256_sub_pd(xi, _mm256_loadu_pd(group + i * kPointLanes));
            const __m256d t1 = _mm256_sub_pd(xi, _mm256_loadu_pd(group + i * kPointLanes + 4));
            s0 = _mm256_add_pd(s0, _mm256_mul_pd(t0, t0));
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(t1, t1));
        }
        _mm256_storeu_pd(sums.data() + g * kPointLanes, s0);
        _mm256_storeu_pd(sums.data() + g * kPointLanes + 4, s1);
    }
}

bool wide_lanes() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

// Every point's sum for one row whose length is at least the points'.
void lane_squared_sums(const PointLanes& lanes, const std::vector<double>& xs, std::vector<double>& sums) {
    const std::size_t d = lanes.d;
    sums.resize((lanes.count + kPointLanes - 1) / kPointLanes * kPointLanes);
#if defined(__x86_64__) && defined(__GNUC__)
    if (wide_lanes()) return lane_squared_sums_wide(lanes, xs, sums);
#endif
    for (std::size_t g = 0; g * kPointLanes < lanes.count; ++g) {
        const double* group = lanes.v.data() + g * d * kPointLanes;
        PointPair s[kPointLanes / 2] = {};
        for (std::size_t i = 0; i < d; ++i) {
            const double xi = xs[i];
            for (std::size_t k = 0; k < kPointLanes / 2; ++k) {
                PointPair q;
                std::memcpy(&q, group + i * kPointLanes + 2 * k, sizeof q);
                const PointPair t = xi - q;
                s[k] += t * t;
            }
        }
        std::memcpy(sums.data() + g * kPointLanes, s, sizeof s);
    }
}

// The label most of the first `take` neighbours carry (of equal counts the one seen first), and its count.
struct NearestVote {
    std::string_view label;
    std::size_t votes = 0;
};

NearestVote nearest_vote(const Nearest& m, const std::vector<std::pair<std::int64_t, std::size_t>>& order,
                         std::size_t take) {
    struct Tally {
        std::size_t votes = 0;
        std::size_t first = 0;
    };
    std::unordered_map<std::string_view, Tally> tally;
    tally.reserve(take);
    std::string_view winner;
    Tally best;
    static const std::string no_label;
    for (std::size_t i = 0; i < take; ++i) {
        std::size_t pos = order[i].second;
        std::string_view label = pos < m.labels.size() ? std::string_view(m.labels[pos]) : no_label;
        auto [it, fresh] = tally.try_emplace(label, Tally{0, i});
        ++it->second.votes;
        (void)fresh;
    }
    bool have = false;
    for (const auto& [label, t] : tally) {
        if (!have || t.votes > best.votes || (t.votes == best.votes && t.first < best.first)) {
            winner = label;
            best = t;
            have = true;
        }
    }
    return {winner, best.votes};
}

// The vote for one standardised row; `take` (at least 1) is the number of neighbours that vote.
NearestVote nearest_choice(const Nearest& m, const std::vector<double>& xs, std::size_t take) {
    std::vector<double> sums;
    point_squared_sums(m, xs, sums);
    auto order = nearest_points(m.points.size(), take, [&](std::size_t j) { return sums[j]; });
    return nearest_vote(m, order, take);
}

std::size_t nearest_take(const Nearest& m) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(m.k, m.points.size()));
}

Json nearest_answer(const NearestVote& vote, std::size_t take) {
    return answer_object("confidence", json_number(static_cast<double>(vote.votes) / static_cast<double>(take)),
                         "prediction", Json(std::string(vote.label)));
}

Json predict_nearest(const Nearest& m, const std::vector<double>& xs) {
    const std::size_t take = nearest_take(m);
    if (take == 0) return answer_object("prediction", Json(nullptr));
    return nearest_answer(nearest_choice(m, xs, take), take);
}

}  // namespace

JsonReadLimits fitted_model_read_limits() {
    JsonReadLimits limits;
    limits.refuse_duplicate_members = true;
    limits.max_values = kMaxModelTextValues;
    return limits;
}

Json json_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

const std::vector<std::string>& fitted_columns(const FittedModel& model) {
    return std::visit([](const auto& m) -> const std::vector<std::string>& { return m.columns; }, model);
}

const Scaler& fitted_scaler(const FittedModel& model) {
    return std::visit([](const auto& m) -> const Scaler& { return m.scaler; }, model);
}

Json write_logistic_record(const Logistic& m) {
    Json weights = number_rows(m.weights);
    return Json{{"columns", m.columns}, {"labels", m.labels}, {"scaler", write_scaler(m.scaler)}, {"weights", weights}};
}

Json write_fitted_model(const FittedModel& model) {
    struct Writer {
        Json operator()(const Linear& m) const {
            return Json{{"columns", m.columns},
                        {"intercept", json_number(m.intercept)},
                        {"scaler", write_scaler(m.scaler)},
                        {"weights", number_list(m.weights)}};
        }
        Json operator()(const Logistic& m) const { return write_logistic_record(m); }
        Json operator()(const Kmeans& m) const {
            return Json{
                {"centroids", number_rows(m.centroids)}, {"columns", m.columns}, {"scaler", write_scaler(m.scaler)}};
        }
        Json operator()(const Nearest& m) const {
            return Json{{"columns", m.columns},
                        {"k", m.k},
                        {"labels", m.labels},
                        {"points", number_rows(m.points)},
                        {"scaler", write_scaler(m.scaler)}};
        }
    };
    return std::visit(Writer{}, model);
}

Result<Logistic> read_logistic_record(const Json& value) {
    Logistic m;
    if (!decode_logistic(value, m)) return invalid(std::string(kDamagedModel));
    return m;
}

Result<FittedModel> read_fitted_model(std::string_view name, const Json& value) {
    bool ok = false;
    FittedModel model;
    if (name == "linear") {
        Linear m;
        ok = decode_linear(value, m);
        model = std::move(m);
    } else if (name == "logistic") {
        Logistic m;
        ok = decode_logistic(value, m);
        model = std::move(m);
    } else if (name == "kmeans") {
        Kmeans m;
        ok = decode_kmeans(value, m);
        model = std::move(m);
    } else if (name == "nearest") {
        Nearest m;
        ok = decode_nearest(value, m);
        model = std::move(m);
    }
    if (!ok) return invalid(std::string(kDamagedModel));
    return model;
}

Result<FittedModel> read_fitted_model_text(std::string_view name, std::string_view text) {
    JsonFault fault = JsonFault::none;
    auto value = parse_json_limited(text, fitted_model_read_limits(), fault);
    if (!value) return invalid(std::string(kDamagedModel));
    return read_fitted_model(name, *value);
}

bool fitted_numbers_finite(const FittedModel& model) {
    const Scaler& s = fitted_scaler(model);
    if (!all_finite(s.means) || !all_finite(s.stds)) return false;
    struct Check {
        bool operator()(const Linear& m) const { return all_finite(m.weights) && std::isfinite(m.intercept); }
        bool operator()(const Logistic& m) const { return all_finite(m.weights); }
        bool operator()(const Kmeans& m) const { return all_finite(m.centroids); }
        bool operator()(const Nearest& m) const { return all_finite(m.points); }
    };
    return std::visit(Check{}, model);
}

std::vector<double> standardise_row(const Scaler& scaler, std::span<const double> row) {
    std::size_t n = std::min({row.size(), scaler.means.size(), scaler.stds.size()});
    std::vector<double> xs(n);
    for (std::size_t i = 0; i < n; ++i) xs[i] = (row[i] - scaler.means[i]) / scaler.stds[i];
    return xs;
}

double linear_prediction_standardised(const Linear& model, std::span<const double> xs) {
    const std::size_t n = std::min(model.weights.size(), xs.size());
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += model.weights[i] * xs[i];
    return model.intercept + sum;
}

double linear_prediction(const Linear& model, std::span<const double> row) {
    double prediction = 0;
    with_standardised(model.scaler, row,
                      [&](std::span<const double> xs) { prediction = linear_prediction_standardised(model, xs); });
    return prediction;
}

Json predict_fitted(const FittedModel& model, std::span<const double> row) {
    if (const auto* linear = std::get_if<Linear>(&model))
        return answer_object("prediction", json_number(linear_prediction(*linear, row)));
    const Scaler& scaler = fitted_scaler(model);
    if (const auto* nearest = std::get_if<Nearest>(&model)) return predict_nearest(*nearest, standardise_row(scaler, row));
    Json answer;
    with_standardised(scaler, row, [&](std::span<const double> xs) {
        if (const auto* logistic = std::get_if<Logistic>(&model))
            answer = predict_logistic(*logistic, xs);
        else
            answer = predict_kmeans(std::get<Kmeans>(model), xs);
    });
    return answer;
}

namespace {

// Every row's vote of a nearest model (take at least 1) handed to `each(r, vote)`, its points laid side by side
// once for all the rows.
template <class Rows, class Each>
void nearest_votes(const Nearest& m, std::size_t take, const Rows& rows, Each&& each) {
    std::optional<PointLanes> lanes = point_lanes(m);
    std::vector<double> sums;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::vector<double> xs = standardise_row(m.scaler, rows[r]);
        if (!lanes || xs.size() < lanes->d) {
            each(r, nearest_choice(m, xs, take));
            continue;
        }
        lane_squared_sums(*lanes, xs, sums);
        auto order = nearest_points(lanes->count, take, [&](std::size_t j) { return sums[j]; });
        each(r, nearest_vote(m, order, take));
    }
}

// What read_label_cell reads from a text prediction: the text trimmed, "" when nothing is left.
std::string label_text(std::string_view label) { return std::string(trim_white(label)); }

template <class Rows>
std::vector<std::string> predicted_labels_of(const FittedModel& model, const Rows& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    if (const auto* logistic = std::get_if<Logistic>(&model)) {
        const std::optional<LogisticLanes> lanes = logistic_lanes(*logistic);
        std::vector<double> prob(lanes ? lanes->groups * 4 : 0);
        std::vector<std::string> texts;
        texts.reserve(logistic->labels.size());
        for (const std::string& label : logistic->labels) texts.push_back(label_text(label));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            with_standardised(logistic->scaler, rows[r], [&](std::span<const double> xs) {
                const LogisticChoice c = lanes && xs.size() >= lanes->q
                                             ? logistic_lane_choice(*logistic, *lanes, xs, prob.data())
                                             : logistic_choice(*logistic, xs);
                out.push_back(c.label ? texts[static_cast<std::size_t>(c.label - logistic->labels.data())]
                                      : std::string());
            });
        }
        return out;
    }
    if (const auto* nearest = std::get_if<Nearest>(&model)) {
        const std::size_t take = nearest_take(*nearest);
        if (take == 0) {
            out.resize(rows.size());
            return out;
        }
        nearest_votes(*nearest, take, rows,
                      [&](std::size_t, const NearestVote& vote) { out.push_back(label_text(vote.label)); });
        return out;
    }
    // A k-means answer has no prediction; a linear one is a number, read as its JSON text.
    if (std::holds_alternative<Kmeans>(model)) {
        out.resize(rows.size());
        return out;
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Json answer = predict_fitted(model, rows[r]);
        const Json& prediction = answer.at("prediction");
        out.push_back(prediction.is_number() ? prediction.dump() : std::string());
    }
    return out;
}

template <class Rows>
std::vector<double> predicted_numbers_of(const FittedModel& model, const Rows& rows) {
    // Only a linear model's prediction is a number; one that is not finite is written as null, read as 0.
    std::vector<double> out(rows.size(), 0.0);
    if (const auto* linear = std::get_if<Linear>(&model)) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const double v = linear_prediction(*linear, rows[r]);
            out[r] = std::isfinite(v) ? v : 0.0;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> predict_labels(const FittedModel& model, const RowSelection& rows) {
    return predicted_labels_of(model, rows);
}

std::vector<std::string> predict_labels(const FittedModel& model, const std::vector<std::vector<double>>& rows) {
    return predicted_labels_of(model, rows);
}

std::vector<double> predict_numbers(const FittedModel& model, const RowSelection& rows) {
    return predicted_numbers_of(model, rows);
}

std::vector<double> predict_numbers(const FittedModel& model, const std::vector<std::vector<double>>& rows) {
    return predicted_numbers_of(model, rows);
}

std::vector<ClusterAnswer> predict_clusters(const Kmeans& model, const std::vector<std::vector<double>>& rows) {
    std::vector<ClusterAnswer> out;
    out.reserve(rows.size());
    for (const auto& row : rows)
        with_standardised(model.scaler, row, [&](std::span<const double> xs) { out.push_back(nearest_centroid(model, xs)); });
    return out;
}

NumberCell read_number_cell(const Json* member) {
    if (!member || member->is_null()) return {0, CellFault::empty};
    std::optional<double> value;
    if (member->is_number())
        value = member->get<double>();
    else if (member->is_boolean())
        value = member->get<bool>() ? 1.0 : 0.0;
    else if (member->is_string())
        value = parse_number_text(trim_white(member->get_ref<const std::string&>()), false);
    if (!value || !std::isfinite(*value)) return {0, CellFault::text};
    return {*value, CellFault::none};
}

std::string table_value_error(CellFault fault, std::string_view column, std::optional<std::size_t> row) {
    std::string text = "column `" + std::string(column) + (fault == CellFault::empty ? "` is empty" : "` has text");
    if (row) text += " in row " + std::to_string(*row);
    return text;
}

RowAnswer predict_rows(const FittedModel& model, const Json& properties) {
    const auto& columns = fitted_columns(model);
    std::vector<double> row;
    row.reserve(columns.size());
    for (const auto& name : columns) {
        const Json* member = nullptr;
        if (properties.is_object()) {
            auto it = properties.find(name);
            if (it != properties.end()) member = &*it;
        }
        NumberCell cell = read_number_cell(member);
        if (cell.fault != CellFault::none) return {Json(), table_value_error(cell.fault, name)};
        row.push_back(cell.value);
    }
    return {predict_fitted(model, row), {}};
}

}  // namespace vuo
