/*
 * Starts a test engine with an administrator and a limited user, and gives tests short ways to run
 * commands, create documents and change rows in its one database. Everything begins with
 * start_targets_kit, which creates the role before the user context that names it. Targets and
 * sources go through the engine's own calls, whereas run_sql and bulk_targets write straight to
 * the tables. The creating helpers record a failure and return an empty or partial value, so the
 * test runs on after them.
 */
#pragma once
// A kit engine with the role "asker" (read everything, write requests and targets) and the helpers the
// target tests share.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

namespace vuo {

struct TargetsKit {
    TestKit kit;
    // The administrator prepares what a test needs; user holds only the role "asker" and makes the
    // calls under test.
    Context admin, user;

    // Hands back a refusal without recording a failure, so tests can check it.
    Result<Json> run(const Context& ctx, const std::string& command, Json args = Json::object()) {
        return execute_command(ctx, command, args);
    }
    // Acts as user unless another context is given. After a failure the returned document has an
    // empty id.
    Document target(Json body, const Context* as = nullptr) {
        auto made = create_doc(as ? *as : user, "targets", std::move(body));
        if (!made) ADD_FAILURE() << made.error().message;
        return made ? *made : Document{};
    }
    // A source holding the features, added in one call.
    std::string source(const Json& features, Json extra = Json::object()) {
        Json body = {{"name", "Sites"}, {"kind", "vector"}};
        // Members of extra replace those of the same name in the body.
        for (const auto& item : extra.items()) body[item.key()] = item.value();
        auto made = create_doc(admin, "sources", body);
        if (!made) {
            ADD_FAILURE() << made.error().message;
            return "";
        }
        auto added = execute_command(admin, "sources.add_features",
                                     {{"source", made->id}, {"features", {{"type", "FeatureCollection"}, {"features", features}}}});
        if (!added) ADD_FAILURE() << added.error().message;
        return made->id;
    }
    std::int64_t run_sql(const std::string& statement, const SqlParams& params = {}) {
        auto n = db_run_statement(*kit.engine->db, statement, params);
        if (!n) ADD_FAILURE() << n.error().message;
        return n ? *n : -1;
    }
    // Targets written straight into the store, for limits that would take long to reach one by one.
    void bulk_targets(std::int64_t n) {
        // Counts from 1 to n inside the statement; the first row is made before n is compared, so
        // n must be at least 1.
        run_sql("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?) "
                "INSERT INTO docs (id, kind, org, data, created_at, updated_at) SELECT 'bulk-' || i, 'targets', ?, "
                "'{\"name\":\"t\",\"status\":\"active\",\"priority\":\"normal\",\"sensitivity\":0}', "
                "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM c",
                {SqlValue(n), SqlValue(kit.org)});
    }
};

inline TargetsKit start_targets_kit(const RegisterFn& extra = {}) {
    TargetsKit k{start_test_kit(extra), {}, {}};
    k.admin = kit_admin_context(k.kit);
    auto role = create_doc(k.admin, "roles", {{"name", "asker"}, {"perms", {"*:read", "rfis:write", "targets:write"}}});
    if (!role) ADD_FAILURE() << role.error().message;
    k.user = kit_user_context(k.kit, {"asker"});
    return k;
}

// Longitude comes first, as GeoJSON orders it.
inline Json point(double x, double y) { return {{"type", "Point"}, {"coordinates", {x, y}}}; }

inline Json point_feature(double x, double y, Json properties) {
    return {{"type", "Feature"}, {"geometry", point(x, y)}, {"properties", std::move(properties)}};
}

inline void expect_refusal(const Result<Json>& r, ErrorKind kind, const std::string& message) {
    // Ends only this helper when the call succeeded, so error() is not read; the calling test goes
    // on.
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, message);
}

}  // namespace vuo
