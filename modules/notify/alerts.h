#pragma once
// Alert rules and the alerts they store: the listener that fires rules, the rule check, and the handlers
// of the alert actions and of the notify commands.
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kAlertTitleChars = 300;
inline constexpr std::size_t kAlertBodyChars = 2000;

// The organisation's enabled rules (?1 the organisation), served by idx_docs_kind_org; a rule without
// `enabled` counts as enabled.
extern const char* const kEnabledRulesStatement;

// The listener on every event: fires each enabled rule of the event's organisation whose pattern and
// conditions the event meets. The first failing firing ends it (rules after it do not fire).
Result<void> fire_alert_rules(const Context& ctx, const Event& event);

// True for the events a webhook delivery causes itself ("job.*" of a "notify.webhook" job, "jobs.*" of its
// job document): a rule fed by them would queue a new delivery whenever one of its own ends.
Result<bool> is_webhook_delivery_event(Engine& engine, const Event& event);

// Stores the alert, records the firing on the rule and delivers through the rule's channels. Nothing (and
// nothing stored) when the rule's pause holds it back, unless `ignore_pause`.
Result<std::optional<Document>> evaluate_alert_rule(const Context& ctx, const Document& rule, const Event& event,
                                                    bool ignore_pause);

// The check every create and change of a rule passes (on the whole merged data). Errors are invalid,
// except those of the webhook address check, which come back as that check made them.
Result<void> check_alert_rule(const Json& data);

// The event a test firing of the rule uses, in the given organisation, now.
Event make_test_event(const Document& rule, const std::string& org);

// Writes the status (and the acting person as handled_by) with system rights in the caller's name.
Result<void> set_alert_status(const Context& ctx, const Document& alert, const std::string& status);

// Handlers of "notify.test", "notify.acknowledge_all" and "notify.unread".
Result<Json> test_alert_rule(const Context& ctx, const Json& args);
Result<Json> acknowledge_all_alerts(const Context& ctx, const Json& args);
Result<Json> list_unread(const Context& ctx, const Json& args);

}  // namespace vuo
