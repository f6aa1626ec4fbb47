#include "modules/models/algo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <numeric>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "modules/models/lane_exp.h"
#include "modules/models/seeded_random.h"

// Every sum here adds in one fixed order (rows in order, columns in order) so that one seed and one table give
// the same model bit for bit whatever the compiler does: loops run several independent sums side by side
// (across rows, points or centroids), never one sum split into parts.

namespace vuo {

namespace {

constexpr std::size_t kMaxNearestKept = kMaxNearestPoints;
constexpr const char* kTooLarge =
    "these numbers are too large to learn from. Scale the input columns down and try again";

const Json* setting(const Json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() || !it->is_number() ? nullptr : &*it;
}

// Truncated towards zero; negative gives 0, beyond the unsigned range its largest value.
std::uint64_t whole_setting(const Json& params, const char* key) {
    const Json* v = setting(params, key);
    if (!v) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) return std::max<std::int64_t>(v->get<std::int64_t>(), 0);
    double d = v->get<double>();
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

double number_setting(const Json& params, const char* key) {
    const Json* v = setting(params, key);
    return v ? v->get<double>() : 0.0;
}

bool standardize_setting(const Json& params) {
    if (!params.is_object()) return true;
    auto it = params.find("standardize");
    return it == params.end() || !it->is_boolean() ? true : it->get<bool>();
}

// Rows of n × d values side by side, for loops that run over many rows at once.
struct Flat {
    std::size_t n = 0, d = 0;
    std::vector<double> v;
    const double* row(std::size_t r) const { return v.data() + r * d; }
};

// `Rows` below is a list of rows (a table's own, a RowSelection of it, FlatRows): size() and [].

// The rows of a Flat as a list of rows.
struct FlatRows {
    const Flat* flat;
    std::size_t size() const { return flat->n; }
    std::span<const double> operator[](std::size_t r) const { return {flat->row(r), flat->d}; }
};

// Rows of one length `d` copied side by side in their order, so that later passes read them in sequence.
template <class Rows>
Flat gathered_flat(const Rows& rows, std::size_t d) {
    Flat f;
    f.n = rows.size();
    f.d = d;
    f.v.resize(f.n * d);
    for (std::size_t r = 0; r < f.n; ++r) std::copy_n(rows[r].data(), d, f.v.data() + r * d);
    return f;
}

// The standardised rows, each cut to `d` values; every row is known to hold at least d.
template <class Rows>
Flat standardised_flat(const Scaler& scaler, const Rows& rows, std::size_t d) {
    Flat f;
    f.n = rows.size();
    f.d = std::min({d, scaler.means.size(), scaler.stds.size()});
    f.v.resize(f.n * f.d);
    for (std::size_t r = 0; r < f.n; ++r) {
        double* out = f.v.data() + r * f.d;
        for (std::size_t i = 0; i < f.d; ++i) out[i] = (rows[r][i] - scaler.means[i]) / scaler.stds[i];
    }
    return f;
}

double squared_distance(const double* a, const double* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double t = a[i] - b[i];
        sum += t * t;
    }
    return sum;
}

template <class Rows>
bool rows_hold(const Rows& rows, std::size_t p) {
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (rows[r].size() < p) return false;
    return true;
}

template <class Rows>
Scaler scaler_of(const Rows& rows) {
    const std::size_t d = rows.size() == 0 ? 0 : rows[0].size();
    const double count = static_cast<double>(std::max<std::size_t>(rows.size(), 1));
    Scaler s;
    s.means.assign(d, 0.0);
    s.stds.assign(d, 0.0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        const std::size_t n = std::min(d, row.size());
        for (std::size_t c = 0; c < n; ++c) s.means[c] += row[c];
    }
    for (auto& m : s.means) m /= count;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        const std::size_t n = std::min(d, row.size());
        for (std::size_t c = 0; c < n; ++c) {
            double t = row[c] - s.means[c];
            s.stds[c] += t * t;
        }
    }
    // A constant column (or one whose deviation is not a number) is only centred.
    for (auto& v : s.stds) {
        v = std::sqrt(v / count);
        if (!(v > 1e-12)) v = 1.0;
    }
    return s;
}

Error damaged_table() { return invalid("the training table is damaged"); }

// Logistic regression -------------------------------------------------------------------------------------

// Rows in groups of kLanes side by side: a group holds its rows' column 0, then their column 1, and so on, so
// one pass advances kLanes rows' sums at once while each row's own sum still runs over its columns in order.
constexpr std::size_t kLanes = 8;
using LanePair = double __attribute__((vector_size(16)));

struct LaneRows {
    std::size_t n = 0, p = 0;
    std::vector<double> v;  // groups of p × kLanes values; the last group's missing rows are zeros
    const double* group(std::size_t q) const { return v.data() + q * p * kLanes; }
};

template <class Rows>
LaneRows standardised_lanes(const Scaler& scaler, const Rows& rows, std::size_t p) {
    LaneRows out;
    out.n = rows.size();
    out.p = p;
    out.v.assign((out.n + kLanes - 1) / kLanes * p * kLanes, 0.0);
    for (std::size_t r = 0; r < out.n; ++r) {
        double* at = out.v.data() + (r / kLanes) * p * kLanes + r % kLanes;
        for (std::size_t i = 0; i < p; ++i) at[i * kLanes] = (rows[r][i] - scaler.means[i]) / scaler.stds[i];
    }
    return out;
}

