// Asking the assistant on a real engine with a scripted model on loopback: answers at once and in the
// background, stops, the limits on background answers, the guard of the run thread, charges, the history
// the model reads, decisions on held changes and the tidy-up after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "kernel/engine/answer_runs.h"
#include "kernel/engine/create.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/assistant/chat.h"
#include "modules/assistant/run.h"
#include "modules/assistant/steps.h"

namespace vuo {
namespace ask_assistant_test {

// Runs the assistant's commands on a test engine while Model plays the language model, then checks
// the stored messages, ledger rows, notifications and sources. A question goes through ask() to
// the command, which calls the model at the address that use_model stored in the default profile.
// Foreground answers are in the returned value; background ones are followed by polling with
// eventually(). Held replies let a test act while an answer is in progress. The count of running
// answers takes no engine, so tests that start background work wait for it to reach zero before
// they end.
constexpr const char* kModelDidNot =
    "The language model did not answer. Try again, or ask an administrator to check the model settings.";

struct Call {
    std::string name;
    Json args;
};

// The 7 tokens here are what the stored answer must show after a single request.
Json text_reply(const std::string& text) {
    return Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})},
                {"usage", {{"total_tokens", 7}}}};
}

Json calls_reply(const std::vector<Call>& calls) {
    Json list = Json::array();
    // The ids start again at call_0 in each reply, so they are unique within one reply but not
    // across a conversation.
    int n = 0;
    for (const Call& c : calls)
        list.push_back({{"id", "call_" + std::to_string(n++)},
                        {"type", "function"},
                        {"function", {{"name", c.name}, {"arguments", c.args.dump()}}}});
    return Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", list}}}}})},
                {"usage", {{"total_tokens", 3}}}};
}

// A model on loopback that answers the n-th request with the n-th reply (the last again after the end);
// a held reply waits until release().
struct Reply {
    Json body;
    // The request is counted and recorded before the wait, so a test can see that the model was
    // asked while no answer has come back.
    bool hold = false;
    std::uint16_t status = 200;
};
Reply now(Json body, std::uint16_t status = 200) { return Reply{std::move(body), false, status}; }
Reply held(Json body) { return Reply{std::move(body), true, 200}; }

struct Model {
    // Lives behind a shared pointer that the handler copies, so a request still being served keeps
    // its replies and flags valid.
    struct State {
        // Filled before the peer starts and not changed afterwards, which is why the handler may
        // read it without a lock.
        std::vector<Reply> replies;
        std::atomic<std::size_t> count{0};
        // Stays true once set, so replies held later in the same test pass straight through.
        std::atomic<bool> released{false};
        // How many held requests are waiting right now; tests poll it to act at a moment when the
        // assistant is surely waiting for the model.
        std::atomic<int> waiting{0};
    };
    // Declared before peer because the constructor serves from state, and members are initialised
    // in the order of declaration.
    std::shared_ptr<State> state;
    FakePeer peer;

