// Access requests and their decisions: asking, the seller's list, withdrawing, approving with the credit
// transfer and the copy, rejecting, and what every failed approval leaves behind.
#include <gtest/gtest.h>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "tests/modules/marketplace/market_fixture.h"

namespace vuo {
namespace marketplace_requests_test {

using market_fixture::MarketTest;
using market_fixture::outcome;

// Gives every test three public listings of seller A: Roads for 5 credits with three features
// behind it, Atlas as a link without a price, and Rivers for 1 credit. The base class is built
// first, so the kit and contexts are ready when these members publish. Each source is declared
// before its listing, which needs the source's id.
class AccessRequestTest : public MarketTest {
protected:
    explicit AccessRequestTest(bool billing = true) : MarketTest(billing) {}

    std::string roads = source(admin, "Roads", 3);
    std::string l1 = publish(admin, {{"title", "Roads"}, {"asset_kind", "source"}, {"asset_id", roads},
                                     {"price_credits", 5}, {"tags", {"roads", "harbour"}}});
    std::string l3 = publish(admin, {{"title", "Atlas"}, {"asset_kind", "application"},
                                     {"link_url", "https://apps.example/atlas"}});
    std::string rivers = source(admin, "Rivers", 2);
    std::string l6 = publish(admin, {{"title", "Rivers"}, {"asset_kind", "source"}, {"asset_id", rivers},
                                     {"price_credits", 1}});

