/*
 * Turns WKT text into GeoJSON by recursive descent, in one forward pass. parse_wkt trims the text,
 * cuts off an SRID prefix and hands the rest to a reader made for that one call. The parsing steps
 * share a byte offset that only moves forward and return a bool: false means that the reason and
 * its place are already recorded, so callers just pass it upwards. read_all alone turns that
 * record into an error, and whatever a failed step left in its output is dropped.
 */
#include <cmath>
#include <string>

#include "kernel/numbers.h"
#include "kernel/text.h"
#include "kernel/wkt/wkt.h"

namespace vuo {

namespace {

// The outermost shape is level 0 and each GEOMETRYCOLLECTION adds one, so levels 0 to 5 are read:
// a POINT inside five collections passes, inside six it is refused. This bounds the recursion of
// read_shape.
constexpr int kMaxWktDepth = 6;

struct WktFailure {};

// Works on the bytes; every token but white space is ASCII, so code points are only decoded to skip white
// space and to number the character a message points at.
class WktReader {
public:
    explicit WktReader(std::string_view text) : text_(text) {}

    // Needs a fresh reader, since the offset is never reset. White space may follow the shape; a
    // second shape or a stray parenthesis fails.
    Result<Json> read_all() {
        Json shape;
        if (!read_shape(0, shape)) return failure();
        skip_white();
        if (pos_ < text_.size()) {
            fail("unexpected text after the shape");
            return failure();
        }
        return shape;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    // Set together with fail_at_ by fail_at and meaningful only after a step has returned false.
    std::string reason_;
    std::size_t fail_at_ = 0;

    Error failure() const {
        // Characters before the failure, malformed bytes counting one each.
        std::size_t count = 0, p = 0;
        while (p < fail_at_) {
            std::size_t before = p;
            // Going on from before + 1 guarantees progress when decoding fails, so the loop ends.
            // It also keeps p from passing a failure that lies inside a multi-byte character.
            if (!next_code_point(text_, p) || p > fail_at_) p = before + 1;
            ++count;
        }
        // count is the number of characters before the failure, hence the + 1: in "POINT(x" the x
        // is at byte 6 and is reported as character 7.
        return invalid("WKT: " + reason_ + " (at character " + std::to_string(count + 1) + ")");
    }

    // The result is always false, so a step can record its reason and leave in one return
    // statement.
    bool fail(std::string reason) { return fail_at(std::move(reason), pos_); }
    bool fail_at(std::string reason, std::size_t at) {
        reason_ = std::move(reason);
        fail_at_ = at;
        return false;
    }

    void skip_white() {
        while (pos_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c < 0x80) {
                if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
                    ++pos_;
                    continue;
                }
                return;
            }
            // Decodes on a copy of the offset, so a character that is not white space stays unread
            // for the caller to judge or report.
            std::size_t p = pos_;
            auto cp = next_code_point(text_, p);
            if (!cp || !is_white_space(*cp)) return;
            pos_ = p;
        }
    }

    // The '\0' given at the end of the text matches none of the characters callers look for, so
    // they need no separate end check.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    static bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

    // Consumes the run of ASCII letters and returns it in upper case, which makes keywords
    // case-insensitive. The result is empty, and nothing is consumed, when no letter comes next.
    std::string letters() {
        std::string word;
        while (pos_ < text_.size() && is_letter(text_[pos_])) {
            char c = text_[pos_++];
            word.push_back(c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c);
        }
        return word;
    }

    bool expect(char c) {
        skip_white();
        if (peek() == c && pos_ < text_.size()) {
            ++pos_;
            return true;
        }
        // White space is already skipped, so the message points at the character found instead of
        // c.
        return fail(std::string("expected \"") + c + "\"");
    }

    // Skips white space, then tells whether the next character is `c` and consumes it if so.
    bool take(char c) {
        skip_white();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    static bool number_char(char c) {
        return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
    }

    bool number(double& out) {
        skip_white();
        std::size_t start = pos_;
        while (pos_ < text_.size() && number_char(text_[pos_])) ++pos_;
        // The whole run must parse as one number, so the run is taken greedily first. When it is
        // refused the offset is already past it, and the message points there.
        auto value = parse_number_text(text_.substr(start, pos_ - start), false);
        if (!value || !std::isfinite(*value)) return fail("expected a number");
        out = *value;
        return true;
    }

    bool position(Json& out) {
        double x, y, extra;
        if (!number(x) || !number(y)) return false;
        // Further numbers, such as height and measure, must be valid but are dropped: "1 2 3 4"
        // gives [1, 2]. An e or E cannot start a number, so it ends the loop although number_char
        // accepts it.
        for (;;) {
            skip_white();
            char c = peek();
            if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) break;
            if (!number(extra)) return false;
        }
        skip_white();
        // Both limits are inclusive. x comes first and is the longitude, so "48 120" is refused
        // for its latitude.
        if (!(std::fabs(x) <= 180 && std::fabs(y) <= 90))
            return fail("longitude must be -180..180 and latitude -90..90, got " + wkt_number(x) + " " + wkt_number(y));
        out = Json::array({x, y});
        return true;
    }

    bool position_list(Json& out) {
        out = Json::array();
        if (!expect('(')) return false;
        // The body runs before the first comma test, so "()" fails for want of a number and a list
        // that is read has at least one position.
        do {
            Json p;
            if (!position(p)) return false;
            out.push_back(std::move(p));
        } while (take(','));
        return expect(')');
    }

