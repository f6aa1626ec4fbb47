#pragma once
// Look-ups of documents by a field inside one organisation.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Engine;

// find_docs_by_field inside one organisation: the kind and path are literal in the statement and the
// organisation is part of the query, so documents of other organisations never crowd out its own.
Result<std::vector<Document>> find_org_docs_by_field(Engine& engine, const std::string& kind, const std::string& org,
                                                     const std::string& field, const Json& value, std::uint64_t limit);
// The same among the documents that belong to no organisation (the shared ones of a shared kind).
Result<std::vector<Document>> find_shared_docs_by_field(Engine& engine, const std::string& kind, const std::string& field,
                                                        const Json& value, std::uint64_t limit);

}  // namespace vuo
