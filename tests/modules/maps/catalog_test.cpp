// The two map commands on a kit engine: the layer catalogue for an owner and a viewer, and the features at a
// point, each from the cases that can go wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/files/file_store.h"
#include "kernel/features/feature_store.h"
#include "kernel/geom/geometry.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/maps/catalog.h"
#include "modules/maps/feature_info.h"

namespace vuo {
namespace {

// Makes a document with the fixed id d1, so the name and field helpers can be tested without an
// engine. A null name is left out of the data altogether: the null row below therefore tests a
// document with no name member, not one that stores a null.
Document catalog_doc_named(const Json& name, Json extra = Json::object()) {
    Document d;
    d.id = "d1";
    d.data = std::move(extra);
    if (!name.is_null()) d.data["name"] = name;
    return d;
}

TEST(MapCatalogNamesTest, GridAndTiffNames) {
    struct Row {
        Json name;
        bool grid;
        bool tiff;
    };
    // The rows fix how case counts. TIFF endings match in upper case as well as lower, but .asc
    // and .grid.json match in lower case only, so x.ASC is no grid. The ending must come last,
    // which rules out x.tif.bak, and a missing name or the number 12 must give false instead of an
    // error.
    const Row rows[] = {
        {"a.TIF", true, true},        {"b.tiff", true, true},     {"c.TIFF", true, true}, {"x.tif.bak", false, false},
        {"x.asc", true, false},       {"x.ASC", false, false},    {"r.grid.json", true, false},
        {"r.GRID.JSON", false, false}, {"notes.txt", false, false}, {nullptr, false, false}, {12, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_grid_file_name(catalog_doc_named(row.name)), row.grid) << row.name.dump();
        // is_tiff_name takes a text, so the rows with a null or a number go through
        // is_grid_file_name alone.
        if (row.name.is_string()) {
            EXPECT_EQ(is_tiff_name(row.name.get<std::string>()), row.tiff) << row.name;
        }
    }
}

TEST(MapCatalogNamesTest, ServersSplitOnlyOnFalseAndPickedFieldsAreNeverLeftOut) {
    std::vector<Document> servers;
    // The position in this list becomes the id: s0 has no enabled member, s1 has true, s2 false,
    // s3 the text "no" and s4 the number 0. Only the boolean false switches a server off, so s2
    // alone ends up in the second list.
    const Json states[] = {nullptr, true, false, "no", 0};
    for (std::size_t i = 0; i < std::size(states); ++i) {
        Document d = catalog_doc_named("s" + std::to_string(i));
        d.id = "s" + std::to_string(i);
        if (!states[i].is_null()) d.data["enabled"] = states[i];
        servers.push_back(d);
    }
    auto [on, off] = split_map_servers(servers);
    std::vector<std::string> on_ids;
    for (const auto& d : on) on_ids.push_back(d.id);
    // The servers that stay on keep the order in which they were passed in.
    EXPECT_EQ(on_ids, (std::vector<std::string>{"s0", "s1", "s3", "s4"}));
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].id, "s2");

    // The document has no bbox and has an extra member nobody asked for. The result must hold bbox
    // as null, drop extra, and carry the id although it is not in the list of fields.
    Json picked = pick_fields(catalog_doc_named("n", Json{{"style", {{"color", "#fff"}}}, {"extra", 1}}),
                              {"name", "style", "bbox"});
    EXPECT_EQ(picked, (Json{{"id", "d1"}, {"name", "n"}, {"style", {{"color", "#fff"}}}, {"bbox", nullptr}}));
}

