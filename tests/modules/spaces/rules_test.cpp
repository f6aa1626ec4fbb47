// The team-space rules: who may change a space, who counts as one of its people, and the limits on its
// texts, people and things.
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/testkit/testkit.h"
#include "modules/spaces/rules.h"

namespace vuo {
namespace {

// Fills in nothing but the permission patterns and the person, so the checks below run on plain
// values with no store behind them. A nullopt user makes a caller that holds permissions but is no
// person.
Context rules_person(const std::vector<std::string>& patterns, std::optional<std::string> user) {
    Context ctx;
    ctx.actor.permissions = patterns;
    ctx.actor.user_id = std::move(user);
    return ctx;
}

// Each row runs three functions on one context and one space. Rights come from being the system,
// from holding spaces:delete, or from the space itself through its creator or an editor entry. A
// denial such as "!spaces:delete" cancels the permission wherever it stands in the list, yet
// leaves the rights that come from the space.
TEST(ZuzorRulesTest, RightsAndMembership) {
    Document space;
    space.created_by = "maker";
    // Besides three proper entries, the list holds one without a role, one whose user is a number
    // and one bare string. The checks have to step over such data: "bare" still counts as a
    // member, while "ed2" does not because a string is not an entry.
    space.data = Json::parse(R"({"members":[{"user":"maker","role":"editor"},{"user":"ed","role":"editor"},
        {"user":"view","role":"viewer"},{"user":"bare"},{"user":7,"role":"editor"},"ed2"]})");
    Document orphan;  // made by the system: no creator, no members
    Context system;
    system.actor = system_actor();
    // Reading everything and writing spaces does not include spaces:delete, so a row with these
    // patterns can get its rights from nowhere but the space. That is why the stranger with
    // spaces:write is refused.
    const std::vector<std::string> plain = {"*:read", "spaces:write"};
    const struct {
        const char* name;
        Context ctx;
        const Document* space;
        // Expected from check_zuzor_rights and again from require_zuzor_rights, which must never
        // disagree.
        bool rights;
        // Membership is the wider answer: each row with rights is also a member, while the viewer
        // and the entry without a role are members without rights.
        bool member;
    } cases[] = {
        {"system", system, &orphan, true, true},
        {"holder of spaces:delete", rules_person({"spaces:delete"}, "stranger"), &space, true, true},
        {"star holds spaces:delete", rules_person({"*"}, "stranger"), &space, true, true},
        {"denied wherever it stands", rules_person({"!spaces:delete", "*"}, "stranger"), &space, false, false},
        {"denied after the grant", rules_person({"*", "!spaces:delete"}, "stranger"), &space, false, false},
        {"denied, but the creator", rules_person({"*", "!spaces:delete"}, "maker"), &space, true, true},
        {"denied, but an editor", rules_person({"*", "!spaces:delete"}, "ed"), &space, true, true},
        {"holder without a person", rules_person({"spaces:*"}, std::nullopt), &orphan, true, true},
        {"creator", rules_person(plain, "maker"), &space, true, true},
        {"editor", rules_person(plain, "ed"), &space, true, true},
        {"viewer", rules_person(plain, "view"), &space, false, true},
        {"member without a role", rules_person(plain, "bare"), &space, false, true},
        {"stranger", rules_person(plain, "stranger"), &space, false, false},
        {"no person", rules_person(plain, std::nullopt), &space, false, false},
        {"a bare text is no entry", rules_person(plain, "ed2"), &space, false, false},
        {"orphan space, plain person", rules_person(plain, "ed"), &orphan, false, false},
    };
    for (const auto& c : cases) {
        // All rows share the same expectation lines, so a failure could not be placed without the
        // row's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_zuzor_rights(c.ctx, *c.space), c.rights);
        EXPECT_EQ(is_zuzor_member(c.ctx, *c.space), c.member);
        auto required = require_zuzor_rights(c.ctx, *c.space);
        EXPECT_EQ(required.ok(), c.rights);
        // The error exists just on a refusal, so it is read inside this branch. Its kind is
        // forbidden, unlike the text and list checks below, which answer invalid.
        if (!required) {
            EXPECT_EQ(required.error().kind, ErrorKind::forbidden);
            EXPECT_EQ(required.error().message, "only the person who made this space and its editors can change it");
        }
    }
}

