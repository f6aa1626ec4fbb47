#pragma once
// The route table of the API and the fallback that serves the web application.
#include <vector>

#include "surfaces/http/router.h"

namespace vuo {

// GET /healthz: no token, no rate limit, no database.
Reply healthz(const AppState& app, HttpRequest& request);

// The table rows in order, then `extra` (the tile route, tests).
std::vector<Route> server_routes(const std::vector<Route>& extra);

// Every request that matches no pattern, whatever its method.
Route web_fallback_route();

}  // namespace vuo
