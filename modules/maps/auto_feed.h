#pragma once
// What a map takes in by itself: the shape of its filters and models, and who the automatic runs act as.
#include <cstddef>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxAutoFilters = 10;
inline constexpr std::size_t kMaxAutoModels = 10;

// Looks only at the keys the data (a new map, or a change) holds.
Result<void> check_auto_feed_fields(const Json& data);

// `stored` is none when the map is being created. Records the person in the change's `auto_run_as` when
// the change names the filters or the models.
Result<void> check_auto_models(const Context& ctx, Json& change, const Document* stored);

}  // namespace vuo
