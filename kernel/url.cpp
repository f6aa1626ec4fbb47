#include "kernel/url.h"

#include <unicode/uidna.h>

#include <array>
#include <vector>

#include "kernel/text.h"

namespace vuo {

namespace {

const char* const kNotAddress = "must be a web address";
const char* const kNotWeb = "must be an http or https address";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex; another character would give a meaningless number.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The percent-encode sets, byte by byte (every byte of a non-ASCII code point is above 0x7E).
enum class EncodeSet { fragment, special_query, path, userinfo };

bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    auto any = [b](const char* chars) {
        for (const char* p = chars; *p; ++p)
            if (static_cast<unsigned char>(*p) == b) return true;
        return false;
    };
    // The percent sign is in none of the sets, so an escape already written stays as it is: "%20"
    // in a path does not become "%2520".
    switch (set) {
        case EncodeSet::fragment: return any(" \"<>`");
        case EncodeSet::special_query: return any(" \"#<>'");
        case EncodeSet::path: return any(" \"#<>?^`{}");
        case EncodeSet::userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

// Appends to out without clearing it, which lets parse_url feed a path segment byte by byte. A
// non-ASCII character is escaped per byte: "é" becomes "%C3%A9".
void percent_encode(std::string& out, std::string_view in, EncodeSet set) {
    static const char* hex = "0123456789ABCDEF";
    for (char c : in) {
        auto b = static_cast<unsigned char>(c);
        if (in_set(b, set)) {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
}

// A single pass, so "%2541" becomes "%41" and is not decoded again. A percent sign without two hex
// digits after it stays. The result can be any bytes, so parse_host checks it for UTF-8.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

// ---- IPv4 ----

// A part of an IPv4 address: decimal, "0x" hexadecimal or leading-zero octal. Saturates far above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        // From 2^40 on, further digits are checked but not added. The last step taken gives at
        // most 2^44 - 1, so nothing wraps, and the number is still too big for the range checks in
        // parse_ipv4.
        if (value < (std::uint64_t{1} << 40)) value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    }
    return value;
}

// Gives at least one part, even for empty text, so callers may use back() directly. "a.b." gives
// "a", "b" and an empty part. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_digit(c);
        if (all_digits) return true;
    }
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t last = numbers.back();
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    // The index of the first piece after "::", or -1 while none was seen. The "::" itself counts
    // as one piece, and a second one is refused.
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < s.size() ? s[i] : '\0'; };
    bool eof = s.empty();
    if (at(p) == ':' && !eof) {
        if (at(p + 1) != ':' || p + 1 >= s.size()) return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < s.size()) {
        // Eight pieces are full; going on would write past the array.
        if (piece == 8) return std::nullopt;
        if (s[p] == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && p < s.size() && is_hex(s[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(s[p]));
            ++p;
            ++length;
        }
        if (p < s.size() && s[p] == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal are really the first decimal number of an IPv4
            // tail, so step back and read them again. The tail takes two pieces, so at most six
            // may come before it.
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (p < s.size()) {
                int v4 = -1;
                if (seen > 0) {
                    if (s[p] == '.' && seen < 4) ++p;
                    else return std::nullopt;
                }
                if (p >= s.size() || !is_digit(s[p])) return std::nullopt;
                while (p < s.size() && is_digit(s[p])) {
                    int n = s[p] - '0';
                    // A leading zero is refused, so "04" is read neither as 4 nor as octal.
                    if (v4 == -1) v4 = n;
                    else if (v4 == 0) return std::nullopt;
                    else v4 = v4 * 10 + n;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (p < s.size() && s[p] == ':') {
            ++p;
            if (p >= s.size()) return std::nullopt;
        } else if (p < s.size()) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // The pieces read after "::" move to the end, last one first, and zeros take their places.
        // For "::1", compress is 1 and piece is 2, so a single swap exchanges address[1] with
        // address[7].
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight pieces must be written out.
        return std::nullopt;
    }
    return address;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is written "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs, and starting from a length
        // of 1 leaves a lone zero written as "0".
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static const char* hex = "0123456789abcdef";
    std::string out = "[";
    bool skipping = false;
    for (int i = 0; i < 8; ++i) {
        if (skipping && a[i] == 0) continue;
        skipping = false;
        if (i == best) {
            // The piece before the run has already written one colon, so only a run at the start
            // needs both: 1:0:0:0:0:0:0:2 becomes [1::2].
            out += i == 0 ? "::" : ":";
            skipping = true;
            continue;
        }
        std::string piece;
        unsigned v = a[i];
        // The body runs once even for zero, which gives "0"; other pieces get no leading zeros.
        do {
            piece.insert(piece.begin(), hex[v & 0xF]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- domains ----

const UIDNA* uts46() {
    // Opened on the first call and kept for the life of the process. A failure is kept too, and
    // domain_to_ascii then refuses every name.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        // Non-transitional processing keeps "ß" as a letter of its own: the label "faß" becomes
        // "xn--fa-hia", not "fass".
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &status);
        return U_FAILURE(status) ? nullptr : p;
    }();
    return idna;
}

// ICU 72 still maps the capital sharp s to "ss" (Unicode 15); the current mapping, which browsers follow, is
// the small sharp s. Left alone, "ẞ.de" would name the host "ss.de", somebody else's domain.
std::string with_small_sharp_s(const std::string& domain) {
    static constexpr std::string_view capital = "\xE1\xBA\x9E", small = "\xC3\x9F";
    std::string out;
    out.reserve(domain.size());
    std::size_t from = 0;
    for (std::size_t at = domain.find(capital); at != std::string::npos; at = domain.find(capital, from)) {
        out.append(domain, from, at - from);
        out.append(small);
        from = at + capital.size();
    }
    out.append(domain, from, std::string::npos);
    return out;
}

std::optional<std::string> domain_to_ascii(const std::string& written) {
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    const std::string domain = with_small_sharp_s(written);
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs, so the second attempt has room for that
            // and a closing NUL.
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        // The standard turns CheckHyphens and VerifyDnsLength off.
        constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        // A bad name shows in info.errors while status still reports success, so both must be
        // checked.
        if ((info.errors & ~ignored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// ICU is not asked for its strict ASCII host rules above, so punctuation can come through it. This
// list stops the characters that would end or split a host inside an address.
bool forbidden_domain_byte(unsigned char b) {
    if (b <= 0x20 || b == 0x7F) return true;
    switch (b) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
        case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

std::optional<std::string> parse_host(std::string_view input) {
    if (!input.empty() && input[0] == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return std::nullopt;
        return ipv6_text(*a);
    }
    // Escapes are decoded first and forbidden bytes checked last, on ICU's output. "%2F" decodes
    // to "/" and is refused, and full-width digits are plain ASCII by the time ends_in_number
    // looks at them.
    std::string domain = percent_decode(input);
    if (!valid_utf8(domain)) return std::nullopt;
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (char c : *ascii)
        if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// percent_encode leaves "%" alone, so an escaped dot reaches these two tests as written and still
// counts as a dot.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
    auto l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// p moves forward through s, the cleaned copy of the text. A broken rule returns at once, so the
// caller gets a complete Url or an error, not a half-filled one.
Result<Url> parse_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces go, then every tab and line break.
    std::size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    std::string s;
    s.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') s.push_back(text[i]);
    if (!valid_utf8(s)) return invalid(kNotAddress);

    Url url;
    std::size_t p = 0;
    if (s.empty() || !is_alpha(s[0])) return invalid(kNotAddress);
    while (p < s.size() && (is_alpha(s[p]) || is_digit(s[p]) || s[p] == '+' || s[p] == '-' || s[p] == '.')) ++p;
    if (p >= s.size() || s[p] != ':') return invalid(kNotAddress);
    url.scheme = ascii_lower(std::string_view(s).substr(0, p));
    // Text such as "localhost:80" gets this far with the scheme "localhost" and fails here, while
    // "localhost" alone has no colon and failed above.
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "smtp" && url.scheme != "smtps")
        return invalid(kNotWeb);
    ++p;

    // A backslash counts as a slash. After the scheme's colon any number of either may follow,
    // even none, so "http:h" and "http:\\h" name the same host.
    auto ends_authority = [](char c) { return c == '/' || c == '\\' || c == '?' || c == '#'; };
    while (p < s.size() && (s[p] == '/' || s[p] == '\\')) ++p;
    std::size_t auth_end = p;
    while (auth_end < s.size() && !ends_authority(s[auth_end])) ++auth_end;
    std::string_view authority = std::string_view(s).substr(p, auth_end - p);
    p = auth_end;

    // The last "@" divides, so "a@b@h" has the user "a@b", stored as "a%40b". Within the user part
    // the first colon divides, and later ones belong to the password.
    auto at = authority.rfind('@');
    std::string_view hostport = authority;
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        if (hostport.empty()) return invalid(kNotAddress);
        auto colon = userinfo.find(':');
        percent_encode(url.username, userinfo.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::string_view::npos) {
            // Set for "u:@h" too, where a password is given but empty.
            url.password_given = true;
            percent_encode(url.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
        }
    }

    std::size_t host_end = 0;
    bool brackets = false;
    while (host_end < hostport.size()) {
        char c = hostport[host_end];
        // A colon inside brackets belongs to an IPv6 address, so in "[::1]:8080" the host ends
        // after the "]".
        if (c == ':' && !brackets) break;
        if (c == '[') brackets = true;
        if (c == ']') brackets = false;
        ++host_end;
    }
    std::string_view host_text = hostport.substr(0, host_end);
    if (host_text.empty()) return invalid(kNotAddress);
    auto host = parse_host(host_text);
    if (!host) return invalid(kNotAddress);
    url.host = std::move(*host);
    if (host_end < hostport.size()) {
        std::string_view digits = hostport.substr(host_end + 1);
        std::uint32_t port = 0;
        for (char c : digits) {
            if (!is_digit(c)) return invalid(kNotAddress);
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Testing after each digit keeps port from overflowing, however many digits follow.
            if (port > 65535) return invalid(kNotAddress);
        }
        if (!digits.empty() && default_port(url.scheme) != std::optional<std::uint16_t>(port))
            url.port = static_cast<std::uint16_t>(port);
    }

    // Path: the first "/" or "\" opens it; "." and ".." segments are resolved as they end.
    if (p < s.size() && (s[p] == '/' || s[p] == '\\')) ++p;
    std::vector<std::string> segments;
    std::string buffer;
    while (true) {
        char c = p < s.size() ? s[p] : '\0';
        bool end = p >= s.size();
        if (end || c == '/' || c == '\\' || c == '?' || c == '#') {
            bool slash = !end && (c == '/' || c == '\\');
            if (is_double_dot(buffer)) {
                // At the root ".." has nothing to remove, so a path cannot climb above it.
                if (!segments.empty()) segments.pop_back();
                // A dot segment that ends the path leaves an empty segment, which keeps the
                // closing slash: "/a/b/.." becomes "/a/".
                if (!slash) segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (!slash) segments.emplace_back();
            } else {
                segments.push_back(buffer);
            }
            buffer.clear();
            if (!slash) break;
            ++p;
            continue;
        }
        percent_encode(buffer, std::string_view(&s[p], 1), EncodeSet::path);
        ++p;
    }
    for (const auto& seg : segments) url.path += "/" + seg;

    if (p < s.size() && s[p] == '?') {
        auto hash = s.find('#', p + 1);
        std::size_t q_end = hash == std::string::npos ? s.size() : hash;
        // Set even when nothing follows the "?", so an empty query stays distinct from none and
        // url_text writes the "?" again.
        url.query.emplace();
        percent_encode(*url.query, std::string_view(s).substr(p + 1, q_end - p - 1), EncodeSet::special_query);
        p = q_end;
    }
    if (p < s.size() && s[p] == '#') {
        url.fragment.emplace();
        percent_encode(*url.fragment, std::string_view(s).substr(p + 1), EncodeSet::fragment);
    }
    return url;
}

// Nothing is escaped here, so the parts must already be in the form parse_url stores.
std::string url_text(const Url& url) {
    std::string out = url.scheme + "://";
    if (!url.username.empty() || !url.password.empty()) {
        out += url.username;
        if (!url.password.empty()) out += ":" + url.password;
        out += "@";
    }
    out += url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
    out += url.path;
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

// In the form encoding a space becomes "+", so a real plus has to be escaped: "a b+c" gives
// "a+b%2Bc".
std::string form_urlencode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query parameter's name as a lower-case text, percent escapes read.
std::string plain_lower_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '%' && i + 2 < name.size() && hex_digit(name[i + 1]) >= 0 && hex_digit(name[i + 2]) >= 0) {
            c = static_cast<char>(hex_digit(name[i + 1]) * 16 + hex_digit(name[i + 2]));
            i += 2;
        } else if (c == '+') {
            c = ' ';
        }
        // Lower-casing comes after decoding, so "%4Bey" also reads as "key".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

bool names_a_key(std::string_view name) {
    std::string n = plain_lower_name(name);
    return n == "key" || n == "apikey" || n == "api_key" || n == "api-key" || n == "access_token" || n == "token";
}

}  // namespace

std::string hide_url_keys(std::string_view text) {
    static const std::string mask = "********";
    // Text that parse_url refuses cannot be split into parameters reliably, so the whole of it is
    // masked.
    if (!parse_url(text).ok()) return mask;
    // The address is kept as written (a serialised one would escape the braces of a tile template).
    std::size_t q = text.find('?');
    if (q == std::string_view::npos) return std::string(text);
    std::size_t end = text.find('#', q);
    if (end == std::string_view::npos) end = text.size();
    std::string out(text.substr(0, q + 1));
    std::size_t pos = q + 1;
    // pos may equal end, which gives an empty last pair after a bare "?" or a closing "&". Once
    // amp is end, pos becomes end + 1 and the loop stops.
    while (pos <= end) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos || amp > end) amp = end;
        std::string_view pair = text.substr(pos, amp - pos);
        std::size_t eq = pair.find('=');
        // A value of exactly PASTE_YOUR_KEY stays readable, and a parameter without "=" is copied
        // unchanged.
        if (eq != std::string_view::npos && names_a_key(pair.substr(0, eq)) && pair.substr(eq + 1) != "PASTE_YOUR_KEY") {
            out.append(pair.substr(0, eq + 1));
            out.append(mask);
        } else {
            out.append(pair);
        }
        if (amp < end) out.push_back('&');
        pos = amp + 1;
    }
    out.append(text.substr(end));
    return out;
}

}  // namespace vuo
