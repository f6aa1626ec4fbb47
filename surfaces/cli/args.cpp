/*
 * Declares the command line to CLI11, parses the words, and turns the result into a typed Cli or
 * an exit code. cli_parse leads: it has declare fill a Grammar from the table of subcommands, runs
 * the parser, then lets read_command and read_global fetch the values by name. No variables are
 * bound to the options, so the values stay in the parser until they are read. Names are therefore
 * written twice, once where declared and once where read, and must agree, or find throws
 * std::logic_error. Help and version end with exit code 0, usage errors with 2.
 */
#include "surfaces/cli/args.h"

#include <CLI/CLI.hpp>

#include <array>
#include <istream>
#include <ostream>
#include <string_view>

#include "kernel/text.h"

namespace vuo {

// Takes digits with an optional "+" in front: "+20" gives 20, while "-1", "1e3" and "2 0" give
// nothing.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+') ++i;
    // Catches both the empty text and a lone "+".
    if (i == text.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap without notice. The largest
        // value is 18446744073709551615: after 1844674407370955161 a digit 5 still passes, while 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

constexpr const char* about_text = "Vuo Zurur: a workspace for geospatial AI, from the command line";
constexpr const char* sets_help = "name=value (name=@file reads a file, name:=JSON gives raw JSON)";

// A row needs a branch in read_command, or the subcommand shows in the help and is then refused as
// not recognized. Its options come from declare_subcommand. "help" is not in the table; declare
// adds it on its own.
struct SubcommandDecl {
    const char* name;
    const char* about;
};

// The order of this table is the order of the help listing.
constexpr std::array<SubcommandDecl, 20> subcommand_decls{{
    {"serve", "Start the web server and the background workers"},
    {"init", "Create the data folder and show how to sign in"},
    {"login", "Sign in to a server and remember the token (use --url for the address)"},
    {"logout", "Forget the saved token"},
    {"whoami", "Show who you are, which organization, and how this program is connected"},
    {"resources", "List everything you can work with, by group"},
    {"describe", "Explain a resource, a command or a kind of job"},
    {"list", "Show a table of documents"},
    {"get", "Show one document"},
    {"create", "Create a document"},
    {"update", "Change a document"},
    {"delete", "Delete a document"},
    {"action", "Run an action on a document"},
    {"run", "Run a command"},
    {"jobs", "Show a table of background jobs"},
    {"job", "Show one background job"},
    {"search", "Search everything you can see"},
    {"upload", "Store a file"},
    {"download", "Fetch a stored file"},
    {"mcp", "Run the MCP server on standard input and output"},
}};

// Every switch of the grammar; a value given to one of them ("--json=x") is a usage error.
constexpr std::array<std::string_view, 9> switch_names{
    "json", "local", "all", "yes", "wait", "read-only", "password-stdin", "help", "version"};

// Makes the placeholder shown in the help: "admin_email" becomes "ADMIN_EMAIL". Only ASCII letters
// change.
std::string upper(std::string_view id) {
    std::string out(id);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Ids are written with "_" and options with "-": "password_stdin" becomes "password-stdin".
// Positional names do not pass through here and keep their id.
std::string long_name(std::string_view id) {
    std::string out(id);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

CLI::Validator count_validator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // For CLI11 an empty answer means the value is good, and any other text is the error
            // to show. Testing here lets a bad number fail during parsing.
            if (parse_count(value)) return {};
            return "\"" + value + "\" is not a whole number (write digits, such as 20)";
        },
        "", "count");
}

// A single option that takes one value; a second occurrence is refused.
CLI::Option* add_value(CLI::App* app, std::string_view id, std::string_view help, std::string_view option = {}) {
    // `option` is for the case where the typed name differs from the id: "body" with "body-json"
    // is typed as --body-json but shows BODY as its placeholder. Such an option must be read with
    // the same pair of names.
    std::string name = "--" + (option.empty() ? long_name(id) : std::string(option));
    auto* opt = app->add_option(name);
    opt->description(std::string(help));
    opt->type_name(upper(id));
    // Exactly one value and no extra ones, so the word after it is free to be a positional: in
    // "--sort name roads" the option takes "name" and leaves "roads".
    opt->expected(1);
    opt->allow_extra_args(false);
    // "--limit 5 --limit 6" is thus an error, not a silent choice of one of them.
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return opt;
}

CLI::Option* add_count(CLI::App* app, std::string_view id, std::string_view help) {
    auto* opt = add_value(app, id, help);
    opt->check(count_validator());
    return opt;
}

// A repeatable option: every occurrence carries exactly one value.
CLI::Option* add_list(CLI::App* app, std::string_view id, std::string_view option, std::string_view help) {
    // The typed name is `option`, and `id` only gives the placeholder: "filters" is typed as
    // --filter. list_texts therefore asks for "filter".
    auto* opt = app->add_option("--" + std::string(option));
    opt->description(std::string(help));
    opt->type_name(upper(id));
    opt->expected(1);
    // Without this, "--filter a=1 roads" could take "roads" as a second filter, leaving the
    // resource missing.
    opt->allow_extra_args(false);
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    return opt;
}

CLI::Option* add_switch(CLI::App* app, std::string_view id, std::string_view help) {
    auto* opt = app->add_flag("--" + long_name(id));
    opt->description(std::string(help));
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // Makes CLI11 refuse a value such as "--json=false". It still accepts the value that the
    // switch has anyway, which is why switch_with_value looks at the words before the parser does.
    opt->disable_flag_override();
    return opt;
}

CLI::Option* add_positional(CLI::App* app, std::string_view id) {
    // A name without dashes makes a positional in CLI11. Positionals are filled in the order in
    // which they are declared.
    auto* opt = app->add_option(std::string(id));
    opt->type_name(upper(id));
    opt->expected(1);
    opt->required();
    return opt;
}

void add_sets(CLI::App* app) { add_list(app, "sets", "set", sets_help); }

// The order of the add_positional calls is the order of the words on the command line: "get layers
// 42" gives resource "layers" and id "42". Swapping two calls would swap their meaning without any
// error. Each name added here is read again in read_command under the same subcommand.
void declare_subcommand(CLI::App* sub, std::string_view name) {
    if (name == "serve") {
        add_value(sub, "bind", "The address to listen on, such as 127.0.0.1:8787");
    } else if (name == "init") {
        add_value(sub, "admin_email", "");
        add_value(sub, "admin_password", "");
    } else if (name == "login") {
        add_value(sub, "email", "");
        add_switch(sub, "password_stdin", "Read the password from standard input (or set VUO_PASSWORD)");
        add_value(sub, "otp", "The two-step code, if your account uses one");
    } else if (name == "describe") {
        add_positional(sub, "name");
    } else if (name == "list") {
        add_positional(sub, "resource");
        add_value(sub, "q", "Words to search for");
        add_list(sub, "filters", "filter",
                 "Keep only matching rows: field=value, or field__gt=5 (also ne, gte, lt, lte, has)");
        add_value(sub, "sort", "Order by a field; put - in front to reverse");
        add_count(sub, "limit", "");
        add_count(sub, "offset", "");
        add_switch(sub, "all", "Page through everything");
        add_value(sub, "columns", "The columns to show, such as name,status");
    } else if (name == "get") {
        add_positional(sub, "resource");
        add_positional(sub, "id");
    } else if (name == "create") {
        add_positional(sub, "resource");
        add_sets(sub);
        add_value(sub, "body", "The values as one JSON object, such as --body-json '{\"name\": \"Roads\"}'", "body-json");
        add_value(sub, "file", "Read the values from a JSON file");
    } else if (name == "update") {
        add_positional(sub, "resource");
        add_positional(sub, "id");
        add_sets(sub);
        add_value(sub, "body", "The new values as one JSON object, such as --body-json '{\"name\": \"Roads\"}'",
                  "body-json");
        add_value(sub, "file", "Read the new values from a JSON file");
    } else if (name == "delete") {
        add_positional(sub, "resource");
        add_positional(sub, "id");
        add_switch(sub, "yes", "Do not ask first");
    } else if (name == "action") {
        add_positional(sub, "resource");
        add_positional(sub, "id");
        add_positional(sub, "action");
        add_sets(sub);
    } else if (name == "run") {
        add_positional(sub, "command");
        add_sets(sub);
        add_value(sub, "json_args", "The arguments as one JSON object");
    } else if (name == "jobs") {
        add_value(sub, "status", "");
        add_value(sub, "kind", "");
    } else if (name == "job") {
        add_positional(sub, "id");
        add_switch(sub, "wait", "Keep watching until the job ends");
    } else if (name == "search") {
        add_positional(sub, "text");
        // This text is only for the help; the value used comes from value_or(20) in read_command.
        // Change both together.
        add_count(sub, "limit", "")->default_str("20");
    } else if (name == "upload") {
        add_positional(sub, "path");
        add_value(sub, "folder", "The folder to keep it in");
    } else if (name == "download") {
        add_positional(sub, "id");
        add_positional(sub, "path");
    } else if (name == "mcp") {
        add_switch(sub, "read_only", "Leave out everything that changes data");
    }
}

// `help` points to a subcommand that `app` owns, and the version callback set by declare holds a
// reference to `app`. A Grammar must therefore stay where it is once declared, which is why
// declare fills one in place.
struct Grammar {
    CLI::App app;
    CLI::App* help = nullptr;
};

void declare(Grammar& g, const std::string& program) {
    CLI::App& app = g.app;
    app.name(program);
    app.description(about_text);
    // Sets both the least and the most to one, so selected never has to choose among several.
    app.require_subcommand(1);
    // Global options may follow the subcommand; its parser hands them up to the program.
    app.fallthrough();
    auto* version = app.add_flag_callback(
        "-V,--version",
        [&app] {
            // Only the program carries the version switch, not a subcommand.
            if (!app.get_subcommands().empty()) throw CLI::ExtrasError({"--version"});
            // CLI11 leaves the parser by exception; cli_parse catches this one, prints its text
            // and ends with 0.
            throw CLI::CallForVersion("vuo 0.2.0", 0);
        },
        "Print the version");
    // Runs the callback as soon as the switch is read, so its test sees only the words in front:
    // "vuo --version list" prints the version, while "vuo list --version" is refused.
    version->trigger_on_parse();

    add_switch(&app, "json", "Print the raw JSON answer instead of tables and text");
    // option_text changes only what the help shows. The environment variables named in these texts
    // are read in read_global, not by CLI11.
    add_value(&app, "data", "The data folder to work on when no server is used (default ./vuo-data)")
        ->option_text("DATA (env: VUO_DATA)");
    add_value(&app, "url", "The address of a running Vuo Zurur server, such as http://localhost:8787")
        ->option_text("URL (env: VUO_URL)");
    add_value(&app, "token", "The access token for the server (vuo login saves one for you)")
        ->option_text("TOKEN (env: VUO_TOKEN)");
    add_switch(&app, "local", "Work directly on the data folder, even if a server is known");

    // A subcommand copies the fallthrough setting when it is created, so the subcommands must be
    // added after it is set.
    for (const auto& decl : subcommand_decls) declare_subcommand(app.add_subcommand(decl.name, decl.about), decl.name);
    g.help = app.add_subcommand("help", "Show this help, or the help of one subcommand");
    // Not required, so "vuo help" alone is valid and shows the help of the whole program.
    g.help->add_option("subcommand")->type_name("SUBCOMMAND")->expected(1);
}

// --- reading the parse result -------------------------------------------------------------------------------

struct ReadError {
    // Thrown for trouble found after the parser has accepted the words. The type has no base
    // class, so only a handler that names it, as in cli_parse, will catch it.
    std::string message;
};

CLI::Option* find(CLI::App* app, const std::string& name) {
    auto* opt = app->get_option_no_throw(name);
    // Reading a name that was never declared is a mistake in this file, not in the command line.
    if (!opt) throw std::logic_error("Mismatch between definition and access of `" + name + "`");
    return opt;
}

// Absent and given stay apart, so the caller can choose a fallback. There is one value at most to
// take, because add_value refuses a second occurrence.
std::optional<std::string> optional_text(CLI::App* app, std::string_view id, std::string_view option = {}) {
    auto* opt = find(app, "--" + (option.empty() ? long_name(id) : std::string(option)));
    if (opt->count() == 0 || opt->results().empty()) return std::nullopt;
    return opt->results().back();
}

// The parser already demands these positionals; the test keeps front() from being called on an
// empty list.
std::string required_positional(CLI::App* app, std::string_view id) {
    auto* opt = find(app, std::string(id));
    if (opt->count() == 0 || opt->results().empty())
        throw ReadError{"the following required argument was not provided: " + std::string(id)};
    return opt->results().front();
}

// Takes the option as it is typed, not the id. An option that was not given yields an empty list,
// and the values come in the order given.
std::vector<std::string> list_texts(CLI::App* app, std::string_view option) {
    auto* opt = find(app, "--" + std::string(option));
    return opt->results();
}

bool switch_on(CLI::App* app, std::string_view id) { return find(app, "--" + long_name(id))->count() > 0; }

// The text has already passed the check set by add_count, so this mainly converts it. No value
// means that the option was not given, which is different from 0.
std::optional<std::uint64_t> optional_count(CLI::App* app, std::string_view id) {
    auto text = optional_text(app, id);
    if (!text) return std::nullopt;
    auto n = parse_count(*text);
    if (!n) throw ReadError{"the value of --" + long_name(id) + " is not a whole number"};
    return n;
}

// Only for subcommands that were declared with add_sets; for others find throws.
Values read_values(CLI::App* sub) { return Values{list_texts(sub, "set")}; }

// One branch for each row of the table, each reading just the names that declare_subcommand added
// for it. Values are passed on as text, paths and numbers; whether options may be combined is not
// decided here.
CliCommand read_command(CLI::App* sub) {
    const std::string& name = sub->get_name();
    if (name == "serve") return cli::Serve{optional_text(sub, "bind")};
    if (name == "init") return cli::Init{optional_text(sub, "admin_email"), optional_text(sub, "admin_password")};
    if (name == "login")
        return cli::Login{LoginArgs{optional_text(sub, "email"), switch_on(sub, "password_stdin"), optional_text(sub, "otp")}};
    if (name == "logout") return cli::Logout{};
    if (name == "whoami") return cli::Whoami{};
    if (name == "resources") return cli::Resources{};
    if (name == "describe") return cli::Describe{required_positional(sub, "name")};
    if (name == "list") {
        ListArgs a;
        a.resource = required_positional(sub, "resource");
        a.q = optional_text(sub, "q");
        a.filters = list_texts(sub, "filter");
        a.sort = optional_text(sub, "sort");
        a.limit = optional_count(sub, "limit");
        a.offset = optional_count(sub, "offset");
        a.all = switch_on(sub, "all");
        a.columns = optional_text(sub, "columns");
        return cli::List{std::move(a)};
    }
    if (name == "get") return cli::Get{required_positional(sub, "resource"), required_positional(sub, "id")};
    if (name == "create") {
        WriteArgs a;
        a.resource = required_positional(sub, "resource");
        a.values = read_values(sub);
        // Needs the second name, since the id alone would look for an undeclared --body.
        a.body = optional_text(sub, "body", "body-json");
        if (auto f = optional_text(sub, "file")) a.file = std::filesystem::path(*f);
        return cli::Create{std::move(a)};
    }
    if (name == "update") {
        UpdateArgs a;
        a.resource = required_positional(sub, "resource");
        a.id = required_positional(sub, "id");
        a.values = read_values(sub);
        a.body = optional_text(sub, "body", "body-json");
        if (auto f = optional_text(sub, "file")) a.file = std::filesystem::path(*f);
        return cli::Update{std::move(a)};
    }
    if (name == "delete")
        return cli::Delete{required_positional(sub, "resource"), required_positional(sub, "id"), switch_on(sub, "yes")};
    if (name == "action") {
        ActionArgs a;
        a.resource = required_positional(sub, "resource");
        a.id = required_positional(sub, "id");
        a.action = required_positional(sub, "action");
        a.values = read_values(sub);
        return cli::Action{std::move(a)};
    }
    if (name == "run") {
        RunArgs a;
        a.command = required_positional(sub, "command");
        a.values = read_values(sub);
        a.json_args = optional_text(sub, "json_args");
        return cli::Run{std::move(a)};
    }
    if (name == "jobs") return cli::Jobs{optional_text(sub, "status"), optional_text(sub, "kind")};
    if (name == "job") return cli::Job{required_positional(sub, "id"), switch_on(sub, "wait")};
    if (name == "search") {
        auto limit = optional_count(sub, "limit");
        // The 20 applies only when --limit is absent; "--limit 0" stays 0.
        return cli::Search{required_positional(sub, "text"), limit.value_or(20)};
    }
    if (name == "upload")
        return cli::Upload{std::filesystem::path(required_positional(sub, "path")), optional_text(sub, "folder")};
    if (name == "download")
        return cli::Download{required_positional(sub, "id"), std::filesystem::path(required_positional(sub, "path"))};
    if (name == "mcp") return cli::Mcp{switch_on(sub, "read_only")};
    // Reached when a subcommand is in the table but has no branch above.
    throw ReadError{"the subcommand '" + name + "' wasn't recognized"};
}

// An environment fallback: unset, empty or not valid UTF-8 counts as absent.
std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
    auto v = env(name);
    // A text of only spaces counts as a value here; cli_login treats such an address as absent
    // later.
    if (!v || v->empty() || !valid_utf8(*v)) return std::nullopt;
    return v;
}

