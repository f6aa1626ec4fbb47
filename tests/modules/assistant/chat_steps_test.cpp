// Chats and step records on a real kit engine: message times and counts, owners, the one-line summaries of
// steps and the two callbacks of a background answer.
#include <gtest/gtest.h>

#include <chrono>

#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/testkit/testkit.h"
#include "modules/assistant/chat.h"
#include "modules/assistant/steps.h"

namespace vuo {
namespace chat_steps_test {

// Checks how chat messages are added, who may load them, and how the tool steps of an answer are
// described, saved and stopped. The fixture starts an engine, then an editor on it, then a
// conversation made by that editor; members are initialised in this order and each needs the one
// before. The tests add messages through the module's functions and compare the records they get
// back. For odd states set_raw writes straight into the docs table, and reread shows what the
// engine holds afterwards.
struct Chat {
    TestKit kit = start_test_kit();
    Context person = kit_user_context(kit, {"editor"});
    Document conversation = make(person);

    // Static because it runs while the fixture is still being built, from the initialiser of its
    // last member.
    static Document make(const Context& ctx) {
        auto c = create_doc(ctx, "conversations", Json{{"title", "t"}});
        EXPECT_TRUE(c) << c.error().message;
        return *c;
    }
    // The value goes through SQLite's json(), so it must be JSON text: a string needs its own
    // quotes, as in "\"active\"". An ASSERT that fails here leaves this helper, not the test that
    // called it.
    void set_raw(const std::string& id, const std::string& path, const std::string& json) {
        ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_set(data, ?1, json(?2)) WHERE id = ?3",
                                     {path, json, id}));
    }
    // The conversation member stays as it was at creation, so counts and times changed by later
    // messages have to be fetched again.
    Document reread() { return *get_doc(kit_system_context(kit), "conversations", conversation.id); }
};

std::int64_t millis_of(const Document& d) { return *instant_millis(*doc_str(d, "at")); }

TEST(ChatMessagesTest, TimesCountsAndFields) {
    Chat c;
    EXPECT_EQ(doc_str(c.conversation, "user"), c.person.actor.user_id);

    auto first = add_chat_message(c.person, c.conversation, "user", "hi", {}, std::nullopt, 0);
    // The same, by now outdated, copy of the conversation is passed again. The count of 2 below
    // shows that the stored record is what gets counted up, and the time must move on by 1 ms even
    // when both calls fall in the same millisecond.
    auto second = add_chat_message(c.person, c.conversation, "user", "again", {}, std::nullopt, 0);
    ASSERT_TRUE(first && second);
    EXPECT_GE(millis_of(*second), millis_of(*first) + 1);
    EXPECT_EQ(doc_int(c.reread(), "message_count"), 2);
    EXPECT_EQ(doc_str(c.reread(), "last_message_at"), doc_str(*second, "at"));
    // An empty list of calls, no error and 0 tokens leave their keys out altogether rather than
    // storing empty values, and a person's message has no status.
    for (const char* key : {"status", "tool_calls", "tokens", "error"}) EXPECT_FALSE(first->data.contains(key)) << key;
    EXPECT_EQ(first->data["user"], *c.person.actor.user_id);
    EXPECT_EQ(first->data["conversation"], c.conversation.id);

    // A last message in the future: every new one 1 ms after it.
    const std::int64_t later = wall_millis() + 3600 * 1000;
    // dump() adds the quotes that json() in set_raw needs around the time text.
    c.set_raw(c.conversation.id, "$.last_message_at", Json(time_text_of_millis(later)).dump());
    auto a = add_chat_message(c.person, c.conversation, "assistant", "done", {Json{{"name", "vuo_list"}}}, std::nullopt, 7);
    auto b = add_chat_message(c.person, c.conversation, "assistant", "no", {}, std::string("boom"), 0);
    ASSERT_TRUE(a && b);
    // With the clock an hour behind, the time is the stored one plus 1. That becomes the newest
    // time, so the next message gets plus 2 and the order of the chat holds.
    EXPECT_EQ(millis_of(*a), later + 1);
    EXPECT_EQ(millis_of(*b), later + 2);
    EXPECT_EQ(a->data["status"], "done");
    EXPECT_EQ(a->data["tokens"], 7);
    EXPECT_EQ(a->data["tool_calls"], Json::parse(R"([{"name":"vuo_list"}])"));
    // The error text alone decides the status of an assistant message: "boom" gives failed, no
    // error gives done.
    EXPECT_EQ(b->data["status"], "failed");
    EXPECT_EQ(b->data["error"], "boom");

    // A time that does not read and a count that is missing.
    c.set_raw(c.conversation.id, "$.last_message_at", "\"not a time\"");
    ASSERT_TRUE(db_run_statement(*c.kit.engine->db, "UPDATE docs SET data = json_remove(data, '$.message_count') WHERE id = ?1",
                                 {c.conversation.id}));
    const std::int64_t before = wall_millis();
    auto d = add_chat_message(c.person, c.conversation, "user", "x", {}, std::nullopt, 0);
    ASSERT_TRUE(d);
    // An unreadable last time is ignored and the clock is used again, so the time falls between
    // the moment before the call and the future time used above.
    EXPECT_GE(millis_of(*d), before);
    EXPECT_LT(millis_of(*d), later);
    // Four messages came before this one, but a missing count starts from 0, so the result is 1
    // and not 5.
    EXPECT_EQ(doc_int(c.reread(), "message_count"), 1);
}

