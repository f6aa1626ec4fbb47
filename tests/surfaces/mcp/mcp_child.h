#pragma once
// The real `vuo ... mcp` as a child process with its standard input and output on pipes, so a test can
// talk to it line by line, close either side and see how it ends.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "kernel/json.h"

namespace vuo::testing {

class McpChild {
public:
    // `shell_command` runs under /bin/sh; its standard error goes to `err_file`.
    McpChild(const std::string& shell_command, std::filesystem::path err_file);
    ~McpChild();  // kills the child when it still runs
    McpChild(const McpChild&) = delete;
    McpChild& operator=(const McpChild&) = delete;

    void send(const std::string& line);
    void close_input();
    void close_output();
    // The next line of standard output, parsed; none at its end or after the limit.
    std::optional<Json> next(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The exit status, 128 + the signal for a killed child; none while it still runs after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::string err() const;

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::filesystem::path err_file_;
    std::string buffer_;
    std::optional<int> status_;
};

}  // namespace vuo::testing
