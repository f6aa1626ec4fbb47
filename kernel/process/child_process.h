#pragma once
// Outside programs started by the server: the argument vector run directly (no shell), standard input the
// null device, standard output a pipe, standard error a file, in a process group of its own so that stopping
// it stops whatever it started. Nothing of the server's descriptors reaches the program.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/error.h"

namespace vuo {

struct ChildSpec {
    std::vector<std::string> argv;        // argv[0] is the program's path, run as given (no search)
    std::vector<std::string> environment;  // the child's whole environment, "NAME=value" entries
    std::filesystem::path working_folder;  // empty: the server's own
    std::filesystem::path error_file;      // standard error, created or emptied; empty: the null device
};

// The server's environment without the names `drop_prefix` begins (a program of someone else's should not
// see our secrets), with `extra` entries appended.
std::vector<std::string> child_environment(const std::string& drop_prefix, const std::vector<std::string>& extra);

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills the process group and reaps the child, so no path leaves a zombie or a running program.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The read end of the child's standard output (close-on-exec); -1 once taken. The caller owns it.
    int take_output();
    // Without waiting: the exit code once the child has ended (128 + the signal when a signal ended it),
    // none while it runs; internal when the system cannot tell.
    Result<std::optional<int>> poll_exit();
    // SIGKILL to the child's process group, then waits for the child. Failures are ignored.
    void kill_and_wait();

private:
    friend Result<ChildProcess> start_child(const ChildSpec& spec);
    void close_output();

    pid_t pid_ = -1;
    int output_ = -1;
    bool reaped_ = false;
};

// not_found "program not found: <path>" when the system cannot find the program (ENOENT, ENOTDIR from
// execve); any other failure to start is an internal error.
Result<ChildProcess> start_child(const ChildSpec& spec);

}  // namespace vuo