TEST(ZuzorRulesTest, TextLimits) {
    std::string accented;
    // An accented letter takes more than one byte in UTF-8, so 200 of them exceed 200 bytes. The
    // row passes only if the limit counts characters; one more letter makes 201 and is refused.
    for (int i = 0; i < 200; ++i) accented += "é";
    const struct {
        const char* name;
        // Holds just the fields being written. A missing name or description is accepted, as is
        // one that is not text, and when both are too long the name is reported.
        Json map;
        const char* error;  // empty: passes
    } cases[] = {
        {"200 characters", {{"name", std::string(200, 'n')}}, ""},
        {"200 accented letters", {{"name", accented}}, ""},
        {"201 characters", {{"name", std::string(201, 'n')}}, "the name can be at most 200 characters"},
        {"201 accented letters", {{"name", accented + "é"}}, "the name can be at most 200 characters"},
        {"20000 description", {{"description", std::string(20000, 'd')}}, ""},
        {"20001 description", {{"description", std::string(20001, 'd')}}, "the description can be at most 20000 characters"},
        {"name first", {{"name", std::string(201, 'n')}, {"description", std::string(20001, 'd')}},
         "the name can be at most 200 characters"},
        {"no text is the engine's concern", {{"name", 5}, {"description", Json::array()}}, ""},
        {"other fields", {{"tags", std::string(300, 't')}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_zuzor_text(c.map);
        if (*c.error == '\0') {
            EXPECT_TRUE(r);
        } else {
            // Must be an ASSERT: the next lines read the error, which a passing result does not
            // have.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::invalid);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

// Unlike the two tests above, this one needs a store, because each listed person is looked up for
// being active and in the organization.
TEST(ZuzorRulesTest, MemberLists) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const std::string creator = *kit_user_context(kit, {"editor"}).actor.user_id;
    const std::string a = *kit_user_context(kit, {"viewer"}).actor.user_id;
    const std::string b = *kit_user_context(kit, {"viewer"}).actor.user_id;
    const std::string gone = *kit_user_context(kit, {"viewer"}).actor.user_id;
    // Disabled after being created, so the id is real and the refusal can come from nothing but
    // the account's status.
    ASSERT_TRUE(update_doc(admin, "users", gone, {{"status", "disabled"}}));
    const std::string elsewhere = *kit_org_context(kit, "Other").actor.user_id;
    std::vector<std::string> crowd;
    // These must be 100 different, active people. Repeated or invented ids would be refused for
    // another reason, and the rows about the size limit would prove nothing.
    for (int i = 0; i < 100; ++i) crowd.push_back(*kit_user_context(kit, {"viewer"}).actor.user_id);
    // Takes the first n of the crowd, so n may not exceed 100. The creator, when asked for, goes
    // last and as a viewer, the opposite of where and how the result must show them.
    auto entries = [&](std::size_t n, bool with_creator) {
        Json list = Json::array();
        for (std::size_t i = 0; i < n; ++i) list.push_back({{"user", crowd[i]}, {"role", "viewer"}});
        if (with_creator) list.push_back({{"user", creator}, {"role", "viewer"}});
        return list;
    };
    const auto entry_of = [](const std::string& user, Json role) { return Json{{"user", user}, {"role", role}}; };
    const std::optional<std::string> org = kit.org;
    // The size limit applies to the list after the creator is put in. 99 others plus the creator
    // make 100 and pass, and so do 99 others with the creator already named. 100 others plus the
    // creator make 101 and are refused, while the same 100 pass when there is no creator to add.
    const struct {
        const char* name;
        Json entries;
        std::optional<std::string> creator;
        Json want;          // the normalised list, when it passes
        const char* error;  // empty: passes
    } cases[] = {
        {"creator first as editor, once",
         Json::array({entry_of(a, "viewer"), entry_of(creator, "viewer"), {{"user", b}, {"role", "editor"}, {"extra", 1}}}),
         creator, Json::array({entry_of(creator, "editor"), entry_of(a, "viewer"), entry_of(b, "editor")}), ""},
        {"nothing given", Json::array(), creator, Json::array({entry_of(creator, "editor")}), ""},
        {"not a list", "people", creator, Json::array({entry_of(creator, "editor")}), ""},
        {"no creator", Json::array({entry_of(a, "editor")}), std::nullopt, Json::array({entry_of(a, "editor")}), ""},
        {"role Editor", Json::array({entry_of(a, "Editor")}), creator, nullptr, "a member's role must be \"viewer\" or \"editor\""},
        {"role owner", Json::array({entry_of(a, "owner")}), creator, nullptr, "a member's role must be \"viewer\" or \"editor\""},
        {"no role", Json::array({{{"user", a}}}), creator, nullptr, "a member's role must be \"viewer\" or \"editor\""},
        {"not an object", Json::array({a}), creator, nullptr, "a member's role must be \"viewer\" or \"editor\""},
        {"twice", Json::array({entry_of(a, "viewer"), entry_of(a, "editor")}), creator, nullptr,
         "a person can be in a space only once"},
        {"disabled", Json::array({entry_of(gone, "viewer")}), creator, nullptr,
         "every member must be an active person of your organization"},
        {"another organization", Json::array({entry_of(elsewhere, "viewer")}), creator, nullptr,
         "every member must be an active person of your organization"},
        {"no such person", Json::array({entry_of("nobody", "viewer")}), creator, nullptr,
         "every member must be an active person of your organization"},
        {"no user", Json::array({{{"role", "viewer"}}}), creator, nullptr,
         "every member must be an active person of your organization"},
        {"99 and the creator", entries(99, false), creator, nullptr, ""},
        {"100 that include the creator", entries(99, true), creator, nullptr, ""},
        {"100 and the creator", entries(100, false), creator, nullptr, "a space can have at most 100 members"},
        {"100 without a creator", entries(100, false), std::nullopt, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_zuzor_members(admin, org, c.entries, c.creator);
        if (*c.error == '\0') {
            ASSERT_TRUE(r) << r.error().message;
            // The long lists that pass carry a null here, so their content is not compared in
            // full.
            if (!c.want.is_null()) {
                EXPECT_EQ(*r, c.want);
            }
            // Checked for the long lists too: whatever role or place the creator was given, they
            // come out first and as editor.
            if (c.creator) {
                EXPECT_EQ((*r)[0], entry_of(*c.creator, "editor"));
            }
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::invalid);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // A disabled creator is put back without being read: only a list that names them is refused.
    ASSERT_TRUE(update_doc(admin, "users", creator, {{"status", "disabled"}}));
    // This part has to follow the table, whose first and "include the creator" rows name the
    // creator and need the account active.
    EXPECT_TRUE(check_zuzor_members(admin, org, Json::array({entry_of(a, "viewer")}), creator));
    auto named = check_zuzor_members(admin, org, Json::array({entry_of(creator, "editor")}), creator);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, "every member must be an active person of your organization");

    // The person "x" stands here twice as an object and once as a bare string. Removal works in
    // place, takes both objects, and leaves the string, the numeric user and the order of the rest
    // untouched.
    Json list = Json::parse(R"([{"user":"x"},{"user":7},{"user":"y"},"x",{"user":"x","role":"editor"}])");
    remove_zuzor_member(list, "x");
    EXPECT_EQ(list, Json::parse(R"([{"user":7},{"user":"y"},"x"])"));
}

TEST(ZuzorRulesTest, ThingLists) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // The same entry can pass for one caller and fail for another, so a second caller with a lower
    // clearance than the area's sensitivity of 3 is needed.
    Context reader = kit_user_context(kit, {"viewer"});
    auto source = create_doc(admin, "sources", {{"name", "Roads"}, {"kind", "vector"}});
    ASSERT_TRUE(source);
    auto secret = create_doc(admin, "aois", {{"name", "Hidden"}, {"sensitivity", 3}, {"geometry", Json::parse(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})")}});
    ASSERT_TRUE(secret) << secret.error().message;
    const std::string s = source->id;
    const auto thing = [](const char* kind, const std::string& id) { return Json{{"kind", kind}, {"id", id}}; };
    // One thing of a refused kind plus 200 copies of one source makes 201. The list breaks the
    // kind rule and the duplicate rule as well, so getting the count message shows that the count
    // comes first.
    Json many = Json::array({thing("files", "x")});
    for (int i = 0; i < 200; ++i) many.push_back(thing("sources", s));
    // What the space held before the change. Entries found here are accepted without a lookup,
    // which lets a deleted source stay. The numeric id 5 must not match a new entry with the text
    // "5", which is therefore looked up and refused.
    const Json previous = Json::array({thing("sources", "deleted-long-ago"), {{"kind", "sources"}, {"id", 5}}});
    const struct {
        const char* name;
        const Context* ctx;
        Json entries;
        Json want;
        const char* error;
    } cases[] = {
        {"kept shape, empty note dropped",
         &admin, Json::array({{{"kind", "sources"}, {"id", s}, {"note", ""}, {"extra", true}}}), Json::array({thing("sources", s)}), ""},
        {"note kept", &admin, Json::array({{{"kind", "sources"}, {"id", s}, {"note", std::string(300, 'n')}}}),
         Json::array({{{"kind", "sources"}, {"id", s}, {"note", std::string(300, 'n')}}}), ""},
        {"note that is no text dropped", &admin, Json::array({{{"kind", "sources"}, {"id", s}, {"note", 3}}}),
         Json::array({thing("sources", s)}), ""},
        {"201 things, counted before anything else", &admin, many, nullptr, "a space can hold at most 200 things"},
        {"kind files", &admin, Json::array({thing("files", "x")}), nullptr, "a space cannot hold things of kind \"files\""},
        {"empty kind", &admin, Json::array({thing("", "x")}), nullptr, "a space cannot hold things of kind \"\""},
        {"kind no text", &admin, Json::array({{{"kind", 1}, {"id", "x"}}}), nullptr, "a space cannot hold things of kind \"\""},
        {"empty id", &admin, Json::array({thing("sources", "")}), nullptr, "every thing in a space needs an id"},
        {"note of 301", &admin, Json::array({{{"kind", "sources"}, {"id", s}, {"note", std::string(301, 'n')}}}), nullptr,
         "the note can be at most 300 characters"},
        {"twice", &admin, Json::array({thing("sources", s), thing("sources", s)}), nullptr, "that thing is already in this space"},
        {"missing", &admin, Json::array({thing("sources", "nope")}), nullptr,
         "that thing does not exist or is not available to you"},
        {"kind not declared here", &admin, Json::array({thing("reports", "r1")}), nullptr,
         "that thing does not exist or is not available to you"},
        {"above the caller's clearance", &reader, Json::array({thing("aois", secret->id)}), nullptr,
         "that thing does not exist or is not available to you"},
        {"within the adder's clearance", &admin, Json::array({thing("aois", secret->id)}), Json::array({thing("aois", secret->id)}), ""},
        {"a thing already there stays unread", &reader, Json::array({thing("sources", "deleted-long-ago")}),
         Json::array({thing("sources", "deleted-long-ago")}), ""},
        {"an id that was no text is no previous thing", &reader, Json::array({thing("sources", "5")}), nullptr,
         "that thing does not exist or is not available to you"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_zuzor_item(*c.ctx, previous, c.entries);
        if (*c.error == '\0') {
            ASSERT_TRUE(r) << r.error().message;
            // An exact comparison, so it also proves that unknown keys, empty notes and notes that
            // are not text are left out.
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::invalid);
            // A missing thing, an undeclared kind and a thing above the caller's clearance share
            // one message, so a refusal does not tell the caller that something hidden exists.
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace vuo
