// Reading, writing and running things for a surface: thin calls into the engine.
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/ops/ops.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"

namespace vuo {

// The arguments are parsed before the engine is asked, so a malformed query is reported without
// any listing being done.
Result<Json> ops_list(const Context& ctx, const std::string& resource, const std::map<std::string, std::string>& args) {
    auto query = parse_list_args(args);
    if (!query) return query.error();
    auto page = list_docs(ctx, resource, *query);
    if (!page) return page.error();
    return list_page_json(ctx, resource, *page);
}

// The engine answers with its own document type; doc_json turns it into what the surface sends,
// and it needs the context and the resource name for that.
Result<Json> ops_get(const Context& ctx, const std::string& resource, const std::string& id) {
    auto doc = get_doc(ctx, resource, id);
    if (!doc) return doc.error();
    return doc_json(ctx, resource, *doc);
}

// Answers with the new document in the same form as ops_get, so a caller need not read it again.
Result<Json> ops_create(const Context& ctx, const std::string& resource, const Json& body) {
    auto doc = create_doc(ctx, resource, body);
    if (!doc) return doc.error();
    return doc_json(ctx, resource, *doc);
}

// Returns the document that update_doc hands back, not the change that was sent.
Result<Json> ops_update(const Context& ctx, const std::string& resource, const std::string& id, const Json& change) {
    auto doc = update_doc(ctx, resource, id, change);
    if (!doc) return doc.error();
    return doc_json(ctx, resource, *doc);
}

// A successful delete leaves no document to show, so the confirmation is built here.
Result<Json> ops_delete(const Context& ctx, const std::string& resource, const std::string& id) {
    if (auto r = delete_doc(ctx, resource, id); !r) return r.error();
    Json out = Json::object();
    out["deleted"] = true;
    out["id"] = id;
    return out;
}

// The result goes back as run_action gives it, without passing through doc_json.
Result<Json> ops_action(const Context& ctx, const std::string& resource, const std::string& id,
                        const std::string& action, const Json& args) {
    return run_action(ctx, resource, id, action, args);
}

Result<Json> ops_run(const Context& ctx, const std::string& command, const Json& args) {
    return execute_command(ctx, command, args);
}

}  // namespace vuo