LanePair lane_pair(const double* at) {
    LanePair v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// One epoch's gradient of one class: g[i] is the sum over rows, in row order, of x[r][i] × err[r], and g[p]
// the sum of err[r]; y holds 1 for the rows of the class and 0 for the others, one per row that has a label.
void logistic_gradient(const LaneRows& x, const std::vector<double>& y, const std::vector<double>& w,
                       std::vector<double>& g) {
    const std::size_t p = x.p;
    const std::size_t n = std::min(x.n, y.size());  // rows paired with a label
    std::fill(g.begin(), g.end(), 0.0);
    for (std::size_t q = 0; q * kLanes < n; ++q) {
        const double* xg = x.group(q);
        const std::size_t lanes = std::min(kLanes, n - q * kLanes);
        LanePair s[kLanes / 2] = {};
        for (std::size_t i = 0; i < p; ++i) {
            const double wi = w[i];
            for (std::size_t k = 0; k < kLanes / 2; ++k) s[k] += wi * lane_pair(xg + i * kLanes + 2 * k);
        }
        alignas(16) double err[kLanes] = {};
        for (std::size_t l = 0; l < lanes; ++l)
            err[l] = 1.0 / (1.0 + std::exp(-(w[p] + s[l / 2][l % 2]))) - y[q * kLanes + l];
        if (lanes == kLanes) {
            LanePair e[kLanes / 2];
            for (std::size_t k = 0; k < kLanes / 2; ++k) e[k] = lane_pair(err + 2 * k);
            for (std::size_t i = 0; i < p; ++i) {
                double gi = g[i];
                for (std::size_t k = 0; k < kLanes / 2; ++k) {
                    const LanePair product = lane_pair(xg + i * kLanes + 2 * k) * e[k];
                    gi += product[0];
                    gi += product[1];
                }
                g[i] = gi;
            }
        } else {
            for (std::size_t i = 0; i < p; ++i)
                for (std::size_t l = 0; l < lanes; ++l) g[i] += xg[i * kLanes + l] * err[l];
        }
        for (std::size_t l = 0; l < lanes; ++l) g[p] += err[l];
    }
}

#ifdef VUO_LANE_EXP
#define VUO_WIDE __attribute__((target("avx2,fma")))

// One row half's product of column c of a group with its errors; the column after the last is all ones (the
// bias), later ones are zeros.
VUO_WIDE inline __m256d group_product(const double* xg, std::size_t c, std::size_t p, std::size_t h, __m256d err) {
    if (c < p) return _mm256_mul_pd(_mm256_loadu_pd(xg + c * kLanes + 4 * h), err);
    return c == p ? err : _mm256_setzero_pd();
}

// Adds to `a` (four entries of the gradient) the products of four rows, row after row.
VUO_WIDE inline __m256d add_rows(__m256d a, __m256d p0, __m256d p1, __m256d p2, __m256d p3) {
    const __m256d t0 = _mm256_unpacklo_pd(p0, p1), t1 = _mm256_unpackhi_pd(p0, p1);
    const __m256d t2 = _mm256_unpacklo_pd(p2, p3), t3 = _mm256_unpackhi_pd(p2, p3);
    a = _mm256_add_pd(a, _mm256_permute2f128_pd(t0, t2, 0x20));
    a = _mm256_add_pd(a, _mm256_permute2f128_pd(t1, t3, 0x20));
    a = _mm256_add_pd(a, _mm256_permute2f128_pd(t0, t2, 0x31));
    return _mm256_add_pd(a, _mm256_permute2f128_pd(t1, t3, 0x31));
}

// 1 / (1 + e^-(bias + s)) - y, four rows at once.
VUO_WIDE inline __m256d row_errors(__m256d bias, __m256d s, const double* y) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d z = _mm256_xor_pd(_mm256_add_pd(bias, s), _mm256_set1_pd(-0.0));
    return _mm256_sub_pd(_mm256_div_pd(one, _mm256_add_pd(one, exp4(z))), _mm256_loadu_pd(y));
}

// Four-row sums of w[i] × x[r][i] over the columns in order, for the two halves of a group.
VUO_WIDE inline void group_sums(const double* xg, const double* w, std::size_t p, __m256d& s0, __m256d& s1) {
    s0 = _mm256_setzero_pd();
    s1 = _mm256_setzero_pd();
    for (std::size_t i = 0; i < p; ++i) {
        const __m256d wi = _mm256_set1_pd(w[i]);
        s0 = _mm256_add_pd(s0, _mm256_mul_pd(wi, _mm256_loadu_pd(xg + i * kLanes)));
        s1 = _mm256_add_pd(s1, _mm256_mul_pd(wi, _mm256_loadu_pd(xg + i * kLanes + 4)));
    }
}

