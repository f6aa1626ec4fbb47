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

namespace vuo {

struct AppState {
    EngineHandle engine;
    std::shared_ptr<RateLimitTable> rate_limits;
    EnvLookup env;  // where VUO_WEB_DIR is looked up, at every request
};

// {"error": {"code", "message"}} for the error's kind.
Json error_body(const Error& error);
HttpResponse error_response(const Error& error);
// 429 with code "rate_limited"; no Retry-After.
HttpResponse rate_limited_response();

// Compact JSON with the given status. Text that is not UTF-8 cannot be written and becomes an internal error.
HttpResponse json_answer(unsigned status, const Json& value);

// The token of an "Authorization: Bearer <token>" header, trimmed; none for anything else.
std::optional<std::string> bearer_token(const HttpRequest& request);

// An empty or blank body is {}; anything else must be one JSON value.
Result<Json> read_request_json(std::string_view body);

// The actor of a request without a bearer token: no name, patterns, user, organisation or token; clearance 0.
Actor anonymous_actor();

}  // namespace vuo
