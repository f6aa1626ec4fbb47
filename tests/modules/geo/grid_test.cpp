// Grid files read, checked and written, and the small grid helpers built on them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/geo/grid.h"
#include "modules/geo/grid_json.h"

#include <sys/resource.h>

using namespace vuo;

namespace {

// Feeds small hand-written grids to the reader, the JSON scanner, the writer, the preview helpers
// and the file check, and compares exact values and whole error sentences. The reader returns a
// grid or an error with a kind and a message, and the band helpers then work on the grid it gave.
// The file check is a separate route: it sees bytes without a name, has its own sentences and
// passes some texts the reader refuses. The JSON helper here completes a valid 2 by 2 header, so
// what is passed in must be empty or begin with a comma.
std::string grid_json_text(const std::string& rest) {
    return "{\"format\":\"vuo-grid\",\"width\":2,\"height\":2,\"bbox\":[0,0,2,2]" + rest + "}";
}

}  // namespace

TEST(GridReadTest, FilesAreReadOrRefusedWithTheirMessage) {
    struct Case {
        const char* label;
        const char* name;
        std::string bytes;
        std::string message;  // empty: read
    };
    // A complete header for a 2 by 2 grid, so four values are expected after it. Text appended to
    // it is read as values: this is why a late "dx 1" line is refused as a bad value and not taken
    // as a header key.
    const std::string ascii = "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n";
    // Where an input breaks several rules, the expected sentence fixes which check comes first.
    // 5000 × 5001 is 25,005,000 cells and gets the size message, but 30,000,000 × 1, also over 25
    // million, gets the columns and rows message. The text width is refused although height and
    // bbox are absent too. Quoted words are cut to 20 characters. In the last row the nested list
    // and the object count as one element each, which makes three.
    const Case cases[] = {
        {"an .ASC name wins over a brace", "dem.ASC", "{\"format\":\"vuo-grid\"}",
         "the grid header is missing \"ncols\""},
        {"a brace makes JSON", "grid.txt", "  \n{\"format\":\"x\"}",
         "this is not a Vuo grid: its \"format\" should be \"vuo-grid\""},
        {"capital keys", "grid", "NCOLS 2\nNROWS 2\nXLLCORNER 0\nYLLCORNER 0\nCELLSIZE 1\n1 2 3 4\n", ""},
        {"dx ends the header", "g.asc", ascii + "dx 1\n1 2 3 4\n", "the grid has a value that is not a number: \"dx\""},
        {"nan is no number", "g.asc", ascii + "1 nan 3 4\n", "the grid has a value that is not a number: \"nan\""},
        {"a long word is cut", "g.asc", ascii + "1 abcdefghijklmnopqrstuvwxyz 3 4\n",
         "the grid has a value that is not a number: \"abcdefghijklmnopqrst\""},
        {"three for four", "g.asc", ascii + "1 2 3\n", "the grid has 3 values but 4 were expected"},
        {"all values are counted", "g.asc", ascii + "1 2 3 4 5 6\n", "the grid has 6 values but 4 were expected"},
        {"too big", "g.asc", "ncols 5000\nnrows 5001\nxllcorner 0\nyllcorner 0\ncellsize 1\n",
         "the grid is too big (max 25 million cells)"},
        {"too wide", "g.asc", "ncols 30000000\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1\n",
         "the grid needs a whole number of columns and rows, at least 1"},
        {"header without a number", "g.asc", "ncols x\n", "the grid header line \"ncols\" needs a number"},
        {"infinite header", "g.asc", "ncols inf\n", "the grid header line \"ncols\" needs a number"},
        {"no cellsize", "g.asc", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\n", "the grid header is missing \"cellsize\""},
        {"zero cellsize", "g.asc", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 0\n",
         "the grid cell size must be more than zero"},
        {"no x", "g.asc", "ncols 2\nnrows 2\nyllcorner 0\ncellsize 1\n", "the grid header is missing \"xllcenter\""},
        {"not UTF-8", "g.asc", ascii + "\xFF\n",
         "this file is not a text grid. Only ASCII grids (.asc) and JSON grids (.grid.json) can be read"},
        {"a byte-order mark is not skipped", "g.asc", "\xEF\xBB\xBF" + ascii + "1 2 3 4\n",
         "the grid header is missing \"ncols\""},
        {"JSON width 2.5", "g.json", "{\"format\":\"vuo-grid\",\"width\":2.5,\"height\":2,\"bbox\":[0,0,2,2]}",
         "the grid needs a whole number of columns and rows, at least 1"},
        {"JSON width as text", "g.json", "{\"format\":\"vuo-grid\",\"width\":\"2\"}", "the grid's width must be a number"},
        {"not JSON", "g.json", "{\"format\":", "this file is not a valid JSON grid"},
        {"nested too deep", "g.json", "{\"x\":" + std::string(300, '[') + std::string(300, ']') + "}",
         "this file is not a valid JSON grid"},
        {"bbox of three", "g.json", "{\"format\":\"vuo-grid\",\"width\":2,\"height\":2,\"bbox\":[0,0,2]}",
         "the grid's bbox must be four numbers: [west, south, east, north]"},
        {"bbox with a text", "g.json", "{\"format\":\"vuo-grid\",\"width\":2,\"height\":2,\"bbox\":[0,\"x\",2,2]}",
         "the grid's bbox must be a number"},
        {"bbox backwards", "g.json", "{\"format\":\"vuo-grid\",\"width\":2,\"height\":2,\"bbox\":[2,0,0,2]}",
         "the grid's bbox must have its east and north edges beyond its west and south edges"},
        {"nodata text", "g.json", grid_json_text(",\"nodata\":\"x\""), "the grid's nodata must be a number"},
        {"no bands", "g.json", grid_json_text(",\"bands\":{}"), "the grid needs at least one band under \"bands\""},
        {"band not a list", "g.json", grid_json_text(",\"bands\":{\"a\":5}"), "band \"a\" must be a list of numbers"},
        {"band count", "g.json", grid_json_text(",\"bands\":{\"a\":[1,[2,3],{\"b\":4}]}"),
         "the grid has 3 values in band \"a\" but 4 were expected"},
    };
    for (const auto& c : cases) {
        auto g = read_grid_bytes(c.name, c.bytes);
        if (c.message.empty()) {
            EXPECT_TRUE(g) << c.label << ": " << g.error().message;
        } else {
            // ASSERT leaves the test at once, so the error is not asked for when a grid came back.
            // The cases after a failed one are then not run either. The EXPECT lines let the loop
            // go on.
            ASSERT_FALSE(g) << c.label;
            EXPECT_EQ(g.error().message, c.message) << c.label;
            EXPECT_EQ(g.error().kind, ErrorKind::invalid) << c.label;
        }
    }
}

