#pragma once
// Talking to the server in tests: libcurl for ordinary requests, a raw socket for byte-exact ones.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vuo::testing {

struct HttpResult {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, of the final answer
    std::string body;
    std::string error;  // libcurl's, when the exchange failed

    std::optional<std::string> header(const std::string& name) const;
    bool has_header(const std::string& name) const { return header(name).has_value(); }
};

struct HttpCall {
    HttpCall(std::string method_in, std::string path_in, std::vector<std::string> headers_in = {},
             std::optional<std::string> body_in = std::nullopt, long timeout = 10000)
        : method(std::move(method_in)), path(std::move(path_in)), headers(std::move(headers_in)),
          body(std::move(body_in)), timeout_ms(timeout) {}
    std::string method;
    std::string path;
    std::vector<std::string> headers;  // "name: value"
    std::optional<std::string> body;
    long timeout_ms;
};

HttpResult http_call(std::uint16_t port, const HttpCall& call);
inline HttpResult http_get(std::uint16_t port, const std::string& path, std::vector<std::string> headers = {}) {
    return http_call(port, HttpCall{"GET", path, std::move(headers), std::nullopt});
}

// A plain TCP connection to 127.0.0.1.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send_all(const std::string& bytes);
    // Reads until the peer closes or the time is up.
    std::string read_until_close(std::chrono::milliseconds limit);
    // Reads until `needle` has arrived (or the peer closes, or the time is up); returns all read so far.
    std::string read_until(const std::string& needle, std::chrono::milliseconds limit);
    // True when the peer has closed (a read gives end of file) within the limit.
    bool closed_within(std::chrono::milliseconds limit);
    void shutdown_send();

private:
    int fd_ = -1;
    std::string pending_;
};

// True when nothing listens on the port any more.
bool connect_refused(std::uint16_t port);

std::string gunzip(const std::string& bytes);      // gzip
std::string inflate_zlib(const std::string& bytes);  // the zlib format ("deflate")
std::string unbrotli(const std::string& bytes);

// Splits a raw answer into its head and body (the body undecoded).
std::pair<std::string, std::string> split_head(const std::string& raw);
// Undoes chunked transfer coding; none when the framing is broken.
std::optional<std::string> dechunk(const std::string& body);

}  // namespace vuo::testing
