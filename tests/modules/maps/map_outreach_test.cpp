// What maps show to others and do by themselves: public links, the detections dashboard, the preview
// picture, and new sources joining matching maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/registry/registry.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/maps/auto_feed.h"
#include "modules/maps/hub.h"
#include "modules/maps/preview.h"

namespace vuo {
namespace {

// GeoJSON puts longitude first, so point(5, 2) lies at 5 east, 2 north. The inner pair of numbers
// becomes a JSON array, since a braced list turns into an object only when its items are pairs
// that start with a string.
Json point(double lon, double lat) { return Json{{"type", "Point"}, {"coordinates", {lon, lat}}}; }

// Folds a result into one string, so a success and a refusal can both be checked with a single
// EXPECT_EQ. An unexpected success then shows up as "ok" in the failure text.
std::string message(const Result<Json>& r) { return r.ok() ? "ok" : r.error().message; }

// Googletest builds a new fixture object for each TEST_F, so each test starts its own kit and
// direct edits to the docs table do not leak into the next test. The members are initialised in
// the order written; kit must stay first because both contexts are made from it.
class MapOutreachTest : public ::testing::Test {
protected:
    TestKit kit = start_test_kit();
    Context me = kit_user_context(kit, {"editor"});
    // A caller with a default actor, standing for a visitor who holds nothing but a link. What
    // such a call may read has to come from the token in its arguments.
    Context anyone{Actor{}, kit.engine};

    // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
    // returns a value. After a failed creation the test goes on with an empty Document, so later
    // failures in the same test may only be echoes of this one.
    Document make(const Context& who, const std::string& kind, Json data) {
        auto doc = create_doc(who, kind, std::move(data));
        EXPECT_TRUE(doc.ok()) << kind << ": " << doc.error().message;
        return doc.ok() ? *doc : Document{};
    }
    // Makes the source through the normal creation path, then puts the features straight into the
    // store without a load job. The caller must have an organisation, because org_id is
    // dereferenced unchecked; the anyone context does not fit here.
    Document source_with(const Context& who, const std::string& name, const std::vector<NewFeature>& features) {
        Document s = make(who, "sources", {{"name", name}, {"kind", "vector"}});
        auto stored = insert_features(*kit.engine, *who.actor.org_id, s.id, who.actor.user_id, features);
        EXPECT_TRUE(stored.ok()) << stored.error().message;
        return s;
    }
    // The class is written into the properties last, so it replaces a "class" already given in
    // extra. Passing {} for extra gives JSON null, which the assignment turns into an object.
    // Passing nullptr as the geometry makes a feature without a place.
    NewFeature detection(const std::string& cls, Json extra = Json::object(), Json geometry = point(1, 2)) {
        extra["class"] = cls;
        return NewFeature{std::nullopt, std::nullopt, std::move(geometry), std::move(extra)};
    }
    // Changes rows directly, so tests can reach states that the normal actions would refuse or
    // would set together with other fields. The ASSERT ends only this helper: after a failed
    // statement the calling test still runs on.
    void sql(const std::string& statement, const SqlParams& params = {}) {
        ASSERT_TRUE(db_run_statement(*kit.engine->db, statement, params).ok()) << statement;
    }
    Result<Json> run(const Context& who, const std::string& command, const Json& args) {
        return execute_command(who, command, args);
    }
};

TEST_F(MapOutreachTest, PublicMapLinks) {
    // The three points are spaced so that an area from 4,4 to 6,6 holds only the one at 5,5.
    Document roads = source_with(me, "Roads", {detection("a", {}, point(1, 1)), detection("b", {}, point(5, 5)),
                                               detection("c", {}, point(9, 9))});
    // Layer L refers to a stored source while G carries its data inside the map. Only L can be
    // read through the features command; G is used below to check the refusal.
    Document map = make(me, "workspaces",
                        {{"name", "Harbour"},
                         {"layers", {{{"id", "L"}, {"type", "source"}, {"source", roads.id}},
                                     {{"id", "G"}, {"type", "geojson"}, {"data", {{"type", "FeatureCollection"}, {"features", Json::array()}}}}}}});
    auto shared = run_action(me, "workspaces", map.id, "share_public", Json::object());
    ASSERT_TRUE(shared.ok()) << shared.error().message;
    const std::string token = (*shared)["token"];

    auto opened = run(anyone, "maps.public_workspace", {{"token", token}});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // The whole key list is compared, not just the presence of some keys, so a field added to the
    // public answer fails here until someone decides that outsiders may see it.
    std::vector<std::string> keys;
    for (const auto& item : opened->items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"basemap", "description", "layers", "name", "notes", "tags", "updated_at", "view"}));
    EXPECT_EQ((*opened)["name"], "Harbour");
    // The map was made without a description, and the key is still present with a null value.
    EXPECT_TRUE((*opened)["description"].is_null());

