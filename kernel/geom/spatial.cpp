// One comparison of large shapes runs its pair tests billions of times; they stay optimised in debug builds too,
// or the tests of the budget would take minutes.
#pragma GCC optimize("O2")
#include "kernel/geom/spatial.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "kernel/geom/position_read.h"

namespace vuo {

namespace {

// The even-odd test over the readable positions of a stored ring, read straight from the JSON so that
// testing many points against one large shape allocates nothing.
bool json_ring_holds(const Json& ring, double x, double y, bool& has_position) {
    has_position = false;
    if (!ring.is_array()) return false;
    Position last;
    bool found = false;
    for (auto it = ring.rbegin(); it != ring.rend(); ++it)
        if (read_position(*it, last)) {
            found = true;
            break;
        }
    if (!found) return false;
    has_position = true;
    bool inside = false;
    Position prev = last, cur;
    for (const auto& item : ring) {
        if (!read_position(item, cur)) continue;
        if ((cur.y > y) != (prev.y > y) && x < (y - cur.y) * (prev.x - cur.x) / (prev.y - cur.y) + cur.x) inside = !inside;
        prev = cur;
    }
    return inside;
}

// One polygon's rings as stored: inside the first ring and inside none of the others.
bool json_polygon_holds(const Json& rings, double x, double y, bool& answered) {
    answered = false;
    if (!rings.is_array() || rings.empty()) return false;
    bool has_position = false;
    bool in_outer = json_ring_holds(rings[0], x, y, has_position);
    if (!has_position || !in_outer) return false;
    for (std::size_t i = 1; i < rings.size(); ++i) {
        bool hole_has_position = false;
        if (json_ring_holds(rings[i], x, y, hole_has_position) && hole_has_position) return false;
    }
    answered = true;
    return true;
}

// An even-odd ring prepared for many queries: its edges filed in horizontal strips, each edge in every strip
// its closed y range touches. An edge can only flip the state for a y inside its own y range, and one with
// a not-a-number end never flips, so testing the strip's edges alone gives the plain walk's answer.
struct StripRing {
    std::vector<Segment> edges;  // (x1, y1) = position i, (x2, y2) = position j, the one before it
    double ymin = 0, ymax = 0, height = 0;
    std::size_t strips = 0;
    std::vector<std::uint32_t> first;  // strips + 1 offsets into members
    std::vector<std::uint32_t> members;
    bool has_position = false;
};

std::size_t strip_of(const StripRing& r, double y) {
    if (r.height <= 0) return 0;
    double k = std::floor((y - r.ymin) / r.height);
    if (k < 0) return 0;
    if (k >= static_cast<double>(r.strips)) return r.strips - 1;
    return static_cast<std::size_t>(k);
}

std::uint64_t strip_entries(const StripRing& r) {
    std::uint64_t total = 0;
    for (const auto& e : r.edges) total += strip_of(r, std::max(e.y1, e.y2)) - strip_of(r, std::min(e.y1, e.y2)) + 1;
    return total;
}

StripRing prepare_ring(const Position* ring, std::size_t n) {
    StripRing r;
    if (n == 0) return r;
    r.has_position = true;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Position& p = ring[i];
        const Position& q = ring[i == 0 ? n - 1 : i - 1];
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(q.x) || std::isnan(q.y)) continue;
        r.edges.push_back({p.x, p.y, q.x, q.y});
        for (double v : {p.y, q.y}) {
            if (!any || v < r.ymin) r.ymin = v;
            if (!any || v > r.ymax) r.ymax = v;
            any = true;
        }
    }
    if (r.edges.empty()) return r;
    r.strips = std::max<std::size_t>(1, r.edges.size());
    const double span = r.ymax - r.ymin;
    // Long edges fall into many strips; fewer, taller strips keep the index near the ring's own size.
    for (;;) {
        r.height = std::isfinite(span) && span > 0 ? span / static_cast<double>(r.strips) : 0;
        if (r.height <= 0) r.strips = 1;
        if (r.strips == 1 || strip_entries(r) <= 8 * static_cast<std::uint64_t>(r.edges.size())) break;
        r.strips = std::max<std::size_t>(1, r.strips / 4);
    }
    r.first.assign(r.strips + 1, 0);
    for (const auto& e : r.edges) {
        std::size_t lo = strip_of(r, std::min(e.y1, e.y2)), hi = strip_of(r, std::max(e.y1, e.y2));
        for (std::size_t s = lo; s <= hi; ++s) ++r.first[s + 1];
    }
    for (std::size_t s = 0; s < r.strips; ++s) r.first[s + 1] += r.first[s];
    r.members.resize(r.first[r.strips]);
    std::vector<std::uint32_t> fill(r.first.begin(), r.first.end() - 1);
    for (std::uint32_t k = 0; k < r.edges.size(); ++k) {
        const auto& e = r.edges[k];
        std::size_t lo = strip_of(r, std::min(e.y1, e.y2)), hi = strip_of(r, std::max(e.y1, e.y2));
        for (std::size_t s = lo; s <= hi; ++s) r.members[fill[s]++] = k;
    }
    return r;
}

