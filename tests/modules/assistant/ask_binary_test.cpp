// Asking the assistant through the real program: the offline helper from the command line, a background
// answer that a process exit or a crash leaves behind, and a second server on the same folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "kernel/json.h"
#include "kernel/testkit/fake_peer.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace ask_binary_test {

using testing::BinaryFolder;
using testing::ServedFolder;

// Runs the built program as a separate process and judges it by the rows it leaves in the folder's
// database. SlowModel keeps a model call open and its env() points the program at it, so an answer
// can be caught while still working. A question yields a message id, answer_row reads the stored
// state for that id, and eventually polls until it changes. A test that kills a server first waits
// until the model has counted the question, so an answer is really in flight.
constexpr const char* kRestarted =
    "The app restarted while the assistant was working, so it stopped. Ask again to carry on.";

// Replies with a tool call and empty content instead of text. The arguments are a string holding
// JSON, not a nested object, as the chat completions form wants.
Json list_call_reply() {
    Json call{{"id", "c1"}, {"type", "function"},
              {"function", {{"name", "vuo_list"}, {"arguments", R"({"resource":"sources"})"}}}};
    return Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", ""},
                                                      {"tool_calls", Json::array({call})}}}}})}};
}

// A model that holds every answer until released, or for `wait` when that is set.
struct SlowModel {
    // Both flags must be declared before peer: members initialise in declaration order, and peer's
    // initialiser calls serve(), which copies these pointers into the handler.
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
    FakePeer peer;
    explicit SlowModel(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) : peer(serve(wait)) {}
    FakePeer serve(std::chrono::milliseconds wait) {
        return serve_fake_peer([r = released, n = asked, wait](const RecordedRequest&) {
            // Counted on arrival, before the hold, so a test can see that a question reached the
            // model while its answer is still pending.
            ++*n;
            // A wait of zero means a cap of 60 seconds, not an instant reply.
            const auto until = std::chrono::steady_clock::now() + (wait.count() ? wait : std::chrono::seconds(60));
            while (!r->load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return FakeResponse{"application/json", list_call_reply().dump(), 200};
        });
    }
    // Runs before the members are destroyed, so a handler still holding a reply wakes at its next
    // 10 ms check instead of sitting out its cap.
    ~SlowModel() { release(); }
    void release() { *released = true; }
    std::string env() const {
        return "VUO_LLM_PROVIDER=openai VUO_LLM_MODEL=fake VUO_LLM_URL=" + peer.base + "/v1 VUO_LLM_AUTODETECT=0";
    }
};

// Gives "status|content" plus the newline that ends the query output. In SQL, joining with null
// gives null, so coalesce keeps an answer without content readable as "working|".
std::string answer_row(const BinaryFolder& f, const std::string& id) {
    return f.sql("select json_extract(data,'$.status') || '|' || coalesce(json_extract(data,'$.content'),'') from docs "
                 "where id='" + id + "'");
}

// Allows about 30 seconds of sleeping (1000 times 30 ms) plus the time done() takes, with one last
// check after the final sleep.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return done();
}

// Uses EXPECT because ASSERT cannot return from a function with a result. An empty id signals
// failure, so callers must check for it.
std::string ask_in_background(const ServedFolder& served, const std::string& token, const std::string& question) {
    auto r = testing::http_call(served.port(), testing::HttpCall{"POST", "/api/v1/commands/assistant.ask",
                                                                 {"authorization: Bearer " + token,
                                                                  "content-type: application/json"},
                                                                 Json{{"message", question}, {"background", true}}.dump()});
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return "";
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["background"], true);
    EXPECT_EQ(body["message"]["status"], "working");
    return body["message"]["id"];
}

