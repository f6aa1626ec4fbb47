// The analytics job kinds as the catalogue shows them, and who may queue them.
#include <gtest/gtest.h>

#include "kernel/engine/engine.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/catalog.h"
#include "tests/modules/compute/analysis_fixture.h"

using namespace vuo;
using namespace vuo::testing;

TEST(AnalysisRegistrationTest, JobKindsWithTheirFieldsInOrder) {
    TestKit kit = analysis_kit();
    struct FieldRow {
        const char* name;
        const char* kind;
        bool required;
        Json default_value;
        const char* help;
    };
    struct KindRow {
        const char* name;
        const char* title;
        const char* help;
        std::vector<FieldRow> fields;
    };
    const KindRow kinds[] = {
        {"analytics.summary", "Summarise a source", "Statistics of a number, overall or for each value of another property.",
         {{"source", "text", true, nullptr, "The source to summarise"},
          {"field", "text", false, nullptr, "The number property to calculate statistics for. Leave empty to only count."},
          {"group_by", "text", false, nullptr, "A property whose values split the features into groups"},
          {"stats", "tags", false, nullptr, "Any of count, sum, mean, min, max, median. Empty means all."}}},
        {"analytics.zonal", "Statistics by zone", "Counts the points inside each zone (polygon) and adds up a value.",
         {{"points", "text", true, nullptr, "The source of points"},
          {"zones", "text", true, nullptr, "The source of polygons"},
          {"value_field", "text", false, nullptr, "A number property of the points to calculate statistics for"},
          {"stats", "tags", false, nullptr, "Any of sum, mean, min, max, median. Empty means all."},
          {"output_name", "text", false, nullptr, "The name of the new source"}}},
        {"analytics.density", "Density grid", "Counts features in a square grid laid over the source.",
         {{"source", "text", true, nullptr, "The source to count"},
          {"cell_km", "float", false, 1.0, "Width of a grid cell in km (at least 0.1)"},
          {"weight_field", "text", false, nullptr, "A number property to add up instead of counting"},
          {"output_name", "text", false, nullptr, "The name of the new source"}}},
    };
    for (const auto& k : kinds) {
        const JobKind* kind = kit.engine->registry.job_kind(k.name);
        ASSERT_TRUE(kind) << k.name;
        EXPECT_EQ(kind->title, k.title);
        EXPECT_EQ(kind->help, k.help);
        EXPECT_EQ(kind->permission, "compute:write");
        EXPECT_FALSE(kind->internal);
        ASSERT_EQ(kind->args.size(), k.fields.size()) << k.name;
        for (std::size_t i = 0; i < k.fields.size(); ++i) {
            Json d = describe_field(kind->args[i]);
            const FieldRow& f = k.fields[i];
            EXPECT_EQ(d["name"], f.name) << k.name;
            EXPECT_EQ(d["kind"], f.kind) << f.name;
            EXPECT_EQ(d["required"], f.required) << f.name;
            EXPECT_EQ(d["default"].dump(), f.default_value.dump()) << f.name;
            EXPECT_EQ(d["help"], f.help) << f.name;
            EXPECT_FALSE(d["list"] || d["search"] || d["readonly"] || d["unique"]) << f.name;
        }
    }

    // Reading compute is not enough to queue an analysis.
    Context reader = kit_admin_context(kit);
    reader.actor.superadmin = false;
    reader.actor.permissions = {"compute:read", "jobs:*", "sources:*"};
    for (const auto& k : kinds) {
        Json payload = Json::object();
        for (const auto& f : k.fields)
            if (f.required) payload[f.name] = "x";
        auto job = enqueue_job(reader, k.name, "", payload, std::nullopt, false);
        ASSERT_FALSE(job) << k.name;
        EXPECT_EQ(job.error().message, "you are not allowed to do this (compute:write)");
    }
}