bool strip_ring_holds(const StripRing& r, double x, double y, std::uint64_t& tests) {
    if (r.edges.empty() || !(y >= r.ymin && y <= r.ymax)) return false;
    const std::size_t s = strip_of(r, y);
    bool inside = false;
    for (std::uint32_t k = r.first[s]; k < r.first[s + 1]; ++k) {
        const Segment& e = r.edges[r.members[k]];
        ++tests;
        if ((e.y1 > y) != (e.y2 > y) && x < (y - e.y1) * (e.x2 - e.x1) / (e.y2 - e.y1) + e.x1) inside = !inside;
    }
    return inside;
}

struct PreparedPolygon {
    StripRing outer;
    std::vector<StripRing> holes;
};

bool prepared_holds(const std::vector<PreparedPolygon>& polygons, double x, double y, std::uint64_t& tests) {
    for (const auto& p : polygons) {
        if (!strip_ring_holds(p.outer, x, y, tests)) continue;
        bool in_hole = false;
        for (const auto& h : p.holes)
            if (strip_ring_holds(h, x, y, tests)) {
                in_hole = true;
                break;
            }
        if (!in_hole) return true;
    }
    return false;
}

struct ShapeBox {
    double minx = std::numeric_limits<double>::infinity(), miny = std::numeric_limits<double>::infinity();
    double maxx = -std::numeric_limits<double>::infinity(), maxy = -std::numeric_limits<double>::infinity();
};

// A shape's positions read from the JSON once, in the order of all_positions (points, then every line, then
// every ring as stored), with the lines and rings as ranges of that one array.
struct PositionRange {
    std::uint32_t first = 0, end = 0;
};
struct FlatPolygon {
    std::uint32_t first_ring = 0, end_ring = 0;
};
struct FlatShape {
    std::vector<Position> positions;
    std::vector<PositionRange> lines, rings;
    std::vector<FlatPolygon> polygons;
};

void flat_read_positions(const Json& value, std::vector<Position>& out) {
    if (!value.is_array()) return;
    const auto& items = value.get_ref<const Json::array_t&>();
    // Grown geometrically, so many small lines still cost amortised constant time each.
    if (out.capacity() < out.size() + items.size()) out.reserve(std::max(2 * out.capacity(), out.size() + items.size()));
    Position p;
    for (const auto& item : items)
        if (read_position(item, p)) out.push_back(p);
}

PositionRange flat_read_range(const Json& value, std::vector<Position>& out) {
    PositionRange r;
    r.first = static_cast<std::uint32_t>(out.size());
    flat_read_positions(value, out);
    r.end = static_cast<std::uint32_t>(out.size());
    return r;
}

void flat_read_polygon(const Json& rings, FlatShape& s) {
    FlatPolygon polygon;
    polygon.first_ring = polygon.end_ring = static_cast<std::uint32_t>(s.rings.size());
    if (rings.is_array())
        for (const auto& ring : rings) s.rings.push_back(flat_read_range(ring, s.positions));
    polygon.end_ring = static_cast<std::uint32_t>(s.rings.size());
    s.polygons.push_back(polygon);
}

