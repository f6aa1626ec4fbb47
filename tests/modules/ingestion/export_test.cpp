// The source export (GeoJSON and CSV), the package export and their refusals, run as jobs on a kit engine:
// exact bytes, paging and progress, cancellation and the stored file each leaves (or does not).
#include "kernel/engine/write.h"
#include "kernel/ops/ops.h"
#include "modules/ingestion/export.h"
#include "modules/ingestion/ingestion.h"
#include "tests/modules/ingestion/export_support.h"

using namespace vuo;
using namespace vuo::exporting;

namespace {

// The source most tests here share: one feature with everything and one with properties only.
// roads is made by k in its initialiser, so k must stay the first member.
struct ExportRoads {
    ExportKit k;
    std::string roads = k.make_source("Roads");
    std::string f1, f2;
    ExportRoads() {
        k.add_features(roads, {export_row("a", "A", {{"type", "Point"}, {"coordinates", {1.5, 2.25}}}, {{"b", 1}}),
                               export_row(std::nullopt, std::nullopt, nullptr, {{"a", "x"}, {"b", nullptr}})});
        // The ids are given out on insertion, so they are read back for use in the expected texts.
        // The order matters: f1 must be the feature with fid "a" and f2 the bare one.
        auto rows = list_features(k.engine(), k.kit.org, roads, std::nullopt, 10, 0);
        f1 = rows->at(0).id;
        f2 = rows->at(1).id;
    }
};

}  // namespace

// The first run names no format and the second asks for "geojson"; both must give the same kind of
// file, which fixes the default.
TEST(ExportSourceTest, EmptySourceAndRoadsAsGeoJson) {
    ExportRoads t;
    std::string empty = t.k.make_source("Empty");
    auto job = t.k.run("export.source", {{"source", empty}});
    ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
    Json result = job_result(job);
    EXPECT_EQ(result["features"], 0);
    EXPECT_EQ(result["size"], 42);
    EXPECT_EQ(t.k.file_bytes(result["file"]), R"({"type":"FeatureCollection","features":[]})");
    auto file = t.k.file_doc(result["file"]);
    EXPECT_EQ(file.data["name"], "Empty.geojson");
    EXPECT_EQ(file.data["mime"], "application/geo+json");
    EXPECT_EQ(file.data["origin"], "export");
    // The fallback 0 makes a document without the field pass as well: either way the file must not
    // be marked sensitive.
    EXPECT_EQ(file.data.value("sensitivity", 0), 0);

    job = t.k.run("export.source", {{"source", t.roads}, {"format", "geojson"}});
    ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
    EXPECT_EQ(job_result(job)["features"], 2);
    EXPECT_EQ(t.k.file_bytes(job_result(job)["file"]),
              R"({"type":"FeatureCollection","features":[{"fid":"a","geometry":{"coordinates":[1.5,2.25],"type":"Point"},"id":")" +
                  t.f1 + R"(","label":"A","properties":{"b":1},"type":"Feature"},{"fid":null,"geometry":null,"id":")" +
                  t.f2 + R"(","label":null,"properties":{"a":"x","b":null},"type":"Feature"}]})");
}

TEST(ExportSourceTest, BoxesAndTheirRefusals) {
    ExportRoads t;
    struct Case {
        const char* name;
        Json bbox;
        int features;  // -1: refused
    };
    // Edges count as inside, so a box with no area still finds the point lying on it. The feature
    // without a shape is in no box, yet a null box exports it too, which gives 2. The four rows
    // with -1 have the wrong order, length, element type or JSON type.
    const Case cases[] = {
        {"zero-size box on the point", Json::array({1.5, 2.25, 1.5, 2.25}), 1},
        {"box away from the point", Json::array({0, 0, 1, 1}), 0},
        {"null exports all", nullptr, 2},
        {"west above east", Json::array({20, 0, 10, 5}), -1},
        {"three numbers", Json::array({1, 2, 3}), -1},
        {"a text among them", Json::array({1, 2, "3", 4}), -1},
        {"an object", Json{{"w", 1}}, -1},
    };
    auto files_before = t.k.count("kind = 'files'");
    for (const auto& c : cases) {
        // The queue accepts any JSON as a box, so the shape is checked by the runner. That is why
        // the bad ones end as failed jobs and do not make run throw.
        auto job = t.k.run("export.source", {{"source", t.roads}, {"bbox", c.bbox}});
        if (c.features < 0) {
            EXPECT_EQ(job_status(job), "failed") << c.name;
            EXPECT_EQ(job_error(job), "The area to export must be four numbers: west, south, east and north.") << c.name;
        } else {
            ASSERT_EQ(job_status(job), "succeeded") << c.name << ": " << job_error(job);
            EXPECT_EQ(job_result(job)["features"], c.features) << c.name;
            // An export that finds nothing still stores a file. Three rows succeed, so three files
            // are expected in the end, and none from the four refusals.
            ++files_before;
        }
    }
    EXPECT_EQ(t.k.count("kind = 'files'"), files_before);
    // Holds for the refused runs as well as for those that succeeded.
    EXPECT_TRUE(t.k.part_files().empty());
}

