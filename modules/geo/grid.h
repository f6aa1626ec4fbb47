#pragma once
// Grids: small rasters of 64-bit numbers kept as text files, ESRI ASCII grids (.asc) and JSON grids marked
// "vuo-grid". Values are row-major from the north-west corner; NaN means no value.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"

namespace vuo {

inline constexpr std::uint64_t kMaxGridCells = 25'000'000;
inline constexpr std::uint64_t kMaxGridFileBytes = 1'073'741'824;
inline constexpr std::uint64_t kMaxGridBandValues = 100'000'000;

struct GridBand {
    std::string name;
    std::vector<double> values;
};

struct Grid {
    std::optional<double> nodata;
    std::vector<GridBand> bands;
    std::string format;  // "ascii" or "json"
    std::uint64_t width = 0, height = 0;
    double west = 0, south = 0, east = 0, north = 0;
};
using GridPtr = std::shared_ptr<const Grid>;

struct GridBandStats {
    std::uint64_t count = 0;
    std::optional<double> min, max, mean;
};

// What a loader needs of a grid file without its values.
struct GridFileInfo {
    std::optional<double> nodata;
    std::uint64_t width = 0, height = 0;
    double west = 0, south = 0, east = 0, north = 0;
    double cell_size = 0;
};

// Refuses a stored file of more than 1 GiB before reading any of it.
Result<Grid> read_grid(const Context& ctx, const std::string& file_id);
// The same on bytes already in memory, with the stored file's name.
Result<Grid> read_grid_bytes(std::string_view name, std::string_view bytes);

Result<const std::vector<double>*> select_grid_band(const Grid& grid, const std::optional<std::string>& band);
GridBandStats grid_band_stats(const std::vector<double>& values);
std::vector<std::string> grid_band_names(const Grid& grid);

Result<std::string> write_ascii_grid(std::uint64_t width, std::uint64_t height, double west, double south,
                                      double east, double north, const std::vector<double>& values, double nodata);
// invalid "the cells of these grids are not square, ..." when an ASCII grid cannot hold these cells.
Result<void> check_ascii_grid_cells(std::uint64_t width, std::uint64_t height, double west, double south,
                                    double east, double north);
// The same text in pieces of about 1 MiB handed to `sink`; the cells are checked before the first piece.
Result<void> write_ascii_grid_pieces(std::uint64_t width, std::uint64_t height, double west, double south,
                                     double east, double north, const std::vector<double>& values, double nodata,
                                     const std::function<Result<void>(std::string_view)>& sink);
// Shortest round-trip text of each cell without an exponent; NaN gives the nodata text.
std::vector<std::string> grid_cell_texts(const std::vector<double>& row, double nodata);
// Appends one number's text as grid_cell_texts writes it.
void append_grid_number(std::string& out, double value);

// Means of the valid values of out_width × out_height blocks of one band; none for a block without any.
std::vector<std::vector<std::optional<double>>> preview_cells(const Grid& grid, const std::vector<double>& values,
                                                              std::uint64_t out_width, std::uint64_t out_height);
std::vector<double> preview_values(const std::vector<std::vector<std::optional<double>>>& cells);
std::vector<double> valid_values(const std::vector<double>& values);

// The lighter check of a loader: the header of an ASCII grid, the top-level keys of a JSON grid.
Result<GridFileInfo> check_grid_file(std::string_view bytes);

// The grid files' number and blank rules, shared by the reader and the quick check: an optional sign,
// digits with an optional point, an optional exponent, nothing else, and finite.
bool read_grid_number(std::string_view word, double& out);
bool grid_blank_byte(char c);

}  // namespace vuo
