// Targets: their checked fields and bounds, the status actions, bulk creation from a source, the summary and
// the organisation's limit.
#include <string>

#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "tests/modules/targets/targets_fixture.h"

using namespace vuo;

namespace {

// A rectangle of 2 by 1 degrees with a small hole. The hole lies inside the outer ring, so the
// bounds are 0, 0, 2 and 1.
const Json kDepot = {{"type", "Polygon"},
                     {"coordinates", {{{0, 0}, {2, 0}, {2, 1}, {0, 1}, {0, 0}},
                                      {{0.5, 0.2}, {0.6, 0.2}, {0.6, 0.3}, {0.5, 0.3}, {0.5, 0.2}}}}};

std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Reads the document anew as administrator, so a check sees what was stored and not what the
// writing call returned. A failed read gives a null value.
Json stored(TargetsKit& k, const std::string& id) {
    auto doc = get_doc(k.admin, "targets", id);
    EXPECT_TRUE(doc) << doc.error().message;
    return doc ? doc->data : Json();
}

TEST(TargetsTest, BoundsFollowTheGeometry) {
    TargetsKit k = start_targets_kit();
    Document depot = k.target({{"name", "Depot"}, {"geometry", kDepot}});
    Json data = stored(k, depot.id);
    EXPECT_EQ(data["minx"], 0);
    EXPECT_EQ(data["miny"], 0);
    EXPECT_EQ(data["maxx"], 2);
    EXPECT_EQ(data["maxy"], 1);
    EXPECT_EQ(data["priority"], "normal");
    EXPECT_EQ(data["status"], "active");
    EXPECT_EQ(data["sensitivity"], 0);

    // A change that leaves the geometry out must keep the bounds computed earlier.
    ASSERT_TRUE(update_doc(k.user, "targets", depot.id, {{"status", "watching"}}));
    data = stored(k, depot.id);
    EXPECT_EQ(data["maxx"], 2);
    EXPECT_EQ(data["maxy"], 1);

    // Removing the geometry has to take its bounds along, or the target would still seem to lie
    // somewhere.
    ASSERT_TRUE(update_doc(k.user, "targets", depot.id, {{"geometry", nullptr}}));
    data = stored(k, depot.id);
    for (const char* key : {"minx", "miny", "maxx", "maxy"}) EXPECT_FALSE(data.contains(key)) << key;

    Json bare = stored(k, k.target({{"name", "Nowhere"}}).id);
    for (const char* key : {"minx", "miny", "maxx", "maxy"}) EXPECT_FALSE(bare.contains(key)) << key;

    // The bounds join all members: minx -3 and maxy 4 come from the point, miny -2 and maxx 5 from
    // the line, so neither member alone gives the right box.
    Json collection = {{"type", "GeometryCollection"},
                       {"geometries", {point(-3, 4), {{"type", "LineString"}, {"coordinates", {{1, -2}, {5, 0}}}}}}};
    Json mixed = stored(k, k.target({{"name", "Mixed"}, {"geometry", collection}}).id);
    EXPECT_EQ(mixed["minx"], -3);
    EXPECT_EQ(mixed["miny"], -2);
    EXPECT_EQ(mixed["maxx"], 5);
    EXPECT_EQ(mixed["maxy"], 4);
}

TEST(TargetsTest, FieldChecksRefuseOnCreateAndChange) {
    TargetsKit k = start_targets_kit();
    const std::string feature_message = "the geometry must be a point, line or polygon, not a Feature";
    struct Case {
        Json body;
        std::string message;
    };
    const Json feature = {{"type", "Feature"}, {"geometry", point(0, 0)}, {"properties", Json::object()}};
    const Json collection = {{"type", "FeatureCollection"}, {"features", Json::array()}};
    // The two long names differ in bytes but not in characters, so both must fail at 201. The last
    // body tries to set a bound by hand, which only the geometry may decide.
    const Case cases[] = {
        {Json{{"name", "F"}, {"geometry", feature}}, feature_message},
        {Json{{"name", "F"}, {"geometry", collection}}, feature_message},
        {Json{{"name", repeat("a", 201)}}, "the name must be at most 200 characters"},
        {Json{{"name", repeat("\u00e9", 201)}}, "the name must be at most 200 characters"},
        {Json{{"name", "C"}, {"country", repeat("x", 101)}}, "the country must be at most 100 characters"},
        {Json{{"name", "R"}, {"minx", 3}}, "target: \"minx\" is read-only"},
    };
    // A valid target for the changes below, so that a refusal there comes from the new value.
    Document kept = k.target({{"name", "Kept"}});
    for (const Case& c : cases) {
        auto made = create_doc(k.user, "targets", c.body);
        ASSERT_FALSE(made) << c.body.dump();
        EXPECT_EQ(made.error().kind, ErrorKind::invalid);
        EXPECT_EQ(made.error().message, c.message) << c.body.dump();
        // Only the geometry and name cases are repeated as changes; the country and the read-only
        // field are tested on creation alone.
        if (c.message == feature_message || c.message.starts_with("the name")) {
            auto changed = update_doc(k.user, "targets", kept.id, c.body);
            ASSERT_FALSE(changed) << c.body.dump();
            EXPECT_EQ(changed.error().message, c.message);
        }
    }
    // Exactly at both limits the target is accepted, though the name takes 400 bytes.
    EXPECT_TRUE(create_doc(k.user, "targets", {{"name", repeat("\u00e9", 200)}, {"country", repeat("x", 100)}}));
}

TEST(TargetsTest, StatusActionsSetTheirStatusFromAnyStatus) {
    TargetsKit k = start_targets_kit();
    Document t = k.target({{"name", "Mill"}, {"status", "archived"}});
    // The first pair sets the type that the bare braces after it take. Starting from archived, the
    // steps include archiving twice in a row, so an action that changes nothing must succeed as
    // well.
    for (auto [action, status] : {std::pair{"watch", "watching"}, {"archive", "archived"}, {"archive", "archived"},
                                  {"activate", "active"}, {"watch", "watching"}}) {
        auto r = run_action(k.user, "targets", t.id, action, Json::object());
        ASSERT_TRUE(r) << r.error().message;
        // The action answers with the new status alone; the next line checks that it was stored
        // too.
        EXPECT_EQ(*r, Json({{"status", status}}));
        EXPECT_EQ(stored(k, t.id)["status"], status);
    }
    // This context has the role "viewer" in place of "asker", and the engine must refuse the
    // action as forbidden, not as invalid.
    Context viewer = kit_user_context(k.kit, {"viewer"});
    auto refused = run_action(viewer, "targets", t.id, "archive", Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
}

TEST(TargetsTest, FromSourceNamesEachFeatureAndTheSummaryCountsThem) {
    TargetsKit k = start_targets_kit();
    auto empty = k.run(k.user, "targets.summary");
    ASSERT_TRUE(empty) << empty.error().message;
    // With no targets the groups are empty objects and not null or absent, so a reader can go
    // through them without a special case.
    EXPECT_EQ(empty->dump(), R"({"by_category":{},"by_priority":{},"by_status":{},"total":0})");

    const std::string long_name = repeat("n", 300);
    // Each feature takes another way to a name. A blank name gives way to the title, whose number
    // becomes the text "42"; then comes a label; without any of these the place in the source is
    // used, counted from 1 with the skipped feature included, hence "Feature 4"; the last name is
    // cut from 300 to 200 characters.
    const Json features = {
        point_feature(1, 1, {{"name", "  "}, {"title", 42}}),
        {{"type", "Feature"}, {"geometry", nullptr}, {"properties", {{"name", "Nothing"}}}},
        point_feature(2, 2, {{"label", "L"}}),
        point_feature(3, 3, Json::object()),
        point_feature(4, 4, {{"name", long_name}}),
    };
    const std::string plain = k.source(features);
    auto made = k.run(k.user, "targets.from_source", {{"source", plain}});
    ASSERT_TRUE(made) << made.error().message;
    // Of five features the one with a null geometry is skipped, and this does not fail the rest.
    EXPECT_EQ(*made, Json({{"created", 4}, {"skipped", 1}}));
    // Oldest first, so the names come back in the order of the features; the limit of 10 leaves
    // room for all four.
    auto listed = list_docs(k.admin, "targets", set_sort(set_limit(ListQuery{}, 10), "created_at", false));
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const Document& t : listed->items) {
        names.push_back(t.data.value("name", ""));
        EXPECT_EQ(t.data["source"], plain);
        EXPECT_EQ(t.data["priority"], "normal");
        EXPECT_EQ(t.data["sensitivity"], 0);
        // Without a category argument the field is absent, not null.
        EXPECT_FALSE(t.data.contains("category"));
        EXPECT_TRUE(t.data.contains("minx"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"42", "L", "Feature 4", repeat("n", 200)}));

    // A sensitive source passes its level on; the arguments give category and priority.
    auto kept_category = create_doc(k.admin, "categories", {{"name", "Depots"}});
    auto gone_category = create_doc(k.admin, "categories", {{"name", "Gone"}});
    ASSERT_TRUE(kept_category && gone_category);
    const std::string secret = k.source(Json::array({point_feature(5, 5, {{"name", "Hidden"}})}), {{"sensitivity", 5}});
    auto sensitive = k.run(k.admin, "targets.from_source",
                           {{"source", secret}, {"category", kept_category->id}, {"priority", "high"}});
    ASSERT_TRUE(sensitive) << sensitive.error().message;
    auto hidden = find_first_doc(k.admin, "targets", "name", "Hidden");
    // The outer value tells that the search worked, the inner one that it found a document; both
    // are needed before reading it.
    ASSERT_TRUE(hidden && *hidden);
    EXPECT_EQ((*hidden)->data["sensitivity"], 5);
    EXPECT_EQ((*hidden)->data["category"], kept_category->id);
    EXPECT_EQ((*hidden)->data["priority"], "high");

    // Stored without status or priority, and with a category that is then deleted.
    Document odd = k.target({{"name", "Odd"}, {"category", gone_category->id}});
    // Goes past the engine, because a target created in the usual way is given a status and a
    // priority.
    k.run_sql("UPDATE docs SET data = json_remove(data, '$.status', '$.priority') WHERE id = ?", {SqlValue(odd.id)});
    ASSERT_TRUE(delete_doc(k.admin, "categories", gone_category->id));
    ASSERT_TRUE(update_doc(k.admin, "targets", k.target({{"name", "Watched"}, {"priority", "low"}}).id,
                           {{"status", "watching"}}));

    auto summary = k.run(k.admin, "targets.summary");
    ASSERT_TRUE(summary) << summary.error().message;
    // Seven are four from the first source plus Hidden, Odd and Watched. Odd has neither status
    // nor priority and counts as active and normal, which makes 6 active and 5 normal. Its deleted
    // category puts it under "uncategorized" with Watched and the first four.
    EXPECT_EQ(*summary, Json({{"total", 7},
                              {"by_status", {{"active", 6}, {"watching", 1}}},
                              {"by_priority", {{"high", 1}, {"low", 1}, {"normal", 5}}},
                              {"by_category", {{"Depots", 1}, {"uncategorized", 6}}}}));
}

TEST(TargetsTest, SourcesAndOrganisationsHaveTheirLimits) {
    TargetsKit k = start_targets_kit();
    Json many = Json::array();
    // Lays the points on a grid 100 wide; i / 100 is a whole-number division, so feature 250 lies
    // at (0.5, 0.02).
    for (int i = 0; i < 5001; ++i) many.push_back(point_feature(i % 100 * 0.01, i / 100 * 0.01, Json::object()));
    const std::string big = k.source(many);
    expect_refusal(k.run(k.user, "targets.from_source", {{"source", big}}), ErrorKind::invalid,
                   "a source can make at most 5000 targets at once; use a smaller source");
    auto none = count_docs(*k.kit.engine, "targets", k.kit.org);
    ASSERT_TRUE(none);
    // The refusal comes before anything is written: not even the first 5000 targets were made.
    EXPECT_EQ(*none, 0);

    // One feature fewer is exactly the limit, which is still accepted.
    many.erase(many.end() - 1);
    auto five_thousand = k.run(k.user, "targets.from_source", {{"source", k.source(many)}});
    ASSERT_TRUE(five_thousand) << five_thousand.error().message;
    EXPECT_EQ(*five_thousand, Json({{"created", 5000}, {"skipped", 0}}));

    const std::string quota_message = "an organization can keep at most 20000 targets; archive or delete some first";
    // Adds 14999 to the 5000 already there, which leaves room for one more target.
    k.bulk_targets(20000 - 5000 - 1);
    // Two targets do not fit into one free place, and the call must make neither, so the count
    // below stays at 19999.
    const std::string pair = k.source({point_feature(0, 0, Json::object()), point_feature(1, 1, Json::object())});
    expect_refusal(k.run(k.user, "targets.from_source", {{"source", pair}}), ErrorKind::quota, quota_message);
    auto before = count_docs(*k.kit.engine, "targets", k.kit.org);
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, 19999);

    // Takes the last place, which shows that the limit itself can be reached; the next single
    // creation is then refused with the same message as the bulk one.
    k.target({{"name", "20000th"}});
    auto over = create_doc(k.user, "targets", {{"name", "20001st"}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::quota);
    EXPECT_EQ(over.error().message, quota_message);
}

}  // namespace
