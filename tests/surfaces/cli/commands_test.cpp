/*
 * Calls the command handlers directly, with a backend that records requests and a console over
 * string streams, then compares printed text, returned errors and recorded calls. Several tests
 * first hand the backend a catalogue, which the handlers use for resource names, argument kinds
 * and table columns; listing tests also install a function that answers page by page. A default
 * Global gives the text form, json_on() the JSON form. Because calls are recorded in order, a test
 * can show that bad input was refused before a request went out.
 */
#include <gtest/gtest.h>

#include "surfaces/cli/commands.h"
#include "tests/surfaces/cli/cli_fixture.h"

namespace vuo {
namespace {

using testing::RecordingBackend;
using testing::TestConsole;

// Details here decide later results: "clearance" has list false, so default tables omit it;
// "perms" is a tags field, so its text is split at commas; "jobs" has no group and is printed
// under "Other"; "bare" declares no arguments, so values set for it stay text.
const Json catalog = Json::parse(R"({
  "groups": [{"id": "people", "title": "People"}],
  "resources": [
    {"name": "roles", "title": "Roles", "group": "people",
     "fields": [{"name": "name", "kind": "text", "list": true}, {"name": "clearance", "kind": "int", "list": false},
                {"name": "perms", "kind": "tags", "list": true}],
     "actions": [{"name": "grant", "args": [{"name": "level", "kind": "int"}]}]},
    {"name": "jobs", "title": "Jobs", "fields": [{"name": "kind", "kind": "text", "list": true}]}
  ],
  "commands": [{"name": "jobs.counts", "args": [{"name": "group", "kind": "text"}]}, {"name": "bare"}]
})");

// A store of `n` roles served page by page like the engine does.
void serve_roles(RecordingBackend& b, std::size_t n) {
    // n is captured by value because the function runs long after serve_roles has returned.
    b.on_list = [n](const std::string&, const Query& q) -> Result<Json> {
        std::size_t offset = q.count("offset") ? std::stoul(q.at("offset")) : 0;
        std::size_t limit = q.count("limit") ? std::stoul(q.at("limit")) : 50;
        // The page ends at the smaller of n and offset + limit. With n = 450, offset = 400 and
        // limit = 200 it holds 50 items; an offset at or beyond n gives an empty page.
        Json items = Json::array();
        for (std::size_t i = offset; i < std::min(n, offset + limit); ++i)
            items.push_back(Json{{"id", "role-" + std::to_string(i) + "-long-id"}, {"name", "r" + std::to_string(i)}});
        // total is the size of the whole store, not of this page, so a caller that pages through
        // can tell when to stop.
        return Json{{"items", items}, {"total", n}, {"limit", limit}, {"offset", offset}};
    };
}

Global json_on() {
    Global g;
    g.json = true;
    return g;
}

TEST(CliCommandsTest, ListAllPagesThroughInPagesOf200) {
    RecordingBackend b;
    b.meta_answer = catalog;
    serve_roles(b, 450);
    TestConsole tc;
    ListArgs args;
    args.resource = "roles";
    args.all = true;
    // With all set, this limit has no effect on the requests: they go out with 200, at offsets 0,
    // 200 and 400 for 450 roles.
    args.limit = 10;
    ASSERT_TRUE(cli_list(b, json_on(), tc.console, args));
    EXPECT_EQ(b.calls, (std::vector<std::string>{"list roles limit=200 offset=0", "list roles limit=200 offset=200",
                                                 "list roles limit=200 offset=400"}));
    Json page = Json::parse(tc.out.str());
    EXPECT_EQ(page["items"].size(), 450u);
    EXPECT_EQ(page["total"], 450);
    // The joined pages are presented as one page, so limit is 450 and not the 200 of the single
    // requests.
    EXPECT_EQ(page["limit"], 450);
    EXPECT_EQ(page["offset"], 0);

    // Starting at 100 leaves 350 of the 450 roles. No catalogue is set here, and the first
    // recorded call is the list itself: JSON output needs no column information.
    RecordingBackend from100;
    serve_roles(from100, 450);
    TestConsole tc2;
    args.offset = 100;
    ASSERT_TRUE(cli_list(from100, json_on(), tc2.console, args));
    Json rest = Json::parse(tc2.out.str());
    EXPECT_EQ(rest["items"].size(), 350u);
    EXPECT_EQ(rest["offset"], 100);
    EXPECT_EQ(from100.calls.front(), "list roles limit=200 offset=100");
}

TEST(CliCommandsTest, ListAllStopsOnAPageWithoutTotalAndFailsWhole) {
    RecordingBackend b;
    int calls = 0;
    b.on_list = [&](const std::string&, const Query&) -> Result<Json> {
        // The first page holds one item of a stated total of 5, so a second request must follow,
        // and that one fails.
        if (++calls == 2) return unavailable("gone");
        return Json{{"items", Json::array({Json{{"id", "a"}}})}, {"total", 5}};
    };
    TestConsole tc;
    ListArgs args;
    args.resource = "roles";
    args.all = true;
    auto r = cli_list(b, json_on(), tc.console, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "gone");
    // Nothing is printed until the last page has arrived, so a failure midway cannot leave a
    // partial listing that looks complete.
    EXPECT_TRUE(tc.out.str().empty());

    // This backend repeats the same item without a total. Paging has to end after one call, since
    // waiting for an empty page would loop forever.
    RecordingBackend no_total;
    no_total.on_list = [](const std::string&, const Query&) -> Result<Json> {
        return Json{{"items", Json::array({Json{{"id", "a"}}})}};
    };
    TestConsole tc2;
    ASSERT_TRUE(cli_list(no_total, json_on(), tc2.console, args));
    EXPECT_EQ(no_total.calls.size(), 1u);
}

TEST(CliCommandsTest, ListQueryAndColumns) {
    ListArgs args;
    args.resource = "roles";
    args.limit = 9;
    args.sort = "-name";
    // Field names are trimmed and a later filter replaces an earlier one, so status ends as
    // "failed". "limit=5" replaces the limit of 9, and the split is at the first "=", which leaves
    // "a=b" as the value of size__gt.
    args.filters = {"status=ready", " status =failed", "limit=5", "size__gt=a=b"};
    auto q = list_query(args);
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (Query{{"limit", "5"}, {"size__gt", "a=b"}, {"sort", "-name"}, {"status", "failed"}}));
    args.filters = {"bad"};
    EXPECT_EQ(list_query(args).error().message,
              "\"bad\" is not a filter. Write it as field=value, for example status=ready.");

