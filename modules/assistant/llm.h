#pragma once
// The language-model client (Anthropic Messages and OpenAI-compatible chat), the model profiles that
// configure it, the local model server and the engine choice.
//
// The client reports its failures as ready-worded texts for people, never as Error values: the callers
// decide how a failure is stored or shown. Only reading a profile's settings fails with an Error.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/config.h"
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

struct Engine;

// ---- requests

enum class LlmProvider : std::uint8_t { anthropic, openai };

struct LlmSettings {
    LlmProvider provider = LlmProvider::openai;
    std::string base_url;  // without trailing "/"
    std::string model;
    std::optional<std::string> api_key;
    double temperature = 0.2;
    std::int64_t max_tokens = 4096;
    std::uint64_t timeout_secs = 60;  // the whole exchange
    std::uint64_t max_rounds = 40;    // model calls for one question
    bool thinking = false;
    bool server_wide = false;  // the profile belongs to no organisation
};

inline constexpr std::string_view kLlmUnreached = "The language model could not be reached.";
inline constexpr std::string_view kLlmUnreadable = "The language model's answer could not be read.";
inline constexpr std::string_view kLlmKeyNeedsHttps =
    "The key of this model profile is sent only over https. Use an https address.";
inline constexpr std::string_view kNoLanguageModel = "This profile does not use a language model.";
inline constexpr std::string_view kNoModelName =
    "This model profile has no model name yet. Ask an administrator to add one.";
// "The language model answered with an error (status <status>)."
std::string llm_status_failure(long status);

// invalid kNoLanguageModel or kNoModelName.
Result<LlmSettings> llm_settings_from_profile(const Document& profile);

// This computer or a private network: 10/8, 127/8, 172.16/12, 192.168/16, [::1], localhost, *.local and
// host.docker.internal. An address that does not parse is not local.
bool is_local_server_url(std::string_view address);

// `messages` are already in the provider's form; `tools` are {"name", "description", "parameters"}.
Json build_llm_request(const LlmSettings& settings, const std::string& system, const std::vector<Json>& messages,
                       const std::vector<Json>& tools, bool think);

