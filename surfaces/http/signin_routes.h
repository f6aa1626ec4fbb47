#pragma once
// Password sign-in and the return from single sign-on.
#include <string>
#include <string_view>

#include "kernel/url.h"
#include "surfaces/http/frame.h"
#include "surfaces/http/router.h"

namespace vuo {

Reply handle_login(const AppState& app, HttpRequest& request);         // POST /api/v1/auth/login
Reply handle_sso_callback(const AppState& app, HttpRequest& request);  // GET /sso/callback, 303

// Where the browser goes after the sign-on command answered (the client reads the fragment): signed in,
// on to the second step, or back to the sign-in page with the refusal.
std::string sso_location(const Result<Json>& finished);

// "access.sso_start" through the command route: its binding goes into the browser's sign-in cookie
// (path /sso/callback, 600 s, HttpOnly, SameSite=Lax, Secure under an https public address), not the body.
BlockingWork sso_start_work(const AppState& app, std::optional<std::string> token, Json args);

// The value of one cookie of a Cookie header, none when it is not there.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

}  // namespace vuo
