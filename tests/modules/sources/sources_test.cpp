// The kinds of the sources module through the engine's generic operations: declarations, the features hooks,
// the source actions, areas of interest and the delete refusals.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/testkit.h"
#include "modules/register_modules.h"

namespace vuo {
namespace {

// Keeps the declared order, so the comparisons below fail on a moved field as well as on a missing
// one.
std::vector<std::string> sources_field_names(const Resource& r) {
    std::vector<std::string> out;
    for (const auto& f : r.fields) out.push_back(f.name);
    return out;
}

Json sources_point(double x, double y) { return Json{{"type", "Point"}, {"coordinates", {x, y}}}; }

// Reads the tables without going through the engine, so a test can check what is really stored.
// The query must give an integer in its first column, as count(*) does; std::get throws on another
// type.
std::int64_t sources_count(TestKit& kit, const std::string& sql, const SqlParams& params) {
    auto rows = db_query_rows(*kit.engine->db, sql, params);
    return std::get<std::int64_t>(rows->at(0)[0]);
}

TEST(SourcesKindsTest, DeclarationsInTheirOrder) {
    // An empty registry that receives this module alone, so the list of kinds below holds nothing
    // from other modules.
    Registry reg;
    register_sources(reg);
    std::vector<std::string> kinds;
    for (const auto& [name, r] : reg.resources) {
        kinds.push_back(name);
        EXPECT_EQ(r.group, "data") << name;
    }
    // Compared as a whole: a kind added to or taken from the module needs a change here too.
    EXPECT_EQ(kinds, (std::vector<std::string>{"aois", "categories", "category_attachments", "countries", "features",
                                               "map_servers", "mapping_presets", "sources"}));
    const Resource& sources = *reg.resource("sources");
    EXPECT_EQ(sources_field_names(sources),
              (std::vector<std::string>{"name", "kind", "category", "description", "uri", "file", "format", "status",
                                        "feature_count", "bbox", "schema", "style", "crs", "license", "provider", "tags",
                                        "sensitivity", "refresh_secs", "meta"}));
    // An ASSERT, because the lines below index into the list and would read past its end if it
    // were shorter.
    ASSERT_EQ(sources.actions.size(), 3u);
    EXPECT_EQ(sources.actions[0].name, "refresh_stats");
    EXPECT_EQ(sources.actions[0].title, "Recount features");
    EXPECT_EQ(sources.actions[1].name, "clear");
    EXPECT_EQ(sources.actions[2].name, "duplicate");
    // Own hooks first, then the settings check that the checks step appends.
    EXPECT_EQ(sources.before_create.size(), 1u);
    EXPECT_EQ(sources.before_update.size(), 1u);
    EXPECT_EQ(sources.after_update.size(), 1u);
    EXPECT_EQ(sources.before_delete.size(), 1u);

    const Resource& features = *reg.resource("features");
    EXPECT_EQ(sources_field_names(features), (std::vector<std::string>{"source", "geometry", "properties", "label", "fid",
                                                                       "seq", "sensitivity", "minx", "miny", "maxx", "maxy"}));
    // Features are listed by rising seq, the number each gets on being added to its source, and
    // changes to them leave no history.
    EXPECT_EQ(features.sort, "seq");
    EXPECT_FALSE(features.sort_desc);
    EXPECT_FALSE(features.history);
    EXPECT_EQ(features.title_field, "label");
    EXPECT_EQ(features.before_create.size(), 1u);
    EXPECT_EQ(features.after_create.size(), 1u);
    EXPECT_EQ(features.after_update.size(), 1u);
    EXPECT_EQ(features.after_delete.size(), 1u);

    // Only the numbers of fields and hooks are compared, not which ones they are, so replacing one
    // hook with another would go unnoticed here. The numbers in a row follow the order of the
    // members: fields, before create, before update, before delete.
    struct Shape {
        const char* kind;
        std::size_t fields, before_create, before_update, before_delete;
        ResourceScope scope;
    } shapes[] = {
        {"categories", 9, 2, 2, 1, ResourceScope::shared}, {"aois", 10, 1, 1, 0, ResourceScope::org},
        {"map_servers", 15, 1, 1, 0, ResourceScope::shared}, {"mapping_presets", 6, 1, 1, 0, ResourceScope::org},
        {"countries", 7, 0, 0, 1, ResourceScope::global},  {"category_attachments", 4, 1, 1, 0, ResourceScope::shared},
    };
    for (const auto& s : shapes) {
        const Resource& r = *reg.resource(s.kind);
        EXPECT_EQ(r.fields.size(), s.fields) << s.kind;
        EXPECT_EQ(r.before_create.size(), s.before_create) << s.kind;
        EXPECT_EQ(r.before_update.size(), s.before_update) << s.kind;
        EXPECT_EQ(r.before_delete.size(), s.before_delete) << s.kind;
        EXPECT_EQ(r.scope, s.scope) << s.kind;
    }
    EXPECT_TRUE(reg.resource("map_servers")->find_field("url")->hides_keys);
    EXPECT_EQ(reg.resource("category_attachments")->sort, "order");
}

TEST(SourcesFeaturesTest, FeaturesFollowTheirSource) {
    auto kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto source = create_doc(admin, "sources", Json{{"name", "Roads"}});
    ASSERT_TRUE(source.ok()) << source.error().message;
    // The body gave only a name, so these values come from the defaults of the kind or its hooks.
    for (auto [key, want] : {std::pair<const char*, Json>{"kind", "vector"}, {"status", "empty"}, {"feature_count", 0},
                             {"crs", "EPSG:4326"}, {"sensitivity", 0}, {"refresh_secs", 0}})
        EXPECT_EQ(source->data[key], want) << key;
    const std::string sid = source->id;

    // A system administrator naming another organisation still stores it under the source's.
    Context other = kit_org_context(kit, "Elsewhere");
    auto first = create_doc(admin, "features",
                            Json{{"source", sid}, {"geometry", sources_point(1, 2)}, {"org", *other.actor.org_id}});
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->org, kit.org);
    // Numbering starts at 0 within the source, so the second feature gets 1.
    EXPECT_EQ(first->data["seq"], 0);
    EXPECT_EQ(first->data["sensitivity"], 0);
    // A point has no width, so both ends of its extent are the same x. The values are worked out
    // from the geometry, as the body did not give them.
    EXPECT_EQ(first->data["minx"], 1.0);
    EXPECT_EQ(first->data["maxx"], 1.0);
    auto second = create_doc(admin, "features", Json{{"source", sid}, {"geometry", sources_point(3, 4)}});
    EXPECT_EQ(second->data["seq"], 1);
    // Read again from the store, because the copy returned by the create above predates both
    // features and still shows a count of 0.
    auto stored = get_doc(admin, "sources", sid);
    EXPECT_EQ(stored->data["feature_count"], 2);
    EXPECT_EQ(stored->data["bbox"], Json::array({1.0, 2.0, 3.0, 4.0}));

