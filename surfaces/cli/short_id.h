#pragma once
// Tables show the first 8 characters of each id; wherever an id is asked, such a start stands for the one
// document of that kind whose id begins with it.
#include <string>

#include "surfaces/backend/backend.h"

namespace vuo {

// A whole id, or a text that cannot be the start of one, comes back as it is. A start matching exactly one
// document of the resource gives that document's id; one matching several is refused with "more than one
// <singular> starts with ..."; one matching none comes back as it is, so the operation answers "not found".
Result<std::string> resolve_short_id(const Backend& backend, const std::string& resource, const std::string& id);

}  // namespace vuo
