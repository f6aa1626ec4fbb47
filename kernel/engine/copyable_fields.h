#pragma once
// Which data fields travel when an item is copied into another organisation.
#include <string>
#include <vector>

namespace vuo {

// Never the row's own columns or "sensitivity", nor any name of either list.
bool is_copyable_field(const std::string& name, const std::vector<std::string>& left_out,
                       const std::vector<std::string>& also_left_out);

}  // namespace vuo
