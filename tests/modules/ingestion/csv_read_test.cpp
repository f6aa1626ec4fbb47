// CSV files read as tables: the dialect, separators, headers, limits and the files that are no CSV.
#include <gtest/gtest.h>

#include "modules/ingestion/table.h"

using namespace vuo;

namespace {

// Feeds CSV text held in memory to read_table_file and compares the rows, column names and
// messages that come back. The tests pass bytes through csv_read, which fixes the format to CSV,
// and then flatten the result with the two helpers so that a whole table fits in one comparison.
// Where a limit is tested, the largest accepted size and the first refused one stand side by side.
const char* kUnreadable = "The file could not be read as a table. Check that it is a CSV file.";

// The format is passed in, so these tests do not depend on how a file is recognised.
Result<TableRead> csv_read(const std::string& bytes, ImportOptions options = {}) {
    return read_table_file(bytes, FileFormat::csv, options);
}

std::vector<std::string> csv_column_names(const TableRead& read) {
    std::vector<std::string> names;
    for (const auto& c : read.columns) names.push_back(c.name);
    return names;
}

// Every property of every row, in order, as compact JSON.
std::string csv_cells(const TableRead& read) {
    std::string out;
    // Cells are dumped as JSON, so 1 and "1" differ and a wrongly converted cell is noticed.
    for (const auto& row : read.rows) out += row.properties.dump() + "\n";
    return out;
}

TEST(CsvReadTest, RefusesWholeFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    const char* empty = "The file is empty: there is no header line.";
    // A record with nothing but separators and spaces is not taken as a header, so such a file
    // counts as empty. A quote that is never closed makes the whole file unreadable instead of
    // swallowing the remaining rows into one cell. The UTF-16 samples hold zero bytes and so give
    // their length.
    const Case cases[] = {
        {"blank lines", "\n\n\r\n", empty},
        {"separators and spaces", " , ,\n,,\n  \n", empty},
        {"nothing", "", empty},
        {"open quote", "a,b\n1,\"x\n2,3\n", kUnreadable},
        {"17 MiB line", "a\n" + std::string(17u << 20, 'x') + "\n", kUnreadable},
        {"UTF-16 little-endian", std::string("\xFF\xFEl\0a\0t\0", 8), "This file is in UTF-16. Save it as UTF-8 and load it again."},
        {"UTF-16 big-endian", std::string("\xFE\xFF\0l", 4), "This file is in UTF-16. Save it as UTF-8 and load it again."},
    };
    for (const auto& c : cases) {
        auto read = csv_read(c.bytes);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind, ErrorKind::invalid) << c.name;
        EXPECT_EQ(read.error().message, c.error) << c.name;
    }
    // The bytes are a good CSV table each time, so these refusals depend on the format argument
    // alone.
    for (auto [format, message] : {std::pair{FileFormat::package, "This file is a package of several sources. Load it with the package import instead."},
                                   std::pair{FileFormat::grid, "A grid file is not a table. Load it as a grid instead."},
                                   std::pair{FileFormat::geotiff, "A GeoTIFF picture is not a table. Load it as a raster instead."}}) {
        auto read = read_table_file("a,b\n1,2\n", format, {});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, message);
    }
}

TEST(CsvReadTest, GuessesSeparators) {
    struct Case {
        const char* text;
        std::size_t skip;
        char want;
    };
    // The separator that splits the lines evenly is chosen: "a;b;c,d" has a comma, but the lines
    // after it have none, while semicolons give three fields each time. In "a,b;c" both split
    // evenly, and the comma wins. It is also the answer when there is nothing to judge by: no
    // separator, no text, or more lines to skip than there are.
    const Case cases[] = {
        {"x;y;z\n1;2;3\n4;5;6\n", 0, ';'},  {"a,b;c\nd,e;f\ng,h;i\n", 0, ','},
        {"a;b;c,d\ne;f;g\nh;i;j\n", 0, ';'}, {"abc\ndef\n", 0, ','},
        {"a\tb\n1\t2\n", 0, '\t'},           {"a|b|c\n1|2|3\n", 0, '|'},
        {"junk;junk\n\na,b\n1,2\n", 2, ','}, {"", 0, ','},
        {"a,b\n", 5, ','},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_delimiter(c.text, c.skip), c.want) << c.text;
    auto read = csv_read("x;y;z\n1;2;3\n4;5;6\n");
    ASSERT_TRUE(read);
    // The guess is reported with the table, so a caller can see which separator was used.
    EXPECT_EQ(read->delimiter, ';');
}

