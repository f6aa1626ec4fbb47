// The real `vuo serve` against what an attacker sends: deep JSON, large bodies from strangers, heads in
// many pieces, bodies in codings the server does not read, refusals that must still be JSON, limited tokens
// that reach for the account or for lasting access, identity providers at metadata addresses.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "kernel/accounts/secrets.h"
#include "kernel/datetime.h"
#include "kernel/document.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/served_program.h"
#include "tests/support/process.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using namespace std::chrono_literals;
using testing::HttpCall;
using testing::RawConnection;
using testing::ServedProgram;

// Three levels give "[[[]]]". Nothing but depth is unusual here: 257 levels are only 514 bytes, so
// a refusal cannot come from the size of the body.
std::string hostile_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each level costs six bytes, five to open and one to close, and the innermost value is one more.
// Two levels give {"a":{"a":1}}, which is 13 bytes, as reserved.
std::string hostile_objects(std::size_t levels) {
    std::string text;
    text.reserve(levels * 6 + 1);
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(levels, '}');
    return text;
}

// The resident memory of a process in bytes, from /proc.
std::uint64_t hostile_rss(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The line reads like "VmRSS:   1234 kB". stoull skips the blanks and stops at the unit,
        // and 1024 turns the kernel's kB into bytes. When the file cannot be opened or has no such
        // line, the result is 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A running server with a signed-in administrator, ready once constructed. The constructor throws
// because the ASSERT macros return from their function and cannot be used in a constructor; the
// exception fails the test before any request goes to a server that is not there. The server must
// be declared first, since signing in needs its port.
struct HostileServed {
    ServedProgram p;
    std::string admin;  // a session token of the first administrator
    HostileServed() {
        if (!p.started()) throw std::runtime_error("vuo serve did not start: " + p.process->err_until("", 0ms));
        admin = testing::sign_in(p.port, testing::kServedAdminEmail, testing::kServedAdminPassword);
        if (admin.empty()) throw std::runtime_error("the administrator could not sign in");
    }
    // An empty token sends no authorization header at all, so the same helper speaks for strangers
    // and for signed-in callers.
    testing::HttpResult call(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& token = "") const {
        std::vector<std::string> headers = {"content-type: application/json"};
        if (!token.empty()) headers.push_back("authorization: Bearer " + token);
        return testing::http_call(p.port, HttpCall{method, path, headers, body, 60000});
    }
};

TEST(HttpHostileInputTest, DeepJsonIsRefusedOnEveryRouteFamilyAndTheServerStaysUp) {
    HostileServed s;
    const std::string refusal = R"({"error":{"code":"invalid","message":"JSON is nested too deeply"}})";
    struct Route {
        const char* method;
        const char* path;
        // Whether the administrator's token goes along. The routes marked false must still answer
        // 400 and not 401, which shows that depth is judged there before the caller is known. For
        // /files/x it also comes before the record is looked up.
        bool token;
    } routes[] = {
        {"POST", "/api/v1/files", false},
        {"POST", "/api/v1/alert_configs", true},
        {"PATCH", "/api/v1/files/x", false},
        {"POST", "/api/v1/files/x/actions/y", false},
        {"POST", "/api/v1/commands/auth.login", false},
        {"POST", "/api/v1/commands/auth.whoami", true},
        {"POST", "/api/v1/auth/login", false},
        {"POST", "/api/v1/uploads", true},
    };
    // The two big bodies, about 200 KB and 600 KB, would exhaust the stack of a parser that
    // recurses without a bound. 257 is the first depth over the limit, so it catches a bound that
    // is off by one.
    const std::pair<const char*, std::string> bodies[] = {{"100,000 lists", hostile_arrays(100000)},
                                                          {"100,000 objects", hostile_objects(100000)},
                                                          {"257 levels", hostile_arrays(257)}};
    for (const auto& route : routes) {
        for (const auto& [name, body] : bodies) {
            auto r = s.call(route.method, route.path, body, route.token ? s.admin : "");
            EXPECT_EQ(r.status, 400) << route.path << ", " << name << ": " << r.error;
            EXPECT_EQ(r.body, refusal) << route.path << ", " << name;
        }
    }
    EXPECT_EQ(testing::http_get(s.p.port, "/healthz").status, 200);
    EXPECT_EQ(s.p.sqlite("SELECT count(*) FROM docs WHERE kind = 'alert_configs'"), "0\n");

    // 256 levels are taken where the route takes the shape: the body is one level, the settings 255.
    auto body = [](std::size_t levels) {
        return R"({"name":"Deep","slug":"deep","settings":)" + hostile_arrays(levels - 1) + "}";
    };
    auto deepest = s.call("POST", "/api/v1/organizations", body(256), s.admin);
    EXPECT_EQ(deepest.status, 201) << deepest.body.substr(0, 300);
    auto over = s.call("POST", "/api/v1/organizations", body(257), s.admin);
    EXPECT_EQ(over.body, refusal);
    // Reading the record back shows that the deepest accepted value also survives being stored and
    // written out again: 255 lists in the settings, with the object around them as level 256.
    auto stored = Json::parse(s.call("GET", "/api/v1/organizations/" + Json::parse(deepest.body)["id"].get<std::string>(),
                                     "", s.admin).body);
    EXPECT_EQ(stored["settings"].dump(), hostile_arrays(255));
}

// A raw client that sends a head and then as much of its body as the server takes, watching for an answer
// between pieces: it tells whether the answer came before the body was sent.
struct HostileUploader {
    // Body bytes handed to the socket, without the head. Some may still sit in socket buffers, so
    // this is an upper bound on what the server read. A value below the body size means that the
    // client stopped before it had written everything.
    std::uint64_t sent = 0;
    std::string answer;

    // Each round of the loop polls and then does one receive or one send. It writes the head, then
    // the body, and stops writing as soon as an answer's head is in. It ends when the answer is
    // whole, the peer closes, a call fails or 30 s pass without an event. If it cannot connect,
    // the answer stays empty and sent stays 0, which the callers' checks on the status line then
    // report.
    void run(std::uint16_t port, const std::string& head, std::uint64_t body_size) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return;
        }
        std::string piece = head;
        std::string filler(1 << 16, 'u');
        bool head_sent = false;
        // The answer is whole once its head and as many body bytes as it announces have arrived.
        auto whole = [this] {
            auto end = answer.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            // The search expects the header name in lower case. A match beyond the end of the head
            // belongs to the body and is ignored, and an answer without a length counts as whole
            // once its head is in. With the head's end found at 100 and a length of 50, the answer
            // is whole at 154 bytes, the 4 being the blank line.
            auto at = answer.find("content-length: ");
            if (at == std::string::npos || at > end) return true;
            return answer.size() >= end + 4 + std::stoull(answer.substr(at + 16));
        };
        while (!whole()) {
            bool answering = answer.find("\r\n\r\n") != std::string::npos;
            // Writability is no longer asked for once the body is out. Otherwise poll would return
            // at once, the next step would be 0 bytes long, and the send returning 0 would end the
            // loop before the answer was read.
            short wanted = answering || (head_sent && sent >= body_size) ? POLLIN : POLLIN | POLLOUT;
            pollfd p{fd, wanted, 0};
            if (::poll(&p, 1, 30000) <= 0) break;
            // Reading comes before the check for errors and hang-ups, so an answer that arrived
            // just before the server closed the connection is still collected.
            if (p.revents & POLLIN) {
                char buf[4096];
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (p.revents & (POLLERR | POLLHUP)) break;
            if (!(p.revents & POLLOUT)) continue;
            if (!head_sent) {
                // The socket may take only part of the head, so what was sent is cut off and the
                // rest goes out in a later round. MSG_NOSIGNAL makes a write to a closed
                // connection return an error; without it SIGPIPE would end the whole test program.
                ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                piece.erase(0, static_cast<std::size_t>(n));
                head_sent = piece.empty();
                continue;
            }
            std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(filler.size(), body_size - sent));
            ssize_t n = ::send(fd, filler.data(), step, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
    }
};

TEST(HttpHostileInputTest, LargeBodiesAreRefusedFromTheirHeadBeforeAByteIsRead) {
    HostileServed s;
    // 125 MB is under the part limit of 128 MB, so the refusals below come from the caller or the
    // upload id and not from the size.
    constexpr std::uint64_t part = 125ull << 20;
    // Eight clients announce 125 MB each at the same moment, 1000 MB together, while a thread
    // samples the server's memory every 5 ms. Growth must stay under 64 MB, which holding even one
    // whole body would exceed. The peak is written by the watching thread alone and read only
    // after that thread is joined, so it needs no lock.
    auto eight_parts = [&](const std::string& token) {
        std::string head = "PUT /api/v1/uploads/nope/parts/1 HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                           std::to_string(part) + "\r\n" + (token.empty() ? "" : "authorization: Bearer " + token + "\r\n") +
                           "\r\n";
        std::vector<HostileUploader> clients(8);
        std::vector<std::thread> threads;
        std::atomic<bool> done{false};
        std::uint64_t before = hostile_rss(s.p.process->pid()), highest = before;
        std::thread watch([&] {
            while (!done) {
                highest = std::max(highest, hostile_rss(s.p.process->pid()));
                std::this_thread::sleep_for(5ms);
            }
        });
        const std::uint64_t size = part;
        for (auto& c : clients) threads.emplace_back([&c, &s, &head, size] { c.run(s.p.port, head, size); });
        for (auto& t : threads) t.join();
        done = true;
        watch.join();
        EXPECT_LT(highest, before + (64ull << 20)) << "before " << before << ", highest " << highest;
        return clients;
    };
    for (const auto& c : eight_parts("")) {
        EXPECT_EQ(c.answer.rfind("HTTP/1.1 401 ", 0), 0u) << c.answer.substr(0, 200);
        EXPECT_NE(c.answer.find("sign in first"), std::string::npos);
        EXPECT_LT(c.sent, part);  // answered while the client was still writing
    }
    // With a valid token the same request gets as far as the lookup of the upload "nope", so the
    // answer becomes 404. That lookup too has to happen before the body is taken.
    for (const auto& c : eight_parts(s.admin)) {
        EXPECT_EQ(c.answer.rfind("HTTP/1.1 404 ", 0), 0u) << c.answer.substr(0, 200);
        EXPECT_NE(c.answer.find("upload not found"), std::string::npos);
        EXPECT_LT(c.sent, part);
    }

    // What the head tells is checked before the body too: the part's number and size, the store's limit.
    auto opened = s.call("POST", "/api/v1/uploads", R"({"name":"a.bin"})", s.admin);
    ASSERT_EQ(opened.status, 201) << opened.body;
    std::string id = Json::parse(opened.body)["id"];
    // Two limits meet here. One byte over 128 MB still passes the limit on the request and gets
    // the part's own 400; one byte over 130 MB is stopped earlier with 413. Part 0 has an allowed
    // size, so only its number is wrong, and 3 GB is 3072 MB against the store's 2048.
    struct Refused {
        std::string path;
        std::uint64_t size;
        std::string status;
        std::string message;
    } refusals[] = {
        {"/api/v1/uploads/" + id + "/parts/1", (128ull << 20) + 1, "400", "a part must be 1..10000 and at most 128 MB"},
        {"/api/v1/uploads/" + id + "/parts/0", 100ull << 20, "400", "a part must be 1..10000 and at most 128 MB"},
        {"/api/v1/uploads/" + id + "/parts/1", (130ull << 20) + 1, "413", "length limit exceeded"},
        {"/api/v1/files/upload?name=big.bin", 3ull << 30, "400", "the file is larger than the limit of 2048 MB"},
    };
    for (const auto& r : refusals) {
        HostileUploader c;
        c.run(s.p.port,
              "PUT " + r.path + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + s.admin + "\r\ncontent-length: " +
                  std::to_string(r.size) + "\r\n\r\n",
              r.size);
        EXPECT_EQ(c.answer.rfind("HTTP/1.1 " + r.status + " ", 0), 0u) << r.path << ": " << c.answer.substr(0, 200);
        EXPECT_NE(c.answer.find(r.message), std::string::npos) << r.path;
        EXPECT_LT(c.sent, r.size) << r.path;
    }
    HostileUploader stranger;
    // The length written out here is 125 * 1048576, the same as part. The head and the size given
    // to run must agree, or the client would send a different body from the one it announced.
    stranger.run(s.p.port, "PUT /api/v1/files/upload?name=a.bin HTTP/1.1\r\nhost: x\r\ncontent-length: 131072000\r\n\r\n", part);
    EXPECT_EQ(stranger.answer.rfind("HTTP/1.1 401 ", 0), 0u) << stranger.answer.substr(0, 200);
    EXPECT_LT(stranger.sent, part);

    // A valid part still arrives whole, with a length or in chunks, and the joined file is its bytes.
    std::string one(5 << 20, '\0'), two = "the second part";
    // The pattern repeats after 251 bytes, which does not divide a block whose size is a power of
    // two. Blocks that were swapped, lost or written twice would therefore change the content and
    // the hash.
    for (std::size_t i = 0; i < one.size(); ++i) one[i] = static_cast<char>(i * 31 % 251);
    auto first = testing::http_call(s.p.port, HttpCall{"PUT", "/api/v1/uploads/" + id + "/parts/1",
                                                       testing::with_token(s.admin), one, 60000});
    EXPECT_EQ(first.body, R"({"n":1,"size":5242880})");
    RawConnection chunked(s.p.port);
    // Chunk sizes are hexadecimal: 4 bytes "the " and b, which is 11, bytes "second part",
    // together the 15 that the answer reports. The chunk of size 0 ends the body.
    chunked.send_all("PUT /api/v1/uploads/" + id + "/parts/2 HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + s.admin +
                     "\r\ntransfer-encoding: chunked\r\n\r\n4\r\nthe \r\nb\r\nsecond part\r\n0\r\n\r\n");
    EXPECT_NE(chunked.read_until(R"({"n":2,"size":15})", 30s).find(R"({"n":2,"size":15})"), std::string::npos);
    auto complete = s.call("POST", "/api/v1/uploads/" + id + "/complete", "", s.admin);
    ASSERT_EQ(complete.status, 201) << complete.body;
    Json file = Json::parse(complete.body);
    EXPECT_EQ(file["size"], one.size() + two.size());
    EXPECT_EQ(file["sha256"], sha256_hex(one + two));
    auto back = testing::http_call(s.p.port, HttpCall{"GET", "/api/v1/files/" + file["id"].get<std::string>() + "/download",
                                                      testing::with_token(s.admin), std::nullopt, 60000});
    // Compared inside EXPECT_TRUE so that a failure does not print more than 5 MB of binary data.
    EXPECT_TRUE(back.body == one + two);
    EXPECT_EQ(testing::http_get(s.p.port, "/healthz").status, 200);
}

TEST(HttpHostileInputTest, HeadsArriveInAsManyPiecesAsTheClientNeeds) {
    HostileServed s;
    // These heads are larger than a small read buffer but stay below 64 KiB even with their other
    // lines. The 70,000 bytes further down go over it and must get 431 as JSON.
    for (std::size_t size : {9000u, 16384u, 60000u}) {
        auto r = testing::http_get(s.p.port, "/healthz", {"cookie: " + std::string(size, 'c')});
        EXPECT_EQ(r.status, 200) << size << ": " << r.body;
    }
    auto huge = testing::http_get(s.p.port, "/healthz", {"cookie: " + std::string(70000, 'c')});
    EXPECT_EQ(huge.status, 431);
    EXPECT_EQ(huge.body, R"({"error":{"code":"invalid","message":"Request Header Fields Too Large"}})");

    {
        RawConnection split(s.p.port);
        // The cut falls inside the method's name, and the pause makes it likely that the server
        // reads "GE" by itself. It has to keep the incomplete head and wait, not refuse it as a
        // bad request.
        split.send_all("GE");
        std::this_thread::sleep_for(200ms);
        split.send_all("T /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(split.read_until("\"ok\":true", 30s).rfind("HTTP/1.1 200 ", 0), 0u);
    }
    {
        RawConnection trickle(s.p.port);
        for (char c : std::string("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")) {
            trickle.send_all(std::string(1, c));
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(trickle.read_until("\"ok\":true", 30s).rfind("HTTP/1.1 200 ", 0), 0u);
    }

    // Slow clients hold their own connections only: 200 of them sending a byte a second leave room for
    // everyone else. The rounds are counted; nothing here is timed.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 200; ++i) slow.push_back(std::make_unique<RawConnection>(s.p.port));
    std::atomic<bool> stop{false};
    std::thread dripping([&] {
        // This head lacks the blank line that would end it, so none of the slow connections ever
        // completes a request. It has 71 bytes, which at about one a second lasts far longer than
        // the 20 requests need.
        const std::string head = "GET /healthz HTTP/1.1\r\nX-Slow: " + std::string(40, 's');
        for (std::size_t at = 0; at < head.size() && !stop; ++at) {
            for (auto& c : slow) c->send_all(std::string(1, head[at]));
            // The second is cut into ten short sleeps so that setting stop takes effect quickly.
            for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    int answered = 0;
    for (int i = 0; i < 20; ++i) answered += testing::http_get(s.p.port, "/healthz").status == 200 ? 1 : 0;
    // Must come before the join, which would otherwise wait for the whole head to drip out. The
    // thread also uses the connections by reference, so it has to end before they are destroyed.
    stop = true;
    dripping.join();
    EXPECT_EQ(answered, 20);
}

// Writes the size in hexadecimal, then the data: 15 bytes start with "f". The final chunk is left
// to the caller. Empty data would produce "0" and a blank line, which is that final chunk itself
// and would end the body early.
std::string one_chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// One exchange on its own connection, read until the server closes it.
struct RawAnswer {
    std::string raw;
    // Stays 0 when the bytes could not be sent or what came back does not start like an HTTP/1.1
    // answer, so a comparison with an expected status fails in those cases.
    long status = 0;
    std::string head;  // lower-cased
    std::string body;
};

// Reads until the server closes, so a request that could leave the connection open should carry
// "Connection: close"; otherwise the read has to run into its 30 s limit. The three status digits
// start at offset 9, right after "HTTP/1.1 ".
RawAnswer raw_exchange(std::uint16_t port, const std::string& bytes) {
    RawConnection c(port);
    RawAnswer a;
    if (!c.send_all(bytes)) return a;
    a.raw = c.read_until_close(30s);
    auto [head, body] = testing::split_head(a.raw);
    a.head = ascii_lower(head);
    a.body = body;
    if (a.raw.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stol(a.raw.substr(9, 3));
    return a;
}

// The body is {"error": {"code", "message"}} with text members, sent as JSON.
::testing::AssertionResult is_json_error(const RawAnswer& a) {
    // The line breaks on both sides tie the match to a whole header line, so a type with
    // parameters after it does not pass. The head was lower-cased before, so the case the server
    // uses does not matter.
    if (a.head.find("\r\ncontent-type: application/json\r\n") == std::string::npos)
        return ::testing::AssertionFailure() << "not sent as JSON: " << a.head;
    // With exceptions turned off, bad JSON gives a discarded value. The order of the tests below
    // matters: value() throws on anything but an object, so each level is checked before it is
    // looked into. A missing member becomes null, which is not a string.
    Json body = Json::parse(a.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("error") || !body["error"].is_object() ||
        !body["error"].value("code", Json()).is_string() || !body["error"].value("message", Json()).is_string())
        return ::testing::AssertionFailure() << "not an error body: " << a.body;
    return ::testing::AssertionSuccess();
}

TEST(HttpHostileInputTest, ABodyInACodingTheServerDoesNotReadIsNeverTakenForTheNextRequest) {
    HostileServed s;
    // A complete request placed where the body would be. If the server dropped the unknown coding
    // and took the body as empty, it would read these bytes as a second request and answer twice.
    const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    // The list holds unknown names, chunked in a combination on either side of another coding, and
    // a combination spread over two header lines. The last must be judged by both lines together,
    // not by the one that says chunked.
    for (const char* coding : {"identity", "xchunked", "chunked, gzip", "gzip, chunked", "gzip\r\nTransfer-Encoding: chunked"}) {
        RawConnection c(s.p.port);
        ASSERT_TRUE(c.send_all(std::string("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
                               "\r\n\r\n" + smuggled));
        std::string raw = c.read_until_close(30s);
        // The request does not ask for the connection to be closed. The server must do it on its
        // own, because without understanding the coding it cannot tell where the body ends and the
        // next request begins.
        EXPECT_TRUE(c.closed_within(30s)) << coding;
        EXPECT_EQ(raw.rfind("HTTP/1.1 501 ", 0), 0u) << coding << ": " << raw;
        // Searching from offset 1 skips the first status line, so any match would be the start of
        // a second answer.
        EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << coding << ": one answer only: " << raw;
        EXPECT_EQ(testing::split_head(raw).second,
                  R"({"error":{"code":"invalid","message":"This server only accepts the chunked transfer coding."}})")
            << coding;
    }
    // The one coding understood, in any case and with white space around it, still carries a body.
    const std::string login = Json{{"email", testing::kServedAdminEmail}, {"password", testing::kServedAdminPassword}}.dump();
    for (const char* coding : {"Chunked", "chunked\t", "CHUNKED"}) {
        auto a = raw_exchange(s.p.port, std::string("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                    "Transfer-Encoding: ") + coding + "\r\n\r\n" +
                                            one_chunk(login) + "0\r\n\r\n");
        EXPECT_EQ(a.status, 200) << coding << ": " << a.raw;
        EXPECT_TRUE(Json::parse(a.body, nullptr, false).contains("token")) << coding;
    }
}

TEST(HttpHostileInputTest, EveryRefusalOnAnApiPathIsJson) {
    HostileServed s;
    const std::string close = "Host: x\r\nConnection: close\r\n";
    // Each case breaks the request at a different stage: query, path, body size, head size,
    // framing, method or routing. The two bodies over the limit, 4 MB + 1 byte and 130 MB + 1
    // byte, are only announced and not sent, so those answers must come from the head alone.
    struct Case {
        const char* name;
        std::string request;
        long status;
        const char* message;  // nullptr: any message
    } cases[] = {
        {"query not UTF-8", "GET /api/v1/sources?q=%ff HTTP/1.1\r\n" + close + "\r\n", 400,
         "Failed to deserialize query string: invalid UTF-8"},
        {"sign-on return query not UTF-8", "GET /sso/callback?code=%ff HTTP/1.1\r\n" + close + "\r\n", 400,
         "Failed to deserialize query string: invalid UTF-8"},
        {"path not UTF-8", "GET /dl/%FF HTTP/1.1\r\n" + close + "\r\n", 400, nullptr},
        {"tile zoom not UTF-8", "GET /tiles/raster/t/%FF/1/2 HTTP/1.1\r\n" + close + "\r\n", 400, nullptr},
        {"part not a number", "PUT /api/v1/uploads/x/parts/abc HTTP/1.1\r\n" + close + "Content-Length: 1\r\n\r\nx", 400,
         nullptr},
        {"body over the limit", "POST /api/v1/commands/auth.whoami HTTP/1.1\r\n" + close + "Content-Length: 4194305\r\n\r\n",
         413, "Failed to buffer the request body: length limit exceeded"},
        {"upload part over the limit",
         "PUT /api/v1/uploads/x/parts/1 HTTP/1.1\r\n" + close + "Content-Length: 136314881\r\n\r\n", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"head over 64 KiB", "GET /healthz HTTP/1.1\r\n" + close + "Cookie: " + std::string(70000, 'c') + "\r\n\r\n", 431,
         "Request Header Fields Too Large"},
        {"bad chunk size",
         "POST /api/v1/auth/login HTTP/1.1\r\n" + close + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400,
         nullptr},
        {"length and coding", "POST /api/v1/auth/login HTTP/1.1\r\n" + close +
                                  "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, nullptr},
        {"two lengths", "POST /api/v1/auth/login HTTP/1.1\r\n" + close + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
         400, nullptr},
        {"not a request head", "NOT A REQUEST\r\n\r\n", 400, nullptr},
        {"unknown coding", "POST /api/v1/sources HTTP/1.1\r\n" + close + "Transfer-Encoding: gzip\r\n\r\n", 501,
         "This server only accepts the chunked transfer coding."},
        {"unknown method", "BREW /api/v1/sources HTTP/1.1\r\n" + close + "\r\n", 405,
         "This address does not take BREW. It takes GET, HEAD, POST."},
        {"method the route does not take", "DELETE /healthz HTTP/1.1\r\n" + close + "\r\n", 405,
         "This address does not take DELETE. It takes GET, HEAD."},
        {"no such API route", "GET /api/v1/a/b/c/d/e HTTP/1.1\r\n" + close + "\r\n", 404, "there is no such API route"},
    };
    for (const auto& c : cases) {
        auto a = raw_exchange(s.p.port, c.request);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.substr(0, 300);
        auto json = is_json_error(a);
        EXPECT_TRUE(json) << c.name;
        // The message is read only after the shape was confirmed, since looking up a member in
        // something that is not an object throws and would end the test before the remaining cases
        // ran.
        if (c.message && json) {
            EXPECT_EQ(Json::parse(a.body, nullptr, false)["error"].value("message", ""), c.message) << c.name;
        }
    }
    EXPECT_EQ(testing::http_get(s.p.port, "/healthz").status, 200);
}

TEST(HttpHostileInputTest, ALimitedTokenCannotChangeItsOwnersAccount) {
    HostileServed s;
    // A second session of the same administrator. It is used after the refused commands to show
    // that the refused password change did not end sessions.
    std::string other = testing::sign_in(s.p.port, testing::kServedAdminEmail, testing::kServedAdminPassword);
    auto made = s.call("POST", "/api/v1/commands/auth.create_token", R"({"name":"r","perms":["files:read"]})", s.admin);
    ASSERT_EQ(made.status, 200) << made.body;
    std::string limited = Json::parse(made.body)["token"];
    auto account = [&] {
        return s.p.sqlite("SELECT json_extract(data, '$.password_hash') || ' ' || json_extract(data, '$.name') || ' ' || "
                          "json_extract(data, '$.mfa_enabled') FROM docs WHERE kind = 'users'");
    };
    const std::string before = account();
    const std::string refusal =
        R"({"error":{"code":"forbidden","message":"Your account cannot be changed with a limited access token. Sign in with your password."}})";
    struct Case {
        const char* command;
        std::string args;
        // The status the same command gets from a full session. 200 or 400 both mean that the
        // caller got past the check on the token; 400 only says that the code was wrong.
        int with_session;
    } cases[] = {
        {"auth.update_profile", R"({"name":"Changed"})", 200},
        {"access.mfa_setup", "{}", 200},
        {"access.mfa_enable", R"({"code":"123456"})", 400},  // a wrong code, but the caller may try
        {"access.mfa_disable", R"({"password":"admin-pass-1","code":"123456"})", 400},
        {"auth.change_password", R"({"old":"admin-pass-1","new":"another-pass-2"})", 200},  // last: it ends sessions
    };
    // The limited token goes first and must leave the account as it was. The same commands and
    // arguments are then sent with the session, which shows that the refusals came from the kind
    // of token and not from the arguments.
    for (const auto& c : cases) {
        auto r = s.call("POST", std::string("/api/v1/commands/") + c.command, c.args, limited);
        EXPECT_EQ(r.status, 403) << c.command;
        EXPECT_EQ(r.body, refusal) << c.command;
    }
    EXPECT_EQ(account(), before);
    EXPECT_EQ(s.call("POST", "/api/v1/commands/auth.list_tokens", "{}", limited).status, 200);
    EXPECT_EQ(s.call("POST", "/api/v1/commands/auth.whoami", "{}", other).status, 200);
    for (const auto& c : cases) {
        auto r = s.call("POST", std::string("/api/v1/commands/") + c.command, c.args, s.admin);
        EXPECT_EQ(r.status, c.with_session) << c.command << ": " << r.body;
    }
    EXPECT_NE(account(), before);
}

// Follows a chain of tokens: the session makes one for a day with a single permission, and that
// one makes another. The new token may not outlive its maker or reach further, and the limited
// token can revoke itself but not the session.
TEST(HttpHostileInputTest, ALimitedTokenStaysLimitedInTimeAndReach) {
    HostileServed s;
    auto command = [&](const std::string& name, const Json& args, const std::string& token) {
        return s.call("POST", "/api/v1/commands/" + name, args.dump(), token);
    };
    auto t1 = command("auth.create_token", {{"name", "s"}, {"days", 1}, {"perms", {"sources:read"}}}, s.admin);
    ASSERT_EQ(t1.status, 200) << t1.body;
    const Json first = Json::parse(t1.body);
    const std::string limited = first["token"];

    // Asks for 100,000 days and names no permissions. The answer is still 200, but the end is cut
    // to that of the first token, and the reach is inherited: sources can be read, roles cannot.
    auto t2 = command("auth.create_token", {{"name", "x"}, {"days", 100000}}, limited);
    ASSERT_EQ(t2.status, 200) << t2.body;
    const Json second = Json::parse(t2.body);
    // Compared as text, which puts the times in order because both come from the same command in
    // the same form.
    EXPECT_LE(second["expires_at"].get<std::string>(), first["expires_at"].get<std::string>());
    const std::string minted = second["token"];
    EXPECT_EQ(s.call("GET", "/api/v1/sources", "", minted).status, 200);
    EXPECT_EQ(s.call("GET", "/api/v1/roles", "", minted).status, 403);

    std::string session_id;
    const Json listed = Json::parse(command("auth.list_tokens", Json::object(), s.admin).body);
    // The session is found by its kind, since signing in gave only its token and revoking needs
    // the id. If several sessions are listed, the last one is used.
    for (const auto& item : listed["items"])
        if (item["kind"] == "session") session_id = item["id"];
    ASSERT_FALSE(session_id.empty()) << listed.dump();
    auto refused = command("auth.revoke_token", {{"id", session_id}}, limited);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(command("auth.whoami", Json::object(), s.admin).status, 200) << "the session still works";
    EXPECT_EQ(command("auth.revoke_token", {{"id", first["id"]}}, limited).body, R"({"revoked":true})");
    EXPECT_EQ(s.call("GET", "/api/v1/sources", "", limited).status, 401);

    // A session's own tokens keep the longest lifetime.
    auto full = command("auth.create_token", {{"name", "long"}, {"days", 5000}}, s.admin);
    ASSERT_EQ(full.status, 200) << full.body;
    auto ends = instant_millis(Json::parse(full.body)["expires_at"].get<std::string>());
    ASSERT_TRUE(ends);
    // 5000 days are cut to 3650. Dividing by 86,400,000 turns milliseconds into days, and the
    // tolerance of 0.01 day, about 14 minutes, covers the time between creating the token and this
    // check.
    EXPECT_NEAR(static_cast<double>(*ends - *instant_millis(now_text())) / 86400000.0, 3650, 0.01);
}

TEST(HttpHostileInputTest, AnIdentityProviderAtAMetadataAddressIsNeverSaved) {
    HostileServed s;
    // A link-local IPv4 address, the unspecified address with a port, and a link-local IPv6
    // address in brackets, so both address families and the parsing of the host are covered.
    for (const char* issuer : {"https://169.254.169.254", "http://0.0.0.0:8080", "https://[fe80::1]"}) {
        auto r = s.call("POST", "/api/v1/identity_providers",
                        Json{{"name", "Cloud"}, {"issuer", issuer}, {"client_id", "x"}}.dump(), s.admin);
        EXPECT_EQ(r.status, 403) << issuer;
        EXPECT_EQ(testing::message_of(r), "that address points inside a private network, which is not allowed");
    }
    EXPECT_EQ(s.p.sqlite("SELECT count(*) FROM docs WHERE kind = 'identity_providers'"), "0\n");
    // Loopback is accepted for a provider, so the refusals above concern particular ranges and not
    // private addresses in general. This has to follow the count, which expects that no provider
    // was saved.
    auto inside = s.call("POST", "/api/v1/identity_providers",
                         Json{{"name", "Inside"}, {"issuer", "http://127.0.0.1:9"}, {"client_id", "x"}}.dump(), s.admin);
    EXPECT_EQ(inside.status, 201) << inside.body;
}

// The README's row for the setting tells what it governs: the addresses people enter, not sign-on providers.
TEST(HttpHostileInputTest, PrivateAddressesAreForSignOnProvidersWithoutTheSetting) {
    std::filesystem::path here(__FILE__);
    // The compiler may have been given a relative path, and the test's working directory need not
    // be the build's. Such a path is therefore resolved from the directory of the program under
    // test.
    if (here.is_relative()) here = std::filesystem::path(testing::vuo_binary()).parent_path() / here;
    std::ifstream in(here.parent_path() / "../../../README.md");
    std::string line, row;
    while (std::getline(in, line))
        if (line.rfind("| `VUO_ALLOW_PRIVATE_URLS` |", 0) == 0) row = line;
    // Also fails when the README could not be opened, because the loop then reads no line. Without
    // this, the check that a phrase is absent would pass on an empty row.
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.find("sign-on providers)"), std::string::npos) << row;
    EXPECT_NE(row.find("Sign-on providers do not need it"), std::string::npos) << row;

    ServedProgram p(testing::ChildProcess::Vars{{"VUO_ALLOW_PRIVATE_URLS", ""}});
    ASSERT_TRUE(p.started());
    std::string admin = testing::sign_in(p.port, testing::kServedAdminEmail, testing::kServedAdminPassword);
    auto post = [&](const std::string& path, const Json& body) {
        return testing::http_call(p.port, HttpCall{"POST", path, testing::with_token(admin), body.dump()});
    };
    // The same private address is used twice: as a provider's issuer it is accepted, as a
    // webhook's target it is refused. The pair shows that the rule depends on what the address is
    // for, as the README's row says.
    auto provider = post("/api/v1/identity_providers", {{"name", "Inside"}, {"issuer", "https://10.1.2.3"}, {"client_id", "x"}});
    EXPECT_EQ(provider.status, 201) << provider.body;
    auto hook = post("/api/v1/alert_configs", {{"name", "w"}, {"event", "x"}, {"channels", {"webhook"}},
                                               {"webhook_url", "http://10.1.2.3/"}, {"webhook_secret", "k-123"}});
    EXPECT_EQ(hook.status, 403) << hook.body;
    EXPECT_EQ(testing::message_of(hook), "that address points inside a private network, which is not allowed");
}

}  // namespace
}  // namespace vuo
