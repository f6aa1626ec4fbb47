/*
 * Turns rows of equal-class cell runs into polygons with holes. Runs that touch across
 * neighbouring rows are joined into areas with a union-find table, and areas under min_cells are
 * dropped. Each remaining area is gathered in one reused AreaWork, where its border becomes
 * directed edges, the edges are linked into rings, and the rings are parted into outer ones and
 * holes by the sign of their area. The runs must be sorted by row and then by start, without
 * overlap, because both the joining and the edge search walk two rows side by side.
 */
#include "modules/geo/run_polygons.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace vuo {

namespace {

// Marks both the end of a chain of runs and a search for an edge that found nothing, so no real
// index may reach this value.
constexpr std::uint32_t kNoRun = std::numeric_limits<std::uint32_t>::max();

// Even a look-up shortens the path it follows, which is why the table is not const.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];  // path halving
        x = parent[x];
    }
    return x;
}

void join_runs(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
    std::uint32_t ra = find_root(parent, a), rb = find_root(parent, b);
    if (ra == rb) return;
    // The smaller index wins, so an area's root is its first run in row order.
    if (ra < rb) parent[rb] = ra;
    else parent[ra] = rb;
}

// Walks each pair of neighbouring rows once with one position in either row, so the cost grows
// with the number of runs and not with the cells.
void join_areas(const std::vector<ClassRun>& runs, std::vector<std::uint32_t>& parent) {
    const std::size_t n = runs.size();
    std::size_t upper_first = 0, upper_end = 0;
    std::size_t i = 0;
    while (i < n) {
        std::size_t end = i + 1;
        while (end < n && runs[end].row == runs[i].row) ++end;
        // Rows may be missing from the list; runs are compared only if the previous listed row
        // lies directly above. The ull suffix makes the sum 64 bits wide so that it cannot wrap.
        if (upper_end > upper_first && runs[upper_first].row + 1ull == runs[i].row) {
            std::size_t a = upper_first, b = i;
            while (a < upper_end && b < end) {
                const ClassRun& A = runs[a];
                const ClassRun& B = runs[b];
                // Ends are exclusive, so [0,3) above [3,5) shares just a corner and is not joined:
                // areas connect through cell sides, not diagonally.
                if (B.start < A.end && A.start < B.end && A.cls == B.cls)
                    join_runs(parent, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
                // The run that ends first moves on, since the other may still meet the next one:
                // above [0,4), the run [0,2) is passed first and [3,6) is then compared with the
                // same upper run.
                if (A.end <= B.end) ++a;
                else ++b;
            }
        }
        upper_first = i, upper_end = end;
        i = end;
    }
}

struct RowEntry {
    std::int32_t row;
    std::size_t first, end;  // positions in the area's run list
};

// One edge listed under the corner it leaves from; sorted, these entries let trace_rings find the
// edges leaving a corner by binary search.
struct StartEntry {
    std::uint64_t corner;
    std::uint32_t edge;
};

// With y in the upper half, keys sort by row and then by column: x = 5, y = 2 gives 2 * 2^32 + 5.
// The casts through uint32 stop a sign from spreading into the other half.
std::uint64_t corner_key(std::int32_t x, std::int32_t y) {
    return (std::uint64_t(std::uint32_t(y)) << 32) | std::uint32_t(x);
}

int sign_of(std::int64_t v) { return (v > 0) - (v < 0); }

// The stretches of `run` that the runs of `other` (one row of the same area) leave uncovered, left to right.
void uncovered_pieces(const ClassRun& run, const std::vector<ClassRun>& area, const RowEntry* other,
                      std::size_t& skip, std::vector<RunPiece>& pieces) {
    const auto start = static_cast<std::int32_t>(run.start), end = static_cast<std::int32_t>(run.end);
    // With no row of the area directly on that side, the whole run is border.
    if (!other) {
        pieces.push_back({start, end});
        return;
    }
    // Runs of the other row that end before this run starts end before every later run of this row starts.
    while (skip < other->end && area[skip].end <= run.start) ++skip;
    // The cursor is the first column not yet dealt with. For run [2,10) against [0,4) and [6,7) it
    // goes 2, 4, 7 and leaves the pieces [4,6) and [7,10).
    std::int64_t cursor = start;
    for (std::size_t j = skip; j < other->end; ++j) {
        const ClassRun& o = area[j];
        if (o.end <= cursor) continue;
        if (o.start >= run.end) break;
        if (cursor < o.start) pieces.push_back({static_cast<std::int32_t>(cursor), static_cast<std::int32_t>(o.start)});
        cursor = o.end;
    }
    // The last covering run may reach past the end of this one, in which case nothing remains.
    if (cursor < end) pieces.push_back({static_cast<std::int32_t>(cursor), end});
}

// Scratch of one area; large buffers are given back before the next area so memory follows one area.
struct AreaWork {
    std::vector<ClassRun> runs;
    std::vector<RowEntry> rows;
    std::vector<OutlineEdge> edges;
    std::vector<StartEntry> starts;
    std::vector<unsigned char> visited;
    std::vector<RunPiece> pieces;
    std::vector<std::vector<RingCorner>> rings;

    void release_large() {
        constexpr std::size_t kKeep = 1 << 20;
        // clear() keeps a vector's capacity, so a buffer above 1 MiB is swapped with an empty one
        // to give its memory back; smaller ones are kept for the next area.
        auto drop = [](auto& v) {
            if (v.capacity() * sizeof(v[0]) > kKeep) std::decay_t<decltype(v)>().swap(v);
            else v.clear();
        };
        drop(runs), drop(rows), drop(edges), drop(starts), drop(visited), drop(pieces);
        // The rings were moved from in outline_area, and the swap puts the member back into a
        // known empty state.
        std::vector<std::vector<RingCorner>>().swap(rings);
    }
};

// The edges run with the area on their right as drawn with rows downward: tops go right, right
// sides down, bottoms left and left sides up. Outer rings thus come out clockwise and holes the
// other way, which split_rings relies on.
void emit_edges(AreaWork& w) {
    w.rows.clear();
    for (std::size_t i = 0; i < w.runs.size();) {
        std::size_t end = i + 1;
        while (end < w.runs.size() && w.runs[end].row == w.runs[i].row) ++end;
        w.rows.push_back({static_cast<std::int32_t>(w.runs[i].row), i, end});
        i = end;
    }
    w.edges.clear();
    for (std::size_t e = 0; e < w.rows.size(); ++e) {
        const RowEntry& entry = w.rows[e];
        // The neighbouring entry counts only if its row number is adjacent. These pointers stay
        // valid because w.rows is not changed during the loop.
        const RowEntry* above = e > 0 && w.rows[e - 1].row + 1ll == entry.row ? &w.rows[e - 1] : nullptr;
        const RowEntry* below = e + 1 < w.rows.size() && w.rows[e + 1].row == entry.row + 1ll ? &w.rows[e + 1] : nullptr;
        // The two skip positions carry over from run to run within the row, which works because
        // the runs are in ascending order.
        std::size_t skip_above = above ? above->first : 0, skip_below = below ? below->first : 0;
        for (std::size_t r = entry.first; r < entry.end; ++r) {
            const ClassRun& run = w.runs[r];
            uncovered_pieces(run, w.runs, above, skip_above, w.pieces);
            top_edges(w.pieces, entry.row, w.edges);
            uncovered_pieces(run, w.runs, below, skip_below, w.pieces);
            bottom_edges(w.pieces, entry.row, w.edges);
            const auto x0 = static_cast<std::int32_t>(run.start), x1 = static_cast<std::int32_t>(run.end);
            // Both ends of the run are taken as border, so cells next to each other in one row of
            // an area must already be in a single run.
            w.edges.push_back({x0, entry.row + 1, x0, entry.row});
            w.edges.push_back({x1, entry.row, x1, entry.row + 1});
        }
    }
}

void trace_rings(AreaWork& w) {
    const std::size_t n = w.edges.size();
    // The buffer is reused, so it is resized and then filled completely.
    w.starts.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        w.starts[i] = {corner_key(w.edges[i].x_start, w.edges[i].y_start), static_cast<std::uint32_t>(i)};
    std::sort(w.starts.begin(), w.starts.end(), [](const StartEntry& a, const StartEntry& b) {
        return a.corner != b.corner ? a.corner < b.corner : a.edge < b.edge;
    });
    w.visited.assign(n, 0);
    w.rings.clear();
    std::vector<RingCorner> ring;
    // Starting from each edge not yet used finds all rings of the area, the outer one and the
    // holes alike.
    for (std::uint32_t s = 0; s < n; ++s) {
        if (w.visited[s]) continue;
        ring.clear();
        ring.push_back({w.edges[s].x_start, w.edges[s].y_start});
        std::uint32_t current = s;
        bool closed = false;
        for (;;) {
            w.visited[current] = 1;
            const OutlineEdge& c = w.edges[current];
            const int dx = sign_of(std::int64_t(c.x_end) - c.x_start), dy = sign_of(std::int64_t(c.y_end) - c.y_start);
            const std::uint64_t key = corner_key(c.x_end, c.y_end);
            auto first = std::lower_bound(w.starts.begin(), w.starts.end(), key,
                                          [](const StartEntry& e, std::uint64_t k) { return e.corner < k; });
            auto last = first;
            while (last != w.starts.end() && last->corner == key) ++last;
            // Clockwise turn first (as drawn with rows downward), then straight on, then counter-clockwise.
            const int wanted[3][2] = {{-dy, dx}, {dx, dy}, {dy, -dx}};
            std::uint32_t found = kNoRun;
            // At a corner where two cells meet diagonally, two edges leave. Taking the clockwise
            // one stays on the same cell, which agrees with join_areas not connecting diagonal
            // cells.
            for (const auto& d : wanted) {
                for (auto it = first; it != last && found == kNoRun; ++it) {
                    const std::uint32_t e = it->edge;
                    // The starting edge is already flagged but must stay eligible, because
                    // reaching it again is what closes the ring.
                    if (e != s && w.visited[e]) continue;
                    const OutlineEdge& o = w.edges[e];
                    if (sign_of(std::int64_t(o.x_end) - o.x_start) == d[0] &&
                        sign_of(std::int64_t(o.y_end) - o.y_start) == d[1])
                        found = e;
                }
                if (found != kNoRun) break;
            }
            if (found == kNoRun) break;  // given up: its edges stay flagged
            if (found == s) {
                closed = true;
                break;
            }
            // The corner is added after the closing test, so the first corner is not repeated at
            // the end. Corners on straight stretches are still included and are dropped later by
            // simplify_ring.
            ring.push_back({c.x_end, c.y_end});
            current = found;
        }
        // Four corners are the least a ring can have, as around a single cell.
        if (closed && ring.size() >= 4) w.rings.push_back(ring);
    }
}

// All runs in w belong to one area, so the class of the first holds for all. Areas and containment
// are computed on the exact pixel rings, and simplification comes last so that it cannot alter the
// cell counts.
void outline_area(AreaWork& w, std::uint64_t min_cells, double tolerance, std::vector<ClassPolygon>& out) {
    const std::uint8_t cls = w.runs.front().cls;
    emit_edges(w);
    trace_rings(w);
    SplitRings split = split_rings(std::move(w.rings));
    std::vector<double> outer_area(split.outer.size());
    for (std::size_t i = 0; i < split.outer.size(); ++i) outer_area[i] = signed_ring_area(split.outer[i]);
    std::vector<std::vector<std::size_t>> holes_of(split.outer.size());
    for (std::size_t h = 0; h < split.holes.size(); ++h) {
        const auto& hole = split.holes[h];
        if (hole.size() < 2) continue;
        const double x0 = hole[0][0], y0 = hole[0][1], x1 = hole[1][0], y1 = hole[1][1];
        // A quarter pixel inside, beside the first edge: never on a row line, so never on a corner.
        const double px = (x0 + x1) / 2 + sign_of(std::int64_t(hole[1][1]) - hole[0][1]) / 4.0;
        const double py = (y0 + y1) / 2 - sign_of(std::int64_t(hole[1][0]) - hole[0][0]) / 4.0;
        std::size_t best = split.outer.size();
        for (std::size_t o = 0; o < split.outer.size(); ++o) {
            if (!point_in_ring(px, py, split.outer[o])) continue;
            // Of several outer rings around the point, the smallest is the one that directly holds
            // the hole.
            if (best == split.outer.size() || outer_area[o] < outer_area[best]) best = o;
        }
        if (best < split.outer.size()) holes_of[best].push_back(h);
    }
    for (std::size_t o = 0; o < split.outer.size(); ++o) {
        double area = outer_area[o];
        // Holes have a negative signed area, so adding them subtracts their cells: a 3 by 3 block
        // with one cell missing gives 9 - 1 = 8.
        for (std::size_t h : holes_of[o]) area += signed_ring_area(split.holes[h]);
        const double rounded = std::round(area);
        // A negative double must not be cast to an unsigned type, hence the test for a positive
        // value.
        const std::uint64_t cells = rounded > 0 ? static_cast<std::uint64_t>(rounded) : 0;
        std::vector<RingPosition> outer = simplify_ring(split.outer[o], tolerance);
        // A large tolerance can reduce the outer ring to fewer than three corners, and then the
        // polygon is left out with all its holes.
        if (cells < min_cells || outer.size() < 3) continue;
        ClassPolygon polygon;
        polygon.cells = cells;
        polygon.cls = cls;
        reverse_and_close(outer);
        polygon.rings.push_back(std::move(outer));
        for (std::size_t h : holes_of[o]) {
            std::vector<RingPosition> hole = simplify_ring(split.holes[h], tolerance);
            // A hole that collapses is not drawn, yet polygon.cells still excludes its cells.
            if (hole.size() <= 2) continue;
            reverse_and_close(hole);
            polygon.rings.push_back(std::move(hole));
        }
        out.push_back(std::move(polygon));
    }
}

}  // namespace

