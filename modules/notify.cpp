/*
 * Registers alert rules, the alerts they raise and the ways these are handled or delivered. A rule
 * passes check_alert_rule before it is created or changed. Events then reach fire_alert_rules,
 * which stores an alert for each rule that matches and sends it out over the rule's channels, the
 * webhook one through the job kind set up here. People move an alert on with its two actions or
 * with the acknowledge_all command, and these paths all end in set_alert_status. Names of fields,
 * jobs and resources are plain strings shared with the notify sources, so a rename must be made on
 * both sides.
 */
#include "modules/notify/alerts.h"
#include "modules/notify/mail.h"
#include "modules/notify/notify_user.h"
#include "modules/notify/webhook.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

Resource alert_configs_resource() {
    Resource r = resource_group(new_resource("alert_configs", "alert rule", "Alert rules"), "system");
    r = resource_help(std::move(r),
                      "Tell people when something happens: pick an event, add conditions, and choose how to reach them.");
    // evaluate_alert_rule and held_by_pause look these fields up by name and fall back quietly
    // when one is absent, so a renamed field would not fail but act as if it were unset. The
    // defaults for level and title_template repeat the fallbacks used there, and the two should
    // stay equal.
    r = resource_fields(std::move(r), {
        field_help(searched(listed(required(text_field("name")))), "A short name for this rule."),
        field_help(with_default(listed(bool_field("enabled")), true), "Turn the rule off without deleting it."),
        field_help(listed(required(text_field("event"))),
                   "The event to watch, such as job.failed. End with * to match a group (acquisition.*), or use * for "
                   "everything."),
        field_help(with_default(json_field("conditions"), Json::array()),
                   "All of these must be true. Example: [{\"field\": \"data.kind\", \"op\": \"eq\", \"value\": \"x\"}]. "
                   "Operators: eq, ne, gt, gte, lt, lte, contains, exists."),
        field_help(with_default(listed(enum_field("level", {"info", "success", "warning", "error"})), "info"),
                   "How serious the alert is."),
        field_help(with_default(text_field("title_template"), "{event}"),
                   "The alert title. {event}, {at} and {data.name} are replaced with real values."),
        field_help(long_field("body_template"), "The alert text. It can use the same {data.name} values as the title."),
        field_help(with_default(listed(tags_field("channels")), Json::array({"in_app"})),
                   "How to deliver: in_app, email, webhook."),
        field_help(tags_field("recipients"),
                   "Who to tell: a user id, an email address, or role:<name>. Leave empty to tell the owners."),
        field_help(url_field("webhook_url"),
                   "Where to send the alert when the webhook channel is on. It must be a public address."),
        field_help(secret_field("webhook_secret"), "Used to sign webhook messages so the receiver can trust them."),
        field_help(with_default(int_field("throttle_secs"), 0),
                   "Stay quiet for this many seconds after the rule fires. 0 means no pause."),
        field_help(read_only(time_field("last_fired")), "When the rule last fired."),
        field_help(read_only(with_default(listed(int_field("fired_count")), 0)), "How many times the rule has fired."),
    });
    // A new document already holds the whole rule, so it can be checked as it stands.
    r = on_before_create(std::move(r), [](const Context&, NewDoc& doc) { return check_alert_rule(doc.data); });
    // The whole rule is checked again on every change, the firing's own counter update included.
    return on_before_update(std::move(r), [](const Context&, const Document& before, Json& change) {
        // The change carries only the members being written, while some checks span several
        // fields, so it is laid over the stored rule first. A change of {"channels": ["webhook"]}
        // passes when the stored rule already has a webhook_url, though the change itself names
        // none. The merge is one level deep: a new conditions list replaces the old one whole.
        Json merged = before.data.is_object() ? before.data : Json::object();
        for (const auto& item : change.items()) merged[item.key()] = item.value();
        return check_alert_rule(merged);
    });
}

