// Stopping a background answer and deciding on a change it holds for the person.
#include <iostream>
#include <utility>

#include "kernel/engine/answer_runs.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/json_members.h"
#include "modules/assistant/chat.h"
#include "modules/assistant/llm.h"
#include "modules/assistant/steps.h"

namespace vuo {

namespace {

// Given back when decide_change cannot claim the answer, because its status at that moment is none
// of done, stopped and failed.
constexpr const char* kWaitForAnswer =
    "Wait until the assistant has finished this answer, or until the other decision on it is made.";
constexpr const char* kNoSuchChange = "There is no such change in this message.";
constexpr const char* kAlreadyDecided = "This change was already approved or rejected.";
constexpr const char* kChangesOff =
    "Changes are turned off for this assistant now, so this change cannot be made. An administrator can turn them on "
    "in the model profile.";

// Turns the null pointer of a missing or non-text member into an empty string, so callers cannot
// tell a missing member from an empty one.
std::string text_or_empty(const Json& object, const char* key) {
    const std::string* t = json_text_member(object, key);
    return t ? *t : std::string();
}

// What decide_claimed hands back to decide_change. call is the record as it was last stored;
// result is the tool's output, an object with "error" when the tool failed, or null after a
// rejection. carry_on stays false unless a change was approved.
struct Decision {
    Json call;
    Json result;
    bool carry_on = false;
};

// Steps 5 to 11 of a decision, on an answer already claimed.
Result<Decision> decide_claimed(const Context& ctx, const std::string& answer_id, const Json& args, bool approve) {
    // The message is loaded again here because decide_change read its copy before the claim, and
    // another decision may have changed tool_calls in between.
    auto answer = load_own_message(ctx, answer_id);
    if (!answer) return answer.error();
    const Json* stored = json_member(answer->data, "tool_calls");
    Json records = stored && stored->is_array() ? *stored : Json::array();

    auto index = json_whole_member(args, "index");
    // The raw member is checked next to the parsed one, so the index has to be a JSON integer.
    // With two records, 0 and 1 are accepted, while -1, 2 or a missing index give kNoSuchChange.
    const Json* raw_index = json_member(args, "index");
    if (!raw_index || !raw_index->is_number_integer() || !index || *index < 0 ||
        static_cast<std::uint64_t>(*index) >= records.size())
        return invalid(kNoSuchChange);
    // A reference into records: what is set on record is what store() writes. records must not be
    // resized or reassigned while it is in use.
    Json& record = records[static_cast<std::size_t>(*index)];
    const Json* pending = json_member(record, "pending");
    // Anything but a plain true counts as decided, a missing member included, so a step that was
    // not held for approval cannot be decided here.
    if (!pending || *pending != Json(true)) return conflict(kAlreadyDecided);

    const Context system = as_system(ctx);
    // Writes the whole array back, since one record cannot be saved alone. It captures records by
    // reference and so saves their state at the time of the call, which lets the approval path use
    // it twice.
    auto store = [&]() -> Result<void> {
        auto saved = update_doc(system, "chat_messages", answer_id, Json{{"tool_calls", records}});
        if (!saved) return saved.error();
        return {};
    };

    Decision decision;
    // A rejection needs neither the conversation nor the profile, so it still works after changes
    // were turned off.
    if (!approve) {
        record["pending"] = false;
        record["approved"] = false;
        record["ok"] = false;
        record["preview"] = "You rejected this change.";
        if (auto s = store(); !s) return s.error();
        decision.call = record;
        decision.result = nullptr;
        return decision;
    }

    // The right to make changes is checked against the profile as it is now, not as it was when
    // the change was proposed. A refusal here comes before the record is touched, so the change
    // keeps waiting and can be approved later.
    auto conversation = load_own_conversation(ctx, text_or_empty(answer->data, "conversation"));
    if (!conversation) return conversation.error();
    auto profile = pick_llm_profile(ctx, std::nullopt, &*conversation);
    if (!profile) return profile.error();
    const Json* allow = json_member(profile->data, "allow_writes");
    if (!allow || *allow != Json(true)) return forbidden(kChangesOff);

    // The record stops waiting before the change is made: should the outcome not be stored, a second
    // approval finds it decided and the change is not made twice.
    record["pending"] = false;
    record["approved"] = true;
    // Null means approved with no outcome known yet. It stays that way in the stored record if the
    // second store() fails.
    record["ok"] = nullptr;
    if (auto s = store(); !s) return s.error();

    const Json* arguments = json_member(record, "arguments");
    const std::string name = text_or_empty(record, "name");
    // The tool runs with the person's own context; the system context is used for saving the
    // record.
    ToolOutcome outcome = execute_tool(ctx, name, arguments ? *arguments : Json(nullptr), true, [] { return false; });
    record["ok"] = outcome.ok();
    record["preview"] = step_preview_text(outcome);
    if (outcome) {
        auto ids = ids_made_by_call(name, *outcome);
        if (!ids.empty()) record["ids"] = ids;
        decision.result = *outcome;
    } else {
        // A tool that fails does not fail the decision: the error becomes the result, the record
        // keeps ok as false, and the steps below still run.
        decision.result = Json{{"error", outcome.error().message}};
    }
    if (auto s = store(); !s) return s.error();

    const Json* carry = json_member(args, "continue");
    // The record just decided is part of this loop but no longer pending, so it does not count.
    // With three changes of which the first still waits, approving the second gives carry_on
    // false.
    bool others_wait = false;
    for (const Json& r : records) {
        const Json* p = json_member(r, "pending");
        if (p && *p == Json(true)) others_wait = true;
    }
    // The tool's own success plays no part here: a failed step can also be carried on from.
    decision.carry_on = carry && *carry == Json(true) && !others_wait;
    decision.call = record;
    return decision;
}

// The new question that lets the assistant carry on after an approval.
std::string carry_on_question(const Json& record) {
    const std::string* name = json_text_member(record, "name");
    std::string made;
    const Json* ids = json_member(record, "ids");
    if (ids && ids->is_array()) {
        for (const Json& id : *ids) {
            if (!id.is_string()) continue;
            made += made.empty() ? ", which made " : ", ";
            made += id.get<std::string>();
        }
    }
    return "I approved the step " + (name ? *name : std::string("the change")) + made + ". Carry on with the plan.";
}

}  // namespace

Command register_stop() {
    Command c = new_command("assistant.stop", "Stop the assistant", stop_answer);
    c = command_help(std::move(c), "Stops an answer the assistant is still working on. What it already did stays done.");
    c = command_args(std::move(c),
                     {field_help(required(text_field("message")), "The answer that is still being worked on.")});
    return command_permission(std::move(c), "assistant:write");
}

Command register_decide() {
    Command c = new_command("assistant.decide", "Approve or reject a change", decide_change);
    c = command_help(std::move(c), "The assistant proposes big steps and waits. Approve one to make it, or reject it.");
    c = command_args(
        std::move(c),
        {
            field_help(required(text_field("message")), "The assistant message that holds the change."),
            field_help(required(int_field("index")), "Which change in that message, counting from 0."),
            field_help(required(bool_field("approve")), "true to make the change, false to reject it."),
            field_help(with_default(bool_field("continue"), false),
                       "true to let the assistant carry on with its plan in the background once nothing else waits."),
        });
    return command_permission(std::move(c), "assistant:write");
}

// Asks for a stop by changing the status and does not wait for the work to end.
Result<Json> stop_answer(const Context& ctx, const Json& args) {
    const std::string id = text_or_empty(args, "message");
    auto answer = load_own_message(ctx, id);
    if (!answer) return answer.error();
    // The status moves to "stopping" only from "working", so an answer that has finished in the
    // meantime keeps its final status.
    auto changed = set_status_if(*ctx.engine->db, "chat_messages", id, "stopping", {"working"});
    if (!changed) return changed.error();
    Json status = *changed ? Json("stopping") : Json(nullptr);
    // When nothing was changed, the status read before the attempt is reported. A finished answer
    // gives stopping false and status "done".
    if (!*changed) {
        if (const std::string* st = json_text_member(answer->data, "status")) status = *st;
    }
    return Json{{"stopping", *changed}, {"status", status}};
}

// Claims the answer by setting its status to "deciding", lets decide_claimed do the work, puts the
// status back, and then starts a new run if one was asked for and nothing else waits.
Result<Json> decide_change(const Context& ctx, const Json& args) {
    const std::string id = text_or_empty(args, "message");
    auto first = load_own_message(ctx, id);
    if (!first) return first.error();
    const Context system = as_system(ctx);
    const std::string* status = json_text_member(first->data, "status");
    // An answer without a status gets "done" first, so that the claim below has a value from its
    // list to match.
    if (!status) {
        auto set = update_doc(system, "chat_messages", id, Json{{"status", "done"}});
        if (!set) return set.error();
    }
    const std::string was = status ? *status : "done";
    // The status to put back after the decision: a stopped or failed answer stays so. Any other
    // value becomes "done"; with "working", the claim succeeds only if the answer has left that
    // status since it was read.
    const std::string restore = was == "done" || was == "stopped" || was == "failed" ? was : "done";

    // While the decision runs, a tidy-up of this process leaves the answer alone.
    AnswerHeldHere held(ctx.engine, id);
    // The claim. A second decision that finds "deciding" here is turned away, and so is an answer
    // still "working" or "stopping".
    auto claimed = set_status_if(*ctx.engine->db, "chat_messages", id, "deciding", {"done", "stopped", "failed"});
    if (!claimed) return claimed.error();
    if (!*claimed) return conflict(kWaitForAnswer);

    const Json* approve_arg = json_member(args, "approve");
    const bool approve = approve_arg && *approve_arg == Json(true);
    // The result is kept and not returned at once, because the status has to be put back after a
    // failed decision too; otherwise the answer would stay in "deciding" and refuse later
    // decisions.
    Result<Decision> decided = decide_claimed(ctx, id, args, approve);

    auto released = update_doc(system, "chat_messages", id, Json{{"status", restore}});
    // Logged and not returned: the decision has already been made and the caller still needs its
    // outcome.
    if (!released) std::cerr << "could not finish a decision on an answer: " << released.error().message << "\n";
    if (!decided) return decided.error();

    Json run = nullptr;
    // The decision is stored by now, so an error from here on does not undo it.
    if (decided->carry_on) {
        auto conversation = load_own_conversation(ctx, text_or_empty(first->data, "conversation"));
        if (!conversation) return conversation.error();
        auto profile = pick_llm_profile(ctx, std::nullopt, &*conversation);
        if (!profile) return profile.error();
        // For an offline provider no question is added and no run starts; run stays null.
        if (text_or_empty(profile->data, "provider") != "offline") {
            // Checked before the question is added, so a refusal does not leave a question in the
            // chat that nobody answers.
            if (auto room = check_assistant_capacity(ctx); !room) return room.error();
            auto asked =
                add_chat_message(ctx, *conversation, "user", carry_on_question(decided->call), {}, std::nullopt, 0);
            if (!asked) return asked.error();
            auto answer = start_assistant_run(ctx, *conversation, *profile);
            if (!answer) return answer.error();
            run = answer->id;
        }
    }
    return Json{{"approved", approve}, {"call", decided->call}, {"result", decided->result}, {"run", run}};
}

}  // namespace vuo
