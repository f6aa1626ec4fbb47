/*
 * Follows a top-up request from its creation to its decision, through document writes and the
 * approve and reject actions. Creating a request settles its credits and notifies the superadmins;
 * approving it writes a grant to the ledger and notifies the requester, while rejecting it only
 * notifies. The tests read the ledger, the stored request and the notifications after these steps,
 * so their expected counts build up in the order of the calls. Further tests cover a grant that
 * the database refuses and the search for users by role.
 */
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "modules/credits/credits.h"
#include "tests/modules/credits/credits_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// A missing pack gives an empty id and a failed check, but the test carries on.
std::string pack_id(const TestKit& kit, const std::string& name) {
    auto pack = find_one_by_field(*kit.engine, "credit_packs", "name", Json(name));
    EXPECT_TRUE(pack.ok() && *pack) << name;
    return pack && *pack ? (*pack)->id : "";
}

// The context decides who asks and for which organisation. A failure is recorded without ending
// the test, and an empty document is returned.
Document request(const Context& who, const Json& data) {
    auto r = create_doc(who, "credit_requests", data);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
    return r ? *r : Document{};
}

TEST(TopUpTest, RequestsTakeTheirCreditsAndTellEverySuperadmin) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // A superadmin of another organisation hears of requests too.
    Context far_admin = kit_org_context(kit, "Far");
    // The role is written with the row function, which takes no acting user.
    auto far_user = load_doc(*kit.engine, "users", *far_admin.actor.user_id);
    (*far_user)->data["roles"] = Json::array({"superadmin"});
    ASSERT_TRUE(update_doc_row(*kit.engine, **far_user).ok());

    Context member = kit_user_context(kit, {"editor"});
    const std::string starter = pack_id(kit, "Starter");
    // With only a pack named, the credits come from the pack, here 100. The next request names the
    // same pack and 40 credits, and its own number wins. The third sits exactly on the upper
    // limit, which is allowed.
    Document from_pack = request(member, Json{{"pack", starter}});
    EXPECT_EQ(from_pack.data["credits"], 100.0);
    EXPECT_EQ(from_pack.data["status"], "pending");
    EXPECT_EQ(from_pack.org, kit.org);
    EXPECT_EQ(request(member, Json{{"pack", starter}, {"credits", 40}}).data["credits"], 40);
    EXPECT_EQ(request(member, Json{{"credits", 1000000}}).data["credits"], 1000000);

    // Three requests were made, so each superadmin has three notes, whichever organisation they
    // belong to. The first note belongs to the first request.
    for (const std::string& superadmin : {*admin.actor.user_id, *far_admin.actor.user_id}) {
        auto notes = notifications_for(kit, superadmin);
        ASSERT_EQ(notes.size(), 3u) << superadmin;
        EXPECT_EQ(notes[0].data["level"], "info");
        EXPECT_EQ(notes[0].data["title"], "New top-up request");
        EXPECT_EQ(notes[0].data["body"],
                  "A top-up of 100 credits was requested. Open the request to approve or reject it.");
        EXPECT_EQ(notes[0].data["link"], "#/credit_requests/" + from_pack.id);
    }
    // The requester is not told about their own request.
    EXPECT_TRUE(notifications_for(kit, *member.actor.user_id).empty());

    const std::string range = "ask for more than 0 and at most 1,000,000 credits";
    // 0 and 1000001 lie just outside the allowed range on either side.
    for (const Json& credits : {Json(0), Json(-5), Json(1000001)})
        expect_error(create_doc(member, "credit_requests", Json{{"credits", credits}}), ErrorKind::invalid, range);
    expect_error(create_doc(member, "credit_requests", Json{{"note", "please"}}), ErrorKind::invalid,
                 "choose a pack or say how many credits you want");
    expect_error(create_doc(member, "credit_requests", Json{{"pack", "no-such-pack"}}), ErrorKind::not_found,
                 "that credit pack does not exist");
    // Giving an amount of one's own does not get round an inactive pack: the request is refused
    // although 5 credits would be valid alone.
    ASSERT_TRUE(update_doc(admin, "credit_packs", pack_id(kit, "Team"), Json{{"active", false}}).ok());
    expect_error(create_doc(member, "credit_requests", Json{{"pack", pack_id(kit, "Team")}, {"credits", 5}}),
                 ErrorKind::invalid, "that credit pack is no longer available");
    // A requester cannot create a request that is already approved.
    expect_error(create_doc(member, "credit_requests", Json{{"credits", 5}, {"status", "approved"}}), ErrorKind::invalid,
                 "top-up request: \"status\" is read-only");
}

