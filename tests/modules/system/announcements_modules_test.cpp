// Who sees which announcement now, and which switchable modules are on for whom.
#include <gtest/gtest.h>

#include <chrono>

#include "kernel/clock.h"
#include "kernel/engine/create.h"
#include "modules/system/system.h"
#include "tests/modules/system/system_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Runs the announcements and modules commands on a fresh kit engine and compares whole answers,
// order included. Announcements are written first, then read as different callers while the test
// moves the clock past their start and end times. The module tests compare the full list of
// switches before and after a setting or the billing option changes. The moved clock is shared
// state, so the guard resets it in its destructor, which also runs when a failed ASSERT leaves a
// test early.
struct AnnouncementClockGuard {
    ~AnnouncementClockGuard() { reset_clock(); }
};

// Keeps the order of the answer, so one comparison checks both who sees an announcement and how
// the list is sorted.
std::vector<std::string> announcement_titles(const Context& ctx) {
    std::vector<std::string> titles;
    Json list = run_system_ok(ctx, "system.announcements");
    for (const Json& a : list) titles.push_back(a.value("title", ""));
    return titles;
}

// The offset counts from the moment of the call, so a bound must be built before the clock is
// moved on.
std::string announcement_time_from_now(std::chrono::milliseconds offset) {
    return time_text_of_millis(wall_millis() + offset.count());
}

// Returns void because ASSERT_TRUE needs that. A failure leaves this helper alone, and the calling
// test carries on.
void add_announcement(const Context& admin, const Json& body) {
    auto made = create_doc(admin, "announcements", body);
    ASSERT_TRUE(made.ok()) << made.error().message;
    // Creation times must differ for the newest-first order to be seen.
    advance_clock(std::chrono::milliseconds(5));
}

TEST(SystemAnnouncementsTest, AudienceWindowAndOrder) {
    // Declared before the kit, so it is destroyed after it and the kit is torn down with the clock
    // still moved.
    AnnouncementClockGuard clock;
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const std::string tomorrow = announcement_time_from_now(std::chrono::hours(24));
    add_announcement(admin, Json{{"title", "Editors only"}, {"audience", {"editor"}}});
    add_announcement(admin, Json{{"title", "Everyone"}, {"ends_at", tomorrow}});
    // Starts in one hour: hidden in the first round, shown after the two-hour step below.
    add_announcement(admin, Json{{"title", "Later"}, {"starts_at", announcement_time_from_now(std::chrono::hours(1))}});
    add_announcement(admin, Json{{"title", "Off"}, {"active", false}});
    // An empty audience list means no restriction, so viewers and the system actor see this one
    // too.
    add_announcement(admin, Json{{"title", "Empty audience"}, {"audience", Json::array()}});

    Context editor = kit_user_context(kit, {"editor"});
    Context viewer = kit_user_context(kit, {"viewer"});
    // Newest first, the reverse of the order in which they were added.
    EXPECT_EQ(announcement_titles(editor), (std::vector<std::string>{"Empty audience", "Everyone", "Editors only"}));
    EXPECT_EQ(announcement_titles(viewer), (std::vector<std::string>{"Empty audience", "Everyone"}));
    EXPECT_EQ(announcement_titles(kit_system_context(kit)), (std::vector<std::string>{"Empty audience", "Everyone"}));

    // Entry 1 is "Everyone", which was made with just a title and an end, so the level and the two
    // flags checked here are defaults.
    Json shown = run_system_ok(viewer, "system.announcements");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1]["level"], "info");
    EXPECT_EQ(shown[1]["dismissible"], true);
    EXPECT_EQ(shown[1]["active"], true);
    EXPECT_TRUE(shown[1]["id"].is_string());

    // Both bounds are inclusive; past the end the notice is gone, and a start that has come shows it.
    advance_clock(std::chrono::hours(2));
    // "Later" takes its place by creation time and not by its start, so it lands between the two
    // others.
    EXPECT_EQ(announcement_titles(viewer), (std::vector<std::string>{"Empty audience", "Later", "Everyone"}));
    // 2 + 23 = 25 hours have now passed, one more than the 24 that "Everyone" was given.
    advance_clock(std::chrono::hours(23));
    EXPECT_EQ(announcement_titles(viewer), (std::vector<std::string>{"Empty audience", "Later"}));
    expect_system_error(execute_command(Context{Actor{}, kit.engine}, "system.announcements", Json::object()),
                        ErrorKind::unauthorized, "sign in first");
}

TEST(SystemAnnouncementsTest, UnreadableBoundsAndAudiencesWithoutTextLimitNothing) {
    AnnouncementClockGuard clock;
    TestKit kit = start_test_kit();
    const std::string soon = announcement_time_from_now(std::chrono::minutes(1));
    // The second row has a start that is no time and an audience of numbers. Neither may hide it.
    for (const Json& data : {Json{{"title", "x"}, {"active", true}, {"ends_at", soon}},
                             Json{{"title", "y"}, {"active", true}, {"starts_at", "soon"}, {"audience", {1, 2}}}})
        ASSERT_TRUE(insert_doc_row(*kit.engine, "announcements", std::nullopt, data, std::nullopt).ok());
    auto shown = announcements_for(kit_admin_context(kit));
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(shown->size(), 2u);
    // Two minutes take "x" past its one-minute end, while "y" has no end and stays.
    advance_clock(std::chrono::minutes(2));
    shown = announcements_for(kit_admin_context(kit));
    ASSERT_TRUE(shown.ok());
    ASSERT_EQ(shown->size(), 1u);
    EXPECT_EQ((*shown)[0].data["title"], "y");
}

// Pairs stay in the order of the command's list, which lets the test below address a module by its
// position.
std::vector<std::pair<std::string, bool>> module_states(const Context& ctx) {
    std::vector<std::pair<std::string, bool>> states;
    for (const Json& m : run_system_ok(ctx, "system.modules")) states.emplace_back(m["name"], m["enabled"]);
    return states;
}

TEST(SystemModulesTest, SwitchesFollowSettingsAndBilling) {
    // Billing is switched off for this kit, and that is why credits is the one module expected to
    // be off.
    TestKit kit = start_test_kit({}, [](Config& c) { c.billing = false; });
    Context owner = kit_org_context(kit, "Maps off");
    Context other = kit_org_context(kit, "Maps on");
    Json list = run_system_ok(owner, "system.modules");
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list[7], (Json{{"enabled", true}, {"name", "maps"}, {"title", "Maps"}}));
    std::vector<std::pair<std::string, bool>> want = {
        {"assistant", true}, {"acquisition", true}, {"marketplace", true}, {"media", true},  {"workflows", true},
        {"annotation", true}, {"reports", true},    {"maps", true},        {"credits", false}};
    EXPECT_EQ(module_states(owner), want);

    // Written by the owner, so it overrides the switch for that organization; the other
    // organization must still get the unchanged list.
    ASSERT_TRUE(create_doc(owner, "settings", Json{{"key", "features.maps"}, {"value", false}}).ok());
    auto off = want;
    off[7].second = false;
    EXPECT_EQ(module_states(owner), off);
    EXPECT_EQ(module_states(other), want);

    // A second kit with its default configuration shows the other side: credits, last in the list,
    // is on.
    TestKit billed = start_test_kit();
    auto states = module_states(kit_admin_context(billed));
    EXPECT_EQ(states.back(), (std::pair<std::string, bool>{"credits", true}));
}

}  // namespace
