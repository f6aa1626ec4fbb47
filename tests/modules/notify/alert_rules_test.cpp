// Alert rules through the engine: the rule check on change, test firings, the alert actions and the
// notify commands.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/write.h"
#include "kernel/net/outside_url.h"
#include "kernel/ops/ops.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "modules/notify/alerts.h"
#include "modules/notify/notify_user.h"
#include "tests/modules/notify/alert_fixture.h"

namespace vuo {
namespace {

using namespace vuo::alerttest;
using jobtest::is_error;
using jobtest::is_ok;

// A name that resolves to a public address while `up` holds, and to nothing afterwards.
struct SwitchedResolver {
    std::shared_ptr<bool> up = std::make_shared<bool>(true);
    NameResolver before;
    SwitchedResolver() {
        auto flag = up;
        before = set_name_resolver([flag](const std::string& host, std::uint16_t) -> std::optional<std::vector<IpAddress>> {
            if (host != "hooks.example.test" || !*flag) return std::nullopt;
            return std::vector<IpAddress>{*parse_ip("93.184.216.34")};
        });
    }
    ~SwitchedResolver() { set_name_resolver(before); }
};

TEST(AlertRuleTest, TestEventsFollowTheRulesPattern) {
    struct Case {
        Json event;
        const char* name;
    };
    const Case cases[] = {{"job.*", "job.test"}, {"*", "test"}, {"job.failed", "job.failed"},
                          {"", ""},          {nullptr, "test"}, {7, "test"}};
    for (const auto& c : cases) {
        Document rule;
        rule.id = "r";
        if (!c.event.is_null()) rule.data["event"] = c.event;
        Event e = make_test_event(rule, "org-9");
        EXPECT_EQ(e.name, c.name) << c.event.dump();
        EXPECT_EQ(e.org, std::optional<std::string>("org-9"));
        EXPECT_EQ(e.data, (Json{{"message", "This is a test alert."}, {"test", true}}));
        EXPECT_EQ(e.at.size(), 24u) << e.at;
    }
}

TEST(AlertRuleTest, EveryChangeChecksTheWholeMergedRule) {
    jobtest::JobKit k = jobtest::start_job_kit();
    Context admin = kit_admin_context(k.kit);
    SwitchedResolver resolver;
    Document rule = make_rule(admin, {{"name", "hook"},
                                      {"event", "job.*"},
                                      {"channels", "webhook, in_app"},
                                      {"webhook_url", "https://hooks.example.test/in"},
                                      {"webhook_secret", "k-123"}});
    EXPECT_EQ(rule.data["channels"], Json::array({"webhook", "in_app"}));
    EXPECT_EQ(rule.data["webhook_secret"], "k-123");
    EXPECT_EQ(doc_json(admin, "alert_configs", rule)["webhook_secret"], "********");

    // The masked secret sent back keeps the stored one.
    ASSERT_TRUE(is_ok(update_doc(admin, "alert_configs", rule.id, {{"webhook_secret", "********"}, {"name", "hook2"}})));
    EXPECT_EQ(stored(k.engine(), "alert_configs", rule.id).data["webhook_secret"], "k-123");

    // A null member replaces the stored one before the check: no conditions is fine, no address is not.
    ASSERT_TRUE(is_ok(update_doc(admin, "alert_configs", rule.id, {{"conditions", nullptr}})));
    EXPECT_FALSE(stored(k.engine(), "alert_configs", rule.id).data.contains("conditions"));
    EXPECT_TRUE(is_error(update_doc(admin, "alert_configs", rule.id, {{"webhook_url", nullptr}}), ErrorKind::invalid,
                         "Add a webhook address to use the webhook channel."));
    EXPECT_TRUE(is_error(update_doc(admin, "alert_configs", rule.id,
                                    {{"conditions", Json::array({{{"field", "data.x"}, {"op", "like"}}})}}),
                         ErrorKind::invalid,
                         "\"like\" is not a condition type. Choose from eq, ne, gt, gte, lt, lte, contains, exists."));

    // Once the host stops resolving, even a name change is refused; dropping the webhook channel is not.
    *resolver.up = false;
    auto renamed = update_doc(admin, "alert_configs", rule.id, {{"name", "other"}});
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().kind, ErrorKind::unavailable) << renamed.error().message;
    EXPECT_TRUE(is_ok(update_doc(admin, "alert_configs", rule.id, {{"channels", Json::array({"in_app"})}})));

