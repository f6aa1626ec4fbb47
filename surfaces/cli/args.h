#pragma once
// The parsed command line: the global options, the twenty subcommands and their argument records.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "surfaces/cli/console.h"

namespace vuo {

struct Global {
    bool json = false;
    std::optional<std::filesystem::path> data;
    std::optional<std::string> url;
    std::optional<std::string> token;
    bool local = false;
};

struct LoginArgs {
    std::optional<std::string> email;
    bool password_stdin = false;
    std::optional<std::string> otp;
};

struct ListArgs {
    std::string resource;
    std::optional<std::string> q;
    std::vector<std::string> filters;
    std::optional<std::string> sort;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    bool all = false;
    std::optional<std::string> columns;
};

struct Values {
    std::vector<std::string> sets;
};

struct WriteArgs {
    std::string resource;
    Values values;
    std::optional<std::string> body;
    std::optional<std::filesystem::path> file;
};

struct UpdateArgs {
    std::string resource;
    std::string id;
    Values values;
    std::optional<std::string> body;
    std::optional<std::filesystem::path> file;
};

struct ActionArgs {
    std::string resource;
    std::string id;
    std::string action;
    Values values;
};

struct RunArgs {
    std::string command;
    Values values;
    std::optional<std::string> json_args;
};

// The variants of CliCommand, one per subcommand, in the order of the help listing.
namespace cli {
struct Serve { std::optional<std::string> bind; };
struct Init { std::optional<std::string> admin_email; std::optional<std::string> admin_password; };
struct Login { LoginArgs args; };
struct Logout {};
struct Whoami {};
struct Resources {};
struct Describe { std::string name; };
struct List { ListArgs args; };
struct Get { std::string resource; std::string id; };
struct Create { WriteArgs args; };
struct Update { UpdateArgs args; };
struct Delete { std::string resource; std::string id; bool yes = false; };
struct Action { ActionArgs args; };
struct Run { RunArgs args; };
struct Jobs { std::optional<std::string> status; std::optional<std::string> kind; };
struct Job { std::string id; bool wait = false; };
struct Search { std::string text; std::uint64_t limit = 20; };
struct Upload { std::filesystem::path path; std::optional<std::string> folder; };
struct Download { std::string id; std::filesystem::path path; };
struct Mcp { bool read_only = false; };
}  // namespace cli

using CliCommand = std::variant<cli::Serve, cli::Init, cli::Login, cli::Logout, cli::Whoami, cli::Resources,
                                cli::Describe, cli::List, cli::Get, cli::Create, cli::Update, cli::Delete, cli::Action,
                                cli::Run, cli::Jobs, cli::Job, cli::Search, cli::Upload, cli::Download, cli::Mcp>;

struct Cli {
    CliCommand command;
    Global global;
};

// Either the parsed command line, or the exit status of a run that ended in the parser: usage errors (2),
// help and version (0). The parser's own output has then been written to the console.
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_status = 0;
};

// Takes the rewritten arguments, the program's path first. Usage errors go to standard error, help and the
// version to standard output. --data, --url and --token fall back to VUO_DATA, VUO_URL and VUO_TOKEN from the
// console's environment; an empty variable counts as unset.
ParseOutcome cli_parse(const std::vector<std::string>& args, Console& console);

// A count as the grammar takes it: decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text);

}  // namespace vuo
