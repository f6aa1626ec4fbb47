// What the catalogue shows each caller: descriptions, the allowed rules and what is left out.
#include <gtest/gtest.h>

#include "kernel/registry/catalog.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// These tests read only how commands are described, so one handler returning an empty object is
// enough for all the sample commands.
Json ok_handler(const Context&, const Json&) { return Json::object(); }

// Adds one sample for each rule that decides what a caller sees: a plain resource, one that cannot
// be created, one for superadmins, and commands and job kinds that are open, guarded or internal.
// The kit runs it once, before any test asks for a catalogue.
void register_catalog_samples(Registry& reg) {
    // The sources module declares categories; a registry without it gets a bare one.
    if (!reg.resource("categories")) add_resource(reg, new_resource("categories", "category", "Categories"));
    Resource notes = new_resource("notes", "note", "Notes");
    notes = resource_group(std::move(notes), "data");
    // The tests reach these fields by position, f[0] for title up to f[5] for serial, so a new
    // field belongs at the end.
    notes = resource_fields(std::move(notes), {
        field_help(required(text_field("title")), "A short title"),
        ref_field("category", "categories"),
        file_field("picture"),
        with_default(enum_field("status", {"open", "done"}), "open"),
        unique(text_field("code"), Unique::org),
        unique(text_field("serial"), Unique::all),
    });
    // The action names no permission of its own. The catalogue then shows "notes:write" for it,
    // which is also what decides its allowed flag.
    notes = resource_actions(std::move(notes), {new_action("pin", "Pin", [](const Context&, const Document&, const Json&) {
                                                    return Result<Json>(Json::object());
                                                })});
    add_resource(reg, notes);
    Resource fixed = new_resource("fixed", "fixed thing", "Fixed things");
    // This switch belongs to the resource and not to the caller, so even the system actor is told
    // that it cannot create one.
    fixed.can_create = false;
    add_resource(reg, fixed);
    Resource root = new_resource("vaults", "vault", "Vaults");
    root.superadmin_only = true;
    add_resource(reg, root);
    add_command(reg, new_command("t.member", "For members", ok_handler));
    Command pub = new_command("t.public", "For anyone", ok_handler);
    pub.public_ = true;
    add_command(reg, pub);
    // Uses a permission on notes that differs from read and write, so a caller with only
    // notes:read misses this command while one with notes:delete sees it.
    add_command(reg, command_permission(new_command("t.guarded", "Guarded", ok_handler), "notes:delete"));
    add_job_kind(reg, new_job_kind("t.job", "A job", [](JobContext&) { return Result<Json>(Json::object()); }));
    JobKind internal = new_job_kind("t.internal", "Internal", [](JobContext&) { return Result<Json>(Json::object()); });
    // An internal kind stays off the list for the system actor too, so its absence does not come
    // from a missing permission.
    internal.internal = true;
    add_job_kind(reg, internal);
    add_job_kind(reg, job_kind_permission(new_job_kind("t.paid", "Paid", [](JobContext&) { return Result<Json>(Json::object()); }),
                                          "billing:run"));
}

// Shares one kit among the tests of this suite, because they only read from its engine. The kit is
// created before the first test and deleted after the last, so a test that changed the registry
// would affect the ones that follow.
class CatalogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kit_ = new TestKit(start_test_kit(register_catalog_samples)); }
    static void TearDownTestSuite() { delete kit_; }

    // Builds the catalogue as this actor would get it, from a fresh context on the shared engine.
    // Only the actor differs between two calls, so any difference in the result comes from the
    // actor.
    static Json catalog(Actor actor) { return catalog_for(Context{std::move(actor), kit_->engine}); }
    // Makes a signed-in caller in the kit's organisation, so the kit must exist already. The
    // permissions are passed on as written, including "*" and entries starting with "!" that deny.
    // The superadmin flag is left alone and set by the tests that need it.
    static Actor member(std::vector<std::string> perms) {
        Actor a;
        a.name = "m@example.com";
        a.user_id = "u-member";
        a.org_id = kit_->org;
        a.permissions = std::move(perms);
        return a;
    }
    // Scans the list for an entry with this name and returns a pointer into that list, or null
    // when the caller is not shown it. The list must outlive the pointer, which is why the tests
    // keep each catalogue in a local variable.
    static const Json* find(const Json& list, const std::string& name) {
        for (const auto& e : list)
            if (e["name"] == name) return &e;
        return nullptr;
    }
    static TestKit* kit_;
};
TestKit* CatalogTest::kit_ = nullptr;

