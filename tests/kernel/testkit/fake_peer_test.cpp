// The recording loopback peer that stands in for outside services, and the private-address override it
// turns on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "kernel/net/private_urls.h"
#include "kernel/testkit/fake_peer.h"
#include "tests/support/process.h"

using namespace vuo;

namespace {

// A client that writes the given bytes, optionally waits, then reads until the peer closes.
std::string talk_to_peer(const std::string& base, const std::string& bytes, bool close_early = false) {
    auto colon = base.rfind(':');
    int port = std::stoi(base.substr(colon + 1));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    if (!close_early) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

TEST(KitPeerTest, FakePeerAnswersAndRecords) {
    FakePeer peer = serve_fake_peer(json_response(Json{{"ok", true}}));
    EXPECT_TRUE(std::regex_match(peer.base, std::regex("^http://127\\.0\\.0\\.1:\\d+$"))) << peer.base;
    EXPECT_FALSE(last_recorded_request(peer).has_value());

    std::string answer = talk_to_peer(peer.base,
                                  "POST /x/y?z=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 11\r\nX-Odd:  spaced value  \r\nno colon here\r\n\r\n{\"a\":[1,2]}");
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
              "{\"ok\":true}");
    auto last = last_recorded_request(peer);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->method, "POST");
    EXPECT_EQ(last->path, "/x/y?z=1");
    EXPECT_EQ(last->body, "{\"a\":[1,2]}");
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(last->headers, (Headers{{"Host", "127.0.0.1"},
                                      {"Content-Type", "application/json"},
                                      {"Content-Length", "11"},
                                      {"X-Odd", "spaced value"}}));

    // Without a length only what came with the head is kept; any method and path get the same answer.
    std::string second = talk_to_peer(peer.base, "DELETE /anything HTTP/1.1\r\nHost: h\r\n\r\nextra");
    EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // A head that never ends is not recorded.
    talk_to_peer(peer.base, "GET /half HTTP/1.1\r\nHost: h\r\n", true);
    // The body arrives in two pieces and is put together.
    std::thread slow([&] {
        auto colon = peer.base.rfind(':');
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(peer.base.substr(colon + 1))));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string head = "PUT /p HTTP/1.1\r\ncontent-length: +6\r\n\r\nabc";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::send(fd, "def", 3, MSG_NOSIGNAL);
        char buf[512];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    });
    slow.join();

    auto all = recorded_requests(peer);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].method, "DELETE");
    EXPECT_EQ(all[1].body, "extra");
    EXPECT_EQ(all[2].path, "/p");
    EXPECT_EQ(all[2].body, "abcdef");
}

TEST(KitPeerTest, FakePeerResponderAndBrokenText) {
    FakePeer peer = serve_fake_peer([](const RecordedRequest& r) {
        return FakeResponse{"text/plain", "seen " + r.path, 404};
    });
    std::string answer = talk_to_peer(peer.base, "GET /\xff\xfe HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer, std::string("HTTP/1.1 404 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
                                  "Connection: close\r\n\r\nseen /\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST(KitPeerTest, PrivateAddressesWithoutTouchingTheEnvironment) {
    FakePeer peer = serve_fake_peer(json_response(nullptr));
    EXPECT_TRUE(private_urls_allowed());
    EXPECT_EQ(std::getenv("VUO_ALLOW_PRIVATE_URLS"), nullptr);

    std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
    ASSERT_TRUE(std::filesystem::exists(root / "kernel" / "engine" / "engine.h")) << root;
    auto grep = vuo::testing::run_shell("cd " + vuo::testing::shell_quote(root.string()) +
                                        " && grep -rnE '\\b(setenv|putenv|unsetenv)\\s*\\(' kernel modules surfaces");
    EXPECT_EQ(grep.exit, 1) << grep.out;
    EXPECT_EQ(grep.out, "");
}

}  // namespace