    // load_doc answers on two levels: the outer result says whether the lookup worked, the inner
    // optional whether the document exists. Both are checked before the double dereference below.
    auto stored_digest = load_doc(*kit.engine, "workspaces", map.id);
    ASSERT_TRUE(stored_digest && *stored_digest);
    // A shortened token, a lengthened one, a well-shaped one that was not handed out, and the
    // value kept in the map's own row. The last shows that reading the stored field is not enough
    // to open the link. The same kind and message are expected for each, so the answer does not
    // tell how close a guess was.
    for (const std::string& bad : {token.substr(0, 67), token + "0", "vuo_" + std::string(64, '0'),
                                   (**stored_digest).data["public_token"].get<std::string>()}) {
        auto refused = run(anyone, "maps.public_workspace", {{"token", bad}});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, ErrorKind::not_found);
        EXPECT_EQ(refused.error().message, "this link is not valid");
    }

    // Takes the arguments by value, so adding the token changes only this call's copy.
    auto layer = [&](Json args) {
        args["token"] = token;
        return run(anyone, "maps.public_features", args);
    };
    EXPECT_EQ((*layer({{"layer", "L"}}))["features"].size(), 3u);
    // A limit of 0 is treated as 1, neither as "nothing" nor as "no limit".
    EXPECT_EQ((*layer({{"layer", "L"}, {"limit", 0}}))["features"].size(), 1u);
    // An oversized limit is accepted rather than refused. With three features stored this does not
    // show where the upper bound lies.
    EXPECT_EQ((*layer({{"layer", "L"}, {"limit", 9999}}))["features"].size(), 3u);
    EXPECT_EQ((*layer({{"layer", "L"}, {"bbox", {4, 4, 6, 6}}}))["features"].size(), 1u);
    EXPECT_EQ(message(layer({{"layer", "L"}, {"bbox", {1, 2, 3}}})), "the area must be four numbers: west, south, east, north");
    // An inline layer and an unknown layer id get the same answer as a bad token, so the reply
    // does not reveal which layers exist.
    EXPECT_EQ(message(layer({{"layer", "G"}})), "this link is not valid");
    EXPECT_EQ(message(layer({{"layer", "nope"}})), "this link is not valid");
    // Raising the sensitivity of the source alone closes the layer, although the map's own row is
    // unchanged. It is set back to 0 right after, so that the next refusal can have only one
    // cause.
    sql("UPDATE docs SET data=json_set(data,'$.sensitivity',2) WHERE id=?1", {roads.id});
    EXPECT_EQ(message(layer({{"layer", "L"}})), "this link is not valid");
    sql("UPDATE docs SET data=json_set(data,'$.sensitivity',0) WHERE id=?1", {roads.id});
    Context other = kit_org_context(kit, "Elsewhere");
    Document theirs = source_with(other, "Theirs", {detection("x")});
    // Points layer L at another organisation's source. The link belongs to this organisation's
    // map, so the features must stay closed even though the map names them.
    sql("UPDATE docs SET data=json_set(data,'$.layers[0].source',?1) WHERE id=?2", {theirs.id, map.id});
    EXPECT_EQ(message(layer({{"layer", "L"}})), "this link is not valid");
    // Puts the layer back on the map's own source, so the sharing checks further down start from a
    // working map.
    sql("UPDATE docs SET data=json_set(data,'$.layers[0].source',?1) WHERE id=?2", {roads.id, map.id});

    // The link shows no more than its sharer may see now.
    sql("INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES ('role-mapper', 'roles', ?1, "
        "json('{\"name\":\"mapper\",\"perms\":[\"*:read\",\"*:write\"],\"clearance\":0}'), ?2, ?2, NULL)",
        {kit.org, now_text()});
    // The role row must exist before this user is made with it. The test then edits that one row
    // to change what the user may do, without touching the link.
    Context mapper = kit_user_context(kit, {"mapper"});
    Document own = make(mapper, "workspaces", {{"name", "Mine"}, {"layers", {{{"id", "L"}, {"type", "source"}, {"source", roads.id}}}}});
    auto own_link = run_action(mapper, "workspaces", own.id, "share_public", Json::object());
    ASSERT_TRUE(own_link.ok()) << own_link.error().message;
    const std::string own_token = (*own_link)["token"];
    // The starting point for the steps below: while the role still allows reading sources, the
    // link shows all three features.
    EXPECT_EQ((*run(anyone, "maps.public_features", {{"token", own_token}, {"layer", "L"}}))["features"].size(), 3u);
    // The added "!sources:read" takes back what "*:read" grants. The layer's features close at
    // once on the existing link, while the map itself still opens, because reading maps was not
    // withdrawn.
    sql("UPDATE docs SET data=json_set(data,'$.perms',json('[\"*:read\",\"*:write\",\"!sources:read\"]')) WHERE id='role-mapper'");
    EXPECT_EQ(message(run(anyone, "maps.public_features", {{"token", own_token}, {"layer", "L"}})), "this link is not valid");
    EXPECT_EQ(message(run(anyone, "maps.public_workspace", {{"token", own_token}})), "ok");
    // Disabling the person who shared closes the map as well, not only its layers.
    sql("UPDATE docs SET data=json_set(data,'$.status','disabled') WHERE id=?1", {*mapper.actor.user_id});
    EXPECT_EQ(message(run(anyone, "maps.public_workspace", {{"token", own_token}})), "this link is not valid");

    sql("UPDATE docs SET data=json_set(data,'$.sensitivity',1) WHERE id=?1", {map.id});
    EXPECT_EQ(message(run(anyone, "maps.public_workspace", {{"token", token}})), "this link is not valid");
    // Sensitivity goes back to 0 in the same statement that makes the map private, so this second
    // refusal comes from the sharing setting alone.
    sql("UPDATE docs SET data=json_set(data,'$.sensitivity',0,'$.sharing','private') WHERE id=?1", {map.id});
    EXPECT_EQ(message(run(anyone, "maps.public_workspace", {{"token", token}})), "this link is not valid");
}