// logistic_gradient four rows to a vector with the exp of lane_exp.h. A stretch of groups first gets its
// errors (groups independent of each other, so two run side by side), then adds to the gradient four entries
// at a time, each entry still the sum over the rows in order (the bias is one more entry, over a column of
// ones). `Blocks` is the number of four-entry blocks of g when it is small enough to stay in registers, else 0.
template <std::size_t Blocks>
VUO_WIDE void logistic_gradient_wide(const LaneRows& x, const std::vector<double>& y, const std::vector<double>& w,
                                     std::vector<double>& g) {
    static_assert(kLanes == 8);
    constexpr std::size_t kStretch = 32;  // groups: their rows stay in the first cache between the two passes
    const std::size_t p = x.p;
    const std::size_t n = std::min(x.n, y.size());
    const std::size_t blocks = Blocks ? Blocks : (p + 4) / 4;
    __m256d held[Blocks ? Blocks : 1];
    for (auto& a : held) a = _mm256_setzero_pd();
    std::vector<double> spilled(Blocks ? 0 : blocks * 4, 0.0);
    alignas(32) double errors[kStretch * kLanes];
    const __m256d bias = _mm256_set1_pd(w[p]);
    const std::size_t full = n / kLanes;
    for (std::size_t first = 0; first < full; first += kStretch) {
        const std::size_t last = std::min(full, first + kStretch);
        std::size_t q = first;
        for (; q + 2 <= last; q += 2) {
            __m256d s0, s1, s2, s3;
            group_sums(x.group(q), w.data(), p, s0, s1);
            group_sums(x.group(q + 1), w.data(), p, s2, s3);
            const double* yq = y.data() + q * kLanes;
            double* eq = errors + (q - first) * kLanes;
            _mm256_store_pd(eq, row_errors(bias, s0, yq));
            _mm256_store_pd(eq + 4, row_errors(bias, s1, yq + 4));
            _mm256_store_pd(eq + 8, row_errors(bias, s2, yq + 8));
            _mm256_store_pd(eq + 12, row_errors(bias, s3, yq + 12));
        }
        if (q < last) {
            __m256d s0, s1;
            group_sums(x.group(q), w.data(), p, s0, s1);
            const double* yq = y.data() + q * kLanes;
            double* eq = errors + (q - first) * kLanes;
            _mm256_store_pd(eq, row_errors(bias, s0, yq));
            _mm256_store_pd(eq + 4, row_errors(bias, s1, yq + 4));
        }
        for (q = first; q < last; ++q) {
            const double* xg = x.group(q);
            const __m256d e0 = _mm256_load_pd(errors + (q - first) * kLanes);
            const __m256d e1 = _mm256_load_pd(errors + (q - first) * kLanes + 4);
            for (std::size_t b = 0; b < blocks; ++b) {
                const std::size_t c = 4 * b;
                __m256d a = Blocks ? held[b] : _mm256_loadu_pd(spilled.data() + c);
                a = add_rows(a, group_product(xg, c, p, 0, e0), group_product(xg, c + 1, p, 0, e0),
                             group_product(xg, c + 2, p, 0, e0), group_product(xg, c + 3, p, 0, e0));
                a = add_rows(a, group_product(xg, c, p, 1, e1), group_product(xg, c + 1, p, 1, e1),
                             group_product(xg, c + 2, p, 1, e1), group_product(xg, c + 3, p, 1, e1));
                if (Blocks)
                    held[b] = a;
                else
                    _mm256_storeu_pd(spilled.data() + c, a);
            }
        }
    }
    alignas(32) double lanes[4];
    for (std::size_t b = 0; b < blocks; ++b) {
        _mm256_store_pd(lanes, Blocks ? held[b] : _mm256_loadu_pd(spilled.data() + 4 * b));
        for (std::size_t j = 0; j < 4 && 4 * b + j <= p; ++j) g[4 * b + j] = lanes[j];
    }
    // The rows of a last, partial group one by one, after all the others.
    if (full * kLanes < n) {
        const double* xg = x.group(full);
        const std::size_t count = n - full * kLanes;
        for (std::size_t l = 0; l < count; ++l) {
            double s = 0;
            for (std::size_t i = 0; i < p; ++i) s += w[i] * xg[i * kLanes + l];
            const double e = 1.0 / (1.0 + std::exp(-(w[p] + s))) - y[full * kLanes + l];
            for (std::size_t i = 0; i < p; ++i) g[i] += xg[i * kLanes + l] * e;
            g[p] += e;
        }
    }
}

using WideGradient = void (*)(const LaneRows&, const std::vector<double>&, const std::vector<double>&,
                              std::vector<double>&);

WideGradient wide_gradient_for(std::size_t p) {
    if (!lane_exp_available()) return nullptr;
    switch ((p + 4) / 4) {
        case 1: return logistic_gradient_wide<1>;
        case 2: return logistic_gradient_wide<2>;
        case 3: return logistic_gradient_wide<3>;
        case 4: return logistic_gradient_wide<4>;
        default: return logistic_gradient_wide<0>;
    }
}
#else
using WideGradient = void (*)(const LaneRows&, const std::vector<double>&, const std::vector<double>&,
                              std::vector<double>&);
WideGradient wide_gradient_for(std::size_t) { return nullptr; }
#endif

