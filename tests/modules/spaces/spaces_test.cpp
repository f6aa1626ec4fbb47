// Team spaces on the kit's engine: what creation and changes store, who may change a space, the seven
// actions, the two commands and what deleting a space takes with it.
#include <gtest/gtest.h>

#include "kernel/engine/access.h"
#include "kernel/engine/write.h"
#include "tests/modules/spaces/spaces_fixture.h"

namespace vuo {
namespace {

// GeoJSON wants a closed ring, so four corners take five positions and the last repeats the first.
const Json kSpacesSquare = Json::parse(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})");

// The system acting inside the kit's organisation.
Context system_in_org(const SpacesKit& k) { return system_for(kit_system_context(k.kit), k.kit.org, std::nullopt); }

// Gives an entry with these two keys and no others, so a stored list that equals a list of them
// has lost anything else that was sent.
Json space_member(const std::string& user, const char* role) { return {{"user", user}, {"role", role}}; }

TEST(SpacesTest, Declarations) {
    SpacesKit k = start_spaces_kit();
    const Registry& reg = k.kit.engine->registry;
    const Resource* spaces = reg.resource("spaces");
    ASSERT_NE(spaces, nullptr);
    std::vector<std::string> fields, actions;
    for (const Field& f : spaces->fields) fields.push_back(f.name);
    // Each action is joined to the permission it works out to, such as "leave spaces:read"; the
    // other six need spaces:write.
    for (const Action& a : spaces->actions) actions.push_back(a.name + " " + effective_action_permission(a, "spaces"));
    EXPECT_EQ(fields, (std::vector<std::string>{"name", "description", "members", "items", "status", "tags", "sensitivity",
                                                "member_count", "item_count"}));
    EXPECT_EQ(actions, (std::vector<std::string>{"add_item spaces:write", "remove_item spaces:write", "add_member spaces:write",
                                                 "remove_member spaces:write", "archive spaces:write", "restore spaces:write",
                                                 "leave spaces:read"}));
    // The sum changes when a hook is added to or dropped from one of the five lists; after_create
    // stands outside it and must be empty.
    EXPECT_EQ(spaces->before_create.size() + spaces->before_update.size() + spaces->after_update.size() +
                  spaces->before_delete.size() + spaces->after_delete.size(),
              5u);
    EXPECT_TRUE(spaces->after_create.empty());
    EXPECT_EQ(spaces->singular, "zuzor");

    const Resource* posts = reg.resource("zuzor_posts");
    ASSERT_NE(posts, nullptr);
    EXPECT_EQ(posts->title, "Zurur messages");
    EXPECT_FALSE(posts->searchable);
    EXPECT_TRUE(posts->history);
    EXPECT_EQ(posts->sort, "created_at");
    EXPECT_FALSE(posts->sort_desc);
    for (const char* name : {"spaces.mine", "spaces.items"}) {
        const Command* c = reg.command(name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(c->permission, std::optional<std::string>("spaces:read"));
    }
}

TEST(SpacesTest, CreationNormalisesPeopleAndThings) {
    SpacesKit k = start_spaces_kit();
    const std::string p = k.id(k.maker), m = k.id(k.member);
    // The maker is sent second, as a viewer and with an extra key. What is stored has them first,
    // as editor and without the key, followed by the member, which makes two people.
    auto made = create_doc(k.maker, "spaces",
                           {{"name", "Site A"},
                            {"members", {space_member(m, "viewer"), {{"user", p}, {"role", "viewer"}, {"extra", 1}}}}});
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->data["members"], Json::array({space_member(p, "editor"), space_member(m, "viewer")}));
    EXPECT_EQ(made->data["member_count"], 2);
    EXPECT_EQ(made->data["items"], Json::array());
    EXPECT_EQ(made->data["item_count"], 0);
    EXPECT_EQ(made->data["status"], "active");
    EXPECT_EQ(made->created_by, std::optional<std::string>(p));

    // Without a list the maker is still entered, so the count starts at one.
    auto alone = create_doc(k.maker, "spaces", {{"name", "Alone"}});
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->data["members"], Json::array({space_member(p, "editor")}));
    EXPECT_EQ(alone->data["member_count"], 1);
    // The system has no user to enter as maker, so nothing is added and the count is 0.
    auto by_system = create_doc(system_in_org(k), "spaces", {{"name", "Made by the system"}});
    ASSERT_TRUE(by_system) << by_system.error().message;
    EXPECT_EQ(by_system->data["members"], Json::array());
    EXPECT_EQ(by_system->data["member_count"], 0);

