// The dashboard's one answer and the usage of an organization, on the kit's engine.
#include <gtest/gtest.h>

#include "kernel/clock.h"
#include "kernel/engine/create.h"
#include "modules/system/system.h"
#include "tests/modules/system/system_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Fills the database with rows of known size, age and owner, then compares the dashboard and usage
// answers with sums worked out by hand. Rows are written by a plain INSERT, which lets a test set
// the creation time and leave the organization null. The creation time is used for the update time
// too. Rows of another organization and rows outside the time windows are mixed in, and must not
// change the figures. The last test stands apart and compares version numbers without a kit.
void overview_insert(const TestKit& kit, const std::string& kind, const Json& data, const std::optional<std::string>& org,
                     const std::string& created_at = now_text()) {
    auto r = db_run_statement(*kit.engine->db,
                              "INSERT INTO docs (id, kind, org, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                              {new_id(), kind, org ? SqlValue(*org) : SqlValue(std::monostate{}), data.dump(), created_at});
    ASSERT_TRUE(r.ok()) << r.error().message;
}

// A signed-in actor who may read everything but belongs to no organization. The dashboard and the
// usage command treat this caller differently.
Context overview_without_org(const TestKit& kit) {
    Actor a;
    a.name = "Loner";
    a.user_id = "no-such-user";
    a.permissions = {"*:read"};
    return Context{a, kit.engine};
}

TEST(SystemOverviewTest, DashboardAnswersEveryFigure) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Dash");
    const std::string org = *owner.actor.org_id;
    for (int i = 0; i < 3; ++i)
        overview_insert(kit, "notifications", Json{{"read", false}, {"user", *owner.actor.user_id}, {"title", "n"}}, org);
    // Already read, so the unread count must stay at 3.
    overview_insert(kit, "notifications", Json{{"read", true}, {"user", *owner.actor.user_id}, {"title", "r"}}, org);
    // 1048576 + 524288 bytes are 1.5 MB. The much larger file below belongs to the kit's
    // organization and would show at once if the figure were not limited to the caller's own.
    overview_insert(kit, "files", Json{{"name", "a"}, {"size", 1048576}}, org);
    overview_insert(kit, "files", Json{{"name", "b"}, {"size", 524288}}, org);
    overview_insert(kit, "files", Json{{"name", "elsewhere"}, {"size", 99999999}}, kit.org);
    const std::string hour_ago = time_text_of_millis(wall_millis() - 3600000);
    const std::string two_days_ago = time_text_of_millis(wall_millis() - 2 * 86400000LL);
    // Ten queued, one running and three finished jobs make 14 for this organization, more than the
    // list of recent jobs returns.
    for (int i = 0; i < 10; ++i) overview_insert(kit, "jobs", Json{{"kind", "x"}, {"status", "queued"}}, org);
    overview_insert(kit, "jobs", Json{{"kind", "x"}, {"status", "running"}}, org);
    overview_insert(kit, "jobs", Json{{"kind", "x"}, {"status", "failed"}, {"finished_at", hour_ago}}, org);
    // Created now but finished two days ago, so it is outside the 24 hours and failed_24h stays at
    // 1.
    overview_insert(kit, "jobs", Json{{"kind", "x"}, {"status", "failed"}, {"finished_at", two_days_ago}}, org);
    // The opposite case: created two days ago and finished an hour ago. It counts as succeeded,
    // which shows that the window goes by the finishing time.
    overview_insert(kit, "jobs", Json{{"kind", "x"}, {"status", "succeeded"}, {"finished_at", hour_ago}}, org, two_days_ago);
    overview_insert(kit, "jobs", Json{{"kind", "x"}, {"status", "queued"}}, kit.org);
    // The balance is the sum of the signed entries: 40.5 - 10 = 30.5.
    overview_insert(kit, "credit_ledger", Json{{"kind", "grant"}, {"delta", 40.5}}, org);
    overview_insert(kit, "credit_ledger", Json{{"kind", "debit"}, {"delta", -10}}, org);

    Json d = run_system_ok(owner, "system.overview");
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // The exact list of keys, in alphabetical order, so a figure that is added or dropped fails
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"announcements", "counts", "credits", "jobs", "notifications_unread",
                                              "recent_activity", "recent_jobs", "storage_mb"}));
    EXPECT_EQ(d["notifications_unread"], 3);
    EXPECT_DOUBLE_EQ(d["storage_mb"].get<double>(), 1.5);
    EXPECT_EQ(d["jobs"], (Json{{"failed_24h", 1}, {"queued", 10}, {"running", 1}, {"succeeded_24h", 1}}));
    EXPECT_DOUBLE_EQ(d["credits"].get<double>(), 30.5);
    // The list of recent jobs stops at 8 of the 14.
    EXPECT_EQ(d["recent_jobs"].size(), 8u);
    EXPECT_LE(d["recent_activity"].size(), 10u);
    EXPECT_TRUE(d["announcements"].is_array());
    // Only registered kinds of the ten are counted.
    for (auto it = d["counts"].begin(); it != d["counts"].end(); ++it)
        EXPECT_NE(kit.engine->registry.resource(it.key()), nullptr) << it.key();

    // Without an organization the dashboard answers with zeros and does not fail, unlike
    // system.usage, which refuses the same caller in a test below.
    Json none = run_system_ok(overview_without_org(kit), "system.overview");
    EXPECT_EQ(none["storage_mb"], 0.0);
    EXPECT_EQ(none["credits"], 0.0);
    EXPECT_EQ(none["jobs"], (Json{{"failed_24h", 0}, {"queued", 0}, {"running", 0}, {"succeeded_24h", 0}}));
}

