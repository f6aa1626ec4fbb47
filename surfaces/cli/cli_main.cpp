/*
 * Turns the process's arguments and standard streams into one subcommand run and one exit status.
 * The arguments are checked, rewritten and parsed, and the resulting variant is dispatched. Four
 * subcommands go straight to their handlers, while the rest share a backend connection that is
 * opened before the handler and released after it. Handlers report failure through Result<void>,
 * which travels back up to run_cli to become an error line and an exit code.
 */
#include "surfaces/cli/cli_main.h"

#include <unistd.h>

#include <iostream>
#include <thread>

#include "kernel/error.h"
#include "kernel/text.h"
#include "surfaces/cli/account.h"
#include "surfaces/cli/args.h"
#include "surfaces/cli/commands.h"
#include "surfaces/cli/connect.h"
#include "surfaces/cli/init_serve.h"
#include "surfaces/cli/jobs_files.h"
#include "surfaces/cli/rewrite.h"
#include "surfaces/mcp/mcp.h"

namespace vuo {

// isatty gives 1 only for a terminal, so a pipe, a file or a closed descriptor counts as no
// terminal. cli_delete relies on both flags before it asks its question.
Console process_console() {
    Console console{std::cin, std::cout, std::cerr};
    console.in_terminal = ::isatty(STDIN_FILENO) == 1;
    console.out_terminal = ::isatty(STDOUT_FILENO) == 1;
    console.env = process_env();
    // A tenth of a second for the first three seconds, then a second: a short job's wait ends about when the
    // job does, and a long one is still looked at only once a second.
    console.pause = [looks = 0]() mutable {
        // The count lives in the closure and is not reset, so a later wait on the same console
        // goes on at the pace the earlier one reached. Calls 1 to 30 see 0 to 29 and sleep 100 ms,
        // three seconds in all; call 31 sees 30 and sleeps a full second.
        std::this_thread::sleep_for(looks++ < 30 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000));
    };
    return console;
}

namespace {

// Merges a set of lambdas into one callable for std::visit. Overload resolution then picks the
// lambda by the variant's type, and an exact type wins over a generic auto parameter.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The sixteen subcommands that work through a backend: which connection they need, then their handler.
Result<void> run_connected(const Cli& cli, Console& console) {
    const Global& g = cli.global;
    bool want_workers = std::holds_alternative<cli::Mcp>(cli.command);
    if (auto* job = std::get_if<cli::Job>(&cli.command)) want_workers = job->wait;

    auto connection = connect_backend(g, want_workers, console);
    if (!connection) return connection.error();
    const Backend& b = *connection->backend;
    // The generic lambda at the end makes the visit complete for the subcommands that run_command
    // handles itself. It also means that a new subcommand without its own lambda here still
    // compiles, and fails only at run time with the internal error.
    Result<void> result = std::visit(
        Overload{
            [&](const cli::Whoami&) { return cli_whoami(*connection, g, console); },
            [&](const cli::Resources&) { return cli_resources(b, g, console); },
            [&](const cli::Describe& c) { return cli_describe(b, g, console, c.name); },
            [&](const cli::List& c) { return cli_list(b, g, console, c.args); },
            [&](const cli::Get& c) { return cli_get(b, g, console, c.resource, c.id); },
            [&](const cli::Create& c) { return cli_create(b, g, console, c.args); },
            [&](const cli::Update& c) { return cli_update(b, g, console, c.args); },
            [&](const cli::Delete& c) { return cli_delete(b, g, console, c.resource, c.id, c.yes); },
            [&](const cli::Action& c) { return cli_action(b, g, console, c.args); },
            [&](const cli::Run& c) { return cli_run(b, g, console, c.args); },
            [&](const cli::Jobs& c) { return cli_jobs(b, g, console, c.status, c.kind); },
            [&](const cli::Job& c) { return cli_job(b, g, console, c.id, c.wait); },
            [&](const cli::Search& c) { return cli_search(b, g, console, c.text, c.limit); },
            [&](const cli::Upload& c) { return cli_upload(b, g, console, c.path, c.folder); },
            [&](const cli::Download& c) { return cli_download(b, g, console, c.id, c.path); },
            [&](const cli::Mcp& c) { return run_mcp_command(connection->backend, c.read_only, console.env); },
            [&](const auto&) -> Result<void> { return internal_error("a subcommand reached the wrong dispatch"); },
        },
        cli.command);
    // The job threads stop before the error line is written.
    connection->release();
    return result;
}

// Subcommands that must run without connect_backend have to be matched here, since whatever is
// left falls through to run_connected.
Result<void> run_command(const Cli& cli, Console& console) {
    const Global& g = cli.global;
    if (auto* c = std::get_if<cli::Serve>(&cli.command)) return cli_serve(g, console, c->bind);
    if (auto* c = std::get_if<cli::Init>(&cli.command)) return cli_init(g, console, c->admin_email, c->admin_password);
    if (auto* c = std::get_if<cli::Login>(&cli.command)) return cli_login(g, console, c->args);
    if (std::holds_alternative<cli::Logout>(cli.command)) return cli_logout(g, console);
    return run_connected(cli, console);
}

}  // namespace

int run_cli(const std::vector<std::string>& args, Console& console) {
    for (const auto& a : args) {
        if (!valid_utf8(a)) {
            console.err << "Error: an argument is not valid UTF-8 text\n";
            console.err.flush();
            return 2;
        }
    }
    auto parsed = cli_parse(rewrite_arguments(args), console);
    if (!parsed.cli) return parsed.exit_status;
    Result<void> result = run_command(*parsed.cli, console);
    // Results go out before the error line, so a run that printed something and then failed shows
    // both in that order on a shared terminal.
    console.out.flush();
    if (result) return 0;
    // One line, whatever the message holds.
    std::string message = result.error().message;
    for (char& c : message)
        if (c == '\n' || c == '\r') c = ' ';
    console.err << "Error: " << message << "\n";
    console.err.flush();
    return exit_code(result.error().kind);
}

int cli_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    Console console = process_console();
    return run_cli(args, console);
}

}  // namespace vuo