    // A null pointer stands for the buyer's owner, because a default argument cannot name a member
    // of the object.
    std::string ask(const std::string& listing, const Context* who = nullptr) {
        Json made = ok(who ? *who : b_owner, "marketplace.request_access", {{"listing", listing}});
        return made.value("id", "");
    }
    // Decides as seller A. The request and the decision are written last and so win over the same
    // keys in extra, which is meant for additions such as a note. Refusals are returned and not
    // reported as failures, since many tests expect them.
    Result<Json> decide(const std::string& request, bool approve, Json extra = Json::object()) {
        extra["request"] = request;
        extra["approve"] = approve;
        return run(admin, "marketplace.decide", extra);
    }
    // Reads under a context built for the organisation asked about, so the seller's administrator
    // can look up the buyer's balance too.
    double balance(const std::string& org) { return *org_credit_balance(system_for(admin, org, std::nullopt)); }
};

TEST_F(AccessRequestTest, Asking) {
    auto made = run(b_owner, "marketplace.request_access", {{"listing", l1}, {"message", "please"}});
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ((*made)["status"], "pending");
    EXPECT_EQ((*made)["listing_title"], "Roads");
    EXPECT_EQ((*made)["seller_org"], a);
    // The request keeps the price as it was when asked. Approval later compares the listing's
    // current price with this one.
    EXPECT_EQ((*made)["price_credits"], 5);
    EXPECT_EQ((*made)["message"], "please");
    EXPECT_EQ((*made)["org"], b);
    EXPECT_EQ((*made)["created_by"], *b_owner.actor.user_id);
    ASSERT_FALSE(notices(admin).empty());
    // Only the newest notice is compared, so others the administrator may already have do not
    // matter.
    EXPECT_EQ(notices(admin).back(), (Json{{"body", "Blue Team asked for access to \"Roads\"."}, {"level", "info"},
                                           {"link", "#/subscription_requests"}, {"title", "New access request"}}));

    // A draft has to be refused in the same words as an id that does not exist, so a buyer cannot
    // learn of unpublished listings.
    const std::string l2 = draft(admin, {{"title", "Draft"}, {"asset_kind", "source"}, {"asset_id", roads}});
    std::string long_text;
    // One character over the limit of 2,000.
    for (int i = 0; i < 2001; ++i) long_text += "a";
    struct Case {
        const char* name;
        const Context* who;
        Json args;
        ErrorKind kind;
        const char* message;
    };
    // The first case relies on the request made at the top of this test, which is still pending.
    const Case cases[] = {
        {"again", &b_owner, {{"listing", l1}}, ErrorKind::conflict, "Your organization already has a request for this listing."},
        {"own listing", &admin, {{"listing", l1}}, ErrorKind::conflict, "this is your own listing"},
        {"draft", &b_owner, {{"listing", l2}}, ErrorKind::not_found, "listing not found"},
        {"unknown", &b_owner, {{"listing", "no-such-listing"}}, ErrorKind::not_found, "listing not found"},
        {"long message", &b_owner, {{"listing", l3}, {"message", long_text}}, ErrorKind::invalid,
         "The message is too long (at most 2,000 characters)."},
    };
    for (const Case& c : cases) {
        auto r = run(*c.who, "marketplace.request_access", c.args);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    std::string letters;
    // Each of these letters takes two bytes in UTF-8, so the message is 4,000 bytes but 2,000
    // characters. It passes only if the limit counts characters.
    for (int i = 0; i < 2000; ++i) letters += "\xC3\xA9";
    // This also shows that the overlong message left no request behind, since one for the same
    // listing would have blocked this one.
    EXPECT_EQ(ok(b_owner, "marketplace.request_access", {{"listing", l3}, {"message", letters}})["message"], letters);
    // A message left out is stored as an empty string, not as null.
    EXPECT_EQ(ok(b_owner, "marketplace.request_access", {{"listing", l6}})["message"], "");

    // A listing without a title or a price: "a listing", 0, and no owner to tell for a seller without any.
    Context lone = kit_org_context(kit, "Lone");
    // Without roles this user no longer counts as an owner to be notified, though the context
    // taken earlier can still publish.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_remove(data, '$.roles') WHERE id = ?1",
                                 {*lone.actor.user_id}));
    const std::string untitled = publish(lone, {{"title", "x"}, {"asset_kind", "application"},
                                                {"link_url", "https://apps.example/x"}});
    // The null removes the title. The price becomes negative rather than absent, and the request
    // still records 0.
    set_data("listings", untitled, {{"title", nullptr}, {"price_credits", -3}});
    Json bare = ok(b_owner, "marketplace.request_access", {{"listing", untitled}});
    EXPECT_EQ(bare["listing_title"], "a listing");
    EXPECT_EQ(bare["price_credits"], 0);
    EXPECT_TRUE(notices(lone).empty());
}

TEST_F(AccessRequestTest, IncomingAndWithdrawing) {
    const std::string r1 = ask(l1);
    const std::string r3 = ask(l3);
    Json rows = ok(admin, "marketplace.incoming", Json::object());
    // Newest first: r3 was asked after r1.
    ASSERT_EQ(ids(rows), (std::vector<std::string>{r3, r1}));
    const Json& row = rows[1];
    // The whole row is compared, so a field added to the seller's list would show up here. The
    // buyer appears by organisation, not by person.
    EXPECT_EQ(row, (Json{{"buyer", {{"name", "Blue Team"}, {"org", b}}}, {"created_at", reload("subscription_requests", r1).created_at},
                         {"id", r1}, {"listing", l1}, {"listing_title", "Roads"}, {"message", ""}, {"status", "pending"}}));
    // The list holds requests for the caller's own listings. The buyer has none, and its own two
    // requests do not appear.
    EXPECT_EQ(ok(b_owner, "marketplace.incoming", Json::object()), Json::array());

    EXPECT_EQ(ok(b_owner, "marketplace.cancel_request", {{"request", r3}}), (Json{{"status", "cancelled"}}));
    auto again = run(b_owner, "marketplace.cancel_request", {{"request", r3}});
    EXPECT_EQ(again.error().kind, ErrorKind::conflict);
    EXPECT_EQ(outcome(again), "Only a request that is still waiting can be cancelled.");
    // A withdrawn request counts as decided, so the seller can no longer approve it.
    EXPECT_EQ(outcome(decide(r3, true)), "This request has already been decided.");
    EXPECT_EQ(ids(ok(admin, "marketplace.incoming", {{"status", "cancelled"}})), (std::vector<std::string>{r3}));
    // An empty status means no filter: the pending r1 and the cancelled r3 make two.
    EXPECT_EQ(ids(ok(admin, "marketplace.incoming", {{"status", ""}})).size(), 2u);
    const std::string r3b = ask(l3);
    EXPECT_NE(r3b, r3) << "a withdrawn request does not block a new one";

    // This organisation is neither buyer nor seller, so the request does not exist as far as it
    // can tell.
    Context third = kit_org_context(kit, "Third");
    auto stranger = run(third, "marketplace.cancel_request", {{"request", r1}});
    EXPECT_EQ(stranger.error().kind, ErrorKind::not_found);
    EXPECT_EQ(status_of(r1), "pending");
    EXPECT_EQ(ok(admin, "marketplace.cancel_request", {{"request", r1}})["status"], "cancelled")
        << "a system administrator may withdraw it";
    EXPECT_EQ(outcome(run(third, "marketplace.decide", {{"request", "no-such-request"}, {"approve", true}})),
              "request not found");
    // The request is real this time, yet the answer matches the one for an unknown id just above,
    // so the reply does not give away that it exists.
    EXPECT_EQ(outcome(run(third, "marketplace.decide", {{"request", r3b}, {"approve", true}})), "request not found");
    EXPECT_EQ(status_of(r3b), "pending");
}

TEST_F(AccessRequestTest, ApprovingASource) {
    // Balances are taken before the approval and compared as differences, so the test does not
    // rest on what each organisation started with.
    const double b_before = balance(b);
    const double a_before = balance(a);
    const std::string r = ask(l1);
    auto approved = decide(r, true);
    ASSERT_TRUE(approved.ok()) << approved.error().message;
    // The copy's id is new each time, so it is taken from the answer; the comparison after it
    // still pins the exact set of keys.
    const std::string copy = (*approved)["copied_asset"];
    EXPECT_EQ(*approved, (Json{{"copied_asset", copy}, {"price_paid", 5.0}, {"request", r}, {"status", "approved"}}));

    // The buyer's debit carries the request id as its ref, while the seller's grant carries none.
    // That is why ledger_with_ref sees only the buyer's side of a sale.
    EXPECT_EQ(ledger(b).back(), Json::array({-5.0, "debit", "Marketplace: Roads", r}));
    EXPECT_EQ(ledger(a).back(), Json::array({5.0, "grant", "Marketplace: Roads", ""}));
    EXPECT_DOUBLE_EQ(balance(b), b_before - 5);
    EXPECT_DOUBLE_EQ(balance(a), a_before + 5);

    const Document made = reload("sources", copy);
    EXPECT_EQ(made.org, b);
    EXPECT_EQ(made.data["name"], "Roads");
    // The features were copied along with the document: the fixture put three into Roads.
    EXPECT_EQ(made.data["feature_count"], 3);
    EXPECT_EQ(made.data["sensitivity"], 0);
    EXPECT_FALSE(made.data.contains("category"));
    // The copy remembers which listing and seller it came from.
    EXPECT_EQ(made.data["meta"]["origin"]["listing"], l1);
    EXPECT_EQ(made.data["meta"]["origin"]["seller_org"], a);
    EXPECT_TRUE(made.data["meta"]["origin"]["at"].is_string());
    EXPECT_EQ(reload("listings", l1).data["subscribers"], 1);

    const Document request = reload("subscription_requests", r);
    EXPECT_EQ(request.data["status"], "approved");
    // Deciding without a note stores an empty string.
    EXPECT_EQ(request.data["decision_note"], "");
    EXPECT_EQ(request.data["copied_asset"], copy);
    // JSON numbers compare by value, so an integer 5 equals the 5.0 seen in the answer.
    EXPECT_EQ(request.data["price_paid"], 5);
    EXPECT_TRUE(request.data["decided_at"].is_string());
    EXPECT_EQ(notices(b_owner).back()["title"], "Access approved");
    EXPECT_EQ(notices(b_owner).back()["body"], "Your request for \"Roads\" was approved. Your copy is ready.");

    auto twice = decide(r, true);
    EXPECT_EQ(twice.error().kind, ErrorKind::conflict);
    EXPECT_EQ(twice.error().message, "This request has already been decided.");
    // An approved request blocks another one for the same listing, just as a pending one does.
    // Withdrawn and rejected requests do not, nor does one that is being decided.
    EXPECT_EQ(outcome(run(b_owner, "marketplace.request_access", {{"listing", l1}})),
              "Your organization already has a request for this listing.");
    Json page = ok(b_owner, "marketplace.browse", {{"q", "roads"}});
    EXPECT_EQ(page["items"][0]["my_request"], "approved");

    // The same source under a second listing gets round that block and leads the buyer to a second
    // copy of one source.
    const std::string again = publish(admin, {{"title", "Roads again"}, {"asset_kind", "source"}, {"asset_id", roads}});
    auto second = decide(ask(again), true);
    ASSERT_TRUE(second.ok()) << second.error().message;
    // The buyer already owns a source called "Roads" from the first approval, so this copy is
    // numbered.
    EXPECT_EQ(reload("sources", (*second)["copied_asset"]).data["name"], "Roads (2)");
    EXPECT_EQ((*second)["price_paid"], 0.0);
}

TEST_F(AccessRequestTest, ApprovingAStory) {
    auto map = create_doc(admin, "workspaces", {{"name", "Ops"}});
    ASSERT_TRUE(map.ok());
    auto story = create_doc(admin, "stories", {{"title", "Tour"}, {"workspace", map->id},
                                               {"scenes", Json::array({{{"title", "Harbour"}, {"text", "Look here."}}})}});
    ASSERT_TRUE(story.ok()) << story.error().message;
    const std::string listed = publish(admin, {{"title", "Tour"}, {"asset_kind", "story"}, {"asset_id", story->id}});
    auto approved = decide(ask(listed), true);
    ASSERT_TRUE(approved.ok()) << approved.error().message;
    const Document copy = reload("stories", (*approved)["copied_asset"]);
    EXPECT_EQ(copy.org, b);
    EXPECT_EQ(copy.data["title"], "Tour");
    // The workspace belongs to the seller, so a copied reference would tie the buyer's story to
    // another organisation's map.
    EXPECT_FALSE(copy.data.contains("workspace"));
    // The buyer receives a draft.
    EXPECT_EQ(copy.data["status"], "draft");
    EXPECT_EQ(copy.data["scenes"], Json::array({{{"text", "Look here."}, {"title", "Harbour"}}}));
}

TEST_F(AccessRequestTest, ApplicationsRejectionsAndNotes) {
    // Atlas has no price, so approving it must add no ledger rows, not even rows of 0. Comparing
    // the total count catches both sides at once.
    const std::size_t entries = ledger(b).size() + ledger(a).size();
    const std::string r3 = ask(l3);
    auto approved = decide(r3, true, {{"note", "enjoy"}});
    ASSERT_TRUE(approved.ok()) << approved.error().message;
    // An application has no document to copy, so copied_asset is null.
    EXPECT_EQ(*approved, (Json{{"copied_asset", nullptr}, {"price_paid", 0.0}, {"request", r3}, {"status", "approved"}}));
    EXPECT_EQ(ledger(b).size() + ledger(a).size(), entries);
    EXPECT_EQ(reload("subscription_requests", r3).data["decision_note"], "enjoy");
    // What the buyer gains here is the link itself, read from the listing.
    EXPECT_EQ(ok(b_owner, "marketplace.listing", {{"id", l3}})["link_url"], "https://apps.example/atlas");
    EXPECT_EQ(notices(b_owner).back()["body"], "Your request for \"Atlas\" was approved. Your copy is ready.");

    const std::string r6 = ask(l6);
    auto rejected = decide(r6, false, {{"note", "no"}});
    ASSERT_TRUE(rejected.ok());
    // A rejection answers with two keys only: no price and no copy.
    EXPECT_EQ(*rejected, (Json{{"request", r6}, {"status", "rejected"}}));
    EXPECT_EQ(ledger_with_ref(r6), 0);
    EXPECT_EQ(reload("subscription_requests", r6).data["decision_note"], "no");
    EXPECT_EQ(notices(b_owner).back(), (Json{{"body", "Your request for \"Rivers\" was declined."}, {"level", "info"},
                                             {"link", "#/subscription_requests"}, {"title", "Access not granted"}}));
    EXPECT_EQ(outcome(decide(r6, true)), "This request has already been decided.");

    // A request whose title went missing still tells the buyer something readable.
    const std::string r6b = ask(l6);
    set_data("subscription_requests", r6b, {{"listing_title", nullptr}});
    ASSERT_TRUE(decide(r6b, false).ok());
    EXPECT_EQ(notices(b_owner).back()["body"], "Your request for \"your request\" was declined.");
}

TEST_F(AccessRequestTest, FailedApprovalsLeaveTheRequestPending) {
    // Asked while Rivers cost 1 credit; the price checks below are measured against that.
    const std::string r = ask(l6);
    struct Case {
        const char* name;
        std::function<void()> change;
        ErrorKind kind;
        const char* message;
    };
    const std::string big = publish(admin, {{"title", "Costly"}, {"asset_kind", "application"},
                                            {"link_url", "https://apps.example/c"}, {"price_credits", 1000}});
    // Asking for something the buyer cannot afford is accepted. The balance matters only on
    // approval.
    const std::string r_big = ask(big);
    // The cases share one listing and must run in this order, as each first repairs what the one
    // before it broke. "unpublished", for example, sets the price back from 3 to 1; otherwise the
    // raised price would still be in play and could hide the refusal being tested.
    const Case cases[] = {
        {"price went up", [&] { set_data("listings", l6, {{"price_credits", 3}}); }, ErrorKind::conflict,
         "The price went up after this request was made. Ask the buyer to send a new request."},
        {"unpublished", [&] { set_data("listings", l6, {{"price_credits", 1}, {"visibility", "draft"}}); },
         ErrorKind::conflict, "This listing is no longer public. Publish it again before approving requests."},
        {"item deleted", [&] { set_data("listings", l6, {{"visibility", "public"}, {"asset_id", "no-such-source"}}); },
         ErrorKind::conflict, "The item behind this listing no longer exists."},
        {"item raised to sensitivity 1", [&] {
             // Points the listing at the real source again, so that the sensitivity is the only
             // thing wrong.
             set_data("listings", l6, {{"asset_id", rivers}});
             set_data("sources", rivers, {{"sensitivity", 1}});
         },
         ErrorKind::invalid, "Sensitive data cannot be published. Lower its sensitivity to 0 first."},
        {"listing gone", [&] {
             set_data("sources", rivers, {{"sensitivity", 0}});
             // Moving the row to the buyer's organisation makes the listing disappear for the
             // seller. It takes SQL because set_data changes only the data, not the org column.
             ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET org = ?1 WHERE id = ?2", {b, l6}));
         },
         ErrorKind::not_found, "The listing no longer exists."},
    };
    for (const Case& c : cases) {
        c.change();
        // The same request is used each time, so every refusal must hand it back as pending. One
        // left claimed would answer "already been decided" in the next case.
        auto refused = decide(r, true);
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_EQ(refused.error().kind, c.kind) << c.name;
        EXPECT_EQ(refused.error().message, c.message) << c.name;
        EXPECT_EQ(status_of(r), "pending") << c.name;
        // Zero entries, rather than a debit and its refund, shows that these checks stop the
        // approval before any credits move.
        EXPECT_EQ(ledger_with_ref(r), 0) << c.name;
    }
    auto broke = decide(r_big, true);
    ASSERT_FALSE(broke.ok());
    EXPECT_EQ(broke.error().kind, ErrorKind::quota);
    EXPECT_EQ(broke.error().message, "not enough credits");
    EXPECT_EQ(status_of(r_big), "pending");
    EXPECT_EQ(ledger_with_ref(r_big), 0);

    // A lowered price is the buyer's gain; a rise within rounding is no rise and the asked price holds.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET org = ?1 WHERE id = ?2", {a, l6}));
    // The buyer asked at 1 and the listing now costs 0.5, so 0.5 is charged: the lower of the two.
    set_data("listings", l6, {{"price_credits", 0.5}});
    auto lowered = decide(r, true);
    ASSERT_TRUE(lowered.ok()) << lowered.error().message;
    EXPECT_EQ((*lowered)["price_paid"], 0.5);
    EXPECT_EQ(ledger(b).back(), Json::array({-0.5, "debit", "Marketplace: Rivers", r}));
    // The buyer's own request for Rivers is now approved and would block another, so a new
    // organisation asks, at 0.5.
    Context fourth = kit_org_context(kit, "Fourth");
    const std::string asked = ask(l6, &fourth);
    // A rise of 0.0000000005 is too small to count as one. The comparison below is exact, so it
    // also shows that the asked 0.5 is charged and not the slightly higher price.
    set_data("listings", l6, {{"price_credits", 0.5 + 0.0000000005}});
    auto rounding = decide(asked, true);
    ASSERT_TRUE(rounding.ok()) << rounding.error().message;
    EXPECT_EQ((*rounding)["price_paid"], 0.5);
}

TEST_F(AccessRequestTest, AFailedCopyIsRefundedAndCanBeRetried) {
    const std::string r = ask(l1);
    const double before = balance(b);
    // The trigger refuses features only for the buyer's organisation, so the approval gets past
    // the payment and then fails while copying. The id is written into the SQL because SQLite
    // allows no bound parameters inside a trigger.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER refuse_features BEFORE INSERT ON docs WHEN NEW.kind = 'features' AND "
                                 "NEW.org = '" + b + "' BEGIN SELECT RAISE(ABORT, 'no features here'); END",
                                 {}));
    auto failed = decide(r, true);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(status_of(r), "pending");
    auto entries = ledger(b);
    ASSERT_GE(entries.size(), 2u);
    // The debit stays in the ledger and a refund with the same ref follows it, so the history
    // shows both while the balance ends where it began.
    EXPECT_EQ(entries[entries.size() - 2], Json::array({-5.0, "debit", "Marketplace: Roads", r}));
    EXPECT_EQ(entries.back(), Json::array({5.0, "refund", "Refund: Marketplace: Roads", r}));
    EXPECT_DOUBLE_EQ(balance(b), before);
    EXPECT_EQ(ledger_with_ref(r), 2);
    // The failed approval must not count as a subscriber either.
    EXPECT_EQ(ok(b_owner, "marketplace.browse", {{"q", "roads"}})["items"][0]["subscribers"], 0);
    // The buyer had no source of this name before, so any hit would be a leftover of the failed
    // copy.
    ListQuery copies = add_eq_filter(ListQuery{}, "name", "Roads");
    EXPECT_TRUE(list_docs(b_owner, "sources", copies)->items.empty()) << "the half-made copy is gone";

    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DROP TRIGGER refuse_features", {}));
    auto retried = decide(r, true);
    ASSERT_TRUE(retried.ok()) << retried.error().message;
    // Across both attempts the buyer paid 5, got 5 back and paid 5 again, which leaves the balance
    // 5 lower.
    EXPECT_DOUBLE_EQ(balance(b), before - 5);
    EXPECT_EQ(reload("sources", (*retried)["copied_asset"]).data["feature_count"], 3);
}

