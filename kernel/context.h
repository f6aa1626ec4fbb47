#pragma once
// Who acts, on which engine; and the events that announce changes.
#include <memory>
#include <optional>
#include <string>

#include "kernel/actor.h"
#include "kernel/document.h"
#include "kernel/json.h"

namespace vuo {

struct Engine;

struct Context {
    Actor actor;
    std::shared_ptr<Engine> engine;
};

// System rights, keeping the caller's name, user and organisation.
Context as_system(const Context& ctx);
// The system actor inside a given organisation, for a given user (the name stays "system").
Context system_for(const Context& ctx, std::optional<std::string> org_id, std::optional<std::string> user_id);
// as_system for a document without organisation, else system_for its organisation with the caller's user.
Context context_for_owner(const Context& ctx, const Document& doc);

struct Event {
    std::string name;
    std::optional<std::string> org;
    std::string at;
    Json data;
};

// Puts the event on the channel, then calls the matching listeners (at most three levels deep per thread).
void emit_event(const Context& ctx, const std::string& name, const Json& data);

// What a job runner receives: the owner's context and the job document.
struct JobContext {
    Context ctx;
    Document job;
};

}  // namespace vuo