// K-means ---------------------------------------------------------------------------------------------------

Result<FitResult> fit_kmeans(const Json& params, const TrainingTable& table, std::uint64_t seed,
                             const FitProgress& progress) {
    std::uint64_t k = whole_setting(params, "k");
    std::uint64_t max_iter = whole_setting(params, "max_iter");
    if (k == 0) return invalid("the setting `k` must be at least 1");
    if (max_iter == 0) return invalid("the setting `max_iter` must be at least 1");
    const std::size_t p = table.columns.size();
    if (!rows_hold(table.rows, p)) return damaged_table();
    const std::size_t n = table.rows.size();
    if (n < k) {
        return invalid("there are only " + std::to_string(n) + " usable rows, which is fewer than the " +
                       std::to_string(k) + " groups asked for");
    }
    const std::size_t groups = static_cast<std::size_t>(k);

    Scaler scaler;
    if (standardize_setting(params)) {
        scaler = fit_scaler(table.rows);
    } else {
        scaler.means.assign(p, 0.0);
        scaler.stds.assign(p, 1.0);
    }
    Flat xs = standardised_flat(scaler, table.rows, p);
    const std::size_t d = xs.d;

    // Seeding (k-means++). D only ever shrinks to the newest centroid's distance, which is the same smallest
    // value as a fresh pass over all centroids.
    SeededRandom rng(seed);
    std::vector<double> centroids;  // groups × d
    centroids.reserve(groups * d);
    std::size_t first = static_cast<std::size_t>(rng.below(std::max<std::uint64_t>(n, 1)));
    centroids.insert(centroids.end(), xs.row(first), xs.row(first) + d);
    std::vector<double> nearest(n, std::numeric_limits<double>::max());
    for (std::size_t have = 1; have < groups; ++have) {
        const double* newest = centroids.data() + (have - 1) * d;
        for (std::size_t r = 0; r < n; ++r) {
            double dist = squared_distance(xs.row(r), newest, d);
            if (dist < nearest[r]) nearest[r] = dist;
        }
        double total = 0;
        for (double v : nearest) total += v;
        double u = rng.unit();
        std::uint64_t v = rng.next();
        std::size_t chosen = 0;
        if (total > 0) {
            double target = total * u;
            chosen = n - 1;
            for (std::size_t r = 0; r < n; ++r) {
                target -= nearest[r];
                if (target <= 0) {
                    chosen = r;
                    break;
                }
            }
        } else {
            chosen = static_cast<std::size_t>(v % n);
        }
        centroids.insert(centroids.end(), xs.row(chosen), xs.row(chosen) + d);
    }

    // Lloyd's iterations. The centroids are also kept transposed so that one row's distances to all of them
    // are summed side by side, each over the columns in order.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> assigned(n, kNone);
    std::vector<double> by_column(groups * d), dist2(groups), sums(groups * d);
    std::vector<std::uint64_t> sizes(groups);
    std::uint64_t iterations = 0;
    for (std::uint64_t it = 0; it < max_iter; ++it) {
        Status st = progress(static_cast<double>(it + 1) / static_cast<double>(max_iter));
        if (!st) return std::move(st).error();
        ++iterations;
        for (std::size_t c = 0; c < groups; ++c) {
            for (std::size_t i = 0; i < d; ++i) by_column[i * groups + c] = centroids[c * d + i];
        }
        bool converged = true;
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(sizes.begin(), sizes.end(), 0);
        for (std::size_t r = 0; r < n; ++r) {
            const double* x = xs.row(r);
            std::fill(dist2.begin(), dist2.end(), 0.0);
            for (std::size_t i = 0; i < d; ++i) {
                const double xi = x[i];
                const double* col = by_column.data() + i * groups;
                for (std::size_t c = 0; c < groups; ++c) {
                    double t = xi - col[c];
                    dist2[c] += t * t;
                }
            }
            // The square root is monotone: a squared distance that is not below the best one's cannot give a
            // strictly smaller distance, so only the others need theirs.
            double best = std::numeric_limits<double>::max();
            double best2 = std::numeric_limits<double>::infinity();
            std::size_t best_c = 0;
            bool found = false;
            for (std::size_t c = 0; c < groups; ++c) {
                if (dist2[c] >= best2) continue;
                double dist = std::sqrt(dist2[c]);
                if (dist < best) {
                    best = dist;
                    best2 = dist2[c];
                    best_c = c;
                    found = true;
                }
            }
            // Every distance not a number (or past the largest float): the row stays with centroid 0.
            if (!found) best_c = 0;
            if (assigned[r] != best_c) converged = false;
            assigned[r] = best_c;
            ++sizes[best_c];
            double* s = sums.data() + best_c * d;
            for (std::size_t i = 0; i < d; ++i) s[i] += x[i];
        }
        for (std::size_t c = 0; c < groups; ++c) {
            if (sizes[c] == 0) continue;
            const double count = static_cast<double>(sizes[c]);
            for (std::size_t i = 0; i < d; ++i) centroids[c * d + i] = sums[c * d + i] / count;
        }
        if (converged) break;
    }

    double inertia = 0;
    for (std::size_t r = 0; r < n; ++r) inertia += squared_distance(xs.row(r), centroids.data() + assigned[r] * d, d);

    Kmeans model{table.columns, std::move(scaler), {}};
    model.centroids.reserve(groups);
    for (std::size_t c = 0; c < groups; ++c) {
        model.centroids.emplace_back(centroids.begin() + static_cast<std::ptrdiff_t>(c * d),
                                     centroids.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
    }
    FittedModel fitted = std::move(model);
    if (!fitted_numbers_finite(fitted)) return invalid(kTooLarge);
    Json size_list = Json::array();
    for (auto s : sizes) size_list.push_back(s);
    Json metrics = {{"inertia", json_number(inertia)}, {"iterations", iterations}, {"sizes", size_list}};
    return FitResult{std::move(fitted), std::move(metrics)};
}

// Linear regression ------------------------------------------------------------------------------------------

// The normal equations of the standardised training rows, before the ridge term: they are the same for
// every `l2`, so several strengths share one pass over the rows.
struct LinearSystem {
    Scaler scaler;
    std::vector<double> a, b;  // p × p (symmetric) and p
    double ybar = 0;
};

template <class Rows>
LinearSystem linear_system(std::size_t p, const Rows& rows, const std::vector<double>& y) {
    LinearSystem s;
    s.scaler = scaler_of(rows);
    Flat xs = standardised_flat(s.scaler, rows, p);
    double ysum = 0;
    for (double v : y) ysum += v;
    s.ybar = ysum / static_cast<double>(std::max<std::size_t>(y.size(), 1));

    // A[i][j] and A[j][i] add the same products in the same order, so only the upper half is summed.
    std::vector<double>& a = s.a;
    std::vector<double>& b = s.b;
    a.assign(p * p, 0.0);
    b.assign(p, 0.0);
    const std::size_t m = std::min(y.size(), xs.n);
    const std::size_t d = xs.d;
    for (std::size_t r = 0; r < m; ++r) {
        const double* x = xs.row(r);
        const double dy = y[r] - s.ybar;
        for (std::size_t i = 0; i < d; ++i) {
            b[i] += dy * x[i];
            const double xi = x[i];
            double* arow = a.data() + i * p;
            for (std::size_t j = i; j < d; ++j) arow[j] += xi * x[j];
        }
    }
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < i; ++j) a[i * p + j] = a[j * p + i];
    }
    return s;
}