    RecordingBackend b;
    b.meta_answer = catalog;
    serve_roles(b, 3);
    TestConsole tc;
    args.filters.clear();
    ASSERT_TRUE(cli_list(b, Global{}, tc.console, args));
    // Ids are cut to 8 characters, so "role-0-long-id" shows as "role-0-l", and a value the item
    // lacks, here perms, shows as "-".
    EXPECT_EQ(tc.out.str(), "id        name  perms\nrole-0-l  r0    -\nrole-1-l  r1    -\nrole-2-l  r2    -\n3 of 3 shown\n");

    TestConsole chosen;
    // Names are trimmed, the empty entry is dropped and the given order is kept, so id is not
    // moved to the front.
    args.columns = " name, ,id ";
    b.calls.clear();
    ASSERT_TRUE(cli_list(b, Global{}, chosen.console, args));
    EXPECT_EQ(chosen.out.str().substr(0, 9), "name  id\n");
    EXPECT_EQ(b.calls, (std::vector<std::string>{"list roles limit=9 sort=-name"}));  // no catalogue needed

    // A filter without "=" fails before the backend is asked anything.
    RecordingBackend untouched;
    TestConsole tc3;
    args.filters = {"bad"};
    EXPECT_FALSE(cli_list(untouched, Global{}, tc3.console, args));
    EXPECT_TRUE(untouched.calls.empty());
}

