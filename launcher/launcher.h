#pragma once
// The desktop launcher: opens the browser on a server that already answers on the fixed local port, or
// starts `vuo serve` on the person's own data folder, waits for the port and then opens the browser.
// It is a program of its own on the standard library alone: it talks to the server only by connecting.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vuo::launcher {

inline constexpr int kPort = 8790;
inline constexpr const char* kUrl = "http://127.0.0.1:8790";
inline constexpr const char* kBindText = "127.0.0.1:8790";
inline constexpr int kProbeMilliseconds = 300;
inline constexpr std::int64_t kStartLimitMilliseconds = 40'000;
inline constexpr int kPauseMilliseconds = 500;
inline constexpr const char* kDataFolderName = "Vuo Zurur";
inline constexpr const char* kLogFileName = "server.log";
inline constexpr const char* kPublicUrlVariable = "VUO_PUBLIC_URL";
inline constexpr const char* kCaption = "Vuo Zurur";

// A value, or the system's text for why there is none.
template <class T>
struct Answer {
    std::optional<T> value;
    std::string error;

    static Answer ok(T v) { return Answer{std::move(v), {}}; }
    static Answer failed(std::string text) { return Answer{std::nullopt, std::move(text)}; }
    explicit operator bool() const { return value.has_value(); }
};

// Done, or the system's text for the failure.
struct Outcome {
    bool done = true;
    std::string error;

    static Outcome ok() { return {}; }
    static Outcome failed(std::string text) { return Outcome{false, std::move(text)}; }
    explicit operator bool() const { return done; }
};

// Both handles of the opened log: the server's standard output and its standard error.
struct LogHandles {
    std::intptr_t out = -1;
    std::intptr_t err = -1;
};

// What the launcher needs of the operating system. One set of functions per platform, and a fake in tests.
struct LauncherPlatform {
    // One connection attempt to 127.0.0.1 on the port, closed at once; true when it was accepted.
    std::function<bool(int milliseconds)> probe;
    // The full path of the running launcher's own program file.
    std::function<Answer<std::string>()> own_program;
    // An environment variable; empty when it is not set (set but empty is an empty text).
    std::function<std::optional<std::string>(const std::string& name)> env;
    // Creates the folder and every missing parent.
    std::function<Outcome(const std::string& path)> make_folders;
    // Opens the file for appending, creating it when missing, and makes a second handle to it.
    std::function<Answer<LogHandles>(const std::string& path)> open_log;
    // Starts the program in the background with the log as its output; never waits for it.
    // Takes over the log handles: they are closed whether the start succeeds or not.
    std::function<Outcome(const std::string& program, const std::vector<std::string>& args,
                          const LogHandles& log)>
        start_server;
    std::function<Outcome(const std::string& url)> open_browser;
    // Milliseconds on a monotonic clock.
    std::function<std::int64_t()> now;
    std::function<void(int milliseconds)> pause;
    // Shows the text to the person and returns once they have seen it.
    std::function<void(const std::string& text)> show_error;
};

// One run of the launcher. Failures are shown through the platform, never returned.
void launcher_main(const LauncherPlatform& platform);

// The folder the data folder lies in: LOCALAPPDATA, else HOME, else the current folder.
std::string base_folder(const LauncherPlatform& platform);

// `folder` joined with `name` with the platform's separator.
std::string join_path(const std::string& folder, const std::string& name);

// `program` with its file name replaced by `name`.
std::string beside_program(const std::string& program, const std::string& name);

// The launcher's own environment entries ("NAME=value") for the server: every entry of the public
// address is left out and the launcher's address added once, so the server cannot read a stale one.
std::vector<std::string> server_environment(const std::vector<std::string>& own);

// The platform layer compiled into this build.
LauncherPlatform system_platform();

}  // namespace vuo::launcher
