#include "surfaces/http/document_routes.h"

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"

namespace vuo {

EngineOperation list_operation(std::string resource, QueryMap query) {
    return [resource = std::move(resource), query = std::move(query)](const Context& ctx) -> Result<Json> {
        auto parsed = parse_list_args(query);
        if (!parsed) return parsed.error();
        auto page = list_docs(ctx, resource, *parsed);
        if (!page) return page.error();
        return list_page_json(ctx, resource, *page);
    };
}

EngineOperation create_operation(std::string resource, Json body) {
    return [resource = std::move(resource), body = std::move(body)](const Context& ctx) -> Result<Json> {
        auto doc = create_doc(ctx, resource, body);
        if (!doc) return doc.error();
        return doc_json(ctx, resource, *doc);
    };
}

EngineOperation get_operation(std::string resource, std::string id) {
    return [resource = std::move(resource), id = std::move(id)](const Context& ctx) -> Result<Json> {
        auto doc = get_doc(ctx, resource, id);
        if (!doc) return doc.error();
        return doc_json(ctx, resource, *doc);
    };
}

EngineOperation update_operation(std::string resource, std::string id, Json change) {
    return [resource = std::move(resource), id = std::move(id), change = std::move(change)](const Context& ctx)
               -> Result<Json> {
        auto doc = update_doc(ctx, resource, id, change);
        if (!doc) return doc.error();
        return doc_json(ctx, resource, *doc);
    };
}

EngineOperation delete_operation(std::string resource, std::string id) {
    return [resource = std::move(resource), id = std::move(id)](const Context& ctx) -> Result<Json> {
        if (auto r = delete_doc(ctx, resource, id); !r) return r.error();
        return Json{{"deleted", true}, {"id", id}};
    };
}

EngineOperation action_operation(std::string resource, std::string id, std::string action, Json args) {
    return [resource = std::move(resource), id = std::move(id), action = std::move(action),
            args = std::move(args)](const Context& ctx) -> Result<Json> {
        return run_action(ctx, resource, id, action, args);
    };
}

EngineOperation command_operation(std::string name, Json args) {
    return [name = std::move(name), args = std::move(args)](const Context& ctx) -> Result<Json> {
        return execute_command(ctx, name, args);
    };
}

static const std::string& param(const HttpRequest& r, const char* name) { return r.params.at(name); }

Reply handle_list(const AppState& app, HttpRequest& request) {
    auto query = decode_query(request.query);
    if (!query) return query_refusal(query.error());
    return engine_work(app, bearer_token(request), list_operation(param(request, "resource"), std::move(*query)));
}

Reply handle_create(const AppState& app, HttpRequest& request) {
    // The body is read before the token is looked at.
    auto body = read_request_json(request.body);
    if (!body) return error_response(body.error());
    return engine_work(app, bearer_token(request), create_operation(param(request, "resource"), std::move(*body)), 201);
}

Reply handle_get(const AppState& app, HttpRequest& request) {
    return engine_work(app, bearer_token(request), get_operation(param(request, "resource"), param(request, "id")));
}

Reply handle_update(const AppState& app, HttpRequest& request) {
    auto body = read_request_json(request.body);
    if (!body) return error_response(body.error());
    return engine_work(app, bearer_token(request),
                       update_operation(param(request, "resource"), param(request, "id"), std::move(*body)));
}

Reply handle_delete(const AppState& app, HttpRequest& request) {
    return engine_work(app, bearer_token(request), delete_operation(param(request, "resource"), param(request, "id")));
}

Reply handle_action(const AppState& app, HttpRequest& request) {
    auto body = read_request_json(request.body);
    if (!body) return error_response(body.error());
    return engine_work(app, bearer_token(request),
                       action_operation(param(request, "resource"), param(request, "id"), param(request, "action"),
                                        std::move(*body)));
}

Reply handle_command(const AppState& app, HttpRequest& request) {
    const std::string& name = param(request, "name");
    auto token = bearer_token(request);
    // The sign-in command has one budget per address whichever route it comes through, token or not.
    bool allowed = true;
    if (name == "auth.login") allowed = within_rate_limit(app, "login", request, kLoginLimit);
    if (!token) allowed = within_rate_limit(app, "anonymous", request, kAnonymousLimit) && allowed;
    if (!allowed) return rate_limited_response();
    auto body = read_request_json(request.body);
    if (!body) return error_response(body.error());
    return engine_work(app, std::move(token), command_operation(name, std::move(*body)));
}

}  // namespace vuo
