// The "notify.webhook" job against a recording loopback peer: body, signature, outcomes, and the rule that
// webhook deliveries never feed alert rules.
#include <gtest/gtest.h>

#include <strings.h>

#include <atomic>

#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/queue.h"
#include "kernel/net/private_urls.h"
#include "kernel/random_id.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/run_now.h"
#include "modules/notify/webhook.h"
#include "tests/modules/notify/alert_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

using namespace vuo::alerttest;
using jobtest::is_error;
using jobtest::is_ok;

// Compares names without regard to case, as HTTP does, and returns the first match. No value means
// the header is absent, which differs from one that is present and empty.
std::optional<std::string> header_of(const RecordedRequest& request, const std::string& name) {
    for (const auto& [n, v] : request.headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

// Each test gets its own job kit, organisation and recording peer. The usual course is rule, fire,
// run: the test firing queues a delivery, which goes out only when run is called, so a test can
// change the alert, the rule or the peer's answer in between.
class WebhookTest : public ::testing::Test {
protected:
    jobtest::JobKit k = jobtest::start_job_kit();
    // Shared with the peer's handler, so storing a new number changes the next answer without
    // restarting the peer.
    std::shared_ptr<std::atomic<int>> status = std::make_shared<std::atomic<int>>(204);
    FakePeer peer = serve_fake_peer([s = status](const RecordedRequest&) {
        // HTTP allows no body with a 204, so only the other statuses carry one.
        return FakeResponse{"text/plain", *s == 204 ? "" : "answer body", static_cast<std::uint16_t>(s->load())};
    });
    Context owner = kit_org_context(k.kit, "Hooks");
    std::string org = *owner.actor.org_id;

    // HowAJobFails switches the override off; restoring it here covers a test that left early on a
    // failed assertion.
    ~WebhookTest() override { set_private_urls_override(true); }

    Document rule(const Json& extra = Json::object()) {
        Json body = {{"name", "hook"}, {"event", "*"}, {"channels", Json::array({"webhook"})},
                     {"webhook_url", peer.base + "/in"}};
        // Keys in extra replace the defaults of the same name, so a test states only what differs.
        body.update(extra);
        return make_rule(owner, body);
    }
    // A test firing of the rule; the alert's id.
    std::string fire(const Document& r) {
        auto answer = execute_command(owner, "notify.test", {{"config", r.id}});
        EXPECT_TRUE(is_ok(answer));
        // A refused command has already failed the expectation above; the empty id avoids reading
        // a missing answer.
        return answer ? (*answer)["alert"].get<std::string>() : "";
    }
    // Runs what is queued; the newest webhook job afterwards.
    Document run() {
        EXPECT_TRUE(run_jobs_now(k.kit));
        auto jobs = webhook_jobs(k.engine());
        EXPECT_FALSE(jobs.empty());
        // Returns an empty document when there is no job, so the caller's checks fail instead of
        // reading past the list.
        return jobs.empty() ? Document{} : jobs.back();
    }
};

// Follows one delivery from firing to the recorded request, then repeats it with a long secret, an
// empty one and none. The signature is recomputed from the bytes the peer received, so signing
// anything other than what was sent would fail.
TEST_F(WebhookTest, PostsTheCompactBodySignedOverItsExactBytes) {
    Document r = rule({{"webhook_secret", "k-123"}});
    std::string alert_id = fire(r);
    Document job = run();
    EXPECT_EQ(job.data["status"], "succeeded") << job.data.dump();
    EXPECT_EQ(job.data["result"], (Json{{"status", 204}}));

    auto requests = recorded_requests(peer);
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/in");
    EXPECT_EQ(header_of(sent, "Content-Type"), "application/json");
    Document alert = stored(k.engine(), "alerts", alert_id);
    // The time isn't known in advance, so it is taken from the stored alert.
    const std::string at = alert.data["at"];
    // Spells the body out as text instead of comparing parsed JSON, because key order and spacing
    // are part of what is signed: keys in alphabetical order, no blanks.
    EXPECT_EQ(sent.body, R"({"alert":")" + alert_id + R"(","at":")" + at +
                             R"(","body":"","data":{"message":"This is a test alert.","test":true},"event":"test",)"
                             R"("level":"info","organization":")" + org + R"(","title":"test"})");
    EXPECT_EQ(header_of(sent, "X-Vuo-Signature"), openssl_signature("k-123", sent.body));

    // A secret longer than a SHA-256 block is hashed first, as HMAC prescribes.
    std::string long_secret;
    // 100 characters exceed the 64-byte block of SHA-256; the alphabet repeats and the last
    // letter, at i = 99, is 'v'.
    for (int i = 0; i < 100; ++i) long_secret += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(is_ok(update_doc(owner, "alert_configs", r.id, {{"webhook_secret", long_secret}})));
    fire(r);
    run();
    auto signed_long = last_recorded_request(peer);
    ASSERT_TRUE(signed_long);
    EXPECT_EQ(header_of(*signed_long, "X-Vuo-Signature"), openssl_signature(long_secret, signed_long->body));

    // An empty secret, or none, signs nothing; an alert without data sends "data": null.
    for (const Json& secret : {Json(""), Json(nullptr)}) {
        Json data = stored(k.engine(), "alert_configs", r.id).data;
        // Null stands for a rule without the field at all, as opposed to one whose secret is
        // empty.
        if (secret.is_null()) data.erase("webhook_secret");
        else data["webhook_secret"] = secret;
        overwrite(k.engine(), "alert_configs", r.id, data);
        std::string bare = fire(r);
        Json alert_data = stored(k.engine(), "alerts", bare).data;
        alert_data.erase("data");
        // Changed after the firing but before the run. The body is built from the stored alert
        // when the job runs, so the change shows up in the request.
        overwrite(k.engine(), "alerts", bare, alert_data);
        EXPECT_EQ(run().data["status"], "succeeded");
        auto unsigned_request = last_recorded_request(peer);
        ASSERT_TRUE(unsigned_request);
        EXPECT_FALSE(header_of(*unsigned_request, "X-Vuo-Signature")) << secret.dump();
        // Finding null directly before "event" proves that the field is sent as null and not left
        // out.
        EXPECT_NE(unsigned_request->body.find(R"("data":null,"event")"), std::string::npos) << unsigned_request->body;
    }
    // One request with the short secret, one with the long secret and two unsigned ones make four.
    EXPECT_EQ(recorded_requests(peer).size(), 4u);
}

