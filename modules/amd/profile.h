#pragma once
// The columns of a source as a table: which hold numbers, labels or free text, how many values each has and
// what each could be predicted as. "amd.suggest" answers it for a source's first rows; the runs use it to
// pick their input columns.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/engine/column_kind.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

inline constexpr std::uint64_t kProfileRows = 5000;

Command suggest_command();
Result<Json> suggest_columns(const Context& ctx, const Json& args);

// The `properties` objects of the source's first 5,000 features in sequence order.
Result<std::vector<Json>> first_rows(const Context& ctx, const Document& source);
// One profile per property name, in the order the names are first met.
std::vector<ColumnProfile> profile_columns(const std::vector<Json>& rows);
Json column_suggestions(const std::vector<ColumnProfile>& profiles);
// The chosen names when there are any, else every numeric column but the target, in profile order.
std::vector<std::string> input_columns(const std::vector<std::string>& chosen, const std::string& target,
                                       const std::vector<ColumnProfile>& profiles);

}  // namespace vuo
