#pragma once
// Profiling one column of a table: numeric or not, how many distinct values, and how to treat it.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/json.h"

namespace vuo {

struct ColumnProfile {
    std::string name;
    std::string kind;  // "label", "numeric" or "text"
    std::uint64_t distinct = 0;  // by compact JSON text, so "1" and 1 differ
    bool numeric = false;        // at least 90% of the values count as numbers
};

ColumnProfile column_kind(const std::string& name, const std::vector<Json>& values);

}  // namespace vuo