    bool ring(Json& out) {
        if (!position_list(out)) return false;
        if (out.size() < 3) return fail("a polygon ring needs at least 3 positions");
        const Json& first = out.front();
        const Json& last = out.back();
        // Closes a ring left open: "(0 0, 1 0, 1 1)" gets a fourth position, 0 0. The ends are
        // compared as exact doubles, so nearly equal ends still get a closing position.
        if (first[0].get<double>() != last[0].get<double>() || first[1].get<double>() != last[1].get<double>())
            out.push_back(first);
        return true;
    }

    bool polygon_body(Json& out) {
        out = Json::array();
        if (!expect('(')) return false;
        do {
            Json r;
            if (!ring(r)) return false;
            out.push_back(std::move(r));
        } while (take(','));
        return expect(')');
    }

    // Accepts both spellings of a MULTIPOINT member, "(1 2)" and "1 2", even mixed in one list.
    bool point_item(Json& out) {
        if (take('(')) return position(out) && expect(')');
        return position(out);
    }

    // item reads one member into a fresh Json and must have recorded a failure before it returns
    // false, because list_of adds no reason of its own.
    template <class Item>
    bool list_of(Json& out, Item item) {
        out = Json::array();
        if (!expect('(')) return false;
        do {
            Json one;
            if (!item(one)) return false;
            out.push_back(std::move(one));
        } while (take(','));
        return expect(')');
    }

    bool read_shape(int depth, Json& out) {
        if (depth >= kMaxWktDepth) return fail("shapes are nested too deeply");
        skip_white();
        std::string keyword = letters();
        if (keyword.empty()) return fail("expected a shape such as POINT or POLYGON");
        // Removes a dimension tag joined to the keyword, as in POINTZ or POINTZM. ZM is tested
        // first, or POINTZM would lose only its M. No supported keyword ends in Z or M, so none is
        // cut short.
        if (keyword.size() >= 2 && keyword.compare(keyword.size() - 2, 2, "ZM") == 0)
            keyword.resize(keyword.size() - 2);
        else if (!keyword.empty() && (keyword.back() == 'Z' || keyword.back() == 'M'))
            keyword.pop_back();
        skip_white();
        char c = peek();
        // The tag may also stand apart, as in "POINT Z (1 2 3)". It is skipped unused, since
        // position drops extra numbers whether or not a tag announced them.
        if (c == 'Z' || c == 'M' || c == 'z' || c == 'm') letters();
        skip_white();
        c = peek();
        // Applies at any level, so one EMPTY member makes the whole collection fail.
        if (c == 'E' || c == 'e') return fail("an EMPTY shape has nothing to show");

        Json coordinates;
        const char* type = nullptr;
        if (keyword == "POINT") {
            type = "Point";
            if (!expect('(') || !position(coordinates) || !expect(')')) return false;
        } else if (keyword == "LINESTRING") {
            type = "LineString";
            if (!position_list(coordinates)) return false;
            if (coordinates.size() < 2) return fail("a line needs at least 2 positions");
        } else if (keyword == "POLYGON") {
            type = "Polygon";
            if (!polygon_body(coordinates)) return false;
        } else if (keyword == "MULTIPOINT") {
            type = "MultiPoint";
            if (!list_of(coordinates, [this](Json& j) { return point_item(j); })) return false;
        } else if (keyword == "MULTILINESTRING") {
            type = "MultiLineString";
            if (!list_of(coordinates, [this](Json& j) { return position_list(j); })) return false;
        } else if (keyword == "MULTIPOLYGON") {
            type = "MultiPolygon";
            if (!list_of(coordinates, [this](Json& j) { return polygon_body(j); })) return false;
        } else if (keyword == "GEOMETRYCOLLECTION") {
            Json members;
            if (!list_of(members, [this, depth](Json& j) { return read_shape(depth + 1, j); })) return false;
            // Returns here because a collection carries "geometries", while the other shapes share
            // the "coordinates" object built below.
            out = Json{{"type", "GeometryCollection"}, {"geometries", std::move(members)}};
            return true;
        } else {
            return fail("\"" + keyword + "\" is not a shape this app can read");
        }
        out = Json{{"type", type}, {"coordinates", std::move(coordinates)}};
        return true;
    }
};

// Reads five bytes without a length check; the caller must make sure they exist.
bool srid_letters(std::string_view t) {
    static const char kSrid[] = "srid=";
    for (std::size_t i = 0; i < 5; ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kSrid[i]) return false;
    }
    return true;
}

}  // namespace

Result<Json> parse_wkt(std::string_view text) {
    std::string_view rest = trim_white(text);
    // "Longer than five characters": five ASCII letters and one more code point at least.
    if (rest.size() > 5 && srid_letters(rest)) {
        // What stands before the first semicolon is dropped unread: "SRID=4326;POINT(1 2)" leaves
        // "POINT(1 2)", and character 1 is then the P.
        auto semicolon = rest.find(';');
        if (semicolon == std::string_view::npos) return invalid("WKT: the SRID prefix must end with a semicolon");
        rest.remove_prefix(semicolon + 1);
    }
    return WktReader(rest).read_all();
}

}  // namespace vuo
