// What a newcomer meets first, through the real vuo program: the commands that texts name, the ids that
// tables show, whole help texts and the first start's password.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::ProcessResult;

// Every text of a JSON value, with where it was found.
void first_use_texts(const Json& value, const std::string& where, std::vector<std::pair<std::string, std::string>>& out) {
    if (value.is_string()) {
        out.emplace_back(where, value.get<std::string>());
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) first_use_texts(value[i], where + "[" + std::to_string(i) + "]", out);
    } else if (value.is_object()) {
        std::string name = value.contains("name") && value["name"].is_string() ? value["name"].get<std::string>() : "";
        for (const auto& [key, member] : value.items())
            first_use_texts(member, where + (name.empty() ? "" : "(" + name + ")") + "." + key, out);
    }
}

// The first data row's first cell of a table printed by `list`.
std::string first_use_first_cell(const std::string& table) {
    std::istringstream in(table);
    std::string header, row;
    std::getline(in, header);
    std::getline(in, row);
    return row.substr(0, row.find(' '));
}

TEST(FirstUseBinaryTest, EverySubcommandThatATextNamesExists) {
    BinaryFolder f;
    ASSERT_EQ(f.local("init").exit, 0);

    // The texts: the whole catalogue, and what the command line itself says in its help and its messages.
    std::vector<std::pair<std::string, std::string>> texts;
    auto catalog = f.local("--json resources");
    ASSERT_EQ(catalog.exit, 0) << catalog.err;
    first_use_texts(Json::parse(catalog.out), "catalogue", texts);
    std::map<std::string, ProcessResult> said = {
        {"help", f.vuo("--help")},
        {"init", f.local("init")},
        {"resources", f.local("resources")},
        {"describe of a resource with actions", f.local("describe jobs")},
        {"describe of an unknown name", f.local("describe zzzq")},
        {"list of an unknown resource", f.local("list zzzq")},
        {"an address without a token", f.vuo("--url http://127.0.0.1:9 list roles")},
    };
    for (const char* sub : {"serve", "init", "login", "logout", "whoami", "resources", "describe", "list", "get",
                            "create", "update", "delete", "action", "run", "jobs", "job", "search", "upload",
                            "download", "mcp"})
        said.emplace(std::string("help of ") + sub, f.vuo(std::string(sub) + " --help"));
    for (const auto& [where, r] : said) {
        texts.emplace_back(where, r.out);
        texts.emplace_back(where, r.err);
    }

    // "vuo <word>" anywhere, and "Run <word> to ..." where the word is meant as a command.
    const std::regex named(R"((?:^|[^A-Za-z0-9_/.-])vuo ([a-z][a-z-]*))");
    const std::regex run_word(R"(\bRun ([a-z_]+) to )");
    std::map<std::string, std::string> subcommands;  // name -> where it was first seen
    for (const auto& [where, text] : texts) {
        for (const std::regex* re : {&named, &run_word})
            for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it)
                subcommands.emplace((*it)[1].str(), where + ": " + text.substr(0, 160));
    }
    // The texts a newcomer was sent astray by name the commands that exist.
    EXPECT_TRUE(subcommands.count("upload")) << "the files help names `vuo upload`";
    EXPECT_TRUE(subcommands.count("resources"));
    EXPECT_NE(said["describe of an unknown name"].err.find("Run `vuo resources` to see what exists."), std::string::npos)
        << said["describe of an unknown name"].err;

    for (const auto& [name, where] : subcommands) {
        auto help = f.vuo(name + " --help");
        EXPECT_EQ(help.exit, 0) << "`vuo " << name << "` does not exist; named in " << where;
        EXPECT_NE(help.out.find("Usage: "), std::string::npos) << name;
    }

    // The one listing of everything has the commands and the job kinds too.
    const std::string& all = said["resources"].out;
    EXPECT_NE(all.find("\nCommands (run one with: vuo run <name>)\n"), std::string::npos) << all;
    EXPECT_NE(all.find("  jobs.counts  "), std::string::npos);
}

