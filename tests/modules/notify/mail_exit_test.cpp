// Mail is not lost when the process ends: exits wait for the senders, and the next owner of the data
// folder sends what was left queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/mail_senders.h"
#include "kernel/testkit/fake_peer.h"
#include "kernel/testkit/testkit.h"
#include "modules/notify/mail.h"
#include "tests/modules/notify/mail_fixture.h"

using namespace vuo;

namespace {

FakeResponder webhook_answer_after(std::chrono::milliseconds hold) {
    return [hold](const RecordedRequest&) {
        std::this_thread::sleep_for(hold);
        return FakeResponse{"application/json", "", 204};
    };
}

std::string queued_row(const EngineHandle& engine, const std::string& org, std::chrono::seconds age) {
    Json data{{"to", "a@example.com"},
              {"subject", "aged " + std::to_string(age.count())},
              {"body", "b"},
              {"status", "queued"},
              {"at", time_text(std::chrono::system_clock::now() - age)}};
    auto doc = insert_doc_row(*engine, "outbox", org, data, std::nullopt);
    EXPECT_TRUE(doc);
    return doc ? doc->id : std::string();
}

Json stored(const EngineHandle& engine, const std::string& id) {
    auto doc = load_doc(*engine, "outbox", id);
    if (!doc || !*doc) return nullptr;
    return (*doc)->data;
}

}  // namespace

TEST(MailExitTest, WaitAnswersHowManySendersAreLeft) {
    TestKit kit = start_test_kit();
    FakePeer peer = serve_fake_peer(webhook_answer_after(std::chrono::seconds(5)));
    MailSettingsScope scope({{"VUO_MAIL_WEBHOOK", peer.base + "/mail"}});
    auto doc = queue_mail(kit_admin_context(kit), kit.org, "a@example.com", "s", "b");
    ASSERT_TRUE(doc);
    ::testing::internal::CaptureStderr();
    auto left = wait_for_mail_senders(*kit.engine, 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(left, 1);
    EXPECT_EQ(err, "1 mail message(s) were still being sent; they stay queued and are sent again later\n");
    EXPECT_EQ(stored(kit.engine, doc->id)["status"], "queued");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(wait_for_mail_senders(*kit.engine, 20), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stored(kit.engine, doc->id)["status"], "sent");
}

TEST(MailExitTest, TheWaitEndsAfterTheSenderThreadsThemselves) {
    // What a thread keeps (the TLS library's error and random state, our own scratch) is freed after its work,
    // as the thread ends: an exit must not run beside that.
    static std::atomic<bool> ended{false};
    struct SlowEnd {
        ~SlowEnd() {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ended = true;
        }
    };
    TestKit kit = start_test_kit();
    start_mail_sender(kit.engine, [] {
        thread_local SlowEnd end;
        (void)&end;
    });
    EXPECT_EQ(wait_for_mail_senders(*kit.engine, 20), 0);
    EXPECT_TRUE(ended);
    EXPECT_EQ(kit.engine.use_count(), 1) << "a sender still holds the engine";
}

TEST(MailExitTest, TakingTheFolderSendsWhatWasLeftQueued) {
    FakePeer peer = serve_fake_peer(webhook_answer_after(std::chrono::milliseconds(0)));
    TestKit kit = start_test_kit();
    std::string ten_minutes = queued_row(kit.engine, kit.org, std::chrono::minutes(10));
    std::string two_minutes = queued_row(kit.engine, kit.org, std::chrono::minutes(2));
    std::string two_days = queued_row(kit.engine, kit.org, std::chrono::hours(48));
    kit.engine.reset();  // the folder's owner ends

    {
        // Without mail settings the next owner changes nothing.
        auto engine = open_kit_engine(test_config(kit.folder));
        ASSERT_TRUE(engine) << engine.error().message;
        EXPECT_EQ(live_mail_senders(**engine), 0);
        for (const auto& id : {ten_minutes, two_minutes, two_days}) EXPECT_EQ(stored(*engine, id)["status"], "queued");
    }

    MailSettingsScope scope({{"VUO_MAIL_WEBHOOK", peer.base + "/mail"}});
    auto engine = open_kit_engine(test_config(kit.folder));
    ASSERT_TRUE(engine) << engine.error().message;
    EXPECT_EQ(wait_for_mail_senders(**engine, 20), 0);
    Json sent = stored(*engine, ten_minutes);
    EXPECT_EQ(sent["status"], "sent");
    EXPECT_EQ(sent["error"], nullptr);
    EXPECT_EQ(stored(*engine, two_minutes)["status"], "queued");
    EXPECT_EQ(stored(*engine, two_days)["status"], "failed");
    EXPECT_EQ(stored(*engine, two_days)["error"], "the program stopped before this message was sent");
    auto requests = recorded_requests(peer);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Json::parse(requests[0].body)["subject"], "aged 600");
}

TEST(MailExitTest, OnlyTheProcessThatTakesTheFolderResends) {
    FakePeer peer = serve_fake_peer(webhook_answer_after(std::chrono::milliseconds(0)));
    MailSettingsScope scope({{"VUO_MAIL_WEBHOOK", peer.base + "/mail"}});
    TestKit kit = start_test_kit();
    std::string old = queued_row(kit.engine, kit.org, std::chrono::minutes(10));

    // A second process beside the owner never sends old mail.
    auto standby = open_kit_engine(test_config(kit.folder));
    ASSERT_TRUE(standby) << standby.error().message;
    EXPECT_FALSE(holds_folder_lock(**standby));
    EXPECT_EQ(live_mail_senders(**standby), 0);
    EXPECT_EQ(stored(*standby, old)["status"], "queued");

    EXPECT_EQ(wait_for_mail_senders(*kit.engine, 20), 0);
    kit.engine.reset();
    ASSERT_TRUE(try_take_folder_lock(**standby));
    EXPECT_EQ(wait_for_mail_senders(**standby, 20), 0);
    EXPECT_EQ(stored(*standby, old)["status"], "sent");
    EXPECT_EQ(recorded_requests(peer).size(), 1u);
}
