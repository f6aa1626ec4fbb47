// Sensitivity levels and pages: their checks, their seeds and reading a page before sign-in.
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "modules/system/system.h"
#include "tests/modules/system/system_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Checks the rules for sensitivity levels and pages by writing documents as an administrator and
// as an organization's owner, and by running the seeding functions a second time after the seeded
// documents were changed. Starting a kit already seeds both kinds, so the tests begin with
// built-in documents in place. The two lookup helpers find a document by its level or slug; on a
// miss they record a failure and return an empty document, so the test goes on instead of
// dereferencing nothing.
Document level_doc(const TestKit& kit, std::int64_t level) {
    auto found = find_one_by_field(*kit.engine, "sensitivity_levels", "level", Json(level));
    EXPECT_TRUE(found.ok() && *found) << level;
    return found.ok() && *found ? **found : Document{};
}

// Looks the page up afresh on each call, so after a page was deleted and seeded again it returns
// the new document with its new id.
Document page_doc(const TestKit& kit, const std::string& slug) {
    auto found = find_one_by_field(*kit.engine, "pages", "slug", Json(slug));
    EXPECT_TRUE(found.ok() && *found) << slug;
    return found.ok() && *found ? **found : Document{};
}

TEST(SystemLevelsTest, SeedRangeAndUniqueness) {
    TestKit kit = start_test_kit();
    std::vector<std::string> seeded;
    // Level, name and color are joined into one text per document, so a single comparison covers
    // the values and the order of all four.
    for (const Document& d : system_docs_of_kind(kit, "sensitivity_levels"))
        seeded.push_back(d.data["level"].dump() + "|" + d.data["name"].get<std::string>() + "|" +
                         d.data["color"].get<std::string>());
    EXPECT_EQ(seeded, (std::vector<std::string>{"0|Public|#2b8a3e", "1|Internal|#1c7ed6", "2|Confidential|#f08c00",
                                                "3|Secret|#c92a2a"}));

    Context admin = kit_admin_context(kit);
    const std::string range = "the level must be between 0 and 1000";
    // 1001 and -1 lie just outside the range. The ends themselves are allowed: 0 is seeded, and
    // 1000 is created below.
    expect_system_error(create_doc(admin, "sensitivity_levels", Json{{"level", 1001}, {"name", "Too"}}),
                        ErrorKind::invalid, range);
    expect_system_error(create_doc(admin, "sensitivity_levels", Json{{"level", -1}, {"name", "Low"}}),
                        ErrorKind::invalid, range);
    // Level 1 is already taken by the seeded "Internal". The different name does not help, since
    // it is the number that must be unique.
    expect_system_error(create_doc(admin, "sensitivity_levels", Json{{"level", 1}, {"name", "Again"}}),
                        ErrorKind::conflict, "a level with this level already exists");
    auto top = create_doc(admin, "sensitivity_levels", Json{{"level", 1000}, {"name", "Top"}});
    ASSERT_TRUE(top.ok()) << top.error().message;
    // A change that leaves the level alone is accepted: the document does not conflict with
    // itself.
    EXPECT_TRUE(update_doc(admin, "sensitivity_levels", top->id, Json{{"name", "Highest"}}).ok());
    // The range is checked on updates as well as on creation.
    expect_system_error(update_doc(admin, "sensitivity_levels", top->id, Json{{"level", 2000}}), ErrorKind::invalid,
                        range);
    // Level 7 is free and within the range, so the refusal can only come from who is asking.
    expect_system_error(create_doc(kit_org_context(kit, "Levels"), "sensitivity_levels",
                                   Json{{"level", 7}, {"name", "Mine"}}),
                        ErrorKind::forbidden, "only a system administrator can change Sensitivity levels");
    EXPECT_TRUE(check_level_range(Json{{"level", 2.5}}).ok());
    EXPECT_TRUE(check_level_range(Json{{"level", 18446744073709551615ull}}).ok());

    // Matched by number only: a renamed level stays, a deleted or renumbered one comes back.
    ASSERT_TRUE(update_doc(admin, "sensitivity_levels", level_doc(kit, 2).id, Json{{"name", "Restricted"}}).ok());
    ASSERT_TRUE(delete_doc(admin, "sensitivity_levels", level_doc(kit, 3).id).ok());
    // Level 0 moves to 5, which leaves 0 free for the seeding to fill.
    ASSERT_TRUE(update_doc(admin, "sensitivity_levels", level_doc(kit, 0).id, Json{{"level", 5}}).ok());
    ASSERT_TRUE(seed_sensitivity_levels(kit_system_context(kit)).ok());
    // The new name survives: number 2 was still there, so the seeding left its document alone.
    EXPECT_EQ(level_doc(kit, 2).data["name"], "Restricted");
    EXPECT_EQ(level_doc(kit, 3).data["name"], "Secret");
    EXPECT_EQ(level_doc(kit, 3).data["description"], "Tightly restricted.");
    EXPECT_EQ(level_doc(kit, 0).data["name"], "Public");
    // Two documents are now called "Public": the renumbered one at 5 and the freshly seeded one at
    // 0.
    EXPECT_EQ(level_doc(kit, 5).data["name"], "Public");
}