TEST(ChatMessagesTest, OnlyTheOwnerLoads) {
    Chat c;
    auto message = add_chat_message(c.person, c.conversation, "user", "hi", {}, std::nullopt, 0);
    ASSERT_TRUE(message);
    EXPECT_TRUE(load_own_conversation(c.person, c.conversation.id));
    EXPECT_TRUE(load_own_message(c.person, message->id));

    Context other = kit_user_context(c.kit, {"editor"});
    Context admin = kit_admin_context(c.kit);
    // An administrator gets the same not_found as another editor, and the same text as for an id
    // that does not exist, so the answer does not tell that the chat is there.
    for (const Context* who : {&other, &admin}) {
        auto chat = load_own_conversation(*who, c.conversation.id);
        ASSERT_FALSE(chat);
        EXPECT_EQ(chat.error().kind, ErrorKind::not_found);
        auto m = load_own_message(*who, message->id);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message, "message not found");
    }
    EXPECT_EQ(load_own_conversation(admin, c.conversation.id).error().message, "conversation not found");
    EXPECT_EQ(load_own_message(c.person, "missing").error().message, "message not found");

    // A context with no signed-in person is refused as unauthorized, although both ids exist.
    const Context nobody = kit_system_context(c.kit);
    for (auto r : {load_own_conversation(nobody, c.conversation.id), load_own_message(nobody, message->id)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::unauthorized);
        EXPECT_EQ(r.error().message, "sign in first");
    }
    auto unsigned_chat = create_doc(system_for(nobody, c.kit.org, std::nullopt), "conversations", Json{{"title", "x"}});
    ASSERT_FALSE(unsigned_chat);
    EXPECT_EQ(unsigned_chat.error().message, "sign in first");
    // The system acting for the person still makes the chat theirs.
    auto for_person = create_doc(as_system(c.person), "conversations", Json{{"title", "x"}, {"user", "someone"}});
    ASSERT_TRUE(for_person);
    // The "someone" given in the body is overruled by the id of the person the system acts for.
    EXPECT_EQ(doc_str(*for_person, "user"), c.person.actor.user_id);
}

