/*
 * Turns backend operations into HTTP requests under /api/v1, and the answers into JSON, text or an
 * Error. build_request makes the address and the headers, send_json adds a JSON body, and
 * send_request and send_for_text send the request and sort the failures by kind. download talks to
 * the transport itself, because its bytes go to a sink instead of into a string. The methods are
 * const and share just the base address and the optional token. remote_client is the checked way
 * to make a backend; the constructor takes its arguments as they are.
 */
#include "surfaces/backend/remote_backend.h"

#include "kernel/text.h"
#include "kernel/url.h"
#include "surfaces/backend/http_transport.h"
#include "kernel/validate/json_depth.h"

namespace vuo {
namespace {

const char* const hex = "0123456789ABCDEF";

// The two halves of the byte index the digit table: 0x2F ("/") gives 2 and 15, so "%2F". The
// parameter must be unsigned, since a negative char would index in front of the table.
void percent_byte(std::string& out, unsigned char c) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
}

// Unlike std::isalnum this does not depend on the locale, so a byte above 0x7F is never a letter
// and gets encoded.
bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One path segment: everything but the unreserved characters is encoded, "/" included.
std::string encode_segment(std::string_view text) {
    std::string out;
    // Works byte by byte, so a UTF-8 letter becomes several escapes: "é" gives "%C3%A9". An id
    // such as "a/b" becomes "a%2Fb" and stays one segment.
    for (unsigned char c : text) {
        if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else percent_byte(out, c);
    }
    return out;
}

// application/x-www-form-urlencoded: a space becomes "+".
std::string encode_form(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        // The unescaped set differs from encode_segment: "*" stays and "~" is encoded. A literal
        // "+" must become "%2B", or it would be read back as a space: "a b+c" gives "a+b%2Bc".
        if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else percent_byte(out, c);
    }
    return out;
}

std::string strip_final_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// A 3xx status that gets this far counts as an error, like 4xx and 5xx.
bool is_success(long status) { return status >= 200 && status <= 299; }

// Drops the details of the fault: the callers only ask whether the text could be read.
std::optional<Json> parse_json(const std::string& text) {
    JsonFault fault;
    return read_json_text(text, fault);
}

Error unreadable_answer() { return unavailable("the server gave an answer this program cannot read"); }

}  // namespace

RemoteBackend::RemoteBackend(std::string base, std::optional<std::string> token)
    : base_(std::move(base)), token_(std::move(token)) {}

// Parses, tests and trims as remote_client does, but looks at no token and does not say what was
// wrong.
std::optional<std::string> normalised_server_address(const std::string& address) {
    auto url = parse_url(address);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
    return strip_final_slashes(url_text(*url));
}

Result<std::shared_ptr<RemoteBackend>> remote_client(const std::string& address, std::optional<std::string> token) {
    auto url = parse_url(address);
    // The parser's message decides which error is shown: this exact wording marks a scheme problem
    // and falls through to the next test. If the wording changes in the parser, it must change
    // here too, or a wrong scheme gets the general message.
    if (!url && url.error().message != "must be an http or https address")
        return invalid("the server address is not valid; it should look like http://localhost:8787");
    if (!url || (url->scheme != "http" && url->scheme != "https"))
        return invalid("the server address must start with http:// or https://");
    // A line break in a header value would let the token's text write headers of its own.
    if (token) {
        // Read as unsigned, so that UTF-8 bytes from 0x80 up pass; as negative values they would
        // count as below 0x20.
        for (unsigned char c : *token)
            if (c < 0x20 || c == 0x7f) return invalid("the access token holds characters that cannot be sent");
    }
    return std::make_shared<RemoteBackend>(strip_final_slashes(url_text(*url)), std::move(token));
}

