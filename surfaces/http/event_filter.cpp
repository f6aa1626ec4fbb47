/*
 * Decides whether an actor may see an event, and formats an event as a server-sent message.
 */
#include "surfaces/http/event_filter.h"

namespace vuo {

bool event_visible_to(const Event& event, const Actor& actor, std::string_view prefix) {
    if (!std::string_view(event.name).starts_with(prefix)) return false;
    // Superadmins skip only this organisation test; the checks below still apply to them.
    if (!actor.superadmin && event.org != actor.org_id) return false;
    if (event.name == "notification.created") {
        const Json* user = nullptr;
        if (event.data.is_object()) {
            auto it = event.data.find("user");
            if (it != event.data.end() && it->is_string()) user = &*it;
        }
        // A notification naming no user is shown only to actors without a user id.
        if (!user) return !actor.user_id;
        return actor.user_id && *actor.user_id == user->get<std::string>();
    }
    std::string_view name = event.name;
    // "job.done" needs "jobs:read"; a name without a dot is used whole.
    std::string kind(name.substr(0, name.find('.')));
    if (kind == "job") kind = "jobs";
    return actor_allows(actor, kind + ":read");
}

std::optional<std::string> event_message(const Event& event) {
    Json body = Json::object();
    body["at"] = event.at;
    body["data"] = event.data;
    body["name"] = event.name;
    std::string text;
    try {
        // Unindented JSON escapes line breaks, so one data line is enough.
        text = body.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return "event: vuo\ndata: " + text + "\n\n";
}

}  // namespace vuo
