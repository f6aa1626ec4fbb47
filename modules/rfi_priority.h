#pragma once
// The order of request priorities.
#include "kernel/document.h"

namespace vuo {

// "urgent" 0, "high" 1, "normal" 2, "low" 3; anything else, or nothing, 4.
int priority_rank(const Document& request);

}  // namespace vuo
