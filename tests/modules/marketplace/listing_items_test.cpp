// What a listing offers: the kinds table and its look-ups, the copyable check, the owners' notices, the
// cover link, the browse orderings and collectors, and the copy of an item into a buyer's organisation.
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/testkit.h"
#include "modules/marketplace/marketplace.h"

namespace vuo {
namespace listing_items_test {

// Builds n point features numbered from first, so a second call that starts where the first ended
// adds new fids instead of repeating old ones. The longitude wraps round every 360 features and
// runs from -180 to 179, which keeps coordinates valid for any count. For example, feature 360 is
// again at -180.
std::vector<NewFeature> points(std::size_t n, std::size_t first = 0) {
    std::vector<NewFeature> out;
    out.reserve(n);
    for (std::size_t i = first; i < first + n; ++i) {
        NewFeature f;
        f.fid = "f" + std::to_string(i);
        f.label = "P " + std::to_string(i);
        f.geometry = Json{{"type", "Point"}, {"coordinates", {static_cast<double>(i % 360) - 180.0, 1.5}}};
        f.properties = Json{{"n", i}};
        out.push_back(std::move(f));
    }
    return out;
}

// Turns success into "ok", so that a result can be compared or printed without reading an error
// that is not there.
std::string error_text(const Result<std::string>& r) { return r.ok() ? "ok" : r.error().message; }

// Starts a test installation with a seller organisation A and a buyer organisation B. The members
// depend on each other in declaration order: the kit comes first, then the signed-in contexts,
// then the two organisation ids and the system contexts made from them. Tests prepare documents as
// a user through make, force unusual stored values with set_data and then call the marketplace
// functions directly, without going through commands.
class ListingItemsTest : public ::testing::Test {
protected:
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context b_owner = kit_org_context(kit, "Buyer");
    std::string a = kit.org;
    std::string b = *b_owner.actor.org_id;
    // Copying takes one context for each side: seller is used to read A's item and buyer to create
    // the copy in B.
    Context seller = system_for(admin, a, admin.actor.user_id);
    Context buyer = system_for(b_owner, b, b_owner.actor.user_id);
    // Recorded unchanged under meta of the copy, so its values only have to be recognisable.
    Json origin = {{"at", "2030-01-01T00:00:00.000Z"}, {"listing", "l1"}, {"seller_org", "x"}};

