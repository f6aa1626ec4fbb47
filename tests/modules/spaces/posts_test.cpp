// Space messages on the kit's engine: who may post, edit, pin and delete, the notices to the space's
// people, and the messages following the space's sensitivity.
#include <gtest/gtest.h>

#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "tests/modules/spaces/spaces_fixture.h"

namespace vuo {
namespace {

// Creates a message and keeps only its data, so that posting, changing and deleting all return the
// same type and expect_error can take any of them. Tests that need the id of the message call
// create_doc themselves.
Result<Json> post_as(const Context& ctx, const Json& body) {
    auto made = create_doc(ctx, "zuzor_posts", body);
    if (!made) return made.error();
    return made->data;
}

Result<Json> change_post(const Context& ctx, const std::string& id, const Json& change) {
    auto changed = update_doc(ctx, "zuzor_posts", id, change);
    if (!changed) return changed.error();
    return changed->data;
}

// A deletion has no data to return, so success becomes a plain true in the result type the other
// helpers share.
Result<Json> delete_post(const Context& ctx, const std::string& id) {
    auto deleted = delete_doc(ctx, "zuzor_posts", id);
    if (!deleted) return deleted.error();
    return Json(true);
}

TEST(ZuzorPostsTest, WhoPostsAndWhatIsStored) {
    SpacesKit k = start_spaces_kit();
    Document s = k.space();
    // The body is stored with its spaces: blankness is tested, but the text is not trimmed. The
    // author comes from the caller's context, and the sensitivity and pinned state are filled in
    // without being given.
    auto said = create_doc(k.member, "zuzor_posts", {{"zuzor", s.id}, {"body", "  hello  "}});
    ASSERT_TRUE(said) << said.error().message;
    EXPECT_EQ(said->data["body"], "  hello  ");
    EXPECT_EQ(said->data["author"], k.id(k.member));
    EXPECT_EQ(said->data["sensitivity"], 0);
    EXPECT_EQ(said->data["pinned"], false);

    // A row with an empty error expects the message to be stored, and its kind is then not looked
    // at. The lengths 5000 and 5001 stand on either side of the limit. A given sensitivity is
    // refused even when it is 0, the very value that would have been stored.
    const struct {
        const char* name;
        const Context* ctx;
        Json body;
        ErrorKind kind;
        std::string error;  // empty: stored
    } cases[] = {
        {"a viewer pins", &k.member, {{"zuzor", s.id}, {"body", "x"}, {"pinned", true}}, ErrorKind::forbidden,
         "only the editors of this space can pin a message"},
        {"the maker pins", &k.maker, {{"zuzor", s.id}, {"body", "x"}, {"pinned", true}}, ErrorKind::invalid, ""},
        {"a holder of spaces:delete pins", &k.admin, {{"zuzor", s.id}, {"body", "x"}, {"pinned", true}}, ErrorKind::invalid, ""},
        {"not in the space", &k.outsider, {{"zuzor", s.id}, {"body", "x"}}, ErrorKind::forbidden,
         "only the people in this space can post in it"},
        {"blank", &k.member, {{"zuzor", s.id}, {"body", " \n\t "}}, ErrorKind::invalid, "write something before you post"},
        {"5000 characters", &k.member, {{"zuzor", s.id}, {"body", std::string(5000, 'b')}}, ErrorKind::invalid, ""},
        {"5001 characters", &k.member, {{"zuzor", s.id}, {"body", std::string(5001, 'b')}}, ErrorKind::invalid,
         "a message can be at most 5000 characters"},
        {"the author given", &k.member, {{"zuzor", s.id}, {"body", "x"}, {"author", k.id(k.maker)}}, ErrorKind::invalid,
         "message: \"author\" is read-only"},
        {"the sensitivity given", &k.member, {{"zuzor", s.id}, {"body", "x"}, {"sensitivity", 0}}, ErrorKind::invalid,
         "message: \"sensitivity\" is read-only"},
        {"no such space", &k.member, {{"zuzor", "nope"}, {"body", "x"}}, ErrorKind::not_found, "zuzor not found"},
    };
    // The trace adds the case's name to any failure inside, including one reported from within
    // expect_error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post_as(*c.ctx, c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            expect_error(r, c.kind, c.error);
        }
    }