    // seq and the extent are set by the engine's side, so a body that names them is refused and
    // not silently ignored. The wrapped geometry and the unknown source are caught before anything
    // is stored.
    struct Refusal {
        const char* name;
        Json body;
        const char* message;
    } refusals[] = {
        {"read-only seq", {{"source", sid}, {"seq", 5}}, "feature: \"seq\" is read-only"},
        {"read-only extent", {{"source", sid}, {"minx", 5}}, "feature: \"minx\" is read-only"},
        {"wrapped geometry",
         {{"source", sid}, {"geometry", {{"type", "Feature"}, {"geometry", sources_point(1, 1)}}}},
         "a feature's geometry must be a geometry, not a Feature"},
        {"unknown source", {{"source", "nope"}}, "source not found"},
    };
    for (const auto& r : refusals) {
        auto c = create_doc(admin, "features", r.body);
        ASSERT_FALSE(c.ok()) << r.name;
        EXPECT_EQ(c.error().message, r.message) << r.name;
    }

    // Even naming its own source is refused; a null one the field check refuses first.
    auto moved = update_doc(admin, "features", first->id, Json{{"source", sid}});
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message, "a feature cannot move to another source");
    EXPECT_FALSE(update_doc(admin, "features", first->id, Json{{"source", nullptr}}).ok());
    auto changed = update_doc(admin, "features", first->id, Json{{"geometry", sources_point(9, 9)}});
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    for (const char* k : {"minx", "miny", "maxx", "maxy"}) EXPECT_EQ(changed->data[k], 9.0) << k;
    // The first point left (1,2), and the lower corner moved up to (3,4). The box is thus worked
    // out anew from all features; merely widening the old one would have kept 1 and 2.
    EXPECT_EQ(get_doc(admin, "sources", sid)->data["bbox"], Json::array({3.0, 4.0, 9.0, 9.0}));
    // Taking the geometry away must take the extent with it, or the feature would still be found
    // at its old place.
    auto cleared = update_doc(admin, "features", first->id, Json{{"geometry", nullptr}});
    ASSERT_TRUE(cleared.ok());
    EXPECT_FALSE(cleared->data.contains("minx"));
    // Checks the stored row as well as the answer. json_type gives SQL NULL only when the key is
    // missing; for a stored JSON null it gives the text 'null', and the count would be 0.
    EXPECT_EQ(sources_count(kit, "SELECT count(*) FROM docs WHERE id = ?1 AND json_type(data, '$.minx') IS NULL",
                            {first->id}),
              1);
    // Only the second point still has a geometry, so the box shrinks to that single position.
    EXPECT_EQ(get_doc(admin, "sources", sid)->data["bbox"], Json::array({3.0, 4.0, 3.0, 4.0}));