TEST(TopUpTest, DecisionsAreMadeOnceByAdministrators) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context member = kit_user_context(kit, {"owner"});
    Document first = request(member, Json{{"pack", pack_id(kit, "Starter")}, {"note", "for maps"}});

    // Even the owner of the organisation cannot approve its request.
    expect_error(run_action(member, "credit_requests", first.id, "approve", Json::object()), ErrorKind::forbidden,
                 "only a system administrator can do this");
    auto approved = run_action(admin, "credit_requests", first.id, "approve", Json::object());
    ASSERT_TRUE(approved.ok()) << approved.error().message;
    // The answer carries the new balance: nothing was granted before, so it equals the 100 credits
    // of the pack.
    EXPECT_EQ(*approved, (Json{{"balance", 100.0}, {"status", "approved"}}));
    auto rows = ledger_docs(kit, kit.org);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].data["kind"], "grant");
    // The request id in the reason links the ledger row to its request, as ref stays null. The
    // row's creator is the administrator who approved, not the member who asked.
    EXPECT_EQ(rows[0].data["reason"], "top-up request " + first.id);
    EXPECT_EQ(rows[0].data["ref"], nullptr);
    EXPECT_EQ(rows[0].created_by, admin.actor.user_id);

    auto stored = load_doc(*kit.engine, "credit_requests", first.id);
    EXPECT_EQ((*stored)->data["status"], "approved");
    EXPECT_EQ((*stored)->data["decided_by"], *admin.actor.user_id);
    EXPECT_EQ((*stored)->data["decision_note"], "");
    EXPECT_TRUE((*stored)->data["decided_at"].is_string());
    auto told = notifications_for(kit, *member.actor.user_id);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].data["level"], "success");
    EXPECT_EQ(told[0].data["title"], "Top-up approved");
    EXPECT_EQ(told[0].data["body"], "100 credits were added to your balance.");
    EXPECT_EQ(told[0].data["link"], nullptr);

    // A decision is final in both directions. The ledger check below proves that a second approve
    // adds no second grant.
    expect_error(run_action(admin, "credit_requests", first.id, "approve", Json::object()), ErrorKind::conflict,
                 "this request has already been decided");
    expect_error(run_action(admin, "credit_requests", first.id, "reject", Json::object()), ErrorKind::conflict,
                 "this request has already been decided");
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), 1u);

    // After the decision only its own fields may change; credits and pack never do.
    expect_error(update_doc(member, "credit_requests", first.id, Json{{"note", "more"}}), ErrorKind::conflict,
                 "this request has already been decided");
    // The decision note stays open to the system context after the decision, unlike the
    // requester's own note above.
    EXPECT_TRUE(update_doc(kit_system_context(kit), "credit_requests", first.id, Json{{"decision_note", "paid"}}).ok());
    const std::string frozen = "a request cannot be changed after it is sent; send a new one instead";
    // The request is already decided, yet the answer is the one about frozen fields, so that check
    // comes before the one on the decision.
    expect_error(update_doc(member, "credit_requests", first.id, Json{{"credits", 5}}), ErrorKind::invalid, frozen);

    Document pending = request(member, Json{{"credits", 250}});
    EXPECT_TRUE(update_doc(member, "credit_requests", pending.id, Json{{"note", "soon"}}).ok());
    // Sending the stored value again is not a change, so 250 passes and 251 is refused, even while
    // the request is pending.
    EXPECT_TRUE(update_doc(member, "credit_requests", pending.id, Json{{"credits", 250}}).ok());
    expect_error(update_doc(member, "credit_requests", pending.id, Json{{"credits", 251}}), ErrorKind::invalid, frozen);
    expect_error(update_doc(member, "credit_requests", pending.id, Json{{"pack", pack_id(kit, "Starter")}}),
                 ErrorKind::invalid, frozen);

    auto rejected = run_action(admin, "credit_requests", pending.id, "reject", Json::object());
    ASSERT_TRUE(rejected.ok()) << rejected.error().message;
    // A rejection moves no credits, so the balance is null and not a number.
    EXPECT_EQ(*rejected, (Json{{"balance", nullptr}, {"status", "rejected"}}));
    Document noted = request(member, Json{{"credits", 2.5}});
    ASSERT_TRUE(run_action(kit_system_context(kit), "credit_requests", noted.id, "reject", Json{{"note", "Too soon."}}).ok());
    // The list still starts with the approval from before, so the two rejections are at positions
    // 1 and 2. A note given with the rejection is added after the standard sentence.
    told = notifications_for(kit, *member.actor.user_id);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[1].data["level"], "warning");
    EXPECT_EQ(told[1].data["title"], "Top-up declined");
    EXPECT_EQ(told[1].data["body"], "Your request for 250 credits was declined.");
    EXPECT_EQ(told[2].data["body"], "Your request for 2.5 credits was declined. Too soon.");
    // The system context has no user to record, so the field may be absent or null.
    auto by_system = load_doc(*kit.engine, "credit_requests", noted.id);
    EXPECT_FALSE((*by_system)->data.contains("decided_by") && !(*by_system)->data["decided_by"].is_null());
    // Still the one row from the approval: neither rejection touched the ledger.
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), 1u);
}

