/*
 * Checks alert rules before they are stored and carries out the commands that work on rules and
 * alerts. check_alert_rule refuses bad conditions, unknown channels and a webhook channel without
 * a usable address. test_alert_rule builds an event that suits a rule and sends it through
 * evaluate_alert_rule, the same path a real event takes. Status changes go through
 * set_alert_status, which writes with system rights but records the person who acted.
 */
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/net/outside_url.h"
#include "kernel/text.h"
#include "modules/notify/alerts.h"

namespace vuo {

namespace {

// Must list the same operators as condition_holds. One missing here could not be saved, and one
// missing there would be accepted but never hold. The list also supplies the choices in the error
// message.
const char* const kConditionOps[] = {"eq", "ne", "gt", "gte", "lt", "lte", "contains", "exists"};

Result<void> check_conditions(const Json& data) {
    auto it = data.find("conditions");
    if (it == data.end() || it->is_null()) return {};
    if (!it->is_array()) return invalid("Conditions must be a list.");
    for (const auto& condition : *it) {
        // Both stay null for a condition that is not an object, which then fails the field check
        // below instead of needing one of its own.
        const Json* field = nullptr;
        const Json* op = nullptr;
        if (condition.is_object()) {
            if (auto f = condition.find("field"); f != condition.end()) field = &*f;
            if (auto o = condition.find("op"); o != condition.end()) op = &*o;
        }
        // Conditions may look only into the event's data, although value_at_path could also reach
        // its name, organisation and time.
        if (!field || !field->is_string() || field->get_ref<const std::string&>().size() < 5 ||
            field->get_ref<const std::string&>().compare(0, 5, "data.") != 0)
            return invalid("Each condition needs a field that starts with \"data.\", for example data.kind.");
        bool known = false;
        if (op && op->is_string())
            for (const char* name : kConditionOps) known = known || op->get_ref<const std::string&>() == name;
        if (known) continue;
        // An operator that is missing or not text appears in the message as an empty pair of
        // quotes.
        std::string given = op && op->is_string() ? op->get<std::string>() : "";
        std::string choices;
        for (const char* name : kConditionOps) choices += (choices.empty() ? "" : ", ") + std::string(name);
        return invalid("\"" + given + "\" is not a condition type. Choose from " + choices + ".");
    }
    return {};
}

// A comma-separated text is read as its trimmed, non-empty pieces; a list as its text elements.
std::vector<std::string> given_channels(const Json& data) {
    std::vector<std::string> out;
    auto it = data.find("channels");
    if (it == data.end()) return out;
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        std::size_t start = 0;
        // For "in_app, email" the first comma is at 6, so the next piece starts at 7 and is
        // trimmed to "email". The end then counts as a comma at 13, start becomes 14 and the loop
        // stops. A trailing comma only adds an empty piece, which is dropped.
        while (start <= text.size()) {
            std::size_t comma = text.find(',', start);
            if (comma == std::string::npos) comma = text.size();
            std::string_view piece = trim_white(std::string_view(text).substr(start, comma - start));
            if (!piece.empty()) out.emplace_back(piece);
            start = comma + 1;
        }
    } else if (it->is_array()) {
        for (const auto& item : *it)
            if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

// Expects the complete rule, not just a change, because the webhook channel and its address are
// checked together. The first problem found is returned as the message for the person saving the
// rule.
Result<void> check_alert_rule(const Json& data) {
    if (auto r = check_conditions(data); !r) return r;
    bool webhook = false;
    for (const auto& channel : given_channels(data)) {
        if (channel != "in_app" && channel != "email" && channel != "webhook")
            return invalid("\"" + channel + "\" is not a delivery channel. Choose from in_app, email and webhook.");
        webhook = webhook || channel == "webhook";
    }
    // Without the webhook channel the address is not looked at, so it may be empty or left over.
    if (!webhook) return {};
    auto url = data.find("webhook_url");
    if (url == data.end() || !url->is_string() || url->get_ref<const std::string&>().empty())
        return invalid("Add a webhook address to use the webhook channel.");
    auto checked = check_outside_url(url->get_ref<const std::string&>());
    if (!checked) return checked.error();
    return {};
}

// The name is made to fit the rule's own pattern: "job.*" gives "job.test", "*" gives "test", and
// a full name such as "job.failed" is kept. A rule without an event also gets "test".
Event make_test_event(const Document& rule, const std::string& org) {
    std::string name = "test";
    if (auto pattern = doc_str(rule, "event")) {
        name = *pattern;
        if (!name.empty() && name.back() == '*') name = name.substr(0, name.size() - 1) + "test";
    }
    return Event{name, org, now_text(), Json{{"test", true}, {"message", "This is a test alert."}}};
}

Result<void> set_alert_status(const Context& ctx, const Document& alert, const std::string& status) {
    Json change = Json{{"status", status}};
    // Taken from the caller's context, since the write below runs as the system. If no user is
    // acting, the previous handled_by stays.
    if (ctx.actor.user_id) change["handled_by"] = *ctx.actor.user_id;
    // The alert's fields are read-only to people, so the update is made with system rights.
    // Callers must therefore have settled whether the person may do this.
    auto updated = update_doc(as_system(ctx), "alerts", alert.id, std::move(change));
    if (!updated) return updated.error();
    return {};
}

Result<Json> test_alert_rule(const Context& ctx, const Json& args) {
    std::string id;
    if (auto it = args.find("config"); it != args.end() && it->is_string()) id = it->get<std::string>();
    // The rule is read with the caller's own rights before anything runs as the system, so a rule
    // the caller cannot read is not fired.
    auto rule = get_doc(ctx, "alert_configs", id);
    if (!rule) return rule.error();
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    // The last argument skips the pause. The test still sets last_fired, so with a throttle a real
    // event shortly afterwards can be held back.
    auto fired = evaluate_alert_rule(as_system(ctx), *rule, make_test_event(*rule, *ctx.actor.org_id), true);
    if (!fired) return fired.error();
    // An empty result only ever means a held pause, which was switched off above. The check guards
    // the dereference below.
    if (!*fired) return internal_error("a test firing was held back by the pause it ignores");
    return Json{{"alert", (*fired)->id}};
}

Result<Json> acknowledge_all_alerts(const Context& ctx, const Json&) {
    ListQuery query = set_limit(add_eq_filter(ListQuery{}, "status", "new"), 50);
    // An administrator sees every organisation's alerts, but the command is about the caller's own (and
    // system rights in the caller's organisation could not change another's).
    if (ctx.actor.org_id) query = set_org_filter(std::move(query), *ctx.actor.org_id);
    std::int64_t count = 0;
    // Each round asks for the first page again, because acknowledged alerts no longer match the
    // "new" filter. With 120 alerts the rounds take 50, 50 and 20, and the fourth finds none and
    // returns 120. Moving on by an offset would skip alerts, and the loop ends only because each
    // update takes its alert out of the filter.
    for (;;) {
        auto page = list_docs(ctx, "alerts", query);
        if (!page) return page.error();
        if (page->items.empty()) return Json{{"acknowledged", count}};
        for (const auto& alert : page->items) {
            if (auto r = set_alert_status(ctx, alert, "acknowledged"); !r) return r.error();
            ++count;
        }
    }
}

// Reads one page of at most 50 entries from each list, so a longer backlog is not returned in
// full. Both lists are read with the caller's rights, and an error in either one fails the whole
// command.
Result<Json> list_unread(const Context& ctx, const Json&) {
    auto notifications = list_docs(ctx, "notifications", set_limit(add_eq_filter(ListQuery{}, "read", false), 50));
    if (!notifications) return notifications.error();
    auto alerts = list_docs(ctx, "alerts", set_limit(add_eq_filter(ListQuery{}, "status", "new"), 50));
    if (!alerts) return alerts.error();
    return Json{{"notifications", list_page_json(ctx, "notifications", *notifications)},
                {"alerts", list_page_json(ctx, "alerts", *alerts)}};
}

}  // namespace vuo
