// Tasking requests on a kit engine: sending to the demonstration provider and to a loopback supplier,
// cancelling, and the pass that moves sent requests on, including its races with a cancel and a delivery
// that keeps failing.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <thread>

#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/geom/geometry.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/run_now.h"
#include "modules/acquisition/mod.h"
#include "modules/acquisition/tasking.h"
#include "tests/modules/acquisition/order_fixture.h"

using namespace vuo;
using namespace vuo::ordertest;

namespace {

// Counts in steps of 24 hours from now, and a negative number gives a time in the past. The
// demonstration provider compares the window with the clock, so those tests need moving dates.
std::string in_days(int days) { return time_text(wall_now() + std::chrono::hours(24 * days)); }

// Creates a draft over the shared area, with the keys in extra replacing the defaults. Failure is
// thrown, because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
Document draft_tasking(const Context& ctx, const std::string& name, const std::string& start, const std::string& end,
                       const Json& extra = Json::object()) {
    Json data{{"name", name}, {"geometry", area_p()}, {"window_start", start}, {"window_end", end}};
    for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
    auto made = create_doc(ctx, "taskings", data);
    if (!made) throw std::runtime_error("tasking: " + made.error().message);
    return *made;
}

Result<Json> task_act(const Context& ctx, const std::string& id, const std::string& action) {
    return run_action(ctx, "taskings", id, action, Json::object());
}

// The expected price, worked out apart from the code under test: 0.15 credits a unit, but at least
// 10. For example, 40 units would come to 6 and so cost 10, while 200 units cost 30.
double price_of(double units) { return std::max(10.0, 0.15 * units); }

// Picks the ledger entries for one document by exact reason text. The size of the result shows
// whether a charge or refund was booked once, twice or not at all.
std::vector<Document> reasons(const OrderKit& k, const std::string& ref, const std::string& reason) {
    std::vector<Document> out;
    for (auto& e : ledger_of(k, ref))
        if (e.data.value("reason", "") == reason) out.push_back(e);
    return out;
}

// Orders made from a tasking request carry "tasking " and its id as their reference, which is the
// link searched here. A failed lookup also gives an empty list, so tests that expect one order
// would fail on it.
std::vector<Document> orders_referring(const OrderKit& k, const std::string& request_id) {
    auto found = find_docs_by_field(k.engine(), "orders", "reference", Json("tasking " + request_id), 100);
    return found ? *found : std::vector<Document>{};
}

// Runs the advancing step once, directly and without waiting for a schedule. A failed ASSERT in
// here leaves this helper but not the calling test, which carries on.
void pass(const OrderKit& k) {
    auto ran = advance_acquisitions(as_system(k.admin));
    ASSERT_TRUE(ran) << ran.error().message;
}

// Builds a system context for the document's organisation and creator, for the tests that call the
// advance functions themselves with a copy they hold.
Context owner(const OrderKit& k, const Document& doc) { return system_for(k.admin, doc.org, doc.created_by); }

// Computes the expected scene id independently with 64-bit FNV-1a, which XORs each byte in before
// multiplying. The same text gives the same id every time.
std::string fnv_scene_id(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    // Unsigned, because a signed char above 127 would be sign-extended and disturb the high bits
    // of the hash.
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // Sixteen hex digits for 64 bits, plus the closing NUL. The zero padding below keeps the width
    // fixed, so the first 12 digits can be taken whatever the value.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, h);
    return "demo-" + std::string(hex, 12);
}

}  // namespace

