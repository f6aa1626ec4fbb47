#pragma once
// The kernel's own rules for organisations: who may create one, how its slug is cleaned, who may change
// its plan or status, and when it may be deleted.
#include <string>
#include <string_view>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// Only the ASCII letters, the ASCII digits and "-", in order.
std::string slug_chars(std::string_view text);

Result<void> organization_before_create(const Context& ctx, NewDoc& doc);
Result<void> organization_before_update(const Context& ctx, const Document& stored, Json& change);
Result<void> organization_before_delete(const Context& ctx, const Document& stored);

// Attaches the three hooks to the built-in organizations resource.
void register_organization_hooks(Registry& reg);

}  // namespace vuo
