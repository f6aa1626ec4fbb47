// The outbox message queue_mail stores, the mail webhook route, and who may read flagged mail.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "kernel/engine/mail_senders.h"
#include "kernel/ops/ops.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/fake_peer.h"
#include "kernel/testkit/testkit.h"
#include "kernel/text.h"
#include "modules/notify/mail.h"
#include "tests/modules/notify/mail_fixture.h"

using namespace vuo;

namespace {

std::vector<std::string> member_names(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [k, v] : object.items()) names.push_back(k);
    return names;
}

FakeResponder status_response(std::uint16_t status, std::chrono::milliseconds hold = {}) {
    return [status, hold](const RecordedRequest&) {
        std::this_thread::sleep_for(hold);
        return FakeResponse{"application/json", "", status};
    };
}

}  // namespace

TEST(MailOutboxTest, RecordedWhenNoMailSystemIsSet) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
    };
    const Case cases[] = {
        {"nothing set", {}},
        {"white space only", {{"VUO_SMTP_URL", " \t "}, {"VUO_MAIL_WEBHOOK", "\u00a0"}}},
        {"only the sender set", {{"VUO_MAIL_FROM", "Ops <o@example.com>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailSettingsScope scope(c.settings);
        auto doc = queue_mail(admin, kit.org, "a@example.com", "Hello", "Line one\nline two");
        ASSERT_TRUE(doc) << doc.error().message;
        EXPECT_EQ(live_mail_senders(*kit.engine), 0);
        EXPECT_EQ(member_names(doc->data), (std::vector<std::string>{"at", "body", "status", "subject", "to"}));
        EXPECT_EQ(doc->data["status"], "recorded");
        EXPECT_EQ(doc->data["to"], "a@example.com");
        EXPECT_EQ(doc->data["body"], "Line one\nline two");
        EXPECT_EQ(doc->kind, "outbox");
        EXPECT_EQ(doc->org, kit.org);
        EXPECT_EQ(doc->created_by, admin.actor.user_id);
        EXPECT_EQ(doc->data["at"].get<std::string>().size(), std::string("2024-05-01T09:30:00.000Z").size());
        auto stored = load_doc(*kit.engine, "outbox", doc->id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->data, doc->data);
    }
}

TEST(MailOutboxTest, SystemCallerAndFlaggedMail) {
    TestKit kit = start_test_kit();
    auto plain = queue_mail(kit_system_context(kit), std::nullopt, "a@example.com", "s", "b");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->created_by);
    EXPECT_FALSE(plain->org);
    auto flagged = queue_mail(kit_system_context(kit), kit.org, "a@example.com", "s", "b", true);
    ASSERT_TRUE(flagged);
    EXPECT_EQ(flagged->data["admin_only"], true);
    EXPECT_EQ(member_names(flagged->data),
              (std::vector<std::string>{"admin_only", "at", "body", "status", "subject", "to"}));
}

TEST(MailWebhookTest, OutcomeFollowsTheAnswer) {
    struct Case {
        std::uint16_t status;
        const char* outcome;
        Json error;
    };
    const Case cases[] = {
        {204, "sent", nullptr},
        {200, "sent", nullptr},
        {500, "failed", "the mail service did not accept the message"},
        {302, "failed", "the mail service did not accept the message"},
    };
    TestKit kit = start_test_kit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FakePeer peer = serve_fake_peer(status_response(c.status, std::chrono::milliseconds(200)));
        MailSettingsScope scope({{"VUO_MAIL_WEBHOOK", peer.base + "/mail"}});
        auto doc = queue_mail(kit_admin_context(kit), kit.org, "a@example.com", "Grüße", "Body\nwith é");
        ASSERT_TRUE(doc);
        // Answered before delivery ends, whatever the outcome.
        EXPECT_EQ(doc->data["status"], "queued");
        auto after = outbox_after_senders(kit.engine, doc->id);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->data["status"], c.outcome);
        EXPECT_EQ(after->data["error"], c.error);
        EXPECT_EQ(after->data["subject"], "Grüße");
        auto requests = recorded_requests(peer);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/mail");
        EXPECT_EQ(requests[0].body, R"({"body":"Body\nwith é","subject":"Grüße","to":"a@example.com"})");
        bool json_type = false;
        for (const auto& [name, value] : requests[0].headers)
            if (ascii_lower(name) == "content-type") json_type = value == "application/json";
        EXPECT_TRUE(json_type);
    }
}

TEST(MailWebhookTest, SilentServiceFailsAfterEightSeconds) {
    TestKit kit = start_test_kit();
    FakePeer peer = serve_fake_peer(status_response(204, std::chrono::seconds(11)));
    MailSettingsScope scope({{"VUO_MAIL_WEBHOOK", peer.base + "/mail"}});
    auto started = std::chrono::steady_clock::now();
    auto doc = queue_mail(kit_admin_context(kit), kit.org, "a@example.com", "s", "b");
    ASSERT_TRUE(doc);
    auto after = outbox_after_senders(kit.engine, doc->id);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(after);
    EXPECT_EQ(after->data["status"], "failed");
    EXPECT_EQ(after->data["error"], "the request to 127.0.0.1 timed out");
    EXPECT_GE(took, std::chrono::seconds(7));
    EXPECT_LT(took, std::chrono::seconds(11));
}

