#include "kernel/actor.h"

#include <limits>

namespace vuo {

Actor system_actor() {
    Actor a;
    a.name = "system";
    a.permissions = {"*"};
    a.clearance = std::numeric_limits<std::int64_t>::max();
    a.system = true;
    return a;
}

static std::pair<std::string_view, std::string_view> split_permission(std::string_view p) {
    auto colon = p.find(':');
    if (colon == std::string_view::npos) return {p, "*"};
    return {p.substr(0, colon), p.substr(colon + 1)};
}

bool permission_matches(std::string_view pattern, std::string_view wanted) {
    if (pattern == "*") return true;
    auto [parea, paction] = split_permission(pattern);
    auto [warea, waction] = split_permission(wanted);
    bool area_ok = parea == "*" || parea == warea;
    bool action_ok = paction == "*" || paction == waction;
    return area_ok && action_ok;
}

bool patterns_allow(const std::vector<std::string>& patterns, std::string_view wanted) {
    bool allowed = false;
    for (const auto& p : patterns) {
        if (!p.empty() && p[0] == '!') {
            if (permission_matches(std::string_view(p).substr(1), wanted)) return false;
        } else if (!allowed && permission_matches(p, wanted)) {
            allowed = true;
        }
    }
    return allowed;
}

bool actor_allows(const Actor& actor, std::string_view wanted) {
    return actor.system || patterns_allow(actor.permissions, wanted);
}

}  // namespace vuo
