/*
 * Finds {{ path }} placeholders in texts, looks their paths up in a JSON context, and tests
 * conditions against such a context. Both uses meet in resolve_path: fill_placeholders copies a
 * tree and replaces its texts through next_placeholder and resolve_path, while match_conditions
 * resolves one path and hands the value to the comparison helpers. Scanning returns views into the
 * text and resolving returns pointers into the context, so text and context must outlive those
 * results.
 */
#include "modules/workflows/expr.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace vuo {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A decimal index: digits after at most one plus sign, below the machine word's limit.
std::optional<std::size_t> list_index(std::string_view segment) {
    // Only one sign is dropped, so "+7" gives 7 while "+" and "++7" give nothing.
    if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
    if (segment.empty()) return std::nullopt;
    std::size_t n = 0;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    for (char c : segment) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::size_t>(c - '0');
        // Tested before the multiplication, because an unsigned overflow would wrap silently and
        // could turn a huge index into a small valid one.
        if (n > (kMax - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

const Json& null_json() {
    static const Json kNull;
    return kNull;
}

void append_placeholder_text(std::string& out, const Json& value) {
    if (value.is_null()) return;
    if (value.is_string()) {
        out += value.get_ref<const std::string&>();
        return;
    }
    // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
    // character; the library's default handler would throw.
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text with its first placeholder already found.
Json filled_text(const std::string& text, PlaceholderMatch first, const Json& context) {
    // "{{ n }}" with n = 5 stays the number 5, while "n={{ n }}" goes on to the loop and gives the
    // text "n=5". One space outside the braces is enough to make it text.
    if (first.begin == 0 && first.end == text.size()) {
        const Json* found = resolve_path(context, first.path);
        return found ? *found : Json(nullptr);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (std::optional<PlaceholderMatch> match = first; match; match = next_placeholder(text, done)) {
        // Copies the literal part before the match. For "a{{x}}b" with x = 1 the match is [1, 6):
        // "a" is copied, then "1", and the tail from byte 6 completes "a1b".
        out.append(text, done, match->begin - done);
        if (const Json* found = resolve_path(context, match->path)) append_placeholder_text(out, *found);
        // The scan goes on in the source text, not in `out`, so braces inside an inserted value
        // are not expanded again.
        done = match->end;
    }
    out.append(text, done, std::string::npos);
    return Json(std::move(out));
}

// On a copy: copying the whole tree at once is cheaper than rebuilding it member by member, and most texts
// hold no placeholder.
void fill_in_place(Json& value, const Json& context) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (auto first = next_placeholder(text)) {
            // The match's path is a view into the very string that `value` holds, so the result is
            // completed before that string is overwritten.
            Json filled = filled_text(text, *first, context);
            value = std::move(filled);
        }
    } else if (value.is_array() || value.is_object()) {
        for (Json& item : value) fill_in_place(item, context);
    }
}

bool both_numbers(const Json& a, const Json& b) { return a.is_number() && b.is_number(); }

bool numbers_equal(const Json& a, const Json& b) { return a.get<double>() == b.get<double>(); }

// Integers compared as integers: two 64-bit values may differ although their doubles are equal.
bool integers_equal(const Json& a, const Json& b) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const std::int64_t signed_value = s.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to unsigned would equal
    // 18446744073709551615.
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

bool condition_equal(const Json& actual, const Json& expected) {
    // Looser than json_values_equal: 1 equals 1.0 here. This holds for the outermost pair only;
    // numbers inside lists and objects are still kept apart by form.
    if (both_numbers(actual, expected)) return numbers_equal(actual, expected);
    return json_values_equal(actual, expected);
}

}  // namespace

std::optional<PlaceholderMatch> next_placeholder(std::string_view text, std::size_t from) {
    // The whole pattern as one forward scan, so a text of any size costs one pass and no stack.
    const char* const data = text.data();
    const std::size_t size = text.size();
    while (from + 1 < size) {
        // The last byte is left out of the search, so data[open + 1] is always inside the text.
        const void* brace = std::memchr(data + from, '{', size - from - 1);
        if (!brace) return std::nullopt;
        const std::size_t open = static_cast<std::size_t>(static_cast<const char*>(brace) - data);
        if (data[open + 1] != '{') {
            from = open + 1;
            continue;
        }
        const std::size_t inner = open + 2;
        std::size_t stop = inner;
        while (stop < size && data[stop] != '{' && data[stop] != '}') ++stop;
        // Without another brace there is no closing pair anywhere further on.
        if (stop == size) return std::nullopt;
        if (data[stop] == '}' && stop + 1 < size && data[stop + 1] == '}') {
            std::size_t first = inner;
            std::size_t last = stop;
            while (first < last && ascii_space(data[first])) ++first;
            while (last > first && ascii_space(data[last - 1])) --last;
            return PlaceholderMatch{open, stop + 2, text.substr(first, last - first)};
        }
        // Moves on by one byte, not two, so that overlapping braces get a second look: in "{{{a}}"
        // the try at 0 stops at the third brace and the try at 1 matches, leaving the first brace
        // as text.
        from = open + 1;
    }
    return std::nullopt;
}

const Json* resolve_path(const Json& root, std::string_view path) {
    const Json* current = &root;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        // An empty path still has one segment, the empty name, so on an object it looks for a
        // member called "" and does not return the root.
        const std::string_view segment =
            path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (current->is_object()) {
            auto it = current->find(segment);
            if (it == current->end()) return nullptr;
            current = &*it;
        } else if (current->is_array()) {
            auto index = list_index(segment);
            if (!index || *index >= current->size()) return nullptr;
            current = &(*current)[*index];
        } else {
            return nullptr;
        }
        if (dot == std::string_view::npos) return current;
        start = dot + 1;
    }
}

std::string placeholder_text(const Json& value) {
    std::string out;
    append_placeholder_text(out, value);
    return out;
}

Json fill_placeholders(const Json& value, const Json& context) {
    Json out = value;
    fill_in_place(out, context);
    return out;
}

std::vector<std::string> placeholder_paths(std::string_view text) {
    std::vector<std::string> paths;
    for (auto match = next_placeholder(text); match; match = next_placeholder(text, match->end))
        paths.emplace_back(match->path);
    return paths;
}

Comparison compare_values(const Json& a, const Json& b) {
    if (a.is_string() && b.is_string()) {
        // char_traits compares as unsigned bytes, so UTF-8 orders by code point.
        const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
        return c < 0 ? Comparison::less : c > 0 ? Comparison::greater : Comparison::equal;
    }
    if (both_numbers(a, b)) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x < y ? Comparison::less : x > y ? Comparison::greater : Comparison::equal;
    }
    return Comparison::incomparable;
}