TEST_F(CatalogTest, DescribesResourcesAndFields) {
    Json c = catalog(system_actor());
    EXPECT_EQ(c["app"], "Vuo Zurur");
    EXPECT_EQ(c["version"], "0.2.0");
    // The sign-in page learns from here whether to offer sign-up (off in the test configuration).
    EXPECT_EQ(c["sign_in"], (Json{{"signup", false}}));
    const Json* notes = find(c["resources"], "notes");
    ASSERT_NE(notes, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : notes->items()) keys.push_back(k);
    // The comparison covers the whole key list in iteration order, which is alphabetical. A key
    // added to the description fails here until it is put in its sorted place.
    EXPECT_EQ(keys, (std::vector<std::string>{"actions", "can_create", "can_delete", "can_update", "fields", "group",
                                              "help", "name", "scope", "singular", "sort", "sort_desc", "title",
                                              "title_field"}));
    EXPECT_EQ((*notes)["scope"], "org");
    EXPECT_EQ((*notes)["sort"], "updated_at");
    EXPECT_EQ((*notes)["sort_desc"], true);
    const Json& f = (*notes)["fields"];
    // Compares the complete object, so an extra key on a plain field fails as well. Keys that
    // apply to some kinds only, such as target and values, are absent here and not null.
    EXPECT_EQ(f[0], Json::parse(R"({"default":null,"help":"A short title","kind":"text","list":false,"name":"title",
        "readonly":false,"required":true,"search":false,"unique":false})"));
    EXPECT_EQ(f[1]["target"], "categories");
    // The declaration of the picture field names no target. The description still points it at the
    // files resource, as if it were a reference.
    EXPECT_EQ(f[2]["target"], "files");
    EXPECT_EQ(f[2]["kind"], "file");
    EXPECT_EQ(f[3]["values"], Json::array({"open", "done"}));
    EXPECT_EQ(f[3]["default"], "open");
    EXPECT_FALSE(f[3].contains("target"));
    EXPECT_FALSE(f[0].contains("values"));
    // Unique within the organisation and unique everywhere both come out as plain true, so a
    // reader of the catalogue cannot tell the two apart.
    EXPECT_EQ(f[4]["unique"], true);
    EXPECT_EQ(f[5]["unique"], true);
    EXPECT_EQ((*notes)["actions"][0],
              Json::parse(R"({"allowed":true,"args":[],"help":"","name":"pin","permission":"notes:write","title":"Pin"})"));
}

