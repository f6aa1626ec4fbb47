/*
 * Builds the rows that HttpServer hands to its Router, and the separate route it keeps for paths
 * that fit no pattern. Each row joins methods and a pattern to a body mode, a size limit and a
 * handler. The handler returns a Reply, which is either a finished answer or work for the blocking
 * pool. Apart from the health answer and the web pages, the handlers come from the included route
 * headers.
 */
#include "surfaces/http/routes.h"

#include "kernel/registry/catalog.h"
#include "surfaces/http/catalog_routes.h"
#include "surfaces/http/document_routes.h"
#include "surfaces/http/file_routes.h"
#include "surfaces/http/frame.h"
#include "surfaces/http/signin_routes.h"
#include "surfaces/http/stream_routes.h"
#include "surfaces/web/web_serving.h"

namespace vuo {

// Reads neither the engine nor the request, so it answers directly on the network thread.
Reply healthz(const AppState&, HttpRequest&) {
    return json_answer(200, Json{{"ok", true}, {"version", kAppVersion}});
}

std::vector<Route> server_routes(const std::vector<Route>& extra) {
    constexpr auto none = BodyMode::ignored;
    constexpr auto whole = BodyMode::buffered;
    constexpr auto limit = kRouterBodyLimit;
    // Fixed and parameter patterns overlap: "/api/v1/meta" also fits "/api/v1/{resource}". Keep
    // that in mind when adding a row.
    std::vector<Route> table = {
        {{"GET"}, "/healthz", none, limit, healthz},
        {{"POST"}, "/api/v1/auth/login", whole, limit, handle_login},
        {{"GET"}, "/api/v1/meta", none, limit, handle_meta},
        {{"GET"}, "/api/v1/overview", none, limit, handle_overview},
        {{"GET"}, "/api/v1/catalog", none, limit, handle_catalog},
        {{"GET"}, "/api/v1/describe/{name}", none, limit, handle_describe},
        {{"GET"}, "/api/v1/search", none, limit, handle_search},
        {{"POST"}, "/api/v1/commands/{name}", whole, limit, handle_command},
        {{"POST"}, "/api/v1/stream-ticket", none, limit, handle_stream_ticket},
        {{"GET"}, "/api/v1/stream", none, limit, handle_event_stream},
        {{"PUT"}, "/api/v1/files/upload", BodyMode::streamed, std::nullopt, handle_file_upload},
        {{"GET"}, "/api/v1/files/{id}/download", none, limit, handle_file_download},
        {{"POST"}, "/api/v1/uploads", whole, limit, handle_begin_upload},
        {{"PUT"}, "/api/v1/uploads/{id}/parts/{number:u32}", BodyMode::streamed, kUploadPartBodyLimit, handle_upload_part},
        {{"POST"}, "/api/v1/uploads/{id}/complete", none, limit, handle_complete_upload},
        {{"DELETE"}, "/api/v1/uploads/{id}", none, limit, handle_abort_upload},
        {{"GET"}, "/dl/{token}", none, limit, handle_download_link},
        {{"GET"}, "/sso/callback", none, limit, handle_sso_callback},
        {{"GET", "POST"}, "/api/v1/{resource}", whole, limit,
         [](const AppState& app, HttpRequest& r) { return r.method == "POST" ? handle_create(app, r) : handle_list(app, r); }},
        {{"GET", "PATCH", "DELETE"}, "/api/v1/{resource}/{id}", whole, limit,
         [](const AppState& app, HttpRequest& r) {
             if (r.method == "PATCH") return handle_update(app, r);
             if (r.method == "DELETE") return handle_delete(app, r);
             // GET ends here, and so does HEAD, which GET routes also answer.
             return handle_get(app, r);
         }},
        {{"POST"}, "/api/v1/{resource}/{id}/actions/{action}", whole, limit, handle_action},
    };
    // Copies, so the caller's list stays untouched.
    for (const auto& r : extra) table.push_back(r);
    return table;
}

// With no folder the answer is made at once on the network thread. Otherwise the work captures
// copies of the request and the source, because it runs after this function has returned.
static Reply serve_web(const AppState& app, HttpRequest& request) {
    WebSource source = web_source(app.env, app.engine->config.data);
    if (!source.folder) return serve_web_file(request, source);
    // Folder mode reads the disk, which is pool work.
    return BlockingWork([request, source]() -> Outcome { return serve_web_file(request, source); });
}

// Methods and pattern stay empty because this route is never matched through the table.
Route web_fallback_route() { return Route{{}, "", BodyMode::ignored, kRouterBodyLimit, serve_web}; }

}  // namespace vuo
