/*
 * Checks the text the command line prints for people, by comparing whole strings built from small
 * JSON documents. Single documents, descriptions, the catalog, search hits, list pages and job
 * progress each have their own function, and those that print tables take the width as a number,
 * here 120. Spacing, blank lines and the missing newline at the end are all part of the
 * comparison. Absent or empty values appear as "-" in tables and document views.
 */
#include <gtest/gtest.h>

#include "surfaces/cli/show.h"

namespace vuo {
namespace {

// After id the other members follow in the order of their names. Values start two spaces after the
// longest name: "status" has 6 characters, so they begin at column 9. Further lines of a value are
// indented to that same column, and a null shows as "-".
TEST(CliShowTest, DocumentViewPutsIdFirstAndAlignsNames) {
    EXPECT_EQ(answer_text(Json::parse(R"({"status": "ready", "id": "x1", "a": null})")),
              "id      x1\na       -\nstatus  ready");
    EXPECT_EQ(answer_text(Json::parse(R"({"description": "one\ntwo", "id": 3})")),
              "id           3\ndescription  one\n             two");
    EXPECT_EQ(answer_text(Json::object()), "");
    // Anything that is not an object is printed as JSON, a list with two spaces of indentation.
    // Inside a document a list of strings is joined by commas and other nested values are compact
    // JSON.
    EXPECT_EQ(answer_text(Json::array({1, 2})), "[\n  1,\n  2\n]");
    EXPECT_EQ(answer_text(7), "7");
    EXPECT_EQ(answer_text(Json::parse(R"({"perms": ["a", "b"], "meta": {"k": [1]}})")),
              "meta   {\"k\":[1]}\nperms  a,b");
}

// A missing, unknown or non-text kind falls back to "text". Choices that are not strings are
// skipped, which is why the 3 is absent from "a | b | c", and a link without a target keeps its
// opening words.
TEST(CliShowTest, FieldKindsInWords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"kind": "ref", "target": "users"})", "link to users"},
        {R"({"kind": "ref"})", "link to "},
        {R"({"kind": "int"})", "whole number"},
        {R"({"kind": "geo"})", "map shape"},
        {R"({"kind": "url"})", "web address"},
        {R"({"kind": "float"})", "number"},
        {R"({"kind": "enum", "values": ["a", "b", 3, "c"]})", "choice: a | b | c"},
        {R"({"kind": "long"})", "long text"},
        {R"({"kind": "bool"})", "true or false"},
        {R"({"kind": "json"})", "JSON"},
        {R"({"kind": "tags"})", "tags"},
        {R"({"kind": 4})", "text"},
        {R"({})", "text"},
    };
    for (const auto& [field, text] : cases) EXPECT_EQ(field_kind_text(Json::parse(field)), text) << field;
}

