/*
 * Turns rows of class bytes into polygons in two stages. While rows arrive, each is cut into runs,
 * and a run is joined in a union-find forest with the runs of its class that it touches in the row
 * above, so only runs are kept, not pixels. When the rows are done, the forest is resolved into
 * groups, and each group that is large enough becomes directed boundary edges, which are chained
 * into rings, split into outer rings and holes, and thinned. The second stage relies on the order
 * of the first: runs lie row by row and left to right, and a group's root is its lowest run index.
 */
#include "modules/models/image_vector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "modules/geo/run_polygons.h"

namespace vuo::area_outline {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Each step points x at its grandparent, which shortens the path for later lookups without
// recursion. A root is its own parent.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

// The smaller root becomes the parent, so a group's root is always its first run in row order.
void join(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a == b) return;
    if (a < b) parent[b] = a;
    else parent[a] = b;
}

// Edges by start point, in the order they were made; a point starts at most two edges of one group (two
// when pixels of the group meet only at that corner).
class EdgeIndex {
public:
    // The table is a power of two at least twice the number of edges, so an empty slot always
    // remains to end a search. 100 edges give 256 slots and a shift of 56, which leaves the top 8
    // bits of the hash as the slot number.
    void reset(std::size_t edges) {
        std::size_t cap = 16;
        while (cap < edges * 2) cap <<= 1;
        shift_ = 64;
        for (std::size_t c = cap; c > 1; c >>= 1) --shift_;
        slots_.assign(cap, Slot{});
    }
    void add(std::uint64_t key, std::uint32_t edge) {
        Slot& s = find(key);
        if (s.first == kNone) {
            s.key = key;
            s.first = edge;
        } else if (s.second == kNone) {
            s.second = edge;
        }
    }
    // A point that starts no edge gives kNone twice, and looking it up does not insert it.
    std::array<std::uint32_t, 2> at(std::uint64_t key) {
        Slot& s = find(key);
        return {s.first, s.second};
    }

private:
    // An empty slot is told by `first`, not by the key, because key 0 is a real point, (0, 0).
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t first = kNone, second = kNone;
    };
    // Starts at the hashed slot and steps forward, wrapping by the mask, until it meets the key or
    // an empty slot. It needs a table made by `reset`, as there is no slot to return without one.
    Slot& find(std::uint64_t key) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
        while (slots_[i].first != kNone && slots_[i].key != key) i = (i + 1) & mask;
        return slots_[i];
    }
    std::vector<Slot> slots_;
    unsigned shift_ = 60;
};

// Going through 32 unsigned bits keeps a negative y from spreading its sign into the half that
// holds x.
std::uint64_t point_key(std::int32_t x, std::int32_t y) {
    return (std::uint64_t(std::uint32_t(x)) << 32) | std::uint32_t(y);
}

int sign_of(std::int64_t v) { return (v > 0) - (v < 0); }

// Twice the shoelace sum of an open ring, the closing edge included.
double doubled_area(const std::vector<RingCorner>& ring) { return 2 * signed_ring_area(ring); }

// The stretches of [x0, x1) that no run of `others` (runs of one row, left to right) covers.
template <class Emit>
void uncovered(std::uint32_t x0, std::uint32_t x1, const ClassRun* others, std::size_t count, Emit emit) {
    // The binary search needs the runs sorted and apart, as they are within a row. For [2, 10)
    // against [0, 3) and [5, 7) it emits [3, 5) and [7, 10): `s` moves to the end of each run
    // passed, and what is left after the last one is emitted at the end.
    const ClassRun* end = others + count;
    const ClassRun* q = std::partition_point(others, end, [x0](const ClassRun& r) { return r.end <= x0; });
    std::uint32_t s = x0;
    for (; q != end && q->first < x1; ++q) {
        if (q->first > s) emit(s, q->first);
        s = std::max(s, q->end);
    }
    if (s < x1) emit(s, x1);
}

struct RowRange {
    std::uint32_t row;
    std::size_t begin, end;  // in the group's runs
};

}  // namespace

RunOutliner new_run_outliner(std::int64_t background_class) {
    RunOutliner o;
    // Tested before narrowing: as a byte, 256 would become class 0 and -1 would become 255.
    if (background_class >= 0 && background_class <= 255) {
        o.has_background = true;
        o.background = static_cast<std::uint8_t>(background_class);
    }
    return o;
}

