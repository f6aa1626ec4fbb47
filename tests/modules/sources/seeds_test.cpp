// The built-in categories, countries and map servers on a kit folder opened again and again: what the first
// open installs, that later opens write nothing, and how people's edits and bad settings are met.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/registry.h"
#include "kernel/testkit/testkit.h"
#include "modules/register_modules.h"
#include "modules/sources/checks.h"

namespace vuo {
namespace {

// Seeds a kit folder by opening it, opens it again with other settings, extra checks or altered
// rows, and reads the outcome back from the database. A reopen puts a new engine into the same
// kit, so whatever was taken from the old engine has to be taken again. Tests of opens that should
// write nothing compare a footprint from before with one from after, and take a new baseline once
// a write was expected. Tests of refusals also capture standard error around the open. The
// registration test needs no folder and inspects a bare registry.
const char* const kSeedsDefaultBasemap = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";

// Points a fresh test configuration at the kit's existing folder, so that opening with it finds
// the rows of earlier opens.
Config seeds_config(const TestKit& kit, const std::string& basemap) {
    Config c = test_config(kit.folder);
    c.basemap_url = basemap;
    return c;
}

// The address is set through the configuration callback because starting the kit already opens the
// folder and seeds it; a later change would miss the first open. The lambda captures the address
// by value, so it does not depend on the parameter's lifetime.
TestKit seeds_kit(const std::string& basemap = kSeedsDefaultBasemap) {
    return start_test_kit({}, [basemap](Config& c) { c.basemap_url = basemap; });
}

// Opens the folder once more, as a new process would; the kit keeps the new engine.
Result<void> seeds_reopen(TestKit& kit, const std::string& basemap, const RegisterFn& extra = {}) {
    // The old engine is let go first, so the two do not hold the folder at the same time. If the
    // open then fails, the kit is left without an engine, and callers must check the result before
    // they use kit.engine.
    kit.engine.reset();
    auto engine = open_kit_engine(seeds_config(kit, basemap), extra);
    if (!engine) return engine.error();
    kit.engine = std::move(*engine);
    return {};
}

// Turns the first cell of the first row into text, so counts and strings can be compared alike. A
// failed query or an empty result gives "?", and a value that is neither an integer nor text, such
// as NULL, gives "null", so neither case can pass for a count.
std::string seeds_text(Db& db, const std::string& sql) {
    auto rows = db_query_rows(db, sql, {});
    if (!rows || rows->empty()) return "?";
    const SqlValue& v = rows->at(0).at(0);
    if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto s = std::get_if<std::string>(&v)) return *s;
    return "null";
}

std::string seeds_text(TestKit& kit, const std::string& sql) { return seeds_text(*kit.engine->db, sql); }

// What a write to the seeded kinds leaves behind: history rows and the newest change time.
std::string seeds_footprint(TestKit& kit) {
    // The count catches a write that falls on the same time as the newest change before it, and
    // the time catches one that leaves no history row. With no seeded rows max() is NULL, which
    // reads as "null" here.
    return seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'history' AND json_extract(data, '$.resource') IN "
                           "('categories', 'countries', 'map_servers')") +
           " " + seeds_text(kit, "SELECT max(updated_at) FROM docs WHERE kind IN ('categories', 'countries', 'map_servers')");
}

// Gives the data of the first row with this name, or JSON null when there is none or the lookup
// fails.
Json seeds_server(TestKit& kit, const std::string& name) {
    auto found = find_docs_by_field(*kit.engine, "map_servers", "name", Json(name), 5);
    if (!found || found->empty()) return nullptr;
    return found->front().data;
}