// Counts how many sides a ray towards greater x crosses; an odd count means inside. An empty ring
// contains nothing.
bool point_in_ring(double px, double py, const std::vector<RingCorner>& ring) {
    bool inside = false;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const RingCorner& a = ring[(i + n - 1) % n];
        const RingCorner& b = ring[i];
        const double ax = a[0], ay = a[1], bx = b[0], by = b[1];
        // The first test is true only when the two ends lie on different sides of py, so by - ay
        // is not zero in the division. It also skips horizontal sides.
        if ((ay > py) != (by > py) && px < ax + (py - ay) * (bx - ax) / (by - ay)) inside = !inside;
    }
    return inside;
}

// The pieces are cleared after use because uncovered_pieces appends, and the same buffer serves
// the next call.
void top_edges(std::vector<RunPiece>& pieces, std::int32_t row, std::vector<OutlineEdge>& edges) {
    for (const RunPiece& p : pieces) edges.push_back({p.x0, row, p.x1, row});
    pieces.clear();
}

void bottom_edges(std::vector<RunPiece>& pieces, std::int32_t row, std::vector<OutlineEdge>& edges) {
    for (const RunPiece& p : pieces) edges.push_back({p.x1, row + 1, p.x0, row + 1});
    pieces.clear();
}

SplitRings split_rings(std::vector<std::vector<RingCorner>> rings) {
    SplitRings split;
    for (auto& ring : rings) {
        // The size and area are tested before the ring is moved. Rings with zero area, or with
        // fewer than three corners, land among the holes.
        if (ring.size() >= 3 && signed_ring_area(ring) > 0) split.outer.push_back(std::move(ring));
        else split.holes.push_back(std::move(ring));
    }
    return split;
}