Global read_global(CLI::App& app, const EnvLookup& env) {
    Global g;
    g.json = switch_on(&app, "json");
    if (auto d = optional_text(&app, "data")) g.data = std::filesystem::path(*d);
    else if (auto e = env_text(env, "VUO_DATA")) g.data = std::filesystem::path(*e);
    g.url = optional_text(&app, "url");
    if (!g.url) g.url = env_text(env, "VUO_URL");
    g.token = optional_text(&app, "token");
    if (!g.token) g.token = env_text(env, "VUO_TOKEN");
    g.local = switch_on(&app, "local");
    return g;
}

// The program name shown in usage lines: the file-name part of its path when there is one.
std::string program_name(const std::vector<std::string>& args) {
    if (args.empty()) return "vuo";
    // "/usr/bin/vuo" gives "vuo". A path that ends in "/" has an empty file name and gets the
    // fixed name below.
    std::string name = std::filesystem::path(args[0]).filename().string();
    if (name.empty() || !valid_utf8(name)) return "vuo";
    return name;
}

// Null means that the parser had met no subcommand by the time it ended or gave up. After a parse
// error this tells whose usage to show.
CLI::App* selected(CLI::App& app) {
    auto subs = app.get_subcommands();
    return subs.empty() ? nullptr : subs.front();
}

