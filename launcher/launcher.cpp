/*
 * Makes sure a server answers on the fixed local port, then opens the browser on it. launcher_main
 * runs the steps in order and reaches the system only through the functions in LauncherPlatform;
 * the first failure before the browser step is shown and ends the run. The path helpers work on
 * text alone, and server_environment is there for a platform's start_server to call.
 */
#include "launcher/launcher.h"

#include <string_view>

namespace vuo::launcher {

namespace {

#ifdef _WIN32
constexpr const char* kServerProgramName = "vuo.exe";
// Either slash ends a folder name when a path is read; the single separator below is the one
// written.
constexpr std::string_view kLauncherSeparators = "\\/";
constexpr char kLauncherSeparator = '\\';
// Windows reads environment names without regard to case.
constexpr bool kLauncherNamesIgnoreCase = true;
#else
constexpr const char* kServerProgramName = "vuo";
constexpr std::string_view kLauncherSeparators = "/";
constexpr char kLauncherSeparator = '/';
constexpr bool kLauncherNamesIgnoreCase = false;
#endif

bool launcher_names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (kLauncherNamesIgnoreCase) {
            // Folds ASCII letters only; other bytes must match exactly.
            if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
            if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        }
        if (x != y) return false;
    }
    return true;
}

void launcher_fail(const LauncherPlatform& platform, const std::string& message) {
    platform.show_error("Vuo Zurur could not start: " + message);
}

}  // namespace

std::string base_folder(const LauncherPlatform& platform) {
    // A variable that is set but empty still counts as found. join_path then adds no separator,
    // which leaves a path relative to the current folder.
    if (auto local = platform.env("LOCALAPPDATA")) return *local;
    if (auto home = platform.env("HOME")) return *home;
    return ".";
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty() || kLauncherSeparators.find(folder.back()) != std::string_view::npos) return folder + name;
    return folder + kLauncherSeparator + name;
}

std::string beside_program(const std::string& program, const std::string& name) {
    auto cut = program.find_last_of(kLauncherSeparators);
    if (cut == std::string::npos) return name;
    // cut + 1 keeps the separator: "/opt/vuo/start" with "vuo" gives "/opt/vuo/vuo".
    return program.substr(0, cut + 1) + name;
}

std::vector<std::string> server_environment(const std::vector<std::string>& own) {
    std::vector<std::string> out;
    out.reserve(own.size() + 1);
    // Searching from index 1 makes "=C:=C:\work" yield the name "=C:" instead of an empty one. An
    // entry without a later "=" is compared whole.
    for (const auto& entry : own) {
        // Windows keeps per-drive folders in entries whose names begin with "=".
        auto eq = entry.find('=', 1);
        std::string_view name(entry.data(), eq == std::string::npos ? entry.size() : eq);
        if (!launcher_names_equal(name, kPublicUrlVariable)) out.push_back(entry);
    }
    out.push_back(std::string(kPublicUrlVariable) + "=" + kUrl);
    return out;
}

void launcher_main(const LauncherPlatform& platform) {
    const std::string url = kUrl;
    // When the port already answers, nothing is created or started.
    if (!platform.probe(kProbeMilliseconds)) {
        auto own = platform.own_program();
        if (!own) return launcher_fail(platform, own.error);
        const std::string server = beside_program(*own.value, kServerProgramName);

        const std::string data = join_path(base_folder(platform), kDataFolderName);
        // Must come before open_log, because the log lies in this folder.
        if (auto made = platform.make_folders(data); !made)
            return launcher_fail(platform, "could not make the data folder " + data + ": " + made.error);

        const std::string log_path = join_path(data, kLogFileName);
        auto log = platform.open_log(log_path);
        if (!log) return launcher_fail(platform, log.error);

        const std::vector<std::string> args = {"--data", data, "serve", "--bind", kBindText};
        // The log handles belong to start_server from here on, so no path below closes them.
        if (auto started = platform.start_server(server, args, *log.value); !started)
            return launcher_fail(platform, "could not start " + server + ": " + started.error);

        // The limit counts from the start, so a slow probe does not stretch it.
        const std::int64_t started_at = platform.now();
        for (;;) {
            // Tested before each probe, so the wait can overrun 40 seconds by about one round: a
            // 300 ms probe and a 500 ms pause. The server is not stopped when the limit is
            // reached.
            if (platform.now() - started_at >= kStartLimitMilliseconds)
                return launcher_fail(platform, "the server did not start. Its messages are in " + log_path);
            if (platform.probe(kProbeMilliseconds)) break;
            platform.pause(kPauseMilliseconds);
        }
    }
    // The server is up by now, so the message gives the address to open by hand.
    if (auto opened = platform.open_browser(url); !opened)
        platform.show_error("Open " + url + " in your browser (" + opened.error + ").");
}

}  // namespace vuo::launcher
