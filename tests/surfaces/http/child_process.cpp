/*
 * Starts a program with its output and error on two pipes and collects what it writes. The
 * constructor spawns it, out_until and err_until read through drain into texts that keep growing,
 * and wait reaps the process and then picks up the remaining output. The destructor kills and
 * reaps a process that wait has not yet seen end.
 */
#include "tests/surfaces/http/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

extern char** environ;

namespace vuo::testing {

using namespace std::chrono_literals;

ChildProcess::ChildProcess(std::vector<std::string> argv, const Vars& vars, const std::filesystem::path& cwd) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the duplicates made as 1 and 2
    // below do not carry the flag and survive.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::set<std::string> replaced;
    for (const auto& [k, v] : vars) replaced.insert(k);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // An inherited entry such as "LANG=C" is compared by "LANG" alone and dropped if vars
        // names it, so the child never gets two values for it.
        if (!replaced.count(entry.substr(0, entry.find('=')))) env_text.push_back(std::move(entry));
    }
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers are taken only after env_text is complete, since a later push_back could move
    // the strings and leave them dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The path is used as given, without a search through PATH.
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    // The parent's write ends are closed next; while they stayed open, reading would never meet
    // the end of the output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

ChildProcess::~ChildProcess() {
    // Once status_ is set the process is reaped and its number may belong to another, so it must
    // not be signalled.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

static void drain(int fd, std::string& into, const std::string& needle, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    // The search covers all text read so far, so a needle that arrived in an earlier call returns
    // at once.
    while (into.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Short waits of 20 ms let the loop check the time limit even when the child stays silent.
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

const std::string& ChildProcess::out_until(const std::string& needle, std::chrono::milliseconds limit) {
    drain(out_, out_text_, needle, limit);
    return out_text_;
}

const std::string& ChildProcess::err_until(const std::string& needle, std::chrono::milliseconds limit) {
    drain(err_, err_text_, needle, limit);
    return err_text_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < until) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // A process ended by SIGKILL, signal 9, gives 137, as a shell would report it.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (status_) {
        // The needle is a byte not expected in the output, so reading goes on to the end of the
        // stream; the limit covers a descendant that still holds the pipe open.
        drain(out_, out_text_, "\x01", 200ms);
        drain(err_, err_text_, "\x01", 200ms);
    }
    return status_;
}

std::vector<std::string> ChildProcess::thread_names() const {
    std::vector<std::string> names;
    // Linux lists one folder per thread here, and comm holds at most 15 characters of its name.
    // The iterator throws if the process is gone.
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string n;
        std::getline(comm, n);
        names.push_back(n);
    }
    return names;
}

std::string last_line(const std::string& text) {
    std::string t = text;
    // Just one line end is removed: "a\nb\n" gives "b", while "a\n\n" gives an empty line.
    if (!t.empty() && t.back() == '\n') t.pop_back();
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace vuo::testing