// Submitting prices the request, charges it and locks what the price rests on. The area is 0.2 by
// 0.2 degrees near 48 north, about 330 square kilometres, so standard costs roughly 50 credits and
// rush, which doubles the units, roughly 99. Both are well above the minimum of 10.
TEST(TaskingTest, SendingToTheDemoProviderPricesChargesAndFreezes) {
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);
    const double area = geometry_area_km2(area_p());
    struct Case {
        const char* priority;
        double units;
    };
    for (const Case& c : {Case{"standard", area}, Case{"rush", 2 * area}}) {
        SCOPED_TRACE(c.priority);
        double before = balance(k.admin);
        Document d = draft_tasking(k.admin, "Harbour", in_days(-1), in_days(10), {{"priority", c.priority}});
        auto sent = task_act(k.admin, d.id, "submit");
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_EQ((*sent)["status"], "accepted");
        EXPECT_EQ((*sent)["message"], "Accepted by the demo provider.");
        EXPECT_NEAR((*sent)["area_km2"].get<double>(), area, 1e-9);
        // The tolerance leaves room for a price rounded to three decimals. The balance check below
        // is far tighter, because it uses the charge the answer itself reports.
        EXPECT_NEAR((*sent)["quote_credits"].get<double>(), price_of(c.units), 6e-4);
        EXPECT_NEAR((*sent)["charged_credits"].get<double>(), price_of(c.units), 6e-4);
        EXPECT_NEAR(balance(k.admin), before - (*sent)["charged_credits"].get<double>(), 1e-9);
        auto debits = reasons(k, d.id, "Tasking request Harbour");
        ASSERT_EQ(debits.size(), 1u);
        

        // A second send is a conflict, not a second charge.
        auto again = task_act(k.admin, d.id, "submit");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, ErrorKind::conflict);
        EXPECT_EQ(again.error().message, "This request was already sent.");
        // Priority affects the price, so it is frozen once the request is sent. The name does not,
        // and the update below still goes through.
        auto rush = update_doc(k.admin, "taskings", d.id, {{"priority", "rush"}});
        ASSERT_FALSE(rush);
        EXPECT_EQ(rush.error().message, "This request was already sent and can no longer be changed.");
        EXPECT_TRUE(update_doc(k.admin, "taskings", d.id, {{"name", "H2"}}));
        auto gone = delete_doc(k.admin, "taskings", d.id);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().message, "Cancel the request before deleting it.");
    }
}

// Both cases use the same window in 2020 and differ in priority alone. Only the rush request is
// turned away for it; the standard one is accepted and stays charged.
TEST(TaskingTest, RushAfterTheWindowIsRejectedAndRefunded) {
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);
    struct Case {
        const char* priority;
        const char* status;
        const char* message;
    };
    for (const Case& c : {Case{"rush", "rejected", "The time window has already ended, so a rush request cannot be met."},
                          Case{"standard", "accepted", "Accepted by the demo provider."}}) {
        SCOPED_TRACE(c.priority);
        double before = balance(k.admin);
        Document d = draft_tasking(k.admin, "Late", "2020-01-01", "2020-01-10", {{"priority", c.priority}});
        auto sent = task_act(k.admin, d.id, "submit");
        // A rejection is an outcome of the request and not an error of the action, so submitting
        // succeeds and the status tells the result.
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_EQ((*sent)["status"], c.status);
        EXPECT_EQ((*sent)["message"], c.message);
        auto refunds = reasons(k, d.id, "Tasking request rejected");
        if (std::string(c.status) == "rejected") {
            ASSERT_EQ(refunds.size(), 1u);
            // The charge was made and then returned, so the balance ends where it began.
            EXPECT_NEAR(balance(k.admin), before, 1e-9);
        } else {
            EXPECT_TRUE(refunds.empty());
            EXPECT_LT(balance(k.admin), before);
        }
    }
}

TEST(TaskingTest, BillingOffAndSimultaneousSends) {
    {
        // Billing is switched off in the configuration this kit starts with. No credits are
        // granted here, and none are needed.
        OrderKit off = start_order_kit([](Config& c) { c.billing = false; });
        Document d = draft_tasking(off.admin, "Free", in_days(-1), in_days(5));
        auto sent = task_act(off.admin, d.id, "submit");
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_EQ((*sent)["charged_credits"].get<double>(), 0);
        EXPECT_EQ((*sent)["quote_credits"].get<double>(), 0);
        auto cancelled = task_act(off.admin, d.id, "cancel");
        ASSERT_TRUE(cancelled) << cancelled.error().message;
        EXPECT_EQ((*cancelled)["status"], "cancelled");
        // With nothing charged there is nothing to return, so the cancel books no refund of zero
        // either.
        EXPECT_TRUE(ledger_of(off, d.id).empty());
    }
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);
    Document d = draft_tasking(k.admin, "Twice", in_days(-1), in_days(5));
    // Both start as failures, so a thread that stored no success cannot be mistaken for a winner.
    Result<Json> a = invalid(""), b = invalid("");
    // Each thread writes its own result, and both are joined before either is read, so the test
    // needs no lock of its own.
    std::thread one([&] { a = task_act(k.admin, d.id, "submit"); });
    std::thread two([&] { b = task_act(k.admin, d.id, "submit"); });
    one.join();
    two.join();
    // Exactly one send may win. If both won, the request would be charged twice; if both lost, it
    // would not be sent at all.
    EXPECT_NE(a.ok(), b.ok());
    // Selects the loser: when a succeeded it is b, otherwise a.
    const Result<Json>& lost = a ? b : a;
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message, "This request was already sent.");
    EXPECT_EQ(reasons(k, d.id, "Tasking request Twice").size(), 1u);
}