// Tests the hold that an approval puts on a request while it works: "deciding" sits between
// pending and a final status.
TEST_F(AccessRequestTest, ClaimsAndReleases) {
    const std::string r = ask(l6);
    // The result is the number of rows changed. The first claim moves the request out of pending
    // and gives 1, the second finds nothing pending and gives 0, so only one of two rival
    // decisions can go ahead.
    EXPECT_EQ(*claim_request_status(*kit.engine, r, "deciding"), 1);
    EXPECT_EQ(*claim_request_status(*kit.engine, r, "deciding"), 0);
    EXPECT_EQ(*claim_request_status(*kit.engine, l6, "deciding"), 0) << "only access requests";
    EXPECT_EQ(ids(ok(admin, "marketplace.incoming", {{"status", "deciding"}})), (std::vector<std::string>{r}));
    // While claimed, the request can be neither decided nor withdrawn, and the refusals read the
    // same as for one already settled.
    EXPECT_EQ(outcome(decide(r, true)), "This request has already been decided.");
    EXPECT_EQ(outcome(run(b_owner, "marketplace.cancel_request", {{"request", r}})),
              "Only a request that is still waiting can be cancelled.");
    const std::string fresh = ask(l6);
    EXPECT_NE(fresh, r) << "a request under decision does not block a new one";

    // Releasing puts a claimed request back to pending, so that a failed approval can be tried
    // again.
    EXPECT_EQ(*release_request_claim(*kit.engine, r), 1);
    EXPECT_EQ(status_of(r), "pending");
    ASSERT_TRUE(decide(fresh, true).ok());
    // Release works only on a claimed request, so a late one cannot undo an approval.
    EXPECT_EQ(*release_request_claim(*kit.engine, fresh), 0) << "a decided request stays decided";
    EXPECT_EQ(status_of(fresh), "approved");
    // Given a listing's id, release changes nothing, and the listing stays public.
    EXPECT_EQ(*release_request_claim(*kit.engine, l6), 0);
    EXPECT_EQ(reload("listings", l6).data["visibility"], "public");
}

// The same listings and helpers with billing off. Tests written for the parent fixture are not run
// again under this one.
class UnbilledRequestTest : public AccessRequestTest {
protected:
    UnbilledRequestTest() : AccessRequestTest(false) {}
};

TEST_F(UnbilledRequestTest, SellersArePaidWhatNoBuyerWasCharged) {
    const double b_before = balance(b);
    const double a_before = balance(a);
    auto approved = decide(ask(l1), true);
    ASSERT_TRUE(approved.ok()) << approved.error().message;
    // The answer still names the listing's price although the buyer's balance does not move.
    EXPECT_EQ((*approved)["price_paid"], 5.0);
    EXPECT_DOUBLE_EQ(balance(b), b_before);
    EXPECT_DOUBLE_EQ(balance(a), a_before + 5);
    // The seller's grant is booked just as with billing on.
    EXPECT_EQ(ledger(a).back(), Json::array({5.0, "grant", "Marketplace: Roads", ""}));
}

}  // namespace marketplace_requests_test
}  // namespace vuo