// Starts from a general message and replaces it with what the body offers, so a body that is not
// JSON, such as a proxy's HTML page, still gives a usable error.
Error read_server_error(long status, const std::string& body) {
    auto parsed = parse_json(body);
    Json b = parsed ? *parsed : Json();
    std::string message = "the server answered with status " + std::to_string(status);
    std::string code;
    if (b.is_object() && b.contains("error") && b["error"].is_object()) {
        const Json& e = b["error"];
        if (e.contains("message") && e["message"].is_string()) message = e["message"].get<std::string>();
        if (e.contains("code") && e["code"].is_string()) code = e["code"].get<std::string>();
    }
    struct Row {
        const char* code;
        long status;
        ErrorKind kind;
    };
    static const Row rows[] = {
        {"invalid", 400, ErrorKind::invalid},     {"unauthorized", 401, ErrorKind::unauthorized},
        {"quota", 402, ErrorKind::quota},         {"forbidden", 403, ErrorKind::forbidden},
        {"not_found", 404, ErrorKind::not_found}, {"conflict", 409, ErrorKind::conflict},
        {"unavailable", 503, ErrorKind::unavailable},
    };
    // Either the code or the status is enough, and the first matching row wins. A 404 without a
    // readable body gives not_found; code "quota" under status 429, which has no row, gives quota;
    // a bare 500 matches nothing and ends as internal.
    for (const auto& row : rows)
        if (code == row.code || status == row.status) return Error{row.kind, message};
    return Error{ErrorKind::internal, message};
}

std::string RemoteBackend::connection() const { return base_; }

Result<TransportRequest> RemoteBackend::build_request(const std::string& method, const std::vector<std::string>& segments,
                                                 const QueryPairs& query) const {
    auto url = parse_url(base_);
    if (!url) return invalid("the server address is not valid");
    std::string path = strip_final_slashes(url->path) + "/api/v1";
    for (const auto& s : segments) path += "/" + encode_segment(s);
    url->path = path;
    url->fragment.reset();
    url->query.reset();
    if (!query.empty()) {
        std::string q;
        for (const auto& [k, v] : query) {
            if (!q.empty()) q += '&';
            q += encode_form(k) + "=" + encode_form(v);
        }
        url->query = q;
    }
    TransportRequest request;
    request.method = method;
    request.url = url_text(*url);
    // This must stay the first header, because download replaces headers[0].
    request.headers.push_back("Accept: application/json");
    if (token_) request.headers.push_back("Authorization: Bearer " + *token_);
    return request;
}

Result<std::string> RemoteBackend::send_for_text(const TransportRequest& request) const {
    auto outcome = send_outbound(request);
    if (auto* failure = std::get_if<OutboundFailure>(&outcome)) {
        // Tested first, so that a local file that cannot be read is reported as invalid input and
        // not as trouble with the server.
        if (failure->source_failed) return invalid("could not read the file: " + failure->cause);
        if (failure->unreachable) return unavailable("cannot reach the Vuo Zurur server at " + base_ + ". Is it running?");
        return unavailable("the request to " + base_ + " failed: " + failure->cause);
    }
    auto& answer = std::get<OutboundAnswer>(outcome);
    if (!is_success(answer.status)) return read_server_error(answer.status, answer.body);
    // The answer lives in the local outcome, so its body can be moved out instead of copied.
    return std::move(answer.body);
}

Result<Json> RemoteBackend::send_request(const TransportRequest& request) const {
    auto body = send_for_text(request);
    if (!body) return body.error();
    auto value = parse_json(*body);
    // A success status is not enough: the operations that come through here, delete_ included,
    // need a JSON body in the answer.
    if (!value) return unreadable_answer();
    return std::move(*value);
}

Result<Json> RemoteBackend::send_json(const std::string& method, const std::vector<std::string>& segments,
                                      Json body) const {
    auto request = build_request(method, segments, {});
    if (!request) return request.error();
    request->headers.push_back("Content-Type: application/json");
    // With `replace`, a string that is not valid UTF-8 is sent with U+FFFD in place of the bad
    // bytes; the default handler would throw here.
    request->body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return send_request(*request);
}

// The same request as run("auth.whoami") with empty arguments.
Result<Json> RemoteBackend::whoami() const { return send_json("POST", {"commands", "auth.whoami"}, Json::object()); }

Result<Json> RemoteBackend::meta() const {
    auto request = build_request("GET", {"meta"}, {});
    if (!request) return request.error();
    return send_request(*request);
}

Result<Json> RemoteBackend::overview() const {
    auto request = build_request("GET", {"overview"}, {});
    if (!request) return request.error();
    return send_request(*request);
}

