// Demonstration orders on a kit engine: buying, quoting, placing, cancelling and delivering, the claims that
// let only one operation win, and what each leaves in the ledger, the job queue, the sources and the notices.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/engine/engine.h"
#include "kernel/testkit/run_now.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/demo.h"
#include "modules/acquisition/orders.h"
#include "tests/modules/acquisition/order_fixture.h"

namespace vuo {
namespace {

using namespace vuo::ordertest;

// The demo tariff computed apart from the module: 0.05 credits per square kilometre with a minimum
// of 5. The minimum applies up to 100 km2; 12 km2 would come to 0.6 and costs 5, while 300 km2
// costs 15.
double expected_price(double area) { return std::max(5.0, 0.05 * area); }

// Reads the stored order afresh, because the documents a test holds are copies that do not follow
// later changes.
std::string status_of(const OrderKit& k, const std::string& id) { return stored(k, "orders", id).data.value("status", ""); }

// GoogleTest builds a new fixture for each test, so every test here has its own engine and starts
// with 10000 granted credits. Queued jobs wait until a test calls run_jobs_now or fulfil_order,
// which lets it look at the state between placing and delivering.
class OrderLifecycle : public ::testing::Test {
protected:
    OrderKit k = start_order_kit();
    void SetUp() override { grant(k.admin, 10000); }
};

// Follows one order from purchase to delivery. The single buy command has to leave the order
// placed, charged and queued; running the queue then has to produce the source, features, files
// and notice.
TEST_F(OrderLifecycle, QuickOrderIsPlacedChargedQueuedAndDelivered) {
    auto scenes = demo_scenes(k.admin, 3);
    const Json ids = scenes;
    auto bought = execute_command(k.admin, "acquire.buy", {{"name", "T"}, {"geometry", area_p()}, {"scenes", ids}});
    ASSERT_TRUE(bought) << bought.error().message;
    const std::string id = (*bought)["id"];
    const double area = scenes_area_km2(scenes);
    EXPECT_EQ((*bought)["status"], "placed");
    EXPECT_EQ((*bought)["message"], "Waiting for the demo imagery to be prepared.");
    EXPECT_NEAR((*bought)["charged_credits"].get<double>(), expected_price(area), 1e-3);
    // Exact equality: the amount taken is the quoted figure itself, with no second rounding.
    EXPECT_EQ((*bought)["charged_credits"], (*bought)["quote_credits"]);
    EXPECT_TRUE((*bought)["placed_at"].is_string());

    auto entries = ledger_of(k, id);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].data["kind"], "debit");
    EXPECT_EQ(entries[0].data["reason"], "Imagery order T");
    // A debit is stored as a negative delta, so it must be the exact opposite of the charge.
    EXPECT_EQ(entries[0].data["delta"].get<double>(), -(*bought)["charged_credits"].get<double>());

