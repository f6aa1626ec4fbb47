// The launcher's Windows layer: a GUI program with no window of its own, whose only sight is an error box.
// Texts are UTF-8 inside the launcher and UTF-16 at every Windows call.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/command_line.h"
#include "launcher/launcher.h"
#include "launcher/wide_text.h"

namespace vuo::launcher {

namespace {

// The last unit of to_wide_nul's result is its terminator, which std::wstring supplies by itself,
// so it is cut off here. That result always holds at least the terminator, so size() - 1 cannot
// wrap. The cast works because wchar_t is a 16-bit unit on Windows, as char16_t is.
std::wstring windows_wstring(std::string_view text) {
    auto wide = to_wide_nul(text);
    return std::wstring(reinterpret_cast<const wchar_t*>(wide.data()), wide.size() - 1);
}

// Converts in two calls: the first has no output buffer and returns the byte count, the second
// fills a string of exactly that size. length counts UTF-16 units without a terminator. A length
// of 0 is answered early because WideCharToMultiByte reports it as an error.
std::string windows_utf8(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

// System texts end in a full stop and a line end; the launcher's messages add their own punctuation.
std::string windows_trimmed(std::string text) {
    // One loop over all four characters copes with any mix of them: "Access is denied.\r\n" loses
    // the line feed, the carriage return and then the stop.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

std::string windows_error_text(DWORD error) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the call allocates the text and stores its address in buffer, hence the
    // cast of a pointer to a pointer and the LocalFree below. IGNORE_INSERTS leaves marks such as
    // %1 alone, as no arguments are passed for them. A code without a system text returns 0 and is
    // shown by its number.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? windows_utf8(buffer, n) : "error " + std::to_string(error);
    if (buffer) LocalFree(buffer);
    return windows_trimmed(text);
}

bool windows_probe(int milliseconds) {
    // Winsock is started once, on the first probe, and the result is kept: if that start fails,
    // later probes answer false without trying again.
    static const bool sockets_ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!sockets_ready) return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    // A blocking connect would wait as long as the system likes. Non-blocking, it returns at once
    // with WSAEWOULDBLOCK, and the select below sets the time limit.
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(kPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = false;
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        accepted = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        // timeval splits the limit into seconds and microseconds: 1500 ms becomes 1 and 500000.
        timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
        if (select(0, nullptr, &writable, &failed, &limit) > 0 && FD_ISSET(s, &writable)) {
            // Writable means the attempt has ended; only an SO_ERROR of 0 confirms that it ended
            // in a connection.
            int error = 0;
            int length = sizeof error;
            accepted = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
                       error == 0;
        }
    }
    closesocket(s);
    return accepted;
}

Answer<std::string> windows_own_program() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        // A path that does not fit is cut and the return value equals the buffer size, so only n
        // below the size is a whole path. The buffer doubles from MAX_PATH, 260, 520, 1040 and so
        // on, until a try with at least 32768 units has failed too.
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return Answer<std::string>::failed(windows_error_text(GetLastError()));
        if (n < buffer.size()) return Answer<std::string>::ok(windows_utf8(buffer.data(), n));
        if (buffer.size() >= 32768) return Answer<std::string>::failed(windows_error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> windows_env(const std::string& name) {
    auto wide = windows_wstring(name);
    // A return of 0 can mean an unset variable or an empty one, and only the last error tells them
    // apart. It is cleared first so that a code left by an earlier call is not misread.
    SetLastError(ERROR_SUCCESS);
    DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (needed == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::vector<wchar_t> value(needed);
    SetLastError(ERROR_SUCCESS);
    // The sizing call counted the terminator; this one returns the length without it. Another
    // thread may change the variable between the calls: if it is gone the answer is nullopt, and
    // if it grew, got exceeds the buffer, so the length is capped at needed - 1.
    DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), needed);
    if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return windows_utf8(value.data(), std::min<std::size_t>(got, needed - 1));
}

Outcome windows_make_folders(const std::string& path) {
    std::error_code ec;
    // Missing parents are created too, and folders that already exist are no error, so this can
    // run at each start.
    std::filesystem::create_directories(std::filesystem::path(windows_wstring(path)), ec);
    if (ec) return Outcome::failed(windows_trimmed(ec.message()));
    return Outcome::ok();
}

Answer<LogHandles> windows_open_log(const std::string& path) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // FILE_APPEND_DATA without general write access makes each write land at the end of the file,
    // and OPEN_ALWAYS keeps the text of earlier runs. Both this handle and its duplicate are
    // inheritable, because the server receives them as its output and error streams.
    HANDLE out = CreateFileW(windows_wstring(path).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return Answer<LogHandles>::failed(windows_error_text(GetLastError()));
    HANDLE err = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &err, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        // The code is read before CloseHandle, which may overwrite the last error.
        DWORD error = GetLastError();
        CloseHandle(out);
        return Answer<LogHandles>::failed(windows_error_text(error));
    }
    return Answer<LogHandles>::ok(
        LogHandles{reinterpret_cast<std::intptr_t>(out), reinterpret_cast<std::intptr_t>(err)});
}

std::wstring windows_upper_name(const std::string& entry) {
    // The search starts at 1 because Windows keeps entries whose names begin with an equals sign:
    // "=C:=C:\work" has the name "=C:", where a search from 0 would give an empty name.
    auto eq = entry.find('=', 1);
    auto name = windows_wstring(std::string_view(entry).substr(0, eq));
    if (!name.empty()) CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    return name;
}

// The launcher's own environment and the public address, sorted by name without regard to case as
// CreateProcessW expects of a block it is given.
std::vector<wchar_t> windows_environment_block() {
    std::vector<std::string> own;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1)
            own.push_back(windows_utf8(entry, std::wcslen(entry)));
        FreeEnvironmentStringsW(block);
    }
    auto entries = server_environment(own);
    // The sort is stable, so entries with equal names keep the order server_environment gave them.
    std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        return windows_upper_name(a) < windows_upper_name(b);
    });
    std::vector<wchar_t> block;
    for (const auto& entry : entries) {
        auto wide = windows_wstring(entry);
        // Each entry is followed by a 0 unit, and one more 0 after the last entry ends the block.
        block.insert(block.end(), wide.begin(), wide.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

Outcome windows_start_server(const std::string& program, const std::vector<std::string>& args,
                             const LogHandles& log) {
    // Takes over both log handles: they are closed on each path out, whether or not the server
    // starts, so the caller must not use or close them afterwards.
    HANDLE out = reinterpret_cast<HANDLE>(log.out);
    HANDLE err = reinterpret_cast<HANDLE>(log.err);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, 0, nullptr);
    if (null_input == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        CloseHandle(out);
        CloseHandle(err);
        return Outcome::failed(windows_error_text(error));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = out;
    startup.hStdError = err;
    auto application = windows_wstring(program);
    // The folder's name has a space, so each argument is quoted as the server's runtime will split it.
    auto line = windows_wstring(windows_command_line(program, args));
    auto environment = windows_environment_block();
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets line's own buffer and not a
    // constant. Inheritance must be on for the three standard handles to reach the server, and
    // CREATE_UNICODE_ENVIRONMENT says that the block holds UTF-16.
    BOOL started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                                  &startup, &process);
    DWORD error = started ? ERROR_SUCCESS : GetLastError();
    if (started) {
        // Closing these handles does not stop the server; it runs on independently of the
        // launcher.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(null_input);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) return Outcome::failed(windows_error_text(error));
    return Outcome::ok();
}

Outcome windows_open_browser(const std::string& url) {
    auto line = windows_wstring(windows_command_line("rundll32", {"url.dll,FileProtocolHandler", url}));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // With no application name given, Windows takes the program from the first word of the line
    // and searches for it. Success means only that rundll32 started, not that a page has opened.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return Outcome::failed(windows_error_text(GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return Outcome::ok();
}

// Milliseconds since the system started, not a time of day: only differences between two readings
// mean anything, and setting the clock does not disturb them.
std::int64_t windows_now() { return static_cast<std::int64_t>(GetTickCount64()); }

// milliseconds must not be negative: -1 would turn into INFINITE and never return.
void windows_pause(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

void windows_show_error(const std::string& text) {
    auto body = to_wide_nul(text);
    auto caption = to_wide_nul(kCaption);
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(body.data()),
                reinterpret_cast<const wchar_t*>(caption.data()), MB_ICONERROR);
}

}  // namespace

LauncherPlatform system_platform() {
    LauncherPlatform p;
    p.probe = windows_probe;
    p.own_program = windows_own_program;
    p.env = windows_env;
    p.make_folders = windows_make_folders;
    p.open_log = windows_open_log;
    p.start_server = windows_start_server;
    p.open_browser = windows_open_browser;
    p.now = windows_now;
    p.pause = windows_pause;
    p.show_error = windows_show_error;
    return p;
}

}  // namespace vuo::launcher