// The parsed answer body of one model call, or the failure text for people.
class LlmAnswer {
public:
    static LlmAnswer body(Json value) { return LlmAnswer(std::move(value), {}); }
    static LlmAnswer failed(std::string_view text) { return LlmAnswer(std::nullopt, std::string(text)); }
    bool ok() const { return body_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Json& json() const& { return *body_; }
    Json&& json() && { return std::move(*body_); }
    const std::string& failure() const { return failure_; }

private:
    LlmAnswer(std::optional<Json> b, std::string f) : body_(std::move(b)), failure_(std::move(f)) {}
    std::optional<Json> body_;
    std::string failure_;
};

// One blocking POST bounded by the settings' time-out. An organisation's profile goes through the
// outside-address check; a server-wide one may reach this computer and private networks.
LlmAnswer send_llm_request(const LlmSettings& settings, const Json& request);
// The same with the request already written out as its body.
LlmAnswer send_llm_body(const LlmSettings& settings, std::string request_body);

// The request body of every round of one question: byte for byte build_llm_request's dump (broken UTF-8
// repaired), with the instructions and tools, the same in every round, written out only once.
class LlmRequestWriter {
public:
    LlmRequestWriter(const LlmSettings& settings, const std::string& system, const std::vector<Json>& tools);
    std::string body(const std::vector<Json>& messages, bool think) const;

private:
    const LlmSettings& settings_;
    std::string system_text_;  // the instructions as a JSON string
    std::string tools_text_;   // the "tools" member's value; empty without tools
};

// ---- replies and conversation messages

struct ToolCall {
    std::string id;
    std::string name;
    Json arguments;  // null when missing or unreadable
};

struct LlmReply {
    std::string text;
    std::vector<ToolCall> tool_calls;
    Json message;  // the assistant's turn in the provider's own form
    std::int64_t tokens = 0;
    bool refused = false;
};

struct ToolResult {
    std::string id;
    std::string text;
    bool ok = true;
};

// Nothing when the body does not have the provider's shape.
std::optional<LlmReply> parse_llm_reply(bool anthropic, const Json& body);
std::vector<Json> history_to_messages(const std::vector<std::pair<std::string, std::string>>& history);
// The Anthropic "tool_result" blocks, in order; "is_error" only on results that are not ok.
Json tool_result_blocks(const std::vector<ToolResult>& results);
// One OpenAI-compatible "tool" message per result, appended to the conversation.
void tool_result_messages(const std::vector<ToolResult>& results, std::vector<Json>& conversation);

// ---- the tool-using loop

struct ToolRunState;

struct AgentOutcome {
    std::string text;
    std::int64_t tokens = 0;
    bool stopped = false;
};

// The loop's outcome, or its failure as a text for people.
class AgentRun {
public:
    static AgentRun done(AgentOutcome outcome) { return AgentRun(std::move(outcome), {}); }
    static AgentRun failed(std::string_view text) { return AgentRun(std::nullopt, std::string(text)); }
    bool ok() const { return outcome_.has_value(); }
    explicit operator bool() const { return ok(); }
    const AgentOutcome& outcome() const { return *outcome_; }
    const std::string& failure() const { return failure_; }

private:
    AgentRun(std::optional<AgentOutcome> o, std::string f) : outcome_(std::move(o)), failure_(std::move(f)) {}
    std::optional<AgentOutcome> outcome_;
    std::string failure_;
};

// Asks the model, runs the tools it calls and asks again, until it answers in words, the answer is stopped
// or max_rounds model calls were made. The history ends with the question.
AgentRun run_agent_loop(const Context& ctx, const LlmSettings& settings, const std::string& system,
                        const std::vector<std::pair<std::string, std::string>>& history, bool skill_fits,
                        ToolRunState& state, const std::function<void(const std::vector<Json>&)>& progress);
// "- <name>: <description>\n" per document.
void list_names_and_descriptions(const std::vector<Document>& docs, std::string& out);

// ---- connection test

struct ProfileTest {
    bool ok = false;
    std::string text;  // the answer's first 80 characters, or the failure text
};

ProfileTest test_llm_profile(const Document& profile);

// ---- model profiles

inline constexpr const char* kProfilesKind = "llm_profiles";
inline constexpr const char* kOfflineHelper = "Offline helper";
inline constexpr const char* kDefaultModel = "Default model";
inline constexpr const char* kLocalModel = "Local model (Ollama)";
inline constexpr const char* kClaudeProfile = "Claude (Anthropic)";

Resource register_llm_profiles();
Result<void> check_profile_values(const Json& data);
Result<void> keep_single_default(const Context& ctx, const Document& saved);
Result<void> refuse_builtin_delete(const Document& profile);

// The profile of that name without organisation whose "builtin" is true.
Result<std::optional<Document>> find_builtin_profile(Engine& engine, const std::string& name);
Result<Document> upsert_builtin_profile(const Context& ctx, const std::string& name, Json data);
// "anthropic" or "openai" when the settings name one of them.
std::optional<std::string> configured_llm_provider(const Config& config);
// The start hook "assistant.profiles". Without a configured provider what it writes follows from the shared
// profiles alone; with one, from the settings too, the key among them.
Result<void> seed_llm_profiles(const Context& ctx);
// The named profile, else the conversation's, else the asker's organisation's default, else the shared
// default, else the Offline helper. Reads with system rights inside the asker's organisation.
Result<Document> pick_llm_profile(const Context& ctx, const std::optional<std::string>& profile_id,
                                  const Document* conversation);

// ---- local model server

inline constexpr const char* kOllamaBase = "http://127.0.0.1:11434";
inline constexpr const char* kOllamaChatBase = "http://127.0.0.1:11434/v1";

// The usable model names at that server's "/api/tags"; none when it cannot be asked.
std::optional<std::vector<std::string>> list_local_models_at(const std::string& base);
std::optional<std::vector<std::string>> list_local_models();
std::optional<std::string> choose_local_model(const std::vector<std::string>& names,
                                              const std::optional<std::string>& wanted, bool keep_wanted);
// With the system Context: the local profile set up, none when no model was found.
Result<std::optional<Document>> connect_local_model(const Context& ctx);

// ---- commands

Command register_connect_local();
Command register_set_engine();
Command register_test_profile();
Json apply_agent_defaults(Json data, bool thinking);

}  // namespace vuo