    auto jobs = jobs_of(k, id);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data["title"], "Deliver imagery order T");
    // The payload holds nothing but the order id, so the job has to read scenes and provider from
    // the stored order when it runs.
    EXPECT_EQ(jobs[0].data["payload"], (Json{{"order", id}}));
    EXPECT_EQ(jobs[0].data["status"], "queued");

    ASSERT_TRUE(run_jobs_now(k.kit));
    // The copy in jobs dates from before the run, so the job is loaded again.
    const Document job = stored(k, "jobs", jobs[0].id);
    ASSERT_EQ(job.data["status"], "succeeded") << job.data.dump();
    const Document order = stored(k, "orders", id);
    EXPECT_EQ(order.data["status"], "delivered");
    EXPECT_EQ(order.data["message"], "Delivered 3 scene(s).");
    EXPECT_TRUE(order.data["delivered_at"].is_string());
    const std::string source_id = order.data["delivered_source"];
    EXPECT_EQ(job.data["result"], (Json{{"order", id}, {"scenes", 3}, {"source", source_id}}));

    const Document source = stored(k, "sources", source_id);
    EXPECT_EQ(source.org, k.org);
    EXPECT_EQ(source.data["name"], "T");
    EXPECT_EQ(source.data["kind"], "imagery");
    EXPECT_EQ(source.data["status"], "ready");
    EXPECT_EQ(source.data["format"], "imagery");
    EXPECT_EQ(source.data["style"], (Json{{"color", "#1c7ed6"}}));
    EXPECT_EQ(source.data["description"], "Imagery delivered for the order \"T\".");

    // The loop below pairs features with scenes by position, so delivery has to keep the order in
    // which the scenes were bought.
    auto features = features_of(k, source_id);
    ASSERT_EQ(features.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& f = features[i].data;
        const Json& scene = scenes[i];
        EXPECT_EQ(f["fid"], scene["id"]);
        EXPECT_EQ(f["label"], scene["id"]);
        const Json& p = f["properties"];
        EXPECT_EQ(p["scene"], scene["id"]);
        EXPECT_EQ(p["acquired_at"], scene["acquired_at"]);
        EXPECT_EQ(p["cloud_cover"], scene["cloud_cover"]);
        EXPECT_EQ(p["gsd_m"], scene["gsd_m"]);
        EXPECT_EQ(p["product"], scene["product"]);
        const Document file = stored(k, "files", p["file"]);
        EXPECT_EQ(file.data["name"], scene["id"].get<std::string>() + ".asc");
        EXPECT_EQ(file.data["origin"], "acquisition");
        auto bytes = read_stored_file(k.admin, file.id);
        ASSERT_TRUE(bytes);
        // The picture is derived from the scene alone, so computing it again must give the same
        // bytes as the stored file.
        EXPECT_EQ(bytes->bytes, *demo_picture(scene));
        // A reverse search limited to position 0 is a prefix test: the file must open with the
        // header of a 64 by 64 grid.
        EXPECT_EQ(bytes->bytes.rfind("ncols 64\nnrows 64\n", 0), 0u);
    }
    auto notices = notices_of(k, *k.admin.actor.user_id);
    // The notice is searched for by title, so other notices to the same user do not disturb the
    // test.
    bool told = false;
    for (const auto& n : notices)
        if (n.data["title"] == "Imagery delivered") {
            told = true;
            EXPECT_EQ(n.data["level"], "success");
            EXPECT_EQ(n.data["body"], "Your order \"T\" is ready: Delivered 3 scene(s).");
            EXPECT_EQ(n.data["link"], "#/sources/" + source_id);
        }
    EXPECT_TRUE(told);

    // A delivered order is final: every action and content change is refused with its own words.
    struct Refusal {
        const char* action;
        const char* message;
    } refusals[] = {
        {"cancel", "This order is already being prepared and can no longer be cancelled."},
        {"quote", "Only a draft or quoted order can be quoted."},
        {"place", "This order was already placed."},
    };
    for (const auto& r : refusals) {
        auto answer = act(k.admin, id, r.action);
        ASSERT_FALSE(answer) << r.action;
        EXPECT_EQ(answer.error().kind, ErrorKind::conflict);
        EXPECT_EQ(answer.error().message, r.message);
    }
    // Scenes, provider and geometry are each tried alone, so that one refused field cannot hide
    // another that is let through. Even sending the values the order already has is refused.
    for (const Json& change : {Json{{"scenes", ids}}, Json{{"provider", order.data["provider"]}}, Json{{"geometry", area_p()}}}) {
        auto changed = update_doc(k.admin, "orders", id, change);
        ASSERT_FALSE(changed) << change.dump();
        EXPECT_EQ(changed.error().message, "This order was already placed and can no longer be changed.");
    }
    // Reference and name do not affect what was bought and stay editable after delivery.
    EXPECT_TRUE(update_doc(k.admin, "orders", id, {{"reference", "x"}}));
    EXPECT_TRUE(update_doc(k.admin, "orders", id, {{"name", "T2"}}));
    // Refresh of a demo order answers it unchanged.
    auto refreshed = act(k.admin, id, "refresh");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ((*refreshed)["status"], "delivered");
    // Still the single debit: none of the refused actions or edits, nor the refresh, moved any
    // credits.
    EXPECT_EQ(ledger_of(k, id).size(), 1u);
}