TEST(ExportSourceTest, FileNamesAndFormats) {
    ExportKit k;
    struct Case {
        std::string source_name;
        const char* format;
        std::string file_name;
        const char* mime;
    };
    std::string long_name(150, 'n');
    // Characters unfit for file names and control characters each become "_", and a blank name
    // becomes "export". The last row fixes the order of steps: its 104 characters are cut to 100
    // first, leaving two spaces, the "x" and 97 of the 98 "y", and only then trimmed to "x" plus
    // 97. Trimming first would have kept all 98. The ending is added after the cut and does not
    // count towards the 100.
    const Case cases[] = {
        {"Roads: north/south", "geojson", "Roads_ north_south.geojson", "application/geo+json"},
        {"   ", "csv", "export.csv", "text/csv"},
        {long_name, "geojson", std::string(100, 'n') + ".geojson", "application/geo+json"},
        {"Tab\there <a|b>?", "package", "Tab_here _a_b__.vuopkg.json", "application/json"},
        {"  x" + std::string(98, 'y') + "  z", "csv", "x" + std::string(97, 'y') + ".csv", "text/csv"},
    };
    for (const auto& c : cases) {
        // Sources need a name that is not blank, so odd ones are written straight into the row.
        std::string source = k.make_source("placeholder");
        k.rename(source, c.source_name);
        auto job = k.run("export.source", {{"source", source}, {"format", c.format}});
        ASSERT_EQ(job_status(job), "succeeded") << c.source_name << ": " << job_error(job);
        auto file = k.file_doc(job_result(job)["file"]);
        EXPECT_EQ(file.data["name"], c.file_name) << c.source_name;
        EXPECT_EQ(file.data["mime"], c.mime) << c.source_name;
    }
    // Works on characters, not bytes: the two-byte letters survive, and the control character
    // U+0085, also two bytes long, gives a single "_" like the one-byte 0x7F before it.
    EXPECT_EQ(export_file_name("\xC3\xA9t\xC3\xA9\x7F\xC2\x85"), "\xC3\xA9t\xC3\xA9__");

    // Calls enqueue_job directly, as k.run would turn this refusal into an exception.
    auto refused = enqueue_job(k.admin, "export.source", "x", {{"source", k.make_source("K")}, {"format", "kml"}},
                               std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "job export.source: \"format\": must be one of: geojson, csv, package");
}

