// The package reader's two passes over texts: every refusal with its message and its place in the order,
// what it accepts and ignores, and the features the second pass hands over.
#include <gtest/gtest.h>

#include "kernel/testkit/testkit.h"
#include "modules/ingestion/package.h"

using namespace vuo;

namespace {

// Runs the first pass alone on a text held in memory, so a case needs no file on disk. A refusal
// comes back unchanged in the Result.
Result<PackageFile> package_read_text(const std::string& text) {
    ByteSource bytes = ByteSource::from_buffer(text);
    return read_package(bytes);
}

// Places raw JSON in an otherwise valid package. The first argument is the inside of the sources
// list, already separated by commas. The second lands between the closing bracket and the closing
// brace, so it must be empty or begin with a comma.
std::string package_text(const std::string& sources, const std::string& rest = "") {
    return R"({"format":"vuo-package","version":1,"sources":[)" + sources + "]" + rest + "}";
}

// Commas go between the copies and not around them: "7" three times gives "7,7,7". With n at 0 the
// result is empty, which package_text turns into an empty list.
std::string package_repeat(const std::string& item, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += item;
    }
    return out;
}

// Every feature the second pass gives, per source, with the batch sizes.
struct PackageSeen {
    // One inner list is added per begin call, so the position matches the source's index as long
    // as begin arrives with 0, 1, 2 and so on.
    std::vector<std::vector<NewFeature>> sources;
    // Sizes from all sources go into one list in call order, so a test that checks them should use
    // a single source.
    std::vector<std::size_t> batches;
    // Holds begin and end calls. A batch adds no entry here, so the expected list does not depend
    // on how many batches a source needs.
    std::vector<std::string> calls;
};

// Runs the second pass and gathers what it hands over. The PackageFile must come from the first
// pass over the same text. The callbacks hold references to the local result, so they are usable
// only until this function returns.
Result<PackageSeen> package_features(const std::string& text, const PackageFile& file) {
    ByteSource bytes = ByteSource::from_buffer(text);
    PackageSeen seen;
    PackageFeatureSink sink;
    sink.begin = [&](std::size_t i) -> Result<void> {
        seen.calls.push_back("begin " + std::to_string(i));
        // Makes the slot that batch reaches through sources[i]. A batch for a source that had no
        // begin would index past the end.
        seen.sources.emplace_back();
        return {};
    };
    sink.batch = [&](std::size_t i, std::vector<NewFeature>& rows) -> Result<void> {
        seen.batches.push_back(rows.size());
        // The rows are moved out, but the vector keeps its length, so the reader must not count on
        // the contents of these rows after the call.
        for (auto& r : rows) seen.sources[i].push_back(std::move(r));
        return {};
    };
    sink.end = [&](std::size_t i) -> Result<void> {
        seen.calls.push_back("end " + std::to_string(i));
        return {};
    };
    auto r = read_package_features(bytes, file, sink);
    // On an error the rows gathered so far are dropped and the caller gets just the error.
    if (!r) return r.error();
    return seen;
}

// A complete Feature with neither id nor label, so it can be repeated freely without naming
// anything twice.
const std::string kPoint = R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]},"properties":{}})";
// A bare geometry whose ring ends on its first position, as GeoJSON asks of a polygon ring. The
// area cases need this shape because an area must be a Polygon or a MultiPolygon.
const std::string kSquare = R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})";

}  // namespace

