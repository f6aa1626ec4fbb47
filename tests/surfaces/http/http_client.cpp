#include "tests/surfaces/http/http_client.h"

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

namespace vuo::testing {

// Changes ASCII letters only, whatever the locale; bytes of UTF-8 text pass through as they are.
static std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The comparison is exact and collect_header stores names in lower case, so ask for
// "content-type", not "Content-Type". Of repeated headers the first one wins.
std::optional<std::string> HttpResult::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// libcurl may deliver a body in several pieces, hence the append. Returning any count but the full
// one would make it abort the transfer.
static size_t collect_body(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included. "Content-Type: text/html\r\n" is stored as {"content-type", "text/html"}; the blank
// line has no colon and adds nothing.
static size_t collect_header(char* data, size_t size, size_t count, void* out) {
    auto* r = static_cast<HttpResult*>(out);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        r->headers.clear();  // a 100 Continue comes first; keep the final answer's headers only
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r->headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    return size * count;
}

HttpResult http_call(std::uint16_t port, const HttpCall& call) {
    HttpResult r;
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + call.path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Without this libcurl would resolve "/../" and "/./" itself, and the server would not see the
    // path the test wrote.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // Keeps libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    // HEAD sent as a custom method name would leave libcurl waiting for the body that
    // content-length announces; NOBODY tells it that none follows.
    if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (call.body) {
        // libcurl keeps this pointer without copying, so the body must live until the transfer
        // ends. The explicit size lets a body hold zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    }
    curl_slist* list = nullptr;
    bool has_expect = false;
    for (const auto& h : call.headers) {
        list = curl_slist_append(list, h.c_str());
        if (lower(h).rfind("expect:", 0) == 0) has_expect = true;
    }
    // A name with no value removes the header libcurl would otherwise add to larger bodies, and
    // with it the wait for a 100 Continue. A test that passes its own Expect header keeps it.
    if (!has_expect) list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    // Stays 0 when no status line arrived; then only r.error tells what happened.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle refers to this list during the transfer, so it is freed only after the perform.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return r;
}

// A failed connect does not throw: fd_ goes back to -1, which connected() reports and the
// destructor skips.
RawConnection::RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns
        // a write to a closed peer into an error instead of a SIGPIPE that would end the test
        // program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes the sending half only: the peer reads end of file while its answer can still be read
// here.
void RawConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// One read with a time limit: >0 bytes, 0 end of file, -1 error or time up.
static ssize_t read_some(int fd, std::string& out, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return -1;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return n;
}

std::string RawConnection::read_until_close(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string out = std::move(pending_);
    pending_.clear();
    while (std::chrono::steady_clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The time left is rounded down to whole milliseconds and may even have run out since the
        // check above. The floor of 1 matters because poll takes a negative wait as no limit at
        // all.
        if (read_some(fd_, out, static_cast<int>(std::max<long>(1, left.count()))) <= 0) break;
    }
    return out;
}

std::string RawConnection::read_until(const std::string& needle, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string out = std::move(pending_);
    pending_.clear();
    // Searches everything read so far, so a needle split over two reads is still found. Bytes that
    // came after the needle are returned too and not kept for a later read.
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (read_some(fd_, out, static_cast<int>(std::max<long>(1, left.count()))) <= 0) break;
    }
    return out;
}

bool RawConnection::closed_within(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Data that arrives before the close goes to pending_, so a later read still returns it.
        ssize_t n = read_some(fd_, pending_, static_cast<int>(std::max<long>(1, left.count())));
        if (n == 0) return true;
        if (n < 0) {
            if (errno == ECONNRESET) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
        }
    }
    return false;
}

bool connect_refused(std::uint16_t port) {
    RawConnection c(port);
    return !c.connected();
}

static std::string inflate_with(const std::string& bytes, int window_bits) {
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) return {};
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        // Z_OK means there is more to do. Input cut short ends in Z_BUF_ERROR once no progress is
        // possible, which gives the text "<broken -5>" rather than a partial result.
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return "<broken " + std::to_string(rc) + ">";
    return out;
}

// 15 is the largest window zlib allows, and adding 16 makes it expect a gzip header; 15 alone
// expects the zlib header.
std::string gunzip(const std::string& bytes) { return inflate_with(bytes, 15 + 16); }
std::string inflate_zlib(const std::string& bytes) { return inflate_with(bytes, 15); }

std::string unbrotli(const std::string& bytes) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::string out;
    std::size_t avail_in = bytes.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // All input is handed over at once, so a request for more input means the data was cut short
    // and ends the loop as broken.
    while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buf[65536];
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    }
    BrotliDecoderDestroyInstance(s);
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) return "<broken>";
    return out;
}

std::pair<std::string, std::string> split_head(const std::string& raw) {
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return {raw, ""};
    // The head keeps its closing blank line: "HTTP/1.1 200 OK\r\n\r\nhi" has end at 15, so the
    // head is 19 bytes and the body "hi".
    return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

std::optional<std::string> dechunk(const std::string& body) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto eol = body.find("\r\n", pos);
        if (eol == std::string::npos) return std::nullopt;
        // Sizes are hexadecimal, and parsing stops at a ";" so chunk extensions are ignored. For
        // "4\r\nWiki\r\n0\r\n\r\n" the size is 4, the data starts at 3, and pos moves to 9, where
        // the size 0 ends the body.
        std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (size == 0) return out;
        if (pos + size + 2 > body.size()) return std::nullopt;
        out.append(body, pos, size);
        pos += size + 2;
    }
}

}  // namespace vuo::testing
