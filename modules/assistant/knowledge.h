#pragma once
// The organisation's knowledge documents, searched for passages that help answer a question.
#include <cstddef>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// At most `wanted` passages {"doc", "score", "text", "title"}, best first.
Result<std::vector<Json>> search_knowledge(const Context& ctx, const std::string& query, std::size_t wanted);

}  // namespace vuo
