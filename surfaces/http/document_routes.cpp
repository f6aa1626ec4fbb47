/*
 * Turns requests on resources and named commands into engine work. Each operation builder packs
 * its arguments into a closure that needs only a Context to run; the handlers read the path, query
 * or JSON body first and answer at once if that input is bad. Otherwise they pass the bearer token
 * and the closure on to be run as engine work. Listing alone first tries for a page it can answer
 * without waiting.
 */
#include "surfaces/http/document_routes.h"

#include "kernel/engine/list_answer.h"
#include "kernel/ops/ops.h"
#include "surfaces/http/signin_routes.h"

namespace vuo {

// The closure owns its resource and query, so it can run after the handler has returned. It is not
// mutable: the engine call sees the captured values as const, and running the operation leaves
// them unchanged. The builders below follow the same pattern.
EngineOperation list_operation(std::string resource, QueryMap query) {
    return [resource = std::move(resource), query = std::move(query)](const Context& ctx) {
        return ops_list(ctx, resource, query);
    };
}

EngineOperation create_operation(std::string resource, Json body) {
    return [resource = std::move(resource), body = std::move(body)](const Context& ctx) {
        return ops_create(ctx, resource, body);
    };
}

EngineOperation get_operation(std::string resource, std::string id) {
    return [resource = std::move(resource), id = std::move(id)](const Context& ctx) { return ops_get(ctx, resource, id); };
}

EngineOperation update_operation(std::string resource, std::string id, Json change) {
    return [resource = std::move(resource), id = std::move(id), change = std::move(change)](const Context& ctx) {
        return ops_update(ctx, resource, id, change);
    };
}

EngineOperation delete_operation(std::string resource, std::string id) {
    return [resource = std::move(resource), id = std::move(id)](const Context& ctx) {
        return ops_delete(ctx, resource, id);
    };
}

// The action name and its arguments are passed on unchecked; ops_action gets to judge whether the
// resource has such an action.
EngineOperation action_operation(std::string resource, std::string id, std::string action, Json args) {
    return [resource = std::move(resource), id = std::move(id), action = std::move(action),
            args = std::move(args)](const Context& ctx) { return ops_action(ctx, resource, id, action, args); };
}

EngineOperation command_operation(std::string name, Json args) {
    return [name = std::move(name), args = std::move(args)](const Context& ctx) { return ops_run(ctx, name, args); };
}

// The reference points into the request, so it holds only while request.params is left alone. A
// name that the matched route did not capture makes at() throw, which run_handler turns into an
// internal error answer.
static const std::string& param(const HttpRequest& r, const char* name) { return r.params.at(name); }

static HttpResponse list_response(const Result<ListAnswer>& answer) {
    if (!answer) return error_response(answer.error());
    // Ready text goes out in place of the value when the answer carries it.
    if (answer->text) return json_response(200, answer->text);
    return json_answer(200, answer->value);
}

// A page a read connection has kept, for a token seen lately, is answered here on the network thread: the
// same checks run, and nothing waits (no idle connection, a token to look up or a use to record: the pool).
static std::optional<HttpResponse> kept_list_response(const AppState& app, const std::optional<std::string>& token,
                                                      const std::string& resource, const QueryMap& query) {
    auto actor = known_request_actor(*app.engine, token);
    // Two layers are unpacked here: an empty optional means the actor cannot be told without
    // waiting, so the caller falls back to engine work, while an error inside it is a final
    // refusal and is answered now.
    if (!actor) return std::nullopt;
    if (!*actor) return error_response(actor->error());
    Context ctx{std::move(**actor), app.engine};
    auto answer = kept_list_answer(ctx, resource, query);
    if (!answer) return error_response(answer.error());
    // No kept page is not an error either; the caller then runs the full list.
    if (!*answer) return std::nullopt;
    return list_response(std::move(**answer));
}

Reply handle_list(const AppState& app, HttpRequest& request) {
    auto query = decode_query(request.query);
    if (!query) return error_response(query.error());
    auto token = bearer_token(request);
    const std::string& resource = param(request, "resource");
    // The token and query are only lent to this attempt, so both are still whole when the lines
    // below move them into the engine work.
    if (auto kept = kept_list_response(app, token, resource, *query)) return std::move(*kept);
    // Here resource is a reference into the request, and capturing it by value gives the closure
    // its own copy.
    return engine_answer(app, std::move(token), [resource, query = std::move(*query)](const Context& ctx) {
        return list_response(list_answer(ctx, resource, query));
    });
}

Reply handle_create(const AppState& app, HttpRequest& request) {
    // The body is read before the token is looked at.
    auto body = read_request_json(request.body);
    if (!body) return error_response(body.error());
    // 201 is the status for a successful create; the other handlers leave this argument out.
    return engine_work(app, bearer_token(request), create_operation(param(request, "resource"), std::move(*body)), 201);
}

Reply handle_get(const AppState& app, HttpRequest& request) {
    return engine_work(app, bearer_token(request), get_operation(param(request, "resource"), param(request, "id")));
}

Reply handle_update(const AppState& app, HttpRequest& request) {
    // As in create, a malformed body is answered before the token is used, so a request with both
    // wrong hears about the body.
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
    // The call stands left of && on purpose: swapped, a refusal by the login limit would skip it.
    // A login without a token is therefore put to both limits, a login with one to the login limit
    // alone.
    if (!token) allowed = within_rate_limit(app, "anonymous", request, kAnonymousLimit) && allowed;
    // Limits are settled before the body is parsed, so requests with malformed JSON are held to
    // them too.
    if (!allowed) return rate_limited_response();
    auto body = read_request_json(request.body);
    if (!body) return error_response(body.error());
    // This one command leaves the common path and goes to its own sign-in work instead of ops_run.
    if (name == "access.sso_start") return sso_start_work(app, std::move(token), std::move(*body));
    return engine_work(app, std::move(token), command_operation(name, std::move(*body)));
}

}  // namespace vuo
