#pragma once
// The history record left by every create, change and delete of a resource that keeps history.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/registry/registry.h"

namespace vuo {

// Writes one "history" document on its own; a failure is printed and never fails the calling operation.
void record_history(const Context& ctx, const std::string& action, const Resource& resource, const Document& doc,
                    const std::vector<std::string>& changed);

// Writes it inside the caller's write transaction, so the change and its record commit together (or
// neither does): a failure is returned and the caller rolls the change back.
Result<void> record_history_locked(DbLock& lock, const Context& ctx, const std::string& action,
                                   const Resource& resource, const Document& doc,
                                   const std::vector<std::string>& changed);

}  // namespace vuo
