#pragma once
// The real program serving a fresh data folder: `vuo --data D serve --bind 127.0.0.1:P` with the first
// administrator a@example.com / admin-pass-1, as a person starts it.
#include <filesystem>
#include <memory>
#include <string>

#include "tests/surfaces/http/child_process.h"

namespace vuo::testing {

inline constexpr const char* kServedAdminEmail = "a@example.com";
inline constexpr const char* kServedAdminPassword = "admin-pass-1";

struct ServedProgram {
    std::filesystem::path work;
    std::filesystem::path data;  // work/vuo-data
    std::uint16_t port = 0;
    std::unique_ptr<ChildProcess> process;

    explicit ServedProgram(ChildProcess::Vars vars = {});
    ~ServedProgram();
    // Waits for the banner and a healthy /healthz.
    bool started();
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    // The rows `sqlite3` prints for a statement over the program's database, one per line.
    std::string sqlite(const std::string& sql) const;
};

}  // namespace vuo::testing
