#pragma once
// The real vuo program on fresh data folders, and a real `vuo serve` on a free loopback port.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vuo::testing {

// A temporary folder with a data folder "data" and a sign-in folder "cfg" (XDG_CONFIG_HOME) inside it.
struct BinaryFolder {
    std::filesystem::path dir;
    std::filesystem::path data;
    std::filesystem::path cfg;
    BinaryFolder();
    ~BinaryFolder();
    BinaryFolder(const BinaryFolder&) = delete;
    BinaryFolder& operator=(const BinaryFolder&) = delete;

    // The settings every run gets: none of the caller's VUO_ variables, the test administrator, a low
    // password cost and this folder's saved sign-in.
    std::string env() const;
    // `vuo <args>` run by the shell with those settings in this folder; `args` is shell text, and so is
    // `extra_env`, which stands between the settings and the program (more NAME=value, or "env -u NAME").
    ProcessResult vuo(const std::string& args, const std::string& extra_env = "") const;
    // The same with --local --data on this folder's data folder.
    ProcessResult local(const std::string& args, const std::string& extra_env = "") const;
    std::string sql(const std::string& statement) const;
};

inline const char* kBinaryAdminEmail = "admin@example.test";
inline const char* kBinaryAdminPassword = "s3cret-pass-1";

// `vuo --data <data> serve --bind 127.0.0.1:<free port>` in the background until the object goes.
// `extra_env` is shell text as for BinaryFolder::vuo; two servers on one folder need their own `log_name`.
class ServedFolder {
public:
    explicit ServedFolder(const BinaryFolder& folder, const std::string& extra_env = "",
                          const std::string& log_name = "serve.log");
    ~ServedFolder();
    ServedFolder(const ServedFolder&) = delete;
    ServedFolder& operator=(const ServedFolder&) = delete;

    bool up() const { return up_; }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const;
    // The server's process id, "" when it did not start.
    const std::string& pid() const { return pid_; }

private:
    const BinaryFolder& folder_;
    std::string log_name_;
    std::uint16_t port_ = 0;
    std::string pid_;
    bool up_ = false;
};

// The whole file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The first line of `text` that begins with `prefix`, or "".
std::string line_starting(const std::string& text, const std::string& prefix);
// The names that open the lines of one section ("Fields:", "Actions:") of `describe`'s text.
std::vector<std::string> describe_section(const std::string& text, const std::string& title);

}  // namespace vuo::testing
