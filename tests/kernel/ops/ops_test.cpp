// The operations the surfaces call: overview, describe, the plain-text catalogue, search, delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "kernel/engine/engine.h"
#include "kernel/ops/ops.h"
#include "kernel/registry/catalog.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// Succeeds with an empty object whatever it is given; the tests list the command that uses it but
// do not run it.
Result<Json> empty_answer(const Context&, const Json&) { return Json::object(); }

// The samples set up cases that the tests below depend on, so changing a field, a group or a count
// here changes expected texts and numbers there. start_test_kit gets this function, and the
// resulting registry serves the whole suite.
void register_ops_samples(Registry& reg) {
    Resource notes = new_resource("notes", "note", "Notes");
    notes = resource_group(std::move(notes), "data");
    notes = resource_title_field(std::move(notes), "title");
    // title is required and shows as "title*" in the text catalogue. owner is read-only: the text
    // catalogue leaves it out, the overview still lists it.
    notes = resource_fields(std::move(notes), {searched(required(text_field("title"))), searched(text_field("body")),
                                               read_only(text_field("owner"))});
    auto noop = [](const Context&, const Document&, const Json&) { return Result<Json>(Json::object()); };
    notes = resource_actions(std::move(notes), {new_action("pin", "Pin", noop), new_action("archive", "Archive", noop)});
    add_resource(reg, notes);
    // No group "nowhere" is added here, so the overview puts stamps under "other". Its one field
    // is read-only, which leaves an empty field list in the text catalogue.
    add_resource(reg, resource_fields(resource_group(new_resource("stamps", "stamp", "Stamps"), "nowhere"),
                                      {read_only(text_field("at"))}));
    Resource secret = new_resource("dossiers", "dossier", "Dossiers");
    // Reading needs secretive:read besides the usual read permission, so a caller with "*:read"
    // can still be shut out by "!secretive:*".
    secret = resource_read_permission(resource_group(std::move(secret), "data"), "secretive:read");
    secret = resource_fields(std::move(secret), {searched(text_field("name"))});
    add_resource(reg, secret);
    // Eleven resources with 25 rows each: a search that takes at most 20 per resource could still
    // collect 11 * 20 = 220 hits, enough to run into the total limit of 200.
    for (int i = 0; i < 11; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "s%02d", i);
        add_resource(reg, resource_fields(resource_group(new_resource(name, std::string(name) + " item", name), "data"),
                                          {searched(text_field("name"))}));
    }
    // Shares its name with the resource above, so a lookup by name has to choose between the two.
    // The read-only argument is left out of the text catalogue, which reads "stamps(text*, n)".
    add_command(reg, command_args(new_command("stamps", "Same name as a resource", empty_answer),
                                  {required(text_field("text")), read_only(text_field("internal")), int_field("n")}));
    add_group(reg, "t_empty", "A group without resources");
    add_job_kind(reg, new_job_kind("t.export", "Export", [](JobContext&) { return Result<Json>(Json::object()); }));
}

// Writes the row directly rather than through ops_create, which is how a note can be stored
// without its required title. On failure the test is marked as failed and the id is empty.
std::string insert(Engine& e, const std::string& kind, const std::string& org, Json data) {
    auto d = insert_doc_row(e, kind, org, data, std::nullopt);
    EXPECT_TRUE(d.ok());
    return d ? d->id : "";
}

// The kit is built once and shared by the tests, as seeding writes 277 rows (11 * 25, one dossier,
// one note). A test therefore has to leave the seeded rows as they are and remove what it adds, or
// the results of others could depend on the order of running.
class OpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kit_ = new TestKit(start_test_kit(register_ops_samples));
        Engine& e = *kit_->engine;
        for (int r = 0; r < 11; ++r) {
            char name[8];
            std::snprintf(name, sizeof name, "s%02d", r);
            // Each name holds the word "item", so one search term reaches the rows of the eleven
            // resources.
            for (int i = 0; i < 25; ++i) insert(e, name, kit_->org, {{"name", "item " + std::to_string(i)}});
        }
        insert(e, "dossiers", kit_->org, {{"name", "item secret"}});
        // The id is kept because search has to show it where the title is missing.
        untitled_ = insert(e, "notes", kit_->org, {{"body", "item without a title"}});
    }
    static void TearDownTestSuite() { delete kit_; }
    static Context as(Actor a) { return Context{std::move(a), kit_->engine}; }
    // A user of the kit's organization with just the permissions given; "*" in them is a wildcard
    // and a leading "!" takes a right away.
    static Actor reader(std::vector<std::string> perms) {
        Actor a;
        a.name = "r@example.com";
        a.user_id = "u-reader";
        a.org_id = kit_->org;
        a.permissions = std::move(perms);
        return a;
    }
    static TestKit* kit_;
    static std::string untitled_;
};
TestKit* OpsTest::kit_ = nullptr;
std::string OpsTest::untitled_;