// The runs of the row above are [prev_begin, prev_end), and both ends are read before this row is
// recorded. A row without runs gets its entry too: the row number is the count of entries, and the
// empty range keeps the rows on either side of it from being joined.
void push_row_runs(RunOutliner& o, std::span<const std::uint8_t> row) {
    const std::uint32_t y = static_cast<std::uint32_t>(o.row_start.size());
    const std::uint32_t prev_begin = y == 0 ? 0 : o.row_start.back();
    const std::uint32_t prev_end = static_cast<std::uint32_t>(o.runs.size());
    o.row_start.push_back(prev_end);
    if (row.empty() || o.too_many_runs) return;
    std::uint32_t cursor = prev_begin;
    const std::uint32_t width = static_cast<std::uint32_t>(row.size());
    for (std::uint32_t c = 0; c < width;) {
        const std::uint8_t cls = row[c];
        std::uint32_t e = c + 1;
        while (e < width && row[e] == cls) ++e;
        if (cls == 255 || (o.has_background && cls == o.background)) {
            c = e;
            continue;
        }
        const std::uint32_t me = static_cast<std::uint32_t>(o.runs.size());
        o.runs.push_back({c, e, y, cls});
        o.parent.push_back(me);
        // Runs left of this one cannot touch any later run of this row either.
        while (cursor < prev_end && o.runs[cursor].end <= c) ++cursor;
        // Runs above that start before e and end after c share a column with this run; meeting at
        // a corner is not enough. The cursor stays where it is, since a wide run above can touch
        // the next run too: [0, 10) above joins both [1, 3) and [5, 8).
        for (std::uint32_t q = cursor; q < prev_end && o.runs[q].first < e; ++q)
            if (o.runs[q].cls == cls) join(o.parent, q, me);
        // Tested after adding, so the list ends one run over the limit. Later calls then add only
        // their row entry.
        if (o.runs.size() > kMaxRuns) {
            o.too_many_runs = true;
            return;
        }
        c = e;
    }
}

std::vector<ClassArea> outline_runs(RunOutliner&& o, std::uint64_t min_cells, double simplify) {
    std::vector<ClassArea> out;
    std::vector<ClassRun> runs = std::move(o.runs);
    std::vector<std::uint32_t> parent = std::move(o.parent);
    std::vector<std::uint32_t>().swap(o.row_start);
    const std::size_t n = runs.size();
    if (n == 0) return out;
    std::vector<std::uint32_t> roots(n);
    // Every root is resolved first, because the forest is overwritten once its table serves as
    // `tail`.
    for (std::size_t i = 0; i < n; ++i) roots[i] = find_root(parent, static_cast<std::uint32_t>(i));
    std::vector<std::uint64_t> cells(n, 0);  // by root
    for (std::size_t i = 0; i < n; ++i) cells[roots[i]] += std::uint64_t(runs[i].end) - runs[i].first;
    // One chain per kept group through `next`, in run order; the parent table is reused for the tails.
    std::vector<std::uint32_t> next(n, kNone);
    std::vector<std::uint32_t>& tail = parent;
    // A group's root is its lowest run, so i equal to r comes first and sets the tail that later
    // members link to. With runs 2, 5 and 9 in one group, next[2] becomes 5 and next[5] becomes 9.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = roots[i];
        if (cells[r] < min_cells) continue;
        if (r != i) next[tail[r]] = static_cast<std::uint32_t>(i);
        tail[r] = static_cast<std::uint32_t>(i);
    }
    std::vector<std::uint32_t> members;
    for (std::size_t r = 0; r < n; ++r) {
        if (roots[r] != r || cells[r] < min_cells) continue;
        members.clear();
        for (std::uint32_t i = static_cast<std::uint32_t>(r); i != kNone; i = next[i]) members.push_back(i);
        std::vector<ClassArea> areas =
            outline_group(runs, roots, static_cast<std::uint32_t>(r), members, min_cells, simplify);
        for (ClassArea& a : areas) out.push_back(std::move(a));
    }
    return out;
}