Result<Linear> solve_linear(const std::vector<std::string>& columns, const LinearSystem& system, double l2) {
    const std::size_t p = columns.size();
    std::vector<double> a = system.a, b = system.b;
    for (std::size_t i = 0; i < p; ++i) a[i * p + i] += l2;
    double largest = 1.0;
    for (double v : a) {
        if (!std::isnan(v)) largest = std::max(largest, std::fabs(v));
    }
    const double tol = largest * 1e-9;

    std::vector<double> w(p, 0.0);
    for (std::size_t c = 0; c < p; ++c) {
        std::size_t pivot = c;
        double best = std::fabs(a[c * p + c]);
        for (std::size_t r = c + 1; r < p; ++r) {
            double v = std::fabs(a[r * p + c]);
            if (v >= best) {
                best = v;
                pivot = r;
            }
        }
        if (std::fabs(a[pivot * p + c]) < tol) {
            return invalid(
                "two of the columns carry the same information, or one column never changes. Remove the repeated "
                "column and try again.");
        }
        if (pivot != c) {
            std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(c * p),
                             a.begin() + static_cast<std::ptrdiff_t>((c + 1) * p),
                             a.begin() + static_cast<std::ptrdiff_t>(pivot * p));
            std::swap(b[c], b[pivot]);
        }
        for (std::size_t r = c + 1; r < p; ++r) {
            const double f = a[r * p + c] / a[c * p + c];
            for (std::size_t j = c; j < p; ++j) a[r * p + j] -= f * a[c * p + j];
            b[r] -= f * b[c];
        }
    }
    for (std::size_t i = p; i-- > 0;) {
        double sum = 0;
        for (std::size_t j = i + 1; j < p; ++j) sum += a[i * p + j] * w[j];
        w[i] = (b[i] - sum) / a[i * p + i];
    }
    return Linear{columns, system.scaler, std::move(w), system.ybar};
}

// Nearest neighbours -----------------------------------------------------------------------------------------

template <class Rows>
Nearest fit_nearest(const std::vector<std::string>& columns, const Rows& rows, const std::vector<std::string>& labels,
                    std::uint64_t k, std::uint64_t seed) {
    Scaler scaler = scaler_of(rows);
    std::vector<std::size_t> kept(rows.size());
    std::iota(kept.begin(), kept.end(), 0);
    if (kept.size() > kMaxNearestKept) {
        SeededRandom rng(seed);
        rng.shuffle(kept);
        kept.resize(kMaxNearestKept);
        std::sort(kept.begin(), kept.end());
    }
    Nearest model{columns, {}, k, {}, {}};
    model.points.reserve(kept.size());
    model.labels.reserve(kept.size());
    for (std::size_t pos : kept) {
        model.points.push_back(standardise_row(scaler, rows[pos]));
        model.labels.push_back(labels[pos]);
    }
    model.scaler = std::move(scaler);
    return model;
}

}  // namespace

