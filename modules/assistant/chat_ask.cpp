// Asking the assistant: the command, the limits on background answers, answering with a language model and
// storing what came of it.
#include <iostream>
#include <utility>

#include "kernel/billing/billing.h"
#include "kernel/engine/create.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/json_members.h"
#include "kernel/text.h"
#include "modules/assistant/chat.h"
#include "modules/assistant/instructions.h"
#include "modules/assistant/knowledge.h"
#include "modules/assistant/llm.h"
#include "modules/assistant/offline.h"
#include "modules/assistant/run.h"
#include "modules/assistant/skills.h"
#include "modules/assistant/steps.h"
#include "modules/notify/notify_user.h"

namespace vuo {

namespace {

constexpr const char* kBusy = "The assistant is busy with other people's tasks. Try again in a few minutes.";
constexpr const char* kTwoRunning = "You already have two tasks running. Wait for one to finish, or stop it.";
constexpr std::size_t kTitleChars = 60;
// The question just asked takes one of these places, and in the background the empty working
// answer takes another.
constexpr std::uint64_t kHistoryMessages = 20;
constexpr std::size_t kStepLinesShown = 12;
constexpr std::size_t kPassagesForQuestion = 4;
// The working answers of all people are fetched up to this number and then narrowed to one person.
constexpr std::uint64_t kMostWorkingCounted = 1000;

std::string text_or_empty(const Json& object, const char* key) {
    const std::string* t = json_text_member(object, key);
    return t ? *t : std::string();
}

// Starts from an explicit array, so no steps give [] and not null.
Json steps_json(const std::vector<Json>& steps) {
    Json list = Json::array();
    for (const Json& s : steps) list.push_back(s);
    return list;
}

using History = std::vector<std::pair<std::string, std::string>>;

// The 20 newest messages, oldest first, as the model reads them: one entry per run of one role, starting
// with the person, an earlier answer followed by the lines of its last steps.
History question_history(const std::vector<Document>& oldest_first) {
    History kept;
    for (const Document& m : oldest_first) {
        const std::string role = text_or_empty(m.data, "role");
        if (role != "user" && role != "assistant") continue;
        std::string content = text_or_empty(m.data, "content");
        const Json* calls = json_member(m.data, "tool_calls");
        if (role == "assistant" && calls && calls->is_array()) {
            const std::size_t n = calls->size();
            // With 15 steps this is 3, so steps 4 to 15 are shown; with 12 or fewer it is 0 and
            // all are.
            const std::size_t from = n > kStepLinesShown ? n - kStepLinesShown : 0;
            std::string lines;
            for (std::size_t i = from; i < n; ++i) {
                if (!lines.empty()) lines += "\n";
                lines += step_line((*calls)[i]);
            }
            if (n > from) content += "\n\n[My steps:\n" + lines + "]";
        }
        // Tested after the step lines are added, so an empty answer with steps stays and one
        // without is dropped. That removes the working answer stored just before a background run,
        // which would otherwise stand last, where the question is expected.
        if (is_blank(content)) continue;
        if (!kept.empty() && kept.back().first == role) {
            kept.back().second += "\n\n" + content;
            continue;
        }
        // The window of 20 can begin with an answer whose question fell outside it; such an answer
        // is left out so that the history opens with the person.
        if (kept.empty() && role == "assistant") continue;
        kept.emplace_back(role, std::move(content));
    }
    return kept;
}

// Does nothing for a price of zero, which was never debited. A failed refund is only logged,
// because the caller is already returning the failure that led to it.
void refund_question(const Context& ctx, double price, const std::string& ref) {
    if (!(price > 0)) return;
    auto back = refund_credits(ctx, price, "Assistant question refunded", ref);
    if (!back) std::cerr << "could not refund an assistant question: " << back.error().message << "\n";
}

// The reply of a foreground question. The passages go out only here; add_chat_message is not given
// them, so the stored answer has none.
Json answer_reply(const Document& conversation, const std::string& answer_id, const std::string& text,
                  const std::vector<Json>& steps, const std::vector<Json>& passages) {
    return Json{{"conversation", conversation.id},
                {"message", {{"id", answer_id}, {"content", text}}},
                {"tool_calls", steps_json(steps)},
                {"passages", steps_json(passages)}};
}

}  // namespace

Command register_ask() {
    Command c = new_command("assistant.ask", "Ask the assistant", ask_assistant);
    c = command_help(std::move(c), "Ask a question or give a task. The assistant answers using only what you are allowed "
                                   "to see and do.");
    // A profile whose provider is "offline" ignores "background" and answers at once.
    c = command_args(
        std::move(c),
        {
            field_help(required(long_field("message")), "Your question or task."),
            field_help(text_field("conversation"), "Continue this chat. Leave empty to start a new one."),
            field_help(text_field("profile"), "The model profile to use. Leave empty for the default."),
            field_help(json_field("context"), "What you are looking at, for example {\"page\": \"sources\"}."),
            field_help(with_default(bool_field("background"), false),
                       "Work in the background: the answer's id comes back at once and its steps appear on it as they "
                       "happen."),
        });
    return command_permission(std::move(c), "assistant:write");
}

// Asked before the question is stored. It reserves nothing: the place itself is taken in
// start_assistant_run, which can still refuse if the last one went in between.
Result<void> check_assistant_capacity(const Context& ctx) {
    if (running_answers() >= kMostRunningAnswers) return unavailable(kBusy);
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    // Read from the engine without the caller's rights, so answers of other people come back as
    // well and are filtered out below. Only the status "working" counts towards the person's two.
    auto working = find_docs_by_field(*ctx.engine, "chat_messages", "status", Json("working"), kMostWorkingCounted);
    if (!working) return working.error();
    int mine = 0;
    for (const Document& d : *working) {
        const std::string* user = json_text_member(d.data, "user");
        if (user && *user == *ctx.actor.user_id) ++mine;
    }
    if (mine >= 2) return unavailable(kTwoRunning);
    return {};
}

// Two writes are needed because add_chat_message marks an answer without an error as done.
Result<Document> prepare_answer_message(const Context& ctx, const Document& conversation) {
    auto answer = add_chat_message(ctx, conversation, "assistant", "", {}, std::nullopt, 0);
    if (!answer) return answer.error();
    return update_doc(as_system(ctx), "chat_messages", answer->id, Json{{"status", "working"}});
}

// The place is taken before anything is stored, so a busy process leaves no empty answer behind.
// Each early return after that gives the place back as the slot goes out of scope.
Result<Document> start_assistant_run(const Context& ctx, const Document& conversation, const Document& profile) {
    auto slot = RunSlot::take();
    if (!slot) return unavailable(kBusy);
    auto answer = prepare_answer_message(ctx, conversation);
    if (!answer) return answer.error();

    // The run, with its place, is shared between this function and the thread's function, so
    // whichever of them ends up with it can let it go.
    auto run = std::make_shared<AnswerRun>(
        AnswerRun{ctx, profile, conversation, answer->id, std::move(*slot), AnswerHeldHere(ctx.engine, answer->id)});
    const bool started = start_answer_thread(ctx.engine, [run]() mutable {
        // The contents move out of the shared pointer into this call, so the place is held for the
        // length of the work and not for as long as some copy of the lambda lives.
        AnswerRun mine = std::move(*run);
        run.reset();
        run_answer_thread(std::move(mine));
    });
    run.reset();  // when the thread did not start, the place is given back here
    if (!started) {
        // The answer is already stored as working. Left so, it would look unfinished and keep
        // counting against the person in check_assistant_capacity.
        auto marked = update_doc(as_system(ctx), "chat_messages", answer->id,
                                 Json{{"content", kAnswerWentWrong}, {"status", "failed"}});
        if (!marked) return marked.error();
        return internal_error("The assistant could not start. Try again.");
    }
    return answer;
}

// Settings and price are settled before the debit, so an error there costs nothing. After the
// debit, both failing exits refund: an unreadable history and a failed model run. An Error means
// the model was not reached, a ModelFailure that its run failed. A stopped run is an answer and
// keeps its charge.
QuestionOutcome run_assistant_question(const Context& ctx, const Document& profile, const Document& conversation,
                                       const StopCheck& stop_check, const StepsCallback& progress) {
    auto settings = llm_settings_from_profile(profile);
    if (!settings) return settings.error();
    auto price = quote_credits(ctx, "assistant.ask", 1);
    if (!price) return price.error();
    if (*price > 0) {
        auto paid = debit_credits(ctx, *price, "Assistant question", conversation.id);
        if (!paid) return paid.error();
    }

    // Newest first with a limit picks the end of the chat: of 50 messages, the 31st to the 50th.
    // The reversed copy below puts them back in the order they were written.
    ListQuery query = add_eq_filter(ListQuery{}, "conversation", std::string_view(conversation.id));
    query = set_sort(std::move(query), "at", true);
    query = set_limit(std::move(query), kHistoryMessages);
    auto page = list_docs(as_system(ctx), "chat_messages", query);
    if (!page) {
        refund_question(ctx, *price, conversation.id);
        return page.error();
    }
    std::vector<Document> oldest_first(page->items.rbegin(), page->items.rend());
    const History history = question_history(oldest_first);
    // The question is taken from the stored history, not passed in, so it must be stored before
    // this function runs. If earlier questions directly before it got no answer, their text is
    // part of it.
    const std::string question = history.empty() ? std::string() : history.back().second;

    std::vector<Json> passages;
    // A failed search is not an error for the question; the model then answers without passages.
    if (auto found = search_knowledge(ctx, question, kPassagesForQuestion)) passages = std::move(*found);
    const WriteMode mode = write_mode_of_profile(profile);
    const std::optional<Document> skill = find_fitting_skill(ctx, question);
    const std::string instructions = build_instructions(ctx, profile, conversation, mode, skill, passages);

    ToolRunState state;
    const Json* allow = json_member(profile.data, "allow_writes");
    // Writes need an explicit true in the profile; a missing or non-boolean value counts as false.
    state.allow_writes = allow && allow->is_boolean() && allow->get<bool>();
    state.write_mode = mode;
    state.stop_check = stop_check;

    AgentRun run = run_agent_loop(ctx, *settings, instructions, history, skill.has_value(), state, progress);
    if (!run) {
        refund_question(ctx, *price, conversation.id);
        // The steps live in the state and not in the run's result, so those made before the
        // failure can still be recorded.
        return ModelFailure{run.failure(), std::move(state.steps)};
    }
    return AssistantAnswer{run.outcome().text, std::move(state.steps), std::move(passages), run.outcome().tokens,
                           run.outcome().stopped};
}

// Nobody waits for a return value here, so every outcome, errors included, ends up as content and
// status on the stored answer. While the model works, the progress callback saves steps on the
// same answer, and the last write replaces them with the full list.
void answer_in_background(const Context& ctx, const Document& profile, const Document& conversation,
                          const std::string& answer_id) {
    const Context system = as_system(ctx);
    StopCheck stop = answer_stop_check(ctx, system, answer_id);
    StepsCallback progress = save_answer_steps(system, answer_id);
    QuestionOutcome outcome = run_assistant_question(ctx, profile, conversation, stop, progress);

    Json change;
    std::vector<Json> steps;
    if (auto* answer = std::get_if<AssistantAnswer>(&outcome)) {
        steps = answer->steps;
        change = Json{{"content", answer->text},
                      {"tool_calls", steps_json(answer->steps)},
                      {"tokens", answer->tokens},
                      {"status", answer->stopped ? "stopped" : "done"}};
    } else if (auto* failure = std::get_if<ModelFailure>(&outcome)) {
        steps = failure->steps;
        // The person reads the fixed sentence as the answer; the model's own failure text goes
        // into the error field.
        change = Json{{"content", kModelDidNotAnswer},
                      {"error", failure->detail},
                      {"tool_calls", steps_json(failure->steps)},
                      {"status", "failed"}};
    } else {
        const Error& e = std::get<Error>(outcome);
        // No steps are written in this case, and the local list stays empty, so no notification
        // follows.
        change = Json{{"content", e.message}, {"error", e.message}, {"status", "failed"}};
    }
    auto saved = update_doc(system, "chat_messages", answer_id, std::move(change));
    if (!saved) {
        std::cerr << "could not save the assistant's answer: " << saved.error().message << "\n";
        // A second, smaller write without the answer's text and steps. Without it the answer could
        // stay "working" and go on using up one of the person's two places.
        auto marked =
            update_doc(system, "chat_messages", answer_id, Json{{"status", "failed"}, {"content", kModelDidNotAnswer}});
        if (!marked) std::cerr << "could not mark the assistant's answer as failed: " << marked.error().message << "\n";
    }
    // Runs after failed and stopped answers too, since changes proposed before the end still wait
    // for a decision.
    notify_waiting_changes(ctx, conversation, steps);
}

// Passing the detail as the error makes add_chat_message store the answer as failed. If storing
// fails, that is only logged and the caller gets the same reply.
Error record_failed_answer(const Context& ctx, const Document& conversation, const std::string& detail,
                           const std::vector<Json>& steps) {
    auto stored = add_chat_message(ctx, conversation, "assistant", kModelDidNotAnswer, steps, detail, 0);
    if (!stored) std::cerr << "could not store the assistant's failure: " << stored.error().message << "\n";
    return unavailable(kModelDidNotAnswer);
}

void notify_waiting_changes(const Context& ctx, const Document& conversation, const std::vector<Json>& steps) {
    std::size_t waiting = 0;
    for (const Json& s : steps) {
        const Json* pending = json_member(s, "pending");
        // Only a JSON true counts, not 1 or "true". Of three steps with two pending, the message
        // says "2 change(s)".
        if (pending && *pending == Json(true)) ++waiting;
    }
    if (waiting == 0) return;
    if (!ctx.actor.user_id) {
        std::cerr << "could not tell anyone about a waiting change: sign in first\n";
        return;
    }
    notify_user(ctx, *ctx.actor.user_id, "warning", "The AI has a change for you to approve.",
                std::to_string(waiting) + " change(s) wait for your approval.", "#/assistant?c=" + conversation.id);
}

// The order matters: the question is checked before anything is written, the profile and the room
// for a background answer before the question is stored, and the question is stored before any
// answer starts, because the model reads it from the chat.
Result<Json> ask_assistant(const Context& ctx, const Json& args) {
    const std::string* given = json_text_member(args, "message");
    const std::string question(given ? trim_white(*given) : std::string_view());
    if (question.empty()) return invalid("Type a question first.");
    // Counts code points, not bytes, so an accented letter counts once in either case. Exactly
    // 20000 passes, 20001 is refused.
    if (code_point_length(question) > kMostQuestionChars)
        return invalid("The question is too long. Keep it under 20,000 characters.");

    const Json* context = json_member(args, "context");
    const bool has_context = context && context->is_object();
    const std::string* profile_arg = json_text_member(args, "profile");
    const Context system = as_system(ctx);

    Document conversation;
    if (const std::string* id = json_text_member(args, "conversation")) {
        // Loaded with the caller's own context, because the updates that follow use system rights
        // and would not stop at another person's chat.
        auto own = load_own_conversation(ctx, *id);
        if (!own) return own.error();
        conversation = std::move(*own);
        if (has_context) {
            auto updated = update_doc(system, "conversations", conversation.id, Json{{"context", *context}});
            if (!updated) return updated.error();
            // The updated copy replaces the old one, so the instructions are built from the
            // context sent with this question.
            conversation = std::move(*updated);
        }
    } else {
        Json data{{"title", first_code_points(question, kTitleChars)}};
        if (has_context) data["context"] = *context;
        // A named profile is saved only on a new chat; for an existing one it is passed on for
        // this question without being written to the chat.
        if (profile_arg) data["profile"] = *profile_arg;
        auto made = create_doc(system, "conversations", std::move(data));
        if (!made) return made.error();
        conversation = std::move(*made);
    }

    auto profile = pick_llm_profile(ctx, profile_arg ? std::optional<std::string>(*profile_arg) : std::nullopt,
                                    &conversation);
    if (!profile) return profile.error();
    const bool offline = text_or_empty(profile->data, "provider") == "offline";
    const Json* background_arg = json_member(args, "background");
    const bool background = !offline && background_arg && *background_arg == Json(true);
    if (background) {
        // A refusal here comes before the question is stored, so the chat is not left with a
        // question nobody answers.
        if (auto room = check_assistant_capacity(ctx); !room) return room.error();
    }

    auto asked = add_chat_message(ctx, conversation, "user", question, {}, std::nullopt, 0);
    if (!asked) return asked.error();

    if (background) {
        auto answer = start_assistant_run(ctx, conversation, *profile);
        if (!answer) return answer.error();
        return Json{{"conversation", conversation.id},
                    {"message", {{"id", answer->id}, {"status", "working"}}},
                    {"background", true}};
    }

    AssistantAnswer answer;
    if (offline) {
        // Skips run_assistant_question and with it the model settings, the price and the debit.
        // The token count stays 0, so the stored answer has no tokens field.
        OfflineAnswer off = offline_answer(ctx, question);
        answer.text = std::move(off.text);
        answer.steps = std::move(off.steps);
        answer.passages = std::move(off.passages);
    } else {
        // A foreground answer cannot be stopped and reports no progress; its steps are stored
        // together with the text at the end.
        QuestionOutcome outcome = run_assistant_question(ctx, *profile, conversation, [] { return false; },
                                                         [](const std::vector<Json>&) {});
        // An Error, such as a failed debit, goes back without a stored answer, while a model
        // failure is also recorded in the chat.
        if (auto* e = std::get_if<Error>(&outcome)) return *e;
        if (auto* failure = std::get_if<ModelFailure>(&outcome))
            return record_failed_answer(ctx, conversation, failure->detail, failure->steps);
        answer = std::move(std::get<AssistantAnswer>(outcome));
    }
    auto stored = add_chat_message(ctx, conversation, "assistant", answer.text, answer.steps, std::nullopt, answer.tokens);
    if (!stored) return stored.error();
    notify_waiting_changes(ctx, conversation, answer.steps);
    return answer_reply(conversation, stored->id, answer.text, answer.steps, answer.passages);
}

}  // namespace vuo
