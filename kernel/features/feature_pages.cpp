#include "kernel/features/feature_pages.h"

namespace vuo {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters a container's scan stops at; every other one is passed in a tight loop.
struct StopTable {
    bool stop[256] = {};
    constexpr StopTable() {
        for (unsigned char c : {'"', '{', '[', '}', ']', ' ', '\t', '\n', '\r'}) stop[c] = true;
    }
};
constexpr StopTable kContainerStops;

// Steps over the values of a text SQLite has read as JSON, checking only what finds their ends (the text's
// grammar is SQLite's to check); it never reads past the text and answers false where the text ends early.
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
    void space() {
        while (at_ != end_ && is_space(*at_)) ++at_;
    }

    // A string, quotes included.
    bool string() {
        if (!take('"')) return false;
        for (;;) {
            while (at_ != end_ && *at_ != '"' && *at_ != '\\') ++at_;
            if (at_ == end_) return false;
            if (*at_ == '"') {
                ++at_;
                return true;
            }
            // An escape: the character after the backslash is never the string's end.
            if (end_ - at_ < 2) return false;
            at_ += 2;
        }
    }

    // One value; `spaced` tells whether it holds spaces outside its strings.
    bool value(bool& spaced) {
        spaced = false;
        if (at_ == end_) return false;
        if (*at_ == '"') return string();
        if (*at_ == '{' || *at_ == '[') return container(spaced);
        // A number, true, false or null: up to what follows it.
        const char* start = at_;
        while (at_ != end_ && !is_space(*at_) && *at_ != ',' && *at_ != '}' && *at_ != ']' && *at_ != ':') ++at_;
        return at_ != start;
    }

private:
    const char* at_;
    const char* end_;

    // An object or a list with everything inside, by its brackets.
    bool container(bool& spaced) {
        std::size_t depth = 0;
        for (;;) {
            while (at_ != end_ && !kContainerStops.stop[static_cast<unsigned char>(*at_)]) ++at_;
            if (at_ == end_) return false;
            switch (*at_) {
                case '"':
                    if (!string()) return false;
                    continue;
                case '{':
                case '[': ++depth; break;
                case '}':
                case ']':
                    if (--depth == 0) {
                        ++at_;
                        return true;
                    }
                    break;
                case ' ':
                case '\t':
                case '\n':
                case '\r': spaced = true; break;
                default: break;
            }
            ++at_;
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

// A member's name and the colon after it, leaving the scanner at its value. The name is the text between
// the quotes, as written: SQLite compares member names without reading their escapes.
bool member_name(StoredScanner& scan, std::string_view& key) {
    scan.space();
    const char* key_start = scan.at();
    if (!scan.string()) return false;
    key = std::string_view(key_start + 1, std::size_t(scan.at() - key_start) - 2);
    scan.space();
    if (!scan.take(':')) return false;
    scan.space();
    return true;
}

}  // namespace

bool find_stored_members(std::string_view data, std::span<const std::string_view> names,
                         std::span<StoredMember> out) {
    if (out.size() != names.size()) return false;
    for (auto& o : out) o = StoredMember{};
    StoredScanner scan(data);
    scan.space();
    if (!scan.take('{')) return false;
    scan.space();
    if (!scan.take('}')) {
        for (;;) {
            std::string_view key;
            if (!member_name(scan, key)) return false;
            const char* value_start = scan.at();
            bool spaced = false;
            if (!scan.value(spaced)) return false;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (out[i].text || names[i] != key) continue;
                out[i].text = std::string_view(value_start, std::size_t(scan.at() - value_start));
                out[i].spaced = spaced;
            }
            scan.space();
            if (scan.take('}')) break;
            if (!scan.take(',')) return false;
        }
    }
    scan.space();
    return scan.at_end();
}

const char* stored_member_value(std::string_view data, std::string_view name) {
    StoredScanner scan(data);
    scan.space();
    if (!scan.take('{')) return nullptr;
    scan.space();
    if (scan.take('}')) return nullptr;
    for (;;) {
        std::string_view key;
        if (!member_name(scan, key)) return nullptr;
        if (key == name) return scan.at_end() ? nullptr : scan.at();
        bool spaced = false;
        if (!scan.value(spaced)) return nullptr;
        scan.space();
        if (scan.take('}')) return nullptr;
        if (!scan.take(',')) return nullptr;
    }
}

std::optional<std::string> stored_member_text(const StoredMember& member) {
    if (!member.text) return std::nullopt;
    return member.spaced ? without_spaces(*member.text) : std::string(*member.text);
}

}  // namespace vuo