TEST(GridReadTest, AsciiGridsKeepTheirAreaAndNodata) {
    // Both an x centre and an x corner are given, and they agree: 10.5 less half a cell is 10.
    // East is then 10 + 2 × 1 = 12 and north 5 + 2 × 1 = 7. The four values are spread over lines
    // with a carriage return, a blank line and no final newline, since line breaks do not have to
    // follow the rows.
    auto g = read_grid_bytes("dem", "ncols 2\nnrows 2\nxllcenter 10.5\nyllcorner 5\nxllcorner 10\ncellsize 1\n"
                                    "NODATA_value -9999\n1 -9999\r\n3\n\n4");
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->format, "ascii");
    EXPECT_EQ(g->west, 10);
    EXPECT_EQ(g->east, 12);
    EXPECT_EQ(g->north, 7);
    EXPECT_EQ(g->nodata, -9999);
    ASSERT_EQ(g->bands.size(), 1u);
    EXPECT_EQ(g->bands[0].name, "value");
    // The nodata number becomes NaN in the band, while the grid still carries -9999 in its own
    // field.
    EXPECT_TRUE(std::isnan(g->bands[0].values[1]));
    EXPECT_EQ(g->bands[0].values[3], 4);
    // With centres alone, half a cell is taken off each: 10.5 - 0.5 = 10 and 0.5 - 0.5 = 0.
    auto centre = read_grid_bytes("dem", "ncols 1\nnrows 1\nxllcenter 10.5\nyllcenter 0.5\ncellsize 1\n7\n");
    ASSERT_TRUE(centre);
    EXPECT_EQ(centre->west, 10);
    EXPECT_EQ(centre->south, 0);
}

