// system.help: the overview and the topics, filtered by what the caller may read and run.
#include <gtest/gtest.h>

#include <algorithm>

#include "modules/system/system.h"
#include "tests/modules/system/system_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Asks for help as callers with different permissions and checks that resources and commands they
// may not use stay out of both the overview and the topics. Two fixtures cover cases the tests
// rely on: a resource whose one field is read-only, and a command registered without a group. They
// are passed to the kit at start, so they are in the registry before help is first asked for. The
// small helpers search the JSON answers by group id and by entry name.
void register_help_fixtures(Registry& reg) {
    Resource r = new_resource("help_fixtures", "fixture", "Fixtures");
    r = resource_fields(std::move(r), {read_only(text_field("stamp"))});
    add_resource(reg, std::move(r));
    Command loose = new_command("loose.thing", "Loose", [](const Context&, const Json&) -> Result<Json> { return Json(); });
    add_command(reg, std::move(loose));
}

// The result points into the overview that was passed in, so that Json must be kept in a variable
// for as long as the pointer is used. A missing group gives nullptr, and callers check for it
// before they dereference.
const Json* help_group(const Json& overview, const std::string& id) {
    for (const Json& g : overview["groups"])
        if (g["id"] == id) return &g;
    return nullptr;
}

// Expects a "name" in each entry, as the read-only lookup does not handle a missing key. An empty
// list gives no names.
std::vector<std::string> help_names(const Json& entries) {
    std::vector<std::string> names;
    for (const Json& e : entries) names.push_back(e["name"]);
    return names;
}

