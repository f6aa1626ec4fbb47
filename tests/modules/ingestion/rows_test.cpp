// Rows to features: the shape columns guessed or named, cells typed, refused rows counted and listed.
#include <gtest/gtest.h>

#include <algorithm>

#include "modules/ingestion/table.h"

using namespace vuo;

namespace {

// Both vectors are taken by value and moved into the table, so a case keeps its own copy for the
// checks that follow. Cells belong to columns by position: the first cell of a row goes with the
// first column.
ImportTable rows_table(std::vector<std::string> columns, std::vector<std::vector<Json>> rows) {
    return ImportTable{std::move(columns), std::move(rows)};
}

// The result is dereferenced without a check, so a case must give mapping text that parse_mapping
// accepts. The mistakes tested below, such as a latitude without a longitude, are therefore the
// ones table_to_features finds once it knows the columns.
ImportMapping rows_mapping(const char* json) { return *parse_mapping(Json::parse(json)); }

// The tables here have no rows, so the outcome rests on the column names and the mapping alone. A
// refusal therefore ends the whole call and is not counted against a row.
TEST(IngestRowsTest, ChoosesTheShapeColumns) {
    struct Case {
        const char* name;
        std::vector<std::string> columns;
        const char* mapping;
        const char* geometry;    // null: refused with `error`
        const char* properties;  // property names in order
        const char* error;
    };
    // A shape needs a full pair or a shape column: "lat" alone stays an ordinary property, while
    // "x" and "y" together are used up and leave no property. Where a shape column is chosen, lat
    // and lon remain properties if guessed, and their mapped names are not looked up, which is why
    // "nope" causes no refusal.
    const Case cases[] = {
        {"Lat and LONG", {"Lat", "LONG", "n"}, "{}", "lat_lon", "n", nullptr},
        {"y and x", {"x", "y"}, "{}", "lat_lon", "", nullptr},
        {"lat alone", {"lat", "n"}, "{}", "none", "lat,n", nullptr},
        {"geometry wins", {"geometry", "lat", "lon"}, "{}", "wkt", "lat,lon", nullptr},
        {"lat without lon", {"lat", "lon"}, R"({"lat":"lat"})", nullptr, nullptr,
         "Give both a latitude column and a longitude column, or a column of shapes (WKT)."},
        {"wkt over lat and lon", {"w", "a"}, R"({"wkt":"w","lat":"nope","lon":"nope"})", "wkt", "a", nullptr},
        {"missing property", {"name", "lat", "lon"}, R"({"properties":["depth"]})", nullptr, nullptr,
         "The column \"depth\" is not in the file. The columns are: name, lat, lon."},
        {"case-blind look-up", {"TEMP", "lat", "lon"}, R"({"properties":["temp"]})", "lat_lon", "TEMP", nullptr},
        {"all keeps the shape columns", {"id", "lat", "lon"}, R"({"properties":"*"})", "lat_lon", "id,lat,lon", nullptr},
        {"types must name columns", {"lat", "lon"}, R"({"types":{"z":"int"}})", nullptr, nullptr,
         "The column \"z\" is not in the file. The columns are: lat, lon."},
    };
    for (const auto& c : cases) {
        auto read = table_to_features(rows_table(c.columns, {}), rows_mapping(c.mapping), false, FileFormat::csv, ',');
        // A refusal is compared as a whole message. The loop must then move on, because such a
        // case has null properties, and building a string from null further down is not allowed.
        if (!c.geometry) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(read) << c.name << ": " << read.error().message;
        EXPECT_EQ(read->geometry, c.geometry) << c.name;
        std::string names;
        // The keys of the types object are the property names. The comma goes in only once
        // something has been written, so one name gives "n" and two give "lat,n".
        for (const auto& [k, v] : read->types.items()) names += (names.empty() ? "" : ",") + k;
        EXPECT_EQ(names, [&] {
            // types_object sorts; compare against the sorted expectation.
            std::string want = c.properties;
            std::vector<std::string> parts;
            std::size_t at = 0;
            // Splits the expected list at its commas. For "id,lat,lon" the pieces start at 0, 3
            // and 7; after the last one no comma is found, so the position becomes npos and the
            // loop ends. An empty list never enters the loop.
            while (!want.empty() && at != std::string::npos) {
                auto comma = want.find(',', at);
                parts.push_back(want.substr(at, comma == std::string::npos ? comma : comma - at));
                at = comma == std::string::npos ? comma : comma + 1;
            }
            std::sort(parts.begin(), parts.end());
            std::string joined;
            for (const auto& p : parts) joined += (joined.empty() ? "" : ",") + p;
            return joined;
        }()) << c.name;
    }
    // With a default mapping the four roles are guessed from the names whatever their case, and
    // the mapping that comes back holds the names as the file spells them, "LONG" and not "lon".
    auto guessed = table_to_features(rows_table({"Lat", "LONG", "Name", "FID"}, {}), {}, false, FileFormat::csv, ',');
    ASSERT_TRUE(guessed);
    EXPECT_EQ(guessed->mapping.lat, "Lat");
    EXPECT_EQ(guessed->mapping.lon, "LONG");
    EXPECT_EQ(guessed->mapping.label, "Name");
    EXPECT_EQ(guessed->mapping.id, "FID");
}

// Each case is a table of one row. A bad cell must not fail the call: the read succeeds, the row
// counts towards the total, and the reason goes into the error list.
TEST(IngestRowsTest, ReadsOrRefusesEachRow) {
    struct Case {
        const char* name;
        std::vector<std::string> columns;
        std::vector<Json> row;
        const char* mapping;
        const char* refusal;  // null: accepted
        const char* geometry;
        // Compact JSON text as dump writes it, so spacing and number form matter: 3 and 3.0 would
        // differ.
        const char* properties;
    };
    // The limits are inclusive: 90 and 180 pass, 91 and -181 do not. Points are written longitude
    // first, so latitude "48,85" and longitude "2,35" give [2.35,48.85]. Two blank coordinates
    // make a row without a shape, but one blank refuses the row. As an int, 3.0 becomes 3, while
    // 1e16 is refused although it has no fraction.
    const Case cases[] = {
        {"latitude 91", {"lat", "lon"}, {"91", "0"}, "{}", "the latitude 91 is outside the range -90 to 90", nullptr, nullptr},
        {"latitude 90", {"lat", "lon"}, {"90", "180"}, "{}", nullptr, R"({"coordinates":[180.0,90.0],"type":"Point"})", "{}"},
        {"longitude -181", {"lat", "lon"}, {"0", "-181"}, "{}", "the longitude -181 is outside the range -180 to 180", nullptr, nullptr},
        {"latitude 95.5", {"lat", "lon"}, {"95.5", "0"}, "{}", "the latitude 95.5 is outside the range -90 to 90", nullptr, nullptr},
        {"decimal commas", {"lat", "lon"}, {"48,85", "2,35"}, "{}", nullptr, R"({"coordinates":[2.35,48.85],"type":"Point"})", "{}"},
        {"both empty", {"lat", "lon", "n"}, {nullptr, " ", "1"}, "{}", nullptr, nullptr, R"({"n":1})"},
        {"one empty", {"lat", "lon"}, {"1", nullptr}, "{}", "the latitude or the longitude is empty", nullptr, nullptr},
        {"not a number", {"lat", "lon"}, {"abc", "1"}, "{}", "the latitude \"abc\" is not a number", nullptr, nullptr},
        {"longitude not a number", {"lat", "lon"}, {"1", "abc"}, "{}", "the longitude \"abc\" is not a number", nullptr, nullptr},
        {"explicit int", {"n"}, {"3.5"}, R"({"types":{"n":"int"}})", "column \"n\": \"3.5\" is not a whole number", nullptr, nullptr},
        {"json 3.0 as int", {"n"}, {3.0}, R"({"types":{"n":"int"}})", nullptr, nullptr, R"({"n":3})"},
        {"json 1e16 as int", {"n"}, {1e16}, R"({"types":{"n":"int"}})", "column \"n\": \"1e+16\" is not a whole number", nullptr, nullptr},
        {"explicit float", {"p"}, {"abc"}, R"({"types":{"p":"float"}})", "column \"p\": \"abc\" is not a number", nullptr, nullptr},
        {"explicit bool", {"b"}, {"maybe"}, R"({"types":{"b":"bool"}})", "column \"b\": \"maybe\" is not true, false, yes or no", nullptr, nullptr},
        {"explicit time", {"t"}, {"soon"}, R"({"types":{"t":"time"}})", "column \"t\": \"soon\" is not a date or time", nullptr, nullptr},
        {"time as written", {"t"}, {"2026-10-21"}, R"({"types":{"t":"time"}})", nullptr, nullptr, R"({"t":"2026-10-21"})"},
        {"bad wkt", {"wkt"}, {"POINT (1"}, "{}", "the shape could not be read (", nullptr, nullptr},
        {"wkt", {"wkt", "n"}, {"POINT (1 2)", "x"}, "{}", nullptr, R"({"coordinates":[1.0,2.0],"type":"Point"})", R"({"n":"x"})"},
        {"blank wkt", {"wkt"}, {" "}, "{}", nullptr, nullptr, "{}"},
    };
    for (const auto& c : cases) {
        auto read = table_to_features(rows_table(c.columns, {c.row}), rows_mapping(c.mapping), false, FileFormat::json,
                                      std::nullopt);
        ASSERT_TRUE(read) << c.name << ": " << read.error().message;
        EXPECT_EQ(read->total_rows, 1) << c.name;
        if (c.refusal) {
            ASSERT_EQ(read->skipped, 1) << c.name;
            EXPECT_TRUE(read->rows.empty()) << c.name;
            std::string message = read->errors[0]["message"];
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The bad shape case needs it, as its expected text stops at the bracket where
            // the details begin.
            EXPECT_EQ(message.rfind(c.refusal, 0), 0u) << c.name << ": " << message;
            EXPECT_EQ(read->errors[0]["row"], 1) << c.name;
            continue;
        }
        ASSERT_EQ(read->rows.size(), 1u) << c.name << ": " << read->errors.dump();
        const auto& row = read->rows[0];
        // A row carries its shape either as ready text or as a JSON value. The text is taken
        // first, and a row with neither compares as "none".
        const std::string stored = row.written_geometry ? row.written_geometry->text
                                   : row.geometry       ? row.geometry->dump()
                                                        : "none";
        EXPECT_EQ(stored, c.geometry ? c.geometry : "none") << c.name;
        EXPECT_EQ(row.properties.dump(), c.properties) << c.name;
    }
}

TEST(IngestRowsTest, InferredCellsAndIdentities) {
    // An inferred int column whose cell does not fit keeps the cell as text.
    std::vector<std::vector<Json>> rows;
    // The odd cell comes after 1,000 whole numbers, and the column is still typed int. Its text
    // must survive as "3.5", neither rounded nor refused, unlike a column whose int type was asked
    // for.
    for (int i = 0; i < 1000; ++i) rows.push_back({std::to_string(i)});
    rows.push_back({"3.5"});
    auto read = table_to_features(rows_table({"n"}, rows), {}, false, FileFormat::csv, ',');
    ASSERT_TRUE(read);
    EXPECT_EQ(read->types["n"], "int");
    EXPECT_EQ(read->rows.back().properties["n"], "3.5");

    // A numeric id turns into text, 7 into "7". A blank id and a null name leave the identity and
    // label unset, yet the row is kept. A label that is not blank keeps its outer spaces.
    auto ids = table_to_features(rows_table({"id", "name"}, {{7, "seven"}, {" ", nullptr}, {"a1", " b "}}), {}, false,
                                 FileFormat::json, std::nullopt);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->rows.size(), 3u);
    EXPECT_EQ(ids->rows[0].fid, "7");
    EXPECT_EQ(ids->rows[0].label, "seven");
    EXPECT_FALSE(ids->rows[1].fid);
    EXPECT_FALSE(ids->rows[1].label);
    EXPECT_EQ(ids->rows[2].label, " b ");
    // The id column serves as the identity and stays a property too, unlike guessed lat and lon
    // columns, which leave the properties.
    EXPECT_TRUE(ids->rows[0].properties.contains("id"));

    // 60 refusals: all counted, the first 50 listed in row order.
    std::vector<std::vector<Json>> bad;
    for (int i = 0; i < 60; ++i) bad.push_back({"100", "0"});
    // The one good row stands behind all the refused ones, so it is accepted only if reading goes
    // on after the error list is full.
    bad.push_back({"1", "1"});
    auto refused = table_to_features(rows_table({"lat", "lon"}, bad), {}, false, FileFormat::csv, ',');
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->skipped, 60);
    ASSERT_EQ(refused->errors.size(), 50u);
    // Row numbers count from 1, so entry 0 names row 1 and entry 49 names row 50.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(refused->errors[i]["row"], i + 1);
    EXPECT_EQ(refused->rows.size(), 1u);
    EXPECT_EQ(refused->total_rows, 61);
}

}  // namespace