TEST_F(OpsTest, CatalogTextHasItsThreeSections) {
    std::string text = catalog_text(as(system_actor()));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.rfind("RESOURCES (name: title; writable fields; actions)\n", 0), 0u);
    // The newlines on both sides pin the whole line, so an extra field or action makes the search
    // fail.
    EXPECT_NE(text.find("\nnotes: Notes; fields: title*, body; actions: pin, archive\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nstamps: Stamps; fields: \n"), std::string::npos) << text;
    auto commands = text.find("\nCOMMANDS (name(args): title)\n");
    auto jobs = text.find("\nJOB KINDS (start with command jobs.enqueue; name(payload): title)\n");
    ASSERT_NE(commands, std::string::npos) << text;
    ASSERT_NE(jobs, std::string::npos) << text;
    EXPECT_LT(commands, jobs);
    auto stamps = text.find("\nstamps(text*, n): Same name as a resource\n");
    // When the line is missing, find gives npos, the largest value, and the second comparison
    // fails.
    EXPECT_TRUE(stamps > commands && stamps < jobs) << text;
    EXPECT_GT(text.find("\nt.export(): Export\n"), jobs) << text;
    // Every line is one entry or a header; nothing leaks from what the caller may not see.
    std::string limited = catalog_text(as(reader({"notes:read"})));
    EXPECT_EQ(limited.find("dossiers"), std::string::npos);
    EXPECT_EQ(limited.find("s00"), std::string::npos);
}

// The text is written from the registry; it must hold exactly what the JSON catalogue shows the same caller.
TEST_F(OpsTest, CatalogTextMatchesTheJsonCatalogueForEachCaller) {
    // Joins names the way the text catalogue does, for instance "title*, body" for notes; the star
    // already comes with the names from writable_field_names.
    auto names = [](const Json& fields) {
        std::string out;
        for (const std::string& n : writable_field_names(fields)) out += (out.empty() ? "" : ", ") + n;
        return out;
    };
    // Four views: the system's, a single resource, dossiers:read without the further
    // secretive:read, and no permission at all.
    for (Actor actor : {system_actor(), reader({"notes:read"}), reader({"notes:read", "dossiers:read"}), reader({})}) {
        const Context ctx = as(actor);
        const Json catalog = ops_catalog(ctx);
        std::string expected = "RESOURCES (name: title; writable fields; actions)\n";
        for (const Json& r : catalog["resources"]) {
            expected += r["name"].get<std::string>() + ": " + r["title"].get<std::string>() + "; fields: " + names(r["fields"]);
            std::string actions;
            for (const Json& a : r["actions"]) actions += (actions.empty() ? "" : ", ") + a["name"].get<std::string>();
            // Without actions the semicolon goes too; the line for stamps ends right after its
            // fields.
            if (!actions.empty()) expected += "; actions: " + actions;
            expected += "\n";
        }
        expected += "COMMANDS (name(args): title)\n";
        for (const Json& c : catalog["commands"])
            expected += c["name"].get<std::string>() + "(" + names(c["args"]) + "): " + c["title"].get<std::string>() + "\n";
        expected += "JOB KINDS (start with command jobs.enqueue; name(payload): title)\n";
        for (const Json& k : catalog["job_kinds"])
            expected += k["name"].get<std::string>() + "(" + names(k["args"]) + "): " + k["title"].get<std::string>() + "\n";
        // Comparing the whole text also catches an extra line or another order, which the single
        // searches in the test above could miss.
        EXPECT_EQ(catalog_text(ctx), expected) << actor.name;
    }
}