TEST(MapCatalogSeedsTest, SeededServersComeInNameOrderAndSwitchedOffOnesHaveNoAddress) {
    // This address goes in through the configuration and is expected again as the url of the
    // OpenStreetMap entry, which shows that the seeded server takes its address from basemap_url.
    const std::string basemap = "https://tiles.kit.test/{z}/{x}/{y}.png";
    TestKit kit = start_test_kit({}, [&](Config& c) { c.basemap_url = basemap; });
    Context viewer = create_test_user(kit.engine, kit.org, {"viewer"});
    auto read = execute_command(viewer, "maps.layer_catalog", Json::object());
    ASSERT_TRUE(read.ok()) << read.error().message;
    Json answer = *read;
    std::set<std::string> members;
    // The member names are compared as a whole set, so a member added to the answer fails this
    // test just as a lost one does.
    for (auto it = answer.begin(); it != answer.end(); ++it) members.insert(it.key());
    EXPECT_EQ(members, (std::set<std::string>{"grids", "images", "images_total", "off", "servers", "sources"}));

    // Both counts follow from the seeded servers: adding a seed, removing one or switching one on
    // or off means changing them here too.
    ASSERT_EQ(answer["servers"].size(), 10u);
    ASSERT_EQ(answer["off"].size(), 5u);
    // The first free background in name order is the one a new map draws.
    Json first;
    // The null check on first makes the loop keep the earliest match and pass over later ones. The
    // result depends on the order of the servers, which is checked further down.
    for (const auto& s : answer["servers"])
        if (first.is_null() && s["basemap"] == true && s["cost"] == "free") first = s;
    EXPECT_EQ(first["name"], "OpenStreetMap");
    EXPECT_EQ(first["url"], basemap);
    EXPECT_EQ(first["basemap"], true);
    EXPECT_EQ(first["cost"], "free");
    // contains has to come first: reading a missing member of a non-const Json with square
    // brackets adds it as null, so the null check alone would also pass for a member that was
    // never sent.
    EXPECT_TRUE(first.contains("layers") && first["layers"].is_null());
    EXPECT_EQ(first.size(), 14u);
    // Neighbours are compared as plain texts, and equal names are allowed to stand side by side.
    for (std::size_t i = 1; i < answer["servers"].size(); ++i)
        EXPECT_LE(answer["servers"][i - 1]["name"].get<std::string>(), answer["servers"][i]["name"].get<std::string>());
    for (const auto& off : answer["off"]) {
        EXPECT_EQ(off["cost"], "paid") << off.dump();
        // A switched-off server must lack these members entirely, and a null would not do. An
        // entry that is on has 14 members; without these five, 9 are left, which is the size
        // checked after the loop.
        for (const char* hidden : {"url", "attribution", "min_zoom", "max_zoom", "layers"})
            EXPECT_FALSE(off.contains(hidden)) << hidden << " in " << off.dump();
        EXPECT_EQ(off.size(), 9u);
    }
    EXPECT_EQ(answer["images"], Json::array());
    EXPECT_EQ(answer["images_total"], 0);
}

// Each test gets a kit of its own with an owner and a viewer in one organisation. The order of the
// fields matters, because C++ initialises them from top to bottom: the owner is made from the kit,
// and the viewer needs the owner's organisation id.
struct MapCatalogTest : ::testing::Test {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Catalog Org");
    Context viewer = create_test_user(kit.engine, *owner.actor.org_id, {"viewer"});

    // A refused command is recorded as a failure but does not stop the test; the caller then gets
    // a null Json.
    Json catalog(const Context& who) {
        auto answer = execute_command(who, "maps.layer_catalog", Json::object());
        EXPECT_TRUE(answer.ok()) << answer.error().message;
        return answer ? *answer : Json();
    }
    // Every file gets the same few bytes, which are no picture at all, so differences between the
    // listed files can come only from their names. Returns the id, or an empty text after a
    // recorded failure.
    std::string stored_file(const std::string& name) {
        auto file = store_file_bytes(owner, name, "application/octet-stream", "bytes", "upload");
        EXPECT_TRUE(file.ok()) << file.error().message;
        return file ? file->id : "";
    }
    // Creates the source as the owner and returns its id, which the tests compare with the key or
    // source member of a picture. After a recorded failure the id is empty.
    std::string source(Json data) {
        auto doc = create_doc(owner, "sources", std::move(data));
        EXPECT_TRUE(doc.ok()) << doc.error().message;
        return doc ? doc->id : "";
    }
    // Changes rows directly, for states that the tests do not set up through a command, such as a
    // source without an organisation. A failed assertion leaves only this helper, and the calling
    // test carries on.
    void sql(const std::string& statement, const SqlParams& params = {}) {
        ASSERT_TRUE(db_run_statement(*kit.engine->db, statement, params).ok()) << statement;
    }
};

