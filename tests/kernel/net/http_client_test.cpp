// The outbound client against the kit's loopback peer: what it sends, redirects, proxies, pinning, body
// limits and time-outs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "kernel/net/http_client.h"
#include "kernel/net/private_urls.h"
#include "kernel/testkit/fake_peer.h"
#include "kernel/testkit/testkit.h"
#include "tests/support/process.h"
#include "tests/support/scripted_peer.h"
#include "tests/surfaces/http/child_process.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

using namespace vuo;

namespace {

// The name must match exactly, case included. An absent header and an empty one both come back as
// an empty string.
std::string header_of(const RecordedRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "";
}

std::uint16_t port_of(const FakePeer& peer) {
    return static_cast<std::uint16_t>(std::stoi(peer.base.substr(peer.base.rfind(':') + 1)));
}

// Fills in the address alone, so the method, time limits and callbacks keep the defaults of
// OutboundRequest. Tests that need callbacks or a stall limit set them on the returned value.
OutboundRequest get(const Url& url) {
    OutboundRequest r;
    r.url = url;
    return r;
}

// Dereferences the parse result unchecked, so pass only text that is known to parse.
Url parsed(const std::string& text) { return *parse_url(text); }

struct LoopbackNames {
    LoopbackNames() {
        set_name_resolver([](const std::string&, std::uint16_t) {
            return std::vector<IpAddress>{*parse_ip("127.0.0.1")};
        });
    }
    ~LoopbackNames() { set_name_resolver({}); }
};

}  // namespace

// The peer answers 302 to whatever it is asked. Status 302 together with a single recorded request
// shows that the redirect went to the caller and was not acted on.
TEST(HttpClientTest, SendsItsAgentAndHandsBackRedirects) {
    // Proxies that would swallow every request if they were used; set before the peer's thread starts.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    FakePeer peer = serve_fake_peer([](const RecordedRequest&) { return FakeResponse{"text/plain", "moved", 302}; });
    auto client = http_client(10);
    ASSERT_TRUE(client);
    auto answer = client->send(get(parsed(peer.base + "/start")));
    // The variables go before the first assertion on the answer, because a failing ASSERT leaves
    // the test at once and would let them leak into later tests of the process.
    unsetenv("http_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("ALL_PROXY");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 302);
    // The answer is moved away here, so its status has to be read first.
    EXPECT_EQ(read_body_limited(std::move(*answer), 100), std::optional<std::string>("moved"));
    auto seen = recorded_requests(peer);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/start");
    EXPECT_EQ(header_of(seen[0], "User-Agent"), "vuo-zuzor/0.2.0");
}

// A client made for an address is tied to the scheme, host and port that were checked. The test
// first reaches the peer, then changes one of the three at a time and expects a refusal, then
// changes just the path and expects success.
TEST(HttpClientTest, PinnedClientReachesOnlyTheCheckedAddress) {
    FakePeer peer = serve_fake_peer(json_response(Json{{"ok", true}}));
    LoopbackNames names;
    const std::uint16_t port = port_of(peer);
    const std::string p = std::to_string(port);
    // The text is untidy on purpose: outer spaces, capitals in scheme and host, a raw space in the
    // path. What the peer records must be the tidied form, so requests use checked.url and not
    // this text.
    auto made = http_client_for_url(" HTTP://Files.Example.TEST:" + p + "/a b?x=1 ", 5);
    ASSERT_TRUE(made) << made.error().message;
    // Both names refer into made, which therefore has to outlive their use.
    auto& [client, checked] = *made;
    auto first = client.send(get(checked.url));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(read_json_body(std::move(*first)), (Json{{"ok", true}}));
    auto seen = recorded_requests(peer);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/a%20b?x=1");
    // The port stays in the Host header because it is not the default one for http.
    EXPECT_EQ(header_of(seen[0], "Host"), "files.example.test:" + p);

    // Picks a neighbouring port that still fits 16 bits: 40000 gives 40001, while 65535 gives
    // 65534.
    const std::string other_port = std::to_string(port == 65535 ? port - 1 : port + 1);
    // In order: another host, another scheme, another port. All these names resolve to the same
    // loopback address, so matching the resolved address alone would not be enough to refuse the
    // first.
    for (const std::string& elsewhere : {"http://other.example.test:" + p + "/", "https://files.example.test:" + p + "/",
                                         "http://files.example.test:" + other_port + "/"}) {
        auto refused = client.send(get(parsed(elsewhere)));
        ASSERT_FALSE(refused) << elsewhere;
        EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
        EXPECT_EQ(refused.error().message, "the request goes to another address than the one that was checked");
    }
    // The count is still one, so none of the refused requests got as far as the peer.
    EXPECT_EQ(recorded_requests(peer).size(), 1u);

    auto same_host = client.send(get(parsed("http://files.example.test:" + p + "/b")));
    ASSERT_TRUE(same_host) << same_host.error().message;
    auto last = last_recorded_request(peer);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->path, "/b");
}

