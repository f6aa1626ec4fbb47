// The contact form: its limits, the rate per address, who is told, and the stored messages.
#include <gtest/gtest.h>

#include <chrono>

#include "kernel/clock.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "modules/system/system.h"
#include "tests/modules/system/system_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Sends messages through the contact command without signing in, then reads the stored messages,
// the notifications and the rate record straight from the kit's database. The tests check both the
// answer and what is left behind, so a refused message must leave no document. Notifications are
// fetched by the user in their data and sorted by rowid, which puts them in the order they were
// written; a test can therefore take entry 1 as the second message. If the query fails, the helper
// records a failure and returns an empty list.
std::vector<Document> contact_notifications_of(const TestKit& kit, const std::string& user_id) {
    auto docs = db_query_docs(*kit.engine->db,
                              std::string("SELECT ") + kDocColumns +
                                  " FROM docs WHERE kind = 'notifications' AND json_extract(data, '$.user') = ?1 "
                                  "ORDER BY rowid",
                              {user_id});
    EXPECT_TRUE(docs.ok());
    return docs ? *docs : std::vector<Document>{};
}

// Repeats a whole piece, which the fill constructor of std::string cannot do for a character of
// several bytes.
std::string contact_repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Puts the clock back at the end of the scope, even after a failed ASSERT, so the moved time does
// not reach the next test.
struct ContactClockGuard {
    ~ContactClockGuard() { reset_clock(); }
};

TEST(SystemContactTest, OnlyActiveSuperadminsAreToldOfAMessage) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // Holds the right role but is disabled next, so the role alone must not be enough to be told.
    Context disabled = create_test_user(kit.engine, kit.org, {"superadmin"});
    ASSERT_TRUE(update_doc(kit_system_context(kit), "users", *disabled.actor.user_id, Json{{"status", "disabled"}}).ok());
    Context named = kit_user_context(kit, {"editor"});
    // An editor whose name contains the role's word. Looking for that word anywhere in the user's
    // data, and not in the roles, would wrongly pick this user.
    ASSERT_TRUE(update_doc(kit_system_context(kit), "users", *named.actor.user_id, Json{{"name", "\"superadmin\""}}).ok());

    // An empty actor stands for a visitor who has not signed in.
    Context anonymous{Actor{}, kit.engine};
    EXPECT_EQ(run_system_ok(anonymous, "system.contact",
                            Json{{"email", "a@x.org"}, {"subject", "Hello"}, {"message", "Hi"}}),
              (Json{{"received", true}}));
    std::vector<Document> stored = system_docs_of_kind(kit, "contact_messages");
    ASSERT_EQ(stored.size(), 1u);
    auto told = contact_notifications_of(kit, *admin.actor.user_id);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].data["title"], "New contact message: Hello");
    // The message came without a name, so the text says "Someone".
    EXPECT_EQ(told[0].data["body"], "Someone wrote to you through the contact form.");
    EXPECT_EQ(told[0].data["level"], "info");
    // The link carries the id of the stored message, which is why the documents are read before
    // the notifications.
    EXPECT_EQ(told[0].data["link"], "#/contact_messages/" + stored[0].id);
    EXPECT_TRUE(contact_notifications_of(kit, *disabled.actor.user_id).empty());
    EXPECT_TRUE(contact_notifications_of(kit, *named.actor.user_id).empty());

    // Without a subject the title ends before the colon. The list has to be fetched again, as the
    // earlier one is a copy from before this message.
    run_system_ok(anonymous, "system.contact", Json{{"email", "b@x.org"}, {"message", "No subject"}});
    told = contact_notifications_of(kit, *admin.actor.user_id);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].data["title"], "New contact message");
}