// The three families of kernel/geom/geometry.h, walked in their order.
FlatShape flat_shape(const Json& value) {
    FlatShape s;
    static const Json null_value;
    auto geometries = collect_geometries(value);
    auto coordinates = [](const Json* g) -> const Json& {
        auto it = g->find("coordinates");
        return it == g->end() ? null_value : *it;
    };
    auto type = [](const Json* g) -> const std::string& { return (*g)["type"].get_ref<const std::string&>(); };
    for (const Json* g : geometries) {
        const std::string& t = type(g);
        if (t == "Point") {
            Position p;
            if (read_position(coordinates(g), p)) s.positions.push_back(p);
        } else if (t == "MultiPoint") {
            flat_read_positions(coordinates(g), s.positions);
        }
    }
    for (const Json* g : geometries) {
        const std::string& t = type(g);
        const Json& c = coordinates(g);
        if (t == "LineString") {
            s.lines.push_back(flat_read_range(c, s.positions));
        } else if (t == "MultiLineString" && c.is_array()) {
            for (const auto& line : c) s.lines.push_back(flat_read_range(line, s.positions));
        }
    }
    for (const Json* g : geometries) {
        const std::string& t = type(g);
        const Json& c = coordinates(g);
        if (t == "Polygon") {
            flat_read_polygon(c, s);
        } else if (t == "MultiPolygon" && c.is_array()) {
            for (const auto& polygon : c) flat_read_polygon(polygon, s);
        }
    }
    return s;
}

ShapeBox flat_box(const std::vector<Position>& positions) {
    ShapeBox b;
    for (const auto& p : positions) {
        if (!std::isnan(p.x)) {
            b.minx = std::min(b.minx, p.x);
            b.maxx = std::max(b.maxx, p.x);
        }
        if (!std::isnan(p.y)) {
            b.miny = std::min(b.miny, p.y);
            b.maxy = std::max(b.maxy, p.y);
        }
    }
    return b;
}

// The polygons of a shape prepared for many point tests; polygons without an outer position are skipped.
std::vector<PreparedPolygon> flat_prepared_polygons(const FlatShape& s) {
    std::vector<PreparedPolygon> out;
    for (const auto& polygon : s.polygons) {
        if (polygon.first_ring == polygon.end_ring) continue;
        const PositionRange& outer = s.rings[polygon.first_ring];
        if (outer.first == outer.end) continue;
        PreparedPolygon p;
        p.outer = prepare_ring(s.positions.data() + outer.first, outer.end - outer.first);
        for (std::uint32_t i = polygon.first_ring + 1; i < polygon.end_ring; ++i) {
            const PositionRange& hole = s.rings[i];
            if (hole.first != hole.end) p.holes.push_back(prepare_ring(s.positions.data() + hole.first, hole.end - hole.first));
        }
        out.push_back(std::move(p));
    }
    return out;
}

// The segments of a shape are the consecutive pairs of every line, then of every ring, as geometry_segments
// gives them; segment p joins positions p and p + 1 of the flat array.
Segment flat_segment(const FlatShape& s, std::uint32_t p) {
    return {s.positions[p].x, s.positions[p].y, s.positions[p + 1].x, s.positions[p + 1].y};
}

std::uint64_t flat_segment_count(const FlatShape& s) {
    std::uint64_t count = 0;
    for (const auto& r : s.lines) count += r.end > r.first ? r.end - r.first - 1 : 0;
    for (const auto& r : s.rings) count += r.end > r.first ? r.end - r.first - 1 : 0;
    return count;
}

// Whether some exact coordinate pair appears in both lists: an open-addressing table of the smaller list.
// -0 is stored as 0, as == has them equal; a pair holding not-a-number equals nothing.
std::uint64_t exact_pair_hash(double x, double y) {
    std::uint64_t a, b;
    std::memcpy(&a, &x, 8);
    std::memcpy(&b, &y, 8);
    a ^= b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2);
    a ^= a >> 33;
    a *= 0xff51afd7ed558ccdULL;
    a ^= a >> 33;
    return a;
}

bool sorted_by_x(const std::vector<Position>& v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::isnan(v[i].x) || (i > 0 && v[i].x < v[i - 1].x)) return false;
    return true;
}

// Two lists whose x never decreases (lines drawn west to east) meet in one merge; within one x the y values
// are compared pair by pair, so long runs of one x (a north-south line) are left to the table.
std::optional<bool> sorted_lists_share(const std::vector<Position>& a, const std::vector<Position>& b) {
    const std::uint64_t limit = 8 * (std::uint64_t(a.size()) + b.size());
    std::uint64_t pairs = 0;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].x < b[j].x) {
            ++i;
        } else if (b[j].x < a[i].x) {
            ++j;
        } else {
            const double x = a[i].x;
            std::size_t i_end = i, j_end = j;
            while (i_end < a.size() && a[i_end].x == x) ++i_end;
            while (j_end < b.size() && b[j_end].x == x) ++j_end;
            pairs += std::uint64_t(i_end - i) * (j_end - j);
            if (pairs > limit) return std::nullopt;
            for (std::size_t k = i; k < i_end; ++k)
                for (std::size_t l = j; l < j_end; ++l)
                    if (a[k].y == b[l].y) return true;
            i = i_end;
            j = j_end;
        }
    }
    return false;
}

