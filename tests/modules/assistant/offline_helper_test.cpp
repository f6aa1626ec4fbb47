// The offline helper on a real engine: which request a question is read as, the exact texts it answers
// with, the tool calls it leaves as steps, and its reading of words and names.
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/assistant/offline.h"

namespace vuo {
namespace offline_helper_test {

// Asks the offline helper questions and compares its answers, the tool calls it records as steps
// and the passages it quotes. Engine tests go through offline_answer, which runs the calls with
// the rights of the person asking, so the documents made beforehand decide the text. A question
// that fits no request ends in a knowledge search, and if that gives nothing worth quoting, in the
// unsure text followed by the list of abilities. The last test calls the parsing functions
// directly on a small registry of its own.
constexpr const char* kCaps =
    "I can:\n- count and list your things, for example \"How many sources do I have?\" or \"Which jobs failed "
    "today?\"\n- explain what something is, for example \"What is a source?\"\n- find things by name, for example "
    "\"Find roads\"\n- show your credit balance, for example \"What is my balance?\"\n- summarize your jobs, for "
    "example \"How are my jobs doing?\"\n- answer from your knowledge documents.";
constexpr const char* kUnsure = "I am not sure how to help with that yet. ";
constexpr const char* kTestKind = "offline_test.work";

// Handed to start_test_kit so that the kind is registered before jobs of it are queued. The work
// itself returns an empty object.
void register_test_kind(Registry& reg) {
    JobKind kind = new_job_kind(kTestKind, "Some work", [](JobContext&) -> Result<Json> { return Json::object(); });
    add_job_kind(reg, job_kind_permission(std::move(kind), "jobs:write"));
}

// A step without a name becomes an empty string, so it shows up as a mismatch in the comparison.
std::vector<std::string> step_names(const OfflineAnswer& a) {
    std::vector<std::string> names;
    for (const Json& s : a.steps) names.push_back(s.value("name", ""));
    return names;
}

TEST(OfflineHelperTest, AnswersOnAnEmptyFolder) {
    TestKit kit = start_test_kit({}, [](Config& c) { c.billing = false; });
    Context admin = kit_admin_context(kit);
    const std::string jobs_table =
        "Here is what your jobs are doing:\n\n| Status | Jobs |\n| --- | --- |\n| Queued | 0 |\n| Running | 0 |\n"
        "| Failed in the last day | 0 |\n\nSee all in [Jobs](#/jobs).";
    struct Row {
        const char* question;
        std::string text;
        std::vector<std::string> steps;
    };
    const Row rows[] = {
        {"hi", std::string("Hello! I am the Vuo Zurur assistant. ") + kCaps, {}},
        {"thanks", std::string("I am the Vuo Zurur assistant. ") + kCaps, {}},
        {"hello", std::string("Hello! I am the Vuo Zurur assistant. ") + kCaps, {}},
        {"What is my balance?", "Your organization has **0.00** credits. [Credits](#/credits)", {"vuo_command"}},
        {"How many sources do I have?", "There are **0** data sources. [Data sources](#/sources)", {"vuo_list"}},
        {"Find me all roads", "I found nothing for \"roads\".", {"vuo_search"}},
        {"Can you find roads", "I found nothing for \"roads\".", {"vuo_search"}},
        {"How are my jobs doing?", jobs_table, {"vuo_list", "vuo_list", "vuo_list"}},
        {"?!", std::string(kUnsure) + kCaps, {"vuo_command"}},
        {"I would like to find roads", std::string(kUnsure) + kCaps, {"vuo_command"}},
        {"find", std::string(kUnsure) + kCaps, {"vuo_command"}},
        {"hello there, how do I import a file?", std::string(kUnsure) + kCaps, {"vuo_command"}},
        {"Show jobs today", "There are no jobs. [Jobs](#/jobs)", {"vuo_list"}},
    };
    for (const Row& row : rows) {
        OfflineAnswer a = offline_answer(admin, row.question);
        EXPECT_EQ(a.text, row.text) << row.question;
        EXPECT_EQ(step_names(a), row.steps) << row.question;
        // No knowledge documents exist here, so even the questions that reach the knowledge search
        // have nothing to quote.
        EXPECT_TRUE(a.passages.empty()) << row.question;
    }

    // The search words are the typed words, without the marks at their ends; the knowledge search gets the question as it came.
    OfflineAnswer found = offline_answer(admin, "search about ROADS, Main");
    // "about" is left out of the search words, as "me all" is in "Find me all roads" above, while
    // the capitals stay.
    EXPECT_EQ(found.text, "I found nothing for \"ROADS Main\".");
    EXPECT_EQ(found.steps[0]["arguments"], Json({{"limit", 10}, {"q", "ROADS Main"}}));
    OfflineAnswer unsure = offline_answer(admin, "?!");
    EXPECT_EQ(unsure.steps[0]["arguments"],
              Json({{"args", {{"limit", 3}, {"q", "?!"}}}, {"name", "assistant.search_knowledge"}}));

    OfflineAnswer described = offline_answer(admin, "What is a source?");
    // Checks the opening and one heading, so the test does not depend on the full list of fields.
    EXPECT_EQ(described.text.rfind("**Data sources** is a resource. ", 0), 0u) << described.text;
    EXPECT_NE(described.text.find("\nMain fields:\n- **"), std::string::npos) << described.text;
    EXPECT_EQ(step_names(described), std::vector<std::string>{"vuo_describe"});
    OfflineAnswer command = offline_answer(admin, "what is assistant.ask");
    EXPECT_EQ(command.text.rfind("**Ask the assistant** is a command. Ask a question or give a task.", 0), 0u)
        << command.text;
    EXPECT_NE(command.text.find("\nIt takes:\n- **message** (Your question or task.)\n"), std::string::npos);

    // Made after the rows above, which expect a count of 0. With one source the sentence turns
    // singular and uses "source" in place of "data sources".
    ASSERT_TRUE(create_doc(admin, "sources", {{"name", "Bar roads"}}));
    EXPECT_EQ(offline_answer(admin, "How many sources do I have?").text,
              "There is **1** source. [Data sources](#/sources)");
    OfflineAnswer search = offline_answer(admin, "find roads");
    // The link goes on with the generated id, so the text is compared up to that point.
    EXPECT_EQ(search.text.rfind("Here is what I found for \"roads\":\n\n- [Bar roads](#/sources/", 0), 0u) << search.text;
}

TEST(OfflineHelperTest, JobsByStatusAndRights) {
    TestKit kit = start_test_kit(register_test_kind, [](Config& c) { c.billing = false; });
    Context admin = kit_admin_context(kit);
    // 25 is more than the 10 a list shows, so the answer has to report the rest. The status is
    // written by the system context, which puts the jobs in the failed state without running them.
    for (int i = 0; i < 25; ++i) {
        auto job = execute_command(admin, "jobs.enqueue", {{"kind", kTestKind}, {"title", "Run " + std::to_string(i)}});
        ASSERT_TRUE(job) << job.error().message;
        ASSERT_TRUE(update_doc(kit_system_context(kit), "jobs", (*job)["id"],
                               {{"status", "failed"}, {"finished_at", now_text()}}));
    }

    OfflineAnswer failed = offline_answer(admin, "Which jobs failed today?");
    ASSERT_EQ(failed.steps.size(), 1u);
    const Json args = failed.steps[0]["arguments"];
    EXPECT_EQ(args["limit"], 10);
    EXPECT_EQ(args["filters"]["status"], "failed");
    // The start of "today" depends on the clock, so just the presence of the bound and its type
    // are checked.
    EXPECT_TRUE(args["filters"]["finished_at__gte"].is_string());
    // The heading gives the full count of 25; 10 lines follow, and the ending accounts for the
    // other 15.
    EXPECT_EQ(failed.text.rfind("Here are your failed jobs (25):\n\n- [", 0), 0u) << failed.text;
    const std::string ending = "\nThere are 15 more. See [Jobs](#/jobs).";
    ASSERT_GE(failed.text.size(), ending.size());
    EXPECT_EQ(failed.text.substr(failed.text.size() - ending.size()), ending);
    std::size_t lines = 0;
    // Each search starts one past the last match, so no item is counted twice. The first item
    // follows a blank line and therefore matches as well.
    for (std::size_t at = failed.text.find("\n- ["); at != std::string::npos; at = failed.text.find("\n- [", at + 1)) ++lines;
    EXPECT_EQ(lines, 10u);
    EXPECT_NE(failed.text.find(" (failed)\n"), std::string::npos);

    struct Filters {
        const char* question;
        Json filters;
        int limit;
    };
    // "today" adds a date bound for failed jobs but not for running ones or for jobs in general.
    // "waiting" is read as queued and "finished" as succeeded. Counting questions ask for a single
    // row, since the answer needs the total and not the items.
    const Filters filters[] = {
        {"Which jobs are running today?", {{"status", "running"}}, 10},
        {"Show jobs today", Json::object(), 10},
        {"How many jobs are waiting", {{"status", "queued"}}, 1},
        {"count the finished jobs", {{"status", "succeeded"}}, 1},
    };
    for (const Filters& f : filters) {
        OfflineAnswer a = offline_answer(admin, f.question);
        ASSERT_EQ(a.steps.size(), 1u) << f.question;
        EXPECT_EQ(a.steps[0]["arguments"]["filters"], f.filters) << f.question;
        EXPECT_EQ(a.steps[0]["arguments"]["limit"], f.limit) << f.question;
    }
    EXPECT_EQ(offline_answer(admin, "How many jobs failed?").text, "There are **25** failed jobs. [Jobs](#/jobs)");

    // Someone who may not list jobs gets the one text, with no half-built table.
    ASSERT_TRUE(create_doc(admin, "roles", {{"name", "askers"}, {"perms", {"assistant:write", "sources:read"}}}));
    // The role has to exist before a user is made with it. It grants no right to read jobs.
    Context asker = kit_user_context(kit, {"askers"});
    OfflineAnswer refused = offline_answer(asker, "How are my jobs doing?");
    EXPECT_EQ(refused.text, "You do not have access to Jobs.");
    // The answer stops at the first refused list, where the full summary would have made three
    // calls.
    EXPECT_EQ(refused.steps.size(), 1u);
}

TEST(OfflineHelperTest, QuotesKnowledge) {
    TestKit kit = start_test_kit({}, [](Config& c) { c.billing = false; });
    Context admin = kit_admin_context(kit);
    auto doc = create_doc(admin, "knowledge_docs",
                          {{"title", "Palm care"}, {"text", "Palm groves need water every week in summer."}});
    ASSERT_TRUE(doc) << doc.error().message;
    // Nothing in this question reads as a list, count or search request, so it reaches the
    // knowledge search and the passage is quoted.
    OfflineAnswer a = offline_answer(admin, "How often do palm groves need water");
    EXPECT_EQ(a.text, "From **Palm care**:\n\n> Palm groves need water every week in summer.");
    ASSERT_EQ(a.passages.size(), 1u);
    EXPECT_EQ(a.passages[0]["title"], "Palm care");

    // A word every passage holds scores low: found, but under 0.2, so not quoted.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(create_doc(admin, "knowledge_docs", {{"title", "Note " + std::to_string(i)}, {"text", "Water."}}));
    // Runs the search directly to show that it does find passages; without this, the unsure answer
    // below could just as well mean that nothing matched.
    auto weak = execute_command(admin, "assistant.search_knowledge", {{"q", "water"}, {"limit", 3}});
    ASSERT_TRUE(weak) << weak.error().message;
    ASSERT_FALSE((*weak)["passages"].empty());
    const double best = (*weak)["passages"][0]["score"];
    EXPECT_GT(best, 0);
    EXPECT_LT(best, 0.2);
    OfflineAnswer unquoted = offline_answer(admin, "water");
    EXPECT_EQ(unquoted.text, std::string(kUnsure) + kCaps);
    EXPECT_TRUE(unquoted.passages.empty());

    // A long passage is cut at 400 characters, not bytes, and stays one quotation.
    std::string text = "Date palms\nneed ";
    while (text.size() < 1200) text += "ميا ";
    // Each added group is 7 bytes but 4 characters, so the text ends at 1206 bytes and 696
    // characters. A cut at 400 bytes would leave about 235 characters, which the count below would
    // catch.
    ASSERT_TRUE(create_doc(admin, "knowledge_docs", {{"title", "Long"}, {"text", text}}));
    OfflineAnswer cut = offline_answer(admin, "date palms");
    ASSERT_FALSE(cut.passages.empty());
    // The line break inside the passage needs its own "> ", or the quotation would end after the
    // first line.
    const std::string head = "From **Long**:\n\n> Date palms\n> need ";
    ASSERT_EQ(cut.text.rfind(head, 0), 0u) << cut.text;
    std::string quoted = cut.text.substr(std::string("From **Long**:\n\n> ").size());
    // Takes out the line break and the ">" and leaves the blank, so the three characters "\n> "
    // count as one, just as the line break did in the passage.
    quoted.erase(quoted.find("\n> "), 2);
    std::size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character; counting the others gives the number
    // of characters.
    for (unsigned char c : quoted) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, 400u);
}

TEST(OfflineHelperTest, ReadsWordsAndNames) {
    // Words split at blanks and lose the marks at their ends, but the apostrophe and the dot
    // inside stay. "..." has nothing left and is dropped, which makes three words.
    OfflineQuestion q = read_question("  What's\tcredits.balance, (roads?) ...  ");
    ASSERT_EQ(q.words.size(), 3u);
    EXPECT_EQ(q.words[0].typed, "What's");
    EXPECT_EQ(q.words[0].lower, "what's");
    EXPECT_EQ(q.words[1].typed, "credits.balance");
    EXPECT_EQ(q.words[2].typed, "roads");
    // The lower-case words are joined by single blanks with one more at each end, so a whole
    // phrase can be found by looking for it between blanks.
    EXPECT_EQ(q.padded, " what's credits.balance roads ");
    // No words at all leaves just the two end blanks.
    EXPECT_EQ(read_question("?! ...").padded, "  ");
    // U+2003 is a wide blank outside ASCII and must split words too. The next line shows that
    // lower-casing also reaches letters such as À.
    EXPECT_EQ(read_question("ÀLA\u2003İ").words.size(), 2u);
    EXPECT_EQ(read_question("ÀLA\u2003x").words[0].lower, "àla");

    OfflineQuestion lists = read_question("my playlist lists");
    // The padded text is " my playlist lists ", which holds "list" inside two words but never as "
    // list ".
    EXPECT_FALSE(has_phrase(lists, "list"));
    EXPECT_TRUE(has_phrase(read_question("give  me all"), "give me"));

    // Filled by hand with overlapping names: "servers" is also the end of "map servers", and alpha
    // and beta share the singular "zone".
    Registry reg;
    add_resource(reg, new_resource("map_servers", "map server", "Map servers"));
    add_resource(reg, new_resource("maps", "map", "Maps"));
    add_resource(reg, new_resource("servers", "server", "Servers"));
    add_resource(reg, new_resource("alpha", "zone", "Zones"));
    add_resource(reg, new_resource("beta", "zone", "Areas"));
    Resource secret = new_resource("vaults", "vault", "Vaults");
    secret.superadmin_only = true;
    add_resource(reg, secret);
    add_command(reg, new_command("credits.balance", "Credits left", nullptr));
    add_command(reg, new_command("alpha.go", "Show roads", nullptr));

    struct Named {
        const char* question;
        const char* resource;  // "" for none
    };
    // "map servers" wins over the shorter "servers" inside it. Labels are matched, not internal
    // names, so "map_servers" finds nothing. "zone" fits two resources and gives beta, although
    // alpha was added first. The vaults are reserved for superadmins and stay unnamed in both
    // singular and plural.
    const Named named[] = {
        {"list my map servers", "map_servers"},
        {"list map_servers", ""},
        {"SOURCES and MAPS?", "maps"},
        {"how many servers", "servers"},
        {"zone please", "beta"},
        {"show vaults", ""},
        {"vault", ""},
        {"nothing here", ""},
    };
    for (const Named& n : named) {
        const Resource* r = find_named_resource(reg, read_question(n.question));
        EXPECT_EQ(r ? r->name : std::string(), n.resource) << n.question;
    }
    const Command* c = find_named_command(reg, read_question("what is credits.balance"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, "credits.balance");
    // A command can be found by its title anywhere in the question as well as by its dotted name.
    // Without the dot, "credits balance" is neither, so the last lookup gives null.
    c = find_named_command(reg, read_question("please show roads now"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, "alpha.go");
    EXPECT_EQ(find_named_command(reg, read_question("credits balance")), nullptr);

    struct Help {
        const char* question;
        bool help;
    };
    // A greeting counts as a request for help while little follows it: four words pass and five do
    // not. "what can you do" is recognized inside a longer question, but "help me with maps" asks
    // for something specific and is left to the other readings. An empty question is not a request
    // for help.
    const Help helps[] = {{"hello", true},         {"thanks so much", true},   {"Hey there you all", true},
                          {"hey there you all now", false}, {"help me please", true}, {"can you help me with maps", false},
                          {"so what can you do for me today", true}, {"", false},     {"Who are you", true}};
    for (const Help& h : helps) EXPECT_EQ(is_help_request(read_question(h.question)), h.help) << h.question;
}

}  // namespace offline_helper_test
}  // namespace vuo
