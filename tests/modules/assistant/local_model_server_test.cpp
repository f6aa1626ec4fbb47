// A model server on this computer, stood in for at Ollama's usual address 127.0.0.1:11434. CTest runs these
// one at a time; each skips itself when something else holds the port.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "kernel/db/database.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/assistant/llm.h"

namespace vuo {
namespace local_model_server_test {

const char* kNoServer =
    "No model server was found on this computer. Install Ollama, pull a model such as qwen3, and try again.";

// What "/api/tags" answers; the test changes it as it goes.
struct OllamaStandIn {
    // The handler below captures copies of both pointers, so the lock and the answer live as long
    // as the handler does. Members are initialized in the order they are declared, so these two
    // must stay above peer.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<FakeResponse> tags = std::make_shared<FakeResponse>(FakeResponse{"text/plain", "not found", 404});
    // Empty when the port could not be taken, which TAKE_PORT turns into a skip. Any path but
    // /api/tags gets a 404, and the chat check in the set_engine test relies on that.
    std::optional<FakePeer> peer = serve_fake_peer_on(11434, [m = mutex, t = tags](const RecordedRequest& r) {
        std::lock_guard<std::mutex> g(*m);
        if (r.path != "/api/tags") return FakeResponse{"text/plain", "not found", 404};
        // The copy is made before the lock is released, so a change from the test cannot tear the
        // answer.
        return *t;
    });
    // Replaces the whole list: models({"phi3"}) makes the body {"models":[{"name":"phi3"}]}. The
    // body is built before the lock is taken, so the lock covers just the swap.
    void models(const std::vector<std::string>& names) {
        Json list = Json::array();
        for (const auto& n : names) list.push_back({{"name", n}});
        Json body = Json::object();
        body["models"] = list;
        std::lock_guard<std::mutex> g(*mutex);
        *tags = FakeResponse{"application/json", body.dump(), 200};
    }
    void nothing() {
        std::lock_guard<std::mutex> g(*mutex);
        *tags = FakeResponse{"text/plain", "not found", 404};
    }
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the test running.
#define TAKE_PORT(standin) \
    if (!(standin).peer) GTEST_SKIP() << "127.0.0.1:11434 is in use"

// Asks for up to 100 so that a second profile of the same name would show in the size checks.
std::vector<Document> local_profiles(const TestKit& kit) {
    auto docs = find_docs_by_field(*kit.engine, "llm_profiles", "name", Json(kLocalModel), 100);
    EXPECT_TRUE(docs);
    return docs ? *docs : std::vector<Document>{};
}

// The load can fail, or succeed and find no document; both are recorded as a failure and give null
// data.
Json stored(const TestKit& kit, const std::string& id) {
    auto doc = load_doc(*kit.engine, "llm_profiles", id);
    EXPECT_TRUE(doc && *doc);
    return doc && *doc ? (*doc)->data : Json();
}

// A refused command gives a null Json, so a caller's check on a key fails as a comparison and the
// test goes on.
Json connect(const Context& ctx) {
    auto answer = execute_command(ctx, "assistant.connect_local", Json::object());
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer ? *answer : Json();
}

TEST(LocalModelServerTest, ConnectsOnceAndRefreshes) {
    OllamaStandIn ollama;
    TAKE_PORT(ollama);
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);

    EXPECT_EQ(connect(admin), (Json{{"connected", false}, {"message", kNoServer}}));
    // Embedding models cannot chat, so a list holding nothing else counts as no server and must
    // leave no profile.
    ollama.models({"nomic-embed-text", "mxbai-embed-large"});
    EXPECT_EQ(connect(admin)["connected"], false);
    EXPECT_TRUE(local_profiles(kit).empty());

    // qwen3:8b is picked although llama3.2:3b is listed first: the choice goes by preference, not
    // by place in the list.
    ollama.models({"llama3.2:3b", "qwen3:8b", "phi3", "nomic-embed-text"});
    Json answer = connect(admin);
    auto made = local_profiles(kit);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(answer, (Json{{"connected", true}, {"profile", made[0].id}, {"name", kLocalModel}, {"model", "qwen3:8b"}}));
    Json data = made[0].data;
    // No organization owns the profile.
    EXPECT_FALSE(made[0].org);
    EXPECT_EQ(data["base_url"], "http://127.0.0.1:11434/v1");
    EXPECT_EQ(data["provider"], "openai");
    EXPECT_EQ(data["builtin"], true);
    EXPECT_EQ(data["allow_writes"], true);
    EXPECT_EQ(data["confirm_writes"], true);
    EXPECT_EQ(data["ask_before"], "big_steps");
    EXPECT_EQ(data["max_tokens"], 4096);
    EXPECT_EQ(data["timeout_secs"], 300);
    EXPECT_EQ(data["thinking"], false);
    // The new profile takes the default over from the offline helper, so both flags are checked.
    EXPECT_EQ(data["default"], true);
    auto offline = find_builtin_profile(*kit.engine, kOfflineHelper);
    EXPECT_EQ((*offline)->data["default"], false);

