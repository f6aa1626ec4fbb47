// Which background a map is shown with: its own server while usable, else the oldest default of its
// organisation or a shared one, whatever other organisations hold.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/testkit/testkit.h"
#include "modules/maps/basemap.h"

namespace vuo {
namespace {

// Each test gets its own kit with the seeded servers switched off, so only servers added through
// server() can be chosen. Their order of age is the order of the calls, and choices are resolved
// in the system context of the kit.
class BasemapChoiceTest : public ::testing::Test {
protected:
    TestKit kit = start_test_kit();
    // Counts the servers made so far; the next creation time is derived from it.
    int made = 0;

    void SetUp() override {
        // The seeded shared backgrounds would be the oldest defaults of every organisation.
        auto off = db_run_statement(*kit.engine->db,
                                    "UPDATE docs SET data = json_set(data, '$.enabled', json('false')) WHERE kind = 'map_servers'", {});
        ASSERT_TRUE(off.ok());
    }

    // Creation times a second apart, in the order of the calls.
    std::string server(const std::optional<std::string>& org, Json data) {
        data["url"] = "https://t.example.org/{z}/{x}/{y}.png";
        auto doc = insert_doc_row(*kit.engine, "map_servers", org, data, std::nullopt);
        EXPECT_TRUE(doc.ok());
        char at[32];
        // The 22nd server gets "2031-01-01T00:00:21.000Z". The fixed width makes the order of the
        // text the order in time, which holds for up to 3,600 servers.
        std::snprintf(at, sizeof at, "2031-01-01T00:%02d:%02d.000Z", made / 60, made % 60);
        ++made;
        EXPECT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET created_at = ?1 WHERE id = ?2", {std::string(at), doc->id}).ok());
        return doc->id;
    }

    // The map is built in memory only and is never stored. Without an org argument it belongs to
    // the kit's organisation.
    Document map(Json data, std::optional<std::string> org = std::nullopt) {
        Document m;
        m.id = "map";
        m.org = org ? org : std::optional<std::string>(kit.org);
        m.data = std::move(data);
        return m;
    }

    // Reduces the answer to the server's id, with no value when the map gets no background.
    std::optional<std::string> chosen(const Document& m) {
        auto choice = resolve_basemap(kit_system_context(kit), m);
        if (!choice) return std::nullopt;
        return (*choice)["id"].get<std::string>();
    }
};

TEST_F(BasemapChoiceTest, OwnServerThenDefaults) {
    const std::string older = server(kit.org, {{"name", "Older"}, {"basemap", true}});
    const std::string newer = server(kit.org, {{"name", "Newer"}, {"basemap", true}});
    // This server lacks the basemap mark, so it is no default and is reached only when a map names
    // it.
    const std::string named = server(kit.org, {{"name", "Chosen"}, {"min_zoom", 2.5}, {"max_zoom", 18}});
    const std::string foreign = server(std::string("other-org"), {{"name", "Theirs"}});

    auto choice = resolve_basemap(kit_system_context(kit), map({{"basemap", named}}));
    ASSERT_TRUE(choice);
    // Settings the server lacks come back as null, not left out. The minimum zoom of 2.5 is not a
    // whole number and also becomes null, while 18 is kept.
    EXPECT_EQ(*choice, (Json{{"id", named}, {"name", "Chosen"}, {"kind", nullptr}, {"url", "https://t.example.org/{z}/{x}/{y}.png"},
                             {"layers", nullptr}, {"attribution", nullptr}, {"min_zoom", nullptr}, {"max_zoom", 18}}));
    // "none" is a choice of its own and wins even though defaults exist.
    EXPECT_EQ(chosen(map({{"basemap", "none"}})), std::nullopt);
    EXPECT_EQ(chosen(map(Json::object())), older);
    // A server of another organisation is treated like an id that does not exist: the map falls
    // back to its oldest default.
    EXPECT_EQ(chosen(map({{"basemap", foreign}})), older);
    EXPECT_EQ(chosen(map({{"basemap", "gone"}})), older);

    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data = json_set(data, '$.enabled', json('false')) WHERE id IN (?1, ?2)",
                                 {named, older}).ok());
    EXPECT_EQ(chosen(map({{"basemap", named}})), newer);
    // This organisation has no server and no shared one is enabled, so the others' defaults must
    // not be used.
    EXPECT_EQ(chosen(map(Json::object(), std::string("third-org"))), std::nullopt);
}

TEST_F(BasemapChoiceTest, OtherTenantsDefaultsDoNotHideTheMapsOwn) {
    // All 21 foreign defaults are older than the map's own. A search that took a few of the oldest
    // first and looked at the organisation afterwards would miss it.
    for (int i = 0; i < 21; ++i) server(std::string("crowded-org"), {{"name", "Theirs"}, {"basemap", true}});
    const std::string own = server(kit.org, {{"name", "Ours"}, {"basemap", true}});
    EXPECT_EQ(chosen(map(Json::object())), own);
    const std::string shared = server(std::nullopt, {{"name", "Everyone's"}, {"basemap", true}});
    EXPECT_EQ(chosen(map(Json::object(), std::string("third-org"))), shared);
}

// The seeded backgrounds are written in one millisecond, OpenStreetMap first: every fresh folder draws it,
// never whichever of the free ones got the smallest random id.
TEST(BasemapSeedsTest, FreshFoldersDrawTheConfiguredServer) {
    const std::string url = "https://tiles.kit.test/{z}/{x}/{y}.png";
    for (int folder = 0; folder < 20; ++folder) {
        // The address is set through the configuration hook, so finding it in the answer shows
        // that the seeded server took it from there.
        TestKit kit = start_test_kit({}, [&](Config& c) { c.basemap_url = url; });
        Document m;
        m.id = "map";
        m.org = kit.org;
        m.data = Json::object();
        auto choice = resolve_basemap(kit_system_context(kit), m);
        ASSERT_TRUE(choice) << folder;
        EXPECT_EQ((*choice)["name"], "OpenStreetMap") << folder;
        EXPECT_EQ((*choice)["url"], url) << folder;
    }
}

}  // namespace
}  // namespace vuo
