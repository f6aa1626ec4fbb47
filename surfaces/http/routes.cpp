#include "surfaces/http/routes.h"

#include "surfaces/http/frame.h"
#include "surfaces/web/web_serving.h"

namespace vuo {

Reply healthz(const AppState&, HttpRequest&) {
    return json_answer(200, Json{{"ok", true}, {"version", "0.2.0"}});
}

std::vector<Route> server_routes(const std::vector<Route>& extra) {
    std::vector<Route> table;
    table.push_back(Route{{"GET"}, "/healthz", BodyMode::ignored, kRouterBodyLimit, healthz});
    for (const auto& r : extra) table.push_back(r);
    return table;
}

static Reply serve_web(const AppState& app, HttpRequest& request) {
    WebSource source = web_source(app.env, app.engine->config.data);
    if (!source.folder) return serve_web_file(request, source);
    // Folder mode reads the disk, which is pool work.
    return BlockingWork([request, source]() -> Outcome { return serve_web_file(request, source); });
}

Route web_fallback_route() { return Route{{}, "", BodyMode::ignored, kRouterBodyLimit, serve_web}; }

}  // namespace vuo
