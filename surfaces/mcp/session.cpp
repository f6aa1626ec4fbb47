/*
 * Runs one MCP session as JSON-RPC 2.0, one message per line, over two file descriptors.
 * read_lines cuts the input into lines, handle_line parses each, and handle_message either answers
 * at once or hands a tools/call to the pool, so tool answers can come back in another order than
 * the calls. Both paths end in write_message, whose failure flag also stops the reader. The tool
 * methods are refused until initialize has been answered. serve drives all this and turns a read
 * error, a write error or a missing initialize into the returned error.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kernel/text.h"
#include "kernel/validate/json_depth.h"
#include "surfaces/http/blocking_pool.h"
#include "surfaces/mcp/mcp.h"

namespace vuo {
namespace {

constexpr int kMcpParseError = -32700;
constexpr int kMcpInvalidRequest = -32600;
constexpr int kMcpMethodNotFound = -32601;
constexpr int kMcpInvalidParams = -32602;

const char* const kMcpFallbackText =
    "Something went wrong inside Vuo Zurur while running that tool. Please try again.";

Json mcp_answer(const Json& id, Json result) {
    return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json mcp_error_answer(const Json& id, int code, const char* message) {
    return Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// The reader works on the calling thread; answers are written by whichever thread has one, one whole line
// at a time under the writer's lock. Tool calls run on the pool and never hold up reading.
class McpSession {
public:
    McpSession(std::shared_ptr<const McpServer> server, int in_fd, int out_fd)
        : server_(std::move(server)), in_fd_(in_fd), out_fd_(out_fd), pool_(64, std::chrono::seconds(10), "vuo-mcp-pool") {}
    // The pool goes first because its tasks use this object's mutex and wake-up pipe. Leaving it
    // to member destruction would be too late: pool_ is declared before write_mutex_, so the mutex
    // would be destroyed before it.
    ~McpSession() {
        pool_.shutdown();
        if (wake_[0] >= 0) ::close(wake_[0]);
        if (wake_[1] >= 0) ::close(wake_[1]);
    }

    Result<void> serve();

private:
    enum class InputEnd { closed, read_failed, write_failed };

    InputEnd read_lines();
    void handle_line(std::string_view line);
    void handle_message(const Json& message);
    void start_tool_call(Json id, const Json& params);
    void write_message(const Json& message);

    std::shared_ptr<const McpServer> server_;
    const int in_fd_;
    const int out_fd_;
    BlockingPool pool_;
    int wake_[2] = {-1, -1};  // written once when a write fails, so a blocked read stops waiting
    // Kept apart from errno, which the pool shutdown between the failed read and the report could
    // overwrite.
    int read_errno_ = 0;
    // Touched only by the reading thread, so it needs no lock.
    bool initialize_seen_ = false;
    std::atomic<bool> initialised_{false};

    // Guards the output descriptor and the two fields below, which pool threads and the reader
    // share.
    std::mutex write_mutex_;
    bool write_failed_ = false;
    int write_errno_ = 0;
};

void McpSession::write_message(const Json& message) {
    // No indent keeps the message on one line, since line feeds inside strings are escaped. The
    // replace handler substitutes invalid UTF-8 where the default would throw. Serialising happens
    // before the lock, so a large answer does not hold up other writers.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    std::lock_guard<std::mutex> lock(write_mutex_);
    // After a failure part of a line may already be out, and anything written later would be glued
    // onto it.
    if (write_failed_) return;
    std::size_t done = 0;
    while (done < line.size()) {
        // A write may take only part of the line: if 60 of 100 bytes go out, the next round sends
        // the remaining 40 from offset 60.
        ssize_t n = ::write(out_fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_failed_ = true;
            // A write that returns 0 sets no errno, so EIO stands in for it.
            write_errno_ = n < 0 ? errno : EIO;
            // The flag is already set here, so a reader woken by this byte finds it once it gets
            // the lock.
            if (wake_[1] >= 0) {
                char one = 1;
                [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &one, 1);
            }
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Expects params that handle_message has already checked: a missing or non-string name would throw
// here, on the reading thread. The id, name and arguments are copied into the task because the
// parsed message is gone once handle_line returns.
void McpSession::start_tool_call(Json id, const Json& params) {
    Json arguments;  // null when absent
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
    std::string name = params.at("name").get<std::string>();
    pool_.submit([this, server = server_, id = std::move(id), name = std::move(name),
                  arguments = std::move(arguments)] {
        Json result;
        // Whatever the tool throws becomes a result with the fallback text, so the client still
        // gets an answer for this id.
        try {
            result = mcp_call_tool(*server, name, arguments);
        } catch (...) {
            result = text_tool_result(kMcpFallbackText, true);
        }
        write_message(mcp_answer(id, std::move(result)));
    });
}

void McpSession::handle_message(const Json& message) {
    static const Json null_id;
    // Arrays stop here too, so a JSON-RPC batch gets a single Invalid Request answer.
    if (!message.is_object()) {
        write_message(mcp_error_answer(null_id, kMcpInvalidRequest, "Invalid Request"));
        return;
    }
    auto id_it = message.find("id");
    bool has_id = id_it != message.end();
    // An id of null, true or an object cannot be echoed back. Errors for such a message carry a
    // null id, and a message with a method is rejected further down.
    bool usable_id = has_id && (id_it->is_number() || id_it->is_string());
    const Json& reply_id = usable_id ? *id_it : null_id;

    auto version = message.find("jsonrpc");
    if (version == message.end() || !version->is_string() || *version != "2.0") {
        write_message(mcp_error_answer(reply_id, kMcpInvalidRequest, "Invalid Request"));
        return;
    }
    auto method_it = message.find("method");
    if (method_it == message.end()) {
        // A client's answer to a request of ours; we send none, so there is nothing to match it to.
        if (message.contains("result") || message.contains("error")) return;
        write_message(mcp_error_answer(reply_id, kMcpInvalidRequest, "Invalid Request"));
        return;
    }
    if (!method_it->is_string() || (has_id && !usable_id)) {
        write_message(mcp_error_answer(reply_id, kMcpInvalidRequest, "Invalid Request"));
        return;
    }
    // This comes before the method is looked at, so an initialize without an id is dropped and
    // does not count as received.
    if (!has_id) return;  // notifications, cancellation included, need no answer
    const std::string& method = method_it->get_ref<const std::string&>();
    static const Json no_params = Json::object();
    auto params_it = message.find("params");
    const Json& params = params_it == message.end() ? no_params : *params_it;

    if (method == "initialize") {
        if (initialize_seen_) {
            write_message(mcp_error_answer(reply_id, kMcpInvalidRequest, "initialize was already received"));
            return;
        }
        initialize_seen_ = true;
        Json info = mcp_server_info();
        info["protocolVersion"] = mcp_protocol_version(params.is_object() ? params.value("protocolVersion", Json())
                                                                          : Json());
        write_message(mcp_answer(reply_id, std::move(info)));
        // write_message takes this same non-recursive mutex, so the lock can only be taken after
        // it returns. The session counts as initialised only if no write has failed, which lets
        // serve tell a failed start from a later break.
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (!write_failed_) initialised_ = true;
        return;
    }
    // Placed ahead of the initialised check so that a client can ping before initialize.
    if (method == "ping") {
        write_message(mcp_answer(reply_id, Json::object()));
        return;
    }
    if (!initialised_) {
        write_message(mcp_error_answer(reply_id, kMcpInvalidRequest,
                                       "the session is not initialised yet: send initialize first"));
        return;
    }
    if (method == "tools/list") {
        write_message(mcp_answer(reply_id, mcp_list_tools(*server_)));
        return;
    }
    if (method == "tools/call") {
        // Arguments may be absent, null or an object. {"name": "vuo_get"} passes, while adding
        // "arguments": [] gives Invalid params.
        bool fits = params_it != message.end() && params.is_object();
        if (fits) {
            auto name = params.find("name");
            auto arguments = params.find("arguments");
            fits = name != params.end() && name->is_string() &&
                   (arguments == params.end() || arguments->is_object() || arguments->is_null());
        }
        if (!fits) {
            write_message(mcp_error_answer(reply_id, kMcpInvalidParams, "Invalid params"));
            return;
        }
        start_tool_call(reply_id, params);
        return;
    }
    write_message(mcp_error_answer(reply_id, kMcpMethodNotFound, "Method not found"));
}

void McpSession::handle_line(std::string_view line) {
    // Accepts CRLF line ends; a line that is then empty is skipped without an answer.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    std::optional<Json> message;
    JsonFault fault = JsonFault::none;
    // Text that is not valid UTF-8 never reaches the parser; message stays empty and the parse
    // error below covers it.
    if (valid_utf8(line)) message = read_json_text(line, fault);
    if (!message || fault != JsonFault::none) {
        write_message(mcp_error_answer(Json(), kMcpParseError, "Parse error"));
        return;
    }
    handle_message(*message);
}

McpSession::InputEnd McpSession::read_lines() {
    std::string buffer;
    std::size_t scanned = 0;  // bytes of `buffer` known to hold no line feed
    std::vector<char> chunk(1 << 16);
    pollfd watch[2] = {{in_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(write_mutex_);
            if (write_failed_) return InputEnd::write_failed;
        }
        if (wake_[0] >= 0) {
            int ready = ::poll(watch, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // The wake-up byte is never read out, so poll keeps reporting it.
            if (ready > 0 && (watch[1].revents & POLLIN)) continue;  // the check above ends the loop
        }
        ssize_t n = ::read(in_fd_, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            read_errno_ = errno;
            return InputEnd::read_failed;
        }
        if (n == 0) {
            // A last message without its line feed is still a message.
            if (!buffer.empty()) handle_line(buffer);
            return InputEnd::closed;
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        // With "ab\ncd" in the buffer, "ab" is handled, "cd" is kept and scanned becomes 2. When
        // "e\n" arrives the search starts at 2 and yields "cde". The views stay valid because the
        // buffer is only trimmed after the loop.
        for (std::size_t end; (end = buffer.find('\n', scanned)) != std::string::npos;) {
            handle_line(std::string_view(buffer).substr(start, end - start));
            start = end + 1;
            scanned = start;
        }
        if (start > 0) buffer.erase(0, start);
        scanned = buffer.size();
    }
}

Result<void> McpSession::serve() {
    // Without the wake-up pipe a failed write is still noticed, only at the next line read.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    InputEnd end = read_lines();
    // Calls still running finish and write their answers before the session reports how it ended.
    pool_.shutdown();
    bool started = initialised_;
    std::string prefix = started ? "the MCP connection ended unexpectedly: " : "could not start the MCP server: ";
    {
        // Checked after the pool has drained, so a failure while writing the last answers counts
        // even if the input closed normally. It also takes precedence over a read error.
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (write_failed_)
            return unavailable(prefix + "could not write standard output: " + std::strerror(write_errno_));
    }
    if (end == InputEnd::read_failed)
        return unavailable(prefix + "could not read standard input: " + std::strerror(read_errno_));
    if (!started) return unavailable("could not start the MCP server: standard input ended before initialize");
    return {};
}

}  // namespace

Result<void> mcp_serve_stdio(std::shared_ptr<const McpServer> server, int in_fd, int out_fd) {
    McpSession session(std::move(server), in_fd, out_fd);
    return session.serve();
}

}  // namespace vuo