    // Reports a failure without stopping, since GoogleTest's fatal checks cannot be used in a
    // function that returns a value. The caller then goes on with an empty document.
    Document make(const Context& ctx, const std::string& kind, Json data) {
        auto made = create_doc(ctx, kind, std::move(data));
        EXPECT_TRUE(made.ok()) << kind << ": " << made.error().message;
        return made.ok() ? *made : Document{};
    }
    Document reload(const std::string& kind, const std::string& id) {
        auto doc = load_doc(*kit.engine, kind, id);
        EXPECT_TRUE(doc.ok() && doc->has_value()) << kind << " " << id;
        return doc.ok() && doc->has_value() ? **doc : Document{};
    }
    // Writes the row directly instead of through update_doc, so tests can store values a normal
    // update might not take. The change is a JSON merge patch: objects are merged, arrays are
    // replaced whole, and a null removes the key instead of storing null.
    void set_data(const std::string& kind, const std::string& id, const Json& change) {
        Document stored = reload(kind, id);
        stored.data.merge_patch(change);
        ASSERT_TRUE(update_doc_row(*kit.engine, stored));
    }
    // Reads the organisation from the document, so the source passed in must have one.
    void add_points(const Document& source, std::size_t n, std::size_t first = 0) {
        ASSERT_TRUE(insert_features(*kit.engine, *source.org, source.id, std::nullopt, points(n, first)));
    }
    // COUNT gives exactly one row even when nothing matches, so the first cell can be read
    // directly once the query has succeeded.
    std::int64_t count_kind(const std::string& kind, const std::string& org) {
        auto rows = db_query_rows(*kit.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = ?1 AND org = ?2", {kind, org});
        return std::get<std::int64_t>((*rows)[0][0]);
    }
    // Only for kinds known to be in the table, because the result is used without a check.
    ListingAssetKind row(const std::string& kind) { return *find_asset_kind(kind); }
    Result<std::string> copy(const std::string& kind, const Document& item) {
        return copy_listing_asset(seller, buyer, row(kind), item, origin);
    }
};

// Covers the table of kinds that can be copied and the look-ups built on it, including which error
// a caller gets when the item is in another organisation or may not be read.
TEST_F(ListingItemsTest, KindsAndLookUps) {
    // Kinds are case-sensitive. "application" is refused here too: it can be listed, but it has no
    // stored item and therefore no row in this table.
    for (const char* kind : {"Source", "", "application"}) {
        auto r = find_asset_kind(kind);
        ASSERT_FALSE(r.ok()) << kind;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        EXPECT_EQ(r.error().message, "this kind of listing is not available here");
    }
    EXPECT_EQ(row("story").resource, "stories");
    EXPECT_EQ(row("story").title_field, "title");
    std::vector<std::string> kinds;
    for (const auto& r : listing_asset_kinds()) kinds.push_back(r.kind);
    // The order is compared as well as the content.
    EXPECT_EQ(kinds, (std::vector<std::string>{"source", "model", "template", "story"}));

    Document theirs = make(b_owner, "sources", {{"name", "Theirs"}});
    auto other = load_listing_asset(admin, "source", theirs.id);
    EXPECT_EQ(other.ok(), true) << "an administrator sees every organisation";
    // Loading succeeds for an administrator even across organisations, so loading alone does not
    // prove ownership. This separate check compares the owner with the organisation it is given.
    EXPECT_EQ(check_asset_owner(admin, "source", theirs.id, a).error().message,
              "that item was not found in your organization");
    Context member = kit_user_context(kit, {"editor"});
    auto hidden = load_listing_asset(member, "source", theirs.id);
    ASSERT_FALSE(hidden.ok());
    EXPECT_EQ(hidden.error().kind, ErrorKind::not_found);
    // A member gets the same text for an item of another organisation as the ownership check
    // gives.
    EXPECT_EQ(hidden.error().message, "that item was not found in your organization");

    Document mine = make(admin, "sources", {{"name", "Mine"}});
    Context blind = member;
    // Everything is granted except reading sources. The item is in the member's own organisation,
    // so only the missing right can cause the refusal.
    blind.actor.permissions = {"*", "!sources:read"};
    auto denied = load_listing_asset(blind, "source", mine.id);
    auto engine_says = get_doc(blind, "sources", mine.id);
    ASSERT_FALSE(denied.ok());
    ASSERT_FALSE(engine_says.ok());
    EXPECT_EQ(denied.error().kind, engine_says.error().kind);
    // The engine's own refusal has to come through unchanged, not be turned into "not found".
    // Comparing with get_doc keeps the test independent of the exact wording.
    EXPECT_EQ(denied.error().message, engine_says.error().message);

    auto remote = find_first_doc(kit_system_context(kit), "architectures", "name", "remote");
    ASSERT_TRUE(remote.ok() && remote->has_value());
    EXPECT_TRUE(is_remote_model(*kit.engine, {{"architecture", "remote"}}));
    // A model may name its architecture by name or by id, and both must be recognised. An unknown
    // id, a number and a missing field all count as not remote.
    EXPECT_TRUE(is_remote_model(*kit.engine, {{"architecture", (*remote)->id}}));
    EXPECT_FALSE(is_remote_model(*kit.engine, {{"architecture", "no-such-id"}}));
    EXPECT_FALSE(is_remote_model(*kit.engine, {{"architecture", 7}}));
    EXPECT_FALSE(is_remote_model(*kit.engine, Json::object()));
}

// The check that decides whether an item may be handed over: the limit on features, models that
// run elsewhere, and sensitivity.
TEST_F(ListingItemsTest, CopyableItems) {
    Document big = make(admin, "sources", {{"name", "Big"}});
    // Exactly the limit, which still has to pass.
    add_points(big, 100000);
    big = reload("sources", big.id);
    EXPECT_TRUE(check_asset_copyable(admin, row("source"), big));
    // One feature more, numbered on from the first batch. The document is deliberately not loaded
    // again: the refusal shows that the stored features are counted, not a number in the document
    // passed in.
    add_points(big, 1, 100000);
    auto over = check_asset_copyable(admin, row("source"), big);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, ErrorKind::invalid);
    EXPECT_EQ(over.error().message, "This source has too many features to copy (the limit is 100,000).");

    // Only the data matters here, so the document is built in memory and never stored.
    auto far = check_asset_copyable(admin, row("model"), Document{.data = {{"architecture", "remote"}}});
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().message, "A model that runs on another server cannot be listed, because it may hold a private address.");

