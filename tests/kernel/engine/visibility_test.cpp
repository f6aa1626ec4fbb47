/*
 * Checks which rows list_docs shows to different actors, and that get_doc agrees with it for each
 * row. A test puts rows through the fixture, which remembers their ids by resource. For an actor,
 * seen then reads every remembered id singly and compares the readable ones with the listed page,
 * while listed alone checks system contexts and queries that ask for an organisation. The tests
 * cover organisation scope, ownership, private sharing, sensitivity levels and rules inherited
 * from a parent.
 */
#include <gtest/gtest.h>

#include <set>

#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "tests/kernel/engine/list_fixture.h"

namespace vuo {
namespace {

using namespace list_testing;
using Ids = std::set<std::string>;

// GoogleTest builds a new fixture object for each test, so neither the kit nor the remembered ids
// carry over.
class ListVisibilityTest : public ::testing::Test {
protected:
    ListKit kit = start_list_kit();
    std::map<std::string, std::vector<std::string>> all;  // every id put, by resource

    // Rows must be added through this method and not through kit.put: an id missing from all is
    // never fetched by seen, so a visible row would look like a difference between list and read.
    std::string put(const std::string& kind, const std::optional<std::string>& org, const Json& data,
                    const std::optional<std::string>& created_by = std::nullopt) {
        std::string id = kit.put(kind, org, data, created_by);
        all[kind].push_back(id);
        return id;
    }

    Ids listed(const Context& ctx, const std::string& resource, const std::optional<std::string>& org = std::nullopt) {
        // The limit is far above the few rows a test puts, so one page holds the whole answer.
        ListQuery q = set_limit(ListQuery{}, 500);
        q.org = org;
        auto page = list_docs(ctx, resource, q);
        EXPECT_TRUE(page.ok()) << page.error().message;
        if (!page) return {};
        // The total must count only what the actor may see; a larger number would give away hidden
        // rows.
        EXPECT_EQ(page->total, static_cast<std::int64_t>(page->items.size()));
        auto ids = ids_of(page->items);
        return Ids(ids.begin(), ids.end());
    }

