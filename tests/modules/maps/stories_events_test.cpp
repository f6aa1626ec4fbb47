// Stories of a map and world events: the scene checks, publishing with a one-time link, the event times
// and the "maps.events" answer with its counts.
#include <gtest/gtest.h>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/maps/events.h"
#include "modules/maps/maps.h"

namespace vuo {
namespace {

// Checks stories and world events through the same document operations, actions and commands that
// the engine offers. The fixture supplies one editor and helpers that create a story or event and
// reduce a result to a short text. Story tests go from the scene rules to publishing, which
// depends on the story's map; event tests go from the time rules to the `maps.events` answer,
// where filters, limit and counts work on the same events.
Json story_scenes(std::size_t n) {
    Json scenes = Json::array();
    for (std::size_t i = 0; i < n; ++i) scenes.push_back({{"title", "Scene"}});
    return scenes;
}

class StoriesEventsTest : public ::testing::Test {
protected:
    // The kit must be declared before the user, since members are built in this order and the user
    // is made from the kit.
    TestKit kit = start_test_kit();
    Context me = kit_user_context(kit, {"editor"});

    // Success becomes "ok" and failure its message, so accepted and refused cases fit in one table
    // and compare as plain text.
    std::string failure(const Result<Document>& r) { return r.ok() ? "ok" : r.error().message; }
    // Title and scenes are written last and win over whatever `extra` holds; the title is fixed so
    // that a failure comes from the scenes or the extra fields.
    Result<Document> story(Json scenes, Json extra = Json::object()) {
        extra["title"] = "Tour";
        extra["scenes"] = std::move(scenes);
        return create_doc(me, "stories", extra);
    }
    // A failed create is reported here and gives back an empty document, so the calling test
    // carries on with an empty id.
    Document event(Json data) {
        auto doc = create_doc(me, "world_events", std::move(data));
        EXPECT_TRUE(doc.ok()) << doc.error().message;
        return doc.ok() ? *doc : Document{};
    }
};

TEST_F(StoriesEventsTest, Scenes) {
    // This event really exists, but in another organization. The refusal below is therefore about
    // access and not about an unknown id.
    Context stranger = kit_org_context(kit, "Elsewhere");
    auto hidden = create_doc(stranger, "world_events", {{"title", "Theirs"}, {"starts_at", "2030-01-01"}});
    ASSERT_TRUE(hidden.ok());
    Document mine = event({{"title", "Storm"}, {"starts_at", "2030-01-01"}});
    // The first two scenes are good, so the message must say 3: positions are counted from 1
    // although the list index is 2.
    Json bad_view = story_scenes(3);
    bad_view[2]["view"] = {{"center", {1, 2}}, {"zoom", 30}};
    // Each letter takes two bytes, so this text is 5000 letters but 10000 bytes; it passes only if
    // the limit counts letters.
    std::string wide;
    for (int i = 0; i < 5000; ++i) wide += "\xc3\xa9";
    auto scene = [](Json extra) {
        extra["title"] = "One";
        return Json::array({extra});
    };
    // Both sides of each size limit are here: 50 scenes pass and 51 fail, 3600 seconds pass and
    // 3601 fail. An event id is accepted with spaces around it, and a blank one counts as no
    // event. A layer's own message is kept and gets the scene number in front.
    struct Case {
        const char* name;
        Json scenes;
        const char* want;
    } cases[] = {
        {"none", Json::array(), "A story needs between 1 and 50 scenes"},
        {"51", story_scenes(51), "A story needs between 1 and 50 scenes"},
        {"50", story_scenes(50), "ok"},
        {"not a list", Json::object(), "A story needs between 1 and 50 scenes"},
        {"bad third view", bad_view, "Scene 3: the view needs a centre [longitude, latitude] and a zoom from 0 to 24"},
        {"blank title", Json::array({{{"title", "  "}}}), "Scene 1: every scene needs a title"},
        {"empty object", Json::array({Json::object()}), "Scene 1: every scene needs a title"},
        {"not an object", Json::array({"x"}), "Scene 1: a scene must be an object"},
        {"5000 wide letters", scene({{"text", wide}}), "ok"},
        {"5001 letters", scene({{"text", std::string(5001, 'a')}}), "Scene 1: the text can be at most 5000 characters"},
        {"seconds 0", scene({{"seconds", 0}}), "Scene 1: seconds must be a number from 1 to 3600"},
        {"seconds -5", scene({{"seconds", -5}}), "Scene 1: seconds must be a number from 1 to 3600"},
        {"seconds 3601", scene({{"seconds", 3601}}), "Scene 1: seconds must be a number from 1 to 3600"},
        {"seconds text", scene({{"seconds", "10"}}), "Scene 1: seconds must be a number from 1 to 3600"},
        {"seconds 0.5", scene({{"seconds", 0.5}}), "ok"},
        {"seconds 3600", scene({{"seconds", 3600}}), "ok"},
        {"hidden event", scene({{"event", hidden->id}}), "Scene 1: you cannot use that event"},
        {"own event", scene({{"event", " " + mine.id + " "}}), "ok"},
        {"blank event", scene({{"event", " "}}), "ok"},
        {"layers", scene({{"layers", {{{"id", "x"}, {"type", "tiles"}}}}}),
         "Scene 1: Layer \"x\": the type must be source, server, geojson, grid or raster"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(story(c.scenes)), c.want) << c.name;
    // A story cannot be created as published, which leaves the Publish action as the step that
    // also makes the link.
    EXPECT_EQ(failure(story(story_scenes(1), {{"status", "published"}})), "Use the Publish action to publish a story.");

    auto kept = story(story_scenes(1));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->data["status"], "draft");
    // The change leaves the scenes out, so it must not be refused for having none.
    EXPECT_EQ(failure(update_doc(me, "stories", kept->id, {{"summary", "only words"}})), "ok");
}

TEST_F(StoriesEventsTest, PublishingFollowsTheMap) {
    // The map is private and names nobody else, so the story attached to it starts out closed as
    // well.
    auto map = create_doc(me, "workspaces", {{"name", "Harbour"}, {"sharing", "private"}});
    ASSERT_TRUE(map.ok());
    auto tour = story(story_scenes(2), {{"workspace", map->id}});
    ASSERT_TRUE(tour.ok());
    EXPECT_EQ(run_action(me, "stories", tour->id, "publish", Json::object()).error().message,
              "this story belongs to a map that is only for some people; open the map to the organization before "
              "publishing");
    // The story follows its map: another editor gets "not found" instead of "forbidden", which
    // does not reveal that the story exists.
    Context other = kit_user_context(kit, {"editor"});
    EXPECT_EQ(get_doc(other, "stories", tour->id).error().kind, ErrorKind::not_found);

    // Opening the map is the one thing that changes between the refused publish and this accepted
    // one.
    ASSERT_TRUE(update_doc(me, "workspaces", map->id, {{"sharing", "org"}}).ok());
    auto published = run_action(me, "stories", tour->id, "publish", Json::object());
    ASSERT_TRUE(published.ok()) << published.error().message;
    const std::string token = (*published)["token"];
    EXPECT_EQ(token.substr(0, 4), "vuo_");
    // The row is read straight from the engine to see what was really stored: the hash of the
    // token and not the token.
    auto stored = load_doc(*kit.engine, "stories", tour->id);
    EXPECT_EQ((*stored)->data["status"], "published");
    EXPECT_EQ((*stored)->data["public_token"], sha256_hex(token));
    // Publishing a second time succeeds but gives no token, as the whole answer is compared.
    EXPECT_EQ(*run_action(me, "stories", tour->id, "publish", Json::object()), (Json{{"published", true}}));
    EXPECT_EQ(*run_action(me, "stories", tour->id, "unpublish", Json::object()), (Json{{"published", false}}));
    stored = load_doc(*kit.engine, "stories", tour->id);
    EXPECT_EQ((*stored)->data["status"], "draft");
    EXPECT_FALSE((*stored)->data.contains("public_token"));
    // Unpublishing dropped the fingerprint, so publishing again has to make a new token, and the
    // old one no longer matches.
    EXPECT_NE((*run_action(me, "stories", tour->id, "publish", Json::object()))["token"], token);

    // `create_doc` would refuse a story without scenes, so the row is inserted directly to reach
    // the check that the action makes itself.
    auto empty = insert_doc_row(*kit.engine, "stories", kit.org, {{"title", "Empty"}, {"scenes", Json::array()}}, me.actor.user_id);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(run_action(me, "stories", empty->id, "publish", Json::object()).error().message,
              "Add at least one scene before publishing.");
}

TEST_F(StoriesEventsTest, EventTimes) {
    EXPECT_EQ(failure(create_doc(me, "world_events", {{"title", "A"}, {"starts_at", "2030-01-01T00:00:00.000Z"},
                                                      {"ends_at", "2029-12-31T23:59:59.999Z"}})),
              "An event cannot end before it starts.");
    // A bare date means midnight UTC, so start and end are the same moment, which is allowed.
    // Times are stored in one form with milliseconds, whatever form was sent.
    Document same = event({{"title", "A"}, {"starts_at", "2030-01-01"}, {"ends_at", "2030-01-01T00:00:00Z"}});
    EXPECT_EQ(same.data["ends_at"], "2030-01-01T00:00:00.000Z");
    // The change carries the end alone, so the rule has to compare it with the start that is
    // already stored.
    EXPECT_EQ(failure(update_doc(me, "world_events", same.id, {{"ends_at", "2029-12-31T23:59:59.999Z"}})),
              "An event cannot end before it starts.");
    // Null removes the end, and an event without an end has nothing to break the rule with.
    EXPECT_EQ(failure(update_doc(me, "world_events", same.id, {{"ends_at", nullptr}})), "ok");
}

TEST(MapDataAfterChangeTest, NullRemovesOthersReplace) {
    // A null takes its key away, a new key is added, and a key that the change does not mention
    // stays.
    EXPECT_EQ(data_after_change({{"a", 1}, {"b", 2}}, {{"b", nullptr}, {"c", 3}}), (Json{{"a", 1}, {"c", 3}}));
    // Starting from a null document works as if it were an empty object.
    EXPECT_EQ(data_after_change(Json(), {{"a", {{"x", 1}}}}), (Json{{"a", {{"x", 1}}}}));
    // The change replaces top-level values whole and does not merge inside them, so `y` is gone
    // from the result.
    EXPECT_EQ(data_after_change({{"a", {{"x", 1}, {"y", 2}}}}, {{"a", {{"x", 5}}}}), (Json{{"a", {{"x", 5}}}}));
}

TEST_F(StoriesEventsTest, EventsAsFeatures) {
    // The three events are chosen to differ under each filter: the first is the newest and sits at
    // longitude 5, latitude 0, the second has an end but no place, and the third is far off at 50,
    // 50 with no end.
    Document a = event({{"title", "Quake"}, {"starts_at", "2030-01-03"}, {"category", "natural"}, {"severity", "major"},
                        {"geometry", {{"type", "Point"}, {"coordinates", {5, 0}}}}, {"external_id", "q1"}});
    Document b = event({{"title", "Outage"}, {"starts_at", "2030-01-02"}, {"ends_at", "2030-01-02T12:00:00Z"},
                        {"category", "infrastructure"}});
    Document c = event({{"title", "Storm"}, {"starts_at", "2030-01-01"}, {"category", "weather"},
                        {"geometry", {{"type", "Point"}, {"coordinates", {50, 50}}}}});
    auto run = [&](Json args) { return execute_command(me, "maps.events", args); };

    auto all = run(Json::object());
    ASSERT_TRUE(all.ok()) << all.error().message;
    std::vector<std::string> keys;
    for (const auto& item : all->items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"counts_by_category", "counts_by_severity", "features", "type"}));
    ASSERT_EQ((*all)["features"].size(), 3u);
    // Features come newest first, which is the order of creation in this test.
    EXPECT_EQ((*all)["features"][0]["id"], a.id);
    EXPECT_EQ((*all)["features"][1]["geometry"], nullptr);
    // The whole object is compared: `external_id` was stored but is left out, fields without a
    // value do not appear, and the status was filled in by default.
    EXPECT_EQ((*all)["features"][0]["properties"],
              (Json{{"title", "Quake"}, {"starts_at", "2030-01-03T00:00:00.000Z"}, {"category", "natural"},
                    {"severity", "major"}, {"status", "active"}}));