TEST_F(CatalogTest, CanFlagsFollowTheAllowRule) {
    struct Case {
        const char* name;
        Actor actor;
        bool create, update, del;
    };
    // Holding notes:write gives create and update but not delete. In the second row the same
    // permission is both granted and denied, and the denial wins. A lone "*" gives all three.
    const Case cases[] = {
        {"read and write", member({"notes:read", "notes:write"}), true, true, false},
        {"write denied", member({"notes:read", "notes:write", "!notes:write"}), false, false, false},
        {"everything", member({"*"}), true, true, true},
        {"system", system_actor(), true, true, true},
    };
    for (const auto& c : cases) {
        Json cat = catalog(c.actor);
        const Json* notes = find(cat["resources"], "notes");
        // Stops the test before the pointer is used, since a caller who may not read notes has no
        // entry to look at.
        ASSERT_NE(notes, nullptr) << c.name;
        EXPECT_EQ((*notes)["can_create"], c.create) << c.name;
        EXPECT_EQ((*notes)["can_update"], c.update) << c.name;
        EXPECT_EQ((*notes)["can_delete"], c.del) << c.name;
    }
    Json sys = catalog(system_actor());
    const Json* fixed = find(sys["resources"], "fixed");
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ((*fixed)["can_create"], false);
    EXPECT_EQ((*fixed)["can_update"], true);
    // The action's own allowed rule, for someone who may read but not write.
    Json reader = catalog(member({"notes:read"}));
    const Json* read_only_notes = find(reader["resources"], "notes");
    ASSERT_NE(read_only_notes, nullptr);
    // A refused action stays in the list with allowed set to false, unlike a refused command,
    // which is dropped from the catalogue.
    EXPECT_EQ((*read_only_notes)["actions"][0]["allowed"], false);
}

TEST_F(CatalogTest, LeavesOutWhatTheCallerMayNotUse) {
    Actor owner = member({"*"});
    // Has the same permissions as the owner above, so the superadmin flag alone explains why one
    // sees the vaults resource and the other does not.
    Actor root = member({"*"});
    root.superadmin = true;
    Json owner_cat = catalog(owner), root_cat = catalog(root), system_cat = catalog(system_actor());
    Json writer_cat = catalog(member({"notes:write"})), deleter_cat = catalog(member({"notes:delete"}));
    EXPECT_EQ(find(owner_cat["resources"], "vaults"), nullptr);
    EXPECT_NE(find(root_cat["resources"], "vaults"), nullptr);
    EXPECT_NE(find(system_cat["resources"], "vaults"), nullptr);
    // Being allowed to write is not enough to be shown a resource. Without notes:read the whole
    // entry is left out.
    EXPECT_EQ(find(writer_cat["resources"], "notes"), nullptr);

    Actor anonymous;
    Json member_cat = catalog(member({"notes:read"}));
    Json anon_cat = catalog(anonymous);
    EXPECT_NE(find(member_cat["commands"], "t.member"), nullptr);
    EXPECT_EQ(find(anon_cat["commands"], "t.member"), nullptr);
    EXPECT_NE(find(member_cat["commands"], "t.public"), nullptr);
    EXPECT_NE(find(anon_cat["commands"], "t.public"), nullptr);
    EXPECT_EQ(find(member_cat["commands"], "t.guarded"), nullptr);
    EXPECT_NE(find(deleter_cat["commands"], "t.guarded"), nullptr);
    // Commands the caller may not run have already been dropped, so whatever remains must be
    // marked as allowed.
    for (const Json* cat : {&member_cat, &anon_cat})
        for (const auto& c : (*cat)["commands"]) EXPECT_EQ(c["allowed"], true) << c["name"];

    Json sys = catalog(system_actor());
    EXPECT_EQ(find(sys["job_kinds"], "t.internal"), nullptr);
    EXPECT_NE(find(sys["job_kinds"], "t.paid"), nullptr);
    // A job kind without a permission is listed even for an anonymous caller, while the command
    // t.member, which has none either, is hidden from the same caller.
    EXPECT_NE(find(anon_cat["job_kinds"], "t.job"), nullptr);
    EXPECT_EQ(find(member_cat["job_kinds"], "t.paid"), nullptr);
    EXPECT_EQ(*find(sys["job_kinds"], "t.job"), Json::parse(R"({"args":[],"help":"","name":"t.job","title":"A job"})"));
    EXPECT_EQ(*find(member_cat["commands"], "t.public"),
              Json::parse(R"({"allowed":true,"args":[],"help":"","name":"t.public","permission":null,"public":true,
                  "title":"For anyone"})"));
}