// Follows one rule through several sources: the columns come from the data. id, fid and label are
// always there, wkt only when a feature has a shape, and then the property names in sorted order.
TEST(ExportCsvTest, CellsColumnsAndQuoting) {
    ExportRoads t;
    auto job = t.k.run("export.source", {{"source", t.roads}, {"format", "csv"}});
    ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
    EXPECT_EQ(t.k.file_bytes(job_result(job)["file"]),
              "id,fid,label,wkt,a,b\n" + t.f1 + ",a,A,POINT (1.5 2.25),,1\n" + t.f2 + ",,,,x,\n");

    std::string empty = t.k.make_source("Empty");
    job = t.k.run("export.source", {{"source", empty}, {"format", "csv"}});
    EXPECT_EQ(job_result(job)["features"], 0);
    // Without features there is nothing to derive columns from, so only the three fixed ones are
    // left.
    EXPECT_EQ(t.k.file_bytes(job_result(job)["file"]), "id,fid,label\n");

    std::string odd = t.k.make_source("Odd", {{"kind", "table"}});
    // One value for each way a cell is written: text with quotes, a comma and a line break, an
    // object as compact JSON, booleans, and 3.0, which must keep its ".0". The key "x,y" needs
    // quoting in the header too. The second feature's properties are an array, so it adds no
    // columns and its row is an id followed by nine empty cells.
    t.k.add_features(odd, {export_row("n", std::nullopt, nullptr,
                                      {{"say", "he said \"hi\", then left\n"},
                                       {"obj", {{"k", {1, 2}}}},
                                       {"t", true},
                                       {"f", false},
                                       {"x", 2.5},
                                       {"w", 3.0},
                                       {"x,y", "plain"}}),
                           export_row(std::nullopt, std::nullopt, nullptr, Json::array({1, 2}))});
    // Puts a number where the fid is normally a text. The expected row shows that such a fid is
    // written as an empty cell, not as 7.
    t.k.exec("UPDATE docs SET data = json_set(data, '$.fid', 7) WHERE kind = 'features' AND "
             "json_extract(data, '$.fid') = 'n'");
    auto rows = list_features(t.k.engine(), t.k.kit.org, odd, std::nullopt, 10, 0);
    job = t.k.run("export.source", {{"source", odd}, {"format", "csv"}});
    ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
    EXPECT_EQ(t.k.file_bytes(job_result(job)["file"]),
              "id,fid,label,f,obj,say,t,w,x,\"x,y\"\n" + rows->at(0).id +
                  ",,,false,\"{\"\"k\"\":[1,2]}\",\"he said \"\"hi\"\", then left\n\",true,3.0,2.5,plain\n" +
                  rows->at(1).id + ",,,,,,,,,\n");
    // Properties stored as something other than an object give no columns, and a null shape no wkt column.
    std::string bare = t.k.make_source("Bare", {{"kind", "table"}});
    // Both features start with an ordinary "k" property and are changed in the table afterwards.
    // If the old value were still used anywhere, a "k" column would appear in the header.
    t.k.add_features(bare, {export_row("p", std::nullopt, nullptr, {{"k", 1}}),
                            export_row("q", std::nullopt, nullptr, {{"k", 2}})});
    // json() makes SQLite store a real array and a real null. Without it json_set would store the
    // texts "[5,6]" and "null", which is a different case.
    t.k.exec("UPDATE docs SET data = json_set(data, '$.properties', json('[5,6]'), '$.geometry', json('null')) "
             "WHERE kind = 'features' AND json_extract(data, '$.fid') = 'p'");
    // Here the plain text is wanted, so there is no json(): the properties become a JSON string.
    t.k.exec("UPDATE docs SET data = json_set(data, '$.properties', 'text') WHERE kind = 'features' AND "
             "json_extract(data, '$.fid') = 'q'");
    auto bare_rows = list_features(t.k.engine(), t.k.kit.org, bare, std::nullopt, 10, 0);
    job = t.k.run("export.source", {{"source", bare}, {"format", "csv"}});
    ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
    EXPECT_EQ(t.k.file_bytes(job_result(job)["file"]),
              "id,fid,label\n" + bare_rows->at(0).id + ",p,\n" + bare_rows->at(1).id + ",q,\n");
    // A text cell passes its bytes through, even when they are not valid UTF-8. The literal is
    // split because "\xFFa" would be read as one longer hex escape.
    EXPECT_EQ(csv_cell_text(Json("\xFF" "a")), "\xFF" "a");
    // Arrays are written as JSON, which must be valid UTF-8, so the bad byte turns into the
    // replacement character U+FFFD instead of making the export fail.
    EXPECT_EQ(csv_cell_text(Json::array({"\xFF"})), "[\"\xEF\xBF\xBD\"]");
}

