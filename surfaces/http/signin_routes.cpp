/*
 * Runs the sign-in commands for HTTP and turns their results into JSON, redirects and cookies.
 * Single sign-on has two halves joined by one cookie: sso_start_work moves the command's binding
 * out of the answer into the cookie, and handle_sso_callback reads it back and passes it with code
 * and state to "access.sso_finish". The outcome leaves as a redirect built by sso_location, and
 * the cookie is cleared with it. The deferred work owns copies of its arguments, because it may
 * run after the handler has returned.
 */
#include "surfaces/http/signin_routes.h"

#include "kernel/ops/ops.h"
#include "kernel/registry/commands.h"
#include "kernel/text.h"

namespace vuo {

Reply handle_login(const AppState& app, HttpRequest& request) {
    // Counted before the body is looked at, so refused and malformed attempts use up the budget too.
    if (!within_rate_limit(app, "login", request, kLoginLimit)) return rate_limited_response();
    auto body = read_request_json(request.body);
    if (!body) return error_response(body.error());
    return engine_work(app, bearer_token(request), [args = std::move(*body)](const Context& ctx) -> Result<Json> {
        return execute_command(ctx, "auth.login", args);
    });
}

// A missing member, a non-string value and an answer that is not an object all read as "", so
// callers need no type checks of their own.
static std::string text_member(const Json& answer, const char* name) {
    if (!answer.is_object()) return "";
    auto it = answer.find(name);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string sso_location(const Result<Json>& finished) {
    if (!finished) return "/#/signin?error=" + form_urlencode(finished.error().message);
    std::string redirect = "&redirect=" + form_urlencode(text_member(*finished, "redirect"));
    // Presence alone picks this branch: a null second_step still leads to the second step, with an
    // empty value. Without the member, a token "abc" and no redirect give
    // "/#/sso?token=abc&redirect=".
    if (finished->is_object() && finished->contains("second_step"))
        return "/#/sso?step=" + form_urlencode(text_member(*finished, "second_step")) + redirect;
    return "/#/sso?token=" + form_urlencode(text_member(*finished, "token")) + redirect;
}

static constexpr const char* kSsoCookie = "vuo_sso";

static std::string sso_cookie(const Engine& engine, const std::string& value, int max_age) {
    // Setting and clearing both go through here because a browser replaces a cookie only when name
    // and path match. A max_age of 0 makes it drop the cookie.
    std::string cookie = std::string(kSsoCookie) + "=" + value + "; Path=/sso/callback; Max-Age=" +
                         std::to_string(max_age) + "; HttpOnly; SameSite=Lax";
    // The search from position 0 is a prefix test. Under a plain http address the attribute stays
    // off, since browsers generally refuse Secure cookies there.
    if (ascii_lower(engine.config.public_url).rfind("https:", 0) == 0) cookie += "; Secure";
    return cookie;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto end = header.find(';');
        std::string_view pair = trim_white(header.substr(0, end));
        // Splitting at the first "=" keeps later ones in the value: "a=1; vuo_sso=x=y" gives "x=y"
        // for vuo_sso. The first match wins.
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && trim_white(pair.substr(0, eq)) == name)
            return std::string(trim_white(pair.substr(eq + 1)));
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return std::nullopt;
}

BlockingWork sso_start_work(const AppState& app, std::optional<std::string> token, Json args) {
    return [engine = app.engine, token = std::move(token), args = std::move(args)]() -> Outcome {
        auto actor = request_actor(*engine, token);
        if (!actor) return error_response(actor.error());
        auto started = ops_run(Context{std::move(*actor), engine}, "access.sso_start", args);
        if (!started) return error_response(started.error());
        Json answer = std::move(*started);
        std::string binding = text_member(answer, "binding");
        if (answer.is_object()) answer.erase("binding");
        HttpResponse r = json_answer(200, answer);
        // 600 is the cookie's lifetime in seconds; an answer without a binding sets no cookie.
        if (!binding.empty()) r.headers.emplace_back("set-cookie", sso_cookie(*engine, binding, 600));
        return r;
    };
}

Reply handle_sso_callback(const AppState& app, HttpRequest& request) {
    auto query = decode_query(request.query);
    if (!query) return error_response(query.error());
    if (!within_rate_limit(app, "anonymous", request, kAnonymousLimit)) return rate_limited_response();
    Json args = Json::object();
    for (const char* key : {"code", "state"}) {
        auto it = query->find(key);
        // An absent parameter is passed as null, which the command can tell from an empty one.
        args[key] = it == query->end() ? Json(nullptr) : Json(it->second);
    }
    // Only the browser that started the sign-in holds its cookie.
    auto cookies = request.header("cookie");
    auto binding = cookies ? cookie_value(*cookies, kSsoCookie) : std::nullopt;
    args["binding"] = binding ? Json(*binding) : Json(nullptr);
    return BlockingWork([engine = app.engine, args = std::move(args)]() -> Outcome {
        // Even a failure that escapes the command sends the browser back to the sign-in page.
        Result<Json> finished = Error{};
        try {
            finished = execute_command(Context{anonymous_actor(), engine}, "access.sso_finish", args);
        } catch (...) {
            finished = internal_error("a request handler stopped unexpectedly");
        }
        HttpResponse r;
        // 303 makes the browser fetch the new location with GET.
        r.status = 303;
        r.headers.emplace_back("location", sso_location(finished));
        // Cleared after a failure as well as a success, so a further attempt needs a fresh start.
        r.headers.emplace_back("set-cookie", sso_cookie(*engine, "", 0));
        return r;
    });
}

}  // namespace vuo