    // The check itself, on forms validation never lets through.
    EXPECT_TRUE(is_ok(check_alert_rule({{"channels", " in_app , ,email"}})));
    EXPECT_TRUE(is_error(check_alert_rule({{"channels", "in_app,sms"}}), ErrorKind::invalid,
                         "\"sms\" is not a delivery channel. Choose from in_app, email and webhook."));
    EXPECT_TRUE(is_ok(check_alert_rule({{"channels", Json::array({5, "in_app"})}})));
    EXPECT_TRUE(is_error(check_alert_rule({{"channels", "webhook"}, {"webhook_url", ""}}), ErrorKind::invalid,
                         "Add a webhook address to use the webhook channel."));
    EXPECT_TRUE(is_error(check_alert_rule({{"conditions", Json::array({"data.x"})}}), ErrorKind::invalid,
                         "Each condition needs a field that starts with \"data.\", for example data.kind."));
    EXPECT_TRUE(is_error(check_alert_rule({{"conditions", Json::array({{{"field", "data.x"}, {"op", "eq"}},
                                                                       {{"field", "Data.x"}, {"op", "eq"}}})}}),
                         ErrorKind::invalid,
                         "Each condition needs a field that starts with \"data.\", for example data.kind."));
}

TEST(AlertRuleTest, TestFiringStoresAndDeliversTheAlert) {
    jobtest::JobKit k = jobtest::start_job_kit();
    Context admin = kit_admin_context(k.kit);
    Document rule = make_rule(admin, {{"name", "r"}, {"event", "job.*"}, {"enabled", false},
                                      {"conditions", Json::array({{{"field", "data.never"}, {"op", "exists"}}})}});
    EXPECT_EQ(rule.data["enabled"], false);
    EXPECT_EQ(rule.data["conditions"].size(), 1u);

    auto answer = execute_command(admin, "notify.test", {{"config", rule.id}});
    ASSERT_TRUE(is_ok(answer));
    ASSERT_EQ(answer->size(), 1u);
    Document alert = stored(k.engine(), "alerts", (*answer)["alert"]);
    EXPECT_EQ(alert.org, k.kit.org);
    const Json& a = alert.data;
    EXPECT_EQ(a["config"], rule.id);
    EXPECT_EQ(a["event"], "job.test");
    EXPECT_EQ(a["title"], "job.test");
    EXPECT_EQ(a["level"], "info");
    EXPECT_EQ(a["body"], "");
    EXPECT_EQ(a["data"], (Json{{"message", "This is a test alert."}, {"test", true}}));
    EXPECT_EQ(a["status"], "new");
    Document after = stored(k.engine(), "alert_configs", rule.id);
    EXPECT_EQ(after.data["fired_count"], 1);
    EXPECT_EQ(after.data["last_fired"], a["at"]);

    std::vector<Document> told;
    for (auto& n : docs_of(k.engine(), "notifications"))
        if (doc_str(n, "title") == "job.test") told.push_back(n);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].data, (Json{{"user", *admin.actor.user_id},
                                  {"level", "info"},
                                  {"title", "job.test"},
                                  {"body", ""},
                                  {"link", "#/alerts"},
                                  {"read", false}}));

    // The pause never holds a test firing back; the counter goes on.
    ASSERT_TRUE(is_ok(update_doc(admin, "alert_configs", rule.id, {{"throttle_secs", 3600}, {"event", "*"}})));
    auto again = execute_command(admin, "notify.test", {{"config", rule.id}});
    ASSERT_TRUE(is_ok(again));
    EXPECT_EQ(stored(k.engine(), "alerts", (*again)["alert"]).data["event"], "test");
    EXPECT_EQ(stored(k.engine(), "alert_configs", rule.id).data["fired_count"], 2);

    EXPECT_TRUE(is_error(execute_command(admin, "notify.test", {{"config", "nope"}}), ErrorKind::not_found,
                         "alert rule not found"));
    // A rule of the kit's organisation is visible to the system, which acts for none.
    EXPECT_TRUE(is_error(execute_command(k.system(), "notify.test", {{"config", rule.id}}), ErrorKind::invalid,
                         "this needs an organization"));
    Context stranger = kit_org_context(k.kit, "Elsewhere");
    EXPECT_TRUE(is_error(execute_command(stranger, "notify.test", {{"config", rule.id}}), ErrorKind::not_found,
                         "alert rule not found"));
}

