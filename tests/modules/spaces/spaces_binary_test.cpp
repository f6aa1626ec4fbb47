// Team spaces and their discussion through the real `vuo serve` on a loopback port: people of a role that
// may write spaces but not delete them, a plain viewer and a disabled account.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::HttpResult;

// A polygon ring has to close, so the fifth position repeats the first.
const Json kSquare = Json::parse(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})");

// One running server with its accounts. The server is built from the folder, so it is declared
// after it: members are destroyed in reverse order, and the server goes before the folder it works
// on.
struct SpaceServer {
    testing::BinaryFolder folder;
    std::unique_ptr<testing::ServedFolder> served;
    // P, M and N share one role and differ just in their place in a space: P makes it, M is listed
    // as a viewer, N stays outside. V has the built-in viewer role. X has no token here because
    // the account is disabled.
    std::string admin, p, m, n, v;              // session tokens
    std::string p_id, m_id, n_id, v_id, x_id;  // user ids

    // Without a body argument none is sent at all, which differs from the empty object that act
    // and command send by default.
    HttpResult call(const std::string& method, const std::string& path, const std::string& token,
                    const std::optional<Json>& body = std::nullopt) const {
        return testing::http_call(served->port(), testing::HttpCall{method, path, testing::with_token(token),
                                                                    body ? std::optional<std::string>(body->dump()) : std::nullopt});
    }
    HttpResult act(const std::string& token, const std::string& space, const std::string& action,
                   const Json& args = Json::object()) const {
        return call("POST", "/api/v1/spaces/" + space + "/actions/" + action, token, args);
    }
    HttpResult command(const std::string& token, const std::string& name, const Json& args = Json::object()) const {
        return call("POST", "/api/v1/commands/" + name, token, args);
    }
    // Goes to the database and not through the HTTP interface. The tests use it to read what was
    // really stored and to set up states the interface refuses or cannot produce, such as old
    // timestamps. Columns come back joined by "|" and each row ends with a newline.
    std::string sql(const std::string& statement) const { return folder.sql(statement); }
};

// Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
// throwing out of the test.
Json body_json(const HttpResult& r) { return Json::parse(r.body, nullptr, false); }

void expect_refusal(const HttpResult& r, long status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(testing::message_of(r), message);
}

