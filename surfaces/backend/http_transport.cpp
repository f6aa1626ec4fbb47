/*
 * Runs one HTTP exchange on libcurl's easy interface and turns its outcome into an answer or a
 * failure. send_outbound sets up a handle, takes the request body from the stream, else from the
 * string, else sends none, and blocks in curl_easy_perform, which calls on_read for bytes to send
 * and on_body for bytes received. The callbacks can only return a count to libcurl, so they leave
 * the text of an error in the Exchange, where send_outbound finds it after the transfer. An HTTP
 * error status such as 404 still comes back as an answer.
 */
#include "surfaces/backend/http_transport.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace vuo {
namespace {

constexpr const char* user_agent = "vuo-space-client/0.2.0";
// Bodies of refused downloads are only read for their error message.
constexpr std::size_t error_body_limit = 1 << 20;

// State of one transfer, kept on send_outbound's stack and reached by the callbacks through their
// user pointer. The request is borrowed and must outlive the call.
struct Exchange {
    CURL* curl = nullptr;
    const TransportRequest* request = nullptr;
    OutboundAnswer answer;
    std::optional<std::string> source_error;
    std::optional<std::string> sink_error;
};

// The status decides where a piece goes: with a sink, only a 2xx body reaches it and other bodies
// are collected; without a sink, every body is collected.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    if (ex->request->sink && status >= 200 && status <= 299) {
        auto r = (*ex->request->sink)(std::string_view(data, n));
        if (!r) {
            ex->sink_error = r.error().message;
            return 0;
        }
        return n;
    }
    // Reports the piece as taken although it is dropped, so the transfer goes on and the caller
    // still gets the status. With 1,040,000 bytes held, a piece of 16,384 would pass 1,048,576 and
    // is left out whole.
    if (ex->request->sink && ex->answer.body.size() + n > error_body_limit) return n;
    ex->answer.body.append(data, n);
    return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    auto r = (*ex->request->stream)(buffer, size * count);
    if (!r) {
        ex->source_error = r.error().message;
        return CURL_READFUNC_ABORT;
    }
    // Zero means the end of the body to libcurl as well as to a ByteSource, so the count passes
    // through unchanged.
    return *r;
}

void global_init() {
    static std::once_flag once;
    // Threads that make their first exchange together wait here until the one initialisation is
    // done.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::variant<OutboundAnswer, OutboundFailure> send_outbound(const TransportRequest& request) {
    global_init();
    // One handle per exchange: the backend is shared between threads.
    CURL* curl = curl_easy_init();
    if (!curl) return OutboundFailure{false, false, false, false, "the HTTP client could not be started"};
    Exchange ex;
    ex.curl = curl;
    ex.request = &request;
    char errors[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // A slow answer is fine as long as something keeps moving: a wait of 900 s is the limit, not the total.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 900L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // The environment's proxy settings would send the token through a third party.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    // No waiting for "100 Continue" before a body.
    headers = curl_slist_append(headers, "Expect:");

    if (request.stream) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
        // CURLOPT_UPLOAD implies PUT, so another method has to be named.
        if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
        // libcurl keeps this pointer without copying the bytes, so the request body must stay
        // unchanged until the transfer ends. The explicit size below lets the body contain zero
        // bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle refers to this list without copying it, so it can be freed only after the
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (code == CURLE_OK) {
        ex.answer.status = status;
        return std::move(ex.answer);
    }
    OutboundFailure failure;
    // The status stays 0 when no response line arrived.
    failure.answered = status > 0;
    // Callback errors are looked at before the libcurl code, which would only say that the
    // transfer was aborted or a write failed.
    if (ex.source_error) {
        failure.source_failed = true;
        failure.cause = *ex.source_error;
        return failure;
    }
    if (ex.sink_error) {
        failure.sink_failed = true;
        failure.cause = *ex.sink_error;
        return failure;
    }
    // Can be true together with answered: a body that stalls for 900 seconds after a 200 status
    // line ends as a time-out.
    failure.unreachable = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                          code == CURLE_OPERATION_TIMEDOUT;
    failure.cause = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(code));
    return failure;
}

}  // namespace vuo
