/*
 * Scans a JSON object's text once, without building a tree, and picks out chosen top-level members
 * as views into that text. A cursor moves through a recursive-descent reader in which each step
 * checks the grammar and returns false at the first thing it does not accept, and that false ends
 * the whole scan. The scan goes on to the end of the text even after a wanted member is found,
 * since a later syntax error or repeated name must still turn the answer down. The last function
 * turns a found member into an SQL value, or into no answer when the caller has to ask SQLite.
 */
#include "kernel/db/json_member.h"

#include <cstdint>
#include <span>

#include "kernel/json_scan.h"

namespace vuo {

namespace {

// Strict RFC 8259 grammar: every text it accepts SQLite's JSON reader accepts too. Nesting deeper than
// this is left to SQLite.
constexpr int kMaxDepth = 64;

// One forward pass over `text`, which must outlive the reader and every view taken from it. After
// a false the cursor stays wherever the scan stopped, so the reader is not used further.
struct Reader {
    std::string_view text;
    std::size_t at = 0;
    // Comparing this count before and after a value tells whether white space lay between its
    // parts; spaces inside texts do not count, because string() never calls skip_space().
    std::size_t spaced = 0;  // how many runs of white space were passed over

    bool done() const { return at >= text.size(); }
    // The '\0' at the end matches none of the characters callers look for, so a text cut short
    // fails at the next check without a bounds test of its own.
    char peek() const { return done() ? '\0' : text[at]; }

    void skip_space() {
        const char* p = text.data() + at;
        json_scan::skip_space(p, text.data() + text.size());
        const auto next = static_cast<std::size_t>(p - text.data());
        if (next != at) ++spaced;
        at = next;
    }

    static bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // At the opening quote; leaves `at` past the closing one. `escaped` tells whether a backslash came.
    bool string(std::string_view& body, bool& escaped) {
        escaped = false;
        const std::size_t start = ++at;
        while (!done()) {
            // Most of a stored text is plain characters inside texts: passed over in a tight loop.
            while (at < text.size()) {
                // Unsigned, because where char is signed the bytes of non-ASCII characters would
                // be negative and pass for control characters below 0x20.
                const auto c = static_cast<unsigned char>(text[at]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++at;
            }
            if (done()) return false;
            const auto c = static_cast<unsigned char>(text[at]);
            if (c < 0x20) return false;
            if (c == '"') {
                body = text.substr(start, at - start);
                ++at;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                if (++at >= text.size()) return false;
                const char e = text[at];
                if (e == 'u') {
                    // `at` is on the 'u' and all four digits must exist. Adding 4 puts it on the
                    // last digit, and the shared step at the end of the loop passes that one.
                    if (at + 4 >= text.size()) return false;
                    for (int i = 1; i <= 4; ++i)
                        if (!is_hex(text[at + i])) return false;
                    at += 4;
                } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                           e != 't') {
                    return false;
                }
            }
            // Passes the escaped character itself, so the quote in \" does not end the text.
            ++at;
        }
        return false;
    }

    // `integral` is false when a fraction or an exponent came.
    bool number(std::string_view& body, bool& integral) {
        const char* start = text.data() + at;
        const char* p = start;
        if (!json_scan::number(p, text.data() + text.size(), integral)) return false;
        body = text.substr(at, static_cast<std::size_t>(p - start));
        at += body.size();
        return true;
    }

    bool word(std::string_view w) {
        if (text.substr(at, w.size()) != w) return false;
        at += w.size();
        return true;
    }

    bool value(int depth) {
        // Bounds the recursion, and so the stack. A top-level member's value is at depth 1, and
        // each list or object adds one for what it holds.
        if (depth > kMaxDepth) return false;
        std::string_view body;
        bool flag = false;
        switch (peek()) {
            case '{': return members(depth, nullptr, nullptr);
            case '[': {
                ++at;
                skip_space();
                if (peek() == ']') {
                    ++at;
                    return true;
                }
                for (;;) {
                    skip_space();
                    if (!value(depth + 1)) return false;
                    skip_space();
                    if (peek() == ']') {
                        ++at;
                        return true;
                    }
                    if (peek() != ',') return false;
                    ++at;
                }
            }
            case '"': return string(body, flag);
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number(body, flag);
        }
    }

    struct Wanted {
        std::span<const std::string_view> names;
        std::span<JsonMember> members;
        // Bit i belongs to names[i], which is why at most 64 names can be asked for.
        std::uint64_t seen = 0;  // a bit per name
        bool twice = false;
    };

