// The analytics job kinds as the catalogue shows them, and who may queue them.
#include <gtest/gtest.h>

#include "kernel/engine/engine.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/catalog.h"
#include "modules/compute/optimizer.h"
#include "tests/modules/compute/analysis_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// One expected field, written as a literal row so that the tables below stay readable. A nullptr
// in default_value becomes JSON null and stands for a field without a default.
struct AnalyticsFieldRow {
    const char* name;
    const char* kind;
    bool required;
    Json default_value;
    const char* help;
};

// The declared fields as the catalogue describes them, in declaration order; no list, search, read-only or
// unique flag on any of them.
void expect_registration_fields(const std::vector<Field>& declared, const std::vector<AnalyticsFieldRow>& want,
                                const std::string& owner) {
    // The sizes must agree before the loop indexes both lists. ASSERT leaves only this helper, so
    // the calling test goes on with its next kind or command, and the owner in the message tells
    // which one differed.
    ASSERT_EQ(declared.size(), want.size()) << owner;
    for (std::size_t i = 0; i < want.size(); ++i) {
        Json d = describe_field(declared[i]);
        const AnalyticsFieldRow& f = want[i];
        EXPECT_EQ(d["name"], f.name) << owner;
        EXPECT_EQ(d["kind"], f.kind) << f.name;
        EXPECT_EQ(d["required"], f.required) << f.name;
        // Defaults are compared as text because JSON numbers compare by value: 1 equals 1.0, but
        // their texts differ. This way a float default of 1.0 can't quietly turn into an integer.
        EXPECT_EQ(d["default"].dump(), f.default_value.dump()) << f.name;
        EXPECT_EQ(d["help"], f.help) << f.name;
        // The description has to carry all four flags as booleans. A missing key would read as
        // null, which doesn't convert to bool and would throw instead of passing as false.
        EXPECT_FALSE(d["list"] || d["search"] || d["readonly"] || d["unique"]) << f.name;
    }
}

}  // namespace

TEST(AnalysisRegistrationTest, JobKindsWithTheirFieldsInOrder) {
    TestKit kit = analysis_kit();
    // Expected titles, help texts and fields are repeated here word for word instead of being
    // taken from the module. A change to what users read therefore has to be made in both places.
    struct KindRow {
        const char* name;
        const char* title;
        const char* help;
        std::vector<AnalyticsFieldRow> fields;
    };
    // Rows are matched to the declared fields by position, not by name. A new field needs its row
    // at the same place in the list; put elsewhere, it makes the rows after it fail as well.
    const KindRow kinds[] = {
        {"analytics.summary", "Summarise a source", "Statistics of a number, overall or for each value of another property.",
         {{"source", "ref", true, nullptr, "The source to summarise"},
          {"field", "text", false, nullptr, "The number property to calculate statistics for. Leave empty to only count."},
          {"group_by", "text", false, nullptr, "A property whose values split the features into groups"},
          {"stats", "tags", false, nullptr, "Any of count, sum, mean, min, max, median. Empty means all."}}},
        {"analytics.zonal", "Statistics by zone", "Counts the points inside each zone (polygon) and adds up a value.",
         {{"points", "ref", true, nullptr, "The source of points"},
          {"zones", "ref", true, nullptr, "The source of polygons"},
          {"value_field", "text", false, nullptr, "A number property of the points to calculate statistics for"},
          {"stats", "tags", false, nullptr, "Any of sum, mean, min, max, median. Empty means all."},
          {"output_name", "text", false, nullptr, "The name of the new source"}}},
        {"analytics.density", "Density grid", "Counts features in a square grid laid over the source.",
         {{"source", "ref", true, nullptr, "The source to count"},
          {"cell_km", "float", false, 1.0, "Width of a grid cell in km (at least 0.1)"},
          {"weight_field", "text", false, nullptr, "A number property to add up instead of counting"},
          {"output_name", "text", false, nullptr, "The name of the new source"}}},
        {"analytics.change", "Find changes", "Compares two versions of a source and marks what was added, removed or moved.",
         {{"before", "ref", true, nullptr, "The older source"},
          {"after", "ref", true, nullptr, "The newer source"},
          {"match_km", "float", false, 0.025, "How close (km) two features must be to count as the same one"},
          {"key_field", "text", false, nullptr,
           "A property that identifies a feature, such as an id. Leave empty to match by place."},
          {"output_name", "text", false, nullptr, "The name of the new source"}}},
        {"analytics.cluster", "Find clusters", "Groups points that lie close together (DBSCAN).",
         {{"source", "ref", true, nullptr, "The source of points"},
          {"eps_km", "float", true, nullptr, "How close (km) points must be to belong together"},
          {"min_points", "int", false, 4, "How many points make a cluster"},
          {"output_name", "text", false, nullptr, "The name of the new source"}}},
        {"optimizer.run", "Find the best settings",
         "Runs a read-only command many times with different settings and keeps the best.",
         {{"target", "text", true, nullptr, "The command to run, such as compute.evaluate_expression"},
          {"base_args", "json", false, nullptr, "Settings that stay the same, for example {\"expression\": \"-(x-3)^2\"}"},
          {"zuzor", "json", true, nullptr, "What to try for each setting: {\"x\": {\"min\": 0, \"max\": 6, \"step\": 1}}"},
          {"objective", "text", true, nullptr, "Where the number to improve is in the command's answer, such as metrics.f1"},
          {"maximize", "bool", false, true, "Look for the biggest number. Turn off to look for the smallest."},
          {"method", "enum", false, "random", "Grid tries every combination, random tries samples"},
          {"budget", "int", false, 50, "How many tries at most (1 to 500)"},
          {"seed", "int", false, 1, "The same seed repeats the same random search"}}},
    };
    for (const auto& k : kinds) {
        const JobKind* kind = kit.engine->registry.job_kind(k.name);
        // The lookup gives a pointer that is null for an unknown name, so the test stops here
        // before reading through it.
        ASSERT_TRUE(kind) << k.name;
        EXPECT_EQ(kind->title, k.title);
        EXPECT_EQ(kind->help, k.help);
        // The same permission is expected for all six kinds, and the refusals further down depend
        // on it.
        EXPECT_EQ(kind->permission, "compute:write");
        EXPECT_FALSE(kind->internal);
        expect_registration_fields(kind->args, k.fields, k.name);
    }

    // Reading compute is not enough to queue an analysis.
    Context reader = kit_admin_context(kit);
    // The flag is turned off so that the list of permissions below decides. The context otherwise
    // remains that of the kit's administrator, including the organisation.
    reader.actor.superadmin = false;
    // Rights on jobs and sources are granted on purpose: the one thing lacking is compute:write,
    // so nothing else can explain the refusal.
    reader.actor.permissions = {"compute:read", "jobs:*", "sources:*"};
    for (const auto& k : kinds) {
        // The required fields are filled in so that a missing one can't be what stops the job. The
        // value "x" is no real source or command, yet the error is about the permission, which
        // shows that this is checked before the values are looked at.
        Json payload = Json::object();
        for (const auto& f : k.fields)
            if (f.required) payload[f.name] = "x";
        auto job = enqueue_job(reader, k.name, "", payload, std::nullopt, false);
        ASSERT_FALSE(job) << k.name;
        EXPECT_EQ(job.error().message, "you are not allowed to do this (compute:write)");
    }
}