TEST(AskBinaryTest, OfflineHelperOnTheCommandLine) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto hi = f.vuo("--data data --json run assistant.ask --json-args '{\"message\":\"hi\"}'");
    ASSERT_EQ(hi.exit, 0) << hi.err;
    Json answer = Json::parse(hi.out);
    // rfind with position 0 is a prefix test, so the list of abilities after the greeting may
    // change freely.
    EXPECT_EQ(answer["message"]["content"].get<std::string>().rfind("Hello! I am the Vuo Zurur assistant. I can:\n", 0), 0u);
    EXPECT_EQ(answer["tool_calls"], Json::array());
    EXPECT_EQ(answer["passages"], Json::array());
    EXPECT_FALSE(answer.contains("background"));
    EXPECT_EQ(f.sql("select json_extract(data,'$.title') from docs where kind='conversations'"), "hi\n");
    // The user's row has no status, which coalesce turns into "user|"; without it the whole line
    // would be null.
    EXPECT_EQ(f.sql("select json_extract(data,'$.role') || '|' || coalesce(json_extract(data,'$.status'),'') from docs "
                    "where kind='chat_messages' order by json_extract(data,'$.at')"),
              "user|\nassistant|done\n");

    auto blank = f.vuo("--data data --json run assistant.ask --json-args '{\"message\":\"   \"}'");
    EXPECT_EQ(blank.exit, 2);
    EXPECT_NE(blank.err.find("Error: Type a question first."), std::string::npos) << blank.err;
}

// A one-shot run that asks in the background ends only once its answer holds its last state.
TEST(AskBinaryTest, AnExitWaitsForTheBackgroundAnswer) {
    BinaryFolder f;
    SlowModel model(std::chrono::milliseconds(1000));
    ASSERT_EQ(f.vuo("--data data init", model.env()).exit, 0);
    auto asked =
        f.vuo("--data data --json run assistant.ask --json-args '{\"message\":\"work\",\"background\":true}'", model.env());
    ASSERT_EQ(asked.exit, 0) << asked.err;
    Json body = Json::parse(asked.out);
    ASSERT_EQ(body["background"], true);
    const std::string id = body["message"]["id"];
    // Read after the process has ended, so "working" here would mean the exit left the answer
    // behind.
    const std::string row = answer_row(f, id);
    EXPECT_EQ(row.substr(0, row.find('|')), "stopped") << row;
}

TEST(AskBinaryTest, OnlyTheFolderOwnerTidiesUnfinishedAnswers) {
    BinaryFolder f;
    SlowModel model;
    ASSERT_EQ(f.vuo("--data data init", model.env()).exit, 0);
    auto first = std::make_unique<ServedFolder>(f, model.env(), "first.log");
    ASSERT_TRUE(first->up()) << first->log();
    const std::string token = testing::sign_in(first->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    const std::string held = ask_in_background(*first, token, "hold this");
    ASSERT_FALSE(held.empty());
    // Without this wait the kill below could land before the model was ever asked.
    ASSERT_TRUE(eventually([&] { return model.asked->load() >= 1; }));

    // A stand-by beside the owner leaves the owner's live answer alone.
    auto second = std::make_unique<ServedFolder>(f, model.env(), "second.log");
    ASSERT_TRUE(second->up()) << second->log();
    EXPECT_EQ(answer_row(f, held), "working|\n");

    // The owner dies; the stand-by takes the folder over and closes what was left open.
    ASSERT_EQ(::kill(std::stoi(first->pid()), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return answer_row(f, held) != "working|\n"; })) << second->log();
    EXPECT_EQ(answer_row(f, held), std::string("stopped|") + kRestarted + "\n");

    // A crash of the one server left: the next start closes its answer before it serves.
    const std::string token2 =
        testing::sign_in(second->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    const std::string second_held = ask_in_background(*second, token2, "hold this too");
    ASSERT_FALSE(second_held.empty());
    ASSERT_TRUE(eventually([&] { return model.asked->load() >= 2; }));
    ASSERT_EQ(::kill(std::stoi(second->pid()), SIGKILL), 0);
    first.reset();
    second.reset();
    ServedFolder third(f, model.env(), "third.log");
    ASSERT_TRUE(third.up()) << third.log();
    // Read once without polling, which proves the row was closed by the time the server reported
    // itself up.
    EXPECT_EQ(answer_row(f, second_held), std::string("stopped|") + kRestarted + "\n");
    model.release();
}

}  // namespace ask_binary_test
}  // namespace vuo