    static std::shared_ptr<State> state_of(std::vector<Reply> replies) {
        auto s = std::make_shared<State>();
        s->replies = std::move(replies);
        return s;
    }
    static FakePeer serve(const std::shared_ptr<State>& state) {
        return serve_fake_peer([s = state](const RecordedRequest&) {
            // Past the end the last reply repeats, so one held reply is enough for any number of
            // background answers. The list must not be empty.
            const std::size_t n = std::min(s->count.fetch_add(1), s->replies.size() - 1);
            const Reply& r = s->replies[n];
            if (r.hold) {
                ++s->waiting;
                // Waits at most 2000 times 10 ms, about 20 seconds, and then answers anyway, so a
                // test that fails early cannot hang here for good.
                for (int i = 0; i < 2000 && !s->released.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                --s->waiting;
            }
            return FakeResponse{"application/json", r.body.dump(), r.status};
        });
    }
    explicit Model(std::vector<Reply> replies) : state(state_of(std::move(replies))), peer(serve(state)) {}
    // Lets held requests go before the peer is torn down, also when an assertion leaves the test
    // early.
    ~Model() { release(); }
    void release() { state->released = true; }
    std::vector<Json> bodies() const {
        std::vector<Json> out;
        for (const auto& r : recorded_requests(peer)) out.push_back(Json::parse(r.body));
        return out;
    }
};

// The organisation's default profile, pointed at the model.
Document use_model(const Context& admin, const Model& model, Json extra = Json::object()) {
    // Being the default, the profile serves questions that name none, which is how these tests
    // ask.
    Json data{{"name", "Stand-in"}, {"provider", "openai"}, {"base_url", model.peer.base + "/v1"},
              {"model", "fake"},    {"default", true}};
    // The extra fields come last and so override those above; HeldChange uses them to allow writes
    // and ask before every change.
    for (auto& [k, v] : extra.items()) data[k] = v;
    auto made = create_doc(admin, "llm_profiles", data);
    // Throws because the fatal gtest assertions work in void functions alone, and this one returns
    // the profile.
    if (!made) throw std::runtime_error(made.error().message);
    return *made;
}

bool eventually(const std::function<bool()>& done) {
    // Tries for about 30 seconds, 1500 times 20 ms, which is longer than the 20 seconds a held
    // reply can wait. The last check covers a change during the final sleep.
    for (int i = 0; i < 1500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

Json data_of(const TestKit& kit, const std::string& id) {
    auto doc = load_doc(*kit.engine, "chat_messages", id);
    // Both a failed load and a missing message give a null value.
    return doc && *doc ? (*doc)->data : Json();
}

// The message must exist: value() throws on the null that data_of gives for a missing one.
std::string status_of(const TestKit& kit, const std::string& id) { return data_of(kit, id).value("status", ""); }

std::vector<Document> docs_where(const TestKit& kit, const char* kind, const char* field, const Json& value) {
    // A failed lookup reads as no match, so callers that expect documents fail on the count.
    auto found = find_docs_by_field(*kit.engine, kind, field, value, 1000);
    return found ? *found : std::vector<Document>{};
}

// Questions are free here; the charging test turns billing on itself.
TestKit free_kit(const RegisterFn& extra = {}) {
    return start_test_kit(extra, [](Config& config) { config.billing = false; });
}

Result<Json> ask(const Context& ctx, Json args) { return execute_command(ctx, "assistant.ask", args); }

TEST(AskAssistantTest, ForegroundAnswersAndLimits) {
    TestKit kit = free_kit();
    Context admin = kit_admin_context(kit);
    Model model({now(text_reply("Hello from the model."))});
    use_model(admin, model);

    // The spaces around the question are there to show that the title is made from the trimmed
    // text, "Say hello".
    auto answer = ask(admin, {{"message", "  Say hello  "}, {"context", {{"page", "sources"}}}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["message"]["content"], "Hello from the model.");
    EXPECT_EQ((*answer)["tool_calls"], Json::array());
    EXPECT_EQ((*answer)["passages"], Json::array());
    // The key is present just in the reply to a background question, so its absence shows that
    // this was answered at once.
    EXPECT_FALSE(answer->contains("background"));
    const std::string conversation = (*answer)["conversation"];
    Json stored = data_of(kit, (*answer)["message"]["id"]);
    EXPECT_EQ(stored["status"], "done");
    EXPECT_EQ(stored["tokens"], 7);
    EXPECT_EQ(stored["role"], "assistant");
    auto chat = load_doc(*kit.engine, "conversations", conversation);
    ASSERT_TRUE(chat && *chat);
    EXPECT_EQ((*chat)->data["title"], "Say hello");
    EXPECT_EQ((*chat)->data["context"], Json({{"page", "sources"}}));

    // Continuing without a context keeps it; with one replaces it. "true" as a text is no background.
    ASSERT_TRUE(ask(admin, {{"message", "again"}, {"conversation", conversation}, {"background", "true"}}));
    EXPECT_EQ((*load_doc(*kit.engine, "conversations", conversation))->data["context"], Json({{"page", "sources"}}));
    ASSERT_TRUE(ask(admin, {{"message", "again"}, {"conversation", conversation}, {"context", {{"page", "maps"}}}}));
    EXPECT_EQ((*load_doc(*kit.engine, "conversations", conversation))->data["context"], Json({{"page", "maps"}}));

    // Seventy letters of two bytes each make 140 bytes. The expected title is the first 120 bytes,
    // which is 60 whole letters, so the cut does not split one.
    std::string long_question;
    for (int i = 0; i < 70; ++i) long_question += "é";
    auto first = ask(admin, {{"message", long_question}});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*load_doc(*kit.engine, "conversations", (*first)["conversation"]))->data["title"],
              long_question.substr(0, 120));

    struct Limit {
        Json message;
        const char* error;  // nullptr: answered
    };
    // Exactly at the limit and one over. The last case wraps the longest text in two spaces,
    // 20,002 characters in all, and is still answered, so trimming comes before counting.
    std::string most(20000, 'a'), over(20001, 'a');
    const Limit limits[] = {
        {"   \n\t", "Type a question first."},
        {"", "Type a question first."},
        {over, "The question is too long. Keep it under 20,000 characters."},
        {" " + most + " ", nullptr},
    };
    for (const Limit& l : limits) {
        // Each question starts a new conversation, so the cases do not affect one another.
        auto r = ask(admin, {{"message", l.message}});
        if (!l.error) {
            EXPECT_TRUE(r) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        EXPECT_EQ(r.error().message, l.error);
    }
}

TEST(AskAssistantTest, HistoryTheModelReads) {
    TestKit kit = free_kit();
    Context admin = kit_admin_context(kit);
    Model model({now(text_reply("ok"))});
    use_model(admin, model);
    auto chat = create_doc(as_system(admin), "conversations", {{"title", "long chat"}});
    ASSERT_TRUE(chat);

    std::vector<Json> fifteen;
    // Fifteen steps, of which the model is to see the newest twelve.
    for (int i = 0; i < 15; ++i)
        fifteen.push_back({{"name", "vuo_list"}, {"arguments", {{"resource", "r" + std::to_string(i)}}}, {"ok", true}});
    auto add = [&](const std::string& role, const std::string& text, const std::vector<Json>& steps = {}) {
        // A fatal assertion leaves just this lambda, not the test, so a failed add is reported and
        // the messages after it are still added.
        ASSERT_TRUE(add_chat_message(admin, *chat, role, text, steps, std::nullopt, 0));
    };
    // These six fall outside the window: from "leading answer" to the new question there are
    // exactly 20 messages, that is 1 + 3 + 14 + 1 + 1.
    for (int i = 0; i < 6; ++i) add(i % 2 ? "assistant" : "user", "old " + std::to_string(i));
    add("assistant", "leading answer");  // the oldest of the 20 newest: the history starts after it
    add("user", "u7");
    add("assistant", "a8", fifteen);
    add("assistant", "");  // an earlier empty answer without steps
    for (int i = 10; i < 24; ++i) add(i % 2 ? "assistant" : "user", (i % 2 ? "a" : "u") + std::to_string(i));
    add("user", "never answered");

    // The unanswered question and this one are two user messages in a row, which the history must
    // join into one.
    ASSERT_TRUE(ask(admin, {{"message", "the question"}, {"conversation", chat->id}}));
    auto bodies = model.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    std::vector<std::pair<std::string, std::string>> seen;
    // The system messages are skipped, as this test is about the turns of the conversation alone.
    for (const Json& m : bodies[0]["messages"])
        if (m["role"] != "system") seen.emplace_back(m["role"], m["content"]);

    std::string steps = "a8\n\n[My steps:";
    // Starts at 3 because 15 steps minus the first three leaves r3 to r14. The lines are made by
    // step_line itself, so the test fixes the choice and order of steps, not the wording of a
    // line.
    for (int i = 3; i < 15; ++i) steps += "\n" + step_line(fifteen[i]);
    steps += "]";
    std::vector<std::pair<std::string, std::string>> expected = {{"user", "u7"}, {"assistant", steps}};
    // No entry stands for the empty answer: it had neither text nor steps, so a8 is followed
    // directly by u10.
    for (int i = 10; i < 24; ++i) expected.emplace_back(i % 2 ? "assistant" : "user", (i % 2 ? "a" : "u") + std::to_string(i));
    expected.emplace_back("user", "never answered\n\nthe question");
    EXPECT_EQ(seen, expected);
}

TEST(AskAssistantTest, ChargesAndRefunds) {
    struct Case {
        bool billing;
        std::uint16_t status;
    };
    // Covers a charge that is given back, a charge that stays, and a failure with billing off,
    // which must leave no ledger rows.
    for (const Case c : {Case{true, 500}, Case{true, 200}, Case{false, 500}}) {
        TestKit kit = start_test_kit({}, [&](Config& config) { config.billing = c.billing; });
        Context admin = kit_admin_context(kit);
        Context system = kit_system_context(kit);
        auto rule = find_one_by_field(*kit.engine, "price_rules", "action", Json("assistant.ask"));
        ASSERT_TRUE(rule && *rule);
        // Fixes the price at a flat 2 credits so that the amounts below do not depend on the
        // rule's initial values; the grant of 10 then covers the question.
        ASSERT_TRUE(update_doc(system, "price_rules", (*rule)->id, {{"rate", 2}, {"unit", "flat"}}));
        ASSERT_TRUE(ledger_grant(system, kit.org, 10, "test credits", std::nullopt));
        Model model({now(c.status == 200 ? text_reply("fine") : Json::object(), c.status)});
        use_model(admin, model);

        const std::string question = "price me " + std::to_string(c.status);
        auto r = ask(admin, {{"message", question}});
        // A failed ask returns no conversation id, so the conversation is found by its title,
        // which equals this short question.
        auto chats = docs_where(kit, "conversations", "title", Json(question));
        ASSERT_EQ(chats.size(), 1u);
        const std::string conv = chats[0].id;
        std::vector<std::tuple<std::string, double, std::string>> rows;
        // Rows are matched by the conversation they refer to, so the grant made above is not among
        // them.
        for (const Document& d : docs_where(kit, "credit_ledger", "ref", Json(conv)))
            if (auto e = ledger_entry(d)) rows.emplace_back(e->kind, e->delta, e->reason);
        std::vector<std::tuple<std::string, double, std::string>> expected;
        // With billing on and status 500 the rows are -2 and then +2, so the balance is back at
        // 10; the debit is kept and offset, not removed.
        if (c.billing) expected.emplace_back("debit", -2, "Assistant question");
        if (c.billing && c.status == 500) expected.emplace_back("refund", 2, "Assistant question refunded");
        EXPECT_EQ(rows, expected) << c.billing << " " << c.status;

        if (c.status == 500) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::unavailable);
            EXPECT_EQ(r.error().message, kModelDidNot);
            auto messages = docs_where(kit, "chat_messages", "conversation", Json(conv));
            ASSERT_EQ(messages.size(), 2u);
            // The question and the failed answer are both stored, and the answer is picked by role
            // because this check does not rely on their order.
            const Json& failed = messages[0].data["role"] == "assistant" ? messages[0].data : messages[1].data;
            EXPECT_EQ(failed["status"], "failed");
            EXPECT_EQ(failed["content"], kModelDidNot);
            // The status code goes into a separate error field, while the content and the returned
            // error carry the general text for the person.
            EXPECT_EQ(failed["error"], "The language model answered with an error (status 500).");
        } else {
            EXPECT_TRUE(r) << r.error().message;
        }
    }
}

TEST(AskAssistantTest, BackgroundAnswerStops) {
    TestKit kit = free_kit();
    Context admin = kit_admin_context(kit);
    // The first reply asks for a tool call, so a stop that arrives while it is held can be seen to
    // prevent that call. The second reply serves the quick question at the end.
    Model model({held(calls_reply({{"vuo_list", {{"resource", "sources"}}}})), now(text_reply("done now"))});
    use_model(admin, model);

    auto started = ask(admin, {{"message", "Work for a while"}, {"background", true}});
    ASSERT_TRUE(started) << started.error().message;
    const std::string id = (*started)["message"]["id"];
    // The command returns while the model is still holding its reply, with the id under which the
    // answer can be followed or stopped.
    EXPECT_EQ(*started, Json({{"background", true},
                              {"conversation", (*started)["conversation"]},
                              {"message", {{"id", id}, {"status", "working"}}}}));
    EXPECT_EQ(running_answers(), 1);
    EXPECT_TRUE(answer_held_here(*kit.engine, id));
    // Without this wait the stop could come before the model is asked, and the test would no
    // longer cover a reply that arrives after the stop.
    ASSERT_TRUE(eventually([&] { return model.state->waiting.load() == 1; }));

    auto stop = [&](const std::string& which) { return execute_command(admin, "assistant.stop", {{"message", which}}); };
    EXPECT_EQ(*stop(id), Json({{"status", "stopping"}, {"stopping", true}}));
    // A repeated stop is no error; "stopping" is true just for the request that brought the change
    // about.
    EXPECT_EQ(*stop(id), Json({{"status", "stopping"}, {"stopping", false}}));
    model.release();
    ASSERT_TRUE(eventually([&] { return status_of(kit, id) == "stopped"; })) << data_of(kit, id).dump();
    // The final status is stored before the run is taken off the count, so seeing "stopped" is not
    // enough and the count needs a wait of its own.
    ASSERT_TRUE(eventually([&] { return running_answers() == 0; }));
    EXPECT_FALSE(answer_held_here(*kit.engine, id));
    // The call of the reply that came after the stop was not run.
    Json steps = data_of(kit, id)["tool_calls"];
    ASSERT_EQ(steps.size(), 0u) << steps.dump();
    // Stopping an answer that has already ended changes nothing and reports its final status.
    EXPECT_EQ(*stop(id), Json({{"status", "stopped"}, {"stopping", false}}));

    Context other = kit_user_context(kit, {"editor"});
    auto theirs = execute_command(other, "assistant.stop", {{"message", id}});
    ASSERT_FALSE(theirs);
    // Another user is told that the message does not exist, not that it belongs to someone else.
    EXPECT_EQ(theirs.error().kind, ErrorKind::not_found);
    EXPECT_EQ(theirs.error().message, "message not found");

    auto done = ask(admin, {{"message", "quick"}});
    ASSERT_TRUE(done);
    EXPECT_EQ(*stop((*done)["message"]["id"]), Json({{"status", "done"}, {"stopping", false}}));
}

TEST(AskAssistantTest, LimitsOnBackgroundAnswers) {
    TestKit kit = free_kit();
    Context admin = kit_admin_context(kit);
    // One held reply serves all the answers below; after release() every waiting request gets it.
    Model model({held(text_reply("late"))});
    use_model(admin, model);

    auto background = [](const Context& who) { return ask(who, {{"message", "slow work"}, {"background", true}}); };
    // Two answers fill this user's allowance, so the third question is refused instead of being
    // queued.
    auto a = background(admin);
    auto b = background(admin);
    ASSERT_TRUE(a && b);
    // Both are waiting for the model, so a stop now cannot end one before it asks.
    ASSERT_TRUE(eventually([&] { return model.state->waiting.load() == 2; }));
    auto third = background(admin);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(third.error().message, "You already have two tasks running. Wait for one to finish, or stop it.");
    // A stopping answer does not count.
    ASSERT_TRUE(execute_command(admin, "assistant.stop", {{"message", (*a)["message"]["id"]}}));
    // Now "a" is stopping and "b" is working, so one place is free, although three of this user's
    // answers are still running.
    auto again = background(admin);
    ASSERT_TRUE(again) << again.error().message;

    std::vector<Context> people;
    for (int i = 0; i < 3; ++i) people.push_back(kit_user_context(kit, {"editor"}));
    for (const Context& p : people) {
        ASSERT_TRUE(background(p));
        // The first two people start two answers and the last starts one, five in all, which keeps
        // each within the personal limit.
        if (&p != &people.back()) ASSERT_TRUE(background(p));
    }
    // Three of the admin's plus these five make eight. The stopping answer is included here,
    // though it no longer counts against its owner.
    EXPECT_EQ(running_answers(), 8);
    // A new user with nothing running is refused too, so this is the overall limit and not the
    // personal one.
    auto ninth = background(kit_user_context(kit, {"editor"}));
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(ninth.error().message, "The assistant is busy with other people's tasks. Try again in a few minutes.");

    model.release();
    ASSERT_TRUE(eventually([&] { return running_answers() == 0; }));
    // The count for this engine must come down to zero along with the overall one.
    EXPECT_EQ(live_answer_runs(*kit.engine), 0);
    // Checks "b", which was not stopped, to show that a refused question or another answer's stop
    // does not disturb it.
    EXPECT_EQ(status_of(kit, (*b)["message"]["id"]), "done");
    EXPECT_EQ(data_of(kit, (*b)["message"]["id"])["content"], "late");
}

void register_boom(Registry& reg) {
    // Throws instead of returning an error, so the exception goes past the normal error results
    // and has to be caught by whatever runs the answer.
    Command c = new_command("test.boom", "Explode", [](const Context&, const Json&) -> Result<Json> {
        throw std::runtime_error("boom");
    });
    add_command(reg, command_permission(std::move(c), "sources:read"));
}

TEST(AskAssistantTest, AThreadWhoseWorkThrowsEndsFailed) {
    TestKit kit = free_kit(register_boom);
    Context admin = kit_admin_context(kit);
    // The first round finishes a harmless step and the second runs the command that throws, so the
    // test can tell whether earlier work survives.
    Model model({now(calls_reply({{"vuo_list", {{"resource", "sources"}}}})),
                 now(calls_reply({{"vuo_command", {{"name", "test.boom"}}}}))});
    use_model(admin, model);
    auto started = ask(admin, {{"message", "Break something"}, {"background", true}});
    ASSERT_TRUE(started) << started.error().message;
    const std::string id = (*started)["message"]["id"];
    // An exception that leaves a thread's function ends the whole process, so reaching "failed"
    // shows that it was caught and the message was still updated.
    ASSERT_TRUE(eventually([&] { return status_of(kit, id) == "failed"; }));
    Json stored = data_of(kit, id);
    EXPECT_EQ(stored["content"], "Something went wrong while the assistant was working. Ask again to carry on.");
    // The finished vuo_list step is kept, and the call that threw leaves no record.
    ASSERT_EQ(stored["tool_calls"].size(), 1u);
    EXPECT_EQ(stored["tool_calls"][0]["name"], "vuo_list");
    // The exception's text is not stored with the message; the person sees the general sentence
    // above.
    EXPECT_FALSE(stored.contains("error"));
    ASSERT_TRUE(eventually([&] { return running_answers() == 0; }));
}

TEST(AskAssistantTest, TidyAfterARestart) {
    TestKit kit = free_kit();
    Context admin = kit_admin_context(kit);
    auto chat = create_doc(as_system(admin), "conversations", {{"title", "t"}});
    ASSERT_TRUE(chat);
    constexpr const char* kRestarted =
        "The app restarted while the assistant was working, so it stopped. Ask again to carry on.";
    // One message before and after the tidy-up. An unfinished answer is stopped and keeps its text
    // if it has any; "deciding" goes back to "done" because that answer was already complete;
    // finished ones stay untouched.
    struct Row {
        const char* status;
        const char* content;
        const char* after_status;
        const char* after_content;
    };
    const Row rows[] = {
        {"working", "", "stopped", kRestarted},       {"working", "half an answer", "stopped", "half an answer"},
        {"stopping", "", "stopped", kRestarted},      {"stopping", "kept", "stopped", "kept"},
        {"deciding", "the answer", "done", "the answer"}, {"done", "finished", "done", "finished"},
        {"failed", "no", "failed", "no"},
    };
    std::vector<std::string> ids;
    for (const Row& r : rows) {
        auto m = add_chat_message(admin, *chat, "assistant", r.content, {}, std::nullopt, 0);
        ASSERT_TRUE(m);
        // The status is set in a separate write, since adding a message takes no status.
        ASSERT_TRUE(update_doc(as_system(admin), "chat_messages", m->id, {{"status", r.status}}));
        ids.push_back(m->id);
    }
    auto live = add_chat_message(admin, *chat, "assistant", "", {}, std::nullopt, 0);
    ASSERT_TRUE(live);
    ASSERT_TRUE(update_doc(as_system(admin), "chat_messages", live->id, {{"status", "working"}}));
    {
        // Marks the message as being worked on in this process for the length of this block, so
        // the tidy-up must pass over it.
        AnswerHeldHere held(kit.engine, live->id);
        ASSERT_TRUE(tidy_unfinished_answers(kit_system_context(kit)));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(status_of(kit, ids[i]), rows[i].after_status) << i;
        EXPECT_EQ(data_of(kit, ids[i])["content"], rows[i].after_content) << i;
    }
    EXPECT_EQ(status_of(kit, live->id), "working");
    // The mark is gone with the block, so the same message now counts as left behind and is
    // stopped.
    ASSERT_TRUE(tidy_unfinished_answers(kit_system_context(kit)));
    EXPECT_EQ(status_of(kit, live->id), "stopped");
}

// Fails the write that stores an approved change's outcome while `fail_outcome` is set.
std::atomic<bool> fail_outcome{false};

void register_outcome_failure(Registry& reg) {
    extend_resource(reg, "chat_messages", [](Resource& r) {
        r = on_before_update(std::move(r), [](const Context&, const Document&, Json& change) -> Result<void> {
            // Writes that do not touch the tool calls pass, so status changes still work while the
            // flag is set.
            if (!fail_outcome.load() || !change.contains("tool_calls")) return {};
            // Refuses a write just when an approved record already has its ok value. The earlier
            // write that notes the approval still has ok null and goes through, which puts the
            // failure after the change is made.
            for (const Json& record : change["tool_calls"])
                if (record.value("approved", false) && !record.value("ok", Json()).is_null())
                    return internal_error("the disk is full");
            return {};
        });
    });
}

struct HeldChange {
    // The order of the members matters: admin needs the kit, and the profile needs both admin and
    // the running model.
    TestKit kit = free_kit(register_outcome_failure);
    Context admin = kit_admin_context(kit);
    // The first reply proposes two changes at once, the second ends the answer at its text, and
    // the third is for the run that may follow an approval.
    Model model{{now(calls_reply({{"vuo_create", {{"resource", "sources"}, {"data", {{"name", "Bar roads"}}}}},
                                  {"vuo_create", {{"resource", "sources"}, {"data", {{"name", "Other"}}}}}})),
                 now(text_reply("Two changes wait for you.")), now(text_reply("Carried on."))}};
    // Writes must be allowed for a change to be proposed at all, and asking before every change
    // makes the creates wait instead of running.
    Document profile = use_model(admin, model, {{"allow_writes", true}, {"ask_before", "every_change"}});
    Json answer;
    std::string message;