bool shares_a_position(const std::vector<Position>& a, const std::vector<Position>& b) {
    if (sorted_by_x(a) && sorted_by_x(b))
        if (auto merged = sorted_lists_share(a, b)) return *merged;
    const auto& small = a.size() <= b.size() ? a : b;
    const auto& large = a.size() <= b.size() ? b : a;
    std::size_t slots = 16;
    while (slots < small.size() * 2) slots *= 2;
    const std::size_t mask = slots - 1;
    std::vector<Position> table(slots);
    std::vector<unsigned char> used(slots, 0);
    for (const auto& p : small) {
        if (std::isnan(p.x) || std::isnan(p.y)) continue;
        const double x = p.x == 0 ? 0.0 : p.x, y = p.y == 0 ? 0.0 : p.y;
        for (std::size_t k = exact_pair_hash(x, y) & mask;; k = (k + 1) & mask) {
            if (!used[k]) {
                used[k] = 1;
                table[k] = {x, y};
                break;
            }
            if (table[k].x == x && table[k].y == y) break;
        }
    }
    for (const auto& p : large) {
        if (std::isnan(p.x) || std::isnan(p.y)) continue;
        const double x = p.x == 0 ? 0.0 : p.x, y = p.y == 0 ? 0.0 : p.y;
        for (std::size_t k = exact_pair_hash(x, y) & mask; used[k]; k = (k + 1) & mask)
            if (table[k].x == x && table[k].y == y) return true;
    }
    return false;
}

// The sweep pairs runs of up to kChainSegments consecutive finite segments of one line or ring by the box
// around each run; only runs whose boxes meet compare their segments' boxes. Long lines then cost one sweep
// item per run instead of one per segment, and the pairs tested are exactly the segment pairs whose boxes meet.
constexpr std::uint32_t kChainSegments = 16;

struct SegmentSweepItem {
    double minx, maxx, miny, maxy;
    std::uint32_t first, count;  // segments first .. first + count - 1
};

struct SegmentBox {
    double minx, maxx, miny, maxy;
};

inline SegmentBox segment_box(const Position* p) {
    return {std::min(p[0].x, p[1].x), std::max(p[0].x, p[1].x), std::min(p[0].y, p[1].y), std::max(p[0].y, p[1].y)};
}

std::vector<SegmentSweepItem> segment_sweep_items(const FlatShape& s, std::vector<std::uint32_t>& odd) {
    std::vector<SegmentSweepItem> items;
    items.reserve(flat_segment_count(s) / kChainSegments + s.lines.size() + s.rings.size());
    const Position* at = s.positions.data();
    // Lines drawn from west to east arrive in order already; noting it while filling saves the sort.
    bool sorted = true;
    double last_minx = -std::numeric_limits<double>::infinity();
    SegmentSweepItem chain{};
    auto close = [&] {
        if (chain.count == 0) return;
        sorted &= chain.minx >= last_minx;
        last_minx = chain.minx;
        items.push_back(chain);
        chain.count = 0;
    };
    auto add = [&](const PositionRange& r) {
        for (std::uint32_t p = r.first; p + 1 < r.end; ++p) {
            const Position &u = at[p], &v = at[p + 1];
            if (!(std::isfinite(u.x) && std::isfinite(u.y) && std::isfinite(v.x) && std::isfinite(v.y))) {
                close();
                odd.push_back(p);
                continue;
            }
            const SegmentBox b = segment_box(at + p);
            if (chain.count == 0) {
                chain = {b.minx, b.maxx, b.miny, b.maxy, p, 0};
            } else {
                chain.minx = std::min(chain.minx, b.minx);
                chain.maxx = std::max(chain.maxx, b.maxx);
                chain.miny = std::min(chain.miny, b.miny);
                chain.maxy = std::max(chain.maxy, b.maxy);
            }
            if (++chain.count == kChainSegments) close();
        }
        close();
    };
    for (const auto& r : s.lines) add(r);
    for (const auto& r : s.rings) add(r);
    auto by_minx = [](const SegmentSweepItem& l, const SegmentSweepItem& r) { return l.minx < r.minx; };
    if (!sorted) std::sort(items.begin(), items.end(), by_minx);
    return items;
}