    auto one = run({{"limit", 1}});
    ASSERT_TRUE(one.ok());
    EXPECT_EQ((*one)["features"].size(), 1u);
    // The counts cover all three matches although one feature is returned. The two events created
    // without a severity count as "info".
    EXPECT_EQ((*one)["counts_by_category"], (Json{{"infrastructure", 1}, {"natural", 1}, {"weather", 1}}));
    EXPECT_EQ((*one)["counts_by_severity"], (Json{{"info", 2}, {"major", 1}}));
    // Numbers below 1 are raised to 1.
    for (Json limit : {Json(0), Json(-4)}) EXPECT_EQ((*run({{"limit", limit}}))["features"].size(), 1u);
    // The text "2" is not read as a number: it would cut the answer to two features, yet all three
    // come back.
    for (Json limit : {Json(5000), Json(2.5), Json("2")}) EXPECT_EQ((*run({{"limit", limit}}))["features"].size(), 3u);

    // A point on the box's edge stays; an event without geometry goes whenever an area is given.
    for (Json box : {Json("0, 0,x, 5 ,5"), Json::array({0, 0, 5, 5})}) {
        // The text form drops the part that is not a number, so "0, 0,x, 5 ,5" becomes the same
        // box as the list 0, 0, 5, 5.
        auto boxed = run({{"bbox", box}});
        ASSERT_TRUE(boxed.ok()) << boxed.error().message;
        ASSERT_EQ((*boxed)["features"].size(), 1u);
        EXPECT_EQ((*boxed)["features"][0]["id"], a.id);
    }
    // In turn: too few numbers, west beyond east, south beyond north, and a value that is neither
    // text nor list.
    for (Json box : {Json::array({1, 2, 3}), Json("5,0,1,1"), Json("1,5,2,0"), Json(7)})
        EXPECT_EQ(run({{"bbox", box}}).error().message, "the area must be four numbers: west, south, east, north") << box;