TEST(TopUpTest, AFailedGrantPutsTheRequestBack) {
    TestKit kit = start_test_kit();
    Context member = kit_user_context(kit, {"owner"});
    Document asked = request(member, Json{{"credits", 10}});
    {
        // The trigger makes the database refuse each new ledger row, so the approval fails at its
        // grant. The lock lives in its own block so that it is released before the action uses the
        // database.
        DbLock lock(*kit.engine->db);
        ASSERT_TRUE(exec_batch_locked(lock, "CREATE TRIGGER block_grants BEFORE INSERT ON docs WHEN NEW.kind = "
                                            "'credit_ledger' BEGIN SELECT RAISE(ABORT, 'blocked'); END")
                        .ok());
    }
    // The caller gets a general message; the trigger's text "blocked" does not reach them.
    expect_error(run_action(kit_admin_context(kit), "credit_requests", asked.id, "approve", Json::object()),
                 ErrorKind::internal, "internal error");
    // The request is pending again, so it can still be decided later.
    EXPECT_EQ((*load_doc(*kit.engine, "credit_requests", asked.id))->data["status"], "pending");
}

TEST(TopUpTest, UsersWithRoleLooksInsideTheRolesList) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Roles");
    auto owners = users_with_role(*kit.engine->db, "owner", *owner.actor.org_id);
    ASSERT_TRUE(owners.ok());
    // Given an organisation, the search returns only its own owner; without one it covers all
    // organisations.
    EXPECT_EQ(*owners, std::vector<std::string>{*owner.actor.user_id});
    auto everywhere = users_with_role(*kit.engine->db, "owner", std::nullopt);
    ASSERT_TRUE(everywhere.ok());
    EXPECT_EQ(everywhere->size(), 2u);  // the first administrator is an owner too
    // "own" is part of "owner", so a plain text search in the stored list would match. Only whole
    // role names count.
    EXPECT_TRUE(users_with_role(*kit.engine->db, "own", std::nullopt)->empty());
}

}  // namespace
