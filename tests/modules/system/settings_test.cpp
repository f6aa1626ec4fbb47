// Settings: the seed, the two checks, organisation overrides and who may read what.
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "modules/system/system.h"
#include "tests/modules/system/system_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Checks settings through the document calls and commands: what the seed stores, which writes are
// refused, how an organization's value covers the installation-wide one, and who may read a key.
// Each test starts its own kit, so rows created in one do not reach another. This lookup reads as
// the system actor and gives the document whose id the updates and deletes need. A missing key
// fails the test and yields an empty document instead of dereferencing nothing.
Document installation_setting_doc(const TestKit& kit, const std::string& key) {
    auto found = installation_setting(kit_system_context(kit), key);
    EXPECT_TRUE(found.ok() && *found) << key;
    return found.ok() && *found ? **found : Document{};
}

// Seeding fills gaps by key: it adds what is missing and leaves an existing row alone, edited or
// not.
TEST(SystemSettingsTest, SeedCreatesTheFifteenKeysOnceAndKeepsChanges) {
    TestKit kit = start_test_kit();
    std::vector<std::string> keys;
    for (const Document& d : system_docs_of_kind(kit, "settings")) {
        EXPECT_FALSE(d.org.has_value());
        keys.push_back(doc_str(d, "key").value_or(""));
    }
    const std::vector<std::string> want = {
        "app.name", "app.tagline", "app.support_email", "app.welcome_text", "credits.low_threshold",
        "marketplace.public_browse", "features.assistant", "features.acquisition", "features.marketplace",
        "features.media", "features.workflows", "features.annotation", "features.reports", "features.maps",
        "features.credits"};
    // The vectors compare in order, so the seed must also insert the keys in this sequence.
    EXPECT_EQ(keys, want);
    Document maps = installation_setting_doc(kit, "features.maps");
    EXPECT_EQ(maps.data, (Json{{"key", "features.maps"}, {"value", true}, {"kind", "bool"}, {"public", true},
                               {"description", "Turn Maps on or off for everyone."}}));
    Document threshold = installation_setting_doc(kit, "credits.low_threshold");
    // The dump tells an integer from a real: a stored 10.0 would print as 10.0 and fail, while a
    // plain comparison of JSON numbers would accept it.
    EXPECT_EQ(threshold.data["value"].dump(), "10");
    EXPECT_EQ(threshold.data["kind"], "number");

    Context admin = kit_admin_context(kit);
    ASSERT_TRUE(update_doc(admin, "settings", installation_setting_doc(kit, "app.name").id, Json{{"value", "Ours"}}).ok());
    ASSERT_TRUE(delete_doc(admin, "settings", installation_setting_doc(kit, "app.tagline").id).ok());
    // One built-in setting now has a changed value and another is deleted. This second run must
    // bring the deleted one back, giving 15 again, without putting the seeded name over Ours.
    ASSERT_TRUE(seed_settings(kit_system_context(kit)).ok());
    EXPECT_EQ(system_docs_of_kind(kit, "settings").size(), 15u);
    EXPECT_EQ(installation_setting_doc(kit, "app.name").data["value"], "Ours");
    EXPECT_EQ(installation_setting_doc(kit, "app.tagline").data["value"], "Geospatial data and AI for your team");
}

TEST(SystemSettingsTest, PublicSettingsAnswerWithoutSignInAndFollowTheSignUpSwitch) {
    for (bool signup : {false, true}) {
        TestKit kit = start_test_kit({}, [&](Config& c) { c.allow_signup = signup; });
        Context anonymous{Actor{}, kit.engine};
        Json answer = run_system_ok(anonymous, "system.public_settings");
        ASSERT_TRUE(answer.is_object());
        // Of the 15 seeded settings, two are not public, which leaves 13; app.allow_signup is
        // added to them and makes 14.
        EXPECT_EQ(answer.size(), 14u) << answer.dump();
        EXPECT_EQ(answer["app.allow_signup"], signup);
        EXPECT_EQ(answer["app.name"], "Vuo Zurur");
        EXPECT_EQ(answer["app.support_email"], "");
        EXPECT_EQ(answer["app.tagline"], "Geospatial data and AI for your team");
        for (const ModuleEntry& m : switchable_modules()) EXPECT_EQ(answer[std::string("features.") + m.name], true) << m.name;
        EXPECT_FALSE(answer.contains("credits.low_threshold"));
        EXPECT_FALSE(answer.contains("marketplace.public_browse"));
        // Only the command that lists the public settings is open here: asking for a single key
        // needs a signed-in actor, even when the key is public.
        expect_system_error(execute_command(anonymous, "system.setting", Json{{"key", "app.name"}}),
                            ErrorKind::unauthorized, "sign in first");

        // A stored public setting of that name never wins over the configuration.
        ASSERT_TRUE(create_doc(kit_admin_context(kit), "settings",
                               Json{{"org", nullptr}, {"key", "app.allow_signup"}, {"kind", "bool"},
                                    {"value", !signup}, {"public", true}})
                        .ok());
        // The row holds the opposite of the switch, so an answer taken from it would differ in
        // both rounds.
        EXPECT_EQ(run_system_ok(anonymous, "system.public_settings")["app.allow_signup"], signup);
    }
}