TEST(SystemOverviewTest, RecentActivityKeepsWhatTheCallerMayRead) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Acts");
    const std::string org = *owner.actor.org_id;
    overview_insert(kit, "history", Json{{"resource", "settings"}, {"action", "update"}, {"at", now_text()}}, org);
    overview_insert(kit, "history", Json{{"resource", "files"}, {"action", "create"}, {"at", now_text()}}, org);
    // Names no resource, so there is nothing to check a read permission against.
    overview_insert(kit, "history", Json{{"action", "create"}, {"at", now_text()}}, org);
    Context viewer = owner;
    // Same user and organization as the owner, but with settings taken out of an otherwise full
    // read permission.
    viewer.actor.permissions = {"*:read", "!settings:*"};
    Json d = run_system_ok(viewer, "system.overview");
    std::vector<std::string> seen;
    // An entry without a resource would show up as "?", so the last count below proves that it was
    // dropped.
    for (const Json& h : d["recent_activity"]) seen.push_back(h.value("resource", std::string("?")));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "files"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "settings"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "?"), 0);
}

TEST(SystemOverviewTest, UsageOfOneOrganizationAndOfAll) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context owner = kit_org_context(kit, "Usage");
    const std::string org = *owner.actor.org_id;
    // 2 MB and without a mime type, which puts it under "unknown" in the storage by type.
    overview_insert(kit, "files", Json{{"name", "plain"}, {"size", 2097152}, {"origin", "upload"}}, org);
    overview_insert(kit, "files", Json{{"name", "small"}, {"size", 1048576}, {"mime", "text/csv"}, {"origin", "upload"}}, org);
    // The largest, above the owner's clearance: counted, never named to the owner.
    overview_insert(kit, "files",
                    Json{{"name", "vuo-backup.db"}, {"size", 8388608}, {"mime", "application/vnd.sqlite3"},
                         {"origin", "backup"}, {"sensitivity", 1000}},
                    org);
    // 31 days ago, one day before the 30-day window that the answer reports.
    const std::string old = time_text_of_millis(wall_millis() - 31LL * 86400000);
    overview_insert(kit, "jobs", Json{{"kind", "a"}, {"status", "queued"}}, org);
    overview_insert(kit, "jobs", Json{{"kind", "a"}, {"status", "queued"}}, org);
    overview_insert(kit, "jobs", Json{{"kind", "b"}, {"status", "queued"}}, org);
    overview_insert(kit, "jobs", Json{{"kind", "old"}, {"status", "succeeded"}}, org, old);
    overview_insert(kit, "credit_ledger", Json{{"kind", "grant"}, {"delta", 100}}, org);
    overview_insert(kit, "credit_ledger", Json{{"kind", "debit"}, {"delta", -7.5}}, org);
    // If this old debit were counted, the spent credits would be 1007.5 and not 7.5.
    overview_insert(kit, "credit_ledger", Json{{"kind", "debit"}, {"delta", -1000}}, org, old);

    Json u = run_system_ok(owner, "system.usage");
    EXPECT_EQ(u["org"], org);
    EXPECT_EQ(u["days"], 30);
    // All three files are counted, the one above the owner's clearance included, while the list of
    // largest files below names just two.
    EXPECT_EQ(u["files"], 3);
    EXPECT_EQ(u["users"], 1);
    EXPECT_DOUBLE_EQ(u["credits_granted"].get<double>(), 100.0);
    // Debits are stored as negative amounts, but the spent credits are given as a positive number.
    EXPECT_DOUBLE_EQ(u["credits_spent"].get<double>(), 7.5);
    EXPECT_EQ(u["largest_files"].size(), 2u);
    EXPECT_EQ(u["largest_files"][0]["name"], "plain");
    EXPECT_EQ(u["largest_files"][1]["name"], "small");
    // Most jobs first, and the kind "old" is missing because its one job lies before the window.
    EXPECT_EQ(u["jobs_by_kind"], (Json::parse(R"([{"jobs":2,"kind":"a"},{"jobs":1,"kind":"b"}])")));
    // Sorted by size, largest first: 8 MB, then 2 MB of unknown type. The hidden file's type and
    // size are part of these sums, though its name is not shown.
    EXPECT_EQ(u["storage_by_type"][0]["name"], "application/vnd.sqlite3");
    EXPECT_EQ(u["storage_by_type"][1], (Json{{"files", 1}, {"name", "unknown"}, {"storage_mb", 2.0}}));
    // 2 + 1 = 3 MB of uploads, behind the 8 MB that came from the backup.
    EXPECT_EQ(u["storage_by_origin"][1], (Json{{"files", 2}, {"name", "upload"}, {"storage_mb", 3.0}}));

    // The administrator sees every file of the organization.
    Json seen_by_admin = run_system_ok(admin, "system.usage", Json{{"org", org}});
    EXPECT_EQ(seen_by_admin["largest_files"].size(), 3u);
    EXPECT_EQ(seen_by_admin["largest_files"][0]["name"], "vuo-backup.db");

    // With "all" set, the organization argument is ignored: "x" does not exist, yet the command
    // succeeds.
    Json all = run_system_ok(admin, "system.usage", Json{{"all", true}, {"org", "x"}});
    ASSERT_EQ(all.size(), 1u);
    ASSERT_GE(all["organizations"].size(), 2u);
    EXPECT_EQ(all["organizations"][0]["org"], kit.org);
    const Json& last = all["organizations"].back();
    EXPECT_EQ(last["org"], org);
    // 2 + 1 + 8 = 11 MB, again with the file that the owner may not see.
    EXPECT_DOUBLE_EQ(last["storage_mb"].get<double>(), 11.0);
    EXPECT_EQ(last["files"], 3);

    struct Refusal {
        // Held by value, because one of the cases below builds its context on the spot.
        Context ctx;
        Json args;
        ErrorKind kind;
        const char* message;
    };
    // The first case passes the owner's own organization and is still refused: naming one at all
    // is left to administrators.
    const Refusal refusals[] = {
        {owner, Json{{"org", org}}, ErrorKind::forbidden, "only a system administrator can look at other organizations"},
        {owner, Json{{"all", true}}, ErrorKind::forbidden, "only a system administrator can look at other organizations"},
        {admin, Json{{"org", "no-such"}}, ErrorKind::not_found, "there is no such organization"},
        {overview_without_org(kit), Json::object(), ErrorKind::invalid, "this needs an organization"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.args.dump());
        expect_system_error(execute_command(r.ctx, "system.usage", r.args), r.kind, r.message);
    }
}

TEST(SystemUpdateTest, VersionNumbersAgainstTheRunningVersion) {
    const auto running = version_numbers("0.2.0");
    // Each part becomes a number, so versions can be compared part by part.
    EXPECT_EQ(running, (std::vector<std::uint64_t>{0, 2, 0}));
    struct Case {
        const char* version;
        bool newer;
    };
    const Case cases[] = {{"0.2.0", false}, {"0.2.1", true},  {"0.10.0", true},     {"v0.3", true},
                          {"0.2.0.0", true}, {"0.2", false},  {"0.2.0-rc1", false}, {" vv1.0 ", true},
                          {"+1.0", true},   {"0..3", false}, {"99999999999999999999999.1", false}};
    for (const Case& c : cases) {
        auto v = version_numbers(c.version);
        // Asks whether the running version comes before the candidate. Equal versions give false,
        // so the same version is never offered as newer.
        EXPECT_EQ(std::lexicographical_compare(running.begin(), running.end(), v.begin(), v.end()), c.newer) << c.version;
    }
    // A part without digits, whether empty or just a dash, counts as 0 and keeps its place.
    EXPECT_EQ(version_numbers("1..-"), (std::vector<std::uint64_t>{1, 0, 0}));
}

}  // namespace