    // A source raised above level 0 after it was published is not handed over.
    Document small = make(admin, "sources", {{"name", "Small"}});
    ASSERT_TRUE(update_doc(admin, "sources", small.id, {{"sensitivity", 1}}));
    small = reload("sources", small.id);
    auto raised = check_asset_copyable(admin, row("source"), small);
    ASSERT_FALSE(raised.ok());
    EXPECT_EQ(raised.error().message, "Sensitive data cannot be published. Lower its sensitivity to 0 first.");
    // The check only answers and must not have created a source for the buyer.
    EXPECT_EQ(count_kind("sources", b), 0);
}

// Notices go to the owners of an organisation and to nobody else in it.
TEST_F(ListingItemsTest, OwnersAreTold) {
    Context second = create_test_user(kit.engine, b, {"owner"});
    // Present only to be left out: the id list below has the two owners, and two notices are
    // written, not three.
    Context editor = create_test_user(kit.engine, b, {"editor"});
    auto ids = org_owner_ids(*kit.engine, b);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, (std::vector<std::string>{*b_owner.actor.user_id, *second.actor.user_id}));
    notify_org_owners(admin, b, "New access request", "Someone asked for Roads.");
    // Rows are turned back into documents, so the columns come from the shared constant and not
    // from a hand-written list. Sorting by rowid keeps the order of insertion.
    auto notes = db_query_docs(*kit.engine->db, "SELECT " + std::string(kDocColumns) +
                                                    " FROM docs WHERE kind = 'notifications' AND org = ?1 ORDER BY rowid", {b});
    ASSERT_TRUE(notes.ok());
    ASSERT_EQ(notes->size(), 2u);
    for (const Document& note : *notes) {
        EXPECT_EQ(note.data["level"], "info");
        EXPECT_EQ(note.data["title"], "New access request");
        EXPECT_EQ(note.data["body"], "Someone asked for Roads.");
        EXPECT_EQ(note.data["link"], "#/subscription_requests");
    }
    // An organisation without owners gives an empty list, not an error, and the call after it
    // simply has nobody to tell.
    EXPECT_TRUE(org_owner_ids(*kit.engine, "no-such-org")->empty());
    notify_org_owners(admin, "no-such-org", "t", "b");
}

