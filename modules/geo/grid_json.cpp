/*
 * Reads a JSON grid as a stream of parser events and fills a GridJsonScan on the way. GridSax
 * follows the nesting with a depth and a few flags; scalars go through value(), containers through
 * open() and close(), and place() tells each of them where it stands. A callback that returns
 * false ends the parse, with the reason in scan.stop. When a key is repeated the later value
 * replaces the earlier one, so the counters are wound back with it. scan_grid_json runs the parser
 * and turns a failure without a reason into not_json.
 */
#include "modules/geo/grid_json.h"

#include <cmath>
#include <iterator>

#include "kernel/json.h"
#include "kernel/validate/json_depth.h"
#include "modules/geo/grid.h"

namespace vuo {

namespace {

// Where the next value goes, by the container it stands in.
enum class Place : std::uint8_t { root, top, bbox, bands, band, skipped };

// Holds a reference to the scan it fills, so the scan must outlive it. The depth is the number of
// containers now open, and in_band is set only while in_bands is.
struct GridSax : nlohmann::json_sax<Json> {
    GridJsonScan& scan;
    bool keep;
    GridJsonLimits limits;
    // What is charged against limits.total_values: the stored values plus kBandEntryCost for each
    // entry in scan.bands.
    std::uint64_t kept = 0;
    std::size_t depth = 0;
    std::size_t skip_from = 0;  // the depth of a skipped container, 0 when nothing is skipped
    bool in_bbox = false, in_bands = false, in_band = false;
    std::string name;  // the top-level key, or the band, whose value comes next
    // Set while in_band is true. It points into a std::map, whose entries do not move when others
    // are added.
    GridJsonBand* band = nullptr;

    GridSax(GridJsonScan& s, bool k, const GridJsonLimits& l) : scan(s), keep(k), limits(l) {}

    // In {"bands": {"a": [7]}} the 7 arrives at depth 3 with in_band set and belongs to the band.
    // Skipping is tested first, because the flags of the surrounding container stay set while
    // something inside it is skipped.
    Place place() const {
        if (skip_from) return Place::skipped;
        if (depth == 0) return Place::root;
        if (depth == 1) return scan.root_object ? Place::top : Place::skipped;
        if (depth == 2 && in_bbox) return Place::bbox;
        if (depth == 2 && in_bands) return Place::bands;
        if (depth == 3 && in_band) return Place::band;
        return Place::skipped;
    }

    // Every element is counted, kept or not, so the caller can compare the count with the grid's
    // size. Past the band's own limit elements are just counted; past the total the scan stops.
    bool element(double v) {
        ++band->count;
        if (!keep || band->values.size() >= limits.band_values) return true;
        if (kept >= limits.total_values) {
            scan.stop = GridJsonScan::too_many;
            return false;
        }
        // Capacity doubles from 4096 but is cut at the band limit. With the default limit, a full
        // list of 16,777,216 values asks for 25,000,000 and not 33,554,432.
        if (band->values.size() == band->values.capacity()) {
            band->values.reserve(std::min<std::size_t>(std::max<std::size_t>(band->values.size() * 2, 4096),
                                                       limits.band_values));
        }
        band->values.push_back(v);
        ++kept;
        return true;
    }

    // A band's entry costs about as much memory as this many kept values, so that millions of names of
    // empty bands are bounded like values are.
    static constexpr std::uint64_t kBandEntryCost = 16;

    // The band under `name`, emptied; none (and the scan stopped) once the entries would pass the total.
    GridJsonBand* enter_band() {
        auto it = scan.bands.find(name);
        if (it == scan.bands.end()) {
            // Checked before the insertion, so a refused name adds no entry. The charge applies
            // even when values are not kept.
            if (kept + kBandEntryCost > limits.total_values) {
                scan.stop = GridJsonScan::too_many;
                return nullptr;
            }
            kept += kBandEntryCost;
            return &scan.bands[name];
        }
        // A repeated name gives back the values of its earlier list but not the entry cost, since
        // the entry itself stays.
        kept -= it->second.values.size();
        it->second = GridJsonBand{};
        return &it->second;
    }