TEST(PackageReadTest, RefusalsInTheirOrder) {
    // An acceptable source with one feature. Cases put it beside a bad entry, so the refusal can
    // be due to the bad one alone.
    const std::string source = R"({"name":"S","features":[)" + kPoint + "]}";
    struct Case {
        const char* name;
        std::string text;
        // A text that ends in a blank is compared as a beginning, and any other must match the
        // whole message.
        std::string error;  // empty: accepted
    };
    // One name at the limit of 190 characters and one just past it. The 190 case also has blanks
    // around the name, which shows that the length is measured after trimming.
    std::string name190(190, 'n'), name191(191, 'n');
    // Several cases carry two faults to fix which one is reported. Broken JSON wins over a wrong
    // format, the format and version win over a bad source even when they come later in the text,
    // and the count of 21 sources wins over a bad first entry. The area case inserts its list at
    // position 1, right after the opening brace, and still expects the source's error: sources are
    // judged before areas, whatever their order in the text.
    const Case cases[] = {
        {"version 1.0", R"({"format":"vuo-package","version":1.0})",
         "This package was made by a different version of Vuo Zurur and cannot be read."},
        {"version text", R"({"format":"vuo-package","version":"1"})",
         "This package was made by a different version of Vuo Zurur and cannot be read."},
        {"no version", R"({"format":"vuo-package"})",
         "This package was made by a different version of Vuo Zurur and cannot be read."},
        {"format in capitals", R"({"format":"VUO-PACKAGE","version":1})", "This file is not a Vuo Zurur package."},
        {"a list", "[1]", "This file is not a Vuo Zurur package."},
        {"an empty object", "{}", "This file is not a Vuo Zurur package."},
        {"not JSON", R"({"format":"vuo-package","version":1,"sources":[)",
         "This file is not a Vuo Zurur package: it is not valid JSON."},
        {"not JSON after a bad format", R"({"format":"x"} trailing)",
         "This file is not a Vuo Zurur package: it is not valid JSON."},
        {"21 sources", package_text(package_repeat(source, 21)),
         "The package has more than 20 entries under \"sources\"."},
        {"21 sources, the first bad", package_text("{}," + package_repeat(source, 20)),
         "The package has more than 20 entries under \"sources\"."},
        {"20 sources", package_text(package_repeat(source, 20)), ""},
        {"10,001 areas", package_text("", R"(,"aois":[)" + package_repeat(R"({"name":"A","geometry":)" + kSquare + "}", 10001) + "]"),
         "The package has more than 10000 entries under \"aois\"."},
        {"raster source", package_text(R"({"name":"R","kind":"raster"})"),
         "Source 1 in the package: only vector and table sources can be in a package"},
        {"kind 5 reads as vector", package_text(R"({"name":"R","kind":5})"), ""},
        {"191 characters", package_text(R"({"name":")" + name191 + R"("})"),
         "Source 1 in the package: the name is longer than 190 characters"},
        {"190 characters with blanks around", package_text(R"({"name":"  )" + name190 + R"( "})"), ""},
        {"second without name", package_text(source + R"(,{"name":"   "})"), "Source 2 in the package: it has no name"},
        {"entry that is a number", package_text("7"), "Source 1 in the package: it has no name"},
        {"description not text", package_text(R"({"name":"S","description":5})"),
         "Source 1 in the package: \"description\" is not in the expected form"},
        {"style a list", package_text(R"({"name":"S","style":[]})"),
         "Source 1 in the package: \"style\" is not in the expected form"},
        {"feature collection of two",
         package_text(R"({"name":"S","features":[{"type":"FeatureCollection","features":[)" + kPoint + "," + kPoint + "]}]}"),
         "Source 1 in the package, feature 1: it is not a single feature"},
        {"bad third feature", package_text(R"({"name":"S","features":[)" + kPoint + "," + kPoint + R"(,{"type":"Feature","geometry":{"type":"Point","coordinates":[1]}}]})"),
         "Source 1 in the package, feature 3: "},
        {"too large a number", package_text(R"({"name":"S","features":[)" + kPoint + "," + kPoint +
                                            R"(,{"type":"Feature","geometry":null,"properties":{"x":1e400}}]})"),
         "Source 1 in the package, feature 3: the number 1e400 is too large to store"},
        {"features an object", package_text(R"({"name":"S","features":{"type":"FeatureCollection","features":[]}})"), ""},
        {"area a point", package_text("", R"(,"aois":[{"name":"A","geometry":{"type":"Point","coordinates":[1,2]}}])"),
         "Area 1 in the package: an area must be a Polygon or a MultiPolygon"},
        {"area without geometry", package_text("", R"(,"aois":[{"name":"A"}])"), "Area 1 in the package: GeoJSON must be an object"},
        {"area tags [1]", package_text("", R"(,"aois":[{"name":"A","tags":[1],"geometry":)" + kSquare + "}]"),
         "Area 1 in the package: \"tags\" is not in the expected form"},
        {"preset format CSV", package_text("", R"(,"presets":[{"name":"P","mapping":{},"format":"CSV"}])"),
         "Preset 1 in the package: the format must be csv, geojson or json"},
        {"preset without mapping", package_text("", R"(,"presets":[{"name":"P"}])"), "Preset 1 in the package: it has no mapping"},
        {"preset mapping wrong", package_text("", R"(,"presets":[{"name":"P","mapping":{"lat":5}}])"),
         "Preset 1 in the package: The mapping is not right: "},
        {"skip_rows 2.5", package_text("", R"(,"presets":[{"name":"P","mapping":{},"skip_rows":2.5}])"),
         "Preset 1 in the package: \"skip_rows\" is not in the expected form"},
        {"skip_rows 5000 and two semicolons",
         package_text("", R"(,"presets":[{"name":"P","mapping":{},"skip_rows":5000,"delimiter":";;"}])"), ""},
        {"sources before format and version, second bad",
         R"({"sources":[{"name":"S"},{"kind":"raster"}],"version":1,"format":"vuo-package"})",
         "Source 2 in the package: only vector and table sources can be in a package"},
        {"bad source before bad version", R"({"sources":[{"kind":"raster"}],"version":2,"format":"vuo-package"})",
         "This package was made by a different version of Vuo Zurur and cannot be read."},
        {"bad area before bad source", package_text(R"({"kind":"raster"})").insert(1, R"("aois":[{"name":"A"}],)"),
         "Source 1 in the package: only vector and table sources can be in a package"},
        {"a repeated key: the last counts", package_text(R"({"kind":"raster"})", R"(,"sources":[{"name":"S"}])"), ""},
        {"too deep", package_text(R"({"name":"S","style":)" + std::string(300, '[') + std::string(300, ']') + "}"),
         "The file is nested too deeply: more than 256 levels of lists and objects."},
        {"an empty package", R"({"format":"vuo-package","version":1})", ""},
    };
    for (const auto& c : cases) {
        auto read = package_read_text(c.text);
        if (c.error.empty()) {
            // The message is built only when the check fails, so error() is not asked of a
            // successful read.
            EXPECT_TRUE(read) << c.name << ": " << read.error().message;
            continue;
        }
        // Stops the whole test if a bad text is accepted, because the lines below read an error
        // that would not exist.
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind, ErrorKind::invalid) << c.name;
        // Compares just the beginning. For the third feature with one coordinate this is "Source 1
        // in the package, feature 3: ", and the reason after it is left open.
        EXPECT_EQ(read.error().message.substr(0, c.error.size()), c.error) << c.name;
        // Looking at the last character is valid because empty texts have already left through the
        // continue above.
        if (c.error.back() != ' ') {
            EXPECT_EQ(read.error().message, c.error) << c.name;
        }
    }
}