// Checks that cancelling undoes both effects of placing, the charge and the queued job, and that
// the refund happens once.
TEST_F(OrderLifecycle, CancellingAPlacedOrderRefundsAndCancelsItsJob) {
    Document order = draft_order(k.admin, "C", demo_scenes(k.admin, 2));
    auto placed = act(k.admin, order.id, "place");
    ASSERT_TRUE(placed) << placed.error().message;
    // A placed order holds credits and a queued job, so it has to be cancelled before it can go.
    auto deleted = delete_doc(k.admin, "orders", order.id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, "Cancel the order before deleting it.");

    // Read after the charge, so the refund must raise it by exactly the charged amount.
    const double before = balance(k.admin);
    auto cancelled = act(k.admin, order.id, "cancel");
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_EQ((*cancelled)["status"], "cancelled");
    EXPECT_EQ((*cancelled)["message"], "Cancelled.");
    const double charged = (*placed)["charged_credits"];
    EXPECT_NEAR(balance(k.admin), before + charged, 1e-9);
    auto entries = ledger_of(k, order.id);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].data["kind"], "refund");
    EXPECT_EQ(entries[1].data["reason"], "Imagery order C cancelled");
    EXPECT_EQ(stored(k, "jobs", jobs_of(k, order.id)[0].id).data["status"], "cancelled");
    auto ran = run_jobs_now(k.kit);
    ASSERT_TRUE(ran);
    // Zero jobs run: the queue passes over the cancelled delivery, which would otherwise find an
    // order no longer waiting for it.
    EXPECT_EQ(*ran, 0);
    // A second cancel finds nothing to claim and gives nothing back twice.
    EXPECT_FALSE(act(k.admin, order.id, "cancel"));
    EXPECT_EQ(ledger_of(k, order.id).size(), 2u);
    // The same deletion that was refused above succeeds once the order is cancelled.
    EXPECT_TRUE(delete_doc(k.admin, "orders", order.id));
}

// Guards against a cancel that lists the fulfil jobs up to some limit and searches that list. With
// 1001 older jobs of the same kind, a list of the first thousand would miss the new one, and it
// would stay queued after the refund.
TEST_F(OrderLifecycle, CancelFindsItsJobAmongManyOlderFulfilJobs) {
    // The rows are inserted directly and already succeeded, so they crowd the look-up without
    // being run by the queue. They name another order and must stay out of jobs_of.
    for (int i = 0; i < 1001; ++i)
        ASSERT_TRUE(insert_doc_row(k.engine(), "jobs", k.org,
                                   {{"kind", "acquire.fulfil"}, {"status", "succeeded"}, {"title", "old"},
                                    {"payload", {{"order", "another-order"}}}},
                                   k.admin.actor.user_id));
    Document order = draft_order(k.admin, "M", demo_scenes(k.admin, 1));
    ASSERT_TRUE(act(k.admin, order.id, "place"));
    ASSERT_TRUE(act(k.admin, order.id, "cancel"));
    auto jobs = jobs_of(k, order.id);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data["status"], "cancelled");
    auto ran = run_jobs_now(k.kit);
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, 0);
}

// Asks SQLite how it would run the look-up that finds an order's queued delivery jobs, without
// running it. A change to the statement or the index that stops them matching fails here, although
// the results would still be right.
TEST_F(OrderLifecycle, TheQueuedJobsLookUpUsesTheJobStatusIndex) {
    auto plan = db_query_rows(*k.engine().db, std::string("EXPLAIN QUERY PLAN ") + kQueuedFulfilJobsStatement,
                              {k.org, std::string("some-order")});
    ASSERT_TRUE(plan) << plan.error().message;
    // All text cells of the plan are joined, so the check does not depend on which column or row
    // names the index.
    std::string text;
    for (const auto& row : *plan)
        for (const auto& v : row)
            if (const auto* s = std::get_if<std::string>(&v)) text += *s + "\n";
    EXPECT_NE(text.find("idx_docs_job_status"), std::string::npos) << text;
}

