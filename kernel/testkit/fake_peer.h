#pragma once
// A stand-in for outside services: answers every request on a free loopback port with one response, and
// records what it received.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/json.h"

namespace vuo {

struct RecordedRequest {
    std::string method;
    std::string path;  // the request target as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;
};

struct FakeResponse {
    std::string content_type;
    std::string body;
    std::uint16_t status = 200;
};

using FakeResponder = std::function<FakeResponse(const RecordedRequest&)>;

struct RequestLog {
    std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::size_t answers_cut = 0;  // answers the client stopped reading before their last byte
};

// Serves from serve_fake_peer until it is dropped; a connection already accepted finishes its one request.
struct FakePeer {
    std::string base;  // "http://127.0.0.1:<port>"
    std::shared_ptr<RequestLog> requests;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;

    FakePeer() = default;
    FakePeer(FakePeer&&) = default;
    FakePeer& operator=(FakePeer&&) = delete;
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;
    ~FakePeer();
};

// Also lets outbound calls reach loopback addresses for the rest of the process (the override of
// private_urls_allowed; the environment is left alone). A failing step stops the test program.
FakePeer serve_fake_peer(FakeResponder responder);
// The same on a fixed port of 127.0.0.1, for services that are looked for at their usual port; none when
// something else holds that port.
std::optional<FakePeer> serve_fake_peer_on(std::uint16_t port, FakeResponder responder);

// Status 200, "application/json", the compact JSON text of the value.
FakeResponder json_response(Json value);

// Waits before answering as `then` does: a slow service, for time limits.
FakeResponder sleeping_response(std::chrono::milliseconds wait, FakeResponder then);

std::vector<RecordedRequest> recorded_requests(const FakePeer& peer);
std::optional<RecordedRequest> last_recorded_request(const FakePeer& peer);
// How many answers could not be written to their end because the client had closed the connection.
std::size_t answers_cut_short(const FakePeer& peer);

}  // namespace vuo