// Shoelace formula, positive for clockwise rings as drawn with rows downward: (0,0), (1,0), (1,1),
// (0,1) gives 2 * 0.5 = 1. Converting to double first avoids overflow in 32-bit products.
double signed_ring_area(const std::vector<RingCorner>& ring) {
    const std::size_t n = ring.size();
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const RingCorner& a = ring[i];
        const RingCorner& b = ring[(i + 1) % n];
        s += double(a[0]) * double(b[1]) - double(b[0]) * double(a[1]);
    }
    return s * 0.5;
}

double signed_ring_area(const std::vector<std::array<double, 2>>& ring) {
    const std::size_t n = ring.size();
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = ring[i];
        const auto& b = ring[(i + 1) % n];
        s += a[0] * b[1] - b[0] * a[1];
    }
    return s * 0.5;
}

// Reversing flips the sign of the area for outer rings and holes alike, so they still run in
// opposite directions. The first point is then repeated to close the ring.
void reverse_and_close(std::vector<std::array<double, 2>>& ring) {
    std::reverse(ring.begin(), ring.end());
    if (!ring.empty()) ring.push_back(ring.front());
}

std::vector<ClassPolygon> run_polygons(const std::vector<ClassRun>& runs, std::uint64_t min_cells, double tolerance) {
    std::vector<ClassPolygon> out;
    const std::size_t n = runs.size();
    if (n == 0) return out;
    std::vector<std::uint32_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::uint32_t>(i);
    join_areas(runs, parent);
    std::vector<std::uint32_t> root(n);
    // All roots are resolved here, before the parent table is overwritten as tail below; find_root
    // must not be called after that.
    for (std::size_t i = 0; i < n; ++i) root[i] = find_root(parent, static_cast<std::uint32_t>(i));
    std::vector<std::uint64_t> size(n, 0);  // indexed by root
    // Sizes are counted in cells, not runs, and for the whole area before any outline is made, so
    // small areas cost no tracing.
    for (std::size_t i = 0; i < n; ++i) size[root[i]] += std::uint64_t(runs[i].end) - runs[i].start;
    // The selection sorted stably by root is, for each root in ascending order, its runs in ascending order:
    // one chain per area through `next`, with the parent table reused for the chains' tails.
    std::vector<std::uint32_t> next(n, kNoRun);
    std::vector<std::uint32_t>& tail = parent;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = root[i];
        if (size[r] < min_cells) continue;
        // A root is the smallest index of its area, so i == r comes first and sets tail[r] before
        // a later run reads it. If runs 0 and 2 form an area, next[0] becomes 2 and tail[0] moves
        // to 2.
        if (r != i) next[tail[r]] = static_cast<std::uint32_t>(i);
        tail[r] = static_cast<std::uint32_t>(i);
    }
    AreaWork work;
    for (std::size_t r = 0; r < n; ++r) {
        if (root[r] != r || size[r] < min_cells) continue;
        // Appending relies on work.runs being empty, which release_large ensures after each area.
        for (std::uint32_t i = static_cast<std::uint32_t>(r); i != kNoRun; i = next[i]) work.runs.push_back(runs[i]);
        outline_area(work, min_cells, tolerance, out);
        work.release_large();
    }
    // Largest polygons come first; the stable sort leaves equal ones in the order of their areas'
    // first runs.
    std::stable_sort(out.begin(), out.end(),
                     [](const ClassPolygon& a, const ClassPolygon& b) { return a.cells > b.cells; });
    return out;
}

}  // namespace vuo
