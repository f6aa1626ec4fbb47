/*
 * Checks how config_from_env turns environment variables into a Config. The variables come from a
 * map behind a lookup function, so the tests neither read nor change the real environment and no
 * case can affect another. One test pins the values used when nothing is set; the other runs a
 * table in which each row sets a few variables and checks the one setting they decide. An unusable
 * value raises no error: the setting falls back to its default.
 */
#include <gtest/gtest.h>

#include <map>

#include "kernel/config.h"

using namespace vuo;

namespace {

// The lambda keeps its own copy of the map, so the lookup stays valid after the argument is gone.
// A missing name gives nullopt, while a name set to an empty string gives that string, so the two
// cases can be told apart.
EnvLookup table(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ConfigTest, DefaultsWithNoVariables) {
    Config c = config_from_env(table({}));
    EXPECT_EQ(c.bind, "127.0.0.1:8787");
    EXPECT_EQ(c.data, "./vuo-data");
    // With no public URL set, it is built from the bind address, port included.
    EXPECT_EQ(c.public_url, "http://127.0.0.1:8787");
    EXPECT_EQ(c.admin_email, "admin@vuo.local");
    EXPECT_FALSE(c.admin_password);
    EXPECT_EQ(c.workers, 2u);
    EXPECT_EQ(c.password_cost, 210000u);
    EXPECT_EQ(c.session_hours, 336);
    EXPECT_FALSE(c.allow_signup);
    EXPECT_EQ(c.max_upload_mb, 2048u);
    EXPECT_EQ(c.nominatim_url, std::optional<std::string>("https://nominatim.openstreetmap.org"));
    EXPECT_FALSE(c.billing);
    EXPECT_EQ(c.welcome_credits, 100.0);
    EXPECT_FALSE(c.mcp_readonly);
    EXPECT_EQ(c.basemap_url, "https://tile.openstreetmap.org/{z}/{x}/{y}.png");
    // One check for four optionals: it fails as soon as any of them holds a value.
    EXPECT_FALSE(c.llm_provider || c.llm_url || c.llm_key || c.llm_model);
    // The database, temporary and blob paths all hang off the data folder, so changing VUO_DATA
    // moves the three together; the last row of the table below shows it for the database.
    EXPECT_EQ(c.db_path(), std::filesystem::path("./vuo-data/vuo.db"));
    EXPECT_EQ(c.tmp_dir(), std::filesystem::path("./vuo-data/tmp"));
    EXPECT_EQ(c.blobs_dir(), std::filesystem::path("./vuo-data/blobs"));
}

// A row lists only the variables it sets, and check holds the expectation, so rows can test
// members of different types in one table.
struct Row {
    const char* name;
    std::map<std::string, std::string> vars;
    std::function<void(const Config&)> check;
};

// Whole numbers are trimmed and may carry a plus, so " 3 " and "+3" both give 3 workers. "-1",
// "3.0", "three", a lone "+" and 25 digits all leave the default of 2. A minus is refused only
// where the setting is unsigned: session hours keep -5. The password cost must fit 32 bits:
// 4294967295 is kept, and 4294967296, one more, falls back to 210000.
TEST(ConfigTest, ValuesFromTheEnvironment) {
    // Credits take fractions, signs and exponents (1.5e2 is 150), but infinities, NaN and the
    // overflowing 1e999 give the default of 100. Flags are trimmed but case-sensitive: " yes " is
    // true, "YES" and "True" are false. Blank text differs by setting: a blank bind means the
    // default, a blank nominatim means none, and a blank basemap means an empty string. Invalid
    // UTF-8 counts as unset, so there nominatim gets its default and not none.
    const std::vector<Row> rows = {
        {"bind on all addresses shows localhost", {{"VUO_BIND", "0.0.0.0:9000"}},
         [](const Config& c) { EXPECT_EQ(c.public_url, "http://localhost:9000"); }},
        {"blank bind is unset", {{"VUO_BIND", "   "}}, [](const Config& c) { EXPECT_EQ(c.bind, "127.0.0.1:8787"); }},
        {"public url wins", {{"VUO_BIND", "0.0.0.0:1"}, {"VUO_PUBLIC_URL", "https://x.example/"}},
         [](const Config& c) { EXPECT_EQ(c.public_url, "https://x.example/"); }},
        {"workers trimmed", {{"VUO_WORKERS", " 3 "}}, [](const Config& c) { EXPECT_EQ(c.workers, 3u); }},
        {"workers plus", {{"VUO_WORKERS", "+3"}}, [](const Config& c) { EXPECT_EQ(c.workers, 3u); }},
        {"workers negative", {{"VUO_WORKERS", "-1"}}, [](const Config& c) { EXPECT_EQ(c.workers, 2u); }},
        {"workers point", {{"VUO_WORKERS", "3.0"}}, [](const Config& c) { EXPECT_EQ(c.workers, 2u); }},
        {"workers word", {{"VUO_WORKERS", "three"}}, [](const Config& c) { EXPECT_EQ(c.workers, 2u); }},
        {"workers 25 digits", {{"VUO_WORKERS", "1234567890123456789012345"}},
         [](const Config& c) { EXPECT_EQ(c.workers, 2u); }},
        {"workers lone plus", {{"VUO_WORKERS", "+"}}, [](const Config& c) { EXPECT_EQ(c.workers, 2u); }},
        {"session hours negative", {{"VUO_SESSION_HOURS", "-5"}}, [](const Config& c) { EXPECT_EQ(c.session_hours, -5); }},
        {"password cost over 32 bits", {{"VUO_PASSWORD_COST", "4294967296"}},
         [](const Config& c) { EXPECT_EQ(c.password_cost, 210000u); }},
        {"password cost at 32 bits", {{"VUO_PASSWORD_COST", "4294967295"}},
         [](const Config& c) { EXPECT_EQ(c.password_cost, 4294967295u); }},
        {"signup yes trimmed", {{"VUO_ALLOW_SIGNUP", " yes "}}, [](const Config& c) { EXPECT_TRUE(c.allow_signup); }},
        {"signup YES", {{"VUO_ALLOW_SIGNUP", "YES"}}, [](const Config& c) { EXPECT_FALSE(c.allow_signup); }},
        {"signup True", {{"VUO_ALLOW_SIGNUP", "True"}}, [](const Config& c) { EXPECT_FALSE(c.allow_signup); }},
        {"billing 1", {{"VUO_BILLING", "1"}}, [](const Config& c) { EXPECT_TRUE(c.billing); }},
        {"nominatim blank is none", {{"VUO_NOMINATIM_URL", "  \t "}},
         [](const Config& c) { EXPECT_FALSE(c.nominatim_url); }},
        {"nominatim keeps spaces", {{"VUO_NOMINATIM_URL", " http://x "}},
         [](const Config& c) { EXPECT_EQ(c.nominatim_url, std::optional<std::string>(" http://x ")); }},
        {"basemap blank is empty", {{"VUO_BASEMAP_URL", "   "}}, [](const Config& c) { EXPECT_EQ(c.basemap_url, ""); }},
        {"basemap trimmed", {{"VUO_BASEMAP_URL", " http://t/{z}/{x}/{y}.png "}},
         [](const Config& c) { EXPECT_EQ(c.basemap_url, "http://t/{z}/{x}/{y}.png"); }},
        {"credits word", {{"VUO_WELCOME_CREDITS", "abc"}}, [](const Config& c) { EXPECT_EQ(c.welcome_credits, 100.0); }},
        {"credits fraction", {{"VUO_WELCOME_CREDITS", "2.5"}}, [](const Config& c) { EXPECT_EQ(c.welcome_credits, 2.5); }},
        {"credits negative", {{"VUO_WELCOME_CREDITS", "-10"}},
         [](const Config& c) { EXPECT_EQ(c.welcome_credits, -10.0); }},
        {"credits inf", {{"VUO_WELCOME_CREDITS", "inf"}}, [](const Config& c) { EXPECT_EQ(c.welcome_credits, 100.0); }},
        {"credits -Infinity", {{"VUO_WELCOME_CREDITS", "-Infinity"}},
         [](const Config& c) { EXPECT_EQ(c.welcome_credits, 100.0); }},
        {"credits NaN", {{"VUO_WELCOME_CREDITS", "NaN"}}, [](const Config& c) { EXPECT_EQ(c.welcome_credits, 100.0); }},
        {"credits overflow", {{"VUO_WELCOME_CREDITS", "1e999"}},
         [](const Config& c) { EXPECT_EQ(c.welcome_credits, 100.0); }},
        {"credits exponent", {{"VUO_WELCOME_CREDITS", "1.5e2"}},
         [](const Config& c) { EXPECT_EQ(c.welcome_credits, 150.0); }},
        {"admin password empty", {{"VUO_ADMIN_PASSWORD", ""}}, [](const Config& c) { EXPECT_FALSE(c.admin_password); }},
        {"admin password trimmed", {{"VUO_ADMIN_PASSWORD", " pw-with-spaces "}},
         [](const Config& c) { EXPECT_EQ(c.admin_password, std::optional<std::string>("pw-with-spaces")); }},
        {"unicode spaces trimmed", {{"VUO_ADMIN_EMAIL", "\u3000a@b.c\u00a0"}},
         [](const Config& c) { EXPECT_EQ(c.admin_email, "a@b.c"); }},
        {"invalid UTF-8 is unset", {{"VUO_ADMIN_EMAIL", "a\xff@b"}},
         [](const Config& c) { EXPECT_EQ(c.admin_email, "admin@vuo.local"); }},
        {"invalid UTF-8 nominatim is default", {{"VUO_NOMINATIM_URL", "\xc3"}},
         [](const Config& c) { EXPECT_EQ(c.nominatim_url, std::optional<std::string>("https://nominatim.openstreetmap.org")); }},
        {"data folder", {{"VUO_DATA", "/srv/vuo"}},
         [](const Config& c) { EXPECT_EQ(c.db_path(), std::filesystem::path("/srv/vuo/vuo.db")); }},
    };
    for (const auto& row : rows) {
        // Adds the row's name to any failure inside check.
        SCOPED_TRACE(row.name);
        // Every row builds a new Config, so a value set by one row never reaches the next.
        row.check(config_from_env(table(row.vars)));
    }
}

}  // namespace