TEST(SourceSeedsTest, RegistrationAddsGuidesPropertiesCommandsAndHooksInOrder) {
    Registry reg;
    register_sources(reg);
    std::vector<std::string> hooks;
    for (const auto& h : reg.start_hooks) hooks.push_back(h.name);
    // Comparing whole vectors pins the order of the hooks as well as their names.
    EXPECT_EQ(hooks, (std::vector<std::string>{"sources.categories", "sources.countries", "sources.basemap",
                                               "sources.feature_sensitivity"}));
    const Resource& categories = *reg.resource("categories");
    // The size is asserted first because fields 7 and 8 are read by position below.
    ASSERT_EQ(categories.fields.size(), 9u);
    EXPECT_EQ(categories.fields[7].name, "guide");
    EXPECT_EQ(categories.fields[7].kind, FieldKind::long_text);
    EXPECT_EQ(categories.fields[8].name, "properties");
    // The default is an empty list and not null; the seeded Imagery row below has the same empty
    // list.
    EXPECT_EQ(*categories.fields[8].default_value, Json::array());
    EXPECT_EQ(categories.before_create.size(), 2u);
    EXPECT_EQ(categories.before_update.size(), 2u);
    EXPECT_EQ(categories.before_delete.size(), 1u);
    EXPECT_EQ(categories.after_delete.size(), 2u);
    struct CommandRow {
        const char* name;
        const char* title;
        const char* permission;
        std::vector<std::string> args;
    } rows[] = {
        {"categories.guide", "Category guide", "categories:read", {"category"}},
        {"sources.features", "Read features", "sources:read", {"source", "bbox", "limit", "offset"}},
        {"sources.add_features", "Add features", "sources:write", {"source", "features", "replace"}},
        {"sources.stats", "Describe a source's columns", "sources:read", {"source"}},
        {"sources.search_features", "Search features", "sources:read", {"source", "q", "limit"}},
        {"sources.catalog", "Sources by category", "sources:read", {}},
        {"sources.country_at", "Country at a point", "sources:read", {"lon", "lat"}},
    };
    // Equal counts, together with the lookup of each row below, leave no room for a registered
    // command that the table does not name.
    EXPECT_EQ(reg.commands.size(), std::size(rows));
    for (const auto& row : rows) {
        const Command* c = reg.command(row.name);
        // This has to end the test on a missing command, since c is dereferenced right after.
        ASSERT_NE(c, nullptr) << row.name;
        EXPECT_EQ(c->title, row.title);
        EXPECT_EQ(c->permission, std::optional<std::string>(row.permission)) << row.name;
        EXPECT_FALSE(c->public_) << row.name;
        std::vector<std::string> args;
        for (const auto& a : c->args) args.push_back(a.name);
        EXPECT_EQ(args, row.args) << row.name;
    }
    // Position 2 is replace, the last of the three arguments listed for this command above.
    EXPECT_EQ(*reg.command("sources.add_features")->args[2].default_value, Json(false));
}

