#pragma once
// Deciding whether an event meets an alert rule, and filling the placeholders of alert titles and texts.
#include <cstddef>
#include <string>
#include <string_view>

#include "kernel/context.h"
#include "kernel/json.h"

namespace vuo {

// {"at", "data", "name", "org"}: what conditions and placeholders look into.
Json event_json(const Event& event);

// Exact structural equality. Unlike nlohmann's ==, a whole number never equals a fraction (1 != 1.0);
// signed and unsigned whole numbers of the same value are equal.
bool json_equal(const Json& a, const Json& b);

// A rule's `event`: text ending in "*" matches every name that begins with the text before the star,
// other text only the identical name; anything but text matches only the empty name.
bool event_pattern_matches(const Json& pattern, std::string_view name);

// The value at a dotted path walked from the event JSON one object member at a time; nullptr when a step
// leaves objects, a member is missing, or the value found is null.
const Json* value_at_path(const Json& event, std::string_view path);

// One member of a rule's `conditions`: {"field", "op", "value"}.
bool condition_holds(const Json& condition, const Json& event);
// Every condition of a list holds (in order, stopping at the first that does not); anything but a list
// means no conditions.
bool conditions_hold(const Json& conditions, const Json& event);

// Replaces {event}, {at} and {data.<name>...}, then keeps the first `maximum` characters (code points).
std::string render_alert_template(std::string_view tmpl, const Json& event, std::size_t maximum);

}  // namespace vuo