TEST(FirstUseBinaryTest, TheIdsATableShowsWorkWhereverAnIdIsAsked) {
    BinaryFolder f;
    ASSERT_EQ(f.local("init").exit, 0);

    auto roles = f.local("list roles");
    ASSERT_EQ(roles.exit, 0) << roles.err;
    std::string shown = first_use_first_cell(roles.out);
    ASSERT_EQ(shown.size(), 8u) << roles.out;
    auto got = f.local("get roles " + shown);
    EXPECT_EQ(got.exit, 0) << got.err;
    EXPECT_EQ(got.out.rfind("id ", 0), 0u) << got.out;
    EXPECT_NE(got.out.substr(0, got.out.find('\n')).find(" " + shown + "-"), std::string::npos) << got.out;

    // A document of one's own: updated, acted on and deleted by the id its table shows.
    auto made = f.local("create scheduled_tasks --set name=Nightly --set run=command --set target=jobs.counts "
                        "--set repeat=daily --set at=09:30");
    ASSERT_EQ(made.exit, 0) << made.err;
    auto tasks = f.local("list scheduled_tasks");
    std::string task = first_use_first_cell(tasks.out);
    ASSERT_EQ(task.size(), 8u) << tasks.out;
    auto changed = f.local("update scheduled_tasks " + task + " --set name=Weekly");
    EXPECT_EQ(changed.exit, 0) << changed.err;
    EXPECT_NE(changed.out.find("Weekly"), std::string::npos);
    auto acted = f.local("action scheduled_tasks " + task + " run_now");
    EXPECT_EQ(acted.exit, 0) << acted.err;

    // No kind a person may start is built in, so a finished job is written as a worker would leave it.
    f.sql("INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) SELECT "
          "'5ee1e5ee-0000-4000-8000-000000000001', 'jobs', org, "
          "'{\"kind\": \"notify.webhook\", \"status\": \"succeeded\", \"progress\": 1}', created_at, created_at, id "
          "FROM docs WHERE kind = 'users' LIMIT 1");
    auto jobs = f.local("jobs");
    std::string job = first_use_first_cell(jobs.out);
    ASSERT_EQ(job.size(), 8u) << jobs.out;
    auto one_job = f.local("job " + job);
    EXPECT_EQ(one_job.exit, 0) << one_job.err;
    EXPECT_NE(one_job.out.find("5ee1e5ee-0000-4000-8000-000000000001"), std::string::npos) << one_job.out;

    auto deleted = f.local("delete scheduled_tasks " + task + " --yes");
    EXPECT_EQ(deleted.exit, 0) << deleted.err;
    EXPECT_EQ(f.local("get scheduled_tasks " + task).exit, 4);

    // A start that fits several documents names the kind and asks for more; a start that fits none is not found.
    f.local("create scheduled_tasks --set name=A --set run=command --set target=jobs.counts --set repeat=daily --set at=01:00");
    f.local("create scheduled_tasks --set name=B --set run=command --set target=jobs.counts --set repeat=daily --set at=02:00");
    f.sql("UPDATE docs SET id = 'abcdef00-0000-4000-8000-00000000000' || json_extract(data, '$.name') "
          "WHERE kind = 'scheduled_tasks'");
    auto several = f.local("get scheduled_tasks abcdef00");
    EXPECT_EQ(several.exit, 2);
    EXPECT_NE(several.err.find("more than one scheduled task starts with \"abcdef00\""), std::string::npos) << several.err;
    EXPECT_EQ(f.local("get scheduled_tasks abcdef00-0000-4000-8000-00000000000A").exit, 0);
    auto none = f.local("get scheduled_tasks 0123abcd");
    EXPECT_EQ(none.exit, 4);
    EXPECT_NE(none.err.find("scheduled task not found"), std::string::npos) << none.err;
}

