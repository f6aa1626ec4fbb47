// The first administrator of a fresh folder, seen from outside through the real program, and the
// administrator the local command line acts as.
#include <gtest/gtest.h>

#include <regex>

#include "kernel/accounts/password.h"
#include "kernel/accounts/user_account.h"
#include "kernel/engine/first_admin.h"
#include "kernel/engine/list.h"
#include "kernel/testkit/testkit.h"
#include "tests/support/process.h"

using namespace vuo;
using vuo::testing::run_shell;
using vuo::testing::shell_quote;

namespace {

// The destructor also runs when an ASSERT leaves a test early, so a failing test does not leave
// its database on disk.
struct Folder {
    std::filesystem::path path = make_temp_folder("vuo-first-");
    ~Folder() { std::filesystem::remove_all(path); }
};

// The program with a clean set of the settings this test is about; a low cost keeps hashing quick.
vuo::testing::ProcessResult open_folder(const std::filesystem::path& data, const std::string& settings) {
    // The two -u options drop values inherited from the caller's shell, and the settings follow
    // them so that a test can set the same names again. The settings go in unquoted because the
    // shell must split them into separate assignments; a value with a space would therefore need
    // its own quoting.
    return run_shell("env -u VUO_ADMIN_PASSWORD -u VUO_ADMIN_EMAIL VUO_PASSWORD_COST=1000 " + settings + " " +
                     ::vuo::testing::vuo_binary() + " --data " + shell_quote(data.string()) + " init");
}

std::string sql(const std::filesystem::path& data, const std::string& statement) {
    // Reads the database with the sqlite3 command line rather than the engine, so the checks do
    // not depend on the code under test. Each row of output ends with a newline, which is why the
    // expected texts end with one, and columns are joined by "|".
    auto r = run_shell("sqlite3 " + shell_quote((data / "vuo.db").string()) + " " + shell_quote(statement));
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a string.
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.out;
}

// A kind without rows is missing from this output instead of showing 0, since GROUP BY only makes
// groups for rows that exist.
const char* kCounts = "select kind, count(*) from docs where kind in ('organizations','users','roles') group by kind";

TEST(FirstAdminTest, FirstStartCreatesTheOrganisationAndTheAdministrator) {
    Folder f;
    auto r = open_folder(f.path, "VUO_ADMIN_EMAIL=admin@example.com");
    ASSERT_EQ(r.exit, 0) << r.err;
    // regex_match must cover the whole of the error output, so one more line before or after the
    // notice fails the test.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("^Vuo Zurur: first start\\. Created the administrator "
                                                   "admin@example\\.com with the password [A-Za-z0-9]{20}\\. Change it "
                                                   "after you sign in\\.\n$")))
        << r.err;
    EXPECT_EQ(sql(f.path, "select json_extract(data,'$.name')||'|'||json_extract(data,'$.slug') from docs where "
                          "kind='organizations'"),
              "Default organization|default\n");
    // One output line per user, so a second user would break the comparison. The third part is 1
    // when the document holds no plain "password" field, and the last is 1 when the user belongs
    // to the one organisation.
    EXPECT_EQ(sql(f.path, "select json_extract(data,'$.name')||'|'||json_extract(data,'$.roles')||'|'||"
                          "(json_extract(data,'$.password') is null)||'|'||json_extract(data,'$.email')||'|'||"
                          "(org = (select id from docs where kind='organizations')) from docs where kind='users'"),
              "Administrator|[\"superadmin\",\"owner\"]|1|admin@example.com|1\n");
    // The first 19 characters are the method and the cost: 13 for "pbkdf2-sha256", then "$1000$"
    // for 6 more. The 1000 is the VUO_PASSWORD_COST set in open_folder.
    EXPECT_EQ(sql(f.path, "select substr(json_extract(data,'$.password_hash'),1,19) from docs where kind='users'"),
              "pbkdf2-sha256$1000$\n");
    // The "org is null" condition selects the roles that belong to no organisation.
    EXPECT_EQ(sql(f.path, "select group_concat(n, ',') from (select json_extract(data,'$.name') n from docs where "
                          "kind='roles' and org is null order by 1)"),
              "editor,owner,superadmin,viewer\n");
    // Without the org condition, four rows here mean there are no further copies of the roles
    // inside the organisation. SQLite's json_extract gives JSON true and false as 1 and 0.
    EXPECT_EQ(sql(f.path, "select json_extract(data,'$.name')||':'||json_extract(data,'$.clearance')||':'||"
                          "json_extract(data,'$.superadmin')||':'||json_extract(data,'$.builtin') from docs where "
                          "kind='roles' order by 1"),
              "editor:10:0:1\nowner:100:0:1\nsuperadmin:1000:1:1\nviewer:0:0:1\n");

    // The password shown is the one stored.
    std::smatch m;
    // The match keeps iterators into r.err, so r.err must stay unchanged until m[1] has been read
    // below.
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("password ([A-Za-z0-9]{20})\\.")));
    std::string hash = sql(f.path, "select json_extract(data,'$.password_hash') from docs where kind='users'");
    // Removes the newline that sqlite3 adds; left in place, it would be taken as part of the hash.
    hash.pop_back();
    EXPECT_TRUE(verify_password(m[1].str(), hash));

    std::string counts = sql(f.path, kCounts);
    EXPECT_EQ(counts, "organizations|1\nroles|4\nusers|1\n");
    // The second start gets another address and password, yet a user already exists, so it must
    // create nothing and print nothing.
    auto again = open_folder(f.path, "VUO_ADMIN_EMAIL=other@example.com VUO_ADMIN_PASSWORD=long-enough-pw");
    ASSERT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(sql(f.path, kCounts), counts);
}

