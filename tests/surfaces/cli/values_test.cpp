/*
 * Checks how build_values turns command-line input into one JSON object. Three sources feed it: a
 * JSON file, a JSON body and a list of name=value items, laid over each other in that order so
 * that the items win. The declared fields decide whether an item's text becomes a number, a truth
 * value, a list or JSON, or stays text. Refusals are compared by their full message, so a change
 * of wording there must be made here too.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "kernel/testkit/testkit.h"
#include "surfaces/cli/values.h"

namespace vuo {
namespace {

// The last two entries are malformed: one has a number as its kind, the other a number as its
// name. They must not upset the lookup, and odd=5 below stays the text "5".
const Json fields = Json::parse(R"([
  {"name": "title", "kind": "text"}, {"name": "size", "kind": "int"}, {"name": "ratio", "kind": "float"},
  {"name": "on", "kind": "bool"}, {"name": "tags", "kind": "tags"}, {"name": "meta", "kind": "json"},
  {"name": "shape", "kind": "geo"}, {"name": "odd", "kind": 5}, {"name": 7, "kind": "int"}
])");

// Passes the items alone, with no body and no file, so a result holds nothing but what the items
// gave.
Result<Json> sets(std::vector<std::string> items) {
    return build_values(fields, std::nullopt, "--json", std::nullopt, items);
}

struct SetCase {
    const char* item;
    const char* name;
    Json expected;
};

// Blanks around a name are dropped, but text keeps its own: " title = Roads " gives title the
// value " Roads ". Numbers, truth values and tags are trimmed. The first equals sign splits, so
// a=b=c gives "b=c". With := the value is read as JSON whatever the declared kind, so size may
// become "five".
TEST(CliValuesTest, SetItemsAreTypedByTheDeclaredKind) {
    const std::vector<SetCase> cases = {
        {"a=b=c", "a", "b=c"},
        {" title = Roads ", "title", " Roads "},
        {"size = 5 ", "size", 5},
        {"size=007", "size", 7},
        {"size=-0", "size", 0},
        {"size=-9223372036854775808", "size", std::numeric_limits<std::int64_t>::min()},
        {"size=+12", "size", 12},
        {"ratio=1e3", "ratio", 1000.0},
        {"ratio= -.5 ", "ratio", -0.5},
        {"ratio=2.", "ratio", 2.0},
        {"on=TRUE", "on", true},
        {"on= false", "on", false},
        {"tags= a, b,,c ", "tags", Json::array({"a", "b", "c"})},
        {"tags=", "tags", Json::array()},
        {"title=", "title", ""},
        {"shape=", "shape", ""},
        {"shape=POINT (1 2)", "shape", "POINT (1 2)"},
        {"shape={\"type\":\"Point\",\"coordinates\":[1,2]}", "shape", Json::parse(R"({"type":"Point","coordinates":[1,2]})")},
        {"meta=[1, {\"a\": null}]", "meta", Json::parse(R"([1, {"a": null}])")},
        {"x:=[1,2]", "x", Json::array({1, 2})},
        {" size :=\"five\"", "size", "five"},
        {"unknown=5", "unknown", "5"},
        {"odd=5", "odd", "5"},
        {"title=@", "", nullptr},
    };
    for (const auto& c : cases) {
        if (std::string(c.name).empty()) continue;
        auto r = sets({c.item});
        ASSERT_TRUE(r) << c.item << ": " << r.error().message;
        EXPECT_EQ((*r)[c.name], c.expected) << c.item;
        EXPECT_EQ(r->size(), 1u) << c.item;
    }
}

// Numbers out of range are refused, not clamped: 99999999999999999999 does not fit 64 bits and
// 1e400 does not fit a double. An empty value is fine for text and tags, but not for int, float or
// json.
TEST(CliValuesTest, RefusedItemsNameWhatIsWrong) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"title", "\"title\" is not a value. Write it as name=value."},
        {"=5", "\"=5\" has no field name before the equals sign."},
        {":=5", "\":=5\" has no field name before the equals sign."},
        {"  =5", "\"  =5\" has no field name before the equals sign."},
        {"x:=abc", "the JSON given for x is not valid"},
        {"size=5.0", "size must be a whole number, for example 5"},
        {"size=1 000", "size must be a whole number, for example 5"},
        {"size=99999999999999999999", "size must be a whole number, for example 5"},
        {"size=+", "size must be a whole number, for example 5"},
        {"size=", "size must be a whole number, for example 5"},
        {"ratio=inf", "ratio must be a number, for example 2.5"},
        {"ratio=NaN", "ratio must be a number, for example 2.5"},
        {"ratio=1e400", "ratio must be a number, for example 2.5"},
        {"ratio=0x1p3", "ratio must be a number, for example 2.5"},
        {"ratio=", "ratio must be a number, for example 2.5"},
        {"on=yes", "on must be true or false"},
        {"on=1", "on must be true or false"},
        {"meta={", "meta is not valid JSON. Check the quotes and brackets."},
        {"meta=", "meta is not valid JSON. Check the quotes and brackets."},
        {"note=@", "could not read the file \"\" for note. Check the path."},
        {"note=@/no/such/file", "could not read the file \"/no/such/file\" for note. Check the path."},
    };
    for (const auto& [item, message] : cases) {
        auto r = sets({item});
        ASSERT_FALSE(r) << item;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid) << item;
        EXPECT_EQ(r.error().message, message) << item;
    }
}

TEST(CliValuesTest, SourcesMixWithSetOverBodyOverFile) {
    auto dir = make_temp_folder("vuo-values-");
    auto file = dir / "v.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before build_values opens it.
    std::ofstream(file) << R"({"title": "file", "size": 1, "kept": true})";
    auto notes = dir / "notes.txt";
    std::ofstream(notes) << " 42 \nline two\n";

    // The file and the body both give title, and the body's wins. size goes from 1 to 2 and ends
    // at 3, because a later item replaces an earlier one; kept comes from the file alone. note is
    // not a declared field, so the contents of the file named after @ are taken as text, blanks
    // and line ends included.
    auto r = build_values(fields, std::string(R"({"title": "body", "size": 1})"), "--json", file,
                          {"size=2", "size=3", "note=@" + notes.string()});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, Json::parse(R"({"title": "body", "size": 3, "kept": true, "note": " 42 \nline two\n"})"));

    auto trimmed_for_int = sets({"size=@" + notes.string()});
    EXPECT_FALSE(trimmed_for_int);  // two lines are no whole number
    // Opening the stream again truncates the file, so only " 42 \n" is left, and trimming makes
    // that 42.
    std::ofstream(notes) << " 42 \n";
    auto int_from_file = sets({"size=@" + notes.string()});
    ASSERT_TRUE(int_from_file);
    EXPECT_EQ((*int_from_file)["size"], 42);

    EXPECT_EQ(*build_values(fields, std::string("{}"), "--json", std::nullopt, {}), Json::object());
    // Without declared fields there is no kind to go by, so 5 stays text.
    EXPECT_EQ(*build_values(Json::array(), std::nullopt, "--json", std::nullopt, {"size=5"}), Json({{"size", "5"}}));

    auto list_body = build_values(fields, std::string("[1]"), "--json", std::nullopt, {});
    EXPECT_EQ(list_body.error().message, "--json must be a JSON object, for example {\"name\": \"Roads\"}");
    // Text that does not parse gets the same message as a list does; the option name in it is the
    // third argument.
    auto args_body = build_values(fields, std::string("nope"), "--json-args", std::nullopt, {});
    EXPECT_EQ(args_body.error().message, "--json-args must be a JSON object, for example {\"name\": \"Roads\"}");

    std::ofstream(file) << "[1, 2]";
    auto list_file = build_values(fields, std::nullopt, "--json", file, {});
    EXPECT_EQ(list_file.error().message, "the file must be a JSON object, for example {\"name\": \"Roads\"}");
    // The file exists, but the byte 0xff cannot occur in UTF-8, and that is reported as a read
    // failure rather than as bad JSON.
    std::ofstream(file, std::ios::binary) << "{\"a\": \"\xff\"}";
    auto not_utf8 = build_values(fields, std::nullopt, "--json", file, {});
    EXPECT_EQ(not_utf8.error().message, "could not read the file \"" + file.string() + "\" for the values. Check the path.");
    auto missing = build_values(fields, std::nullopt, "--json", dir / "missing.json", {});
    EXPECT_EQ(missing.error().message,
              "could not read the file \"" + (dir / "missing.json").string() + "\" for the values. Check the path.");
    // A bad body is reported before any item is looked at.
    auto first_failure = build_values(fields, std::string("[]"), "--json", std::nullopt, {"size=x"});
    EXPECT_EQ(first_failure.error().message, "--json must be a JSON object, for example {\"name\": \"Roads\"}");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vuo
