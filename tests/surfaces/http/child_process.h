#pragma once
// A program started by a test, with its standard output and error read back and its exit awaited.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vuo::testing {

class ChildProcess {
public:
    using Vars = std::vector<std::pair<std::string, std::string>>;
    // `vars` replace inherited variables of the same name; `cwd` empty keeps the test's own folder.
    ChildProcess(std::vector<std::string> argv, const Vars& vars, const std::filesystem::path& cwd = {});
    ~ChildProcess();  // kills the process when it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Standard output (error) read so far, after waiting for `needle` or the time limit.
    const std::string& out_until(const std::string& needle, std::chrono::milliseconds limit);
    const std::string& err_until(const std::string& needle, std::chrono::milliseconds limit);
    // The exit status (or 128 + signal) once the process ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);
    std::vector<std::string> thread_names() const;

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
    std::optional<int> status_;
};

// The last line of a text, without its line end.
std::string last_line(const std::string& text);

}  // namespace vuo::testing
