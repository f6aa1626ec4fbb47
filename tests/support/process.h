#pragma once
// Runs a shell command and collects its exit status and both outputs.
#include <string>

namespace vuo::testing {

struct ProcessResult {
    int exit = -1;
    std::string out;
    std::string err;
};

// `command` goes to /bin/sh; standard input is /dev/null.
ProcessResult run_shell(const std::string& command);

// The `vuo` program under test: $VUO_BINARY, else the one built beside the test binary.
std::string vuo_binary();

// Single-quotes a word for the shell.
std::string shell_quote(const std::string& word);

}  // namespace vuo::testing