TEST_F(MapCatalogTest, AnEmptyFolderAnswersSixEmptyMembers) {
    // The statement has no condition on the organisation, so it also removes the seeded servers.
    // After it, the answer must still have its six members, with empty lists and a zero rather
    // than nulls.
    sql("DELETE FROM docs WHERE kind IN ('map_servers', 'sources', 'files')");
    EXPECT_EQ(catalog(viewer), (Json{{"grids", Json::array()},
                                     {"images", Json::array()},
                                     {"images_total", 0},
                                     {"off", Json::array()},
                                     {"servers", Json::array()},
                                     {"sources", Json::array()}}));
}

TEST_F(MapCatalogTest, AKeyInAServerAddressIsWholeForItsOwnerAndHiddenFromAViewer) {
    auto server = create_doc(owner, "map_servers",
                             Json{{"name", "Keyed"}, {"url", "https://tiles.example.org/{z}/{x}/{y}.png?access_token=sk-123"}});
    ASSERT_TRUE(server.ok()) << server.error().message;
    // Finds the server by its id and returns the address this person is shown. When it is not
    // listed, the text starts with "(absent)" and goes on with the whole answer, so that a failed
    // comparison shows what came back.
    auto url_seen_by = [&](const Context& who) {
        Json answer = catalog(who);
        for (const auto& s : answer["servers"])
            if (s["id"] == server->id) return s["url"].get<std::string>();
        return std::string("(absent)") + answer.dump();
    };
    EXPECT_EQ(url_seen_by(owner), "https://tiles.example.org/{z}/{x}/{y}.png?access_token=sk-123");
    EXPECT_EQ(url_seen_by(viewer), "https://tiles.example.org/{z}/{x}/{y}.png?access_token=********");
    // A person from another organisation does not get a masked address but no entry at all. The
    // search with position 0 checks that the text begins with the "(absent)" mark.
    Context stranger = kit_org_context(kit, "Other Org");
    EXPECT_EQ(url_seen_by(stranger).rfind("(absent)", 0), 0u);
}

TEST_F(MapCatalogTest, PicturesMergeRasterSourcesAndGridFilesOnce) {
    // This file is used by a raster source below, so it must show up once among the pictures,
    // under the source's id. The .asc and .TIFF files have no source and are listed under their
    // own ids, while x.ASC and x.tif.bak fail the rule for names.
    const std::string tif = stored_file("a.TIF");
    const std::string asc = stored_file("heights.asc");
    stored_file("x.ASC");
    stored_file("x.tif.bak");
    const std::string big = stored_file("scan.TIFF");
    // The palette inside meta is expected again as the classes member of this picture.
    const std::string raster = source(Json{{"name", "Raster A"}, {"kind", "raster"}, {"file", tif},
                                           {"meta", {{"palette", {{"1", "#ff0000"}}}}}});
    const std::string gone = stored_file("gone.tif");
    const std::string lost = source(Json{{"name", "Raster lost"}, {"kind", "raster"}, {"file", gone}});
    // The file goes only after the source that names it was made, which leaves a raster pointing
    // at nothing. It must stay in the list of pictures, as a grid that is not tiled.
    sql("DELETE FROM docs WHERE id = ?", {gone});
    const std::string no_file = source(Json{{"name", "Raster without file"}, {"kind", "raster"}});
    source(Json{{"name", "Scenes"}, {"kind", "imagery"}});
    source(Json{{"name", "Points"}, {"kind", "vector"}});

    Json answer = catalog(viewer);
    // The sources are listed whether or not they give a picture: the two rasters with a file id,
    // the raster without one, the imagery source and the vector source.
    EXPECT_EQ(answer["sources"].size(), 5u);
    std::vector<std::string> grids;
    for (const auto& g : answer["grids"]) grids.push_back(g["name"]);
    // a.TIF stays in the list of grids although a raster source uses it; the merging applies to
    // the pictures only. The deleted gone.tif is in neither.
    EXPECT_EQ(grids, (std::vector<std::string>{"a.TIF", "heights.asc", "scan.TIFF"}));

    struct Want {
        std::string key;
        std::string kind;
        std::string layer_type;
        bool tiled;
    };
    // The key is the source's id for a raster and the file's id for a grid. Two rasters and two
    // files without a source make the total of 4. The layer type is independent of the kind: a
    // TIFF without a source has kind grid but is drawn as a tiled raster.
    const Want wants[] = {{raster, "raster", "raster", true},
                          {lost, "raster", "grid", false},
                          {asc, "grid", "grid", false},
                          {big, "grid", "raster", true}};
    ASSERT_EQ(answer["images_total"], 4) << answer["images"].dump();
    ASSERT_EQ(answer["images"].size(), 4u);
    for (const auto& want : wants) {
        // Counting the matches, instead of stopping at the first, makes a picture that is listed
        // twice fail as well as one that is missing.
        int seen = 0;
        for (const auto& e : answer["images"]) {
            if (e["key"] != want.key) continue;
            ++seen;
            EXPECT_EQ(e["kind"], want.kind) << e.dump();
            EXPECT_EQ(e["layer_type"], want.layer_type) << e.dump();
            EXPECT_EQ(e["tiled"], want.tiled) << e.dump();
            // A grid entry must have no source member. That is asked with contains, since a const
            // Json must not be read with square brackets at a key it does not have.
            if (want.kind == "raster") EXPECT_EQ(e["source"], want.key);
            else EXPECT_FALSE(e.contains("source"));
        }
        EXPECT_EQ(seen, 1) << want.key;
    }
    for (const auto& e : answer["images"]) {
        // A raster source that names no file has nothing to draw, so it is counted among the
        // sources but not among the pictures.
        EXPECT_NE(e["key"], no_file);
        if (e["key"] == raster) {
            EXPECT_EQ(e["classes"], (Json{{"1", "#ff0000"}}));
        }
    }
    for (std::size_t i = 1; i < answer["images"].size(); ++i)
        EXPECT_GE(answer["images"][i - 1]["date"].get<std::string>(), answer["images"][i]["date"].get<std::string>());
}

