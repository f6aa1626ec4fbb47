/*
 * Sends one HTTP request at a time over libcurl and hands back the answer, reusing open
 * connections between calls. HttpClient::send first compares the address with the pinned one and
 * with libcurl's own reading of it, then takes a handle from the process-wide pool and sets its
 * options anew. While curl_easy_perform blocks, on_header, on_data and on_progress work on a
 * Transfer on send's stack and can stop it early. On leaving send, the handle is reset and
 * returned to the pool. The functions at the end build clients and read answers within a limit.
 */
#include "kernel/net/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "kernel/net/curl_url.h"
#include "kernel/text.h"
#include "kernel/validate/json_depth.h"

namespace vuo {

namespace {

constexpr const char* kUserAgent = "vuo-zuzor/0.2.0";
constexpr const char* kOtherAddress = "the request goes to another address than the one that was checked";

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An address without a port and one that spells out the default compare equal and share a pool
// key: https with no port gives 443, as does https with 443 written out.
std::uint16_t effective_port(const Url& url) {
    if (url.port) return *url.port;
    return url.scheme == "https" ? 443 : 80;
}

// What the three callbacks share during one send. libcurl gets its address as the user pointer, so
// it must stay in place until curl_easy_perform returns, and the request must live as long.
struct Transfer {
    const OutboundRequest* request;
    OutboundResponse response;
    long status = 0;  // of the answer whose headers are arriving
    // Keeps on_head to one call: trailers after a chunked body also come through on_header.
    bool head_told = false;
    // The silence watch of stall_seconds: bytes seen so far and when they last grew.
    curl_off_t seen = -1;
    // `seen` starts at -1, so the first progress call counts as growth even at 0 bytes and starts
    // the clock afresh.
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    bool stalled = false;
};

// libcurl's own low-speed check averages over several seconds, so a pause right after a burst goes unseen
// for a while; this ends the transfer once no byte came for stall_seconds.
int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (down_now + up_now != t->seen) {
        t->seen = down_now + up_now;
        t->last_byte = now;
        return 0;
    }
    // With stall_seconds 30 and the last growth at second 100, a call at 129 goes on and one at
    // 130 ends the transfer. libcurl then reports an aborted callback, not a time-out, so
    // `stalled` tells send which message to give.
    if (now - t->last_byte >= std::chrono::seconds(t->request->stall_seconds)) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

long status_of_line(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    long status = 0;
    for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
    return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response.headers.clear();  // a new answer (after 100 Continue): only the final one's headers count
        t->status = status_of_line(line);
        return size * count;
    }
    if (line == "\r\n" || line == "\n") {
        // The end of one answer's headers; an interim 1xx answer is followed by another.
        if (t->status >= 200 && !t->head_told && t->request->on_head) {
            t->head_told = true;
            // The headers are complete and no body byte has come yet. A refusal returns 0, which
            // libcurl turns into a write error; body_cut lets send tell this stop from a real
            // failure.
            if (!t->request->on_head(t->status, t->response.headers)) {
                t->response.body_cut = true;
                return 0;
            }
        }
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->request->on_body) {
        if (t->request->on_body(std::string_view(data, n))) return n;
        t->response.body_cut = true;
        return 0;
    }
    // One byte beyond the limit is kept, so a body of exactly the limit finishes uncut and a
    // longer one is noticed. With a limit of 10 and 8 bytes held, room is 3: a piece of 2 gives 10
    // and goes on, while a piece of 3 or more fills the body to 11 and stops.
    std::uint64_t keep = t->request->body_limit + 1;
    std::uint64_t room = keep - t->response.body.size();
    if (n < room) {
        t->response.body.append(data, n);
        return n;
    }
    t->response.body.append(data, static_cast<std::size_t>(room));
    t->response.body_cut = true;
    return 0;
}

// libcurl must read the text we send as the same scheme, host and port we checked.
bool curl_reads_the_same(const std::string& text, const Url& url) {
    CurlUrl cu;
    if (!cu.u || curl_url_set(cu.u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    auto scheme = cu.part(CURLUPART_SCHEME);
    auto host = cu.part(CURLUPART_HOST);
    // CURLU_DEFAULT_PORT makes libcurl name the scheme's port when the text has none; without the
    // flag such an address would be refused for lack of a port part.
    auto port = cu.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // Only libcurl's side is lowered, so the parsed Url must already hold its scheme and host in
    // lower case.
    return scheme && host && port && ascii_lower(*scheme) == url.scheme && ascii_lower(*host) == url.host &&
           *port == std::to_string(effective_port(url));
}

// Idle handles kept with their open connections, so the next request to the same place skips the connect.
// A handle serves one key for its whole life: the scheme, host and port, and for a checked address the
// address it was checked against. A checked request so only ever meets connections made to the very address
// its own check passed, and every new connect still goes through that address; an unchecked request never
// meets a checked one's handle or the other way round.
class HandlePool {
public:
    // Removes the handle it returns, so no two transfers use one handle at once, which libcurl
    // does not allow. Null means none is idle for the key.
    CURL* take(const std::string& key) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->first != key) continue;
            CURL* handle = it->second;
            idle_.erase(it);
            return handle;
        }
        return nullptr;
    }
    void give(std::string key, CURL* handle) {
        CURL* evicted = nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (idle_.size() >= kMostIdle) {
                evicted = idle_.front().second;
                idle_.pop_front();
            }
            idle_.emplace_back(std::move(key), handle);
        }
        // Outside the lock, since cleanup closes connections and would hold up other threads'
        // requests.
        if (evicted) curl_easy_cleanup(evicted);
    }

