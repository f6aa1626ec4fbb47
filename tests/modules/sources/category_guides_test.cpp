// Category guides, properties and the category tree through the engine's generic operations and the command
// "categories.guide" on a kit engine.
#include <gtest/gtest.h>

#include <regex>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

namespace vuo {
namespace {

// Tests the rules of categories from end to end: documents go in through create_doc, update_doc
// and delete_doc, the guide comes back through execute_command, and a few SQL counts look at what
// is left in the tables. Each test gets its own fixture object and so its own kit and
// administrator. The helpers return ids, which the tests use to link categories, files and
// attachments. When a helper fails it records the failure and returns an empty id, so the test
// runs on and later failures may only be a result of the first.
struct CategoryGuidesTest : ::testing::Test {
    TestKit kit = start_test_kit();
    // Members are initialised in the order they are declared, so kit has to stay above this line.
    Context admin = kit_admin_context(kit);

    std::string category(Json data) {
        auto c = create_doc(admin, "categories", std::move(data));
        EXPECT_TRUE(c.ok()) << (c ? "" : c.error().message);
        return c ? c->id : "";
    }
    // Writes the row with insert_doc_row instead of create_doc, so the test chooses the
    // organisation itself and the row holds just the data it is given.
    std::string stored_file(const std::optional<std::string>& org, Json data) {
        auto d = insert_doc_row(*kit.engine, "files", org, std::move(data), std::nullopt);
        EXPECT_TRUE(d.ok());
        return d ? d->id : "";
    }
    // The context is a parameter because it decides who owns the attachment: most tests attach as
    // the administrator, one attaches as the system.
    std::string attach(const Context& ctx, const std::string& cat, const std::string& file, int order) {
        auto a = create_doc(ctx, "category_attachments", Json{{"category", cat}, {"file", file}, {"order", order}});
        EXPECT_TRUE(a.ok()) << (a ? "" : a.error().message);
        return a ? a->id : "";
    }
    // Turns both outcomes into one text, so that a table needs a single column for them: "stored"
    // for success, otherwise the message.
    std::string message(const Result<Document>& r) { return r ? "stored" : r.error().message; }
};

TEST_F(CategoryGuidesTest, GuideAndCaptionLengthsCountCharacters) {
    std::string four_bytes;
    // 10,000 characters of four bytes make 40,000 bytes. A limit that counted bytes would refuse
    // this guide, one that counts characters must take it.
    for (int i = 0; i < 10000; ++i) four_bytes += "\xF0\x9F\x8C\x8D";
    struct Case {
        const char* name;
        std::string guide;
        const char* outcome;
    } cases[] = {
        {"20,000 characters", std::string(20000, 'g'), "stored"},
        {"20,001 characters", std::string(20001, 'g'), "The guide is too long (at most 20,000 characters)."},
        {"10,000 four-byte characters", four_bytes, "stored"},
    };
    // The number gives each category a name of its own (G0, G1, G2), so the guide alone decides
    // the outcome.
    int n = 0;
    for (const auto& c : cases)
        EXPECT_EQ(message(create_doc(admin, "categories", Json{{"name", "G" + std::to_string(n++)}, {"guide", c.guide}})),
                  c.outcome)
            << c.name;
    std::string id = category({{"name", "Edited"}});
    // The limit has to hold for an update as well, not just when the category is created.
    EXPECT_EQ(message(update_doc(admin, "categories", id, Json{{"guide", std::string(20001, 'g')}})),
              "The guide is too long (at most 20,000 characters).");
    std::string file = stored_file(kit.org, {{"name", "a.png"}, {"mime", "image/png"}});
    auto too_long = create_doc(admin, "category_attachments",
                               Json{{"category", id}, {"file", file}, {"caption", std::string(301, 'c')}});
    EXPECT_EQ(message(too_long), "The caption is too long (at most 300 characters).");
}

TEST_F(CategoryGuidesTest, GuideListsVisibleAttachmentsInOrderWithHashedTickets) {
    std::string cat = category({{"name", "Ships"}, {"color", "#123456"}, {"guide", "Long and grey."}});
    std::string file = stored_file(kit.org, {{"name", "ship.png"}, {"mime", "image/png"}});
    std::string secret = stored_file(kit.org, {{"name", "secret.png"}, {"mime", "image/png"}, {"sensitivity", 50}});
    // The attachments are made out of order on purpose: place 2 first, then two with place 1. The
    // expected list can therefore not come from the order of creation alone.
    std::string second = attach(admin, cat, file, 2);
    std::string first_a = attach(admin, cat, file, 1);
    std::string first_b = attach(admin, cat, file, 1);
    std::string hidden = attach(admin, cat, secret, 3);

    auto guide = execute_command(admin, "categories.guide", {{"category", cat}});
    ASSERT_TRUE(guide.ok()) << guide.error().message;
    // The whole object is compared, so an extra field in the answer fails the test too. The outer
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(guide->at("category"),
              (Json{{"color", "#123456"}, {"guide", "Long and grey."}, {"id", cat}, {"name", "Ships"}}));
    std::vector<std::string> ids;
    for (const auto& item : guide->at("attachments")) ids.push_back(item["id"]);
    // Equal places keep the order the pictures were attached in; the administrator passes the clearance of the
    // sensitive file.
    EXPECT_EQ(ids, (std::vector<std::string>{first_a, first_b, second, hidden}));
    const Json& item = guide->at("attachments")[0];
    EXPECT_EQ(item["name"], "ship.png");
    EXPECT_EQ(item["mime"], "image/png");
    // attach() gives no caption, and it comes back as null, not as an empty text.
    EXPECT_EQ(item["caption"], nullptr);
    EXPECT_EQ(item["file"], file);
    std::string link = item["link"];
    // rfind with position 0 tests only the start of the text. It is an ASSERT because substr(4)
    // below cuts off exactly the four characters of "/dl/".
    ASSERT_EQ(link.rfind("/dl/", 0), 0u);
    std::string ticket = link.substr(4);
    EXPECT_TRUE(std::regex_match(ticket, std::regex("^vuo_[0-9a-f]{64}$"))) << ticket;
    // Only the ticket's digest is kept.
    auto rows = db_query_rows(*kit.engine->db, "SELECT count(*) FROM kv WHERE key LIKE 'dl:%' AND instr(key, ?) > 0",
                              {ticket});
    // The readable ticket must appear in no key, while the next query must find exactly one key
    // made from its SHA-256 digest. Without the second count, a ticket that was never stored would
    // pass as well.
    EXPECT_EQ(std::get<std::int64_t>(rows->at(0)[0]), 0);
    rows = db_query_rows(*kit.engine->db, "SELECT count(*) FROM kv WHERE key = ?", {"dl:" + sha256_hex(ticket)});
    EXPECT_EQ(std::get<std::int64_t>(rows->at(0)[0]), 1);
    // Every call issues a new ticket. Since only a digest is kept, an earlier link could not be
    // rebuilt from the table anyway.
    auto again = execute_command(admin, "categories.guide", {{"category", cat}});
    EXPECT_NE(again->at("attachments")[0]["link"], link);

    // A viewer does not reach the file with sensitivity 50. Its attachment is left out completely,
    // so three of the four remain, and the command still succeeds.
    Context low = kit_user_context(kit, {"viewer"});
    auto seen = execute_command(low, "categories.guide", {{"category", cat}});
    ASSERT_TRUE(seen.ok()) << seen.error().message;
    std::vector<std::string> low_ids;
    for (const auto& i : seen->at("attachments")) low_ids.push_back(i["id"]);
    EXPECT_EQ(low_ids.size(), 3u);
    EXPECT_EQ(std::find(low_ids.begin(), low_ids.end(), hidden), low_ids.end());

    std::string bare = category({{"name", "Bare"}});
    auto empty = execute_command(admin, "categories.guide", {{"category", bare}});
    // A category without a guide answers with null, but its attachments are an empty list, so a
    // caller can loop over them without a test for null.
    EXPECT_EQ(empty->at("category")["guide"], nullptr);
    EXPECT_EQ(empty->at("attachments"), Json::array());

    // A member of another organisation gets no link to our file through an organisation-less attachment.
    Context system = kit_system_context(kit);
    auto shared = create_doc(system, "categories", Json{{"name", "Shared"}});
    ASSERT_TRUE(shared.ok());
    // The category and the attachment are made by the system, but the file still belongs to the
    // kit's organisation. That difference is what the next call tests.
    attach(system, shared->id, file, 0);
    Context other = kit_org_context(kit, "Other");
    auto theirs = execute_command(other, "categories.guide", {{"category", shared->id}});
    ASSERT_TRUE(theirs.ok()) << theirs.error().message;
    EXPECT_EQ(theirs->at("attachments"), Json::array());
    // The counter-check: the administrator does see the attachment, so the empty list above is due
    // to the reader and not to a broken link.
    EXPECT_EQ(execute_command(admin, "categories.guide", {{"category", shared->id}})->at("attachments").size(), 1u);

    // Deleting the category removes its attachments, never their files.
    ASSERT_TRUE(delete_doc(admin, "categories", cat).ok());
    // Counts in the table itself, so that an attachment which was merely hidden from the reader
    // would still be found.
    rows = db_query_rows(*kit.engine->db,
                         "SELECT count(*) FROM docs WHERE kind = 'category_attachments' AND json_extract(data, '$.category') = ?",
                         {cat});
    EXPECT_EQ(std::get<std::int64_t>(rows->at(0)[0]), 0);
    // The outer result says whether the read worked, the inner optional whether the file is there.
    EXPECT_TRUE(load_doc(*kit.engine, "files", file)->has_value());
}

TEST_F(CategoryGuidesTest, PropertiesAreCleanedAndBounded) {
    // Seven entries go in and five come out. Names and values are trimmed, 5 and true become text,
    // the list becomes its JSON text, and a missing value becomes an empty one. The entry with
    // both parts empty and the bare "x" are dropped without an error.
    Json given = Json::array({Json{{"name", " Size "}, {"value", " big "}}, Json{{"name", "n"}, {"value", 5}},
                              Json{{"name", "t"}, {"value", true}}, Json{{"name", ""}, {"value", ""}}, "x",
                              Json{{"name", "list"}, {"value", Json::array({1, "a"})}}, Json{{"name", "none"}}});
    auto stored = create_doc(admin, "categories", Json{{"name", "P"}, {"properties", given}});
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->data["properties"],
              Json::parse(R"([{"name":"Size","value":"big"},{"name":"n","value":"5"},{"name":"t","value":"true"},)"
                          R"({"name":"list","value":"[1,\"a\"]"},{"name":"none","value":""}])"));
    // A category created without properties gets an empty list, so the field can be read as a list
    // from the start.
    EXPECT_EQ(create_doc(admin, "categories", Json{{"name", "Q"}})->data["properties"], Json::array());

