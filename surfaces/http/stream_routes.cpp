/*
 * Issues tickets for live updates and turns a ticket back into an actor when a stream is opened.
 * The ticket record holds just the user id and token id, so the rights are worked out afresh from
 * the stored user each time. Opening goes from handle_event_stream through open_event_stream to
 * stream_actor, which the periodic check of open streams calls as well. The result is an
 * EventStreamStart for the connection code to run.
 */
#include "surfaces/http/stream_routes.h"

#include "kernel/accounts/secrets.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/validate/json_depth.h"

namespace vuo {

// Writing and reading must build the same key, so both go through here.
static std::string ticket_key(const std::string& ticket) { return "stream:" + sha256_hex(ticket); }

Result<Json> issue_stream_ticket(const Context& ctx) {
    const Actor& a = ctx.actor;
    if (!a.user_id) return unauthorized("sign in first");
    std::string ticket = new_token();
    Json record = Json::object();
    record["user"] = *a.user_id;
    // The token is kept so that a stream opened through an API token is judged by that token and
    // not by the user's own rights.
    record["token"] = a.token_id ? Json(*a.token_id) : Json(nullptr);
    auto stored = kv_set(*ctx.engine->db, ticket_key(ticket), record.dump(), kStreamTicketSeconds);
    if (!stored) return stored.error();
    Json out = Json::object();
    out["expires_in"] = kStreamTicketSeconds;
    out["ticket"] = std::move(ticket);
    return out;
}

Result<Actor> stream_actor(Engine& engine, const std::string& user_id, const std::optional<std::string>& token_id) {
    auto user = load_doc(engine, "users", user_id);
    if (!user) return user.error();
    // A missing user and an inactive one get the same refusal. It has to stay an unauthorized
    // error: the rights check ends streams on that kind alone and leaves them open on others.
    if (!*user || doc_str(**user, "status") != std::optional<std::string>("active")) return unauthorized(kStreamExpired);
    if (token_id) return actor_for_token(engine, **user, *token_id);
    return actor_for_user(engine, **user);
}

Result<Actor> open_event_stream(Engine& engine, const std::string& ticket) {
    auto value = kv_get(*engine.db, ticket_key(ticket));
    if (!value) return value.error();
    if (!*value) return unauthorized(kStreamExpired);
    auto read = read_outside_json(**value, "bad JSON: a stream ticket's record is not valid JSON");
    if (!read) return read.error();
    Json record = std::move(*read);
    // Stays empty when the record has no usable user, which leaves the decision to the lookup in
    // stream_actor.
    std::string user;
    std::optional<std::string> token;
    if (record.is_object()) {
        auto u = record.find("user");
        if (u != record.end() && u->is_string()) user = u->get<std::string>();
        auto t = record.find("token");
        if (t != record.end() && t->is_string()) token = t->get<std::string>();
    }
    return stream_actor(engine, user, token);
}

bool event_may_end_streams(const std::string& name) {
    return name == "users.updated" || name == "users.deleted" || name == "api_tokens.updated" ||
           name == "api_tokens.deleted";
}

Reply handle_stream_ticket(const AppState& app, HttpRequest& request) {
    return engine_work(app, bearer_token(request), issue_stream_ticket);
}

Reply handle_event_stream(const AppState& app, HttpRequest& request) {
    auto query = decode_query(request.query);
    if (!query) return error_response(query.error());
    // An absent parameter reads as "", so a request without a ticket goes through the ordinary
    // lookup.
    auto take = [&](const char* key) {
        auto it = query->find(key);
        return it == query->end() ? std::string() : it->second;
    };
    return BlockingWork([engine = app.engine, ticket = take("ticket"), prefix = take("prefix")]() -> Outcome {
        auto actor = open_event_stream(*engine, ticket);
        if (!actor) return error_response(actor.error());
        return EventStreamStart{std::move(*actor), prefix};
    });
}

}  // namespace vuo
