// Browse lists: filters, paging, the shared merge, names, cards, favourites, archiving and colleagues.
#include <gtest/gtest.h>

#include <cstdio>

#include "kernel/browse/browse.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/registry/commands.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// Adds the module's own fields to a card. A board whose layers are missing or not a list counts 0
// layers, and the fixed note lets a test see that this function's fields reach the card.
Json board_card(const Context&, const Document& doc) {
    auto layers = doc_value(doc, "layers");
    return Json{{"layer_count", layers && layers->is_array() ? layers->size() : 0}, {"visibility_note", "from the module"}};
}

// The two specs differ on purpose in what they leave out. Boards have a sharing field but no
// status that means completed; projects have "done" as that status but neither a sharing field nor
// a card function, so the fallbacks are exercised too.
const BrowseSpec kBoards{"boards", "shared_with", board_card, std::string("sharing"), std::nullopt};
const BrowseSpec kProjects{"projects", "members", nullptr, std::nullopt, std::string("done")};

// Registers both sample resources with the shared browse fields and actions, then the commands
// that list them. Boards also get sharing rules and a check on creation, while projects stay close
// to the minimum.
void register_browse_samples(Registry& reg) {
    Resource boards = new_resource("boards", "board", "Boards");
    boards = resource_fields(std::move(boards), {searched(text_field("name")), searched(text_field("description")),
                                                 with_default(enum_field("sharing", {"private", "org", "public"}), "private"),
                                                 tags_field("shared_with"), json_field("layers")});
    boards = resource_fields(std::move(boards), browse_fields());
    boards = resource_actions(std::move(boards), browse_actions("boards"));
    boards = resource_sharing(std::move(boards), "sharing", "private", "shared_with");
    // Runs on every board made through create_doc and refuses it when someone in shared_with is
    // outside the caller's organisation. Rows written with put() do not pass through here.
    boards = on_before_create(std::move(boards), [](const Context& ctx, NewDoc& doc) {
        return check_people_in_org(ctx, doc.data, "shared_with");
    });
    add_resource(reg, boards);
    Resource projects = new_resource("projects", "project", "Projects");
    projects = resource_fields(std::move(projects), {searched(text_field("name")), text_field("status"), tags_field("members")});
    projects = resource_fields(std::move(projects), browse_fields());
    projects = resource_actions(std::move(projects), browse_actions("projects"));
    add_resource(reg, projects);
    add_command(reg, browse_command("boards.browse", "Browse boards", "Boards as cards.", std::string("boards:read"), kBoards));
    add_command(reg, colleagues_command("boards.colleagues", "People", std::string("boards:read")));
    add_command(reg, browse_command("projects.browse", "Browse projects", "", std::nullopt, kProjects));
}

class BrowseTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: the kit has to come before the two
    // users made from it, and `me` before my_id.
    TestKit kit = start_test_kit(register_browse_samples);
    Context me = kit_user_context(kit, {"editor"});
    Context colleague = kit_user_context(kit, {"editor"});
    std::string my_id = *me.actor.user_id;

    // Turns a count of seconds into a time of fixed width, so that comparing the texts compares
    // the times. For example at(100) gives 10:01:40. The count must stay below 3600, as the hour
    // is fixed.
    static std::string at(int second) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "2024-03-01T10:%02d:%02d.000Z", second / 60, second % 60);
        return buf;
    }
    // A row with chosen times, creator and organisation.
    std::string put(const std::string& kind, Json data, int updated, std::optional<std::string> creator,
                    const std::string& created = "", std::optional<std::string> org = std::nullopt) {
        // Writes straight into the docs table, so no defaults, validation, hooks or history apply.
        // A board put without "sharing" really has no such field, and odd values such as a number
        // among the people can be stored.
        std::string id = new_id();
        // Without a chosen creation time the row counts as created when it was last updated.
        std::string c = created.empty() ? at(updated) : created;
        auto r = db_run_statement(*kit.engine->db,
                                  "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, ?2, "
                                  "?3, ?4, ?5, ?6, ?7)",
                                  {id, kind, org.value_or(kit.org), data.dump(), c, at(updated),
                                   creator ? SqlValue(*creator) : SqlValue(std::monostate{})});
        EXPECT_TRUE(r.ok());
        return id;
    }
    // Goes through the registered command rather than browse_list, so argument handling and
    // permissions are part of what is tested.
    Result<Json> browse(const Context& ctx, const std::string& command, Json args) {
        return execute_command(ctx, command, args);
    }
    static std::vector<std::string> names(const Json& page) {
        std::vector<std::string> out;
        for (const auto& c : page["items"]) out.push_back(c.value("name", "<none>"));
        return out;
    }
    static std::vector<std::string> ids(const Json& page) {
        std::vector<std::string> out;
        for (const auto& c : page["items"]) out.push_back(c["id"]);
        return out;
    }
    // Answers the first column of the first row as text, with whole numbers converted. A failed
    // query, no rows, a null and a fraction all give an empty text, so comparing with "" would
    // prove little.
    std::string scalar(const std::string& statement) {
        auto rows = db_query_rows(*kit.engine->db, statement, {});
        if (!rows || rows->empty()) return "";
        const auto& v = (*rows)[0][0];
        if (auto* s = std::get_if<std::string>(&v)) return *s;
        if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
        return "";
    }
};

TEST_F(BrowseTest, DefaultsClampingAndPaging) {
    for (int i = 0; i < 30; ++i) put("boards", {{"name", "b" + std::to_string(i)}, {"sharing", "org"}}, i, my_id);
    // The newest row of all, yet it must not show up: the default state leaves archived boards out
    // of both the items and the total.
    put("boards", {{"name", "old archived"}, {"sharing", "org"}, {"archived", true}}, 100, my_id);
    auto page = browse(me, "boards.browse", Json::object());
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ((*page)["limit"], 24);
    EXPECT_EQ((*page)["offset"], 0);
    EXPECT_EQ((*page)["total"], 30);
    ASSERT_EQ((*page)["items"].size(), 24u);
    EXPECT_EQ((*page)["items"][0]["name"], "b29");
    // Newest first with 24 to a page: index 0 is b29 and index 23 is 29 - 23 = b6.
    EXPECT_EQ((*page)["items"][23]["name"], "b6");

    struct Case {
        Json args;
        std::int64_t limit, offset;
        std::size_t items;
    };
    // A limit is pulled into the range 1 to 100 and a negative offset becomes 0, without an error.
    // An offset of 28 leaves 30 - 28 = 2 items, and one past the end gives an empty page that
    // still reports a total of 30.
    const Case cases[] = {
        {{{"limit", 0}}, 1, 0, 1},
        {{{"limit", -5}}, 1, 0, 1},
        {{{"limit", 1000}}, 100, 0, 30},
        {{{"offset", 28}}, 24, 28, 2},
        {{{"offset", 500}}, 24, 500, 0},
        {{{"offset", -3}}, 24, 0, 24},
    };
    for (const auto& c : cases) {
        auto r = browse(me, "boards.browse", c.args);
        ASSERT_TRUE(r.ok()) << c.args.dump() << r.error().message;
        EXPECT_EQ((*r)["limit"], c.limit) << c.args.dump();
        EXPECT_EQ((*r)["offset"], c.offset) << c.args.dump();
        EXPECT_EQ((*r)["total"], 30) << c.args.dump();
        EXPECT_EQ((*r)["items"].size(), c.items) << c.args.dump();
    }
    // Called directly with a context that has no user, which is refused before anything is listed.
    auto anonymous = browse_list(kit_system_context(kit), kBoards, Json::object());
    ASSERT_FALSE(anonymous.ok());
    EXPECT_EQ(anonymous.error().kind, ErrorKind::unauthorized);
    EXPECT_EQ(anonymous.error().message, "sign in first");
}

