/*
 * Runs a shell command to its end with both outputs sent to files in a temporary folder, then
 * reads them back and removes the folder. Files rather than pipes mean that a command with much
 * output never waits for a reader.
 */
#include "tests/support/process.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kernel/testkit/testkit.h"

namespace vuo::testing {

static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string vuo_binary() {
    if (const char* set = std::getenv("VUO_BINARY"); set && *set) return set;
    // Kept out of the compile line so that a checkout at another path still hits the compiler cache.
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "vuo").string();
}

std::string shell_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // Inside single quotes nothing can be escaped, so the quote is closed, an escaped one
        // added and the quoting reopened: a'b becomes 'a'\''b'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

ProcessResult run_shell(const std::string& command) {
    auto dir = make_temp_folder("vuo-proc-");
    auto out_path = dir / "out";
    auto err_path = dir / "err";
    // The parentheses make the redirections cover a whole list such as "a; b", not just its last
    // command.
    std::string full = "(" + command + ") </dev/null >" + shell_quote(out_path.string()) + " 2>" +
                       shell_quote(err_path.string());
    int status = std::system(full.c_str());
    ProcessResult r;
    // Stays -1 when the shell did not exit normally or could not be started.
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r;
}

}  // namespace vuo::testing