// Goes through the refusals of create first, then those of update, where the checks look at the
// stored document and the change together.
TEST(SystemSettingsTest, ChecksRefuseBadKeysKindsAndValues) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context owner = kit_org_context(kit, "Checks");
    struct Case {
        const char* name;
        // A reference, so the contexts must outlive the table of cases.
        const Context& who;
        Json body;
        ErrorKind kind;
        std::string message;
    };
    const std::string key_message = "a setting key may only use lowercase letters, digits, dots and underscores";
    // An organization may only set keys that exist as built-in settings, while an administrator
    // may add new ones with a null org. A missing kind counts as text, which is why 5 is refused
    // for x.text. The override of features.maps is still checked as a bool although it sends kind
    // text.
    const Case cases[] = {
        {"capital", admin, {{"key", "App.Name"}, {"value", "x"}}, ErrorKind::invalid, key_message},
        {"dash", admin, {{"org", nullptr}, {"key", "a-b"}, {"value", "x"}}, ErrorKind::invalid, key_message},
        {"blank", admin, {{"org", nullptr}, {"key", "a b"}, {"value", "x"}}, ErrorKind::invalid, key_message},
        {"not built in", owner, {{"key", "nope"}, {"value", 1}}, ErrorKind::invalid,
         "there is no built-in setting named \"nope\"; you can only change existing settings"},
        {"digits as number", admin, {{"org", nullptr}, {"key", "x.count"}, {"kind", "number"}, {"value", "10"}},
         ErrorKind::invalid, "this setting needs a number as its value"},
        {"number without kind", admin, {{"org", nullptr}, {"key", "x.text"}, {"value", 5}}, ErrorKind::invalid,
         "this setting needs text as its value"},
        {"bool", admin, {{"org", nullptr}, {"key", "x.flag"}, {"kind", "bool"}, {"value", 1}}, ErrorKind::invalid,
         "this setting needs true or false as its value"},
        {"override of the kind", owner, {{"key", "features.maps"}, {"kind", "text"}, {"value", "off"}},
         ErrorKind::invalid, "this setting needs true or false as its value"},
        {"second installation-wide", admin, {{"org", nullptr}, {"key", "app.name"}, {"value", "B"}},
         ErrorKind::conflict, "a setting with this key already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_system_error(create_doc(c.who, "settings", c.body), c.kind, c.message);
    }
    // No refused create may leave a row behind.
    EXPECT_EQ(system_docs_of_kind(kit, "settings").size(), 15u);
    // Kind json accepts text, objects and arrays alike. Size and type name keep the three keys
    // apart: x.json_1string, x.json_1object and x.json_2array.
    for (const Json& value : {Json("text"), Json{{"a", 1}}, Json::array({1, 2})})
        EXPECT_TRUE(create_doc(admin, "settings", Json{{"org", nullptr}, {"key", "x.json_" + std::to_string(value.size()) +
                                                                                 value.type_name()},
                                                      {"kind", "json"}, {"value", value}})
                        .ok())
            << value.dump();

    auto plain = create_doc(admin, "settings", Json{{"org", nullptr}, {"key", "x.plain"}, {"value", "a"}});
    ASSERT_TRUE(plain.ok());
    // Changing only the kind checks the stored value again, and the text "a" is no number. Sending
    // a fitting value in the same update passes.
    expect_system_error(update_doc(admin, "settings", plain->id, Json{{"kind", "number"}}), ErrorKind::invalid,
                        "this setting needs a number as its value");
    EXPECT_TRUE(update_doc(admin, "settings", plain->id, Json{{"kind", "number"}, {"value", 3}}).ok());
    expect_system_error(update_doc(admin, "settings", plain->id, Json{{"key", "x.other"}}), ErrorKind::invalid,
                        "the key of a setting cannot be changed; create a new setting instead");
    // Repeating the same key is no change of key, so it may be sent along with other fields. The 4
    // is accepted because the kind has become number by now.
    EXPECT_TRUE(update_doc(admin, "settings", plain->id, Json{{"key", "x.plain"}, {"value", 4}}).ok());

    // The installation-wide app.name does not block this one: a key is unique within an
    // organization or among the installation-wide rows, not across them.
    auto mine = create_doc(owner, "settings", Json{{"key", "app.name"}, {"value", "Team X"}});
    ASSERT_TRUE(mine.ok()) << mine.error().message;
    expect_system_error(update_doc(owner, "settings", mine->id, Json{{"kind", "json"}}), ErrorKind::invalid,
                        "the kind of an organization's setting follows the built-in one");
    expect_system_error(update_doc(owner, "settings", mine->id, Json{{"key", "app.tagline"}}), ErrorKind::invalid,
                        "the key of a setting cannot be changed; create a new setting instead");
    // Naming the inherited kind again is allowed; a different one is refused.
    EXPECT_TRUE(update_doc(owner, "settings", mine->id, Json{{"kind", "text"}, {"value", "Team Y"}}).ok());
    // The owner cannot write the installation-wide row, so a change for their organization has to
    // go into a row of its own, as above.
    expect_system_error(update_doc(owner, "settings", installation_setting_doc(kit, "app.name").id,
                                   Json{{"value", "Mine"}}),
                        ErrorKind::forbidden, "this setting is shared and read-only for your organization");
    expect_system_error(create_doc(owner, "settings", Json{{"key", "app.name"}, {"value", "Twice"}}), ErrorKind::conflict,
                        "a setting with this key already exists");
}

