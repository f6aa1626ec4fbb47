/*
 * Checks how command-line words become a typed command, or help, or a usage error with its exit
 * status. Apart from one direct call, words pass through rewrite_arguments and then cli_parse,
 * with a console that captures both output streams. A successful parse leaves a cli value holding
 * the global options and one record for the subcommand. Help, version and errors leave it empty
 * and set an exit status instead. No command is run here.
 */
#include <gtest/gtest.h>

#include "surfaces/cli/args.h"
#include "surfaces/cli/rewrite.h"
#include "tests/surfaces/cli/cli_fixture.h"

namespace vuo {
namespace {

using testing::EnvTable;
using testing::TestConsole;

// Holds copies of the captured text, because the console they come from ends with parse().
struct Parsed {
    ParseOutcome outcome;
    std::string out;
    std::string err;
};

// Runs the same two steps for each test: rewrite the words, then parse them. The added first word
// is a full path, yet usage errors are expected to say "Usage: vuo", so the path must not leak
// into the help.
Parsed parse(std::vector<std::string> args, const EnvTable& env = {}) {
    TestConsole tc(env);
    args.insert(args.begin(), "/usr/local/bin/vuo");
    Parsed p{cli_parse(rewrite_arguments(args), tc.console), "", ""};
    // The streams are read after cli_parse has returned, since it writes the help and error texts
    // to them.
    p.out = tc.out.str();
    p.err = tc.err.str();
    return p;
}

// Gives the record of the expected subcommand. The result refers into the Parsed argument, so keep
// that in a variable if the record is used beyond one statement. If another subcommand was parsed,
// std::get throws and the test fails.
template <class T>
const T& command(const Parsed& p) {
    EXPECT_TRUE(p.outcome.cli.has_value()) << p.err;
    return std::get<T>(p.outcome.cli->command);
}

TEST(CliParseTest, UsageErrorsEndWithStatusTwo) {
    // Covers repeated single-value options, bad numbers, missing or extra words, options of
    // another subcommand, and values given to switches. The number 18446744073709551616 is 2 to
    // the power 64, one more than an unsigned 64-bit limit can hold; ListArguments checks that the
    // number just below it is accepted.
    const std::vector<std::vector<std::string>> refused = {
        {"list", "users", "--limit", "1", "--limit", "2"},
        {"list", "users", "--limit", "-1"},
        {"list", "users", "--limit", "x"},
        {"list", "users", "--limit=0x10"},
        {"list", "users", "--limit", "18446744073709551616"},
        {"list"},
        {"get", "users"},
        {"download", "ID"},
        {"logout", "extra"},
        {"whoami", "extra"},
        {"resources", "extra"},
        {"list", "users", "--read-only"},
        {"list", "users", "--version"},
        {"--json"},
        {"list", "users", "--json=word"},
        {"list", "users", "--json=true"},
        {"list", "users", "--json="},
        {"mcp", "--read-only=1"},
        {"run", "jobs.counts", "--json", "{}"},
        {"action", "jobs", "x", "cancel", "--json", "{}"},
        {"list", "users", "--json", "--json"},
        {"nope"},
        {"help", "nope"},
        {"list", "users", "-l", "5"},
        {"create", "roles", "--set"},
        {"delete", "roles", "x", "--yes", "--yes"},
    };
    for (const auto& args : refused) {
        auto p = parse(args);
        std::string joined;
        // Joins the words so that a failure names the case it came from.
        for (const auto& a : args) joined += a + " ";
        EXPECT_FALSE(p.outcome.cli.has_value()) << joined;
        EXPECT_EQ(p.outcome.exit_status, 2) << joined;
        // Usage errors belong on standard error, so a script reading standard output gets nothing.
        EXPECT_TRUE(p.out.empty()) << joined;
        EXPECT_NE(p.err.find("Usage: vuo"), std::string::npos) << joined << "\n" << p.err;
    }
}

TEST(CliParseTest, NoArgumentsShowTheHelpOnStandardError) {
    TestConsole tc;
    // Calls cli_parse directly with nothing but the program name. The full help appears, but on
    // standard error and with status 2, because no command was given; asking with --help gives 0
    // and standard output.
    auto outcome = cli_parse({"vuo"}, tc.console);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_NE(tc.err.str().find("Subcommands:"), std::string::npos);
    EXPECT_TRUE(tc.out.str().empty());
}

TEST(CliParseTest, HelpListsTheSubcommandsInOrderAndNamesTheVariablesOnly) {
    // Both variables are set to recognisable values so that the checks at the end can tell whether
    // the help prints them.
    auto p = parse({"--help"}, {{"VUO_TOKEN", "s3cr3t"}, {"VUO_URL", "http://secret.example"}});
    EXPECT_EQ(p.outcome.exit_status, 0);
    // Help leaves no command behind, so the caller has nothing to run.
    ASSERT_FALSE(p.outcome.cli);
    const std::string& help = p.out;
    EXPECT_NE(help.find("Vuo Zurur: a workspace for geospatial AI, from the command line"), std::string::npos);
    // Searching starts at the heading, so the same words in the text before it cannot match.
    std::size_t at = help.find("Subcommands:");
    ASSERT_NE(at, std::string::npos);
    const std::vector<std::pair<std::string, std::string>> order = {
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
    };
    for (const auto& [name, about] : order) {
        // The space after the name keeps "job" from matching the "jobs" line. As each search
        // starts after the line found before, a subcommand out of order is not found.
        std::size_t line = help.find("\n  " + name + " ", at);
        ASSERT_NE(line, std::string::npos) << name;
        std::size_t end = help.find('\n', line + 1);
        // Looks at this one line, so a description printed beside another name does not count.
        EXPECT_NE(help.substr(line, end - line).find(about), std::string::npos) << name;
        at = line + 1;
    }
    EXPECT_NE(help.find("VUO_TOKEN"), std::string::npos);
    EXPECT_NE(help.find("VUO_DATA"), std::string::npos);
    EXPECT_NE(help.find("VUO_URL"), std::string::npos);
    EXPECT_NE(help.find("http://localhost:8787"), std::string::npos);
    // The names of the variables may appear in the help, but the values they hold may not.
    EXPECT_EQ(help.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(help.find("secret.example"), std::string::npos);
}

TEST(CliParseTest, HelpAndVersionEndWithZeroOnStandardOutput) {
    auto version = parse({"--version"});
    EXPECT_EQ(version.outcome.exit_status, 0);
    EXPECT_EQ(version.out, "vuo 0.2.0\n");
    auto short_version = parse({"-V"});
    EXPECT_EQ(short_version.out, "vuo 0.2.0\n");

    // Three ways to ask for the same help. The first item spells out its type, from which the list
    // takes the type of the other two.
    for (std::vector<std::string> args : {std::vector<std::string>{"help", "list"}, {"list", "--help"}, {"list", "-h"}}) {
        auto p = parse(args);
        EXPECT_EQ(p.outcome.exit_status, 0);
        EXPECT_NE(p.out.find("Show a table of documents"), std::string::npos) << args[0];
        EXPECT_NE(p.out.find("Keep only matching rows: field=value"), std::string::npos) << args[0];
        EXPECT_TRUE(p.err.empty());
    }
    // The help calls the body option --body-json, although a user may also type --json with a
    // body, as RecordsOfTheOtherSubcommands does. The options must appear in the order --set,
    // --body-json, --file.
    auto create = parse({"help", "create"});
    std::size_t set = create.out.find("--set");
    std::size_t body = create.out.find("--body-json");
    std::size_t file = create.out.find("--file");
    EXPECT_TRUE(set < body && body < file) << create.out;
    // The help's example names the option it documents.
    EXPECT_NE(create.out.find("such as --body-json '{\"name\": \"Roads\"}'"), std::string::npos) << create.out;
    EXPECT_EQ(create.out.find("written --json"), std::string::npos) << create.out;
}

TEST(CliParseTest, GlobalOptionsStandBeforeOrAfterTheSubcommand) {
    auto before = parse({"--url", "U", "--token", "T", "list", "users"});
    auto after = parse({"list", "users", "--url", "U", "--token", "T"});
    // Mixes both positions: --json stands before the subcommand, --data between its words and
    // --local after them. For list, --json is a plain switch and takes no value.
    auto mixed = parse({"--json", "list", "--data", "D", "users", "--local"});
    // Both spellings must give the same globals, and options that were not given must stay unset.
    for (const auto* p : {&before, &after}) {
        ASSERT_TRUE(p->outcome.cli) << p->err;
        EXPECT_EQ(p->outcome.cli->global.url, "U");
        EXPECT_EQ(p->outcome.cli->global.token, "T");
        EXPECT_FALSE(p->outcome.cli->global.json);
        EXPECT_FALSE(p->outcome.cli->global.data);
    }
    ASSERT_TRUE(mixed.outcome.cli) << mixed.err;
    EXPECT_TRUE(mixed.outcome.cli->global.json);
    EXPECT_TRUE(mixed.outcome.cli->global.local);
    EXPECT_EQ(mixed.outcome.cli->global.data, std::filesystem::path("D"));
}

TEST(CliParseTest, EnvironmentFillsAbsentGlobals) {
    EnvTable env = {{"VUO_DATA", "/d"}, {"VUO_URL", "http://u"}, {"VUO_TOKEN", "t"}};
    auto from_env = parse({"whoami"}, env);
    ASSERT_TRUE(from_env.outcome.cli);
    EXPECT_EQ(from_env.outcome.cli->global.data, std::filesystem::path("/d"));
    EXPECT_EQ(from_env.outcome.cli->global.url, "http://u");
    EXPECT_EQ(from_env.outcome.cli->global.token, "t");

    // An option on the command line wins over its variable.
    auto given = parse({"--token", "mine", "whoami"}, env);
    EXPECT_EQ(given.outcome.cli->global.token, "mine");

    // Variables that are set but empty count as absent. Otherwise an empty path or address would
    // look like a choice.
    auto empty = parse({"whoami"}, {{"VUO_DATA", ""}, {"VUO_URL", ""}, {"VUO_TOKEN", ""}});
    EXPECT_FALSE(empty.outcome.cli->global.data);
    EXPECT_FALSE(empty.outcome.cli->global.url);
    EXPECT_FALSE(empty.outcome.cli->global.token);
}

TEST(CliParseTest, ListArguments) {
    auto plain = parse({"list", "users"});
    // This refers into plain, which must therefore outlive it.
    const auto& a = command<cli::List>(plain).args;
    EXPECT_EQ(a.resource, "users");
    EXPECT_TRUE(a.filters.empty());
    // Options that were not given stay empty, so later code can tell "not given" from a value such
    // as 0.
    EXPECT_FALSE(a.q || a.sort || a.limit || a.offset || a.columns || a.all);

    // Repeated --filter options are kept in order. In --filter=role=x just the first equals sign
    // separates the option, leaving role=x. A value may start with a dash, as -updated_at does,
    // and a number may carry a plus sign.
    auto full = parse({"list", "users", "--filter", "status=ready", "--q", "ab", "--filter=role=x", "--sort",
                       "-updated_at", "--limit", "+5", "--offset=7", "--all", "--columns", "a,b"});
    const auto& f = command<cli::List>(full).args;
    EXPECT_EQ(f.filters, (std::vector<std::string>{"status=ready", "role=x"}));
    EXPECT_EQ(f.q, "ab");
    EXPECT_EQ(f.sort, "-updated_at");
    EXPECT_EQ(f.limit, 5u);
    EXPECT_EQ(f.offset, 7u);
    EXPECT_TRUE(f.all);
    EXPECT_EQ(f.columns, "a,b");

    auto joined = parse({"list", "users", "--sort=-name"});
    EXPECT_EQ(command<cli::List>(joined).args.sort, "-name");
    auto biggest = parse({"list", "users", "--limit", "18446744073709551615"});
    // This is 2 to the power 64 minus 1, the largest limit that is accepted.
    EXPECT_EQ(command<cli::List>(biggest).args.limit, 18446744073709551615ull);
}

TEST(CliParseTest, RecordsOfTheOtherSubcommands) {
    // For create, --json takes the document body, while for list it is a switch without a value.
    // The body is kept as the text that was typed.
    auto create = parse({"create", "roles", "--json", "{\"name\":\"r\"}", "--set", "a=1", "--set", "b=2"});
    const auto& w = command<cli::Create>(create).args;
    EXPECT_EQ(w.resource, "roles");
    EXPECT_EQ(w.body, "{\"name\":\"r\"}");
    EXPECT_EQ(w.values.sets, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_FALSE(w.file);

    // The joined form --json=[1] is accepted here, though list refuses it. An array passes as
    // well, so the parser does not judge the shape of the body.
    auto update = parse({"update", "roles", "id1", "--file", "f.json", "--json=[1]"});
    const auto& u = command<cli::Update>(update).args;
    EXPECT_EQ(u.id, "id1");
    EXPECT_EQ(u.file, std::filesystem::path("f.json"));
    EXPECT_EQ(u.body, "[1]");

    // The arguments of run have an option of their own, --json-args; --json with a value is
    // refused for run.
    auto run = parse({"run", "jobs.counts", "--json-args", "{}", "--set", "x:=1"});
    EXPECT_EQ(command<cli::Run>(run).args.json_args, "{}");
    EXPECT_EQ(command<cli::Run>(run).args.command, "jobs.counts");

    auto action = parse({"action", "jobs", "j1", "cancel", "--set", "why=late"});
    EXPECT_EQ(command<cli::Action>(action).args.action, "cancel");
    EXPECT_EQ(command<cli::Action>(action).args.values.sets.size(), 1u);

    // The temporary Parsed lives until the end of the statement, so using the returned reference
    // inside it is valid.
    EXPECT_FALSE(command<cli::Delete>(parse({"delete", "roles", "x"})).yes);
    EXPECT_TRUE(command<cli::Delete>(parse({"delete", "roles", "x", "--yes"})).yes);
    // Search fills in a limit of 20 when none is given, unlike list, which leaves it empty.
    EXPECT_EQ(command<cli::Search>(parse({"search", "roads"})).limit, 20u);
    EXPECT_EQ(command<cli::Search>(parse({"search", "roads", "--limit", "5"})).limit, 5u);
    EXPECT_TRUE(command<cli::Job>(parse({"job", "j1", "--wait"})).wait);
    // Without --folder the member stays unset, not an empty string.
    EXPECT_FALSE(command<cli::Upload>(parse({"upload", "a.txt"})).folder);
    EXPECT_EQ(command<cli::Upload>(parse({"upload", "a.txt", "--folder", "f"})).folder, "f");
    EXPECT_EQ(command<cli::Download>(parse({"download", "id", "out.bin"})).path, std::filesystem::path("out.bin"));
    EXPECT_TRUE(command<cli::Mcp>(parse({"mcp", "--read-only"})).read_only);
    EXPECT_FALSE(command<cli::Mcp>(parse({"mcp"})).read_only);
    auto init = parse({"init", "--admin-email", "A@x"});
    EXPECT_EQ(command<cli::Init>(init).admin_email, "A@x");
    // Nothing is made up for a password that was not given.
    EXPECT_FALSE(command<cli::Init>(init).admin_password);
    auto login = parse({"login", "--email", "a@x", "--password-stdin", "--otp", "123"});
    EXPECT_TRUE(command<cli::Login>(login).args.password_stdin);
    EXPECT_EQ(command<cli::Login>(login).args.otp, "123");
    EXPECT_EQ(command<cli::Serve>(parse({"serve", "--bind", "0.0.0.0:9"})).bind, "0.0.0.0:9");
    // A kind is kept as plain text; the parser does not check that such a kind exists.
    auto jobs = parse({"jobs", "--status", "failed", "--kind", "geo.overviews"});
    EXPECT_EQ(command<cli::Jobs>(jobs).kind, "geo.overviews");
    // A separator makes the next word a positional even when it looks like an option.
    EXPECT_EQ(command<cli::Get>(parse({"get", "users", "--", "--json=x"})).id, "--json=x");
}

}  // namespace
}  // namespace vuo