// The update times 1 to 4 fix the expected order, newest first unless "asc" is asked for. With no
// state given, both completed and archived projects stay out.
TEST_F(BrowseTest, StatesCreatorsFavouritesAndWords) {
    std::string open = put("projects", {{"name", "open one"}, {"status", "active"}}, 1, my_id);
    std::string done = put("projects", {{"name", "finished"}, {"status", "done"}}, 2, my_id);
    // Archived and done at once: it belongs to the archived state and must not appear among the
    // completed ones.
    std::string archived = put("projects", {{"name", "shelved"}, {"archived", true}, {"status", "done"}}, 3, my_id);
    std::string theirs = put("projects", {{"name", "their open"}, {"starred_by", {my_id}}}, 4, *colleague.actor.user_id);
    struct Case {
        Json args;
        std::vector<std::string> ids;
    };
    // The surrounding spaces in created_by and q are there to show that both are trimmed before
    // they are matched.
    const Case cases[] = {
        {Json::object(), {theirs, open}},
        {{{"state", "completed"}}, {done}},
        {{{"state", "archived"}}, {archived}},
        {{{"state", "all"}}, {theirs, archived, done, open}},
        {{{"mine", true}}, {open}},
        {{{"created_by", "  " + *colleague.actor.user_id + " "}}, {theirs}},
        {{{"favorites", true}}, {theirs}},
        {{{"q", " their "}, {"state", "all"}}, {theirs}},
        {{{"sort", "updated"}, {"dir", "asc"}}, {open, theirs}},
    };
    for (const auto& c : cases) {
        auto r = browse(me, "projects.browse", c.args);
        ASSERT_TRUE(r.ok()) << c.args.dump() << r.error().message;
        EXPECT_EQ(ids(*r), c.ids) << c.args.dump();
    }
    // The day is impossible too, but the unsupported state is reported first.
    auto no_completed = browse(me, "boards.browse", {{"state", "completed"}, {"from", "2024-02-30"}});
    ASSERT_FALSE(no_completed.ok());
    EXPECT_EQ(no_completed.error().message, "This list has no completed state.");
}

TEST_F(BrowseTest, Days) {
    // Two rows sit on the first and last millisecond of 31 December and two just outside it. The
    // update times run against the creation times, so the result shows filtering by creation and
    // sorting by update.
    std::string last = put("boards", {{"name", "last moment"}, {"sharing", "org"}}, 1, my_id, "2024-12-31T23:59:59.999Z");
    std::string next = put("boards", {{"name", "new year"}, {"sharing", "org"}}, 2, my_id, "2025-01-01T00:00:00.000Z");
    std::string first = put("boards", {{"name", "first moment"}, {"sharing", "org"}}, 3, my_id, "2024-12-31T00:00:00.000Z");
    std::string before = put("boards", {{"name", "before"}, {"sharing", "org"}}, 4, my_id, "2024-12-30T23:59:59.999Z");
    struct Case {
        Json args;
        std::vector<std::string> ids;
    };
    // Both ends are whole days and inclusive: "to" 2024-12-31 still takes in 23:59:59.999 but not
    // midnight of the new year. Spaces are trimmed, and a blank day means no limit.
    const Case cases[] = {
        {{{"to", "2024-12-31"}}, {before, first, last}},
        {{{"from", "2024-12-31"}}, {first, next, last}},
        {{{"from", " 2024-12-31 "}, {"to", "2024-12-31"}}, {first, last}},
        {{{"from", "2025-01-01"}, {"to", "2025-01-01"}}, {next}},
        {{{"from", "   "}}, {before, first, next, last}},
    };
    for (const auto& c : cases) {
        auto r = browse(me, "boards.browse", c.args);
        ASSERT_TRUE(r.ok()) << c.args.dump() << r.error().message;
        EXPECT_EQ(ids(*r), c.ids) << c.args.dump();
    }
    struct Bad {
        Json args;
        const char* message;
    };
    // Refused are a day that does not exist, one without leading zeros and a full timestamp. 29
    // February 2024 is a real leap day, so that case gets as far as the order check. When both
    // days are bad, "from" is reported.
    const Bad bad[] = {
        {{{"from", "2024-02-30"}}, "\"from\" must be a day written as YYYY-MM-DD"},
        {{{"to", "2024-2-3"}}, "\"to\" must be a day written as YYYY-MM-DD"},
        {{{"from", "2024-12-31T00:00:00Z"}}, "\"from\" must be a day written as YYYY-MM-DD"},
        {{{"from", "2024-02-29"}, {"to", "2023-02-28"}}, "\"from\" must not be after \"to\"."},
        {{{"from", "nonsense"}, {"to", "also nonsense"}}, "\"from\" must be a day written as YYYY-MM-DD"},
    };
    for (const auto& b : bad) {
        auto r = browse(me, "boards.browse", b.args);
        ASSERT_FALSE(r.ok()) << b.args.dump();
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        EXPECT_EQ(r.error().message, b.message);
    }
}

