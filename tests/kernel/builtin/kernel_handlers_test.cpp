// What the kernel attaches to jobs and notifications, and the download-link command.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/string_list.h"
#include "tests/kernel/accounts/account_fixture.h"

using namespace vuo;
using namespace vuo::accounttest;

namespace {

// Registers one kind marked internal, which people other than an administrator may not cancel or
// retry through the general actions, and one that asks for secret_area:run on top of the right to
// write jobs.
void own_page_kind(Registry& reg) {
    JobKind k = new_job_kind("test.own_page", "Own page", [](JobContext&) -> Result<Json> { return Json::object(); });
    k.internal = true;
    add_job_kind(reg, std::move(k));
    add_job_kind(reg, job_kind_permission(new_job_kind("test.guarded", "Guarded",
                                                       [](JobContext&) -> Result<Json> { return Json::object(); }),
                                          "secret_area:run"));
}

// Writes the row straight to the store, so a test can begin with a job in any status without
// running one. The owner argument becomes the person who started the job; nullopt leaves the job
// with no starter.
std::string put_job(const TestKit& kit, const std::string& status, const std::optional<std::string>& owner,
                    const std::string& kind = "test.plain") {
    auto doc = insert_doc_row(*kit.engine, "jobs", kit.org, {{"kind", kind}, {"status", status}, {"title", "t"}}, owner);
    EXPECT_TRUE(doc);
    // On a failed insert the EXPECT has already marked the test as failed; the empty id lets it go
    // on without reading an empty result.
    return doc ? doc->id : "";
}

TEST(KernelJobHandlersTest, DeleteCancelRetry) {
    TestKit kit = start_test_kit(own_page_kind);
    Context admin = kit_admin_context(kit);
    Context owner = kit_user_context(kit, {"owner"});
    // owner and starter hold the same role and differ only in user id, so where one is refused and
    // the other is not, the cause is who started the job.
    Context starter = kit_user_context(kit, {"owner"});
    const char* const kUnfinished = "stop this job first; only a finished job can be deleted";
    EXPECT_TRUE(fails_with(delete_doc(admin, "jobs", put_job(kit, "queued", std::nullopt)), ErrorKind::conflict, kUnfinished));
    // A job being cancelled still counts as unfinished, so it cannot be deleted until it reaches
    // one of the three end states tried below.
    EXPECT_TRUE(fails_with(delete_doc(admin, "jobs", put_job(kit, "cancelling", std::nullopt)), ErrorKind::conflict, kUnfinished));
    for (const char* done : {"succeeded", "failed", "cancelled"})
        EXPECT_TRUE(succeeds(delete_doc(admin, "jobs", put_job(kit, done, std::nullopt)))) << done;
    // The rule on unfinished jobs binds people, even an administrator, but not the system context,
    // which may delete a running job.
    EXPECT_TRUE(succeeds(delete_doc(kit_system_context(kit), "jobs", put_job(kit, "running", std::nullopt))));

    auto cancel = [&](const Context& who, const std::string& id) { return run_action(who, "jobs", id, "cancel", Json::object()); };
    // A queued job goes straight to cancelled. A running one only moves to cancelling, a state
    // that the delete rule above still refuses.
    EXPECT_EQ(*cancel(owner, put_job(kit, "queued", std::nullopt)), (Json{{"status", "cancelled"}}));
    EXPECT_EQ(*cancel(owner, put_job(kit, "running", std::nullopt)), (Json{{"status", "cancelling"}}));
    std::string finished = put_job(kit, "succeeded", std::nullopt);
    // Cancelling a finished job is no error: the action answers with the status the job already
    // has and leaves the row alone, so a late click does no harm.
    EXPECT_EQ(*cancel(owner, finished), (Json{{"status", "succeeded"}}));
    EXPECT_EQ(doc_str(stored(kit, "jobs", finished), "status"), "succeeded");

    auto retry = [&](const Context& who, const std::string& id) { return run_action(who, "jobs", id, "retry", Json::object()); };
    EXPECT_TRUE(fails_with(retry(starter, put_job(kit, "running", starter.actor.user_id)), ErrorKind::conflict,
                           "only a failed or cancelled job can be retried"));
    std::string failed = put_job(kit, "failed", starter.actor.user_id);
    EXPECT_TRUE(fails_with(retry(owner, failed), ErrorKind::forbidden, "only the person who started this job can run it again"));
    // Retry puts the same row back in the queue instead of making a new job, which is why the
    // message is read from the same id. The refused attempt by owner just before left the job
    // failed, so it can still be retried here.
    EXPECT_EQ(*retry(starter, failed), (Json{{"status", "queued"}}));
    EXPECT_EQ(doc_str(stored(kit, "jobs", failed), "message"), "queued again");
    // An administrator may retry a job that someone else started; the starter rule is for everyone
    // below that.
    EXPECT_TRUE(succeeds(retry(admin, put_job(kit, "cancelled", starter.actor.user_id))));
    Context narrow = starter;
    // jobs:write is enough to reach the retry action, and the starter matches, so what remains to
    // refuse the call is the permission set on the kind itself.
    narrow.actor.permissions = {"jobs:write"};
    EXPECT_TRUE(fails_with(retry(narrow, put_job(kit, "failed", starter.actor.user_id, "test.guarded")),
                           ErrorKind::forbidden, "you are not allowed to do this (secret_area:run)"));

    // Even the person who started an internal job is refused here, both for cancel and for retry,
    // each with its own wording.
    std::string own = put_job(kit, "queued", starter.actor.user_id, "test.own_page");
    EXPECT_TRUE(fails_with(cancel(starter, own), ErrorKind::forbidden,
                           "this job can only be stopped from its own page; use the button there"));
    EXPECT_TRUE(fails_with(retry(starter, put_job(kit, "failed", starter.actor.user_id, "test.own_page")),
                           ErrorKind::forbidden, "this job can only start again from its own page; use the button there"));
    // The same job is used again: the answer is cancelled and not cancelling, which shows that the
    // refused attempt above left it queued. An administrator is not held by the internal rule.
    EXPECT_EQ(*cancel(admin, own), (Json{{"status", "cancelled"}}));
}

// The file store declares `files`; a plain stand-in serves where it is not registered.
void files_if_missing(Registry& reg) {
    // Leaves an existing declaration alone, so the name is not registered a second time.
    if (reg.resource("files")) return;
    add_resource(reg, resource_fields(new_resource("files", "file", "Files"), {required(text_field("name"))}));
}

TEST(KernelFileLinkTest, LifetimeIsHeldBetweenTenSecondsAndAnHour) {
    TestKit kit = start_test_kit(files_if_missing);
    Context owner = kit_user_context(kit, {"owner"});
    auto kept = insert_doc_row(*kit.engine, "files", kit.org, {{"name", "c.txt"}}, std::nullopt);
    ASSERT_TRUE(kept);
    // Each pair is the lifetime asked and the lifetime given, in seconds. A value out of range is
    // moved to the nearest limit and not refused: 5 and -3 become 10, 86400 becomes 3600, and 600
    // stays as it is.
    for (auto [ttl, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 10}, {86400, 3600}, {-3, 10}, {600, 600}}) {
        auto r = execute_command(owner, "files.link", {{"id", kept->id}, {"ttl_secs", ttl}});
        ASSERT_TRUE(succeeds(r)) << ttl;
        EXPECT_EQ((*r)["expires_in"], want) << ttl;
        // rfind with position 0 can match only at the start, so this tests that the path begins
        // with the prefix.
        EXPECT_EQ((*r)["path"].get<std::string>().rfind("/dl/vuo_", 0), 0u);
    }
    EXPECT_TRUE(fails_with(execute_command(owner, "files.link", {{"id", "no-such-file"}}), ErrorKind::not_found,
                           "file not found"));
}