TEST(MailWebhookTest, UnreachableAndBadAddresses) {
    TestKit kit = start_test_kit();
    struct Case {
        const char* address;
        const char* error_start;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/mail", "cannot reach 127.0.0.1: "},
        {"not an address", "VUO_MAIL_WEBHOOK is not a valid web address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        MailSettingsScope scope({{"VUO_MAIL_WEBHOOK", std::string(c.address)}});
        auto doc = queue_mail(kit_admin_context(kit), kit.org, "a@example.com", "s", "b");
        ASSERT_TRUE(doc);
        auto after = outbox_after_senders(kit.engine, doc->id);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->data["status"], "failed");
        EXPECT_EQ(after->data["error"].get<std::string>().rfind(c.error_start, 0), 0u) << after->data["error"];
    }
}

TEST(MailWebhookTest, MessageDeletedWhileItsSenderWaitsStaysDeleted) {
    TestKit kit = start_test_kit();
    FakePeer peer = serve_fake_peer(status_response(204, std::chrono::milliseconds(800)));
    MailSettingsScope scope({{"VUO_MAIL_WEBHOOK", peer.base + "/mail"}});
    auto doc = queue_mail(kit_admin_context(kit), kit.org, "a@example.com", "s", "b");
    ASSERT_TRUE(doc);
    auto deleted = delete_doc_row(*kit.engine, doc->id);
    ASSERT_TRUE(deleted && *deleted);
    EXPECT_EQ(wait_for_mail_senders(*kit.engine, 20), 0);
    EXPECT_EQ(recorded_requests(peer).size(), 1u);
    auto again = load_doc(*kit.engine, "outbox", doc->id);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// Mail with a sign-in link: hidden from everyone but system administrators, in lists, totals, reads and search.
TEST(MailVisibilityTest, FlaggedMailOnlyForSystemAdministrators) {
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"owner"});
    Context admin = kit_admin_context(kit);
    auto flagged = queue_mail(kit_system_context(kit), kit.org, "a@example.com", "Reset your password", "link", true);
    auto plain = queue_mail(kit_system_context(kit), kit.org, "a@example.com", "Weekly report", "text");
    ASSERT_TRUE(flagged && plain);

    auto admin_user = load_doc(*kit.engine, "users", *admin.actor.user_id);
    ASSERT_TRUE(admin_user && *admin_user);
    auto token = insert_doc_row(*kit.engine, "api_tokens", kit.org,
                                {{"user", (*admin_user)->id}, {"name", "t"}, {"perms", Json::array({"outbox:read"})}},
                                (*admin_user)->id);
    ASSERT_TRUE(token);
    auto limited_actor = actor_for_token(*kit.engine, **admin_user, token->id);
    ASSERT_TRUE(limited_actor) << limited_actor.error().message;
    Context limited{*limited_actor, kit.engine};

    struct Case {
        const char* name;
        const Context* ctx;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"owner", &owner, {plain->id}},
        {"administrator", &admin, {plain->id, flagged->id}},
        {"administrator's token limited to outbox:read", &limited, {plain->id}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = ops_list(*c.ctx, "outbox", {});
        ASSERT_TRUE(page) << page.error().message;
        std::vector<std::string> ids;
        for (const auto& item : (*page)["items"]) ids.push_back(item["id"].get<std::string>());
        std::sort(ids.begin(), ids.end());
        auto expected = c.seen;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected);
        EXPECT_EQ((*page)["total"], c.seen.size());
        auto read = get_doc(*c.ctx, "outbox", flagged->id);
        if (c.seen.size() == 2) {
            EXPECT_TRUE(read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, ErrorKind::not_found);
            EXPECT_EQ(read.error().message, "message not found");
        }
        auto found = ops_search(*c.ctx, "Reset", 20);
        ASSERT_TRUE(found);
        for (const auto& hit : (*found)["hits"]) EXPECT_NE(hit["id"], flagged->id);
    }
}

TEST(MailVisibilityTest, DescriptionListsTheFlag) {
    TestKit kit = start_test_kit();
    auto described = ops_describe(kit_admin_context(kit), "outbox");
    ASSERT_TRUE(described);
    bool found = false;
    for (const auto& field : (*described)["fields"]) {
        if (field["name"] != "admin_only") continue;
        found = true;
        EXPECT_EQ(field["kind"], "bool");
        EXPECT_EQ(field["readonly"], true);
        EXPECT_EQ(field["list"], false);
    }
    EXPECT_TRUE(found) << described->dump();
}

// The public forgot-password door: an owner must not read the administrator's reset link.
TEST(MailVisibilityTest, ResetMailIsFlagged) {
    TestKit kit = start_test_kit();
    Context anonymous{Actor{}, kit.engine};
    auto asked = execute_command(anonymous, "access.forgot_password", Json{{"email", kKitAdminEmail}});
    ASSERT_TRUE(asked) << asked.error().message;
    auto owner_page = ops_list(kit_user_context(kit, {"owner"}), "outbox", {});
    auto admin_page = ops_list(kit_admin_context(kit), "outbox", {});
    ASSERT_TRUE(owner_page && admin_page);
    EXPECT_EQ((*owner_page)["total"], 0);
    ASSERT_EQ((*admin_page)["total"], 1);
    EXPECT_EQ((*admin_page)["items"][0]["admin_only"], true);
}