TEST_F(OpsTest, DescribeFindsExactNamesAndSuggestsOthers) {
    Context sys = as(system_actor());
    auto notes = ops_describe(sys, "notes");
    ASSERT_TRUE(notes.ok());
    EXPECT_EQ((*notes)["type"], "resource");
    EXPECT_EQ((*notes)["title"], "Notes");
    auto both = ops_describe(sys, "stamps");
    // A name that a resource and a command share gives the resource.
    ASSERT_TRUE(both.ok());
    EXPECT_EQ((*both)["type"], "resource");
    EXPECT_EQ((*both)["title"], "Stamps");
    auto job = ops_describe(sys, "t.export");
    ASSERT_TRUE(job.ok());
    EXPECT_EQ((*job)["type"], "job_kind");

    struct Case {
        const char* name;
        const char* message;
    };
    // A singular, another letter case and a longer name still lead to a suggestion. "s0" fits the
    // ten names s00 to s09, and the list stops after five. "zebra" is near nothing, so a hint on
    // the command to run takes the place of suggestions.
    const Case cases[] = {
        {"note", "there is no resource, command or job kind named \"note\". Did you mean: notes?"},
        {"USERS", "there is no resource, command or job kind named \"USERS\". Did you mean: users?"},
        {"users-export", "there is no resource, command or job kind named \"users-export\". Did you mean: users?"},
        {"zebra", "there is no resource, command or job kind named \"zebra\". Run `vuo resources` to see what exists."},
        {"s0", "there is no resource, command or job kind named \"s0\". Did you mean: s00, s01, s02, s03, s04?"},
    };
    for (const auto& c : cases) {
        auto r = ops_describe(sys, c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, ErrorKind::not_found) << c.name;
        EXPECT_EQ(r.error().message, c.message);
    }
    // A hidden resource is neither found nor suggested.
    auto hidden = ops_describe(as(reader({"notes:read"})), "dossier");
    ASSERT_FALSE(hidden.ok());
    // This is the same wording as the answer for "zebra", so the caller cannot tell from it that
    // dossiers exist.
    EXPECT_EQ(hidden.error().message,
              "there is no resource, command or job kind named \"dossier\". Run `vuo resources` to see what exists.");
}

TEST_F(OpsTest, OverviewGroupsResources) {
    // Has permissions but neither user nor organization, unlike reader(); that is why organization
    // is null and only public commands appear.
    Actor nobody;
    nobody.name = "n@example.com";
    nobody.permissions = {"notes:read", "stamps:read"};
    Json o = ops_overview(as(nobody));
    EXPECT_EQ(o["app"], "Vuo Zurur");
    EXPECT_EQ(o["you"], Json::parse(R"({"email":"n@example.com","organization":null,"system_administrator":false})"));
    ASSERT_EQ(o["groups"].size(), 2u) << o["groups"].dump();
    EXPECT_EQ(o["groups"][0]["id"], "data");
    EXPECT_EQ(o["groups"][0]["title"], "Data");
    EXPECT_EQ(o["groups"][0]["resources"][0],
              Json::parse(R"({"actions":["pin","archive"],"fields":["title","body","owner"],"help":"","name":"notes",
                  "title":"Notes"})"));
    EXPECT_EQ(o["groups"][1]["id"], "other");
    EXPECT_EQ(o["groups"][1]["title"], "Other");
    EXPECT_EQ(o["groups"][1]["resources"][0]["name"], "stamps");
    // Without a user only public commands are offered, exactly those of the catalogue, in its order.
    Json nobody_catalog = ops_catalog(as(nobody));
    // The sizes are asserted because the loop uses one index for both lists.
    ASSERT_EQ(o["commands"].size(), nobody_catalog["commands"].size());
    for (std::size_t i = 0; i < o["commands"].size(); ++i) {
        EXPECT_EQ(o["commands"][i]["name"], nobody_catalog["commands"][i]["name"]);
        EXPECT_EQ(nobody_catalog["commands"][i]["public"], true);
    }

    // Every group that holds a resource, in catalogue order, then "other"; a group without resources is left out.
    Context sys = as(system_actor());
    Json full = ops_overview(sys);
    Json catalog = ops_catalog(sys);
    std::set<std::string> used;
    // This set also gets "nowhere", which is no group of the catalogue and so drops out below; its
    // resource is covered by the "other" added at the end.
    for (const auto& r : catalog["resources"]) used.insert(r["group"]);
    std::vector<std::string> ids, want;
    for (const auto& g : full["groups"]) {
        ids.push_back(g["id"]);
        EXPECT_FALSE(g["resources"].empty()) << g["id"];
    }
    for (const auto& g : catalog["groups"])
        if (used.count(g["id"])) want.push_back(g["id"]);
    want.push_back("other");
    EXPECT_EQ(ids, want);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "t_empty"), 0);
    EXPECT_NE(catalog["groups"].dump().find("\"t_empty\""), std::string::npos);
    std::vector<Json> job_kinds;
    for (const auto& k : full["job_kinds"])
        if (k["name"] == "t.export") job_kinds.push_back(k);
    EXPECT_EQ(job_kinds, std::vector<Json>{Json::parse(R"({"help":"","name":"t.export","title":"Export"})")});
    EXPECT_EQ(full["job_kinds"].size(), catalog["job_kinds"].size());
}