TEST(AnalysisRegistrationTest, CommandsWithTheirFields) {
    TestKit kit = analysis_kit();
    // Like KindRow, but with a permission for each row, since the commands differ: two need
    // compute:read and cancelling needs compute:write.
    struct CommandRow {
        const char* name;
        const char* title;
        const char* help;
        const char* permission;
        std::vector<AnalyticsFieldRow> fields;
    };
    // An empty field list, as for compute.queue, is a check too: the helper compares the sizes
    // first, so an argument added to that command fails here.
    const CommandRow commands[] = {
        {"compute.evaluate_expression", "Calculator",
         "Works out a math expression. Whole numbers divide as whole numbers: write 1.0 / 2.0 to get 0.5.", "compute:read",
         {{"expression", "text", true, nullptr, "For example -(x - 3)^2"},
          {"variables", "json", false, nullptr, "Numbers for the names used, for example {\"x\": 2}"}}},
        {"compute.queue", "Job queue", "How many jobs wait, run, finished or failed, and how each kind of job is doing.",
         "compute:read", {}},
        {"compute.cancel_queued", "Cancel waiting jobs",
         "Cancels the jobs that have not started yet, of one kind if you name it.", "compute:write",
         {{"kind", "text", false, nullptr, "Only cancel jobs of this kind, such as analytics.density"}}},
    };
    for (const auto& c : commands) {
        const Command* command = kit.engine->registry.command(c.name);
        ASSERT_TRUE(command) << c.name;
        EXPECT_EQ(command->title, c.title);
        EXPECT_EQ(command->help, c.help);
        EXPECT_EQ(command->permission, c.permission);
        // None of the three may be open to callers without a permission check by being marked
        // public.
        EXPECT_FALSE(command->public_);
        expect_registration_fields(command->args, c.fields, c.name);
    }
    const JobKind* optimizer = kit.engine->registry.job_kind("optimizer.run");
    ASSERT_TRUE(optimizer);
    // Index 5 is "method", the sixth field in the table of the test above; inserting a field
    // before it moves the index. The allowed values keep the order grid, random, although random
    // is the default.
    EXPECT_EQ(optimizer->args[5].values, (std::vector<std::string>{"grid", "random"}));

    // Only optimizer jobs meet the optimizer's check when a job document is created.
    Context admin = kit_admin_context(kit);
    // The unknown field is what gets reported here, so a density job goes through the ordinary
    // field check and gets no message about budgets or targets.
    auto other = enqueue_job(admin, "analytics.density", "", {{"source", "x"}, {"budget_is_not_read", 1}}, std::nullopt, false);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "job analytics.density: unknown field \"budget_is_not_read\"");
    NewDoc plain;
    // A budget of 0 is the very value that is refused below. With another kind in the document the
    // check accepts it, so the kind is looked at before the payload.
    plain.data = {{"kind", "analytics.density"}, {"payload", {{"budget", 0}}}};
    EXPECT_TRUE(check_optimizer_job(admin, plain));
    NewDoc bad;
    // The payload also lacks the search space and the objective, both required for this kind. The
    // message is about the budget all the same, because 0 lies below the lowest allowed value of
    // 1.
    bad.data = {{"kind", "optimizer.run"}, {"payload", {{"target", "compute.queue"}, {"budget", 0}}}};
    auto refused = check_optimizer_job(admin, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The budget must be between 1 and 500 tries.");
}
