#include <gtest/gtest.h>

#include "kernel/text.h"

namespace vuo {
namespace {

std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

const char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

TEST(ValidateTextHelpersTest, TrimsEachWhiteSpaceCodePointAtBothEnds) {
    ASSERT_EQ(std::size(kWhiteSpace), 25u);
    for (char32_t cp : kWhiteSpace) {
        std::string s = utf8(cp) + "a" + utf8(cp) + "b" + utf8(cp);
        EXPECT_EQ(trim_white(s), "a" + utf8(cp) + "b") << std::hex << static_cast<unsigned>(cp);
        EXPECT_TRUE(is_white_space(cp));
    }
}

TEST(ValidateTextHelpersTest, KeepsZeroWidthSpaceAndByteOrderMark) {
    for (char32_t cp : {char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}}) {
        std::string s = utf8(cp) + "a" + utf8(cp);
        EXPECT_EQ(trim_white(s), s);
        EXPECT_FALSE(is_white_space(cp));
    }
}

// Long ASCII runs are passed over in words and a text ending in a plain character is not walked: a bad or
// wide sequence anywhere inside must still decide as before.
TEST(ValidateTextHelpersTest, LongAsciiRunsAroundOtherSequences) {
    const std::string run(21, 'x');
    struct Case {
        std::string text;
        bool valid;
        std::string trimmed;
    };
    const Case cases[] = {
        {run, true, run},
        {run + "\xC3\xA9" + run, true, run + "\xC3\xA9" + run},
        {run + "\xFF" + run, false, run + "\xFF" + run},
        {run + "\xE2\x82", false, run + "\xE2\x82"},
        {"  " + run + "\xC0\xAF" + "a", false, run + "\xC0\xAF" + "a"},
        {"\xFF " + run, false, "\xFF " + run},
        {" " + run + "\xFF ", false, run + "\xFF "},
        {"\u3000" + run + " \u2028", true, run},
        {run + "\xED\xA0\x80" + run, false, run + "\xED\xA0\x80" + run},
        {"\t\n ", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(trim_white(c.text), c.trimmed) << c.text;
    }
}

TEST(ValidateTextHelpersTest, CountsCodePoints) {
    EXPECT_EQ(code_point_length("n\xC3\xA9"), 2u);
    EXPECT_EQ(code_point_length(""), 0u);
    EXPECT_EQ(code_point_length("\xF0\x9F\x98\x80x"), 2u);
}

TEST(ValidateTextHelpersTest, LowerCasing) {
    // Full lower-casing: the dotted capital I keeps its dot as a combining mark, a final sigma becomes ς.
    EXPECT_EQ(unicode_lower("ÀÉÎ İ ΣΑΣ"), "àéî i̇ σας");
    EXPECT_EQ(unicode_lower("Straße ABC"), "straße abc");
    EXPECT_EQ(ascii_lower("ÉCOLE Abc"), "École abc");
    EXPECT_EQ(ascii_lower(""), "");
}

TEST(ValidateTextHelpersTest, LettersAndNumbersInTheUnicodeSense) {
    struct Case {
        char32_t cp;
        bool word;
    };
    for (const Case& c : {Case{U'a', true}, Case{U'Z', true}, Case{U'7', true}, Case{0xE9, true},      // é
                          Case{0x4E2D, true},                                                     // CJK letter
                          Case{0x0663, true},                                                     // Arabic-Indic 3 (Nd)
                          Case{0x2167, true},                                                     // Roman VIII (Nl)
                          Case{0x00BD, true},                                                     // ½ (No)
                          Case{0x0345, true},   // a combining mark that is Alphabetic
                          Case{0x0301, false},  // a combining acute that is not
                          Case{U'\'', false}, Case{U'-', false}, Case{U'_', false}, Case{U' ', false},
                          Case{0x00A0, false}, Case{0x20AC, false}, Case{0x1F600, false}})
        EXPECT_EQ(alphanumeric(c.cp), c.word) << std::hex << static_cast<unsigned>(c.cp);
}

TEST(ValidateTextHelpersTest, LooksLikeJson) {
    struct Case {
        const char* text;
        bool json;
    };
    for (const Case& c : {Case{"[1]", true}, Case{"{\"a\":1}", true}, Case{"{", true}, Case{"", false},
                          Case{" {}", false}, Case{"null", false}, Case{"\xC3\xA9{", false}})
        EXPECT_EQ(looks_like_json(c.text), c.json) << c.text;
}

TEST(ValidateTextHelpersTest, RepairsUtf8) {
    struct Case {
        std::string bytes, want;
        std::size_t open_tail;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    for (const Case& c : std::initializer_list<Case>{
             {"caf\xC3\xA9", "caf\xC3\xA9", 0},
             {"caf\xC3", "caf" + fffd, 1},                     // cut at the end
             {"\xE2\x82", fffd, 2},                           // one replacement for the cut part
             {"\xF0\x9F\x98", fffd, 3},
             {"a\xFF" "b", "a" + fffd + "b", 0},              // never a UTF-8 byte
             {"\xC0\xAF", fffd + fffd, 0},                    // overlong: each byte on its own
             {"\xED\xA0\x80x", fffd + fffd + fffd + "x", 0},  // a surrogate
             {"\xE2\x82x\xE2\x82\xAC", fffd + "x\xE2\x82\xAC", 0},
             {"", "", 0},
         }) {
        EXPECT_EQ(repair_utf8(c.bytes), c.want) << c.bytes;
        EXPECT_TRUE(valid_utf8(repair_utf8(c.bytes)));
        EXPECT_EQ(utf8_open_tail(c.bytes), c.open_tail) << c.bytes;
    }
}

}  // namespace
}  // namespace vuo
