// The built `vuo-zuzor` run as a person would start it, against a stand-in `vuo` beside a copy of it and a
// stand-in `xdg-open` on its PATH. The port is fixed, so these tests run one at a time (also across
// checkouts: a lock file in the temporary folder) and skip when something else holds the port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/testkit/testkit.h"
#include "tests/support/process.h"

namespace vuo::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, which the helpers below take as "not there".
// Reading to the end of the stream also works for files in /proc, which report no size.
std::string launcher_slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void launcher_write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                 fs::perms::owner_write) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode is set and before anyone runs the file. Setting the mode afterwards makes it exact
    // whatever the umask.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

// Expects the launcher in the same folder as the running test program. If the link cannot be read
// the result is a bare file name, and SetUp checks that the file exists.
fs::path launcher_program() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path() / "vuo-zuzor";
}

bool launcher_port_answers() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8790);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting succeeds only while something listens; a refused connection counts as a free
    // port.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Alive and not a zombie left for a parent that no longer waits.
bool launcher_process_running(int pid) {
    std::string stat = launcher_slurp("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in brackets and may hold brackets or spaces itself, so the last one
    // is searched. In "12 (sh) S 1" the state letter is two places behind it. A process that is
    // gone has no file, so the text is empty and nothing is found.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Behind the name come the state, the parent, the process group and then the session. Gives -1
// when the process is gone.
int launcher_session_of(int pid) {
    std::istringstream in(launcher_slurp("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    std::getline(in, field, ')');
    std::string state, ppid, pgrp, sid;
    in >> state >> ppid >> pgrp >> sid;
    return sid.empty() ? -1 : std::stoi(sid);
}

std::string launcher_mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "missing";
    std::ostringstream out;
    // The mask removes the file type and leaves the permission bits, written in octal, such as
    // "600".
    out << std::oct << (st.st_mode & 07777);
    return out.str();
}

// Waits for a file that a detached process writes; bounded.
std::string launcher_wait_for_file(const fs::path& p) {
    // Up to 100 waits of 50 ms, so about five seconds. The file exists a moment before its text is
    // in it, hence the extra pause afterwards. If it never appears the result is empty and the
    // caller's comparison fails.
    for (int i = 0; i < 100 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return launcher_slurp(p);
}

std::string launcher_python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Records what the launcher gave it, writes a line to each output, then listens on the port after
// `delay` seconds, for 30 seconds.
std::string launcher_standin_server(double delay) {
    // exec replaces the shell with Python under the same process id, so the number in the pid file
    // is the process that holds the port. environ is copied raw from /proc because a shell
    // variable could not show a name that was passed twice. The Python code sits in single quotes,
    // so it uses double quotes inside.
    return "#!/bin/sh\n"
           "here=$(dirname \"$0\")\n"
           "cat /proc/$$/environ > \"$here/environ\"\n"
           "printf '%s\\n' \"$@\" > \"$here/args\"\n"
           "printf '%s' \"$VUO_PUBLIC_URL\" > \"$here/public_url\"\n"
           "readlink /proc/$$/fd/0 > \"$here/stdin\"\n"
           "echo $$ > \"$here/pid\"\n"
           "echo 'stand-in out'\n"
           "echo 'stand-in err' >&2\n"
           "exec " +
           launcher_python() +
           " -c 'import socket, time\n"
           "time.sleep(" +
           std::to_string(delay) +
           ")\n"
           "s = socket.socket()\n"
           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind((\"127.0.0.1\", 8790))\n"
           "s.listen(16)\n"
           "time.sleep(30)'\n";
}

class LauncherEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        lock_fd_ = ::open((fs::temp_directory_path() / "vuo-port-8790.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // Tries every 100 ms for up to two minutes, since another checkout may be running its
        // tests. The lock belongs to the open descriptor, so closing it, or the end of the
        // process, releases it.
        for (int i = 0; i < 1200 && lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Asked only after the wait for the lock, so that a server of another test run has had
        // time to go. A skip leaves the folder paths empty, and TearDown still runs.
        if (launcher_port_answers()) GTEST_SKIP() << "something else already listens on 127.0.0.1:8790";
        ASSERT_TRUE(fs::exists(launcher_program())) << launcher_program();
        t_ = make_temp_folder("vuo-launcher-t-");
        h_ = make_temp_folder("vuo-launcher-h-");
        s_ = make_temp_folder("vuo-launcher-s-");
        // A copy, because the launcher starts the `vuo` that lies beside it, and the tests choose
        // what that is.
        fs::copy_file(launcher_program(), t_ / "vuo-zuzor");
        fs::permissions(t_ / "vuo-zuzor", fs::perms::owner_all);
        // Appends one line per call, so a browser opened twice would show as two lines in
        // `opened`.
        launcher_write(s_ / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/opened\"\n",
                       fs::perms::owner_all);
    }

    void TearDown() override {
        // Walks over a copy of the list, because stop() erases from to_stop_ while the loop runs.
        for (int pid : std::vector<int>(to_stop_)) stop(pid);
        if (listener_ >= 0) ::close(listener_);
        std::error_code ec;
        // Folders that were never made have an empty path and are passed over.
        for (const auto& dir : {t_, h_, s_, extra_})
            if (!dir.empty()) fs::remove_all(dir, ec);
        // Comes last, so that the next holder of the lock finds the servers stopped and the port
        // closed.
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    void stand_in_server(double delay) {
        launcher_write(t_ / "vuo", launcher_standin_server(delay), fs::perms::owner_all);
    }

    // Something that accepts connections on the port: the kernel completes them from the backlog.
    void listen_on_port() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8790);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener_, 16), 0);
    }

    // `env` holds extra "NAME=value" words for env(1); `before` runs first in the same shell.
    ProcessResult run_launcher(const fs::path& program, const std::string& env = "",
                               const std::string& args = "", const std::string& before = "",
                               bool with_home = true) {
        std::string command = before + "env -u LOCALAPPDATA -u DISPLAY -u WAYLAND_DISPLAY " +
                              (with_home ? "HOME=" + shell_quote(h_.string()) : std::string("-u HOME")) +
                              " PATH=" + shell_quote(s_.string()) + ":\"$PATH\" " + env + " " +
                              shell_quote(program.string()) + " " + args;
        return run_shell(command);
    }

    // The stand-in server the launcher started, recorded for stopping at the end.
    int stand_in_pid(const fs::path& folder) {
        std::string text = launcher_slurp(folder / "pid");
        if (text.empty()) return -1;
        int pid = std::stoi(text);
        to_stop_.push_back(pid);
        return pid;
    }

    // Stops one process by its id and waits for the port to be free again.
    void stop(int pid) {
        // Taken off the list first, so TearDown does not signal the same number again after the
        // system may have given it to another process.
        std::erase(to_stop_, pid);
        // The check for 0 and below matters: kill() takes such numbers as whole groups of
        // processes, and stand_in_pid gives -1 when there is no server.
        if (pid <= 0 || !launcher_process_running(pid)) return;
        ::kill(pid, SIGTERM);
        // Allows about ten seconds for a normal end before SIGKILL, then up to five more for the
        // port to stop answering.
        for (int i = 0; i < 200 && launcher_process_running(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (launcher_process_running(pid)) ::kill(pid, SIGKILL);
        for (int i = 0; i < 100 && launcher_port_answers(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    int lock_fd_ = -1;
    int listener_ = -1;
    // extra_ is set only by the test that needs a second launcher folder, and is removed with the
    // others.
    fs::path t_, h_, s_, extra_;
    std::vector<int> to_stop_;
};

TEST_F(LauncherEndToEnd, OpensTheBrowserOnAServerThatAlreadyAnswers) {
    listen_on_port();
    stand_in_server(0);
    auto r = run_launcher(t_ / "vuo-zuzor");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(launcher_wait_for_file(s_ / "opened"), "http://127.0.0.1:8790\n");
    EXPECT_FALSE(fs::exists(h_ / "Vuo Zurur"));
    EXPECT_FALSE(fs::exists(t_ / "args"));
}

// Arguments are ignored, the server gets one public address whatever the launcher had, and what the
// launcher makes is private to the owner whatever the umask: the first start writes a password to the log.
TEST_F(LauncherEndToEnd, StartsTheServerInItsOwnSessionAndOpensTheBrowser) {
    stand_in_server(1);
    // The given address must be replaced and the two words ignored. Under umask 022 a plain folder
    // would get mode 755 and a plain file 644, so the 700 and 600 expected below have to come from
    // the launcher itself.
    auto r = run_launcher(t_ / "vuo-zuzor", "VUO_PUBLIC_URL=http://example.invalid", "--help extra", "umask 022; ");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    int pid = stand_in_pid(t_);
    ASSERT_GT(pid, 0);

    auto data = h_ / "Vuo Zurur";
    EXPECT_EQ(launcher_slurp(t_ / "args"), "--data\n" + data.string() + "\nserve\n--bind\n127.0.0.1:8790\n");
    EXPECT_EQ(launcher_slurp(t_ / "public_url"), "http://127.0.0.1:8790");
    // Entries are separated by zero bytes. Comparing the whole list shows that the old address was
    // replaced and not merely followed by a second entry of the same name.
    std::istringstream environ(launcher_slurp(t_ / "environ"));
    std::vector<std::string> public_urls;
    for (std::string entry; std::getline(environ, entry, '\0');)
        if (entry.rfind("VUO_PUBLIC_URL=", 0) == 0) public_urls.push_back(entry);
    EXPECT_EQ(public_urls, std::vector<std::string>{"VUO_PUBLIC_URL=http://127.0.0.1:8790"});
    EXPECT_EQ(launcher_slurp(t_ / "stdin"), "/dev/null\n");

    auto log = launcher_slurp(data / "server.log");
    EXPECT_NE(log.find("stand-in out\n"), std::string::npos) << log;
    EXPECT_NE(log.find("stand-in err\n"), std::string::npos) << log;
    EXPECT_EQ(launcher_wait_for_file(s_ / "opened"), "http://127.0.0.1:8790\n");

    EXPECT_TRUE(launcher_process_running(pid));
    // A process whose session number is its own id leads that session, so it is no longer part of
    // the launcher's.
    EXPECT_EQ(launcher_session_of(pid), pid);
    EXPECT_EQ(launcher_mode(data), "700");
    EXPECT_EQ(launcher_mode(data / "server.log"), "600");
}

TEST_F(LauncherEndToEnd, AppendsToTheLogAndKeepsTheModesOfWhatExisted) {
    stand_in_server(0);
    auto data = h_ / "Vuo Zurur";
    fs::create_directory(data);
    // Modes 755 here and 640 for the log differ from the 700 and 600 of a first start, so any
    // change the launcher made to existing ones would show.
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    launcher_write(data / "server.log", "earlier\n",
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto r = run_launcher(t_ / "vuo-zuzor");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    stand_in_pid(t_);
    auto log = launcher_slurp(data / "server.log");
    // The old line must still be at the very beginning, which rules out both truncating and
    // writing over it.
    EXPECT_EQ(log.rfind("earlier\n", 0), 0u) << log;
    EXPECT_NE(log.find("stand-in out\n"), std::string::npos) << log;
    EXPECT_NE(log.find("stand-in err\n"), std::string::npos) << log;
    EXPECT_EQ(launcher_mode(data), "755");
    EXPECT_EQ(launcher_mode(data / "server.log"), "640");
    EXPECT_EQ(launcher_wait_for_file(s_ / "opened"), "http://127.0.0.1:8790\n");
}

TEST_F(LauncherEndToEnd, AMissingServerProgramIsShownWithItsPath) {
    extra_ = make_temp_folder("vuo-launcher-t2-");
    fs::copy_file(launcher_program(), extra_ / "vuo-zuzor");
    fs::permissions(extra_ / "vuo-zuzor", fs::perms::owner_all);
    auto r = run_launcher(extra_ / "vuo-zuzor");
    EXPECT_EQ(r.exit, 0);
    // The path is resolved because the expected message holds the real one, which differs when the
    // temporary folder is reached through a link. The exit code stays 0 even though the start
    // failed, so the message is what tells.
    EXPECT_EQ(r.err, "Vuo Zurur could not start: could not start " + fs::canonical(extra_).string() +
                         "/vuo: No such file or directory\n");
    // The log is there but empty: it is made before the server is started.
    EXPECT_TRUE(fs::exists(h_ / "Vuo Zurur" / "server.log"));
    EXPECT_EQ(launcher_slurp(h_ / "Vuo Zurur" / "server.log"), "");
    EXPECT_FALSE(fs::exists(s_ / "opened"));
}

TEST_F(LauncherEndToEnd, TheDataFolderFollowsLocalAppDataThenHomeThenTheWorkingFolder) {
    auto local = make_temp_folder("vuo-launcher-l-");
    auto work = make_temp_folder("vuo-launcher-w-");
    stand_in_server(0);

    // HOME is set as well, so the empty h_ below proves that LOCALAPPDATA comes first.
    auto r = run_launcher(t_ / "vuo-zuzor", "LOCALAPPDATA=" + shell_quote(local.string()));
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    // The port has to be free again before the second start, or the launcher would only open the
    // browser on the server still running.
    stop(stand_in_pid(t_));
    EXPECT_EQ(launcher_slurp(t_ / "args"), "--data\n" + (local / "Vuo Zurur").string() + "\nserve\n--bind\n127.0.0.1:8790\n");
    EXPECT_TRUE(fs::exists(local / "Vuo Zurur" / "server.log"));
    EXPECT_TRUE(fs::is_empty(h_));

    // Otherwise the number of the stopped server could be read as that of the new one.
    fs::remove(t_ / "pid");
    // With neither variable set the folder is relative, so the command changes to `work` first and
    // the data is expected there.
    r = run_launcher(t_ / "vuo-zuzor", "", "", "cd " + shell_quote(work.string()) + " && ", false);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    stand_in_pid(t_);
    EXPECT_EQ(launcher_slurp(t_ / "args"), "--data\n./Vuo Zurur\nserve\n--bind\n127.0.0.1:8790\n");
    EXPECT_TRUE(fs::exists(work / "Vuo Zurur" / "server.log"));

    std::error_code ec;
    fs::remove_all(local, ec);
    fs::remove_all(work, ec);
}

TEST_F(LauncherEndToEnd, WithoutABrowserOpenerTheAddressIsShown) {
    listen_on_port();
    auto empty = t_ / "empty";
    fs::create_directory(empty);
    auto r = run_shell("env -u LOCALAPPDATA -u DISPLAY -u WAYLAND_DISPLAY HOME=" + shell_quote(h_.string()) +
                       " PATH=" + shell_quote(empty.string()) + " " + shell_quote((t_ / "vuo-zuzor").string()));
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "Open http://127.0.0.1:8790 in your browser (No such file or directory).\n");
}

// The owner of the listening socket: its inode in /proc/net/tcp among the process's descriptors.
int launcher_port_owner(const fs::path& program) {
    std::istringstream tcp(launcher_slurp("/proc/net/tcp"));
    std::string line, inode;
    // The first line holds the column titles.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local == "0100007F:2256" && state == "0A") break;
        // Cleared on every row that does not match, so an empty inode after the loop means that
        // nobody listens.
        inode.clear();
    }
    if (inode.empty()) return -1;
    const std::string target = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code e;
        // Compares the resolved program path, so the caller has to pass a canonical one. Processes
        // whose link may not be read give an empty path and are skipped.
        if (fs::read_symlink(proc.path() / "exe", e) != program) continue;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", e))
            if (fs::read_symlink(fd.path(), e).string() == target) return std::stoi(name);
    }
    return -1;
}

// Servers of this program started on `data`, found by their arguments, for stopping one that never listened.
std::vector<int> launcher_servers_on(const fs::path& program, const fs::path& data) {
    std::vector<int> pids;
    // Arguments in cmdline end with a zero byte. Including the last one matches the whole folder
    // name, not a longer one that merely begins the same.
    const std::string wanted = std::string("--data") + '\0' + data.string() + '\0';
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code e;
        if (fs::read_symlink(proc.path() / "exe", e) != program) continue;
        if (launcher_slurp(proc.path() / "cmdline").find(wanted) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

// Uses the launcher in the build folder and not the copy, because the real server lies beside that
// one.
TEST_F(LauncherEndToEnd, StartsTheRealServerBesideIt) {
    const auto program = launcher_program();
    const auto server = fs::canonical(program.parent_path() / "vuo");
    auto r = run_launcher(program, "VUO_ADMIN_EMAIL=ada@launcher.test VUO_ADMIN_PASSWORD=launcher-test-password");
    // Looked up before any check, so the server is on the list for stopping even if an expectation
    // below fails.
    int pid = launcher_port_owner(server);
    if (pid > 0) to_stop_.push_back(pid);
    else
        for (int other : launcher_servers_on(server, h_ / "Vuo Zurur")) to_stop_.push_back(other);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_GT(pid, 0) << launcher_slurp(h_ / "Vuo Zurur" / "server.log");
    EXPECT_EQ(launcher_wait_for_file(s_ / "opened"), "http://127.0.0.1:8790\n");
    // --noproxy keeps a proxy set in the environment out of the way, and the output is just the
    // status code.
    auto health = run_shell("curl -s --noproxy '*' -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:8790/healthz");
    EXPECT_EQ(health.out, "200");
    EXPECT_EQ(launcher_session_of(pid), pid);
}

}  // namespace
}  // namespace vuo::testing