    // An archived space takes no new message, even from its maker; what is there can still be changed.
    auto pinned = create_doc(k.maker, "zuzor_posts", {{"zuzor", s.id}, {"body", "keep"}});
    ASSERT_TRUE(pinned);
    // Archiving comes after both messages exist, since no message could be added for the later
    // steps once the space is closed.
    ASSERT_TRUE(k.act(k.maker, s.id, "archive"));
    expect_error(post_as(k.maker, {{"zuzor", s.id}, {"body", "late"}}), ErrorKind::invalid,
                 "this space is archived; restore it before posting");
    // In the archived space the author edits, the maker pins and the author deletes, each under
    // the same rights as before.
    EXPECT_TRUE(change_post(k.member, said->id, {{"body", "edited"}}));
    EXPECT_TRUE(change_post(k.maker, pinned->id, {{"pinned", true}}));
    EXPECT_TRUE(delete_post(k.member, said->id));
    ASSERT_TRUE(k.act(k.maker, s.id, "restore"));
    EXPECT_TRUE(post_as(k.maker, {{"zuzor", s.id}, {"body", "back"}}));
}

TEST(ZuzorPostsTest, ChangesAndDeletions) {
    SpacesKit k = start_spaces_kit();
    Document s = k.space();
    Document other = k.space("Other");
    auto made = create_doc(k.member, "zuzor_posts", {{"zuzor", s.id}, {"body", "mine"}});
    ASSERT_TRUE(made);
    const std::string m = made->id;
    // Naming the space in a change is refused even when it is the one the message is already in,
    // so a client must leave that field out.
    expect_error(change_post(k.member, m, {{"zuzor", s.id}}), ErrorKind::invalid, "a message cannot move to another space");
    expect_error(change_post(k.member, m, {{"zuzor", other.id}}), ErrorKind::invalid, "a message cannot move to another space");
    // Being able to pin does not extend to the text: the maker of the space may not edit another
    // person's message.
    expect_error(change_post(k.maker, m, {{"body", "theirs now"}}), ErrorKind::forbidden, "you can only edit your own messages");
    expect_error(change_post(k.member, m, {{"body", "  "}}), ErrorKind::invalid, "write something before you post");
    // The reverse holds too: the author may edit the text but not pin it, not even on their own
    // message.
    expect_error(change_post(k.member, m, {{"pinned", true}}), ErrorKind::forbidden,
                 "only the editors of this space can pin or unpin a message");
    auto edited = change_post(k.member, m, {{"body", "mine, edited"}});
    ASSERT_TRUE(edited);
    EXPECT_EQ((*edited)["body"], "mine, edited");
    EXPECT_TRUE(change_post(k.maker, m, {{"pinned", true}}));
    EXPECT_TRUE(change_post(k.maker, m, {{"pinned", false}}));

    // A person outside the space is told of the rule on ownership, while the maker can delete a
    // member's message a few lines below.
    expect_error(delete_post(k.outsider, m), ErrorKind::forbidden, "you can only delete your own messages");
    auto by_member = create_doc(k.member, "zuzor_posts", {{"zuzor", s.id}, {"body", "another"}});
    ASSERT_TRUE(by_member);
    EXPECT_TRUE(delete_post(k.maker, by_member->id));
    // Removed from the space, the author may still delete their own message.
    ASSERT_TRUE(k.act(k.maker, s.id, "remove_member", {{"user", k.id(k.member)}}));
    EXPECT_TRUE(delete_post(k.member, m));
    // Both messages are gone, the one deleted by the maker and the one deleted by its author after
    // leaving the space. sql_text returns text, hence "0" in quotes.
    EXPECT_EQ(k.sql_text("SELECT count(*) FROM docs WHERE kind = 'zuzor_posts'"), "0");
}

// What one run of the event handler saw: the event's data, and how far the notices had got by
// then.
struct Posted {
    Json data;
    std::string notices;  // how many notifications there were when the event came
};
// The handler captures nothing, so it leaves its findings in this one list, which lives as long as
// the process. A test that reads it must clear it first.
std::vector<Posted>& posted_events() {
    static std::vector<Posted> events;
    return events;
}

