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

// One-vs-rest classes are independent fits over the same rows: up to kClassLanes of them run through each
// epoch together, one class to a lane, so that a row is read once for all of them. Each lane still sums its
// row over the columns in order and its gradient over the rows in order, exactly as the class alone would.
constexpr std::size_t kClassLanes = 4;
using ClassLanes = double __attribute__((vector_size(32)));

// The rows' errors are worked out a block at a time before they are added up: the exps of a block are
// independent calls that overlap, and the block's rows are still in the first cache for the gradient.
constexpr std::size_t kErrorBlock = 32;

// By reference: a 32-byte vector passed by value is passed differently with and without AVX.
void load_lanes(ClassLanes& v, const double* at) { std::memcpy(&v, at, sizeof v); }
void store_lanes(double* at, const ClassLanes& v) { std::memcpy(at, &v, sizeof v); }

// One epoch of a chunk of `lanes` classes over the n standardised rows x (p values each, side by side). Entry i
// of w (kClassLanes values) holds column i's weight of each class of the chunk, entry p the biases; g receives
// the gradients the same way. Lane l of a row's answer is 1 for a row of class first + l. `P` is p when the
// entries fit in registers, or 0.
template <std::size_t P>
__attribute__((always_inline)) inline void class_lanes_epoch(const double* x, std::size_t n, std::size_t p,
                                                             const std::uint32_t* class_of, std::size_t first,
                                                             std::size_t lanes, const double* w, double* g) {
    if constexpr (P > 0) p = P;
    constexpr std::size_t kHeld = P > 0 ? P + 1 : 1;
    ClassLanes wl[kHeld], gl[kHeld];
    if constexpr (P > 0) {
        for (std::size_t i = 0; i <= P; ++i) {
            load_lanes(wl[i], w + i * kClassLanes);
            gl[i] = ClassLanes{};
        }
    } else {
        std::fill(g, g + (p + 1) * kClassLanes, 0.0);
    }
    auto weight = [&](ClassLanes& v, std::size_t i) {
        if constexpr (P > 0)
            v = wl[i];
        else
            load_lanes(v, w + i * kClassLanes);
    };
    auto add_gradient = [&](std::size_t i, const ClassLanes& v) {
        if constexpr (P > 0) {
            gl[i] += v;
        } else {
            ClassLanes sum;
            load_lanes(sum, g + i * kClassLanes);
            store_lanes(g + i * kClassLanes, sum + v);
        }
    };
    static constexpr ClassLanes kAnswer[kClassLanes + 1] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {}};
    const ClassLanes one = ClassLanes{} + 1.0;
    ClassLanes err[kErrorBlock];
    for (std::size_t start = 0; start < n; start += kErrorBlock) {
        const std::size_t rows = std::min(kErrorBlock, n - start);
        const double* xb = x + start * p;
        for (std::size_t r = 0; r < rows; ++r) {
            const double* xr = xb + r * p;
            ClassLanes s{}, wi;
            for (std::size_t i = 0; i < p; ++i) {
                weight(wi, i);
                s += wi * xr[i];
            }
            weight(wi, p);
            err[r] = -(wi + s);
        }
        // Lanes past the chunk's classes hold -0, and their errors are never read: they need no exp.
        double* values = reinterpret_cast<double*>(err);
        if (lanes == kClassLanes) {
            for (std::size_t j = 0; j < rows * kClassLanes; ++j) values[j] = std::exp(values[j]);
        } else {
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t l = 0; l < lanes; ++l) values[r * kClassLanes + l] = std::exp(values[r * kClassLanes + l]);
        }
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t lane = std::min<std::size_t>(class_of[start + r] - first, kClassLanes);
            const ClassLanes e = one / (one + err[r]) - kAnswer[lane];
            const double* xr = xb + r * p;
            for (std::size_t i = 0; i < p; ++i) add_gradient(i, xr[i] * e);
            add_gradient(p, e);
        }
    }
    if constexpr (P > 0) {
        for (std::size_t i = 0; i <= P; ++i) store_lanes(g + i * kClassLanes, gl[i]);
    }
}

