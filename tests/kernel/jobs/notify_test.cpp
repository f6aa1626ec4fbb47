/*
 * Checks that notify_user stores a notice as a document in the recipient's own organisation and
 * announces it on the engine's event channel. The tests subscribe first, then make the calls, and
 * compare the stored rows with the events read from the channel. A recipient who does not exist
 * must leave no row, no event and no output.
 */
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "modules/notify/notify_user.h"
#include "tests/kernel/jobs/job_fixture.h"

using namespace vuo;
using namespace vuo::jobtest;

namespace {

// Reads the table directly, across all organisations, so a notice stored in the wrong one would
// still show up. Sorting by rowid gives the order of insertion, which lets the tests use rows[0]
// for the first call.
std::vector<Document> notifications(const JobKit& k) {
    auto r = db_query_docs(*k.kit.engine->db,
                           std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = 'notifications' ORDER BY rowid",
                           {});
    EXPECT_TRUE(r);
    return r ? *r : std::vector<Document>{};
}

TEST(JobNotifyUserTest, StoresTheNoticeInThePersonsOwnOrganisation) {
    JobKit k = start_job_kit();
    Context far = kit_org_context(k.kit, "Far away");
    // A person without any organisation, whose notice must be stored without one as well.
    auto loner = insert_doc_row(k.engine(), "users", std::nullopt, {{"email", "lone@kit.test"}, {"status", "active"}},
                                std::nullopt);
    ASSERT_TRUE(loner);
    EventReceiver channel = k.engine().events.subscribe();

    // The caller acts for the kit's organisation; the notice lands where the person is.
    notify_user(k.system_in_org(), *far.actor.user_id, "warning", "Heads up", "Body text", std::string("#/alerts"));
    // Nothing is corrected or filled in: the unknown level and the empty texts are stored as
    // given, and a missing link becomes null.
    notify_user(k.system_in_org(), loner->id, "bogus-level", "", "", std::nullopt);
    auto rows = notifications(k);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].org, far.actor.org_id);
    EXPECT_EQ(rows[0].created_by, std::nullopt);
    EXPECT_EQ(rows[0].data, (Json{{"user", *far.actor.user_id},
                                  {"level", "warning"},
                                  {"title", "Heads up"},
                                  {"body", "Body text"},
                                  {"link", "#/alerts"},
                                  {"read", false}}));
    EXPECT_EQ(rows[1].org, std::nullopt);
    EXPECT_EQ(rows[1].data, (Json{{"user", loner->id},
                                  {"level", "bogus-level"},
                                  {"title", ""},
                                  {"body", ""},
                                  {"link", nullptr},
                                  {"read", false}}));

    // The event channel carries "notification.created"; listeners never see it.
    std::vector<Event> seen;
    // Reads until the channel has no further event to give and skips events with other names, so
    // unrelated ones cannot upset the count.
    for (EventRead r = channel.try_read(); r.kind == EventRead::Kind::event; r = channel.try_read())
        if (r.event.name == "notification.created") seen.push_back(r.event);
    ASSERT_EQ(seen.size(), 2u);
    // The event carries just the person and the title. Whoever needs the body, level or link has
    // to read the document.
    EXPECT_EQ(seen[0].data, (Json{{"user", *far.actor.user_id}, {"title", "Heads up"}}));
    EXPECT_EQ(seen[0].org, far.actor.org_id);
    EXPECT_EQ(seen[1].org, std::nullopt);
    EXPECT_TRUE(k.log->named("notification.created").empty());
}

TEST(JobNotifyUserTest, AnUnknownPersonIsSkippedSilently) {
    JobKit k = start_job_kit();
    EventReceiver channel = k.engine().events.subscribe();
    // The capture has to exist before the call, or a printed warning would be missed.
    StderrCapture err;
    notify_user(k.system(), "no-such-user", "info", "Hello", "", std::nullopt);
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(notifications(k).empty());
    // Stricter than the filter in the test above: an event of whatever name would fail here.
    EXPECT_NE(channel.try_read().kind, EventRead::Kind::event);
}

}  // namespace