    // Counts are the system's to write; a refused creation stores nothing.
    const std::int64_t before = *count_docs(*k.kit.engine, "spaces", std::nullopt);
    auto counted = create_doc(k.maker, "spaces", {{"name", "X"}, {"member_count", 5}});
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().message, "zuzor: \"member_count\" is read-only");
    // The two entries differ in role, yet the user alone decides what counts as a duplicate.
    auto twice = create_doc(k.maker, "spaces", {{"name", "X"}, {"members", {space_member(m, "viewer"), space_member(m, "editor")}}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "a person can be in a space only once");
    EXPECT_EQ(*count_docs(*k.kit.engine, "spaces", std::nullopt), before);
}

TEST(SpacesTest, OnlyTheMakerAndEditorsChangeASpace) {
    SpacesKit k = start_spaces_kit();
    // The maker is in this space as editor and the member as viewer, which the loop and the counts
    // below rely on.
    Document s = k.space();
    const std::string refusal = "only the person who made this space and its editors can change it";
    // Both people hold spaces:write through their role, so it is the rule on the space itself that
    // stops them. A direct update and an action must meet it with the same words, and being listed
    // as a viewer helps no more than being absent.
    for (const Context* who : {&k.outsider, &k.member}) {
        auto renamed = update_doc(*who, "spaces", s.id, {{"name", "Mine now"}});
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error().kind, ErrorKind::forbidden);
        EXPECT_EQ(renamed.error().message, refusal);
        expect_error(k.act(*who, s.id, "archive"), ErrorKind::forbidden, refusal);
    }
    // The administrator is not among the members and passes through the right to delete spaces.
    EXPECT_TRUE(update_doc(k.admin, "spaces", s.id, {{"name", "Renamed by the administrator"}}));

    // A rename alone still rewrites both lists and both counts from what is stored.
    ASSERT_TRUE(k.run_sql("UPDATE docs SET data = json_set(data, '$.member_count', 9, '$.item_count', 4) WHERE id = ?1", {s.id}));
    // The counts 9 and 4 were put in by SQL, past the engine. The update sends only a name, yet
    // brings back 2 for the maker and member and 0 for the empty item list.
    auto renamed = update_doc(k.maker, "spaces", s.id, {{"name", "Site B"}});
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_EQ(renamed->data["member_count"], 2);
    EXPECT_EQ(renamed->data["item_count"], 0);
    EXPECT_EQ(renamed->data["members"], s.data["members"]);

    // Made editor, the member may change the space; a member list that is no list leaves the maker alone.
    ASSERT_TRUE(update_doc(k.maker, "spaces", s.id, {{"members", {space_member(k.id(k.member), "editor")}}}));
    EXPECT_TRUE(k.act(k.member, s.id, "archive"));
    // The text counts as an empty list and the maker is put back, which leaves one person. The
    // member who sent it drops out by their own change.
    auto cleared = update_doc(k.member, "spaces", s.id, {{"members", "nobody"}});
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(cleared->data["members"], Json::array({space_member(k.id(k.maker), "editor")}));
    EXPECT_EQ(cleared->data["member_count"], 1);

    // Everything but the right to delete spaces: no rights by permission, but a maker keeps theirs.
    ASSERT_TRUE(create_doc(k.admin, "roles", {{"name", "almost"}, {"perms", {"*", "!spaces:delete"}}}));
    Context almost = kit_user_context(k.kit, {"almost"});
    auto theirs = create_doc(almost, "spaces", {{"name", "Theirs"}});
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(k.act(almost, theirs->id, "archive"));
    expect_error(k.act(almost, s.id, "archive"), ErrorKind::forbidden, refusal);

    // A space without maker or people: the system and holders of the right to delete spaces only.
    auto orphan = create_doc(system_in_org(k), "spaces", {{"name", "Orphan"}});
    ASSERT_TRUE(orphan);
    // With no maker and an empty list, nobody can pass by being in the space. The system and the
    // administrator get through, while the spacer's spaces:write is not enough.
    EXPECT_TRUE(k.act(system_in_org(k), orphan->id, "archive"));
    EXPECT_TRUE(k.act(k.admin, orphan->id, "restore"));
    expect_error(k.act(k.maker, orphan->id, "archive"), ErrorKind::forbidden, refusal);
}

