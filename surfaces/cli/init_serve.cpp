/*
 * Runs the two subcommands that open the engine themselves instead of going through a backend
 * connection. Both build a Config from the environment and the options, then open the engine with
 * the registered modules. The first closes it again and prints how to sign in, while the second
 * keeps it open for as long as the HTTP server runs.
 */
#include "surfaces/cli/init_serve.h"

#include <ostream>

#include "kernel/accounts/password.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/mail_senders.h"
#include "kernel/jobs/threads.h"
#include "kernel/text.h"
#include "modules/assistant/llm.h"
#include "modules/assistant/run.h"
#include "modules/register_modules.h"
#include "surfaces/cli/connect.h"
#include "surfaces/http/server.h"
#include "surfaces/http/tiles.h"

namespace vuo {

Result<void> cli_init(const Global& global, Console& console, const std::optional<std::string>& admin_email,
                      const std::optional<std::string>& admin_password) {
    // The same rule as the setting's, named after the option that was given.
    if (admin_password && code_point_length(*admin_password) < kMinPasswordChars)
        return invalid("--admin-password must have at least " + std::to_string(kMinPasswordChars) + " characters");
    Config config = cli_settings(global, console.env);
    if (admin_email) config.admin_email = *admin_email;
    if (admin_password) config.admin_password = *admin_password;
    // init only prepares the folder; it runs no jobs and no ticks.
    config.workers = 0;
    auto engine = open_engine(config, register_modules, {});
    if (!engine) return engine.error();
    // Gives mail still being sent a limited time to finish before the engine is let go.
    wait_for_mail_senders(**engine, kMailExitWaitSeconds);
    engine->reset();

    std::error_code ec;
    // Resolved only after the engine was opened, because canonical fails for a path that does not
    // exist. On failure the configured path is shown as it stands.
    auto absolute = std::filesystem::canonical(config.data, ec);
    std::string folder = ec ? config.data.string() : absolute.string();
    // Looks at the settings rather than the option, and the password itself is not printed.
    std::string hint = config.admin_password
                           ? "the one you chose"
                           : "the one printed when this folder was first created (a new one is shown once, on the very "
                             "first start)";
    console.out << "Vuo Zurur is ready.\n"
                << "Data folder:    " << folder << "\n"
                << "Sign in with:   " << config.admin_email << "\n"
                << "Password:       " << hint << "\n"
                << "\n"
                << "Next: run `vuo serve` to open the web page, or try `vuo resources` to see what you can work with.\n";
    return {};
}

Config serve_settings(const Global& global, const EnvLookup& env, const std::optional<std::string>& bind) {
    Config config = cli_settings(global, env);
    if (bind) {
        config.bind = *bind;
        // A value that is not valid UTF-8 counts as not set, just like a blank one. Without --bind
        // the public address stays as configured.
        auto public_url = env("VUO_PUBLIC_URL");
        if (!public_url || !valid_utf8(*public_url) || is_blank(*public_url)) config.public_url = "http://" + *bind;
    }
    return config;
}

namespace {

// A model server on this computer becomes the assistant's engine unless the operator configured one or
// switched the search off.
void connect_local_at_start(const EngineHandle& engine, Console& console) {
    // Only "0", with or without blanks around it, switches the search off; a value such as "false"
    // leaves it on.
    auto autodetect = console.env("VUO_LLM_AUTODETECT");
    if (autodetect && trim_white(*autodetect) == "0") return;
    if (engine->config.llm_provider) return;
    // There are three outcomes: an error, no profile, or a profile. An error is printed and not
    // returned, so the server still starts; no profile passes silently.
    auto profile = connect_local_model(system_context(engine));
    if (!profile) {
        console.err << "Assistant: could not set up a local model: " << profile.error().message << "\n";
        return;
    }
    if (!*profile) return;
    auto model = (*profile)->data.find("model");
    console.err << "Assistant: using the local model "
                << (model != (*profile)->data.end() && model->is_string() ? model->get<std::string>() : "") << ".\n";
    console.err.flush();
}

}  // namespace

Result<void> cli_serve(const Global& global, Console& console, const std::optional<std::string>& bind) {
    auto engine = open_engine(serve_settings(global, console.env, bind), register_modules, {});
    if (!engine) return engine.error();
    // Has to come before serve_http, which returns only once the server has stopped.
    connect_local_at_start(*engine, console);
    HttpServerOptions options;
    options.extra_routes = tile_routes();
    options.tidy_unfinished_answers = [](const Context& system) -> Status { return tidy_unfinished_answers(system); };
    // The result is kept rather than returned at once, so the threads are also stopped when
    // serving fails.
    Status served = serve_http(*engine, std::move(options));
    // The server has stopped; the ticker and the workers follow before the engine is let go.
    stop_job_threads(**engine);
    return served;
}

}  // namespace vuo
