// Browsing the marketplace: which listings are candidates, the filters, sorts and pages, the visitor gate,
// the listing views for members and visitors, one listing, the filter counts and the providers list.
#include <gtest/gtest.h>

#include <set>

#include "kernel/engine/list.h"
#include "modules/system/system.h"
#include "tests/modules/marketplace/market_fixture.h"

namespace vuo {
namespace marketplace_browse_test {

using market_fixture::MarketTest;
using market_fixture::outcome;

// Organisation A, through its administrator, sells; organisation B, through its owner, browses.
// The member initialisers run in declaration order and build the shared stock before the test
// body: two public listings and one draft, all of A. SetUp then fixes the publishing times, so a
// test can state the expected order as a plain list of ids. The tests change single stored values
// or add listings on top of this stock, and their totals start from the two public ones.
class MarketBrowseTest : public MarketTest {
protected:
    // Must stay declared above l1, whose initialiser reads it as the asset id.
    std::string roads = source(admin, "Roads", 3);
    // Published at fixed times, so the order does not hang on the clock: L1 is the newest.
    std::string l1 = publish(admin, {{"title", "Roads"}, {"asset_kind", "source"}, {"asset_id", roads},
                                     {"price_credits", 5}, {"tags", {"roads", "harbour"}}});
    // No price is given here, and the tests expect it to be shown as 0.0 and to sort as free. An
    // application has a link instead of an asset id.
    std::string l3 = publish(admin, {{"title", "Atlas"}, {"asset_kind", "application"},
                                     {"link_url", "https://apps.example/atlas"}, {"tags", {"maps", "harbour"}}});
    // Stays a draft, so the totals of 2 in the tests also prove that drafts are not candidates.
    std::string l2 = draft(admin, {{"title", "Rivers"}, {"asset_kind", "source"}, {"asset_id", source(admin, "Rivers")}});

