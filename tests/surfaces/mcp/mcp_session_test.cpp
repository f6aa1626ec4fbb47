// The MCP session on pipes in this process: the wire answers, their order, the ends of a session, and
// standard output kept for the protocol.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <iostream>
#include <sstream>
#include <thread>

#include "kernel/registry/registry.h"
#include "kernel/testkit/testkit.h"
#include "surfaces/backend/local_backend.h"
#include "surfaces/mcp/mcp.h"
#include "tests/surfaces/mcp/mcp_recording.h"

namespace vuo {
namespace {

using namespace std::chrono_literals;
using testing::mcp_sample_meta;
using testing::mcp_test_server;
using testing::McpRecordingBackend;

// Carries id 1, so its answer has to be read before a test uses that id again.
const char* const kSessionInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// Has no id and is therefore a notification: nothing answers it, which is why initialise() reads a
// single line after sending both.
const char* const kSessionInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Both strings are pasted in unescaped: `arguments` must be JSON text itself, such as {} or
// {"name":"a"}, and `name` must not contain quotes.
std::string mcp_session_call(int id, const std::string& name, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":)" + arguments + "}}";
}

// mcp_serve_stdio on its own thread over two pipes; the test writes requests and reads answer lines.
class McpPipeSession {
public:
    // Makes one pipe for each direction. The test keeps the outer ends, and the thread running
    // mcp_serve_stdio gets the inner ones. All four members are set before the thread starts,
    // because it reads session_in_ and session_out_ through `this`.
    explicit McpPipeSession(std::shared_ptr<const McpServer> server) {
        // Writes to a pipe whose reader is gone must fail with EPIPE here, as in the program.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        to_session_ = in[1];
        from_session_ = out[0];
        session_in_ = in[0];
        session_out_ = out[1];
        result_ = std::async(std::launch::async, [this, server = std::move(server)] {
            // The thread closes its own ends once serving is over. That turns a waiting next()
            // into an end of output instead of a timeout, and makes a test still writing get EPIPE
            // instead of blocking on a full pipe.
            auto r = mcp_serve_stdio(server, session_in_, session_out_);
            ::close(session_in_);
            ::close(session_out_);
            return r;
        });
    }
    ~McpPipeSession() {
        // Both closes come before the wait: the first lets the session see the end of its input,
        // the second makes a write with no reader fail. The thread uses this object, so it has to
        // be finished before the members go. After result() the future is no longer valid and
        // there is nothing to wait for.
        close_input();
        close_output();
        if (result_.valid()) result_.wait();
    }

