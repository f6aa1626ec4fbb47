/*
 * Tests the registry on its own, from the defaults of a new resource to the checks made before an
 * engine opens. Most tests fill an empty registry by hand and read it back, so they depend on no
 * module. Mistakes come out in two ways: a duplicate name or an extension of something
 * unregistered stops the program at once, while problems inside the declarations wait for
 * check_registry, which runs after everything is registered. The last test shows that such a
 * problem also keeps the engine from opening.
 */
#include <gtest/gtest.h>

#include "kernel/engine/engine.h"
#include "kernel/registry/registry.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

TEST(RegistryTest, NewResourceAndFieldDefaults) {
    Resource r = new_resource("alert_configs", "alert rule", "Alert rules");
    EXPECT_EQ(r.group, "general");
    EXPECT_EQ(r.help, "");
    EXPECT_EQ(r.scope, ResourceScope::org);
    EXPECT_EQ(r.sort, "updated_at");
    EXPECT_TRUE(r.sort_desc);
    EXPECT_EQ(r.title_field, "name");
    // Everything is allowed and switched on by default, so a declaration has to name only what it
    // wants to restrict.
    EXPECT_TRUE(r.can_create && r.can_update && r.can_delete && r.searchable && r.history);
    EXPECT_FALSE(r.superadmin_only);
    EXPECT_FALSE(r.owner_field || r.read_permission || r.sharing || r.parent);
    // Tries several kinds, because the defaults must not depend on the kind that was asked for.
    for (FieldKind k : {FieldKind::text, FieldKind::enum_, FieldKind::ref, FieldKind::url}) {
        Field f = new_field("x", k);
        EXPECT_FALSE(f.required || f.list || f.search || f.readonly || f.kept_on_server);
        EXPECT_EQ(f.unique, Unique::none);
        EXPECT_FALSE(f.default_value);
        EXPECT_EQ(f.help, "");
    }
}

TEST(RegistryTest, OrderOfMapsGroupsAndExtensions) {
    Registry reg;
    add_resource(reg, new_resource("users", "user", "Users"));
    add_resource(reg, new_resource("aois", "area", "Areas"));
    add_resource(reg, new_resource("api_tokens", "token", "Tokens"));
    std::vector<std::string> names;
    for (const auto& [n, r] : reg.resources) names.push_back(n);
    // Resources come back in name order and not in the order they were added: users went in first
    // but is last, and "aois" precedes "api_tokens" because o sorts before p.
    EXPECT_EQ(names, (std::vector<std::string>{"aois", "api_tokens", "users"}));

    // Commands and job kinds are kept apart, so both may use the name x.y without counting as a
    // duplicate.
    add_command(reg, new_command("x.y", "X", [](const Context&, const Json&) -> Result<Json> { return Json(1); }));
    add_job_kind(reg, new_job_kind("x.y", "X", [](JobContext&) -> Result<Json> { return Json(1); }));
    EXPECT_NE(reg.command("x.y"), nullptr);
    EXPECT_NE(reg.job_kind("x.y"), nullptr);
    EXPECT_EQ(reg.resource("Users"), nullptr);

    add_group(reg, "acquisition", "Acquisition");
    // Adding a group again under the same id is accepted but changes nothing: the first title
    // stays. This differs from resources, commands and job kinds, where a second registration
    // stops the program.
    add_group(reg, "acquisition", "Imagery");
    ASSERT_EQ(reg.groups.size(), 1u);
    EXPECT_EQ(reg.groups[0].title, "Acquisition");

    auto noop = [](const Context&, const Document&, const Json&) -> Result<Json> { return Json(nullptr); };
    Resource notes = new_resource("notes", "note", "Notes");
    notes = resource_actions(notes, {new_action("pin", "Pin", noop)});
    // A second call appends to the actions already there, and so does the extension below, which
    // gives pin, archive and duplicate in that order.
    notes = resource_actions(notes, {new_action("archive", "Archive", noop)});
    add_resource(reg, notes);
    // The callback changes the registered resource in place, so it has to run after add_resource.
    extend_resource(reg, "notes", [&](Resource& r) {
        r.actions.push_back(new_action("duplicate", "Copy", noop));
        r.fields.push_back(long_field("guide"));
    });
    const Resource* n = reg.resource("notes");
    ASSERT_EQ(n->actions.size(), 3u);
    EXPECT_EQ(n->actions[0].name, "pin");
    EXPECT_EQ(n->actions[2].name, "duplicate");
    // With no permission set, the action falls back to the write permission of the resource it is
    // on.
    EXPECT_EQ(effective_action_permission(n->actions[0], "notes"), "notes:write");
    // Setting the permission twice keeps the last value, while setting arguments twice, as below,
    // adds to the list.
    Action a = action_permission(action_permission(new_action("s", "S", noop), "notes:read"), "notes:admin");
    EXPECT_EQ(effective_action_permission(a, "notes"), "notes:admin");

    Command c = command_args(command_args(new_command("c.d", "C", nullptr), {text_field("a")}), {text_field("b")});
    ASSERT_EQ(c.args.size(), 2u);
    EXPECT_EQ(c.args[0].name, "a");
    EXPECT_FALSE(c.public_);
    EXPECT_FALSE(c.permission);
}

