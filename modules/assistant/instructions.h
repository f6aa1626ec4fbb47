#pragma once
// The instructions the model gets with every request of one question.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/json.h"
#include "modules/assistant/tools.h"

namespace vuo {

// Who asks, what the assistant may do, what it knows for this question and what exists. Never fails: a
// look-up that fails leaves its part out.
std::string build_instructions(const Context& ctx, const Document& profile, const Document& conversation,
                               WriteMode mode, const std::optional<Document>& fitting_skill,
                               const std::vector<Json>& passages);

}  // namespace vuo
