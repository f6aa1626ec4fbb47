/*
 * Tests sign-up from the switch that allows it to the signed-in owner of a new organization. Most
 * calls go through the command as an anonymous caller, while a few go straight to the handler or
 * to the function that prepares the organization's data. The kit takes one hook for the registry
 * and one for the configuration: the first makes creating the owner fail, the second turns sign-up
 * on. Refused calls are followed by a count of organizations, because nothing may stay behind.
 */
#include "modules/access/signup.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "kernel/accounts/token_auth.h"
#include "kernel/db/database.h"
#include "kernel/engine/list.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "tests/modules/access/invitations_outbox.h"

namespace vuo {
namespace {

using testing::anonymous;
using testing::failure;

// The default name and password are acceptable, so a case spells out only the argument it is
// about.
Json args(const std::string& email, const std::string& organization, const std::string& name = "Me",
          const std::string& password = "ten-chars-1") {
    return Json{{"email", email}, {"name", name}, {"password", password}, {"organization", organization}};
}

Result<Json> sign_up(const TestKit& kit, const Json& a) { return execute_command(anonymous(kit), "access.signup", a); }

// Follows the answer to its user, then to the organization and its slug. An empty string stands
// for a failure at any step, so the caller's comparison fails instead of an empty value being
// read.
std::string slug_of_user(const TestKit& kit, const Json& answer) {
    auto user = load_doc(*kit.engine, "users", answer["user"]["id"].get<std::string>());
    if (!user || !*user || !(*user)->org) return "";
    auto org = load_doc(*kit.engine, "organizations", *(*user)->org);
    return org && *org ? doc_str(**org, "slug").value_or("") : "";
}

void allow(Config& c) { c.allow_signup = true; }

// Refuses the one address, as another sign-up taking it at the same moment would.
void refuse_taken_address(Registry& reg) {
    extend_resource(reg, "users", [](Resource& r) {
        // Other addresses pass, so only the two named here fail. They fail with different kinds
        // because sign-up treats them differently: the conflict gets sign-up's own wording, and
        // the other message reaches the caller unchanged. A missing email becomes a JSON null,
        // which equals neither.
        r.before_create.push_back([](const Context&, NewDoc& doc) -> Result<void> {
            auto email = doc.data.value("email", Json());
            if (email == Json("raced@example.com")) return conflict("email is already used");
            if (email == Json("broken@example.com")) return invalid("the users check failed");
            return {};
        });
    });
}

TEST(SignupTest, TurnedOffRefusesEveryWellFormedCall) {
    TestKit kit = start_test_kit();
    // The second call also has a taken address and a password of five characters. That it too gets
    // the forbidden answer shows that the switch is checked before either.
    for (const Json& a : {args("me@example.com", "Acme"), args(kKitAdminEmail, "Acme", "Me", "short")}) {
        auto r = sign_up(kit, a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::forbidden);
        EXPECT_EQ(r.error().message, "sign-up is turned off");
    }
}

TEST(SignupTest, MakesAnOrganizationWithItsOwnerAndSignsIn) {
    TestKit kit = start_test_kit({}, allow);
    auto first = sign_up(kit, args(" Me@Example.COM ", "Acme Mapping, Inc."));
    ASSERT_TRUE(first) << first.error().message;
    const Json& user = (*first)["user"];
    EXPECT_EQ(user["email"], "me@example.com");
    EXPECT_EQ(user["roles"], Json::array({"owner"}));
    EXPECT_EQ(user["password_hash"], "********");
    EXPECT_TRUE(user["last_login"].is_string());
    // The token in the answer must work at once, and for the new organization rather than the
    // kit's own.
    auto actor = authenticate_token(*kit.engine, (*first)["token"].get<std::string>());
    ASSERT_TRUE(actor) << actor.error().message;
    EXPECT_NE(actor->org_id, kit.org);
    EXPECT_EQ(slug_of_user(kit, *first), "acme-mapping-inc");
    auto org = load_doc(*kit.engine, "organizations", *actor->org_id);
    EXPECT_EQ(doc_str(**org, "name"), "Acme Mapping, Inc.");
    EXPECT_EQ(doc_str(**org, "plan"), "free");

    struct Case {
        const char* email;
        const char* organization;
        const char* slug;
    };
    // The cases run in order on one kit, so each finds the slugs of those before it:
    // "acme-mapping-inc" is taken, and the next two get -2 and -3. A run of other characters
    // becomes one dash, and dashes at the ends are dropped. In "caf-9" the accented letter and the
    // space make one dash, and the 9 comes from the name. A name that leaves nothing falls back to
    // "workspace".
    const Case cases[] = {
        {"two@example.com", "ACME mapping inc", "acme-mapping-inc-2"},
        {"three@example.com", "  acme--mapping   inc!  ", "acme-mapping-inc-3"},
        {"four@example.com", "!!!", "workspace"},
        {"five@example.com", "\xD0\x9C\xD0\xB8\xD1\x80", "workspace-2"},  // no Latin letters
        {"six@example.com", "Caf\xC3\xA9 9", "caf-9"},
    };
    for (const auto& c : cases) {
        auto r = sign_up(kit, args(c.email, c.organization));
        ASSERT_TRUE(r) << c.organization << ": " << r.error().message;
        EXPECT_EQ(slug_of_user(kit, *r), c.slug) << c.organization;
    }

    for (const char* again : {"me@example.com", "ME@example.com", " me@EXAMPLE.com"}) {
        auto r = sign_up(kit, args(again, "Other"));
        ASSERT_FALSE(r) << again;
        EXPECT_EQ(r.error().kind, ErrorKind::conflict);
        EXPECT_EQ(r.error().message, "this email cannot be used");
    }
    // An address is unique across organizations: the kit's administrator, who has nothing to do
    // with the sign-ups here, blocks it too.
    EXPECT_EQ(failure(sign_up(kit, args(kKitAdminEmail, "Other"))), "this email cannot be used");
}

TEST(SignupTest, RefusesBadNamesAndShortPasswordsBeforeStoringAnything) {
    TestKit kit = start_test_kit({}, allow);
    auto orgs_before = count_docs(*kit.engine, "organizations", std::nullopt);
    const std::string n200(200, 'n');
    struct Case {
        Json a;
        std::string message;
    };
    // Each row has its own address, so no refusal can come from an account left by an earlier row.
    // The messages that start with "command" come from the argument checks, the others from the
    // handler.
    const Case cases[] = {
        {args("a1@example.com", "Org", n200 + "x"), "your name can have at most 200 characters"},
        {args("a2@example.com", std::string(201, 'o')), "the name of your organization can have at most 200 characters"},
        {args("a3@example.com", "Org", "Me", "nine-char"), "the password must have at least 10 characters"},
        {args("a4@example.com", "Org", "   "), "command access.signup: \"name\": must not be empty"},
        {args("not-an-address", "Org"), "command access.signup: \"email\": must be an email address"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(sign_up(kit, c.a)), c.message) << c.a.dump();
    // Called directly, the handler gets no help from the argument checks. It reports the missing
    // organization although the email and password are missing too.
    EXPECT_EQ(failure(signup(anonymous(kit), Json{{"name", "Me"}})), "please enter the name of your organization");
    EXPECT_EQ(*count_docs(*kit.engine, "organizations", std::nullopt), *orgs_before);

    // 203 characters with the blanks but 200 without them, so the name passes only if it is
    // trimmed before it is counted.
    auto long_name = sign_up(kit, args("ok@example.com", "Org", "  " + n200 + " "));
    ASSERT_TRUE(long_name) << long_name.error().message;
    EXPECT_EQ((*long_name)["user"]["name"], n200);
}

TEST(SignupTest, AFailedOwnerTakesItsOrganizationWithIt) {
    TestKit kit = start_test_kit(refuse_taken_address, allow);
    // Taken before the failing calls: both names are acceptable, so only the owner's account
    // fails, and the count must come out unchanged.
    auto orgs_before = count_docs(*kit.engine, "organizations", std::nullopt);
    EXPECT_EQ(failure(sign_up(kit, args("raced@example.com", "Raced"))), "this email cannot be used");
    EXPECT_EQ(failure(sign_up(kit, args("broken@example.com", "Broken"))), "the users check failed");
    EXPECT_EQ(*count_docs(*kit.engine, "organizations", std::nullopt), *orgs_before);
    // "raced" is the slug that the refused organization would have had. It must be free again for
    // the next sign-up with that name.
    auto raced = find_docs_by_field(*kit.engine, "organizations", "slug", Json("raced"), 1);
    EXPECT_TRUE(raced && raced->empty());
}

TEST(SignupTest, OrganizationDataWithoutAFreePlanOrAFreeSlug) {
    TestKit kit = start_test_kit();
    Engine& engine = *kit.engine;
    {
        // Every numbered slug up to 1000 taken, in one statement.
        DbLock lock(*engine.db);
        // Row 1 gets the slug "busy" and rows 2 to 1000 get "busy-2" to "busy-1000". The rows go
        // straight into the table, without the checks of a normal create, so empty timestamps will
        // do.
        ASSERT_TRUE(run_locked(lock,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                               "INSERT INTO docs (id, kind, org, data, created_at, updated_at) SELECT "
                               "'busy-' || i, 'organizations', NULL, json_object('name', 'Busy', 'slug', "
                               "CASE i WHEN 1 THEN 'busy' ELSE 'busy-' || i END), '', '' FROM n",
                               {}));
    }
    // With all those numbers taken, the slug ends in 32 hex digits instead of a number.
    auto data = signup_organization_data(engine, "Busy");
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_TRUE(std::regex_match((*data)["slug"].get<std::string>(), std::regex("busy-[0-9a-f]{32}")))
        << (*data)["slug"];
    EXPECT_EQ((*data)["name"], "Busy");
    EXPECT_EQ((*data)["plan"], "free");

    auto plans = find_docs_by_field(engine, "plans", "name", Json("free"), 10);
    ASSERT_TRUE(plans);
    // With no plan called "free" left, the data must leave the plan out rather than name one that
    // does not exist.
    for (const auto& plan : *plans) ASSERT_TRUE(delete_doc_row(engine, plan.id));
    // The name gives "busy-999", which row 999 above already holds, so the number is added to the
    // whole slug: "busy-999-2". Comparing the whole object also proves that there is no "plan"
    // key.
    auto without = signup_organization_data(engine, "Busy 999");
    ASSERT_TRUE(without);
    EXPECT_EQ(*without, (Json{{"name", "Busy 999"}, {"slug", "busy-999-2"}}));
}

}  // namespace
}  // namespace vuo
