/*
 * Runs a shell command with its standard streams redirected, so that a test can exchange lines
 * with it and learn how it ended. The parent keeps one write end and one read end: send fills the
 * first, and next drains the second through buffer_, which holds bytes past the line just
 * returned. wait collects the exit status once and keeps it in status_, which tells the destructor
 * that nothing is left to wait for or kill.
 */
#include "tests/surfaces/mcp/mcp_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vuo::testing {

McpChild::McpChild(const std::string& shell_command, std::filesystem::path err_file) : err_file_(std::move(err_file)) {
    // A child that is gone must not end the test with SIGPIPE when a line is still sent.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) throw std::runtime_error("stderr file");
    pid_ = ::fork();
    // dup2 copies lose close-on-exec, so the shell gets 0, 1 and 2 but none of the original pipe
    // ends; a copy of in[1] in the child would hide the end of its own input. SIGPIPE is reset
    // because an ignored signal stays ignored across exec.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execl("/bin/sh", "sh", "-c", shell_command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    if (pid_ < 0) throw std::runtime_error("fork");
    to_child_ = in[1];
    from_child_ = out[0];
}

McpChild::~McpChild() {
    // Closing the pipes first gives the child an end of input, and so a chance to finish by itself
    // before the kill.
    close_input();
    close_output();
    if (!status_ && pid_ > 0) {
        if (!wait(std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
}

void McpChild::send(const std::string& line) {
    std::string bytes = line + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(to_child_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void McpChild::close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
}

void McpChild::close_output() {
    if (from_child_ >= 0) ::close(from_child_);
    from_child_ = -1;
}

std::optional<Json> McpChild::next(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            // With exceptions off, a line that is not JSON comes back as a discarded value, not as
            // nullopt.
            return Json::parse(line, nullptr, false);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Checked after the buffer, so complete lines already read are still returned after
        // close_output.
        if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
        pollfd p{from_child_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t n = ::read(from_child_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<int> McpChild::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string McpChild::err() const {
    std::ifstream f(err_file_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace vuo::testing
