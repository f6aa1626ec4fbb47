// Reading grid files into a Grid, choosing bands, and writing ESRI ASCII grids.
#include "modules/geo/grid.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "kernel/files/file_store.h"
#include "kernel/text.h"
#include "modules/geo/grid_json.h"

namespace vuo {

// Compares bytes directly, so the answer does not depend on the locale and bytes of 128 and above
// are never blank.
bool grid_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// An optional sign, digits with an optional point, an optional exponent; nothing else, and finite.
bool read_grid_number(std::string_view w, double& out) {
    // The grammar is checked by hand first because from_chars alone would also take words such as
    // "inf" and "nan".
    std::size_t i = 0;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++digits;
    if (i < w.size() && w[i] == '.') {
        ++i;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++digits;
    }
    // Digits on either side of the point count together, so "5." and ".5" pass while "." and "-"
    // fail. This also rejects an empty word, which makes reading w[0] below valid.
    if (digits == 0) return false;
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
        ++i;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
        std::size_t start = i;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
        // An exponent mark needs digits after it: "1e5" passes, "1e" and "1e+" do not.
        if (i == start) return false;
    }
    if (i != w.size()) return false;
    // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
    // read.
    const char* first = w.data() + (w[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(first, w.data() + w.size(), out);
    // A number too large for a double, such as 1e999, has a correct form but comes back with an
    // error code and is refused here.
    return ec == std::errc() && end == w.data() + w.size() && std::isfinite(out);
}

namespace {

// Cuts by characters rather than bytes, so that quoting a bad word in an error message does not
// split a multi-byte character. A byte that cannot be decoded counts as one character, which also
// guarantees the loop moves on.
std::string first_chars(std::string_view w, std::size_t n) {
    std::size_t pos = 0, count = 0;
    while (pos < w.size() && count < n) {
        if (!next_code_point(w, pos)) ++pos;
        ++count;
    }
    return std::string(w.substr(0, pos));
}

// Takes doubles so that fractions, negatives and huge numbers are caught before the callers cast
// to integers. Each side is bounded before the two are multiplied: 5000 × 5000 is exactly 25
// million and passes, 5001 × 5000 does not.
Result<void> check_size(double columns, double rows) {
    auto whole = [](double v) {
        return std::isfinite(v) && v == std::floor(v) && v >= 1 && v <= static_cast<double>(kMaxGridCells);
    };
    if (!whole(columns) || !whole(rows)) return invalid("the grid needs a whole number of columns and rows, at least 1");
    if (columns * rows > static_cast<double>(kMaxGridCells)) return invalid("the grid is too big (max 25 million cells)");
    return {};
}

// Lower case because the file's words are lowered before comparing. The order must match AsciiKey,
// as the index found here is used as the enum value.
const char* const kAsciiKeys[] = {"ncols", "nrows", "xllcorner", "xllcenter", "yllcorner", "yllcenter", "cellsize",
                                  "nodata_value"};
enum AsciiKey { ncols, nrows, xllcorner, xllcenter, yllcorner, yllcenter, cellsize, nodata_value, key_count };

// The next word of s from pos within [pos, end); empty at the end.
std::string_view next_word(std::string_view s, std::size_t& pos, std::size_t end) {
    while (pos < end && grid_blank_byte(s[pos])) ++pos;
    std::size_t start = pos;
    while (pos < end && !grid_blank_byte(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

// Reads header lines in any order until a line starts with a word that is not a key, then treats
// the rest as one stream of values. Line breaks among the values carry no meaning; the total count
// alone must fit the header.
Result<Grid> read_ascii_grid(std::string_view s) {
    if (!valid_utf8(s)) {
        return invalid("this file is not a text grid. Only ASCII grids (.asc) and JSON grids (.grid.json) can be read");
    }
    std::optional<double> header[key_count];
    // If the whole text is header lines, values_at stays at the end, no values are found, and the
    // count check reports it.
    std::size_t pos = 0, values_at = s.size();
    while (pos < s.size()) {
        std::size_t line_end = s.find('\n', pos);
        if (line_end == std::string_view::npos) line_end = s.size();
        std::size_t at = pos;
        std::string_view first = next_word(s, at, line_end);
        if (first.empty()) {
            // Blank lines between header lines are skipped. On the last line pos ends one past the
            // text, which ends the loop.
            pos = line_end + 1;
            continue;
        }
        std::string key = ascii_lower(first);
        int k = 0;
        while (k < key_count && key != kAsciiKeys[k]) ++k;
        if (k == key_count) {
            // Points back at the start of this line, not past its first word, because that word is
            // already the first value.
            values_at = pos;
            break;
        }
        std::string_view second = next_word(s, at, line_end);
        double v = 0;
        if (!read_grid_number(second, v)) return invalid("the grid header line \"" + key + "\" needs a number");
        // A repeated key overwrites the earlier value, and words after the number on the same line
        // are ignored.
        header[k] = v;
        pos = line_end + 1;
    }
    auto missing = [](const char* key) { return invalid(std::string("the grid header is missing \"") + key + "\""); };
    if (!header[ncols]) return missing("ncols");
    if (!header[nrows]) return missing("nrows");
    if (auto ok = check_size(*header[ncols], *header[nrows]); !ok) return ok.error();
    if (!header[cellsize]) return missing("cellsize");
    double cell = *header[cellsize];
    if (!(cell > 0)) return invalid("the grid cell size must be more than zero");
    double x, y;
    // The corner wins when both forms are given. A centre is moved half a cell to the outer edge:
    // xllcenter 5 with a cell size of 10 gives a west edge of 0. The y axis below follows the same
    // rule.
    if (header[xllcorner]) {
        x = *header[xllcorner];
    } else if (header[xllcenter]) {
        x = *header[xllcenter] - cell / 2;
    } else {
        return missing("xllcenter");
    }
    if (header[yllcorner]) {
        y = *header[yllcorner];
    } else if (header[yllcenter]) {
        y = *header[yllcenter] - cell / 2;
    } else {
        return missing("yllcenter");
    }
    Grid grid;
    grid.nodata = header[nodata_value];
    grid.format = "ascii";
    grid.width = static_cast<std::uint64_t>(*header[ncols]);
    grid.height = static_cast<std::uint64_t>(*header[nrows]);
    grid.west = x;
    grid.south = y;
    // East and north are not in the file; they follow from the corner, the counts and the cell
    // size. 4 columns of 10 from west 0 give east 40.
    grid.east = x + static_cast<double>(grid.width) * cell;
    grid.north = y + static_cast<double>(grid.height) * cell;
    std::uint64_t expected = grid.width * grid.height;
    GridBand band;
    band.name = "value";
    // Capped at about a million, so a header that claims a large grid does not reserve memory for
    // values that may not follow.
    band.values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, 1'048'576)));
    std::uint64_t count = 0;
    pos = values_at;
    while (true) {
        std::string_view word = next_word(s, pos, s.size());
        if (word.empty()) break;
        double v = 0;
        if (!read_grid_number(word, v)) {
            return invalid("the grid has a value that is not a number: \"" + first_chars(word, 20) + "\"");
        }
        ++count;
        // Surplus values are counted but not stored, so the message can give the true total while
        // memory stays bounded. Nodata is matched exactly and becomes NaN, the one mark for an
        // empty cell in a Grid.
        if (count <= expected) band.values.push_back(grid.nodata && v == *grid.nodata ? std::nan("") : v);
    }
    if (count != expected) {
        return invalid("the grid has " + std::to_string(count) + " values but " + std::to_string(expected) +
                       " were expected");
    }
    grid.bands.push_back(std::move(band));
    return grid;
}

Error number_message(const char* what) { return invalid(std::string("the grid's ") + what + " must be a number"); }

// Works from a single scan of the text and checks in order: limits and syntax, the format word,
// size, bbox, nodata, then bands. The first problem found is the one reported.
Result<Grid> read_json_grid(std::string_view s) {
    GridJsonScan scan = scan_grid_json(s, true);
    if (scan.stop == GridJsonScan::too_many) {
        return invalid("the grid has too many values in its bands (max 100 million)");
    }
    if (scan.stop != GridJsonScan::none) return invalid("this file is not a valid JSON grid");
    if (!scan.root_object || scan.format.kind != GridJsonScalar::word || scan.format.long_text ||
        scan.format.text != "vuo-grid") {
        return invalid("this is not a Vuo grid: its \"format\" should be \"vuo-grid\"");
    }
    if (!scan.width.is_number()) return number_message("width");
    if (!scan.height.is_number()) return number_message("height");
    if (auto ok = check_size(scan.width.number, scan.height.number); !ok) return ok.error();
    const char* kBboxShape = "the grid's bbox must be four numbers: [west, south, east, north]";
    if (!scan.bbox_list || scan.bbox_count != 4) return invalid(kBboxShape);
    for (const GridJsonScalar& v : scan.bbox) {
        if (!v.is_number()) return number_message("bbox");
    }
    Grid grid;
    grid.west = scan.bbox[0].number;
    grid.south = scan.bbox[1].number;
    grid.east = scan.bbox[2].number;
    grid.north = scan.bbox[3].number;
    // Negated comparisons, so edges that cannot be ordered are refused together with equal or
    // reversed ones. Later cell sizes are therefore positive.
    if (!(grid.east > grid.west) || !(grid.north > grid.south)) {
        return invalid("the grid's bbox must have its east and north edges beyond its west and south edges");
    }
    // A missing or null nodata means the grid has none; another kind of value is an error rather
    // than being ignored.
    if (scan.nodata.is_number()) {
        grid.nodata = scan.nodata.number;
    } else if (scan.nodata.kind != GridJsonScalar::absent && scan.nodata.kind != GridJsonScalar::null) {
        return number_message("nodata");
    }
    if (!scan.bands_object || scan.bands.empty()) return invalid("the grid needs at least one band under \"bands\"");
    grid.format = "json";
    grid.width = static_cast<std::uint64_t>(scan.width.number);
    grid.height = static_cast<std::uint64_t>(scan.height.number);
    std::uint64_t expected = grid.width * grid.height;
    // Checks the bands in a pass of their own, before the second loop starts changing and moving
    // their values.
    for (auto& [name, b] : scan.bands) {
        if (!b.is_list) return invalid("band \"" + name + "\" must be a list of numbers");
        if (b.count != expected) {
            return invalid("the grid has " + std::to_string(b.count) + " values in band \"" + name + "\" but " +
                           std::to_string(expected) + " were expected");
        }
    }
    for (auto& [name, b] : scan.bands) {
        if (grid.nodata) {
            for (double& v : b.values) {
                if (v == *grid.nodata) v = std::nan("");
            }
        }
        // The values are moved, so the scan's bands are empty afterwards and must not be read
        // again.
        grid.bands.push_back(GridBand{name, std::move(b.values)});
    }
    return grid;
}

}  // namespace

// The name decides before the content: ".json" is read as JSON and ".asc" as ASCII whatever the
// first byte is. For other names, a leading '{' means JSON and anything else ASCII. "a.txt"
// starting with '{' is thus JSON, while "a.asc" with the same bytes fails as an ASCII grid.
Result<Grid> read_grid_bytes(std::string_view name, std::string_view bytes) {
    std::string lower = ascii_lower(name);
    auto ends_with = [&](std::string_view tail) {
        return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    std::size_t first = 0;
    while (first < bytes.size() && grid_blank_byte(bytes[first]) && bytes[first] != '\v') ++first;
    bool brace = first < bytes.size() && bytes[first] == '{';
    if (ends_with(".json")) return read_json_grid(bytes);
    if (ends_with(".asc") || !brace) return read_ascii_grid(bytes);
    return read_json_grid(bytes);
}

// Loads the whole file into memory and leaves the parsing to read_grid_bytes.
Result<Grid> read_grid(const Context& ctx, const std::string& file_id) {
    auto opened = open_stored_file(ctx, file_id);
    if (!opened) return opened.error();
    auto size = opened->blob.size();
    if (!size) return not_found("the file's data is missing");
    // Checked before a byte is read: a stored file may be far larger than any grid worth reading.
    if (*size > kMaxGridFileBytes) return invalid("the grid file is too big (max 1024 MB)");
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(*size));
    std::size_t have = 0;
    // One read may return fewer bytes than asked for, so it repeats until the buffer is full or
    // the data ends.
    while (have < bytes.size()) {
        auto got = opened->blob.read(bytes.data() + have, bytes.size() - have);
        if (!got) return not_found("the file's data is missing");
        if (*got == 0) break;
        have += *got;
    }
    // Drops the unfilled tail when the data ended early; otherwise the parser would see zero bytes
    // after the text.
    bytes.resize(have);
    // Without a stored name the empty string matches no ending, and the first byte decides the
    // format.
    std::string name = doc_str(opened->file, "name").value_or("");
    return read_grid_bytes(name, bytes);
}

// The pointer leads into the grid's own storage, so the grid must outlive it and its bands must
// stay unchanged. With no name given the first band is used, which needs a grid with at least one
// band, as both readers ensure. Names match exactly, including case, and the first match wins.
Result<const std::vector<double>*> select_grid_band(const Grid& grid, const std::optional<std::string>& band) {
    if (!band) return &grid.bands.front().values;
    for (const GridBand& b : grid.bands) {
        if (b.name == *band) return &b.values;
    }
    std::string names;
    for (const GridBand& b : grid.bands) {
        if (!names.empty()) names += ", ";
        names += b.name;
    }
    return invalid("the grid has no band named \"" + *band + "\" (it has: " + names + ")");
}

// NaN cells are left out of the count and the mean. For a band with no valid cell, min, max and
// mean are not set here, so check count or their initial state before using them.
GridBandStats grid_band_stats(const std::vector<double>& values) {
    GridBandStats s;
    double sum = 0, lo = 0, hi = 0;
    for (double v : values) {
        if (std::isnan(v)) continue;
        // The first valid value seeds both ends; starting from 0 would give a wrong minimum for a
        // band of 5 and 7.
        if (s.count == 0) {
            lo = hi = v;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        sum += v;
        ++s.count;
    }
    if (s.count > 0) {
        s.min = lo;
        s.max = hi;
        s.mean = sum / static_cast<double>(s.count);
    }
    return s;
}

std::vector<std::string> grid_band_names(const Grid& grid) {
    std::vector<std::string> names;
    for (const GridBand& b : grid.bands) names.push_back(b.name);
    return names;
}

// With no precision given, to_chars writes the shortest digits that read back as the same double,
// so 0.1 stays "0.1", and the fixed format avoids exponents. NaN would come out as a word that
// read_grid_number refuses, so callers replace it with nodata first.
void append_grid_number(std::string& out, double value) {
    // Fixed notation spells out 1e308 and the smallest subnormals: 330 places hold any of them.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

std::vector<std::string> grid_cell_texts(const std::vector<double>& row, double nodata) {
    std::vector<std::string> out;
    out.reserve(row.size());
    for (double v : row) {
        std::string t;
        append_grid_number(t, std::isnan(v) ? nodata : v);
        out.push_back(std::move(t));
    }
    return out;
}

Result<void> check_ascii_grid_cells(std::uint64_t width, std::uint64_t height, double west, double south,
                                    double east, double north) {
    double cell_w = (east - west) / static_cast<double>(width);
    double cell_h = (north - south) / static_cast<double>(height);
    if (std::fabs(cell_w - cell_h) > std::fabs(cell_w) * 0.000001) {
        return invalid("the cells of these grids are not square, so the result cannot be saved as an ASCII grid");
    }
    return {};
}

// Hands the text to sink in pieces of about 1 MB, so a large grid is never held as one string
// here. The values are row-major, width × height of them, with the first row written first, which
// in this format is the northern one. The first error from sink ends the writing and is returned.
Result<void> write_ascii_grid_pieces(std::uint64_t width, std::uint64_t height, double west, double south,
                                     double east, double north, const std::vector<double>& values, double nodata,
                                     const std::function<Result<void>(std::string_view)>& sink) {
    // Checked before any output, so a grid that cannot be saved sends nothing to sink.
    if (auto square = check_ascii_grid_cells(width, height, west, south, east, north); !square) return square;
    double cell_w = (east - west) / static_cast<double>(width);
    constexpr std::size_t kPiece = 1 << 20;
    std::string out;
    out.reserve(kPiece + 512);
    out += "ncols " + std::to_string(width) + "\nnrows " + std::to_string(height) + "\nxllcorner ";
    append_grid_number(out, west);
    out += "\nyllcorner ";
    append_grid_number(out, south);
    out += "\ncellsize ";
    append_grid_number(out, cell_w);
    out += "\nNODATA_value ";
    append_grid_number(out, nodata);
    out += "\n";
    // Formatted once, as the same text may be needed for millions of empty cells.
    std::string nodata_text;
    append_grid_number(nodata_text, nodata);
    for (std::uint64_t r = 0; r < height; ++r) {
        for (std::uint64_t c = 0; c < width; ++c) {
            if (c) out += ' ';
            double v = values[r * width + c];
            if (std::isnan(v)) {
                out += nodata_text;
            } else {
                append_grid_number(out, v);
            }
            // A number takes at most 400 bytes: the piece never outgrows its reserve.
            if (out.size() >= kPiece - 512) {
                // The piece views a buffer that is cleared and refilled straight afterwards, so
                // sink must use or copy the bytes before it returns.
                if (auto ok = sink(out); !ok) return ok;
                out.clear();
            }
        }
        out += '\n';
    }
    if (!out.empty()) return sink(out);
    return {};
}

// The same text as write_ascii_grid_pieces, gathered into one string for callers that want it
// whole; the memory grows with the grid.
Result<std::string> write_ascii_grid(std::uint64_t width, std::uint64_t height, double west, double south,
                                      double east, double north, const std::vector<double>& values, double nodata) {
    std::string text;
    auto ok = write_ascii_grid_pieces(width, height, west, south, east, north, values, nodata,
                                      [&](std::string_view piece) -> Result<void> {
                                          text.append(piece);
                                          return {};
                                      });
    if (!ok) return ok.error();
    return text;
}

// Splits the grid into out_width × out_height blocks and averages the valid cells of each. A block
// with no valid cell gives none instead of a false 0. An output size of 0 skips the loop, so
// nothing is divided by it.
std::vector<std::vector<std::optional<double>>> preview_cells(const Grid& grid, const std::vector<double>& values,
                                                              std::uint64_t out_width, std::uint64_t out_height) {
    const std::uint64_t w = grid.width, h = grid.height;
    std::vector<std::vector<std::optional<double>>> rows;
    rows.reserve(static_cast<std::size_t>(out_height));
    for (std::uint64_t i = 0; i < out_height; ++i) {
        // Each block starts where the one before ended: 10 rows into 4 give 0–2, 2–5, 5–7 and
        // 7–10, so no row is lost or counted twice.
        std::uint64_t y0 = h * i / out_height;
        // At least one row is taken even when the output is larger than the grid: 2 rows into 4
        // read rows 0, 0, 1 and 1. Columns work the same way.
        std::uint64_t y1 = std::min(std::max(h * (i + 1) / out_height, y0 + 1), h);
        std::vector<std::optional<double>> row;
        row.reserve(static_cast<std::size_t>(out_width));
        for (std::uint64_t j = 0; j < out_width; ++j) {
            std::uint64_t x0 = w * j / out_width;
            std::uint64_t x1 = std::min(std::max(w * (j + 1) / out_width, x0 + 1), w);
            double sum = 0;
            std::uint64_t n = 0;
            for (std::uint64_t y = y0; y < y1; ++y) {
                for (std::uint64_t x = x0; x < x1; ++x) {
                    double v = values[y * w + x];
                    if (std::isnan(v)) continue;
                    sum += v;
                    ++n;
                }
            }
            row.push_back(n ? std::optional<double>(sum / static_cast<double>(n)) : std::nullopt);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Flattens the preview row by row back to the NaN convention, so functions that take band values,
// such as grid_band_stats, can take a preview too.
std::vector<double> preview_values(const std::vector<std::vector<std::optional<double>>>& cells) {
    std::vector<double> out;
    for (const auto& row : cells) {
        for (const auto& cell : row) out.push_back(cell ? *cell : std::nan(""));
    }
    return out;
}

// Keeps the order but not the positions: once NaN cells are dropped, an index no longer tells the
// row and column.
std::vector<double> valid_values(const std::vector<double>& values) {
    std::vector<double> out;
    for (double v : values) {
        if (!std::isnan(v)) out.push_back(v);
    }
    return out;
}

}  // namespace vuo