// Every segment pair of two runs whose boxes meet (ends included), through the exact pair predicate.
bool chains_meet(const SegmentSweepItem& own, const Position* mine, const SegmentSweepItem& other,
                 const Position* theirs, std::uint64_t& tests, std::uint64_t max_tests, bool& over) {
    SegmentBox boxes[kChainSegments];
    for (std::uint32_t j = 0; j < other.count; ++j) boxes[j] = segment_box(theirs + other.first + j);
    for (std::uint32_t i = 0; i < own.count; ++i) {
        const Position* u = mine + own.first + i;
        const SegmentBox a = segment_box(u);
        if (a.maxx < other.minx || a.minx > other.maxx || a.maxy < other.miny || a.miny > other.maxy) continue;
        const Segment seg{u[0].x, u[0].y, u[1].x, u[1].y};
        for (std::uint32_t j = 0; j < other.count; ++j) {
            const SegmentBox& b = boxes[j];
            if (!(a.minx <= b.maxx && a.maxx >= b.minx && a.miny <= b.maxy && a.maxy >= b.miny)) continue;
            if (++tests > max_tests) {
                over = true;
                return false;
            }
            const Position* t = theirs + other.first + j;
            if (segment_pair_meets(seg, Segment{t[0].x, t[0].y, t[1].x, t[1].y})) return true;
        }
    }
    return false;
}

// A segment with a non-finite end has no usable box: it is tested against every segment of the other shape,
// in their order. Answers true or none as the sweep does, and false when nothing met.
std::optional<bool> odd_segment_meets(const Segment& odd, const FlatShape& other, bool odd_first, std::uint64_t& tests,
                                      std::uint64_t max_tests) {
    auto over_range = [&](const PositionRange& r) -> std::optional<bool> {
        for (std::uint32_t p = r.first; p + 1 < r.end; ++p) {
            if (++tests > max_tests) return std::nullopt;
            const Segment t = flat_segment(other, p);
            if (odd_first ? segment_pair_meets(odd, t) : segment_pair_meets(t, odd)) return true;
        }
        return false;
    };
    for (const auto& r : other.lines)
        if (auto got = over_range(r); !got || *got) return got;
    for (const auto& r : other.rings)
        if (auto got = over_range(r); !got || *got) return got;
    return false;
}

// Tests against `active` every run whose box meets `item`, dropping those that end before it starts.
// Positions come as plain pointers: this loop runs up to the whole budget, and indexing a vector here costs a
// call per pair in builds whose library code is not optimised.
bool segment_sweep_against(const SegmentSweepItem& item, std::vector<SegmentSweepItem>& active, const Position* mine,
                           const Position* theirs, std::uint64_t& tests, std::uint64_t max_tests, bool& over) {
    SegmentSweepItem* act = active.data();
    std::size_t n = active.size(), k = 0;
    bool met = false;
    while (k < n) {
        const SegmentSweepItem& other = act[k];
        if (other.maxx < item.minx) {
            act[k] = act[n - 1];
            --n;
            continue;
        }
        if (other.miny <= item.maxy && other.maxy >= item.miny) {
            if (chains_meet(item, mine, other, theirs, tests, max_tests, over)) {
                met = true;
                break;
            }
            if (over) break;
        }
        ++k;
    }
    active.resize(n);  // only ever shrinks
    return met;
}

}  // namespace

bool point_in_shape(const Json& value, double x, double y) {
    for (const Json* g : collect_geometries(value)) {
        const Json& type = (*g)["type"];
        auto c = g->find("coordinates");
        if (c == g->end()) continue;
        bool answered = false;
        if (type == "Polygon") {
            if (json_polygon_holds(*c, x, y, answered) && answered) return true;
        } else if (type == "MultiPolygon" && c->is_array()) {
            for (const auto& polygon : *c)
                if (json_polygon_holds(polygon, x, y, answered) && answered) return true;
        }
    }
    return false;
}

bool shapes_intersect(const Json& a, const Json& b) {
    return *shapes_intersect_within(a, b, std::numeric_limits<std::uint64_t>::max());
}