// Goes through one first open and four later ones: two with the same setting, one with a new
// address and one with that address again. Of the later ones, the open with the new address alone
// may write.
TEST(SourceSeedsTest, FreshFolderGetsTheBuiltInRowsAndLaterOpensWriteNothing) {
    TestKit kit = seeds_kit();
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'categories' AND org IS NULL AND "
                              "json_extract(data, '$.builtin') = 1"),
              "13");
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'countries'"), "69");
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'map_servers' AND json_extract(data, '$.builtin') = 1"),
              "15");
    // Ten servers start enabled and the five others are those marked paid, so 10 and 5 account for
    // all 15.
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'map_servers' AND json_extract(data, '$.enabled') = 1"),
              "10");
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'map_servers' AND json_extract(data, '$.enabled') = 0 "
                              "AND json_extract(data, '$.cost') = 'paid'"),
              "5");
    // The stored text is compared as it is, so the order of the members and the form of the
    // numbers count too: 24.0 must keep its decimal.
    EXPECT_EQ(seeds_text(kit, "SELECT data FROM docs WHERE kind = 'countries' AND json_extract(data, '$.code') = 'AE'"),
              R"({"bbox":[51.0,22.5,56.5,26.1],"code":"AE","code3":"ARE","lat":24.0,"lon":54.0,"name":"United Arab Emirates","region":"Middle East"})");
    Json imagery = find_docs_by_field(*kit.engine, "categories", "name", Json("Imagery"), 1)->front().data;
    // The whole row is compared, so an extra member, such as an empty guide, would fail here as
    // well.
    EXPECT_EQ(imagery, (Json{{"applies_to", "source"}, {"builtin", true}, {"color", "#1c7ed6"}, {"name", "Imagery"},
                             {"properties", Json::array()}}));

    Json osm = seeds_server(kit, "OpenStreetMap");
    EXPECT_EQ(osm["url"], kSeedsDefaultBasemap);
    EXPECT_EQ(osm["basemap"], true);
    EXPECT_EQ(osm["resolution"], "Street map");
    EXPECT_EQ(osm["attribution"], "(c) OpenStreetMap contributors");
    // The member has to be absent; an empty text would not do.
    EXPECT_FALSE(osm.contains("description"));
    Json hillshade = seeds_server(kit, "Hillshade (Esri, free)");
    EXPECT_EQ(hillshade["resolution"], "Shaded relief");
    EXPECT_EQ(hillshade["max_zoom"], 16);
    EXPECT_EQ(hillshade["min_zoom"], 0);
    EXPECT_EQ(hillshade["basemap"], false);
    Json mapbox = seeds_server(kit, "Satellite (Mapbox, needs a key)");
    // A server that needs a key starts switched off, with a marker in its address where the key
    // goes.
    EXPECT_EQ(mapbox["enabled"], false);
    EXPECT_NE(mapbox["url"].get<std::string>().find("access_token=PASTE_YOUR_KEY"), std::string::npos);
    // Every built-in address is an https template the checks take, with its key and date where they belong.
    auto servers = find_docs_by_field(*kit.engine, "map_servers", "builtin", Json(true), 50);
    // The lookup allows 50 rows, so one built-in server too many would show in this count and not
    // be cut off.
    ASSERT_EQ(servers->size(), 15u);
    for (const auto& s : *servers) {
        const std::string url = s.data["url"];
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
        EXPECT_TRUE(check_map_server(s.data).ok()) << url;
        // The two sides must agree: a server is paid exactly when its address has the key marker.
        // The next line ties {time} to a time step other than none in the same way.
        EXPECT_EQ(s.data["cost"] == "paid", url.find("=PASTE_YOUR_KEY") != std::string::npos) << url;
        EXPECT_EQ(s.data["time_step"] != "none", url.find("{time}") != std::string::npos) << url;
        for (const char* member : {"url", "kind", "min_zoom", "max_zoom", "attribution", "time_step", "basemap", "cost", "name"})
            EXPECT_TRUE(s.data.contains(member)) << url << " " << member;
    }

    std::string footprint = seeds_footprint(kit);
    // Starting the kit was the first open, so i = 0 is the second one, which is why the failure
    // text says i + 2.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(seeds_reopen(kit, kSeedsDefaultBasemap).ok());
        EXPECT_EQ(seeds_footprint(kit), footprint) << "open " << i + 2;
    }
    // An address pasted with escaped braces is stored, and compared, with plain ones.
    std::string before = seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'history'");
    // The spaces around the address go as well as the escapes, as the stored value below shows.
    ASSERT_TRUE(seeds_reopen(kit, " https://tiles.example.org/%7Bz%7D/{x}/{y}.png ").ok());
    EXPECT_EQ(seeds_server(kit, "OpenStreetMap")["url"], "https://tiles.example.org/{z}/{x}/{y}.png");
    // One more history row means one write: the OpenStreetMap row was updated in place and the
    // other servers were left alone.
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'history'"), std::to_string(std::stoi(before) + 1));
    footprint = seeds_footprint(kit);
    // Once tidied, this address equals the stored one although the raw text differs from both the
    // stored form and the last setting, so there is nothing to write.
    ASSERT_TRUE(seeds_reopen(kit, "https://tiles.example.org/%7Bz%7D/{x}/{y}.png").ok());
    EXPECT_EQ(seeds_footprint(kit), footprint);
}

