#include <gtest/gtest.h>

#include "kernel/validate/validate.h"

namespace vuo {
namespace {

struct Accept {
    const char* name;
    Json given;
    Json stored;
};

struct Refuse {
    const char* name;
    Json given;
};

void expect_accepts(const Field& field, const std::vector<Accept>& cases) {
    for (const auto& c : cases) {
        auto r = validate_field_value(field, c.given);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        EXPECT_EQ(*r, c.stored) << c.name;
        // The same type too: 3 and 3.0 compare equal in nlohmann.
        EXPECT_EQ(r->is_number_float(), c.stored.is_number_float()) << c.name;
    }
}

void expect_refuses(const Field& field, const std::vector<Refuse>& cases, const std::string& message) {
    for (const auto& c : cases) {
        auto r = validate_field_value(field, c.given);
        ASSERT_FALSE(r.ok()) << c.name << " gave " << r->dump();
        EXPECT_EQ(r.error().kind, ErrorKind::invalid) << c.name;
        EXPECT_EQ(r.error().message, message) << c.name;
    }
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(ValidateFieldTest, Int) {
    Field f = int_field("n");
    expect_accepts(f, {{"number", 42, 42},
                       {"text", "42", 42},
                       {"plus and blanks", " +42 ", 42},
                       {"negative", -7, -7},
                       {"whole float", 3.0, 3},
                       {"largest text", "9223372036854775807", INT64_MAX},
                       {"largest number", Json(std::uint64_t{9223372036854775807ull}), INT64_MAX},
                       {"below 9e15", 8999999999999998.0, std::int64_t{8999999999999998}}});
    expect_refuses(f,
                   {{"fraction", 3.5},
                    {"fraction text", "3.5"},
                    {"letters", "abc"},
                    {"bool", true},
                    {"9e15", 9e15},
                    {"text past the range", "9223372036854775808"},
                    {"number past the range", Json(std::uint64_t{9223372036854775808ull})},
                    {"null-ish list", Json::array({1})},
                    {"empty", ""}},
                   "must be a whole number");
}

TEST(ValidateFieldTest, Float) {
    Field f = float_field("x");
    expect_accepts(f, {{"text", "2.5", 2.5},
                       {"blanks", " .5 ", 0.5},
                       {"trailing point", "1.", 1.0},
                       {"exponent", "+1e-3", 0.001},
                       {"underflow", "1e-400", 0.0},
                       {"integer stays", 7, 7},
                       {"float stays", 2.25, 2.25}});
    expect_refuses(f,
                   {{"nan", "nan"},
                    {"infinity word", "-Infinity"},
                    {"overflow", "1e999"},
                    {"point", "."},
                    {"bare exponent", "1e"},
                    {"hex", "0x10"},
                    {"bool", true},
                    {"letters", "abc"}},
                   "must be a number");
}

TEST(ValidateFieldTest, Bool) {
    Field f = bool_field("b");
    expect_accepts(f, {{"YES", " YES ", true},
                       {"on", "on", true},
                       {"1", "1", true},
                       {"Off", "Off", false},
                       {"0", "0", false},
                       {"false", false, false}});
    expect_refuses(f, {{"y", "y"}, {"number", 1}, {"maybe", "maybe"}}, "must be true or false");
}

TEST(ValidateFieldTest, Texts) {
    Field text = text_field("t");
    expect_accepts(text, {{"number", 12, "12"}, {"float", 3.0, "3.0"}, {"bool", false, "false"}, {"kept", " a ", " a "}});
    expect_refuses(text, {{"list", Json::array({1})}, {"object", Json::object()}}, "must be text");
    expect_accepts(text, {{"4096 é", repeat("é", 4096), repeat("é", 4096)}, {"blank optional", "  ", "  "}});
    expect_refuses(text, {{"4097 é", repeat("é", 4097)}}, "longer than 4096 characters");
    expect_refuses(required(text_field("t")), {{"blanks", " \u3000 "}, {"empty", ""}}, "must not be empty");
    expect_refuses(secret_field("pw"), {{"4097", std::string(4097, 'a')}}, "longer than 4096 characters");

    Field long_text = long_field("l");
    expect_accepts(long_text, {{"a million bytes", std::string(1000000, 'a'), std::string(1000000, 'a')}});
    expect_refuses(long_text, {{"one more", std::string(1000001, 'a')}}, "too long");
}

TEST(ValidateFieldTest, Enum) {
    expect_accepts(enum_field("s", {"open", "closed"}), {{"exact", "closed", "closed"}});
    expect_refuses(enum_field("s", {"open", "closed"}), {{"case", "Open"}, {"blank", " open"}},
                   "must be one of: open, closed");
    expect_accepts(enum_field("s", {"true", "false"}), {{"bool", true, "true"}});
}

TEST(ValidateFieldTest, Json) {
    Field f = json_field("cfg");
    expect_accepts(f, {{"list text", "[1,2]", Json::array({1, 2})},
                       {"object text", " {\"a\":1}", Json{{"a", 1}}},
                       {"broken", "[1,2", "[1,2"},
                       {"word", "word", "word"},
                       {"number", 5, 5},
                       {"object", Json{{"k", Json::array({true})}}, Json{{"k", Json::array({true})}}}});
    // Compact text of a string counts its quotes: 7,999,998 letters make 8,000,000 bytes.
    const Json at_limit = std::string(7999998, 'a');
    EXPECT_TRUE(validate_field_value(f, at_limit).ok());
    EXPECT_EQ(validate_field_value(f, Json(std::string(7999999, 'a'))).error().message, "JSON is too large");
    EXPECT_EQ(validate_field_value(f, Json::array({std::string(3999998, 'b'), std::string(3999998, 'c')})).error().message,
              "JSON is too large");
}

TEST(ValidateFieldTest, RefAndFile) {
    for (const Field& f : {ref_field("r", "notes"), file_field("f")}) {
        expect_accepts(f, {{"128 letters", std::string(128, 'a'), std::string(128, 'a')}, {"marks", "a-b_C9", "a-b_C9"}});
        expect_refuses(f, {{"blank", "a b"}, {"empty", ""}, {"129", std::string(129, 'a')}, {"é", "é"}}, "must be an id");
    }
}

TEST(ValidateFieldTest, Time) {
    Field f = time_field("at");
    expect_accepts(f, {{"date", " 2026-10-21 ", "2026-10-21T00:00:00.000Z"}});
    expect_refuses(f, {{"no seconds", "2026-10-21T09:30Z"}, {"number", 20261021}},
                   "must be a date like 2026-10-21 or a time like 2026-10-21T09:30:00Z");
    expect_refuses(f, {{"list", Json::array()}}, "must be text");
}

TEST(ValidateFieldTest, Tags) {
    Field f = tags_field("tags");
    expect_accepts(f, {{"text", "red, blue,,red", Json::array({"red", "blue"})},
                       {"loose values", Json::array({1, true}), Json::array({"1", "true"})},
                       {"blank text", " , ", Json::array()}});
    expect_refuses(f, {{"object", Json::object()}, {"number", 5}}, "must be a list of words");
    expect_refuses(f, {{"null item", Json::array({nullptr})}}, "must be text");
    expect_refuses(f, {{"long tag", std::string(129, 'x')}}, "a tag is longer than 128 characters");

    Json two_hundred = Json::array();
    for (int i = 0; i < 200; ++i) two_hundred.push_back("t" + std::to_string(i));
    Json with_repeats = two_hundred;
    with_repeats.push_back("t0");
    with_repeats.push_back(" t1 ");
    expect_accepts(f, {{"200 plus repeats", with_repeats, two_hundred}});
    Json too_many = two_hundred;
    too_many.push_back("t200");
    expect_refuses(f, {{"201", too_many}}, "more than 200 items");
}

TEST(ValidateFieldTest, Email) {
    Field f = email_field("email");
    std::string at_254 = std::string(248, 'a') + "@b.com";
    expect_accepts(f, {{"mixed case", " Ann.B@Example.COM ", "ann.b@example.com"}, {"254 bytes", at_254, at_254}});
    expect_refuses(f,
                   {{"no dot", "a@b"},
                    {"no local part", "@b.c"},
                    {"leading dot", "a@.b.c"},
                    {"trailing dot", "a@b.c."},
                    {"two at", "a@b@c.d"},
                    {"blank", "a b@c.d"},
                    {"no-break space", "a\u00A0b@c.d"},
                    {"ideographic space", "a@b\u3000c.d"},
                    {"255 bytes", "a" + at_254},
                    {"no at", "abc.d"}},
                   "must be an email address");
}

TEST(ValidateFieldTest, Url) {
    Field f = url_field("site");
    std::string path_2048 = "http://x.y/" + std::string(2048 - 11, 'a');
    expect_accepts(f, {{"bare host", "HTTP://EXAMPLE.COM", "http://example.com/"},
                       {"trimmed", " https://Example.com:443/a/./b/../c?x=1 y#f g ",
                        "https://example.com/a/c?x=1%20y#f%20g"},
                       {"2048 bytes", path_2048, path_2048}});
    expect_refuses(f, {{"host only", "example.com"}, {"no host", "http://"}, {"blank host", "http://exa mple.com"}},
                   "must be a web address");
    expect_refuses(f, {{"ftp", "ftp://x.y"}, {"mail", "mailto:a@b.c"}, {"smtp", "smtp://x.y"}},
                   "must be an http or https address");
    expect_refuses(f, {{"2049 bytes", path_2048 + "a"}, {"2049 bytes, not an address", std::string(2049, 'a')},
                       {"2049 bytes with the spaces around", " " + path_2048 + " "}},
                   "must be at most 2048 bytes long");
    // The capital sharp s is the small one (xn--zca), never "ss": ss.de is another party's domain.
    expect_accepts(f, {{"capital sharp s", "http://\u1E9E.de/", "http://xn--zca.de/"}});
}

}  // namespace
}  // namespace vuo
