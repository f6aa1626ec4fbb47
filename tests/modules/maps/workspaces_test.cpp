// Saved maps through the generic document operations: who may open them to whom, the public link's
// fingerprint, copies, the picture link, and the comments that follow a map.
#include <gtest/gtest.h>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/testkit.h"

namespace vuo {
namespace {

// Exercises saved maps and their comments through the document operations, as a maker, a
// colleague, administrators and outsiders. The tests check answers as the callers see them and
// then often the stored rows, because a link's fingerprint, a file's map or a comment's
// sensitivity is written as a side effect. Sharing steps depend on each other: a public link must
// be taken back before a map can become private, and a private map cannot get one.
class WorkspacesTest : public ::testing::Test {
protected:
    // Declared first because both users are created inside this kit.
    TestKit kit = start_test_kit();
    Context maker = kit_user_context(kit, {"editor"});
    Context colleague = kit_user_context(kit, {"editor"});

    // On failure the test is marked as failed and an empty document comes back, so later checks in
    // the same test fail on it too.
    Document make_map(const Context& who, Json data) {
        auto doc = create_doc(who, "workspaces", std::move(data));
        EXPECT_TRUE(doc.ok()) << doc.error().message;
        return doc.ok() ? *doc : Document{};
    }
    std::string failure(const Result<Document>& r) { return r.ok() ? "ok" : r.error().message; }
    // The condition is pasted into the SQL as it stands, and covers documents of every kind unless
    // it names one. A failed query gives -1, which no expected count can equal.
    std::int64_t count(const std::string& where) {
        auto rows = db_query_rows(*kit.engine->db, "SELECT count(*) FROM docs WHERE " + where, {});
        return rows.ok() ? std::get<std::int64_t>((*rows)[0][0]) : -1;
    }
};

TEST_F(WorkspacesTest, NewMapDefaults) {
    Document map = make_map(maker, {{"name", "Harbour"}});
    EXPECT_EQ(map.data["layers"], Json::array());
    EXPECT_EQ(map.data["notes"], Json::array());
    EXPECT_EQ(map.data["auto_filters"], Json::array());
    EXPECT_EQ(map.data["sharing"], "org");
    EXPECT_EQ(map.data["sensitivity"], 0);
    // The default filters count as chosen: the maker is who automatic runs act as.
    EXPECT_EQ(map.data["auto_run_as"], *maker.actor.user_id);
    // The view has no default; it stays absent until someone sets it.
    EXPECT_FALSE(map.data.contains("view"));
}

TEST_F(WorkspacesTest, WhoMayOpenTheMapToWhom) {
    // Both users are named on the map, so what the colleague is refused below is not for want of
    // access to it.
    Document map = make_map(maker, {{"name", "Harbour"}, {"shared_with", {*colleague.actor.user_id, *maker.actor.user_id}}});
    auto refused = update_doc(colleague, "workspaces", map.id, {{"sharing", "private"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().message, "only the person who made this map can change who it is open to");
    // The colleague may edit the contents; the limit is on who the map is open to.
    EXPECT_EQ(failure(update_doc(colleague, "workspaces", map.id, {{"layers", Json::array()}})), "ok");
    // Sending the value that is already stored is not a change, so a client may save the whole map
    // back.
    EXPECT_EQ(failure(update_doc(colleague, "workspaces", map.id, {{"sharing", "org"}})), "ok");
    // The same two people in the other order: the list is compared by who is in it and not by
    // position.
    EXPECT_EQ(failure(update_doc(colleague, "workspaces", map.id,
                                 {{"shared_with", {*maker.actor.user_id, *colleague.actor.user_id}}})), "ok");
    // Taking oneself off the list is a change of who may open the map, and so is refused as well.
    EXPECT_EQ(failure(update_doc(colleague, "workspaces", map.id, {{"shared_with", {*maker.actor.user_id}}})),
              "only the person who made this map can change who it is open to");

    // A copy of the context, so the extra permission does not leak into the later checks on
    // `colleague`.
    Context admin_holder = colleague;
    admin_holder.actor.permissions.push_back("workspaces:admin");
    EXPECT_EQ(failure(update_doc(admin_holder, "workspaces", map.id, {{"shared_with", Json::array()}})), "ok");
    // An entry starting with "!" takes a permission away even though the same list also grants it.
    Context denied = admin_holder;
    denied.actor.permissions.push_back("!workspaces:admin");
    EXPECT_EQ(failure(update_doc(denied, "workspaces", map.id, {{"sharing", "private"}})),
              "only the person who made this map can change who it is open to");
    // The admin holder emptied `shared_with` above, so turning the map private now shuts the
    // colleague out.
    EXPECT_EQ(failure(update_doc(kit_admin_context(kit), "workspaces", map.id, {{"sharing", "private"}})), "ok");

    // A private map is hidden from the people it does not name.
    EXPECT_EQ(get_doc(colleague, "workspaces", map.id).error().kind, ErrorKind::not_found);
    // Listing skips the hidden map without an error, while opening it by id says "not found".
    auto listed = list_docs(colleague, "workspaces", ListQuery{});
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->items.empty());
    // Naming the colleague opens the map to them again while its sharing stays private.
    EXPECT_EQ(failure(update_doc(maker, "workspaces", map.id, {{"shared_with", {*colleague.actor.user_id}}})), "ok");
    EXPECT_TRUE(get_doc(colleague, "workspaces", map.id).ok());

    Context outsider = kit_org_context(kit, "Elsewhere");
    EXPECT_EQ(failure(update_doc(maker, "workspaces", map.id, {{"shared_with", {*outsider.actor.user_id}}})),
              "You can only choose people from your own organization.");
}

TEST_F(WorkspacesTest, PublicLinkKeepsOnlyItsFingerprint) {
    Document map = make_map(maker, {{"name", "Harbour"}});
    auto shared = run_action(maker, "workspaces", map.id, "share_public", Json::object());
    ASSERT_TRUE(shared.ok()) << shared.error().message;
    const std::string token = (*shared)["token"];
    EXPECT_EQ(token.size(), 68u);
    EXPECT_EQ(token.substr(0, 4), "vuo_");
    auto stored = load_doc(*kit.engine, "workspaces", map.id);
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ((*stored)->data["public_token"], sha256_hex(token));
    EXPECT_EQ((*stored)->data["public_shared_by"], *maker.actor.user_id);
    // The search leaves out the four-character prefix, so it would also find the secret if it had
    // been stored without it.
    EXPECT_EQ(count("data LIKE '%" + token.substr(4) + "%'"), 0);

    // Someone else who asks for the link while it exists learns that the map is shared, but gets
    // no token.
    EXPECT_EQ(*run_action(colleague, "workspaces", map.id, "share_public", Json::object()), (Json{{"shared", true}}));
    EXPECT_EQ(failure(update_doc(maker, "workspaces", map.id, {{"sharing", "private"}})),
              "this map has a public link; stop sharing it first, then make it private");
    EXPECT_EQ(*run_action(maker, "workspaces", map.id, "unshare", Json::object()), (Json{{"shared", false}}));
    stored = load_doc(*kit.engine, "workspaces", map.id);
    EXPECT_FALSE((*stored)->data.contains("public_token"));
    EXPECT_FALSE((*stored)->data.contains("public_shared_by"));
    // Both link fields were removed above, so this share starts anew and its token differs from
    // the first.
    auto again = run_action(maker, "workspaces", map.id, "share_public", Json::object());
    ASSERT_TRUE(again.ok());
    EXPECT_NE((*again)["token"], token);
    // The second share put a link back, so it has to be removed again before the map can become
    // private.
    EXPECT_EQ(*run_action(maker, "workspaces", map.id, "unshare", Json::object()), (Json{{"shared", false}}));
    EXPECT_EQ(failure(update_doc(maker, "workspaces", map.id, {{"sharing", "private"}})), "ok");

    // The same rule from the other side: the map is private now and so cannot get a link.
    auto private_share = run_action(maker, "workspaces", map.id, "share_public", Json::object());
    EXPECT_EQ(private_share.error().message,
              "a map that is only for you cannot have a public link; share it with the organization first");
    // This map is open to the organization, so its sensitivity of 1 is what stands in the way; the
    // default of 0 did not.
    Document sensitive = make_map(maker, {{"name", "Quiet"}, {"sensitivity", 1}});
    EXPECT_EQ(run_action(maker, "workspaces", sensitive.id, "share_public", Json::object()).error().message,
              "a map marked as sensitive cannot be shared publicly");
    // The fingerprint is set by the share action; a plain update may not write it, not even one
    // from the map's maker.
    EXPECT_EQ(failure(update_doc(maker, "workspaces", map.id, {{"public_token", "x"}})),
              "workspace: \"public_token\" is read-only");
}

TEST_F(WorkspacesTest, DuplicateLeavesThePersonalPartsBehind) {
    Document map = make_map(maker, {{"name", "Harbour"}, {"tags", {"port"}}, {"auto_models", Json::array()},
                                    {"layers", {{{"id", "a"}, {"type", "geojson"}, {"data", {{"type", "FeatureCollection"}, {"features", Json::array()}}}}}}});
    // These steps give the map a link, a star and the archived mark, so that the copy has
    // something to leave behind.
    ASSERT_TRUE(run_action(maker, "workspaces", map.id, "share_public", Json::object()).ok());
    ASSERT_TRUE(run_action(maker, "workspaces", map.id, "star", Json::object()).ok());
    ASSERT_TRUE(update_doc(maker, "workspaces", map.id, {{"archived", true}}).ok());

    // The colleague makes the copy, which tells fields that follow the copier apart from fields
    // kept from the first maker.
    auto copy = run_action(colleague, "workspaces", map.id, "duplicate", Json::object());
    ASSERT_TRUE(copy.ok()) << copy.error().message;
    EXPECT_EQ((*copy)["name"], "Copy of Harbour");
    EXPECT_EQ((*copy)["created_by"], *colleague.actor.user_id);
    EXPECT_EQ((*copy)["tags"], Json::array({"port"}));
    EXPECT_EQ((*copy)["layers"].size(), 1u);
    // The copy starts unarchived with the field present, whereas the personal fields below are
    // missing altogether.
    EXPECT_EQ((*copy)["archived"], false);
    for (const char* gone : {"public_token", "public_shared_by", "starred_by", "auto_models"})
        EXPECT_FALSE(copy->contains(gone)) << gone;
    // The copied filters are the copier's now: automatic runs of the copy never act as the first maker.
    EXPECT_EQ((*copy)["auto_run_as"], *colleague.actor.user_id);

    std::string long_name(250, 'n');
    // The text stays 250 bytes but now has 249 letters. Its first 200 letters are one of two bytes
    // and 199 of one byte, hence the 201 bytes expected below.
    long_name.replace(0, 2, "\xc3\xa9");  // a two-byte letter counts once
    auto cut = run_action(colleague, "workspaces", map.id, "duplicate", {{"name", long_name}});
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ((*cut)["name"], long_name.substr(0, 201));
    // A name of spaces counts as not given, so the default name is used.
    auto blank = run_action(colleague, "workspaces", map.id, "duplicate", {{"name", "   "}});
    EXPECT_EQ((*blank)["name"], "Copy of Harbour");
}

TEST_F(WorkspacesTest, PictureOfTheMap) {
    auto picture = insert_doc_row(*kit.engine, "files", kit.org, {{"name", "a.png"}, {"mime", "image/png"}}, maker.actor.user_id);
    auto text = insert_doc_row(*kit.engine, "files", kit.org, {{"name", "a.txt"}, {"mime", "text/plain"}}, maker.actor.user_id);
    Context outsider = kit_org_context(kit, "Elsewhere");
    // This file is an image too, so its refusal can come from nothing but the other organization
    // it belongs to.
    auto theirs = insert_doc_row(*kit.engine, "files", *outsider.actor.org_id, {{"name", "b.png"}, {"mime", "image/png"}},
                                 outsider.actor.user_id);
    ASSERT_TRUE(picture.ok() && text.ok() && theirs.ok());

    EXPECT_EQ(failure(create_doc(maker, "workspaces", {{"name", "A"}, {"thumbnail", theirs->id}})), "that picture does not exist");
    EXPECT_EQ(failure(create_doc(maker, "workspaces", {{"name", "A"}, {"thumbnail", text->id}})), "the map picture must be an image");
    // The first map to use the picture is written on the file. The second map may use it as well
    // but must not replace that entry.
    Document first = make_map(maker, {{"name", "First"}, {"thumbnail", picture->id}});
    Document second = make_map(maker, {{"name", "Second"}});
    ASSERT_TRUE(update_doc(maker, "workspaces", second.id, {{"thumbnail", picture->id}}).ok());
    auto file = load_doc(*kit.engine, "files", picture->id);
    EXPECT_EQ((*file)->data["workspace"], first.id);
}

TEST_F(WorkspacesTest, CommentsFollowTheirMap) {
    Document map = make_map(maker, {{"name", "Harbour"}, {"sensitivity", 2}});
    auto comment = [&](const Context& who, const std::string& body) {
        return create_doc(who, "workspace_comments", {{"workspace", map.id}, {"body", body}});
    };
    EXPECT_EQ(failure(comment(colleague, std::string(5001, 'a'))), "a comment can be at most 5000 characters");
    // 4999 letters and two spaces make 5001: the length is measured before any spaces at the end
    // are dropped.
    EXPECT_EQ(failure(comment(colleague, std::string(4999, 'a') + "  ")), "a comment can be at most 5000 characters");
    // The last three bytes are an em space, so blank means more here than the ASCII spaces.
    EXPECT_EQ(failure(comment(colleague, " \n\t\xe2\x80\x83")), "write something before you post");
    std::string wide;
    for (int i = 0; i < 5000; ++i) wide += "\xc3\xa9";
    // 10000 bytes but 5000 letters, so it is accepted. It stays stored and is one of the two
    // comments counted further down.
    EXPECT_EQ(failure(comment(colleague, wide)), "ok");

    auto mine = comment(colleague, "Looks busy");
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(mine->data["author"], *colleague.actor.user_id);
    // The comment takes the map's sensitivity at creation, without the caller sending it.
    EXPECT_EQ(mine->data["sensitivity"], 2);

    EXPECT_EQ(failure(update_doc(colleague, "workspace_comments", mine->id, {{"workspace", map.id}})),
              "a comment cannot be moved to another map");
    // The author is fixed as firmly as the map: even the system context is refused, and with the
    // same message, though the value sent is the current one.
    EXPECT_EQ(failure(update_doc(kit_system_context(kit), "workspace_comments", mine->id, {{"author", *colleague.actor.user_id}})),
              "a comment cannot be moved to another map");
    // Owning the map does not give the right to change another person's words, and neither does
    // being an administrator.
    auto by_maker = update_doc(maker, "workspace_comments", mine->id, {{"body", "edited"}});
    EXPECT_EQ(by_maker.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(by_maker.error().message, "you can only change your own comments");
    EXPECT_EQ(failure(update_doc(kit_admin_context(kit), "workspace_comments", mine->id, {{"body", "edited"}})),
              "you can only change your own comments");
    EXPECT_EQ(failure(update_doc(colleague, "workspace_comments", mine->id, {{"body", "edited"}})), "ok");

    ASSERT_TRUE(update_doc(maker, "workspaces", map.id, {{"sensitivity", 3}}).ok());
    // Both stored comments, the long one and the edited one, must follow the map from 2 to 3.
    EXPECT_EQ(count("kind = 'workspace_comments' AND json_extract(data, '$.sensitivity') = 3"), 2);

    Context third = kit_user_context(kit, {"editor"});
    auto theirs = comment(maker, "Mine to delete");
    // The third user neither wrote this comment nor made the map, the two grounds that the message
    // names.
    auto refused = delete_doc(third, "workspace_comments", theirs->id);
    EXPECT_EQ(refused.error().message, "you can only delete your own comments, or any comment on your own map");
    // The maker could not edit this comment but may delete it, because it is on their own map.
    EXPECT_TRUE(delete_doc(maker, "workspace_comments", mine->id).ok());

    // A private map hides its comments from everyone it does not name.
    ASSERT_TRUE(update_doc(maker, "workspaces", map.id, {{"sharing", "private"}}).ok());
    auto seen = list_docs(third, "workspace_comments", ListQuery{});
    ASSERT_TRUE(seen.ok());
    EXPECT_TRUE(seen->items.empty());
    // Posting fails with "not found" as well, so a hidden map cannot be detected by commenting on
    // it.
    EXPECT_EQ(comment(third, "hello").error().kind, ErrorKind::not_found);

    // Two comments are still stored here, the long one and the maker's, so the count of 0 shows
    // that they went with the map.
    ASSERT_TRUE(delete_doc(maker, "workspaces", map.id).ok());
    EXPECT_EQ(count("kind = 'workspace_comments'"), 0);
}

}  // namespace
}  // namespace vuo