TEST(CliShowTest, DescriptionsOfResourcesAndCommands) {
    // The fields cover the combinations that change the help column: help alone, neither,
    // read-only alone, and read-only with help. One action has arguments but empty help, the other
    // has help but no arguments.
    Json roles = Json::parse(R"({
      "type": "resource", "name": "roles", "title": "Roles", "help": "Named sets of permissions.",
      "fields": [
        {"name": "name", "kind": "text", "required": true, "help": "A short name."},
        {"name": "clearance", "kind": "int", "default": 5},
        {"name": "superadmin", "kind": "bool", "readonly": true},
        {"name": "note", "kind": "text", "readonly": true, "help": "Kept by the system."}
      ],
      "actions": [
        {"name": "copy", "title": "Copy", "help": "", "args": [{"name": "to", "kind": "text"}]},
        {"name": "touch", "title": "Touch", "help": "Marks it."}
      ]
    })");
    // A read-only field says "set by the system", in brackets when it also has help. An action's
    // line is its title with a full stop and then its help, if there is one; the Arguments part
    // appears only when there are arguments. Each table sets its own column widths, and the
    // arguments are indented further than the fields.
    std::string expected =
        "Resource: Roles (roles)\n"
        "\n"
        "Named sets of permissions.\n"
        "\n"
        "Fields:\n"
        "  name        type           required  default  help\n"
        "  name        text           yes       -        A short name.\n"
        "  clearance   whole number   -         5        -\n"
        "  superadmin  true or false  -         -        set by the system\n"
        "  note        text           -         -        Kept by the system. (set by the system)\n"
        "\n"
        "Actions (run with: vuo action roles <id> <action>):\n"
        "  copy - Copy.\n"
        "    Arguments:\n"
        "      name  type  required  default  help\n"
        "      to    text  -         -        -\n"
        "  touch - Touch. Marks it.";
    EXPECT_EQ(describe_text(roles, 120), expected);

    Json login = Json::parse(R"({"type": "command", "name": "auth.login", "title": "Sign in", "public": true,
                                 "args": [{"name": "email", "kind": "email", "required": true}]})");
    std::string text = describe_text(login, 120);
    // Only the opening is compared, up to the heading of the arguments; the table below it is left
    // out.
    EXPECT_EQ(text.rfind("Command: Sign in (auth.login)\n\nAnyone may call it, even without signing in.\n\nArguments:\n", 0), 0u)
        << text;
    EXPECT_NE(describe_text(Json::parse(R"({"type": "command", "name": "x", "permission": "jobs:read"})"), 120)
                  .find("Needs permission: jobs:read"),
              std::string::npos);
    // With neither "public" nor a permission, a command is described as needing a signed-in user.
    // A job kind, checked next, gets no such line.
    EXPECT_EQ(describe_text(Json::parse(R"({"type": "command", "name": "x", "title": "X"})"), 120),
              "Command: X (x)\n\nNeeds: being signed in.");
    EXPECT_EQ(describe_text(Json::parse(R"({"type": "job_kind", "name": "geo.overviews", "title": "Overviews"})"), 120),
              "Job kind: Overviews (geo.overviews)");
}

// Commands and job kinds follow the resource groups as sections of their own, each with a heading
// that tells which command to use with the names. A null help shows as "-", the same as a missing
// one.
TEST(CliShowTest, ResourcesListTheCommandsAndJobKindsToo) {
    Json catalog = Json::parse(R"({
      "groups": [{"id": "people", "title": "People"}],
      "resources": [{"name": "roles", "title": "Roles", "help": "Sets of permissions.", "group": "people"}],
      "commands": [{"name": "jobs.counts", "title": "Job counts", "help": "How many jobs wait."}],
      "job_kinds": [{"name": "notify.webhook", "title": "Webhook", "help": null}]})");
    EXPECT_EQ(resources_table(catalog, 120),
              "People\n"
              "  name   title  what it is\n"
              "  roles  Roles  Sets of permissions.\n"
              "\n"
              "Commands (run one with: vuo run <name>)\n"
              "  name         title       what it does\n"
              "  jobs.counts  Job counts  How many jobs wait.\n"
              "\n"
              "Job kinds (see one with: vuo describe <name>)\n"
              "  name            title    what it does\n"
              "  notify.webhook  Webhook  -");
}

// Sections follow the order of "groups", and rows keep their order from "resources". The group
// "Empty" has no resources and gets no heading. "odd" names an unknown group and "bare" names
// none, so both land under "Other".
TEST(CliShowTest, ResourcesByGroupWithOtherLast) {
    Json catalog = Json::parse(R"({
      "groups": [{"id": "people", "title": "People"}, {"id": "empty", "title": "Empty"}, {"id": "data", "title": "Data"}],
      "resources": [
        {"name": "roles", "title": "Roles", "help": "Sets of permissions.", "group": "people"},
        {"name": "odd", "title": "Odd", "group": "nowhere"},
        {"name": "users", "title": "Users", "help": "People.", "group": "people"},
        {"name": "bare", "title": "Bare"},
        {"name": "files", "title": "Files", "help": "Stored files.", "group": "data"}
      ]})");
    EXPECT_EQ(resources_table(catalog, 120),
              "People\n"
              "  name   title  what it is\n"
              "  roles  Roles  Sets of permissions.\n"
              "  users  Users  People.\n"
              "\n"
              "Data\n"
              "  name   title  what it is\n"
              "  files  Files  Stored files.\n"
              "\n"
              "Other\n"
              "  name  title  what it is\n"
              "  odd   Odd    -\n"
              "  bare  Bare   -");
    // The higher index goes first: removing 1 before 3 would move "bare" to index 2 and delete the
    // wrong entry. With both gone nothing is left for "Other", and its heading must vanish too.
    catalog["resources"].erase(3);
    catalog["resources"].erase(1);
    EXPECT_EQ(resources_table(catalog, 120).find("Other"), std::string::npos);
}