// Shared by both alert actions. The answer repeats the status that was asked for, and is given
// only once the update has succeeded.
Result<Json> set_status_action(const Context& ctx, const Document& alert, const std::string& status) {
    if (auto r = set_alert_status(ctx, alert, status); !r) return r.error();
    return Json{{"status", status}};
}

Resource alerts_resource() {
    Resource r = resource_group(new_resource("alerts", "alert", "Alerts"), "system");
    r = resource_help(std::move(r), "What your alert rules found. Acknowledge an alert to say you have seen it, and "
                                    "resolve it when it is dealt with.");
    r = resource_title_field(std::move(r), "title");
    r = resource_sort(std::move(r), "at", true);
    // Alerts come from evaluate_alert_rule, which fills them from a rule and an event. With
    // creating and deleting switched off and the fields read-only, a person changes an alert
    // through the actions below.
    r.can_create = false;
    r.can_delete = false;
    r = resource_fields(std::move(r), {
        read_only(ref_field("config", "alert_configs")),
        read_only(listed(text_field("event"))),
        read_only(listed(enum_field("level", {"info", "success", "warning", "error"}))),
        read_only(searched(listed(text_field("title")))),
        read_only(long_field("body")),
        read_only(json_field("data")),
        read_only(with_default(listed(enum_field("status", {"new", "acknowledged", "resolved"})), "new")),
        read_only(ref_field("handled_by", "users")),
        read_only(listed(time_field("at"))),
    });
    // The status texts passed here must be among the values of the status field above, because
    // set_alert_status writes them as given.
    return resource_actions(std::move(r), {
        action_permission(new_action("acknowledge", "Acknowledge",
                                     [](const Context& ctx, const Document& alert, const Json&) {
                                         return set_status_action(ctx, alert, "acknowledged");
                                     }),
                          "alerts:write"),
        action_permission(new_action("resolve", "Resolve",
                                     [](const Context& ctx, const Document& alert, const Json&) {
                                         return set_status_action(ctx, alert, "resolved");
                                     }),
                          "alerts:write"),
    });
}

// The kind's name is repeated in evaluate_alert_rule, which queues the job, and in
// is_webhook_delivery_event, which keeps the job's own events from firing rules. If the names
// drift apart, a rule that matches every event could fire again on its own delivery.
JobKind webhook_job_kind() {
    JobKind kind = job_kind_permission(new_job_kind("notify.webhook", "Send an alert to a webhook", run_webhook_job),
                                       "notify:write");
    // These are the two ids that evaluate_alert_rule puts in the job, so the job refers to the
    // stored rule and alert and carries no copy of the text.
    kind.args = {required(text_field("config")), required(text_field("alert"))};
    // Only a firing rule queues it, as the system.
    kind.internal = true;
    return kind;
}

}  // namespace

void register_notify(Registry& reg) {
    add_resource(reg, alert_configs_resource());
    add_resource(reg, alerts_resource());
    on_event(reg, "", fire_alert_rules);
    set_notifier(reg, notify_user);
    on_folder_taken(reg, "notify.stale_mail", resend_stale_mail);
    add_job_kind(reg, webhook_job_kind());
    // The test stores a real alert and updates the rule's last_fired and fired_count like any
    // other firing. It only skips the pattern, the conditions and the pause.
    add_command(reg, command_permission(
                         command_args(command_help(new_command("notify.test", "Send a test alert", test_alert_rule),
                                                   "Raises a test alert for one rule and delivers it the normal way."),
                                      {required(text_field("config"))}),
                         "notify:write"));
    add_command(reg, command_permission(
                         command_help(new_command("notify.unread", "Unread notifications and new alerts", list_unread),
                                      "Everything waiting for your attention."),
                         "notify:read"));
    add_command(reg, command_permission(command_help(new_command("notify.acknowledge_all", "Acknowledge all new alerts",
                                                                 acknowledge_all_alerts),
                                                     "Marks every new alert in your organization as seen."),
                                        "notify:write"));
}

}  // namespace vuo