// Checks both sides of the limit. The longer body is the exact one plus a trailing space, which is
// still valid JSON, so its length is the only reason to refuse it.
TEST(HttpClientTest, JsonBodiesAreReadUpToSixteenMebibytes) {
    // A JSON text of exactly the limit: a string of 16 MiB - 2 letters between its quotes.
    std::string exact = "\"" + std::string(kJsonBodyLimit - 2, 'a') + "\"";
    // The handler reads exact by reference while the peer runs. Declaring exact first makes it
    // outlive the peer.
    FakePeer peer = serve_fake_peer([&](const RecordedRequest& r) {
        return FakeResponse{"application/json", r.path == "/exact" ? exact : exact + " ", 200};
    });
    auto client = http_client(30);
    ASSERT_TRUE(client);
    auto fits = client->send(get(parsed(peer.base + "/exact")));
    ASSERT_TRUE(fits);
    auto json = read_json_body(std::move(*fits));
    ASSERT_TRUE(json);
    // The quotes are gone after parsing: 16777216 bytes of text leave 16777214 letters.
    EXPECT_EQ(json->get<std::string>().size(), kJsonBodyLimit - 2);
    auto over = client->send(get(parsed(peer.base + "/over")));
    ASSERT_TRUE(over);
    // The client delivers the whole body, one byte over the limit. The refusal comes from
    // read_json_body, so code that reads the body directly does not get this limit.
    EXPECT_EQ(over->body.size(), kJsonBodyLimit + 1);
    EXPECT_FALSE(read_json_body(std::move(*over)));
}

// The socket listens but nothing accepts from it. The kernel still completes the connection from
// the backlog, so the client connects, sends its request and then waits for an answer that does
// not come until its one second is over.
TEST(HttpClientTest, ASilentServerTimesOut) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays zero, which lets bind choose a free one; getsockname then reads it back for
    // the address below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Loopback counts as a private address, so without the override the address check would refuse
    // before any connection is made.
    set_private_urls_override(true);
    auto made = http_client_for_url("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", 1);
    ASSERT_TRUE(made) << made.error().message;
    auto answer = made->first.send(get(made->second.url));
    ::close(fd);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(answer.error().message, "the request to 127.0.0.1 timed out");
}

// A loopback TLS peer whose certificate no authority signed: the client refuses it during the handshake,
// so certificate checks are really on, and the peer sees the refusal.
TEST(HttpClientTest, AnUntrustedCertificateIsRefused) {
    auto dir = make_temp_folder("vuo-tls-");
    auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // The certificate carries the very name the client will ask for, so a name mismatch cannot be
    // what gets it refused; only the missing trust is left. The key is written unencrypted so that
    // the server can start without a passphrase.
    auto made_cert = vuo::testing::run_shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=files.example.test -addext "
        "subjectAltName=DNS:files.example.test -keyout " + vuo::testing::shell_quote(key) + " -out " +
        vuo::testing::shell_quote(cert));
    ASSERT_EQ(made_cert.exit, 0) << made_cert.err;
    const std::uint16_t port = vuo::testing::free_port();
    std::string openssl = vuo::testing::run_shell("command -v openssl").out;
    // Drops the newline that the shell prints after the path, since the text becomes the program
    // name of the child process. Without a newline, substr keeps the whole text.
    openssl = openssl.substr(0, openssl.find('\n'));
    vuo::testing::ChildProcess peer({openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     cert, "-key", key, "-www"},
                                    {});
    bool listening = false;
    // Waits for the server to open its port, up to 100 tries with 50 ms between them, so about
    // five seconds. Connecting earlier would fail for the wrong reason.
    for (int i = 0; i < 100 && !listening; ++i) {
        listening = !vuo::testing::connect_refused(port);
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening) << peer.err_until("", std::chrono::milliseconds(0));

    // The certificate's name has to lead to the local server, and as that is a loopback address
    // the override is needed as well.
    LoopbackNames names;
    set_private_urls_override(true);
    auto made = http_client_for_url("https://files.example.test:" + std::to_string(port) + "/", 5);
    ASSERT_TRUE(made) << made.error().message;
    auto answer = made->first.send(get(made->second.url));
    // Switched back before the assertions, so a failing one cannot leave private addresses allowed
    // for later tests.
    set_private_urls_override(false);
    ASSERT_FALSE(answer) << "a self-signed certificate was accepted";
    EXPECT_NE(answer.error().message.find("certificate"), std::string::npos) << answer.error().message;
    // The handshake reached the peer and ended with the client's alert.
    std::string said = peer.err_until("alert", std::chrono::seconds(5)) + peer.out_until("alert", std::chrono::seconds(1));
    // The server's two output streams are joined, so it does not matter on which of them the alert
    // is printed.
    EXPECT_NE(said.find("alert"), std::string::npos) << said;
    std::filesystem::remove_all(dir);
}