TEST(KernelNotificationHandlersTest, MarkingRead) {
    TestKit kit = start_test_kit();
    Context me = kit_user_context(kit, {"viewer"});
    Context other = kit_user_context(kit, {"viewer"});
    // A null read leaves the field out of the row altogether, which is a different case from
    // storing false.
    auto put = [&](const Context& who, Json read) {
        Json data = {{"user", *who.actor.user_id}, {"title", "n"}, {"level", "info"}};
        if (!read.is_null()) data["read"] = read;
        return insert_doc_row(*kit.engine, "notifications", kit.org, data, std::nullopt)->id;
    };
    put(me, false);
    put(me, "true");
    put(me, true);
    std::string one = put(me, Json());
    std::string theirs = put(other, false);
    // Of the four notifications for this person, only the one holding a real JSON true counts as
    // read. False, the text "true" and a missing field are all unread, which gives 3; the second
    // call then finds nothing left to mark.
    EXPECT_EQ(*execute_command(me, "notifications.mark_all_read", Json::object()), (Json{{"marked", 3}}));
    EXPECT_EQ(*execute_command(me, "notifications.mark_all_read", Json::object()), (Json{{"marked", 0}}));
    EXPECT_EQ(stored(kit, "notifications", one).data["read"], true);
    // Marking all as read stops at the caller's own notifications, though both people are in the
    // same organisation.
    EXPECT_EQ(stored(kit, "notifications", theirs).data["read"], false);
    EXPECT_EQ(*run_action(other, "notifications", theirs, "mark_read", Json::object()), (Json{{"read", true}}));
    EXPECT_EQ(stored(kit, "notifications", theirs).data["read"], true);
    EXPECT_TRUE(fails_with(run_action(me, "notifications", theirs, "mark_read", Json::object()), ErrorKind::not_found,
                           "notification not found")) << "another person's notification is not seen";
    // Entries that are not strings are skipped, not converted, and a nested list is not opened, so
    // 1, null and ["c"] all drop out and the order of the rest is kept.
    EXPECT_EQ(json_string_list(Json::parse(R"(["a", 1, null, "b", ["c"]])")), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