TEST(PackageReadTest, FeatureTotal) {
    // 500,000 features in all are accepted, one more is refused.
    const std::string tiny = R"({"type":"Point","coordinates":[0,0]})";
    // 20 sources of 25,000 features make exactly 500,000, which meets the source limit and the
    // feature limit together. The features are bare points of 36 characters, which keeps the text
    // near 18 MB.
    std::string full = package_repeat(R"({"name":"S","features":[)" + package_repeat(tiny, 25000) + "]}", 20);
    auto at_limit = package_read_text(package_text(full));
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(at_limit->features, 500000);
    // This text breaks both limits, with 21 sources and 500,001 features. The expected message
    // shows that the source count is reported first.
    auto over = package_read_text(package_text(full + R"(,{"name":"T","features":[)" + tiny + "]}"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "The package has more than 20 entries under \"sources\".");
    std::string one_more = full;
    // The text ends in "]}", so two characters before the end is still inside the last source's
    // feature list. That source grows to 25,001 features while the count of sources stays at 20,
    // leaving the feature total as the one limit broken.
    one_more.insert(one_more.size() - 2, "," + tiny);
    over = package_read_text(package_text(one_more));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "This package holds more than 500000 features. Split it into smaller packages.");
}

TEST(PackageReadTest, WhatTheFirstPassKeepsAndTheSecondGives) {
    std::string compact = package_text(
        R"({"name":" Roads ","kind":"table","description":"d","style":{"color":"#f00"},"schema":null,"extra":[1,2],)"
        R"("features":[{"type":"Feature","id":"a","label":"A","geometry":{"type":"Point","coordinates":[1.5,2.25]},"properties":{"b":1}},)"
        R"({"type":"Feature","id":null,"label":null,"geometry":null,"properties":{"name":"From name"}},)"
        R"({"type":"Point","coordinates":[3,4]}]},{"name":"Empty","features":[]})",
        R"(,"aois":[{"name":"A","geometry":)" + kSquare + R"(,"tags":[],"description":null}],)"
        R"("presets":[{"name":"P","mapping":{"lat":"y"},"format":"csv","delimiter":";;","skip_rows":5000}],"other":{"x":1})");
    // The same package with a byte-order mark, line breaks and indentation.
    std::string loose = "\xEF\xBB\xBF" + Json::parse(compact).dump(2);
    // Both layouts must give the same results in both passes, so byte offsets or spacing may not
    // affect what is read.
    for (const std::string* text : {&compact, &loose}) {
        auto read = package_read_text(*text);
        ASSERT_TRUE(read) << read.error().message;
        ASSERT_EQ(read->sources.size(), 2u);
        EXPECT_EQ(read->sources[0].name, "Roads");
        EXPECT_EQ(read->sources[0].kind, "table");
        // The comparison is exact: the null schema and the unknown "extra" member must be absent,
        // not merely ignored later.
        EXPECT_EQ(read->sources[0].fields, (Json{{"description", "d"}, {"style", {{"color", "#f00"}}}}));
        EXPECT_EQ(read->sources[0].features, 3);
        // The second source gives no kind, and vector is what it falls back to.
        EXPECT_EQ(read->sources[1].kind, "vector");
        EXPECT_EQ(read->features, 3);
        ASSERT_EQ(read->areas.size(), 1u);
        // The null description is dropped, while the empty tags list is kept as a list.
        EXPECT_EQ(read->areas[0], (Json{{"name", "A"}, {"tags", Json::array()}, {"geometry", Json::parse(kSquare)}}));
        ASSERT_EQ(read->presets.size(), 1u);
        // A two-character delimiter and 5000 skipped rows pass through unchanged: this pass checks
        // their form, not whether a load could use them.
        EXPECT_EQ(read->presets[0]["delimiter"], ";;");
        EXPECT_EQ(read->presets[0]["skip_rows"], 5000);

        auto seen = package_features(*text, *read);
        ASSERT_TRUE(seen) << seen.error().message;
        // A source without features still gets its begin and end, so a receiver can create it even
        // though no batch follows.
        EXPECT_EQ(seen->calls, (std::vector<std::string>{"begin 0", "end 0", "begin 1", "end 1"}));
        ASSERT_EQ(seen->sources[0].size(), 3u);
        EXPECT_TRUE(seen->sources[1].empty());
        const auto& rows = seen->sources[0];
        EXPECT_EQ(rows[0].fid, "a");
        EXPECT_EQ(rows[0].label, "A");
        EXPECT_EQ(rows[0].properties, (Json{{"b", 1}}));
        EXPECT_EQ(*rows[0].geometry, Json::parse(R"({"type":"Point","coordinates":[1.5,2.25]})"));
        // A null id leaves the fid unset instead of storing an empty text.
        EXPECT_EQ(rows[1].fid, std::nullopt);
        // With a null label, the label is taken from the "name" property.
        EXPECT_EQ(rows[1].label, "From name");
        EXPECT_FALSE(rows[1].geometry.has_value());
        // The third entry is a geometry with no Feature around it, and it is accepted as a feature
        // of its own.
        EXPECT_EQ(*rows[2].geometry, Json::parse(R"({"type":"Point","coordinates":[3,4]})"));
    }
}