    void send_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A pipe can take fewer bytes than offered, so the loop goes on from where the last
            // write stopped. A failed write returns silently; the tests see the broken session
            // through next() or result().
            ssize_t n = ::write(to_session_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void send(const std::string& line) { send_raw(line + "\n"); }
    void close_input() {
        // The -1 makes a second call do nothing. finish() followed by the destructor closes twice,
        // and by then the old number could belong to another descriptor.
        if (to_session_ >= 0) ::close(to_session_);
        to_session_ = -1;
    }
    void close_output() {
        if (from_session_ >= 0) ::close(from_session_);
        from_session_ = -1;
    }

    // The next answer line, parsed; none when nothing came within the limit or the output ended.
    std::optional<Json> next(std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // One read may bring several answers or part of one. Complete lines are served from
            // the buffer first, and the rest stays there for the next call.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                // Parsing throws on anything that is not JSON, so a stray line on the protocol's
                // output fails the test.
                return Json::parse(line);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_session_, POLLIN, 0};
            // Each round polls only for the time left, so `limit` bounds the whole call and not
            // each chunk. A closed writer also wakes the poll; the read then gives 0 and the
            // result is nullopt.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[65536];
            ssize_t n = ::read(from_session_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The next answer, or the text "no answer".
    Json answer(std::chrono::milliseconds limit = 10s) { return next(limit).value_or(Json("no answer")); }

    // Only looks at the state and may be repeated, while result() takes the value out of the
    // future and works once per session.
    bool ended_within(std::chrono::milliseconds limit) { return result_.wait_for(limit) == std::future_status::ready; }
    Result<void> result() { return result_.get(); }
    // The orderly end: closing the input lets the session finish, and result() blocks until it
    // has.
    Result<void> finish() {
        close_input();
        return result();
    }
    void initialise() {
        send(kSessionInit);
        send(kSessionInitialized);
        auto answer = next();
        if (!answer || !answer->contains("result")) throw std::runtime_error("no answer to initialize");
    }

private:
    // The first two belong to the test side and are closed by close_input and close_output; the
    // last two are closed by the session thread.
    int to_session_ = -1, from_session_ = -1, session_in_ = -1, session_out_ = -1;
    std::string buffer_;
    std::future<Result<void>> result_;
};

std::shared_ptr<McpRecordingBackend> mcp_session_backend() {
    auto b = std::make_shared<McpRecordingBackend>();
    b->meta_answer = mcp_sample_meta();
    return b;
}

Json mcp_wire_error(const Json& id, int code, const char* message) {
    return Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

TEST(McpSessionTest, WireAnswersLineByLine) {
    auto b = mcp_session_backend();
    McpPipeSession s(mcp_test_server(b, false));
    // A default-constructed Json is null, the id expected in an answer when the request's own id
    // could not be read or is not usable.
    const Json null_id;
    struct Step {
        std::string line;
        std::optional<Json> answer;  // none: no answer (checked with the ping after it)
    };
    // Before initialize a ping is answered, while other requests are refused with -32600 under
    // their own id. Each step here needs an answer, since the loop dereferences it unchecked.
    const std::vector<Step> before = {
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})",
         mcp_wire_error(5, -32600, "the session is not initialised yet: send initialize first")},
        {R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})",
         mcp_wire_error(6, -32600, "the session is not initialised yet: send initialize first")},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", Json::parse(R"({"id":7,"jsonrpc":"2.0","result":{}})")},
    };
    for (const auto& step : before) {
        s.send(step.line);
        EXPECT_EQ(s.answer(), *step.answer) << step.line;
    }
    // Asks for a protocol version other than the one in kSessionInit and expects that same version
    // back; the extra _meta must not disturb the request.
    s.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","_meta":{}}})");
    auto init = s.next();
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)["id"], 1);
    EXPECT_EQ((*init)["result"]["protocolVersion"], "2024-11-05");
    EXPECT_EQ((*init)["result"]["serverInfo"], Json::parse(R"({"name":"vuo-space","version":"0.2.0"})"));

    // All steps share one session, so each also shows that the bad line before it did not end the
    // session. Notifications, stray responses and an empty line stay unanswered. Text that cannot
    // be parsed gives -32700 with a null id; this covers a byte that is not valid UTF-8 and 300
    // nested arrays, which are well-formed but too deep. Arrays, even of valid pings, are refused
    // whole with one -32600. A malformed request gets its id back only when that is a string or a
    // number. A trailing carriage return is accepted.
    const std::vector<Step> after = {
        {kSessionInitialized, std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"tools/list"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":9,"result":{}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"x"}})", std::nullopt},
        {"", std::nullopt},
        {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", mcp_wire_error(3, -32601, "Method not found")},
        {R"({"jsonrpc":"2.0","id":3,"method":"prompts/list","params":{}})", mcp_wire_error(3, -32601, "Method not found")},
        {"not json", mcp_wire_error(null_id, -32700, "Parse error")},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"a\":\"\xff\"}}",
         mcp_wire_error(null_id, -32700, "Parse error")},
        {std::string(300, '[') + std::string(300, ']'), mcp_wire_error(null_id, -32700, "Parse error")},
        {"[1]", mcp_wire_error(null_id, -32600, "Invalid Request")},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
         mcp_wire_error(null_id, -32600, "Invalid Request")},
        {"7", mcp_wire_error(null_id, -32600, "Invalid Request")},
        {R"({"id":8,"method":"ping"})", mcp_wire_error(8, -32600, "Invalid Request")},
        {R"({"jsonrpc":"1.0","id":"v","method":"ping"})", mcp_wire_error("v", -32600, "Invalid Request")},
        {R"({"jsonrpc":"2.0","id":8,"method":5})", mcp_wire_error(8, -32600, "Invalid Request")},
        {R"({"jsonrpc":"2.0","id":8})", mcp_wire_error(8, -32600, "Invalid Request")},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", mcp_wire_error(null_id, -32600, "Invalid Request")},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", mcp_wire_error(null_id, -32600, "Invalid Request")},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", mcp_wire_error(null_id, -32600, "Invalid Request")},
        {R"({"jsonrpc":"2.0","id":"s","method":"ping"})", Json::parse(R"({"id":"s","jsonrpc":"2.0","result":{}})")},
        {"{\"jsonrpc\":\"2.0\",\"id\":2.5,\"method\":\"ping\"}\r", Json::parse(R"({"id":2.5,"jsonrpc":"2.0","result":{}})")},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
         mcp_wire_error(4, -32600, "initialize was already received")},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call"})", mcp_wire_error(10, -32602, "Invalid params")},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":[]})", mcp_wire_error(10, -32602, "Invalid params")},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"arguments":{}}})",
         mcp_wire_error(10, -32602, "Invalid params")},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":5}})", mcp_wire_error(10, -32602, "Invalid params")},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"vuo_overview","arguments":[]}})",
         mcp_wire_error(10, -32602, "Invalid params")},
    };
    // Starts at 100 to stay clear of the ids in the table.
    int ping = 100;
    for (const auto& step : after) {
        s.send(step.line);
        if (step.answer) {
            EXPECT_EQ(s.answer(), *step.answer) << step.line;
        } else {
            // Silence is proved without waiting for a timeout: if the step did produce an answer,
            // that line would arrive ahead of this ping's and the comparison would fail.
            s.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(ping) + R"(,"method":"ping"})");
            EXPECT_EQ(s.answer(), Json::parse(R"({"jsonrpc":"2.0","result":{},"id":)" + std::to_string(ping) + "}"))
                << step.line;
            ++ping;
        }
    }

    // The cursor makes no difference: the full list comes in one answer and offers no further
    // page. The expected value comes from a second server built over the same backend with the
    // same read_only value.
    s.send(R"({"jsonrpc":"2.0","id":11,"method":"tools/list","params":{"cursor":"x"}})");
    auto listed = s.next();
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["result"], mcp_list_tools(*mcp_test_server(b, false)));
    EXPECT_FALSE((*listed)["result"].contains("nextCursor"));

    // Leaving out the arguments is allowed, unlike the [] refused above. The canned {"ok":true}
    // comes back as text, indented by two spaces.
    s.send(R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"vuo_overview","_meta":{"progressToken":1}}})");
    auto called = s.next();
    ASSERT_TRUE(called);
    EXPECT_EQ(*called, Json({{"id", 12}, {"jsonrpc", "2.0"}, {"result", text_tool_result("{\n  \"ok\": true\n}", false)}}));
    // Null arguments pass the protocol check as well, so the missing resource and id show up as a
    // tool result with isError and not as a JSON-RPC error. The string id comes back unchanged.
    s.send(R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"vuo_get","arguments":null}})");
    auto text_id = s.next();
    ASSERT_TRUE(text_id);
    EXPECT_EQ((*text_id)["id"], "t");
    EXPECT_EQ((*text_id)["result"]["isError"], true);

    EXPECT_TRUE(s.finish());
}

