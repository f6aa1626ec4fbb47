// The helpers that read the store: saved scenes, and guide pictures with their download tickets.
#include <gtest/gtest.h>

#include <chrono>

#include "kernel/accounts/secrets.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/guide_picture.h"
#include "kernel/engine/saved_scene.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

TEST(HelpersStoreTest, SavedScenes) {
    TestKit kit = start_test_kit();
    Engine& e = *kit.engine;
    // 604800 seconds are 7 days (7 × 86400), the period named in the error message below. The last
    // three parts of the key are the texts that saved_scene is later asked for.
    ASSERT_TRUE(kv_set(*e.db, "acquire:scene:o1:p1:s1", R"({"id":"s1","cloud":3})", 604800).ok());
    ASSERT_TRUE(kv_set(*e.db, "acquire:scene:o1:p1:bad", "not json", 604800).ok());
    // Written by SQL to get an expiry of 1, one second after the start of 1970, so the row exists
    // but is long expired.
    ASSERT_TRUE(db_run_statement(*e.db, "INSERT INTO kv (key, value, expires_at) VALUES ('acquire:scene:o1:p1:old', "
                                        "'{\"id\":\"old\"}', 1)",
                                 {})
                    .ok());
    auto found = saved_scene(e, "o1", "p1", Json{{"id", "s1"}});
    ASSERT_TRUE(found.ok());
    EXPECT_EQ((*found)["cloud"], 3);
    // The field id is the text the message should quote, which is not always what was requested.
    struct Case {
        Json requested;
        std::string org;
        std::string id;
    };
    // In turn: an expired row, a value that is not JSON, a scene saved under another organisation,
    // no id, and an id that is a number. The last two are quoted as an empty name.
    for (const Case& c : {Case{{{"id", "old"}}, "o1", "old"}, Case{{{"id", "bad"}}, "o1", "bad"},
                          Case{{{"id", "s1"}}, "o2", "s1"}, Case{Json::object(), "o1", ""}, Case{{{"id", 7}}, "o1", ""}}) {
        auto r = saved_scene(e, c.org, "p1", c.requested);
        ASSERT_FALSE(r.ok()) << c.requested;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        // All five cases share one message, so the answer does not reveal that a scene exists
        // under another organisation.
        EXPECT_EQ(r.error().message, "The picture \"" + c.id +
                                         "\" was not found among your searches (they are kept for 7 days). Search "
                                         "again and choose from the results.");
    }
}

void register_files_if_missing(Registry& reg) {
    // Registers the resource only when the registry lacks it, so the fixture works whether or not
    // the kit brings its own "files".
    if (reg.resource("files")) return;
    add_resource(reg, resource_fields(resource_group(new_resource("files", "file", "Files"), "data"),
                                      {required(text_field("name")), text_field("mime"), int_field("sensitivity")}));
}

class HelpersGuideTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so the kit must stay first: the
    // context and the three files below are all made with it.
    TestKit kit = start_test_kit(register_files_if_missing);
    Context other = kit_org_context(kit, "Other");
    std::string file5 = add_file(kit.org, {{"name", "map.png"}, {"mime", "image/png"}, {"sensitivity", 5}});
    // The name is a number and there is no mime, for the case where an entry has no usable texts.
    std::string plain = add_file(kit.org, {{"name", 7}});
    std::string foreign = add_file(*other.actor.org_id, {{"name", "theirs.png"}, {"mime", "image/png"}});

    std::string add_file(const std::string& org, Json data) {
        auto d = insert_doc_row(*kit.engine, "files", org, data, std::nullopt);
        EXPECT_TRUE(d.ok());
        return d ? d->id : "";
    }
    // The actor is put together by hand and has no stored user, which lets a test combine
    // clearance, permissions and the superadmin flag freely.
    Context viewer(std::int64_t clearance, std::vector<std::string> perms = {"files:read"}, bool superadmin = false) {
        Actor a;
        a.name = "viewer@kit.test";
        a.user_id = "u-viewer";
        a.org_id = kit.org;
        a.clearance = clearance;
        a.permissions = std::move(perms);
        a.superadmin = superadmin;
        return Context{a, kit.engine};
    }
    // Attachments are never stored; only the file they name is looked up in the database.
    static Document attachment_doc(Json data, std::optional<std::string> org, std::string id) {
        Document d;
        d.id = std::move(id);
        d.kind = "category_attachments";
        d.org = std::move(org);
        d.data = std::move(data);
        return d;
    }
    static Document attachment(const Json& file, std::optional<std::string> org) {
        return attachment_doc({{"file", file}, {"caption", "A caption"}}, std::move(org), "att-1");
    }
};