TEST(PackageReadTest, SecondPassBatchesAndRepeatedKeys) {
    std::string many = package_text(R"({"name":"S","features":[)" + package_repeat(kPoint, 12001) + "]}");
    auto many_read = package_read_text(many);
    ASSERT_TRUE(many_read) << many_read.error().message;
    // A copy, because read is assigned again further down while the last part still needs the
    // result that belongs to the long text.
    auto read = many_read;
    ASSERT_TRUE(read) << read.error().message;
    auto seen = package_features(many, *read);
    ASSERT_TRUE(seen) << seen.error().message;
    // Batches are filled to 5,000 and the remainder comes last: 5,000 + 5,000 + 2,001 = 12,001.
    EXPECT_EQ(seen->batches, (std::vector<std::size_t>{5000, 5000, 2001}));

    // A repeated "features" or "sources" member: the last one is the one read, in both passes.
    std::string repeated = R"({"format":"vuo-package","sources":[{"name":"Old","features":[)" + kPoint +
                           R"(]}],"version":1,"sources":[{"name":"New","features":[)" + kPoint + "," + kPoint +
                           R"(],"features":[)" + kPoint + "]}]}";
    read = package_read_text(repeated);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->sources.size(), 1u);
    EXPECT_EQ(read->sources[0].name, "New");
    // The last source lists two features and then one under a repeated key. A total of 1 shows
    // that neither the earlier list nor the "Old" source was added to the count.
    EXPECT_EQ(read->features, 1);
    seen = package_features(repeated, *read);
    ASSERT_TRUE(seen) << seen.error().message;
    // One begin call means that "Old" was not handed over. Were the passes to choose different
    // copies, the counts from the first would not fit the rows of the second.
    ASSERT_EQ(seen->sources.size(), 1u);
    EXPECT_EQ(seen->sources[0].size(), 1u);

    // A callback's error ends the second pass with it.
    ByteSource bytes = ByteSource::from_buffer(many);
    PackageFeatureSink stop;
    // Just batch is set here; begin and end keep their defaults, and the reader must still get as
    // far as the first batch.
    stop.batch = [](std::size_t, std::vector<NewFeature>&) -> Result<void> { return conflict("the job was cancelled"); };
    // Uses the result kept from the long text, since read now describes the one with repeated
    // keys.
    auto stopped = read_package_features(bytes, *many_read, stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "the job was cancelled");
}
