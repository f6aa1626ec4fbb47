// What the maps module declares, and that it declares it once.
#include <gtest/gtest.h>

#include "kernel/registry/registry.h"
#include "kernel/testkit/testkit.h"
#include "modules/maps/maps.h"
#include "modules/register_modules.h"

namespace vuo {
namespace {

// Registers the maps module in an empty registry and compares what it declares with full lists,
// then checks that its main resources are present when the whole system starts, and that a map's
// card counts its layers. Because the lists are compared whole, a new resource or command must be
// added here too.
TEST(MapsRegistrationTest, ResourcesAndCommands) {
    Registry reg;
    register_maps(reg);
    std::vector<std::string> resources, commands;
    for (const auto& [name, r] : reg.resources) resources.push_back(name);
    for (const auto& [name, c] : reg.commands) commands.push_back(name);
    EXPECT_EQ(resources, (std::vector<std::string>{"geostreams", "stories", "workspace_comments", "workspaces", "world_events"}));
    EXPECT_EQ(commands, (std::vector<std::string>{"maps.browse", "maps.colleagues", "maps.dashboard", "maps.events",
                                                  "maps.feature_info", "maps.layer_catalog", "maps.preview",
                                                  "maps.public_features", "maps.public_story", "maps.public_workspace"}));
    for (const char* name : {"maps.browse", "maps.colleagues", "maps.dashboard", "maps.events", "maps.feature_info",
                             "maps.layer_catalog"})
        EXPECT_EQ(reg.command(name)->permission, std::optional<std::string>("maps:read")) << name;
    EXPECT_EQ(reg.command("maps.preview")->permission, std::optional<std::string>("maps:write"));
    // Public commands carry no permission at all; an empty optional is what is expected here, not
    // an empty name.
    for (const char* name : {"maps.public_features", "maps.public_story", "maps.public_workspace"}) {
        EXPECT_TRUE(reg.command(name)->public_) << name;
        EXPECT_FALSE(reg.command(name)->permission) << name;
    }
    // ASSERT stops the test here, because the next line follows the pointer.
    ASSERT_NE(reg.job_kind("maps.geostream_fetch"), nullptr);
    EXPECT_EQ(reg.job_kind("maps.geostream_fetch")->permission, std::optional<std::string>("maps:write"));
    EXPECT_EQ(reg.command("maps.colleagues")->title, "People to open a map to");

    const Resource* comments = reg.resource("workspace_comments");
    EXPECT_EQ(comments->read_permission, std::optional<std::string>("workspaces:read"));
    EXPECT_EQ(comments->parent->resource, "workspaces");
    EXPECT_EQ(comments->sort, "created_at");
    EXPECT_EQ(reg.resource("stories")->parent->field, "workspace");
    EXPECT_EQ(reg.resource("workspaces")->sharing->members_field, "shared_with");
    EXPECT_EQ(reg.resource("world_events")->sort, "starts_at");
    // The size is asserted before the first element is read, and it also catches a second
    // listener.
    ASSERT_EQ(reg.listeners.size(), 1u);
    EXPECT_EQ(reg.listeners[0].prefix, "job.succeeded");
    ASSERT_EQ(reg.ticks.size(), 1u);
    EXPECT_EQ(reg.ticks[0].name, "maps.geostreams");
    EXPECT_EQ(reg.ticks[0].interval, 30u);
    // Registering the same names again ends the program. The death test does this in a child
    // process, so the test run itself goes on.
    EXPECT_DEATH(register_maps(reg), "registered twice");
}

TEST(MapsRegistrationTest, OpensWithTheWholeSystem) {
    TestKit kit = start_test_kit();
    for (const char* name : {"workspaces", "stories", "workspace_comments", "world_events"})
        EXPECT_NE(kit.engine->registry.resource(name), nullptr) << name;
}

TEST(MapsRegistrationTest, CardCountsLayers) {
    Document map;
    map.data = {{"layers", {1, 2, 3}}};
    EXPECT_EQ(map_card_extra(map), (Json{{"layer_count", 3}}));
    map.data = {{"layers", "many"}};
    // Layers that are not a list count as 0. Taking the size of the JSON text directly would give
    // 1.
    EXPECT_EQ(map_card_extra(map), (Json{{"layer_count", 0}}));
}

}  // namespace
}  // namespace vuo
