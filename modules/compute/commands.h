#pragma once
// The analytics module's own command that is no analysis: the calculator.
#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxExpressionChars = 500;
inline constexpr std::size_t kMaxExpressionVariables = 100;

// "compute.evaluate_expression": {"score": number} of the expression with the variables as decimals.
Result<Json> evaluate_expression(const Context& ctx, const Json& args);

}  // namespace vuo