// A request can be cancelled until the pictures are taken. Captured and delivered requests are
// refused with one text, closed ones with another.
TEST(TaskingTest, CancellingByStatus) {
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);
    struct Case {
        const char* status;  // set by hand after sending
        const char* first;   // the first cancel's error, or "" for success
    };
    for (const Case& c : {Case{"accepted", ""}, Case{"scheduled", ""},
                          Case{"captured", "The pictures were already taken, so this request can no longer be cancelled."},
                          Case{"delivered", "The pictures were already taken, so this request can no longer be cancelled."},
                          Case{"rejected", "This request is already closed."}}) {
        SCOPED_TRACE(c.status);
        Document d = draft_tasking(k.admin, "Pier", in_days(-1), in_days(5));
        ASSERT_TRUE(task_act(k.admin, d.id, "submit"));
        // Sets the status in the database if it is still "accepted", without going through the
        // provider. In the first case this writes the same status again and must still report
        // true.
        ASSERT_TRUE(set_status_if(*k.engine().db, "taskings", d.id, c.status, {"accepted"}).value());
        // Read before the cancel, so the refund is checked against what was really charged.
        const double charged = stored(k, "taskings", d.id).data["charged_credits"].get<double>();
        const double before = balance(k.admin);
        auto cancelled = task_act(k.admin, d.id, "cancel");
        // Tests the first character of the text: an empty string means that the cancel should
        // succeed.
        if (*c.first) {
            ASSERT_FALSE(cancelled);
            EXPECT_EQ(cancelled.error().kind, ErrorKind::conflict);
            EXPECT_EQ(cancelled.error().message, c.first);
            // A refused cancel must leave the status alone.
            EXPECT_EQ(stored(k, "taskings", d.id).data["status"], c.status);
            continue;
        }
        ASSERT_TRUE(cancelled) << cancelled.error().message;
        EXPECT_EQ((*cancelled)["status"], "cancelled");
        EXPECT_EQ((*cancelled)["message"], "Cancelled.");
        ASSERT_EQ(reasons(k, d.id, "Tasking request Pier cancelled").size(), 1u);
        EXPECT_NEAR(balance(k.admin), before + charged, 1e-9);
        auto again = task_act(k.admin, d.id, "cancel");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "This request is already closed.");
        // Deleting works now, whereas a request that is still open must be cancelled first.
        EXPECT_TRUE(delete_doc(k.admin, "taskings", d.id));
    }
}