Result<std::string> RemoteBackend::catalog() const {
    auto request = build_request("GET", {"catalog"}, {});
    if (!request) return request.error();
    auto text = send_for_text(*request);
    // The catalog is plain text, so it gets a UTF-8 check where the others get a JSON parse. An
    // error from the sending passes through unchanged.
    if (text && !valid_utf8(*text)) return unreadable_answer();
    return text;
}

Result<Json> RemoteBackend::describe(const std::string& name) const {
    auto request = build_request("GET", {"describe", name}, {});
    if (!request) return request.error();
    return send_request(*request);
}

Result<Json> RemoteBackend::list(const std::string& resource, const Query& params) const {
    auto request = build_request("GET", {resource}, QueryPairs(params.begin(), params.end()));
    if (!request) return request.error();
    return send_request(*request);
}

Result<Json> RemoteBackend::get(const std::string& resource, const std::string& id) const {
    auto request = build_request("GET", {resource, id}, {});
    if (!request) return request.error();
    return send_request(*request);
}

Result<Json> RemoteBackend::create(const std::string& resource, Json body) const {
    return send_json("POST", {resource}, std::move(body));
}

Result<Json> RemoteBackend::update(const std::string& resource, const std::string& id, Json changes) const {
    return send_json("PATCH", {resource, id}, std::move(changes));
}

Result<Json> RemoteBackend::delete_(const std::string& resource, const std::string& id) const {
    auto request = build_request("DELETE", {resource, id}, {});
    if (!request) return request.error();
    return send_request(*request);
}

Result<Json> RemoteBackend::action(const std::string& resource, const std::string& id, const std::string& action,
                                   Json args) const {
    return send_json("POST", {resource, id, "actions", action}, std::move(args));
}

Result<Json> RemoteBackend::run(const std::string& command, Json args) const {
    return send_json("POST", {"commands", command}, std::move(args));
}

Result<Json> RemoteBackend::search(const std::string& text, std::size_t limit) const {
    auto request = build_request("GET", {"search"}, {{"q", text}, {"limit", std::to_string(limit)}});
    if (!request) return request.error();
    return send_request(*request);
}

Result<Json> RemoteBackend::upload(const std::string& name, const std::string& content_type,
                                   const std::optional<std::string>& folder, ByteSource reader) const {
    QueryPairs query{{"name", name}, {"mime", content_type}};
    if (folder) query.emplace_back("folder", *folder);
    auto request = build_request("PUT", {"files", "upload"}, query);
    if (!request) return request.error();
    // The request borrows the reader by address. That holds because the parameter lives until this
    // function returns and the sending is over by then.
    request->stream = &reader;
    return send_request(*request);
}

Result<Json> RemoteBackend::download(const std::string& id, const ByteSink& writer) const {
    // The document is fetched first because it is what the caller gets back. It also means that an
    // unknown id fails before anything is written to the sink.
    auto doc = get("files", id);
    if (!doc) return doc.error();
    auto request = build_request("GET", {"files", id, "download"}, {});
    if (!request) return request.error();
    // The answer is the file's own bytes, not JSON, so the header set by build_request is replaced
    // and not added to.
    request->headers[0] = "Accept: */*";
    request->sink = &writer;
    auto outcome = send_outbound(*request);
    if (auto* failure = std::get_if<OutboundFailure>(&outcome)) {
        // Comes before the unreachable test: once the server has answered, or the sink has failed,
        // the sink may already hold part of the file.
        if (failure->sink_failed || failure->answered)
            return unavailable("the download was interrupted: " + failure->cause);
        if (failure->unreachable) return unavailable("cannot reach the Vuo Zurur server at " + base_ + ". Is it running?");
        return unavailable("the request to " + base_ + " failed: " + failure->cause);
    }
    auto& answer = std::get<OutboundAnswer>(outcome);
    if (!is_success(answer.status)) return read_server_error(answer.status, answer.body);
    return doc;
}

Result<Json> login_request(const std::string& address, const std::string& email, const std::string& password,
                           const std::optional<std::string>& otp) {
    auto backend = remote_client(address, std::nullopt);
    if (!backend) return backend.error();
    Json body = {{"email", email}, {"password", password}};
    // Without a code the member is left out altogether, not sent as null.
    if (otp) body["otp"] = *otp;
    return (*backend)->send_json("POST", {"auth", "login"}, std::move(body));
}

}  // namespace vuo