using ClassLanesEpoch = void (*)(const double*, std::size_t, std::size_t, const std::uint32_t*, std::size_t,
                                 std::size_t, const double*, double*);

template <std::size_t P>
void class_lanes_epoch_plain(const double* x, std::size_t n, std::size_t p, const std::uint32_t* class_of,
                             std::size_t first, std::size_t lanes, const double* w, double* g) {
    class_lanes_epoch<P>(x, n, p, class_of, first, lanes, w, g);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same operations on four-lane registers: only the instructions differ, not the numbers.
template <std::size_t P>
__attribute__((target("avx2"))) void class_lanes_epoch_wide(const double* x, std::size_t n, std::size_t p,
                                                            const std::uint32_t* class_of, std::size_t first,
                                                            std::size_t lanes, const double* w, double* g) {
    class_lanes_epoch<P>(x, n, p, class_of, first, lanes, w, g);
}

template <std::size_t... P>
ClassLanesEpoch wide_epoch_for(std::size_t p, std::index_sequence<P...>) {
    ClassLanesEpoch chosen = class_lanes_epoch_wide<0>;
    ((p == P + 1 ? (chosen = class_lanes_epoch_wide<P + 1>, 0) : 0), ...);
    return chosen;
}
#endif

ClassLanesEpoch class_lanes_epoch_for(std::size_t p) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return wide_epoch_for(p, std::make_index_sequence<12>{});
#endif
    (void)p;
    return class_lanes_epoch_plain<0>;
}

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
    // Side by side when every row standardises to p values (a training table's always do); otherwise each
    // row keeps its own length.
    const bool flat_rows = std::min(scaler.means.size(), scaler.stds.size()) >= p && rows_hold(rows, p);
    Flat flat;
    std::vector<std::vector<double>> xs;
    if (flat_rows) {
        flat = standardised_flat(scaler, rows, p);
    } else {
        xs.reserve(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) xs.push_back(standardise_row(scaler, rows[r]));
    }

    // Reported as if the classes ran one after another: before epoch t of class ci, every tenth epoch, the
    // share (ci × epochs + t) / all steps, in that order, once the work it stands for is done.
    const double all_steps = std::max(static_cast<double>(classes.size()) * static_cast<double>(epochs), 1.0);
    std::uint64_t next_report = 0;  // ci × epochs + t of the next share to report
    const std::uint64_t reports = classes.size() * ((epochs + 9) / 10);
    std::uint64_t reported = 0;
    auto report_up_to = [&](std::uint64_t steps_done) -> Status {
        while (reported < reports && next_report <= steps_done) {
            Status st = progress(static_cast<double>(next_report) / all_steps);
            if (!st) return st;
            ++reported;
            const std::uint64_t t = next_report % epochs + 10;
            next_report = t < epochs ? next_report + 10 : (next_report / epochs + 1) * epochs;
        }
        return {};
    };

    std::vector<std::vector<double>> weights(classes.size(), std::vector<double>(p + 1, 0.0));
    auto step = [&](std::vector<double>& w, const double* g) {
        for (std::size_t i = 0; i < p; ++i) w[i] -= learning_rate * (g[i] / count + l2 * w[i]);
        w[p] -= learning_rate * g[p] / count;
    };
    if (flat_rows) {
        const ClassLanesEpoch epoch = class_lanes_epoch_for(p);
        std::vector<std::uint32_t> class_lane(m);
        for (std::size_t r = 0; r < m; ++r) class_lane[r] = static_cast<std::uint32_t>(class_of[r]);
        std::vector<double> w((p + 1) * kClassLanes), g((p + 1) * kClassLanes), g_class(p + 1);
        for (std::size_t first = 0; first < classes.size(); first += kClassLanes) {
            const std::size_t lanes = std::min(kClassLanes, classes.size() - first);
            for (std::uint64_t t = 0; t < epochs; ++t) {
                if (Status st = report_up_to(first * epochs + lanes * t); !st) return std::move(st).error();
                std::fill(w.begin(), w.end(), 0.0);
                for (std::size_t l = 0; l < lanes; ++l)
                    for (std::size_t i = 0; i <= p; ++i) w[i * kClassLanes + l] = weights[first + l][i];
                epoch(flat.v.data(), m, p, class_lane.data(), first, lanes, w.data(), g.data());
                for (std::size_t l = 0; l < lanes; ++l) {
                    for (std::size_t i = 0; i <= p; ++i) g_class[i] = g[i * kClassLanes + l];
                    step(weights[first + l], g_class.data());
                }
            }
            if (Status st = report_up_to((first + lanes) * epochs); !st) return std::move(st).error();
        }
    } else {
        std::vector<double> g(p + 1);
        for (std::size_t ci = 0; ci < classes.size(); ++ci) {
            std::vector<double>& w = weights[ci];
            for (std::uint64_t t = 0; t < epochs; ++t) {
                if (Status st = report_up_to(ci * epochs + t); !st) return std::move(st).error();
                std::fill(g.begin(), g.end(), 0.0);
                for (std::size_t r = 0; r < m; ++r) {
                    const auto& x = xs[r];
                    const std::size_t n = std::min(x.size(), p);
                    double s = 0;
                    for (std::size_t i = 0; i < n; ++i) s += w[i] * x[i];
                    const double e = 1.0 / (1.0 + std::exp(-(w[p] + s))) - (class_of[r] == ci ? 1.0 : 0.0);
                    for (std::size_t i = 0; i < n; ++i) g[i] += x[i] * e;
                    g[p] += e;
                }
                step(w, g.data());
            }
        }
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

namespace {

// Every entry of two lists of labels numbered by the first appearance of its label (the first list, then the
// second). A few labels are found by looking along them, more through a hash.
struct LabelNumbers {
    std::vector<std::string_view> distinct;
    std::vector<std::size_t> numbers;  // the first list's entries, then the second's

    LabelNumbers(std::span<const std::string> first, std::span<const std::string> second) {
        constexpr std::size_t kFew = 16;
        std::unordered_map<std::string_view, std::size_t> hashed;
        numbers.reserve(first.size() + second.size());
        auto number = [&](std::string_view label) {
            if (distinct.size() <= kFew) {
                for (std::size_t j = 0; j < distinct.size(); ++j)
                    if (distinct[j] == label) return j;
                if (distinct.size() == kFew)
                    for (std::size_t j = 0; j < kFew; ++j) hashed.emplace(distinct[j], j);
            } else if (auto it = hashed.find(label); it != hashed.end()) {
                return it->second;
            }
            distinct.push_back(label);
            if (distinct.size() > kFew) hashed.emplace(label, distinct.size() - 1);
            return distinct.size() - 1;
        };
        for (const std::string& label : first) numbers.push_back(number(label));
        for (const std::string& label : second) numbers.push_back(number(label));
    }
};

}  // namespace

Json classification_scores(std::span<const std::string> actual, std::span<const std::string> predicted) {
    // The distinct labels of both lists in byte order, found without copying and sorting every entry: each
    // entry's first-seen number, then the numbers in label order.
    const LabelNumbers seen(actual, predicted);
    std::vector<std::size_t> by_label(seen.distinct.size());
    std::iota(by_label.begin(), by_label.end(), 0);
    std::sort(by_label.begin(), by_label.end(),
              [&](std::size_t a, std::size_t b) { return seen.distinct[a] < seen.distinct[b]; });
    std::vector<std::size_t> rank(by_label.size());
    std::vector<std::string> labels;
    labels.reserve(by_label.size());
    for (std::size_t i = 0; i < by_label.size(); ++i) {
        rank[by_label[i]] = i;
        labels.emplace_back(seen.distinct[by_label[i]]);
    }
    const std::size_t k = labels.size();
    std::vector<std::uint64_t> confusion(k * k, 0);
    const std::size_t m = std::min(actual.size(), predicted.size());
    for (std::size_t i = 0; i < m; ++i)
        ++confusion[rank[seen.numbers[i]] * k + rank[seen.numbers[actual.size() + i]]];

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
