/*
 * Matches a method and path against the route patterns and decodes path parameters and query
 * strings. The constructor cuts each pattern into segments once; match cuts the path the same way,
 * picks the best pattern, and only then checks the method and decodes the parameters. The outcome
 * is told by the kind of the RouteMatch, whose route pointer refers into this router, so the
 * router must outlive it.
 */
#include "surfaces/http/router.h"

#include <array>
#include <charconv>

#include "kernel/text.h"

namespace vuo {

// "/a/b" gives "a", "b"; "/a/" gives "a" and an empty segment, so a trailing slash makes a
// different path; "/" gives one empty segment. The views point into the argument, which has to
// stay alive.
static std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path[0] == '/') path.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(start));
            return out;
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {
    for (const auto& r : routes_) {
        std::vector<Segment> segs;
        for (auto part : split_path(r.pattern)) {
            Segment s;
            // "{number:u32}" becomes a parameter called "number" that must hold a number.
            // patterns_[i] always belongs to routes_[i], which match relies on.
            if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
                std::string_view inner = part.substr(1, part.size() - 2);
                s.param = true;
                if (inner.ends_with(":u32")) {
                    s.u32 = true;
                    inner.remove_suffix(4);
                }
                s.text = std::string(inner);
            } else {
                s.text = std::string(part);
            }
            segs.push_back(std::move(s));
        }
        patterns_.push_back(std::move(segs));
    }
}

static bool method_allowed(const Route& r, std::string_view method) {
    for (const auto& m : r.methods) {
        if (m == method || (method == "HEAD" && m == "GET")) return true;
    }
    return false;
}

static std::optional<std::uint32_t> read_u32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t v = 0;
    // Digits alone are not enough: "4294967296" is one above the largest value and from_chars
    // reports it as out of range. Leading zeros, as in "007", pass.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
    // The path is split before anything is decoded, so a "%2F" stays inside its segment and does
    // not start a new one.
    auto parts = split_path(path);
    // A fixed segment beats a parameter at the first place where two matching patterns differ.
    int best = -1;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        const auto& segs = patterns_[i];
        if (segs.size() != parts.size()) continue;
        bool ok = true;
        for (std::size_t k = 0; k < segs.size() && ok; ++k) {
            // A parameter needs at least one character, and fixed text is compared with the path
            // as sent, without decoding.
            if (segs[k].param) ok = !parts[k].empty();
            else ok = segs[k].text == parts[k];
        }
        if (!ok) continue;
        if (best < 0) {
            best = static_cast<int>(i);
            continue;
        }
        const auto& cur = patterns_[static_cast<std::size_t>(best)];
        // For "/a/b", the patterns "/a/{x}" and "/a/b" both match and differ at the second
        // segment, where the fixed one wins in either order. When fixed and parameter places are
        // all the same, the earlier route stays.
        for (std::size_t k = 0; k < segs.size(); ++k) {
            if (segs[k].param == cur[k].param) continue;
            if (!segs[k].param) best = static_cast<int>(i);
            break;
        }
    }
    RouteMatch m;
    if (best < 0) return m;
    const Route& route = routes_[static_cast<std::size_t>(best)];
    // Only the best pattern's methods are tried, with no return to another match. Methods that
    // share a path therefore belong in one Route.
    if (!method_allowed(route, method)) {
        m.kind = RouteMatch::Kind::wrong_method;
        m.route = &route;
        m.allow = allow_header(route.methods);
        return m;
    }
    const auto& segs = patterns_[static_cast<std::size_t>(best)];
    for (std::size_t k = 0; k < segs.size(); ++k) {
        if (!segs[k].param) continue;
        std::string value = percent_decode(parts[k]);
        if (!valid_utf8(value)) {
            m.kind = RouteMatch::Kind::bad_path;
            m.problem = "`" + std::string(parts[k]) + "` is not valid UTF-8 once decoded";
            return m;
        }
        // The number is only checked here; the parameter is stored as text, and the handler
        // converts it again.
        if (segs[k].u32 && !read_u32(value)) {
            m.kind = RouteMatch::Kind::bad_path;
            m.problem = "Cannot parse `" + value + "` to a `u32`";
            return m;
        }
        m.params[segs[k].text] = std::move(value);
    }
    m.kind = RouteMatch::Kind::route;
    m.route = &route;
    return m;
}

// The output follows the fixed order, not the route's: {"POST", "GET"} gives "GET, HEAD, POST". A
// method outside the six is left out.
std::string allow_header(const std::vector<std::string>& methods) {
    static const std::array<const char*, 6> order = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
    std::string out;
    for (const char* name : order) {
        bool has = false;
        for (const auto& m : methods) {
            if (m == name || (std::string_view(name) == "HEAD" && m == "GET")) has = true;
        }
        if (!has) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must lie within the text. A broken escape is kept as it stands: "%41"
        // becomes "A", but "%4" and "%zz" remain unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

static std::string form_decode(std::string_view text) {
    std::string spaced(text);
    for (char& c : spaced) {
        // Plus signs are replaced before the escapes are decoded, so "a+b%2Bc" becomes "a b+c";
        // the other order would lose the escaped plus.
        if (c == '+') c = ' ';
    }
    return percent_decode(spaced);
}

Result<QueryMap> decode_query(std::string_view query) {
    QueryMap out;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view pair = query.substr(start, amp - start);
        // After the last pair this is one past the end, which stops the loop; an empty query
        // passes through once and adds nothing.
        start = amp + 1;
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        // Only the first "=" splits, so "a=b=c" has the value "b=c", and a bare "a" is kept with
        // an empty value.
        std::string key = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (!valid_utf8(key) || !valid_utf8(value))
            return invalid("Failed to deserialize query string: invalid UTF-8");
        // A repeated key keeps its last value.
        out[std::move(key)] = std::move(value);
    }
    return out;
}

}  // namespace vuo
