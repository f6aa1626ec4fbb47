#pragma once
// Auto model runs on the kit: the tree table the runs learn from, runs created and started as a person
// does, and their jobs run by hand.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/json.h"
#include "kernel/testkit/testkit.h"

namespace vuo::testing {

// Feature i: {"name": "t<i>", "kind": oak for even i else pine, "height": 10 + 5 (i mod 2) + 0.3 (i mod 7),
// "girth": 1 + 0.1 (i mod 5)}.
std::vector<Json> amd_tree_rows(int n);
Document amd_run(const Context& ctx, const Json& body);
Json amd_action(const Context& ctx, const std::string& run, const std::string& action);
// Starts the run, runs the queue and answers the run as stored afterwards.
Document amd_start_and_run(const TestKit& kit, const Context& ctx, const std::string& run);
// The trials without `seconds`, which is all that may differ between two runs of the same data.
Json amd_trials_without_time(const Json& trials);

}  // namespace vuo::testing
