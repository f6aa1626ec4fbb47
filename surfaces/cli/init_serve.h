#pragma once
// The init and serve subcommands, which work without a backend.
#include <optional>
#include <string>

#include "kernel/config.h"
#include "kernel/error.h"
#include "surfaces/cli/args.h"
#include "surfaces/cli/console.h"

namespace vuo {

// Opens (or creates) the data folder with its first administrator and prints how to sign in.
Result<void> cli_init(const Global& global, Console& console, const std::optional<std::string>& admin_email,
                      const std::optional<std::string>& admin_password);

// The settings serve runs with: --bind replaces the listen address and, unless VUO_PUBLIC_URL is set and not
// blank, the public address becomes "http://" and the --bind text.
Config serve_settings(const Global& global, const EnvLookup& env, const std::optional<std::string>& bind);

Result<void> cli_serve(const Global& global, Console& console, const std::optional<std::string>& bind);

}  // namespace vuo
