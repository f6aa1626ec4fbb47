#pragma once
// Collection tasks: a standing request for new pictures of one area. Every few days a round creates a
// tasking request for the coming period and sends it; three failed rounds in a row pause the task.
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/acquisition/common.h"

namespace vuo {

// invalid when `every_days` is a whole number outside 1 to 90 or `max_cloud` one outside 0 to 100.
Result<void> check_collection_numbers(const std::optional<Json>& every_days, const std::optional<Json>& max_cloud);
// Seconds between rounds: `every_days` kept within 1 to 90 days, seven days when it is not a whole number.
std::int64_t collection_period_seconds(const Json& task_data);
// The tasking request of a round that runs at `now`.
Json collection_round_request(const Json& task_data, TimePoint now, std::int64_t period_seconds);

// Hooks of collection_tasks.
Result<void> prepare_collection_task(const Context& ctx, NewDoc& doc);
Result<void> check_collection_change(const Context& ctx, const Document& stored, Json& change);

// The actions pause ("paused") and resume ("active"): the task's doc_json after the change.
Result<Json> set_collection_status(const Context& ctx, const Document& task, const std::string& status);

// The tick "acquire.collect": a round for every active task whose next round is due.
Result<void> run_due_collections(const Context& ctx);
// One round in the given context: the request created and sent, the task's counters written.
Result<Document> run_collection_round(const Context& ctx, const Document& task);

}  // namespace vuo