// Each round of ticks moves the demonstration request one step: accepted, scheduled, captured,
// delivered. The second request, whose window opens tomorrow, is scheduled in the first round and
// then stays there.
TEST(TaskingTest, DemoRequestIsScheduledCapturedAndDelivered) {
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);
    Document d = draft_tasking(k.admin, "Harbour", in_days(-1), in_days(10));
    Document later = draft_tasking(k.admin, "Tomorrow", in_days(1), in_days(10));
    ASSERT_TRUE(task_act(k.admin, d.id, "submit"));
    ASSERT_TRUE(task_act(k.admin, later.id, "submit"));
    // Taken after both requests were charged, so the check further down shows that the delivery
    // costs nothing more.
    const double before = balance(k.admin);

    struct Step {
        const char* status;
        const char* message;
    };
    for (const Step& s : {Step{"scheduled", "Scheduled for capture."}, Step{"captured", "The pictures were taken."},
                          Step{"delivered", "The new pictures were delivered as an order."}}) {
        SCOPED_TRACE(s.status);
        EXPECT_GE(run_ticks_now(k.kit), 2);
        Document now = stored(k, "taskings", d.id);
        EXPECT_EQ(now.data["status"], s.status);
        EXPECT_EQ(now.data["message"], s.message);
        EXPECT_EQ(stored(k, "taskings", later.id).data["status"], "scheduled");
    }
    Document request = stored(k, "taskings", d.id);
    ASSERT_TRUE(request.data["order"].is_string());
    Document order = stored(k, "orders", request.data["order"].get<std::string>());
    EXPECT_EQ(order.data["name"], "Tasking: Harbour");
    EXPECT_EQ(order.data["reference"], "tasking " + d.id);
    EXPECT_EQ(order.data["status"], "delivered");
    EXPECT_TRUE(order.data["placed_at"].is_string());
    // The request has already been paid for, so the order that carries its pictures has no ledger
    // entries of its own.
    EXPECT_EQ(ledger_of(k, order.id).size(), 0u);
    EXPECT_NEAR(balance(k.admin), before, 1e-9);
    ASSERT_EQ(order.data["scenes"].size(), 1u);
    const Json& scene = order.data["scenes"][0];
    // The scene id comes from the request's id and not from a random number, so the test can work
    // it out in advance.
    EXPECT_EQ(scene["id"], fnv_scene_id("tasking:" + d.id));
    const Json& ring = scene["footprint"]["coordinates"][0];
    // The corners of the requested area in ring order. The loop checks these four and leaves out
    // any closing point.
    const double want[4][2] = {{10.0, 48.0}, {10.2, 48.0}, {10.2, 48.2}, {10.0, 48.2}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(ring[i][0].get<double>(), want[i][0], 1e-9);
        EXPECT_NEAR(ring[i][1].get<double>(), want[i][1], 1e-9);
    }
    auto features = features_of(k, order.data["delivered_source"].get<std::string>());
    ASSERT_EQ(features.size(), 1u);
    auto file = stored(k, "files", features[0].data["properties"]["file"].get<std::string>());
    // The delivered file is named after its scene, which the failing delivery test uses to look
    // for leftovers.
    EXPECT_EQ(file.data["name"], scene["id"].get<std::string>() + ".asc");
    EXPECT_EQ(file.data["origin"], "acquisition");
    // A delivered request is not looked at again: no second order.
    pass(k);
    EXPECT_EQ(orders_referring(k, d.id).size(), 1u);
}

// Sends a request to a supplier and then polls it by the reference it gave. A changed answer is
// stored, a repeated one is not written again, and a rejection returns the credits once.
TEST(TaskingTest, SupplierSendingAndPolling) {
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);
    auto script = std::make_shared<PathScript>();
    FakePeer peer = serve_script(script);
    Document sup = make_provider(k, {{"name", "Sup"}, {"kind", "http"}, {"base_url", peer.base}, {"api_key", "k"}});

    // A reference with a space and a slash, so that polling has to encode it: "A B/1" is asked for
    // as "A+B%2F1".
    script->json("/tasking", {{"tasking_id", "A B/1"}});
    Document d = draft_tasking(k.admin, "Quay", "2030-01-01", "2030-01-31", {{"provider", sup.id}, {"max_cloud", 15}});
    auto sent = task_act(k.admin, d.id, "submit");
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ((*sent)["status"], "submitted");
    EXPECT_EQ((*sent)["provider_ref"], "A B/1");
    EXPECT_EQ((*sent)["message"], "Sent to the imagery provider.");
    auto post = last_recorded_request(peer);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->method, "POST");
    bool bearer = false;
    // Looks at the values alone, whatever the header is called.
    for (auto& [name, value] : post->headers) bearer = bearer || value == "Bearer k";
    EXPECT_TRUE(bearer);
    Json want{{"aoi", area_p()},
              {"from", "2030-01-01T00:00:00.000Z"},
              {"max_cloud", 15},
              {"priority", "standard"},
              {"product", "optical"},
              {"reference", "Quay"},
              {"to", "2030-01-31T00:00:00.000Z"}};
    // Compared as text, so key order and formatting count as well as content. The request's name
    // goes out as the reference, and the plain dates as midnight UTC.
    EXPECT_EQ(post->body, want.dump());

    script->json("/tasking/A+B%2F1", {{"status", "scheduled"}, {"message", "Soon."}});
    pass(k);
    Document polled = stored(k, "taskings", d.id);
    EXPECT_EQ(polled.data["status"], "scheduled");
    EXPECT_EQ(polled.data["message"], "Soon.");
    EXPECT_EQ(recorded_requests(peer).back().method, "GET");
    // The same answer a second time must not touch the stored request, which its unchanged update
    // time shows.
    pass(k);
    EXPECT_EQ(stored(k, "taskings", d.id).updated_at, polled.updated_at);

    const double before = balance(k.admin);
    std::string long_message;
    // The letters cycle, so comparing with the first 500 characters shows that the beginning of
    // the text is kept and the last 100 are dropped.
    for (int i = 0; i < 600; ++i) long_message += static_cast<char>('a' + i % 26);
    script->json("/tasking/A+B%2F1", {{"status", "rejected"}, {"message", long_message}});
    pass(k);
    // The second pass would show a double refund: the request is already rejected, so its credits
    // must not be returned again.
    pass(k);
    Document rejected = stored(k, "taskings", d.id);
    EXPECT_EQ(rejected.data["status"], "rejected");
    EXPECT_EQ(rejected.data["message"], long_message.substr(0, 500));
    EXPECT_EQ(reasons(k, d.id, "Tasking request rejected").size(), 1u);
    EXPECT_NEAR(balance(k.admin), before + rejected.data["charged_credits"].get<double>(), 1e-9);
}

