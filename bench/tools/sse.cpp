// vuo_bench_sse PORT TICKET STREAMS SECONDS EVENTS: opens STREAMS event streams with one ticket, holds them
// at most SECONDS (less once every stream has EVENTS events), then prints how many are still open and how
// many received at least EVENTS events.
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "surfaces/http/beast.h"

#include <boost/asio/detached.hpp>

using namespace vuo::net;

namespace {

struct Stream {
    bool open = false;
    std::size_t events = 0;
};

std::size_t count_events(const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("event: vuo\n"); at != std::string::npos; at = text.find("event: vuo\n", at + 1)) ++n;
    return n;
}

asio::awaitable<void> hold(std::uint16_t port, std::string ticket, Stream& st) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_tuple);
    if (cec) co_return;
    std::string request = "GET /api/v1/stream?ticket=" + ticket + " HTTP/1.1\r\nhost: bench\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
    if (wec) co_return;
    std::string seen;  // the tail of what arrived, so a message split across reads is counted once
    char buf[16384];
    bool head_done = false;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) break;
        seen.append(buf, n);
        if (!head_done) {
            auto end = seen.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            head_done = true;
            st.open = seen.rfind("HTTP/1.1 200", 0) == 0;
            if (!st.open) break;
            seen.erase(0, end + 4);
        }
        auto last = seen.rfind("\n\n");
        if (last == std::string::npos) continue;
        st.events += count_events(seen.substr(0, last + 2));
        seen.erase(0, last + 2);
    }
    st.open = false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: vuo_bench_sse PORT TICKET STREAMS SECONDS EVENTS\n");
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    std::string ticket = argv[2];
    std::size_t count = std::strtoul(argv[3], nullptr, 10);
    long seconds = std::atol(argv[4]);
    std::size_t wanted = std::strtoul(argv[5], nullptr, 10);

    asio::io_context ioc(1);
    std::vector<Stream> streams(count);
    for (auto& st : streams) asio::co_spawn(ioc, hold(port, ticket, st), asio::detached);
    // Done early once every stream has all the events it waits for.
    asio::steady_timer check(ioc);
    std::function<void()> look = [&] {
        check.expires_after(std::chrono::milliseconds(100));
        check.async_wait([&](boost::system::error_code ec) {
            if (ec) return;
            bool all = std::all_of(streams.begin(), streams.end(), [&](const Stream& st) { return st.events >= wanted; });
            if (all) ioc.stop();
            else look();
        });
    };
    look();
    ioc.run_for(std::chrono::seconds(seconds));
    std::size_t open = 0, complete = 0, fewest = count ? SIZE_MAX : 0, most = 0;
    for (const auto& st : streams) {
        open += st.open ? 1 : 0;
        complete += st.events >= wanted ? 1 : 0;
        fewest = std::min(fewest, st.events);
        most = std::max(most, st.events);
    }
    std::printf("streams=%zu open=%zu complete=%zu events per stream %zu..%zu\n", count, open, complete, fewest, most);
    return 0;
}
