/*
 * Builds shell command lines for the vuo program, runs them and picks its text output apart.
 * BinaryFolder owns a temporary folder, and its local() goes through vuo(), which puts env() in
 * front of the program. ServedFolder starts a server on such a folder, waits until it answers and
 * stops it on destruction, so the folder must outlive it.
 */
#include "tests/surfaces/cli/binary_support.h"
#include "tests/support/process.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "kernel/testkit/testkit.h"
#include "tests/surfaces/cli/loopback_server.h"

namespace vuo::testing {

// Only the paths of data and cfg are worked out here; neither subfolder is created. dir must be
// initialised first because both derive from it.
BinaryFolder::BinaryFolder()
    : dir(make_temp_folder("vuo-bin-")), data(dir / "data"), cfg(dir / "cfg") {}

BinaryFolder::~BinaryFolder() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal; an exception leaving a destructor
    // would end the test program.
    std::filesystem::remove_all(dir, ec);
}

std::string BinaryFolder::env() const {
    // No language model from the caller's settings, and no search for one on this computer: a test that wants
    // either says so in its own settings.
    return "env -u VUO_URL -u VUO_TOKEN -u VUO_DATA -u VUO_CONFIG -u VUO_PASSWORD -u VUO_PUBLIC_URL -u COLUMNS "
           "-u VUO_LLM_PROVIDER -u VUO_LLM_URL -u VUO_LLM_KEY -u VUO_LLM_MODEL VUO_LLM_AUTODETECT=0 "
           "VUO_ADMIN_EMAIL=" + std::string(kBinaryAdminEmail) + " VUO_ADMIN_PASSWORD=" + kBinaryAdminPassword +
           " VUO_PASSWORD_COST=1000 XDG_CONFIG_HOME=" + shell_quote(cfg.string());
}

ProcessResult BinaryFolder::vuo(const std::string& args, const std::string& extra_env) const {
    // Changing into the folder first lets args use relative file names. extra_env follows env(),
    // so a NAME=value there overrides the same name set earlier.
    return run_shell("cd " + shell_quote(dir.string()) + " && " + env() + " " + extra_env + " " + ::vuo::testing::vuo_binary() + " " +
                     args);
}

ProcessResult BinaryFolder::local(const std::string& args, const std::string& extra_env) const {
    return vuo("--local --data " + shell_quote(data.string()) + " " + args, extra_env);
}

std::string BinaryFolder::sql(const std::string& statement) const {
    // Returns standard output only, so a failing statement looks like an empty result. Each row
    // ends with a newline.
    return run_shell("sqlite3 " + shell_quote((data / "vuo.db").string()) + " " + shell_quote(statement)).out;
}

ServedFolder::ServedFolder(const BinaryFolder& folder, const std::string& extra_env, const std::string& log_name)
    : folder_(folder), log_name_(log_name) {
    // The port is chosen before the start because both --bind and url() need it.
    port_ = closed_port();
    auto log_path = folder.dir / log_name_;
    // All three standard streams are redirected, so the background server does not hold the
    // shell's output open, and the id from echo is the only text returned.
    auto started = run_shell("cd " + shell_quote(folder.dir.string()) + " && " + folder.env() + " " + extra_env + " " +
                             ::vuo::testing::vuo_binary() +
                             " --data " + shell_quote(folder.data.string()) + " serve --bind 127.0.0.1:" +
                             std::to_string(port_) + " </dev/null >" + shell_quote(log_path.string()) +
                             " 2>&1 & echo $!");
    pid_ = started.out.substr(0, started.out.find('\n'));
    if (pid_.empty()) return;
    // Up to 300 tries with 100 ms pauses give about 30 seconds. curl -f turns HTTP error statuses
    // into failures, and up_ stays false if no try succeeds.
    for (int i = 0; i < 300 && !up_; ++i) {
        up_ = run_shell("curl -sf -o /dev/null " + url() + "/healthz").exit == 0;
        if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

ServedFolder::~ServedFolder() {
    if (pid_.empty()) return;
    // Only this server's own process, by its id; it stops in order on SIGTERM.
    std::string alive = "ps -o stat= -p " + pid_ + " | grep -qv Z";
    run_shell("kill -TERM " + pid_);
    // Allows about 15 seconds for an orderly stop before the forced kill.
    for (int i = 0; i < 150; ++i) {
        if (run_shell(alive).exit != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run_shell("kill -KILL " + pid_);
}

std::string ServedFolder::log() const { return read_file(folder_.dir / log_name_); }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string line_starting(const std::string& text, const std::string& prefix) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Searching backwards from position 0 can match only at the start of the line.
        if (line.rfind(prefix, 0) == 0) return line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

std::vector<std::string> describe_section(const std::string& text, const std::string& title) {
    std::vector<std::string> names;
    // The title has to fill a line of its own with a line before it. Adding its length plus 2 then
    // skips both newlines: 8 + 2 = 10 for "Actions:".
    std::size_t at = text.find("\n" + title + "\n");
    if (at == std::string::npos) return names;
    at += title.size() + 2;
    // The first line names the columns.
    if (title == "Fields:") at = text.find('\n', at) + 1;
    // The section ends at the first line that is not indented by two spaces, or at the end of the
    // text.
    while (at < text.size() && text.compare(at, 2, "  ") == 0) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        std::size_t b = line.find_first_not_of(' ');
        // Continuation lines of a long help text sit deeper.
        if (b == 2) names.push_back(line.substr(b, line.find(' ', b) - b));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return names;
}

}  // namespace vuo::testing