    // The outage ended at 12:00 and falls out at 13:00. The storm began a day earlier but has no
    // end, so it counts as still going on.
    auto from = run({{"from", "2030-01-02T13:00:00Z"}});
    ASSERT_EQ((*from)["features"].size(), 2u);
    EXPECT_EQ((*from)["features"][1]["id"], c.id);
    // The outage starts exactly at the given moment, so the upper bound includes it.
    auto to = run({{"to", "2030-01-02"}, {"category", "infrastructure"}});
    ASSERT_EQ((*to)["features"].size(), 1u);
    EXPECT_EQ((*to)["features"][0]["id"], b.id);
    // Part of a word is enough, and "stor" finds "Storm" whatever the case of the letters.
    EXPECT_EQ((*run({{"q", "stor"}}))["features"].size(), 1u);
    EXPECT_EQ((*run({{"status", "resolved"}}))["features"].size(), 0u);
    EXPECT_EQ((*run({{"status", "resolved"}}))["counts_by_category"], Json::object());
}


TEST_F(StoriesEventsTest, EventsAreReadPageByPage) {
    // More events than the 1000 features an answer returns here, so the totals show whether
    // reading goes on past that point.
    for (int i = 0; i < 1100; ++i) {
        char at[32];
        // One second apart, so each start is unique and the order is certain. The last, i = 1099,
        // gives 1099 / 60 = 18 minutes and 19 seconds, the time expected of the first feature
        // below.
        std::snprintf(at, sizeof at, "2030-01-01T00:%02d:%02d.000Z", i / 60 % 60, i % 60);
        auto row = insert_doc_row(*kit.engine, "world_events", kit.org,
                                  {{"title", "E"}, {"starts_at", std::string(at)}, {"category", i % 2 ? "health" : "weather"}},
                                  me.actor.user_id);
        ASSERT_TRUE(row.ok());
    }
    auto all = execute_command(me, "maps.events", Json::object());
    ASSERT_TRUE(all.ok()) << all.error().message;
    EXPECT_EQ((*all)["features"].size(), 1000u);
    EXPECT_EQ((*all)["counts_by_category"], (Json{{"health", 550}, {"weather", 550}}));
    // Rows inserted directly get no default severity, so they count as "other", unlike events made
    // through `create_doc`.
    EXPECT_EQ((*all)["counts_by_severity"], (Json{{"other", 1100}}));
    EXPECT_EQ((*all)["features"][0]["properties"]["starts_at"], "2030-01-01T00:18:19.000Z");
}

}  // namespace
}  // namespace vuo