// Initialises the data, starts the server, signs in the administrator, then makes the role before
// the people who need it. Returns null when the data or the server does not come up, so callers
// must check the pointer before using it.
std::unique_ptr<SpaceServer> start_space_server() {
    auto s = std::make_unique<SpaceServer>();
    if (s->folder.vuo("--data data init").exit != 0) return nullptr;
    s->served = std::make_unique<testing::ServedFolder>(s->folder);
    if (!s->served->up()) {
        ADD_FAILURE() << s->served->log();
        return nullptr;
    }
    s->admin = testing::sign_in(s->served->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    // The role leaves out spaces:delete on purpose for these tests: a holder may change any space,
    // and the refusals for N and M would vanish. It does include zuzor_posts:delete, so a refused
    // message deletion comes from the message rules and not from the role.
    auto role = s->call("POST", "/api/v1/roles", s->admin,
                        Json{{"name", "spacer"}, {"perms", {"*:read", "spaces:write", "zuzor_posts:write", "zuzor_posts:delete"}}});
    EXPECT_EQ(role.status, 201) << role.body;
    // Creates the account as administrator, signs in as that person to fill the token, and returns
    // the new id. The sign-in needs the account to exist and be active, so X can be disabled only
    // after this call.
    auto person = [&](const std::string& who, const char* role_name, std::string& token) {
        const std::string email = who + "@example.test", password = "password-of-" + who;
        auto made = s->call("POST", "/api/v1/users", s->admin,
                            Json{{"email", email}, {"name", who}, {"password", password}, {"roles", {role_name}}});
        EXPECT_EQ(made.status, 201) << made.body;
        token = testing::sign_in(s->served->port(), email, password);
        return body_json(made).value("id", "");
    };
    s->p_id = person("p", "spacer", s->p);
    s->m_id = person("m", "spacer", s->m);
    s->n_id = person("n", "spacer", s->n);
    s->v_id = person("v", "viewer", s->v);
    std::string unused;
    s->x_id = person("x", "spacer", unused);
    EXPECT_EQ(s->call("POST", "/api/v1/users/" + s->x_id + "/actions/disable", s->admin, Json::object()).status, 200);
    return s;
}

// One long story on a single space. Most steps build on the people and things left by earlier
// ones, so moving or dropping a step changes the counts expected further down.
TEST(SpacesBinaryTest, PeopleAndThings) {
    auto s = start_space_server();
    ASSERT_TRUE(s);
    const Json m_viewer = {{"user", s->m_id}, {"role", "viewer"}};
    // P names themselves last, as a viewer and with an extra key. The stored list must show P
    // first, as editor and without that key, followed by M.
    auto made = s->call("POST", "/api/v1/spaces", s->p,
                        Json{{"name", "Site A"}, {"members", {m_viewer, {{"user", s->p_id}, {"role", "viewer"}, {"extra", 1}}}}});
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = body_json(made)["id"];
    EXPECT_EQ(s->sql("select json_extract(data,'$.members'), json_extract(data,'$.member_count'), "
                     "json_extract(data,'$.item_count'), json_extract(data,'$.status'), created_by from docs where id='" + id + "'"),
              "[{\"role\":\"editor\",\"user\":\"" + s->p_id + "\"},{\"role\":\"viewer\",\"user\":\"" + s->m_id + "\"}]|2|0|active|" +
                  s->p_id + "\n");
    auto alone = s->call("POST", "/api/v1/spaces", s->p, Json{{"name", "Alone"}});
    ASSERT_EQ(alone.status, 201);
    EXPECT_EQ(body_json(alone)["member_count"], 1);

    // Member and text rules: each refused with nothing stored.
    const std::string spaces_before = s->sql("select count(*) from docs where kind='spaces'");
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "ä";
    const struct {
        Json body;
        std::string error;  // empty: stored
    } cases[] = {
        {{{"name", "S"}, {"members", {{{"user", s->m_id}, {"role", "Editor"}}}}}, "a member's role must be \"viewer\" or \"editor\""},
        {{{"name", "S"}, {"members", {{{"user", s->m_id}}}}}, "a member's role must be \"viewer\" or \"editor\""},
        {{{"name", "S"}, {"members", {m_viewer, m_viewer}}}, "a person can be in a space only once"},
        {{{"name", "S"}, {"members", {{{"user", s->x_id}, {"role", "viewer"}}}}},
         "every member must be an active person of your organization"},
        {{{"name", std::string(201, 'n')}}, "the name can be at most 200 characters"},
        {{{"name", "S"}, {"description", std::string(20001, 'd')}}, "the description can be at most 20000 characters"},
        {{{"name", std::string(200, 'n')}}, ""},
        {{{"name", accented}}, ""},
    };
    for (const auto& c : cases) {
        auto r = s->call("POST", "/api/v1/spaces", s->p, c.body);
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 201) << r.body;
        } else {
            expect_refusal(r, 400, c.error);
        }
    }
    // Two rows of the table are valid, so the count must grow by exactly two. The text from the
    // query ends in a newline, which stoi ignores and the expected value has to add back.
    EXPECT_EQ(s->sql("select count(*) from docs where kind='spaces'"), std::to_string(std::stoi(spaces_before) + 2) + "\n");

    // The right to change.
    const std::string no_right = "only the person who made this space and its editors can change it";
    // N is not in the space and M is a viewer in it. Both hold spaces:write and both get the same
    // refusal, for an edit as well as for an action.
    for (const std::string* token : {&s->n, &s->m}) {
        expect_refusal(s->call("PATCH", "/api/v1/spaces/" + id, *token, Json{{"name", "Taken"}}), 403, no_right);
        expect_refusal(s->act(*token, id, "archive"), 403, no_right);
    }
    EXPECT_EQ(s->call("PATCH", "/api/v1/spaces/" + id, s->admin, Json{{"description", "by the administrator"}}).status, 200);
    // Sends the name alone. Members and counts must survive a partial change, and the items come
    // back as an empty list although none were ever given.
    auto renamed = s->call("PATCH", "/api/v1/spaces/" + id, s->p, Json{{"name", "Site A"}});
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    Json r = body_json(renamed);
    EXPECT_EQ(r["member_count"], 2);
    EXPECT_EQ(r["item_count"], 0);
    EXPECT_EQ(r["members"].size(), 2u);
    EXPECT_EQ(r["items"], Json::array());

    // Things.
    auto roads = s->call("POST", "/api/v1/sources", s->admin, Json{{"name", "Roads"}, {"kind", "vector"}});
    ASSERT_EQ(roads.status, 201) << roads.body;
    const std::string road = body_json(roads)["id"];
    const std::string unavailable = "that thing does not exist or is not available to you";
    expect_refusal(s->act(s->p, id, "add_item", {{"kind", "files"}, {"id", "x"}}), 400, "a space cannot hold things of kind \"files\"");
    // The list can also be replaced whole through PATCH, which must apply the same rules and texts
    // as add_item.
    expect_refusal(s->call("PATCH", "/api/v1/spaces/" + id, s->p, Json{{"items", {{{"kind", ""}, {"id", "x"}}}}}), 400,
                   "a space cannot hold things of kind \"\"");
    expect_refusal(s->call("PATCH", "/api/v1/spaces/" + id, s->p, Json{{"items", {{{"kind", "sources"}, {"id", ""}}}}}), 400,
                   "every thing in a space needs an id");
    expect_refusal(s->act(s->p, id, "add_item", {{"kind", "sources"}, {"id", "no-such-source"}}), 400, unavailable);
    // The empty note is accepted but not stored, so the entry that comes back has just an id and a
    // kind.
    auto added = s->act(s->p, id, "add_item", {{"kind", "sources"}, {"id", road}, {"note", ""}});
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(body_json(added)["items"], Json::array({{{"id", road}, {"kind", "sources"}}}));
    EXPECT_EQ(body_json(added)["item_count"], 1);
    expect_refusal(s->act(s->p, id, "add_item", {{"kind", "sources"}, {"id", road}}), 400, "that thing is already in this space");
    // No area has this id, yet the answer is about the note: its length is checked before the
    // thing is looked up.
    expect_refusal(s->act(s->p, id, "add_item", {{"kind", "aois"}, {"id", road}, {"note", std::string(301, 'n')}}), 400,
                   "the note can be at most 300 characters");
    // Removing something that is not listed answers 404, while adding something that does not
    // exist answers 400.
    expect_refusal(s->act(s->p, id, "remove_item", {{"kind", "sources"}, {"id", "another"}}), 404, "that thing is not in this space");
    Json many = Json::array();
    // All 201 entries repeat a thing already in the space, so the duplicate rule would refuse them
    // too. The size message shows that the count is checked earlier.
    for (int i = 0; i < 201; ++i) many.push_back({{"kind", "sources"}, {"id", road}});
    expect_refusal(s->call("PATCH", "/api/v1/spaces/" + id, s->p, Json{{"items", many}}), 400, "a space can hold at most 200 things");

    // People.
    expect_refusal(s->act(s->p, id, "add_member", {{"user", s->m_id}, {"role", "viewer"}}), 400, "a person can be in a space only once");
    expect_refusal(s->act(s->p, id, "remove_member", {{"user", s->p_id}}), 400,
                   "the person who made a space cannot be removed from it");
    expect_refusal(s->act(s->p, id, "remove_member", {{"user", s->n_id}}), 404, "that person is not in this space");
    ASSERT_EQ(s->act(s->p, id, "add_member", {{"user", s->v_id}, {"role", "viewer"}}).status, 200);
    // Leaving needs no right to change the space: V is a mere viewer in it. The count goes from
    // three back to two, and a second attempt finds no entry to remove.
    auto left = s->act(s->v, id, "leave");
    ASSERT_EQ(left.status, 200) << left.body;
    EXPECT_EQ(body_json(left)["member_count"], 2);
    expect_refusal(s->act(s->v, id, "leave"), 404, "that person is not in this space");
    expect_refusal(s->act(s->p, id, "leave"), 400, "the person who made a space cannot leave it");
    // V comes back because the next part looks at the things through V's eyes.
    ASSERT_EQ(s->act(s->p, id, "add_member", {{"user", s->v_id}, {"role", "viewer"}}).status, 200);

    // What V may see of the things: an area above V's clearance keeps its place without its name.
    auto area = s->call("POST", "/api/v1/aois", s->admin, Json{{"name", "Hidden"}, {"sensitivity", 3}, {"geometry", kSquare}});
    ASSERT_EQ(area.status, 201) << area.body;
    const std::string aoi = body_json(area)["id"];
    // The administrator adds the area, since whoever adds a thing must be cleared to see it.
    ASSERT_EQ(s->act(s->admin, id, "add_item", {{"kind", "aois"}, {"id", aoi}}).status, 200);
    auto items = s->command(s->v, "spaces.items", {{"zuzor", id}});
    ASSERT_EQ(items.status, 200) << items.body;
    // Both entries come back in their stored order. The hidden area keeps its id and kind, but its
    // title is replaced and it is marked as not available. The extra parentheses stop the macro
    // from splitting the braces at their commas.
    EXPECT_EQ(body_json(items), (Json{{"items",
                                       {{{"available", true}, {"id", road}, {"kind", "sources"}, {"title", "Roads"}},
                                        {{"available", false}, {"id", aoi}, {"kind", "aois"}, {"title", "Not available to you"}}}}}));
    EXPECT_EQ(s->command(s->v, "spaces.items", {{"zuzor", "no-such-space"}}).status, 404);

    // A list still naming a disabled person takes nobody new.
    s->sql("update docs set data = json_set(data, '$.members', json_insert(json_extract(data, '$.members'), '$[#]', "
           "json_object('user', '" + s->x_id + "', 'role', 'viewer'))) where id = '" + id + "'");
    // N is active and would be welcome alone. The refusal comes from X, written into the stored
    // list by SQL because add_member would not take a disabled person: an addition checks the
    // whole resulting list.
    expect_refusal(s->act(s->p, id, "add_member", {{"user", s->n_id}, {"role", "viewer"}}), 400,
                   "every member must be an active person of your organization");
    // A thing deleted since stays through changes, and cannot be added again once removed.
    ASSERT_EQ(s->act(s->p, id, "remove_member", {{"user", s->x_id}}).status, 200);
    ASSERT_EQ(s->call("DELETE", "/api/v1/sources/" + road, s->admin).status / 100, 2);
    ASSERT_EQ(s->call("PATCH", "/api/v1/spaces/" + id, s->p, Json{{"name", "Site A"}}).status, 200);
    // Two are still counted: the deleted source and the hidden area. The rename above did not look
    // the things up again.
    EXPECT_EQ(s->sql("select json_extract(data,'$.item_count') from docs where id='" + id + "'"), "2\n");
    ASSERT_EQ(s->act(s->p, id, "remove_item", {{"kind", "sources"}, {"id", road}}).status, 200);
    // The entry is no longer in the list, so the source counts as a new thing, is looked up, and
    // is not found.
    expect_refusal(s->act(s->p, id, "add_item", {{"kind", "sources"}, {"id", road}}), 400, unavailable);

    // My spaces: an archived one with a message from today after an active one untouched since it was made.
    auto old = s->call("POST", "/api/v1/spaces", s->p, Json{{"name", "Old"}});
    ASSERT_EQ(old.status, 201);
    const std::string old_id = body_json(old)["id"];
    // Backdated by SQL. This space has no messages, so the date set here is what its last activity
    // must show.
    s->sql("update docs set updated_at = '2025-01-01T00:00:00.000Z' where id = '" + old_id + "'");
    // Has to come before the archive step, because an archived space takes no new messages.
    ASSERT_EQ(s->call("POST", "/api/v1/zuzor_posts", s->m, Json{{"zuzor", id}, {"body", "today"}}).status, 201);
    ASSERT_EQ(s->act(s->p, id, "archive").status, 200);
    // Follows the archive step so that step cannot overwrite the date. With the space itself set
    // back to February, an activity of today can come from nothing but the message.
    s->sql("update docs set updated_at = '2025-02-01T00:00:00.000Z' where id = '" + id + "'");
    auto foreign = s->call("POST", "/api/v1/spaces", s->n, Json{{"name", "Not P's"}});
    ASSERT_EQ(foreign.status, 201);
    auto mine = s->command(s->p, "spaces.mine");
    ASSERT_EQ(mine.status, 200) << mine.body;
    std::vector<std::string> names;
    std::map<std::string, std::string> activity;
    // Kept in a named value because, before C++23, looping straight over a part of a temporary
    // would read it after its destruction.
    const Json listed = body_json(mine);
    for (const Json& e : listed["items"]) {
        names.push_back(e["name"]);
        activity[e["name"]] = e["last_activity"];
    }
    ASSERT_FALSE(names.empty()) << mine.body;
    // Last although its activity is the newest: archived spaces are listed after active ones,
    // whatever their dates.
    EXPECT_EQ(names.back(), "Site A");
    EXPECT_EQ(std::count(names.begin(), names.end(), "Not P's"), 0);
    EXPECT_EQ(activity["Old"], "2025-01-01T00:00:00.000Z");
    EXPECT_EQ(activity["Site A"] + "\n",
              s->sql("select created_at from docs where kind='zuzor_posts' and json_extract(data,'$.zuzor')='" + id + "'"));
    // Old may stand anywhere but last. P is in five spaces, so its index must be below 4; if it
    // were missing, find would give 5 and the check would fail as well.
    EXPECT_LT(std::find(names.begin(), names.end(), "Old") - names.begin(), static_cast<long>(names.size()) - 1);
}