// Passed to the kit at its start so that the handler is registered with the modules. It counts the
// notifications at the moment the event is handled, which shows the order of the two; a failed
// count is stored as "" and so matches no number.
void hear_posts(Registry& reg) {
    on_event(reg, "spaces.posted", [](const Context& ctx, const Event& e) -> Result<void> {
        auto n = db_query_rows(*ctx.engine->db, "SELECT count(*) FROM docs WHERE kind = 'notifications'", {});
        posted_events().push_back(Posted{e.data, n && !n->empty() ? std::to_string(std::get<std::int64_t>(n->front()[0])) : ""});
        return {};
    });
}

TEST(ZuzorPostsTest, PeopleHearOfNewMessagesOncePerTenMinutes) {
    posted_events().clear();
    SpacesKit k = start_spaces_kit(hear_posts);
    Document s = k.space();
    const std::string p = k.id(k.maker), v = k.id(k.viewer);
    // Counts the notices of one person, whatever space or message they came from.
    auto notices_of = [&](const std::string& user) {
        return k.sql_text("SELECT count(*) FROM docs WHERE kind = 'notifications' AND json_extract(data, '$.user') = ?1", {user});
    };
    // The body is 119 letters and then é, which is two bytes in UTF-8. The notice keeps 120
    // characters, so it ends with the whole é; a cut at 120 bytes would split it.
    const std::string body = std::string(119, 'a') + "é and more";
    auto first = create_doc(k.member, "zuzor_posts", {{"zuzor", s.id}, {"body", body}});
    ASSERT_TRUE(first);
    auto notices = db_query_docs(*k.kit.engine->db,
                                 "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs "
                                 "WHERE kind = 'notifications' AND json_extract(data, '$.user') = ?1",
                                 {p});
    ASSERT_TRUE(notices);
    ASSERT_EQ(notices->size(), 1u);
    const Json& n = notices->front().data;
    EXPECT_EQ(n["title"], "New message in Site A");
    EXPECT_EQ(n["body"], std::string(119, 'a') + "é");
    EXPECT_EQ(n["level"], "info");
    EXPECT_EQ(n["link"], "#/spaces/" + s.id);
    EXPECT_EQ(notices_of(k.id(k.member)), "0");  // never the author
    // The mark that holds back further notices is kept for each pair of space and person, so one
    // busy space does not silence another.
    const std::string key = "spaces:notified:" + s.id + ":" + p;
    EXPECT_EQ(k.sql_text("SELECT value FROM kv WHERE key = ?1", {key}), "1");
    // The mark lasts 600 seconds from its writing. The lower bound of 500 leaves a slow run some
    // room. strftime gives text, hence the cast before subtracting.
    const std::int64_t left = std::stoll(k.sql_text("SELECT expires_at - CAST(strftime('%s', 'now') AS INTEGER) FROM kv WHERE key = ?1", {key}));
    EXPECT_GE(left, 500);
    EXPECT_LE(left, 600);

    // Within the ten minutes: nobody told before hears again, someone added since hears once.
    ASSERT_TRUE(create_doc(k.member, "zuzor_posts", {{"zuzor", s.id}, {"body", "second"}}));
    EXPECT_EQ(notices_of(p), "1");
    ASSERT_TRUE(k.act(k.maker, s.id, "add_member", {{"user", v}, {"role", "viewer"}}));
    // The third message is the first that the viewer and the member can hear of: the viewer has
    // just been added, and the member wrote the two before it. The maker is its author and is left
    // out. By the fourth, the viewer and the maker both have a mark, so nobody gets a second
    // notice.
    ASSERT_TRUE(create_doc(k.maker, "zuzor_posts", {{"zuzor", s.id}, {"body", "third"}}));
    ASSERT_TRUE(create_doc(k.member, "zuzor_posts", {{"zuzor", s.id}, {"body", "fourth"}}));
    EXPECT_EQ(notices_of(v), "1");
    EXPECT_EQ(notices_of(p), "1");
    EXPECT_EQ(notices_of(k.id(k.member)), "1");  // told of the maker's message

    // The event is sent for all four messages, even for those that told nobody, so the ten minutes
    // limit the notices and not the event.
    ASSERT_EQ(posted_events().size(), 4u);
    EXPECT_EQ(posted_events()[0].data, (Json{{"post", first->id}, {"zuzor", s.id}}));
    EXPECT_EQ(posted_events()[0].notices, "1");  // sent after the notices
}

