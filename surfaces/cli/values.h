#pragma once
// One JSON object of values from a file, a JSON body and "--set" items, typed by the declared fields.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// `fields` are catalogue descriptions: only "name" and "kind" are read. Precedence: the file, then the body,
// then each item in order, the later replacing the earlier. Every failure is of kind invalid.
Result<Json> build_values(const Json& fields, const std::optional<std::string>& body, const std::string& body_label,
                          const std::optional<std::filesystem::path>& file, const std::vector<std::string>& sets);

}  // namespace vuo