TEST_F(BrowseTest, NameOrder) {
    put("boards", {{"name", "beta"}, {"sharing", "org"}}, 1, my_id);
    put("boards", {{"name", "Alpha"}, {"sharing", "org"}}, 2, my_id);
    put("boards", {{"name", ""}, {"sharing", "org"}}, 3, my_id);
    put("boards", {{"name", "Éclair"}, {"sharing", "org"}}, 4, my_id);
    put("boards", {{"name", "gamma"}, {"sharing", "org"}}, 5, my_id);
    put("boards", {{"sharing", "org"}}, 6, my_id);
    auto az = browse(me, "boards.browse", {{"sort", "name"}});
    ASSERT_TRUE(az.ok()) << az.error().message;
    EXPECT_EQ(names(*az), (std::vector<std::string>{"<none>", "", "Alpha", "beta", "gamma", "Éclair"}));
    auto za = browse(me, "boards.browse", {{"sort", "name"}, {"dir", "desc"}});
    ASSERT_TRUE(za.ok());
    // Only the names are reversed. The tie between the missing and the empty name is still settled
    // newest first, so those two keep their order.
    EXPECT_EQ(names(*za), (std::vector<std::string>{"Éclair", "gamma", "beta", "Alpha", "<none>", ""}));
}

TEST_F(BrowseTest, CardsDescribeSharingAndOwners) {
    Context outsider = kit_org_context(kit, "Elsewhere");
    // The number among the stars is not a user and is not counted, which leaves "x" and me: a
    // star_count of 2.
    std::string mine = put("boards", {{"name", "mine"}, {"sharing", "org"}, {"starred_by", {"x", 5, my_id}}, {"layers", {1, 2}}},
                           1, my_id);
    std::string people = put("boards", {{"name", "people"}, {"shared_with", {my_id, "y"}}}, 2, *colleague.actor.user_id);
    // This row lies in the kit's organisation although its creator belongs to another one, so the
    // creator's name cannot be shown.
    std::string foreign = put("boards", {{"name", "foreign"}, {"sharing", "public"}}, 3, *outsider.actor.user_id);
    std::string nobody = put("boards", {{"name", "nobody"}, {"sharing", "public"}}, 4, std::nullopt);
    auto page = browse(me, "boards.browse", Json::object());
    ASSERT_TRUE(page.ok()) << page.error().message;
    // Keyed by id, so the checks below do not depend on the order of the page.
    std::map<std::string, Json> cards;
    for (const auto& c : (*page)["items"]) cards[c["id"]] = c;
    ASSERT_EQ(cards.size(), 4u);
    for (const auto& [id, c] : cards) {
        // Who starred a board stays out of the card; only the caller's own star and the count are
        // given.
        EXPECT_FALSE(c.contains("starred_by")) << c.dump();
        EXPECT_EQ(c["visibility_note"], "from the module");
    }
    EXPECT_EQ(cards[mine]["starred"], true);
    EXPECT_EQ(cards[mine]["star_count"], 2);
    EXPECT_EQ(cards[mine]["visibility"], "org");
    EXPECT_EQ(cards[mine]["mine"], true);
    EXPECT_EQ(cards[mine]["owner_name"], "User " + me.actor.name.substr(4, me.actor.name.find('@') - 4));
    EXPECT_EQ(cards[mine]["layer_count"], 2);
    EXPECT_EQ(cards[people]["visibility"], "people");
    EXPECT_EQ(cards[people]["shared_count"], 2);
    EXPECT_EQ(cards[people]["starred"], false);
    EXPECT_EQ(cards[people]["star_count"], 0);
    EXPECT_EQ(cards[people]["mine"], false);
    EXPECT_EQ(cards[foreign]["visibility"], "private");
    // An owner from elsewhere gives an empty name, while a row without a creator gives null, so
    // the two cases can be told apart.
    EXPECT_EQ(cards[foreign]["owner_name"], "");
    EXPECT_EQ(cards[nobody]["owner_name"], nullptr);
    EXPECT_EQ(cards[nobody]["mine"], false);
    EXPECT_EQ(cards[nobody]["layer_count"], 0);
}