// Follows the messages of one space from posting to deletion. As in the test above, the steps
// share state, so the numbers of messages and notices depend on their order.
TEST(SpacesBinaryTest, Discussion) {
    auto s = start_space_server();
    ASSERT_TRUE(s);
    auto made = s->call("POST", "/api/v1/spaces", s->p, Json{{"name", "Site A"}, {"members", {{{"user", s->m_id}, {"role", "viewer"}}}}});
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = body_json(made)["id"];
    // The body is taken by value so that the space id can be added without touching the caller's
    // object.
    auto post = [&](const std::string& token, Json body) {
        body["zuzor"] = id;
        return s->call("POST", "/api/v1/zuzor_posts", token, body);
    };

    auto first = post(s->m, {{"body", "  hello  "}});
    ASSERT_EQ(first.status, 201) << first.body;
    const std::string mine = body_json(first)["id"];
    // The text is stored with its outer spaces, and the author is filled in from the caller.
    // SQLite returns a JSON false as 0, hence the final column for pinned.
    EXPECT_EQ(s->sql("select json_extract(data,'$.body'), json_extract(data,'$.author'), json_extract(data,'$.sensitivity'), "
                     "json_extract(data,'$.pinned') from docs where id='" + mine + "'"),
              "  hello  |" + s->m_id + "|0|0\n");
    expect_refusal(post(s->m, {{"body", "x"}, {"pinned", true}}), 403, "only the editors of this space can pin a message");
    expect_refusal(post(s->n, {{"body", "x"}}), 403, "only the people in this space can post in it");
    // Blanks alone count as empty, though the message above kept its own blanks: trimming decides
    // whether there is text and does not alter it.
    expect_refusal(post(s->m, {{"body", "   "}}), 400, "write something before you post");
    EXPECT_EQ(post(s->m, {{"body", std::string(5000, 'w')}}).status, 201);
    expect_refusal(post(s->m, {{"body", std::string(5001, 'w')}}), 400, "a message can be at most 5000 characters");
    expect_refusal(post(s->m, {{"body", "x"}, {"author", s->p_id}}), 400, "message: \"author\" is read-only");
    // Refused for naming the field at all, even with 0, the value the first message was given.
    expect_refusal(post(s->m, {{"body", "x"}, {"sensitivity", 0}}), 400, "message: \"sensitivity\" is read-only");

    // One notice for P, remembered for ten minutes; the author hears nothing of their own messages.
    EXPECT_EQ(s->sql("select json_extract(data,'$.title'), json_extract(data,'$.body'), json_extract(data,'$.level'), "
                     "json_extract(data,'$.link') from docs where kind='notifications' and json_extract(data,'$.user')='" +
                     s->p_id + "'"),
              "New message in Site A|  hello  |info|#/spaces/" + id + "\n");
    // M wrote both messages stored so far and must have no notice, while P has one for the two.
    EXPECT_EQ(s->sql("select count(*) from docs where kind='notifications' and json_extract(data,'$.user')='" + s->m_id + "'"), "0\n");
    const std::string left = s->sql("select expires_at - cast(strftime('%s','now') as integer) from kv where key='spaces:notified:" +
                                    id + ":" + s->p_id + "'");
    // An empty result would make stoi throw, so a missing key has to stop the test here.
    ASSERT_FALSE(left.empty());
    // Ten minutes is 600 seconds. The lower bound allows up to 100 seconds to pass between the
    // first message and this query.
    EXPECT_GE(std::stoi(left), 500);
    EXPECT_LE(std::stoi(left), 600);
    ASSERT_EQ(s->act(s->p, id, "add_member", {{"user", s->v_id}, {"role", "viewer"}}).status, 200);
    // P is still within the ten minutes and hears nothing. V has just joined and has no key yet,
    // so this message gives V a first notice and the next one gives none, leaving one each.
    ASSERT_EQ(post(s->m, {{"body", "again"}}).status, 201);
    ASSERT_EQ(post(s->m, {{"body", "and again"}}).status, 201);
    std::vector<std::string> told = {s->p_id + "|1", s->v_id + "|1"};
    // The ids are not known in advance, so the expected rows are sorted to match the order of the
    // query.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(s->sql("select json_extract(data,'$.user'), count(*) from docs where kind='notifications' and "
                     "json_extract(data,'$.title') like 'New message%' group by 1 order by 1"),
              told[0] + "\n" + told[1] + "\n");

    // Archived: no new message, but what is there can still be changed.
    ASSERT_EQ(s->act(s->p, id, "archive").status, 200);
    // P made the space and can edit it, yet is refused too: the archive rule spares no role in the
    // space.
    expect_refusal(post(s->p, {{"body", "late"}}), 400, "this space is archived; restore it before posting");
    EXPECT_EQ(s->call("PATCH", "/api/v1/zuzor_posts/" + mine, s->m, Json{{"body", "hello, edited"}}).status, 200);
    EXPECT_EQ(s->call("PATCH", "/api/v1/zuzor_posts/" + mine, s->p, Json{{"pinned", true}}).status, 200);
    ASSERT_EQ(s->act(s->p, id, "restore").status, 200);
    auto by_p = post(s->p, {{"body", "back"}});
    ASSERT_EQ(by_p.status, 201);
    const std::string ps = body_json(by_p)["id"];

    // Changes of messages.
    const std::string path = "/api/v1/zuzor_posts/" + mine;
    // Refused even though the id is that of the space the message is already in; sending the field
    // is enough.
    expect_refusal(s->call("PATCH", path, s->m, Json{{"zuzor", id}}), 400, "a message cannot move to another space");
    // Being an editor of the space allows pinning but not rewriting what others said.
    expect_refusal(s->call("PATCH", path, s->p, Json{{"body", "P's now"}}), 403, "you can only edit your own messages");
    // The reverse also holds: M may edit the text of this message but, as a viewer, may not unpin
    // it.
    expect_refusal(s->call("PATCH", path, s->m, Json{{"pinned", false}}), 403, "only the editors of this space can pin or unpin a message");
    EXPECT_EQ(s->call("PATCH", path, s->p, Json{{"pinned", false}}).status, 200);
    expect_refusal(s->call("DELETE", path, s->n), 403, "you can only delete your own messages");
    EXPECT_EQ(s->call("DELETE", "/api/v1/zuzor_posts/" + ps, s->p).status / 100, 2);
    // The removal comes first to show that an author can still delete an own message after leaving
    // the space, although N, who never belonged to it, could not.
    ASSERT_EQ(s->act(s->p, id, "remove_member", {{"user", s->m_id}}).status, 200);
    EXPECT_EQ(s->call("DELETE", path, s->m).status / 100, 2);

    // The messages follow the space's sensitivity; V may then list none of them.
    auto kept = post(s->p, {{"body", "kept"}});
    ASSERT_EQ(kept.status, 201);
    EXPECT_EQ(s->call("GET", "/api/v1/zuzor_posts?zuzor=" + id, s->v).status, 200);
    // V must see messages before the change; otherwise the empty list further down would prove
    // nothing.
    EXPECT_FALSE(body_json(s->call("GET", "/api/v1/zuzor_posts?zuzor=" + id, s->v))["items"].empty());
    ASSERT_EQ(s->call("PATCH", "/api/v1/spaces/" + id, s->admin, Json{{"sensitivity", 2}}).status, 200);
    // A single distinct value means that messages written earlier took on the new sensitivity as
    // well.
    EXPECT_EQ(s->sql("select distinct json_extract(data,'$.sensitivity') from docs where kind='zuzor_posts'"), "2\n");
    // V is still a member, but membership does not lift the clearance. The request succeeds with
    // an empty list instead of being refused.
    auto hidden = s->call("GET", "/api/v1/zuzor_posts?zuzor=" + id, s->v);
    ASSERT_EQ(hidden.status, 200) << hidden.body;
    EXPECT_EQ(body_json(hidden)["items"], Json::array());

    // Deleting the space takes its messages, not the things it listed.
    auto roads = s->call("POST", "/api/v1/sources", s->admin, Json{{"name", "Roads"}, {"kind", "vector"}});
    const std::string road = body_json(roads)["id"];
    ASSERT_EQ(s->act(s->admin, id, "add_item", {{"kind", "sources"}, {"id", road}}).status, 200);
    // P made the space and may change it, but deleting it needs spaces:delete, which P's role
    // lacks.
    EXPECT_EQ(s->call("DELETE", "/api/v1/spaces/" + id, s->p).status, 403);
    EXPECT_EQ(s->call("DELETE", "/api/v1/spaces/" + id, s->admin).status / 100, 2);
    EXPECT_EQ(s->sql("select count(*) from docs where kind='zuzor_posts' and json_extract(data,'$.zuzor')='" + id + "'"), "0\n");
    // The source was listed in the space when it was deleted and must still exist, since a space
    // refers to things without owning them.
    EXPECT_EQ(s->sql("select count(*) from docs where id='" + road + "'"), "1\n");
}

}  // namespace
}  // namespace vuo
