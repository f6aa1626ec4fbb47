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

// The values of the fields that the catalogue's descriptions declare as references (those with a "target"),
// where a value is a start of at least 8 characters, become the whole id by the rules above. The job kind
// of jobs.enqueue gives the fields of its payload.
Result<void> resolve_reference_values(const Backend& backend, const Json& fields, Json& values);
Result<void> resolve_job_payload(const Backend& backend, Json& enqueue_args);

}  // namespace vuo