TEST(SpacesTest, Things) {
    SpacesKit k = start_spaces_kit();
    Document s = k.space();
    auto roads = create_doc(k.admin, "sources", {{"name", "Roads"}, {"kind", "vector"}});
    auto rivers = create_doc(k.admin, "sources", {{"name", "Rivers"}, {"kind", "vector"}});
    ASSERT_TRUE(roads && rivers);
    const std::string r = roads->id;
    const std::string missing = "that thing does not exist or is not available to you";
    // The id x names nothing either, yet the message is about the kind, so the kind is judged
    // before the thing is looked up.
    expect_error(k.act(k.maker, s.id, "add_item", {{"kind", "files"}, {"id", "x"}}), ErrorKind::invalid,
                 "a space cannot hold things of kind \"files\"");
    expect_error(k.act(k.maker, s.id, "add_item", {{"kind", "sources"}, {"id", "nope"}}), ErrorKind::invalid, missing);
    // An empty kind or id is refused by the argument check before the rules see it.
    expect_error(k.act(k.maker, s.id, "add_item", {{"kind", ""}, {"id", "x"}}), ErrorKind::invalid,
                 "action add_item: \"kind\": must not be empty");
    expect_error(k.act(k.maker, s.id, "add_item", {{"kind", "sources"}, {"id", " "}}), ErrorKind::invalid,
                 "action add_item: \"id\": must not be empty");

    // An empty note is dropped: the stored entry has an id and a kind but no note key.
    auto added = k.act(k.maker, s.id, "add_item", {{"kind", "sources"}, {"id", r}, {"note", ""}});
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ((*added)["items"], Json::array({{{"id", r}, {"kind", "sources"}}}));
    EXPECT_EQ((*added)["item_count"], 1);
    // Kept to compare with after the refusals below, which must all leave this data as it is.
    const Document stored = *get_doc(k.maker, "spaces", s.id);
    expect_error(k.act(k.maker, s.id, "add_item", {{"kind", "sources"}, {"id", r}}), ErrorKind::invalid,
                 "that thing is already in this space");
    expect_error(k.act(k.maker, s.id, "add_item", {{"kind", "sources"}, {"id", rivers->id}, {"note", std::string(301, 'n')}}),
                 ErrorKind::invalid, "the note can be at most 300 characters");
    expect_error(k.act(k.maker, s.id, "remove_item", {{"kind", "sources"}, {"id", rivers->id}}), ErrorKind::not_found,
                 "that thing is not in this space");
    // Only the maker and editors change the list, whatever the thing.
    expect_error(k.act(k.member, s.id, "add_item", {{"kind", "sources"}, {"id", rivers->id}}), ErrorKind::forbidden,
                 "only the person who made this space and its editors can change it");
    Json many = Json::array();
    // All 201 entries name the same thing, and the answer is still the limit of 200, so the length
    // is checked before duplicates.
    for (int i = 0; i < 201; ++i) many.push_back({{"kind", "sources"}, {"id", r}});
    auto crowded = update_doc(k.maker, "spaces", s.id, {{"items", many}});
    ASSERT_FALSE(crowded);
    EXPECT_EQ(crowded.error().message, "a space can hold at most 200 things");
    // update_doc takes the list as it is, without the argument check of add_item, so the rules for
    // the list have to refuse empty values themselves.
    auto empty_kind = update_doc(k.maker, "spaces", s.id, {{"items", {{{"kind", ""}, {"id", "x"}}}}});
    ASSERT_FALSE(empty_kind);
    EXPECT_EQ(empty_kind.error().message, "a space cannot hold things of kind \"\"");
    auto empty_id = update_doc(k.maker, "spaces", s.id, {{"items", {{{"kind", "sources"}, {"id", ""}}}}});
    ASSERT_FALSE(empty_id);
    EXPECT_EQ(empty_id.error().message, "every thing in a space needs an id");
    EXPECT_EQ(get_doc(k.maker, "spaces", s.id)->data, stored.data);

    // A thing deleted after it was added stays through later changes, but cannot come back.
    ASSERT_TRUE(delete_doc(k.admin, "sources", r));
    // The action sends back the whole list, with the deleted source still in it. An entry that was
    // already stored is not looked up again; only rivers is new and has to exist.
    auto with_rivers = k.act(k.maker, s.id, "add_item", {{"kind", "sources"}, {"id", rivers->id}, {"note", "main"}});
    ASSERT_TRUE(with_rivers) << with_rivers.error().message;
    EXPECT_EQ((*with_rivers)["items"], Json::array({{{"id", r}, {"kind", "sources"}},
                                                    {{"id", rivers->id}, {"kind", "sources"}, {"note", "main"}}}));
    auto removed = k.act(k.maker, s.id, "remove_item", {{"kind", "sources"}, {"id", r}});
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ((*removed)["item_count"], 1);
    expect_error(k.act(k.maker, s.id, "add_item", {{"kind", "sources"}, {"id", r}}), ErrorKind::invalid, missing);
}