TEST(StepRecordsTest, LinesPreviewsAndIds) {
    const std::string long_args(250, 'a');
    struct Row {
        Json record;
        std::string line;
    };
    // Pending comes before rejected, and rejected before ok: the third row has ok true and still
    // reads rejected. A missing or false ok is failed, missing arguments print as null, and ids
    // that are not text are skipped, so [1] adds no "made" part. Long arguments keep 197
    // characters, here the 6 of {"q":" and 191 letters, plus three dots, 200 together.
    const Row rows[] = {
        {Json::parse(R"({"name":"vuo_create","arguments":{"resource":"workspaces"},"ok":true,"ids":["a",5,"b"]})"),
         R"(- vuo_create {"resource":"workspaces"} (done), made a, b)"},
        {Json::parse(R"({"name":"vuo_delete","arguments":{},"ok":null,"pending":true,"approved":false})"),
         "- vuo_delete {} (waiting for approval)"},
        {Json::parse(R"({"name":"vuo_delete","arguments":{},"ok":true,"pending":false,"approved":false})"),
         "- vuo_delete {} (rejected)"},
        {Json::parse(R"({"name":"vuo_get","arguments":{"id":"x"}})"), R"(- vuo_get {"id":"x"} (failed))"},
        {Json::parse(R"({"name":"vuo_get","ok":false,"ids":[1]})"), "- vuo_get null (failed)"},
        {Json{{"name", "vuo_search"}, {"arguments", {{"q", long_args}}}, {"ok", true}},
         "- vuo_search " + (R"({"q":")" + long_args).substr(0, 197) + "... (done)"},
    };
    for (const Row& row : rows) EXPECT_EQ(step_line(row.record), row.line) << row.record.dump();

    EXPECT_EQ(ids_made_by_call("vuo_wait_job", Json::parse(R"({"result":{"other":"x"}})")), std::vector<std::string>{});
    // The source comes before the file whatever their order in the result, and the 7 is dropped
    // because it is not text.
    EXPECT_EQ(ids_made_by_call("vuo_wait_job", Json::parse(R"({"result":{"file":"f","source":"s","polygon_source":7}})")),
              (std::vector<std::string>{"s", "f"}));
    EXPECT_EQ(ids_made_by_call("vuo_start_job", Json::parse(R"({"id":"j"})")), std::vector<std::string>{"j"});
    // Looking something up returns an id too, but nothing was made by it.
    EXPECT_EQ(ids_made_by_call("vuo_get", Json::parse(R"({"id":"j"})")), std::vector<std::string>{});
    EXPECT_EQ(step_preview_text(ToolOutcome(invalid("bad"))), R"({"error":"bad"})");
}

TEST(StepRecordsTest, SavingStepsAndStopChecks) {
    Chat c;
    auto answer = add_chat_message(c.person, c.conversation, "assistant", "", {}, std::nullopt, 0);
    ASSERT_TRUE(answer);
    const Context system = as_system(c.person);
    // The call returns a callback, which is run at once here with the list of steps so far.
    save_answer_steps(system, answer->id)({Json{{"name", "vuo_list"}, {"ok", true}}});
    EXPECT_EQ(get_doc(system, "chat_messages", answer->id)->data["tool_calls"], Json::parse(R"([{"name":"vuo_list","ok":true}])"));

    // The check is built once and asked many times below; it must read the message and the person
    // anew on each call, or the later status changes would go unseen.
    StopCheck stop = answer_stop_check(c.person, system, answer->id);
    ASSERT_TRUE(update_doc(system, "chat_messages", answer->id, Json{{"status", "working"}}));
    EXPECT_FALSE(stop());
    ASSERT_TRUE(update_doc(system, "chat_messages", answer->id, Json{{"status", "stopping"}}));
    EXPECT_TRUE(stop());
    // Back to working first, so that the suspended person is the one reason left to stop.
    ASSERT_TRUE(update_doc(system, "chat_messages", answer->id, Json{{"status", "working"}}));
    c.set_raw(*c.person.actor.user_id, "$.status", "\"suspended\"");
    EXPECT_TRUE(stop());
    c.set_raw(*c.person.actor.user_id, "$.status", "\"active\"");
    EXPECT_FALSE(stop());
    // The answer is working at this point, so it is the missing person that stops the run.
    EXPECT_TRUE(answer_stop_check(kit_system_context(c.kit), system, answer->id)());

    // Deleting the conversation takes its messages, so the run stops.
    ASSERT_TRUE(delete_doc(c.person, "conversations", c.conversation.id));
    EXPECT_TRUE(stop());
}

}  // namespace chat_steps_test
}  // namespace vuo
