#pragma once
// The chats: conversations owned by one person, and their messages, which only the assistant writes.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/assistant/tools.h"

namespace vuo {

Resource register_conversations();
Resource register_chat_messages();

// The new conversation belongs to whoever creates it; unauthorized "sign in first" without a user.
Result<void> set_conversation_owner(const Context& ctx, NewDoc& doc);
// Removes the messages of a deleted conversation.
Result<void> delete_conversation_messages(const Context& ctx, const Document& conversation);

// Stores one message at least 1 ms after the conversation's last one and counts it.
Result<Document> add_chat_message(const Context& ctx, const Document& conversation, const std::string& role,
                                  const std::string& content, const std::vector<Json>& steps,
                                  const std::optional<std::string>& error, std::int64_t tokens);
// The caller's own conversation or message, whatever rights they hold besides.
Result<Document> load_own_conversation(const Context& ctx, const std::string& id);
Result<Document> load_own_message(const Context& ctx, const std::string& id);

// ---- asking, answering, stopping and deciding

inline constexpr const char* kModelDidNotAnswer =
    "The language model did not answer. Try again, or ask an administrator to check the model settings.";
inline constexpr std::size_t kMostQuestionChars = 20000;

Command register_ask();
Command register_stop();
Command register_decide();

Result<Json> ask_assistant(const Context& ctx, const Json& args);
Result<Json> stop_answer(const Context& ctx, const Json& args);
Result<Json> decide_change(const Context& ctx, const Json& args);

// Room for one more background answer: in the process, and for the person (at most two working).
Result<void> check_assistant_capacity(const Context& ctx);
// Takes a place, creates the working answer and starts its thread; answers the answer.
Result<Document> start_assistant_run(const Context& ctx, const Document& conversation, const Document& profile);
// The empty answer, stored and then marked working.
Result<Document> prepare_answer_message(const Context& ctx, const Document& conversation);

struct AssistantAnswer {
    std::string text;
    std::vector<Json> steps;
    std::vector<Json> passages;
    std::int64_t tokens = 0;
    bool stopped = false;
};
// The model failed: its text for the record, and the steps made before.
struct ModelFailure {
    std::string detail;
    std::vector<Json> steps;
};
using QuestionOutcome = std::variant<AssistantAnswer, ModelFailure, Error>;

// Answers the conversation's newest question with the profile's model; charged once, refunded on failure.
QuestionOutcome run_assistant_question(const Context& ctx, const Document& profile, const Document& conversation,
                                       const StopCheck& stop_check, const StepsCallback& progress);
// The run thread's work: the question answered and its outcome written on the answer.
void answer_in_background(const Context& ctx, const Document& profile, const Document& conversation,
                          const std::string& answer_id);
// Stores a foreground failure and answers unavailable kModelDidNotAnswer.
Error record_failed_answer(const Context& ctx, const Document& conversation, const std::string& detail,
                           const std::vector<Json>& steps);
// Tells the person when changes of the answer wait for approval.
void notify_waiting_changes(const Context& ctx, const Document& conversation, const std::vector<Json>& steps);

}  // namespace vuo
