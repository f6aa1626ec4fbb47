#pragma once
// Plans and the limits they set on an organisation's people and stored files, and the usage figures.
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

struct Engine;

Resource plans_resource();
Result<void> default_plans(const Context& ctx);
Result<Json> set_plan(const Context& ctx, const Document& org, const Json& args);

// The oldest plan named by the organisation's `plan`; none without such a plan or organisation.
Result<std::optional<Document>> org_plan(const Context& ctx, const std::string& org_id);

struct OrgUsage {
    std::int64_t users = 0;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};
Result<OrgUsage> organization_usage(Engine& engine, const std::string& org_id);

// quota "your plan allows N users" once the organisation holds its plan's max_users.
Result<void> check_user_quota(const Context& ctx, const std::optional<std::string>& org_id);
// quota "your plan allows N MB of storage" when the new file would take the total past the limit.
Result<void> check_storage_quota(const Context& ctx, const std::optional<std::string>& org_id, std::int64_t size);

// The handler of "organizations.usage".
Result<Json> usage_and_limits(const Context& ctx, const Json& args);

// A JSON integer, or a float without fraction, within the signed 64-bit range.
std::optional<std::int64_t> whole_number(const Json& value);

}  // namespace vuo
