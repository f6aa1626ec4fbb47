#pragma once
// Permission checks and reading one document as a caller may see it.
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/registry/registry.h"

namespace vuo {

// A superadmin or the system actor.
bool is_administrator(const Actor& actor);

// unauthorized "sign in first" without a user id, else forbidden "you are not allowed to do this (<P>)".
Result<void> require_permission(const Context& ctx, std::string_view permission);
Result<void> require_read_permission(const Context& ctx, const Resource& resource);
// The row under the visibility rules, no permission test; not_found "<singular> not found".
Result<Document> load_visible_doc(const Context& ctx, const Resource& resource, const std::string& id);
Result<Document> get_doc(const Context& ctx, const std::string& resource, const std::string& id);
Result<void> check_clearance(const Context& ctx, const std::vector<Field>& fields, const Json& data);
Json redact_secrets(const Resource& resource, const Json& data);
Json doc_json(const Context& ctx, const std::string& resource, const Document& doc);

}  // namespace vuo
