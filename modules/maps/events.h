#pragma once
// World events for the timeline: the document kind's time check, the "maps.events" list as GeoJSON with
// counts, and the shared readers of an event feature and an area argument.
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxListedEvents = 10000;
inline constexpr std::int64_t kMaxAnsweredEvents = 1000;

// west, south, east, north
using AreaFilter = std::array<double, 4>;

// Given a new event's data, or the stored data with the change laid over it.
Result<void> check_event_times(const Json& data);

// A text "w,s,e,n" (pieces that are not numbers skipped) or a list of numbers.
Result<AreaFilter> read_bbox_filter(const Json& value);

bool event_passes_filter(const Document& event, const std::optional<std::string>& from,
                         const std::optional<AreaFilter>& area);

Json event_feature(const Document& event);

Result<Json> list_world_events(const Context& ctx, const Json& args);

// Each record becomes, or changes, the world event with its external id; answers how many were handled.
// Events written before a failure stay.
Result<std::int64_t> save_feed_events(const JobContext& job, const Context& ctx, const Document& feed,
                                      const std::vector<NewFeature>& records);
// The first of "time", "starts_at" and "updated" that reads as a time (milliseconds since 1970 as a whole
// number or a text of digits, or a date or time text), as a time text; none when none does.
std::optional<std::string> feed_event_start(const Json& properties);

}  // namespace vuo
