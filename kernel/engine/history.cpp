#include "kernel/engine/history.h"

#include <cstdio>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"

namespace vuo {

void record_history(const Context& ctx, const std::string& action, const Resource& resource, const Document& doc,
                    const std::vector<std::string>& changed) {
    if (!resource.history || resource.name == "history") return;
    Json data = {{"action", action},
                 {"actor", ctx.actor.name},
                 {"at", now_text()},
                 {"changed", changed},
                 {"ref", doc.id},
                 {"resource", resource.name}};
    auto stored = insert_doc_row(*ctx.engine, "history", doc.org, data, ctx.actor.user_id);
    if (!stored) std::fprintf(stderr, "could not record history: %s\n", stored.error().message.c_str());
}

}  // namespace vuo
