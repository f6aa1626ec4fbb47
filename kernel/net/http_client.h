#pragma once
// The one way out of the process over HTTP: a caller's time-out, no redirects, no proxy, certificates
// checked, the user agent "vuo-zuzor/0.2.0", and answers read with a byte limit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/net/outside_url.h"
#include "kernel/url.h"

namespace vuo {

inline constexpr std::uint64_t kJsonBodyLimit = 16ull << 20;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A request names a parsed address, never text, so what is sent is what was read.
struct OutboundRequest {
    std::string method = "GET";
    Url url;
    HttpHeaders headers;
    std::string body;
    // At most this many body bytes and one more are kept; the transfer stops there. Set it to at least
    // the limit the answer will be read with.
    std::uint64_t body_limit = kJsonBodyLimit;
    // When set, the body goes here piece by piece instead of being kept; answering false stops the transfer.
    std::function<bool(std::string_view)> on_body;
    // Called once with the final answer's status and headers before its first body byte; answering false
    // ends the transfer there, which is not a failure (the answer comes back with body_cut set).
    std::function<bool(long status, const HttpHeaders& headers)> on_head;
    // When above 0 the whole transfer has no time limit: connecting is bounded by the client's time-out and
    // the transfer ends after this many seconds without a byte. For bodies too large to time as a whole.
    std::uint64_t stall_seconds = 0;
    // When above 0 (and no stall time is set), this request ends after this many milliseconds if that comes
    // before the client's own time-out: a caller with a budget of its own gives each request only what is left.
    std::uint64_t time_limit_ms = 0;
};

struct OutboundResponse {
    long status = 0;
    HttpHeaders headers;  // of the final answer, names as sent
    std::string body;
    bool body_cut = false;  // the transfer stopped early: the body limit was passed or on_body said stop

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// A blocking client. One that came from http_client_for_url sends only to the checked scheme, host and port.
// Open connections outlive the client: the next request to the same scheme, host and port (and, for a checked
// client, the same checked address) may reuse one instead of connecting again.
class HttpClient {
public:
    HttpClient(std::uint64_t timeout_seconds, std::optional<CheckedUrl> pinned);
    HttpClient(HttpClient&& other) noexcept;
    HttpClient& operator=(HttpClient&& other) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    // An answer of any status (a redirect included) is a response; failing to get one (no connection, a
    // time-out, a TLS failure) is unavailable. A pinned client refuses another scheme, host or port with
    // forbidden "the request goes to another address than the one that was checked", sending nothing.
    Result<OutboundResponse> send(const OutboundRequest& request);

    const std::optional<CheckedUrl>& pinned() const { return pinned_; }
    bool ready() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
    std::uint64_t timeout_seconds_ = 0;
    std::optional<CheckedUrl> pinned_;
};

// For addresses only administrators configure.
Result<HttpClient> http_client(std::uint64_t timeout_seconds);
// check_outside_url, then a client pinned to the first checked address.
Result<std::pair<HttpClient, CheckedUrl>> http_client_for_url(std::string_view address, std::uint64_t timeout_seconds);

// The Content-Length header's value when it is at most 19 decimal digits, blanks around them aside; nothing
// when the header is missing or reads otherwise.
std::optional<std::uint64_t> announced_length(const HttpHeaders& headers);

// Redirects are never followed, since the next address has not been checked: for a redirect status
// (301, 302, 303, 307, 308) the message that asks for the final address; none for any other status.
std::optional<std::string> redirect_refusal(long status);

// The body when the transfer finished and holds at most `limit` bytes; nothing otherwise.
std::optional<std::string> read_body_limited(OutboundResponse&& response, std::uint64_t limit);
// read_body_limited with 16 MiB, parsed as JSON; nothing when that fails.
std::optional<Json> read_json_body(OutboundResponse&& response);

}  // namespace vuo
