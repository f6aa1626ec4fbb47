#include "kernel/geom/shape_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "kernel/json_scan.h"

namespace vuo {

namespace {

// MultiPolygon lists polygons of rings of positions: three list levels above a position.
constexpr std::size_t kLevels = 3;

// Reads "coordinates" as nested lists without knowing the type yet (our writer puts it first): positions with
// the list level they stand at, and where every list above them ends. The type then says which levels must
// hold what; any text it does not take makes the whole read fail, and the caller parses the value instead.
class CoordinateReader {
public:
    CoordinateReader(const char* at, const char* end) : at_(at), end_(end) {}

    const char* at() const { return at_; }
    void set_at(const char* at) { at_ = at; }

    void skip_space() { json_scan::skip_space(at_, end_); }

    // A string without escapes, as its text.
    bool plain_string(std::string_view& out) { return json_scan::plain_string(at_, end_, out); }

    bool coordinates() { return list_or_position(0); }

    // The reading as the type needs it: positions at level `depth` and lists only above it.
    bool fits(std::size_t depth) const {
        if (!positions_.empty() && position_depth_ != depth) return false;
        for (std::size_t level = depth; level < kLevels; ++level)
            if (!position_ends_[level].empty()) return false;
        return true;
    }

    std::vector<Position>& positions() { return positions_; }
    // Per list at this level, the number of positions read when it closed.
    std::vector<std::size_t>& position_ends(std::size_t level) { return position_ends_[level]; }
    // Per list at this level, the number of lists of the level below closed by then.
    std::vector<std::size_t>& list_ends(std::size_t level) { return list_ends_[level]; }

private:
    const char* at_;
    const char* end_;
    std::vector<Position> positions_;
    std::size_t position_depth_ = 0;
    std::array<std::vector<std::size_t>, kLevels> position_ends_;
    std::array<std::vector<std::size_t>, kLevels> list_ends_;

    bool list_or_position(std::size_t depth) {
        skip_space();
        if (at_ == end_ || *at_ != '[') return false;
        ++at_;
        skip_space();
        if (at_ != end_ && (*at_ == '-' || json_scan::is_digit(*at_))) return position(depth);
        if (depth >= kLevels) return false;
        if (at_ != end_ && *at_ != ']') {
            for (;;) {
                if (!list_or_position(depth + 1)) return false;
                skip_space();
                if (at_ == end_) return false;
                if (*at_ == ',') {
                    ++at_;
                    continue;
                }
                break;
            }
        }
        if (at_ == end_ || *at_ != ']') return false;
        ++at_;
        position_ends_[depth].push_back(positions_.size());
        list_ends_[depth].push_back(depth + 1 < kLevels ? position_ends_[depth + 1].size() : 0);
        return true;
    }

    // After the opening bracket: two or more numbers, of which the first two are kept.
    bool position(std::size_t depth) {
        if (!positions_.empty() && position_depth_ != depth) return false;
        position_depth_ = depth;
        double xy[2] = {0, 0};
        std::size_t count = 0;
        for (;;) {
            skip_space();
            double v = 0;
            if (!number(v)) return false;
            if (count < 2) xy[count] = v;
            ++count;
            skip_space();
            if (at_ == end_) return false;
            if (*at_ == ',') {
                ++at_;
                continue;
            }
            if (*at_ != ']') return false;
            ++at_;
            break;
        }
        if (count < 2) return false;
        positions_.push_back(Position{xy[0], xy[1]});
        return true;
    }

