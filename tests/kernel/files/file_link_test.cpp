// File links: the ticket's form, lifetimes, the stored value, and resolving by route.
#include <gtest/gtest.h>

#include <regex>

#include "kernel/accounts/secrets.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/guide_picture.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_link.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// Gives the first column of the first row. A failed query gives -1, which no COUNT can return, so
// an SQL error never passes for a count of 0.
std::int64_t count_rows(const TestKit& kit, const std::string& sql, const SqlParams& params = {}) {
    auto rows = db_query_rows(*kit.engine->db, sql, params);
    return rows && !rows->empty() ? std::get<std::int64_t>((*rows)[0][0]) : -1;
}

// Seconds left by the database's own clock. strftime gives text, hence the CAST, and -1 stands for
// a missing row or a failed query.
std::int64_t lifetime_of(const TestKit& kit, const std::string& route, const std::string& ticket) {
    auto rows = db_query_rows(*kit.engine->db, "SELECT expires_at - CAST(strftime('%s','now') AS INTEGER) FROM kv WHERE key = ?1",
                              {file_link_key(route, ticket)});
    return rows && !rows->empty() ? std::get<std::int64_t>((*rows)[0][0]) : -1;
}

}  // namespace

TEST(FileLinkTest, TicketsLifetimesAndStoredValues) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto file = store_file_bytes(admin, "a.txt", "", "abc", "upload");
    ASSERT_TRUE(file);

    // Pairs of seconds asked for and seconds granted. The lifetime is held between 10 and 3600: 0,
    // -5 and 5 are raised to 10, 600 stays, and 86400 is cut to 3600.
    const std::pair<std::int64_t, std::int64_t> lifetimes[] = {{0, 10}, {-5, 10}, {5, 10}, {600, 600}, {86400, 3600}};
    for (const auto& [asked, granted] : lifetimes) {
        auto ticket = make_file_link(admin, file->id, "dl", asked, Json::object());
        ASSERT_TRUE(ticket);
        // The prefix is followed by exactly 64 lower-case hex digits, the length of 32 bytes
        // written in hex.
        EXPECT_TRUE(std::regex_match(*ticket, std::regex("^vuo_[0-9a-f]{64}$"))) << *ticket;
        // One second of slack, because the clock may tick between making the link and reading it
        // back: 600 can show as 599.
        EXPECT_NEAR(static_cast<double>(lifetime_of(kit, "dl", *ticket)), static_cast<double>(granted), 1.0) << asked;
    }

    // The extra values try to replace "file" and "org". The real ones must win, or a caller could
    // point a ticket at another file; "style" has no such clash and is kept.
    auto ticket = make_file_link(admin, file->id, "tile", 60, Json{{"file", "other"}, {"org", "x"}, {"style", "grey"}});
    ASSERT_TRUE(ticket);
    auto link = resolve_file_link(*kit.engine, "tile", *ticket);
    // The result has two layers: an error when the look-up fails, and an empty optional when no
    // link matches. Both are asserted before the link is used.
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->has_value());
    EXPECT_EQ((*link)->stored, (Json{{"file", file->id}, {"org", kit.org}, {"style", "grey"}}));
    EXPECT_EQ((*link)->file.id, file->id);
    EXPECT_EQ((*link)->blob, blob_path(kit.engine->config, file->id));
    // A live ticket serves again; another route never finds it.
    EXPECT_TRUE(resolve_file_link(*kit.engine, "tile", *ticket)->has_value());
    // The route is part of the stored key, so the "dl" look-up computes a different key from the
    // same ticket.
    EXPECT_FALSE(resolve_file_link(*kit.engine, "dl", *ticket)->has_value());

    // Neither the key nor the value holds the ticket itself.
    EXPECT_EQ(count_rows(kit, "SELECT COUNT(*) FROM kv WHERE key LIKE ?1 OR value LIKE ?1", {"%" + *ticket + "%"}), 0);
    // The key is the route, a colon and the ticket's SHA-256, so someone reading the table sees a
    // digest and cannot rebuild the link from it.
    EXPECT_EQ(count_rows(kit, "SELECT COUNT(*) FROM kv WHERE key = ?1", {"tile:" + sha256_hex(*ticket)}), 1);
    // The digest is not a ticket.
    EXPECT_FALSE(resolve_file_link(*kit.engine, "tile", sha256_hex(*ticket))->has_value());
}