TEST_F(MapOutreachTest, PublicStories) {
    Document map = make(me, "workspaces", {{"name", "Harbour"}});
    Document event = make(me, "world_events", {{"title", "Storm"}, {"starts_at", "2030-01-01"}});
    Context other = kit_org_context(kit, "Elsewhere");
    Document theirs = make(other, "world_events", {{"title", "Theirs"}, {"starts_at", "2030-01-01"}});
    // The second scene has no event on purpose: one from another organisation is written into it
    // after publishing.
    Document story = make(me, "stories", {{"title", "Tour"}, {"workspace", map.id},
                                          {"scenes", {{{"title", "One"}, {"event", event.id}}, {{"title", "Two"}}}}});
    // Asked before the story is published, with a token of the right shape that was not handed
    // out.
    auto draft = run(anyone, "maps.public_story", {{"token", "vuo_" + std::string(64, 'a')}});
    EXPECT_EQ(message(draft), "this link is not valid");
    auto published = run_action(me, "stories", story.id, "publish", Json::object());
    ASSERT_TRUE(published.ok()) << published.error().message;
    const std::string token = (*published)["token"];
    // json_set creates the missing "event" key in scene 1. The event is planted in the row after
    // publishing, so it is the opening of the link that has to filter it.
    sql("UPDATE docs SET data=json_set(data,'$.scenes[1].event',?1) WHERE id=?2", {theirs.id, story.id});
    auto opened = run(anyone, "maps.public_story", {{"token", token}});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ((*opened)["title"], "Tour");
    EXPECT_EQ((*opened)["scenes"][0]["event"]["properties"]["title"], "Storm");
    // Only the foreign event is left out; its scene stays in the list, so the scene numbers do not
    // shift.
    EXPECT_TRUE((*opened)["scenes"][1]["event"].is_null()) << "another organisation's event";
    EXPECT_FALSE(opened->contains("workspace"));

    // Going back to draft closes the link without changing the token. The status is restored next
    // so that the map's sharing can be tested by itself.
    sql("UPDATE docs SET data=json_set(data,'$.status','draft') WHERE id=?1", {story.id});
    EXPECT_EQ(message(run(anyone, "maps.public_story", {{"token", token}})), "this link is not valid");
    sql("UPDATE docs SET data=json_set(data,'$.status','published') WHERE id=?1", {story.id});
    sql("UPDATE docs SET data=json_set(data,'$.sharing','private') WHERE id=?1", {map.id});
    EXPECT_EQ(message(run(anyone, "maps.public_story", {{"token", token}})), "this link is not valid");
    // A private map closes the story, but a deleted one does not. This comes last because the map
    // row is needed for the step before. The "ok" also shows that the same token works again once
    // the status is back to published.
    sql("DELETE FROM docs WHERE id=?1", {map.id});
    EXPECT_EQ(message(run(anyone, "maps.public_story", {{"token", token}})), "ok");
}