    // Must run before a new "bands" value is recorded, so that entries of an earlier one neither
    // mix with it nor stay charged.
    void reset_bands() {
        for (auto& [name, b] : scan.bands) kept -= b.values.size() + kBandEntryCost;
        scan.bands.clear();
        scan.bands_object = false;
        scan.bands_value = GridJsonScalar{};
    }

    // Clears list and scalar form together, so that one of the two describes the last "bbox" read.
    void reset_bbox() {
        scan.bbox_list = false;
        scan.bbox.clear();
        scan.bbox_count = 0;
        scan.bbox_numbers.clear();
        scan.bbox_number_count = 0;
        scan.bbox_value = GridJsonScalar{};
    }

    // Records one value at the current place. Besides scalars it receives the markers open() makes
    // for containers, which carry a kind and no content.
    bool value(GridJsonScalar v) {
        switch (place()) {
            case Place::top:
                if (name == "format") scan.format = std::move(v);
                else if (name == "width") scan.width = std::move(v);
                else if (name == "height") scan.height = std::move(v);
                else if (name == "nodata") scan.nodata = std::move(v);
                else if (name == "bbox") {
                    // A list followed by a second "bbox" of null ends with bbox_list false and the
                    // kind null in bbox_value.
                    reset_bbox();
                    scan.bbox_value = std::move(v);
                } else if (name == "bands") {
                    reset_bands();
                    scan.bands_value = std::move(v);
                }
                return true;
            case Place::bbox:
                ++scan.bbox_count;
                if (v.is_number()) {
                    ++scan.bbox_number_count;
                    // Five are enough to tell four from too many, and a very long list costs no
                    // more memory than that; the counters keep running.
                    if (scan.bbox_numbers.size() < 5) scan.bbox_numbers.push_back(v.number);
                }
                if (scan.bbox.size() < 5) scan.bbox.push_back(std::move(v));
                return true;
            // A band whose value is a scalar still gets an entry, with is_list left false.
            case Place::bands:
                return enter_band() != nullptr;
            case Place::band:
                // NaN holds the place of whatever is not a number, so the elements after it keep
                // their cell positions.
                return element(v.is_number() ? v.number : std::nan(""));
            default:
                return true;
        }
    }

    // Decides whether a container is entered or skipped, and does so before the depth rises, since
    // place() must describe where the container itself stands. Only the root object, a "bbox"
    // list, the "bands" object and the lists in it are entered.
    bool open(GridJsonScalar::Kind kind) {
        Place at = place();
        bool skip = true;
        switch (at) {
            case Place::root:
                if (kind == GridJsonScalar::object) {
                    scan.root_object = true;
                    skip = false;
                }
                break;
            case Place::top:
                if (name == "bbox" && kind == GridJsonScalar::list) {
                    reset_bbox();
                    scan.bbox_list = true;
                    in_bbox = true;
                    skip = false;
                } else if (name == "bands" && kind == GridJsonScalar::object) {
                    reset_bands();
                    scan.bands_object = true;
                    in_bands = true;
                    skip = false;
                } else {
                    // The kind is recorded in place of the content: "width": {} leaves an object
                    // kind, which no test for a number accepts.
                    GridJsonScalar marker;
                    marker.kind = kind;
                    value(std::move(marker));
                }
                break;
            case Place::bbox: {
                GridJsonScalar marker;
                marker.kind = kind;
                value(std::move(marker));
                break;
            }
            case Place::bands: {
                GridJsonBand* b = enter_band();
                if (!b) return false;
                if (kind == GridJsonScalar::list) {
                    b->is_list = true;
                    band = b;
                    in_band = true;
                    skip = false;
                }
                break;
            }
            case Place::band:
                // A nested list is one element whatever it holds: [1, [2, 3], 4] counts 3 and
                // stores 1, NaN, 4.
                if (!element(std::nan(""))) return false;
                break;
            case Place::skipped:
                break;
        }
        ++depth;
        // The limit holds inside skipped parts too, as depth is counted there as well.
        if (depth > kMaxJsonDepth) {
            scan.stop = GridJsonScan::not_json;
            return false;
        }
        // Marks the outermost skipped container; those nested in it must not overwrite the mark,
        // or close() would end the skipping too early.
        if (skip && !skip_from) skip_from = depth;
        return true;
    }

