// The launcher's Linux layer: the server and the browser opener start in sessions of their own, so they
// outlive the launcher and the terminal it may have been started from; neither is ever waited for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "launcher/launcher.h"

extern char** environ;

namespace vuo::launcher {

namespace {

std::string linux_error_text(int error) { return std::strerror(error); }

bool linux_probe(int milliseconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(kPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        accepted = true;
    } else if (errno == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 1) {
                int error = 0;
                socklen_t length = sizeof error;
                accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return accepted;
}

Answer<std::string> linux_own_program() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Answer<std::string>::failed(ec.message());
    return Answer<std::string>::ok(self.string());
}

std::optional<std::string> linux_env(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

// Owner-only for every folder it makes: the first start writes the administrator's password to the log.
// Folders that already exist keep their mode.
Outcome linux_make_folders(const std::string& path) {
    std::filesystem::path whole(path);
    std::filesystem::path prefix;
    for (const auto& part : whole) {
        prefix /= part;
        if (part.empty()) continue;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Outcome::failed(linux_error_text(ENOTDIR));
            continue;
        }
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            int error = errno;
            // Another process may have made it in between.
            if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return Outcome::failed(linux_error_text(error));
        }
    }
    return Outcome::ok();
}

Answer<LogHandles> linux_open_log(const std::string& path) {
    int out = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0) return Answer<LogHandles>::failed(linux_error_text(errno));
    // A duplicate rather than a second open, so both outputs share one position and never overwrite.
    int err = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
    if (err < 0) {
        int error = errno;
        ::close(out);
        return Answer<LogHandles>::failed(linux_error_text(error));
    }
    return Answer<LogHandles>::ok(LogHandles{out, err});
}

// Spawns `program` in a session of its own and leaves it running; answers 0 or the error number.
int linux_spawn_detached(const std::string& program, const std::vector<std::string>& args, bool search_path,
                         int out, int err, char* const* env) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int e = posix_spawn_file_actions_init(&actions)) return e;
    if (int e = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return e;
    }
    int e = 0;
    // Both log descriptors name one open file, so the order of these moves cannot lose it; the null
    // device comes last in case the launcher itself was started without standard input.
    if (out >= 0) {
        if (!e) e = posix_spawn_file_actions_adddup2(&actions, out, 1);
        if (!e) e = posix_spawn_file_actions_adddup2(&actions, err, 2);
    } else {
        if (!e) e = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (!e) e = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (!e) e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!e) e = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (!e) {
        e = search_path ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), env)
                        : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), env);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return e;
}

Outcome linux_start_server(const std::string& program, const std::vector<std::string>& args,
                           const LogHandles& log) {
    std::vector<std::string> own;
    for (char** entry = environ; entry && *entry; ++entry) own.emplace_back(*entry);
    auto entries = server_environment(own);
    std::vector<char*> env;
    for (auto& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);

    int e = linux_spawn_detached(program, args, false, static_cast<int>(log.out), static_cast<int>(log.err),
                                 env.data());
    // The server holds its own copies now; the launcher's are of no further use either way.
    ::close(static_cast<int>(log.out));
    ::close(static_cast<int>(log.err));
    if (e) return Outcome::failed(linux_error_text(e));
    return Outcome::ok();
}

Outcome linux_open_browser(const std::string& url) {
    int e = linux_spawn_detached("xdg-open", {url}, true, -1, -1, environ);
    if (e) return Outcome::failed(linux_error_text(e));
    return Outcome::ok();
}

std::int64_t linux_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void linux_pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Standard error always has the text; on a desktop a dialog shows it too, as the launcher has no window.
void linux_show_error(const std::string& text) {
    std::string line = text + "\n";
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    auto set = [](const char* name) { return std::getenv(name) != nullptr; };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions)) return;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Paths may hold "&" or "<", which the dialog would otherwise read as markup.
    std::vector<std::string> args = {"zenity", "--error", "--no-markup", "--title", kCaption, "--text", text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

LauncherPlatform system_platform() {
    LauncherPlatform p;
    p.probe = linux_probe;
    p.own_program = linux_own_program;
    p.env = linux_env;
    p.make_folders = linux_make_folders;
    p.open_log = linux_open_log;
    p.start_server = linux_start_server;
    p.open_browser = linux_open_browser;
    p.now = linux_now;
    p.pause = linux_pause;
    p.show_error = linux_show_error;
    return p;
}

}  // namespace vuo::launcher
