// What the real program leaves in a fresh folder: the stored password form, and the plans SQLite picks
// for the token and e-mail look-ups the code runs.
#include <gtest/gtest.h>

#include <regex>

#include "kernel/engine/list.h"
#include "kernel/testkit/testkit.h"
#include "tests/support/process.h"

using namespace vuo;
using vuo::testing::run_shell;
using vuo::testing::shell_quote;

namespace {

// Runs the built program's init in a temporary folder and then questions the database file it left
// with the sqlite3 command-line tool, outside the program's own code. The init has to succeed
// first, as the queries read what it wrote: the administrator's password hash, and the tables and
// indexes that the look-up plans depend on.
TEST(AccountStoredFormTest, PasswordHashAndIndexedLookUps) {
    auto folder = make_temp_folder("vuo-stored-");
    // Any VUO_PASSWORD_COST in the surroundings is removed, so the hash shows the program's own
    // default of 210000 rounds.
    auto opened = run_shell("env -u VUO_PASSWORD_COST VUO_ADMIN_EMAIL=a@example.com VUO_ADMIN_PASSWORD=correct-horse-1 " +
                            ::vuo::testing::vuo_binary() + " --data " + shell_quote(folder.string()) + " init");
    ASSERT_EQ(opened.exit, 0) << opened.err;
    auto sql = [&](const std::string& statement) {
        auto r = run_shell("sqlite3 " + shell_quote((folder / "vuo.db").string()) + " " + shell_quote(statement));
        EXPECT_EQ(r.exit, 0) << r.err;
        return r.out;
    };
    std::string hash = sql("select json_extract(data,'$.password_hash') from docs where kind='users'");
    EXPECT_TRUE(std::regex_match(hash, std::regex("^pbkdf2-sha256\\$210000\\$[A-Za-z0-9+/]{22}\\$[A-Za-z0-9+/]{43}\n$")))
        << hash;
    // The plain password must not have been stored next to its hash.
    EXPECT_EQ(sql("select count(*) from docs where kind='users' and json_extract(data,'$.password') is not null"), "0\n");
    struct Case {
        const char* kind;
        const char* field;
        const char* index;
    };
    for (const Case& c : {Case{"api_tokens", "token_hash", "idx_docs_token"}, Case{"users", "email", "idx_docs_email"}}) {
        std::string plan = sql("EXPLAIN QUERY PLAN " + lookup_statement(c.kind, c.field));
        // SEARCH with the index name means the rows are found by key; a walk through the whole
        // table would read SCAN.
        EXPECT_NE(plan.find(std::string("SEARCH docs USING INDEX ") + c.index), std::string::npos) << plan;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