    // JSON's number grammar. A whole number is held as an integer by the JSON library and then read as a
    // double, which is the same double from_chars gives, save that "-0" becomes 0.
    bool number(double& out) {
        const char* start = at_;
        bool whole = true;
        if (!json_scan::number(at_, end_, whole)) return false;
        auto [end, ec] = std::from_chars(start, at_, out, std::chars_format::general);
        if (ec != std::errc() || end != at_ || !std::isfinite(out)) return false;
        if (whole && out == 0) out = 0;
        return true;
    }
};

std::optional<TextShape::Type> simple_type(std::string_view name) {
    using Type = TextShape::Type;
    if (name == "Point") return Type::point;
    if (name == "MultiPoint") return Type::multi_point;
    if (name == "LineString") return Type::line_string;
    if (name == "MultiLineString") return Type::multi_line_string;
    if (name == "Polygon") return Type::polygon;
    if (name == "MultiPolygon") return Type::multi_polygon;
    return std::nullopt;
}

// The list level the type's positions stand at ("coordinates" itself is level 0).
std::size_t position_depth(TextShape::Type type) {
    using Type = TextShape::Type;
    switch (type) {
        case Type::point: return 0;
        case Type::multi_point:
        case Type::line_string: return 1;
        case Type::multi_line_string:
        case Type::polygon: return 2;
        case Type::multi_polygon: return 3;
    }
    return 0;
}

}  // namespace

std::optional<TextShape> read_text_shape(std::string_view text) {
    CoordinateReader reader(text.data(), text.data() + text.size());
    const char* const end = text.data() + text.size();
    reader.skip_space();
    if (reader.at() == end || *reader.at() != '{') return std::nullopt;
    reader.set_at(reader.at() + 1);
    std::optional<TextShape::Type> type;
    bool has_coordinates = false;
    for (;;) {
        reader.skip_space();
        std::string_view key;
        if (!reader.plain_string(key)) return std::nullopt;
        reader.skip_space();
        if (reader.at() == end || *reader.at() != ':') return std::nullopt;
        reader.set_at(reader.at() + 1);
        reader.skip_space();
        if (key == "type" && !type) {
            std::string_view name;
            if (!reader.plain_string(name)) return std::nullopt;
            type = simple_type(name);
            if (!type) return std::nullopt;
        } else if (key == "coordinates" && !has_coordinates) {
            if (!reader.coordinates()) return std::nullopt;
            has_coordinates = true;
        } else {
            return std::nullopt;  // another member, or one given twice
        }
        reader.skip_space();
        if (reader.at() == end) return std::nullopt;
        const char c = *reader.at();
        reader.set_at(reader.at() + 1);
        if (c == ',') continue;
        if (c != '}') return std::nullopt;
        break;
    }
    reader.skip_space();
    if (reader.at() != end || !type || !has_coordinates) return std::nullopt;

    const std::size_t depth = position_depth(*type);
    if (!reader.fits(depth)) return std::nullopt;
    TextShape shape;
    shape.type = *type;
    shape.positions = std::move(reader.positions());
    if (*type == TextShape::Type::point && shape.positions.size() != 1) return std::nullopt;
    if (depth >= 2) {
        shape.ring_ends = std::move(reader.position_ends(depth - 1));
        if (*type == TextShape::Type::multi_polygon)
            shape.polygon_ends = std::move(reader.list_ends(1));
        else if (*type == TextShape::Type::polygon)
            shape.polygon_ends = {shape.ring_ends.size()};
    }
    return shape;
}

std::optional<Position> shape_centre(const TextShape& shape) {
    using Type = TextShape::Type;
    if (shape.type == Type::polygon || shape.type == Type::multi_polygon) {
        CentroidSum sum;
        std::size_t ring = 0;
        for (std::size_t polygon_end : shape.polygon_ends) {
            // The polygon's first ring is its outer boundary; a polygon without rings adds nothing.
            if (ring < polygon_end) {
                const std::size_t begin = ring == 0 ? 0 : shape.ring_ends[ring - 1];
                sum.add_outer_ring(std::span<const Position>(shape.positions).subspan(begin, shape.ring_ends[ring] - begin));
            }
            ring = polygon_end;
        }
        if (auto centre = sum.centre()) return centre;
    }
    return mean_position(shape.positions);
}

}  // namespace vuo