    // Undoes open(), comparing with the depth before it is lowered. The end of a skipped container
    // leaves the flags alone, so a band goes on after a nested list in it closes.
    bool close() {
        if (skip_from == depth) {
            skip_from = 0;
        } else if (!skip_from) {
            if (depth == 3 && in_band) {
                in_band = false;
                band = nullptr;
            } else if (depth == 2) {
                in_bbox = in_bands = false;
            }
        }
        --depth;
        return true;
    }

    static GridJsonScalar number(double v, bool whole) {
        GridJsonScalar s;
        s.kind = whole ? GridJsonScalar::whole : GridJsonScalar::decimal;
        s.number = v;
        return s;
    }

    bool null() override {
        GridJsonScalar s;
        s.kind = GridJsonScalar::null;
        return value(std::move(s));
    }
    bool boolean(bool) override {
        GridJsonScalar s;
        s.kind = GridJsonScalar::boolean;
        return value(std::move(s));
    }
    bool number_integer(number_integer_t v) override { return value(number(static_cast<double>(v), true)); }
    bool number_unsigned(number_unsigned_t v) override { return value(number(static_cast<double>(v), true)); }
    bool number_float(number_float_t v, const string_t&) override { return value(number(v, false)); }
    bool string(string_t& v) override {
        // Handled before a scalar is made, which spares copying text that would become NaN anyway.
        if (place() == Place::band) return element(std::nan(""));
        GridJsonScalar s;
        s.kind = GridJsonScalar::word;
        if (v.size() > 64) {
            s.long_text = true;
        } else {
            s.text = v;
        }
        return value(std::move(s));
    }
    bool binary(binary_t&) override { return null(); }
    bool start_object(std::size_t) override { return open(GridJsonScalar::object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(GridJsonScalar::list); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (skip_from) return true;
        // One field serves both levels: by the time "bands" has closed, the next top-level value
        // is preceded by its own key.
        if ((depth == 1 && scan.root_object) || (depth == 2 && in_bands)) name = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // A reason set earlier, such as too_many, is not overwritten.
        if (scan.stop == GridJsonScan::none) scan.stop = GridJsonScan::not_json;
        return false;
    }
};

// The parser's own type of iterator: its lexer is then made only here, with this file's optimisation, and not
// shared with a slower copy made for other readers.
struct GridByte {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    const char* at;
    reference operator*() const { return *at; }
    GridByte& operator++() {
        ++at;
        return *this;
    }
    GridByte operator++(int) {
        GridByte was = *this;
        ++at;
        return was;
    }
    bool operator==(const GridByte& o) const { return at == o.at; }
    bool operator!=(const GridByte& o) const { return at != o.at; }
};

}  // namespace

GridJsonScan scan_grid_json(std::string_view text, bool keep_values, const GridJsonLimits& limits) {
    GridJsonScan scan;
    GridSax sax(scan, keep_values, limits);
    bool ok = false;
    try {
        // The iterators point straight into the caller's text, which is not copied and must stay
        // alive during the call.
        ok = Json::sax_parse(GridByte{text.data()}, GridByte{text.data() + text.size()}, &sax);
    } catch (const std::exception&) {
        ok = false;
    }
    // Covers a caught exception as well. What was gathered before the stop remains in the scan, so
    // callers must look at stop first.
    if (!ok && scan.stop == GridJsonScan::none) scan.stop = GridJsonScan::not_json;
    return scan;
}

}  // namespace vuo
