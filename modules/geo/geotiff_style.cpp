/*
 * Turns a caller's arguments into a complete tile style, carries that style to and from JSON, and
 * builds the colour table for a palette. A new style starts in style_from_args, which checks the
 * arguments, samples the chosen bands and lets stretch_ranges pick a value range for each.
 * write_tile_style and read_tile_style then store and restore the result. Both ways of reading
 * share the same palette and class parsers, so a palette name or class list follows the same rules
 * in each. No function keeps state between calls, and reading stops at the first error it returns.
 */
#include "modules/geo/geotiff_style.h"

#include <cmath>

#include "kernel/text.h"
#include "modules/geo/geotiff_sample.h"

namespace vuo {

namespace {

constexpr const char* kBadClass =
    "a class is not written correctly: each class needs a `value` (the number in the picture), a `name` and a "
    "`color` such as #2b83ba";
constexpr const char* kBadClasses =
    "`classes` must be a list of up to 255 classes: each class needs a `value` (the number in the picture), a "
    "`name` and a `color` such as #2b83ba";
constexpr const char* kBadStoredStyle = "the tile link holds a style that cannot be read";

// JSON has no NaN or infinity, so a missing or non-finite statistic is written as null.
Json style_number(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

// Returns -1 for a character that is not a hex digit, which parse_hex_colour tests for.
int style_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Step 4 of reading a style: absent or null is none, else a list of at most 255 classes.
Result<std::vector<StyleClass>> style_classes_member(const Json& obj) {
    if (!obj.is_object() || !obj.contains("classes") || obj["classes"].is_null()) return std::vector<StyleClass>{};
    const Json& c = obj["classes"];
    if (!c.is_array() || c.size() > 255) return invalid(kBadClasses);
    return read_style_classes(c);
}

}  // namespace

bool operator==(const StyleClass& a, const StyleClass& b) {
    return a.value == b.value && a.name == b.name && a.color == b.color;
}

bool operator==(const TileStyle& a, const TileStyle& b) {
    return a.bands == b.bands && a.ranges == b.ranges && a.palette == b.palette && a.classes == b.classes;
}

// Case and outer white space do not matter, and empty text means gray. An unknown name is an
// error, not a fallback.
Result<Palette> parse_palette(std::string_view text) {
    std::string t = ascii_lower(trim_white(text));
    if (t.empty() || t == "gray" || t == "grey" || t == "grayscale") return Palette::gray;
    if (t == "viridis") return Palette::viridis;
    return invalid("the palette must be \"gray\" or \"viridis\"");
}

const char* palette_name(Palette palette) { return palette == Palette::viridis ? "viridis" : "gray"; }

// Accepts just # and six digits, so a short form such as #fff gives nothing. For example, #2b83ba
// becomes 43, 131, 186.
std::optional<Rgb> parse_hex_colour(std::string_view text) {
    std::string_view t = trim_white(text);
    if (t.size() != 7 || t[0] != '#') return std::nullopt;
    Rgb out{};
    for (int i = 0; i < 3; ++i) {
        int hi = style_hex_digit(t[1 + 2 * i]), lo = style_hex_digit(t[2 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

// Digits come out in lower case, so #2B83BA read and written again becomes #2b83ba.
std::string hex_colour(const Rgb& c) {
    static const char* digits = "0123456789abcdef";
    std::string out = "#";
    for (std::uint8_t v : c) {
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

Result<StyleClass> read_style_class(const Json& item) {
    if (!item.is_object()) return invalid(kBadClass);
    const Json* value = item.contains("value") ? &item["value"] : nullptr;
    const Json* color = item.contains("color") ? &item["color"] : nullptr;
    // The JSON library keeps signed and unsigned integers apart, so both kinds are tested. A
    // number such as 3.0 is stored as floating point and is refused.
    bool whole = value && (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0));
    // The range is checked before the cast to 32 bits below; without it 4294967296 would wrap to
    // class 0.
    if (!whole || value->get<std::uint64_t>() > 0xFFFFFFFFull) return invalid(kBadClass);
    if (!color || !color->is_string()) return invalid(kBadClass);
    auto rgb = parse_hex_colour(color->get_ref<const std::string&>());
    if (!rgb) return invalid(kBadClass);
    StyleClass c;
    c.value = static_cast<std::uint32_t>(value->get<std::uint64_t>());
    c.color = *rgb;
    // A missing or non-text name is replaced by the value, so class 12 is called "12".
    if (item.contains("name") && item["name"].is_string()) c.name = item["name"].get<std::string>();
    else c.name = std::to_string(c.value);
    return c;
}

// One bad class fails the whole list. Order and duplicates are kept, and the limit of 255 is
// applied in style_classes_member, not here.
Result<std::vector<StyleClass>> read_style_classes(const Json& list) {
    std::vector<StyleClass> out;
    if (!list.is_array()) return invalid(kBadClasses);
    for (const auto& item : list) {
        auto c = read_style_class(item);
        if (!c) return c.error();
        out.push_back(std::move(*c));
    }
    return out;
}

// Gives one range per entry of stats, in the same order. A given stretch wins over everything else
// and is used for every band.
std::vector<std::pair<double, double>> stretch_ranges(const std::optional<std::pair<double, double>>& given,
                                                      const std::vector<BandStats>& stats, SampleType type,
                                                      std::size_t bands) {
    std::vector<std::pair<double, double>> out;
    for (const auto& s : stats) {
        if (given) {
            out.push_back(*given);
            continue;
        }
        // Three 8-bit bands keep the full range of their type, so the balance between the colours
        // stays as stored.
        if (bands == 3 && type == SampleType::u8) {
            out.push_back({0, 255});
            continue;
        }
        if (bands == 3 && type == SampleType::i8) {
            out.push_back({-128, 127});
            continue;
        }
        // A single band runs from its minimum to its maximum, while three bands use p2 and p98.
        std::optional<double> low = bands == 1 ? s.min : s.p2, high = bands == 1 ? s.max : s.p98;
        // Infinities in the sample would make the range unusable for painting and for the ticket's JSON.
        if (low && !std::isfinite(*low)) low = s.finite_min;
        if (high && !std::isfinite(*high)) high = s.finite_max;
        double lo = low.value_or(0), hi = high.value_or(1);
        // Equal ends would leave a range of no width: a band holding only 7 gets 7 to 8. A band
        // without statistics gets 0 to 1 from the defaults above.
        if (!(lo < hi)) hi = lo + 1;
        out.push_back({lo, hi});
    }
    return out;
}

// Band numbers are written counting from 1, so stored index 0 appears as band 1. The loop ends
// with the shorter list.
Json stats_to_json(const std::vector<std::uint32_t>& bands, const std::vector<BandStats>& stats) {
    Json out = Json::array();
    for (std::size_t i = 0; i < stats.size() && i < bands.size(); ++i) {
        const BandStats& s = stats[i];
        out.push_back({{"band", bands[i] + 1},
                       {"count", s.count},
                       {"max", style_number(s.max)},
                       {"mean", style_number(s.mean)},
                       {"min", style_number(s.min)},
                       {"p2", style_number(s.p2)},
                       {"p98", style_number(s.p98)}});
    }
    return out;
}

Json classes_to_json(const std::vector<StyleClass>& classes) {
    Json out = Json::array();
    for (const auto& c : classes) out.push_back({{"color", hex_colour(c.color)}, {"name", c.name}, {"value", c.value}});
    return out;
}

// Bands stay counted from 0 here, unlike in stats_to_json, and read_tile_style takes them back
// unshifted. Classes are left out when there are none, which the reader accepts as an empty list.
Json write_tile_style(const TileStyle& style) {
    Json out = Json::object();
    out["bands"] = style.bands;
    Json ranges = Json::array();
    for (const auto& [lo, hi] : style.ranges) ranges.push_back({lo, hi});
    out["ranges"] = ranges;
    out["palette"] = palette_name(style.palette);
    if (!style.classes.empty()) out["classes"] = classes_to_json(style.classes);
    return out;
}

Result<TileStyle> read_tile_style(const Json& stored) {
    if (!stored.is_object() || !stored.contains("bands") || !stored["bands"].is_array() || !stored.contains("ranges") ||
        !stored["ranges"].is_array())
        return invalid(kBadStoredStyle);
    TileStyle s;
    // An entry that is not a whole number within 32 bits is skipped here, and the count test at
    // the end judges what is left: [0, "x", 2] leaves two bands and is refused.
    for (const auto& b : stored["bands"]) {
        if (b.is_number_unsigned() && b.get<std::uint64_t>() <= 0xFFFFFFFFull)
            s.bands.push_back(static_cast<std::uint32_t>(b.get<std::uint64_t>()));
        else if (b.is_number_integer() && b.get<std::int64_t>() >= 0 && b.get<std::int64_t>() <= 0xFFFFFFFFll)
            s.bands.push_back(static_cast<std::uint32_t>(b.get<std::int64_t>()));
    }
    for (const auto& r : stored["ranges"])
        if (r.is_array() && r.size() >= 2 && r[0].is_number() && r[1].is_number())
            s.ranges.push_back({r[0].get<double>(), r[1].get<double>()});
    if (stored.contains("palette") && stored["palette"].is_string()) {
        auto p = parse_palette(stored["palette"].get_ref<const std::string&>());
        if (!p) return p.error();
        s.palette = *p;
    }
    auto classes = style_classes_member(stored);
    if (!classes) return classes.error();
    s.classes = std::move(*classes);
    // A style has one or three bands, exactly one range per band, and classes only with a single
    // band.
    if ((s.bands.size() != 1 && s.bands.size() != 3) || s.ranges.size() != s.bands.size() ||
        (!s.classes.empty() && s.bands.size() != 1))
        return invalid(kBadStoredStyle);
    return s;
}

// The arguments are checked before sample_grid is called, because the ranges depend on the bands
// and the stretch chosen here.
Result<StyleWithStats> style_from_args(const PicturePtr& picture, const Json& args) {
    const Json empty = Json::object();
    const Json& a = args.is_object() ? args : empty;
    // An explicit null counts as absent. The returned pointer refers into the arguments and is not
    // a copy.
    auto member = [&](const char* key) -> const Json* {
        if (!a.contains(key) || a[key].is_null()) return nullptr;
        return &a[key];
    };
    TileStyle style;
    if (const Json* b = member("bands")) {
        // A bare value is wrapped in a list, so 2 is read the same way as [2].
        Json list = b->is_array() ? *b : Json::array({*b});
        for (const auto& item : list) {
            auto band = band_ref_from_json(*picture, item);
            if (!band) return band.error();
            style.bands.push_back(*band);
        }
        if (style.bands.size() != 1 && style.bands.size() != 3)
            return invalid("choose one band, or three bands for red, green and blue");
    } else {
        // With no bands requested, a picture of one or two bands shows its first, and a larger one
        // shows its first three.
        style.bands = picture->bands < 3 ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{0, 1, 2};
    }
    std::optional<std::pair<double, double>> given;
    if (const Json* s = member("stretch")) {
        // The negated comparison also refuses equal ends, so [5, 5] is an error.
        if (!s->is_array() || s->size() != 2 || !(*s)[0].is_number() || !(*s)[1].is_number() ||
            !((*s)[0].get<double>() < (*s)[1].get<double>()))
            return invalid("the stretch must be two numbers, the lowest first: [min, max]");
        given = std::pair<double, double>{(*s)[0].get<double>(), (*s)[1].get<double>()};
    }
    if (a.contains("palette") && a["palette"].is_string()) {
        auto p = parse_palette(a["palette"].get_ref<const std::string&>());
        if (!p) return p.error();
        style.palette = *p;
    }
    auto classes = style_classes_member(a);
    if (!classes) return classes.error();
    style.classes = std::move(*classes);
    if (!style.classes.empty() && style.bands.size() > 1)
        return invalid("classes colour a single band: choose one band, such as [1]");
    auto sample = sample_grid(picture, style.bands);
    if (!sample) return sample.error();
    auto stats = band_stats_list(*sample);
    // One band with a counted value is enough; the picture is refused only when all chosen bands
    // are empty.
    bool any = false;
    for (const auto& s : stats) any = any || s.count > 0;
    if (!any) return invalid("This picture has no data to show: every sampled pixel is empty.");
    style.ranges = stretch_ranges(given, stats, picture->sample_type, style.bands.size());
    // Built before the return moves the style away, because it still needs the style's bands.
    Json stats_json = stats_to_json(style.bands, stats);
    return StyleWithStats{std::move(style), std::move(stats_json)};
}

// Gray maps each index to itself in all three channels. Viridis blends linearly between nine
// stops, which form eight equal segments.
RampTable ramp_table(Palette palette) {
    static const double stops[9][3] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},  {44, 113, 142}, {33, 144, 141},
                                       {39, 173, 129}, {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};
    RampTable t{};
    for (int v = 0; v < 256; ++v) {
        if (palette == Palette::gray) {
            t[v] = {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)};
            continue;
        }
        // Index 100 gives about 3.137, so it lies 0.137 of the way from stop 3 to stop 4 and
        // becomes 42, 117, 142.
        double d = v / 255.0 * 8;
        // Index 255 gives exactly 8. Holding the segment at 7 keeps the next stop inside the
        // table, and the full fraction of 1 lands on the last stop.
        int i = std::min(7, static_cast<int>(std::floor(d)));
        for (int c = 0; c < 3; ++c) {
            double x = std::round(stops[i][c] + (stops[i + 1][c] - stops[i][c]) * (d - i));
            t[v][c] = static_cast<std::uint8_t>(std::clamp(x, 0.0, 255.0));
        }
    }
    return t;
}

}  // namespace vuo
