#pragma once
// Creating documents: the one checked way a new document of a registered resource is stored for a caller.
#include <functional>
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

// Called from a before_create hook that wrote something elsewhere for the new document: `undo` runs (last
// registered first) when this create then fails in a later before_create hook, at the reference or unique
// checks or at the insert; once the row is stored it is dropped. A failing step is printed, and the create
// keeps its own answer. Each create_doc call keeps its own steps, so hooks may create other documents meanwhile.
void on_create_failure(const Context& ctx, std::function<Result<void>()> undo);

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