TEST_F(MapOutreachTest, DashboardCounts) {
    // Each feature covers one case: a score with a full timestamp, a score with a bare day, a date
    // that is not text together with no geometry, and a feature without a class.
    Document ships = source_with(me, "Ships", {detection("ship", {{"score", 0.9}, {"date", "2024-05-01T10:00:00Z"}}),
                                               detection("ship", {{"score", 0.5}, {"date", "2024-05-02"}}),
                                               detection("boat", {{"date", 7}}, nullptr),
                                               NewFeature{std::nullopt, std::nullopt, point(0, 0), {{"other", 1}}}});
    Document planes = source_with(me, "Planes", {detection("plane")});
    Context other = kit_org_context(kit, "Elsewhere");
    Document theirs = source_with(other, "Theirs", {detection("x")});
    // Layers a and b share one source, and c is hidden. Expected is one entry for the ships, under
    // the name of the first layer that shows them, and nothing from the planes.
    Document map = make(me, "workspaces",
                        {{"name", "Watch"},
                         {"layers", {{{"id", "a"}, {"type", "source"}, {"source", ships.id}, {"name", "Harbour"}},
                                     {{"id", "b"}, {"type", "source"}, {"source", ships.id}},
                                     {{"id", "c"}, {"type", "source"}, {"source", planes.id}, {"visible", false}}}}});
    // Layers pointing elsewhere can only be stored directly: the map's own checks refuse them.
    sql("UPDATE docs SET data=json_insert(data,'$.layers[#]',json(?1)) WHERE id=?2",
        {Json{{"id", "d"}, {"type", "source"}, {"source", theirs.id}}.dump(), map.id});
    auto dash = [&](Json args) {
        args["workspace"] = map.id;
        return run(me, "maps.dashboard", args);
    };
    auto all = dash(Json::object());
    ASSERT_TRUE(all.ok()) << all.error().message;
    // Two ships and one boat. The feature without a class is not counted, the second layer on the
    // same source does not double the numbers, and the hidden layer adds none.
    EXPECT_EQ((*all)["total"], 3);
    EXPECT_EQ((*all)["classes"], (Json::parse(R"([{"count":1,"name":"boat"},{"count":2,"name":"ship"}])")));
    EXPECT_EQ((*all)["layers"], (Json{{{"count", 3}, {"name", "Harbour"}, {"source", ships.id}}}));
    // This is the layer of the other organisation: it is reported as skipped instead of failing
    // the whole dashboard. The hidden layer is not part of this number.
    EXPECT_EQ((*all)["layers_skipped"], 1);
    // The boat's date is the number 7, which is no day, so it is expected under the day the source
    // was created. That day is later than the two from May 2024 and therefore comes last in the
    // list.
    const std::string made_day = ships.created_at.substr(0, 10);
    Json days = (*all)["days"];
    ASSERT_EQ(days.size(), 3u) << days;
    EXPECT_EQ(days[0], (Json{{"count", 1}, {"day", "2024-05-01"}}));
    EXPECT_EQ(days[2], (Json{{"count", 1}, {"day", made_day}}));
    // Rows are sent only when asked for; the plain answer holds counts alone.
    EXPECT_FALSE(all->contains("rows"));

    // An empty list means that no class is chosen and gives 0, unlike a missing "classes", which
    // means no filter. all_classes still names boat and ship, so a caller can offer them for
    // choosing again.
    auto none = dash({{"classes", Json::array()}});
    EXPECT_EQ((*none)["total"], 0);
    EXPECT_EQ((*none)["all_classes"].size(), 2u);
    // The lower bound is inclusive: 0.9 and 0.5 stay, and the boat, having no score, drops out.
    EXPECT_EQ((*dash({{"min_score", 0.5}}))["total"], 2);
    // Both ends are inclusive, so the same day twice selects that one day and finds the second
    // ship.
    EXPECT_EQ((*dash({{"from", "2024-05-02"}, {"to", "2024-05-02"}}))["total"], 1);
    // As text, 2024-05-01 and 2024-05-02 sort before 2024-13-45 and drop out. The boat's creation
    // day in a later year sorts after it, which leaves 1.
    EXPECT_EQ((*dash({{"from", "2024-13-45"}}))["total"], 1) << "the digits are not checked against the calendar";
    EXPECT_EQ(message(dash({{"min_score", 1.2}})), "\"min_score\" must be between 0 and 1");
    EXPECT_EQ(message(dash({{"from", "2024-13"}})), "\"from\" must be a day written as YYYY-MM-DD");
    EXPECT_EQ(message(dash({{"to", "2024-1-3"}})), "\"to\" must be a day written as YYYY-MM-DD");
    EXPECT_EQ(message(dash({{"classes", "ship"}})), "\"classes\" must be a list of names");
    // A feature without geometry or score still gets a row, with null in those places, so the rows
    // agree with the total.
    auto rows = dash({{"rows", true}, {"classes", {"boat"}}});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ((*rows)["rows"], (Json{{{"class", "boat"}, {"day", made_day}, {"latitude", nullptr}, {"layer", "Harbour"},
                                      {"longitude", nullptr}, {"score", nullptr}}}));
}

TEST_F(MapOutreachTest, DashboardRowsStopAtTwentyThousand) {
    // Five sources of 4001 features make 20005, just over the limit of 20000. Since no single
    // source reaches it, the limit must hold across the layers together.
    std::vector<NewFeature> many(4001, detection("car"));
    std::vector<Document> sources;
    Json layers = Json::array();
    for (int i = 0; i < 5; ++i) {
        sources.push_back(source_with(me, "S" + std::to_string(i), many));
        layers.push_back({{"id", "l" + std::to_string(i)}, {"type", "source"}, {"source", sources.back().id}});
    }
    Document map = make(me, "workspaces", {{"name", "Cars"}, {"layers", layers}});
    auto answer = run(me, "maps.dashboard", {{"workspace", map.id}, {"rows", true}});
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    // The total keeps counting after the rows stop, so a caller can tell from the two numbers that
    // the list was cut.
    EXPECT_EQ((*answer)["total"], 20005);
    EXPECT_EQ((*answer)["rows"].size(), 20000u);
}

