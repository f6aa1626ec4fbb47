/*
 * Request handlers that take the token and parameters out of the request, then return work to be
 * run against the engine. Most pass engine_work a callback that yields JSON from a Context; the
 * text catalogue builds its own BlockingWork because its success answer is not JSON.
 */
#include "surfaces/http/catalog_routes.h"

#include "kernel/engine/engine.h"
#include "kernel/ops/ops.h"
#include "kernel/registry/catalog.h"

namespace vuo {

Reply handle_meta(const AppState& app, HttpRequest& request) {
    return engine_work(app, bearer_token(request),
                       [](const Context& ctx) -> Result<Json> { return catalog_json(ctx.engine->registry, ctx); });
}

Reply handle_overview(const AppState& app, HttpRequest& request) {
    return engine_work(app, bearer_token(request), [](const Context& ctx) -> Result<Json> { return ops_overview(ctx); });
}

Reply handle_catalog(const AppState& app, HttpRequest& request) {
    // The text goes out unchanged; a refused token is still answered as JSON.
    return BlockingWork([engine = app.engine, token = bearer_token(request)]() -> Outcome {
        auto actor = request_actor(*engine, token);
        if (!actor) return error_response(actor.error());
        return text_response(200, catalog_text(Context{std::move(*actor), engine}));
    });
}

Reply handle_describe(const AppState& app, HttpRequest& request) {
    // Expects the matched route to have filled in "name".
    return engine_work(app, bearer_token(request), [name = request.params.at("name")](const Context& ctx) {
        return ops_describe(ctx, name);
    });
}

std::uint64_t search_limit(const std::optional<std::string>& text) {
    constexpr std::uint64_t fallback = 20;
    if (!text) return fallback;
    std::string_view t = *text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return fallback;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return fallback;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so 18446744073709551615 is read exactly and
        // 18446744073709551616 falls back to 20 instead of wrapping to 0.
        if (v > (UINT64_MAX - digit) / 10) return fallback;
        v = v * 10 + digit;
    }
    // No ceiling is applied here, and "0" comes back as 0.
    return v;
}

Reply handle_search(const AppState& app, HttpRequest& request) {
    auto query = decode_query(request.query);
    // A query that cannot be decoded is answered at once, with no engine work made.
    if (!query) return error_response(query.error());
    // Returns a copy, since the decoded query is gone by the time the work runs.
    auto get = [&](const char* key) -> std::optional<std::string> {
        auto it = query->find(key);
        return it == query->end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    return engine_work(app, bearer_token(request),
                       [q = get("q").value_or(""), limit = search_limit(get("limit"))](const Context& ctx) {
                           return ops_search(ctx, q, limit);
                       });
}

}  // namespace vuo
