#pragma once
// What every API handler shares: the state it is handed, the error answer, the bearer token and the JSON body.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/actor.h"
#include "kernel/config.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "surfaces/http/message.h"
#include "surfaces/http/rate_limit.h"
#include "surfaces/http/router.h"

namespace vuo {

struct AppState {
    EngineHandle engine;
    std::shared_ptr<RateLimitTable> rate_limits;
    EnvLookup env;  // where VUO_WEB_DIR is looked up, at every request
};

// {"error": {"code", "message"}} for the error's kind.
Json error_body(const Error& error);
HttpResponse error_response(const Error& error);
// The same body with a status no kind gives: the server's own refusals of a request it cannot take
// (405, 413, 416, 431, 501). Every refusal goes out as JSON, whatever stage of reading made it.
HttpResponse error_response(unsigned status, const Error& error);
// 429 with code "rate_limited"; no Retry-After.
HttpResponse rate_limited_response();

// Compact JSON with the given status. Text that is not UTF-8 cannot be written and becomes an internal error.
HttpResponse json_answer(unsigned status, const Json& value);

// The token of an "Authorization: Bearer <token>" header, trimmed; none for anything else.
std::optional<std::string> bearer_token(const HttpRequest& request);

// An empty or blank body is {}; anything else must be one JSON value, at most 256 levels deep.
Result<Json> read_request_json(std::string_view body);

// The actor of a request without a bearer token: no name, patterns, user, organisation or token; clearance 0.
Actor anonymous_actor();

// Who a request acts as: the anonymous actor without a token, else the person the token names. Runs on the
// pool (it reads the database).
Result<Actor> request_actor(Engine& engine, const std::optional<std::string>& token);

// request_actor's answer when it needs no database (see known_token_actor); none otherwise. For a network thread.
std::optional<Result<Actor>> known_request_actor(Engine& engine, const std::optional<std::string>& token);

// One engine operation of a route, run with the request's context.
using EngineOperation = std::function<Result<Json>(const Context&)>;

// The operation's JSON with the success status, or the error answer.
HttpResponse answer_operation(const Context& ctx, const EngineOperation& op, unsigned success_status);

// An engine step of a route that writes its own answer.
using EngineAnswer = std::function<HttpResponse(const Context&)>;

// The pool step of every API route: the token becomes the actor, then the operation runs.
BlockingWork engine_work(const AppState& app, std::optional<std::string> token, EngineOperation op,
                         unsigned success_status = 200);
BlockingWork engine_answer(const AppState& app, std::optional<std::string> token, EngineAnswer answer);

// Rate-limit families and limits per 60-second window and client address.
inline constexpr std::uint32_t kLoginLimit = 30;
inline constexpr std::uint32_t kAnonymousLimit = 120;
bool within_rate_limit(const AppState& app, const std::string& family, const HttpRequest& request, std::uint32_t limit);

}  // namespace vuo