TEST_F(MapCatalogTest, ImagerySourcesAddTheirScenesAndTheirFilesAreNotListedTwice) {
    const std::string f1 = stored_file("scene-one.tif");
    const std::string f2 = stored_file("scene-two.grid.json");
    const std::string imagery = source(Json{{"name", "Delivered pictures"}, {"kind", "imagery"}});
    // Builds one scene. A null geometry is left unset instead of being stored as a null, and a
    // missing label stays missing, so that the name has to come from elsewhere.
    auto scene = [](std::optional<std::string> label, Json props, Json geometry) {
        NewFeature f;
        f.label = std::move(label);
        f.properties = std::move(props);
        if (!geometry.is_null()) f.geometry = std::move(geometry);
        return f;
    };
    const Json box = {{"type", "Polygon"}, {"coordinates", {{{10, 50}, {11, 50}, {11, 51}, {10, 51}, {10, 50}}}}};
    const Json point = {{"type", "Point"}, {"coordinates", {3, 4}}};
    // Only the first two scenes name a file as a text, and only they may be listed; the others
    // have no file, no properties at all, or the number 7. The second has no label, so its name
    // comes from its scene property, S2, and its product sar makes it a radar layer.
    std::vector<NewFeature> fs = {
        scene("first", Json{{"file", f1}, {"gsd_m", 10}, {"acquired_at", "2025-05-01T10:00:00Z"}, {"cloud_cover", 3.5}}, box),
        scene(std::nullopt, Json{{"file", f2}, {"product", "sar"}, {"gsd_m", 0.5}, {"scene", "S2"}}, point),
        scene("no file", Json{{"gsd_m", 10}}, box),
        scene("no properties", Json(), box),
        scene("file as number", Json{{"file", 7}, {"product", "SAR"}}, box),
    };
    ASSERT_TRUE(insert_features(*kit.engine, *owner.actor.org_id, imagery, std::nullopt, fs).ok());
    // Without an organisation an imagery source adds nothing and fails nothing.
    const std::string orphan = source(Json{{"name", "Orphan"}, {"kind", "imagery"}});
    // The row is changed directly, after the source was created in the owner's organisation.
    sql("UPDATE docs SET org = NULL WHERE id = ?", {orphan});

    Json answer = catalog(owner);
    struct Want {
        std::string file;
        Json name;
        Json resolution;
        std::string layer_type;
        bool tiled;
        Json date;
        Json cloud;
        Json bbox;
    };
    // The scenes are compared by position, the dated one first. The box from 10, 50 to 11, 51
    // gives exactly those four numbers, while the single point 3, 4 gives a box without size: 3,
    // 4, 3, 4.
    const Want wants[] = {
        {f1, "first", "10 m", "optical", true, "2025-05-01T10:00:00Z", 3.5, Json::array({10, 50, 11, 51})},
        {f2, "S2", "0.5 m", "radar", false, nullptr, nullptr, Json::array({3, 4, 3, 4})},
    };
    std::vector<Json> scenes;
    for (const auto& e : answer["images"]) {
        // Both files would pass the rule for grid names by themselves. As scenes use them, no
        // entry of another kind may name them again.
        if (e["kind"] == "scene") scenes.push_back(e);
        else EXPECT_TRUE(e["file"] != f1 && e["file"] != f2) << "listed twice: " << e.dump();
    }
    ASSERT_EQ(scenes.size(), 2u) << answer["images"].dump();
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& e = scenes[i];
        const Want& w = wants[i];
        EXPECT_EQ(e["file"], w.file);
        // The key is the source's id, a colon and something more. The first check looks for that
        // beginning, the next makes sure that the part after the colon is not empty.
        EXPECT_EQ(e["key"].get<std::string>().rfind(imagery + ":", 0), 0u) << e.dump();
        EXPECT_GT(e["key"].get<std::string>().size(), imagery.size() + 1);
        EXPECT_EQ(e["source"], imagery);
        EXPECT_EQ(e["source_name"], "Delivered pictures");
        EXPECT_EQ(e["name"], w.name);
        EXPECT_EQ(e["resolution"], w.resolution);
        EXPECT_EQ(e["layer_type"], w.layer_type);
        EXPECT_EQ(e["tiled"], w.tiled);
        EXPECT_EQ(e["date"], w.date);
        EXPECT_EQ(e["cloud_cover"], w.cloud);
        EXPECT_EQ(e["bbox"], w.bbox);
        EXPECT_FALSE(e.contains("classes"));
    }
    EXPECT_EQ(answer["images_total"], 2);

    // Each imagery source gives at most 500 scenes.
    const std::string many = source(Json{{"name", "Many"}, {"kind", "imagery"}});
    std::vector<NewFeature> lots;
    // The file ids F0 to F599 belong to no stored file, and the scenes are listed all the same.
    // Together with the two scenes above, 500 of them make 502 pictures, well under the 1000 one
    // answer can hold, so only the limit for each source is at work.
    for (int i = 0; i < 600; ++i) lots.push_back(scene("s" + std::to_string(i), Json{{"file", "F" + std::to_string(i)}}, point));
    ASSERT_TRUE(insert_features(*kit.engine, *owner.actor.org_id, many, std::nullopt, lots).ok());
    std::size_t from_many = 0;
    Json again = catalog(owner);
    for (const auto& e : again["images"])
        if (e["source"] == many) ++from_many;
    EXPECT_EQ(from_many, 500u) << again["images_total"] << again["sources"].dump();
}

