// Scheduled tasks through the real vuo program on a fresh local data folder.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;

// Ends in a space so that each case can append its own --set options. Name, repeat and time are
// already valid here, which leaves the appended options as the cause of a refusal.
const std::string kCreate = "create scheduled_tasks --set name=n --set repeat=daily --set at=09:30 ";

// Parses with exceptions turned off, so output that is not JSON becomes a discarded value and a
// failed check that prints both output streams. The check cannot be an ASSERT, because the
// function returns a value.
Json parse_out(const testing::ProcessResult& r) {
    auto j = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
}

TEST(SchedulerBinaryTest, TaskChecksAnswerWithTheirOwnMessages) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    const std::string refused = " cannot be scheduled: a task may not sign people in, change access or start workflows.";
    struct Case {
        std::string args;
        std::string message;
    };
    // Leaves the JSON text and the shell quote open; the caller adds the ids and then closes both.
    // The fixed part takes 26 bytes here and 2 at the close, so 19,973 ids characters make 20,001
    // bytes and 19,972 make exactly 20,000.
    const std::string bulk_args = "--set 'args:={\"action\":\"cancel\",\"ids\":\"";
    const std::vector<Case> cases = {
        {"--set run=command --set 'target= jobs.enqueue '", "\"jobs.enqueue\"" + refused},
        {"--set run=command --set target=auth.login", "\"auth.login\"" + refused},
        {"--set run=command --set target=workflows.run", "\"workflows.run\"" + refused},
        {"--set run=command --set target=nope", "there is no command called \"nope\""},
        {"--set run=job --set target=nope", "there is no job called \"nope\""},
        {"--set run=job --set target=scheduler.command",
         "the job \"scheduler.command\" starts only from its own button, so it cannot be scheduled"},
        {"--set run=command --set target=jobs.counts --set 'args:=[1]'",
         "\"args\" must be an object like {\"area\": \"north\"}"},
        // {"action":"cancel","ids":"…"} of 20,001 bytes.
        {"--set run=command --set target=jobs.bulk " + bulk_args + std::string(19973, 'x') + "\"}'",
         "\"args\" is too big (the limit is 20,000 characters)"},
        {"--set run=command --set target=jobs.counts --set repeat=weekly --set weekday=Mon",
         "scheduled task: \"weekday\": must be one of: mon, tue, wed, thu, fri, sat, sun"},
    };
    // Exit code 2 and the whole of stderr are compared, so an extra prefix or a second line would
    // fail too. The cases share one data folder, which lets the count after the loop show that
    // none of them stored a task.
    for (const auto& c : cases) {
        auto r = f.local(kCreate + c.args);
        EXPECT_EQ(r.exit, 2) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err, "Error: " + c.message + "\n") << c.args;
    }
    // The largest args still accepted: 19,972 + 28 = 20,000 bytes, so the limit itself is allowed.
    auto exact = f.local("--json " + kCreate + "--set run=command --set target=jobs.bulk " + bulk_args +
                         std::string(19972, 'x') + "\"}'");
    EXPECT_EQ(exact.exit, 0) << exact.err;
    EXPECT_EQ(f.sql("select count(*) from docs where kind = 'scheduled_tasks'"), "1\n");

    // The = form sends the text "5" and the := form the JSON number 5.0. Both must come back as
    // the integer 5; the comparison is on the dumped text because 5.0 would equal 5 as a number.
    for (const char* minutes : {"every_minutes=5", "every_minutes:=5.0"}) {
        auto r = f.local("--json create scheduled_tasks --set name=m --set run=command --set target=jobs.counts "
                         "--set repeat=every_minutes --set " + std::string(minutes));
        ASSERT_EQ(r.exit, 0) << minutes << r.err;
        EXPECT_EQ(parse_out(r)["every_minutes"].dump(), "5") << minutes;
    }
}

TEST(SchedulerBinaryTest, NewTasksArePlannedAndRunNowLeavesThePlan) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto made = f.local("--json " + kCreate + "--set run=command --set target=jobs.counts");
    ASSERT_EQ(made.exit, 0) << made.err;
    Json task = parse_out(made);
    const std::string id = task["id"];
    const std::string next = task["next_run"];
    // A full time text has 24 characters: 10 for the date, then 14 from the T to the Z. The date
    // depends on when the test runs, so only the part from position 10 is compared with a fixed
    // value.
    EXPECT_EQ(next.size(), 24u);
    EXPECT_EQ(next.substr(10), "T09:30:00.000Z");
    ASSERT_TRUE(task["run_as"].is_string());
    EXPECT_EQ(f.sql("select json_extract(data, '$.email') from docs where kind = 'users' and id = '" +
                    task["run_as"].get<std::string>() + "'"),
              std::string(testing::kBinaryAdminEmail) + "\n");

    // A rename changes neither what runs nor when, so the plan and the runner must stay as they
    // were.
    auto renamed = f.local("--json update scheduled_tasks " + id + " --set name=renamed");
    ASSERT_EQ(renamed.exit, 0) << renamed.err;
    EXPECT_EQ(parse_out(renamed)["next_run"], next);
    EXPECT_EQ(parse_out(renamed)["run_as"], task["run_as"]);

    // A command task started by run_now finishes within the action itself, so the status is
    // already "ok" and no job is recorded. Reading last_job with a null default accepts both an
    // absent and a null member.
    auto ran = f.local("--json action scheduled_tasks " + id + " run_now");
    ASSERT_EQ(ran.exit, 0) << ran.err;
    Json after = parse_out(ran);
    EXPECT_EQ(after["last_status"], "ok");
    EXPECT_EQ(after.value("last_job", Json()), Json());
    EXPECT_EQ(after["run_count"], 1);
    EXPECT_EQ(after["next_run"], next);
    EXPECT_EQ(after["failures_in_a_row"], 0);

    auto upcoming = f.local("--json run scheduler.upcoming --set hours:=1000");
    ASSERT_EQ(upcoming.exit, 0) << upcoming.err;
    EXPECT_EQ(parse_out(upcoming), (Json::array({{{"id", id}, {"name", "renamed"}, {"next_run", next}}})));

    // Fill the organisation up to 200 tasks: the next one is refused.
    ASSERT_EQ(f.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
                    "INSERT INTO docs (id, kind, org, data, created_at, updated_at) "
                    "SELECT lower(hex(randomblob(16))), 'scheduled_tasks', (SELECT org FROM docs WHERE id = '" + id +
                    "'), '{\"name\":\"filler\"}', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM n; "
                    "SELECT count(*) FROM docs WHERE kind = 'scheduled_tasks'"),
              "200\n");
    // The full organisation gives exit code 1, while the refused input in the test above gives 2.
    auto full = f.local(kCreate + "--set run=command --set target=jobs.counts");
    EXPECT_EQ(full.exit, 1);
    EXPECT_EQ(full.err, "Error: An organization can have at most 200 scheduled tasks. Delete the ones you no longer need.\n");
}

}  // namespace
}  // namespace vuo