    HeldChange() {
        auto r = ask(admin, {{"message", "Make two sources"}});
        // Fatal gtest assertions cannot be used in a constructor, so a failed question is thrown
        // and ends the test.
        if (!r) throw std::runtime_error(r.error().message);
        answer = *r;
        message = answer["message"]["id"];
    }
    Result<Json> decide(Json args) {
        // Adds the message id to the caller's arguments, so each test names just the change and
        // the decision.
        args["message"] = message;
        return execute_command(admin, "assistant.decide", args);
    }
    // Counts real sources, so a test can tell a change that was made from one that was merely
    // recorded.
    std::size_t sources_named(const char* name) { return docs_where(kit, "sources", "name", Json(name)).size(); }
};

TEST(DecideChangeTest, HeldThenApprovedOrRejected) {
    HeldChange h;
    ASSERT_EQ(h.answer["tool_calls"].size(), 2u);
    // A held change has three marks: pending is true, ok is null because there is no outcome yet,
    // and no source exists.
    const Json held = h.answer["tool_calls"][0];
    EXPECT_EQ(held["name"], "vuo_create");
    EXPECT_EQ(held["pending"], true);
    EXPECT_TRUE(held["ok"].is_null());
    EXPECT_EQ(held["preview"], "Waiting for you to approve this change.");
    EXPECT_EQ(h.sources_named("Bar roads"), 0u);
    auto notes = docs_where(h.kit, "notifications", "user", Json(*h.admin.actor.user_id));
    // Both changes share one notification, which gives their number, instead of one notification
    // each.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].data["title"], "The AI has a change for you to approve.");
    EXPECT_EQ(notes[0].data["body"], "2 change(s) wait for your approval.");
    EXPECT_EQ(notes[0].data["link"], "#/assistant?c=" + h.answer["conversation"].get<std::string>());
    EXPECT_EQ(notes[0].data["level"], "warning");

    struct Refusal {
        // The valid positions are 0 and 1, so 5 and -1 test both sides of the range.
        Json args;
        // A status to force on the message before deciding; nullptr leaves it at "done".
        const char* status_before;
        ErrorKind kind;
        const char* message;
    };
    const Refusal refusals[] = {
        {{{"index", 5}, {"approve", true}}, nullptr, ErrorKind::invalid, "There is no such change in this message."},
        {{{"index", -1}, {"approve", true}}, nullptr, ErrorKind::invalid, "There is no such change in this message."},
        {{{"index", 0}, {"approve", true}}, "working", ErrorKind::conflict,
         "Wait until the assistant has finished this answer, or until the other decision on it is made."},
        {{{"index", 0}, {"approve", true}}, "deciding", ErrorKind::conflict,
         "Wait until the assistant has finished this answer, or until the other decision on it is made."},
    };
    for (const Refusal& r : refusals) {
        if (r.status_before)
            ASSERT_TRUE(update_doc(as_system(h.admin), "chat_messages", h.message, {{"status", r.status_before}}));
        auto out = h.decide(r.args);
        ASSERT_FALSE(out) << r.args.dump();
        EXPECT_EQ(out.error().kind, r.kind);
        EXPECT_EQ(out.error().message, r.message);
        // A refused decision must leave the status as it found it, so that it does not end the
        // work which holds the message.
        EXPECT_EQ(status_of(h.kit, h.message), r.status_before ? r.status_before : "done");
        // Puts the message back to "done" so that one case's forced status does not decide the
        // next.
        ASSERT_TRUE(update_doc(as_system(h.admin), "chat_messages", h.message, {{"status", "done"}}));
    }

    // Changes turned off since: refused, and the change still waits.
    ASSERT_TRUE(update_doc(h.admin, "llm_profiles", h.profile.id, {{"allow_writes", false}}));
    // The permission is checked again at the time of the decision; that writes were allowed when
    // the change was proposed is not enough.
    auto off = h.decide({{"index", 0}, {"approve", true}});
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(off.error().message,
              "Changes are turned off for this assistant now, so this change cannot be made. An administrator can turn "
              "them on in the model profile.");
    EXPECT_EQ(data_of(h.kit, h.message)["tool_calls"][0]["pending"], true);
    ASSERT_TRUE(update_doc(h.admin, "llm_profiles", h.profile.id, {{"allow_writes", true}}));

    // Approving with the other change still waiting: made, but no carrying on.
    auto approved = h.decide({{"index", 0}, {"approve", true}, {"continue", true}});
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ((*approved)["approved"], true);
    const Json call = (*approved)["call"];
    EXPECT_EQ(call["pending"], false);
    EXPECT_EQ(call["approved"], true);
    EXPECT_EQ(call["ok"], true);
    const std::string source = (*approved)["result"]["id"];
    EXPECT_EQ(call["ids"], Json::array({source}));
    // Index 1 is still waiting, so the wish to continue has no effect yet.
    EXPECT_TRUE((*approved)["run"].is_null());
    EXPECT_EQ(h.sources_named("Bar roads"), 1u);
    EXPECT_EQ(status_of(h.kit, h.message), "done");

    // The second approval must be refused without making a second source, which the count below
    // confirms.
    auto twice = h.decide({{"index", 0}, {"approve", true}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, ErrorKind::conflict);
    EXPECT_EQ(twice.error().message, "This change was already approved or rejected.");
    EXPECT_EQ(h.sources_named("Bar roads"), 1u);

    // Rejecting the last one: nothing made, no run even when asked to carry on.
    auto rejected = h.decide({{"index", 1}, {"approve", false}, {"continue", true}});
    ASSERT_TRUE(rejected) << rejected.error().message;
    EXPECT_EQ((*rejected)["approved"], false);
    EXPECT_TRUE((*rejected)["result"].is_null());
    EXPECT_TRUE((*rejected)["run"].is_null());
    EXPECT_EQ((*rejected)["call"]["preview"], "You rejected this change.");
    EXPECT_EQ((*rejected)["call"]["ok"], false);
    EXPECT_EQ(h.sources_named("Other"), 0u);
    // Reads the stored message as well, since the checks above cover just the returned record.
    EXPECT_EQ(data_of(h.kit, h.message)["tool_calls"][1]["preview"], "You rejected this change.");
}

TEST(DecideChangeTest, ApprovingTheLastChangeCarriesOn) {
    HeldChange h;
    // Settles the second change first, so that the approval below is the last open decision and
    // may start a run.
    ASSERT_TRUE(h.decide({{"index", 1}, {"approve", false}}));
    auto approved = h.decide({{"index", 0}, {"approve", true}, {"continue", true}});
    ASSERT_TRUE(approved) << approved.error().message;
    const std::string source = (*approved)["result"]["id"];
    ASSERT_TRUE((*approved)["run"].is_string());
    // The run is a new background answer with its own message id, while the original message goes
    // back to "done".
    const std::string run = (*approved)["run"];
    ASSERT_TRUE(eventually([&] { return status_of(h.kit, run) == "done"; })) << data_of(h.kit, run).dump();
    EXPECT_EQ(data_of(h.kit, run)["content"], "Carried on.");
    EXPECT_EQ(status_of(h.kit, h.message), "done");

    auto messages = docs_where(h.kit, "chat_messages", "conversation", h.answer["conversation"]);
    std::string newest_question;
    for (const Document& m : messages)
        if (m.data["role"] == "user") newest_question = m.data["content"];
    // The run starts from a question written in the person's name, which gives the model the step
    // and the new id to build on.
    EXPECT_EQ(newest_question, "I approved the step vuo_create, which made " + source + ". Carry on with the plan.");
    ASSERT_TRUE(eventually([&] { return running_answers() == 0; }));
}

TEST(DecideChangeTest, AChangeIsMadeOnceWhenItsOutcomeCannotBeStored) {
    HeldChange h;
    fail_outcome = true;
    auto first = h.decide({{"index", 0}, {"approve", true}});
    // Cleared before the assertions, because the flag is global and a failed ASSERT would leave it
    // set for later tests.
    fail_outcome = false;
    ASSERT_FALSE(first);
    // The caller gets a general text in place of the hook's "the disk is full".
    EXPECT_EQ(first.error().message, "internal error");
    EXPECT_EQ(h.sources_named("Bar roads"), 1u);
    EXPECT_EQ(status_of(h.kit, h.message), "done");
    const Json record = data_of(h.kit, h.message)["tool_calls"][0];
    // The approval was stored before the change was made. With pending false and ok null the
    // record says approved, outcome unknown, and that is what makes the second approval below fail
    // instead of creating another source.
    EXPECT_EQ(record["pending"], false);
    EXPECT_EQ(record["approved"], true);
    EXPECT_TRUE(record["ok"].is_null());

    auto second = h.decide({{"index", 0}, {"approve", true}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "This change was already approved or rejected.");
    EXPECT_EQ(h.sources_named("Bar roads"), 1u);
}

TEST(AskAssistantTest, RegistersTheWholeAssistant) {
    TestKit kit = free_kit();
    const Registry& reg = kit.engine->registry;
    struct Named {
        const char* command;
        const char* permission;
    };
    for (const Named& n : {Named{"assistant.ask", "assistant:write"}, Named{"assistant.tools", "assistant:read"},
                           Named{"assistant.decide", "assistant:write"}, Named{"assistant.stop", "assistant:write"},
                           Named{"assistant.connect_local", "llm_profiles:write"},
                           Named{"assistant.set_engine", "llm_profiles:write"},
                           Named{"assistant.test_profile", "llm_profiles:write"},
                           Named{"assistant.search_knowledge", "assistant:read"}}) {
        const Command* c = reg.command(n.command);
        // Stops here on a missing command, because the next line reads through the pointer.
        ASSERT_NE(c, nullptr) << n.command;
        EXPECT_EQ(c->permission, std::optional<std::string>(n.permission)) << n.command;
    }
    std::vector<std::string> ask_args, decide_args;
    for (const Field& f : reg.command("assistant.ask")->args) ask_args.push_back(f.name);
    for (const Field& f : reg.command("assistant.decide")->args) decide_args.push_back(f.name);
    // The comparison includes the order of the arguments, so moving one fails the test as well as
    // renaming it.
    EXPECT_EQ(ask_args, (std::vector<std::string>{"message", "conversation", "profile", "context", "background"}));
    EXPECT_EQ(decide_args, (std::vector<std::string>{"message", "index", "approve", "continue"}));
    for (const char* kind : {"llm_profiles", "conversations", "chat_messages", "agent_skills", "agent_memories",
                             "knowledge_docs", "knowledge_chunks"})
        EXPECT_NE(reg.resource(kind), nullptr) << kind;
    for (const char* role : {"editor", "viewer", "owner"}) {
        auto found = docs_where(kit, "roles", "name", Json(role));
        ASSERT_FALSE(found.empty()) << role;
        const Json perms = found[0].data["perms"];
        // Editor and viewer must carry both denials and the owner neither, so the check also fails
        // if the owner is restricted by mistake.
        const bool guarded = std::string(role) != "owner";
        for (const char* denied : {"!llm_profiles:*", "!agent_skills:write"})
            EXPECT_EQ(std::find(perms.begin(), perms.end(), Json(denied)) != perms.end(), guarded) << role << denied;
    }
    // Makes sure that size() - 2 below cannot wrap. Other hooks may come first; the assistant's
    // two must be the last, profiles before skills.
    ASSERT_GE(reg.start_hooks.size(), 2u);
    EXPECT_EQ(reg.start_hooks[reg.start_hooks.size() - 2].name, "assistant.profiles");
    EXPECT_EQ(reg.start_hooks.back().name, "assistant.skills");
}

}  // namespace ask_assistant_test
}  // namespace vuo