// Races two placements of one order. Only the claim on the stored status can separate them, since
// both callers hold the same copy.
TEST_F(OrderLifecycle, TwoPlacementsAtOnceChargeOnce) {
    Document order = draft_order(k.admin, "R", demo_scenes(k.admin, 2));
    // The stored order moves on to quoted while the local variable keeps the draft as it was
    // before the quote.
    ASSERT_TRUE(act(k.admin, order.id, "quote"));
    std::atomic<int> go{0};
    // Both slots start as errors, so an answer that was never written could not count as a win.
    // Each thread writes only its own slot, and they are read after both joins.
    Result<Document> answers[2] = {Error{}, Error{}};
    std::thread threads[2];
    // The index is captured by value; by reference, a thread could read it after the loop had
    // moved on.
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            // A starting gate: each thread counts itself in and spins until both have arrived, so
            // the two calls overlap as closely as possible.
            ++go;
            while (go < 2) std::this_thread::yield();
            answers[t] = place_order(k.admin, order);  // both start from the same draft copy
        });
    for (auto& t : threads) t.join();
    int won = 0;
    for (auto& a : answers) {
        if (a) {
            ++won;
        } else {
            // The loser must get the ordinary refusal, not a database error from the collision.
            EXPECT_EQ(a.error().message, "This order was already placed.");
        }
    }
    EXPECT_EQ(won, 1);
    auto entries = ledger_of(k, order.id);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].data["kind"], "debit");
    // One job as well as one debit; a second job would try to deliver the same order again.
    EXPECT_EQ(jobs_of(k, order.id).size(), 1u);
}

// Shows that a quote is a snapshot: changing the scenes leaves the old figures in place, and only
// another quote brings area and price up to date.
TEST_F(OrderLifecycle, QuotingWritesThePriceEachTime) {
    auto scenes = demo_scenes(k.admin, 2);
    Document order = draft_order(k.admin, "Q", {scenes[0]});
    auto first = act(k.admin, order.id, "quote");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["status"], "quoted");
    EXPECT_NEAR((*first)["area_km2"].get<double>(), scene_area_km2(scenes[0]), 1e-9);
    // Only the second scene is tampered with. Its false footprint would change the area, and so
    // the price, if the update trusted it.
    Json both = scenes;
    both[1]["footprint"] = area_p();  // whatever is sent beside the id, the kept scene counts
    auto changed = update_doc(k.admin, "orders", order.id, {{"scenes", both}});
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(changed->data["status"], "quoted");  // the old price stays until quoted again
    EXPECT_EQ(changed->data["scenes"][1], scenes[1]);  // as the search kept it
    auto second = act(k.admin, order.id, "quote");
    ASSERT_TRUE(second);
    EXPECT_NEAR((*second)["area_km2"].get<double>(), scenes_area_km2(scenes), 1e-9);
    EXPECT_NEAR((*second)["quote_credits"].get<double>(), expected_price(scenes_area_km2(scenes)), 1e-3);
    // Two quotes have been given and no ledger entry exists; credits move only when the order is
    // placed.
    EXPECT_TRUE(ledger_of(k, order.id).empty());
}

