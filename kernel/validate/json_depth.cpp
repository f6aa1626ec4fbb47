/*
 * Measures the nesting of JSON values and parses text under limits on depth, member names and
 * value count. The public readers all go through build_limited, which feeds parser events to a
 * LimitedBuilder; that counts each value, tracks open containers and hands the library's tree
 * builder only what may be built. At a container that lies too deep it either stops the parser or
 * skips the container and reads on. Afterwards build_limited turns the builder's fault and the
 * parser's verdict into a value or a single fault.
 */
#include "kernel/validate/json_depth.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vuo {

// Keeps its own stack of containers still to visit, each with its level, so deep values cost heap
// and not call stack. With limit 1, [[]] gives true: the outer list has level 1, the inner one
// level 2.
bool json_deeper_than(const Json& value, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> stack;
    if (value.is_structured()) stack.emplace_back(&value, 1);
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (depth > limit) return true;
        for (const auto& child : *v) {
            if (child.is_structured()) stack.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

namespace {

// The library's own tree builder behind a level count, an optional check of member names and a value count.
// The parser itself keeps its stack on the heap; only the tree built from it (and every later copy of it)
// would recurse.
class LimitedBuilder {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The false makes the tree builder report errors by returning false instead of throwing. Only
    // a reference to the limits is kept, so they must outlive the builder.
    LimitedBuilder(Json& root, const JsonReadLimits& limits, bool stop_when_deep)
        : dom_(root, false), limits_(limits), stop_when_deep_(stop_when_deep) {}

    JsonFault fault() const { return fault_; }
    std::size_t values() const { return values_; }

    // The order matters in all these handlers: the value is counted first, even inside a skipped
    // container, and the tree builder is reached only when nothing is being skipped.
    bool null() { return counted() && (skipped_ > 0 || dom_.null()); }
    bool boolean(bool v) { return counted() && (skipped_ > 0 || dom_.boolean(v)); }
    bool number_integer(number_integer_t v) { return counted() && (skipped_ > 0 || dom_.number_integer(v)); }
    bool number_unsigned(number_unsigned_t v) { return counted() && (skipped_ > 0 || dom_.number_unsigned(v)); }
    bool number_float(number_float_t v, const string_t& s) {
        return counted() && (skipped_ > 0 || dom_.number_float(v, s));
    }
    bool string(string_t& v) { return counted() && (skipped_ > 0 || dom_.string(v)); }
    bool binary(binary_t& v) { return counted() && (skipped_ > 0 || dom_.binary(v)); }
    // Names inside a skipped container are neither compared nor passed on. Names do not count as
    // values.
    bool key(string_t& v) {
        if (skipped_ > 0) return true;
        if (limits_.refuse_duplicate_members && !names_.empty() && !names_.back().insert(v).second) {
            fault_ = JsonFault::duplicate_member;
            return false;
        }
        return dom_.key(v);
    }

    // enter() must run before skipped_ is read, because it may start the skipping with this very
    // container.
    bool start_object(std::size_t n) { return counted() && enter() && (skipped_ > 0 || dom_.start_object(n)); }
    bool start_array(std::size_t n) { return counted() && enter() && (skipped_ > 0 || dom_.start_array(n)); }
    // The tree builder never saw a skipped container open, so it must not be told of its end.
    bool end_object() { return leave() || dom_.end_object(); }
    bool end_array() { return leave() || dom_.end_array(); }

    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
        return dom_.parse_error(at, token, ex);
    }

private:
    bool counted() {
        // Exactly max_values values pass; the one that breaks the limit is included in values().
        if (++values_ <= limits_.max_values) return true;
        fault_ = JsonFault::too_many_values;
        return false;
    }
    // False stops the parser; otherwise the container is built, or skipped when it lies too deep.
    bool enter() {
        // Only the nesting is counted here, so that leave() can tell which closing bracket ends
        // the skipped part.
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        // With depth 2 and the text [[[1]]], the third "[" finds depth_ at 2 and is refused or
        // skipped.
        if (depth_ >= limits_.depth) {
            fault_ = JsonFault::too_deep;
            if (stop_when_deep_) return false;
            skipped_ = 1;
            return true;
        }
        ++depth_;
        // Lists get an empty set too, so the top of the stack is always the innermost open container.
        if (limits_.refuse_duplicate_members) names_.emplace_back();
        return true;
    }
    // True when the container closed was a skipped one.
    bool leave() {
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        --depth_;
        if (limits_.refuse_duplicate_members) names_.pop_back();
        return false;
    }

    Dom dom_;
    const JsonReadLimits& limits_;
    bool stop_when_deep_;
    std::size_t depth_ = 0;
    // Open containers from the outermost skipped one inward; 0 while building. Skipped ones do not
    // raise depth_.
    std::size_t skipped_ = 0;
    std::size_t values_ = 0;
    // One set for each open container being built, and empty when duplicates are allowed.
    std::vector<std::unordered_set<std::string>> names_;
    JsonFault fault_ = JsonFault::none;
};

std::optional<Json> build_limited(std::string_view text, const JsonReadLimits& limits, bool stop_when_deep,
                                  JsonFault& fault, std::size_t* values_read) {
    fault = JsonFault::none;
    Json root;
    LimitedBuilder builder(root, limits, stop_when_deep);
    bool parsed = false;
    try {
        // The last argument asks for the whole text to be read, so anything but white space after
        // the value is an error.
        parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const Json::exception&) {
        parsed = false;
    }
    // Set on failure too, so a caller can see how far reading came.
    if (values_read) *values_read = builder.values();
    fault = builder.fault();
    if (!parsed) {
        // A fault noted by the builder is kept; only a failure it did not cause means that the
        // text is not JSON.
        if (fault == JsonFault::none) fault = JsonFault::not_json;
        return std::nullopt;
    }
    return root;
}

}  // namespace

// Skips instead of stopping, so too_deep can be true while no value comes back: a deep text that
// breaks off later. Callers must look at both.
std::optional<Json> parse_json_limited(std::string_view text, std::size_t limit, bool& too_deep) {
    JsonFault fault = JsonFault::none;
    JsonReadLimits limits;
    limits.depth = limit;
    auto value = build_limited(text, limits, false, fault, nullptr);
    too_deep = fault == JsonFault::too_deep;
    return value;
}

std::optional<Json> parse_json_limited(std::string_view text, const JsonReadLimits& limits, JsonFault& fault,
                                       std::size_t* values_read) {
    return build_limited(text, limits, true, fault, values_read);
}

std::optional<Json> read_json_text(std::string_view text, JsonFault& fault) {
    return build_limited(text, JsonReadLimits{}, true, fault, nullptr);
}

Result<Json> read_outside_json(std::string_view text, std::string_view not_json) {
    JsonFault fault = JsonFault::none;
    auto value = read_json_text(text, fault);
    // Tested before the missing value, because stopping at a deep container returns none as well
    // and would be reported as not_json.
    if (fault == JsonFault::too_deep) return invalid(std::string(kJsonTooDeep));
    if (!value) return invalid(std::string(not_json));
    return std::move(*value);
}

}  // namespace vuo
