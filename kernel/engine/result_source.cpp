/*
 * Stores computed features as a new source, in three steps: create the source document, insert the
 * features under its id, then set its status to "ready". save_result_source runs all three and
 * deletes the source if a later step fails; a job that stores in batches calls the two outer steps
 * itself and has to do its own clean-up.
 */
#include "kernel/engine/result_source.h"

#include <algorithm>

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"

namespace vuo {

Result<Document> create_result_source(const Context& ctx, const std::string& name, const std::string& description,
                                      std::int64_t sensitivity, bool shaped) {
    return create_doc(ctx, "sources",
                      Json{{"name", name},
                           {"kind", shaped ? "vector" : "table"},
                           {"description", description},
                           {"sensitivity", sensitivity}});
}

Result<Document> mark_result_source_ready(const Context& ctx, const std::string& id) {
    return update_doc(as_system(ctx), "sources", id, Json{{"status", "ready"}});
}

Result<Document> save_result_source(const Context& ctx, const std::string& org, const std::string& name,
                                    const std::string& description, std::int64_t sensitivity,
                                    const std::vector<NewFeature>& features) {
    // One feature with a geometry in either form makes the whole source a "vector"; an empty list
    // gives a "table".
    bool vector = std::any_of(features.begin(), features.end(),
                              [](const NewFeature& f) { return f.geometry || f.written_geometry; });
    auto source = create_result_source(ctx, name, description, sensitivity, vector);
    if (!source) return source.error();
    // A source is either whole and "ready" or gone; a failure of the clean-up is not the caller's concern.
    auto stored = insert_features(*ctx.engine, org, source->id, ctx.actor.user_id, features);
    // The error handed back is that of the insert, whatever the deletion answers.
    if (!stored) {
        (void)delete_doc(as_system(ctx), "sources", source->id);
        return stored.error();
    }
    auto ready = mark_result_source_ready(ctx, source->id);
    if (!ready) (void)delete_doc(as_system(ctx), "sources", source->id);
    return ready;
}

}  // namespace vuo