// Tries the two ways of buying without enough credits. The quick purchase must remove the order it
// started, while an order drafted beforehand must survive as a draft.
TEST_F(OrderLifecycle, ShortOfCreditsLeavesNothingTaken) {
    Context poor = kit_org_context(k.kit, "Poor");
    auto found = demo_scenes(poor, 3);
    // Five credits equal the minimum price, so the refusal depends on the area. A cell at this
    // latitude covers roughly 330 km2, and three of them come to about 50 credits.
    grant(poor, 5);
    const Json ids = found;
    auto options = execute_command(poor, "acquire.options", {{"scenes", ids}});
    ASSERT_TRUE(options);
    EXPECT_FALSE((*options)["can_afford"].get<bool>());

    auto bought = execute_command(poor, "acquire.buy", {{"name", "Too much"}, {"geometry", area_p()}, {"scenes", ids}});
    ASSERT_FALSE(bought);
    EXPECT_EQ(bought.error().kind, ErrorKind::quota);
    EXPECT_EQ(bought.error().message, "not enough credits");
    EXPECT_TRUE(sources_named(k, "Too much").empty());
    // Looked up by name because the failed command returns no id to load.
    auto left = find_docs_by_field(k.engine(), "orders", "name", "Too much", 10);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());

    Document order = draft_order(poor, "Draft", found);
    auto placed = act(poor, order.id, "place");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().message, "not enough credits");
    const Document after = stored(k, "orders", order.id);
    EXPECT_EQ(after.data["status"], "draft");
    // The field must be absent altogether, so nothing reading the order can take it for a paid
    // one.
    EXPECT_FALSE(after.data.contains("charged_credits"));
    // Exactly the granted 5 remain, which also shows that the search and the options took nothing.
    EXPECT_NEAR(balance(poor), 5, 1e-9);
    EXPECT_TRUE(jobs_of(k, order.id).empty());

    // The delivery job starts only from placing an order.
    auto by_hand = execute_command(k.admin, "jobs.enqueue", {{"kind", "acquire.fulfil"}, {"payload", {{"order", "x"}}}});
    ASSERT_FALSE(by_hand);
    // The refusal holds even for the administrator, whose own orders queue this same kind of job.
    EXPECT_EQ(by_hand.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(by_hand.error().message, "this job starts only from its own button or command, not by hand");
}

// Prices orders that exist only in memory, against three providers and with billing on and off,
// then places a stored order in the kit without billing.
TEST(OrderPricing, AreasAndBillingOff) {
    OrderKit on = start_order_kit();
    OrderKit off = start_order_kit([](Config& c) { c.billing = false; });
    const Json p = area_p();
    // The area worked out from the footprint when a scene states none of its own; the first case
    // expects the same figure.
    const double footprint = scene_area_km2(Json{{"footprint", p}});
    struct Case {
        const char* name;
        Json scenes;
        double area;
    } cases[] = {
        {"negative area counts the footprint", Json::array({{{"area_km2", -5}, {"footprint", p}}}), footprint},
        {"zero adds nothing", Json::array({{{"area_km2", 0}, {"footprint", p}}}), 0},
        {"given area", Json::array({{{"area_km2", 12}, {"footprint", p}}, {{"area_km2", 0}, {"footprint", p}}}), 12},
        {"no scenes", Json::array(), 0},
    };
    Document demo;
    demo.data = {{"kind", "demo"}};
    Document stac;
    stac.data = {{"kind", "stac"}, {"price_per_km2", 2}};
    Document free_stac;
    // A negative price per square kilometre must come out as 0 and not as credits owed to the
    // buyer.
    free_stac.data = {{"kind", "stac"}, {"price_per_km2", -1}};
    for (const auto& c : cases) {
        Document order;
        order.data = {{"scenes", c.scenes}};
        auto priced = price_order(on.admin, order, demo);
        ASSERT_TRUE(priced) << c.name;
        EXPECT_NEAR(priced->area_km2, c.area, 1e-9) << c.name;
        // The demo minimum holds even for an order without scenes: 0 km2 still costs 5.
        EXPECT_NEAR(priced->credits, expected_price(c.area), 1e-3) << c.name;
        // A stac provider has no minimum: 12 km2 at 2 credits cost 24, and no area costs 0.
        EXPECT_NEAR(price_order(on.admin, order, stac)->credits, 2 * c.area, 1e-9) << c.name;
        EXPECT_EQ(price_order(on.admin, order, free_stac)->credits, 0) << c.name;
        // Turning billing off overrides even the demo minimum of 5.
        EXPECT_EQ(price_order(off.admin, order, demo)->credits, 0) << c.name;
    }
    // With billing off quote and place write 0 and take nothing.
    Document order = draft_order(off.admin, "Free", demo_scenes(off.admin, 2));
    auto quoted = act(off.admin, order.id, "quote");
    ASSERT_TRUE(quoted);
    EXPECT_EQ((*quoted)["quote_credits"], 0);
    auto placed = act(off.admin, order.id, "place");
    // This organisation was granted no credits in the test, so placing succeeds only because the
    // balance is not needed.
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ((*placed)["charged_credits"], 0);
    // No entry at all, rather than one with a delta of 0.
    EXPECT_TRUE(ledger_of(off, order.id).empty());
}

