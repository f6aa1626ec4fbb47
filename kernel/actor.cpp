/*
 * Decides whether a list of permission patterns allows a wanted permission, and computes what two
 * lists allow in common. Both jobs rest on splitting a pattern into an area and an action, where a
 * missing action counts as "*". Patterns starting with "!" deny, and the list functions handle
 * them apart from the allow patterns.
 */
#include "kernel/actor.h"

#include <algorithm>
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

// Splits at the first colon: "sources" gives "sources" and "*". The views point into p, so its
// text must outlive them.
static std::pair<std::string_view, std::string_view> split_permission(std::string_view p) {
    auto colon = p.find(':');
    if (colon == std::string_view::npos) return {p, "*"};
    return {p.substr(0, colon), p.substr(colon + 1)};
}

// Wildcards widen the pattern side only: "sources" matches "sources:read", but "sources:read" does
// not match a wanted "sources", whose action is read as "*".
bool permission_matches(std::string_view pattern, std::string_view wanted) {
    if (pattern == "*") return true;
    auto [parea, paction] = split_permission(pattern);
    auto [warea, waction] = split_permission(wanted);
    bool area_ok = parea == "*" || parea == warea;
    bool action_ok = paction == "*" || paction == waction;
    return area_ok && action_ok;
}

// The loop cannot stop at the first allow, since a later deny still wins: ["*", "!users:delete"]
// refuses "users:delete" although "*" matched first.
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

std::optional<std::string> pattern_meet(std::string_view a, std::string_view b) {
    if (a == "*") return std::string(b);
    if (b == "*") return std::string(a);
    auto meet = [](std::string_view x, std::string_view y) -> std::optional<std::string_view> {
        if (x == "*") return y;
        if (y == "*" || x == y) return x;
        return std::nullopt;
    };
    auto [aarea, aaction] = split_permission(a);
    auto [barea, baction] = split_permission(b);
    auto area = meet(aarea, barea);
    auto action = meet(aaction, baction);
    if (!area || !action) return std::nullopt;
    // Keeps one spelling for the full wildcard, so "*:*" met with itself becomes "*".
    if (*area == "*" && *action == "*") return std::string("*");
    return std::string(*area) + ":" + std::string(*action);
}

static bool is_deny(const std::string& p) { return !p.empty() && p[0] == '!'; }

std::vector<std::string> patterns_meet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> out;
    auto add = [&out](std::string p) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    };
    for (const auto& x : a) {
        if (is_deny(x)) continue;
        for (const auto& y : b) {
            if (is_deny(y)) continue;
            if (auto both = pattern_meet(x, y)) add(std::move(*both));
        }
    }
    // Deny patterns alone would allow nothing, so leaving them out lets an empty list stand for no
    // common ground.
    if (out.empty()) return out;
    for (const auto& list : {&a, &b}) {
        for (const auto& p : *list)
            if (is_deny(p)) add(p);
    }
    return out;
}

bool actor_allows(const Actor& actor, std::string_view wanted) {
    return actor.system || patterns_allow(actor.permissions, wanted);
}

}  // namespace vuo