TEST(GridReadTest, JsonBandsAreSortedAndOddElementsBecomeNan) {
    // Band "b" stands first in the text but second in the grid. In "a" the null, the 7 that equals
    // nodata and the text all turn into NaN and keep their places, so 1.5 stays at index 3. The
    // unknown member with nested lists is passed over.
    auto g = read_grid_bytes("g.grid.json", grid_json_text(",\"nodata\":7,\"ignored\":{\"deep\":[[1]]},"
                                                           "\"bands\":{\"b\":[1,2,3,4],\"a\":[null,7,\"x\",1.5]}"));
    ASSERT_TRUE(g) << g.error().message;
    ASSERT_EQ(grid_band_names(*g), (std::vector<std::string>{"a", "b"}));
    const auto& a = g->bands[0].values;
    EXPECT_TRUE(std::isnan(a[0]) && std::isnan(a[1]) && std::isnan(a[2]));
    EXPECT_EQ(a[3], 1.5);
    EXPECT_EQ(g->nodata, 7);
    auto first = select_grid_band(*g, std::nullopt);
    ASSERT_TRUE(first);
    // With no name given the first band in sorted order is chosen. The result points at the grid's
    // own vector and is not a copy, so it can be used only as long as the grid lives.
    EXPECT_EQ(*first, &g->bands[0].values);
    auto missing = select_grid_band(*g, std::string("x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "the grid has no band named \"x\" (it has: a, b)");
    // NaN cells are left out of the statistics: of four cells one counts, and the mean is that
    // cell. A band with nothing but NaN has no minimum at all.
    auto stats = grid_band_stats(a);
    EXPECT_EQ(stats.count, 1u);
    EXPECT_EQ(stats.mean, 1.5);
    EXPECT_FALSE(grid_band_stats({std::nan("")}).min);
}

TEST(GridReadTest, BandValuesAreBounded) {
    // 40 million values in a band of a 5000 x 5000 grid: the count is exact, only 25 million are kept.
    std::string text = "{\"format\":\"vuo-grid\",\"width\":5000,\"height\":5000,\"bbox\":[0,0,1,1],\"bands\":{\"a\":[";
    // Room for the whole text is taken at once, two bytes for each value. Growing step by step
    // would hold old and new buffers together and raise the peak measured next, which would hide
    // memory used by the read.
    text.reserve(text.size() + 80'000'010);
    for (int i = 0; i < 40'000'000; ++i) text += i ? ",0" : "0";
    text += "]}}";
    rusage before{};
    // ru_maxrss is the highest use so far and never falls, so it must be taken after the text is
    // built and before the read. 5000 × 5000 is exactly 25 million cells, which passes the size
    // check and lets the read reach the band.
    getrusage(RUSAGE_SELF, &before);
    auto long_band = read_grid_bytes("g.json", text);
    ASSERT_FALSE(long_band);
    EXPECT_EQ(long_band.error().message, "the grid has 40000000 values in band \"a\" but 25000000 were expected");
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Peak resident kilobytes: the text is already counted; 25 million values are 200 MB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 400 * 1024);

    // The bands together keep no more than the total; later bands are refused, not dropped.
    const std::string small = "{\"bands\":{\"a\":[1,2,3,4,5],\"b\":[1,2,3,4],\"c\":[1,2,3,4]}}";
    // Each band's entry costs 16 kept values: 3 × 16 + 10 pass 57, and 60 hold them.
    GridJsonScan scan = scan_grid_json(small, true, GridJsonLimits{4, 57});
    EXPECT_EQ(scan.stop, GridJsonScan::too_many);
    // Four values kept from each of three bands and 48 for the entries make exactly 60, so
    // reaching the limit is allowed and only passing it stops the scan. The fifth value of "a" is
    // counted but not kept, because the first limit holds for each band.
    GridJsonScan counted = scan_grid_json(small, true, GridJsonLimits{4, 60});
    EXPECT_EQ(counted.stop, GridJsonScan::none);
    EXPECT_EQ(counted.bands["a"].count, 5u);
    EXPECT_EQ(counted.bands["a"].values.size(), 4u);
    // Millions of empty bands are bounded like values.
    std::string names = "{\"bands\":{";
    for (int i = 0; i < 10000; ++i) names += (i ? ",\"b" : "\"b") + std::to_string(i) + "\":[]";
    // 10,000 entries at 16 each cost 160,000 against a limit of 159,984, so the last band alone
    // passes it, without a single value in the text.
    EXPECT_EQ(scan_grid_json(names + "}}", true, GridJsonLimits{4, 16 * 9999}).stop, GridJsonScan::too_many);
    // Without values nothing of the bands is kept.
    GridJsonScan bare = scan_grid_json(small, false);
    // Counting goes on when values are not kept, so "c" still reports its four.
    EXPECT_TRUE(bare.bands["a"].values.empty());
    EXPECT_EQ(bare.bands["c"].count, 4u);
}