// A body that trickles in for longer than the client's time-out arrives whole when the request bounds
// only the silence; a peer that falls silent for longer than that fails the transfer. The trickle's gaps
// are a thirtieth of the allowed silence, so a loaded machine that delays the peer's thread cannot make
// a gap look like a stall.
TEST(HttpClientTest, StallSecondsBoundTheSilenceNotTheTransfer) {
    // Twenty pieces of 1000 bytes make up the announced 20000. With 100 ms before each, the
    // transfer takes about two seconds, twice the client's own limit of one.
    const std::string piece(1000, 'p');
    vuo::testing::ScriptedPeer trickle([&](vuo::testing::ScriptedConnection& c, const std::string&) {
        c.send(vuo::testing::scripted_head(200, {"Content-Length: 20000"}));
        for (int i = 0; i < 20; ++i) {
            c.pause(std::chrono::milliseconds(100));
            if (!c.send(piece)) return;
        }
    });
    // Sends half of the announced body and then pauses for seven seconds, well past the three that
    // the request allows. The second half comes too late to rescue the transfer.
    vuo::testing::ScriptedPeer stall([&](vuo::testing::ScriptedConnection& c, const std::string&) {
        c.send(vuo::testing::scripted_head(200, {"Content-Length: 20000"}) + std::string(10000, 's'));
        c.pause(std::chrono::milliseconds(7000));
        c.send(std::string(10000, 's'));
    });
    set_private_urls_override(true);
    for (bool stalled : {false, true}) {
        // The client's limit of one second is kept below the trickle's duration on purpose: if it
        // still bounded the whole transfer, the first round would fail.
        auto made = http_client_for_url((stalled ? stall.base() : trickle.base()) + "/f", 1);
        ASSERT_TRUE(made) << made.error().message;
        std::string body;
        OutboundRequest request = get(made->second.url);
        request.stall_seconds = 3;
        // Returning true lets the transfer go on. The bytes are collected outside the answer, so
        // they can be counted even when send fails.
        request.on_body = [&](std::string_view bytes) {
            body.append(bytes);
            return true;
        };
        auto answer = made->first.send(request);
        if (!stalled) {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(body.size(), 20000u);
            EXPECT_EQ(body, std::string(20000, 'p'));
        } else {
            ASSERT_FALSE(answer) << "a stalled body was taken as whole";
            EXPECT_EQ(answer.error().kind, ErrorKind::unavailable);
            // Bytes handed over before the stall stay with the callback although send reports
            // failure, so a caller has to discard a partial body itself.
            EXPECT_EQ(body.size(), 10000u);
        }
    }
    set_private_urls_override(false);
}

