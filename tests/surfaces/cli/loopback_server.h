#pragma once
// A tiny HTTP/1.1 responder on 127.0.0.1 for the transport cases: it records each request and answers what the
// test's handler says. One connection at a time, closed after each answer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vuo::testing {

struct SeenRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;    // chunked bodies joined
    bool chunked = false;
};

struct CannedAnswer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::string> headers;  // extra "Name: value" lines
    // Announce a longer body than is sent, then close: a transfer that breaks off.
    bool cut_short = false;
};

inline CannedAnswer json_answer(int status, std::string body) {
    CannedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

class LoopbackServer {
public:
    using Handler = std::function<CannedAnswer(const SeenRequest&)>;
    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<SeenRequest> requests();
    // How many connections were accepted, whether or not a request arrived.
    int connections() const { return connections_.load(); }

private:
    void serve();

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
std::uint16_t closed_port();

}  // namespace vuo::testing