// Follows the built-in servers through a blank address and back again, then through rows that
// share a retired name or carry an edited detail. On a fresh folder a blank address installs no
// servers; on a seeded one it switches the built-in servers off and keeps their rows.
TEST(SourceSeedsTest, BlankAddressRetiredNamesAndEditedDetails) {
    TestKit blank = seeds_kit("");
    EXPECT_EQ(seeds_text(blank, "SELECT count(*) FROM docs WHERE kind = 'map_servers'"), "0");

    TestKit kit = seeds_kit();
    Context admin = kit_admin_context(kit);
    Context system = kit_system_context(kit);
    // This server is not built in, so it shows whether the blank address reaches past the seeded
    // rows.
    auto own = create_doc(admin, "map_servers", Json{{"name", "Ours"}, {"url", "https://t.example.org/{z}/{x}/{y}.png"}});
    ASSERT_TRUE(own.ok()) << own.error().message;
    ASSERT_TRUE(seeds_reopen(kit, "").ok());
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'map_servers' AND json_extract(data, '$.builtin') = 1 "
                              "AND json_extract(data, '$.enabled') = 0"),
              "15");
    EXPECT_EQ(seeds_server(kit, "Ours")["enabled"], true);
    std::string footprint = seeds_footprint(kit);
    // Bringing the address back does not switch the servers on again. Ours is the one enabled row,
    // and the equal footprint shows that this open wrote nothing.
    ASSERT_TRUE(seeds_reopen(kit, kSeedsDefaultBasemap).ok());
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'map_servers' AND json_extract(data, '$.enabled') = 1"),
              "1");
    EXPECT_EQ(seeds_footprint(kit), footprint);

    // The reopens replaced the engine that the earlier contexts were made for, so both are made
    // again before they are used to write.
    system = kit_system_context(kit);
    admin = kit_admin_context(kit);
    // Two retired names meet two kinds of owner. The row made by the system is gone after the
    // opens below, while the one made by the admin, which belongs to an organisation, stays.
    ASSERT_TRUE(create_doc(system, "map_servers", Json{{"name", "Light (CARTO, free)"}, {"url", "https://c.example.org/{z}/{x}/{y}.png"}}).ok());
    ASSERT_TRUE(create_doc(admin, "map_servers", Json{{"name", "Dark (CARTO, free)"}, {"url", "https://c.example.org/{z}/{x}/{y}.png"}}).ok());
    std::string hillshade = find_docs_by_field(*kit.engine, "map_servers", "name", Json("Hillshade (Esri, free)"), 1)->front().id;
    // Pairs a resolution that someone leaves on the row with the value expected after the next
    // open. A null is filled in with "Shaded relief", an emptied text stays empty, and "10 m"
    // stays "10 m", so a missing value is refreshed and a chosen one, even a blank one, is kept.
    struct Edit {
        Json resolution;
        Json after;
    } edits[] = {{nullptr, "Shaded relief"}, {"", ""}, {"10 m", "10 m"}};
    for (const auto& e : edits) {
        // The system context is made anew on each pass because the reopen in the pass before
        // replaced the engine.
        ASSERT_TRUE(update_doc(kit_system_context(kit), "map_servers", hillshade, Json{{"resolution", e.resolution}}).ok());
        ASSERT_TRUE(seeds_reopen(kit, kSeedsDefaultBasemap).ok());
        EXPECT_EQ(seeds_server(kit, "Hillshade (Esri, free)")["resolution"], e.after) << e.resolution;
    }
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'map_servers' AND json_extract(data, '$.name') = "
                              "'Light (CARTO, free)'"),
              "0");
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'map_servers' AND json_extract(data, '$.name') = "
                              "'Dark (CARTO, free)' AND org IS NOT NULL"),
              "1");
}

// One bad address lacks {y} and the other has a scheme that is not taken. On a seeded folder the
// stored address stays in use; on a fresh folder there is none to keep, so that one server is left
// out.
TEST(SourceSeedsTest, ARefusedBasemapAddressIsReportedAndTheOpenGoesOn) {
    TestKit kit = seeds_kit();
    for (const char* bad : {"https://tiles.example.org/{z}/{x}.png", "ftp://tiles.example.org/{z}/{x}/{y}.png"}) {
        ::testing::internal::CaptureStderr();
        auto opened = seeds_reopen(kit, bad);
        // The captured text is taken before the assertion, so the capture has ended even if a
        // failed assertion leaves the test.
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened.ok()) << bad << ": " << opened.error().message;
        EXPECT_EQ(err.rfind("could not use VUO_BASEMAP_URL: ", 0), 0u) << err;
        // One newline means one line: a refused setting is reported once for the open, not once
        // for each server.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(seeds_server(kit, "OpenStreetMap")["url"], kSeedsDefaultBasemap);
    }
    ::testing::internal::CaptureStderr();
    // The folder is opened while the kit starts, so the capture has to begin before the kit is
    // made.
    TestKit fresh = seeds_kit("https://tiles.example.org/{z}/{x}.png");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "could not use VUO_BASEMAP_URL: A tile server address must contain {z}, {x} and {y}, for example "
                   "https://tiles.example.org/{z}/{x}/{y}.png.\n");
    // 14 of the 15 servers are installed; the refused address costs the OpenStreetMap row alone.
    EXPECT_EQ(seeds_text(fresh, "SELECT count(*) FROM docs WHERE kind = 'map_servers' AND json_extract(data, '$.builtin') = 1"),
              "14");
    EXPECT_TRUE(seeds_server(fresh, "OpenStreetMap").is_null());
}