TEST_F(MapOutreachTest, PreviewPicture) {
    // The picture is 480 by 300. With 16 kept free on both sides, 10 degrees fill 448, or 44.8 per
    // degree; 5 degrees of latitude then take 224, and centring leaves (300 - 224) / 2 = 38 above.
    // The north-west corner therefore lands at 16, 38. The area is centred on the equator, where a
    // degree of longitude is not narrowed.
    PreviewProjection wide = preview_projection({{0, -2.5}, {10, 2.5}});
    EXPECT_EQ(path_data(wide, {{0, 2.5}}, false), "M16.0 38.0 ");
    // A closed ring without points gives the closing command alone.
    EXPECT_EQ(path_data(wide, {}, true), "Z");
    PreviewProjection polar = preview_projection({{0, 89}, {1, 89.5}});
    EXPECT_EQ(polar.k, 0.05);

    // One lone point has no width or height, the case in which a scale taken from the extent would
    // divide by zero.
    Document dot = source_with(me, "Dot", {NewFeature{std::nullopt, std::nullopt, point(3, 4), {}}});
    Document map = make(me, "workspaces", {{"name", "One"}, {"layers", {{{"id", "a"}, {"type", "source"}, {"source", dot.id}}}}});
    auto made = run(me, "maps.preview", {{"workspace", map.id}});
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ((*made)["shapes"], 1);
    EXPECT_EQ((*made)["layers_skipped"], 0);
    const std::string file_id = (*made)["file"];
    auto file = load_doc(*kit.engine, "files", file_id);
    ASSERT_TRUE(file && *file);
    EXPECT_EQ((**file).data["name"], "preview-" + map.id + ".svg");
    EXPECT_EQ((**file).data["mime"], "image/svg+xml");
    EXPECT_EQ((**file).data["origin"], "map-preview");
    EXPECT_EQ((**file).data["workspace"], map.id);
    auto path = stored_file_path(me, file_id);
    ASSERT_TRUE(path.ok());
    std::ifstream in(*path);
    std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The circle is not in the middle of the picture. Its place matches the top left corner of a
    // centred square: 300 less 16 above and below is 268, and (480 - 268) / 2 = 106. The whole
    // text is compared, so any change to the drawing format shows here.
    EXPECT_EQ(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 480 300\" width=\"480\" height=\"300\">"
                   "<rect width=\"100%\" height=\"100%\" fill=\"#10243b\"/>"
                   "<circle cx=\"106.0\" cy=\"16.0\" r=\"3.5\" fill=\"#4da3ff\"/></svg>");
    // Making the preview also records the file on the map, so the map must be loaded again to see
    // it.
    EXPECT_EQ(load_doc(*kit.engine, "workspaces", map.id)->value().data["thumbnail"], file_id);

    // Palette positions count hidden layers; a good colour is kept, a bad one replaced; a gone source is skipped.
    auto layer = [](const std::string& id, Json extra) {
        extra["id"] = id;
        extra["type"] = "geojson";
        extra["data"] = {{"type", "FeatureCollection"}, {"features", {{{"type", "Feature"}, {"geometry", point(1, 1)}}}}};
        return extra;
    };
    // By position: h is 0 and hidden, b is 1 and takes the second palette colour, c is 2 and keeps
    // its own #ABC, and d is 3 and takes the fourth colour because #abcde has five digits, which
    // is no valid hex colour.
    Document painted = make(me, "workspaces",
                            {{"name", "Colours"},
                             {"layers", {layer("h", {{"visible", false}}), layer("b", Json::object()),
                                         layer("c", {{"style", {{"color", "#ABC"}}}}),
                                         layer("d", {{"style", {{"color", "#abcde"}}}}),
                                         {{"id", "s"}, {"type", "source"}, {"source", dot.id}}}}});
    // Deleted only after the map was made, so the layer was valid when saved and its source is
    // missing when the picture is drawn.
    sql("DELETE FROM docs WHERE id=?1", {dot.id});
    auto colours = run(me, "maps.preview", {{"workspace", painted.id}});
    ASSERT_TRUE(colours.ok()) << colours.error().message;
    EXPECT_EQ((*colours)["layers_skipped"], 1);
    auto painted_path = stored_file_path(me, (*colours)["file"].get<std::string>());
    std::ifstream painted_in(*painted_path);
    std::string painted_svg((std::istreambuf_iterator<char>(painted_in)), std::istreambuf_iterator<char>());
    for (const char* colour : {"fill=\"#f2b94b\"", "fill=\"#ABC\"", "fill=\"#c79bf2\""})
        EXPECT_NE(painted_svg.find(colour), std::string::npos) << colour;
    // This is the first palette colour, as seen in the single-point picture above. It belongs to
    // the hidden layer's position, so it must not be handed on to the next visible layer.
    EXPECT_EQ(painted_svg.find("#4da3ff"), std::string::npos);
    EXPECT_EQ(painted_svg.find("#abcde"), std::string::npos);

    // A map with nothing to draw is refused with advice instead of getting an empty picture.
    Document empty = make(me, "workspaces", {{"name", "Empty"}});
    EXPECT_EQ(message(run(me, "maps.preview", {{"workspace", empty.id}})),
              "this map has no shapes to draw yet. Add a layer with data, then make the preview");
}