std::optional<bool> shapes_intersect_within(const Json& a, const Json& b, std::uint64_t max_tests) {
    // Each shape's JSON is read once; every step below works on the flat copies.
    const FlatShape fa = flat_shape(a), fb = flat_shape(b);
    const auto& pa = fa.positions;
    const auto& pb = fb.positions;
    if (pa.empty() || pb.empty()) return false;
    ShapeBox ba = flat_box(pa), bb = flat_box(pb);
    if (!(ba.minx <= bb.maxx && ba.maxx >= bb.minx && ba.miny <= bb.maxy && ba.maxy >= bb.miny)) return false;

    std::uint64_t tests = 0;
    for (int side = 0; side < 2; ++side) {
        const auto& points = side == 0 ? pa : pb;
        auto polygons = flat_prepared_polygons(side == 0 ? fb : fa);
        if (polygons.empty()) continue;
        for (const auto& p : points) {
            if (prepared_holds(polygons, p.x, p.y, tests)) return true;
            if (tests > max_tests) return std::nullopt;
        }
    }

    if (shares_a_position(pa, pb)) return true;

    if (flat_segment_count(fa) == 0 || flat_segment_count(fb) == 0) return false;
    std::vector<std::uint32_t> odd_a, odd_b;
    auto ia = segment_sweep_items(fa, odd_a);
    auto ib = segment_sweep_items(fb, odd_b);
    for (std::uint32_t p : odd_a)
        if (auto got = odd_segment_meets(flat_segment(fa, p), fb, true, tests, max_tests); !got || *got) return got;
    for (std::uint32_t p : odd_b)
        if (auto got = odd_segment_meets(flat_segment(fb, p), fa, false, tests, max_tests); !got || *got) return got;
    std::vector<SegmentSweepItem> active_a, active_b;
    std::size_t i = 0, j = 0;
    bool over = false;
    while (i < ia.size() || j < ib.size()) {
        if (j >= ib.size() || (i < ia.size() && ia[i].minx <= ib[j].minx)) {
            if (segment_sweep_against(ia[i], active_b, pa.data(), pb.data(), tests, max_tests, over)) return true;
            if (over) return std::nullopt;
            active_a.push_back(ia[i++]);
        } else {
            // The pair predicate is symmetric in what it answers, so b's segment may stand first.
            if (segment_sweep_against(ib[j], active_a, pb.data(), pa.data(), tests, max_tests, over)) return true;
            if (over) return std::nullopt;
            active_b.push_back(ib[j++]);
        }
    }
    return false;
}

std::vector<Segment> geometry_segments(const Json& value) {
    std::vector<Segment> out;
    auto geometries = collect_geometries(value);
    auto add = [&out](const std::vector<Position>& ps) {
        for (std::size_t i = 1; i < ps.size(); ++i) out.push_back({ps[i - 1].x, ps[i - 1].y, ps[i].x, ps[i].y});
    };
    for (const auto& line : shape_positions(geometries)) add(line);
    for (const auto& polygon : shape_rings(geometries))
        for (const auto& ring : polygon) add(ring);
    return out;
}

bool segment_pair_meets(const Segment& a, const Segment& b) {
    auto cross = [](double ux, double uy, double vx, double vy) { return ux * vy - uy * vx; };
    const double ax = a.x2 - a.x1, ay = a.y2 - a.y1, bx = b.x2 - b.x1, by = b.y2 - b.y1;
    const double l0 = cross(ax, ay, b.x1 - a.x1, b.y1 - a.y1);
    const double l1 = cross(ax, ay, b.x2 - a.x1, b.y2 - a.y1);
    const double m0 = cross(bx, by, a.x1 - b.x1, a.y1 - b.y1);
    const double m1 = cross(bx, by, a.x2 - b.x1, a.y2 - b.y1);
    if ((l0 > 0) != (l1 > 0) && (m0 > 0) != (m1 > 0) && l0 != 0 && l1 != 0 && m0 != 0 && m1 != 0) return true;
    auto within = [](double px, double py, double x1, double y1, double x2, double y2) {
        return px >= std::min(x1, x2) && px <= std::max(x1, x2) && py >= std::min(y1, y2) && py <= std::max(y1, y2);
    };
    return (l0 == 0 && within(b.x1, b.y1, a.x1, a.y1, a.x2, a.y2)) ||
           (l1 == 0 && within(b.x2, b.y2, a.x1, a.y1, a.x2, a.y2)) ||
           (m0 == 0 && within(a.x1, a.y1, b.x1, b.y1, b.x2, b.y2)) ||
           (m1 == 0 && within(a.x2, a.y2, b.x1, b.y1, b.x2, b.y2));
}