// A cover is shown through a short-lived download link. The first part decides who gets one and
// for which files, the second looks at the stored ticket behind it.
TEST_F(ListingItemsTest, CoverLink) {
    Context a_member = kit_user_context(kit, {"viewer"});
    Context b_viewer = create_test_user(kit.engine, b, {"viewer"});
    // The file is stored as a valid PNG first and then changed by file_change, so each case
    // differs from a good cover in one point. An empty object leaves it as it is.
    struct Case {
        const char* name;
        Json file_change;       // over the stored file
        const char* visibility;
        int viewer;             // 0: B's viewer, 1: A's member, 2: A's member with clearance 10
        bool other_org_file;
        bool expected;
    };
    // The limit of 2 MiB is 2 * 1024 * 1024 = 2097152 bytes: that size passes and one byte more
    // does not. The size must also be a whole number and not negative. Visibility stops B but not
    // a member of the listing's own organisation. The last case fails for such a member too,
    // because the file does not belong to the organisation of the listing.
    const Case cases[] = {
        {"public to B", Json::object(), "public", 0, false, true},
        {"private to B", Json::object(), "private", 0, false, false},
        {"draft to B", Json::object(), "draft", 0, false, false},
        {"draft to A", Json::object(), "draft", 1, false, true},
        {"capital mime", {{"mime", "IMAGE/PNG"}}, "public", 0, false, true},
        {"svg", {{"mime", "image/svg+xml"}}, "public", 0, false, false},
        {"tiff", {{"mime", "image/tiff"}}, "public", 0, false, false},
        {"no mime", {{"mime", nullptr}}, "public", 0, false, false},
        {"2 MiB", {{"size", 2097152}}, "public", 0, false, true},
        {"over 2 MiB", {{"size", 2097153}}, "public", 0, false, false},
        {"float size", {{"size", 10.0}}, "public", 0, false, false},
        {"negative size", {{"size", -1}}, "public", 0, false, false},
        {"sensitive to B", {{"sensitivity", 5}}, "public", 0, false, false},
        {"sensitive to cleared A", {{"sensitivity", 5}}, "public", 2, false, true},
        {"sensitive to uncleared A", {{"sensitivity", 5}}, "public", 1, false, false},
        {"float sensitivity", {{"sensitivity", 5.0}}, "public", 0, false, true},
        {"file of another org", Json::object(), "public", 1, true, false},
    };
    for (const Case& c : cases) {
        auto file = store_file_bytes(c.other_org_file ? b_owner : admin, "cover.png", "image/png", "\x89PNG....", "upload");
        ASSERT_TRUE(file.ok()) << c.name;
        set_data("files", file->id, c.file_change);
        // Only the file is stored. The listing exists in memory, which is enough because the
        // function receives it as a document.
        Document listing{.id = "l", .kind = "listings", .org = a,
                         .data = {{"title", "T"}, {"visibility", c.visibility}, {"cover", file->id}}};
        Context viewer = c.viewer == 0 ? b_viewer : a_member;
        // The contexts are copies made for each case, so a clearance set here does not carry over
        // to the next one.
        if (c.viewer == 2) viewer.actor.clearance = 10;
        if (c.viewer == 1) viewer.actor.clearance = 0;
        auto link = listing_cover(viewer, listing, viewer.actor.org_id);
        EXPECT_EQ(link.has_value(), c.expected) << c.name;
    }

    auto file = store_file_bytes(admin, "cover.png", "image/png", "\x89PNG....", "upload");
    ASSERT_TRUE(file.ok());
    Document listing{.id = "l", .kind = "listings", .org = a, .data = {{"visibility", "public"}, {"cover", file->id}}};
    auto first = listing_cover(b_viewer, listing, b);
    auto second = listing_cover(b_viewer, listing, b);
    ASSERT_TRUE(first && second);
    // Each call makes a ticket of its own, even for the same viewer and file.
    EXPECT_NE(*first, *second);
    // Read after the links were made. Expiry is ten minutes from creation, so it may appear as 599
    // seconds from here if a second has passed in between.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    for (const std::string& link : {*first, *second}) {
        ASSERT_EQ(link.rfind("/dl/", 0), 0u);
        // The link is "/dl/" and a token, hence substr(4). The store is keyed by the SHA-256 of
        // the token, so it is looked up by hashing the token from the link.
        auto rows = db_query_rows(*kit.engine->db, "SELECT value, expires_at FROM kv WHERE key = ?1",
                                  {"dl:" + sha256_hex(link.substr(4))});
        ASSERT_TRUE(rows.ok());
        ASSERT_EQ(rows->size(), 1u);
        // The ticket names the file and the organisation that owns it, not the viewer.
        EXPECT_EQ(Json::parse(std::get<std::string>((*rows)[0][0])), (Json{{"file", file->id}, {"org", a}}));
        const std::int64_t expires = std::get<std::int64_t>((*rows)[0][1]);
        EXPECT_GE(expires, now + 599);
        EXPECT_LE(expires, now + 601);
    }
    // A listing without a cover gives no link, even though it is public.
    EXPECT_FALSE(listing_cover(b_viewer, Document{.org = a, .data = {{"visibility", "public"}}}, b));

    {
        // The lock lives only in this block. It has to be released before listing_cover uses the
        // database again.
        DbLock lock(*kit.engine->db);
        // Makes every new ticket fail to be stored. The cover must then be left out instead of a
        // link being handed out that leads nowhere.
        ASSERT_TRUE(exec_batch_locked(lock, "CREATE TRIGGER no_tickets BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'no'); END"));
    }
    EXPECT_FALSE(listing_cover(b_viewer, listing, b));
}

Document listing_doc(Json data) { return Document{.kind = "listings", .data = std::move(data)}; }

// Gives "-" for a document without a title, so that its place in the order is visible too.
std::vector<std::string> titles(std::vector<Document> docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.data.value("title", std::string("-")));
    return out;
}