Scaler fit_scaler(const std::vector<std::vector<double>>& rows) { return scaler_of(rows); }

namespace {

template <class Rows>
Result<Logistic> logistic_of(const std::vector<std::string>& columns, const Rows& rows,
                             const std::vector<std::string>& labels, double learning_rate, double l2,
                             std::uint64_t epochs, const FitProgress& progress) {
    const std::size_t p = columns.size();
    Scaler scaler = scaler_of(rows);
    const double count = static_cast<double>(rows.size());

    // Byte order, as std::string compares; the rows' labels are only looked at, not copied and sorted.
    const std::set<std::string_view> distinct(labels.begin(), labels.end());
    std::vector<std::string> classes(distinct.begin(), distinct.end());

    const std::size_t m = std::min(rows.size(), labels.size());
    std::vector<std::size_t> class_of(m);
    for (std::size_t r = 0; r < m; ++r) {
        class_of[r] =
            static_cast<std::size_t>(std::lower_bound(classes.begin(), classes.end(), labels[r]) - classes.begin());
    }
    // The rows in groups side by side when every one standardises to p values (a training table's always do);
    // otherwise each row keeps its own length.
    const bool lane_rows = std::min(scaler.means.size(), scaler.stds.size()) >= p && rows_hold(rows, p);
    LaneRows lanes;
    std::vector<std::vector<double>> xs;
    if (lane_rows) {
        lanes = standardised_lanes(scaler, rows, p);
    } else {
        xs.reserve(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) xs.push_back(standardise_row(scaler, rows[r]));
    }

    const WideGradient wide = lane_rows ? wide_gradient_for(p) : nullptr;

    const double all_steps = std::max(static_cast<double>(classes.size()) * static_cast<double>(epochs), 1.0);
    std::vector<std::vector<double>> weights;
    weights.reserve(classes.size());
    std::vector<double> g(p + 1), y(m);
    for (std::size_t ci = 0; ci < classes.size(); ++ci) {
        std::vector<double> w(p + 1, 0.0);
        for (std::size_t r = 0; r < m; ++r) y[r] = class_of[r] == ci ? 1.0 : 0.0;
        for (std::uint64_t t = 0; t < epochs; ++t) {
            if (t % 10 == 0) {
                Status st = progress((static_cast<double>(ci) * static_cast<double>(epochs) + static_cast<double>(t)) /
                                     all_steps);
                if (!st) return std::move(st).error();
            }
            if (wide) {
                wide(lanes, y, w, g);
            } else if (lane_rows) {
                logistic_gradient(lanes, y, w, g);
            } else {
                std::fill(g.begin(), g.end(), 0.0);
                for (std::size_t r = 0; r < m; ++r) {
                    const auto& x = xs[r];
                    const std::size_t n = std::min(x.size(), p);
                    double s = 0;
                    for (std::size_t i = 0; i < n; ++i) s += w[i] * x[i];
                    const double e = 1.0 / (1.0 + std::exp(-(w[p] + s))) - y[r];
                    for (std::size_t i = 0; i < n; ++i) g[i] += x[i] * e;
                    g[p] += e;
                }
            }
            for (std::size_t i = 0; i < p; ++i) w[i] -= learning_rate * (g[i] / count + l2 * w[i]);
            w[p] -= learning_rate * g[p] / count;
        }
        weights.push_back(std::move(w));
    }
    return Logistic{columns, std::move(scaler), std::move(classes), std::move(weights)};
}

}  // namespace

Result<Logistic> train_logistic(const std::vector<std::string>& columns, const std::vector<std::vector<double>>& rows,
                                const std::vector<std::string>& labels, double learning_rate, double l2,
                                std::uint64_t epochs, const FitProgress& progress) {
    return logistic_of(columns, rows, labels, learning_rate, l2, epochs, progress);
}

struct FitBatch::State {
    const TrainingTable& table;
    double test_fraction;
    std::uint64_t seed;
    // Worked out by the first fit that needs them, then shared.
    std::optional<bool> rows_whole;
    std::optional<bool> rows_even;  // every row as long as the first
    std::optional<std::size_t> label_count;
    bool split_made = false;
    std::vector<std::size_t> train_pos, test_pos, every;
    bool too_small = false;           // too few rows to hold any back: every fit learns and scores on all
    std::optional<bool> one_label;    // the training part holds one label only
    std::optional<LinearSystem> linear;
    std::optional<std::vector<double>> linear_test_answers;
    std::optional<Flat> linear_test_rows;  // standardised with the system's scaler

    State(const TrainingTable& t, double share, std::uint64_t s) : table(t), test_fraction(share), seed(s) {}