TEST(ZuzorPostsTest, NoticesFollowClearanceAndName) {
    SpacesKit k = start_spaces_kit();
    // Both roles may read everything and differ only in clearance, so that alone decides who is
    // told.
    ASSERT_TRUE(create_doc(k.admin, "roles", {{"name", "cleared5"}, {"perms", {"*:read"}}, {"clearance", 5}}));
    ASSERT_TRUE(create_doc(k.admin, "roles", {{"name", "cleared3"}, {"perms", {"*:read"}}, {"clearance", 3}}));
    Context high = kit_user_context(k.kit, {"cleared5"});
    Context low = kit_user_context(k.kit, {"cleared3"});
    // Both people are listed in the space, at sensitivity 5. Clearance 5 is enough to be told and
    // clearance 3 is not, so membership by itself does not bring a notice.
    auto s = create_doc(k.admin, "spaces",
                        {{"name", "Deep"},
                         {"sensitivity", 5},
                         {"members", {{{"user", k.id(high)}, {"role", "viewer"}}, {{"user", k.id(low)}, {"role", "viewer"}}}}});
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(create_doc(k.admin, "zuzor_posts", {{"zuzor", s->id}, {"body", "deep news"}}));
    auto count_for = [&](const Context& who) {
        return k.sql_text("SELECT count(*) FROM docs WHERE kind = 'notifications' AND json_extract(data, '$.user') = ?1",
                          {k.id(who)});
    };
    EXPECT_EQ(count_for(high), "1");
    EXPECT_EQ(count_for(low), "0");
    // The person passed over gets no mark either, so the ten minutes do not start for someone who
    // was told nothing.
    EXPECT_EQ(k.sql_text("SELECT count(*) FROM kv WHERE key = ?1", {"spaces:notified:" + s->id + ":" + k.id(low)}), "0");

    Document unnamed = k.space("Soon nameless");
    // The name is taken out in the table itself, past the checks of update_doc. The notice then
    // speaks of "a team space" instead of showing a gap.
    k.run_sql("UPDATE docs SET data = json_remove(data, '$.name') WHERE id = ?1", {unnamed.id});
    ASSERT_TRUE(create_doc(k.member, "zuzor_posts", {{"zuzor", unnamed.id}, {"body", "hi"}}));
    EXPECT_EQ(k.sql_text("SELECT json_extract(data, '$.title') FROM docs WHERE kind = 'notifications' AND "
                         "json_extract(data, '$.user') = ?1",
                         {k.id(k.maker)}),
              "New message in a team space");
}

TEST(ZuzorPostsTest, TheNewestMessageOfASpaceIsFoundByItsIndex) {
    SpacesKit k = start_spaces_kit();
    const Resource& posts = *k.kit.engine->registry.resource("zuzor_posts");
    // The page list_docs reads for a space's newest message, as a member sees it.
    ListQuery query = set_limit(set_sort(add_eq_filter(ListQuery{}, "zuzor", std::string_view("s1")), "created_at", true), 1);
    SqlCondition visible = visibility_conditions(k.member, posts, std::nullopt, "docs");
    auto filters = filter_conditions(query, posts);
    auto order = order_clause(query, posts);
    ASSERT_TRUE(filters && order);
    // The parameters must stand in the order of their placeholders: those of the visibility
    // condition, those of the filter, then the limit of 1 and the offset of 0. The WHERE text
    // below joins the two conditions in that same order.
    SqlParams params = visible.params;
    params.insert(params.end(), filters->params.begin(), filters->params.end());
    params.emplace_back(std::int64_t{1});
    params.emplace_back(std::int64_t{0});
    const std::string where = "WHERE docs.kind = 'zuzor_posts'" + visible.sql + filters->sql;
    // EXPLAIN QUERY PLAN returns SQLite's plan and does not run the query, so the test needs no
    // messages in the store.
    auto plan = db_query_rows(*k.kit.engine->db, "EXPLAIN QUERY PLAN " + page_statement(where, *order), params);
    ASSERT_TRUE(plan) << plan.error().message;
    std::string text;
    // The description of each step is in the last column of its row. The steps are joined so that
    // the index is found in whichever one uses it, and a failure prints the whole plan.
    for (const SqlRow& row : *plan)
        if (const auto* detail = std::get_if<std::string>(&row.back())) text += *detail + "\n";
    EXPECT_NE(text.find("USING INDEX idx_docs_zuzor_post"), std::string::npos) << text;
}