TEST(TaskingTest, SupplierAnswersThatAreNotUsable) {
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);
    auto script = std::make_shared<PathScript>();
    FakePeer peer = serve_script(script);
    Document sup = make_provider(k, {{"name", "Sup"}, {"kind", "http"}, {"base_url", peer.base}, {"api_key", "k"}});

    // Sending: the answer's status decides, and a word it does not know leaves the request submitted.
    struct Send {
        Json answer;
        const char* status;
    };
    // A known word such as "captured" is taken at once, even straight after sending. A missing or
    // unknown word gives "submitted", since the supplier did take the request and gave it a
    // reference.
    for (const Send& c : {Send{{{"tasking_id", "t1"}}, "submitted"},
                          Send{{{"tasking_id", "t2"}, {"status", "done"}}, "submitted"},
                          Send{{{"tasking_id", "t3"}, {"status", "captured"}}, "captured"}}) {
        SCOPED_TRACE(c.answer.dump());
        script->json("/tasking", c.answer);
        Document d = draft_tasking(k.admin, "Quay", "2030-01-01", "2030-01-31", {{"provider", sup.id}});
        auto sent = task_act(k.admin, d.id, "submit");
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_EQ((*sent)["status"], c.status);
        EXPECT_EQ((*sent)["provider_ref"], c.answer["tasking_id"]);
    }

    // An unreadable answer to the send: nothing kept, the credits back, a draft again.
    script->json("/tasking", {{"tasking_id", ""}});
    Document bad = draft_tasking(k.admin, "Dock", "2030-01-01", "2030-01-31", {{"provider", sup.id}});
    const double before = balance(k.admin);
    auto failed = task_act(k.admin, bad.id, "submit");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(failed.error().message, "The imagery provider gave an answer we could not read. Try again later.");
    EXPECT_EQ(reasons(k, bad.id, "Tasking request Dock could not be sent").size(), 1u);
    // The balance is compared with its value before the send, so charge and refund have to cancel
    // out.
    EXPECT_NEAR(balance(k.admin), before, 1e-9);
    Document back = stored(k, "taskings", bad.id);
    EXPECT_EQ(back.data["status"], "draft");
    // The key itself must be absent, so that the draft can be sent again with no trace of the
    // failed attempt.
    EXPECT_FALSE(back.data.contains("provider_ref"));

    // Polling: a status outside the five is reported and changes nothing.
    script->json("/tasking", {{"tasking_id", "poll"}});
    Document d = draft_tasking(k.admin, "Poll", "2030-01-01", "2030-01-31", {{"provider", sup.id}});
    ASSERT_TRUE(task_act(k.admin, d.id, "submit"));
    Document sent = stored(k, "taskings", d.id);
    // The three requests sent above are still open and are polled in the same pass. They get
    // readable answers here so that the request under test is the one that fails.
    for (const char* path : {"/tasking/t1", "/tasking/t2", "/tasking/t3"}) script->json(path, {{"status", "captured"}});
    script->json("/tasking/poll", {{"status", "done"}});
    ::testing::internal::CaptureStderr();
    // The pass succeeds although one request could not be read. That failure goes to the error
    // output with the request's id, which is why stderr is captured around it.
    pass(k);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("acquire.advance: " + d.id + ": The provider gave an answer we could not read."), std::string::npos)
        << err;
    EXPECT_EQ(stored(k, "taskings", d.id).updated_at, sent.updated_at);

    // Submitting to the archive-only provider after changing a draft's provider.
    auto stac = find_docs_by_field(k.engine(), "imagery_providers", "kind", Json("stac"), 1);
    ASSERT_TRUE(stac && !stac->empty());
    // Created without naming a provider and then switched by an update, so the refusal is seen at
    // the time of sending.
    Document draft = draft_tasking(k.admin, "Archive", "2030-01-01", "2030-01-31");
    ASSERT_TRUE(update_doc(k.admin, "taskings", draft.id, {{"provider", stac->front().id}}));
    auto archive = task_act(k.admin, draft.id, "submit");
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind, ErrorKind::invalid);
    EXPECT_EQ(archive.error().message,
              "This provider only has archive imagery. Search and order from it instead of asking for new pictures.");
}

