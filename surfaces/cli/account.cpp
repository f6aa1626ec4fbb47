/*
 * Keeps one server address and one token in a small JSON file, and runs login and logout over it.
 * The file's place is worked out from the environment at each call, so reading and saving agree as
 * long as the environment stays the same. cli_login takes a default address from the file, gathers
 * the credentials, gets a token from the server and saves both. cli_logout offers the token to the
 * server for ending, then saves the address alone.
 */
#include "surfaces/cli/account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>
#include <random>

#include "kernel/text.h"
#include "surfaces/backend/remote_backend.h"
#include "surfaces/cli/table.h"
#include "kernel/validate/json_depth.h"

namespace vuo {
namespace {

// Unset, blank or not valid UTF-8 counts as unset.
std::optional<std::string> env_path_text(const EnvLookup& env, const char* name) {
    auto v = env(name);
    if (!v || !valid_utf8(*v) || is_blank(*v)) return std::nullopt;
    return v;
}

// A member that is missing, null, blank or not a string counts as absent, so {"token": 5} reads as
// not signed in.
std::optional<std::string> member_text(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string() || is_blank(it->get<std::string>())) return std::nullopt;
    return std::string(trim_white(it->get<std::string>()));
}

std::optional<std::string> blank_is_none(const std::optional<std::string>& text) {
    if (!text || is_blank(*text)) return std::nullopt;
    return text;
}

// Makes every missing folder on the way with mode 0700, whatever the umask.
bool make_private_folders(const std::filesystem::path& folder) {
    // The parent of a bare relative name such as "config.json" is empty; this ends the recursion
    // there.
    if (folder.empty()) return true;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    if (!make_private_folders(folder.parent_path())) return false;
    // mkdir takes the umask's bits away from the mode and chmod does not: a umask of 0277 would
    // leave 0500. Folders that already exist keep the mode they have.
    if (::mkdir(folder.c_str(), 0700) == 0) return ::chmod(folder.c_str(), 0700) == 0;
    // Another process may have made the folder since the test above; that is fine as long as it is
    // a folder.
    return errno == EEXIST && std::filesystem::is_directory(folder, ec);
}

std::string random_suffix() {
    std::random_device rd;
    std::uniform_int_distribution<unsigned> dist(0, 15);
    std::string s;
    for (int i = 0; i < 12; ++i) s += "0123456789abcdef"[dist(rd)];
    return s;
}

// One write may take fewer bytes than it was given, so this goes on with the rest; a call
// interrupted by a signal is tried again.
bool write_all(int fd, const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::filesystem::path saved_sign_in_path(const EnvLookup& env) {
    // This variable names the file itself; the two after it name folders to which the fixed parts
    // are added.
    if (auto v = env_path_text(env, "VUO_CONFIG")) return std::filesystem::path(*v);
    if (auto v = env_path_text(env, "XDG_CONFIG_HOME")) return std::filesystem::path(*v) / "vuo" / "config.json";
    std::filesystem::path home = env_path_text(env, "HOME").value_or(".");
    return home / ".config" / "vuo" / "config.json";
}

Result<SavedSignIn> read_saved_sign_in(const EnvLookup& env) {
    auto path = saved_sign_in_path(env);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // exists also answers false when it could not look, for example in a folder without
        // permission. Only a file that is truly missing may count as not signed in.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return invalid("could not read the saved sign-in at " + path.string());
        return SavedSignIn{};
    }
    std::ifstream in(path, std::ios::binary);
    // Opening a folder as a stream can succeed, so that case is tested separately.
    if (!in || std::filesystem::is_directory(path, ec)) return invalid("could not read the saved sign-in at " + path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return invalid("could not read the saved sign-in at " + path.string());
    JsonFault fault;
    Json value = read_json_text(text, fault).value_or(Json());
    if (!value.is_object())
        return invalid("the saved sign-in at " + path.string() +
                       " is damaged. Delete that file and run `vuo login` again.");
    return SavedSignIn{member_text(value, "url"), member_text(value, "token")};
}

Result<void> save_sign_in(const EnvLookup& env, const SavedSignIn& sign_in) {
    auto path = saved_sign_in_path(env);
    auto failed = [&] { return unavailable("could not save the sign-in to " + path.string()); };
    std::filesystem::path folder = path.parent_path();
    if (!make_private_folders(folder)) return failed();

    // Both members are written each time, an absent one as null, which member_text reads as absent
    // again.
    Json value = {{"token", sign_in.token ? Json(*sign_in.token) : Json()},
                  {"url", sign_in.url ? Json(*sign_in.url) : Json()}};
    std::string text = json_text(value, 2) + "\n";

    // A crash half-way leaves the old file whole, and the token is never readable by others, not even briefly.
    std::filesystem::path temp = path;
    // The temporary file sits beside the target because rename works only within one file system.
    temp += ".tmp-" + random_suffix();
    // O_EXCL refuses a name that already exists, a symbolic link included, so the token goes into
    // a file made by this call.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failed();
    // The steps stop at the first failure. fsync must come before the rename, or a power cut could
    // leave the new name on a file whose content never reached the disk.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    // close stands first, so the descriptor is closed even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return failed();
    }
    return {};
}

Result<std::string> prompt_line(Console& console, const std::string& prompt) {
    console.out << prompt;
    // The prompt has no line break, so it could stay in the buffer while the program waits for
    // input.
    console.out.flush();
    std::string line;
    if (!std::getline(console.in, line)) {
        if (console.in.bad()) return invalid("could not read your answer");
        line.clear();
    }
    return std::string(trim_white(line));
}

Result<void> cli_login(const Global& global, Console& console, const LoginArgs& args) {
    auto saved = read_saved_sign_in(console.env);
    if (!saved) return saved.error();

    std::optional<std::string> address = blank_is_none(global.url);
    if (!address) address = saved->url;
    if (!address) return invalid("tell me the server address with --url, for example http://localhost:8787");

    std::string email;
    if (args.email) {
        // With --password-stdin there is no question, because its answer would use up the line
        // that holds the password.
        email = *args.email;
    } else if (console.in_terminal && !args.password_stdin) {
        auto answer = prompt_line(console, "Email: ");
        if (!answer) return answer.error();
        email = *answer;
    } else {
        return invalid("tell me who is signing in with --email");
    }

    std::string password;
    bool from_env = false;
    if (args.password_stdin) {
        // Takes the first line only and strips "\r" as well, so "secret\r\n" gives "secret".
        // Spaces are kept, unlike in prompt_line.
        if (!std::getline(console.in, password)) {
            if (console.in.bad()) return invalid("could not read the password from standard input");
            password.clear();
        }
        while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
    } else if (auto v = console.env("VUO_PASSWORD")) {
        password = *v;
        from_env = true;
    }
    if (password.empty())
        return invalid("no password was given. Pipe it in with --password-stdin, or set VUO_PASSWORD. It is never "
                       "taken from an argument.");

    auto answer = login_request(*address, email, password, args.otp);
    if (!answer && !args.otp) {
        std::string message = answer.error().message;
        for (char& c : message)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The message text is the only sign that a code is needed, so this depends on the server
        // using the word "code", in upper or lower case.
        if (message.find("code") != std::string::npos) {
            // Asks only when the password came from the environment; with --password-stdin the
            // standard input belongs to the pipe. The login is tried once more, and a second
            // refusal is final.
            if (!(from_env && console.in_terminal))
                return invalid("this account needs a two-step code. Run the command again with --otp <code>.");
            auto code = prompt_line(console, "Two-step code: ");
            if (!code) return code.error();
            answer = login_request(*address, email, password, *code);
        }
    }
    if (!answer) return answer.error();

    // Checked before saving, so an odd answer leaves the earlier sign-in in place.
    if (!answer->is_object() || !answer->contains("token") || !(*answer)["token"].is_string())
        return unavailable("the server did not give a sign-in token");
    std::string token = (*answer)["token"].get<std::string>();
    if (auto r = save_sign_in(console.env, SavedSignIn{*address, token}); !r) return r.error();

    auto path = saved_sign_in_path(console.env);
    if (global.json) {
        // The token is in neither form of the output; "user" is null when the server sends none.
        Json out = {{"saved_to", path.string()}, {"url", *address}, {"user", answer->value("user", Json())}};
        console.out << json_text(out) << "\n";
    } else {
        console.out << "Signed in to " << *address << " as " << email << ". The sign-in is saved in " << path.string()
                    << ".\n";
    }
    return {};
}

Result<void> cli_logout(const Global& global, Console& console) {
    auto saved = read_saved_sign_in(console.env);
    if (!saved) return saved.error();
    if (!saved->token) {
        console.out << "You are not signed in; nothing was saved.\n";
        return {};
    }
    if (saved->url) {
        // The token is forgotten here whatever the server says, or whether it can be reached at all.
        if (auto backend = remote_client(*saved->url, saved->token)) (void)(*backend)->run("auth.logout", Json::object());
    }
    // The address stays, so the next login needs no --url.
    if (auto r = save_sign_in(console.env, SavedSignIn{saved->url, std::nullopt}); !r) return r.error();
    if (global.json) console.out << "{\"signed_out\": true}\n";
    else console.out << "Signed out. The saved token was forgotten.\n";
    return {};
}

}  // namespace vuo