// Features are written in pages of 5000 with one message after each page. The first half checks
// the messages and the joins between pages, the second half a cancel between two pages.
TEST(ExportSourceTest, PagesProgressAndCancel) {
    struct Case {
        int features;
        const char* format;
        std::vector<std::string> messages;
    };
    // The sizes sit around the page size: 5001 leaves a single feature for a second page, while
    // exactly 5000 must give one message and no report of an empty page after it.
    const Case cases[] = {
        {5001, "geojson", {"Written 5000 of 5001 features", "Written 5001 of 5001 features"}},
        {5000, "geojson", {"Written 5000 of 5000 features"}},
        {12000, "geojson",
         {"Written 5000 of 12000 features", "Written 10000 of 12000 features", "Written 12000 of 12000 features"}},
        {12000, "csv",
         {"Written 5000 of 12000 features", "Written 10000 of 12000 features", "Written 12000 of 12000 features"}},
        {12000, "package",
         {"Written 5000 of 12000 features", "Written 10000 of 12000 features", "Written 12000 of 12000 features"}},
    };
    for (const auto& c : cases) {
        // A new kit for each case, because record_progress can create its table only once per
        // database and the log must hold one job's messages.
        ExportKit k;
        std::string source = k.make_source("Many");
        k.add_points(source, c.features);
        k.record_progress();
        auto job = k.run("export.source", {{"source", source}, {"format", c.format}});
        ASSERT_EQ(job_status(job), "succeeded") << c.format << " " << c.features << ": " << job_error(job);
        auto seen = k.progress_seen();
        std::vector<std::string> messages;
        // Other messages of the job are logged as well; only those on written features are
        // compared.
        for (const auto& [p, m] : seen)
            if (m.rfind("Written", 0) == 0) messages.push_back(m);
        EXPECT_EQ(messages, c.messages) << c.format << " " << c.features;
        // Writing fills the first 95 percent of the progress: about 0.396 after 5000 features,
        // 0.792 after 10000 and 0.95 after the last. The full 1 is not reached by writing alone.
        if (c.features == 12000) {
            std::vector<double> fractions;
            for (const auto& [p, m] : seen)
                if (m.rfind("Written", 0) == 0) fractions.push_back(p);
            ASSERT_EQ(fractions.size(), 3u);
            EXPECT_DOUBLE_EQ(fractions[0], 5000.0 / 12000 * 0.95);
            EXPECT_DOUBLE_EQ(fractions[1], 10000.0 / 12000 * 0.95);
            EXPECT_DOUBLE_EQ(fractions[2], 0.95);
        }
        std::string bytes = k.file_bytes(job_result(job)["file"]);
        if (std::string(c.format) == "geojson") {
            Json parsed = Json::parse(bytes);
            ASSERT_EQ(parsed["features"].size(), static_cast<std::size_t>(c.features));
            // The last feature made is also the last one in the file, so the order holds across
            // pages.
            EXPECT_EQ(parsed["features"][static_cast<std::size_t>(c.features - 1)]["fid"],
                      "f" + std::to_string(c.features - 1));
            // A doubled comma would mean that two pages were joined badly. The search works
            // because the points made by add_points contain no such text themselves.
            EXPECT_EQ(bytes.find(",,"), std::string::npos);
        }
    }

    for (const char* format : {"geojson", "csv", "package"}) {
        ExportKit k;
        std::string source = k.make_source("Many");
        k.add_points(source, 12000);
        // Cancels after the first of three pages, with 7000 features still to write. The job must
        // notice before the end, store nothing and remove its partial file, whichever format it
        // writes.
        k.cancel_at("Written 5000 of 12000 features");
        auto files = k.count("kind = 'files'");
        auto job = k.run("export.source", {{"source", source}, {"format", format}});
        EXPECT_EQ(job_status(job), "cancelled") << format;
        EXPECT_EQ(k.count("kind = 'files'"), files) << format;
        EXPECT_TRUE(k.part_files().empty()) << format;
    }
}

