#include "modules/geo/geotiff_geotags.h"

#include <charconv>
#include <cmath>

namespace vuo {

namespace {

// The shortest round-trip digits come from the scientific form; the positional text is built from them, since
// the fixed form of std::to_chars writes large values with every digit of their exact value.
template <class F>
std::string geotags_number_text(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string out;
    std::size_t at = 0;
    if (sci[0] == '-') {
        out = "-";
        at = 1;
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t i = at; i < e; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    int exp = std::stoi(sci.substr(e + 1));
    // digits d1 d2 ... dn mean d1.d2...dn × 10^exp
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    if (out == "-0") return "-0";
    return out;
}

}  // namespace

Georef copy_georef(const Picture& picture) {
    return window_georef(picture, PixelWindow{0, 0, picture.levels[0].width, picture.levels[0].height});
}

Georef window_georef(const Picture& picture, const PixelWindow& window) {
    Georef g;
    g.geo_keys = picture.geo_keys;
    g.transform = picture.transform;
    const auto& t = picture.transform;
    double col = window.column, row = window.row;
    g.transform[2] = t[0] * col + t[1] * row + t[2];
    g.transform[5] = t[3] * col + t[4] * row + t[5];
    g.width = window.width;
    g.height = window.height;
    return g;
}

std::vector<std::uint16_t> written_geo_keys(const std::vector<std::uint16_t>& keys) {
    if (keys.size() < 8) return keys;
    std::vector<std::uint16_t> out(keys.begin(), keys.begin() + 4);
    std::uint16_t kept = 0;
    for (std::size_t i = 4; i + 4 <= keys.size(); i += 4) {
        if (keys[i + 1] != 0) continue;
        std::uint16_t value = keys[i] == 1025 ? 1 : keys[i + 3];
        out.insert(out.end(), {keys[i], keys[i + 1], keys[i + 2], value});
        ++kept;
    }
    out[3] = kept;
    return out;
}

Status write_geo_tags(TiffWriter& writer, const Georef& georef) {
    const auto& t = georef.transform;
    double a = t[0], b = t[1], c = t[2], d = t[3], e = t[4], f = t[5];
    bool north_up = b == 0 && d == 0 && e < 0;
    if (north_up) {
        if (auto s = writer.set_double(33550, {a, -e, 0}); !s) return s;
        if (auto s = writer.set_double(33922, {0, 0, 0, c, f, 0}); !s) return s;
    } else {
        if (auto s = writer.set_double(34264, {a, b, 0, c, d, e, 0, f, 0, 0, 1, 0, 0, 0, 0, 1}); !s) return s;
    }
    auto keys = written_geo_keys(georef.geo_keys);
    if (keys.empty()) return {};
    return writer.set_short(34735, keys);
}

std::string nodata_text(double value) { return geotags_number_text(value); }
std::string nodata_text(float value) { return geotags_number_text(value); }

}  // namespace vuo
