// The direct reader of stored feature text against the general parser: for every text, the same value with
// the same number kinds, or the same refusal; and which texts the direct path takes itself.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kernel/features/stored_json.h"

namespace vuo {
namespace {

// Equal values of equal kinds all the way down (Json's == takes 1 and 1.0 as equal).
bool same_json(const Json& a, const Json& b) {
    // The type tells signed, unsigned and floating numbers apart, so a reader that gives 1 as
    // signed where the parser gives it as unsigned fails here, although == would let it pass.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        // The sizes must agree before the loop, which indexes b by a's length; on a const Json an
        // index past the end is undefined.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes the loop need only test ia against its end; ib cannot run out first.
        if (a.size() != b.size()) return false;
        // Members are paired by position, so a difference in key order counts as a difference, not
        // only a missing key.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
        return true;
    }
    // == takes 0.0 and -0.0 as equal; the sign bit is compared as well, so "-0.0" read as 0.0 is
    // caught.
    if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
    return a == b;
}

// The innermost list is empty: nested(2) gives "[[]]". The count must not be negative, since it
// becomes an unsigned length.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct StoredJsonCase {
    const char* name;
    std::string text;
    // False covers two outcomes: a valid text left to the general parser, such as
    // 18446744073709551616, and a text both readers must refuse, such as "[01]".
    bool direct;  // the direct path reads it without the general parser
};

TEST(StoredJsonTest, EveryTextReadsAsTheGeneralParserReadsIt) {
    // Literals such as "\x7f" "b" are split because a hex escape takes every hex digit after it,
    // and b is one. 18446744073709551615 is the largest unsigned 64-bit value, so one more turns
    // into a double. The 64 and 300 level cases stand on either side of the depth the direct path
    // accepts.
    const StoredJsonCase cases[] = {
        {"stored feature",
         R"({"fid":"a","geometry":{"coordinates":[[[10.5,50.25],[11,50],[10.5,50.25]]],"type":"Polygon"},)"
         R"("label":"increase","maxx":11,"maxy":50.25,"minx":10.5,"miny":50,"properties":{"area_km2":0.0123,)"
         R"("list":[1,-2,3.5,true,false,null,[],{}],"name":"Zürich 東京 🙂"},"sensitivity":0,"seq":12,"source":"s"})",
         true},
        {"unsigned and signed integers", "[0,-0,1,-1,18446744073709551615,-9223372036854775808]", true},
        {"integers past 64 bits become doubles", "[18446744073709551616,-9223372036854775809]", false},
        {"doubles", "[1.5,-0.0,0.1,4.35,1E+2,1e-2,2.5e3,1e308,2.2250738585072014e-308,123456789012345678901234567890.0]",
         true},
        {"smallest subnormal", "[5e-324]", true},
        {"a number past the largest double", "[1e309]", false},
        {"white space", " {\"a\" :\t[ 1 ,\r\n2 ] } \n", true},
        {"members out of order and repeated", R"({"b":1,"a":2,"b":3,"c":{"z":0,"y":1}})", true},
        {"escapes", R"({"a":"line\nbreak","b":"\u00e9\ud83d\ude42","c":"\"\\\/"})", false},
        {"delete character", "[\"a\x7f" "b\"]", true},
        {"control character", "[\"a\x01" "b\"]", false},
        {"broken sequence", "[\"\xC3\x28\"]", false},
        {"overlong slash", "[\"\xC0\xAF\"]", false},
        {"surrogate", "[\"\xED\xA0\x80\"]", false},
        {"past U+10FFFF", "[\"\xF4\x90\x80\x80\"]", false},
        {"cut sequence", "[\"\xE6\x9D\"]", false},
        {"byte order mark", "\xEF\xBB\xBF{}", false},
        {"sixty-four levels", nested(64), true},
        {"three hundred levels", nested(300), false},
        {"leading zero", "[01]", false},
        {"bare point", "[1.]", false},
        {"point first", "[.5]", false},
        {"plus sign", "[+1]", false},
        {"lone minus", "[-]", false},
        {"exponent without digits", "[1e]", false},
        {"trailing comma in a list", "[1,]", false},
        {"trailing comma in an object", R"({"a":1,})", false},
        {"missing colon", R"({"a" 1})", false},
        {"number as a member name", "{1:2}", false},
        {"unclosed text", "[\"abc", false},
        {"unclosed list", "[1,2", false},
        {"text after the value", "[1] x", false},
        {"word run on", "[truex]", false},
        {"cut word", "[nul]", false},
        {"empty", "", false},
        {"only space", "   ", false},
        {"bare values", "null", true},
        {"bare text", "\"x\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The false turns exceptions off: a malformed text comes back as a discarded value, which
        // the branch below takes as "must be refused".
        const Json general = Json::parse(c.text, nullptr, false);
        const auto read = parse_stored_json(c.text);
        if (general.is_discarded()) {
            EXPECT_FALSE(read.has_value());
        } else {
            // ASSERT rather than EXPECT, because the comparison below dereferences the result.
            ASSERT_TRUE(read.has_value());
            EXPECT_TRUE(same_json(*read, general)) << read->dump() << " beside " << general.dump();
        }
        // Checked for refused texts too, so the direct path cannot accept something the general
        // parser rejects.
        EXPECT_EQ(parse_plain_json(c.text).has_value(), c.direct);
    }
}

// Texts our writer gives for values of every kind read back the same way, whichever path reads them.
TEST(StoredJsonTest, WrittenValuesReadBackAsTheyWere) {
    // 1.0 must come back as a double, not as an integer. 9007199254740993.0 is 2^53 + 1, which a
    // double cannot hold, so the value is already rounded before it is written. The lowest signed
    // integer is spelled as a subtraction because 9223372036854775808 does not fit a signed 64-bit
    // literal.
    Json value = {{"n", {0.1, 1e-300, -1e300, 3.141592653589793, 1.0, -0.0, 9007199254740993.0}},
                  {"i", {std::int64_t(-5), std::uint64_t(18446744073709551615ull), std::int64_t(-9223372036854775807 - 1)}},
                  {"s", {"", "tab\there", "quote\"", "plain", "ünïcödé"}},
                  {"deep", {{"a", {{"b", {{"c", Json::array({Json::object()})}}}}}}}};
    const std::string text = value.dump();
    auto read = parse_stored_json(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(same_json(*read, value));
    // Writing the value again must give the same characters, which also pins member order and the
    // form of each number.
    EXPECT_EQ(read->dump(), text);
}

}  // namespace
}  // namespace vuo
