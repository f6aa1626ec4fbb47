#include "kernel/features/stored_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/json_scan.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// Deeper text goes to Json::parse; stored features nest a handful of levels.
constexpr std::size_t kPlainDepth = 64;
// A list read into the scratch space keeps its room for the next one, up to this many items.
constexpr std::size_t kKeptScratch = 4096;

// Accepts only text Json::parse accepts, and builds what it would build: non-negative integers as unsigned,
// negative ones as signed, others as doubles (from_chars and strtod both round correctly); the last of two
// equal member names wins. Anything else answers false and the caller parses the text the general way.
class PlainReader {
public:
    PlainReader(std::string_view text, std::vector<std::vector<Json>>& scratch)
        : at_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {}

    bool read(Json& out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        return at_ == end_;
    }

private:
    const char* at_;
    const char* end_;
    // One list of items per nesting level: a list's items are gathered there, then moved into a list of
    // exactly their number, instead of growing the list item by item.
    std::vector<std::vector<Json>>& scratch_;

    void skip_space() { json_scan::skip_space(at_, end_); }

    bool value(Json& out, std::size_t depth) {
        if (at_ == end_) return false;
        switch (*at_) {
            case '{': return object(out, depth + 1);
            case '[': return list(out, depth + 1);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't': return word("true", Json(true), out);
            case 'f': return word("false", Json(false), out);
            case 'n': return word("null", Json(nullptr), out);
            default: return number(out);
        }
    }

    bool word(std::string_view spelling, Json meaning, Json& out) {
        if (std::size_t(end_ - at_) < spelling.size() || std::string_view(at_, spelling.size()) != spelling)
            return false;
        at_ += spelling.size();
        out = std::move(meaning);
        return true;
    }

    bool string(std::string& out) {
        std::string_view text;
        if (!json_scan::plain_string(at_, end_, text)) return false;
        out.assign(text);
        return true;
    }

    bool number(Json& out) { return read_plain_number(at_, end_, out); }

    bool object(Json& out, std::size_t depth) {
        if (depth > kPlainDepth) return false;
        ++at_;
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        skip_space();
        if (at_ != end_ && *at_ == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            skip_space();
            if (at_ == end_ || *at_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (at_ == end_ || *at_ != ':') return false;
            ++at_;
            skip_space();
            Json item;
            if (!value(item, depth)) return false;
            // Our writer gives members in name order, so each one usually goes at the end.
            if (members.empty() || members.rbegin()->first < key)
                members.emplace_hint(members.end(), std::move(key), std::move(item));
            else
                members[std::move(key)] = std::move(item);
            skip_space();
            if (at_ == end_) return false;
            if (*at_ == ',') {
                ++at_;
                continue;
            }
            if (*at_ != '}') return false;
            ++at_;
            return true;
        }
    }

    bool list(Json& out, std::size_t depth) {
        if (depth > kPlainDepth) return false;
        ++at_;
        std::vector<Json>& items = scratch_[depth];
        items.clear();
        skip_space();
        if (at_ != end_ && *at_ == ']') {
            ++at_;
            out = Json::array();
            return true;
        }
        for (;;) {
            skip_space();
            items.emplace_back();
            if (!value(items.back(), depth)) return false;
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
        out = Json::array();
        auto& held = out.get_ref<Json::array_t&>();
        held.reserve(items.size());
        for (Json& item : items) held.push_back(std::move(item));
        items.clear();
        if (items.capacity() > kKeptScratch) std::vector<Json>().swap(items);
        return true;
    }
};

}  // namespace

bool read_plain_number(const char*& at, const char* end, Json& out) {
    const char* start = at;
    const bool negative = at != end && *at == '-';
    bool whole = true;
    if (!json_scan::number(at, end, whole)) return false;
    if (whole && negative) {
        std::int64_t v = 0;
        auto [stop, ec] = std::from_chars(start, at, v);
        if (ec != std::errc() || stop != at) return false;
        out = v;
        return true;
    }
    if (whole) {
        std::uint64_t v = 0;
        auto [stop, ec] = std::from_chars(start, at, v);
        if (ec != std::errc() || stop != at) return false;
        out = v;
        return true;
    }
    double v = 0;
    auto [stop, ec] = std::from_chars(start, at, v, std::chars_format::general);
    if (ec != std::errc() || stop != at || !std::isfinite(v)) return false;
    out = v;
    return true;
}

std::optional<Json> parse_plain_json(std::string_view text) {
    thread_local std::vector<std::vector<Json>> scratch(kPlainDepth + 2);
    Json out;
    PlainReader reader(text, scratch);
    if (!reader.read(out)) return std::nullopt;
    return out;
}

std::optional<Json> parse_stored_json(std::string_view text) {
    if (auto plain = parse_plain_json(text)) return plain;
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace vuo