TEST(CliCommandsTest, CreateChecksTheNameFirstAndTypesTheValues) {
    RecordingBackend b;
    b.meta_answer = catalog;
    TestConsole tc;
    WriteArgs args;
    args.resource = "nope";
    // The file does not exist either, so the not_found error about the resource shows that its
    // name is checked before the file is read.
    args.file = "/no/such/file.json";
    args.values.sets = {"a=1"};
    auto r = cli_create(b, Global{}, tc.console, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::not_found);
    EXPECT_EQ(r.error().message,
              "there is no resource named \"nope\". Run `vuo resources` or `vuo describe <name>` to see what exists.");

    args.resource = "roles";
    args.file.reset();
    args.body = R"({"name": "r2"})";
    // Set values are laid over the body and converted by field kind: the tags are split, trimmed
    // and rid of the empty entry, while "007" becomes the number 7.
    args.values.sets = {"perms= jobs:read, ,files:read ", "clearance=007"};
    ASSERT_TRUE(cli_create(b, Global{}, tc.console, args));
    EXPECT_EQ(b.bodies.back(), Json::parse(R"({"name": "r2", "perms": ["jobs:read", "files:read"], "clearance": 7})"));
    EXPECT_EQ(tc.out.str().substr(0, 21), "id         new-id\ncle");

    UpdateArgs up;
    up.resource = "roles";
    up.id = "r-1";
    // A whole number is judged by how it is written: "5.0" is refused although its value is 5.
    up.values.sets = {"clearance=5.0"};
    auto bad = cli_update(b, Global{}, tc.console, up);
    EXPECT_EQ(bad.error().message, "clearance must be a whole number, for example 5");
    EXPECT_EQ(b.calls.back(), "meta");  // nothing was sent
}

TEST(CliCommandsTest, ActionsAndCommandsFindTheirArguments) {
    RecordingBackend b;
    b.meta_answer = catalog;
    TestConsole tc;
    // The catalogue declares level as an int, so "3" is sent as a number; the unlisted action
    // below sends the same text as a string.
    ASSERT_TRUE(cli_action(b, Global{}, tc.console, ActionArgs{"roles", "r1", "grant", Values{{"level=3"}}}));
    EXPECT_EQ(b.bodies.back(), Json({{"level", 3}}));
    // An action the catalogue does not list still goes to the backend, with text values.
    ASSERT_TRUE(cli_action(b, Global{}, tc.console, ActionArgs{"roles", "r1", "other", Values{{"level=3"}}}));
    EXPECT_EQ(b.calls.back(), "action roles r1 other");
    EXPECT_EQ(b.bodies.back(), Json({{"level", "3"}}));

    auto missing = cli_run(b, Global{}, tc.console, RunArgs{"nope", {}, std::nullopt});
    EXPECT_EQ(missing.error().message,
              "there is no command named \"nope\". Run `vuo resources` or `vuo describe <name>` to see what exists.");
    // n appears in both places and the set value wins, as the text "1"; m comes through from the
    // JSON arguments untouched.
    ASSERT_TRUE(cli_run(b, Global{}, tc.console, RunArgs{"bare", Values{{"n=1"}}, std::string(R"({"n": 0, "m": 2})")}));
    EXPECT_EQ(b.bodies.back(), Json::parse(R"({"n": "1", "m": 2})"));
    auto bad_args = cli_run(b, Global{}, tc.console, RunArgs{"bare", {}, std::string("[]")});
    EXPECT_EQ(bad_args.error().message, "--json-args must be a JSON object, for example {\"name\": \"Roads\"}");
}