using RegistryDeathTest = ::testing::Test;

// Each block runs in a child process, so the program can stop there without ending the test run.
// The text is matched as a pattern against what the child wrote to its error output.
TEST(RegistryDeathTest, DuplicatesAndUnknownExtensionsStopTheProgram) {
    // In this style the child starts the test program afresh instead of carrying on from a fork,
    // which is more reliable when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Registry reg;
            add_resource(reg, new_resource("notes", "note", "Notes"));
            add_resource(reg, new_resource("notes", "note", "Notes"));
        },
        "resource notes is registered twice");
    EXPECT_DEATH(
        {
            Registry reg;
            add_command(reg, new_command("x.y", "X", nullptr));
            add_command(reg, new_command("x.y", "X", nullptr));
        },
        "command x.y is registered twice");
    EXPECT_DEATH(
        {
            Registry reg;
            add_job_kind(reg, new_job_kind("x.y", "X", nullptr));
            add_job_kind(reg, new_job_kind("x.y", "X", nullptr));
        },
        "job kind x.y is registered twice");
    EXPECT_DEATH(
        {
            Registry reg;
            extend_resource(reg, "nope", [](Resource&) {});
        },
        "cannot extend nope: it is not registered");
}

// A declaration to try and the problem it should cause. Each row is run against its own empty
// registry.
struct CheckRow {
    const char* name;
    std::function<void(Registry&)> declare;
    const char* message;  // empty: passes
};

TEST(RegistryTest, CheckReportsTheFirstProblem) {
    const std::vector<CheckRow> rows = {
        {"reserved", [](Registry& r) { add_resource(r, resource_field(new_resource("notes", "n", "N"), text_field("org"))); },
         "notes: field name org is reserved"},
        {"twice",
         [](Registry& r) {
             // Only title is repeated. The field named notes shares its name with the resource,
             // and that is not reported.
             add_resource(r, resource_fields(new_resource("notes", "n", "N"),
                                             {text_field("title"), text_field("notes"), text_field("title")}));
         },
         "notes: field title is declared twice"},
        {"unknown ref",
         [](Registry& r) { add_resource(r, resource_field(new_resource("notes", "n", "N"), ref_field("parent", "nope"))); },
         "notes.parent points at unknown resource nope"},
        {"sort field",
         [](Registry& r) { add_resource(r, resource_sort(new_resource("notes", "n", "N"), "name", false)); },
         "notes: sort field name does not exist"},
        {"first in name order",
         [](Registry& r) {
             // Both resources have a problem and b is declared first, yet the one in a is
             // reported, because the check goes through resources by name and stops at the first
             // problem.
             add_resource(r, resource_fields(new_resource("b", "n", "N"), {text_field("x"), text_field("x")}));
             add_resource(r, resource_field(new_resource("a", "n", "N"), ref_field("p", "nope")));
         },
         "a.p points at unknown resource nope"},
        {"ref to a later resource",
         [](Registry& r) {
             // The target is registered after the resource that points at it. This passes because
             // references are resolved when the check runs, not when the resource is added.
             add_resource(r, resource_field(new_resource("a", "n", "N"), ref_field("p", "zz")));
             add_resource(r, new_resource("zz", "z", "Z"));
         },
         ""},
        {"created_at sort", [](Registry& r) { add_resource(r, resource_sort(new_resource("a", "n", "N"), "created_at", true)); }, ""},
        {"command argument named org",
         [](Registry& r) { add_command(r, command_args(new_command("a.b", "A", nullptr), {text_field("org")})); }, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Registry reg;
        row.declare(reg);
        ::testing::internal::CaptureStderr();
        // The error output is captured around this call alone, because the details are written
        // there while the returned error says only "internal error".
        auto r = check_registry(reg);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (*row.message == 0) {
            EXPECT_TRUE(r);
            // A registry that passes must also stay silent, so nothing may be written to the error
            // output.
            EXPECT_EQ(err, "");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "internal error");
            EXPECT_EQ(err, std::string("internal error: ") + row.message + "\n");
        }
    }
}

// Declares a reserved field name through the kit's registration hook and expects the open itself
// to fail. The problem is therefore caught before a caller ever gets an engine.
TEST(RegistryTest, FailedCheckFailsTheOpen) {
    auto folder = make_temp_folder();
    ::testing::internal::CaptureStderr();
    auto e = open_kit_engine(test_config(folder), [](Registry& r) {
        add_resource(r, resource_field(new_resource("notes", "n", "N"), text_field("id")));
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ErrorKind::internal);
    EXPECT_EQ(err, "internal error: notes: field name id is reserved\n");
    std::filesystem::remove_all(folder);
}

}  // namespace