    // An object at `at`; with a name, also finds that member.
    bool members(int depth, Wanted* wanted, bool* plain_names) {
        ++at;
        skip_space();
        if (peek() == '}') {
            ++at;
            return true;
        }
        for (;;) {
            skip_space();
            if (peek() != '"') return false;
            std::string_view key;
            bool escaped = false;
            if (!string(key, escaped)) return false;
            if (escaped && plain_names) *plain_names = false;
            skip_space();
            if (peek() != ':') return false;
            ++at;
            skip_space();
            // SIZE_MAX is past every index, so an escaped name falls through to the plain value()
            // check.
            std::size_t which = wanted && !escaped ? 0 : SIZE_MAX;
            if (wanted && !escaped)
                while (which < wanted->names.size() && wanted->names[which] != key) ++which;
            if (wanted && which < wanted->names.size()) {
                const std::uint64_t bit = std::uint64_t{1} << which;
                if (wanted->seen & bit) wanted->twice = true;
                wanted->seen |= bit;
                if (!member_value(depth, wanted->members[which])) return false;
            } else if (!value(depth + 1)) {
                return false;
            }
            skip_space();
            if (peek() == '}') {
                ++at;
                return true;
            }
            if (peek() != ',') return false;
            ++at;
        }
    }

    bool member_value(int depth, JsonMember& member) {
        using Type = JsonMember::Type;
        const std::size_t start = at;
        const std::size_t spaces = spaced;
        const char c = peek();
        bool ok = false;
        if (c == '"') {
            std::string_view body;
            bool escaped = false;
            ok = string(body, escaped);
            member.type = Type::text;
            member.plain = !escaped;
        } else if (c == '-' || json_scan::is_digit(c)) {
            std::string_view body;
            bool integral = false;
            ok = number(body, integral);
            member.type = integral ? Type::integer : Type::real;
        } else {
            ok = value(depth + 1);
            member.type = c == '{' ? Type::object : c == '[' ? Type::list : c == 'n' ? Type::null : Type::boolean;
            // `[1,2]` leaves the count as it was and stays plain; `[1, 2]` raises it by one and
            // does not.
            member.plain = spaced == spaces;
        }
        member.raw = text.substr(start, at - start);
        return ok;
    }
};

}  // namespace

bool find_top_level_members(std::string_view text, std::span<const std::string_view> names,
                            std::span<JsonMember> members) {
    if (names.size() != members.size() || names.size() > 64) return false;
    // Names not met in the text keep this reset state, type missing. After a false the members may
    // be partly filled and mean nothing.
    for (JsonMember& member : members) member = JsonMember{};
    Reader reader{text};
    reader.skip_space();
    if (reader.peek() != '{') return false;
    Reader::Wanted wanted{names, members};
    bool plain_names = true;
    if (!reader.members(0, &wanted, &plain_names)) return false;
    reader.skip_space();
    // Anything but white space after the closing brace, as in `{} x`, is refused.
    return reader.done() && plain_names && !wanted.twice;
}

std::optional<JsonMember> find_top_level_member(std::string_view text, std::string_view name) {
    JsonMember member;
    if (!find_top_level_members(text, {&name, 1}, {&member, 1})) return std::nullopt;
    return member;
}

std::optional<SqlValue> top_level_member(std::string_view text, std::string_view name) {
    using Type = JsonMember::Type;
    auto member = find_top_level_member(text, name);
    if (!member) return std::nullopt;
    switch (member->type) {
        case Type::missing:
        case Type::null: return SqlValue{std::monostate{}};
        case Type::boolean: return SqlValue{static_cast<std::int64_t>(member->raw == "true" ? 1 : 0)};
        case Type::text:
            if (!member->plain) return std::nullopt;
            // Drops the two quotes: a raw form of 4 characters, `"ab"`, gives the 2 characters
            // from index 1.
            return SqlValue{std::string(member->raw.substr(1, member->raw.size() - 2))};
        case Type::integer: {
            const bool negative = member->raw.front() == '-';
            // 18 digits always fit in 64 bits, so the sum below cannot overflow; longer ones are
            // left to SQLite. `-120` has 3 digits, builds 1, 12, 120 and is then negated.
            if (member->raw.size() - (negative ? 1 : 0) > 18) return std::nullopt;
            std::int64_t n = 0;
            for (char d : member->raw.substr(negative ? 1 : 0)) n = n * 10 + (d - '0');
            return SqlValue{negative ? -n : n};
        }
        default: return std::nullopt;
    }
}

}  // namespace vuo
