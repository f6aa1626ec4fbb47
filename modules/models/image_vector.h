#pragma once
// Outlining a class picture fed one row at a time: runs of equal classes join into 4-connected areas as the
// rows come, and each area is traced along pixel edges into an outer ring and its holes, thinned within a
// tolerance and kept when large enough. Coordinates count pixel corners, (column, row) from the top left.
// Kept apart from the change job's outliner: rings, starting points, hole tests and thinning differ, and
// segmentation results are stored, so they must not move when that one changes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "modules/geo/ring_simplify.h"

namespace vuo::area_outline {

// Columns first … end − 1 of one row, all of one class.
struct ClassRun {
    std::uint32_t first = 0, end = 0, row = 0;
    std::uint8_t cls = 0;
};

inline constexpr std::size_t kMaxRuns = 4000000;

struct RunOutliner {
    std::vector<ClassRun> runs;           // row by row, left to right
    std::vector<std::uint32_t> parent;    // union-find forest over `runs`
    std::vector<std::uint32_t> row_start; // index of the first run of each row fed so far
    bool has_background = false;
    std::uint8_t background = 0;
    bool too_many_runs = false;
};

using AreaPoint = std::array<double, 2>;
using AreaRing = std::vector<AreaPoint>;  // closed: the first point repeated last

struct ClassArea {
    std::vector<AreaRing> rings;  // outer ring first, then its holes
    std::int64_t cells = 0;
    std::uint8_t cls = 0;
};

// A class of 0 … 255 is left out; anything else (such as −1) leaves nothing out.
RunOutliner new_run_outliner(std::int64_t background_class);

// Every row, from the top, must be fed once, also rows without runs; 255 is no data. Test the
// too-many-runs flag after each call.
void push_row_runs(RunOutliner& outliner, std::span<const std::uint8_t> row);

// Areas by group, groups in the order of their first run; consumes the outliner.
std::vector<ClassArea> outline_runs(RunOutliner&& outliner, std::uint64_t min_cells, double simplify);

// One group: `members` are its run indexes in run order, `roots` the root of every run.
std::vector<ClassArea> outline_group(const std::vector<ClassRun>& runs, const std::vector<std::uint32_t>& roots,
                                     std::uint32_t root, const std::vector<std::uint32_t>& members,
                                     std::uint64_t min_cells, double simplify);

// `ring` is closed (first point repeated last). Nothing when fewer than three corners remain.
std::optional<AreaRing> simplify_ring(const std::vector<RingCorner>& ring, double tolerance);

}  // namespace vuo::area_outline
