/*
 * Decides whether a tool call runs at once or waits for the person's approval, and records what
 * happened. run_tool_call sorts the call into read, small change or big change, compares that with
 * the profile's write mode, then either stores a pending step or passes the call to execute_tool.
 * ToolRunState carries memory between calls: made ids let later updates count as small, started
 * jobs show whose results to accept, and failed calls expose repeats. Calls that share a state
 * must therefore run in order.
 */
#include <array>
#include <utility>

#include "kernel/engine/engine.h"
#include "modules/assistant/steps.h"
#include "modules/assistant/tools.h"

namespace vuo {

namespace {

// Creating in any other resource is a big change.
constexpr std::array<std::string_view, 4> kSmallCreateResources = {"aois", "workspaces", "annotations",
                                                                   "annotation_projects"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSmallActions = {{
    {"models", "infer"},
    {"models", "infer_picture"},
    {"models", "validate"},
    {"models", "duplicate"},
    {"workspaces", "duplicate"},
    {"workspaces", "star"},
    {"workspaces", "unstar"},
    {"sources", "refresh_stats"},
}};

// A kind missing from this list is a big change, so a newly registered job kind waits for approval
// under big_steps until it is added here.
constexpr std::array<std::string_view, 14> kSmallJobKinds = {
    "geo.process",      "model.infer",      "raster.index",     "raster.change",     "geo.overviews",
    "pixel.classify",   "model.validate",   "geo.raster_calc",  "analytics.zonal",   "analytics.change",
    "analytics.cluster", "analytics.density", "analytics.summary", "model.infer_picture",
};

// The page that shows what a successful vuo_create made.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCreatedPages = {{
    {"jobs", "/jobs/"},
    {"models", "/models/"},
    {"sources", "/sources/"},
    {"workspaces", "/maps/"},
    {"annotation_projects", "/annotation/"},
}};

constexpr const char* kHeldNote =
    "Nothing was changed yet: this step waits for the person's approval. Say in one or two sentences what it will "
    "do and why, then stop. Once they approve, you will be asked to carry on.";
constexpr const char* kRepeated =
    "You already made this exact call and it failed. Do not repeat it: change the arguments, use another tool, or "
    "stop and explain.";

std::optional<std::string> text_member(const Json& v, const char* name) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool small_job_kind(const std::optional<std::string>& kind) {
    if (!kind) return false;
    for (std::string_view k : kSmallJobKinds)
        if (k == *kind) return true;
    return false;
}

// big_steps holds big changes alone, every_change holds small ones too, and none holds nothing.
// Reads are not held in any mode.
bool holds(WriteMode mode, CallClass c) {
    switch (mode) {
        case WriteMode::big_steps: return c == CallClass::big_change;
        case WriteMode::every_change: return c != CallClass::read;
        case WriteMode::none: return false;
    }
    return false;
}

}  // namespace

// "confirm_writes" set to false wins over "ask_before". A missing or unknown value in either field
// falls through to big_steps.
WriteMode write_mode_of_profile(const Document& profile) {
    auto confirm = profile.data.find("confirm_writes");
    if (confirm != profile.data.end() && *confirm == Json(false)) return WriteMode::none;
    auto ask = profile.data.find("ask_before");
    if (ask != profile.data.end() && *ask == Json("every_change")) return WriteMode::every_change;
    return WriteMode::big_steps;
}