private:
    static constexpr std::size_t kMostIdle = 16;
    std::mutex mutex_;
    std::deque<std::pair<std::string, CURL*>> idle_;
};

// Never destroyed: a transfer may still return its handle while the process ends.
HandlePool& handle_pool() {
    static HandlePool* pool = new HandlePool();
    return *pool;
}

// Owns a libcurl list. libcurl keeps only the pointer, so an SList given to a handle must outlive
// curl_easy_perform.
struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

std::optional<std::string> OutboundResponse::header(std::string_view name) const {
    std::string wanted = ascii_lower(name);
    for (const auto& [n, v] : headers)
        if (ascii_lower(n) == wanted) return v;
    return std::nullopt;
}

std::optional<std::uint64_t> announced_length(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (ascii_lower(name) != "content-length") continue;
        std::string_view t = trim_white(value);
        // 19 digits reach at most 9999999999999999999, below the 64-bit maximum of
        // 18446744073709551615, so the sum below cannot overflow; 20 digits could.
        if (t.empty() || t.size() > 19) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    }
    return std::nullopt;
}

HttpClient::HttpClient(std::uint64_t timeout_seconds, std::optional<CheckedUrl> pinned)
    : timeout_seconds_(timeout_seconds), pinned_(std::move(pinned)) {
    global_init();
    handle_ = curl_easy_init();
}

HttpClient::HttpClient(HttpClient&& other) noexcept
    : handle_(other.handle_), timeout_seconds_(other.timeout_seconds_), pinned_(std::move(other.pinned_)) {
    other.handle_ = nullptr;
}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    if (this != &other) {
        if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = other.handle_;
        timeout_seconds_ = other.timeout_seconds_;
        pinned_ = std::move(other.pinned_);
        other.handle_ = nullptr;
    }
    return *this;
}

