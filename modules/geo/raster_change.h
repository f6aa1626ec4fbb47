#pragma once
// The change between two pictures: the later minus the earlier band or index over their overlap, written as
// a one-band picture strip by strip, the cells that rose or fell by a threshold counted and outlined.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/anonymous_file.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/picture.h"
#include "modules/geo/raster_index.h"
#include "modules/geo/raster_job.h"
#include "modules/geo/run_polygons.h"

namespace vuo {

// Class 1 is "increase", every other class "decrease"; the geometry in longitude and latitude with the
// window origin added, properties {"area_km2", "class"} (a non-finite area is null). No fid.
NewFeature region_to_feature(const Picture& picture, std::uint32_t col0, std::uint32_t row0,
                             const ClassPolygon& region);

// The given name (already trimmed; none when empty), else "Change from <before> to <after>".
std::string change_output_name(const std::optional<std::string>& given, const std::string& before,
                               const std::string& after);

// The overlap of the two pictures: cell (col, row) of the difference is cell (before_col + col,
// before_row + row) of the earlier picture and (after_col + col, after_row + row) of the later one.
struct CompareWindow {
    std::uint32_t before_col = 0, before_row = 0;
    std::uint32_t after_col = 0, after_row = 0;
    std::uint32_t width = 0, height = 0;  // both at least 1
};

// One coordinate system, north up, equal pixel sizes, grids on whole cells and a shared cell; the first of
// these that fails is the answer.
Result<CompareWindow> compare_window(const Picture& before, const Picture& after);

// The trimmed `output_name`; none when absent, not a string or blank.
std::optional<std::string> payload_output_name(const Json& payload);

inline constexpr std::size_t kMaxChangeRuns = 2'000'000;
inline constexpr std::size_t kMaxChangePolygons = 100'000;

// Class 1 rose by at least the threshold, class 2 fell by at least it.
struct ChangeTally {
    std::vector<ClassRun> runs;  // rows top to bottom, each left to right
    double increase_area_km2 = 0, decrease_area_km2 = 0;
    std::uint64_t increase_cells = 0, decrease_cells = 0;
    bool overflow = false;  // the runs reached kMaxChangeRuns; counts and areas stay exact
};

// Counts one row of differences and appends its changed stretches; nothing without a threshold.
void tally_change_row(ChangeTally& tally, std::uint32_t row, const std::vector<double>& values,
                      std::optional<double> threshold, double cell_km2);

struct ChangeFeatures {
    std::vector<NewFeature> features;
    bool truncated = false;  // more polygons than kMaxChangePolygons could be stored
};

// The first kMaxChangePolygons storable polygons in the order given (largest first from `run_polygons`), as
// features; an outline the picture's projection cannot place is left out.
ChangeFeatures collect_change_features(const std::vector<ClassPolygon>& polygons, const Picture& before,
                                       const CompareWindow& window);

// What `polygons_skipped` says, null when every changed area was outlined.
Json polygons_skipped_message(bool overflow, bool truncated);

// Rows per strip: about a million cells of the earlier picture's width, whole blocks, within the window.
std::uint32_t change_rows_per_strip(const Picture& before, const CompareWindow& window);

struct ChangeSide {
    const ResolvedPicture& picture;
    const ChangeChoice& choice;
};

// The difference picture strip by strip: progress "Comparing the pictures" per strip (where a cancel is
// seen), every difference counted into `summary` and `tally` and stored as f32.
Result<AnonymousFile> write_change_picture(const JobContext& job, const ChangeSide& before, const ChangeSide& after,
                                           const CompareWindow& window, std::optional<double> threshold,
                                           ValueSummary& summary, ChangeTally& tally);

// Charges, writes, stores and registers the difference and outlines the changed areas; the job's result.
Result<Json> compare_pictures(const JobContext& job, const Context& ctx, const ChangeSide& before,
                              const ChangeSide& after, const CompareWindow& window, std::optional<double> threshold,
                              const std::string& name, std::uint64_t cells);

// The runner of "raster.change".
Result<Json> run_raster_change(JobContext& job);

}  // namespace vuo