std::string usage_of(CLI::App& app, CLI::App* sub) {
    CLI::Formatter formatter;
    if (!sub) return formatter.make_usage(&app, app.get_name());
    // The program's name goes in front, so the line reads as it is typed, such as "vuo list".
    return formatter.make_usage(sub, app.get_name() + " " + sub->get_name());
}

// Writes to the error stream, so standard output stays empty for a pipe. It returns the exit code,
// so a caller can put the call straight into its ParseOutcome.
int usage_error(Console& console, CLI::App& app, CLI::App* sub, const std::string& message) {
    console.err << "error: " << message << "\n\n" << usage_of(app, sub) << "\nFor more information, try '--help'.\n";
    console.err.flush();
    return 2;
}

// A switch followed by "=value". The grammar's parser would read some values ("true") as the switch itself.
std::optional<std::string> switch_with_value(const std::vector<std::string>& args) {
    // Starts at 1 because word 0 is the program's own name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        // After "--" the words are plain arguments, so a file may be called "--json=x".
        if (word == "--") break;
        for (auto name : switch_names) {
            std::string prefix = "--" + std::string(name) + "=";
            // The "=" is part of the comparison: "--all=1" matches "all" and "--allow=1" does not.
            // A new switch must also be added to switch_names to be covered.
            if (word.compare(0, prefix.size(), prefix) == 0) return "--" + std::string(name);
        }
    }
    return std::nullopt;
}

}  // namespace