    void make_split() {
        if (split_made) return;
        split_made = true;
        const std::size_t n = table.rows.size();
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        SeededRandom split_rng(seed);
        split_rng.shuffle(order);
        const double product = static_cast<double>(n) * test_fraction;
        const std::size_t n_test =
            product >= 0 ? std::min(n, static_cast<std::size_t>(std::floor(product))) : 0;  // NaN fails >= 0
        test_pos.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n_test));
        train_pos.assign(order.begin() + static_cast<std::ptrdiff_t>(n_test), order.end());
        too_small = train_pos.size() < 2 || n_test == 0;
    }

    const std::vector<std::size_t>& every_row() {
        if (every.size() != table.rows.size()) {
            every.resize(table.rows.size());
            std::iota(every.begin(), every.end(), 0);
        }
        return every;
    }

    bool single_label_part() {
        if (!one_label) {
            const std::string& first = table.labels[train_pos.front()];
            one_label = std::all_of(train_pos.begin(), train_pos.end(),
                                    [&](std::size_t pos) { return table.labels[pos] == first; });
        }
        return *one_label;
    }
};

FitBatch::FitBatch(const TrainingTable& table, double test_fraction, std::uint64_t seed)
    : state_(std::make_unique<State>(table, test_fraction, seed)) {}
FitBatch::~FitBatch() = default;
FitBatch::FitBatch(FitBatch&&) noexcept = default;
FitBatch& FitBatch::operator=(FitBatch&&) noexcept = default;

Result<FitResult> FitBatch::fit(std::string_view algorithm, const Json& params, const FitProgress& progress) {
    State& st = *state_;
    const TrainingTable& table = st.table;
    const double test_fraction = st.test_fraction;
    const std::uint64_t seed = st.seed;
    if (algorithm == "kmeans") return fit_kmeans(params, table, seed, progress);
    const bool linear = algorithm == "linear";
    const bool logistic = algorithm == "logistic";
    const bool single_label_rule = logistic || algorithm == "nearest";
    const std::size_t p = table.columns.size();
    const std::size_t n = table.rows.size();
    if (!st.rows_whole) st.rows_whole = rows_hold(table.rows, p);
    if (!*st.rows_whole) return damaged_table();
    if ((linear && table.values.size() < n) || (!linear && table.labels.size() < n)) return damaged_table();
    if (!(test_fraction >= 0 && test_fraction <= 1)) {
        return invalid("the share of rows held back for testing must be between 0 and 1");
    }
    // A logistic model trains one class per label; the scores of any classifier hold a table of labels ×
    // labels. An answer column of ids would make either a run of days or a table of gigabytes.
    if (!linear) {
        if (!st.label_count) {
            std::set<std::string_view> distinct(table.labels.begin(),
                                                table.labels.begin() + static_cast<std::ptrdiff_t>(n));
            st.label_count = distinct.size();
        }
        if (*st.label_count > kMaxClassifierLabels) {
            return invalid(std::string(logistic ? "a logistic model" : "a nearest-neighbour model") +
                           " tells at most " + std::to_string(kMaxClassifierLabels) +
                           " labels apart, but the answers hold " + std::to_string(*st.label_count) +
                           ". Choose an answer column with fewer values");
        }
    }

    st.make_split();
    const bool fallback = st.too_small || (single_label_rule && st.single_label_part());
    // After a fallback both parts are the whole table in order.
    const std::vector<std::size_t>& train_pos = fallback ? st.every_row() : st.train_pos;
    const std::vector<std::size_t>& test_pos = fallback ? st.every_row() : st.test_pos;

    // After a fallback the answers are read in place instead of copied twice.
    auto part = [&](const auto& list, const std::vector<std::size_t>& positions, auto& copy) {
        if (fallback && list.size() == n) return &list;
        copy = take_rows(list, positions);
        return static_cast<const std::decay_t<decltype(list)>*>(&copy);
    };
    // The rows themselves are read through their positions, never copied.
    const RowSelection train_rows{&table.rows, fallback ? nullptr : &train_pos};
    const RowSelection test_rows{&table.rows, fallback ? nullptr : &test_pos};
    FittedModel model;
    Json metrics;
    if (linear) {
        // A linear fit's fallback depends on the sizes only, so every linear fit of the batch has this system.
        if (!st.linear) {
            std::vector<double> copy;
            const auto& answers = *part(table.values, train_pos, copy);
            if (!st.rows_even) {
                const std::size_t d = n == 0 ? 0 : table.rows[0].size();
                st.rows_even = std::all_of(table.rows.begin(), table.rows.end(),
                                           [d](const std::vector<double>& row) { return row.size() == d; });
            }
            // Read in the split's order the rows lie all over memory: copied together once, the system's
            // passes over them read in sequence, with the same sums.
            if (*st.rows_even && n > 0) {
                const Flat together = gathered_flat(train_rows, table.rows[0].size());
                st.linear = linear_system(p, FlatRows{&together}, answers);
            } else {
                st.linear = linear_system(p, train_rows, answers);
            }
        }
        auto fitted = solve_linear(table.columns, *st.linear, number_setting(params, "l2"));
        if (!fitted) return std::move(fitted).error();
        model = std::move(*fitted);
    } else {
        std::vector<std::string> copy;
        const auto& answers = *part(table.labels, train_pos, copy);
        if (logistic) {
            auto fitted = logistic_of(table.columns, train_rows, answers, number_setting(params, "learning_rate"),
                                      number_setting(params, "l2"), whole_setting(params, "epochs"), progress);
            if (!fitted) return std::move(fitted).error();
            model = std::move(*fitted);
        } else {
            model = fit_nearest(table.columns, train_rows, answers, whole_setting(params, "k"), seed);
        }
    }
    if (!fitted_numbers_finite(model)) return invalid(kTooLarge);

    if (linear) {
        if (!st.linear_test_answers) {
            std::vector<double> copy;
            st.linear_test_answers = *part(table.values, test_pos, copy);
            // Every linear model of the batch has the system's scaler.
            st.linear_test_rows = standardised_flat(st.linear->scaler, test_rows, p);
        }
        // As predict_numbers reads the answers: a prediction that is not finite is written as null, read as 0.
        const Linear& fitted = std::get<Linear>(model);
        const Flat& xs = *st.linear_test_rows;
        std::vector<double> predicted(xs.n);
        for (std::size_t r = 0; r < xs.n; ++r) {
            const double v = linear_prediction_standardised(fitted, std::span<const double>(xs.row(r), xs.d));
            predicted[r] = std::isfinite(v) ? v : 0.0;
        }
        metrics = regression_scores(*st.linear_test_answers, predicted);
    } else {
        std::vector<std::string> copy;
        metrics = classification_scores(*part(table.labels, test_pos, copy), predict_labels(model, test_rows));
    }
    metrics["n_train"] = static_cast<std::uint64_t>(train_pos.size());
    metrics["n_test"] = static_cast<std::uint64_t>(test_pos.size());
    if (fallback) metrics["evaluated_on"] = "training";
    return FitResult{std::move(model), std::move(metrics)};
}

