/*
 * Starts an HTTP server inside the test process and supplies the helpers its tests share.
 * start_test_server builds a kit, runs the server over the kit's engine on a port the system
 * picks, and returns both in one object. The other functions build routes, sign in over HTTP and
 * read error answers or thread names.
 */
#include "tests/surfaces/http/server_fixture.h"

#include <fstream>
#include <sstream>

#include "kernel/json.h"

namespace vuo::testing {

HttpServerOptions quick_options() {
    HttpServerOptions o;
    o.keep_alive = 300ms;
    o.stop_deadline = 1500ms;
    o.head_timeout = 2s;
    o.idle_timeout = 2s;
    o.progress_timeout = 3s;
    o.linger = 500ms;
    o.io_threads = 2;
    return o;
}

std::unique_ptr<TestServer> start_test_server(HttpServerOptions options, const RegisterFn& extra) {
    auto s = std::make_unique<TestServer>();
    s->kit = start_test_kit(extra);
    auto h = start_http_thread(s->kit.engine, "127.0.0.1:0", std::move(options));
    if (!h) {
        // Aborts instead of returning null, so callers use the result unchecked.
        std::fprintf(stderr, "test server did not start: %s\n", h.error().message.c_str());
        std::abort();
    }
    s->handle = std::make_unique<HttpServerHandle>(std::move(*h));
    s->port = s->handle->port();
    return s;
}

Route test_route(std::string methods_csv, std::string pattern, Handler handler, std::optional<std::uint64_t> limit) {
    Route r;
    std::stringstream in(methods_csv);
    std::string m;
    bool body = false;
    // Names are taken as written, without trimming: "GET,POST" gives two methods, and the one POST
    // is enough to buffer the body for the whole route.
    while (std::getline(in, m, ',')) {
        r.methods.push_back(m);
        if (m == "POST" || m == "PUT" || m == "PATCH") body = true;
    }
    r.pattern = std::move(pattern);
    r.body = body ? BodyMode::buffered : BodyMode::ignored;
    r.body_limit = limit;
    r.handler = std::move(handler);
    return r;
}

std::string message_of(const HttpResult& r) {
    auto j = Json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("error")) return "<no error body: " + r.body + ">";
    return j["error"].value("message", "");
}

std::string sign_in(std::uint16_t port, const std::string& email, const std::string& password) {
    Json body = {{"email", email}, {"password", password}};
    auto r = http_call(port, HttpCall{"POST", "/api/v1/auth/login", {}, body.dump()});
    auto j = Json::parse(r.body, nullptr, false);
    // Status is tested first, so an error answer gives "" whatever its body holds.
    if (r.status != 200 || j.is_discarded() || !j.contains("token")) return "";
    return j["token"];
}

std::uint16_t free_port() {
    // Starts a server on port 0 to learn a free number; another process could take it before the
    // caller binds.
    auto kit = start_test_kit();
    auto h = start_http_thread(kit.engine, "127.0.0.1:0");
    return h ? h->port() : 0;  // the handle stops and releases the port here
}

std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.push_back(name);
    }
    return out;
}

}  // namespace vuo::testing