    ASSERT_TRUE(delete_doc(admin, "features", second->id).ok());
    EXPECT_EQ(get_doc(admin, "sources", sid)->data["feature_count"], 1);
    // The remaining feature has no geometry: it is counted, but there is nothing to draw a box
    // around, so the box becomes null again.
    EXPECT_EQ(get_doc(admin, "sources", sid)->data["bbox"], nullptr);
}

TEST(SourcesFeaturesTest, ActionsSensitivityAndDeletion) {
    auto kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // The sensitivity is set on the source alone. The features created next do not name one and
    // must take 2 from it.
    std::string sid = create_doc(admin, "sources", Json{{"name", "S"}, {"sensitivity", 2}})->id;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(create_doc(admin, "features", Json{{"source", sid}, {"geometry", sources_point(i, i + 1)}}).ok());
    EXPECT_EQ(sources_count(kit, "SELECT count(*) FROM docs WHERE kind='features' AND json_extract(data,'$.sensitivity')=2", {}),
              2);

    auto stats = run_action(admin, "sources", sid, "refresh_stats", Json::object());
    ASSERT_TRUE(stats.ok()) << stats.error().message;
    // The points are (0,1) and (1,2), which gives the box 0, 1, 1, 2.
    EXPECT_EQ(*stats, (Json{{"bbox", {0.0, 1.0, 1.0, 2.0}}, {"feature_count", 2}}));

    ASSERT_TRUE(update_doc(admin, "sources", sid, Json{{"sensitivity", 3}}).ok());
    // Selects by source and by the new value together, so it reaches 2 only if the change was
    // passed on to both features that already existed.
    const char* at_three =
        "SELECT count(*) FROM docs WHERE kind='features' AND json_extract(data,'$.source')=?1 AND "
        "json_extract(data,'$.sensitivity')=3";
    EXPECT_EQ(sources_count(kit, at_three, {sid}), 2);

    auto cleared = run_action(admin, "sources", sid, "clear", Json::object());
    ASSERT_TRUE(cleared.ok());
    EXPECT_EQ(*cleared, (Json{{"removed", 2}}));
    // Recounting after the clear must find nothing, which shows that the rows are gone and not
    // just the numbers on the source.
    EXPECT_EQ(*run_action(admin, "sources", sid, "refresh_stats", Json::object()),
              (Json{{"bbox", nullptr}, {"feature_count", 0}}));
    EXPECT_EQ(get_doc(admin, "sources", sid)->data["feature_count"], 0);

    // A source without organisation: clear refuses, deletion goes ahead without touching features.
    auto loose = insert_doc_row(*kit.engine, "sources", std::nullopt, Json{{"name", "Loose"}}, std::nullopt);
    auto refused = run_action(admin, "sources", loose->id, "clear", Json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "this source has no organization");

    // The source was emptied above, so it needs a feature again for the deletion to have something
    // to take along. A feature without geometry is enough and is accepted.
    ASSERT_TRUE(create_doc(admin, "features", Json{{"source", sid}}).ok());
    ASSERT_TRUE(delete_doc(admin, "sources", sid).ok());
    // The features go with their source, so none is left pointing at an id that no longer exists.
    EXPECT_EQ(sources_count(kit, "SELECT count(*) FROM docs WHERE kind='features' AND json_extract(data,'$.source')=?1",
                            {sid}),
              0);
}