bool segments_cross(const std::vector<Segment>& a, const std::vector<Segment>& b) {
    for (const auto& s : a)
        for (const auto& t : b)
            if (segment_pair_meets(s, t)) return true;
    return false;
}

Json bbox_polygon(double west, double south, double east, double north) {
    // Built from its containers: nested initialiser lists make and copy a temporary for every position and
    // member, and a density grid builds 100,000 of these.
    auto position = [](double x, double y) { return Json(Json::array_t{Json(x), Json(y)}); };
    Json::array_t ring;
    ring.reserve(5);
    ring.push_back(position(west, south));
    ring.push_back(position(east, south));
    ring.push_back(position(east, north));
    ring.push_back(position(west, north));
    ring.push_back(position(west, south));
    Json::array_t rings;
    rings.emplace_back(std::move(ring));
    Json::object_t polygon;
    polygon.emplace("coordinates", std::move(rings));
    polygon.emplace("type", "Polygon");
    return Json(std::move(polygon));
}

Ring circle_ring(double lon, double lat, double radius_km, unsigned segments) {
    const unsigned n = std::clamp(segments, 8u, 360u);
    const double delta = radius_km / kEarthRadiusKm;
    const double phi1 = lat * kDegToRad;
    const double lambda1 = lon * kDegToRad;
    // The same products as written out per position, worked out once: a buffer job calls this for every point.
    const double sin_phi1 = std::sin(phi1), cos_phi1 = std::cos(phi1);
    const double sin_delta = std::sin(delta), cos_delta = std::cos(delta);
    Ring ring;
    ring.reserve(n + 1);
    for (unsigned i = 0; i < n; ++i) {
        const double theta = static_cast<double>(i) * 360.0 / static_cast<double>(n) * kDegToRad;
        const double phi2 = std::asin(sin_phi1 * cos_delta + cos_phi1 * sin_delta * std::cos(theta));
        const double dlambda = std::atan2(std::sin(theta) * sin_delta * cos_phi1, cos_delta - sin_phi1 * std::sin(phi2));
        const double x = std::fmod((lambda1 + dlambda) * kRadToDeg + 540, 360) - 180;
        ring.push_back(Position{x, phi2 * kRadToDeg});
    }
    ring.push_back(ring[0]);
    return ring;
}

Json circles_around(double lon, double lat, double radius_km, unsigned segments) {
    const Ring ring = circle_ring(lon, lat, radius_km, segments);
    Json::array_t positions;
    positions.reserve(ring.size());
    for (const Position& p : ring) positions.push_back(Json(Json::array_t{Json(p.x), Json(p.y)}));
    Json::array_t rings;
    rings.emplace_back(std::move(positions));
    Json::object_t polygon;
    polygon.emplace("coordinates", std::move(rings));
    polygon.emplace("type", "Polygon");
    return Json(std::move(polygon));
}

double point_segment_distance_km(Position p, Position a, Position b) {
    const double kx = std::cos(p.y * kDegToRad) * 111.32;
    auto wrap = [](double d) { return d > 180 ? d - 360 : d < -180 ? d + 360 : d; };
    const double x1 = wrap(a.x - p.x) * kx, y1 = (a.y - p.y) * 111.32;
    const double x2 = wrap(b.x - p.x) * kx, y2 = (b.y - p.y) * 111.32;
    const double dx = x2 - x1, dy = y2 - y1;
    const double l = dx * dx + dy * dy;
    double t = l == 0 ? 0 : (-x1 * dx - y1 * dy) / l;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(x1 + t * dx, y1 + t * dy);
}

double rings_min_distance_km(const std::vector<PolygonRings>& polygons, Position p, double start) {
    double best = start;
    for (const auto& polygon : polygons)
        for (const auto& ring : polygon)
            for (std::size_t i = 1; i < ring.size(); ++i) {
                double d = point_segment_distance_km(p, ring[i - 1], ring[i]);
                if (d < best) best = d;
            }
    return best;
}

}  // namespace vuo
