#pragma once
// Comments on saved maps: they follow the map's visibility, take its sensitivity and go with it.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxCommentChars = 5000;

// None, or a value that is not a text, passes: the field's own validation covers those.
Result<void> check_comment_body(const Json* body);
Result<void> comment_before_create(const Context& ctx, NewDoc& doc);
Result<void> comment_before_update(const Context& ctx, const Document& stored, Json& change);
Result<void> comment_before_delete(const Context& ctx, const Document& comment);

inline constexpr std::int64_t kDashboardFeaturesPerSource = 5000;
inline constexpr std::size_t kDashboardMaxRows = 20000;

// The detections on a map's readable source layers, counted by class, layer and day.
Result<Json> map_dashboard(const Context& ctx, const Json& args);
// The first ten characters when they read YYYY-MM-DD (digits not tested against the calendar); none for
// no text or a blank one; invalid "\"<name>\" must be a day written as YYYY-MM-DD" otherwise.
Result<std::optional<std::string>> parse_day_arg(const std::optional<std::string>& text, const std::string& name);
std::optional<std::string> first_text_property(const Json& properties, const char* a, const char* b, const char* c);
std::vector<std::string> class_name_list(const Json& list);
Json count_list(const std::map<std::string, std::int64_t>& counts, const char* key);

}  // namespace vuo