    // GoogleTest calls this after the fixture is constructed, so both listings already exist and
    // their real publishing times are overwritten. L1 gets the later day, which makes newest first
    // L1, L3.
    void SetUp() override {
        set_data("listings", l1, {{"published_at", "2030-01-02T00:00:00.000Z"}});
        set_data("listings", l3, {{"published_at", "2030-01-01T00:00:00.000Z"}});
    }
    // Browses as B, which owns neither listing of the fixture, so the results are those of a
    // possible buyer.
    Json browse(const Json& args) { return ok(b_owner, "marketplace.browse", args); }
};

// Compares the card a buyer gets with the one the seller gets, and checks that a caller without an
// organisation is refused.
TEST_F(MarketBrowseTest, MembersSeeOtherOrganizationsListings) {
    Json page = browse(Json::object());
    EXPECT_EQ(page["total"], 2);
    ASSERT_EQ(ids(page["items"]), (std::vector<std::string>{l1, l3}));
    // The whole key set is compared, not a selection, so a field added to the card fails here
    // until it is listed. link_url is absent on purpose: B has no approved request for L3.
    const std::set<std::string> members = {"asset_kind", "category", "cover_url", "featured", "id", "mine",
                                           "my_request", "price_credits", "published_at", "seller", "subscribers",
                                           "summary", "tags", "title"};
    for (const Json& item : page["items"]) {
        std::set<std::string> keys;
        for (const auto& [key, value] : item.items()) keys.insert(key);
        EXPECT_EQ(keys, members) << item.dump();
        EXPECT_EQ(item["seller"], (Json{{"name", org_display_name(admin, a)}, {"org", a}}));
        EXPECT_EQ(item["mine"], false);
        EXPECT_TRUE(item["my_request"].is_null());
    }
    const Json& first = page["items"][0];
    // The type needs its own check, because the JSON library treats the integer 5 and the float
    // 5.0 as equal, so the next comparison would pass for either.
    EXPECT_TRUE(first["price_credits"].is_number_float());
    EXPECT_EQ(first["price_credits"], 5.0);
    EXPECT_EQ(page["items"][1]["price_credits"], 0.0);
    EXPECT_EQ(first["tags"], Json({"roads", "harbour"}));
    EXPECT_EQ(first["subscribers"], 0);
    // The seller check above compares with the same look-up, so it would also pass if both sides
    // gave the fallback name. This line rules that out.
    EXPECT_NE(org_display_name(admin, a), "Another organization");

    Json own = ok(admin, "marketplace.browse", Json::object());
    EXPECT_EQ(own["items"][0]["mine"], true);
    EXPECT_EQ(own["items"][0]["id"], l1);
    EXPECT_FALSE(own["items"][0].contains("link_url")) << "a source has no address";
    EXPECT_EQ(own["items"][1]["link_url"], "https://apps.example/atlas");

    // Works on a copy, so admin keeps its organisation. Only the organisation is taken away, which
    // ties the refusal to that and not to missing rights.
    Context loner = admin;
    loner.actor.org_id.reset();
    auto refused = run(loner, "marketplace.browse", Json::object());
    EXPECT_EQ(outcome(refused), "this needs an organization");
}

// Runs one table of arguments against the two public listings, then the sort texts the command
// refuses, then the effect of featuring a listing.
TEST_F(MarketBrowseTest, FiltersAndPages) {
    const Document category = *create_doc(admin, "categories", {{"name", "Transport"}});
    set_data("listings", l1, {{"category", category.id}});
    // The name is more than a label: the loop below reads it to decide whether the total is
    // checked as well.
    struct Case {
        const char* name;
        Json args;
        std::vector<std::string> expected;
    };
    // The text search ignores case and matches a run of characters, also inside a word and across
    // tags joined in stored order. L3's tags read "maps harbour", so that text finds it while
    // "harbour maps" finds nothing. Kind and tag have to match exactly. For the sorts, L3 comes
    // first each time: free before 5, Atlas before Roads, the older day before the newer.
    const std::vector<Case> cases = {
        {"no filter", Json::object(), {l1, l3}},
        {"capitals", {{"q", "ROADS"}}, {l1}},
        {"words out of order", {{"q", "harbour maps"}}, {}},
        {"tags joined by one space", {{"q", "maps harbour"}}, {l3}},
        {"summaryless title part", {{"q", "tla"}}, {l3}},
        {"empty q is no filter", {{"q", ""}}, {l1, l3}},
        {"kind", {{"asset_kind", "application"}}, {l3}},
        {"kind is case-sensitive", {{"asset_kind", "Source"}}, {}},
        {"tag", {{"tag", "roads"}}, {l1}},
        {"tag is exact", {{"tag", "Road"}}, {}},
        {"provider", {{"provider", a}}, {l1, l3}},
        {"another provider", {{"provider", b}}, {}},
        {"category", {{"category", category.id}}, {l1}},
        {"featured false", {{"featured", false}}, {l1, l3}},
        {"featured true, none featured", {{"featured", true}}, {}},
        {"limit 0 is one", {{"limit", 0}}, {l1}},
        {"limit 1000", {{"limit", 1000}}, {l1, l3}},
        {"negative offset", {{"offset", -5}}, {l1, l3}},
        {"offset past the end", {{"offset", 99}}, {}},
        {"price", {{"sort", "price"}}, {l3, l1}},
        {"name", {{"sort", "name"}}, {l3, l1}},
        {"oldest", {{"sort", "oldest"}}, {l3, l1}},
    };
    for (const Case& c : cases) {
        Json page = browse(c.args);
        EXPECT_EQ(ids(page["items"]), c.expected) << c.name;
        // Applies to the four paging cases, whose names contain "offset" or begin with "limit".
        // Total counts the matches before the page is cut, so it stays 2 even for the empty page
        // at offset 99. Renaming such a case would silently drop this check.
        if (std::string(c.name).find("offset") != std::string::npos || std::string(c.name).find("limit") == 0)
            EXPECT_EQ(page["total"], 2) << c.name;
    }

    // The argument check refuses another sort text; called directly it is the newest-first order.
    auto bogus = run(b_owner, "marketplace.browse", {{"sort", "bogus"}});
    ASSERT_FALSE(bogus.ok());
    EXPECT_EQ(bogus.error().kind, ErrorKind::invalid);
    // A text, a number and a null each have to fall back without an error, since a direct call
    // does not pass the command's argument check.
    for (const Json& sort : {Json("bogus"), Json(3), Json(nullptr)}) {
        auto direct = browse_listings(b_owner, {{"sort", sort}}, b);
        ASSERT_TRUE(direct.ok());
        EXPECT_EQ(ids((*direct)["items"]), (std::vector<std::string>{l1, l3})) << sort.dump();
    }

    // A featured listing leads every order, and alone passes the featured filter.
    ASSERT_TRUE(run_action(admin, "listings", l3, "feature", Json::object()).ok());
    // Only "newest" changes through featuring, from L1, L3 to L3, L1. The other three orders
    // already began with L3 and show that it stays in front.
    for (const char* sort : {"newest", "oldest", "name", "price"})
        EXPECT_EQ(ids(browse({{"sort", sort}})["items"]), (std::vector<std::string>{l3, l1})) << sort;
    EXPECT_EQ(ids(browse({{"featured", true}})["items"]), (std::vector<std::string>{l3}));
    // False means no restriction, not "unfeatured only", so the featured L3 is still in the
    // result.
    EXPECT_EQ(ids(browse({{"featured", false}})["items"]), (std::vector<std::string>{l3, l1}));
}

// Uses more listings than one page can hold, nearly all of them tied on time, price and title, so
// that each order has to settle ties by a fixed rule.
TEST_F(MarketBrowseTest, OrdersBreakTiesAndHoldPageBounds) {
    // 103 applications of one publishing time, besides L1 and L3.
    std::vector<std::string> apps;
    // Even numbers are titled "Beta" and odd ones "beta", so a comparison that minds case would
    // split them into two groups.
    for (int i = 0; i < 103; ++i) {
        apps.push_back(draft(b_owner, {{"title", i % 2 ? "beta" : "Beta"}, {"asset_kind", "application"},
                                       {"link_url", "https://apps.example/" + std::to_string(i)}}));
        // All get the same publishing time, which leaves the id as the only tie-break. The first
        // one has its price as a text, the other 102 cost 2.
        set_data("listings", apps.back(), {{"visibility", "public"}, {"published_at", "2029-06-01T00:00:00.000Z"},
                                           {"price_credits", i == 0 ? Json("7") : Json(2)}});
    }
    // Ids are generated, so their order need not be the order of creation. The sorted copy is what
    // the tie-break is measured against.
    std::vector<std::string> by_id = apps;
    std::sort(by_id.begin(), by_id.end());
    // An organisation that sells nothing here, so the 105 results are all offers of others: 103 of
    // B and 2 of A.
    Context third = kit_org_context(kit, "Third");
    auto browse_as = [&](const Json& args) { return ok(third, "marketplace.browse", args); };

    Json page = browse_as({{"limit", 1000}});
    EXPECT_EQ(page["total"], 105);
    // A limit of 1000 is cut to 100 items, while total still counts all 105.
    ASSERT_EQ(page["items"].size(), 100u);
    EXPECT_EQ(page["items"][0]["id"], l1);
    EXPECT_EQ(page["items"][1]["id"], l3);
    EXPECT_EQ(page["items"][2]["id"], by_id[0]) << "equal publishing times go by id";
    // L1 and L3 take places 0 and 1, so place p holds by_id[p - 2]. Offset 100 therefore starts at
    // by_id[98] and the last place, 104, is by_id[102].
    EXPECT_EQ(ids(browse_as({{"offset", 100}, {"limit", 100}})["items"]),
              (std::vector<std::string>{by_id[98], by_id[99], by_id[100], by_id[101], by_id[102]}));

    // Oldest first reverses all of it: equal times by descending id, then L3, then L1.
    Json oldest = browse_as({{"sort", "oldest"}, {"limit", 100}, {"offset", 100}});
    // In the reversed list place p holds by_id[102 - p], so places 100 to 102 are by_id[2],
    // by_id[1] and by_id[0], followed by the two newer listings.
    EXPECT_EQ(ids(oldest["items"]), (std::vector<std::string>{by_id[2], by_id[1], by_id[0], l3, l1}));
    EXPECT_EQ(browse_as({{"sort", "oldest"}, {"limit", 1}})["items"][0]["id"], by_id[102]);

    // Price: the text price counts as free with L3 (Atlas before Beta), then 2 (Beta, beta by candidate
    // order: the title ignores case), then L1's 5 last.
    Json cheap = browse_as({{"sort", "price"}, {"limit", 3}});
    // The third place goes to the first application costing 2 in id order. That is by_id[0],
    // unless that happens to be apps[0], which has the text price and already stands in second
    // place.
    EXPECT_EQ(ids(cheap["items"]), (std::vector<std::string>{l3, apps[0], by_id[0] == apps[0] ? by_id[1] : by_id[0]}));
    EXPECT_EQ(browse_as({{"sort", "price"}, {"limit", 1}, {"offset", 104}})["items"][0]["id"], l1);
    // Name: Atlas, then the 103 of "beta" in any case in candidate order, then Roads.
    Json named = browse_as({{"sort", "name"}, {"limit", 100}, {"offset", 4}});
    // Atlas takes place 0, so place p holds by_id[p - 1] and offset 4 begins with by_id[3].
    EXPECT_EQ(named["items"][0]["id"], by_id[3]);
    EXPECT_EQ(browse_as({{"sort", "name"}, {"limit", 1}, {"offset", 104}})["items"][0]["id"], l1);
}

// A listing is only a candidate while the item behind it exists, belongs to the seller and is of a
// known kind. Browse, facets and providers have to agree on this, otherwise their counts would not
// match the page.
TEST_F(MarketBrowseTest, ListingsWithoutTheirItemDisappear) {
    std::string moved = source(admin, "Moved");
    std::string l4 = publish(admin, {{"title", "Moved"}, {"asset_kind", "source"}, {"asset_id", moved}});
    std::string l5 = publish(admin, {{"title", "Gone"}, {"asset_kind", "source"}, {"asset_id", roads}});
    std::string l7 = draft(admin, {{"title", "Odd"}, {"asset_kind", "source"}, {"asset_id", roads}});
    // Made public directly in the stored data, because "dataset" is not a kind that can be
    // offered.
    set_data("listings", l7, {{"visibility", "public"}, {"asset_kind", "dataset"}});
    // L1, L3, L4 and L5. The public listing of the unknown kind is already left out.
    EXPECT_EQ(browse(Json::object())["total"], 4);

    // The source still exists but now belongs to B, so A's listing offers something A no longer
    // has. Plain SQL changes the owner without touching the listing.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET org = ?1 WHERE id = ?2", {b, moved}));
    set_data("listings", l5, {{"asset_id", "no-such-source"}});
    Json page = browse(Json::object());
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(ids(page["items"]), (std::vector<std::string>{l1, l3}));
    Json facets = ok(b_owner, "marketplace.facets", Json::object());
    EXPECT_EQ(facets["providers"][0]["count"], 2);
    EXPECT_EQ(ok(b_owner, "marketplace.providers", Json::object())[0]["listings"], 2);
    // An application has no stored item to lose, so it counts as available without an asset id.
    EXPECT_TRUE(listing_item_available(*kit.engine, reload("listings", l3)));
    EXPECT_FALSE(listing_item_available(*kit.engine, reload("listings", l4)));
    EXPECT_FALSE(listing_item_available(*kit.engine, reload("listings", l7)));

    // The seller still sees its own listing whose item is gone; nobody else does.
    EXPECT_EQ(ok(admin, "marketplace.listing", {{"id", l5}})["mine"], true);
    EXPECT_EQ(outcome(run(b_owner, "marketplace.listing", {{"id", l5}})), "listing not found");
}

// Covers the two commands open to callers who are not signed in, and the installation-wide setting
// that closes them.
TEST_F(MarketBrowseTest, VisitorsAndTheInstallationSwitch) {
    // An empty actor has neither a user nor an organisation.
    Context visitor{Actor{}, kit.engine};
    Json page = ok(visitor, "marketplace.public_browse", Json::object());
    ASSERT_EQ(ids(page["items"]), (std::vector<std::string>{l1, l3}));
    for (const Json& item : page["items"]) {
        // The seller is compared as a whole: a visitor gets the name but not the organisation id
        // that members see.
        EXPECT_EQ(item["seller"], (Json{{"name", org_display_name(admin, a)}}));
        EXPECT_FALSE(item.contains("mine") || item.contains("my_request") || item.contains("link_url")) << item.dump();
    }
    Json facets = ok(visitor, "marketplace.public_facets", Json::object());
    EXPECT_EQ(facets["providers"], Json::array({{{"count", 2}, {"name", org_display_name(admin, a)}}}));
    // Visitors never receive an organisation id, and the public command does not accept one as a
    // filter either.
    EXPECT_EQ(run(visitor, "marketplace.public_browse", {{"provider", a}}).error().kind, ErrorKind::invalid);
    EXPECT_EQ(outcome(run(visitor, "marketplace.browse", Json::object())), "sign in first");
    EXPECT_EQ(outcome(run(visitor, "marketplace.facets", Json::object())), "sign in first");

    // A lambda, so that both commands run afresh after each change of the setting below.
    auto both_answer = [&] {
        return run(visitor, "marketplace.public_browse", Json::object()).ok() &&
               run(visitor, "marketplace.public_facets", Json::object()).ok();
    };
    // An organisation's own setting does not speak for the installation.
    ASSERT_TRUE(create_doc(b_owner, "settings", {{"key", "marketplace.public_browse"}, {"value", false}}).ok());
    EXPECT_TRUE(both_answer());
    // The setting already exists for the installation, so the test changes that document instead
    // of creating a second one. Its id is kept for the direct writes further down.
    auto installation = installation_setting(admin, "marketplace.public_browse");
    ASSERT_TRUE(installation.ok() && installation->has_value());
    const std::string setting = (*installation)->id;
    ASSERT_TRUE(update_doc(admin, "settings", setting, {{"value", false}}).ok());
    for (const char* command : {"marketplace.public_browse", "marketplace.public_facets"}) {
        auto off = run(visitor, command, Json::object());
        ASSERT_FALSE(off.ok()) << command;
        EXPECT_EQ(off.error().kind, ErrorKind::unavailable);
        EXPECT_EQ(off.error().message, "The marketplace can only be browsed after signing in.");
    }
    EXPECT_TRUE(run(b_owner, "marketplace.browse", Json::object()).ok()) << "members browse anyway";
    // The text "false" does not close the marketplace. Of the values tried here, only the boolean
    // false does.
    set_data("settings", setting, {{"value", "false"}});
    EXPECT_TRUE(both_answer()) << "a text is not a switch";
    set_data("settings", setting, {{"value", true}});
    EXPECT_TRUE(both_answer());
}

// Calls the view function directly with hand-made request statuses, so that every combination of
// viewer, kind and status can be tried without creating requests.
TEST_F(MarketBrowseTest, ListingViews) {
    const Document atlas = reload("listings", l3);
    const Document road = reload("listings", l1);
    // An empty status stands for "never asked": nothing is put into the map and my_request has to
    // be null. The pointer refers to one of the two documents above, which outlive the table.
    struct Case {
        const char* name;
        const Document* listing;
        std::string viewer;
        std::string status;
        bool link;
    };
    // The link appears for the seller and for an approved buyer, and only where the listing has
    // one. Approval of a source therefore still gives no link.
    const Case cases[] = {
        {"seller's application", &atlas, a, "", true},
        {"never asked", &atlas, b, "", false},
        {"pending", &atlas, b, "pending", false},
        {"rejected", &atlas, b, "rejected", false},
        {"cancelled", &atlas, b, "cancelled", false},
        {"approved", &atlas, b, "approved", true},
        {"approved source", &road, b, "approved", false},
        {"seller's source", &road, a, "", false},
    };
    for (const Case& c : cases) {
        RequestStatuses statuses;
        if (!c.status.empty()) statuses[c.listing->id] = c.status;
        // The context is B's in all cases, also where the viewer is A. What counts as "mine" thus
        // has to come from the viewer argument and not from the context.
        Json view = listing_view(b_owner, *c.listing, c.viewer, statuses);
        EXPECT_EQ(view.contains("link_url"), c.link) << c.name;
        if (c.link) EXPECT_EQ(view["link_url"], "https://apps.example/atlas") << c.name;
        EXPECT_EQ(view["my_request"], c.status.empty() ? Json(nullptr) : Json(c.status)) << c.name;
        EXPECT_EQ(view["mine"], c.viewer == a) << c.name;
    }

    Document odd = road;
    odd.org.reset();
    // Replaces all data with values of the wrong type, and leaves the remaining fields out.
    odd.data = {{"tags", "not a list"}, {"price_credits", "5"}, {"subscribers", 1.5}, {"featured", "true"}};
    // Without a viewing organisation the keys mine and my_request are absent altogether, not false
    // or null.
    Json view = listing_view(b_owner, odd, std::nullopt, {});
    // Wrong types fall back instead of failing: the text price becomes 0.0, 1.5 subscribers become
    // 0, the text "true" is not featured and tags become an empty list. Absent texts are null, and
    // the missing organisation gives an empty id with the fallback name.
    EXPECT_EQ(view, (Json{{"asset_kind", nullptr}, {"category", nullptr}, {"cover_url", nullptr}, {"featured", false},
                          {"id", road.id}, {"price_credits", 0.0}, {"published_at", nullptr},
                          {"seller", {{"name", "Another organization"}, {"org", ""}}}, {"subscribers", 0},
                          {"summary", nullptr}, {"tags", Json::array()}, {"title", nullptr}}));
}

// The seller can open its own draft, while another organisation can only open public listings.
TEST_F(MarketBrowseTest, OneListing) {
    Json mine = ok(admin, "marketplace.listing", {{"id", l2}});
    EXPECT_EQ(mine["mine"], true);
    EXPECT_EQ(mine["visibility"], "draft");
    EXPECT_TRUE(mine["description"].is_null());
    EXPECT_TRUE(mine["terms"].is_null());
    set_data("listings", l1, {{"description", "All roads."}, {"terms", "Internal use."}});
    Json theirs = ok(b_owner, "marketplace.listing", {{"id", l1}});
    EXPECT_EQ(theirs["description"], "All roads.");
    EXPECT_EQ(theirs["terms"], "Internal use.");
    EXPECT_EQ(theirs["visibility"], "public");
    EXPECT_EQ(ok(admin, "marketplace.listing", {{"id", l3}})["link_url"], "https://apps.example/atlas");
    EXPECT_FALSE(ok(b_owner, "marketplace.listing", {{"id", l3}}).contains("link_url"));

    const std::string hidden = draft(admin, {{"title", "Private"}, {"asset_kind", "application"},
                                             {"link_url", "https://apps.example/p"}, {"visibility", "private"}});
    // A draft, a private listing and an unknown id give the same answer, so a caller cannot tell
    // from it whether a listing exists.
    for (const std::string& id : {l2, hidden, std::string("no-such-listing")}) {
        auto r = run(b_owner, "marketplace.listing", {{"id", id}});
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error().kind, ErrorKind::not_found);
        EXPECT_EQ(r.error().message, "listing not found");
    }
}

// Checks how facets are counted, ordered and limited, and that the providers list names sellers in
// the same way.
TEST_F(MarketBrowseTest, FilterCountsAndProviders) {
    Json facets = ok(b_owner, "marketplace.facets", Json::object());
    EXPECT_EQ(facets["providers"], Json::array({{{"count", 2}, {"name", org_display_name(admin, a)}, {"org", a}}}));
    EXPECT_EQ(facets["types"], Json::parse(R"([{"count":1,"kind":"application"},{"count":1,"kind":"source"}])"));
    // Ordered by count first: harbour is on both listings. maps and roads have one each and follow
    // in text order.
    EXPECT_EQ(facets["tags"], Json::parse(R"([{"count":2,"tag":"harbour"},{"count":1,"tag":"maps"},{"count":1,"tag":"roads"}])"));

    // Each count leaves out its own filter and keeps the others.
    Json sources = ok(b_owner, "marketplace.facets", {{"asset_kind", "source"}});
    // The kind filter does not narrow the kinds themselves, so both stay on offer, while tags and
    // providers count only L1.
    EXPECT_EQ(sources["types"].size(), 2u);
    EXPECT_EQ(sources["tags"], Json::parse(R"([{"count":1,"tag":"harbour"},{"count":1,"tag":"roads"}])"));
    EXPECT_EQ(sources["providers"][0]["count"], 1);
    Json tagged = ok(b_owner, "marketplace.facets", {{"tag", "maps"}});
    EXPECT_EQ(tagged["tags"].size(), 3u);
    EXPECT_EQ(tagged["types"], Json::parse(R"([{"count":1,"kind":"application"}])"));
    Json elsewhere = ok(b_owner, "marketplace.facets", {{"provider", b}});
    // Choosing B still shows A with its 2 listings, so the user can switch back, but no kind is
    // left because B sells nothing.
    EXPECT_EQ(elsewhere["providers"][0]["count"], 2);
    EXPECT_EQ(elsewhere["types"], Json::array());

    // More than 200 distinct tags: the most used first, ties by text, cut at 200.
    Json many = Json::array();
    // Makes t1000 to t1229. All have four digits, so text order equals number order.
    for (int i = 0; i < 230; ++i) many.push_back("t" + std::to_string(1000 + i));
    set_data("listings", l1, {{"tags", many}});
    Json again = many;
    // L3 now carries t1229 twice, and each occurrence counts: once from L1 and twice from L3 makes
    // 3.
    again.push_back("t1229");
    set_data("listings", l3, {{"tags", again}});
    Json cut = ok(b_owner, "marketplace.facets", Json::object());
    ASSERT_EQ(cut["tags"].size(), 200u);
    EXPECT_EQ(cut["tags"][0], (Json{{"count", 3}, {"tag", "t1229"}}));
    EXPECT_EQ(cut["tags"][1], (Json{{"count", 2}, {"tag", "t1000"}}));
    // t1229 takes place 0 and the tags with 2 follow from t1000, so place k holds t(999 + k).
    // Place 199 is t1198, and the 30 tags after it are cut.
    EXPECT_EQ(cut["tags"][199], (Json{{"count", 2}, {"tag", "t1198"}}));

    Json providers = ok(b_owner, "marketplace.providers", Json::object());
    EXPECT_EQ(providers, Json::array({{{"listings", 2}, {"name", org_display_name(admin, a)}, {"org", a}}}));
    std::string theirs = publish(b_owner, {{"title", "Blue apps"}, {"asset_kind", "application"},
                                           {"link_url", "https://apps.example/blue"}});
    // A name that is not a text must give the fallback name, and must not remove the provider from
    // the list.
    set_data("organizations", b, {{"name", 42}});
    providers = ok(admin, "marketplace.providers", Json::object());
    ASSERT_EQ(providers.size(), 2u);
    // Providers are ordered by organisation id, which is generated, so either one can come first
    // and B's entry is found by its id.
    const Json& blue = providers[0]["org"] == b ? providers[0] : providers[1];
    EXPECT_EQ(blue, (Json{{"listings", 1}, {"name", "Another organization"}, {"org", b}}));
    EXPECT_LT(providers[0]["org"].get<std::string>(), providers[1]["org"].get<std::string>());
    EXPECT_FALSE(theirs.empty());
}

// Only the newest requests of an organisation are read, so the one that matters is created after
// 500 others.
TEST_F(MarketBrowseTest, NewestRequestsDecideTheStatus) {
    // 500 older requests of B for other listings, then its approved request for the application.
    const Context system = as_system(b_owner);
    // Each request names a listing of its own. The statuses are kept by listing, so the size of
    // the map shows how many requests were read.
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(create_doc(system, "subscription_requests",
                               {{"listing", "old-" + std::to_string(i)}, {"status", "rejected"}, {"seller_org", a}})
                        .ok());
    ASSERT_TRUE(create_doc(system, "subscription_requests", {{"listing", l3}, {"status", "approved"}, {"seller_org", a}}).ok());
    const RequestStatuses statuses = my_request_statuses(b_owner, b);
    // There are 501 requests and 500 entries: the oldest has dropped out and the approved one is
    // in.
    EXPECT_EQ(statuses.size(), 500u);
    ASSERT_EQ(statuses.count(l3), 1u);
    EXPECT_EQ(statuses.at(l3), "approved");
    Json view = listing_view(b_owner, reload("listings", l3), b, statuses);
    EXPECT_EQ(view["my_request"], "approved");
    EXPECT_EQ(view["link_url"], "https://apps.example/atlas");
    // The same result through the whole command, which has to read the statuses by itself.
    EXPECT_EQ(ok(b_owner, "marketplace.listing", {{"id", l3}})["link_url"], "https://apps.example/atlas");

    // Of two requests for one listing the newer one speaks, and only for its own organisation.
    auto older = create_doc(system, "subscription_requests", {{"listing", l1}, {"status", "cancelled"}, {"seller_org", a}});
    auto newer = create_doc(system, "subscription_requests", {{"listing", l1}, {"status", "pending"}, {"seller_org", a}});
    ASSERT_TRUE(older.ok() && newer.ok());
    // The two requests may have been created at nearly the same time. Moving one back to 2020
    // makes their order certain.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET created_at = ?1 WHERE id = ?2",
                                 {std::string("2020-01-01T00:00:00.000Z"), older->id}));
    EXPECT_EQ(my_request_statuses(b_owner, b).at(l1), "pending");
    // A is named as the seller in all these requests but made none, so it has no statuses of its
    // own.
    EXPECT_TRUE(my_request_statuses(admin, a).empty());
}

}  // namespace marketplace_browse_test
}  // namespace vuo