bool help_lists(const Json& entries, const std::string& name) {
    auto names = help_names(entries);
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(SystemHelpTest, TopicsDescribeResourcesAndCommands) {
    TestKit kit = start_test_kit(register_help_fixtures);
    Context admin = kit_admin_context(kit);
    // Spaces around a topic are ignored, so " settings " finds the resource.
    Json settings = run_system_ok(admin, "system.help", Json{{"topic", " settings "}});
    EXPECT_EQ(settings["type"], "resource");
    EXPECT_EQ(settings["name"], "settings");
    EXPECT_EQ(settings["title"], "Settings");
    EXPECT_EQ(settings["help"], "Options of the app. A built-in value can be overridden for your organization.");
    EXPECT_EQ(settings["actions"], Json::array());
    std::vector<std::string> fields;
    // Joining name and type lets one comparison check the fields, their types and their order.
    for (const Json& f : settings["fields"]) fields.push_back(f["name"].get<std::string>() + ":" + f["type"].get<std::string>());
    EXPECT_EQ(fields, (std::vector<std::string>{"key:text", "value:json", "kind:enum", "description:text", "public:bool"}));
    // The whole object is compared, so an extra or missing key in a field's description fails here
    // too.
    EXPECT_EQ(settings["fields"][0],
              (Json{{"name", "key"}, {"type", "text"}, {"required", true},
                    {"help", "Lowercase letters, digits, dots and underscores, such as app.name."}}));

    Json contact = run_system_ok(admin, "system.help", Json{{"topic", "contact_messages"}});
    // A field can be left out of the help although the resource itself is described.
    EXPECT_FALSE(help_lists(contact["fields"], "from_ip"));
    EXPECT_EQ(contact["actions"], (Json::array({Json{{"name", "mark_answered"}, {"title", "Mark as answered"},
                                                     {"help", "Use this once you have replied."},
                                                     {"arguments", Json::array()}}})));
    Json page = run_system_ok(admin, "system.help", Json{{"topic", "system.page"}});
    EXPECT_EQ(page["type"], "command");
    EXPECT_EQ(help_names(page["arguments"]), (std::vector<std::string>{"slug"}));
    // The resource is found, but its single field is read-only and is not described, so the list
    // is empty and not absent.
    EXPECT_EQ(run_system_ok(admin, "system.help", Json{{"topic", "help_fixtures"}})["fields"], Json::array());

    // The refusal repeats the topic exactly as the caller wrote it.
    const auto not_found_for = [](const std::string& topic) {
        return "there is no help for \"" + topic + "\"; ask for help without a topic to see the list";
    };
    // Narrowed to "*", which matches everything, and still refused the reserved kind that the full
    // administrator could read above.
    Context narrowed = narrowed_context(admin, {"*"});
    Context system = kit_system_context(kit);
    // The entry with the exclamation mark takes settings away again, although "*" would grant it.
    Context no_settings = narrowed_context(admin, {"*", "!settings:read"});
    struct Case {
        const char* name;
        // Held by reference, so the contexts must be declared before the cases and outlive them.
        const Context& who;
        const char* topic;
    };
    // A topic that is withheld gives the same answer as one that does not exist, so the message
    // does not reveal which of the two it is. Case matters as well: "Settings" is not "settings".
    const Case refused[] = {
        {"capitals", admin, "Settings"},
        {"narrowed token, reserved kind", narrowed, "contact_messages"},
        {"system actor, reserved kind", system, "contact_messages"},
        {"denied resource", no_settings, "settings"},
        {"job kinds are no topic", admin, "scheduler.command"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        expect_system_error(execute_command(c.who, "system.help", Json{{"topic", c.topic}}), ErrorKind::not_found,
                            not_found_for(c.topic));
    }
    Context viewer = kit_user_context(kit, {"viewer"});
    // The role alone is enough to hide a topic; this viewer's context was not narrowed.
    expect_system_error(execute_command(viewer, "system.help", Json{{"topic", "users"}}), ErrorKind::not_found,
                        not_found_for("users"));
    expect_system_error(execute_command(Context{Actor{}, kit.engine}, "system.help", Json::object()),
                        ErrorKind::unauthorized, "sign in first");
}

TEST(SystemHelpTest, OverviewListsOnlyWhatTheCallerMayUse) {
    TestKit kit = start_test_kit(register_help_fixtures);
    Context admin = kit_admin_context(kit);
    // A topic of nothing but spaces counts as no topic and gives the overview.
    Json overview = run_system_ok(admin, "system.help", Json{{"topic", "   "}});
    const Json* system = help_group(overview, "system");
    ASSERT_NE(system, nullptr);
    for (const char* r : {"announcements", "contact_messages", "pages", "sensitivity_levels", "settings"})
        EXPECT_TRUE(help_lists((*system)["resources"], r)) << r;
    auto resources = help_names((*system)["resources"]);
    // Sorted by name, so the order does not depend on the order of registration.
    EXPECT_TRUE(std::is_sorted(resources.begin(), resources.end()));
    for (const char* c : {"system.announcements", "system.contact", "system.help", "system.modules", "system.page",
                          "system.public_settings", "system.setting"})
        EXPECT_TRUE(help_lists((*system)["commands"], c)) << c;
    EXPECT_EQ((*system)["title"], "System");
    // A command without a group is listed at the top level, while a grouped one such as
    // system.page appears in its group and is not repeated here.
    EXPECT_TRUE(help_lists(overview["commands"], "loose.thing"));
    EXPECT_FALSE(help_lists(overview["commands"], "system.page"));
    // The fixture can be asked for by name, as the test above does, but no group lists it.
    for (const Json& g : overview["groups"]) EXPECT_FALSE(help_lists(g["resources"], "help_fixtures"));

    Context viewer = kit_user_context(kit, {"viewer"});
    Json seen = run_system_ok(viewer, "system.help");
    // The pointer now leads into the new answer; the first overview is no longer looked at through
    // it.
    system = help_group(seen, "system");
    ASSERT_NE(system, nullptr);
    EXPECT_FALSE(help_lists((*system)["resources"], "settings"));
    EXPECT_FALSE(help_lists((*system)["resources"], "contact_messages"));
    EXPECT_TRUE(help_lists((*system)["resources"], "announcements"));
    for (const Json& g : seen["groups"]) EXPECT_FALSE(help_lists(g["resources"], "users")) << g["id"];

    // Only commands without a permission are left to a caller with no patterns; empty groups go.
    Context bare = narrowed_context(admin, {});
    // The one pattern opens the group's commands but none of its resources, so the group stays
    // with an empty resource list.
    Json little = run_system_ok(narrowed_context(admin, {"system:read"}), "system.help");
    system = help_group(little, "system");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ((*system)["resources"], Json::array());
    EXPECT_TRUE(help_lists((*system)["commands"], "system.page"));
    // Calls the function behind the command directly with a context that has no patterns at all.
    const Json unpermitted = help_overview(bare);
    for (const Json& g : unpermitted["groups"]) {
        EXPECT_EQ(g["resources"], Json::array()) << g["id"];
        // A group with neither resources nor commands must be dropped, so any group still here has
        // to hold a command.
        EXPECT_FALSE(g["commands"].empty()) << g["id"];
    }
}

}  // namespace