    // Builds n properties with different names by adding the index, or the check for repeated
    // names would refuse the list first. The names are thus longer than name_len: named(51, 1, 1)
    // runs from a0 to a50.
    auto named = [](int n, std::size_t name_len, std::size_t value_len) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i)
            list.push_back(Json{{"name", std::string(name_len, 'a') + std::to_string(i)}, {"value", std::string(value_len, 'v')}});
        return list;
    };
    Json fifty_one = named(51, 1, 1);
    Json fifty_plus_empty = named(50, 1, 1);
    // This is entry 51, with a blank name and no value. The list is still stored, so empty entries
    // are dropped before the limit of 50 is applied.
    fifty_plus_empty.push_back(Json{{"name", " "}, {"value", nullptr}});
    // Names are compared without regard to case for ASCII letters only: "Size" and "size" clash,
    // "Ä" and "ä" do not. The message names the later of the two spellings. An entry with a value
    // but no name is refused and not dropped, as that would lose what was typed.
    struct Case {
        const char* name;
        Json properties;
        const char* outcome;
    } cases[] = {
        {"case-blind repeat", Json::array({Json{{"name", "Size"}}, Json{{"name", "size"}}}),
         "the property \"size\" is listed twice"},
        {"non-ASCII case differs", Json::array({Json{{"name", "Ä"}}, Json{{"name", "ä"}}}), "stored"},
        {"value without name", Json::array({Json{{"value", "v"}}}), "every property needs a name"},
        {"81-character name", Json::array({Json{{"name", std::string(81, 'n')}}}),
         "a property name is at most 80 characters and its value at most 500"},
        {"80 and 500", Json::array({Json{{"name", std::string(80, 'n')}, {"value", std::string(500, 'v')}}}), "stored"},
        {"501-character value", Json::array({Json{{"name", "n"}, {"value", std::string(501, 'v')}}}),
         "a property name is at most 80 characters and its value at most 500"},
        {"51 properties", fifty_one, "a category has at most 50 properties"},
        {"50 and one dropped", fifty_plus_empty, "stored"},
        {"a text", "x", "properties must be a list of {name, value}"},
    };
    int n = 0;
    for (const auto& c : cases)
        EXPECT_EQ(message(create_doc(admin, "categories", Json{{"name", "C" + std::to_string(n++)}, {"properties", c.properties}})),
                  c.outcome)
            << c.name;
    // An update without properties leaves them alone.
    auto kept = update_doc(admin, "categories", stored->id, Json{{"color", "#000000"}});
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->data["properties"].size(), 5u);
}