// The id has 16 characters and is printed in full, unlike in list pages, where it is cut to 8.
// When nothing is found the answer repeats the search words instead of showing an empty table.
TEST(CliShowTest, SearchHitsShowWholeIds) {
    Json hits = Json::parse(R"({"hits": [{"resource": "roles", "id": "0123456789abcdef", "title": "Editors", "kind": "role"}]})");
    EXPECT_EQ(search_hits_table(hits, "ed", 120),
              "resource  id                title    kind\nroles     0123456789abcdef  Editors  role\n1 found");
    EXPECT_EQ(search_hits_table(Json{{"hits", Json::array()}}, "zzzz", 120), "Nothing found for \"zzzz\".");
}

TEST(CliShowTest, ListPagesAndTheirFooters) {
    Json items = Json::array();
    for (int i = 0; i < 20; ++i) items.push_back(Json{{"id", "abcdefghijklmnop" + std::to_string(i)}, {"name", "n"}});
    Json page = {{"items", items}, {"offset", 40}, {"total", 100}};
    std::string table = list_table(page, {"id", "name"}, 120);
    // 26 characters cover the header line, 14 characters and a newline, and the start of the first
    // row, where the id is cut to 8 characters without an ellipsis.
    EXPECT_EQ(table.substr(0, 26), "id        name\nabcdefgh  n");
    // The next offset is the current one plus the rows shown: 40 + 20 = 60, which is still below
    // the total of 100.
    EXPECT_NE(table.find("\n20 of 100 shown. More: use --offset 60"), std::string::npos);
    page["total"] = 60;
    // Now 40 + 20 reaches the total, so the hint goes. The extra 1 is the digit lost when "of 100"
    // becomes "of 60".
    EXPECT_EQ(table.size() - list_table(page, {"id", "name"}, 120).size(), std::string(". More: use --offset 60").size() + 1);
    page.erase("total");
    // Without a total the number of rows on the page takes its place, whatever the offset.
    EXPECT_NE(list_table(page, {"id"}, 120).find("\n20 of 20 shown"), std::string::npos);
    EXPECT_EQ(list_table(Json{{"items", Json::array()}, {"total", 7}}, {"id"}, 120), "Nothing to show. 0 of 7 shown");
    EXPECT_EQ(list_table(Json{{"items", Json::array({Json{{"name", "x"}}})}}, {"id", "name", "missing"}, 120),
              "id  name  missing\n-   x     -\n1 of 1 shown");
    // A dotted column name is a member name, not a path.
    EXPECT_EQ(list_table(Json{{"items", Json::array({Json{{"a", {{"b", 1}}}}})}}, {"a.b"}, 120), "a.b\n-\n1 of 1 shown");
}

// Progress is a fraction shown as a rounded percentage: 0.456 gives 46, and 0.005, half a percent,
// goes up to 1. Missing or non-numeric progress counts as 0. A missing status leaves its place
// empty, hence the leading space in " 0%", and spaces at the end of a message are dropped.
TEST(CliShowTest, ProgressLines) {
    EXPECT_EQ(job_progress_line(Json::parse(R"({"status": "running", "progress": 0.456, "message": "tiles"})")),
              "running 46% tiles");
    EXPECT_EQ(job_progress_line(Json::parse(R"({"status": "running", "progress": 0.005})")), "running 1%");
    EXPECT_EQ(job_progress_line(Json::parse(R"({"status": "queued"})")), "queued 0%");
    EXPECT_EQ(job_progress_line(Json::parse(R"({"progress": "x"})")), " 0%");
    EXPECT_EQ(job_progress_line(Json::parse(R"({"status": "succeeded", "progress": 1, "message": "done  "})")),
              "succeeded 100% done");
}

}  // namespace
}  // namespace vuo
