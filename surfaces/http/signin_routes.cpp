#include "surfaces/http/signin_routes.h"

#include "kernel/registry/commands.h"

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

std::string form_urlencode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

static std::string text_member(const Json& answer, const char* name) {
    if (!answer.is_object()) return "";
    auto it = answer.find(name);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string sso_location(const Result<Json>& finished) {
    if (!finished) return "/#/signin?error=" + form_urlencode(finished.error().message);
    return "/#/sso?token=" + form_urlencode(text_member(*finished, "token")) +
           "&redirect=" + form_urlencode(text_member(*finished, "redirect"));
}

Reply handle_sso_callback(const AppState& app, HttpRequest& request) {
    auto query = decode_query(request.query);
    if (!query) return query_refusal(query.error());
    if (!within_rate_limit(app, "anonymous", request, kAnonymousLimit)) return rate_limited_response();
    Json args = Json::object();
    for (const char* key : {"code", "state"}) {
        auto it = query->find(key);
        args[key] = it == query->end() ? Json(nullptr) : Json(it->second);
    }
    return BlockingWork([engine = app.engine, args = std::move(args)]() -> Outcome {
        // Even a failure that escapes the command sends the browser back to the sign-in page.
        Result<Json> finished = Error{};
        try {
            finished = execute_command(Context{anonymous_actor(), engine}, "access.sso_finish", args);
        } catch (...) {
            finished = internal_error("a request handler stopped unexpectedly");
        }
        HttpResponse r;
        r.status = 303;
        r.headers.emplace_back("location", sso_location(finished));
        return r;
    });
}

}  // namespace vuo