TEST(SpacesTest, People) {
    SpacesKit k = start_spaces_kit();
    Document s = k.space();
    const std::string p = k.id(k.maker), m = k.id(k.member), v = k.id(k.viewer);
    // The member is already listed as viewer; add_member refuses the second entry and does not
    // change the role.
    expect_error(k.act(k.maker, s.id, "add_member", {{"user", m}, {"role", "editor"}}), ErrorKind::invalid,
                 "a person can be in a space only once");
    expect_error(k.act(k.maker, s.id, "remove_member", {{"user", p}}), ErrorKind::invalid,
                 "the person who made a space cannot be removed from it");
    expect_error(k.act(k.maker, s.id, "remove_member", {{"user", k.id(k.outsider)}}), ErrorKind::not_found,
                 "that person is not in this space");
    expect_error(k.act(k.maker, s.id, "leave"), ErrorKind::invalid, "the person who made a space cannot leave it");
    // leave acts on the caller's own entry, and the system has no user.
    expect_error(k.act(system_in_org(k), s.id, "leave"), ErrorKind::unauthorized, "sign in first");

    // A viewer with only the right to read spaces may still leave one.
    auto added = k.act(k.maker, s.id, "add_member", {{"user", v}, {"role", "viewer"}});
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ((*added)["member_count"], 3);
    // The viewer is no editor, yet leave lets them change the list, as it takes out only their own
    // entry.
    auto left = k.act(k.viewer, s.id, "leave");
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_EQ((*left)["members"], Json::array({space_member(p, "editor"), space_member(m, "viewer")}));
    expect_error(k.act(k.viewer, s.id, "leave"), ErrorKind::not_found, "that person is not in this space");
    ASSERT_TRUE(k.act(k.maker, s.id, "remove_member", {{"user", m}}));

    // A member disabled since blocks every change that sends the list back, until their entry goes.
    ASSERT_TRUE(k.act(k.maker, s.id, "add_member", {{"user", m}, {"role", "viewer"}}));
    // The order matters: the member must be added while still active.
    ASSERT_TRUE(update_doc(k.admin, "users", m, {{"status", "disabled"}}));
    const std::string inactive = "every member must be an active person of your organization";
    // The new person is active; the refusal comes from the disabled member's entry, which travels
    // back with the rest of the list.
    expect_error(k.act(k.maker, s.id, "add_member", {{"user", v}, {"role", "viewer"}}), ErrorKind::invalid, inactive);
    // A rename sends no member list, so nobody in it is checked.
    EXPECT_TRUE(update_doc(k.maker, "spaces", s.id, {{"name", "Still fine"}}));
    auto dropped = k.act(k.maker, s.id, "remove_member", {{"user", m}});
    ASSERT_TRUE(dropped) << dropped.error().message;
    EXPECT_EQ((*dropped)["members"], Json::array({space_member(p, "editor")}));

    // A disabled maker: every list that still names them fails, one that leaves them out gets them back.
    ASSERT_TRUE(update_doc(k.admin, "users", p, {{"status", "disabled"}}));
    expect_error(k.act(k.admin, s.id, "add_member", {{"user", v}, {"role", "viewer"}}), ErrorKind::invalid, inactive);
    // The check covers the list as sent, which holds one active person. The disabled maker is put
    // in front afterwards, giving two entries.
    auto without = update_doc(k.admin, "spaces", s.id, {{"members", {space_member(v, "viewer")}}});
    ASSERT_TRUE(without) << without.error().message;
    EXPECT_EQ(without->data["members"], Json::array({space_member(p, "editor"), space_member(v, "viewer")}));
}

