// Rules fired by real events: which rules fire, the pause, who is told and what is queued.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "kernel/clock.h"
#include "kernel/engine/write.h"
#include "kernel/net/outside_url.h"
#include "kernel/net/private_urls.h"
#include "modules/notify/alerts.h"
#include "tests/modules/notify/alert_fixture.h"

namespace vuo {
namespace {

using namespace vuo::alerttest;
using namespace std::chrono_literals;
using jobtest::is_error;
using jobtest::is_ok;

// The two ways a test acts in one organisation: the owner makes rules, and the system sends the
// events that fire them.
struct Org {
    Context owner;
    Context system;  // the system acting for the organisation
};

Org new_org(const jobtest::JobKit& k, const std::string& name) {
    Context owner = kit_org_context(k.kit, name);
    return Org{owner, system_for(owner, owner.actor.org_id, std::nullopt)};
}

// Counts the stored alerts by the rule that made them, with no filter on organisation, so alerts
// that landed in the wrong one are counted too. A rule that never fired has no entry, and reading
// it with [] gives 0.
std::map<std::string, int> alerts_by_rule(Engine& engine) {
    std::map<std::string, int> out;
    for (const auto& a : docs_of(engine, "alerts")) ++out[doc_str(a, "config").value_or("")];
    return out;
}

std::vector<Document> notifications_in(Engine& engine, const std::string& org) {
    return docs_of(engine, "notifications", org);
}

TEST(AlertFireTest, WhichRulesAnEventFires) {
    jobtest::JobKit k = jobtest::start_job_kit();
    Org o = new_org(k, "Watchers");
    // These rules have no channels, so a firing stores an alert and nothing else, which keeps the
    // counts easy to follow.
    auto rule = [&](const char* name, const char* event, Json conditions = Json::array()) {
        return make_rule(o.owner, {{"name", name}, {"event", event}, {"channels", Json::array()},
                                   {"conditions", conditions}})
            .id;
    };
    std::string dot = rule("dot", "job.*");
    // Without the dot this also matches "jobs.created", which "job.*" does not. That is the
    // difference between 3 and 2 below.
    std::string star = rule("star", "job*");
    std::string all = rule("all", "*");
    std::string kind = rule("kind", "job.failed", Json::array({{{"field", "data.kind"}, {"op", "eq"}, {"value", "a"}}}));
    std::string off = rule("off", "*");
    // The rule is made enabled and then switched off, so it would match every event here if the
    // switch were ignored.
    ASSERT_TRUE(is_ok(update_doc(o.owner, "alert_configs", off, {{"enabled", false}})));
    Org other = new_org(k, "Others");
    // This rule also watches everything, but it belongs to another organisation and must stay
    // silent.
    std::string theirs = make_rule(other.owner, {{"name", "theirs"}, {"event", "*"}, {"channels", Json::array()}}).id;

    emit_event(o.system, "job.failed", {{"id", "j1"}, {"kind", "a"}});
    emit_event(o.system, "job.failed", {{"id", "j2"}, {"kind", "b"}});
    // No job has this id, and the event still fires the rules that match its name.
    emit_event(o.system, "jobs.created", {{"id", "no-such-job"}});
    emit_event(o.system, "notifications.updated", {{"id", "n1"}});
    // Events about alerts, alert rules and a single "notification" fire nothing, not even "*". An
    // alert that could set off further alerts would never stop. The plural "notifications.updated"
    // above is not held back.
    for (const char* skipped : {"alerts.created", "alert_configs.updated", "notification.created"})
        emit_event(o.system, skipped, {{"id", "x"}});
    // An event that belongs to no organisation has no rules to fire, although its name and kind
    // would match.
    emit_event(k.system(), "job.failed", {{"id", "j3"}, {"kind", "a"}});  // no organisation

    auto counts = alerts_by_rule(k.engine());
    // The two job.failed events fire dot, star and all; jobs.created fires star and all;
    // notifications.updated fires all. That makes 2, 3 and 4. The kind rule takes the first
    // failure alone, where data.kind is "a".
    EXPECT_EQ(counts[dot], 2);
    EXPECT_EQ(counts[star], 3);
    EXPECT_EQ(counts[all], 4);
    EXPECT_EQ(counts[kind], 1);
    EXPECT_EQ(counts[off], 0);
    EXPECT_EQ(counts[theirs], 0);
    for (const auto& a : docs_of(k.engine(), "alerts")) EXPECT_EQ(a.org, o.owner.actor.org_id);
    EXPECT_EQ(stored(k.engine(), "alert_configs", all).data["fired_count"], 4);
}

TEST(AlertFireTest, ThePauseAfterAFiring) {
    jobtest::JobKit k = jobtest::start_job_kit();
    Org o = new_org(k, "Pausing");
    Document rule = make_rule(o.owner, {{"name", "p"}, {"event", "x.y"}, {"channels", Json::array()},
                                        {"throttle_secs", 60}});
    // Puts the two values into the stored rule, sends one event and returns how many alerts it
    // added. The rule is read afresh on each call because a firing changes it. Overwriting the
    // document allows values such as text for the pause.
    auto fire_with = [&](const Json& throttle, const Json& last_fired) {
        Json data = stored(k.engine(), "alert_configs", rule.id).data;
        data["throttle_secs"] = throttle;
        data["last_fired"] = last_fired;
        overwrite(k.engine(), "alert_configs", rule.id, data);
        std::size_t before = docs_of(k.engine(), "alerts").size();
        emit_event(o.system, "x.y", Json::object());
        return docs_of(k.engine(), "alerts").size() - before;
    };
    // A negative duration gives a time in the future.
    auto ago = [](std::chrono::milliseconds d) { return time_text(wall_now() - d); };
    struct Case {
        const char* name;
        Json throttle;
        Json last_fired;
        std::size_t stored;
    };
    // A last firing in the future counts as within the pause. A pause that is not a positive whole
    // number is taken as none, and a last firing that cannot be read as a time does not hold the
    // rule back. The times are worked out when the table is built, so the 59.9 second case needs
    // its event within the next 100 ms.
    const Case cases[] = {
        {"10 s ago", 60, ago(10s), 0},
        {"61 s ago", 60, ago(61s), 1},
        {"just under the pause", 60, ago(59900ms), 0},
        {"in the future", 60, ago(-30s), 0},
        {"a fraction is no pause", 2.5, ago(0s), 1},
        {"a negative number is no pause", -5, ago(0s), 1},
        {"text is no pause", "60", ago(0s), 1},
        {"last fired is not a time", 60, "yesterday", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(fire_with(c.throttle, c.last_fired), c.stored) << c.name;

    // A firing writes the event's time.
    fire_with(60, ago(120s));
    Document after = stored(k.engine(), "alert_configs", rule.id);
    // Both carry the time of the event, not two separate clock readings that could differ
    // slightly.
    EXPECT_EQ(after.data["last_fired"], docs_of(k.engine(), "alerts").back().data["at"]);
}

TEST(AlertFireTest, RecipientsAreTheOrganisationsPeopleEachOnce) {
    jobtest::JobKit k = jobtest::start_job_kit();
    Org o = new_org(k, "Telling");
    const std::string org = *o.owner.actor.org_id;
    Context second_owner = create_test_user(k.kit.engine, org, {"owner"});
    Context editor = create_test_user(k.kit.engine, org, {"editor"});
    Context viewer = create_test_user(k.kit.engine, org, {"viewer"});
    Org other = new_org(k, "Outside");
    std::string owner_email = *doc_str(stored(k.engine(), "users", *o.owner.actor.user_id), "email");
    // The address in capitals, to show that recipients are matched without regard to case.
    std::string upper;
    for (char c : owner_email) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);

    make_rule(o.owner, {{"name", "named"},
                        {"event", "named.event"},
                        {"recipients", Json::array({"role:owner", upper, *editor.actor.user_id, "nobody@else.test",
                                                    *other.owner.actor.user_id})}});
    emit_event(o.system, "named.event", Json::object());
    // The role gives both owners, and the capital address names the first one again, who is still
    // told once. The editor is found by user id. The unknown address and the user of another
    // organisation are dropped without failing the rest, and the viewer was never named.
    std::map<std::string, int> told;
    for (const auto& n : notifications_in(k.engine(), org)) ++told[doc_str(n, "user").value_or("")];
    EXPECT_EQ(told, (std::map<std::string, int>{
                        {*o.owner.actor.user_id, 1}, {*second_owner.actor.user_id, 1}, {*editor.actor.user_id, 1}}));
    EXPECT_TRUE(notifications_in(k.engine(), *other.owner.actor.org_id).empty());

    // No recipients: the owners.
    make_rule(o.owner, {{"name", "owners"}, {"event", "owners.event"}, {"level", "warning"},
                        {"title_template", "{data.name} happened"}, {"body_template", "At {at}: {data.n}"}});
    emit_event(o.system, "owners.event", {{"name", "Ingest"}, {"n", 2}});
    // Chosen by title, because the three notifications of the first rule are still stored. Two are
    // left, one for each owner.
    std::vector<Document> latest;
    for (const auto& n : notifications_in(k.engine(), org))
        if (doc_str(n, "title") == "Ingest happened") latest.push_back(n);
    ASSERT_EQ(latest.size(), 2u);
    Document alert = docs_of(k.engine(), "alerts").back();
    EXPECT_EQ(latest[0].data["level"], "warning");
    // {at} becomes the alert's own time, and the number 2 from the event's data is written as
    // plain text.
    EXPECT_EQ(latest[0].data["body"], "At " + alert.data["at"].get<std::string>() + ": 2");
    EXPECT_EQ(latest[0].data["link"], "#/alerts");
    (void)viewer;
}

TEST(AlertFireTest, AWebhookOnlyRuleTellsNobodyAndQueuesOneJob) {
    jobtest::JobKit k = jobtest::start_job_kit();
    // Must come before the rule is made, since saving a rule with a private webhook address is
    // otherwise refused.
    set_private_urls_override(true);
    Org o = new_org(k, "Hooked");
    const std::string org = *o.owner.actor.org_id;
    // The channel is listed twice on purpose; a repeated channel must still queue a single job.
    Document rule = make_rule(o.owner, {{"name", "w"},
                                        {"event", "w.*"},
                                        {"channels", Json::array({"webhook", "webhook"})},
                                        {"title_template", "Saw {event}"},
                                        {"webhook_url", "http://127.0.0.1:9/in"}});
    // Compared with the count from before the event, so notices that were there already do not
    // matter.
    std::size_t notices = notifications_in(k.engine(), org).size();
    emit_event(o.system, "w.one", {{"n", 1}});
    EXPECT_EQ(notifications_in(k.engine(), org).size(), notices);
    auto alerts = docs_of(k.engine(), "alerts");
    ASSERT_EQ(alerts.size(), 1u);
    auto jobs = webhook_jobs(k.engine());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].org, org);
    // The system queued the job, so no user is recorded as its maker.
    EXPECT_EQ(jobs[0].created_by, std::nullopt);
    EXPECT_EQ(jobs[0].data["title"], "Send alert: Saw w.one");
    EXPECT_EQ(jobs[0].data["status"], "queued");
    // The payload holds two ids and nothing more. The webhook address stays in the rule and is not
    // copied into the job.
    EXPECT_EQ(jobs[0].data["payload"], (Json{{"alert", alerts[0].id}, {"config", rule.id}}));
}

TEST(AlertFireTest, AFiringWhoseCounterCannotBeWrittenDeliversNothing) {
    jobtest::JobKit k = jobtest::start_job_kit();
    Org o = new_org(k, "Unresolved");
    // A switch shared with the resolver below: names resolve while the rule is saved, then stop
    // resolving just before it fires.
    auto up = std::make_shared<bool>(true);
    // The earlier resolver is kept so that it can be put back for later tests.
    NameResolver before = set_name_resolver([up](const std::string&, std::uint16_t) -> std::optional<std::vector<IpAddress>> {
        if (!*up) return std::nullopt;
        return std::vector<IpAddress>{*parse_ip("93.184.216.34")};
    });
    Document rule = make_rule(o.owner, {{"name", "w"},
                                        {"event", "gone.*"},
                                        {"channels", Json::array({"in_app", "webhook"})},
                                        {"webhook_url", "https://hooks.example.test/in"}});
    *up = false;
    // The rules are fired directly and not through emit_event, so that the error comes back to the
    // test.
    Event event{"gone.now", o.owner.actor.org_id, now_text(), Json::object()};
    auto fired = fire_alert_rules(o.system, event);
    // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and would
    // skip it.
    set_name_resolver(before);
    ASSERT_FALSE(fired);
    EXPECT_EQ(fired.error().kind, ErrorKind::unavailable) << fired.error().message;
    auto alerts = docs_of(k.engine(), "alerts");
    // This pins down the order of a firing: the alert is stored first, the rule's counter is
    // written next, and delivery comes last. When the counter cannot be written, the alert stays
    // as a record, but the notification and the webhook job are never made.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].data["status"], "new");
    EXPECT_EQ(stored(k.engine(), "alert_configs", rule.id).data["fired_count"], 0);
    EXPECT_TRUE(notifications_in(k.engine(), *o.owner.actor.org_id).empty());
    EXPECT_TRUE(webhook_jobs(k.engine()).empty());
}

TEST(AlertFireTest, TheEmailChannelMailsEachRecipientOnce) {
    jobtest::JobKit k = jobtest::start_job_kit();
    Org o = new_org(k, "Mailing");
    const std::string org = *o.owner.actor.org_id;
    Context editor = create_test_user(k.kit.engine, org, {"editor"});
    std::string owner_email = *doc_str(stored(k.engine(), "users", *o.owner.actor.user_id), "email");
    std::string editor_email = *doc_str(stored(k.engine(), "users", *editor.actor.user_id), "email");
    // Channels are given here as text with a comma and not as a list, and email is named twice.
    // The owner is also named twice, by role and by address. Neither repeat may lead to a second
    // mail.
    make_rule(o.owner, {{"name", "m"},
                        {"event", "mail.*"},
                        {"channels", "email,email"},
                        {"recipients", Json::array({"role:owner", "role:editor", owner_email})},
                        {"title_template", "Mail for {data.who}"},
                        {"body_template", "It is {data.n}."}});
    emit_event(o.system, "mail.now", {{"who", "you"}, {"n", 3}});
    auto mail = docs_of(k.engine(), "outbox", org);
    ASSERT_EQ(mail.size(), 2u);
    // The mails follow the order of the recipients in the rule, owner first and then editor.
    EXPECT_EQ(mail[0].data["to"], owner_email);
    EXPECT_EQ(mail[1].data["to"], editor_email);
    for (const auto& m : mail) {
        EXPECT_EQ(m.data["subject"], "Mail for you");
        EXPECT_EQ(m.data["body"], "It is 3.");
        // The mail must not carry this mark, as one of its recipients is an editor.
        EXPECT_FALSE(m.data.contains("admin_only"));
    }
    // Mail only: nobody is told in the application.
    EXPECT_TRUE(notifications_in(k.engine(), org).empty());
}

}  // namespace
}  // namespace vuo