TEST_F(CatalogTest, GroupsAreTheSameForEveryCallerAndListsAreInNameOrder) {
    Json sys = catalog(system_actor());
    EXPECT_EQ(sys["groups"], catalog(Actor{})["groups"]);
    EXPECT_EQ(sys["groups"], catalog(member({"notes:read"}))["groups"]);
    // The third group is acquisition because the built-ins register access and data before it.
    // Groups keep the order of registration, unlike the three lists below, which are sorted by
    // name.
    EXPECT_EQ(sys["groups"][2], Json::parse(R"({"id":"acquisition","title":"Acquisition"})"));
    for (const char* list : {"resources", "commands", "job_kinds"}) {
        std::vector<std::string> names;
        for (const auto& e : sys[list]) names.push_back(e["name"]);
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << list;
    }
}

// One entry looked up alone is the catalogue's own entry, byte for byte, for every caller; what the catalogue
// leaves out is not found.
TEST_F(CatalogTest, OneEntryIsTheCataloguesEntry) {
    Actor root = member({"*"});
    root.superadmin = true;
    // The callers cover the ways an entry can be shown or hidden: the system and superadmin
    // actors, single permissions, "*" with notes taken away again, and nobody signed in.
    const struct {
        const char* name;
        Actor actor;
    } callers[] = {
        {"system", system_actor()},       {"superadmin", root},
        {"owner", member({"*"})},         {"reader", member({"notes:read"})},
        {"writer", member({"notes:write"})}, {"refused", member({"*", "!notes:*"})},
        {"deleter", member({"notes:delete", "notes:read"})}, {"anonymous", Actor{}},
    };
    const Registry& reg = kit_->engine->registry;
    for (const auto& caller : callers) {
        Context ctx{caller.actor, kit_->engine};
        Json whole = catalog_json(reg, ctx);
        for (const char* section : {"resources", "commands"}) {
            // Starts with two names that no entry has, then tries the names of resources and
            // commands in both sections. A command name looked up among the resources must
            // therefore be reported as not found.
            std::vector<std::string> names = {"no-such-name", ""};
            for (const auto& [name, r] : reg.resources) names.push_back(name);
            for (const auto& [name, c] : reg.commands) names.push_back(name);
            std::size_t found = 0;
            for (const auto& name : names) {
                const Json* expected = find(whole[section], name);
                auto entry = catalog_entry(reg, ctx, section, name);
                ASSERT_EQ(entry.has_value(), expected != nullptr) << caller.name << " " << section << " " << name;
                if (!entry) continue;
                ++found;
                // Comparing the written text is stricter than comparing values: 1 and 1.0 are
                // equal as JSON numbers but are written differently.
                EXPECT_EQ(entry->dump(), expected->dump()) << caller.name << " " << section << " " << name;
            }
            // Makes sure the names tried above reached every entry of the section, because an
            // entry that was never looked up would otherwise go unnoticed.
            EXPECT_EQ(found, whole[section].size()) << caller.name << " " << section;
        }
        // Single lookup does not serve job kinds, although t.job itself is listed in the whole
        // catalogue.
        EXPECT_FALSE(catalog_entry(reg, ctx, "job_kinds", "t.job")) << caller.name;
    }
}

TEST(CatalogFieldNamesTest, WritableFieldNames) {
    Json fields = Json::array({describe_field(required(text_field("name"))), describe_field(text_field("notes")),
                               describe_field(read_only(time_field("created"))), Json("stray"),
                               Json{{"name", 5}}, Json{{"name", "odd"}, {"required", 1}}});
    // A required field gets a star and a read-only one is dropped. The bare string and the entry
    // whose name is a number are skipped. For "odd" the required value is 1 and not true, so it
    // gets no star.
    EXPECT_EQ(writable_field_names(fields), (std::vector<std::string>{"name*", "notes", "odd"}));
    EXPECT_TRUE(writable_field_names(Json("not a list")).empty());
}

}  // namespace
