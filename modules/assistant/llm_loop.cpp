/*
 * Drives one question through rounds of model call and tool run until there is an answer, a stop,
 * a failure or no round left. run_agent_loop sends the conversation, reads the reply, runs its
 * tools through run_tool_calls and appends the calls and then their results, in the form the
 * provider expects. Before each request older results in that conversation are cut in place, so a
 * cut lasts for the later rounds. The steps recorded in the ToolRunState decide whether an answer
 * in words is accepted or sent back once.
 */
#include <set>

#include "kernel/engine/engine.h"
#include "kernel/text.h"
#include "modules/assistant/llm.h"
#include "modules/assistant/steps.h"
#include "modules/assistant/tools.h"

namespace vuo {

namespace {

constexpr int kWholeToolTurns = 3;
// The 400 characters kept plus the 29 of the mark. A shortened text is exactly 429 long, so the
// next round leaves it as it is instead of cutting it and marking it again.
constexpr std::size_t kShortenAbove = 429;
constexpr std::size_t kShortenKeep = 400;
constexpr const char* kShortenedMark = " [shortened: an older result]";
constexpr const char* kStopText = "Stopped, as you asked. Tell me if I should carry on.";
constexpr const char* kCarryOn = "Carry on: make the next call with a tool now, or say plainly that you cannot do it.";
constexpr const char* kEmptyNudge = "Your last answer was empty. Make the next call with a tool now, or answer in words.";

// Gives a shared null for a missing key or a value that is not an object, so lookups can be nested
// and compared without checks. Otherwise the reference points into `v` and lasts only while `v` is
// unchanged.
const Json& member_of(const Json& v, const char* key) {
    static const Json none;
    if (!v.is_object()) return none;
    auto it = v.find(key);
    return it == v.end() ? none : *it;
}

bool is_role(const Json& message, const char* role) { return member_of(message, "role") == Json(role); }

// Knows both forms of a tool turn: a filled "tool_calls" array, or a "tool_use" block inside the
// content.
bool asks_for_tools(const Json& message) {
    if (!is_role(message, "assistant")) return false;
    const Json& calls = member_of(message, "tool_calls");
    if (calls.is_array() && !calls.empty()) return true;
    const Json& content = member_of(message, "content");
    if (!content.is_array()) return false;
    for (const Json& block : content)
        if (member_of(block, "type") == Json("tool_use")) return true;
    return false;
}

// The ids of the calls that loaded a skill, by which shorten recognises their results. The name
// sits under "function" in one provider's form and on the block itself in the other's.
std::set<std::string> skill_load_ids(const std::vector<Json>& conversation) {
    std::set<std::string> ids;
    for (const Json& m : conversation) {
        if (!is_role(m, "assistant")) continue;
        const Json& calls = member_of(m, "tool_calls");
        if (calls.is_array()) {
            for (const Json& c : calls) {
                const Json& id = member_of(c, "id");
                if (member_of(member_of(c, "function"), "name") == Json("skill_load") && id.is_string())
                    ids.insert(id.get<std::string>());
            }
        }
        const Json& content = member_of(m, "content");
        if (content.is_array()) {
            for (const Json& b : content) {
                const Json& id = member_of(b, "id");
                if (member_of(b, "type") == Json("tool_use") && member_of(b, "name") == Json("skill_load") && id.is_string())
                    ids.insert(id.get<std::string>());
            }
        }
    }
    return ids;
}

void shorten(Json& text, const Json& id, const std::set<std::string>& skill_ids) {
    if (!text.is_string()) return;
    if (id.is_string() && skill_ids.count(id.get<std::string>())) return;
    const std::string& t = text.get_ref<const std::string&>();
    if (code_point_length(t) <= kShortenAbove) return;
    // The new string is complete before it is assigned, which matters because `t` refers to the
    // text being replaced.
    text = first_code_points(t, kShortenKeep) + kShortenedMark;
}

// Results older than the three newest tool turns are cut short, except the steps of a skill.
void shorten_old_results(std::vector<Json>& conversation) {
    // Collected up front because the walk below runs backwards and meets a result before the call
    // that names its tool.
    const std::set<std::string> skill_ids = skill_load_ids(conversation);
    int turns = 0;
    for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
        Json& m = *it;
        if (asks_for_tools(m)) {
            ++turns;
            continue;
        }
        // Results follow their call, so walking back, those of the newest tool turn are met at 0
        // turns and those of the third newest at 2. Only from the fourth newest, at 3, are they
        // cut.
        if (turns < kWholeToolTurns || !m.is_object()) continue;
        if (is_role(m, "tool")) {
            auto text = m.find("content");
            if (text != m.end()) shorten(*text, member_of(m, "tool_call_id"), skill_ids);
            continue;
        }
        auto content = m.find("content");
        if (content == m.end() || !content->is_array()) continue;
        for (Json& block : *content) {
            if (member_of(block, "type") != Json("tool_result")) continue;
            auto text = block.find("content");
            if (text != block.end()) shorten(*text, member_of(block, "tool_use_id"), skill_ids);
        }
    }
}

// Joins the nudge to a closing user message, so that two user turns do not follow each other. Tool
// results in block form get one more text block after them; plain text gets a new paragraph.
void add_empty_nudge(std::vector<Json>& conversation) {
    if (conversation.empty() || !is_role(conversation.back(), "user")) {
        conversation.push_back(Json{{"role", "user"}, {"content", kEmptyNudge}});
        return;
    }
    Json& last = conversation.back();
    Json& content = last["content"];
    if (content.is_array()) {
        content.push_back(Json{{"type", "text"}, {"text", kEmptyNudge}});
        return;
    }
    std::string text = content.is_string() ? content.get<std::string>() : "";
    content = text + "\n\n" + kEmptyNudge;
}

// A step without "ok" does not count as failed; only an explicit false, or a true "went_wrong",
// does.
bool last_step_failed(const std::vector<Json>& steps) {
    if (steps.empty()) return false;
    const Json& last = steps.back();
    return member_of(last, "ok") == Json(false) || member_of(last, "went_wrong") == Json(true);
}

bool any_pending(const std::vector<Json>& steps) {
    for (const Json& s : steps)
        if (member_of(s, "pending") == Json(true)) return true;
    return false;
}

}  // namespace

