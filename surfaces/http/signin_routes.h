#pragma once
// Password sign-in and the return from single sign-on.
#include <string>
#include <string_view>

#include "surfaces/http/frame.h"
#include "surfaces/http/router.h"

namespace vuo {

Reply handle_login(const AppState& app, HttpRequest& request);         // POST /api/v1/auth/login
Reply handle_sso_callback(const AppState& app, HttpRequest& request);  // GET /sso/callback, 303

// The application/x-www-form-urlencoded byte serialiser: letters, digits and *-._ stay, a space is "+",
// every other byte is %XX in upper case.
std::string form_urlencode(std::string_view text);

// Where the browser goes after the sign-on command answered (the client reads the fragment).
std::string sso_location(const Result<Json>& finished);

}  // namespace vuo
