#pragma once
// The saved sign-in (one server and one access token) and the login and logout subcommands.
#include <filesystem>
#include <optional>
#include <string>

#include "kernel/error.h"
#include "surfaces/cli/args.h"
#include "surfaces/cli/console.h"

namespace vuo {

struct SavedSignIn {
    std::optional<std::string> url;
    std::optional<std::string> token;
};

// VUO_CONFIG; else XDG_CONFIG_HOME/vuo/config.json; else HOME (or the current folder)/.config/vuo/config.json.
std::filesystem::path saved_sign_in_path(const EnvLookup& env);

// A missing file is a sign-in with neither member; a file that is not a JSON object is damaged (invalid).
Result<SavedSignIn> read_saved_sign_in(const EnvLookup& env);

// Written to a new file of mode 0600 in the same folder, flushed, then moved over the old one; missing folders
// are made with mode 0700.
Result<void> save_sign_in(const EnvLookup& env, const SavedSignIn& sign_in);

// Asks on standard output and answers the line read, trimmed; the end of input is an empty answer.
Result<std::string> prompt_line(Console& console, const std::string& prompt);

Result<void> cli_login(const Global& global, Console& console, const LoginArgs& args);
Result<void> cli_logout(const Global& global, Console& console);

}  // namespace vuo
