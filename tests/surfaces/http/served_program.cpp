/*
 * Runs the vuo binary as a child process on a loopback port, with its data in a temporary folder.
 * The constructor launches it and does not wait, so a caller needs started() to return true before
 * sending requests. sqlite() goes round the server and queries the database file with the
 * command-line tool.
 */
#include "tests/surfaces/http/served_program.h"
#include "tests/support/process.h"

#include <cstdio>
#include <thread>

#include "kernel/testkit/testkit.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo::testing {

using namespace std::chrono_literals;

ServedProgram::ServedProgram(ChildProcess::Vars vars) : work(make_temp_folder("vuo-served-")), port(free_port()) {
    data = work / "vuo-data";
    vars.emplace_back("VUO_ADMIN_EMAIL", kServedAdminEmail);
    vars.emplace_back("VUO_ADMIN_PASSWORD", kServedAdminPassword);
    vars.emplace_back("VUO_PASSWORD_COST", "1000");
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{::vuo::testing::vuo_binary(), "--data", data.string(), "serve", "--bind", "127.0.0.1:" + std::to_string(port)},
        vars, work);
}

ServedProgram::~ServedProgram() {
    // The process object goes before the folder it works in is removed.
    process.reset();
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
}

bool ServedProgram::started() {
    const std::string banner = "is running. Open http://127.0.0.1:" + std::to_string(port);
    if (process->out_until(banner, 30s).find(banner) == std::string::npos) return false;
    // The banner alone does not prove that requests are answered, so up to 100 tries follow, 20 ms
    // apart.
    for (int i = 0; i < 100; ++i) {
        if (http_get(port, "/healthz").status == 200) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string ServedProgram::sqlite(const std::string& sql) const {
    // The statement stands in shell double quotes: single quotes pass through, but a double quote,
    // dollar sign or backtick would be read by the shell.
    std::string command = "sqlite3 '" + (data / "vuo.db").string() + "' \"" + sql + "\" 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

}  // namespace vuo::testing