// The orderings are plain comparisons meant for a stable sort, so equal documents keep the order
// they had. The browse command relies on that when it puts one order on top of another, and the
// later checks cover the functions that build pages and counts.
TEST_F(ListingItemsTest, OrderingsAndCollectors) {
    std::vector<Document> docs = {listing_doc({{"title", "B"}, {"featured", false}}), listing_doc({{"title", "C"}}),
                                  listing_doc({{"title", "A"}, {"featured", true}}),
                                  listing_doc({{"title", "D"}, {"featured", "true"}})};
    std::stable_sort(docs.begin(), docs.end(), order_featured_first);
    // Only a real true counts as featured: D has the text "true" and stays behind. B, C and D keep
    // their order.
    EXPECT_EQ(titles(docs), (std::vector<std::string>{"A", "B", "C", "D"}));

    docs = {listing_doc({{"title", "cherry"}}), listing_doc({{"title", "\xc3\xa9t\xc3\xa9"}}), listing_doc({{"title", "zebra"}}),
            listing_doc({{"title", "Banana"}}), listing_doc(Json::object()), listing_doc({{"title", "apple"}})};
    std::stable_sort(docs.begin(), docs.end(), order_by_title);
    // Case is ignored for plain letters, so Banana falls between apple and cherry. The accented
    // word comes after zebra because its first byte lies above all ASCII letters, and a missing
    // title sorts as the smallest.
    EXPECT_EQ(titles(docs), (std::vector<std::string>{"-", "apple", "Banana", "cherry", "zebra", "\xc3\xa9t\xc3\xa9"}));

    docs = {listing_doc({{"title", "y"}, {"price_credits", 2.0}}), listing_doc({{"title", "x"}, {"price_credits", 2}}),
            listing_doc({{"title", "t"}, {"price_credits", "9"}}), listing_doc({{"title", "s"}, {"price_credits", 0.0}}),
            listing_doc({{"title", "z"}, {"price_credits", -0.0}})};
    std::stable_sort(docs.begin(), docs.end(), order_by_price);
    // The text price "9" counts as 0, so s and t tie and go by title, as x and y do at 2 and 2.0.
    // Negative zero sorts before zero: if the two were equal, the title would put z behind t.
    EXPECT_EQ(titles(docs), (std::vector<std::string>{"z", "s", "t", "x", "y"}));

    docs = {listing_doc({{"title", "five"}, {"featured", true}, {"price_credits", 5}}),
            listing_doc({{"title", "zero"}, {"price_credits", 0}}),
            listing_doc({{"title", "one"}, {"featured", true}, {"price_credits", 1}})};
    std::stable_sort(docs.begin(), docs.end(), order_by_price);
    // The sort that matters more runs last. By price the list is zero, one, five; the stable
    // second pass moves the two featured ones forward and keeps one before five.
    std::stable_sort(docs.begin(), docs.end(), order_featured_first);
    EXPECT_EQ(titles(docs), (std::vector<std::string>{"one", "five", "zero"}));

    // Oldest first: the newest-first list turned round, then the featured ones moved to the front.
    docs = {listing_doc({{"title", "new"}}), listing_doc({{"title", "mid"}, {"featured", true}}), listing_doc({{"title", "old"}})};
    std::reverse(docs.begin(), docs.end());
    std::stable_sort(docs.begin(), docs.end(), order_featured_first);
    EXPECT_EQ(titles(docs), (std::vector<std::string>{"mid", "old", "new"}));

    Document nameless = make(kit_system_context(kit), "organizations", {{"name", "Temp"}, {"slug", "temp-x"}});
    set_data("organizations", nameless.id, {{"name", 5}});
    EXPECT_EQ(org_display_name(admin, b), "Buyer");
    // A name that is not a text and an organisation that does not exist give the same fallback.
    EXPECT_EQ(org_display_name(admin, nameless.id), "Another organization");
    EXPECT_EQ(org_display_name(admin, "no-such-org"), "Another organization");

    auto row_of = [](const Document& d) { return Json(d.data.value("title", "")); };
    // The list still holds mid, old, new from the check above. An offset equal to its size is
    // already past the end.
    EXPECT_TRUE(page_listing_rows(docs, 3, 10, row_of).empty());
    EXPECT_TRUE(page_listing_rows(docs, 7, 10, row_of).empty());
    // Offset 1 and limit 1 pick the middle entry.
    EXPECT_EQ(page_listing_rows(docs, 1, 1, row_of), (std::vector<Json>{"old"}));

    // The second organisation does not exist. Its count must still be shown, with the fallback
    // name, so the entries add up to the same number of listings.
    const std::map<std::string, std::int64_t> orgs = {{b, 2}, {"zz-gone", 1}};
    auto facets = provider_facet_entries(orgs, admin);
    ASSERT_EQ(facets.size(), 2u);
    EXPECT_EQ(facets[0], (Json{{"count", 2}, {"name", "Buyer"}, {"org", b}}));
    EXPECT_EQ(facets[1], (Json{{"count", 1}, {"name", "Another organization"}, {"org", "zz-gone"}}));
    auto providers = provider_entries(orgs, admin);
    EXPECT_EQ(providers[0], (Json{{"listings", 2}, {"name", "Buyer"}, {"org", b}}));
    auto kinds = kind_facet_entries({{"story", 1}, {"model", 3}});
    EXPECT_EQ(kinds, (std::vector<Json>{{{"count", 3}, {"kind", "model"}}, {{"count", 1}, {"kind", "story"}}}));
    auto tags = tag_counts({{"roads", 2}, {"Rivers", 5}});
    EXPECT_EQ(tags, (std::vector<std::pair<std::string, std::int64_t>>{{"Rivers", 5}, {"roads", 2}}));
}