// "Shared" means made by someone else and open to me, either through the organisation or by name.
// A board that is both must be listed once, and one shared only with another person not at all.
TEST_F(BrowseTest, SharedWithMe) {
    std::string them = *colleague.actor.user_id;
    std::string org_shared = put("boards", {{"name", "org shared"}, {"sharing", "org"}}, 1, them);
    std::string with_me = put("boards", {{"name", "with me"}, {"shared_with", {my_id}}}, 2, them);
    std::string both = put("boards", {{"name", "both"}, {"sharing", "org"}, {"shared_with", {my_id}}}, 3, them);
    put("boards", {{"name", "private"}, {"shared_with", {"someone"}}}, 4, them);
    put("boards", {{"name", "my own"}, {"sharing", "org"}}, 5, my_id);
    auto r = browse(me, "boards.browse", {{"shared", true}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(ids(*r), (std::vector<std::string>{both, with_me, org_shared}));
    EXPECT_EQ((*r)["total"], 3);
    // Without a sharing field, "shared" is whatever someone else made.
    std::string theirs = put("projects", {{"name", "theirs"}}, 1, them);
    put("projects", {{"name", "mine"}}, 2, my_id);
    auto p = browse(me, "projects.browse", {{"shared", true}});
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(ids(*p), std::vector<std::string>{theirs});
}

TEST_F(BrowseTest, StarringAndArchiving) {
    // My id is stored twice, to show that starring cleans up duplicates as well.
    std::string id = put("boards", {{"name", "starred"}, {"sharing", "org"}, {"starred_by", {"x", my_id, "y", my_id}}}, 1,
                         *colleague.actor.user_id);
    // Counts the history entries that point at this board; the count comes back as text.
    auto history = [&] { return scalar("SELECT count(*) FROM docs WHERE kind = 'history' AND json_extract(data, '$.ref') = '" + id + "'"); };
    auto star = run_action(me, "boards", id, "star", Json::object());
    ASSERT_TRUE(star.ok()) << star.error().message;
    EXPECT_EQ(*star, (Json{{"starred", true}}));
    ASSERT_TRUE(run_action(me, "boards", id, "star", Json::object()).ok());
    // Starring takes out every earlier mention of me and adds me once at the end: x, me, y, me
    // becomes x, y, me. Starring again changes nothing.
    EXPECT_EQ(scalar("SELECT json_extract(data, '$.starred_by') FROM docs WHERE id = '" + id + "'"),
              Json::array({"x", "y", my_id}).dump());
    auto unstar = run_action(me, "boards", id, "unstar", Json::object());
    ASSERT_TRUE(unstar.ok());
    EXPECT_EQ(*unstar, (Json{{"starred", false}}));
    EXPECT_EQ(scalar("SELECT json_extract(data, '$.starred_by') FROM docs WHERE id = '" + id + "'"), "[\"x\",\"y\"]");
    // A star is not an edit: the update time stays as it was and no history is written. Otherwise
    // starring a board would move it to the top of everyone's list.
    EXPECT_EQ(scalar("SELECT updated_at FROM docs WHERE id = '" + id + "'"), at(1));
    EXPECT_EQ(history(), "0");

    // A reader may star; starring by hand through an update is refused, the field being read-only.
    Context viewer = kit_user_context(kit, {"viewer"});
    EXPECT_TRUE(run_action(viewer, "boards", id, "star", Json::object()).ok());
    // Archiving needs the right to write, which a viewer lacks.
    EXPECT_FALSE(run_action(viewer, "boards", id, "archive", Json::object()).ok());

    auto archive = run_action(me, "boards", id, "archive", Json::object());
    ASSERT_TRUE(archive.ok()) << archive.error().message;
    EXPECT_EQ(*archive, (Json{{"archived", true}}));
    // SQLite's json_extract gives a JSON true as the integer 1.
    EXPECT_EQ(scalar("SELECT json_extract(data, '$.archived') FROM docs WHERE id = '" + id + "'"), "1");
    // Unlike a star, archiving counts as a change: it moves the update time and leaves one history
    // entry.
    EXPECT_NE(scalar("SELECT updated_at FROM docs WHERE id = '" + id + "'"), at(1));
    EXPECT_EQ(history(), "1");
    auto archived = browse(me, "boards.browse", {{"state", "archived"}});
    ASSERT_TRUE(archived.ok());
    EXPECT_EQ(ids(*archived), std::vector<std::string>{id});
    auto unarchive = run_action(me, "boards", id, "unarchive", Json::object());
    ASSERT_TRUE(unarchive.ok());
    EXPECT_EQ(*unarchive, (Json{{"archived", false}}));

    // Called without run_action, so set_starred itself has to notice that the row does not exist
    // and, further down, that there is no user to star for.
    auto gone = set_starred(me, Document{"missing-id", "boards"}, true);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
    auto anonymous = set_starred(kit_system_context(kit), Document{id, "boards"}, true);
    ASSERT_FALSE(anonymous.ok());
    EXPECT_EQ(anonymous.error().message, "sign in first");
}

TEST_F(BrowseTest, ColleaguesAndPeopleChecks) {
    Context outsider = kit_org_context(kit, "Elsewhere");
    // A user without a name has to be listed under the email address, and the disabled one below
    // must be missing.
    std::string nameless = put("users", {{"email", "quiet@kit.test"}, {"status", "active"}}, 1, std::nullopt);
    put("users", {{"email", "gone@kit.test"}, {"name", "Gone"}, {"status", "disabled"}}, 2, std::nullopt);
    auto r = execute_command(me, "boards.colleagues", Json::object());
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::map<std::string, std::string> people;
    for (const auto& row : (*r)["items"]) {
        // A row holds an id and a name and nothing more, so other user data does not leak into the
        // choice.
        EXPECT_EQ(row.size(), 2u);
        people[row["id"]] = row["name"];
    }
    EXPECT_EQ(people.size(), 4u);  // the administrator, me, the colleague and the nameless one
    EXPECT_EQ(people[nameless], "quiet@kit.test");
    EXPECT_EQ(people[my_id], "User " + me.actor.name.substr(4, me.actor.name.find('@') - 4));
    EXPECT_FALSE(people.count(*outsider.actor.user_id));

    // Holds every permission but has no organisation, so the errors below can only come from the
    // missing organisation.
    Actor loose;
    loose.user_id = "u-loose";
    loose.permissions = {"*"};
    auto no_org = list_colleagues(Context{loose, kit.engine});
    ASSERT_FALSE(no_org.ok());
    EXPECT_EQ(no_org.error().message, "this needs an organization");

    struct Case {
        Json shared_with;
        const char* error;
    };
    // A null error means that the board must be created. One outsider is enough to refuse the
    // whole list, and an unknown id gets the same message as an outsider.
    const Case cases[] = {
        {Json::array(), nullptr},
        {Json::array({my_id, *colleague.actor.user_id}), nullptr},
        {Json::array({my_id, *outsider.actor.user_id}), "You can only choose people from your own organization."},
        {Json::array({"no-such-user"}), "You can only choose people from your own organization."},
    };
    for (const auto& c : cases) {
        // Uses create_doc rather than put(), since only the former runs the hook that checks the
        // people.
        auto made = create_doc(me, "boards", {{"name", "shared"}, {"shared_with", c.shared_with}});
        if (!c.error) {
            EXPECT_TRUE(made.ok()) << c.shared_with.dump() << made.error().message;
        } else {
            ASSERT_FALSE(made.ok()) << c.shared_with.dump();
            EXPECT_EQ(made.error().kind, ErrorKind::invalid);
            EXPECT_EQ(made.error().message, c.error);
        }
    }
    // Validation turns tags into texts before a hook runs; called directly, numbers are passed over.
    EXPECT_TRUE(check_people_in_org(me, {{"shared_with", {7, my_id}}}, "shared_with").ok());
    EXPECT_TRUE(check_people_in_org(me, {{"shared_with", "not a list"}}, "shared_with").ok());
    // With nobody to look up, the organisation is not needed; one name in the list is enough to
    // require it.
    EXPECT_TRUE(check_people_in_org(Context{loose, kit.engine}, {{"shared_with", Json::array()}}, "shared_with").ok());
    auto loose_check = check_people_in_org(Context{loose, kit.engine}, {{"shared_with", {my_id}}}, "shared_with");
    ASSERT_FALSE(loose_check.ok());
    EXPECT_EQ(loose_check.error().message, "this needs an organization");
}

TEST(BrowseDeclarationsTest, FieldsActionsAndCommandArguments) {
    auto fields = browse_fields();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "archived");
    EXPECT_EQ(fields[0].kind, FieldKind::bool_);
    EXPECT_EQ(fields[0].default_value, Json(false));
    EXPECT_TRUE(fields[0].list);
    EXPECT_EQ(fields[1].name, "starred_by");
    EXPECT_EQ(fields[1].kind, FieldKind::tags);
    EXPECT_TRUE(fields[1].readonly);
    // Without a default a new row has no starred_by at all, so readers must take a missing list as
    // no stars.
    EXPECT_FALSE(fields[1].default_value.has_value());

    auto actions = browse_actions("boards");
    std::vector<std::string> perms;
    // Starring asks only for the right to read, archiving for the right to write. The expected
    // list also fixes the order of the actions.
    for (const auto& a : actions) perms.push_back(a.name + "=" + effective_action_permission(a, "boards"));
    EXPECT_EQ(perms, (std::vector<std::string>{"star=boards:read", "unstar=boards:read", "archive=boards:write",
                                               "unarchive=boards:write"}));
    // The command's name and permission differ from the resource in the spec, which shows that
    // they are taken as given and not derived from it.
    Command c = browse_command("maps.browse", "Browse", "help", std::string("workspaces:read"), kBoards);
    std::vector<std::string> args;
    for (const auto& f : c.args) args.push_back(f.name);
    EXPECT_EQ(args, (std::vector<std::string>{"state", "mine", "created_by", "shared", "favorites", "q", "from", "to",
                                              "sort", "dir", "limit", "offset"}));
    EXPECT_EQ(c.permission, std::optional<std::string>("workspaces:read"));
    Command people = colleagues_command("maps.colleagues", "People", std::nullopt);
    EXPECT_EQ(people.help, "The active people of your organization, by name, to choose from.");
    EXPECT_TRUE(people.args.empty());
}

}  // namespace
