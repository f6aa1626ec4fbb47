/*
 * Builds one record per change of a resource (action, actor, time, changed names and the
 * document's id) and stores it as a "history" document in that document's organisation. Both entry
 * points skip resources that keep no history and share the same record data. They differ in the
 * insert they use, one on its own and one under a lock the caller already holds, and in whether a
 * failure reaches the caller.
 */
#include "kernel/engine/history.h"

#include <cstdio>

#include "kernel/engine/engine.h"

namespace vuo {

// The name check holds even if the history resource itself asks for history, so a record is not
// recorded in turn.
static bool keeps_history(const Resource& resource) { return resource.history && resource.name != "history"; }

static Json history_data(const Context& ctx, const std::string& action, const Resource& resource, const Document& doc,
                         const std::vector<std::string>& changed) {
    return {{"action", action},
            {"actor", ctx.actor.name},
            {"at", now_text()},
            {"changed", changed},
            {"ref", doc.id},
            {"resource", resource.name}};
}

void record_history(const Context& ctx, const std::string& action, const Resource& resource, const Document& doc,
                    const std::vector<std::string>& changed) {
    if (!keeps_history(resource)) return;
    auto stored = insert_doc_row(*ctx.engine, "history", doc.org, history_data(ctx, action, resource, doc, changed),
                                 ctx.actor.user_id);
    // The failure ends here: the function returns nothing, so the caller cannot notice it.
    if (!stored) std::fprintf(stderr, "could not record history: %s\n", stored.error().message.c_str());
}

Result<void> record_history_locked(DbLock& lock, const Context& ctx, const std::string& action,
                                   const Resource& resource, const Document& doc,
                                   const std::vector<std::string>& changed) {
    if (!keeps_history(resource)) return {};
    auto stored = insert_doc_row_locked(lock, "history", doc.org, history_data(ctx, action, resource, doc, changed),
                                        ctx.actor.user_id);
    if (!stored) {
        std::fprintf(stderr, "could not record history: %s\n", stored.error().message.c_str());
        return stored.error();
    }
    return {};
}

}  // namespace vuo