// The advance functions are called directly with an old copy, to imitate a pass that read the
// request just before something else changed it. A pass started here would load the current state
// and miss the race.
TEST(TaskingTest, AStaleCopyDoesNotOverwriteACancelOrDeliverTwice) {
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);
    auto script = std::make_shared<PathScript>();
    FakePeer peer = serve_script(script);
    Document sup = make_provider(k, {{"name", "Sup"}, {"kind", "http"}, {"base_url", peer.base}, {"api_key", "k"}});

    script->json("/tasking", {{"tasking_id", "s1"}, {"status", "scheduled"}});
    Document d = draft_tasking(k.admin, "Race", "2030-01-01", "2030-01-31", {{"provider", sup.id}});
    ASSERT_TRUE(task_act(k.admin, d.id, "submit"));
    // This copy still says "scheduled" after the cancel below has changed the stored request.
    Document stale = stored(k, "taskings", d.id);
    ASSERT_EQ(stale.data["status"], "scheduled");
    ASSERT_TRUE(task_act(k.admin, d.id, "cancel"));
    script->json("/tasking/s1", {{"status", "rejected"}, {"message", "No."}});
    auto moved = advance_supplier_tasking(owner(k, stale), stale, sup);
    // Losing the race is not an error: the call succeeds, and the stored status and message stay
    // those of the cancel.
    ASSERT_TRUE(moved) << moved.error().message;
    Document now = stored(k, "taskings", d.id);
    EXPECT_EQ(now.data["status"], "cancelled");
    EXPECT_EQ(now.data["message"], "Cancelled.");
    int refunds = 0;
    // Adds one for each entry of kind "refund". The cancel accounts for the one expected; a second
    // would mean that the late rejection had paid the credits back again.
    for (auto& e : ledger_of(k, d.id)) refunds += e.data.value("kind", "") == "refund";
    EXPECT_EQ(refunds, 1);

    // Two passes holding the same captured copy: the second makes no order.
    Document demo = draft_tasking(k.admin, "Once", in_days(-1), in_days(5));
    ASSERT_TRUE(task_act(k.admin, demo.id, "submit"));
    ASSERT_TRUE(set_status_if(*k.engine().db, "taskings", demo.id, "captured", {"accepted"}).value());
    Document captured = stored(k, "taskings", demo.id);
    ASSERT_TRUE(advance_demo_tasking(owner(k, captured), captured));
    // The same copy again, still marked captured. The call succeeds, but the request has been
    // delivered by then, so no second order may appear.
    ASSERT_TRUE(advance_demo_tasking(owner(k, captured), captured));
    EXPECT_EQ(orders_referring(k, demo.id).size(), 1u);
    EXPECT_EQ(stored(k, "taskings", demo.id).data["status"], "delivered");
}

