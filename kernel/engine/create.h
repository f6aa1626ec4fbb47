#pragma once
// Creating documents: the one checked way a new document of a registered resource is stored for a caller.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// Checks, hooks, unique fields and references, the insert, history, after hooks and "<name>.created".
Result<Document> create_doc(const Context& ctx, const std::string& resource, Json body);

// Every ref and file field holding a text must name a document the caller can see.
Result<void> check_references(const Context& ctx, const std::vector<Field>& fields, const Json& data);

// The unique test, the insert and its history record in one immediate transaction.
Result<Document> insert_doc_checked(const Context& ctx, const Resource& resource, const NewDoc& doc);

// The first unique field whose value another document (not `excluded_id`) already holds, or none.
// The caller holds the lock.
Result<std::optional<std::string>> find_unique_conflict(DbLock& lock, const Resource& resource,
                                                        const std::optional<std::string>& org, const Json& data,
                                                        const std::string& excluded_id);

}  // namespace vuo
