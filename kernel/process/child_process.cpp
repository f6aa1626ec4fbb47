#include "kernel/process/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

extern char** environ;

namespace vuo {

namespace {

void close_quietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Every descriptor from `from` to `to` (inclusive) closed; close_range where the kernel has it, else one by one.
void close_between(unsigned from, unsigned to) {
    if (from > to) return;
    if (::syscall(SYS_close_range, from, to, 0u) == 0) return;
    long most = ::sysconf(_SC_OPEN_MAX);
    unsigned last = most > 0 && static_cast<unsigned long>(most) - 1 < to ? static_cast<unsigned>(most - 1) : to;
    for (unsigned fd = from; fd <= last; ++fd) ::close(static_cast<int>(fd));
}

// Runs in the forked child: only calls that are safe between fork and exec. Writes errno to `report` (negated
// for a step before execve) and
// ends when a step fails; a successful execve closes `report` (close-on-exec) and the parent reads nothing.
[[noreturn]] void become_child(char* const* argv, char* const* envp, const char* folder, int in, int out, int err,
                               int report) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    int e = 0;
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) e = errno;
    if (!e && folder && ::chdir(folder) != 0) e = errno;
    if (!e) {
        // Descriptors opened without close-on-exec (the HTTP runtime's sockets) must not outlive the server
        // in the child; only the report pipe stays, and execve closes it.
        close_between(3, static_cast<unsigned>(report) - 1);
        close_between(static_cast<unsigned>(report) + 1, ~0U);
        ::execve(argv[0], argv, envp);
        e = errno;
    } else {
        e = -e;  // a failure before execve: never read as "not found"
    }
    ssize_t ignored = ::write(report, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
}

// A descriptor numbered 3 or higher, so the child's dup2 onto 0..2 never overwrites it.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

}  // namespace

std::vector<std::string> child_environment(const std::string& drop_prefix, const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        if (!drop_prefix.empty() && entry.compare(0, drop_prefix.size(), drop_prefix) == 0) continue;
        bool replaced = false;
        for (const std::string& x : extra) {
            auto eq = x.find('=');
            if (eq != std::string::npos && entry.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
        }
        if (!replaced) out.push_back(std::move(entry));
    }
    for (const std::string& x : extra) out.push_back(x);
    return out;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::exchange(other.output_, -1)),
      reaped_(std::exchange(other.reaped_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_wait();
        close_output();
        pid_ = std::exchange(other.pid_, -1);
        output_ = std::exchange(other.output_, -1);
        reaped_ = std::exchange(other.reaped_, false);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    kill_and_wait();
    close_output();
}

void ChildProcess::close_output() { close_quietly(output_); }

int ChildProcess::take_output() { return std::exchange(output_, -1); }

Result<std::optional<int>> ChildProcess::poll_exit() {
    if (pid_ <= 0) return internal_error("asking after a child process that was never started");
    if (reaped_) return internal_error("asking after a child process that was already waited for");
    int status = 0;
    for (;;) {
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == 0) return std::optional<int>{};
        if (got == pid_) break;
        if (errno == EINTR) continue;
        return internal_error(std::string("waitpid: ") + std::strerror(errno));
    }
    reaped_ = true;
    if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::optional<int>(128 + WTERMSIG(status));
    return std::optional<int>(255);
}

void ChildProcess::kill_and_wait() {
    if (pid_ <= 0) return;
    // The group outlives its leader while any member lives, and its number is not reused until then, so
    // the kill is safe after the child was reaped and reaches what it left behind.
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    pid_ = -1;
}

Result<ChildProcess> start_child(const ChildSpec& spec) {
    if (spec.argv.empty() || spec.argv.front().empty()) return internal_error("starting a child process: no program");
    // Everything the child needs is built before fork: the child may only make async-signal-safe calls.
    std::vector<std::string> args = spec.argv, env = spec.environment;
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string folder = spec.working_folder.string();

    int in = above_standard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int err = above_standard(spec.error_file.empty()
                                 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                 : ::open(spec.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    int out[2] = {-1, -1}, report[2] = {-1, -1};
    auto close_all = [&] {
        close_quietly(in);
        close_quietly(err);
        close_quietly(out[0]);
        close_quietly(out[1]);
        close_quietly(report[0]);
        close_quietly(report[1]);
    };
    if (in < 0 || err < 0) {
        const int e = errno;
        close_all();
        return internal_error("starting " + spec.argv.front() + ": cannot open its standard streams: " +
                              std::strerror(e));
    }
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        close_all();
        return internal_error(std::string("starting a child process: pipe: ") + std::strerror(e));
    }
    out[0] = above_standard(out[0]);
    out[1] = above_standard(out[1]);
    report[0] = above_standard(report[0]);
    report[1] = above_standard(report[1]);
    if (out[0] < 0 || out[1] < 0 || report[0] < 0 || report[1] < 0) {
        close_all();
        return internal_error("starting a child process: cannot place its pipes");
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        close_all();
        return internal_error(std::string("starting a child process: fork: ") + std::strerror(e));
    }
    if (pid == 0) become_child(argv.data(), envp.data(), folder.empty() ? nullptr : folder.c_str(), in, out[1], err,
                               report[1]);
    // The parent sets the group too, so a kill right after the start cannot miss it.
    ::setpgid(pid, pid);
    close_quietly(in);
    close_quietly(err);
    close_quietly(out[1]);
    close_quietly(report[1]);

    ChildProcess child;
    child.pid_ = pid;
    child.output_ = out[0];
    out[0] = -1;
    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    close_quietly(report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        child.kill_and_wait();
        if (exec_errno == ENOENT || exec_errno == ENOTDIR) return not_found("program not found: " + spec.argv.front());
        return internal_error("starting " + spec.argv.front() + ": " + std::strerror(exec_errno < 0 ? -exec_errno : exec_errno));
    }
    return child;
}

}  // namespace vuo
