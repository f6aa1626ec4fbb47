/*
 * Measures what an organisation uses and compares it with its plan before something new is added.
 * Both checks pass when there is no organisation, no plan or no usable limit, and they return an
 * error when a lookup fails, so a database problem is not mistaken for free room. People are
 * counted through count_docs, while storage comes from the same totals that the usage command
 * shows.
 */
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "modules/organizations/organizations.h"

namespace vuo {

static constexpr std::int64_t kBytesPerMb = 1048576;

// SQLite returns SUM as an integer or as a floating-point number depending on the values added, so
// both are accepted.
static std::int64_t sql_whole(const SqlValue& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    return 0;
}

Result<OrgUsage> organization_usage(Engine& engine, const std::string& org_id) {
    OrgUsage usage;
    // One lock is held over both queries, so the user and file figures are read together.
    DbLock lock(*engine.db);
    auto users = query_rows_locked(lock, "SELECT COUNT(*) FROM docs WHERE kind = 'users' AND org = ?1", {org_id});
    if (!users) return users.error();
    if (!users->empty() && !(*users)[0].empty()) usage.users = sql_whole((*users)[0][0]);
    // SUM over no rows is NULL, which COALESCE turns into 0. Files without a size are still
    // counted but add no bytes.
    auto files = query_rows_locked(
        lock, "SELECT COUNT(*), COALESCE(SUM(json_extract(data, '$.size')), 0) FROM docs WHERE kind = 'files' AND org = ?1",
        {org_id});
    if (!files) return files.error();
    if (!files->empty() && (*files)[0].size() >= 2) {
        usage.files = sql_whole((*files)[0][0]);
        usage.bytes = sql_whole((*files)[0][1]);
    }
    return usage;
}

// The plan's limit under `field` when it is a whole number of at least 1; none means no limit.
static Result<std::optional<std::int64_t>> plan_limit(const Context& ctx, const std::string& org_id,
                                                      const char* field) {
    auto plan = org_plan(ctx, org_id);
    if (!plan) return plan.error();
    if (!*plan) return std::optional<std::int64_t>{};
    auto value = doc_value(**plan, field);
    if (!value) return std::optional<std::int64_t>{};
    auto limit = whole_number(*value);
    // The 0 that plans use for "no limit" ends here, as do negative and fractional values.
    if (!limit || *limit < 1) return std::optional<std::int64_t>{};
    return limit;
}

Result<void> check_user_quota(const Context& ctx, const std::optional<std::string>& org_id) {
    if (!org_id) return {};
    auto limit = plan_limit(ctx, *org_id, "max_users");
    if (!limit) return limit.error();
    if (!*limit) return {};
    auto count = count_docs(*ctx.engine, "users", *org_id);
    if (!count) return count.error();
    // The count does not yet include the new user, hence >=. With a limit of 3, two existing users
    // let a third in, and three refuse a fourth.
    if (*count >= **limit) return quota("your plan allows " + std::to_string(**limit) + " users");
    return {};
}

Result<void> check_storage_quota(const Context& ctx, const std::optional<std::string>& org_id, std::int64_t size) {
    if (!org_id) return {};
    auto limit = plan_limit(ctx, *org_id, "max_storage_mb");
    if (!limit) return limit.error();
    if (!*limit) return {};
    auto usage = organization_usage(*ctx.engine, *org_id);
    if (!usage) return usage.error();
    // In long double, so a huge limit times the MB size cannot overflow.
    long double allowed = static_cast<long double>(**limit) * kBytesPerMb;
    long double wanted = static_cast<long double>(usage->bytes) + static_cast<long double>(size);
    // Filling the plan exactly is allowed. A limit of 500 MB is 524288000 bytes: with 524000000
    // stored, a file of 288000 bytes passes and one of 288001 is refused.
    if (wanted > allowed) return quota("your plan allows " + std::to_string(**limit) + " MB of storage");
    return {};
}

}  // namespace vuo