TEST(MapPreviewShapes, PolygonsLinesThenPoints) {
    PreviewProjection p = preview_projection({{0, 0}, {10, 5}});
    // The point is listed before the polygon on purpose. SVG paints later elements over earlier
    // ones, so the output has to reorder them, or the area would cover the point.
    Json collection{{"type", "GeometryCollection"},
                    {"geometries",
                     {point(5, 2),
                      {{"type", "Polygon"},
                       {"coordinates", {{{0, 0}, {10, 0}, {10, 5}, {0, 0}}, {{1, 1}, {2, 1}, {2, 2}, {1, 1}}}}}}}};
    std::string svg = shape_svg(p, {collection, "#123456"});
    // rfind with position 0 can match only at the start, which makes this a "begins with" check.
    EXPECT_EQ(svg.rfind("<path d=\"M", 0), 0u) << svg;
    EXPECT_EQ(std::count(svg.begin(), svg.end(), 'Z'), 2) << "holes share the outer ring's path";
    // Both rings here run in the same direction, so the default nonzero fill would paint the inner
    // one over. The even-odd rule leaves it open whichever way the rings are drawn.
    EXPECT_NE(svg.find("fill-rule=\"evenodd\""), std::string::npos);
    EXPECT_GT(svg.find("<circle"), svg.find("<path"));
}

// The failures the automatic runs announce, with the organisation they were told in.
Json g_auto_failures = Json::array();

// Handed to start_test_kit so that the listener is registered while the kit is set up. It has no
// fixture to write to and therefore collects into the global list. An event without an
// organisation is kept with a null "org".
void record_auto_failures(Registry& reg) {
    on_event(reg, "workspaces.auto_run_failed", [](const Context&, const Event& event) -> Result<void> {
        Json seen = event.data;
        seen["org"] = event.org ? Json(*event.org) : Json();
        g_auto_failures.push_back(std::move(seen));
        return {};
    });
}

class AutoFeedTest : public ::testing::Test {
protected:
    TestKit kit = start_test_kit(record_auto_failures);
    Context me = kit_user_context(kit, {"editor"});

    // The list is global and outlives each fixture, so failures from an earlier test would
    // otherwise be counted in this one.
    void SetUp() override { g_auto_failures = Json::array(); }
    Document make(const Context& who, const std::string& kind, Json data) {
        auto doc = create_doc(who, kind, std::move(data));
        EXPECT_TRUE(doc.ok()) << kind << ": " << doc.error().message;
        return doc.ok() ? *doc : Document{};
    }
    // A finished load of that source, as the job queue announces it.
    void loaded(const Context& who, const Document& source) {
        // The job row must be stored before the event goes out: the event carries just the job's
        // id and kind, while the source's id is found only in the row's result. The tests read the
        // maps directly after this call.
        const std::string job = new_id();
        Json data{{"kind", "ingest.file"}, {"title", "Load"}, {"status", "succeeded"}, {"payload", Json::object()},
                  {"result", {{"source", source.id}}}};
        ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                     "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
                                     "VALUES (?1, 'jobs', ?2, json(?3), ?4, ?4, ?5)",
                                     {job, *who.actor.org_id, data.dump(), now_text(), *who.actor.user_id})
                        .ok());
        emit_event(system_for(who, who.actor.org_id, who.actor.user_id), "job.succeeded", {{"id", job}, {"kind", "ingest.file"}});
    }
    // Reads the stored map anew, because the Document held by a test is a copy from the time of
    // creation. A map without layers gives null, which counts as size 0 and as empty.
    Json layers_of(const Document& map) { return load_doc(*kit.engine, "workspaces", map.id)->value().data["layers"]; }
};

