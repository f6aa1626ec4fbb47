// Opens that skip the seeding hooks: a folder opened many times holds what a fresh one holds, a later open
// writes nothing, and a folder whose seeded rows changed (or that no open of this program has marked) gets
// exactly what running every hook gives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/seed_check.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;
namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path = make_temp_folder("vuo-seed-check-");
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    EngineHandle open(const std::function<void(Config&)>& edit = nullptr) const {
        Config config = test_config(path);
        if (edit) edit(config);
        auto e = open_kit_engine(config);
        EXPECT_TRUE(e) << (e ? "" : e.error().message);
        return e ? *e : nullptr;
    }
};

std::map<std::string, std::int64_t> kinds_counted(Engine& e) {
    std::map<std::string, std::int64_t> out;
    auto rows = db_query_rows(*e.db, "SELECT kind, COUNT(*) FROM docs GROUP BY kind", {});
    EXPECT_TRUE(rows);
    if (rows)
        for (const auto& row : *rows) out[std::get<std::string>(row[0])] = std::get<std::int64_t>(row[1]);
    return out;
}

// The seeded kinds' rows as their data and organisation, without ids and times.
std::multiset<std::string> seeded_rows(Engine& e) {
    std::multiset<std::string> out;
    auto rows = db_query_rows(*e.db,
                              "SELECT kind, COALESCE(org, ''), data FROM docs WHERE kind IN ('roles', 'architectures', "
                              "'agent_skills', 'categories', 'countries', 'plans', 'settings', 'sensitivity_levels', "
                              "'pages', 'report_templates', 'price_rules', 'credit_packs', 'map_servers', "
                              "'imagery_providers', 'llm_profiles', 'organizations', 'users')",
                              {});
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& row : *rows) {
        Json data = Json::parse(std::get<std::string>(row[2]));
        // Written fresh by each creation: not part of what was seeded.
        for (const char* own : {"password_hash", "org", "created_by"}) data.erase(own);
        // A user's and an organisation's own organisation id is new in every folder.
        const bool org_bound = std::get<std::string>(row[0]) == "users" || std::get<std::string>(row[0]) == "organizations";
        out.insert(std::get<std::string>(row[0]) + " " + (org_bound ? "" : std::get<std::string>(row[1])) + " " +
                   data.dump());
    }
    return out;
}

// What one holds and the other does not, shown short.
::testing::AssertionResult same_rows(const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
    if (a == b) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    for (const auto& row : a)
        if (!b.count(row)) failure << "only in the first: " << row.substr(0, 160) << "\n";
    for (const auto& row : b)
        if (!a.count(row)) failure << "only in the second: " << row.substr(0, 160) << "\n";
    return failure;
}

std::optional<std::string> kept_digest(Engine& e) {
    auto rows = db_query_rows(*e.db, "SELECT value FROM open_marks WHERE key = ?1", {std::string(kSeedDigestKey)});
    EXPECT_TRUE(rows);
    if (!rows || rows->empty()) return std::nullopt;
    return std::get<std::string>((*rows)[0][0]);
}

// The last write the folder saw: any row written by an open moves it.
std::string last_write(Engine& e) {
    auto rows = db_query_rows(*e.db, "SELECT MAX(updated_at) || ' ' || COUNT(*) FROM docs", {});
    return rows && !rows->empty() ? std::get<std::string>((*rows)[0][0]) : "";
}

TEST(SeedCheckTest, AFolderOpenedAHundredTimesHoldsWhatAFreshOneHolds) {
    Folder fresh, reopened;
    { ASSERT_TRUE(fresh.open()); }
    auto a = fresh.open();
    ASSERT_TRUE(a);
    // The first open's later hooks add rows of a kind an earlier one keeps, so the second marks the folder.
    EXPECT_TRUE(kept_digest(*a)) << "the second open marks the folder";

    std::string after_first;
    for (int i = 0; i < 100; ++i) {
        auto e = reopened.open();
        ASSERT_TRUE(e);
        if (i == 0) {
            after_first = last_write(*e);
            continue;
        }
        ASSERT_EQ(last_write(*e), after_first) << "open " << i + 1 << " wrote a row";
    }
    auto b = reopened.open();
    ASSERT_TRUE(b);
    EXPECT_EQ(kinds_counted(*a), kinds_counted(*b));
    EXPECT_TRUE(same_rows(seeded_rows(*a), seeded_rows(*b)));
}