// Three readers ask for one key after an organization has overridden it: its owner gets the
// override, while a member of a different organization and an anonymous caller get the seeded
// value.
TEST(SystemSettingsTest, AnOrganizationsOwnValueIsSeenOnlyByItsPeople) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Team X");
    Context stranger = kit_org_context(kit, "Others");
    auto made = create_doc(owner, "settings", Json{{"key", "app.name"}, {"value", "Team X"}, {"public", true}});
    ASSERT_TRUE(made.ok()) << made.error().message;
    // The row takes its org from the creator and its kind from the built-in setting. The public
    // flag that was sent is dropped, so an organization cannot mark its own value as public.
    EXPECT_EQ(made->org, owner.actor.org_id);
    EXPECT_EQ(made->data["kind"], "text");
    EXPECT_FALSE(made->data.contains("public"));

    EXPECT_EQ(run_system_ok(owner, "system.setting", Json{{"key", "app.name"}}),
              (Json{{"key", "app.name"}, {"value", "Team X"}}));
    EXPECT_EQ(run_system_ok(stranger, "system.setting", Json{{"key", "app.name"}}),
              (Json{{"key", "app.name"}, {"value", "Vuo Zurur"}}));
    EXPECT_EQ(run_system_ok(Context{Actor{}, kit.engine}, "system.public_settings")["app.name"], "Vuo Zurur");
}

// The cases show three ways to a value: the key is public, it is an open key that a narrow token
// may read as well, or the actor holds the right to read settings.
TEST(SystemSettingsTest, ReadingASettingNeedsTheRightOrAnOpenKey) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // Created without the public flag, so it serves as the closed key.
    ASSERT_TRUE(create_doc(admin, "settings", Json{{"org", nullptr}, {"key", "x.secret"}, {"value", "s"}}).ok());
    Context viewer = kit_user_context(kit, {"viewer"});
    // This token starts from an administrator but keeps just system:read, which is enough to run
    // the command and not enough for x.secret.
    Context token = narrowed_context(admin, {"system:read"});
    // The leading ! takes a right away again, even though * grants everything.
    Context denied = narrowed_context(admin, {"*", "!settings:read"});
    Context system = kit_system_context(kit);
    struct Case {
        const char* name;
        const Context& who;
        const char* key;
        Json value;  // null: refused
    };
    const Case cases[] = {
        {"viewer, public key", viewer, "app.name", "Vuo Zurur"},
        {"viewer, closed key", viewer, "x.secret", nullptr},
        {"token, open key", token, "credits.low_threshold", 10},
        {"token, other open key", token, "marketplace.public_browse", true},
        {"token, public key", token, "app.name", "Vuo Zurur"},
        {"token, closed key", token, "x.secret", nullptr},
        {"denial, closed key", denied, "x.secret", nullptr},
        {"denial, public key", denied, "features.maps", true},
        {"administrator", admin, "x.secret", "s"},
        {"system", system, "x.secret", "s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = execute_command(c.who, "system.setting", Json{{"key", c.key}});
        if (c.value.is_null()) {
            expect_system_error(r, ErrorKind::forbidden, "you are not allowed to read this setting");
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message;
            // The whole answer is compared, so an extra field would fail too.
            EXPECT_EQ(*r, (Json{{"key", c.key}, {"value", c.value}}));
        }
    }
    // An unknown key is reported as missing even to a token that may not read a closed one.
    expect_system_error(execute_command(token, "system.setting", Json{{"key", "nope"}}), ErrorKind::not_found,
                        "there is no setting named \"nope\"");
}

}  // namespace