TEST(SpacesTest, ThingsInASpace) {
    SpacesKit k = start_spaces_kit();
    Document s = k.space();
    auto roads = create_doc(k.admin, "sources", {{"name", "Roads"}, {"kind", "vector"}});
    // The sensitivity keeps this area from the viewer but not from the administrator, as the two
    // readings below show.
    auto area = create_doc(k.admin, "aois", {{"name", "Secret area"}, {"sensitivity", 3}, {"geometry", kSpacesSquare}});
    ASSERT_TRUE(roads && area);
    ASSERT_TRUE(k.act(k.maker, s.id, "add_item", {{"kind", "sources"}, {"id", roads->id}, {"note", "base"}}));
    ASSERT_TRUE(k.act(k.admin, s.id, "add_item", {{"kind", "aois"}, {"id", area->id}}));
    // A stored thing that is not readable any more, and one whose name is no text.
    auto plain = create_doc(k.admin, "workspaces", {{"name", "Map"}});
    ASSERT_TRUE(plain);
    ASSERT_TRUE(k.run_sql("UPDATE docs SET data = json_set(data, '$.items', json_insert(json_extract(data, '$.items'), "
                          "'$[#]', json_object('kind', 'reports', 'id', 'r1', 'note', json('null')))) WHERE id = ?1",
                          {s.id}));
    // The name becomes a number, which leaves the workspace readable but without a usable title.
    ASSERT_TRUE(k.run_sql("UPDATE docs SET data = json_set(data, '$.name', 7) WHERE id = ?1", {plain->id}));
    // In SQLite '$[#]' is the place after the last element, so both additions go to the end and
    // the order is roads, area, r1, map.
    ASSERT_TRUE(k.run_sql("UPDATE docs SET data = json_set(data, '$.items', json_insert(json_extract(data, '$.items'), "
                          "'$[#]', json_object('kind', 'workspaces', 'id', ?2))) WHERE id = ?1",
                          {s.id, plain->id}));

    auto seen = k.run(k.viewer, "spaces.items", {{"zuzor", s.id}});
    ASSERT_TRUE(seen) << seen.error().message;
    // Entries come in stored order. Something the viewer cannot read keeps its id and kind and
    // loses its title. A note key appears just where one is stored, even as null, and the numeric
    // name gets the replacement title although the thing is available.
    const Json want = Json::array({
        {{"available", true}, {"id", roads->id}, {"kind", "sources"}, {"title", "Roads"}, {"note", "base"}},
        {{"available", false}, {"id", area->id}, {"kind", "aois"}, {"title", "Not available to you"}},
        {{"available", false}, {"id", "r1"}, {"kind", "reports"}, {"title", "Not available to you"}, {"note", nullptr}},
        {{"available", true}, {"id", plain->id}, {"kind", "workspaces"}, {"title", "Not available to you"}},
    });
    EXPECT_EQ(*seen, Json({{"items", want}}));
    auto by_admin = k.run(k.admin, "spaces.items", {{"zuzor", s.id}});
    ASSERT_TRUE(by_admin);
    // The same entry has its real title for the administrator, so availability is worked out for
    // the caller at reading and not stored.
    EXPECT_EQ((*by_admin)["items"][1]["title"], "Secret area");
    auto unknown = k.run(k.viewer, "spaces.items", {{"zuzor", "no-such-space"}});
    // Asking the engine for the same missing space gives the error to compare with, so the command
    // must answer just as a plain read does.
    auto engine_says = get_doc(k.viewer, "spaces", "no-such-space");
    ASSERT_FALSE(engine_says);
    expect_error(unknown, engine_says.error().kind, engine_says.error().message);
}