TEST(GridWriteTest, AsciiTextAndCellTexts) {
    // The area 0 to 3 by 0 to 2 gives cells of 3 / 3 = 2 / 2 = 1. NaN is written as the nodata
    // number, 1e21 without an exponent, and negative zero keeps its sign.
    auto text = write_ascii_grid(3, 2, 0, 0, 3, 2, {1e21, 0.5, -9999, std::nan(""), 0.1, -0.0}, -9999);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -9999\n"
              "1000000000000000000000 0.5 -9999\n-9999 0.1 -0\n");
    // Two rows over a height of 3 make cells 1 wide and 1.5 tall. The ASCII header has one
    // cellsize for both directions, so the writer refuses.
    auto tall = write_ascii_grid(3, 2, 0, 0, 3, 3, std::vector<double>(6, 1), -9999);
    ASSERT_FALSE(tall);
    EXPECT_EQ(tall.error().message,
              "the cells of these grids are not square, so the result cannot be saved as an ASCII grid");
    EXPECT_EQ(grid_cell_texts({1.5, std::nan(""), 2}, -9999), (std::vector<std::string>{"1.5", "-9999", "2"}));
    EXPECT_EQ(grid_cell_texts({0.1, 1e21, 0.000001, -0.0, HUGE_VAL, -HUGE_VAL}, -9999),
              (std::vector<std::string>{"0.1", "1000000000000000000000", "0.000001", "-0", "inf", "-inf"}));
    EXPECT_TRUE(grid_cell_texts({}, -9999).empty());
    // In pieces: at most 1 MiB each, together the whole text.
    std::vector<double> many(1000 * 1000);
    // Every seventh cell is NaN and the others are mostly long fractions, which makes the text
    // several times larger than one piece.
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = i % 7 == 0 ? std::nan("") : 1.0 / double(i + 1);
    std::string joined;
    std::size_t pieces = 0;
    // The callback returns an empty Result, which means success, so the writer goes on to the next
    // piece. Inside it only EXPECT can be used, because a failing ASSERT returns without a value
    // and would not compile here.
    ASSERT_TRUE(write_ascii_grid_pieces(1000, 1000, 0, 0, 1, 1, many, -9999, [&](std::string_view piece) -> Result<void> {
        EXPECT_LE(piece.size(), std::size_t(1) << 20);
        joined.append(piece);
        ++pieces;
        return {};
    }));
    EXPECT_GT(pieces, 5u);
    EXPECT_EQ(joined, *write_ascii_grid(1000, 1000, 0, 0, 1, 1, many, -9999));
    // The smallest subnormal written out in full still reads back.
    auto tiny = grid_cell_texts({5e-324, 1.7976931348623157e308}, -9999);
    EXPECT_EQ(std::stod(tiny[1]), 1.7976931348623157e308);
    // "0.", then 323 zeros, then the 5 make 2 + 323 + 1 = 326 characters.
    EXPECT_EQ(tiny[0].size(), 326u);
}