TEST(ExportPackageTest, PackageTextLimitsAndKinds) {
    ExportRoads t;
    std::string empty = t.k.make_source("Empty");
    auto files = t.k.count("kind = 'files'");
    std::vector<std::string> many;
    // 21 is one above the limit, and the empty list tried beside it is one below the minimum.
    for (int i = 0; i < 21; ++i) many.push_back(t.k.make_source("S" + std::to_string(i)));
    for (const Json& ids : {Json::array(), Json(many)}) {
        auto job = t.k.run("export.package", {{"sources", ids}});
        EXPECT_EQ(job_error(job), "Choose between 1 and 20 sources to put in one package.") << ids.dump();
    }
    // Through the queue's check numbers become their text, so ["S1", 5] fails at the look-up of "5".
    auto numbered = t.k.run("export.package", {{"sources", {t.roads, 5}}});
    EXPECT_EQ(job_error(numbered), "source not found");
    EXPECT_EQ(t.k.count("kind = 'files'"), files);

    auto job = t.k.run("export.package", {{"sources", {t.roads, empty}}});
    ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
    Json result = job_result(job);
    EXPECT_EQ(result["sources"], 2);
    // The total over all sources in the package, here 2 and 0.
    EXPECT_EQ(result["features"], 2);
    std::string bytes = t.k.file_bytes(result["file"]);
    EXPECT_EQ(result["size"], bytes.size());
    // The first 47 characters are everything up to and including the bracket that opens the
    // sources.
    EXPECT_EQ(bytes.substr(0, 47), R"({"format":"vuo-package","version":1,"sources":[)");
    // Inside a package a feature's "id" is its fid, or null without one, and the document id is
    // not written at all. The GeoJSON export differs: it carries both. Source fields that were
    // never set appear as null.
    EXPECT_EQ(bytes,
              std::string(R"({"format":"vuo-package","version":1,"sources":[)") +
                  R"({"description":null,"kind":"vector","name":"Roads","schema":null,"style":null,"features":[)" +
                  R"({"geometry":{"coordinates":[1.5,2.25],"type":"Point"},"id":"a","label":"A","properties":{"b":1},"type":"Feature"},)" +
                  R"({"geometry":null,"id":null,"label":null,"properties":{"a":"x","b":null},"type":"Feature"}]},)" +
                  R"({"description":null,"kind":"vector","name":"Empty","schema":null,"style":null,"features":[]}],"aois":[],"presets":[]})");
    auto file = t.k.file_doc(result["file"]);
    // A fixed name, since a package of several sources has no single source to be named after.
    EXPECT_EQ(file.data["name"], "vuo-package.vuopkg.json");
    EXPECT_EQ(file.data["mime"], "application/json");
    EXPECT_EQ(file.data["origin"], "export");

    // Areas and presets: every one the exporter may list, in name order.
    Json square = {{"type", "Polygon"}, {"coordinates", {{{0, 0}, {1, 0}, {1, 1}, {0, 0}}}}};
    // Zulu is made before Alpha, so an export in order of creation would not match the expected
    // text.
    ASSERT_TRUE(create_doc(t.k.admin, "aois", {{"name", "Zulu"}, {"geometry", square}, {"tags", {"x", "y"}}}));
    ASSERT_TRUE(create_doc(t.k.admin, "aois", {{"name", "Alpha"}, {"geometry", square}, {"description", "d"}}));
    // Made with a name and a mapping only. The format "csv", the delimiter "," and skip_rows 0 in
    // the expected text are filled in by default.
    ASSERT_TRUE(create_doc(t.k.admin, "mapping_presets", {{"name", "P"}, {"mapping", {{"lat", "y"}, {"lon", "x"}}}}));
    // An area of another organisation. The expected tail spans the whole "aois" array, so "Hidden"
    // would break the comparison wherever it was listed.
    Context other = kit_org_context(t.k.kit, "Elsewhere");
    ASSERT_TRUE(create_doc(other, "aois", {{"name", "Hidden"}, {"geometry", square}}));
    job = t.k.run("export.package", {{"sources", {empty}}, {"include_aois", true}});
    ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
    bytes = t.k.file_bytes(job_result(job)["file"]);
    std::string tail = R"(],"aois":[{"description":"d","geometry":{"coordinates":[[[0,0],[1,0],[1,1],[0,0]]],"type":"Polygon"},"name":"Alpha","tags":[]},)"
                       R"({"description":null,"geometry":{"coordinates":[[[0,0],[1,0],[1,1],[0,0]]],"type":"Polygon"},"name":"Zulu","tags":["x","y"]}],)"
                       R"("presets":[{"delimiter":",","format":"csv","mapping":{"lat":"y","lon":"x"},"name":"P","skip_rows":0}]})";
    // Keeps the subtraction below from wrapping around: sizes are unsigned, and a text shorter
    // than the tail would give a huge start position.
    ASSERT_GE(bytes.size(), tail.size());
    EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
    // Through the queue the text "true" is read as true; only the runner's own reading refuses it.
    for (const Json& flag : {Json(false), Json(nullptr)}) {
        auto plain = t.k.run("export.package", {{"sources", {empty}}, {"include_aois", flag}});
        std::string text = t.k.file_bytes(job_result(plain)["file"]);
        const std::string end = R"(]}],"aois":[],"presets":[]})";
        EXPECT_EQ(text.substr(text.size() - end.size()), end) << flag.dump();
    }

    // A raster source never goes into a package, by either export; its GeoJSON is an empty collection.
    std::string scan = t.k.make_source("Scan", {{"kind", "raster"}});
    files = t.k.count("kind = 'files'");
    const std::string refusal = "Only vector and table sources can go into a package. \"Scan\" is a raster source.";
    // One raster source refuses the whole package, even beside a good one; the good one is not
    // exported alone.
    EXPECT_EQ(job_error(t.k.run("export.package", {{"sources", {t.roads, scan}}})), refusal);
    EXPECT_EQ(job_error(t.k.run("export.source", {{"source", scan}, {"format", "package"}})), refusal);
    EXPECT_EQ(t.k.count("kind = 'files'"), files);
    // GeoJSON has no such refusal: the job succeeds and counts no features.
    auto raster_geojson = t.k.run("export.source", {{"source", scan}});
    EXPECT_EQ(job_status(raster_geojson), "succeeded");
    EXPECT_EQ(job_result(raster_geojson)["features"], 0);
}

