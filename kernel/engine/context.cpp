/*
 * Derives contexts that act with the system's rights and delivers events. An event goes out
 * through the engine's event channel first, then to the registered listeners whose prefix matches,
 * on the calling thread. Listener failures are printed and do not reach the emitter.
 */
#include <cstdio>
#include <exception>

#include "kernel/context.h"
#include "kernel/engine/engine.h"

namespace vuo {

Context as_system(const Context& ctx) {
    Actor a = system_actor();
    a.name = ctx.actor.name;
    a.user_id = ctx.actor.user_id;
    a.org_id = ctx.actor.org_id;
    return Context{std::move(a), ctx.engine};
}

Context system_for(const Context& ctx, std::optional<std::string> org_id, std::optional<std::string> user_id) {
    Actor a = system_actor();
    a.org_id = std::move(org_id);
    a.user_id = std::move(user_id);
    return Context{std::move(a), ctx.engine};
}

// A document without an organisation keeps the caller's own organisation in the new context.
Context context_for_owner(const Context& ctx, const Document& doc) {
    if (!doc.org) return as_system(ctx);
    return system_for(ctx, doc.org, ctx.actor.user_id);
}

// Listeners change documents, which emit further events on the same thread; the depth bounds the cascade.
static thread_local int listener_depth = 0;

void emit_event(const Context& ctx, const std::string& name, const Json& data) {
    Event event{name, ctx.actor.org_id, now_text(), data};
    ctx.engine->events.send(event);
    int depth = listener_depth;
    // Listeners run for events at depths 0, 1 and 2; an event emitted by the third nested listener
    // is still sent but calls no listeners.
    if (depth >= 3) return;
    listener_depth = depth + 1;
    for (const auto& entry : ctx.engine->registry.listeners) {
        // The prefix "a." matches "a.created"; an empty prefix matches every name.
        if (name.compare(0, entry.prefix.size(), entry.prefix) != 0) continue;
        Result<void> r;
        try {
            r = entry.listener(ctx, event);
        } catch (const std::exception& e) {
            r = internal_error(e.what());
        } catch (...) {
            r = internal_error("unknown exception in a listener");
        }
        if (!r) {
            std::string line = "listener for " + entry.prefix + " failed on " + name + ": " + r.error().message + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
    listener_depth = depth;
}

}  // namespace vuo