TEST(ZuzorPostsTest, MessagesFollowTheSpacesSensitivity) {
    SpacesKit k = start_spaces_kit();
    Document s = k.space();
    // A space without messages, used below to show that a change of level also succeeds when there
    // is nothing to carry it to.
    Document quiet = k.space("No messages");
    auto level_of = [&](const std::string& id) {
        return k.sql_text("SELECT json_extract(data, '$.sensitivity') FROM docs WHERE id = ?1", {id});
    };
    auto one = create_doc(k.member, "zuzor_posts", {{"zuzor", s.id}, {"body", "one"}});
    auto two = create_doc(k.maker, "zuzor_posts", {{"zuzor", s.id}, {"body", "two"}});
    ASSERT_TRUE(one && two);
    // Changing the space rewrites the level stored in its messages, whoever wrote them. Messages
    // hold a copy of the level, so without this step they would stay readable at the old one.
    ASSERT_TRUE(update_doc(k.admin, "spaces", s.id, {{"sensitivity", 2}}));
    EXPECT_EQ(level_of(one->id), "2");
    EXPECT_EQ(level_of(two->id), "2");
    // For the viewer the list succeeds with no items: messages out of reach are left out, not
    // answered with an error. The administrator's list shows that both still exist.
    auto listed = list_docs(k.viewer, "zuzor_posts", add_eq_filter(ListQuery{}, "zuzor", std::string_view(s.id)));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->items.empty());
    auto by_admin = list_docs(k.admin, "zuzor_posts", add_eq_filter(ListQuery{}, "zuzor", std::string_view(s.id)));
    ASSERT_TRUE(by_admin);
    EXPECT_EQ(by_admin->items.size(), 2u);
    EXPECT_TRUE(update_doc(k.admin, "spaces", quiet.id, {{"sensitivity", 4}}));

    // One message left behind at a lower level is found, whichever row the database reads first.
    ASSERT_TRUE(update_doc(k.admin, "spaces", s.id, {{"sensitivity", 5}}));
    // Lowers one message to 0 behind the engine's back, and the count of 1 makes sure that the row
    // was really changed.
    ASSERT_EQ(k.run_sql("UPDATE docs SET data = json_set(data, '$.sensitivity', 0) WHERE id = ?1", {two->id}), 1);
    // This change touches only the name, yet the message at 0 comes back to 5. The levels are
    // compared on any update of the space, not only when its sensitivity changes.
    ASSERT_TRUE(update_doc(k.admin, "spaces", s.id, {{"name", "Renamed"}}));
    EXPECT_EQ(level_of(one->id), "5");
    EXPECT_EQ(level_of(two->id), "5");
    // The full data of the messages is kept as one string. With both levels already right, a
    // second renaming must leave it exactly the same.
    const std::string stored = k.sql_text("SELECT group_concat(data, '|') FROM docs WHERE kind = 'zuzor_posts'");
    ASSERT_TRUE(update_doc(k.admin, "spaces", s.id, {{"name", "Renamed again"}}));
    EXPECT_EQ(k.sql_text("SELECT group_concat(data, '|') FROM docs WHERE kind = 'zuzor_posts'"), stored);
    // Called directly, the function returns how many messages it changed. With both at 5 already,
    // that is 0, so messages at the right level are not written again.
    auto nothing_left = set_zuzor_posts_sensitivity(*k.kit.engine->db, 5, s.org, s.id);
    ASSERT_TRUE(nothing_left);
    EXPECT_EQ(*nothing_left, 0);
}

}  // namespace
}  // namespace vuo