// Makes every attempt at delivery fail at the same point, then removes the cause. The retries have
// to share one order, leave no stored files behind, and finish normally once the obstacle is gone.
TEST(TaskingTest, AFailingDeliveryReusesItsOrderAndLeavesNoFiles) {
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);
    Document d = draft_tasking(k.admin, "Stuck", in_days(-1), in_days(5));
    ASSERT_TRUE(task_act(k.admin, d.id, "submit"));
    ASSERT_TRUE(set_status_if(*k.engine().db, "taskings", d.id, "captured", {"accepted"}).value());
    // The trigger aborts the insert of any document of kind "sources", so the delivery breaks when
    // it stores its source, while orders and files can still be written.
    ASSERT_TRUE(db_run_statement(*k.engine().db,
                                 "CREATE TRIGGER refuse_sources BEFORE INSERT ON docs WHEN NEW.kind = 'sources' "
                                 "BEGIN SELECT RAISE(ABORT, 'sources refused'); END",
                                 {}));
    ::testing::internal::CaptureStderr();
    // Several passes, because one failure would not show whether a retry makes another order.
    for (int i = 0; i < 3; ++i) pass(k);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("acquire.advance: " + d.id + ": "), std::string::npos) << err;
    auto orders = orders_referring(k, d.id);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].data["name"], "Tasking: Stuck");
    // The order stays unfinished between attempts, and the next attempt picks it up again.
    EXPECT_EQ(orders[0].data["status"], "processing");
    const std::string file_name = orders[0].data["scenes"][0]["id"].get<std::string>() + ".asc";
    auto files = find_docs_by_field(k.engine(), "files", "name", Json(file_name), 10);
    ASSERT_TRUE(files);
    // No file of that name may remain after three failed attempts, or each retry would add another
    // copy.
    EXPECT_TRUE(files->empty());
    // Still "captured" and not marked as failed, which is what lets the next pass try again.
    EXPECT_EQ(stored(k, "taskings", d.id).data["status"], "captured");

    ASSERT_TRUE(db_run_statement(*k.engine().db, "DROP TRIGGER refuse_sources", {}));
    pass(k);
    Document done = stored(k, "taskings", d.id);
    EXPECT_EQ(done.data["status"], "delivered");
    // The id matches the order seen during the failures, so the delivery finished that one and did
    // not replace it.
    EXPECT_EQ(done.data["order"], orders[0].id);
    EXPECT_EQ(orders_referring(k, d.id).size(), 1u);
    EXPECT_EQ(stored(k, "orders", orders[0].id).data["status"], "delivered");
}

// Requests can outlive their provider. A deleted or switched off provider is reported on each
// pass, and the requests keep their status.
TEST(TaskingTest, RequestsWhoseProviderIsGoneOrSwitchedOff) {
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);
    // A provider of the test's own, so that deleting it does not affect the demonstration provider
    // used by the other requests.
    Document own = make_provider(k, {{"name", "Own demo"}, {"kind", "demo"}});
    Document gone = draft_tasking(k.admin, "Orphan", in_days(-1), in_days(5), {{"provider", own.id}});
    ASSERT_TRUE(task_act(k.admin, gone.id, "submit"));
    ASSERT_TRUE(delete_doc(k.admin, "imagery_providers", own.id));

    Document captured = draft_tasking(k.admin, "Dark", in_days(-1), in_days(5));
    ASSERT_TRUE(task_act(k.admin, captured.id, "submit"));
    ASSERT_TRUE(set_status_if(*k.engine().db, "taskings", captured.id, "captured", {"accepted"}).value());
    // The draft named no provider, so this id was filled in when it was created.
    const std::string demo = captured.data["provider"].get<std::string>();
    Document unsent = draft_tasking(k.admin, "Unsent", in_days(-1), in_days(5));
    // Switched off only now, because the request above had to be sent while the provider was still
    // enabled.
    ASSERT_TRUE(update_doc(k.admin, "imagery_providers", demo, {{"enabled", false}}));
    auto off = task_act(k.admin, unsent.id, "submit");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message, "That imagery provider is switched off.");
    // The provider is checked before any credits move, so the refused request has no charge and no
    // refund, and stays a draft.
    EXPECT_TRUE(ledger_of(k, unsent.id).empty());
    EXPECT_EQ(stored(k, "taskings", unsent.id).data["status"], "draft");

    // Run twice to show that the failure repeats and is reported again. Both lines are expected
    // from one pass, so trouble with one request does not keep the other from being looked at.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ::testing::internal::CaptureStderr();
        pass(k);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("acquire.advance: " + gone.id + ": The imagery provider no longer exists."), std::string::npos)
            << err;
        EXPECT_NE(err.find("acquire.advance: " + captured.id + ": That imagery provider is switched off."),
                  std::string::npos)
            << err;
        EXPECT_EQ(stored(k, "taskings", gone.id).data["status"], "accepted");
        EXPECT_EQ(stored(k, "taskings", captured.id).data["status"], "captured");
    }
}
