/*
 * Turns an event into stored alerts and their deliveries. fire_alert_rules drops events that come
 * from alerting itself, loads the organisation's enabled rules and tests each one's pattern and
 * conditions. A match goes to evaluate_alert_rule, which checks the pause, stores the alert,
 * records the firing on the rule and then delivers over in-app notices, mail and a webhook job.
 * The order matters: the webhook job needs the id of the stored alert, and the pause depends on
 * the last_fired value written by the firing before.
 */
#include <cstdio>
#include <vector>

#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/queue.h"
#include "kernel/text.h"
#include "modules/notify/alert_match.h"
#include "modules/notify/alerts.h"
#include "modules/notify/mail.h"
#include "modules/notify/notify_user.h"

namespace vuo {

// A rule that has no enabled member counts as enabled, in line with the field's default. SQLite
// extracts JSON false as 0, so only a rule that was switched off is left out.
const char* const kEnabledRulesStatement =
    "SELECT id FROM docs WHERE kind = 'alert_configs' AND org = ?1 AND "
    "COALESCE(json_extract(data, '$.enabled'), 1) != 0";

namespace {

const char* const kOrgUsersStatement = "SELECT id FROM docs WHERE kind = 'users' AND org = ?1";
const char* const kJobKindStatement = "SELECT json_extract(data, '$.kind') FROM docs WHERE id = ?1 AND kind = 'jobs'";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The fallback covers a missing member and one that is not text. A text that is present but empty
// is returned as it is.
std::string text_member(const Json& data, const char* name, std::string fallback) {
    auto it = data.find(name);
    if (it != data.end() && it->is_string()) return it->get<std::string>();
    return fallback;
}

// Runs a statement whose only parameter is the organisation and collects its first column. Values
// that are not text are passed over, so the list can be shorter than the row count.
Result<std::vector<std::string>> id_column(Engine& engine, const char* sql, const std::string& org) {
    auto rows = db_query_rows(*engine.db, sql, {org});
    if (!rows) return rows.error();
    std::vector<std::string> ids;
    ids.reserve(rows->size());
    for (const auto& row : *rows)
        if (!row.empty())
            if (const auto* id = std::get_if<std::string>(&row[0])) ids.push_back(*id);
    return ids;
}

// The rule's pause holds when it is a whole number of seconds above 0 and fewer whole seconds than that
// have passed since `last_fired` (a time in the future holds too).
bool held_by_pause(const Document& rule) {
    // No pause, or a last_fired that is missing or unreadable, means the rule is free to fire.
    auto pause = doc_int(rule, "throttle_secs");
    if (!pause || *pause <= 0) return false;
    auto last = doc_str(rule, "last_fired");
    if (!last) return false;
    auto last_ms = instant_millis(*last);
    if (!last_ms) return false;
    // With a pause of 60, 59999 ms give 59 whole seconds and the rule is held, while 60000 ms give
    // 60 and it may fire.
    std::int64_t elapsed = wall_millis() - *last_ms;
    return elapsed < 0 || elapsed / 1000 < *pause;
}

std::vector<std::string> text_list(const Json& data, const char* name) {
    std::vector<std::string> out;
    auto it = data.find(name);
    if (it == data.end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// An entry takes one of three forms, tested in this order: a role, an email address, a user id.
// The role prefix comes first, so "role:a@b" is read as a role. Roles and ids must match exactly,
// while addresses ignore ASCII case.
bool names_user(const std::string& entry, const Document& user) {
    if (starts_with(entry, "role:")) {
        const std::string role = entry.substr(5);
        auto roles = user.data.find("roles");
        if (roles == user.data.end() || !roles->is_array()) return false;
        for (const auto& r : *roles)
            if (r.is_string() && r.get_ref<const std::string&>() == role) return true;
        return false;
    }
    if (entry.find('@') != std::string::npos) {
        auto email = doc_str(user, "email");
        return email && ascii_lower(*email) == ascii_lower(entry);
    }
    return user.id == entry;
}

// The organisation's users that the rule's recipients name, each once, in the order first found.
Result<std::vector<Document>> alert_recipients(Engine& engine, const Document& rule, const std::string& org) {
    auto ids = id_column(engine, kOrgUsersStatement, org);
    if (!ids) return ids.error();
    std::vector<Document> users;
    for (const auto& id : *ids) {
        auto user = load_doc(engine, "users", id);
        if (!user) return user.error();
        // A user who is gone by the time of loading is left out without an error.
        if (*user) users.push_back(std::move(**user));
    }
    std::vector<std::string> entries = text_list(rule.data, "recipients");
    // The owners stand in only for a list without text entries. Entries that match nobody give an
    // empty result, not the owners.
    if (entries.empty()) entries = {"role:owner"};
    std::vector<Document> chosen;
    // One flag per user keeps someone named twice, say by role and by address, from being told
    // twice. The order follows the rule's entries first and the user query second.
    std::vector<bool> taken(users.size(), false);
    for (const auto& entry : entries) {
        for (std::size_t i = 0; i < users.size(); ++i) {
            if (taken[i] || !names_user(entry, users[i])) continue;
            taken[i] = true;
            chosen.push_back(users[i]);
        }
    }
    return chosen;
}

}  // namespace

// Tells whether an event is about a webhook delivery job. Names starting with "job." are judged by
// the kind in their data. Names starting with "jobs." are judged by the id in their data, so the
// kind has to be read from the stored job. A job that is no longer stored counts as not being a
// delivery.
Result<bool> is_webhook_delivery_event(Engine& engine, const Event& event) {
    if (!event.data.is_object()) return false;
    if (starts_with(event.name, "job.")) return text_member(event.data, "kind", "") == "notify.webhook";
    if (!starts_with(event.name, "jobs.")) return false;
    auto id = event.data.find("id");
    if (id == event.data.end() || !id->is_string()) return false;
    auto rows = db_query_rows(*engine.db, kJobKindStatement, {id->get<std::string>()});
    if (!rows) return rows.error();
    if (rows->empty() || rows->front().empty()) return false;
    const auto* kind = std::get_if<std::string>(&rows->front()[0]);
    return kind && *kind == "notify.webhook";
}

Result<void> fire_alert_rules(const Context& ctx, const Event& event) {
    // Rules belong to an organisation, so an event without one has none to fire.
    if (!event.org) return {};
    // Firing a rule writes an alert, updates the rule and may notify users. Events named after
    // those records are dropped, because a rule with the pattern "*" could otherwise set itself
    // off without end.
    for (const char* own : {"alerts.", "notification.", "alert_configs."})
        if (starts_with(event.name, own)) return {};
    Engine& engine = *ctx.engine;
    auto ids = id_column(engine, kEnabledRulesStatement, *event.org);
    if (!ids) return ids.error();
    if (ids->empty()) return {};
    // Asked only once an enabled rule is known to exist, since the answer may cost another query.
    auto delivery = is_webhook_delivery_event(engine, event);
    if (!delivery) return delivery.error();
    if (*delivery) return {};

    // evaluate_alert_rule refuses to work without an organisation, so the event's own one is
    // handed on here.
    Context fire = system_for(ctx, event.org, std::nullopt);
    std::vector<Document> rules;
    rules.reserve(ids->size());
    for (const auto& id : *ids) {
        // All rules are loaded before the first one fires, so each is judged as it stood when the
        // event came in. A rule deleted since the query is skipped.
        auto rule = load_doc(engine, "alert_configs", id);
        if (!rule) return rule.error();
        if (*rule) rules.push_back(std::move(**rule));
    }
    if (rules.empty()) return {};

    // Stands in for a missing event field. As it is not text, event_pattern_matches accepts it
    // only for an empty event name.
    static const Json no_pattern = nullptr;
    const Json ev = event_json(event);
    for (const auto& rule : rules) {
        auto pattern = rule.data.find("event");
        if (!event_pattern_matches(pattern == rule.data.end() ? no_pattern : *pattern, event.name)) continue;
        auto conditions = rule.data.find("conditions");
        if (conditions != rule.data.end() && !conditions_hold(*conditions, ev)) continue;
        auto fired = evaluate_alert_rule(fire, rule, event, false);
        // A rule held by its pause is not an error and the loop goes on. A real error ends the
        // loop, and the rules after it are not tried for this event.
        if (!fired) return fired.error();
    }
    return {};
}

// Returns the stored alert, or an empty optional when the pause holds the rule back. The pattern
// and conditions are the caller's concern, which lets test_alert_rule fire any rule directly.
Result<std::optional<Document>> evaluate_alert_rule(const Context& ctx, const Document& rule, const Event& event,
                                                    bool ignore_pause) {
    if (!ignore_pause && held_by_pause(rule)) return std::optional<Document>{};
    // Before anything is stored: an alert always belongs to an organisation.
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    const std::string org = *ctx.actor.org_id;
    Engine& engine = *ctx.engine;

    const Json ev = event_json(event);
    std::string title =
        render_alert_template(text_member(rule.data, "title_template", "{event}"), ev, kAlertTitleChars);
    std::string body = render_alert_template(text_member(rule.data, "body_template", ""), ev, kAlertBodyChars);
    std::string level = text_member(rule.data, "level", "info");

    Json data = Json::object();
    data["config"] = rule.id;
    data["event"] = event.name;
    data["level"] = level;
    data["title"] = title;
    data["body"] = body;
    data["data"] = event.data;
    data["status"] = "new";
    // The alert and the rule's last_fired both take the event's time, so the pause is counted from
    // the event and not from the moment of this write.
    data["at"] = event.at;
    auto alert = create_doc(ctx, "alerts", std::move(data));
    if (!alert) return alert.error();

    // The count continues from the copy of the rule passed in. A rule that has no count yet is
    // treated as 0 and gets 1.
    std::int64_t count = doc_int(rule, "fired_count").value_or(0);
    auto recorded = update_doc(ctx, "alert_configs", rule.id, Json{{"last_fired", event.at}, {"fired_count", count + 1}});
    if (!recorded) return recorded.error();

    // From here on the texts are those of the stored alert, so that deliveries say the same as the
    // record even if storing changed them.
    title = doc_str(*alert, "title").value_or("");
    body = doc_str(*alert, "body").value_or("");
    bool in_app = false, email = false, webhook = false;
    // Flags make a channel listed twice deliver once. With no known channel the alert is still
    // stored, just not sent.
    for (const auto& channel : text_list(rule.data, "channels")) {
        in_app = in_app || channel == "in_app";
        email = email || channel == "email";
        webhook = webhook || channel == "webhook";
    }

    // Users are loaded only for the channels that address people. A webhook has its own address in
    // the rule.
    if (in_app || email) {
        auto recipients = alert_recipients(engine, rule, org);
        if (!recipients) return recipients.error();
        for (const auto& user : *recipients) {
            if (in_app) notify_user(ctx, user.id, level, title, body, std::string("#/alerts"));
            if (!email) continue;
            auto address = doc_str(user, "email");
            if (!address || address->empty()) continue;
            // One failed mail is logged and the loop goes on, so the remaining recipients still
            // get theirs.
            if (auto mail = queue_mail(ctx, org, *address, title, body); !mail) {
                std::string line = "alert email failed: " + mail.error().message + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
            }
        }
    }

    if (webhook) {
        // The alert must be stored by now, as the job receives its id and not its text.
        auto job = enqueue_job(ctx, "notify.webhook", "Send alert: " + title,
                               Json{{"config", rule.id}, {"alert", alert->id}}, std::nullopt, false);
        if (!job) return job.error();
    }
    return std::optional<Document>{std::move(*alert)};
}

}  // namespace vuo