// The query counts i from 0 to 1000 and so writes 1001 files, one more than fits. The creation
// times are a millisecond apart: i = 999 gives second 00.999 and i = 1000 gives 01.000.
TEST_F(MapCatalogTest, AThousandPicturesAreAnsweredAndTheTotalCountsTheRest) {
    // Written straight into the store: a thousand uploads would only slow the test down.
    sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
        "SELECT printf('grid-%04d', i), 'files', ?, json_object('name', printf('grid%04d.asc', i)), "
        "printf('2024-01-01T00:00:%02d.%03dZ', i / 1000, i % 1000), '2024-01-01T00:00:00.000Z', NULL FROM n",
        {*owner.actor.org_id});
    // The oldest file is taken from the middle of the ids, so leaving it out shows that the cut
    // goes by date and not by id or by the order of writing.
    const std::string oldest = "grid-0500";
    sql("UPDATE docs SET created_at = '2001-01-01T00:00:00.000Z' WHERE id = ?", {oldest});
    Json answer = catalog(owner);
    EXPECT_EQ(answer["images_total"], 1001);
    ASSERT_EQ(answer["images"].size(), 1000u);
    for (const auto& e : answer["images"]) ASSERT_NE(e["key"], oldest);
    // The limit of 1000 holds for the pictures; the list of grids still has all 1001 files.
    EXPECT_EQ(answer["grids"].size(), 1001u);
}