TEST(SystemPagesTest, SlugCheckUniquenessAndSeed) {
    TestKit kit = start_test_kit();
    for (const BuiltinPage& p : builtin_pages()) {
        Document page = page_doc(kit, p.slug);
        EXPECT_EQ(page.data["title"], p.title);
        EXPECT_EQ(page.data["published"], true);
        std::string body = page.data["body"];
        // A result of 0 from rfind with position 0 means that the text starts with the heading.
        // Each built-in body opens with its own title, followed by a blank line.
        EXPECT_EQ(body.rfind("# " + std::string(p.title) + "\n\n", 0), 0u) << p.slug;
        EXPECT_EQ(body.back(), '\n') << p.slug;
        // Three line breaks in a row would be two blank lines, a sign that the parts of a body
        // were joined wrongly.
        EXPECT_EQ(body.find("\n\n\n"), std::string::npos) << p.slug;
    }
    EXPECT_NE(page_doc(kit, "help").data["body"].get<std::string>().find(
                  "Run `vuo login`, then `vuo list sources` to see your sources."),
              std::string::npos);

    Context admin = kit_admin_context(kit);
    const std::string slug_message = "the page address may only use lowercase letters, digits and dashes";
    // One case for each kind of forbidden character: a capital, a space, a dot, an underscore, a
    // slash and a letter outside ASCII.
    for (const char* slug : {"Help", "a b", "a.b", "a_b", "a/b", "caf\xc3\xa9"})
        expect_system_error(create_doc(admin, "pages", Json{{"slug", slug}, {"title", "x"}}), ErrorKind::invalid,
                            slug_message);
    // The engine refuses an empty slug first, as a required field; the check refuses it on its own too.
    expect_system_error(check_page_slug(Json{{"slug", ""}}), ErrorKind::invalid, slug_message);
    // Data without a slug passes, as needed for updates that change other fields, such as the
    // title below.
    EXPECT_TRUE(check_page_slug(Json{{"title", "no slug"}}).ok());
    expect_system_error(create_doc(admin, "pages", Json{{"slug", "help"}, {"title", "x"}}), ErrorKind::conflict,
                        "a page with this slug already exists");
    expect_system_error(create_doc(kit_org_context(kit, "Pages"), "pages", Json{{"slug", "ours"}, {"title", "x"}}),
                        ErrorKind::forbidden, "only a system administrator can change Pages");
    // The id is kept in a variable because the page is updated, refused and then deleted through
    // it.
    const std::string about = page_doc(kit, "about").id;
    EXPECT_TRUE(update_doc(admin, "pages", about, Json{{"title", "About us"}}).ok());
    expect_system_error(update_doc(admin, "pages", about, Json{{"slug", "About"}}), ErrorKind::invalid, slug_message);

    // One page is deleted and another edited, so the next seeding meets both cases: it must bring
    // back the first and keep its hands off the second.
    ASSERT_TRUE(delete_doc(admin, "pages", about).ok());
    ASSERT_TRUE(update_doc(admin, "pages", page_doc(kit, "help").id, Json{{"body", "# Ours\n"}}).ok());
    ASSERT_TRUE(seed_pages(kit_system_context(kit)).ok());
    EXPECT_EQ(system_docs_of_kind(kit, "pages").size(), 4u);
    // The page returns with its built-in title, not the "About us" it had when it was deleted.
    EXPECT_EQ(page_doc(kit, "about").data["title"], "About Vuo Zurur");
    EXPECT_EQ(page_doc(kit, "help").data["body"], "# Ours\n");
}

TEST(SystemPagesTest, ShowPageAnswersPublishedPagesToAnyone) {
    TestKit kit = start_test_kit();
    Context anonymous{Actor{}, kit.engine};
    Json help = run_system_ok(anonymous, "system.page", Json{{"slug", "help"}});
    EXPECT_EQ(help["slug"], "help");
    EXPECT_EQ(help["title"], "Getting started");
    EXPECT_EQ(help["body"].get<std::string>().rfind("# Getting started\n", 0), 0u);
    // The answer holds the slug, the title and the body and nothing more, so the stored
    // `published` flag is not passed on.
    EXPECT_EQ(help.size(), 3u);

    Context admin = kit_admin_context(kit);
    ASSERT_TRUE(update_doc(admin, "pages", page_doc(kit, "help").id, Json{{"published", false}}).ok());
    // An unpublished page gets the same answer as one that does not exist.
    expect_system_error(execute_command(anonymous, "system.page", Json{{"slug", "help"}}), ErrorKind::not_found,
                        "there is no such page");
    // The slug is taken as it is: with a leading space it matches no page, although "about" is
    // there.
    expect_system_error(execute_command(anonymous, "system.page", Json{{"slug", " about"}}), ErrorKind::not_found,
                        "there is no such page");

    ASSERT_TRUE(create_doc(admin, "pages", Json{{"slug", "bare"}, {"title", "Bare"}}).ok());
    // The page was created without a body, and the answer gives an empty text in its place so that
    // the key is always there.
    EXPECT_EQ(run_system_ok(anonymous, "system.page", Json{{"slug", "bare"}}),
              (Json{{"body", ""}, {"slug", "bare"}, {"title", "Bare"}}));
    // `published` stored as something else than a boolean still shows the page.
    ASSERT_TRUE(update_doc(admin, "pages", page_doc(kit, "bare").id, Json{{"published", nullptr}}).ok());
    EXPECT_EQ(run_system_ok(anonymous, "system.page", Json{{"slug", "bare"}})["title"], "Bare");
}

}  // namespace
