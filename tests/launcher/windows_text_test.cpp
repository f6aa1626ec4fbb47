// The Windows layer's texts, which are built the same way on every platform and so are checked here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/command_line.h"
#include "launcher/wide_text.h"

namespace vuo::launcher {
namespace {

// Quotes are added only for an empty argument or one holding a space, tab or quote. Backslashes
// are doubled only when a quote follows them, including the closing one: two before an inner quote
// become four, plus one to escape the quote, making five. Elsewhere they stay as they are.
TEST(LauncherCommandLine, EachArgumentComesBackWholeFromTheRuntimesSplitting) {
    struct Row {
        const char* arg;
        const char* quoted;
    };
    const std::vector<Row> rows = {
        {R"(C:\Users\Ada B\AppData\Local\Vuo Zurur)", R"("C:\Users\Ada B\AppData\Local\Vuo Zurur")"},
        {R"(C:\Temp\)", R"(C:\Temp\)"},
        {R"(C:\Temp dir\)", R"("C:\Temp dir\\")"},
        {R"(a"b)", R"("a\"b")"},
        {"", R"("")"},
        {"serve", "serve"},
        {"tab\there", "\"tab\there\""},
        {R"(a\\"b c)", R"("a\\\\\"b c")"},
        {R"(a\\b c)", R"("a\\b c")"},
    };
    for (const auto& row : rows) EXPECT_EQ(windows_argument(row.arg), row.quoted) << row.arg;
}

// The program path is quoted even though it has no space, while the arguments are quoted only on
// need.
TEST(LauncherCommandLine, TheServersWholeLine) {
    EXPECT_EQ(windows_command_line(R"(C:\x\vuo.exe)", {"--data", R"(C:\L\Vuo Zurur)", "serve", "--bind",
                                                       "127.0.0.1:8790"}),
              R"("C:\x\vuo.exe" --data "C:\L\Vuo Zurur" serve --bind 127.0.0.1:8790)");
}

// Each byte that is not part of a valid UTF-8 sequence becomes its own U+FFFD, so a cut sequence
// of two bytes gives two and an encoded surrogate gives three. Valid text beyond U+FFFF becomes a
// surrogate pair: U+1D11E gives D834 DD1E. Even empty text yields the terminating unit.
TEST(LauncherWideText, ConvertsToUtf16WithOneTerminatingUnit) {
    struct Row {
        const char* name;
        std::string text;
        std::u16string wide;
    };
    const std::vector<Row> rows = {
        {"empty", "", std::u16string(1, u'\0')},
        {"ascii", "Vuo Zurur", std::u16string(u"Vuo Zurur") + u'\0'},
        {"two and three bytes", "Z\xC3\xBCrich \xE2\x82\xAC", std::u16string(u"Z\u00FCrich \u20AC") + u'\0'},
        {"outside the basic plane", "\xF0\x9D\x84\x9E", std::u16string{0xD834, 0xDD1E, 0}},
        {"stray byte", "a\xFF" "b", std::u16string{u'a', 0xFFFD, u'b', 0}},
        {"cut sequence", "a\xE2\x82", std::u16string{u'a', 0xFFFD, 0xFFFD, 0}},
        {"overlong", "\xC0\x80", std::u16string{0xFFFD, 0xFFFD, 0}},
        {"encoded surrogate", "\xED\xA0\x80", std::u16string{0xFFFD, 0xFFFD, 0xFFFD, 0}},
        {"past the last code point", "\xF4\x90\x80\x80", std::u16string{0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0}},
    };
    for (const auto& row : rows) EXPECT_EQ(to_wide_nul(row.text), row.wide) << row.name;
}

}  // namespace
}  // namespace vuo::launcher
