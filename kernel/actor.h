#pragma once
// Who performs an operation, and the one allow rule for permission patterns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vuo {

struct Actor {
    std::string name;
    std::vector<std::string> permissions;
    std::optional<std::string> user_id;
    std::optional<std::string> org_id;
    std::optional<std::string> token_id;
    std::int64_t clearance = 0;
    bool superadmin = false;
    bool system = false;
    bool token_limited = false;
};

// The built-in system: patterns ["*"], the largest clearance, the system flag (not a superadmin).
Actor system_actor();

// One pattern (without a leading "!") against one wanted permission "area:action".
bool permission_matches(std::string_view pattern, std::string_view wanted);

// No "!" pattern matches and at least one other pattern does. An empty list allows nothing.
bool patterns_allow(const std::vector<std::string>& patterns, std::string_view wanted);

// The one pattern that matches exactly what both patterns (without "!") match; none when they share nothing.
// "sources" and "*:read" meet in "sources:read".
std::optional<std::string> pattern_meet(std::string_view a, std::string_view b);

// A list that allows only what both lists allow: every meeting of an allow pattern of one with an allow
// pattern of the other, then the deny patterns of both. Empty when the two allow nothing in common.
std::vector<std::string> patterns_meet(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The system passes everything; everyone else goes through the allow rule.
bool actor_allows(const Actor& actor, std::string_view wanted);

}  // namespace vuo
