// The loader's look at a grid file: its size, area, cell size and nodata value, without reading its values.
#include <charconv>
#include <cmath>
#include <map>

#include "kernel/text.h"
#include "modules/geo/grid.h"
#include "modules/geo/grid_json.h"

namespace vuo {

namespace {

Error cannot_read(const std::string& inner) { return invalid("The grid file cannot be read: " + inner); }


// Invalid sequences become U+FFFD, so a header word shown in a message is always text.
std::string lossy_utf8(std::string_view s) {
    // The result is built in a new string, since the mark takes three bytes where a bad byte took
    // one.
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        // On success pos already stands behind the sequence and its bytes are copied as they are.
        // On failure pos is set to one byte after the start, so the loop moves on and the
        // following bytes get their own chance to decode.
        if (next_code_point(s, pos)) {
            out.append(s.substr(start, pos - start));
        } else {
            out += "\xEF\xBF\xBD";
            pos = start + 1;
        }
    }
    return out;
}

// The tests run from the outside in, and the first that fails names the problem. The whole text is
// parsed even so, which means a syntax error far down in the values is still reported here.
Result<GridFileInfo> check_json(std::string_view bytes) {
    // With false, band elements are counted but not stored, so memory does not grow with the
    // number of cells.
    GridJsonScan scan = scan_grid_json(bytes, false);
    if (scan.stop != GridJsonScan::none) return cannot_read("it is not valid JSON");
    if (!scan.root_object || scan.format.kind != GridJsonScalar::word || scan.format.long_text ||
        scan.format.text != "vuo-grid") {
        return cannot_read("it does not say \"format\": \"vuo-grid\"");
    }
    // A size written as 10.0 has the kind decimal and is refused, while 10 passes.
    auto whole = [](const GridJsonScalar& v) { return v.kind == GridJsonScalar::whole && v.number >= 1; };
    if (!whole(scan.width)) return cannot_read("\"width\" must be a whole number of at least 1");
    if (!whole(scan.height)) return cannot_read("\"height\" must be a whole number of at least 1");
    // The count covers numbers alone, and the scan keeps up to five of them, so a count of 4 means
    // that the indexes 0 to 3 below exist.
    if (!scan.bbox_list || scan.bbox_number_count != 4) {
        return cannot_read("\"bbox\" must be four numbers: west, south, east, north");
    }
    GridFileInfo info;
    info.width = static_cast<std::uint64_t>(scan.width.number);
    info.height = static_cast<std::uint64_t>(scan.height.number);
    info.west = scan.bbox_numbers[0];
    info.south = scan.bbox_numbers[1];
    info.east = scan.bbox_numbers[2];
    info.north = scan.bbox_numbers[3];
    // The negated form also refuses equal edges, which would give a grid of no width or height.
    if (!(info.west < info.east) || !(info.south < info.north)) {
        return cannot_read("\"bbox\" must run from west to east and from south to north");
    }
    // A nodata of another kind, such as text or null, leaves the field empty rather than failing
    // the check.
    if (scan.nodata.is_number()) info.nodata = scan.nodata.number;
    // Taken from the width alone: 10 degrees over 100 columns give 0.1.
    info.cell_size = (info.east - info.west) / static_cast<double>(info.width);
    return info;
}

// Collects up to ten header lines into a map, then works out the area from the corner, the cell
// size and the counts. The lines may come in whatever order, because nothing is looked up until
// they have been collected.
Result<GridFileInfo> check_ascii(std::string_view bytes) {
    // The header stands at the start, so the first 4096 bytes are enough and the values behind
    // them are not decoded.
    std::string head = lossy_utf8(bytes.substr(0, 4096));
    std::map<std::string, double> header;
    std::size_t pos = 0;
    for (int line = 0; line < 10 && pos < head.size(); ++line) {
        std::size_t end = head.find('\n', pos);
        if (end == std::string::npos) end = head.size();
        std::string_view text = std::string_view(head).substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string_view> words;
        std::size_t at = 0;
        while (at < text.size() && words.size() < 2) {
            while (at < text.size() && grid_blank_byte(text[at])) ++at;
            std::size_t start = at;
            while (at < text.size() && !grid_blank_byte(text[at])) ++at;
            if (at > start) words.push_back(text.substr(start, at - start));
        }
        if (words.empty()) break;
        char c = words[0][0];
        // A header line starts with a letter and a row of values does not, so the first other
        // line, or a blank one, ends the header.
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) break;
        std::string number = words.size() > 1 ? std::string(words[1]) : std::string();
        // A decimal comma is accepted: 0,5 is read as 0.5.
        for (char& ch : number) {
            if (ch == ',') ch = '.';
        }
        double v = 0;
        if (!read_grid_number(number, v)) {
            return cannot_read("the header line \"" + std::string(words[0]) + "\" has no number");
        }
        // Names are kept in lower case, so NCOLS and ncols are the same key; a repeated name keeps
        // its last value.
        header[ascii_lower(words[0])] = v;
    }
    for (const char* key : {"ncols", "nrows", "cellsize"}) {
        if (!header.count(key)) return cannot_read(std::string("the header has no \"") + key + "\" line");
    }
    // Reads one axis and tells whether the number was the middle of the cell. When both forms are
    // present the corner wins.
    auto corner = [&](const char* corner_key, const char* centre_key, double& out, bool& centre) -> Result<void> {
        if (header.count(corner_key)) {
            out = header[corner_key];
            centre = false;
        } else if (header.count(centre_key)) {
            out = header[centre_key];
            centre = true;
        } else {
            return cannot_read(std::string("the header has no \"") + corner_key + "\" or \"" + centre_key + "\" line");
        }
        return {};
    };
    double x = 0, y = 0;
    bool x_centre = false, y_centre = false;
    if (auto ok = corner("xllcorner", "xllcenter", x, x_centre); !ok) return ok.error();
    if (auto ok = corner("yllcorner", "yllcenter", y, y_centre); !ok) return ok.error();
    // The upper bound also keeps the later casts to whole numbers exact.
    auto whole = [](double v) { return v == std::floor(v) && v >= 1 && v <= 10'000'000; };
    if (!whole(header["ncols"]) || !whole(header["nrows"])) {
        return cannot_read("the number of columns and rows must be whole numbers of at least 1");
    }
    double cell = header["cellsize"];
    if (!(cell > 0)) return cannot_read("the cell size must be above zero");
    // A centre lies half a cell inside the edge: a centre of 10.5 with cells of 1 gives the edge
    // 10.
    if (x_centre) x -= cell / 2;
    if (y_centre) y -= cell / 2;
    GridFileInfo info;
    if (header.count("nodata_value")) info.nodata = header["nodata_value"];
    info.width = static_cast<std::uint64_t>(header["ncols"]);
    info.height = static_cast<std::uint64_t>(header["nrows"]);
    info.west = x;
    info.south = y;
    // A west edge of 10 with 20 columns of 0.5 gives an east edge of 20.
    info.east = x + static_cast<double>(info.width) * cell;
    info.north = y + static_cast<double>(info.height) * cell;
    info.cell_size = cell;
    return info;
}

}  // namespace

// Picks the format by the first byte that is not blank, never by a file name: an opening brace
// means JSON, and everything else, empty input included, goes to the ASCII check. Both paths then
// share the test against the world's limits.
Result<GridFileInfo> check_grid_file(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    std::size_t first = 0;
    while (first < bytes.size() && grid_blank_byte(bytes[first]) && bytes[first] != '\v') ++first;
    bool json = first < bytes.size() && bytes[first] == '{';
    auto info = json ? check_json(bytes) : check_ascii(bytes);
    if (!info) return info;
    // The small margin lets an edge pass that rounding has pushed just over the limit, since an
    // ASCII grid's east and north are computed from corner, count and cell size.
    if (info->west < -180.000000001 || info->east > 180.000000001 || info->south < -90.000000001 ||
        info->north > 90.000000001) {
        return invalid(
            "The grid reaches outside the world. Longitudes must be between -180 and 180 and latitudes between -90 "
            "and 90 degrees.");
    }
    return info;
}

}  // namespace vuo