// A copy needs a name that is free in the buyer's organisation. Numbers are tried from 2 upwards
// until one is free or the attempts run out.
TEST_F(ListingItemsTest, CopyNames) {
    Document roads = make(admin, "sources", {{"name", "Roads"}});
    // The seller has its own "Roads (3)", which must not matter. The buyer holds "Roads" and
    // "Roads (2)", so the copy becomes "Roads (3)".
    make(admin, "sources", {{"name", "Roads (3)"}});
    make(b_owner, "sources", {{"name", "Roads"}});
    make(b_owner, "sources", {{"name", "Roads (2)"}});
    auto first = copy("source", roads);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(reload("sources", *first).data["name"], "Roads (3)");

    Context other = kit_org_context(kit, "Third");
    Context third = system_for(other, other.actor.org_id, other.actor.user_id);
    // Names are compared with case, so "roads" does not stand in the way of "Roads".
    make(other, "sources", {{"name", "roads"}});
    auto exact = copy_listing_asset(seller, third, row("source"), roads, origin);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(reload("sources", *exact).data["name"], "Roads");

    // With the copy made above, the buyer now has "Roads" and the numbers 2 to 998. The next copy
    // is refused as a conflict instead of going on to 999.
    for (int n = 4; n <= 998; ++n) make(b_owner, "sources", {{"name", "Roads (" + std::to_string(n) + ")"}});
    const std::int64_t before = count_kind("sources", b);
    auto full = copy("source", roads);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind, ErrorKind::conflict);
    EXPECT_EQ(full.error().message, "You already have too many items with this name.");
    // The refusal must not leave a half-made source behind.
    EXPECT_EQ(count_kind("sources", b), before);

    // The name is a number and cannot be used, so the copy is called "Copy" and the second one is
    // numbered like any other name. The id is that of a real source.
    Document untitled{.id = roads.id, .kind = "sources", .org = a, .data = {{"name", 12}}};
    auto copy1 = copy("source", untitled);
    auto copy2 = copy("source", untitled);
    ASSERT_TRUE(copy1.ok() && copy2.ok());
    EXPECT_EQ(reload("sources", *copy1).data["name"], "Copy");
    EXPECT_EQ(reload("sources", *copy2).data["name"], "Copy (2)");
}