TEST_F(MapCatalogTest, ReadingNeedsTheReadPermissions) {
    // This user belongs to the same organisation but has no role, so the refusal comes from the
    // missing permission. It must be an error, not an empty catalogue.
    Context nobody = create_test_user(kit.engine, *owner.actor.org_id, {});
    auto refused = execute_command(nobody, "maps.layer_catalog", Json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden) << refused.error().message;
}

struct MapFeatureInfoTest : MapCatalogTest {
    std::string places;
    // Longitude degrees east of (10, 50) that lie `km` away on the great circle.
    static double east_of_km(double km) { return km / (kEarthDiameterKm / 2 * std::cos(50 * M_PI / 180) * M_PI / 180); }
    static NewFeature info_feature(const std::string& label, Json geometry) {
        NewFeature f;
        f.label = label;
        f.geometry = std::move(geometry);
        return f;
    }
    static Json point_at(double x, double y) { return Json{{"type", "Point"}, {"coordinates", {x, y}}}; }
    // The far point is stored before the square, so the order of the answers has to come from the
    // distance. The line runs through the point 10, 50 that the tests ask about, but both its ends
    // are 2 km away. The feature without a shape must not turn up in an answer.
    void SetUp() override {
        places = source(Json{{"name", "Places"}});
        std::vector<NewFeature> fs = {
            info_feature("far 0.3", point_at(10 + east_of_km(0.3), 50)),
            info_feature("square", Json{{"type", "Polygon"},
                                        {"coordinates", {{{9.99, 49.99}, {10.01, 49.99}, {10.01, 50.01}, {9.99, 50.01}, {9.99, 49.99}}}}}),
            info_feature("line across", Json{{"type", "LineString"},
                                             {"coordinates", {{10 - east_of_km(2), 50.0}, {10 + east_of_km(2), 50.0}}}}),
            info_feature("no shape", nullptr),
            info_feature("at 40 km", point_at(10 + east_of_km(40), 50)),
            info_feature("at 60 km", point_at(10 + east_of_km(60), 50)),
        };
        // When an assertion fails here, GoogleTest does not run the body of the test, so no test
        // works on half the features.
        ASSERT_TRUE(insert_features(*kit.engine, *owner.actor.org_id, places, std::nullopt, fs).ok());
    }
    std::vector<std::string> labels(const Json& answer) {
        std::vector<std::string> out;
        for (const auto& f : answer["features"]) out.push_back(f["label"]);
        return out;
    }
};

TEST_F(MapFeatureInfoTest, NearestFeaturesWithinTheTolerance) {
    struct Row {
        const char* name;
        Json args;
        std::vector<std::string> labels;
    };
    const Row rows[] = {
        {"inside the polygon first, then the point 0.3 km away", Json{{"lon", 10.0}, {"lat", 50.0}},
         {"square", "far 0.3"}},
        {"0.2 km misses the point", Json{{"lon", 10.0}, {"lat", 50.0}, {"tolerance_km", 0.2}}, {"square"}},
        {"a line is measured to its vertices only", Json{{"lon", 10.0 + east_of_km(1)}, {"lat", 50.0}}, {}},
        {"500 works as 50", Json{{"lon", 10.0}, {"lat", 50.0}, {"tolerance_km", 500}},
         {"square", "far 0.3", "line across", "at 40 km"}},
        {"0 works as 0.001", Json{{"lon", 10 + east_of_km(40.0009)}, {"lat", 50.0}, {"tolerance_km", 0}}, {"at 40 km"}},
        {"0 still misses 2 m", Json{{"lon", 10 + east_of_km(40.002)}, {"lat", 50.0}, {"tolerance_km", 0}}, {}},
        {"the limits are accepted", Json{{"lon", 180}, {"lat", -90}}, {}},
    };
    for (const auto& row : rows) {
        Json args = row.args;
        // The source is the same for each row and is added here, so the rows show only what
        // differs.
        args["source"] = places;
        auto answer = execute_command(viewer, "maps.feature_info", args);
        ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error().message;
        EXPECT_EQ((*answer)["type"], "FeatureCollection") << row.name;
        EXPECT_EQ(labels(*answer), row.labels) << row.name;
    }
    auto near = execute_command(viewer, "maps.feature_info", Json{{"source", places}, {"lon", 10.0}, {"lat", 50.0}});
    ASSERT_TRUE(near.ok());
    // A point inside a polygon has distance zero, not the distance to its edge.
    EXPECT_EQ((*near)["features"][0]["distance_km"], 0.0);
    double km = (*near)["features"][1]["distance_km"];
    EXPECT_NEAR(km, 0.3, 1e-4);
    // The distance is rounded to four decimals, so ten thousand times the value must be a whole
    // number; 0.3 gives 3000.
    EXPECT_EQ(km * 10000, std::round(km * 10000));
    // The distance stands beside the properties, which keeps a computed value apart from the
    // stored ones.
    EXPECT_FALSE((*near)["features"][1]["properties"].contains("distance_km"));
}