// Each change is made twice: on a marked folder, and on one whose mark is removed first (as a folder of a
// program that kept none would be, so every hook runs). Reopened, both hold the same rows.
TEST(SeedCheckTest, AChangedFolderGetsWhatEveryHookWouldWrite) {
    struct Case {
        const char* name;
        const char* change;  // SQL on the marked folder's rows, as another program or a person might run it
    };
    const Case cases[] = {
        {"a built-in role removed", "DELETE FROM docs WHERE kind = 'roles' AND json_extract(data, '$.name') = 'viewer'"},
        {"a built-in role's rights changed",
         "UPDATE docs SET data = json_set(data, '$.perms', json('[]')), updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
         "'now', '+1 second') WHERE kind = 'roles' AND json_extract(data, '$.name') = 'editor'"},
        {"a built-in role's rights changed in place, its time kept",
         "UPDATE docs SET data = json_set(data, '$.perms', json('[\"*\"]')) WHERE kind = 'roles' AND "
         "json_extract(data, '$.name') = 'viewer'"},
        {"a category moved to an organisation", "UPDATE docs SET org = 'elsewhere' WHERE rowid = (SELECT MIN(rowid) "
                                                "FROM docs WHERE kind = 'categories')"},
        {"a country removed", "DELETE FROM docs WHERE rowid = (SELECT MIN(rowid) FROM docs WHERE kind = 'countries')"},
        {"a built-in skill removed",
         "DELETE FROM docs WHERE rowid = (SELECT MAX(rowid) FROM docs WHERE kind = 'agent_skills')"},
        {"a price rule removed", "DELETE FROM docs WHERE rowid = (SELECT MIN(rowid) FROM docs WHERE kind = 'price_rules')"},
        {"a built-in imagery provider removed",
         "DELETE FROM docs WHERE rowid = (SELECT MIN(rowid) FROM docs WHERE kind = 'imagery_providers')"},
        {"the offline helper turned off and not the default",
         "UPDATE docs SET data = json_set(data, '$.enabled', json('false'), '$.default', json('false')) WHERE kind = "
         "'llm_profiles' AND json_extract(data, '$.provider') = 'offline'"},
        {"the mark is another program's", "UPDATE open_marks SET value = 'another program'"},
        {"nothing", "SELECT 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder marked, unmarked;
        for (const Folder* f : {&marked, &unmarked}) {
            { ASSERT_TRUE(f->open()); }
            auto e = f->open();
            ASSERT_TRUE(e);
            ASSERT_TRUE(kept_digest(*e));
            if (f == &unmarked) {
                ASSERT_TRUE(db_run_statement(*e->db, "DELETE FROM open_marks", {}));
            }
            ASSERT_TRUE(db_run_statement(*e->db, c.change, {}));
        }
        auto m = marked.open();
        auto u = unmarked.open();
        ASSERT_TRUE(m && u);
        EXPECT_EQ(kinds_counted(*m), kinds_counted(*u));
        EXPECT_TRUE(same_rows(seeded_rows(*m), seeded_rows(*u)));
    }
}

// The assistant's provider is read from the settings at each open: set, its profile follows the settings (a new
// key too); taken away, the shared profiles go back to the offline helper, on a marked folder as on one that
// runs every hook.
TEST(SeedCheckTest, TheAssistantsProfilesFollowItsSettingsAtEachOpen) {
    auto with_key = [](const char* key) {
        return [key](Config& c) {
            c.llm_provider = "OpenAI";
            c.llm_key = key;
        };
    };
    auto profile = [](Engine& e, const char* name) {
        auto rows = db_query_rows(*e.db, "SELECT data FROM docs WHERE kind = 'llm_profiles' AND org IS NULL AND "
                                     "json_extract(data, '$.name') = ?1", {std::string(name)});
        EXPECT_TRUE(rows && rows->size() == 1) << name;
        return rows && rows->size() == 1 ? Json::parse(std::get<std::string>((*rows)[0][0])) : Json();
    };
    Folder marked, unmarked;
    for (const Folder* f : {&marked, &unmarked}) {
        auto forget = [&](Engine& e) {
            if (f == &unmarked) {
                ASSERT_TRUE(db_run_statement(*e.db, "DELETE FROM open_marks", {}));
            }
        };
        {
            auto e = f->open();
            ASSERT_TRUE(e);
            forget(*e);
        }
        {
            auto e = f->open(with_key("first key"));
            ASSERT_TRUE(e);
            forget(*e);
            EXPECT_EQ(profile(*e, "Default model").value("provider", ""), "openai");
            EXPECT_EQ(profile(*e, "Default model").value("api_key", ""), "first key");
        }
        {
            auto e = f->open(with_key("second key"));
            ASSERT_TRUE(e);
            forget(*e);
            EXPECT_EQ(profile(*e, "Default model").value("api_key", ""), "second key");
            EXPECT_EQ(profile(*e, "Offline helper").value("default", true), false);
        }
        auto e = f->open();
        ASSERT_TRUE(e);
        EXPECT_EQ(profile(*e, "Default model").value("enabled", true), false);
        EXPECT_EQ(profile(*e, "Offline helper").value("default", false), true);
    }
    auto m = marked.open();
    auto u = unmarked.open();
    ASSERT_TRUE(m && u);
    EXPECT_TRUE(same_rows(seeded_rows(*m), seeded_rows(*u)));
}

}  // namespace