TEST(CsvReadTest, ReadsTheDialect) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string cells;
    };
    // A quote counts as opening only at the start of a field; inside one it is an ordinary
    // character. Text after a closing quote is joined to the field. A UTF-8 character cut off at
    // the end becomes the replacement character. Missing cells are null, and cells beyond the
    // header are dropped, like the 4 in "2,3,4".
    const Case cases[] = {
        {"quote inside a field", "v\na\"b\n", "{\"v\":\"a\\\"b\"}\n"},
        {"text after a closing quote", "v\n\"a\"b\n", "{\"v\":\"ab\"}\n"},
        {"quoted comma, doubled quote, line break", "v,w\n\"x,y\",\"say \"\"hi\"\"\nnow\"\n",
         "{\"v\":\"x,y\",\"w\":\"say \\\"hi\\\"\\nnow\"}\n"},
        {"LF, CR and CRLF", "v\r1\n2\r\n3\r4", "{\"v\":1}\n{\"v\":2}\n{\"v\":3}\n{\"v\":4}\n"},
        {"cut UTF-8", "v\ncaf\xC3", "{\"v\":\"caf\xEF\xBF\xBD\"}\n"},
        {"byte-order mark", "\xEF\xBB\xBFv\nx\n", "{\"v\":\"x\"}\n"},
        {"short and long rows", "a,b\n1\n2,3,4\n", "{\"a\":1,\"b\":null}\n{\"a\":2,\"b\":3}\n"},
        {"trimmed cells", "a , b\n 1 ,  \n", "{\"a\":1,\"b\":null}\n"},
        {"blank records are no rows", "a\n\n , \n1\n", "{\"a\":1}\n"},
    };
    for (const auto& c : cases) {
        auto read = csv_read(c.bytes);
        ASSERT_TRUE(read) << c.name << ": " << read.error().message;
        EXPECT_EQ(csv_cells(*read), c.cells) << c.name;
    }
    // If the mark were left in, it would become part of the first column's name, and looking up
    // "name" would fail.
    auto bom = csv_read("\xEF\xBB\xBFname,x\nn,1\n");
    ASSERT_TRUE(bom);
    EXPECT_EQ(csv_column_names(*bom), (std::vector<std::string>{"name", "x"}));

    // A 15 MiB quoted WKT field is one record.
    std::string wkt = "LINESTRING (0 0";
    while (wkt.size() < (15u << 20)) wkt += ", 1 1";
    wkt += ")";
    // The field is full of commas and must be quoted to stay in one column. Its size is accepted,
    // while the 17 MiB line in the first test is refused, so the limit for a record lies between
    // the two.
    auto big = csv_read("n,wkt\n1,\"" + wkt + "\"\n");
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->total_rows, 1);
    EXPECT_EQ(big->geometry, "wkt");
}

TEST(CsvReadTest, HeadersSkipsAndLimits) {
    // A header without rows is a valid table with zero rows, unlike a file without a header.
    auto header_only = csv_read("a,b\n");
    ASSERT_TRUE(header_only);
    EXPECT_EQ(header_only->total_rows, 0);
    auto named = csv_read("a, a, , a\n1,2,3,4\n");
    // Names are trimmed before they are compared, so all three are "a" and the repeats become a_2
    // and a_3. The empty name is filled from its position, the third.
    ASSERT_TRUE(named);
    EXPECT_EQ(csv_column_names(*named), (std::vector<std::string>{"a", "a_2", "column_3", "a_3"}));
    // The second "a" would become a_2, but a column already has that name, so the next free number
    // is used.
    auto taken = csv_read("a_2,a,a\n");
    ASSERT_TRUE(taken);
    EXPECT_EQ(csv_column_names(*taken), (std::vector<std::string>{"a_2", "a", "a_3"}));

    // Records are skipped by the reader; the separator guess skips raw lines, blank ones included.
    ImportOptions skip2;
    skip2.skip_rows = 2;
    // Both ways of skipping agree here, as no line is blank: the two comment lines go, and the
    // guess and the header both start at "v;w".
    auto skipped = csv_read("# one\n# two\nv;w\n1;2\n", skip2);
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(csv_column_names(*skipped), (std::vector<std::string>{"v", "w"}));
    EXPECT_EQ(skipped->delimiter, ';');
    // The blank line is no record for the reader but a line for the guess, which then sees "# two" first.
    auto blank = csv_read("# one\n\n# two\nv;w\n1;2\n", skip2);
    ASSERT_TRUE(blank) << blank.error().message;
    // The guess found no use for the semicolon and fell back to a comma, so the header stays one
    // name.
    EXPECT_EQ(csv_column_names(*blank), (std::vector<std::string>{"v;w"}));
    EXPECT_EQ(blank->delimiter, ',');

    ImportOptions tab;
    tab.delimiter = '\t';
    // With a tab between the cells, "3,5" is read as the number 3.5. The other cell, 2, is an int,
    // and the two together make the column a float.
    auto comma_decimal = csv_read("v\tw\n3,5\t1\n2\t2\n", tab);
    ASSERT_TRUE(comma_decimal);
    EXPECT_EQ(comma_decimal->types["v"], "float");
    EXPECT_EQ(comma_decimal->rows[0].properties["v"], 3.5);

    std::string rows = "n\n";
    for (int i = 0; i < 500000; ++i) rows += "1\n";
    auto most = csv_read(rows);
    // Exactly 500000 rows are still accepted; the header does not count. One more row is refused
    // below.
    ASSERT_TRUE(most) << most.error().message;
    EXPECT_EQ(most->total_rows, 500000);
    auto too_many = csv_read(rows + "1\n");
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message,
              "This file has more than 500000 rows. Split it into smaller files and load them one after another.");

    std::string header;
    // Builds c0,c1 and so on up to c9999. The names all differ, so no renaming takes part in this
    // case.
    for (int i = 0; i < 10000; ++i) header += (i ? ",c" : "c") + std::to_string(i);
    auto wide = csv_read(header + "\n");
    ASSERT_TRUE(wide) << wide.error().message;
    EXPECT_EQ(wide->columns.size(), 10000u);
    auto too_wide = csv_read(header + ",one_more\n");
    ASSERT_FALSE(too_wide);
    EXPECT_EQ(too_wide.error().message,
              "This file has more than 10000 columns. Keep the columns you need and load it again.");
}

}  // namespace