void list_names_and_descriptions(const std::vector<Document>& docs, std::string& out) {
    for (const Document& d : docs) {
        auto text = [&](const char* key) {
            auto it = d.data.find(key);
            return it != d.data.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        out += "- " + text("name") + ": " + text("description") + "\n";
    }
}

AgentRun run_agent_loop(const Context& ctx, const LlmSettings& settings, const std::string& system,
                        const std::vector<std::pair<std::string, std::string>>& history, bool skill_fits,
                        ToolRunState& state, const StepsCallback& progress) {
    const std::vector<Json> tools = tool_definitions(ctx.actor, state.allow_writes);
    // Keeps a reference to `settings`, which must outlive the loop.
    const LlmRequestWriter writer(settings, system, tools);
    std::vector<Json> conversation = history_to_messages(history);
    const bool anthropic = settings.provider == LlmProvider::anthropic;
    std::uint64_t calls = 0;
    std::int64_t tokens = 0;
    bool carried_on = false;
    bool empty_nudged = false;

    while (calls < settings.max_rounds) {
        // Looked at once per round, before the model call, so a stop that comes during a call or a
        // tool run takes effect at the next round.
        if ((state.stop_check && state.stop_check()) || ctx.engine->stop.load())
            return AgentRun::done(AgentOutcome{kStopText, tokens, true});
        shorten_old_results(conversation);
        // Decided anew each round: a failed last step turns thinking on for the next call even
        // when the profile has it off.
        const bool think = skill_fits || settings.thinking ||
                           (!state.steps.empty() && member_of(state.steps.back(), "ok") == Json(false));
        LlmAnswer answer = send_llm_body(settings, writer.body(conversation, think));
        if (!answer) return AgentRun::failed(answer.failure());
        std::optional<LlmReply> reply = parse_llm_reply(anthropic, answer.json());
        if (!reply) return AgentRun::failed(kLlmUnreadable);
        if (reply->refused) return AgentRun::failed("The model declined to help with this request.");
        ++calls;
        tokens += reply->tokens;

        if (reply->tool_calls.empty()) {
            if (!is_blank(reply->text)) {
                // Words end the loop unless the last step failed with nothing pending. Then the
                // model is told once to carry on; its next answer in words is final, whatever the
                // steps say.
                if (carried_on || state.steps.empty() || any_pending(state.steps) || !last_step_failed(state.steps))
                    return AgentRun::done(AgentOutcome{std::move(reply->text), tokens, false});
                conversation.push_back(Json{{"role", "assistant"}, {"content", reply->text}});
                conversation.push_back(Json{{"role", "user"}, {"content", kCarryOn}});
                carried_on = true;
                continue;
            }
            // The flag is not reset by tool calls in between, so a second empty answer anywhere in
            // the same question ends it as a failure.
            if (empty_nudged) return AgentRun::failed("The language model sent an empty answer.");
            empty_nudged = true;
            add_empty_nudge(conversation);
            continue;
        }

        std::vector<ToolResult> results = run_tool_calls(reply->tool_calls, state, ctx);
        if (anthropic) {
            // Here the reply's message is only the content and needs its role added; in the other
            // form it is already a whole message.
            conversation.push_back(Json{{"role", "assistant"}, {"content", std::move(reply->message)}});
            conversation.push_back(Json{{"role", "user"}, {"content", tool_result_blocks(results)}});
        } else {
            conversation.push_back(std::move(reply->message));
            tool_result_messages(results, conversation);
        }
        if (progress) progress(state.steps);
    }
    // Reached when the last allowed call still asked for tools or was nudged. With max_rounds 40,
    // the tools of call 40 have run, but the model never sees their results.
    return AgentRun::done(AgentOutcome{"I stopped after " + std::to_string(settings.max_rounds) +
                                           " steps without finishing. Tell me to carry on, or ask for a smaller part.",
                                       tokens, false});
}

}  // namespace vuo