bool json_values_equal(const Json& a, const Json& b) {
    if (both_numbers(a, b)) {
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return numbers_equal(a, b);
        return integers_equal(a, b);
    }
    // Numbers have to be settled before this test: the library gives signed and unsigned integers
    // different types, so two equal integers could fail here.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_values_equal(a[i], b[i])) return false;
            return true;
        }
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            // Walks both objects in step, which relies on them iterating in the same order of
            // names.
            auto x = a.begin();
            auto y = b.begin();
            for (; x != a.end(); ++x, ++y)
                if (x.key() != y.key() || !json_values_equal(x.value(), y.value())) return false;
            return true;
        }
        default: return a == b;
    }
}

bool match_conditions(const Json& condition, const Json& context) {
    if (!condition.is_object()) return false;
    auto op_it = condition.find("op");
    if (op_it == condition.end() || !op_it->is_string()) return false;
    const std::string& op = op_it->get_ref<const std::string&>();

    std::string_view path;
    if (auto p = condition.find("path"); p != condition.end() && p->is_string()) path = p->get_ref<const std::string&>();
    auto value_it = condition.find("value");
    // A missing value counts as null, so "eq" without a value is true when the path is absent or
    // null.
    const Json& expected = value_it == condition.end() ? null_json() : *value_it;
    const Json* found = resolve_path(context, path);
    // A found null is treated like an absent path: "exists" is false for both, and "ne" against a
    // value other than null is true for both.
    const bool present = found && !found->is_null();
    const Json& actual = present ? *found : null_json();

    if (op == "exists") return present;
    if (op == "eq") return condition_equal(actual, expected);
    if (op == "ne") return !condition_equal(actual, expected);
    if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
        // An incomparable pair, such as the text "10" and the number 5, makes all four operators
        // false, so "lte" is not simply the opposite of "gt".
        const Comparison c = compare_values(actual, expected);
        if (op == "gt") return c == Comparison::greater;
        if (op == "gte") return c == Comparison::greater || c == Comparison::equal;
        if (op == "lt") return c == Comparison::less;
        return c == Comparison::less || c == Comparison::equal;
    }
    if (op == "contains") {
        // The expected value is searched for as placeholder_text writes it: 5 is found in "a5",
        // and null becomes the empty text, which every text contains.
        if (actual.is_string())
            return actual.get_ref<const std::string&>().find(placeholder_text(expected)) != std::string::npos;
        if (actual.is_array()) {
            for (const Json& item : actual)
                if (condition_equal(item, expected)) return true;
        }
        return false;
    }
    return false;
}

}  // namespace vuo