TEST(FirstAdminTest, AConfiguredPasswordIsNeverPrinted) {
    Folder f;
    auto r = open_folder(f.path, "VUO_ADMIN_PASSWORD=long-enough-pw");
    ASSERT_EQ(r.exit, 0) << r.err;
    // With a configured password there is no first-start notice at all, not merely a notice
    // without the password.
    EXPECT_EQ(r.err, "");
    std::string hash = sql(f.path, "select json_extract(data,'$.password_hash') from docs where kind='users'");
    // Stops the test before pop_back, which is undefined on an empty string.
    ASSERT_FALSE(hash.empty());
    hash.pop_back();
    EXPECT_TRUE(verify_password("long-enough-pw", hash));
    // Differs from the real password in its last letter only, which rules out a check that accepts
    // everything or compares just the beginning.
    EXPECT_FALSE(verify_password("long-enough-pX", hash));
    // No address was given here, so this is the default one.
    EXPECT_EQ(sql(f.path, "select json_extract(data,'$.email') from docs where kind='users'"), "admin@vuo.local\n");
}

TEST(FirstAdminTest, AFailedFirstOpenCanBeMendedBySettingsAlone) {
    Folder f;
    // "short-pw1" has 9 characters, one below the minimum of 10, so it tests the edge of the rule.
    auto bad = open_folder(f.path, "VUO_ADMIN_PASSWORD=short-pw1");
    EXPECT_NE(bad.exit, 0);
    // The operator's mistake, said before anything is created.
    EXPECT_NE(bad.err.find("VUO_ADMIN_PASSWORD must have at least 10 characters"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("internal error"), std::string::npos) << bad.err;
    // The query itself succeeds, so the database and its docs table exist after the failed start;
    // only the rows are absent.
    EXPECT_EQ(sql(f.path, "select count(*) from docs where kind='organizations'"), "0\n");
    EXPECT_EQ(sql(f.path, "select count(*) from docs where kind='users'"), "0\n");

    // A repeat must fail in the same way. If the first attempt had left a user behind, this start
    // would skip the check and succeed.
    auto bad_again = open_folder(f.path, "VUO_ADMIN_PASSWORD=short-pw1");
    EXPECT_NE(bad_again.exit, 0);
    EXPECT_NE(bad_again.err.find("at least 10 characters"), std::string::npos) << bad_again.err;

    auto good = open_folder(f.path, "VUO_ADMIN_PASSWORD=long-enough-pw");
    ASSERT_EQ(good.exit, 0) << good.err;
    // SQLite allows a plain column beside count(*) and takes it from one of the rows; with a count
    // of 1 it can only be the row that was counted.
    EXPECT_EQ(sql(f.path, "select count(*)||'|'||json_extract(data,'$.slug') from docs where kind='organizations'"),
              "1|default\n");
    EXPECT_EQ(sql(f.path, "select count(*) from docs u where kind='users' and org = (select id from docs where "
                          "kind='organizations')"),
              "1\n");
}

// GoogleTest builds a new fixture object for each test, so every test gets its own kit and may
// change users and settings freely.
class FirstAdminLocalTest : public ::testing::Test {
protected:
    TestKit kit = start_test_kit();
    void set_admin_email(const std::string& email) { kit.engine->config.admin_email = email; }
    // ASSERT only returns from this helper; the calling test is marked as failed but goes on.
    void sql_run(const std::string& statement) { ASSERT_TRUE(db_run_statement(*kit.engine->db, statement, {}).ok()); }
    std::string add_user(const std::string& email, const std::vector<std::string>& roles) {
        // On failure the test is marked as failed and an empty id is returned, so the dereference
        // below is never reached without a user.
        auto u = create_user_account(kit.engine, kit.org, email, "Someone", roles, "a-long-password");
        EXPECT_TRUE(u.ok()) << (u ? "" : u.error().message);
        return u ? u->id : "";
    }
};

TEST_F(FirstAdminLocalTest, ActsAsTheConfiguredAdministrator) {
    auto ctx = local_backend(kit.engine);
    ASSERT_TRUE(ctx.ok()) << ctx.error().message;
    EXPECT_EQ(ctx->actor.name, kKitAdminEmail);
    EXPECT_TRUE(ctx->actor.superadmin);
    // The configured address is lower-cased before the search; the stored one is lower case already.
    set_admin_email("CHIEF@KIT.TEST");
    auto upper = local_backend(kit.engine);
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper->actor.name, kKitAdminEmail);
}