TEST(AlertRuleTest, ActionsAndAcknowledgingEverything) {
    jobtest::JobKit k = jobtest::start_job_kit();
    Context admin = kit_admin_context(k.kit);
    Document rule = make_rule(admin, {{"name", "r"}, {"event", "quiet.*"}, {"channels", Json::array()}});
    std::string first = (*execute_command(admin, "notify.test", {{"config", rule.id}}))["alert"];

    auto resolved = run_action(admin, "alerts", first, "resolve", Json::object());
    ASSERT_TRUE(is_ok(resolved));
    EXPECT_EQ(*resolved, (Json{{"status", "resolved"}}));
    auto acknowledged = run_action(admin, "alerts", first, "acknowledge", Json::object());
    ASSERT_TRUE(is_ok(acknowledged));
    EXPECT_EQ(*acknowledged, (Json{{"status", "acknowledged"}}));
    Document alert = stored(k.engine(), "alerts", first);
    EXPECT_EQ(alert.data["status"], "acknowledged");
    EXPECT_EQ(alert.data["handled_by"], *admin.actor.user_id);
    // The system leaves the person who handled it in place.
    ASSERT_TRUE(is_ok(set_alert_status(k.system_in_org(), alert, "new")));
    EXPECT_EQ(stored(k.engine(), "alerts", first).data["handled_by"], *admin.actor.user_id);
    // People cannot write the alert's fields themselves.
    EXPECT_FALSE(update_doc(admin, "alerts", first, {{"status", "resolved"}}));
    Context viewer = kit_user_context(k.kit, {"viewer"});
    EXPECT_TRUE(is_error(run_action(viewer, "alerts", first, "resolve", Json::object()), ErrorKind::forbidden,
                         "you are not allowed to do this (alerts:write)"));

    for (int i = 0; i < 119; ++i)
        ASSERT_TRUE(insert_doc_row(k.engine(), "alerts", k.kit.org,
                                   {{"config", rule.id}, {"event", "x"}, {"level", "info"}, {"title", "t"},
                                    {"status", "new"}, {"at", "2026-01-01T00:00:00.000Z"}},
                                   std::nullopt));
    Context elsewhere = kit_org_context(k.kit, "Other place");
    auto foreign = insert_doc_row(k.engine(), "alerts", elsewhere.actor.org_id, {{"status", "new"}}, std::nullopt);
    ASSERT_TRUE(foreign);
    auto all = execute_command(admin, "notify.acknowledge_all", Json::object());
    ASSERT_TRUE(is_ok(all));
    EXPECT_EQ(*all, (Json{{"acknowledged", 120}}));
    auto none = execute_command(admin, "notify.acknowledge_all", Json::object());
    ASSERT_TRUE(is_ok(none));
    EXPECT_EQ(*none, (Json{{"acknowledged", 0}}));
    std::size_t still_new = 0;
    for (const auto& a : docs_of(k.engine(), "alerts"))
        if (doc_str(a, "status") == "new") ++still_new;
    EXPECT_EQ(still_new, 1u);  // the other organisation's
}

TEST(AlertRuleTest, UnreadGathersTheCallersNotificationsAndNewAlerts) {
    jobtest::JobKit k = jobtest::start_job_kit();
    Context owner = kit_org_context(k.kit, "Readers");
    const std::string org = *owner.actor.org_id;
    Context reader = create_test_user(k.kit.engine, org, {"editor"});
    Context colleague = create_test_user(k.kit.engine, org, {"editor"});
    for (int i = 0; i < 120; ++i) notify_user(owner, *reader.actor.user_id, "info", "n" + std::to_string(i), "", std::nullopt);
    notify_user(owner, *colleague.actor.user_id, "info", "theirs", "", std::nullopt);
    ASSERT_TRUE(insert_doc_row(k.engine(), "alerts", org, {{"status", "new"}, {"title", "a"}}, std::nullopt));
    ASSERT_TRUE(insert_doc_row(k.engine(), "alerts", org, {{"status", "resolved"}, {"title", "b"}}, std::nullopt));

    auto unread = execute_command(reader, "notify.unread", Json::object());
    ASSERT_TRUE(is_ok(unread));
    const Json& n = (*unread)["notifications"];
    EXPECT_EQ(n["items"].size(), 50u);
    EXPECT_EQ(n["total"], 120);
    EXPECT_EQ(n["limit"], 50);
    EXPECT_EQ(n["offset"], 0);
    for (const auto& item : n["items"]) EXPECT_EQ(item["user"], *reader.actor.user_id);
    EXPECT_EQ((*unread)["alerts"]["total"], 1);
    EXPECT_EQ((*unread)["alerts"]["items"][0]["title"], "a");

    auto theirs = execute_command(colleague, "notify.unread", Json::object());
    ASSERT_TRUE(is_ok(theirs));
    EXPECT_EQ((*theirs)["notifications"]["total"], 1);
    // The owner holds the kind's admin permission, so sees everyone's.
    auto all = execute_command(owner, "notify.unread", Json::object());
    ASSERT_TRUE(is_ok(all));
    EXPECT_EQ((*all)["notifications"]["total"], 121);
}

TEST(AlertRuleTest, TheRuleQueryUsesTheKindAndOrganisationIndex) {
    jobtest::JobKit k = jobtest::start_job_kit();
    auto plan = db_query_rows(*k.engine().db, std::string("EXPLAIN QUERY PLAN ") + kEnabledRulesStatement, {k.kit.org});
    ASSERT_TRUE(plan);
    std::string text;
    for (const auto& row : *plan)
        for (const auto& v : row)
            if (const auto* s = std::get_if<std::string>(&v)) text += *s + "\n";
    EXPECT_NE(text.find("USING INDEX idx_docs_kind_org (kind=? AND org=?)"), std::string::npos) << text;
}

}  // namespace
}  // namespace vuo
