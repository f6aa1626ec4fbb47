/*
 * Works out the status and headers for sending a stored file, and which of its bytes follow them.
 * file_answer_head drives the rest: it has the Range header parsed against the file size, then
 * picks the content type and disposition from the stored type and name. The functions share no
 * state and work from the name, type and size alone, without opening the file.
 */
#include "surfaces/http/download.h"

#include "kernel/text.h"

namespace vuo {

// Takes decimal digits with one optional leading plus. Empty text, any other character and
// overflow all give none, so a caller can tell them from a real zero.
static std::optional<std::uint64_t> read_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With v at
        // 1844674407370955161, a digit 5 just reaches UINT64_MAX and passes, while a 6 is refused.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// A header that is absent, uses another unit or lists several ranges is ignored and the whole file
// goes out; a single byte range that is malformed or lies outside the file is refused.
RangeOutcome parse_range(const std::optional<std::string>& value, std::uint64_t size) {
    using K = RangeOutcome::Kind;
    RangeOutcome whole{K::whole, 0, 0};
    RangeOutcome refuse{K::unsatisfiable, 0, 0};
    if (!value) return whole;
    std::string_view v = trim_white(*value);
    if (v.size() < 6 || !v.starts_with("bytes=")) return whole;
    std::string_view spec = v.substr(6);
    if (spec.find(',') != std::string_view::npos) return whole;
    // Must come before any size - 1 below, which would wrap for an empty file.
    if (size == 0) return whole;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return refuse;
    std::string_view first = trim_white(spec.substr(0, dash));
    std::string_view last = trim_white(spec.substr(dash + 1));
    if (!first.empty()) {
        auto start = read_u64(first);
        if (!start) return refuse;
        std::uint64_t end = size - 1;
        if (!last.empty()) {
            auto e = read_u64(last);
            if (!e || *start > *e) return refuse;
            // An end past the file is clipped, a start past it is refused: for 1000 bytes,
            // "900-5000" gives 900 to 999 and "1000-" is unsatisfiable.
            end = std::min(*e, size - 1);
        }
        if (*start >= size) return refuse;
        return {K::partial, *start, end};
    }
    if (last.empty()) return refuse;
    auto n = read_u64(last);
    if (!n || *n == 0) return refuse;
    // A suffix range counts from the end: for 1000 bytes, "-200" gives 800 to 999. Asking for more
    // than the file holds gives all of it, where a plain subtraction would wrap.
    std::uint64_t start = *n <= size ? size - *n : 0;
    return {K::partial, start, size - 1};
}

// Types off this list, such as text/html, are sent as attachments.
bool is_inline_type(std::string_view t) {
    return t == "image/png" || t == "image/gif" || t == "image/jpeg" || t == "image/webp" || t == "text/plain" ||
           t == "application/pdf" || t.starts_with("video/") || t.starts_with("audio/");
}

std::string safe_file_name(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    while (pos < name.size()) {
        std::size_t before = pos;
        auto cp = next_code_point(name, pos);
        // A bad sequence counts as one replaced character and moves on by a single byte, so the
        // loop always ends.
        if (!cp) pos = before + 1;
        char32_t c = cp ? *cp : 0xFFFD;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '.' || c == '_' || c == '-';
        // One underscore stands for each replaced code point, not each byte: "é.txt" becomes
        // "_.txt". Quotes and backslashes are replaced too, so the name cannot end its quoted
        // string early.
        out.push_back(keep ? static_cast<char>(c) : '_');
    }
    return out;
}

std::string percent_encode(std::string_view bytes) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : bytes) {
        // Plain char may be signed; without the cast, bytes from 128 up could index hex with a
        // negative number.
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Sends the name twice: a plain ASCII form, and the exact bytes percent-encoded for clients that
// read filename*.
std::string content_disposition(std::string_view name, bool inline_flag) {
    return std::string(inline_flag ? "inline" : "attachment") + "; filename=\"" + safe_file_name(name) +
           "\"; filename*=UTF-8''" + percent_encode(name);
}

static bool header_safe(std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

FileHead file_answer_head(std::string_view name, std::string_view content_type, std::uint64_t size,
                          const std::optional<std::string>& range) {
    FileHead out;
    std::optional<std::string> usable = range;
    // An unusable Range value is treated as absent, giving 200 rather than 416.
    if (usable && !is_header_text(*usable)) usable.reset();
    RangeOutcome r = parse_range(usable, size);
    if (r.kind == RangeOutcome::Kind::unsatisfiable) {
        out.head.status = 416;
        out.head.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
        out.head.headers.emplace_back("content-length", "0");
        return out;
    }
    std::uint64_t start = 0, end = size == 0 ? 0 : size - 1;
    out.head.status = 200;
    if (r.kind == RangeOutcome::Kind::partial) {
        start = r.start;
        end = r.end;
        out.head.status = 206;
    }
    out.start = start;
    // Both ends are inclusive, hence the + 1: 200 to 299 is 100 bytes. An empty file has to be
    // told apart, or 0 to 0 would count as one byte.
    out.length = size == 0 ? 0 : end - start + 1;
    bool shown = is_inline_type(content_type);
    // The video/ and audio/ types match by prefix only, so the rest of the text is checked before
    // it enters a header.
    std::string type = shown && header_safe(content_type) ? std::string(content_type) : "application/octet-stream";
    auto& h = out.head.headers;
    h.emplace_back("content-type", type);
    h.emplace_back("content-length", std::to_string(out.length));
    h.emplace_back("accept-ranges", "bytes");
    h.emplace_back("content-disposition", content_disposition(name, shown));
    if (out.head.status == 206)
        h.emplace_back("content-range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
    // A browser that displays the file does so sandboxed, with scripts off.
    h.emplace_back("content-security-policy", "sandbox");
    h.emplace_back("cache-control", "private, no-store");
    return out;
}

}  // namespace vuo