TEST(SourcesAoiTest, AreaAndExtentFollowTheGeometry) {
    auto kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // A point is a valid geometry but encloses no area, so this kind refuses it with its own
    // message.
    auto point = create_doc(admin, "aois", Json{{"name", "A"}, {"geometry", sources_point(1, 1)}});
    ASSERT_FALSE(point.ok());
    EXPECT_EQ(point.error().message, "an area of interest must be a Polygon or MultiPolygon");

    // One ring of a polygon, closed by repeating its first position. It covers one degree by one
    // degree at the equator.
    Json square{{"type", "Polygon"}, {"coordinates", {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}}}};
    auto area = create_doc(admin, "aois", Json{{"name", "A"}, {"geometry", square}});
    ASSERT_TRUE(area.ok()) << area.error().message;
    // A degree there is about 111.2 km, and 111.2 squared is close to the expected value. It is
    // compared exactly, so a change to the formula or to the rounding to three decimals shows up
    // here.
    EXPECT_EQ(area->data["area_km2"], 12363.718);
    EXPECT_EQ(area->data["bbox"], Json::array({0, 0, 1, 1}));

    auto renamed = update_doc(admin, "aois", area->id, Json{{"name", "B"}});
    // The update does not mention the geometry, and the derived area and box must survive it
    // unchanged.
    EXPECT_EQ(renamed->data["area_km2"], 12363.718);
    EXPECT_EQ(renamed->data["bbox"], Json::array({0, 0, 1, 1}));
    auto to_point = update_doc(admin, "aois", area->id, Json{{"geometry", sources_point(1, 1)}});
    ASSERT_FALSE(to_point.ok());
    // The refused update must leave the stored polygon as it was, so it is read back and not taken
    // from the failed result.
    EXPECT_EQ(get_doc(admin, "aois", area->id)->data["geometry"], square);

    Json two{{"type", "MultiPolygon"},
             {"coordinates",
              {{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}}, {{{5, -3}, {6, -3}, {6, 2}, {5, -3}}}}}};
    auto multi = update_doc(admin, "aois", area->id, Json{{"geometry", two}});
    ASSERT_TRUE(multi.ok());
    // The box spans both parts: x from 0 in the first to 6 in the second, y from -3 to 2, both
    // from the second.
    EXPECT_EQ(multi->data["bbox"], Json::array({0, -3, 6, 2}));
    // Only asks that the area was worked out again for the new shape; the exact number is left to
    // the square above.
    EXPECT_NE(multi->data["area_km2"], 12363.718);
}

TEST(SourcesDeleteTest, BuiltInDataStaysAndNamesAreUniquePerOrganisation) {
    auto kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context system = kit_system_context(kit);
    // Created through the system context, since countries are built-in data; the administrator
    // below then tries to delete what the system put there.
    auto country = create_doc(system, "countries", Json{{"name", "Testland"}, {"code", "TL"}});
    ASSERT_TRUE(country.ok()) << country.error().message;
    auto refused = delete_doc(admin, "countries", country->id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().message, "countries, are part of Vuo Zurur and cannot be deleted");
    // The code differs from that of the first country, so the name is the only thing repeated.
    auto twin = create_doc(admin, "countries", Json{{"name", "Testland"}, {"code", "TX"}});
    EXPECT_FALSE(twin.ok());

    // The system context may set builtin, which the administrator below may not even name.
    auto builtin = create_doc(system, "categories", Json{{"name", "Roads"}, {"builtin", true}});
    ASSERT_TRUE(builtin.ok()) << builtin.error().message;
    auto kept = delete_doc(admin, "categories", builtin->id);
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(kept.error().message, "built-in categories, are part of Vuo Zurur and cannot be deleted");
    // The flag stops the administrator but not the system itself, which can still remove its own
    // built-in rows.
    EXPECT_TRUE(delete_doc(system, "categories", builtin->id).ok());

    // Even false, which would change nothing, is refused: what counts is that the body names a
    // read-only field.
    auto own = create_doc(admin, "categories", Json{{"name", "X"}, {"builtin", false}});
    EXPECT_FALSE(own.ok());
    EXPECT_EQ(own.error().message, "category: \"builtin\" is read-only");
    auto x = create_doc(admin, "categories", Json{{"name", "X"}});
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(x->data["applies_to"], "any");
    auto again = create_doc(admin, "categories", Json{{"name", "X"}});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "a category with this name already exists");
    Context other = kit_org_context(kit, "Other");
    // The same name is free in another organisation, although the first one still holds its X at
    // this point.
    EXPECT_TRUE(create_doc(other, "categories", Json{{"name", "X"}}).ok());
    EXPECT_TRUE(delete_doc(admin, "categories", x->id).ok());

    // Captions are counted in characters.
    auto file = insert_doc_row(*kit.engine, "files", kit.org, Json{{"name", "f.png"}}, std::nullopt);
    auto cat = create_doc(admin, "categories", Json{{"name", "Y"}});
    std::string longest;
    // Each of these characters takes two bytes in UTF-8, so the caption is 300 characters but 600
    // bytes long. A limit counted in bytes would refuse it; adding one plain "e" makes 301
    // characters and must be refused.
    for (int i = 0; i < 300; ++i) longest += "é";
    EXPECT_TRUE(create_doc(admin, "category_attachments",
                           Json{{"category", cat->id}, {"file", file->id}, {"caption", longest}})
                    .ok());
    auto too_long = create_doc(admin, "category_attachments",
                               Json{{"category", cat->id}, {"file", file->id}, {"caption", longest + "e"}});
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message, "The caption is too long (at most 300 characters).");
}

}  // namespace
}  // namespace vuo