TEST_F(OpsTest, SearchLimitsAndGroupsHits) {
    Context sys = as(system_actor());
    struct Case {
        // The limit is kept between 1 and 200: 0 gives one hit, 1000 gives at most 200, and 50
        // stays. The cap of 20 per resource applies besides.
        std::uint64_t limit;
        std::size_t at_most_total, at_most_per_resource;
    };
    for (const Case& c : {Case{0, 1, 1}, Case{1000, 200, 20}, Case{50, 50, 20}}) {
        auto r = ops_search(sys, "item", c.limit);
        ASSERT_TRUE(r.ok()) << r.error().message;
        const Json& hits = (*r)["hits"];
        EXPECT_LE(hits.size(), c.at_most_total);
        EXPECT_GT(hits.size(), 0u);
        std::map<std::string, std::size_t> per;
        std::vector<std::string> order;
        for (const auto& h : hits) {
            // Adds a name only when it differs from that of the hit before. Hits a, a, b give [a,
            // b]; hits a, b, a give three entries but a set of two, which the size check below
            // reports as not grouped.
            if (order.empty() || order.back() != h["resource"]) order.push_back(h["resource"]);
            ++per[h["resource"]];
        }
        for (const auto& [res, n] : per) EXPECT_LE(n, c.at_most_per_resource) << res;
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size()) << "grouped";
    }
    auto big = ops_search(sys, "item", 1000);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ((*big)["hits"].size(), 200u);
    const Json& first = (*big)["hits"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "resource", "title"}));
    EXPECT_EQ(first["resource"], "dossiers");
    EXPECT_EQ(first["kind"], "dossier");

    auto untitled = ops_search(sys, "without a title", 10);
    ASSERT_TRUE(untitled.ok());
    ASSERT_EQ((*untitled)["hits"].size(), 1u);
    EXPECT_EQ((*untitled)["hits"][0]["title"], untitled_);
}

TEST_F(OpsTest, SearchSkipsAResourceBehindAFurtherReadPermission) {
    // "*:read" also covers dossiers:read, so what hides the dossier is the denied secretive:read
    // alone.
    auto r = ops_search(as(reader({"*:read", "!secretive:*"})), "item", 200);
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::set<std::string> resources;
    for (const auto& h : (*r)["hits"]) resources.insert(h["resource"]);
    EXPECT_FALSE(resources.count("dossiers"));
    EXPECT_TRUE(resources.count("s00"));
    // With the further permission the resource is searched again.
    auto allowed = ops_search(as(reader({"*:read"})), "secret", 200);
    ASSERT_TRUE(allowed.ok()) << allowed.error().message;
    // The seeded sensitivity level "Secret" is found too; only the dossier is this test's.
    std::vector<Json> dossiers;
    for (const auto& h : (*allowed)["hits"])
        if (h["resource"] != "sensitivity_levels") dossiers.push_back(h);
    ASSERT_EQ(dossiers.size(), 1u);
    EXPECT_EQ(dossiers[0]["resource"], "dossiers");
}

TEST_F(OpsTest, DocumentOperationsPassThrough) {
    Actor writer = reader({"notes:*"});
    Context ctx = as(writer);
    auto created = ops_create(ctx, "notes", {{"title", "A note"}});
    ASSERT_TRUE(created.ok()) << created.error().message;
    std::string id = (*created)["id"];
    auto got = ops_get(ctx, "notes", id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)["title"], "A note");
    auto changed = ops_update(ctx, "notes", id, {{"body", "more"}});
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    EXPECT_EQ((*changed)["body"], "more");
    // The seeded note has no title and does not match, so the total counts just the one created
    // here.
    auto listed = ops_list(ctx, "notes", {{"title", "A note"}});
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_EQ((*listed)["total"], 1);
    auto deleted = ops_delete(ctx, "notes", id);
    ASSERT_TRUE(deleted.ok()) << deleted.error().message;
    EXPECT_EQ(deleted->dump(), "{\"deleted\":true,\"id\":\"" + id + "\"}");

    // Deleting twice is an error, not a silent success.
    auto again = ops_delete(ctx, "notes", id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, ErrorKind::not_found);
    auto bad_list = ops_list(ctx, "notes", {{"limit", "many"}});
    ASSERT_FALSE(bad_list.ok());
    EXPECT_EQ(bad_list.error().message, "limit must be a number");
    auto unknown = ops_run(ctx, "no.such", Json::object());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message, "unknown command \"no.such\"");
    // The note exists, so the refusal comes from the missing permission.
    auto forbidden_get = ops_get(as(reader({"stamps:read"})), "notes", untitled_);
    ASSERT_FALSE(forbidden_get.ok());
    EXPECT_EQ(forbidden_get.error().kind, ErrorKind::forbidden);
    // The handler changes nothing, so the shared note can be used here.
    auto action = ops_action(ctx, "notes", untitled_, "pin", Json::object());
    ASSERT_TRUE(action.ok()) << action.error().message;
    EXPECT_EQ(*action, Json::object());
}

}  // namespace