TEST_F(AutoFeedTest, MatchingMapsGetTheSource) {
    Document roads = make(me, "sources", {{"name", "North roads 2024"}, {"kind", "vector"}, {"tags", {"Roads", "x"}}});
    // What the table pins down: tags are trimmed and compared without case, blank ones are
    // ignored, and the rest must all be on the source. Kind must match exactly, case included.
    // Text is trimmed and looked up without case as one piece of the name: "north roads" is in
    // "North roads 2024", but "north 2024" is not, although both words are.
    struct Case {
        const char* name;
        Json filters;
        Json extra;
        bool joins;
    } cases[] = {
        {"tags", Json::parse(R"([{"tags":[" ROADS ",""]}])"), Json::object(), true},
        {"two tags", Json::parse(R"([{"tags":["roads","y"]}])"), Json::object(), false},
        {"kind in another case", Json::parse(R"([{"kind":"Vector"}])"), Json::object(), false},
        {"kind", Json::parse(R"([{"kind":"vector"}])"), Json::object(), true},
        {"text", Json::parse(R"([{"text":" north ROADS "}])"), Json::object(), true},
        {"text of other words", Json::parse(R"([{"text":"north 2024"}])"), Json::object(), false},
        {"archived", Json::parse(R"([{"kind":"vector"}])"), {{"archived", true}}, false},
    };
    // Holds pointers into cases, which is declared earlier and so outlives this list.
    std::vector<std::pair<const Case*, Document>> maps;
    for (const auto& c : cases) {
        Document map = make(me, "workspaces", {{"name", c.name}, {"auto_filters", c.filters}});
        // Archiving goes through its own action; the stored flag is all the listener reads.
        for (const auto& item : c.extra.items())
            ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data=json_set(data,'$.' || ?1,json(?2)) WHERE id=?3",
                                         {item.key(), item.value().dump(), map.id})
                            .ok());
        maps.emplace_back(&c, map);
    }
    // A map that already has 100 layers. Its filter matches, so only the layer count can keep the
    // source out; it must stay at 100, with no older layer dropped to make room.
    Json full = Json::array();
    for (int i = 0; i < 100; ++i)
        full.push_back({{"id", "g" + std::to_string(i)}, {"type", "geojson"}, {"data", {{"type", "FeatureCollection"}, {"features", Json::array()}}}});
    Document crowded = make(me, "workspaces", {{"name", "Full"}, {"auto_filters", {{{"kind", "vector"}}}}, {"layers", full}});
    Context other = kit_org_context(kit, "Elsewhere");
    Document foreign = make(other, "workspaces", {{"name", "Theirs"}, {"auto_filters", {{{"kind", "vector"}}}}});

    loaded(me, roads);
    for (const auto& [c, map] : maps) {
        Json layers = layers_of(map);
        EXPECT_EQ(layers.size(), c->joins ? 1u : 0u) << c->name;
        if (c->joins && layers.size() == 1) {
            // The layer's id is built from the first 12 characters of the source's id, so it can
            // be predicted from the source.
            EXPECT_EQ(layers[0], (Json{{"id", "auto-" + roads.id.substr(0, 12)}, {"name", "North roads 2024"},
                                       {"source", roads.id}, {"type", "source"}, {"visible", true}}));
        }
    }
    EXPECT_EQ(layers_of(crowded).size(), 100u);
    EXPECT_TRUE(layers_of(foreign).empty()) << "another organisation's map";
    // The same load announced again, as when a source is refreshed. It must not add a second
    // layer.
    loaded(me, roads);
    EXPECT_EQ(layers_of(maps[0].second).size(), 1u) << "a map already showing the source gets nothing";
}

// The real load: the job queue runs "ingest.file", and its success brings the loaded source onto the
// matching maps of its own organisation only.
TEST_F(AutoFeedTest, ARealLoadJoinsTheMatchingMapsOfItsOrganisation) {
    const std::string geojson =
        R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]},)"
        R"("properties":{"name":"a"}}]})";
    // Takes one load through the whole path: store the file, queue the job, run the queue, then
    // read the job's result. It returns the id of the source that was filled, so the same helper
    // serves an existing source and one made by the load.
    auto load = [&](const Context& who, Json payload) {
        auto file = store_file_bytes(who, "roads.geojson", "", geojson, "upload");
        EXPECT_TRUE(file.ok()) << file.error().message;
        payload["file"] = file.ok() ? file->id : "";
        auto queued = execute_command(who, "jobs.enqueue", Json{{"kind", "ingest.file"}, {"payload", payload}});
        EXPECT_TRUE(queued.ok()) << queued.error().message;
        auto ran = run_jobs_now(kit);
        EXPECT_TRUE(ran.ok()) << ran.error().message;
        // The job is loaded again after the run, since the answer to the enqueue call was given
        // before the job had a status to check.
        Json job = queued.ok() ? load_doc(*kit.engine, "jobs", (*queued)["id"])->value().data : Json::object();
        EXPECT_EQ(job["status"], "succeeded") << job.dump();
        return job["result"].value("source", "");
    };
    Document roads = make(me, "sources", {{"name", "North roads 2024"}, {"kind", "vector"}, {"tags", {"Roads"}}});
    struct Case {
        const char* name;
        Json filters;
        bool joins;
    } cases[] = {
        {"tags", Json::parse(R"([{"tags":[" ROADS ",""]}])"), true},
        {"kind in another case", Json::parse(R"([{"kind":"Vector"}])"), false},
        {"text", Json::parse(R"([{"text":" north ROADS "}])"), true},
    };
    std::vector<Document> maps;
    for (const auto& c : cases) maps.push_back(make(me, "workspaces", {{"name", c.name}, {"auto_filters", c.filters}}));
    Context other = kit_org_context(kit, "Elsewhere");
    Document theirs = make(other, "workspaces", {{"name", "Theirs"}, {"auto_filters", Json::parse(R"([{"tags":["roads"]}])")}});

    // Loading into an existing source must report that same source, not a new one.
    ASSERT_EQ(load(me, {{"source", roads.id}}), roads.id);
    for (std::size_t i = 0; i < maps.size(); ++i) {
        Json layers = layers_of(maps[i]);
        if (!cases[i].joins) {
            EXPECT_TRUE(layers.empty()) << cases[i].name;
            continue;
        }
        EXPECT_EQ(layers, (Json{{{"id", "auto-" + roads.id.substr(0, 12)}, {"name", "North roads 2024"},
                                 {"source", roads.id}, {"type", "source"}, {"visible", true}}}))
            << cases[i].name;
    }
    EXPECT_TRUE(layers_of(theirs).empty()) << "a map of another organisation";

    // A new source made by the load joins too; the other organisation's own load reaches only its map.
    Document vectors = make(me, "workspaces", {{"name", "Vectors"}, {"auto_filters", Json::parse(R"([{"kind":"vector"}])")}});
    // The Vectors map was made after the first load, so its single layer can only come from this
    // one. The new source has no tags and does not reach the map that filters by tag.
    const std::string fresh = load(me, {{"new_source", {{"name", "Harbours"}, {"kind", "vector"}}}});
    ASSERT_FALSE(fresh.empty());
    ASSERT_EQ(layers_of(vectors).size(), 1u);
    EXPECT_EQ(layers_of(vectors)[0]["source"], fresh);
    Document their_roads = make(other, "sources", {{"name", "Roads"}, {"kind", "vector"}, {"tags", {"roads"}}});
    ASSERT_EQ(load(other, {{"source", their_roads.id}}), their_roads.id);
    ASSERT_EQ(layers_of(theirs).size(), 1u);
    EXPECT_EQ(layers_of(theirs)[0]["source"], their_roads.id);
    // Their source carries the tag that our first map filters on, so the organisation is the only
    // thing that keeps it out.
    EXPECT_EQ(layers_of(maps[0]).size(), 1u) << "our map did not get their source";
}

