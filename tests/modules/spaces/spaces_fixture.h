/*
 * Starts a test engine with five ready-made callers and gives the space tests short ways to reach
 * it. start_spaces_kit opens the kit, stores the spacer role as administrator and then makes the
 * contexts; the tests send changes through act and run with one of those contexts, so the engine's
 * access rules apply to each call. sql_text and run_sql go straight to the same database instead,
 * to look at or prepare stored rows without those rules.
 */
#pragma once
// A kit engine with a role that may write spaces and messages but not delete spaces, and four people:
// the maker, a member, someone outside the space and a plain viewer.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

namespace vuo {

struct SpacesKit {
    TestKit kit;
    Context admin, maker, member, outsider, viewer;

    // Only for contexts with a user id, which is dereferenced without a check.
    std::string id(const Context& ctx) const { return *ctx.actor.user_id; }

    Result<Json> act(const Context& ctx, const std::string& space, const std::string& action, Json args = Json::object()) {
        return run_action(ctx, "spaces", space, action, std::move(args));
    }
    Result<Json> run(const Context& ctx, const std::string& command, Json args = Json::object()) {
        return execute_command(ctx, command, args);
    }
    // A space made by the maker with the member as a viewer.
    Document space(const std::string& name = "Site A") {
        auto made = create_doc(maker, "spaces", {{"name", name}, {"members", {{{"user", id(member)}, {"role", "viewer"}}}}});
        if (!made) ADD_FAILURE() << made.error().message;
        return made ? *made : Document{};
    }
    std::string sql_text(const std::string& statement, const SqlParams& params = {}) {
        auto rows = db_query_rows(*kit.engine->db, statement, params);
        // An error, no row, a null and a type other than text or integer all give the same empty
        // string.
        if (!rows || rows->empty() || rows->front().empty()) return "";
        const SqlValue& v = rows->front().front();
        if (auto* s = std::get_if<std::string>(&v)) return *s;
        if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
        return "";
    }
    std::int64_t run_sql(const std::string& statement, const SqlParams& params = {}) {
        auto n = db_run_statement(*kit.engine->db, statement, params);
        if (!n) ADD_FAILURE() << n.error().message;
        return n ? *n : -1;
    }
};

inline SpacesKit start_spaces_kit(const RegisterFn& extra = {}) {
    SpacesKit k{start_test_kit(extra), {}, {}, {}, {}, {}};
    k.admin = kit_admin_context(k.kit);
    auto role = create_doc(k.admin, "roles",
                           {{"name", "spacer"}, {"perms", {"*:read", "spaces:write", "zuzor_posts:write", "zuzor_posts:delete"}}});
    if (!role) ADD_FAILURE() << role.error().message;
    k.maker = kit_user_context(k.kit, {"spacer"});
    k.member = kit_user_context(k.kit, {"spacer"});
    k.outsider = kit_user_context(k.kit, {"spacer"});
    k.viewer = kit_user_context(k.kit, {"viewer"});
    return k;
}

// The assertion ends this helper alone, before error() is asked of a success; the calling test
// goes on.
inline void expect_error(const Result<Json>& r, ErrorKind kind, const std::string& message) {
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, message);
}

}  // namespace vuo