// Puts an order into a state its job does not expect and checks what the job does: fail, step
// aside, carry on, or not find the order.
TEST_F(OrderLifecycle, FulfilJobsThatFindTheOrderMovedOn) {
    // A job of an order cancelled after it was queued.
    Document cancelled = draft_order(k.admin, "A", demo_scenes(k.admin, 1));
    ASSERT_TRUE(act(k.admin, cancelled.id, "place"));
    const Document queued = jobs_of(k, cancelled.id)[0];
    // Sets the status directly, if it is still placed. The cancel action would cancel the job too,
    // and then there would be nothing left to run.
    ASSERT_TRUE(set_status_if(*k.engine().db, "orders", cancelled.id, "cancelled", {"placed"}));
    ASSERT_TRUE(run_jobs_now(k.kit));
    const Document failed = stored(k, "jobs", queued.id);
    EXPECT_EQ(failed.data["status"], "failed");
    EXPECT_EQ(failed.data["error"], "This order is not waiting for delivery.");

    // Another job of an order that a first run holds in processing; on a rerun after a restart it carries on.
    Document held = draft_order(k.admin, "B", demo_scenes(k.admin, 2));
    ASSERT_TRUE(act(k.admin, held.id, "place"));
    Document job = jobs_of(k, held.id)[0];
    // Puts the order where a run that had claimed it would have left it.
    ASSERT_TRUE(set_status_if(*k.engine().db, "orders", held.id, "processing", {"placed"}));
    JobContext run{system_for(k.admin, k.org, k.admin.actor.user_id), job};
    // On its first attempt a job cannot have claimed the order itself, so processing means that
    // another run holds it. The job steps aside and succeeds with a skipped result, leaving the
    // order untouched.
    run.job.data["attempts"] = 1;
    auto skipped = fulfil_order(run);
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(*skipped, (Json{{"order", held.id}, {"status", "skipped"}}));
    EXPECT_EQ(status_of(k, held.id), "processing");
    // From the second attempt on, processing is taken as the mark of this job's own interrupted
    // run, so the work continues through to delivery.
    run.job.data["attempts"] = 2;
    auto carried = fulfil_order(run);
    ASSERT_TRUE(carried) << carried.error().message;
    EXPECT_EQ((*carried)["scenes"], 2);
    EXPECT_EQ(status_of(k, held.id), "delivered");
    const Document reported = stored(k, "jobs", job.id);  // the last report before the delivery
    // Progress is reported before each scene as the share already finished: at scene 2 of 2 that
    // is 1 / 2.
    EXPECT_EQ(reported.data["progress"], 0.5);
    EXPECT_EQ(reported.data["message"], "Preparing scene 2 of 2");

    // A job whose order belongs to another organisation does not find it.
    Document mine = draft_order(k.admin, "D", demo_scenes(k.admin, 1));
    ASSERT_TRUE(act(k.admin, mine.id, "place"));
    Context stranger = kit_org_context(k.kit, "Stranger");
    // The job is genuine and names an existing order; only the organisation of the context
    // differs.
    JobContext foreign{system_for(k.admin, stranger.actor.org_id, stranger.actor.user_id), jobs_of(k, mine.id)[0]};
    auto refused = fulfil_order(foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The order could not be found.");
    // The order must still be placed, so that its own job can deliver it later.
    EXPECT_EQ(status_of(k, mine.id), "placed");
}

// Calls deliver_order twice with the same copy of the placed order. The second call has to
// recognise the stored delivery and answer with it, because a repeated job must not create a
// second source.
TEST_F(OrderLifecycle, DeliveringTwiceMakesOneSource) {
    auto scenes = demo_scenes(k.admin, 2);
    Document order = draft_order(k.admin, "Twice", scenes);
    ASSERT_TRUE(act(k.admin, order.id, "place"));
    const Document placed = stored(k, "orders", order.id);
    // The items carry a scene and no picture, which is why the file property of the features is
    // null at the end.
    std::vector<DeliveryItem> items{{placed.data["scenes"][0], std::nullopt}, {placed.data["scenes"][1], std::nullopt}};
    auto first = deliver_order(k.admin, placed, items, " Note.");
    ASSERT_TRUE(first) << first.error().message;
    // The note is appended as it stands, so the caller supplies the leading space.
    EXPECT_EQ(first->data["message"], "Delivered 2 scene(s). Note.");
    auto second = deliver_order(k.admin, placed, items, "");
    ASSERT_TRUE(second);
    // The second call reports the source of the first, although the copy it was given names none.
    EXPECT_EQ(second->data["delivered_source"], first->data["delivered_source"]);
    EXPECT_EQ(sources_named(k, "Twice").size(), 1u);
    auto features = features_of(k, first->data["delivered_source"]);
    ASSERT_EQ(features.size(), 2u);
    EXPECT_TRUE(features[0].data["properties"]["file"].is_null());
}

// Makes the database refuse every feature, which breaks a delivery after its source has been
// created. It checks the clean-up at two levels, deliver_order by itself and then the whole job.
TEST_F(OrderLifecycle, AFeaturesFailureFailsTheOrderAndGivesTheCreditsBack) {
    Document order = draft_order(k.admin, "Broken", demo_scenes(k.admin, 3));
    auto placed = act(k.admin, order.id, "place");
    ASSERT_TRUE(placed);
    // The trigger tests the kind of the new row, so sources, jobs, ledger entries and notices can
    // still be written to the same table.
    ASSERT_TRUE(db_run_statement(*k.engine().db,
                                 "CREATE TRIGGER refuse_features BEFORE INSERT ON docs WHEN NEW.kind = 'features' "
                                 "BEGIN SELECT RAISE(ABORT, 'no features today'); END",
                                 {}));
    // deliver_order alone: the new source goes again and the order is back in processing.
    ASSERT_TRUE(set_status_if(*k.engine().db, "orders", order.id, "processing", {"placed"}));
    const Document processing = stored(k, "orders", order.id);
    auto delivered = deliver_order(k.admin, processing, {{processing.data["scenes"][0], std::nullopt}}, "");
    ASSERT_FALSE(delivered);
    EXPECT_TRUE(sources_named(k, "Broken").empty());
    // Back in processing and not failed: deliver_order undoes its own work and leaves the decision
    // about the order to its caller.
    EXPECT_EQ(status_of(k, order.id), "processing");

    // The job then fails the order and gives the credits back.
    const double before = balance(k.admin);
    const Document job = jobs_of(k, order.id)[0];
    JobContext run{system_for(k.admin, k.org, k.admin.actor.user_id), job};
    // The order is already in processing, so a first attempt would be skipped; a second one takes
    // it up and reaches the failure.
    run.job.data["attempts"] = 2;
    auto ran = fulfil_order(run);
    ASSERT_FALSE(ran);
    const Document failed = stored(k, "orders", order.id);
    EXPECT_EQ(failed.data["status"], "failed");
    // The buyer sees a general sentence and not the text raised by the trigger.
    EXPECT_EQ(failed.data["message"], "The demo imagery could not be prepared.");
    EXPECT_TRUE(sources_named(k, "Broken").empty());
    // The balance was read after the charge, so it must rise by the whole amount that was paid.
    EXPECT_NEAR(balance(k.admin), before + (*placed)["charged_credits"].get<double>(), 1e-9);
    auto entries = ledger_of(k, order.id);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].data["reason"], "Imagery order failed");
    bool told = false;
    for (const auto& n : notices_of(k, *k.admin.actor.user_id))
        if (n.data["title"] == "Imagery order failed") {
            told = true;
            EXPECT_EQ(n.data["level"], "error");
            EXPECT_EQ(n.data["body"],
                      "Order Broken could not be delivered. The demo imagery could not be prepared. Your credits were "
                      "returned.");
            EXPECT_EQ(n.data["link"], "#/orders/" + order.id);
        }
    EXPECT_TRUE(told);
    // Failing again finds the order already failed and refunds nothing more.
    auto again = fail_order(k.admin, failed, "again");
    ASSERT_TRUE(again);
    // The first message stays. The call succeeds but returns the order as it already was, without
    // the text "again".
    EXPECT_EQ(again->data["message"], "The demo imagery could not be prepared.");
    // Still one debit and one refund; a refund on each call would pay the buyer twice.
    EXPECT_EQ(ledger_of(k, order.id).size(), 2u);
}