TEST_F(MapFeatureInfoTest, FiveNearestOfSevenAndTiesKeepTheirStoredOrder) {
    const std::string crowd = source(Json{{"name", "Crowd"}});
    std::vector<NewFeature> fs;
    // In order of distance these are c4 at 0.05, c1 at 0.1, c3 and c5 both at 0.2, and c2 at 0.3.
    // The limit of five then cuts off c0 at 0.35 and c6 at 0.4. c3 comes before c5 because it was
    // stored first.
    const double kms[] = {0.35, 0.1, 0.3, 0.2, 0.05, 0.2, 0.4};
    for (std::size_t i = 0; i < std::size(kms); ++i)
        fs.push_back(info_feature("c" + std::to_string(i), point_at(10 + east_of_km(kms[i]), 50)));
    ASSERT_TRUE(insert_features(*kit.engine, *owner.actor.org_id, crowd, std::nullopt, fs).ok());
    auto answer = execute_command(viewer, "maps.feature_info", Json{{"source", crowd}, {"lon", 10}, {"lat", 50}});
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(labels(*answer), (std::vector<std::string>{"c4", "c1", "c3", "c5", "c2"}));
}

TEST_F(MapFeatureInfoTest, Refusals) {
    const std::string orphan = source(Json{{"name", "Orphan"}});
    sql("UPDATE docs SET org = NULL WHERE id = ?", {orphan});
    Context stranger = kit_org_context(kit, "Stranger Org");
    struct Row {
        const char* name;
        Context who;
        Json args;
        ErrorKind kind;
        std::string message;
    };
    // An empty message means that only the kind of error is compared. The system context can reach
    // the source without an organisation and so learns the real reason, while a stranger asking
    // for an existing source gets the same kind of error as for an unknown one.
    const Row rows[] = {
        {"longitude past 180", viewer, Json{{"source", places}, {"lon", 180.5}, {"lat", 0}}, ErrorKind::invalid,
         "The point must be a longitude from -180 to 180 and a latitude from -90 to 90."},
        {"latitude past -90", viewer, Json{{"source", places}, {"lon", 0}, {"lat", -90.01}}, ErrorKind::invalid,
         "The point must be a longitude from -180 to 180 and a latitude from -90 to 90."},
        {"no organisation", kit_system_context(kit), Json{{"source", orphan}, {"lon", 0}, {"lat", 0}},
         ErrorKind::invalid, "This data source belongs to no organization."},
        {"unknown source", viewer, Json{{"source", "no-such-source"}, {"lon", 0}, {"lat", 0}}, ErrorKind::not_found, ""},
        {"another organisation's source", stranger, Json{{"source", places}, {"lon", 0}, {"lat", 0}},
         ErrorKind::not_found, ""},
    };
    for (const auto& row : rows) {
        auto answer = execute_command(row.who, "maps.feature_info", row.args);
        ASSERT_FALSE(answer.ok()) << row.name;
        EXPECT_EQ(answer.error().kind, row.kind) << row.name << ": " << answer.error().message;
        if (!row.message.empty()) {
            EXPECT_EQ(answer.error().message, row.message) << row.name;
        }
    }
}

}  // namespace
}  // namespace vuo