// Goes through each kind and checks what is carried over, what is reset and what is dropped.
// Whatever points into the seller's organisation has to be replaced by a copy or removed.
TEST_F(ListingItemsTest, CopiedValues) {
    auto file = store_file_bytes(admin, "roads.geojson", "application/geo+json", "{\"type\":\"FeatureCollection\"}", "upload");
    ASSERT_TRUE(file.ok());
    Document category = make(admin, "categories", {{"name", "Transport"}});
    Document roads = make(admin, "sources", {{"name", "Roads"}, {"file", file->id}, {"category", category.id},
                                             {"meta", {{"secret_note", "x"}}}});
    add_points(roads, 3);
    // Set directly, and above the level that may be published, to show that the copy starts at 0
    // whatever the original holds. The copy function does not repeat the sensitivity check.
    set_data("sources", roads.id, {{"sensitivity", 3}});
    roads = reload("sources", roads.id);
    auto copied = copy("source", roads);
    ASSERT_TRUE(copied.ok()) << copied.error().message;
    Document made = reload("sources", *copied);
    EXPECT_EQ(made.org, b);
    EXPECT_EQ(made.data["sensitivity"], 0);
    // The seller's meta is replaced, not merged: secret_note is gone and only the origin remains.
    EXPECT_EQ(made.data["meta"], (Json{{"origin", origin}}));
    EXPECT_FALSE(made.data.contains("category"));
    EXPECT_EQ(made.data["feature_count"], 3);
    EXPECT_TRUE(made.data["bbox"].is_object() || made.data["bbox"].is_array());
    ASSERT_TRUE(made.data["file"].is_string());
    // The file is copied too. The new source must point to a file of its own in B, because the
    // original stays with A.
    EXPECT_NE(made.data["file"], file->id);
    Document new_file = reload("files", made.data["file"]);
    EXPECT_EQ(new_file.org, b);
    EXPECT_EQ(new_file.data["origin"], "marketplace");
    EXPECT_EQ(new_file.data["name"], "roads.geojson");
    EXPECT_EQ(new_file.data["mime"], "application/geo+json");

    // The file field holds a number instead of an id. The copy goes through and simply has no
    // file.
    Document fileless{.id = roads.id, .kind = "sources", .org = a, .data = {{"name", "Bare"}, {"file", 5}}};
    auto bare = copy("source", fileless);
    ASSERT_TRUE(bare.ok()) << bare.error().message;
    EXPECT_FALSE(reload("sources", *bare).data.contains("file"));

    Document model = make(admin, "models", {{"name", "Trees"}, {"architecture", "rules"}, {"remote_auth", ""}});
    // The architecture was given by name, so the stored value is read back and compared with the
    // copy's. This reference is kept, unlike trained_on, which points to one of the seller's
    // sources.
    const Json arch_id = model.data["architecture"];
    set_data("models", model.id, {{"trained_on", roads.id}, {"artifact", {{"trees", 3}}}});
    model = reload("models", model.id);
    auto model_copy = copy("model", model);
    ASSERT_TRUE(model_copy.ok()) << model_copy.error().message;
    Document m = reload("models", *model_copy);
    EXPECT_FALSE(m.data.contains("remote_auth"));
    EXPECT_FALSE(m.data.contains("trained_on"));
    EXPECT_EQ(m.data["architecture"], arch_id);
    EXPECT_EQ(m.data["artifact"], (Json{{"trees", 3}}));

    Document map = make(admin, "workspaces", {{"name", "Ops"}});
    auto cover = store_file_bytes(admin, "c.png", "image/png", "png", "upload");
    // The first scene has two keys that must go, layers and event. The second has only keys that
    // stay.
    Json scenes = Json::array({{{"title", "One"}, {"text", "t"}, {"layers", Json::array()}, {"event", "e"}},
                                 {{"title", "Two"}, {"seconds", 5}}});
    Document story = make(admin, "stories", {{"title", "Tour"}, {"workspace", map.id}, {"cover", cover->id},
                                             {"scenes", Json::array({{{"title", "One"}, {"text", "t"}}})}});
    set_data("stories", story.id, {{"status", "published"}, {"public_token", "abc"}, {"public_shared_by", *admin.actor.user_id},
                                   {"sensitivity", 2}});
    Document stored_story = reload("stories", story.id);
    // The scenes are changed only in memory. That the copy is made from them shows that it reads
    // the document passed in and does not load the story again.
    stored_story.data["scenes"] = scenes;
    auto story_copy = copy("story", stored_story);
    ASSERT_TRUE(story_copy.ok()) << story_copy.error().message;
    Document s = reload("stories", *story_copy);
    for (const char* gone : {"sensitivity", "meta", "public_token", "cover", "workspace", "public_shared_by"})
        EXPECT_FALSE(s.data.contains(gone)) << gone;
    // The original is published and has a public token. The copy begins as an unpublished draft of
    // the buyer.
    EXPECT_EQ(s.data["status"], "draft");
    EXPECT_EQ(s.data["scenes"], Json::array({{{"text", "t"}, {"title", "One"}}, {{"seconds", 5}, {"title", "Two"}}}));
    Json odd = {{"scenes", Json::array({"odd", {{"layers", 1}, {"x", 2}}})}};
    // Called directly to try shapes a stored story might not have. It changes the data in place
    // and has to pass over a scene that is not an object, here the text "odd".
    row("story").copy_fix_up(odd);
    EXPECT_EQ(odd, (Json{{"scenes", Json::array({"odd", {{"x", 2}}})}}));
    Json not_list = {{"scenes", {{"layers", 1}}}};
    row("story").copy_fix_up(not_list);
    // If scenes is not a list, it is left alone, including its layers key.
    EXPECT_EQ(not_list, (Json{{"scenes", {{"layers", 1}}}}));

    Document templ = make(admin, "report_templates", {{"name", "Site summary"}, {"blocks", Json::array()}});
    set_data("report_templates", templ.id, {{"builtin", true}});
    auto templ_copy = copy("template", reload("report_templates", templ.id));
    ASSERT_TRUE(templ_copy.ok()) << templ_copy.error().message;
    // The kind's own default fills the cleared flag in: the copy is not a built-in template.
    EXPECT_EQ(reload("report_templates", *templ_copy).data.value("builtin", false), false);

    // No reference of any copy names a document of the seller's organisation.
    for (const auto& [kind, id] : std::vector<std::pair<std::string, std::string>>{
             {"sources", *copied}, {"models", *model_copy}, {"stories", *story_copy}, {"report_templates", *templ_copy}}) {
        const Document doc = reload(kind, id);
        // The fields come from the registry, so a reference added to one of these kinds later is
        // checked without changing the test.
        for (const Field& f : kit.engine->registry.resource(kind)->fields) {
            if (f.kind != FieldKind::ref && f.kind != FieldKind::file) continue;
            auto v = doc.data.find(f.name);
            if (v == doc.data.end() || !v->is_string()) continue;
            // Searches by id alone, because a reference can point to a document of any kind.
            auto rows = db_query_rows(*kit.engine->db, "SELECT org FROM docs WHERE id = ?1", {v->get<std::string>()});
            ASSERT_TRUE(rows.ok());
            // The owner is null for documents that belong to no organisation. The type has to be
            // tested before the value is read as a text, and such shared documents are allowed.
            if (!rows->empty()) EXPECT_FALSE(std::holds_alternative<std::string>((*rows)[0][0]) &&
                                             std::get<std::string>((*rows)[0][0]) == a) << kind << "." << f.name;
        }
    }
}