// The head callback sees the final status and headers once, before any body byte; refusing ends the
// transfer without a failure and without reading the body.
TEST(HttpClientTest, TheHeadCallbackCanRefuseTheBody) {
    // The pause after the 404 head gives the client time to refuse before any body byte is sent.
    // The announced length is real, 20 pieces of 100000 bytes, and the loop ends early once a send
    // fails.
    vuo::testing::ScriptedPeer peer([](vuo::testing::ScriptedConnection& c, const std::string& head) {
        if (head.rfind("GET /missing", 0) == 0) {
            c.send(vuo::testing::scripted_head(404, {"Content-Length: 2000000", "X-Why: gone"}));
            c.pause(std::chrono::milliseconds(200));
            for (int i = 0; i < 20 && c.send(std::string(100000, 'n')); ++i) c.pause(std::chrono::milliseconds(20));
            return;
        }
        // The interim answer and the final one go out in a single send, so the client has to tell
        // them apart by parsing, not by arrival.
        c.send("HTTP/1.1 100 Continue\r\n\r\n" + vuo::testing::scripted_head(200, {"Content-Length: 5"}) + "hello");
    });
    set_private_urls_override(true);
    auto made = http_client_for_url(peer.base() + "/missing", 5);
    ASSERT_TRUE(made) << made.error().message;
    int heads = 0, pieces = 0;
    long seen_status = 0;
    std::string why;
    OutboundRequest request = get(made->second.url);
    // Accepts the body for status 200 only, so the same callback refuses the first request and
    // lets the second through.
    request.on_head = [&](long status, const HttpHeaders& headers) {
        ++heads;
        seen_status = status;
        for (const auto& [n, v] : headers)
            if (n == "X-Why") why = v;
        return status == 200;
    };
    request.on_body = [&](std::string_view) {
        ++pieces;
        return true;
    };
    auto refused = made->first.send(request);
    // A refusal by the callback is a successful result; body_cut is what tells the caller that the
    // body was not read.
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->status, 404);
    EXPECT_TRUE(refused->body_cut);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(seen_status, 404);
    EXPECT_EQ(why, "gone");
    EXPECT_EQ(pieces, 0);
    // One request line means the cut transfer was not tried again.
    EXPECT_EQ(peer.request_lines().size(), 1u);

    // Only heads is reset. The piece count was just shown to be zero, and seen_status is
    // overwritten by the next head.
    heads = 0;
    // Host and port are those that were checked, so the pinned client may be used again for
    // another path.
    request.url = parsed(peer.base() + "/fine");
    auto fine = made->first.send(request);
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(fine->status, 200);
    EXPECT_FALSE(fine->body_cut);
    EXPECT_EQ(heads, 1) << "an interim answer was told as the head";
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(pieces, 1);
    set_private_urls_override(false);
}

namespace {

// A loopback server on every 127.x address that keeps each connection open for the next request and notes
// every connection it accepts, by the address it was made to.
class KeepAlivePeer {
public:
    KeepAlivePeer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listen_fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before any descriptor is closed, because it uses them and the
    // connection list without a lock. It notices the flag within one poll period, about 20 ms.
    ~KeepAlivePeer() {
        stop_ = true;
        thread_.join();
        for (auto& c : connections_) ::close(c.fd);
        ::close(listen_fd_);
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, since the serving thread may append at the same time.
    std::vector<std::string> peers() {
        std::lock_guard<std::mutex> g(mutex_);
        return peers_;
    }

private:
    // Holds the bytes received but not yet answered, since a request head may arrive in parts. A
    // descriptor of -1 marks a closed connection that waits to be removed at the end of the round.
    struct Connection {
        int fd;
        std::string pending;
    };
    // One thread does all the accepting, reading and answering. In each round entry 0 of the poll
    // list is the listener and entry i belongs to connection i - 1, so existing connections must
    // keep their positions until the round is over.
    void serve() {
        while (!stop_) {
            std::vector<pollfd> polled{{listen_fd_, POLLIN, 0}};
            for (auto& c : connections_) polled.push_back({c.fd, POLLIN, 0});
            // The short time-out lets the loop look at the stop flag even when no client does
            // anything.
            if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
            if (polled[0].revents & POLLIN) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // On an accepted socket getsockname gives the local end, which is the address
                    // the client dialled, for example 127.0.0.2. That is how the test sees where a
                    // connection went.
                    sockaddr_in to{};
                    socklen_t len = sizeof to;
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&to), &len);
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
                    // The lock is for peers_, which the test reads; connections_ belongs to this
                    // thread while it runs.
                    std::lock_guard<std::mutex> g(mutex_);
                    peers_.push_back(text);
                    connections_.push_back({fd, ""});
                }
            }
            // Runs over the poll list and not over the connections: one accepted in this round
            // sits at the end without a poll entry and has its turn in the next.
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (!(polled[i].revents & (POLLIN | POLLHUP))) continue;
                Connection& c = connections_[i - 1];
                char buf[4096];
                ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(c.fd);
                    // Marked instead of erased, because removing it here would shift the later
                    // connections away from their poll entries.
                    c.fd = -1;
                    continue;
                }
                c.pending.append(buf, static_cast<std::size_t>(n));
                // Bodiless requests only: each head gets its answer on the same connection.
                for (auto end = c.pending.find("\r\n\r\n"); end != std::string::npos; end = c.pending.find("\r\n\r\n")) {
                    // Removes the head together with its blank line and keeps what follows, so two
                    // heads received at once get two answers.
                    c.pending.erase(0, end + 4);
                    // The stated length tells the client where the answer ends without the
                    // connection being closed, which is what makes reuse possible.
                    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                    (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
            }
            std::erase_if(connections_, [](const Connection& c) { return c.fd < 0; });
        }
    }
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<Connection> connections_;
    std::mutex mutex_;
    std::vector<std::string> peers_;
    std::thread thread_;
};

}  // namespace