// Judges by name and arguments alone, without running anything. A missing or mistyped argument
// does not make a change look small: vuo_create without a resource is a big change.
CallClass classify_tool_call(const std::string& name, const Json& args, const Registry& registry,
                             const std::set<std::string>& created_ids) {
    if (name == "vuo_create") {
        auto resource = text_member(args, "resource");
        for (std::string_view r : kSmallCreateResources)
            if (resource && r == *resource) return CallClass::small_change;
        return CallClass::big_change;
    }
    if (name == "vuo_update") {
        auto id = text_member(args, "id");
        // Updating something made earlier in this run is small: after a create returned "w1", an
        // update of "w1" passes under big_steps, while an update of any other id is held.
        return id && created_ids.count(*id) ? CallClass::small_change : CallClass::big_change;
    }
    if (name == "vuo_delete" || name == "memory_save") return CallClass::big_change;
    if (name == "vuo_action") {
        auto resource = text_member(args, "resource");
        auto action = text_member(args, "action");
        for (const auto& [r, a] : kSmallActions)
            if (resource && action && r == *resource && a == *action) return CallClass::small_change;
        return CallClass::big_change;
    }
    if (name == "vuo_start_job") {
        auto kind = text_member(args, "kind");
        // A kind that does not exist cannot start a job, so the call is let through to get its
        // error at once instead of asking the person to approve it.
        if (!kind || !registry.job_kind(*kind)) return CallClass::read;
        return small_job_kind(kind) ? CallClass::small_change : CallClass::big_change;
    }
    if (name == "vuo_command") {
        auto command = text_member(args, "name");
        // Commands that execute_tool will refuse, or that need no write right, have nothing to
        // approve.
        if (!command || is_refused_command(*command) || !needs_write(registry, *command)) return CallClass::read;
        if (*command == "jobs.enqueue") {
            // Starting a job through the command is judged by the same kind list as vuo_start_job.
            // The contains test comes first because reading a missing key from a const JSON object
            // is undefined.
            Json inner = args.is_object() && args.contains("args") ? args["args"] : Json(nullptr);
            return small_job_kind(text_member(inner, "kind")) ? CallClass::small_change : CallClass::big_change;
        }
        return CallClass::big_change;
    }
    if (name == "skill_propose") return CallClass::small_change;
    return CallClass::read;
}

ToolOutcome run_tool_call(const Context& ctx, const std::string& name, Json args, ToolRunState& state) {
    const CallClass call_class = classify_tool_call(name, args, ctx.engine->registry, state.created_ids);
    // Without write rights the call is not held but goes on to execute_tool, which refuses it with
    // the reason; otherwise the person would be asked to approve something that cannot run.
    if (state.allow_writes && has_full_write_rights(ctx.actor) && holds(state.write_mode, call_class)) {
        state.steps.push_back(Json{{"name", name},
                                   {"arguments", std::move(args)},
                                   {"ok", nullptr},
                                   {"pending", true},
                                   {"preview", "Waiting for you to approve this change."}});
        // A held call returns a success outcome, not an error, so it does not enter failed_calls
        // and the model is told to explain and stop.
        return Json{{"status", "waiting_for_approval"}, {"note", kHeldNote}};
    }

    ToolOutcome outcome = execute_tool(ctx, name, args, state.allow_writes, state.stop_check);
    Json record{{"name", name}, {"arguments", args}};
    if (!outcome) {
        // Members in sorted order, so the same call in another order is the same key.
        const std::string key = name + " " + compact_json(args);
        // insert reports false when the key is already there, so the first failure keeps its plain
        // message and the second and later ones get the advice not to repeat. This is done before
        // the preview is made, so the record shows the final message.
        if (!state.failed_calls.insert(key).second)
            outcome = invalid(outcome.error().message + " " + kRepeated);
        record["ok"] = false;
        record["preview"] = step_preview_text(outcome);
        state.steps.push_back(std::move(record));
        return outcome;
    }

    const Json& result = *outcome;
    record["ok"] = true;
    record["preview"] = step_preview_text(outcome);
    if (name == "vuo_create") {
        auto resource = text_member(args, "resource");
        auto id = text_member(result, "id");
        for (const auto& [r, prefix] : kCreatedPages)
            if (resource && id && r == *resource) record["opens"] = std::string(prefix) + *id;
        // Remembered even when the resource has no page in kCreatedPages.
        if (id) state.created_ids.insert(*id);
    }
    std::vector<std::string> ids = ids_made_by_call(name, result);
    if (!ids.empty()) record["ids"] = ids;
    if (name == "vuo_wait_job") {
        auto status = text_member(result, "status");
        auto note = text_member(result, "note");
        // The wait itself succeeded, so "ok" stays true; this separate mark shows that the job
        // failed or made nothing.
        if ((status && *status == "failed") || (note && note->rfind("Nothing was made", 0) == 0))
            record["went_wrong"] = true;
        auto id = text_member(args, "id");
        // Sources count as made here only when this run started the job. Waiting for somebody
        // else's job must not turn later updates of its sources into small changes.
        if (id && state.started_job_ids.count(*id)) {
            Json inner = result.is_object() && result.contains("result") ? result["result"] : Json(nullptr);
            if (auto s = text_member(inner, "source")) state.created_ids.insert(*s);
            if (auto s = text_member(inner, "polygon_source")) state.created_ids.insert(*s);
        }
    }
    if (name == "vuo_start_job") {
        if (auto id = text_member(result, "id")) state.started_job_ids.insert(*id);
    }
    state.steps.push_back(std::move(record));
    return outcome;
}

}  // namespace vuo
