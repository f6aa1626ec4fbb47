#pragma once
// The route table: methods, path pattern, body handling and handler of every route, and how a path finds one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/actor.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "surfaces/http/message.h"

namespace vuo {

struct AppState;

// The answer is an open event stream for this actor (the server subscribes when it starts sending).
struct EventStreamStart {
    Actor actor;
    std::string prefix;
};

// The answer is the bytes of a stored file, streamed with ranges.
struct FileAnswer {
    std::filesystem::path path;
    std::string name;
    std::string content_type;
};

class UploadChannel;
// The answer comes from a writer on the pool that takes the request body as it arrives, chunk by chunk.
struct UploadStart {
    std::function<Result<Json>(UploadChannel&)> write;
    unsigned success_status = 201;
};

using Outcome = std::variant<HttpResponse, EventStreamStart, FileAnswer, UploadStart>;
// Engine work: runs on the blocking pool, never on a network thread.
using BlockingWork = std::function<Outcome()>;

// What a handler decides on the network thread: an answer now, or work for the pool.
struct Reply {
    std::variant<Outcome, BlockingWork> next;
    Reply(HttpResponse r) : next(Outcome(std::move(r))) {}
    Reply(EventStreamStart s) : next(Outcome(std::move(s))) {}
    Reply(FileAnswer f) : next(Outcome(std::move(f))) {}
    Reply(UploadStart u) : next(Outcome(std::move(u))) {}
    Reply(BlockingWork w) : next(std::move(w)) {}
};

// Runs on a network thread: it may count a rate limit or parse a body, but it never blocks.
using Handler = std::function<Reply(const AppState& app, HttpRequest& request)>;

enum class BodyMode : std::uint8_t {
    ignored,   // the handler never reads the body
    buffered,  // the whole body is read within the route's limit before the handler runs
    streamed,  // the handler's UploadStart takes the body as it arrives; a declared length over the limit is
               // refused before the handler runs. The handler decides who may send the body before any of it is read.
};

inline constexpr std::uint64_t kRouterBodyLimit = 4u << 20;

struct Route {
    std::vector<std::string> methods;  // GET routes also answer HEAD
    std::string pattern;               // "/api/v1/{resource}"; "{n:u32}" takes an unsigned 32-bit number
    BodyMode body = BodyMode::ignored;
    std::optional<std::uint64_t> body_limit = kRouterBodyLimit;  // none: no limit
    Handler handler;
};

struct RouteMatch {
    enum class Kind { route, wrong_method, fallback, bad_path } kind = Kind::fallback;
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    std::string allow;    // wrong_method: the pattern's methods
    std::string problem;  // bad_path: the text after "Invalid URL: "
};

class Router {
public:
    explicit Router(std::vector<Route> routes);
    RouteMatch match(std::string_view method, std::string_view path) const;
    const std::vector<Route>& routes() const { return routes_; }

private:
    struct Segment {
        std::string text;  // fixed text, or the parameter's name
        bool param = false;
        bool u32 = false;
    };
    std::vector<Route> routes_;
    std::vector<std::vector<Segment>> patterns_;
};

// The methods of a pattern as an Allow header: GET, HEAD, POST, PUT, PATCH, DELETE order, ", " between.
std::string allow_header(const std::vector<std::string>& methods);

// %XX becomes its byte; anything else, "+" and malformed escapes included, stays as it is.
std::string percent_decode(std::string_view text);

using QueryMap = std::map<std::string, std::string>;
// Form decoding ("+" is a space); a repeated key keeps its last value. Invalid: the router's refusal text.
Result<QueryMap> decode_query(std::string_view query);

}  // namespace vuo
