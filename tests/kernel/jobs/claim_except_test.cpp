// The claim that leaves one kind of job in the queue.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/jobs/queue.h"
#include "kernel/jobs/runner.h"
#include "kernel/registry/registry.h"
#include "kernel/testkit/testkit.h"

namespace vuo {
namespace {

TEST(JobClaimExceptTest, JobsOfTheLeftKindStayQueuedAndTheOthersRunInOrder) {
    TestKit kit = start_test_kit([](Registry& reg) {
        for (const char* name : {"claim.held", "claim.other"})
            add_job_kind(reg, new_job_kind(name, name, [](JobContext&) -> Result<Json> { return Json{{"ran", true}}; }));
    });
    Context admin = kit_admin_context(kit);
    // The held job is queued first, so a claim that merely took the oldest job would pick it and
    // fail the checks below.
    auto held = enqueue_job(admin, "claim.held", "held", Json::object(), std::nullopt, false);
    auto first = enqueue_job(admin, "claim.other", "first", Json::object(), std::nullopt, false);
    auto second = enqueue_job(admin, "claim.other", "second", Json::object(), std::nullopt, false);
    ASSERT_TRUE(held.ok() && first.ok() && second.ok());

    // The value tells whether a job was run, apart from whether the claim itself failed.
    auto ran = run_one_job_except(kit.engine, "claim.held");
    ASSERT_TRUE(ran.ok() && *ran);
    // Reads the row anew at every call; "gone" keeps a missing row from looking like a job with an
    // empty status.
    auto status = [&](const Document& job) {
        auto doc = load_doc(*kit.engine, "jobs", job.id);
        return doc && *doc ? (*doc)->data.value("status", "") : std::string("gone");
    };
    EXPECT_EQ(status(*held), "queued");
    EXPECT_EQ(status(*first), "succeeded");
    EXPECT_EQ(status(*second), "queued");
    ASSERT_TRUE(run_one_job_except(kit.engine, "claim.held").value());
    // The held job is still queued, yet the answer is a plain false and not an error.
    auto none = run_one_job_except(kit.engine, "claim.held");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    EXPECT_EQ(status(*held), "queued");
    // The unrestricted claim takes the held job, which shows it was runnable all along and was
    // merely passed over.
    EXPECT_TRUE(run_one_job(kit.engine).value());
    EXPECT_EQ(status(*held), "succeeded");

    // Still the claim index's walk, sorting nothing.
    auto plan = db_query_rows(*kit.engine->db, std::string("EXPLAIN QUERY PLAN ") + kClaimNextJobExceptStatement,
                              {now_text(), std::string("claim.held")});
    ASSERT_TRUE(plan.ok());
    std::string details;
    // SQLite puts the readable step description in the last column of each plan row.
    for (const auto& row : *plan) details += std::get<std::string>(row.back()) + "\n";
    EXPECT_NE(details.find("USING INDEX idx_docs_job_claim"), std::string::npos) << details;
    // This is SQLite's wording for a separate sorting step, which would mean the index no longer
    // supplies the order.
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}

}  // namespace
}  // namespace vuo