TEST(CliCommandsTest, ResultsNameTheirJob) {
    // A job is named by a "job" string, by a "job" object with an id, or by the answer itself when
    // the resource is jobs. The same shape under roles gives no hint, and neither does a numeric
    // "job".
    const std::vector<std::tuple<Json, std::optional<std::string>, std::string>> cases = {
        {Json{{"job", "j-1"}}, std::nullopt, "j-1"},
        {Json{{"job", {{"id", "j-2"}, {"status", "queued"}}}}, std::nullopt, "j-2"},
        {Json{{"id", "j-3"}, {"kind", "x"}, {"status", "queued"}}, std::string("jobs"), "j-3"},
        {Json{{"id", "r-1"}, {"kind", "x"}, {"status", "queued"}}, std::string("roles"), ""},
        {Json{{"job", 5}}, std::nullopt, ""},
    };
    for (const auto& [answer, resource, job] : cases) {
        TestConsole tc;
        show_result(Global{}, tc.console, answer, resource);
        std::string hint = "\nFollow it: vuo job " + job + " --wait\n";
        if (job.empty()) {
            EXPECT_EQ(tc.out.str().find("Follow it"), std::string::npos) << answer.dump();
        } else {
            // Comparing the tail of the output requires the hint to be the last thing printed.
            EXPECT_EQ(tc.out.str().substr(tc.out.str().size() - hint.size()), hint) << answer.dump();
        }
        TestConsole as_json;
        show_result(json_on(), as_json.console, answer, resource);
        EXPECT_EQ(Json::parse(as_json.out.str()), answer);
        EXPECT_EQ(as_json.out.str().find("Follow it"), std::string::npos);
    }
}

TEST(CliCommandsTest, DeleteAsksAtATerminalOnly) {
    RecordingBackend b;
    {
        // The waiting "y" does not count as consent, because input that is not a terminal is
        // refused without a question.
        TestConsole piped({}, "y\n", false);
        auto r = cli_delete(b, Global{}, piped.console, "roles", "r1", false);
        EXPECT_EQ(r.error().message, "refusing to delete without asking. Add --yes to delete without a question.");
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        EXPECT_TRUE(b.calls.empty());
    }
    // The empty string stands for input that ends without a line, and "yess" shows that a mere
    // beginning of yes is not enough. Declining is still a success.
    for (const char* answer : {"no\n", "\n", "", "yess\n"}) {
        TestConsole tty({}, answer, true);
        ASSERT_TRUE(cli_delete(b, json_on(), tty.console, "roles", "r1", false));
        // The question goes to the error stream, which keeps it out of the output even when JSON
        // was asked for.
        EXPECT_EQ(tty.err.str(), "Delete roles r1? This cannot be undone. [y/N] ");
        EXPECT_EQ(tty.out.str(), "Nothing was deleted.\n");
    }
    EXPECT_TRUE(b.calls.empty());
    for (const char* answer : {"Y\n", " yes \n"}) {
        TestConsole tty({}, answer, true);
        ASSERT_TRUE(cli_delete(b, Global{}, tty.console, "roles", "r1", false));
        EXPECT_EQ(tty.out.str(), "Deleted roles r1.\n");
    }
    TestConsole yes;
    ASSERT_TRUE(cli_delete(b, json_on(), yes.console, "roles", "r2", true));
    EXPECT_EQ(Json::parse(yes.out.str()), Json::parse(R"({"deleted": true, "id": "r2"})"));
    // The backend is shared by the whole test: two confirmed deletions and one with the yes flag
    // make three calls, and the declined ones add none.
    EXPECT_EQ(b.calls.size(), 3u);
}

TEST(CliCommandsTest, SearchResourcesAndDescribePrint) {
    RecordingBackend b;
    b.meta_answer = catalog;
    TestConsole tc;
    ASSERT_TRUE(cli_search(b, Global{}, tc.console, "zzzz", 20));
    EXPECT_EQ(tc.out.str(), "Nothing found for \"zzzz\".\n");
    EXPECT_EQ(b.calls.back(), "search zzzz 20");
    TestConsole res;
    ASSERT_TRUE(cli_resources(b, json_on(), res.console));
    EXPECT_EQ(Json::parse(res.out.str()), catalog);
    TestConsole text;
    ASSERT_TRUE(cli_resources(b, Global{}, text.console));
    EXPECT_EQ(text.out.str().substr(0, 7), "People\n");
    EXPECT_NE(text.out.str().find("\nOther\n"), std::string::npos);
}

}  // namespace
}  // namespace vuo