std::string first_use_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(FirstUseBinaryTest, TheIdsATableShowsWorkInCommandAndJobArguments) {
    BinaryFolder f;
    ASSERT_EQ(f.local("init").exit, 0);
    for (const char* name : {"Roads", "A", "B"})
        ASSERT_EQ(f.local(std::string("create sources --set name=") + name).exit, 0) << name;
    // Two sources whose ids share a start of 8 characters.
    f.sql("UPDATE docs SET id = 'feedface-0000-4000-8000-00000000000' || lower(json_extract(data, '$.name')) "
          "WHERE kind = 'sources' AND json_extract(data, '$.name') IN ('A', 'B')");
    std::string roads = f.sql("SELECT id FROM docs WHERE kind = 'sources' AND json_extract(data, '$.name') = 'Roads'");
    roads.erase(roads.find_last_not_of('\n') + 1);
    ASSERT_EQ(roads.size(), 36u);
    const std::string shown = roads.substr(0, 8);

    auto added = f.local("run sources.add_features --set source=" + shown +
                         " --set 'features:={\"type\": \"Point\", \"coordinates\": [1, 2]}'");
    ASSERT_EQ(added.exit, 0) << added.err;
    auto features = f.local("--json run sources.features --set source=" + shown);
    ASSERT_EQ(features.exit, 0) << features.err;
    EXPECT_EQ(Json::parse(features.out)["features"][0]["geometry"]["coordinates"], Json::array({1, 2})) << features.out;
    auto by_json = f.local("--json run sources.stats --json-args " + first_use_quoted(R"({"source": ")" + shown + R"("})"));
    EXPECT_EQ(by_json.exit, 0) << by_json.err;

    // A job kind's payload: the export runs on the source the start names.
    auto queued = f.local("--json run jobs.enqueue --set kind=export.source --set 'payload:={\"source\": \"" + shown + "\"}'");
    ASSERT_EQ(queued.exit, 0) << queued.err;
    const std::string job = Json::parse(queued.out)["id"];
    EXPECT_EQ(f.sql("SELECT json_extract(data, '$.payload.source') FROM docs WHERE id = '" + job + "'"), roads + "\n");
    auto done = f.local("job " + job + " --wait");
    EXPECT_EQ(done.exit, 0) << done.out << done.err;

    // A start two sources share is refused before anything is sent; one no source has is not found.
    const std::string several = "Error: more than one source starts with \"feedface\". Give more of the id.\n";
    const std::string jobs_before = f.sql("SELECT count(*) FROM docs WHERE kind = 'jobs'");
    for (const std::string& args : {std::string("run sources.features --set source=feedface"),
                                    std::string("run jobs.enqueue --set kind=export.source --set 'payload:={\"source\": \"feedface\"}'")}) {
        auto refused = f.local(args);
        EXPECT_EQ(refused.exit, 2) << args;
        EXPECT_EQ(refused.err, several) << args;
    }
    EXPECT_EQ(f.sql("SELECT count(*) FROM docs WHERE kind = 'jobs'"), jobs_before);
    for (const std::string& start : {std::string("0123abcd"), shown.substr(0, 7)}) {
        auto none = f.local("run sources.features --set source=" + start);
        EXPECT_EQ(none.exit, 4) << start << ": " << none.err;
    }
    EXPECT_EQ(f.local("run sources.features --set source=feedface-0000-4000-8000-00000000000a").exit, 0);
}

TEST(FirstUseBinaryTest, TheCreateHelpShowsAnOptionThatWorks) {
    BinaryFolder f;
    ASSERT_EQ(f.local("init").exit, 0);
    auto help = f.vuo("create --help");
    std::smatch example;
    ASSERT_TRUE(std::regex_search(help.out, example, std::regex(R"((--[a-z-]+) '(\{[^']*\})')"))) << help.out;
    EXPECT_EQ(example[1].str(), "--body-json");
    auto made = f.local("--json create sources " + example[1].str() + " '" + example[2].str() + "'");
    ASSERT_EQ(made.exit, 0) << made.err;
    EXPECT_EQ(Json::parse(made.out)["name"], "Roads");
}

TEST(FirstUseBinaryTest, DescribeShowsWholeHelpTextsWrappedToTheTerminal) {
    BinaryFolder f;
    ASSERT_EQ(f.local("init").exit, 0);
    auto files = f.local("describe files", "COLUMNS=60");
    ASSERT_EQ(files.exit, 0) << files.err;
    EXPECT_NE(files.out.find("Uploaded and generated files. Upload with `vuo upload` or the Files page."),
              std::string::npos)
        << files.out;

    auto tasks = f.local("describe scheduled_tasks", "COLUMNS=120");
    ASSERT_EQ(tasks.exit, 0) << tasks.err;
    EXPECT_EQ(tasks.out.find("…"), std::string::npos) << tasks.out;
    std::istringstream lines(tasks.out);
    std::string words, line;
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), 120u) << line;
        // The help column starts where its header does; the continued lines carry nothing before it.
        std::size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos) words += " " + line.substr(at);
    }
    EXPECT_NE(words.find("Whose permissions it uses: the person who last changed what it does or when"),
              std::string::npos)
        << tasks.out;
}

TEST(FirstUseBinaryTest, AShortAdministratorPasswordIsTheOperatorsMistakeAndCanBeMended) {
    BinaryFolder f;
    auto refused = f.vuo("--data data init", "VUO_ADMIN_PASSWORD=short");
    EXPECT_EQ(refused.exit, 2) << refused.err;
    EXPECT_NE(refused.err.find("Error: VUO_ADMIN_PASSWORD must have at least 10 characters\n"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("internal"), std::string::npos) << refused.err;

    auto option = f.vuo("--data data init --admin-password short");
    EXPECT_EQ(option.exit, 2);
    EXPECT_NE(option.err.find("--admin-password must have at least 10 characters"), std::string::npos) << option.err;

    // A second start with a good password makes the administrator, and signs in.
    auto mended = f.vuo("--data data init");
    EXPECT_EQ(mended.exit, 0) << mended.err;
    EXPECT_EQ(f.sql("SELECT count(*) FROM docs WHERE kind = 'users'"), "1\n");
    EXPECT_EQ(f.sql("SELECT count(*) FROM docs WHERE kind = 'organizations'"), "1\n");
}

}  // namespace
}  // namespace vuo