// Features are copied in batches, so the test uses enough of them for several batches and then
// makes a later batch fail.
TEST_F(ListingItemsTest, CopiedFeatures) {
    Document big = make(admin, "sources", {{"name", "Big"}});
    add_points(big, 12001);
    auto copied = copy("source", reload("sources", big.id));
    ASSERT_TRUE(copied.ok()) << copied.error().message;
    auto from = list_features(*kit.engine, a, big.id, std::nullopt, 20000, 0);
    auto to = list_features(*kit.engine, b, *copied, std::nullopt, 20000, 0);
    ASSERT_TRUE(from.ok() && to.ok());
    ASSERT_EQ(from->size(), 12001u);
    ASSERT_EQ(to->size(), 12001u);
    // Compares every 997th feature, 13 in all from 0 to 11964, which keeps the check quick while
    // still touching different batches. The last feature, 12000, is checked separately below.
    for (std::size_t i = 0; i < from->size(); i += 997) {
        for (const char* key : {"fid", "label", "geometry", "properties"})
            EXPECT_EQ((*from)[i].data[key], (*to)[i].data[key]) << i << " " << key;
    }
    EXPECT_EQ((*to)[12000].data["fid"], "f12000");
    EXPECT_EQ(reload("sources", *copied).data["feature_count"], 12001);

    // The 7,000th feature inserted from here is refused: the second batch fails and the copy leaves nothing.
    const std::int64_t sources_before = count_kind("sources", b);
    const std::int64_t files_before = count_kind("files", b);
    const std::int64_t features_before = count_kind("features", b);
    auto file = store_file_bytes(admin, "big.csv", "text/csv", "x,y\n", "upload");
    // Gives the source a file, so that there is also a copied file to be undone.
    set_data("sources", big.id, {{"file", file->id}});
    {
        DbLock lock(*kit.engine->db);
        // The trigger counts each new feature and refuses once the count reaches 7000, so 6999 go
        // in first. RAISE(ABORT) undoes only the failing statement, not earlier ones of the same
        // transaction. The features inserted before it disappear only if the copy itself takes
        // them back.
        ASSERT_TRUE(exec_batch_locked(lock,
            "CREATE TABLE inserted_features (n INTEGER); INSERT INTO inserted_features VALUES (0);"
            "CREATE TRIGGER refuse_feature AFTER INSERT ON docs WHEN NEW.kind = 'features' BEGIN "
            "UPDATE inserted_features SET n = n + 1; "
            "SELECT RAISE(ABORT, 'feature refused') WHERE (SELECT n FROM inserted_features) >= 7000; END"));
    }
    auto failed = copy("source", reload("sources", big.id));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(error_text(failed), "ok");
    EXPECT_EQ(count_kind("sources", b), sources_before);
    EXPECT_EQ(count_kind("files", b), files_before);
    // Covers the first batch, which had gone in without an error before the second one failed.
    EXPECT_EQ(count_kind("features", b), features_before);
}

}  // namespace listing_items_test
}  // namespace vuo