// Gives either a Cli with code 0 for the caller to run, or no Cli and the exit code to end with,
// the text being printed already.
ParseOutcome cli_parse(const std::vector<std::string>& args, Console& console) {
    Grammar g;
    declare(g, program_name(args));
    CLI::App& app = g.app;

    // A bare call shows the full help, but as an error. Returning here also keeps the reversed
    // range below valid, which needs at least the program's name in the list.
    if (args.size() <= 1) {
        console.err << app.help();
        console.err.flush();
        return {std::nullopt, 2};
    }
    if (auto name = switch_with_value(args))
        return {std::nullopt, usage_error(console, app, nullptr, "the switch " + *name + " takes no value")};

    // CLI11 takes the words in reverse order, without the program name.
    std::vector<std::string> words(args.rbegin(), args.rend() - 1);
    try {
        // Help and version arrive as exceptions too, and their types derive from ParseError, so
        // their handlers must stand before the general one.
        app.parse(words);
    } catch (const CLI::CallForHelp&) {
        CLI::App* sub = selected(app);
        console.out << (sub ? sub->help(app.get_name()) : app.help());
        console.out.flush();
        return {std::nullopt, 0};
    } catch (const CLI::CallForAllHelp&) {
        console.out << app.help("", CLI::AppFormatMode::All);
        console.out.flush();
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion& e) {
        console.out << e.what() << "\n";
        console.out.flush();
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        CLI::App* sub = selected(app);
        std::string message = e.what();
        // A first word that names no subcommand reads better as that than as "a subcommand is required".
        if (!sub) {
            auto rest = app.remaining();
            // "vuo frob" is reported as an unrecognized subcommand 'frob'. When the first word
            // left over starts with "-", CLI11's own message stays.
            if (!rest.empty() && !rest.front().empty() && rest.front()[0] != '-')
                message = "the subcommand '" + rest.front() + "' wasn't recognized";
        }
        return {std::nullopt, usage_error(console, app, sub, message)};
    }

    CLI::App* sub = selected(app);
    try {
        if (!sub) throw ReadError{"a subcommand is required but one was not provided"};
        // "help" is known by its pointer and handled here, so read_command never sees it.
        if (sub == g.help) {
            auto* named = g.help->get_option("subcommand");
            if (named->count() == 0) {
                console.out << app.help();
                console.out.flush();
                return {std::nullopt, 0};
            }
            std::string name = named->results().front();
            // Looks in the table first because get_subcommand throws a CLI11 exception for an
            // unknown name, which the handler below would not catch.
            for (const auto& decl : subcommand_decls) {
                if (name != decl.name) continue;
                console.out << app.get_subcommand(name)->help(app.get_name());
                console.out.flush();
                return {std::nullopt, 0};
            }
            throw ReadError{"the subcommand '" + name + "' wasn't recognized"};
        }
        Cli cli{read_command(sub), read_global(app, console.env)};
        return {std::move(cli), 0};
    } catch (const ReadError& e) {
        // Shown with the usage of a fresh declaration of the whole command line.
        Grammar fresh;
        declare(fresh, program_name(args));
        // No subcommand is passed, so the usage shown is that of the whole program.
        return {std::nullopt, usage_error(console, fresh.app, nullptr, e.message)};
    }
}

}  // namespace vuo