TEST_F(AutoFeedTest, ModelsRunAsTheChooser) {
    Document source = make(me, "sources", {{"name", "Scene"}, {"kind", "vector"}});
    Document map = make(me, "workspaces", {{"name", "Map"}, {"auto_filters", {{{"kind", "vector"}}}}});
    // Models that are gone since they were chosen: each run fails on its own and is announced.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data=json_set(data,'$.auto_models',json('[\"m1\",7,\"m2\"]')) WHERE id=?1",
                                 {map.id})
                    .ok());
    // The list holds two names and the number 7. The number is passed over without an
    // announcement, so two failures are expected, not three. The source still joins the map,
    // because a failing model does not undo the layer.
    loaded(me, source);
    EXPECT_EQ(load_doc(*kit.engine, "workspaces", map.id)->value().data["layers"].size(), 1u);
    ASSERT_EQ(g_auto_failures.size(), 2u) << g_auto_failures;
    EXPECT_EQ(g_auto_failures[0]["model"], "m1");
    EXPECT_EQ(g_auto_failures[0]["workspace"], map.id);
    EXPECT_EQ(g_auto_failures[0]["source"], source.id);
    EXPECT_EQ(g_auto_failures[0]["org"], kit.org);
    // The map's maker is still active here, so the failure must have another reason than the one
    // tested next.
    EXPECT_NE(g_auto_failures[0]["error"], "the person who chose these models is gone or disabled");

    Document later = make(me, "sources", {{"name", "Later"}, {"kind", "vector"}});
    // Disables the map's maker and lets an administrator do the next load. The runs must fail for
    // the person behind the models; they may not borrow the rights of whoever loaded the data.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data=json_set(data,'$.status','disabled') WHERE id=?1",
                                 {*me.actor.user_id})
                    .ok());
    // Cleared so that the count below covers only the second load.
    g_auto_failures = Json::array();
    loaded(kit_admin_context(kit), later);
    EXPECT_EQ(layers_of(map).size(), 2u);
    ASSERT_EQ(g_auto_failures.size(), 2u) << g_auto_failures;
    for (const auto& failure : g_auto_failures)
        EXPECT_EQ(failure["error"], "the person who chose these models is gone or disabled");

    Document nameless{};
    nameless.data = Json::object();
    // A map without a name falls back to "Map", and the id is cut to its first six characters. An
    // id shorter than that, as in the next check, is used whole.
    EXPECT_EQ(auto_model_output_name(nameless, "abcdefgh"), "Map \u00b7 abcdef");
    EXPECT_EQ(auto_model_output_name(map, "abc"), "Map \u00b7 abc");
}

TEST_F(AutoFeedTest, LayerAddedMeanwhileStays) {
    Document source = make(me, "sources", {{"name", "S"}, {"kind", "vector"}});
    Document map = make(me, "workspaces", {{"name", "M"}, {"auto_filters", {{{"kind", "vector"}}}}});
    // A snapshot from before the other change. It stands for the list of maps that the automatic
    // feed read at its start and works through while people go on editing.
    Document listed = load_doc(*kit.engine, "workspaces", map.id)->value();
    Json added = {{{"id", "mine"}, {"type", "geojson"}, {"data", {{"type", "FeatureCollection"}, {"features", Json::array()}}}}};
    ASSERT_TRUE(update_doc(me, "workspaces", map.id, {{"layers", added}}).ok());
    // Called with the outdated snapshot. The new layer has to be added to the layers stored now;
    // writing back the snapshot's own list would lose "mine".
    EXPECT_TRUE(add_source_to_map(system_for(me, kit.org, std::nullopt), listed, *get_doc(me, "sources", source.id)));
    Json layers = layers_of(map);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0]["id"], "mine");
}

}  // namespace
}  // namespace vuo