// Sets two kinds of trouble side by side. A row that a check refuses is skipped and the open
// succeeds, while a statement that fails in the database makes the open fail. The last part shows
// that the next open completes what the failed one left undone.
TEST(SourceSeedsTest, PeoplesEditsAreSkippedAndDatabaseFailuresEndTheOpen) {
    TestKit kit = seeds_kit();
    // The code is changed by plain SQL, past the engine's own checks and history.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data = json_set(data, '$.code', 'XA') WHERE kind = 'countries' AND "
                                 "json_extract(data, '$.code') = 'AE'",
                                 {})
                    .ok());
    ASSERT_TRUE(seeds_reopen(kit, kSeedsDefaultBasemap).ok());
    // The country is found by its name although its code is now XA, so no 70th row appears.
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'countries'"), "69");

    // A check that refuses the refresh of one server: that row is passed over with a line on standard error.
    std::string hillshade = find_docs_by_field(*kit.engine, "map_servers", "name", Json("Hillshade (Esri, free)"), 1)->front().id;
    // Clearing the resolution gives the next open a value to fill in. Without that, the row would
    // need no update and the refusing check would not be called.
    ASSERT_TRUE(update_doc(kit_system_context(kit), "map_servers", hillshade, Json{{"resolution", nullptr}}).ok());
    // The check looks at the stored name, so it refuses updates of this one server and lets those
    // of the others through.
    RegisterFn refuse = [](Registry& reg) {
        extend_resource(reg, "map_servers", [](Resource& r) {
            r.before_update.push_back([](const Context&, const Document& stored, Json&) -> Result<void> {
                if (doc_str(stored, "name") == std::optional<std::string>("Hillshade (Esri, free)"))
                    return invalid("not this one");
                return {};
            });
        });
    };
    ::testing::internal::CaptureStderr();
    auto opened = seeds_reopen(kit, kSeedsDefaultBasemap, refuse);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // The whole text is compared, so no other row was skipped. The line gives the seed, the row
    // and the check's own message.
    EXPECT_EQ(err, "seed sources.basemap: skipped Hillshade (Esri, free): not this one\n");

    // With the countries gone, the next open has to insert them again and so runs into the trigger
    // made below.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM docs WHERE kind = 'countries'", {}).ok());
    // The trigger aborts the insert of QA and no other, so the failure comes partway through the
    // list.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER seeds_no_qatar BEFORE INSERT ON docs WHEN new.kind = 'countries' AND "
                                 "json_extract(new.data, '$.code') = 'QA' BEGIN SELECT RAISE(ABORT, 'x'); END",
                                 {})
                    .ok());
    ::testing::internal::CaptureStderr();
    auto failed = seeds_reopen(kit, kSeedsDefaultBasemap);
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.ok());
    // The caller gets the general message; the name of the seed that failed is looked for on
    // standard error.
    EXPECT_EQ(failed.error().message, "internal error");
    EXPECT_NE(err.find("internal error: seed sources.countries failed: internal error\n"), std::string::npos) << err;
    // The failed reopen left the kit without an engine, so the database is opened directly here.
    auto db = open_database(test_config(kit.folder).db_path());
    ASSERT_TRUE(db.ok());
    // Ordering by rowid gives the order of insertion. AE, SA and OM went in ahead of QA and are
    // still there, so the failure did not roll them back, and no country after QA was added.
    EXPECT_EQ(seeds_text(**db, "SELECT group_concat(c) FROM (SELECT json_extract(data, '$.code') AS c FROM docs WHERE "
                          "kind = 'countries' ORDER BY rowid)"),
              "AE,SA,OM");
    ASSERT_TRUE(db_run_statement(**db, "DROP TRIGGER seeds_no_qatar", {}).ok());
    // Closes this connection before the engine opens the same folder again.
    db->reset();
    ASSERT_TRUE(seeds_reopen(kit, kSeedsDefaultBasemap).ok());
    // The three countries already present are recognised and the 66 others are added, which makes
    // 69 without duplicates.
    EXPECT_EQ(seeds_text(kit, "SELECT count(*) FROM docs WHERE kind = 'countries'"), "69");
}

}  // namespace
}  // namespace vuo
