// Outside programs started by the kernel: run without a shell, with the standard streams, folder and
// environment they are given, none of the caller's other descriptors, and nothing left running once stopped.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kernel/process/child_process.h"
#include "kernel/testkit/testkit.h"
#include "tests/modules/models/detector/detector_fixture.h"

namespace vuo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes over the descriptor, reads to the end and closes it. The end comes only once each process
// holding the write side has closed it, so this fits children that finish. A read error other than
// an interrupted call also ends the reading.
std::string read_all_output(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string file_text(const fs::path& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// poll_exit answers on two levels: no outer value is an error and ends the wait, an empty inner
// value means still running. The result is -1 after an error or when 30 seconds pass.
int exit_of(ChildProcess& child) {
    std::optional<int> code;
    testing::wait_until([&] {
        auto polled = child.poll_exit();
        if (polled && *polled) code = **polled;
        return code.has_value() || !polled;
    }, 30s);
    return code.value_or(-1);
}

struct ChildFolder {
    fs::path dir = make_temp_folder("vuo-child-");
    ~ChildFolder() {
        // With an error code remove_all does not throw on a file system error, which in a
        // destructor would end the test program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST(ChildProcessTest, RunsTheArgumentsWithItsStreamsFolderAndEnvironment) {
    ChildFolder f;
    fs::create_directories(f.dir / "work dir");
    ChildSpec spec;
    // The words reach the program as they are: no shell reads them.
    spec.argv = {"/bin/sh", "-c", "pwd; cat; printf '%s|' \"$@\"; echo \"[$ONLY]\"; echo oops >&2; exit 4", "sh",
                 "a b", "$(id)", "it's;"};
    spec.environment = {"ONLY=this", "PATH=/usr/bin:/bin"};
    spec.working_folder = f.dir / "work dir";
    spec.error_file = f.dir / "errors.txt";
    {
        std::ofstream old(spec.error_file);
        // Old text in the error file shows that starting a child empties it: only "oops" may be
        // left.
        old << "left from before\n";
    }
    auto child = start_child(spec);
    ASSERT_TRUE(child) << child.error().message;
    // Output is read to the end before waiting, so a child cannot block on a full pipe. The
    // script's cat has to find its input at the end, or this would not return. take_output gives
    // the descriptor away, so the second call gets -1.
    const std::string out = read_all_output(child->take_output());
    EXPECT_EQ(child->take_output(), -1);
    EXPECT_EQ(exit_of(*child), 4);
    EXPECT_EQ(out, (f.dir / "work dir").string() + "\na b|$(id)|it's;|[this]\n");
    EXPECT_EQ(file_text(spec.error_file), "oops\n");
}

TEST(ChildProcessTest, TellsAMissingProgramFromOtherFailures) {
    ChildFolder f;
    // A path that leads through a regular file counts as not_found, just like a missing file; a
    // file that exists but may not be executed is another failure.
    const struct {
        const char* name;
        std::string program;
        ErrorKind kind;
    } cases[] = {
        {"missing file", (f.dir / "no-such-python").string(), ErrorKind::not_found},
        {"a file as a folder", "/etc/hostname/python", ErrorKind::not_found},
        {"not executable", "/etc/hostname", ErrorKind::internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildSpec spec;
        spec.argv = {c.program};
        auto child = start_child(spec);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().kind, c.kind) << child.error().message;
    }
    // A working folder that is missing is no missing program.
    ChildSpec spec;
    spec.argv = {"/bin/true"};
    spec.working_folder = f.dir / "gone";
    auto child = start_child(spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, ErrorKind::internal);
}

TEST(ChildProcessTest, HoldsOnlyTheStandardDescriptors) {
    // A listening socket opened without close-on-exec, as the HTTP runtime opens its own.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initializer, so the system picks a free one.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 4), 0);
    ChildSpec spec;
    // Started directly, ls lists its own descriptors, so an inherited socket would show as a
    // further number.
    spec.argv = {"/bin/ls", "/proc/self/fd"};
    auto child = start_child(spec);
    ASSERT_TRUE(child) << child.error().message;
    const std::string out = read_all_output(child->take_output());
    EXPECT_EQ(exit_of(*child), 0);
    ::close(sock);
    // 3 is the listing's own descriptor on the folder.
    EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST(ChildProcessTest, StoppingEndsWhatTheChildStarted) {
    for (bool by_destructor : {false, true}) {
        SCOPED_TRACE(by_destructor ? "destructor" : "kill_and_wait");
        ChildSpec spec;
        // exec puts the second sleep in the shell's place under the same pid, so the child and its
        // own child both run on until they are stopped. The line printed is the pid of the
        // background one.
        spec.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; exec sleep 300"};
        std::optional<ChildProcess> child;
        {
            auto started = start_child(spec);
            ASSERT_TRUE(started) << started.error().message;
            child.emplace(std::move(*started));
        }
        const pid_t leader = child->pid();
        const int out = child->take_output();
        // Reads up to the newline only; both sleeps hold the pipe open, so its end would not come.
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out);
        const pid_t grandchild = static_cast<pid_t>(std::stol(line));
        EXPECT_FALSE(testing::process_gone(grandchild));
        auto running = child->poll_exit();
        ASSERT_TRUE(running);
        EXPECT_EQ(*running, std::nullopt);
        if (by_destructor) child.reset();
        else child->kill_and_wait();
        // The child has to be gone as soon as either way of stopping returns. The grandchild is
        // not this process's own to reap, so its going may take a moment.
        EXPECT_TRUE(testing::process_gone(leader));
        EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(grandchild); }, 10s));
    }
}

TEST(ChildProcessTest, EnvironmentLeavesOutOurNames) {
    testing::ScopedEnvironment env;
    env.set("VUO_ADMIN_PASSWORD", "secret");
    env.set("PYTHONUNBUFFERED", "0");
    // PYTHONUNBUFFERED is already set to 0, so the given entry must replace it and not stand
    // beside it; the count of 1 below checks that.
    const auto entries = child_environment("VUO_", {"PYTHONUNBUFFERED=1"});
    int unbuffered = 0;
    for (const std::string& e : entries) {
        EXPECT_NE(e.rfind("VUO_", 0), 0u) << e;
        if (e.rfind("PYTHONUNBUFFERED=", 0) == 0) {
            ++unbuffered;
            EXPECT_EQ(e, "PYTHONUNBUFFERED=1");
        }
    }
    EXPECT_EQ(unbuffered, 1);
    if (const char* path = std::getenv("PATH")) {
        EXPECT_NE(std::find(entries.begin(), entries.end(), std::string("PATH=") + path), entries.end());
    }
}

}  // namespace
}  // namespace vuo