// Connections outlive a client, but only for the same place: an unchecked client never lends its connection
// to a checked one, and a checked one reuses only connections to the address its own check passed.
TEST(HttpClientTest, ConnectionsAreReusedOnlyForTheSameCheckedAddress) {
    KeepAlivePeer peer;
    const std::string p = std::to_string(peer.port());
    const bool allowed_before = private_urls_override();
    set_private_urls_override(true);
    // The resolver captures this string by reference, so assigning to it later moves the name to
    // another address.
    std::string resolved = "127.0.0.2";
    set_name_resolver([&](const std::string&, std::uint16_t) { return std::vector<IpAddress>{*parse_ip(resolved)}; });
    // Builds a new client for each call and drops it afterwards, so a reused connection must have
    // been kept somewhere outside the client. An ASSERT in here leaves only the lambda, not the
    // test.
    auto pinned_send = [&](const std::string& address) {
        auto made = http_client_for_url(address, 5);
        ASSERT_TRUE(made) << made.error().message;
        auto answer = made->first.send(get(made->second.url));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->body, "ok");
    };
    // The same with a client that had no address check, to show that the two kinds keep their
    // connections apart.
    auto plain_send = [&](const std::string& address) {
        auto client = http_client(5);
        ASSERT_TRUE(client);
        auto answer = client->send(get(parsed(address)));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->body, "ok");
    };
    // The steps build on each other and must run in this order, as each list holds all connections
    // so far. The lists have 1, 1, 2, 3, 3 and 4 entries; an unchanged length means that a
    // connection was reused.
    const struct {
        const char* step;
        std::function<void()> send;
        std::vector<std::string> peers;  // every connection accepted so far, by the address it came to
    } steps[] = {
        {"a first checked request connects", [&] { pinned_send("http://model.example.test:" + p + "/a"); },
         {"127.0.0.2"}},
        {"another client to the same checked address reuses it",
         [&] { pinned_send("http://model.example.test:" + p + "/b"); }, {"127.0.0.2"}},
        {"a checked client to the address itself connects", [&] { pinned_send("http://127.0.0.2:" + p + "/c"); },
         {"127.0.0.2", "127.0.0.2"}},
        {"an unchecked client to that same address does not borrow it",
         [&] { plain_send("http://127.0.0.2:" + p + "/d"); }, {"127.0.0.2", "127.0.0.2", "127.0.0.2"}},
        {"the unchecked one reuses its own", [&] { plain_send("http://127.0.0.2:" + p + "/e"); },
         {"127.0.0.2", "127.0.0.2", "127.0.0.2"}},
        {"the name now checks out elsewhere: a new connect there",
         [&] {
             // An open connection for this name still leads to 127.0.0.2. Using it would bypass
             // the address that the new check passed, so a fourth connection has to appear.
             resolved = "127.0.0.3";
             pinned_send("http://model.example.test:" + p + "/f");
         },
         {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.send();
        // The peer notes a connection when it accepts it, which is before it answers.
        EXPECT_EQ(peer.peers(), s.peers);
    }
    set_name_resolver({});
    set_private_urls_override(allowed_before);
}
