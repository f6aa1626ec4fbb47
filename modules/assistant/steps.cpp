/*
 * Turns the assistant's step records into text, saves them, and runs the batch of tool calls that
 * produces them. run_tool_calls hands calls one at a time to run_tool_call with a shared
 * ToolRunState, so an earlier call can affect how a later one is treated. The two callback makers
 * return closures that own their contexts and answer id: one writes the record list into the chat
 * message, the other reads the database afresh at each call to decide whether to stop.
 */
#include <iostream>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/write.h"
#include "modules/assistant/steps.h"

namespace vuo {

namespace {

bool is_true(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && *it == Json(true);
}
bool is_false(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && *it == Json(false);
}

}  // namespace

// The order of the state tests matters: a held step has a null "ok", so testing "ok" before
// "pending" would show it as failed. A created document "w1" ends the line with "(done), made w1".
// A record that is not an object still gives a line, with an empty name and null arguments.
std::string step_line(const Json& record) {
    if (!record.is_object()) return "-  " + compact_json(nullptr) + " (failed)";
    auto name = record.find("name");
    auto args = record.find("arguments");
    std::string line = "- ";
    line += name != record.end() && name->is_string() ? name->get<std::string>() : "";
    line += " ";
    line += cut_text(compact_json(args != record.end() ? *args : Json(nullptr)), 200, "...");
    const char* state = is_true(record, "pending")    ? "waiting for approval"
                        : is_false(record, "approved") ? "rejected"
                        : is_true(record, "ok")        ? "done"
                                                       : "failed";
    line += " (";
    line += state;
    line += ")";
    auto ids = record.find("ids");
    if (ids != record.end() && ids->is_array()) {
        std::string made;
        for (const Json& id : *ids) {
            if (!id.is_string()) continue;
            made += made.empty() ? ", made " : ", ";
            made += id.get<std::string>();
        }
        line += made;
    }
    return line;
}

std::string step_preview_text(const ToolOutcome& outcome) { return cut_text(cut_tool_result(outcome), 200, "..."); }

// A finished job carries its ids one level deeper, in the job's own "result", so an unfinished job
// with a null result gives no ids. Missing or non-text members are skipped.
std::vector<std::string> ids_made_by_call(const std::string& name, const Json& result) {
    std::vector<std::string> ids;
    if (!result.is_object()) return ids;
    auto take = [&](const Json& from, const char* key) {
        auto it = from.find(key);
        if (it != from.end() && it->is_string()) ids.push_back(it->get<std::string>());
    };
    if (name == "vuo_create" || name == "vuo_start_job") {
        take(result, "id");
    } else if (name == "vuo_wait_job") {
        auto inner = result.find("result");
        if (inner != result.end() && inner->is_object()) {
            take(*inner, "source");
            take(*inner, "polygon_source");
            take(*inner, "file");
        }
    }
    return ids;
}

// The whole list is written on each call, not only the newest record, so a later save also brings
// in steps that an earlier failed save left out.
StepsCallback save_answer_steps(Context system, std::string answer_id) {
    return [system = std::move(system), id = std::move(answer_id)](const std::vector<Json>& records) {
        Json list = Json::array();
        for (const Json& r : records) list.push_back(r);
        auto saved = update_doc(system, "chat_messages", id, Json{{"tool_calls", std::move(list)}});
        if (!saved) std::cerr << "could not save the assistant's steps: " << saved.error().message << "\n";
    };
}

// Doubt means stop: a failed read, a missing user or a status other than "active" gives true. An
// answer that exists without a status carries on.
StopCheck answer_stop_check(Context person, Context system, std::string answer_id) {
    return [person = std::move(person), system = std::move(system), id = std::move(answer_id)]() {
        if (!person.actor.user_id) return true;
        auto user = load_doc(*person.engine, "users", *person.actor.user_id);
        if (!user || !*user) return true;
        auto status = (*user)->data.find("status");
        if (status == (*user)->data.end() || *status != Json("active")) return true;
        auto answer = get_doc(system, "chat_messages", id);
        if (!answer) return true;
        auto st = answer->data.find("status");
        return st != answer->data.end() && *st == Json("stopping");
    };
}

std::vector<ToolResult> run_tool_calls(const std::vector<ToolCall>& calls, ToolRunState& state, const Context& ctx) {
    std::vector<ToolResult> results;
    results.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const ToolCall& call = calls[i];
        // The count is tested first, so with ten calls those at index 8 and 9 are refused without
        // a stop check. Refused calls still get a result with their own id, but no step record,
        // since run_tool_call is not reached.
        ToolOutcome outcome = i >= 8 ? ToolOutcome(invalid("Not done: make at most eight calls in one step."))
                              : (state.stop_check && state.stop_check())
                                  ? ToolOutcome(invalid("Not done: the person stopped the assistant."))
                                  : run_tool_call(ctx, call.name, call.arguments, state);
        results.push_back(ToolResult{call.id, compact_tool_result(call.name, outcome), outcome.ok()});
    }
    return results;
}

}  // namespace vuo