    // Turned off and its model gone: the next call switches it on with the preferred model of the list.
    ASSERT_TRUE(update_doc(admin, "llm_profiles", made[0].id, {{"enabled", false}}));
    ollama.models({"gemma2:9b", "mistral:7b"});
    EXPECT_EQ(connect(admin)["model"], "mistral:7b");
    ASSERT_EQ(local_profiles(kit).size(), 1u);
    EXPECT_EQ(stored(kit, made[0].id)["enabled"], true);
    // A wanted model listed with ":latest" stays as it was written.
    ASSERT_TRUE(update_doc(admin, "llm_profiles", made[0].id, {{"model", "mistral"}}));
    // "mistral" is matched by "mistral:latest", so it stays even though qwen3:8b, the choice made
    // earlier, is on offer again.
    ollama.models({"qwen3:8b", "mistral:latest"});
    EXPECT_EQ(connect(admin)["model"], "mistral");

    // Pointed at another server, it keeps its model and address whatever Ollama lists.
    ASSERT_TRUE(update_doc(admin, "llm_profiles", made[0].id,
                           {{"base_url", "http://127.0.0.1:8000/v1/"}, {"model", "my-vllm"}, {"enabled", false}}));
    EXPECT_EQ(connect(admin)["model"], "my-vllm");
    EXPECT_EQ(stored(kit, made[0].id)["base_url"], "http://127.0.0.1:8000/v1/");
    EXPECT_EQ(stored(kit, made[0].id)["enabled"], true);
    ollama.nothing();
    // Turned off first, so that the last check shows a failed connect does not switch the profile
    // on.
    ASSERT_TRUE(update_doc(admin, "llm_profiles", made[0].id, {{"enabled", false}}));
    EXPECT_EQ(connect(admin)["connected"], false);
    EXPECT_EQ(stored(kit, made[0].id)["enabled"], false);
}

TEST(LocalModelServerTest, AConfiguredModelStaysTheDefault) {
    OllamaStandIn ollama;
    TAKE_PORT(ollama);
    TestKit kit = start_test_kit({}, [](Config& c) {
        c.llm_provider = "openai";
        c.llm_model = "gpt";
    });
    ollama.models({"phi3"});
    Json answer = connect(kit_admin_context(kit));
    EXPECT_EQ(answer["connected"], true);
    EXPECT_EQ(answer["model"], "phi3");
    auto configured = find_builtin_profile(*kit.engine, kDefaultModel);
    ASSERT_TRUE(configured && *configured);
    // With a model set in the configuration, connecting adds the local profile without taking the
    // default from it.
    EXPECT_EQ((*configured)->data["default"], true);
    EXPECT_EQ(stored(kit, answer["profile"].get<std::string>())["default"], false);
}

TEST(LocalModelServerTest, TheLocalEngineAsksOllamaForAModel) {
    OllamaStandIn ollama;
    TAKE_PORT(ollama);
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto refused = execute_command(admin, "assistant.set_engine", {{"engine", "local"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(refused.error().message, "Type the model name, for example qwen3.");
    EXPECT_TRUE(local_profiles(kit).empty());

    ollama.models({"llama3:8b", "qwen2.5:7b"});
    auto chosen = execute_command(admin, "assistant.set_engine", {{"engine", "local"}});
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ((*chosen)["model"], "qwen2.5:7b");
    // The stand-in speaks no chat: the test fails, and the profile stays.
    EXPECT_EQ((*chosen)["ok"], false);
    EXPECT_EQ((*chosen)["message"], "The language model answered with an error (status 404).");
    ASSERT_EQ(local_profiles(kit).size(), 1u);
    EXPECT_EQ(stored(kit, (*chosen)["profile"].get<std::string>())["base_url"], kOllamaChatBase);
}

TEST(LocalModelListTest, AnyAddress) {
    struct Case {
        const char* name;
        FakeResponse answer;
        // nullopt means no list could be read, which differs from a list that was read and is
        // empty.
        std::optional<std::vector<std::string>> names;
    };
    // In the first case the number, the object without a name, the bare string and the embedding
    // model are each passed over without spoiling the list, which leaves "a".
    const Case cases[] = {
        {"names", {"application/json", R"({"models":[{"name":"a"},{"name":5},{"x":1},"b",{"name":"text-embed"}]})", 200},
         std::vector<std::string>{"a"}},
        {"status not looked at", {"application/json", R"({"models":[{"name":"a"}]})", 500}, std::vector<std::string>{"a"}},
        {"empty", {"application/json", R"({"models":[]})", 200}, std::vector<std::string>{}},
        {"no list", {"application/json", R"({"models":{}})", 200}, std::nullopt},
        {"not json", {"text/plain", "hello", 200}, std::nullopt},
    };
    for (const Case& c : cases) {
        FakePeer peer = serve_fake_peer([a = c.answer](const RecordedRequest&) { return a; });
        EXPECT_EQ(list_local_models_at(peer.base), c.names) << c.name;
        auto seen = last_recorded_request(peer);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->method, "GET");
        EXPECT_EQ(seen->path, "/api/tags");
    }
}

}  // namespace local_model_server_test
}  // namespace vuo
