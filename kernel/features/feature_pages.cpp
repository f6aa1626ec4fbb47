#include "kernel/features/feature_pages.h"

#include "kernel/json_scan.h"

namespace vuo {

namespace {

bool is_hex(char c) { return json_scan::is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Steps over JSON values by the grammar SQLite reads them with, building nothing.
class StoredScanner {
public:
    explicit StoredScanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    const char* at() const { return at_; }
    bool at_end() const { return at_ == end_; }
    bool take(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }
    bool next_is(char c) const { return at_ != end_ && *at_ == c; }
    // Spaces between the parts of a value, which `->` leaves out.
    void inner_space() {
        const char* start = at_;
        json_scan::skip_space(at_, end_);
        spaced_ = spaced_ || at_ != start;
    }
    void outer_space() { json_scan::skip_space(at_, end_); }

    // A string as written, quotes included; control characters and unknown escapes are refused.
    bool string() {
        if (!take('"')) return false;
        while (at_ != end_) {
            const auto c = static_cast<unsigned char>(*at_);
            if (c < 0x20) return false;
            ++at_;
            if (c == '"') return true;
            if (c != '\\') continue;
            if (at_ == end_) return false;
            const char e = *at_++;
            if (e == 'u') {
                for (int i = 0; i < 4; ++i)
                    if (at_ == end_ || !is_hex(*at_++)) return false;
            } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                       e != 't') {
                return false;
            }
        }
        return false;
    }

    bool value(std::size_t depth) {
        if (at_ == end_) return false;
        switch (*at_) {
            case '"': return string();
            case '{': return container(depth, '}', true);
            case '[': return container(depth, ']', false);
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: {
                bool whole = true;
                return json_scan::number(at_, end_, whole);
            }
        }
    }

    // Whether a space was stepped over inside a value since the last reset.
    bool spaced() const { return spaced_; }
    void reset_spaced() { spaced_ = false; }

private:
    const char* at_;
    const char* end_;
    bool spaced_ = false;

    bool word(std::string_view spelling) {
        if (std::size_t(end_ - at_) < spelling.size() || std::string_view(at_, spelling.size()) != spelling)
            return false;
        at_ += spelling.size();
        return true;
    }

    bool container(std::size_t depth, char close, bool named) {
        if (depth >= kMaxStoredDepth) return false;
        ++at_;
        inner_space();
        if (take(close)) return true;
        for (;;) {
            inner_space();
            if (named) {
                if (!string()) return false;
                inner_space();
                if (!take(':')) return false;
                inner_space();
            }
            if (!value(depth + 1)) return false;
            inner_space();
            if (take(close)) return true;
            if (!take(',')) return false;
        }
    }
};

// The value's text without the spaces outside its strings.
std::string without_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') in_string = true;
        out += c;
    }
    return out;
}

}  // namespace

bool find_stored_members(std::string_view data, std::span<const std::string_view> names,
                         std::span<StoredMember> out) {
    if (out.size() != names.size()) return false;
    for (auto& o : out) o = StoredMember{};
    StoredScanner scan(data);
    scan.outer_space();
    if (!scan.take('{')) return false;
    scan.outer_space();
    if (!scan.take('}')) {
        for (;;) {
            scan.outer_space();
            const char* key_start = scan.at();
            if (!scan.string()) return false;
            // Between the quotes, as written: SQLite compares member names without reading their escapes.
            const std::string_view key(key_start + 1, std::size_t(scan.at() - key_start) - 2);
            scan.outer_space();
            if (!scan.take(':')) return false;
            scan.outer_space();
            const char* value_start = scan.at();
            scan.reset_spaced();
            if (!scan.value(1)) return false;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (out[i].text || names[i] != key) continue;
                out[i].text = std::string_view(value_start, std::size_t(scan.at() - value_start));
                out[i].spaced = scan.spaced();
            }
            scan.outer_space();
            if (scan.take('}')) break;
            if (!scan.take(',')) return false;
        }
    }
    scan.outer_space();
    return scan.at_end();
}

std::optional<std::string> stored_member_text(const StoredMember& member) {
    if (!member.text) return std::nullopt;
    return member.spaced ? without_spaces(*member.text) : std::string(*member.text);
}

}  // namespace vuo
