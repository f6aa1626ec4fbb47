// Format detection and the cell rules: numbers, true/false, dates, column types and samples.
#include <gtest/gtest.h>

#include "kernel/datetime.h"
#include "modules/ingestion/table.h"

using namespace vuo;

namespace {

// Checks how an uploaded file is recognised and how its cells get their types. The tests call
// plain functions and share no state, and most walk through a table of inputs with the wanted
// result. They build on each other in meaning: the type of a single cell is settled first, and the
// column test then shows how the types of many cells merge into one. Empty cells run through all
// of it as cells without a type.
TEST(IngestCellsTest, SniffsFormats) {
    struct Case {
        const char* name;
        std::string bytes;
        FileFormat want;
    };
    // Here the marker starts after 4096 blank bytes and is not noticed, so the file stays CSV. The
    // same marker on the second line of notes.csv makes it a package.
    std::string marker_late = std::string(4096, ' ') + "\"vuo-package\"";
    // The rows pin which sign wins. A package marker near the start beats the names .csv and .asc.
    // Otherwise a known name beats the text: points.txt stays CSV although it holds JSON. With a
    // name that tells nothing, the first text after a byte-order mark and blanks decides, and CSV
    // is the fallback. The TIFF signatures contain a zero byte, so they need an explicit length,
    // or the string would end there.
    const Case cases[] = {
        {"photo.TIFF", "lat,lon", FileFormat::geotiff},
        {"scan.bin", std::string("II*\0rest", 8), FileFormat::geotiff},
        {"scan.bin", std::string("MM\0+rest", 8), FileFormat::geotiff},
        {"scan.bin", std::string("MM\0*", 4), FileFormat::geotiff},
        {"export.vuopkg.json", "{}", FileFormat::package},
        {"notes.csv", "a,b\n{\"format\": \"vuo-package\"}", FileFormat::package},
        {"notes.csv", marker_late, FileFormat::csv},
        {"x.asc", "{\"format\":\"vuo-package\"}", FileFormat::package},
        {"dem.asc", "", FileFormat::grid},
        {"heights.grid.json", "{}", FileFormat::grid},
        {"data", "{\"format\":\"vuo-grid\"}", FileFormat::grid},
        {"data", "\xEF\xBB\xBF   NCOLS 100\nnrows 3", FileFormat::grid},
        {"roads.geojson", "a,b\n1,2", FileFormat::geojson},
        {"points.txt", "[1,2]", FileFormat::csv},
        {"points.json", "lat,lon", FileFormat::json},
        {"data", "\xEF\xBB\xBF{\"a\":1}", FileFormat::json},
        {"data", "\n [1]", FileFormat::json},
        {"data", "lat,lon\n1,2", FileFormat::csv},
        {"upload", "", FileFormat::csv},
        {"BIG.VUOPKG.JSON", "", FileFormat::package},
        {"x.tsv", "{", FileFormat::csv},
    };
    // Names are compared instead of enum values, so a failure can be read without looking up
    // numbers.
    for (const auto& c : cases)
        EXPECT_EQ(file_format_name(sniff_file_format(c.name, c.bytes)), std::string(file_format_name(c.want)))
            << c.name << " / " << c.bytes.substr(0, 20);
}

TEST(IngestCellsTest, InfersCellTypes) {
    struct Case {
        Json cell;
        bool decimal_comma;
        // No value means that the cell is empty and has no say in the type of its column.
        std::optional<ColumnType> want;
    };
    using T = ColumnType;
    // Leading zeros make a cell text, since codes such as 007 would lose them as numbers.
    // 9223372036854775808 is one more than a signed 64-bit integer can hold and becomes a float;
    // 1e400 is too large for a double and stays text. With decimal commas, one comma is accepted,
    // but several, or a comma next to a point, are not. A time needs seconds and an offset or Z.
    const Case cases[] = {
        {"007", false, T::text},   {"-012", false, T::text},  {"00", false, T::text},
        {"0", false, T::int_},     {"-0", false, T::int_},    {"+5", false, T::int_},   {"12", false, T::int_},
        {"0.5", false, T::float_}, {".5", false, T::float_},  {"5.", false, T::float_}, {"1e3", false, T::float_},
        {"-1.5E-2", false, T::float_}, {"9223372036854775808", false, T::float_},
        {"NaN", false, T::text},   {"inf", false, T::text},   {"infinity", false, T::text}, {"1e400", false, T::text},
        {"1,5", false, T::text},   {"1,5", true, T::float_},  {"1,234,567", true, T::text}, {"1,5.0", true, T::text},
        {"Yes", false, T::bool_},  {" TRUE ", false, T::bool_}, {"no", false, T::bool_},
        {"1", false, T::int_},     {"y", false, T::text},
        {"2026-10-21", false, T::time}, {"2026-10-21T09:30:00Z", false, T::time},
        {"2026-10-21 09:30:00+02:00", false, T::time}, {"2026-10-21t09:30:00.5z", false, T::time},
        {"2026-10-21T09:30Z", false, T::text}, {"2026-10-21 09:30:00", false, T::text}, {"21.10.2026", false, T::text},
        {"  ", false, std::nullopt}, {nullptr, false, std::nullopt}, {"+", false, T::text},
        {true, false, T::bool_},   {3, false, T::int_},       {3.0, false, T::float_},
        {Json::array({1}), false, T::text}, {Json::object(), false, T::text},
    };
    for (const auto& c : cases) {
        auto got = infer_cell_type(c.cell, c.decimal_comma);
        EXPECT_EQ(got, c.want) << c.cell.dump() << (c.decimal_comma ? " (decimal comma)" : "");
    }
    // The comma is a decimal sign here and not a thousands separator, so the value is a little
    // over one.
    EXPECT_EQ(parse_number("1,234", true), 1.234);
    EXPECT_FALSE(parse_number("1,234", false));
    EXPECT_EQ(parse_number(" -2.5e1 ", false), -25.0);
    EXPECT_FALSE(parse_number("1_000", false));
    EXPECT_FALSE(parse_number("0x10", false));
    EXPECT_EQ(parse_bool(" No "), false);
    // This checks that there is no value at all, whereas the line above checks for a value that is
    // false. "0" is a number and not a no.
    EXPECT_FALSE(parse_bool("0"));
    EXPECT_EQ(cell_value_text(Json::array({1, 2})), "[1,2]");
    EXPECT_EQ(cell_value_text(12.5), "12.5");
    EXPECT_EQ(cell_value_text(nullptr), "");
    // Spaces are kept in the text of a cell, although the number and true/false readers above
    // ignore them.
    EXPECT_EQ(cell_value_text(" a "), " a ");
}

TEST(IngestCellsTest, DateReaderContract) {
    // Times are converted to UTC and written with milliseconds: 09:30 at +02:00 becomes 07:30Z. A
    // date alone, as in the next line, is midnight UTC.
    EXPECT_EQ(*parse_date_or_time("2026-10-21T09:30:00+02:00"), "2026-10-21T07:30:00.000Z");
    EXPECT_EQ(*parse_date_or_time(" 2026-10-21 "), "2026-10-21T00:00:00.000Z");
    EXPECT_EQ(*parse_date_or_time("2026-10-21 09:30:00+02:00"), "2026-10-21T07:30:00.000Z");
    auto refused = parse_date_or_time("2026-10-21T09:30Z");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(refused.error().message, "must be a date like 2026-10-21 or a time like 2026-10-21T09:30:00Z");
}

TEST(IngestCellsTest, ColumnTypesAndSamples) {
    struct Case {
        const char* name;
        std::vector<Json> cells;
        ColumnType want;
        std::vector<std::string> samples;
    };
    // A thousand empty cells come before the only value. The column is then text although "5"
    // alone would be an int, yet the value still shows up among the samples.
    std::vector<Json> late(1000, Json());
    late.push_back("5");
    // Int and float merge to float, and any other mix in these rows falls back to text. Samples
    // are the first three cells that are not empty, as text.
    const Case cases[] = {
        {"ints and a float", {"1", "2", "2.5"}, ColumnType::float_, {"1", "2", "2.5"}},
        {"int and text", {"1", "x"}, ColumnType::text, {"1", "x"}},
        {"true and no", {"true", "no"}, ColumnType::bool_, {"true", "no"}},
        {"date and time", {"2026-10-21", "2026-10-21T09:30:00Z"}, ColumnType::time, {"2026-10-21", "2026-10-21T09:30:00Z"}},
        {"json int and float", {3, 3.0}, ColumnType::float_, {"3", "3.0"}},
        {"value after row 1000", late, ColumnType::text, {"5"}},
        {"empty cells skipped", {nullptr, "a", "", "b", "c", "d"}, ColumnType::text, {"a", "b", "c"}},
        {"no rows", {}, ColumnType::text, {}},
    };
    for (const auto& c : cases) {
        ImportTable table;
        table.columns = {"v"};
        for (const auto& cell : c.cells) table.rows.push_back({cell});
        auto profiles = profile_columns(table, false);
        ASSERT_EQ(profiles.size(), 1u);
        EXPECT_EQ(profiles[0].type, c.want) << c.name;
        EXPECT_EQ(profiles[0].samples, c.samples) << c.name;
    }
    // A short row reads its missing cells as empty.
    ImportTable ragged{{"a", "b"}, {{"1"}, {"2", "x"}}};
    auto profiles = profile_columns(ragged, false);
    EXPECT_EQ(profiles[0].type, ColumnType::int_);
    EXPECT_EQ(profiles[1].samples, std::vector<std::string>{"x"});

    // A name given twice keeps its last type, so "a" ends as text and not as int.
    EXPECT_EQ(types_object({{"a", ColumnType::int_}, {"b", ColumnType::time}, {"a", ColumnType::text}}).dump(),
              R"({"a":"text","b":"time"})");
    // Columns come from all objects, not just the first: c is added by the second one. That object
    // has no b, so its cell there is null.
    auto table = objects_to_table({Json::parse(R"({"b":1,"a":2})"), Json::parse(R"({"c":3,"a":4})")});
    EXPECT_EQ(table.columns, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(table.rows[1][1].is_null());
}

}  // namespace
