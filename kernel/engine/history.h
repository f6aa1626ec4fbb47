#pragma once
// The history record left by every create, change and delete of a resource that keeps history.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/registry/registry.h"

namespace vuo {

// Writes one "history" document; a failure is printed and never fails the calling operation.
void record_history(const Context& ctx, const std::string& action, const Resource& resource, const Document& doc,
                    const std::vector<std::string>& changed);

}  // namespace vuo
