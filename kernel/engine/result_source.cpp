#include "kernel/engine/result_source.h"

#include <algorithm>

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"

namespace vuo {

Result<Document> save_result_source(const Context& ctx, const std::string& org, const std::string& name,
                                    const std::string& description, std::int64_t sensitivity,
                                    const std::vector<NewFeature>& features) {
    bool vector = std::any_of(features.begin(), features.end(),
                              [](const NewFeature& f) { return f.geometry || f.written_geometry; });
    auto source = create_doc(ctx, "sources",
                             Json{{"name", name},
                                  {"kind", vector ? "vector" : "table"},
                                  {"description", description},
                                  {"sensitivity", sensitivity}});
    if (!source) return source.error();
    // A source is either whole and "ready" or gone; a failure of the clean-up is not the caller's concern.
    auto stored = insert_features(*ctx.engine, org, source->id, ctx.actor.user_id, features);
    if (!stored) {
        (void)delete_doc(as_system(ctx), "sources", source->id);
        return stored.error();
    }
    auto ready = update_doc(as_system(ctx), "sources", source->id, Json{{"status", "ready"}});
    if (!ready) (void)delete_doc(as_system(ctx), "sources", source->id);
    return ready;
}

}  // namespace vuo