TEST(McpSessionTest, TheInputEndsBeforeInitialize) {
    const std::string ended = "could not start the MCP server: standard input ended before initialize";
    struct Case {
        const char* name;
        std::string input;
        int answers;
    };
    // The ping is answered even before initialize. In the last case the one answer is the parse
    // error for "x"; the notification adds none.
    const std::vector<Case> cases = {
        {"nothing", "", 0},
        {"only a ping", "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\n", 1},
        {"garbage and a notification", "x\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n", 1},
    };
    for (const auto& c : cases) {
        McpPipeSession s(mcp_test_server(mcp_session_backend(), false));
        s.send_raw(c.input);
        s.close_input();
        // Waiting for the result first means the session has written everything and closed its
        // end. The answers are then waiting in the pipe, and the counting loop stops at the end of
        // output.
        auto r = s.result();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, ErrorKind::unavailable);
        EXPECT_EQ(r.error().message, ended) << c.name;
        int answers = 0;
        while (s.next(100ms)) ++answers;
        EXPECT_EQ(answers, c.answers) << c.name;
    }
}

TEST(McpSessionTest, AVeryLongLineAndALastLineWithoutItsLineFeed) {
    McpPipeSession s(mcp_test_server(mcp_session_backend(), false));
    // 50 MiB is 52,428,800 bytes, far more than a pipe holds, so sending blocks until the session
    // has read most of it. The writer has its own thread so that the test can wait for answers
    // meanwhile.
    std::string pad(50 * 1024 * 1024, 'x');
    std::thread writer([&] {
        s.send(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + pad + "\"}}");
        s.send(kSessionInit);
        // send_raw adds no line feed, so only the end of input completes this line; it must still
        // be answered like the others.
        s.send_raw(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
        s.close_input();
    });
    EXPECT_EQ(s.answer(180s), Json::parse(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
    EXPECT_TRUE(s.next(180s));
    EXPECT_EQ(s.answer(180s), Json::parse(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
    // The writer uses `s` and closes its input as its last step, so it is joined before the result
    // is taken.
    writer.join();
    EXPECT_TRUE(s.result());
}

TEST(McpSessionTest, ASlowCallDoesNotHoldUpLaterOnesAndTheEndWaitsForIt) {
    auto b = mcp_session_backend();
    std::promise<void> release;
    // A shared future can be copied into the hook, which std::function requires, and be waited on
    // from several threads. Only the line "overview" is held; other calls pass straight through.
    std::shared_future<void> released = release.get_future().share();
    b->before_answer = [released](const std::string& call) {
        if (call == "overview") released.wait();
    };
    McpPipeSession s(mcp_test_server(b, false));
    s.initialise();
    s.send(mcp_session_call(1, "vuo_overview", "{}"));
    s.send(mcp_session_call(2, "vuo_describe", R"({"name":"a"})"));
    s.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
    auto first = s.next();
    auto second = s.next();
    ASSERT_TRUE(first && second);
    // Calls 2 and 3 may finish in either order, so their ids are compared as a set. Id 1 cannot be
    // among them while the gate is closed.
    std::set<Json> ids = {(*first)["id"], (*second)["id"]};
    EXPECT_EQ(ids, (std::set<Json>{2, 3}));
    s.close_input();
    // The input is gone, but the slow call is still running: the session waits for it.
    EXPECT_FALSE(s.ended_within(300ms));
    // Opening the gate lets call 1 answer although the input is long closed, and only then can
    // result() return.
    release.set_value();
    auto last = s.next();
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["id"], 1);
    EXPECT_EQ((*last)["result"]["isError"], false);
    EXPECT_TRUE(s.result());
}

TEST(McpSessionTest, AThrowingCallAnswersTheFallbackAndTheSessionGoesOn) {
    auto b = mcp_session_backend();
    // meta() and catalog() do not look at this flag, so it hits the tool call and leaves the
    // catalogue alone.
    b->throws = true;
    McpPipeSession s(mcp_test_server(b, false));
    s.initialise();
    s.send(mcp_session_call(2, "vuo_get", R"({"resource":"users","id":"u"})"));
    auto failed = s.next();
    ASSERT_TRUE(failed);
    // The whole result is compared, so the exception's own text must not reach the client.
    EXPECT_EQ((*failed)["result"],
              text_tool_result("Something went wrong inside Vuo Zurur while running that tool. Please try again.", true));
    s.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    EXPECT_EQ(s.answer(), Json::parse(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
    // No call is running here: the failed one and the ping have both been answered, so the field
    // can change without a race.
    b->throws = false;
    s.send(mcp_session_call(4, "vuo_overview", "{}"));
    auto ok = s.next();
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["result"]["isError"], false);
    EXPECT_TRUE(s.finish());
}

TEST(McpSessionTest, AClosedOutputEndsTheSessionAfterTheRunningCalls) {
    // The wording depends on how far the session got: this one applies once initialize was
    // answered, while the last block expects "could not start the MCP server". The tail is the
    // system's text for EPIPE.
    const std::string broken = "the MCP connection ended unexpectedly: could not write standard output: Broken pipe";
    {
        auto b = mcp_session_backend();
        McpPipeSession s(mcp_test_server(b, false));
        s.initialise();
        // Leaves the pipe without a reader, so the session's next write fails. The answer to
        // initialize has already been read by then.
        s.close_output();
        s.send(mcp_session_call(2, "vuo_get", R"({"resource":"users","id":"u"})"));
        s.close_input();
        auto r = s.result();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::unavailable);
        EXPECT_EQ(r.error().message, broken);
        // The call reached the backend although its answer could not be delivered. The session has
        // ended, so no later call can follow this entry.
        EXPECT_EQ(b->calls().back(), "get users u");
    }
    {
        // The input stays open: the failed write alone ends the session.
        McpPipeSession s(mcp_test_server(mcp_session_backend(), false));
        s.initialise();
        s.close_output();
        s.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
        // Checked with a limit first, because result() would block without end if the session kept
        // waiting for more input.
        ASSERT_TRUE(s.ended_within(10s));
        auto r = s.result();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, broken);
    }
    {
        McpPipeSession s(mcp_test_server(mcp_session_backend(), false));
        // Closed before anything is sent, so the answer to initialize is the write that fails, and
        // the failure counts as one of starting.
        s.close_output();
        s.send(kSessionInit);
        auto r = s.finish();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "could not start the MCP server: could not write standard output: Broken pipe");
    }
}

// Runs `run` with descriptors 0, 1 and 2 on these files, then puts the test's own back.
void mcp_with_standard_files(const std::filesystem::path& in, const std::filesystem::path& out,
                         const std::filesystem::path& err, const std::function<void()>& run) {
    // Text still in the buffers belongs to the test's own output and has to leave before the
    // descriptors change. The flushes after run() do the same in the other direction, so that late
    // prints land in the given files.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
    int files[3] = {::open(in.c_str(), O_RDONLY | O_CLOEXEC), ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                    ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    // std::cout and printf both end up on descriptor 1, so swapping descriptors catches prints
    // that replacing a stream buffer would miss. The saved duplicates keep the original files open
    // until they are put back.
    for (int fd = 0; fd < 3; ++fd) ::dup2(files[fd], fd);
    run();
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
        ::close(files[fd]);
    }
}

std::string mcp_session_file_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(McpSessionTest, StrayPrintsLandOnStandardError) {
    // Registers a command that prints through both std::cout and printf while it runs, then
    // returns a normal value, so a session is exercised whose tools write to standard output
    // themselves.
    TestKit kit = start_test_kit([](Registry& reg) {
        add_command(reg, command_permission(new_command("mcptest.stray", "Prints", [](const Context&, const Json&) -> Result<Json> {
                                                std::cout << "stray" << std::endl;
                                                std::printf("stray printf\n");
                                                std::fflush(stdout);
                                                return Json{{"printed", true}};
                                            }),
                                            "mcptest:read"));
    });
    auto backend = std::make_shared<LocalBackend>(kit_admin_context(kit));
    std::filesystem::path dir = make_temp_folder("vuo-mcp-stray-");
    {
        // The inner block closes the file, and so flushes it, before the session opens it. The end
        // of the file follows right after the call, so the session ends by itself once that call
        // is answered.
        std::ofstream in(dir / "in");
        in << kSessionInit << "\n" << kSessionInitialized << "\n"
           << mcp_session_call(2, "vuo_command", R"({"name":"mcptest.stray"})") << "\n";
    }
    Result<void> result;
    mcp_with_standard_files(dir / "in", dir / "out", dir / "err", [&] {
        result = run_mcp_command(backend, true, [](const std::string&) { return std::optional<std::string>(); });
    });
    EXPECT_TRUE(result) << result.error().message;
    // Both files are read before the folder is removed; the checks below work on these copies.
    std::string out = mcp_session_file_text(dir / "out");
    std::string err = mcp_session_file_text(dir / "err");
    std::filesystem::remove_all(dir);
    // The bare word covers both prints. They must not merely vanish either: the next two checks
    // find each of them, with its line feed, on standard error.
    EXPECT_EQ(out.find("stray"), std::string::npos) << out;
    EXPECT_NE(err.find("stray\n"), std::string::npos) << err;
    EXPECT_NE(err.find("stray printf\n"), std::string::npos) << err;
    std::istringstream lines(out);
    std::vector<Json> answers;
    // A line that is not JSON would throw here, so this also checks that the output holds nothing
    // but protocol messages.
    for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
    // Three lines went in but two answers are due, for initialize and the call; the notification
    // between them gets none. isError being false shows that the printing command ran to its end.
    ASSERT_EQ(answers.size(), 2u) << out;
    EXPECT_EQ(answers[1]["id"], 2);
    EXPECT_EQ(answers[1]["result"]["isError"], false) << answers[1].dump();
}

}  // namespace
}  // namespace vuo