Result<FitResult> fit_model(std::string_view algorithm, const Json& params, const TrainingTable& table,
                            double test_fraction, std::uint64_t seed, const FitProgress& progress) {
    return FitBatch(table, test_fraction, seed).fit(algorithm, params, progress);
}

Json regression_scores(std::span<const double> actual, std::span<const double> predicted) {
    const std::size_t n = actual.size();
    const std::size_t m = std::min(n, predicted.size());
    double sse = 0, sae = 0;
    for (std::size_t i = 0; i < m; ++i) {
        double e = actual[i] - predicted[i];
        sse += e * e;
        sae += std::fabs(e);
    }
    double sum = 0;
    for (double v : actual) sum += v;
    const double count = static_cast<double>(std::max<std::size_t>(n, 1));
    const double mean = sum / count;
    double sst = 0;
    for (double v : actual) {
        double t = v - mean;
        sst += t * t;
    }
    double r2 = sst > 0 ? 1.0 - sse / sst : (sse == 0 ? 1.0 : 0.0);
    return Json{
        {"mae", json_number(sae / count)}, {"r2", json_number(r2)}, {"rmse", json_number(std::sqrt(sse / count))}};
}

Json classification_scores(std::span<const std::string> actual, std::span<const std::string> predicted) {
    std::vector<std::string> labels(actual.begin(), actual.end());
    labels.insert(labels.end(), predicted.begin(), predicted.end());
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    const std::size_t k = labels.size();
    auto index = [&](const std::string& label) {
        return static_cast<std::size_t>(std::lower_bound(labels.begin(), labels.end(), label) - labels.begin());
    };
    std::vector<std::uint64_t> confusion(k * k, 0);
    const std::size_t m = std::min(actual.size(), predicted.size());
    for (std::size_t i = 0; i < m; ++i) ++confusion[index(actual[i]) * k + index(predicted[i])];

    std::uint64_t diagonal = 0;
    for (std::size_t j = 0; j < k; ++j) diagonal += confusion[j * k + j];
    const double accuracy = actual.empty() ? 0.0 : static_cast<double>(diagonal) / static_cast<double>(actual.size());
    double precision_sum = 0, recall_sum = 0, f1_sum = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const double tp = static_cast<double>(confusion[j * k + j]);
        std::uint64_t column = 0, row = 0;
        for (std::size_t i = 0; i < k; ++i) {
            column += confusion[i * k + j];
            row += confusion[j * k + i];
        }
        const double precision = column == 0 ? 0.0 : tp / static_cast<double>(column);
        const double recall = row == 0 ? 0.0 : tp / static_cast<double>(row);
        const double f1 = precision + recall == 0 ? 0.0 : 2 * precision * recall / (precision + recall);
        precision_sum += precision;
        recall_sum += recall;
        f1_sum += f1;
    }
    const double kk = static_cast<double>(std::max<std::size_t>(k, 1));
    Json table = Json::array();
    for (std::size_t i = 0; i < k; ++i) {
        Json row = Json::array();
        for (std::size_t j = 0; j < k; ++j) row.push_back(confusion[i * k + j]);
        table.push_back(std::move(row));
    }
    return Json{{"accuracy", json_number(accuracy)},
                {"confusion", std::move(table)},
                {"labels", labels},
                {"macro_f1", json_number(f1_sum / kk)},
                {"macro_precision", json_number(precision_sum / kk)},
                {"macro_recall", json_number(recall_sum / kk)}};
}

}  // namespace vuo