TEST(FileLinkTest, FilesWithoutOrganisationAndRefusedReaders) {
    TestKit kit = start_test_kit();
    Context system = kit_system_context(kit);
    // The store always files under an organisation; rows without one come from elsewhere.
    auto global = insert_doc_row(*kit.engine, "files", std::nullopt, Json{{"name", "g.txt"}}, std::nullopt);
    ASSERT_TRUE(global);
    // An array cannot be merged as named values; it adds nothing, and the stored value below holds
    // just "file" and "org".
    auto ticket = make_file_link(system, global->id, "dl", 60, Json::array());
    ASSERT_TRUE(ticket);
    // A file without an organisation stores "org" as an explicit null rather than leaving the
    // member out.
    EXPECT_EQ(resolve_file_link(*kit.engine, "dl", *ticket)->value().stored, (Json{{"file", global->id}, {"org", nullptr}}));

    auto mine = store_file_bytes(kit_admin_context(kit), "m.txt", "", "m", "upload");
    ASSERT_TRUE(mine);
    // Counted before and after the refused call, to show that the refusal comes before anything is
    // written.
    std::int64_t before = count_rows(kit, "SELECT COUNT(*) FROM kv");
    auto refused = make_file_link(kit_org_context(kit, "Elsewhere"), mine->id, "dl", 60, Json::object());
    ASSERT_FALSE(refused);
    // A reader from another organisation gets the same words as for a file that does not exist, so
    // the answer does not give away that it does.
    EXPECT_EQ(refused.error().message, "file not found");
    EXPECT_EQ(count_rows(kit, "SELECT COUNT(*) FROM kv"), before);
}

TEST(FileLinkTest, ExpiredDeletedAndUnreadableEntries) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto file = store_file_bytes(admin, "a.txt", "", "abc", "upload");
    ASSERT_TRUE(file);

    auto expired = make_download_link(admin, file->id, 60);
    ASSERT_TRUE(expired);
    // The expiry is moved to one second after the start of 1970, so the test need not wait out the
    // 60 seconds.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE kv SET expires_at = 1 WHERE key = ?1",
                                 {file_link_key("dl", *expired)}));
    // An expired ticket is an ordinary miss: the look-up succeeds with an empty optional and
    // reports no error.
    EXPECT_FALSE(resolve_file_link(*kit.engine, "dl", *expired)->has_value());

    // Entries are written by hand here. The look-up does not insist on the ticket's usual form, so
    // "bad" finds its entry and the unreadable value is reported as an error, not as a miss.
    ASSERT_TRUE(kv_set(*kit.engine->db, file_link_key("dl", "bad"), "x", 60));
    auto bad = resolve_file_link(*kit.engine, "dl", "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::invalid);
    // rfind with position 0 tests only the beginning; what follows is detail this test does not
    // pin.
    EXPECT_EQ(bad.error().message.rfind("bad JSON: ", 0), 0u) << bad.error().message;

    // Valid JSON whose "file" is a number counts as no link, unlike the unreadable text above.
    ASSERT_TRUE(kv_set(*kit.engine->db, file_link_key("dl", "num"), R"({"file":5})", 60));
    EXPECT_FALSE(resolve_file_link(*kit.engine, "dl", "num")->has_value());

    auto live = make_download_link(admin, file->id, 60);
    ASSERT_TRUE(live);
    // Deleting the file closes its tickets at once, although this one still has most of its 60
    // seconds left.
    ASSERT_TRUE(delete_doc(admin, "files", file->id));
    EXPECT_FALSE(resolve_file_link(*kit.engine, "dl", *live)->has_value());
}

// A guide's picture link is an ordinary "dl" ticket: the download route's look-up opens it.
TEST(FileLinkTest, GuidePictureLinksOpenThroughTheDownloadLookUp) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto file = store_file_bytes(admin, "map.png", "", "png bytes", "upload");
    ASSERT_TRUE(file);
    // The attachment exists only in memory and is never stored; the entry is made from the
    // document handed over, whose "file" names a real stored file.
    Document attachment;
    attachment.id = "att-1";
    attachment.kind = "attachments";
    attachment.org = kit.org;
    attachment.data = {{"file", file->id}};
    auto entry = guide_picture_entry(admin, attachment);
    ASSERT_TRUE(entry.has_value());
    std::string link = (*entry)["link"];
    // "/dl/" is four characters long, so substr(4) below leaves the bare ticket. The ASSERT makes
    // sure the prefix is there before it is cut off.
    ASSERT_EQ(link.rfind("/dl/", 0), 0u) << link;
    auto opened = resolve_file_link(*kit.engine, "dl", link.substr(4));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ((*opened)->file.id, file->id);
    EXPECT_EQ((*opened)->blob, blob_path(kit.engine->config, file->id));
}