HttpClient::~HttpClient() {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<OutboundResponse> HttpClient::send(const OutboundRequest& request) {
    const Url& url = request.url;
    if (pinned_) {
        const Url& checked = pinned_->url;
        if (url.scheme != checked.scheme || url.host != checked.host || effective_port(url) != pinned_->port)
            return forbidden(kOtherAddress);
    }
    if (url.scheme != "http" && url.scheme != "https") return invalid("only http and https addresses are allowed");
    const std::string text = url_text(url);
    if (!curl_reads_the_same(text, url)) {
        if (pinned_) return forbidden(kOtherAddress);
        return invalid("not a valid web address");
    }
    // For a pinned client the first checked address becomes part of the key, so a name that later
    // resolves elsewhere gets another handle and no old connection. A CheckedUrl from
    // check_outside_url holds at least one address, which front() needs.
    std::string key = url.scheme + "://" + url.host + ":" + std::to_string(effective_port(url));
    if (pinned_)
        key = "checked " + key + " at " + ip_text(pinned_->addresses.front().ip);
    else
        key = "open " + key;
    CURL* curl = handle_pool().take(key);
    if (!curl) {
        // The client's own handle goes to the first place it sends to; any later place gets a new one.
        curl = handle_ ? static_cast<CURL*>(handle_) : curl_easy_init();
        // The pool will own the handle after this call, so the destructor must not clean it up
        // too. From here ready() answers false, while send keeps working with pooled or new
        // handles.
        handle_ = nullptr;
        if (!curl) return http_error("the HTTP client could not be made");
    }
    struct GiveBack {
        std::string key;
        CURL* curl;
        // Reset first, so an idle handle points at nothing of this call.
        ~GiveBack() {
            curl_easy_reset(curl);
            handle_pool().give(std::move(key), curl);
        }
    } give_back{std::move(key), curl};
    // Clears the options but keeps live connections and the DNS cache, which makes reuse
    // worthwhile.
    curl_easy_reset(curl);

    Transfer transfer{&request, {}};
    SList headers;
    // A name with nothing after the colon removes libcurl's own header, so a larger upload does
    // not wait for a 100 Continue.
    headers.add("Expect:");
    for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
    SList resolve;
    // An entry reads host:port:address, with IPv6 in brackets, and makes libcurl connect to the
    // checked address without a lookup of its own, which could answer differently. A host that is
    // itself an address needs none.
    if (pinned_ && pinned_->host_is_name) {
        const IpAddress& ip = pinned_->addresses.front().ip;
        resolve.add(url.host + ":" + std::to_string(pinned_->port) + ":" +
                    (ip.v6 ? "[" + ip_text(ip) + "]" : ip_text(ip)));
    }

    curl_easy_setopt(curl, CURLOPT_URL, text.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (request.stall_seconds > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_seconds_));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_seconds));
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    } else if (request.time_limit_ms > 0 && (timeout_seconds_ == 0 || request.time_limit_ms < timeout_seconds_ * 1000)) {
        // Used only when stricter than the client's time-out: with 30 seconds, 5000 is taken and
        // 40000 is not. A client time-out of 0 means none, so then any limit is stricter.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit_ms));
    } else {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds_));
    }
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The star matches every host, so a proxy named in the environment is not used either.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host; with a resolve entry that is still the host
    // name, not the address connected to.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    if (resolve.list) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // The size is given because the body may hold zero bytes, where libcurl would otherwise
        // stop counting. libcurl does not copy POSTFIELDS, so request.body must stay unchanged
        // until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }

    CURLcode rc = curl_easy_perform(curl);
    // Stopping the body on purpose is not a failure: the status and headers are there.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.response.body_cut)) {
        if (rc == CURLE_OPERATION_TIMEDOUT || transfer.stalled) return unavailable("the request to " + url.host + " timed out");
        return unavailable("cannot reach " + url.host + ": " + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    return std::move(transfer.response);
}

Result<HttpClient> http_client(std::uint64_t timeout_seconds) {
    HttpClient client(timeout_seconds, std::nullopt);
    if (!client.ready()) return http_error("curl_easy_init failed");
    return client;
}

Result<std::pair<HttpClient, CheckedUrl>> http_client_for_url(std::string_view address, std::uint64_t timeout_seconds) {
    auto checked = check_outside_url(address);
    if (!checked) return checked.error();
    HttpClient pinned(timeout_seconds, *checked);
    if (!pinned.ready()) return http_error("curl_easy_init failed");
    return std::pair<HttpClient, CheckedUrl>(std::move(pinned), std::move(*checked));
}

std::optional<std::string> read_body_limited(OutboundResponse&& response, std::uint64_t limit) {
    // Size alone is not enough: a transfer stopped by a callback can leave a short, incomplete
    // body.
    if (response.body_cut || response.body.size() > limit) return std::nullopt;
    return std::move(response.body);
}

std::optional<Json> read_json_body(OutboundResponse&& response) {
    // A request whose body_limit is set below 16 MiB has its longer answers cut, and those give
    // nothing here.
    auto body = read_body_limited(std::move(response), kJsonBodyLimit);
    if (!body) return std::nullopt;
    JsonFault fault;
    return read_json_text(*body, fault);
}

std::optional<std::string> redirect_refusal(long status) {
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
    return "The address sends you on to another address (code " + std::to_string(status) +
           "). Give the final address.";
}

}  // namespace vuo
