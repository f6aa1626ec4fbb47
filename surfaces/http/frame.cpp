/*
 * Turns engine results into HTTP answers and requests into actors. A route hands its operation to
 * engine_work or engine_answer, which return a closure; when that runs, the token becomes an
 * actor, the actor and engine form a Context, and the operation's result or error is written as
 * JSON. Errors from any of these steps share one body shape, built by error_body.
 */
#include "surfaces/http/frame.h"

#include "kernel/accounts/token_auth.h"
#include "kernel/text.h"
#include "kernel/validate/json_depth.h"

namespace vuo {

Json error_body(const Error& error) {
    Json inner = Json::object();
    inner["code"] = error_code(error.kind);
    inner["message"] = error.message;
    Json out = Json::object();
    out["error"] = std::move(inner);
    return out;
}

// The JSON library throws when a string is not valid UTF-8. In that case the returned text is the
// exception's message, not JSON, so callers must look at ok before sending it.
static std::string dump_or_placeholder(const Json& value, bool& ok) {
    try {
        ok = true;
        return value.dump();
    } catch (const std::exception& e) {
        ok = false;
        return e.what();
    }
}

HttpResponse error_response(unsigned status, const Error& error) {
    bool ok = true;
    std::string text = dump_or_placeholder(error_body(error), ok);
    if (!ok) {
        // A message that is not UTF-8 cannot go out as JSON; the detail stays on the console.
        Error internal = internal_error("an error message could not be written as JSON: " + text);
        // The requested status is dropped for 500 here. This second dump is not guarded, so the
        // internal error's own message has to be valid UTF-8.
        text = error_body(internal).dump();
        return json_response(500, text);
    }
    return json_response(status, text);
}

HttpResponse error_response(const Error& error) {
    return error_response(static_cast<unsigned>(http_status(error.kind)), error);
}

HttpResponse rate_limited_response() {
    Json body = {{"error", {{"code", "rate_limited"}, {"message", "Too many requests. Wait a minute and try again."}}}};
    return json_response(429, body.dump());
}

HttpResponse json_answer(unsigned status, const Json& value) {
    bool ok = true;
    std::string text = dump_or_placeholder(value, ok);
    if (!ok) return error_response(internal_error("an answer could not be written as JSON: " + text));
    return json_response(status, std::move(text));
}

std::optional<std::string> bearer_token(const HttpRequest& request) {
    auto value = request.header("authorization");
    if (!value) return std::nullopt;
    for (char ch : *value) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    }
    // The scheme is matched exactly, so "bearer abc" or a Basic header counts as no token and the
    // request goes on as anonymous. "Bearer " followed by blanks gives an empty token instead,
    // which is still sent to be authenticated.
    if (value->size() <= 6 || !value->starts_with("Bearer ")) return std::nullopt;
    return std::string(trim_white(std::string_view(*value).substr(7)));
}

Result<Json> read_request_json(std::string_view body) {
    bool blank = true;
    for (char c : body) {
        if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') {
            blank = false;
            break;
        }
    }
    if (blank) return Json::object();
    return read_outside_json(body, "the request body is not valid JSON");
}

Actor anonymous_actor() { return Actor{}; }

// Only a missing token makes the request anonymous; when one is present, a failed authentication
// is returned as an error and not downgraded.
Result<Actor> request_actor(Engine& engine, const std::optional<std::string>& token) {
    if (!token) return anonymous_actor();
    return authenticate_token(engine, *token);
}

// An empty optional means "not known yet", and the caller has to go through request_actor; a
// filled one is final, even when it holds an error.
std::optional<Result<Actor>> known_request_actor(Engine& engine, const std::optional<std::string>& token) {
    if (!token) return Result<Actor>(anonymous_actor());
    return known_token_actor(engine, *token);
}

HttpResponse answer_operation(const Context& ctx, const EngineOperation& op, unsigned success_status) {
    auto result = op(ctx);
    if (!result) return error_response(result.error());
    return json_answer(success_status, *result);
}

BlockingWork engine_work(const AppState& app, std::optional<std::string> token, EngineOperation op,
                         unsigned success_status) {
    return [engine = app.engine, token = std::move(token), op = std::move(op), success_status]() -> Outcome {
        auto actor = request_actor(*engine, token);
        if (!actor) return error_response(actor.error());
        return answer_operation(Context{std::move(*actor), engine}, op, success_status);
    };
}

// Unlike engine_work, the callback builds the whole response itself, so its own errors have to be
// turned into answers inside it; only a failed token is answered here.
BlockingWork engine_answer(const AppState& app, std::optional<std::string> token, EngineAnswer answer) {
    return [engine = app.engine, token = std::move(token), answer = std::move(answer)]() -> Outcome {
        auto actor = request_actor(*engine, token);
        if (!actor) return error_response(actor.error());
        return answer(Context{std::move(*actor), engine});
    };
}

bool within_rate_limit(const AppState& app, const std::string& family, const HttpRequest& request,
                       std::uint32_t limit) {
    // The family is part of the key, so one address has a separate count for each. Asking counts
    // as a hit, so call it once per request.
    return rate_limit_hit(*app.rate_limits, family + ":" + request.client_ip, limit);
}

}  // namespace vuo