TEST(SystemContactTest, FiveMessagesPerAddressInAnHour) {
    ContactClockGuard clock;
    TestKit kit = start_test_kit();
    Context anonymous{Actor{}, kit.engine};
    const Json spaced = {{"email", " A@X.org "}, {"subject", "Hello"}, {"message", "Hi"}};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run_system_ok(anonymous, "system.contact", spaced), (Json{{"received", true}})) << i;
    // The sixth message within the hour is the first to be refused.
    expect_system_error(execute_command(anonymous, "system.contact", spaced), ErrorKind::quota,
                        "too many messages; try again later");
    Json plain = spaced;
    // The same address in its cleaned form shares the count, so changing the spelling does not
    // give five more messages.
    plain["email"] = "a@x.org";
    expect_system_error(execute_command(anonymous, "system.contact", plain), ErrorKind::quota,
                        "too many messages; try again later");
    auto record = kv_get(*kit.engine->db, "contact:a@x.org");
    ASSERT_TRUE(record.ok() && *record);
    Json counted = Json::parse(**record);
    // Seven messages were tried, yet the count stands at 5: a refused one does not raise it.
    EXPECT_EQ(counted["n"], 5);
    EXPECT_TRUE(counted["start"].is_number_integer());
    EXPECT_EQ(system_docs_of_kind(kit, "contact_messages").size(), 5u);
    for (const Document& d : system_docs_of_kind(kit, "contact_messages")) {
        // A message from the form belongs to no organization.
        EXPECT_FALSE(d.org.has_value());
        EXPECT_EQ(d.data["email"], "a@x.org");
        EXPECT_EQ(d.data["status"], "new");
    }
    auto told = contact_notifications_of(kit, *kit_admin_context(kit).actor.user_id);
    EXPECT_EQ(told.size(), 5u);

    // The window is fixed from the first message and does not slide.
    advance_clock(std::chrono::seconds(3601));
    // 3601 seconds is one second more than the hour, so the address that was refused above may
    // write again.
    EXPECT_TRUE(execute_command(anonymous, "system.contact", plain).ok());
    record = kv_get(*kit.engine->db, "contact:a@x.org");
    ASSERT_TRUE(record.ok() && *record);
    // The count starts over at 1 instead of going on to 6, which shows that a new window was
    // opened.
    EXPECT_EQ(Json::parse(**record)["n"], 1);

    // A record that is not ours to read counts as none.
    ASSERT_TRUE(kv_set(*kit.engine->db, "contact:c@x.org", "[not json", 60).ok());
    // The stored text does not parse as JSON. The message must still go through, not fail on the
    // broken record.
    EXPECT_TRUE(execute_command(anonymous, "system.contact", Json{{"email", "c@x.org"}, {"message", "Hi"}}).ok());
}

TEST(SystemContactTest, TextLimitsAndWhoReadsTheMessages) {
    TestKit kit = start_test_kit();
    Context anonymous{Actor{}, kit.engine};
    struct Case {
        const char* name;
        Json args;
        std::string message;
    };
    // Each case breaks one limit and keeps the rest valid, so the error can come from one rule
    // only. The multibyte case is 5001 characters in 10002 bytes, and the blank one ends in an em
    // space, which has to count as white space as well.
    const Case cases[] = {
        {"message over 5000", {{"email", "a@x.org"}, {"message", std::string(5001, 'm')}},
         "the message is too long (at most 5000 characters)"},
        {"multibyte over 5000", {{"email", "a@x.org"}, {"message", contact_repeated("\xc3\xa9", 5001)}},
         "the message is too long (at most 5000 characters)"},
        {"spaces", {{"email", "a@x.org"}, {"message", "  \t \xe2\x80\x83 "}}, "please write a message"},
        {"subject over 200", {{"email", "a@x.org"}, {"subject", std::string(201, 's')}, {"message", "Hi"}},
         "the subject is too long (at most 200 characters)"},
        {"name over 200", {{"email", "a@x.org"}, {"name", std::string(201, 'n')}, {"message", "Hi"}},
         "the name is too long (at most 200 characters)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_system_error(execute_command(anonymous, "system.contact", c.args), ErrorKind::invalid, c.message);
    }
    EXPECT_TRUE(system_docs_of_kind(kit, "contact_messages").empty());
    // The refused messages have not used up any of the address's allowance: the limits are checked
    // before a rate record is written.
    EXPECT_FALSE(kv_get(*kit.engine->db, "contact:a@x.org").value().has_value());
    // 5002 characters as sent, but 5000 once the outer spaces are trimmed, which is exactly the
    // limit.
    EXPECT_TRUE(execute_command(anonymous, "system.contact",
                                Json{{"email", "a@x.org"}, {"message", " " + std::string(5000, 'm') + " "}})
                    .ok());

    Context admin = kit_admin_context(kit);
    // The length limit also holds when an administrator creates the document directly, without
    // going through the form.
    expect_system_error(create_doc(admin, "contact_messages",
                                   Json{{"email", "a@x.org"}, {"message", std::string(5001, 'm')}}),
                        ErrorKind::invalid, "the message is too long (at most 5000 characters)");

    Context owner = kit_org_context(kit, "Readers");
    auto listed = list_docs(owner, "contact_messages", ListQuery{});
    // An organization's owner is refused outright and does not get an empty list.
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind, ErrorKind::forbidden);
    auto all = list_docs(admin, "contact_messages", ListQuery{});
    ASSERT_TRUE(all.ok());
    // One item: the message of exactly 5000 characters. The administrator's oversized one was
    // never stored.
    ASSERT_EQ(all->items.size(), 1u);
    auto answered = run_action(admin, "contact_messages", all->items[0].id, "mark_answered", Json::object());
    ASSERT_TRUE(answered.ok()) << answered.error().message;
    EXPECT_EQ(*answered, (Json{{"status", "answered"}}));
    // Read again from the database, so the new status is known to be saved and not just returned
    // by the action.
    EXPECT_EQ(system_docs_of_kind(kit, "contact_messages")[0].data["status"], "answered");
}

}  // namespace