TEST_F(CategoryGuidesTest, TreeRefusesLoopsAndDepthAndLiftsChildren) {
    // The tree is A at the top, B under it, and C and D side by side under B.
    std::string a = category({{"name", "A"}});
    std::string b = category({{"name", "B"}, {"parent", a}});
    std::string c = category({{"name", "C"}, {"parent", b}});
    std::string d = category({{"name", "D"}, {"parent", b}});
    const char* loop = "a category cannot be placed under itself or under one of its own sub-categories";
    // From C the way up leads through B back to A, so this move would close a loop. The next line
    // tries the shortest loop, a category under itself.
    EXPECT_EQ(message(update_doc(admin, "categories", a, Json{{"parent", c}})), loop);
    EXPECT_EQ(message(update_doc(admin, "categories", a, Json{{"parent", a}})), loop);
    EXPECT_EQ(message(update_doc(admin, "categories", c, Json{{"parent", nullptr}})), "stored");
    // C goes back under B because the deletion further down expects to find it among B's children.
    ASSERT_EQ(message(update_doc(admin, "categories", c, Json{{"parent", b}})), "stored");

    // A chain of n categories, the topmost without parent; its lowest is the new parent.
    auto chain = [&](int n, const std::string& prefix) {
        std::string parent;
        for (int i = 0; i < n; ++i) {
            Json data{{"name", prefix + std::to_string(i)}};
            if (!parent.empty()) data["parent"] = parent;
            // The new category becomes the parent of the next one, so the id returned at the end
            // is that of the lowest.
            parent = category(data);
        }
        return parent;
    };
    std::string mover = category({{"name", "Mover"}});
    // 49 categories above the mover make 50 levels and are accepted. With 50 above it there would
    // be 51, so the limit counts the moved category too.
    EXPECT_EQ(message(update_doc(admin, "categories", mover, Json{{"parent", chain(49, "k")}})), "stored");
    EXPECT_EQ(message(update_doc(admin, "categories", mover, Json{{"parent", chain(50, "l")}})),
              "the category tree is too deep");

    std::string file = stored_file(kit.org, {{"name", "b.png"}});
    attach(admin, b, file, 0);
    ASSERT_TRUE(delete_doc(admin, "categories", b).ok());
    // B's children move up to B's own parent. Both are checked, so lifting only the first child
    // would be noticed.
    EXPECT_EQ(doc_str(*get_doc(admin, "categories", c), "parent"), std::optional<std::string>(a));
    EXPECT_EQ(doc_str(*get_doc(admin, "categories", d), "parent"), std::optional<std::string>(a));
    ASSERT_TRUE(delete_doc(admin, "categories", a).ok());
    // A had no parent to hand on, so C becomes a top category. The key is gone from the data, not
    // set to null.
    EXPECT_FALSE(get_doc(admin, "categories", c)->data.contains("parent"));
    // The count needs no filter: the one attachment in this test was made on B.
    auto rows = db_query_rows(*kit.engine->db, "SELECT count(*) FROM docs WHERE kind = 'category_attachments'", {});
    EXPECT_EQ(std::get<std::int64_t>(rows->at(0)[0]), 0);
    EXPECT_TRUE(load_doc(*kit.engine, "files", file)->has_value());
}

}  // namespace
}  // namespace vuo