// Draws the group's boundary as directed edges, chains them into closed rings, tells outer rings
// from holes by the sign of their area, and gives each hole to an outer ring. `members` must be in
// run order, as the row ranges and the search inside them depend on it.
std::vector<ClassArea> outline_group(const std::vector<ClassRun>& all, const std::vector<std::uint32_t>&,
                                     std::uint32_t root, const std::vector<std::uint32_t>& members,
                                     std::uint64_t min_cells, double simplify) {
    std::vector<ClassArea> out;
    if (members.empty()) return out;
    std::vector<ClassRun> runs;
    runs.reserve(members.size());
    for (std::uint32_t i : members) runs.push_back(all[i]);
    std::vector<RowRange> rows;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (rows.empty() || rows.back().row != runs[i].row) rows.push_back({runs[i].row, i, i});
        rows.back().end = i + 1;
    }

    std::vector<OutlineEdge> edges;
    edges.reserve(runs.size() * 4);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const RowRange& here = rows[k];
        // Neighbours in the list are neighbours in the picture only when their row numbers differ
        // by one; otherwise the whole top or bottom is boundary.
        const RowRange* above = k > 0 && rows[k - 1].row + 1 == here.row ? &rows[k - 1] : nullptr;
        const RowRange* below = k + 1 < rows.size() && rows[k + 1].row == here.row + 1 ? &rows[k + 1] : nullptr;
        const std::int32_t y = static_cast<std::int32_t>(here.row);
        for (std::size_t i = here.begin; i < here.end; ++i) {
            const std::int32_t x0 = static_cast<std::int32_t>(runs[i].first), x1 = static_cast<std::int32_t>(runs[i].end);
            // Down the right side, up the left, rightward along the top and leftward along the
            // bottom: the group is on the right of every edge, which the tracing and the area
            // signs rely on. The sides need no look at neighbours, since a run ends only where the
            // class changes or the row does.
            edges.push_back({x1, y, x1, y + 1});
            edges.push_back({x0, y + 1, x0, y});
            auto top = [&](std::uint32_t s, std::uint32_t e) {
                edges.push_back({std::int32_t(s), y, std::int32_t(e), y});
            };
            auto bottom = [&](std::uint32_t s, std::uint32_t e) {
                edges.push_back({std::int32_t(e), y + 1, std::int32_t(s), y + 1});
            };
            if (above) uncovered(runs[i].first, runs[i].end, runs.data() + above->begin, above->end - above->begin, top);
            else top(runs[i].first, runs[i].end);
            if (below)
                uncovered(runs[i].first, runs[i].end, runs.data() + below->begin, below->end - below->begin, bottom);
            else bottom(runs[i].first, runs[i].end);
        }
    }
    // The class is read while the runs still exist; they are released just below, before the index
    // and the rings take memory.
    const std::uint8_t cls = runs.front().cls;
    (void)root;
    std::vector<ClassRun>().swap(runs);

    EdgeIndex index;
    index.reset(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i)
        index.add(point_key(edges[i].x_start, edges[i].y_start), static_cast<std::uint32_t>(i));

    // Tracing: the right turn first splits the outline where pixels meet only at a corner.
    std::vector<unsigned char> used(edges.size(), 0);
    std::vector<std::vector<RingCorner>> rings;
    // Each unused edge starts a new ring, and an edge is marked as it is taken, so no edge serves
    // two rings.
    for (std::size_t first = 0; first < edges.size(); ++first) {
        if (used[first]) continue;
        used[first] = 1;
        std::vector<RingCorner> ring{{edges[first].x_start, edges[first].y_start}};
        std::uint32_t current = static_cast<std::uint32_t>(first);
        bool closed = false;
        for (;;) {
            const OutlineEdge& e = edges[current];
            // Edges run along one axis but over several pixels: compare their directions only.
            const int dx = sign_of(std::int64_t(e.x_end) - e.x_start), dy = sign_of(std::int64_t(e.y_end) - e.y_start);
            std::uint32_t chosen = kNone;
            int rank = 3;
            // Ranks the edges that leave this point: right turn 0, straight on 1, left turn 2.
            // Rows count downward, so when heading right, (1, 0), a right turn is (0, 1), down. A
            // reversal keeps rank 3 and is not chosen.
            for (std::uint32_t cand : index.at(point_key(e.x_end, e.y_end))) {
                if (cand == kNone) continue;
                const int cx = sign_of(std::int64_t(edges[cand].x_end) - edges[cand].x_start);
                const int cy = sign_of(std::int64_t(edges[cand].y_end) - edges[cand].y_start);
                int r = 3;
                if (cx == -dy && cy == dx) r = 0;
                else if (cx == dx && cy == dy) r = 1;
                else if (cx == dy && cy == -dx) r = 2;
                if (r < rank) rank = r, chosen = cand;
            }
            ring.push_back({e.x_end, e.y_end});
            if (chosen == kNone) break;
            // The first edge is already marked as used, so coming back to it must be tested before
            // the mark is; in the other order no ring would close.
            if (chosen == first) {
                closed = true;
                break;
            }
            if (used[chosen]) break;
            used[chosen] = 1;
            current = chosen;
        }
        // A trace that does not come back to its first edge is dropped, and its edges stay used.
        if (!closed) continue;
        ring.pop_back();  // open while measuring; the closing point comes back when simplified
        rings.push_back(std::move(ring));
    }
    std::vector<OutlineEdge>().swap(edges);

    std::vector<std::size_t> outer, holes;
    std::vector<double> area2(rings.size());
    // With the group on the right and rows counting downward, outer rings measure positive and
    // holes negative.
    for (std::size_t i = 0; i < rings.size(); ++i) {
        area2[i] = doubled_area(rings[i]);
        (area2[i] > 0 ? outer : holes).push_back(i);
    }
    // A point outside a ring's box is outside the ring: most outer rings are passed over on their box.
    std::vector<std::array<double, 4>> box(outer.size());
    for (std::size_t o = 0; o < outer.size(); ++o) {
        std::array<double, 4> b{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
        for (const RingCorner& c : rings[outer[o]]) {
            b[0] = std::min<double>(b[0], c[0]);
            b[1] = std::min<double>(b[1], c[1]);
            b[2] = std::max<double>(b[2], c[0]);
            b[3] = std::max<double>(b[3], c[1]);
        }
        box[o] = b;
    }
    std::vector<std::vector<std::size_t>> holes_of(outer.size());
    for (std::size_t h : holes) {
        const auto& ring = rings[h];
        if (ring.size() < 2) continue;
        // For a hole of one pixel at column 3, row 3, the first edge runs from (4, 3) to (3, 3),
        // so dx is -1 and dy is 0. The test point becomes (3.5, 2.75), inside the pixel above the
        // hole.
        const double dx = double(ring[1][0]) - ring[0][0], dy = double(ring[1][1]) - ring[0][1];
        // A quarter pixel to the right of the hole's first edge: inside a pixel of the area around it.
        const double px = (double(ring[0][0]) + ring[1][0]) / 2 - sign_of(std::int64_t(dy)) * 0.25;
        const double py = (double(ring[0][1]) + ring[1][1]) / 2 + sign_of(std::int64_t(dx)) * 0.25;
        // Among the outer rings that contain the point, the one with the smallest area is the
        // closest around the hole. `best` equal to the number of outer rings means none was found,
        // and the hole is left out.
        std::size_t best = outer.size();
        for (std::size_t o = 0; o < outer.size(); ++o) {
            if (px < box[o][0] || px > box[o][2] || py < box[o][1] || py > box[o][3]) continue;
            if (!point_in_ring(px, py, rings[outer[o]])) continue;
            if (best == outer.size() || area2[outer[o]] < area2[outer[best]]) best = o;
        }
        if (best < outer.size()) holes_of[best].push_back(h);
    }
    auto closed_ring = [&](std::size_t i) {
        std::vector<RingCorner> c = rings[i];
        c.push_back(c.front());
        return c;
    };
    // Cells are counted from the unthinned rings: a 3 x 3 block without its middle has 18 - 2 =
    // 16, halved to 8. Thinning therefore changes the shape but not the count, and a hole that
    // thinning removes still lowers it. When the outer ring itself does not survive, the whole
    // area is dropped.
    for (std::size_t o = 0; o < outer.size(); ++o) {
        double sum = area2[outer[o]];
        for (std::size_t h : holes_of[o]) sum += area2[h];
        const std::int64_t cells = static_cast<std::int64_t>(std::llround(sum / 2));
        auto simplified = simplify_ring(closed_ring(outer[o]), simplify);
        if (!simplified) continue;
        ClassArea area;
        area.rings.push_back(std::move(*simplified));
        for (std::size_t h : holes_of[o])
            if (auto hole = simplify_ring(closed_ring(h), simplify)) area.rings.push_back(std::move(*hole));
        if (cells < 0 || std::uint64_t(cells) < min_cells) continue;
        area.cells = cells;
        area.cls = cls;
        out.push_back(std::move(area));
    }
    return out;
}