TEST(GridPreviewTest, BlocksAndValueLists) {
    // Only the size is set, because the preview takes the values as a separate argument.
    auto grid_of = [](std::uint64_t w, std::uint64_t h) {
        Grid g;
        g.width = w;
        g.height = h;
        return g;
    };
    const double nan = std::nan("");
    // A single block covers all nine cells, and their mean is 45 / 9 = 5.
    auto one = preview_cells(grid_of(3, 3), {1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, 1);
    EXPECT_EQ(one[0][0], 5);
    // NaN cells do not pull a mean down: the blocks {1, NaN} and {3, NaN} give 1 and 3, not halves
    // of them.
    auto halves = preview_cells(grid_of(4, 1), {1, nan, 3, nan}, 2, 1);
    EXPECT_EQ(halves[0][0], 1);
    EXPECT_EQ(halves[0][1], 3);
    auto absent = preview_cells(grid_of(4, 1), {nan, nan, 3, 4}, 2, 1);
    // A block with no valid cell is absent, not zero. The flat list below turns it into NaN so
    // that the positions stay the same.
    EXPECT_FALSE(absent[0][0]);
    EXPECT_EQ(absent[0][1], 3.5);
    auto flat = preview_values(absent);
    EXPECT_TRUE(std::isnan(flat[0]));
    EXPECT_EQ(flat[1], 3.5);
    // 5 x 5 to 2 x 2: columns 0-1 and 2-4.
    std::vector<double> v25(25);
    // Each cell holds its column number, so a block's mean shows which columns it took: (0 + 1) /
    // 2 = 0.5 and (2 + 3 + 4) / 3 = 3.
    for (int i = 0; i < 25; ++i) v25[i] = i % 5;
    auto quarters = preview_cells(grid_of(5, 5), v25, 2, 2);
    EXPECT_EQ(quarters[0][0], 0.5);
    EXPECT_EQ(quarters[1][1], 3);
    // 2 x 2 to 4 x 4 repeats each column twice.
    auto larger = preview_cells(grid_of(2, 2), {1, 2, 3, 4}, 4, 4);
    EXPECT_EQ(larger[0][0], 1);
    EXPECT_EQ(larger[0][1], 1);
    EXPECT_EQ(larger[0][2], 2);
    EXPECT_EQ(larger[3][3], 4);
    // 1000 x 500 to 256 x 128: the first block is columns 0-2 and rows 0-2.
    std::vector<double> big(1000 * 500, nan);
    // 1000 / 256 is about 3.9, rounded down to 3 for the end of the first block. The 9 lies in its
    // last corner and the 100 one column beyond it. A block one column wider would give (9 + 100)
    // / 2 = 54.5.
    big[2 * 1000 + 2] = 9;
    big[3] = 100;
    EXPECT_EQ(preview_cells(grid_of(1000, 500), big, 256, 128)[0][0], 9);
    // Only NaN is dropped. Infinity stays, and so does the order.
    auto valid = valid_values({nan, 2, HUGE_VAL, nan});
    EXPECT_EQ(valid, (std::vector<double>{2, HUGE_VAL}));
    EXPECT_TRUE(valid_values({}).empty());
}

TEST(GridCheckTest, LoadersSeeSizeAreaAndNodata) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string message;  // empty: passes
    };
    const std::string prefix = "The grid file cannot be read: ";
    // These texts hold a header at most, as the check does not ask for values. Unlike the reader
    // it skips a byte-order mark, takes a decimal comma, passes 400 million cells and allows empty
    // bands. It is stricter elsewhere: 10.0 is no whole number in JSON, a cellsize on the eleventh
    // line is not found, and the area must lie within the world's degrees. In the five-element
    // bbox the text is passed over, which leaves four numbers.
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBFncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n", ""},
        {"comma decimal", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 0,5\n", ""},
        {"JSON width 10.0", "{\"format\":\"vuo-grid\",\"width\":10.0,\"height\":2,\"bbox\":[0,0,1,1]}",
         prefix + "\"width\" must be a whole number of at least 1"},
        {"bbox numbers only", "{\"format\":\"vuo-grid\",\"width\":1,\"height\":2,\"bbox\":[0,\"x\",0,10,10],\"bands\":{}}",
         ""},
        {"huge ascii header", "ncols 20000\nnrows 20000\nxllcorner 0\nyllcorner 0\ncellsize 0.001\n", ""},
        {"eleventh line", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\na 1\nb 1\nc 1\nd 1\ne 1\nf 1\ncellsize 1\n",
         prefix + "the header has no \"cellsize\" line"},
        {"metres", "ncols 2\nnrows 2\nxllcorner 500000\nyllcorner 0\ncellsize 1\n",
         "The grid reaches outside the world. Longitudes must be between -180 and 180 and latitudes between -90 and "
         "90 degrees."},
        {"no corner", "ncols 2\nnrows 2\ncellsize 1\n", prefix + "the header has no \"xllcorner\" or \"xllcenter\" line"},
        {"header word", "ncols two\n", prefix + "the header line \"ncols\" has no number"},
        {"not JSON", "{", prefix + "it is not valid JSON"},
        {"no format", "{\"width\":1}", prefix + "it does not say \"format\": \"vuo-grid\""},
        {"bbox order", "{\"format\":\"vuo-grid\",\"width\":1,\"height\":1,\"bbox\":[1,0,0,1]}",
         prefix + "\"bbox\" must run from west to east and from south to north"},
        {"fraction of a row", "ncols 2.5\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n",
         prefix + "the number of columns and rows must be whole numbers of at least 1"},
    };
    for (const auto& c : cases) {
        auto info = check_grid_file(c.bytes);
        if (c.message.empty()) {
            EXPECT_TRUE(info) << c.label << ": " << info.error().message;
        } else {
            ASSERT_FALSE(info) << c.label;
            EXPECT_EQ(info.error().message, c.message) << c.label;
        }
    }
    auto comma = check_grid_file("ncols 2\nnrows 2\nxllcenter 0.5\nyllcenter 0.5\ncellsize 0,5\nnodata_value -1\n");
    ASSERT_TRUE(comma);
    EXPECT_EQ(comma->cell_size, 0.5);
    // Half of the 0.5 cell is taken off the centre: 0.5 - 0.25 = 0.25.
    EXPECT_EQ(comma->west, 0.25);
    EXPECT_EQ(comma->nodata, -1);
    // The cell size comes from the bbox, 2 / 4 = 0.5. A nodata that is text is left unset here,
    // where the reader refuses it.
    auto json = check_grid_file("{\"format\":\"vuo-grid\",\"width\":4,\"height\":2,\"bbox\":[0,0,2,1],\"nodata\":\"x\"}");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->cell_size, 0.5);
    EXPECT_FALSE(json->nodata);
}
