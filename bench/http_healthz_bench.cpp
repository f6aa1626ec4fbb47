// One keep-alive request after another against the real server's /healthz, beside the smallest server the
// same library makes: Asio and Beast coroutines on as many threads, answering the same 29 bytes. The ratio
// of the two is what the server's own layers (routing, headers, compression choice, the frame) cost.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kernel/testkit/testkit.h"
#include "bench/tools/hello_server.h"
#include "surfaces/http/server.h"

using namespace vuo;

namespace {

struct Server {
    TestKit kit = start_test_kit();
    std::unique_ptr<HttpServerHandle> handle;
    Server() {
        auto h = start_http_thread(kit.engine, "127.0.0.1:0");
        if (h) handle = std::make_unique<HttpServerHandle>(std::move(*h));
    }
};

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends one request and reads its whole answer (head and the 29-byte body).
bool exchange(int fd) {
    static const std::string request = "GET /healthz HTTP/1.1\r\nhost: bench\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos && got.size() >= end + 4 + 29) return true;
    }
}

void run_client(benchmark::State& state, std::uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    for (auto _ : state) {
        if (!exchange(fd)) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

void BM_HttpHealthz(benchmark::State& state) {
    static Server* server = new Server;  // one server for every thread of the benchmark, kept to the end
    if (!server->handle) {
        state.SkipWithError("the server did not start");
        return;
    }
    run_client(state, server->handle->port());
}
BENCHMARK(BM_HttpHealthz)->Threads(1)->Threads(8)->UseRealTime();

void BM_BeastHello(benchmark::State& state) {
    static bench::HelloServer* hello = new bench::HelloServer;
    run_client(state, hello->port());
}
BENCHMARK(BM_BeastHello)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