// Corners in a straight line go first, by exact whole-number arithmetic, so a tolerance of 0 still
// gives the fewest corners that keep the shape.
std::optional<AreaRing> simplify_ring(const std::vector<RingCorner>& ring, double tolerance) {
    const std::size_t n = ring.size() > 0 && ring.front() == ring.back() ? ring.size() - 1 : ring.size();
    AreaRing kept;
    kept.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const RingCorner& c = ring[i];
        const RingCorner& prev = ring[(n + i - 1) % n];
        const RingCorner& next = ring[(i + 1) % n];
        const std::int64_t ax = std::int64_t(c[0]) - prev[0], ay = std::int64_t(c[1]) - prev[1];
        const std::int64_t bx = std::int64_t(next[0]) - c[0], by = std::int64_t(next[1]) - c[1];
        // The cross product of the steps into and out of a corner is zero when they are in line:
        // (0, 0), (2, 0), (5, 0) gives 2 x 0 - 0 x 3 = 0, and the middle point goes. Neighbours
        // come from the input ring and wrap round, so its starting point is tested like the
        // others.
        if (ax * by - ay * bx != 0) kept.push_back({double(c[0]), double(c[1])});
    }
    if (kept.empty()) return std::nullopt;
    kept.push_back(kept.front());
    if (tolerance > 0) kept = simplify_line(kept, tolerance);
    // The first point is repeated, so a triangle has four entries, and three or fewer enclose no
    // area.
    if (kept.size() <= 3) return std::nullopt;
    return kept;
}

}  // namespace vuo::area_outline