    // What list_docs shows must be exactly what get_doc reads, id by id.
    Ids seen(const Actor& actor, const std::string& resource) {
        Context ctx = kit.as(actor);
        Ids fetched;
        for (const auto& id : all[resource]) {
            auto doc = get_doc(ctx, resource, id);
            if (doc) {
                fetched.insert(id);
            } else {
                // A hidden row answers not_found and not a permission error, so the answer does
                // not reveal that the row exists.
                EXPECT_EQ(doc.error().kind, ErrorKind::not_found);
            }
        }
        EXPECT_EQ(listed(ctx, resource), fetched) << resource;
        return fetched;
    }
};

TEST_F(ListVisibilityTest, OrganisationsByScope) {
    std::string a1 = put("notes", "A", {{"name", "a1"}});
    std::string a2 = put("notes", "A", {{"name", "a2"}});
    std::string b1 = put("notes", "B", {{"name", "b1"}});
    std::string none = put("notes", std::nullopt, {{"name", "loose"}});
    std::string sa = put("snotes", "A", {{"name", "sa"}});
    std::string sb = put("snotes", "B", {{"name", "sb"}});
    std::string sn = put("snotes", std::nullopt, {{"name", "sn"}});
    std::string ga = put("gnotes", "A", {{"name", "ga"}});
    std::string gn = put("gnotes", std::nullopt, {{"name", "gn"}});

    Actor member = person("u-ann", "A");
    EXPECT_EQ(seen(member, "notes"), (Ids{a1, a2}));
    // Asking for another organisation does not widen a member's view: the answer is still the
    // member's own rows.
    EXPECT_EQ(listed(kit.as(member), "notes", "B"), (Ids{a1, a2}));
    EXPECT_EQ(seen(member, "snotes"), (Ids{sa, sn}));
    EXPECT_EQ(seen(member, "gnotes"), (Ids{ga, gn}));

    // Full permissions do not replace an organisation. This actor does not even get the note
    // without one, so two missing organisations do not count as equal.
    Actor homeless = person("u-none", std::nullopt, {"*"});
    EXPECT_EQ(seen(homeless, "notes"), Ids{});
    EXPECT_EQ(seen(homeless, "snotes"), Ids{sn});
    EXPECT_EQ(seen(homeless, "gnotes"), (Ids{ga, gn}));

    Context root = kit.as(superadmin());
    EXPECT_EQ(seen(superadmin(), "notes"), (Ids{a1, a2, b1, none}));
    EXPECT_EQ(listed(root, "notes", "B"), Ids{b1});
    // An empty organisation is a filter that matches nothing: it neither means "no filter" nor
    // finds the rows without an organisation.
    EXPECT_EQ(listed(root, "notes", ""), Ids{});
    // An organisation asked for by a superadmin is exact, so the shared row sn is left out,
    // although a member of A sees it beside sa.
    EXPECT_EQ(listed(root, "snotes", "B"), Ids{sb});

    EXPECT_EQ(listed(kit.system(), "notes"), (Ids{a1, a2, b1, none}));
    EXPECT_EQ(listed(kit.system(), "notes", "A"), (Ids{a1, a2}));
    // Once bound to A, a system context keeps to A, even when the query names B.
    Context for_a = system_for(kit.system(), "A", "u-ann");
    EXPECT_EQ(listed(for_a, "notes"), (Ids{a1, a2}));
    EXPECT_EQ(listed(for_a, "notes", "B"), (Ids{a1, a2}));
}

TEST_F(ListVisibilityTest, OwnerField) {
    std::string mine = put("tasks", "A", {{"user", "u-ann"}});
    std::string theirs = put("tasks", "A", {{"user", "u-bob"}});
    std::string unowned = put("tasks", "A", Json::object());
    // Owned by the same user but in another organisation: owning a row does not reach across
    // organisations, and neither does tasks:admin.
    put("tasks", "B", {{"user", "u-ann"}});
    EXPECT_EQ(seen(person("u-ann", "A"), "tasks"), Ids{mine});
    EXPECT_EQ(seen(person("u-ann", "A", {"tasks:read", "tasks:admin"}), "tasks"), (Ids{mine, theirs, unowned}));
    // The explicit denial wins over the wildcard, so this user falls back to seeing only owned
    // rows.
    EXPECT_EQ(seen(person("u-ann", "A", {"*", "!tasks:admin"}), "tasks"), Ids{mine});
    EXPECT_EQ(listed(system_for(kit.system(), "A", std::nullopt), "tasks"), (Ids{mine, theirs, unowned}));
    Actor nobody = person("u-x", "A");
    nobody.user_id.reset();
    nobody.permissions = {"*:read"};
    // Without a user id the empty text is compared, which owns nothing.
    EXPECT_EQ(listed(kit.as(nobody), "tasks"), Ids{});
}

TEST_F(ListVisibilityTest, PrivateSharing) {
    std::string secret = put("boards", "A", {{"sharing", "private"}, {"shared_with", {"u-cid"}}}, "u-ann");
    std::string open = put("boards", "A", {{"sharing", "org"}}, "u-ann");
    // A board without a sharing field is treated like one shared with the organisation.
    std::string plain = put("boards", "A", Json::object(), "u-ann");
    Ids public_ones{open, plain};
    EXPECT_EQ(seen(person("u-ann", "A"), "boards"), (Ids{secret, open, plain}));
    EXPECT_EQ(seen(person("u-cid", "A"), "boards"), (Ids{secret, open, plain}));
    // Neither the creator nor on the shared_with list, so the private board is hidden.
    EXPECT_EQ(seen(person("u-bob", "A"), "boards"), public_ones);
    EXPECT_EQ(seen(person("u-bob", "A", {"boards:read", "boards:admin"}), "boards"), (Ids{secret, open, plain}));
    EXPECT_EQ(seen(superadmin(), "boards"), (Ids{secret, open, plain}));
    // Acting for u-bob does not bring u-bob's limits: the sharing rule is not applied to a system
    // context.
    EXPECT_EQ(listed(system_for(kit.system(), "A", "u-bob"), "boards"), (Ids{secret, open, plain}));
}

TEST_F(ListVisibilityTest, Sensitivity) {
    std::string five = put("notes", "A", {{"sensitivity", 5}});
    std::string plain = put("notes", "A", {{"name", "x"}});
    // A row is visible when its level is at most the actor's: 5 is hidden at 4 and shown at 5. A
    // row without a level counts as 0, so it is shown at 0 and hidden only at -1.
    EXPECT_EQ(seen(person("u-ann", "A", {"*:read"}, 4), "notes"), Ids{plain});
    EXPECT_EQ(seen(person("u-ann", "A", {"*:read"}, 5), "notes"), (Ids{five, plain}));
    EXPECT_EQ(seen(person("u-ann", "A", {"*:read"}, 0), "notes"), Ids{plain});
    EXPECT_EQ(seen(person("u-ann", "A", {"*:read"}, -1), "notes"), Ids{});
    EXPECT_EQ(listed(system_for(kit.system(), "A", std::nullopt), "notes"), (Ids{five, plain}));
}

TEST_F(ListVisibilityTest, ParentRules) {
    std::string hidden = put("boards", "A", {{"sharing", "private"}}, "u-ann");
    std::string open = put("boards", "A", Json::object(), "u-ann");
    std::string under_hidden = put("cards", "A", {{"board", hidden}});
    std::string under_open = put("cards", "A", {{"board", open}});
    // An empty or absent parent means no parent rule applies, whereas the orphan below names a
    // board that does not exist and is hidden.
    std::string loose = put("cards", "A", {{"board", ""}});
    std::string unset = put("cards", "A", Json::object());
    std::string orphan = put("cards", "A", {{"board", "no-such-board"}});
    EXPECT_EQ(seen(person("u-bob", "A"), "cards"), (Ids{under_open, loose, unset}));
    EXPECT_EQ(seen(person("u-ann", "A"), "cards"), (Ids{under_hidden, under_open, loose, unset}));
    // A superadmin sees cards under a private board, but still not the orphan, because its parent
    // cannot be found.
    EXPECT_EQ(seen(superadmin(), "cards"), (Ids{under_hidden, under_open, loose, unset}));
    EXPECT_FALSE(listed(kit.system(), "cards").count(orphan));
    // A parent in another organisation is not visible either.
    std::string b_board = put("boards", "B", Json::object());
    std::string under_b = put("cards", "A", {{"board", b_board}});
    EXPECT_FALSE(seen(person("u-ann", "A"), "cards").count(under_b));
}

}  // namespace
}  // namespace vuo