TEST(SpacesTest, MySpacesActiveFirstByLastActivity) {
    SpacesKit k = start_spaces_kit();
    Document quiet = k.space("Quiet");
    Document busy = k.space("Busy");
    Document recent = k.space("Recent");
    // The maker has no place in the first space and is only a viewer in the second, which is
    // enough for it to be listed.
    auto foreign = create_doc(k.outsider, "spaces", {{"name", "Not mine"}});
    auto joined = create_doc(k.outsider, "spaces", {{"name", "Joined"}, {"members", {space_member(k.id(k.maker), "viewer")}}});
    ASSERT_TRUE(foreign && joined);
    auto post = create_doc(k.member, "zuzor_posts", {{"zuzor", busy.id}, {"body", "news"}});
    ASSERT_TRUE(post) << post.error().message;
    ASSERT_TRUE(k.act(k.maker, busy.id, "archive"));
    const char* year_ago = "2025-01-01T00:00:00.000Z";
    // The engine stamps its own writes, so fixed times have to be set by SQL once the spaces have
    // been changed for the last time.
    for (const Document* d : {&quiet, &busy, &recent})
        k.run_sql("UPDATE docs SET updated_at = ?2 WHERE id = ?1", {d->id, year_ago});
    k.run_sql("UPDATE docs SET updated_at = ?2 WHERE id = ?1", {recent.id, "2025-06-01T00:00:00.000Z"});
    k.run_sql("UPDATE docs SET updated_at = ?2 WHERE id = ?1", {joined->id, "2025-03-01T00:00:00.000Z"});
    // A message later than the space's own updated_at becomes its last activity: 2099 wins over
    // 2025 for Busy.
    k.run_sql("UPDATE docs SET created_at = ?2 WHERE id = ?1", {post->id, "2099-01-01T00:00:00.000Z"});
    // An older message does not pull the space's activity back.
    auto old = create_doc(k.member, "zuzor_posts", {{"zuzor", recent.id}, {"body", "old news"}});
    ASSERT_TRUE(old);
    // Here 2020 loses to the 2025 of the space itself.
    k.run_sql("UPDATE docs SET created_at = ?2 WHERE id = ?1", {old->id, "2020-01-01T00:00:00.000Z"});

    auto mine = k.run(k.maker, "spaces.mine");
    ASSERT_TRUE(mine) << mine.error().message;
    std::vector<std::pair<std::string, std::string>> got;
    for (const Json& e : (*mine)["items"]) got.emplace_back(e["name"], e["last_activity"]);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Recent", "2025-06-01T00:00:00.000Z"},
        {"Joined", "2025-03-01T00:00:00.000Z"},
        {"Quiet", year_ago},
        {"Busy", "2099-01-01T00:00:00.000Z"},
    };
    // Comparing whole vectors also proves that the outsider's own space is absent. Busy has the
    // latest activity and still comes last, because archived spaces follow the active ones.
    EXPECT_EQ(got, want);
    EXPECT_EQ((*mine)["items"][0]["members"].size(), 2u);
    expect_error(k.run(system_in_org(k), "spaces.mine"), ErrorKind::unauthorized, "sign in first");
}

TEST(SpacesTest, DeletingASpaceTakesItsMessagesOnly) {
    SpacesKit k = start_spaces_kit();
    Document s = k.space();
    Document other = k.space("Other");
    auto roads = create_doc(k.admin, "sources", {{"name", "Roads"}, {"kind", "vector"}});
    ASSERT_TRUE(roads);
    ASSERT_TRUE(k.act(k.maker, s.id, "add_item", {{"kind", "sources"}, {"id", roads->id}}));
    // Two messages go into the space to be deleted and one into the other.
    for (const Document* d : {&s, &s, &other})
        ASSERT_TRUE(create_doc(k.member, "zuzor_posts", {{"zuzor", d->id}, {"body", "hi"}}));
    // Making a space gives no right to delete it; the maker's role lacks spaces:delete.
    auto refused = delete_doc(k.maker, "spaces", s.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    ASSERT_TRUE(delete_doc(k.admin, "spaces", s.id));
    // Counted in the table itself, so no access rule can hide a message that was left.
    EXPECT_EQ(k.sql_text("SELECT count(*) FROM docs WHERE kind = 'zuzor_posts' AND json_extract(data, '$.zuzor') = ?1", {s.id}), "0");
    EXPECT_EQ(k.sql_text("SELECT count(*) FROM docs WHERE kind = 'zuzor_posts' AND json_extract(data, '$.zuzor') = ?1", {other.id}), "1");
    EXPECT_TRUE(get_doc(k.maker, "sources", roads->id));
}

}  // namespace
}  // namespace vuo