// Each case fires a valid alert and then breaks one thing before the queued job runs, so these are
// failures met at delivery time, not when the rule is saved.
TEST_F(WebhookTest, HowAJobFails) {
    Document r = rule();
    Context elsewhere = kit_org_context(k.kit, "Elsewhere");
    Document foreign = make_rule(elsewhere, {{"name", "f"}, {"event", "*"}, {"channels", Json::array()}});

    struct Case {
        const char* name;
        // Called between the firing and the run, with the id of the alert just fired.
        std::function<void(const std::string& alert)> arrange;
        const char* error;
        std::size_t requests;  // how many reached the peer
    };
    const std::uint16_t nobody = closed_port();
    // The order matters: deleting the rule comes last, because every case updates and fires that
    // same rule. The request count tells failures after an answer (1) from those where nothing
    // reached the peer (0).
    const Case cases[] = {
        {"a redirect", [&](const std::string&) { *status = 301; }, "The webhook answered with status 301.", 1},
        {"a server error", [&](const std::string&) { *status = 500; }, "The webhook answered with status 500.", 1},
        {"a closed port",
         [&](const std::string&) {
             ASSERT_TRUE(is_ok(update_doc(owner, "alert_configs", r.id,
                                          {{"webhook_url", "http://127.0.0.1:" + std::to_string(nobody) + "/in"}})));
         },
         "The webhook could not be reached. Check the address and try again.", 0},
        {"private networks refused again",
         [&](const std::string&) { set_private_urls_override(false); },
         "that address points inside a private network, which is not allowed", 0},
        {"no address",
         [&](const std::string&) {
             Json data = stored(k.engine(), "alert_configs", r.id).data;
             data.erase("webhook_url");
             overwrite(k.engine(), "alert_configs", r.id, data);
         },
         "This rule has no webhook address.", 0},
        {"the alert gone", [&](const std::string& alert) { ASSERT_TRUE(delete_doc_row(k.engine(), alert)); },
         "The alert or its rule no longer exists.", 0},
        {"the rule deleted",
         [&](const std::string&) { ASSERT_TRUE(is_ok(delete_doc(owner, "alert_configs", r.id))); },
         "The alert or its rule no longer exists.", 0},
    };
    for (const auto& c : cases) {
        *status = 204;
        // Status, override and address are put back before each case, since earlier cases change
        // them; this also restores the address that "no address" removes.
        set_private_urls_override(true);
        ASSERT_TRUE(is_ok(update_doc(owner, "alert_configs", r.id, {{"webhook_url", peer.base + "/in"}})));
        // The peer keeps its requests across cases, so each case is judged by the difference.
        std::size_t before = recorded_requests(peer).size();
        std::string alert = fire(r);
        c.arrange(alert);
        Document job = run();
        set_private_urls_override(true);
        EXPECT_EQ(job.data["status"], "failed") << c.name;
        EXPECT_EQ(job.data["error"], c.error) << c.name;
        EXPECT_EQ(recorded_requests(peer).size() - before, c.requests) << c.name;
    }

    // A payload naming another organisation's rule reads nothing outside the job's organisation.
    std::string own_alert = (*execute_command(owner, "notify.test", {{"config", rule().id}}))["alert"];
    // Delivers the legitimate job first, so that the next run has only the hand-made one left.
    ASSERT_TRUE(run_jobs_now(k.kit));
    // The job is written straight into the store because enqueue_job refuses this kind, as checked
    // below. The foreign rule does exist, yet the error is the same as for a deleted one.
    jobtest::put_job(k.engine(),
                     {{"kind", "notify.webhook"}, {"title", "t"}, {"status", "queued"}, {"attempts", 0},
                      {"progress", 0.0}, {"payload", {{"config", foreign.id}, {"alert", own_alert}}}},
                     org);
    EXPECT_EQ(run().data["error"], "The alert or its rule no longer exists.");

    // Nobody starts it by hand, administrators included.
    for (const Context& who : {owner, kit_admin_context(k.kit)})
        EXPECT_TRUE(is_error(enqueue_job(who, "notify.webhook", "", {{"config", r.id}, {"alert", own_alert}},
                                         std::nullopt, false),
                             ErrorKind::forbidden, "this job starts only from its own button or command, not by hand"));
}