TEST_F(HelpersGuideTest, WhoSeesWhichPicture) {
    struct Case {
        const char* name;
        Context ctx;
        Document att;
        bool shown;
    };
    // The file has sensitivity 5, so clearance 10 is enough and 0 is not, unless the actor is a
    // superadmin. An attachment with an organisation may only show a file of that same
    // organisation, even to a superadmin. One without an organisation may show a foreign file, but
    // to a superadmin only.
    const Case cases[] = {
        {"clearance 10 sees level 5", viewer(10), attachment(file5, kit.org), true},
        {"superadmin at 0 sees level 5", viewer(0, {"*"}, true), attachment(file5, kit.org), true},
        {"clearance 0 does not", viewer(0), attachment(file5, kit.org), false},
        {"without files:read nothing", viewer(10, {"categories:read"}), attachment(file5, kit.org), false},
        {"a file of another organisation for an attachment of ours", viewer(0, {"*"}, true),
         attachment(foreign, kit.org), false},
        {"a shared attachment naming another organisation's file, for a member", viewer(10, {"*"}),
         attachment(foreign, std::nullopt), false},
        {"the same for a superadmin", viewer(0, {"*"}, true), attachment(foreign, std::nullopt), true},
        {"no file text", viewer(10), attachment(5, kit.org), false},
        {"a missing file", viewer(10), attachment("no-such-file", kit.org), false},
    };
    for (const auto& c : cases) EXPECT_EQ(guide_picture_entry(c.ctx, c.att).has_value(), c.shown) << c.name;
}

TEST_F(HelpersGuideTest, EachEntryCarriesANewTicket) {
    Context ctx = viewer(10);
    auto first = guide_picture_entry(ctx, attachment(file5, kit.org));
    auto second = guide_picture_entry(ctx, attachment(file5, kit.org));
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["id"], "att-1");
    EXPECT_EQ((*first)["file"], file5);
    EXPECT_EQ((*first)["name"], "map.png");
    EXPECT_EQ((*first)["mime"], "image/png");
    EXPECT_EQ((*first)["caption"], "A caption");
    EXPECT_NE((*first)["link"], (*second)["link"]);
    std::string link = (*first)["link"];
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    ASSERT_EQ(link.rfind("/dl/vuo_", 0), 0u) << link;
    // Cuts off the 4 characters of "/dl/" but keeps "vuo_", which belongs to the ticket: 4
    // characters plus 64 more give the 68 below.
    std::string ticket = link.substr(4);
    EXPECT_EQ(ticket.size(), 68u);

    auto rows = db_query_rows(*kit.engine->db, "SELECT key, value, expires_at FROM kv WHERE key LIKE 'dl:%' ORDER BY key", {});
    ASSERT_TRUE(rows.ok());
    // One row for each of the two calls above; a ticket is not reused for the same picture.
    ASSERT_EQ(rows->size(), 2u);
    bool found = false;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& row : *rows) {
        const std::string& key = std::get<std::string>(row[0]);
        const std::string& value = std::get<std::string>(row[1]);
        EXPECT_EQ(key.find(ticket), std::string::npos) << "the ticket itself is never stored";
        EXPECT_EQ(value.find(ticket), std::string::npos);
        EXPECT_EQ(Json::parse(value), (Json{{"file", file5}, {"org", kit.org}}));
        auto expires = std::get<std::int64_t>(row[2]);
        // A ticket lives for 600 seconds. The 5 seconds of tolerance cover the time between making
        // the entries and reading the clock here.
        EXPECT_NEAR(static_cast<double>(expires - now), 600.0, 5.0);
        // The key holds the SHA-256 of the whole ticket, prefix included, so a download has to
        // hash the ticket it is given to find the row. Only one of the two rows belongs to the
        // first link.
        if (key == "dl:" + sha256_hex(ticket)) found = true;
    }
    EXPECT_TRUE(found);

    // Built with attachment_doc because attachment would add a caption. A name that is not text, a
    // missing mime and a missing caption come out as null, and the picture is still shown.
    auto bare = guide_picture_entry(ctx, attachment_doc({{"file", plain}}, kit.org, "att-2"));
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ((*bare)["name"], nullptr);
    EXPECT_EQ((*bare)["mime"], nullptr);
    EXPECT_EQ((*bare)["caption"], nullptr);
}

}  // namespace
