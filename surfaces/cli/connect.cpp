/*
 * Decides whether a subcommand works through a server or on the data folder in this process, and
 * hands back one BackendConnection either way. The choice runs from the options to the saved
 * sign-in, and ends at the local folder when no address and token come together. A local
 * connection also carries the engine it opened, whose threads must be stopped before the engine is
 * dropped. The identity report then reads from the chosen backend, whichever kind it is.
 */
#include "surfaces/cli/connect.h"

#include <ostream>

#include "kernel/engine/first_admin.h"
#include "kernel/engine/answer_runs.h"
#include "kernel/engine/mail_senders.h"
#include "kernel/jobs/threads.h"
#include "kernel/text.h"
#include "modules/register_modules.h"
#include "surfaces/backend/local_backend.h"
#include "surfaces/backend/remote_backend.h"
#include "surfaces/cli/account.h"
#include "surfaces/cli/commands.h"

namespace vuo {
namespace {

// An option holding only blanks counts as not given, so a blank --url falls back to the saved
// address.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = trim_white(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// An address that cannot be normalised still matches its own exact text, but nothing else.
bool same_server(const std::string& a, const std::string& b) {
    if (a == b) return true;
    auto na = normalised_server_address(a);
    auto nb = normalised_server_address(b);
    return na && nb && *na == *nb;
}

// Lives as long as the program, so member can return a reference to it when there is nothing to
// find.
const Json null_json;

// Lookups can be chained, since a missing or non-object step gives null and the next step gives
// null again. The reference points into the given object, which must outlive it.
const Json& member(const Json& object, const char* name) {
    if (!object.is_object()) return null_json;
    auto it = object.find(name);
    return it == object.end() ? null_json : *it;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

// Also runs from the destructor; a second call finds no engine and does nothing more.
void BackendConnection::release() {
    if (engine) {
        stop_job_threads(*engine);
        // The stop flag is set, so a background answer writes what it has and ends.
        wait_for_answer_runs(*engine, kMailExitWaitSeconds);
        wait_for_mail_senders(*engine, kMailExitWaitSeconds);
    }
    backend.reset();
    engine.reset();
}

Config cli_settings(const Global& global, const EnvLookup& env) {
    Config config = config_from_env(env);
    if (global.data) config.data = *global.data;
    return config;
}

static Result<BackendConnection> connect_local(const Global& global, bool want_workers, Console& console) {
    Config config = cli_settings(global, console.env);
    if (!want_workers) config.workers = 0;
    auto engine = open_engine(config, register_modules, {});
    if (!engine) return engine.error();
    auto admin = local_backend(*engine);
    if (!admin) {
        // No BackendConnection holds the engine yet, so its release cannot stop the threads on
        // this early return.
        stop_job_threads(**engine);
        return admin.error();
    }
    BackendConnection connection;
    connection.backend = std::make_shared<LocalBackend>(std::move(*admin));
    connection.engine = std::move(*engine);
    return connection;
}

Result<BackendConnection> connect_backend(const Global& global, bool want_workers, Console& console) {
    if (global.local) return connect_local(global, want_workers, console);

    // Read only after the --local branch, so a sign-in that cannot be read does not stop local
    // work.
    auto saved = read_saved_sign_in(console.env);
    if (!saved) return saved.error();
    auto option_url = trimmed(global.url);
    std::optional<std::string> address = option_url ? option_url : saved->url;
    std::optional<std::string> token = trimmed(global.token);
    // The saved token belongs to the saved server; it is never sent anywhere else.
    if (!token && saved->token && address && saved->url && same_server(*address, *saved->url)) token = saved->token;
    if (option_url && !token)
        return invalid("a server address was given but no token. Run `vuo login --url <address>` first, or pass "
                       "--token.");
    if (address && token) {
        auto remote = remote_client(*address, token);
        if (!remote) return remote.error();
        BackendConnection connection;
        connection.backend = std::move(*remote);
        connection.remote = true;
        return connection;
    }
    return connect_local(global, want_workers, console);
}

Result<void> cli_whoami(const BackendConnection& connection, const Global& global, Console& console) {
    auto answer = connection.backend->whoami();
    if (!answer) return answer.error();
    std::string target = connection.backend->connection();
    if (global.json) {
        // The two keys below need an object to go into, so any other kind of answer is replaced by
        // an empty one.
        Json out = answer->is_object() ? *answer : Json::object();
        out["mode"] = connection.remote ? "remote" : "local";
        out["target"] = target;
        print_json(console, out);
        return {};
    }
    std::string mode = connection.remote ? "remote, connected to " + target : "local, working directly on " + target;
    const Json& user = member(*answer, "user");
    const Json& org_name = member(member(*answer, "organization"), "name");
    console.out << "Mode:         " << mode << "\n";
    console.out << "Signed in as: " << text_of(member(user, "name")) << " <" << text_of(member(user, "email")) << ">\n";
    console.out << "Organization: " << (org_name.is_string() ? org_name.get<std::string>() : "none (system administrator)")
                << "\n";
    std::string roles;
    const Json& role_list = member(user, "roles");
    if (role_list.is_array())
        for (const auto& r : role_list)
            if (r.is_string()) roles += (roles.empty() ? "" : ", ") + r.get<std::string>();
    if (!roles.empty()) console.out << "Roles:        " << roles << "\n";
    return {};
}

}  // namespace vuo