// A rule watching everything with the webhook channel must not feed on its own deliveries.
TEST(WebhookLoopTest, DeliveriesNeverFeedAlertRules) {
    // Both outcomes are tried, because a delivery job that fails could set off the rule just as
    // one that succeeds.
    for (int answer : {204, 500}) {
        jobtest::JobKit k = jobtest::start_job_kit();
        FakePeer peer = serve_fake_peer(
            [answer](const RecordedRequest&) { return FakeResponse{"text/plain", "", static_cast<std::uint16_t>(answer)}; });
        Context owner = kit_org_context(k.kit, "Loop");
        Document rule = make_rule(owner, {{"name", "every"}, {"event", "*"}, {"channels", Json::array({"webhook"})},
                                          {"webhook_url", peer.base + "/in"}});
        // The one change that should set off the rule; the single alert, job and request counted
        // below all stem from it.
        ASSERT_TRUE(create_doc(owner, "roles", {{"name", "watchers"}, {"perms", Json::array({"jobs:read"})}}));
        // Runs until a round finds nothing to do. The cap of ten ends a rule that feeds itself,
        // which then shows as wrong counts instead of a test that never finishes.
        for (int round = 0; round < 10; ++round) {
            auto ran = run_jobs_now(k.kit);
            ASSERT_TRUE(ran);
            if (*ran == 0) break;
        }
        EXPECT_EQ(webhook_jobs(k.engine()).size(), 1u) << answer;
        EXPECT_EQ(recorded_requests(peer).size(), 1u) << answer;
        EXPECT_EQ(stored(k.engine(), "alert_configs", rule.id).data["fired_count"], 1) << answer;
        EXPECT_EQ(docs_of(k.engine(), "alerts").size(), 1u) << answer;
        EXPECT_EQ(webhook_jobs(k.engine())[0].data["status"], answer == 204 ? "succeeded" : "failed");
    }

    // Here the rule watches job events, which a delivery job could itself match. The single noop
    // job accounts for one delivery under the narrow pattern and two under the wide one; any more
    // would come from the deliveries.
    for (const auto& [pattern, expected] : {std::pair{"job.succeeded", 1u}, std::pair{"job.*", 2u}}) {
        jobtest::JobKit k = jobtest::start_job_kit();
        FakePeer peer = serve_fake_peer([](const RecordedRequest&) { return FakeResponse{"text/plain", "", 204}; });
        Context owner = kit_org_context(k.kit, "Jobs");
        make_rule(owner, {{"name", "jobs"}, {"event", pattern}, {"channels", Json::array({"webhook"})},
                          {"webhook_url", peer.base + "/in"}});
        ASSERT_TRUE(enqueue_job(owner, "test.noop", "", Json::object(), std::nullopt, false));
        for (int round = 0; round < 10; ++round) {
            auto ran = run_jobs_now(k.kit);
            ASSERT_TRUE(ran);
            if (*ran == 0) break;
        }
        // Jobs and requests are both counted, so a delivery that is queued but never sent would
        // show too.
        EXPECT_EQ(webhook_jobs(k.engine()).size(), expected) << pattern;
        EXPECT_EQ(recorded_requests(peer).size(), expected) << pattern;
    }
}

}  // namespace
}  // namespace vuo