const char* kNoAdministrator =
    "there is no administrator account yet. Run `vuo init` first, or set VUO_ADMIN_EMAIL to an existing "
    "administrator.";

TEST_F(FirstAdminLocalTest, WithoutASuperadminThereIsNoLocalAdministrator) {
    // The inner json() stores a real array; without it json_set would store the text of the array
    // as a string.
    sql_run("UPDATE docs SET data = json_set(data, '$.roles', json('[\"owner\"]')) WHERE kind = 'users'");
    auto ctx = local_backend(kit.engine);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(ctx.error().message, kNoAdministrator);
}

TEST_F(FirstAdminLocalTest, AnUnmatchedAddressFallsBackToActiveSuperadmins) {
    // This must come before the add_user calls, since it disables every user present at that
    // moment, the kit's own administrator included. The three added later stay active.
    sql_run("UPDATE docs SET data = json_set(data, '$.status', 'disabled') WHERE kind = 'users'");
    add_user("one@example.com", {"viewer"});
    add_user("two@example.com", {"editor"});
    std::string newest = add_user("three@example.com", {"superadmin"});
    set_admin_email("nobody@example.com");
    auto ctx = local_backend(kit.engine);
    ASSERT_TRUE(ctx.ok()) << ctx.error().message;
    // Of the active users only this one has the superadmin role, so the viewer and the editor were
    // passed over although they were added earlier.
    EXPECT_EQ(ctx->actor.user_id, newest);
    EXPECT_EQ(ctx->actor.name, "three@example.com");
}

TEST_F(FirstAdminLocalTest, AMatchedNonAdministratorIsTheOnlyCandidate) {
    add_user("plain@example.com", {"owner"});
    add_user("second-root@example.com", {"superadmin"});
    set_admin_email("Plain@Example.com");
    auto ctx = local_backend(kit.engine);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(ctx.error().message, kNoAdministrator);
}

TEST(FirstAdminHookTest, RunsOnlyWhileThereIsNoUser) {
    TestKit kit = start_test_kit();
    Context sys = kit_system_context(kit);
    // The kit already has its administrator, so this call must succeed and change nothing.
    ASSERT_TRUE(ensure_first_admin(sys).ok());
    EXPECT_EQ(*count_docs(*kit.engine, "users", std::nullopt), 1);
    EXPECT_EQ(*count_docs(*kit.engine, "organizations", std::nullopt), 1);

    // All users gone, and an organisation without users: the default one is reused, the admin made again.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM docs WHERE kind = 'users'", {}).ok());
    kit_org_context(kit, "Empty");
    // Deletes again so that no user added along with the second organisation remains; a single one
    // would make ensure_first_admin do nothing.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM docs WHERE kind = 'users'", {}).ok());
    ASSERT_TRUE(ensure_first_admin(sys).ok());
    auto admin = find_one_by_field(*kit.engine, "users", "email", Json(kKitAdminEmail));
    // The first test is for a query that worked, the second for a row that was found.
    ASSERT_TRUE(admin && *admin);
    EXPECT_EQ((*admin)->org, kit.org);
    // The kit's organisation and "Empty"; a count of 3 would mean a new one had been made instead
    // of reusing the default.
    EXPECT_EQ(*count_docs(*kit.engine, "organizations", std::nullopt), 2);
    EXPECT_EQ((*admin)->data["roles"], Json::array({"superadmin", "owner"}));
    EXPECT_EQ((*admin)->data["name"], "Administrator");
}

}  // namespace