// Pins what the module registers: the names, titles and help texts, and the order of the actions.
// A change of wording has to be made here too.
TEST_F(OrderLifecycle, RegisteredActionsAndDeliveryJob) {
    const Resource* orders = k.engine().registry.resource("orders");
    ASSERT_TRUE(orders);
    struct Expected {
        const char *name, *title, *help;
    } expected[] = {
        {"quote", "Get a price", "Works out the area and the price."},
        {"place", "Place order", "Buys the imagery. The credits are taken now."},
        {"cancel", "Cancel order", "Stops the order and gives the credits back."},
        {"refresh", "Check progress", "Asks the supplier how the order is going."},
    };
    // Asserted, not just expected, because the loop below indexes four entries.
    ASSERT_EQ(orders->actions.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(orders->actions[i].name, expected[i].name);
        EXPECT_EQ(orders->actions[i].title, expected[i].title);
        EXPECT_EQ(orders->actions[i].help, expected[i].help);
        EXPECT_TRUE(orders->actions[i].args.empty());
        // The actions declare no permission of their own, unlike the delivery job, which names
        // one.
        EXPECT_FALSE(orders->actions[i].permission);
    }
    EXPECT_EQ(orders->before_update.size(), 1u);
    const JobKind* fulfil = k.engine().registry.job_kind("acquire.fulfil");
    ASSERT_TRUE(fulfil);
    EXPECT_EQ(fulfil->title, "Deliver imagery order");
    EXPECT_EQ(fulfil->help,
              "Prepares the imagery of a placed demo or stac order (a stac order downloads the real scenes) and "
              "delivers it.");
    // The internal flag goes with the refusal of jobs.enqueue checked earlier: the job is started
    // by placing an order.
    EXPECT_TRUE(fulfil->internal);
    EXPECT_EQ(fulfil->permission, "acquire:write");
    ASSERT_EQ(fulfil->args.size(), 1u);
    EXPECT_EQ(fulfil->args[0].name, "order");
    EXPECT_TRUE(fulfil->args[0].required);
    EXPECT_TRUE(fulfil->args[0].help.empty());

}

// Uses its own kit because the worker count has to be set before the engine starts. With a worker
// running, a new job is given a start time in the future instead of being due at once.
TEST(OrderQueue, WithWorkersTheJobWaitsTwoSeconds) {
    OrderKit k = start_order_kit([](Config& c) { c.workers = 1; });
    grant(k.admin, 1000);
    Document order = draft_order(k.admin, "Later", demo_scenes(k.admin, 1));
    auto placed = act(k.admin, order.id, "place");
    ASSERT_TRUE(placed) << placed.error().message;
    auto jobs = jobs_of(k, order.id);
    ASSERT_EQ(jobs.size(), 1u);
    // A job without run_after yields an empty string, for which no instant is expected, so the
    // assertion below catches it before either value is dereferenced.
    const auto run_after = instant_millis(jobs[0].data.value("run_after", ""));
    const auto created = instant_millis(jobs[0].created_at);
    ASSERT_TRUE(run_after && created);
    // The two times are taken at slightly different moments, so any delay from 1000 to 3000
    // milliseconds passes.
    EXPECT_NEAR(static_cast<double>(*run_after - *created), 2000, 1000);
}

}  // namespace
}  // namespace vuo