// Calls export_package directly with payloads that the queue would have converted or refused, to
// fix what the runner itself makes of them.
TEST(ExportPackageTest, RunnerReadsItsOwnPayload) {
    ExportRoads t;
    // The runner on a job whose payload never went through the queue's check.
    auto queued = enqueue_job(t.k.admin, "export.package", "raw", {{"sources", {t.roads}}}, std::nullopt, false);
    ASSERT_TRUE(queued) << queued.error().message;
    Document raw = *queued;
    // The number is skipped and the repeated id is kept, so the package holds Roads twice: 2
    // sources and 2 times 2 features. The flag is the text "true", not a boolean, and does not
    // count as set.
    raw.data["payload"] = {{"sources", {t.roads, 5, t.roads}}, {"include_aois", "true"}};
    JobContext job{t.k.admin, raw};
    auto answer = export_package(job);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["sources"], 2);
    EXPECT_EQ((*answer)["features"], 4);
    std::string text = t.k.file_bytes((*answer)["file"]);
    const std::string end = R"(]}],"aois":[],"presets":[]})";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // With both numbers skipped no source is left, so the answer is the same as for an empty list.
    raw.data["payload"] = {{"sources", {1, 2}}};
    JobContext numbers{t.k.admin, raw};
    auto refused = export_package(numbers);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Choose between 1 and 20 sources to put in one package.");
}

TEST(ExportSourceTest, RefusalsLeaveNoFile) {
    ExportRoads t;
    auto files = t.k.count("kind = 'files'");
    EXPECT_EQ(job_error(t.k.run("export.source", {{"source", "no-such-source"}})), "source not found");

    // Enough rights to queue the job and read the source, but no files:write. The refusal
    // therefore comes while the job runs, and it is the job that fails, not the queueing.
    ASSERT_TRUE(create_doc(t.k.admin, "roles",
                           {{"name", "reader-jobs"}, {"perms", {"sources:read", "jobs:write", "jobs:read"}}}));
    Context reader = create_test_user(t.k.kit.engine, t.k.kit.org, {"reader-jobs"});
    auto refused = t.k.run(reader, "export.source", {{"source", t.roads}});
    EXPECT_EQ(job_status(refused), "failed");
    EXPECT_EQ(job_error(refused), "you are not allowed to do this (files:write)");
    EXPECT_EQ(t.k.count("kind = 'files'"), files);

    // The upload limit applies to exported files too. Setting it to 1 MB lets a small source
    // exceed it.
    ExportKit big([](Config& c) { c.max_upload_mb = 1; });
    std::string source = big.make_source("Big");
    std::vector<NewFeature> rows;
    // 40 texts of 50000 characters are 2,000,000 bytes, well above 1 MB however the megabyte is
    // counted and whatever each format adds around them.
    for (int i = 0; i < 40; ++i) rows.push_back(export_row(std::nullopt, std::nullopt, nullptr,
                                                           {{"text", std::string(50000, 'x')}}));
    big.add_features(source, rows);
    auto before = big.count("kind = 'files'");
    // Every format must stop at the limit with the same message, so none of them writes its file
    // by a way that skips the check.
    for (const char* format : {"geojson", "csv", "package"}) {
        auto job = big.run("export.source", {{"source", source}, {"format", format}});
        EXPECT_EQ(job_error(job), "the file is larger than the limit of 1 MB") << format;
    }
    EXPECT_EQ(big.count("kind = 'files'"), before);
    // What had been written before the limit was reached must be gone too.
    EXPECT_TRUE(big.part_files().empty());
}
