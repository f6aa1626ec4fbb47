// The column mapping's checks and messages, and import options merged from a request and a saved preset.
#include <gtest/gtest.h>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/testkit/testkit.h"
#include "modules/ingestion/mapping.h"

using namespace vuo;

namespace {

// Goes before the text of each refused row in the mapping table, so those rows hold only the part
// that differs from one refusal to the next.
const std::string kNotRight = "The mapping is not right: ";

// While the sources area does not declare it, the import preset kind with the fields the options read.
void mapping_test_presets(Registry& reg) {
    // A kind that is already registered is left as it is, so the fields below are added at most
    // once.
    if (reg.resource("mapping_presets")) return;
    add_resource(reg, resource_fields(resource_group(new_resource("mapping_presets", "import preset", "Import presets"),
                                                     "data"),
                                      {text_field("name"), text_field("format"), json_field("mapping"),
                                       text_field("delimiter"), int_field("skip_rows")}));
}

// Runs a table of JSON texts through parse_mapping. Refused rows are checked for kind and exact
// message; accepted rows are also written out and parsed again. The checks after the loop pin
// parsed values that the round trip alone cannot prove.
TEST(MappingTest, ParsesAndRefusesMappings) {
    struct Case {
        const char* name;
        const char* json;
        const char* error;  // null: accepted
    };
    // Some rows break two rules at once to fix which one is reported. In "keys before values" both
    // the number under "lat" and the key "zz" are wrong, and "zz" is named, so keys are checked
    // before values. "Lat" is refused because keys are matched with their case.
    const Case cases[] = {
        {"null", "null", nullptr},
        {"empty object", "{}", nullptr},
        {"not an object", "[1]",
         "it must be an object such as {\"lat\": \"latitude\", \"lon\": \"longitude\"}."},
        {"unknown key in another case", R"({"Lat":"y","zz":1})",
         "\"Lat\" is not something a mapping can say. Use: lat, lon, wkt, id, label, properties, types."},
        {"keys before values", R"({"lat":3,"zz":1})",
         "\"zz\" is not something a mapping can say. Use: lat, lon, wkt, id, label, properties, types."},
        {"blank column", R"({"lat":"  "})", "\"lat\" must be the name of a column."},
        {"number column", R"({"lat":3})", "\"lat\" must be the name of a column."},
        {"label list", R"({"label":["a"]})", "\"label\" must be the name of a column."},
        {"trimmed column", R"({"lat":" Y "})", nullptr},
        {"all properties", R"({"properties":"*"})", nullptr},
        {"star with blanks", R"({"properties":" * "})",
         "\"properties\" must be a list of column names, or \"*\" for all of them."},
        {"one name as text", R"({"properties":"name"})",
         "\"properties\" must be a list of column names, or \"*\" for all of them."},
        {"number in the list", R"({"properties":["a",2]})", "\"properties\" must be a list of column names."},
        {"empty list", R"({"properties":[]})", nullptr},
        {"untrimmed list", R"({"properties":[" a ",""]})", nullptr},
        {"types", R"({"types":{"n":"int","t":"time"}})", nullptr},
        {"capital type", R"({"types":{"n":"Int"}})", "the type of \"n\" must be int, float, bool, text or time."},
        {"number type", R"({"types":{"a":"int","n":5}})", "the type of \"n\" must be int, float, bool, text or time."},
        {"types as list", R"({"types":["int"]})", "\"types\" must list a type for each column."},
        {"everything", R"({"lat":"a","lon":"b","wkt":"w","id":"i","label":"l","properties":["x"],"types":{"x":"bool"}})",
         nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = parse_mapping(Json::parse(c.json));
        // A refused row ends here, because there is no parsed mapping to write out again.
        if (c.error) {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error().kind, ErrorKind::invalid) << c.name;
            EXPECT_EQ(parsed.error().message, kNotRight + c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
        // Writing the mapping to JSON and parsing that must give an equal mapping. A field that
        // mapping_to_json dropped or changed would show up as a difference here.
        auto again = parse_mapping(mapping_to_json(*parsed));
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(*again, *parsed) << c.name << ": " << mapping_to_json(*parsed).dump();
    }
    // The round trip would also pass if the blanks around " Y " were kept both times, so the
    // trimmed value is checked directly.
    auto trimmed = parse_mapping(Json::parse(R"({"lat":" Y "})"));
    EXPECT_EQ(trimmed->lat, "Y");
    EXPECT_EQ(parse_mapping(Json::parse(R"({"properties":"*"})"))->properties.kind, PropertiesChoice::Kind::all);
    // An empty list is a choice of its own: it keeps the kind "list" and is written as
    // "properties":[], while a null mapping is written as {} with no properties key.
    auto empty_list = parse_mapping(Json::parse(R"({"properties":[]})"));
    EXPECT_EQ(empty_list->properties.kind, PropertiesChoice::Kind::list);
    EXPECT_EQ(mapping_to_json(*empty_list).dump(), R"({"properties":[]})");
    EXPECT_EQ(mapping_to_json(*parse_mapping(Json())).dump(), "{}");
    auto types = parse_mapping(Json::parse(R"({"types":{"n":"int","t":"time"}})"));
    EXPECT_EQ(types->types.at("n"), ColumnType::int_);
    EXPECT_EQ(types->types.at("t"), ColumnType::time);
}

// parse_delimiter has three outcomes: a byte, an accepted empty result for empty text, and a
// refusal with one of two messages.
TEST(MappingTest, Separators) {
    struct Case {
        std::string text;
        std::optional<char> byte;
        const char* error;
    };
    const char* several = "The separator must be one character, such as a comma, a semicolon or \"tab\".";
    const char* unusable = "That character cannot be used as a separator. Try a comma, a semicolon, a tab or a bar.";
    // The NUL row builds its string by length, since a literal would end at the NUL and repeat the
    // empty row. "\xC3\xA9" is two bytes but one UTF-8 character, so it gets the second message,
    // while ";;", also two bytes, gets the first. The word "tab" is accepted only in lower case.
    const Case cases[] = {
        {"tab", '\t', nullptr},       {"\\t", '\t', nullptr},     {"\t", '\t', nullptr},
        {";", ';', nullptr},          {" ", ' ', nullptr},        {"|", '|', nullptr},
        {std::string(1, '\0'), '\0', nullptr},                    {"\x01", '\x01', nullptr},
        {"", std::nullopt, nullptr},  {";;", std::nullopt, several}, {"TAB", std::nullopt, several},
        {"\xC3\xA9", std::nullopt, unusable}, {"\"", std::nullopt, unusable}, {"\n", std::nullopt, unusable},
        {"\r", std::nullopt, unusable},
    };
    for (const auto& c : cases) {
        auto parsed = parse_delimiter(c.text);
        if (c.error) {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error().message, c.error) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text;
            // Both sides are optionals, so empty text must give no byte at all, which differs from
            // the NUL byte of the row above it.
            EXPECT_EQ(*parsed, c.byte) << c.text;
        }
    }
}

// Request options are laid over one saved preset, first field by field, then with odd skip counts,
// and last with presets that cannot be found.
TEST(MappingTest, OptionsOverAPreset) {
    TestKit kit = start_test_kit(mapping_test_presets);
    Context admin = kit_admin_context(kit);
    auto preset = create_doc(admin, "mapping_presets",
                             {{"name", "p"}, {"format", "csv"}, {"mapping", {{"lat", "a"}, {"lon", "b"}}},
                              {"delimiter", ";"}, {"skip_rows", 3}});
    ASSERT_TRUE(preset) << preset.error().message;
    const std::string id = preset->id;

    // The mappings merge key by key: "lat" stays "a" from the preset, "lon" changes from "b" to
    // "c", and "label" is added. The separator and skip count are not in the request, so the
    // preset's values stand.
    auto merged = read_import_options(admin, {{"preset", id}, {"mapping", {{"lon", "c"}, {"label", "d"}}}});
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(merged->mapping.lat, "a");
    EXPECT_EQ(merged->mapping.lon, "c");
    EXPECT_EQ(merged->mapping.label, "d");
    EXPECT_EQ(merged->delimiter, ';');
    EXPECT_EQ(merged->skip_rows, 3u);

    // A null in the request removes the preset's column for that key and leaves the others, so
    // "lat" is unset while "lon" is still "b".
    auto unset = read_import_options(admin, {{"preset", id}, {"mapping", {{"lat", nullptr}}}});
    ASSERT_TRUE(unset);
    EXPECT_FALSE(unset->mapping.lat);
    EXPECT_EQ(unset->mapping.lon, "b");

    // An empty separator counts as given and clears the preset's ";", unlike leaving the key out.
    auto no_delimiter = read_import_options(admin, {{"preset", id}, {"delimiter", ""}});
    ASSERT_TRUE(no_delimiter);
    EXPECT_FALSE(no_delimiter->delimiter);

    struct Skip {
        Json asked;
        bool with_preset;
        std::int64_t want;  // -1: refused
    };
    // Both ends of the range are tried: 1000 passes, 1001 and -1 are refused. A value that is not
    // a whole number, 2.5 or "4", is not refused but treated as absent, giving the preset's 3, or
    // 0 without a preset. A real 0 is a given value and beats the preset's 3.
    for (const auto& s : {Skip{1000, false, 1000}, Skip{1001, false, -1}, Skip{-1, false, -1}, Skip{2.5, true, 3},
                          Skip{2.5, false, 0}, Skip{"4", true, 3}, Skip{0, true, 0}}) {
        Json args = {{"skip_rows", s.asked}};
        if (s.with_preset) args["preset"] = id;
        auto read = read_import_options(admin, args);
        if (s.want < 0) {
            ASSERT_FALSE(read) << s.asked;
            EXPECT_EQ(read.error().message, "The number of rows to skip must be between 0 and 1000.");
        } else {
            ASSERT_TRUE(read) << s.asked;
            EXPECT_EQ(read->skip_rows, static_cast<std::uint32_t>(s.want)) << s.asked;
        }
    }

    // The preset is looked up before the mapping is read.
    auto missing = read_import_options(admin, {{"preset", "nope"}, {"mapping", 5}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    // Comparing with what get_doc says for the same id keeps this check free of the exact wording.
    auto looked_up = get_doc(admin, "mapping_presets", "nope");
    ASSERT_FALSE(looked_up);
    EXPECT_EQ(missing.error().message, looked_up.error().message);

    // The id exists, but in another organisation, and the answer has the same kind as for an id
    // that does not exist.
    Context stranger = kit_org_context(kit, "Elsewhere");
    auto other_org = read_import_options(stranger, {{"preset", id}});
    ASSERT_FALSE(other_org);
    EXPECT_EQ(other_org.error().kind, ErrorKind::not_found);

    auto bad_mapping = read_import_options(admin, {{"mapping", "lat"}});
    ASSERT_FALSE(bad_mapping);
    EXPECT_EQ(bad_mapping.error().message,
              kNotRight + "it must be an object such as {\"lat\": \"latitude\", \"lon\": \"longitude\"}.");
}

}  // namespace
