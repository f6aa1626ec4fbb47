// The checks of a map's view, layers, notes, background and automatic feed fields, table by table, with
// the references read as a person of the kit's organisation.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/testkit/testkit.h"
#include "modules/maps/auto_feed.h"
#include "modules/maps/basemap.h"
#include "modules/maps/layers.h"

namespace vuo {
namespace {

// Feeds literal JSON to the map field checks and compares each outcome with a fixed text, either
// "ok" or the whole error message, so rewording a message in a check breaks its rows here. Small
// builders make valid features and layers of a chosen count, which lets a row vary one thing and
// sit exactly on a limit. The fixture supplies an editor and a person of another organisation;
// documents made by the second serve as references the editor must be refused. Most tests walk a
// table, while the last one follows changes that the check itself rewrites.
std::string map_check_outcome(const Result<void>& r) { return r.ok() ? "ok" : r.error().message; }

// With n = 0 this is still a valid, empty collection, which the layer rows use when the data is
// not what they test. All points are identical, so only their number can matter to a check.
Json map_check_features(std::size_t n) {
    Json features = Json::array();
    for (std::size_t i = 0; i < n; ++i)
        features.push_back({{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", {1, 2}}}}, {"properties", Json::object()}});
    return Json{{"type", "FeatureCollection"}, {"features", features}};
}

// The ids run g0, g1 and so on, because repeated ids would be refused for that reason and hide the
// limit on the number of layers.
Json map_check_layers(std::size_t n) {
    Json layers = Json::array();
    for (std::size_t i = 0; i < n; ++i)
        layers.push_back({{"id", "g" + std::to_string(i)}, {"type", "geojson"}, {"data", map_check_features(0)}});
    return layers;
}

class MapChecksTest : public ::testing::Test {
protected:
    // Must stay above the two contexts: members are initialised in the order they are declared,
    // and both contexts are built from the kit. GoogleTest makes a new fixture object for each
    // test, so every test starts its own kit.
    TestKit kit = start_test_kit();
    Context me = kit_user_context(kit, {"editor"});
    Context stranger = kit_org_context(kit, "Elsewhere");

    // Creates a map server as the given person and returns its id. Called with `me` it gives a
    // reference that passes, called with `stranger` one that must be refused.
    std::string server_of(const Context& owner) {
        auto doc = create_doc(owner, "map_servers", {{"name", "Tiles"}, {"url", "https://t.example.org/{z}/{x}/{y}.png"}});
        EXPECT_TRUE(doc.ok()) << doc.error().message;
        return doc->id;
    }
};

TEST_F(MapChecksTest, Views) {
    // The zoom rows show that the range is tested on the number as given: cut to whole numbers,
    // 24.5 would become 24 and -0.5 would become 0, and both would pass. Entries of the centre
    // that are not numbers are skipped before counting, so [13.4, "x", 52.5] leaves two numbers
    // and passes, while three real numbers do not. The limits themselves, such as 180 and -90, are
    // allowed.
    struct Case {
        const char* name;
        Json view;
        const char* want;
    } cases[] = {
        {"two numbers", {{"center", {13.4, 52.5}}, {"zoom", 10}}, "ok"},
        {"three numbers", {{"center", {13.4, 52.5, 0}}, {"zoom", 10}}, "bad"},
        {"a text left out", {{"center", {13.4, "x", 52.5}}, {"zoom", 3}}, "ok"},
        {"zoom 24.0", {{"center", {0, 0}}, {"zoom", 24.0}}, "ok"},
        {"zoom 24.5", {{"center", {0, 0}}, {"zoom", 24.5}}, "bad"},
        {"zoom -1", {{"center", {0, 0}}, {"zoom", -1}}, "bad"},
        {"zoom -0.5", {{"center", {0, 0}}, {"zoom", -0.5}}, "bad"},
        {"zoom as text", {{"center", {0, 0}}, {"zoom", "3"}}, "bad"},
        {"no zoom", {{"center", {0, 0}}}, "bad"},
        {"edges", {{"center", {180, -90}}, {"zoom", 0}}, "ok"},
        {"past the pole", {{"center", {0, 90.5}}, {"zoom", 0}}, "bad"},
        {"not an object", Json::array({1, 2}), "bad"},
    };
    // Every way a view can fail gives this one sentence, so the table only needs to say ok or bad.
    const std::string bad = "the map: the view needs a centre [longitude, latitude] and a zoom from 0 to 24";
    for (const auto& c : cases)
        EXPECT_EQ(map_check_outcome(check_view(c.view, "the map")), std::string(c.want) == "ok" ? "ok" : bad) << c.name;
    // A null view fails like any other wrong one, and the label passed in becomes the start of the
    // message.
    EXPECT_EQ(map_check_outcome(check_view(Json(), "Scene 3")),
              "Scene 3: the view needs a centre [longitude, latitude] and a zoom from 0 to 24");
}

TEST_F(MapChecksTest, Layers) {
    // Both servers must exist before the table is built, since its rows hold their ids.
    const std::string mine = server_of(me);
    const std::string foreign = server_of(stranger);
    // A layer that passes as it stands. The rows built from it change one key, so a refusal can
    // only come from that key.
    Json geo_with_style = {{"id", "a"}, {"name", "L"}, {"type", "geojson"}, {"data", map_check_features(1)}};
    // Takes the layer by value, so each row starts from the untouched base. The key is added or
    // replaced, and the layer is wrapped in a list because the check expects the whole layers
    // field.
    auto with = [&](Json layer, const char* key, Json value) {
        layer[key] = std::move(value);
        return Json::array({layer});
    };
    // Ids are trimmed before they are compared, so " a " and "a" clash, but case counts, so "A"
    // and "a" do not. The type is trimmed too, as " server " shows. Messages name a layer by its
    // name, or by its trimmed id when the name is blank: " s1 " is reported as "s1". The 65-letter
    // and blank id rows carry no data, yet the id is what gets reported. Null opacity or style
    // counts as not given.
    struct Case {
        const char* name;
        Json layers;
        std::string want;
    } cases[] = {
        {"not a list", Json::object(), "layers must be a list"},
        {"empty", Json::array(), "ok"},
        {"100", map_check_layers(100), "ok"},
        {"101", map_check_layers(101), "a map can have at most 100 layers"},
        {"not an object", Json::array({1}), "Layer 1 must be an object"},
        {"same id trimmed", Json::array({{{"id", " a "}, {"type", "geojson"}, {"data", map_check_features(0)}},
                                         {{"id", "a"}, {"type", "geojson"}, {"data", map_check_features(0)}}}),
         "Two layers use the id \"a\". Give each layer its own id."},
        {"case tells ids apart", Json::array({{{"id", "A"}, {"type", "geojson"}, {"data", map_check_features(0)}},
                                              {{"id", "a"}, {"type", "geojson"}, {"data", map_check_features(0)}}}),
         "ok"},
        {"64 letters", Json::array({{{"id", std::string(64, 'x')}, {"type", "geojson"}, {"data", map_check_features(0)}}}), "ok"},
        {"65 letters", Json::array({{{"id", std::string(65, 'x')}, {"type", "geojson"}}}),
         "Layer 1 needs a short id (up to 64 characters)"},
        {"blank id", Json::array({{{"id", "  "}, {"type", "geojson"}}}), "Layer 1 needs a short id (up to 64 characters)"},
        {"number id", Json::array({{{"id", 7}, {"type", "geojson"}}}), "Layer 1 needs a short id (up to 64 characters)"},
        {"server missing", Json::array({{{"id", "s"}, {"name", "L"}, {"type", "server"}}}), "Layer \"L\": choose a map server"},
        {"own server", Json::array({{{"id", "s"}, {"name", "L"}, {"type", " server "}, {"server", mine}}}), "ok"},
        {"foreign server", Json::array({{{"id", "s"}, {"name", "L"}, {"type", "server"}, {"server", foreign}}}),
         "Layer \"L\": you cannot use that map server"},
        {"unknown source, label from id", Json::array({{{"id", " s1 "}, {"name", " "}, {"type", "source"}, {"source", "nope"}}}),
         "Layer \"s1\": you cannot use that source"},
        {"raster without file", Json::array({{{"id", "r"}, {"name", "L"}, {"type", "raster"}}}), "Layer \"L\": choose a file"},
        {"2000 features", with(geo_with_style, "data", map_check_features(2000)), "ok"},
        {"2001 features", with(geo_with_style, "data", map_check_features(2001)),
         "Layer \"L\": at most 2000 features can be stored inside a map. Load bigger data as a source."},
        {"bare feature", with(geo_with_style, "data", map_check_features(1)["features"][0]),
         "Layer \"L\": the data must be a GeoJSON FeatureCollection"},
        {"opacity 1.5", with(geo_with_style, "opacity", 1.5), "Layer \"L\": opacity must be a number from 0 to 1"},
        {"opacity -1", with(geo_with_style, "opacity", -1), "Layer \"L\": opacity must be a number from 0 to 1"},
        {"opacity text", with(geo_with_style, "opacity", "0.5"), "Layer \"L\": opacity must be a number from 0 to 1"},
        {"opacity 0", with(geo_with_style, "opacity", 0), "ok"},
        {"opacity 1", with(geo_with_style, "opacity", 1), "ok"},
        {"opacity 0.5", with(geo_with_style, "opacity", 0.5), "ok"},
        {"opacity null", with(geo_with_style, "opacity", nullptr), "ok"},
        {"style text", with(geo_with_style, "style", "red"), "Layer \"L\": style must be an object"},
        {"style null", with(geo_with_style, "style", nullptr), "ok"},
        {"filter list", with(geo_with_style, "filter", Json::array()), "Layer \"L\": filter must be an object"},
        {"tiles", with(geo_with_style, "type", "tiles"), "Layer \"L\": the type must be source, server, geojson, grid or raster"},
    };
    for (const auto& c : cases) EXPECT_EQ(map_check_outcome(check_layers(me, c.layers)), c.want) << c.name;
}

TEST_F(MapChecksTest, NotesAndBackground) {
    Json point = {{"type", "Point"}, {"coordinates", {1, 2}}};
    Json many = Json::array();
    // These notes hold only a geometry, so a note without text is accepted. The 500 pass, and the
    // same list with one more is refused.
    for (int i = 0; i < 500; ++i) many.push_back({{"geometry", point}});
    EXPECT_EQ(map_check_outcome(check_notes(me, many)), "ok");
    many.push_back({{"geometry", point}});
    EXPECT_EQ(map_check_outcome(check_notes(me, many)), "a map can have at most 500 notes");
    EXPECT_EQ(map_check_outcome(check_notes(me, Json::object())), "notes must be a list");
    // A note with no geometry key and one whose geometry is null get different messages: the first
    // lacks a place, the second fails as GeoJSON. Notes are numbered from 1, so the bad second
    // entry is Note 2.
    EXPECT_EQ(map_check_outcome(check_notes(me, Json::array({{{"text", "x\n"}}}))), "Note 1 needs a place on the map");
    EXPECT_EQ(map_check_outcome(check_notes(me, Json::array({{{"geometry", point}}, {{"geometry", nullptr}}}))),
              "Note 2: GeoJSON must be an object");

    const std::string mine = server_of(me);
    const std::string foreign = server_of(stranger);
    // The background is matched exactly, unlike layer ids and types, which are trimmed: a leading
    // space or a capital letter turns "none" into a refused reference, and a space before a usable
    // server id does the same.
    struct Case {
        std::string basemap;
        const char* want;
    } cases[] = {
        {"none", "ok"}, {"None", "you cannot use that background map"}, {" none", "you cannot use that background map"},
        {"", "you cannot use that background map"}, {mine, "ok"}, {foreign, "you cannot use that background map"},
        {" " + mine, "you cannot use that background map"},
    };
    for (const auto& c : cases) EXPECT_EQ(map_check_outcome(check_basemap(me, Json(c.basemap))), c.want) << c.basemap;
}

// The check gets only the data and no context, so it judges shape alone: ids such as "a" to "j"
// pass although this test creates no models.
TEST_F(MapChecksTest, AutoFeedShapes) {
    // Each of these filters would be valid by its kind alone, so only their number, one above the
    // limit, can cause the refusal.
    Json eleven = Json::array();
    for (int i = 0; i < 11; ++i) eleven.push_back({{"kind", "vector"}});
    Json eleven_models = Json::array();
    for (int i = 0; i < 11; ++i) eleven_models.push_back("m" + std::to_string(i));
    // One usable criterion is enough for a filter. In the blank tags row neither " " nor the
    // number 3 counts as a tag, so nothing is left to select by. The blank text row has a good
    // first filter, which shows that the message numbers the failing one, from 1.
    struct Case {
        const char* name;
        Json data;
        const char* want;
    } cases[] = {
        {"nothing", Json::object(), "ok"},
        {"null filters", {{"auto_filters", nullptr}}, "ok"},
        {"filters object", {{"auto_filters", Json::object()}}, "the filters must be a list"},
        {"11 filters", {{"auto_filters", eleven}}, "a map can have at most 10 filters"},
        {"blank text second", {{"auto_filters", {{{"tags", {"port"}}}, {{"text", "  "}}}}},
         "Filter 2 needs a tag, some words from the name, or a kind of data"},
        {"filter not an object", {{"auto_filters", {"port"}}}, "Filter 1 needs a tag, some words from the name, or a kind of data"},
        {"only blank tags", {{"auto_filters", {{{"tags", {" ", 3}}}}}}, "Filter 1 needs a tag, some words from the name, or a kind of data"},
        {"each criterion", {{"auto_filters", {{{"tags", {"a"}}}, {{"text", "harbour"}}, {{"kind", "raster"}}}}}, "ok"},
        {"11 models", {{"auto_models", eleven_models}}, "choose at most 10 models, by id"},
        {"model not a text", {{"auto_models", {1}}}, "choose at most 10 models, by id"},
        {"models text", {{"auto_models", "m1"}}, "choose at most 10 models, by id"},
        {"10 models", {{"auto_models", Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"})}}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(map_check_outcome(check_auto_feed_fields(c.data)), c.want) << c.name;
}

TEST_F(MapChecksTest, ChosenModelsAndWhoRunsThem) {
    // One model in the editor's organisation and one in the stranger's, so the same call can be
    // tried with an id that may be used and one that may not.
    auto model = insert_doc_row(*kit.engine, "models", kit.org, {{"name", "Ships"}}, me.actor.user_id);
    ASSERT_TRUE(model.ok());
    auto hidden = insert_doc_row(*kit.engine, "models", *stranger.actor.org_id, {{"name", "Theirs"}}, stranger.actor.user_id);
    ASSERT_TRUE(hidden.ok());

    // The check writes into the change it is given: on success it records the acting person in
    // auto_run_as, so the change has to be a variable that can be read afterwards.
    Json change = {{"auto_models", {model->id}}};
    ASSERT_TRUE(check_auto_models(me, change, nullptr).ok());
    EXPECT_EQ(change["auto_run_as"], *me.actor.user_id);

    // One model out of reach refuses the whole list, even beside a usable one.
    Json foreign = {{"auto_models", {model->id, hidden->id}}};
    EXPECT_EQ(map_check_outcome(check_auto_models(me, foreign, nullptr)), "you cannot use one of those models");

    // A copy of the editor with only the token flag changed, so the refusal below comes from the
    // token and not from the person's rights or the model.
    Context limited = me;
    limited.actor.token_limited = true;
    Json by_token = {{"auto_models", {model->id}}};
    auto refused = check_auto_models(limited, by_token, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().message, "models that run by themselves cannot be chosen with a limited access token");
    // Emptying the list is still allowed with a limited token, since no model is left to run. The
    // person is recorded here as well.
    Json emptied = {{"auto_models", Json::array()}};
    ASSERT_TRUE(check_auto_models(limited, emptied, nullptr).ok());
    EXPECT_EQ(emptied["auto_run_as"], *me.actor.user_id);

    // Same organisation and same model as the editor's successful change, so the role makes the
    // difference.
    Context viewer = kit_user_context(kit, {"viewer"});
    Json unwritable = {{"auto_models", {model->id}}};
    EXPECT_EQ(check_auto_models(viewer, unwritable, nullptr).error().kind, ErrorKind::forbidden);

    // The models in force come from the stored map when the change names only the filters.
    Document stored;
    // The stored map holds the model the editor cannot use. The change below names no models, so
    // its refusal can only come from reading this list.
    stored.data = {{"auto_models", {hidden->id}}, {"auto_run_as", "someone"}};
    Json filters_only = {{"auto_filters", Json::array()}};
    EXPECT_EQ(map_check_outcome(check_auto_models(me, filters_only, &stored)), "you cannot use one of those models");

    // The system context passes with the same stored model that stopped the editor, and the
    // auto_run_as sent in the change is removed, not kept.
    Json by_system = {{"auto_filters", Json::array()}, {"auto_run_as", "x"}};
    ASSERT_TRUE(check_auto_models(kit_system_context(kit), by_system, &stored).ok());
    EXPECT_FALSE(by_system.contains("auto_run_as"));
    // A change that touches neither filters nor models skips these rules: the viewer refused above
    // passes, the stored model is not held against them, and no person is recorded.
    Json untouched = {{"name", "Other"}};
    ASSERT_TRUE(check_auto_models(viewer, untouched, &stored).ok());
    EXPECT_FALSE(untouched.contains("auto_run_as"));
}

}  // namespace
}  // namespace vuo
