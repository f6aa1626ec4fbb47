// Listings: their declaration, the checks on creating and changing one, the four actions, and the access
// requests that only the marketplace's own commands may make.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/testkit.h"
#include "modules/marketplace/marketplace.h"
#include "modules/register_modules.h"

namespace vuo {
namespace listings_test {

// Reduces a result to one string, so that a table of cases can hold successes and refusals in the
// same column: "stored" on success, otherwise the error's message.
std::string outcome(const Result<Document>& r) { return r.ok() ? "stored" : r.error().message; }
// For actions a success is the whole answer as JSON text, so a comparison also fails on an extra
// or missing key.
std::string outcome(const Result<Json>& r) { return r.ok() ? r->dump() : r.error().message; }

// GoogleTest builds a new fixture object for each test, so each starts with its own kit and sees
// no documents from another test. The kit is declared before the contexts because members are
// initialised in declaration order and both contexts are made from it.
class ListingsTest : public ::testing::Test {
protected:
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // The owner of a second organization, used to check what one organization may do with
    // another's items.
    Context b_owner = kit_org_context(kit, "Buyer");

    // Returns the new source's id, or an empty string after recording a failure. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value. The name argument replaces
    // any "name" in extra.
    std::string source(const Context& ctx, const std::string& name, Json extra = Json::object()) {
        extra["name"] = name;
        auto made = create_doc(ctx, "sources", extra);
        EXPECT_TRUE(made.ok()) << made.error().message;
        return made.ok() ? made->id : "";
    }
    // Acts as the kit's admin unless another context is given. It returns the raw result, so it
    // suits the cases that expect a refusal.
    Result<Document> listing(Json body, const Context* ctx = nullptr) {
        return create_doc(ctx ? *ctx : admin, "listings", std::move(body));
    }
    // For listings that must succeed: a refusal is recorded as a test failure and gives an empty
    // id.
    std::string listing_id(Json body, const Context* ctx = nullptr) {
        auto made = listing(std::move(body), ctx);
        EXPECT_TRUE(made.ok()) << made.error().message;
        return made.ok() ? made->id : "";
    }
    // Writes the row directly instead of going through update_doc, so a test can set up a state
    // without the checks an ordinary change would meet. The change is a JSON merge patch: a null
    // value removes the key, and keys left out stay as they are. A failed ASSERT leaves this
    // helper but does not stop the calling test.
    void set_data(const std::string& kind, const std::string& id, const Json& change) {
        auto doc = load_doc(*kit.engine, kind, id);
        // Two checks because a load can fail, or succeed and find no document; the double
        // dereference below needs both to hold.
        ASSERT_TRUE(doc.ok() && doc->has_value());
        Document stored = **doc;
        stored.data.merge_patch(change);
        ASSERT_TRUE(update_doc_row(*kit.engine, stored));
    }
};

TEST_F(ListingsTest, Declaration) {
    const Resource* r = kit.engine->registry.resource("listings");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->group, "ai");
    EXPECT_EQ(r->title, "Marketplace listings");
    EXPECT_EQ(r->title_field, "title");
    EXPECT_EQ(r->sort, "created_at");
    EXPECT_TRUE(r->sort_desc);
    // The order is part of the check: names and kinds are compared by position, and the later
    // lines use fixed indexes such as 3 for asset_kind and 11 for category.
    const std::vector<std::pair<std::string, FieldKind>> fields = {
        {"title", FieldKind::text},       {"summary", FieldKind::text},     {"description", FieldKind::long_text},
        {"asset_kind", FieldKind::enum_}, {"asset_id", FieldKind::text},    {"link_url", FieldKind::url},
        {"featured", FieldKind::bool_},   {"visibility", FieldKind::enum_}, {"price_credits", FieldKind::float_},
        {"terms", FieldKind::long_text},  {"tags", FieldKind::tags},        {"category", FieldKind::ref},
        {"cover", FieldKind::file},       {"subscribers", FieldKind::int_}, {"published_at", FieldKind::time},
    };
    // Must be an ASSERT, since the loop would read past the end of a shorter field list.
    ASSERT_EQ(r->fields.size(), fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& f = r->fields[i];
        EXPECT_EQ(f.name, fields[i].first);
        EXPECT_EQ(f.kind, fields[i].second) << f.name;
        // Publish sets published_at and the feature actions set featured, so a caller may not
        // write them directly; subscribers is closed in the same way.
        EXPECT_EQ(f.readonly, f.name == "featured" || f.name == "subscribers" || f.name == "published_at") << f.name;
        const bool has_default = f.name == "featured" || f.name == "visibility" || f.name == "price_credits" ||
                                 f.name == "subscribers";
        // The comparison works both ways: a default added to another field, such as published_at,
        // fails here as well.
        EXPECT_EQ(f.default_value.has_value(), has_default) << f.name;
    }
    EXPECT_EQ(r->fields[3].values, (std::vector<std::string>{"source", "model", "template", "story", "application"}));
    EXPECT_EQ(r->fields[7].values, (std::vector<std::string>{"draft", "private", "public"}));
    EXPECT_EQ(r->fields[11].target, "categories");
    // Json compares numbers by value, so an equality check with 0 would also accept an integer
    // default. The type has to be checked by itself.
    EXPECT_TRUE(r->fields[8].default_value->is_number_float());
    EXPECT_EQ(*r->fields[6].default_value, Json(false));
    EXPECT_EQ(*r->fields[13].default_value, Json(0));
    const std::vector<std::pair<std::string, std::string>> actions = {
        {"publish", "Publish"}, {"unpublish", "Unpublish"}, {"feature", "Feature"}, {"unfeature", "Stop featuring"}};
    ASSERT_EQ(r->actions.size(), actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(r->actions[i].name, actions[i].first);
        EXPECT_EQ(r->actions[i].title, actions[i].second);
        // Checks the permission that results for the action, so it holds however that permission
        // was arrived at.
        EXPECT_EQ(effective_action_permission(r->actions[i], "listings"), "marketplace:write");
    }

    const Resource* q = kit.engine->registry.resource("subscription_requests");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->title, "Access requests");
    EXPECT_EQ(q->singular, "access request");
    EXPECT_EQ(q->title_field, "listing_title");
    std::vector<std::string> names;
    for (const Field& f : q->fields) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"listing", "listing_title", "seller_org", "message", "status",
                                               "decided_at", "decision_note", "copied_asset", "price_credits",
                                               "price_paid"}));
    EXPECT_EQ(*q->find_field("status")->default_value, Json("pending"));
    // Creating and changing are closed while deleting stays open; the test of access requests
    // below tries all three.
    EXPECT_FALSE(q->can_create);
    EXPECT_FALSE(q->can_update);
    EXPECT_TRUE(q->can_delete);
    EXPECT_TRUE(q->actions.empty());
}

TEST_F(ListingsTest, NewListingChecks) {
    const std::string roads = source(admin, "Roads");
    const std::string theirs = source(b_owner, "Theirs");
    const std::string app = "https://apps.example/x";
    struct Case {
        Json body;
        std::string expected;
    };
    // Apart from the field under test the bodies are mostly valid, so the message shows which rule
    // refused them. The limits are tried on both sides: 200 characters are stored and 201 refused,
    // a price of 0 is stored and -0.5 refused. The title of 200 two-byte letters is 400 bytes long
    // and still stored, so the limit counts characters, not bytes. A link_url does not stand in
    // for the missing asset_id of a source.
    const Case cases[] = {
        {{{"title", "T"}, {"asset_kind", "source"}, {"asset_id", roads}, {"visibility", "public"}},
         "Use Publish to make a listing public."},
        {{{"title", "T"}, {"asset_kind", "source"}}, "Choose which item you want to offer."},
        {{{"title", "T"}, {"asset_kind", "source"}, {"link_url", app}}, "Choose which item you want to offer."},
        {{{"title", std::string(201, 'a')}, {"asset_kind", "source"}, {"asset_id", roads}},
         "The title is too long (at most 200 characters)."},
        {{{"title", std::string(200, 'a')}, {"asset_kind", "source"}, {"asset_id", roads}}, "stored"},
        {{{"title", [] { std::string s; for (int i = 0; i < 200; ++i) s += "\xc3\xa9"; return s; }()},
          {"asset_kind", "source"}, {"asset_id", roads}}, "stored"},
        {{{"title", "T"}, {"summary", std::string(501, 's')}, {"asset_kind", "source"}, {"asset_id", roads}},
         "The summary is too long (at most 500 characters)."},
        {{{"title", "T"}, {"price_credits", -1}, {"asset_kind", "source"}, {"asset_id", roads}},
         "The price cannot be below 0."},
        {{{"title", "T"}, {"price_credits", -0.5}, {"asset_kind", "source"}, {"asset_id", roads}},
         "The price cannot be below 0."},
        {{{"title", "T"}, {"price_credits", 0}, {"asset_kind", "source"}, {"asset_id", roads}}, "stored"},
        {{{"title", "T"}, {"price_credits", 2.5}, {"asset_kind", "source"}, {"asset_id", roads}}, "stored"},
        {{{"title", "App"}, {"asset_kind", "application"}},
         "An application needs the web address where it can be opened."},
        {{{"title", "T"}, {"asset_kind", "source"}, {"asset_id", roads}, {"featured", true}},
         "listing: \"featured\" is read-only"},
        {{{"title", "T"}, {"asset_kind", "source"}, {"asset_id", roads}, {"subscribers", 1}},
         "listing: \"subscribers\" is read-only"},
        {{{"title", "T"}, {"asset_kind", "source"}, {"asset_id", roads}, {"published_at", "2030-01-01T00:00:00.000Z"}},
         "listing: \"published_at\" is read-only"},
        {{{"title", "T"}, {"asset_kind", "source"}, {"asset_id", theirs}}, "that item was not found in your organization"},
        {{{"title", "T"}, {"asset_kind", "template"}, {"asset_id", "x"}}, "that item was not found in your organization"},
    };
    // The cases run against the same store, and four of them list the same source successfully, so
    // one item may be offered by several listings.
    for (const Case& c : cases) EXPECT_EQ(outcome(listing(c.body)), c.expected) << c.body.dump();

    // Another organisation's owner cannot offer A's source, nor is it told that it exists.
    auto foreign = listing({{"title", "T"}, {"asset_kind", "source"}, {"asset_id", roads}}, &b_owner);
    ASSERT_FALSE(foreign.ok());
    // Both the kind and the message match those for an id that does not exist, so the answer gives
    // nothing away about the other organization.
    EXPECT_EQ(foreign.error().kind, ErrorKind::not_found);
    EXPECT_EQ(foreign.error().message, "that item was not found in your organization");
    // The capital S is the one thing wrong with this body: enum values must match exactly.
    EXPECT_FALSE(listing({{"title", "T"}, {"asset_kind", "Source"}, {"asset_id", roads}}).ok());

    auto app_listing = listing({{"title", "App"}, {"asset_kind", "application"}, {"link_url", "https://apps.example/atlas"}});
    ASSERT_TRUE(app_listing.ok()) << app_listing.error().message;
    // An application is reached by its link, so no asset_id key is stored, not even an empty one.
    // The draft visibility is the declared default, as the body does not give one.
    EXPECT_FALSE(app_listing->data.contains("asset_id"));
    EXPECT_EQ(app_listing->data["visibility"], "draft");

    auto templ = create_doc(admin, "report_templates", {{"name", "Site summary"}, {"blocks", Json::array()}});
    ASSERT_TRUE(templ.ok()) << templ.error().message;
    // The asset kind "template" is looked up among report_templates. In the table above the same
    // kind was refused because of its unknown id.
    EXPECT_EQ(outcome(listing({{"title", "T"}, {"asset_kind", "template"}, {"asset_id", templ->id}})), "stored");
}

// A change is a patch, checked together with what is already stored. The cases run in order on the
// same two listings, so each accepted change is still there for the next case.
TEST_F(ListingsTest, ListingChanges) {
    const std::string roads = source(admin, "Roads");
    const std::string theirs = source(b_owner, "Theirs");
    const std::string id = listing_id({{"title", "T"}, {"asset_kind", "source"}, {"asset_id", roads}});
    const std::string app = listing_id({{"title", "App"}, {"asset_kind", "application"}, {"link_url", "https://a.example/x"}});
    struct Case {
        std::string id;
        Json change;
        std::string expected;
    };
    // Setting asset_kind again on the application passes without a link in the patch, because the
    // stored link_url counts. Patching link_url to null takes that address away and is refused.
    // Private can be set directly, while public is left to the publish action.
    const Case cases[] = {
        {id, {{"visibility", "private"}}, "stored"},
        {id, {{"visibility", "public"}}, "Use Publish to make a listing public."},
        {id, {{"title", std::string(201, 't')}}, "The title is too long (at most 200 characters)."},
        // Only the patch rules run for a title: a listing whose item went away can still be renamed.
        {id, {{"title", "Renamed"}}, "stored"},
        {app, {{"asset_kind", "application"}}, "stored"},
        {app, {{"link_url", nullptr}}, "An application needs the web address where it can be opened."},
        {id, {{"asset_id", theirs}}, "that item was not found in your organization"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(update_doc(admin, "listings", c.id, c.change)), c.expected) << c.change.dump();
    // The listing that offers the source does not block its deletion.
    ASSERT_TRUE(delete_doc(admin, "sources", roads));
    EXPECT_EQ(outcome(update_doc(admin, "listings", id, {{"title", "Still here"}})), "stored");
}

// Follows one source listing through publish, publish again and unpublish, then tries the other
// kinds of item and the two feature actions. The later parts reuse the first listing, which is a
// draft again by then.
TEST_F(ListingsTest, Actions) {
    const std::string roads = source(admin, "Roads");
    const std::string id = listing_id({{"title", "Roads"}, {"asset_kind", "source"}, {"asset_id", roads}});
    const std::string sensitive = "Sensitive data cannot be published. Lower its sensitivity to 0 first.";

    // The level is raised after the listing was made, so the refusal shows that publish looks at
    // the source as it is now.
    ASSERT_TRUE(update_doc(admin, "sources", roads, {{"sensitivity", 2}}));
    EXPECT_EQ(outcome(run_action(admin, "listings", id, "publish", Json::object())), sensitive);
    ASSERT_TRUE(update_doc(admin, "sources", roads, {{"sensitivity", 0}}));
    auto published = run_action(admin, "listings", id, "publish", Json::object());
    ASSERT_TRUE(published.ok()) << published.error().message;
    EXPECT_EQ((*published)["visibility"], "public");
    const std::string at = (*published)["published_at"];
    // The length of a time such as 2030-01-01T00:00:00.000Z: 10 for the date, 1 for the T, 12 for
    // the time with milliseconds and 1 for the Z.
    EXPECT_EQ(at.size(), 24u);
    EXPECT_EQ(at.back(), 'Z');
    // Reads the row again to show that the answer and the stored listing agree, down to the same
    // published_at.
    auto stored = load_doc(*kit.engine, "listings", id);
    EXPECT_EQ((*stored)->data["visibility"], "public");
    EXPECT_EQ((*stored)->data["published_at"], at);
    auto again = run_action(admin, "listings", id, "publish", Json::object());
    ASSERT_TRUE(again.ok());
    // Times of one fixed width in UTC sort as text in time order. Equality is allowed because both
    // publishes may fall within the same millisecond.
    EXPECT_GE((*again)["published_at"].get<std::string>(), at);

    // The answer reports the cleared time as null, while the stored document, read below, has no
    // such key.
    EXPECT_EQ(outcome(run_action(admin, "listings", id, "unpublish", Json::object())),
              R"({"published_at":null,"visibility":"draft"})");
    // The earlier copy was loaded before unpublish and does not follow the row, so it must be
    // loaded again.
    stored = load_doc(*kit.engine, "listings", id);
    EXPECT_FALSE((*stored)->data.contains("published_at"));
    EXPECT_EQ((*stored)->data["visibility"], "draft");

    // A source at level 0 whose stored file is sensitive is refused too.
    auto file = store_file_bytes(admin, "roads.csv", "text/csv", "a,b\n1,2\n", "upload");
    ASSERT_TRUE(file.ok());
    // Sets the level on the file's row only. The source made next is given no level of its own, so
    // the refusal must come from following its file field.
    set_data("files", file->id, {{"sensitivity", 2}});
    const std::string filed = source(admin, "Filed", {{"file", file->id}});
    const std::string filed_listing = listing_id({{"title", "F"}, {"asset_kind", "source"}, {"asset_id", filed}});
    EXPECT_EQ(outcome(run_action(admin, "listings", filed_listing, "publish", Json::object())), sensitive);

    // An application has no item behind it whose sensitivity could be checked, so its link is
    // enough to publish.
    const std::string app = listing_id({{"title", "App"}, {"asset_kind", "application"}, {"link_url", "https://a.example/x"}});
    auto app_published = run_action(admin, "listings", app, "publish", Json::object());
    ASSERT_TRUE(app_published.ok());
    EXPECT_EQ((*app_published)["visibility"], "public");

    auto remote = find_first_doc(kit_system_context(kit), "architectures", "name", "remote");
    ASSERT_TRUE(remote.ok() && remote->has_value());
    auto model = create_doc(admin, "models", {{"name", "Far"}, {"architecture", "rules"}});
    ASSERT_TRUE(model.ok()) << model.error().message;
    // The model is created with another architecture and then pointed at the remote one by a
    // direct write, which avoids whatever an ordinary change to a remote model would ask for.
    // Making a listing for it is still accepted; the refusal comes at publish.
    set_data("models", model->id, {{"architecture", (*remote)->id}});
    const std::string model_listing = listing_id({{"title", "M"}, {"asset_kind", "model"}, {"asset_id", model->id}});
    EXPECT_EQ(outcome(run_action(admin, "listings", model_listing, "publish", Json::object())),
              "A model that runs on another server cannot be published, because it may hold a private address.");

    const std::string theirs = source(b_owner, "Theirs");
    const std::string b_listing = listing_id({{"title", "B"}, {"asset_kind", "source"}, {"asset_id", theirs}}, &b_owner);
    // The listing belongs to the caller's own organization, so the refusal is about the caller's
    // role and not about whose listing it is.
    auto denied = run_action(b_owner, "listings", b_listing, "feature", Json::object());
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(denied.error().message, "Only a system administrator can feature a listing.");
    // The administrator can feature a listing of either organization. Neither is public at this
    // point: the first was unpublished above and the second was never published, so featuring does
    // not depend on visibility.
    for (const std::string& target : {id, b_listing}) {
        EXPECT_EQ(outcome(run_action(admin, "listings", target, "feature", Json::object())), R"({"featured":true})");
        EXPECT_EQ((*load_doc(*kit.engine, "listings", target))->data["featured"], true);
        // Stopping stores false instead of removing the key, unlike the time that unpublish
        // clears.
        EXPECT_EQ(outcome(run_action(admin, "listings", target, "unfeature", Json::object())), R"({"featured":false})");
    }
}

TEST_F(ListingsTest, AccessRequestsOnlyThroughTheMarketplace) {
    auto made = create_doc(b_owner, "subscription_requests", {{"listing", "x"}});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(made.error().message, "Access requests cannot be created this way");
    // The same organization and user as the refused call, but in a system context, which passes
    // the closed creation. The id "x" names no listing and is still accepted, so the reference is
    // not checked at this level.
    auto by_system = create_doc(system_for(b_owner, b_owner.actor.org_id, b_owner.actor.user_id),
                                "subscription_requests", {{"listing", "x"}, {"listing_title", "Roads"}});
    ASSERT_TRUE(by_system.ok()) << by_system.error().message;
    // The body gives no status; this is the declared default.
    EXPECT_EQ(by_system->data["status"], "pending");
    // The request lies in the caller's own organization, so it is the kind that is closed to
    // changes, not this one document.
    auto changed = update_doc(b_owner, "subscription_requests", by_system->id, {{"message", "please"}});
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().message, "Access requests cannot be changed this way");
    // Deleting stays open to an ordinary owner, even for a request the system made.
    EXPECT_TRUE(delete_doc(b_owner, "subscription_requests", by_system->id));
}

// A registry without report templates: a template listing cannot be made or published.
TEST(ListingsWithoutTemplates, TemplateKindIsUnavailable) {
    // The kit is put together by hand because this test needs to choose which kinds the engine
    // knows.
    TestKit kit;
    kit.folder = make_temp_folder();
    // Registers just sources and listings. The asset kind "template" is still a valid enum value,
    // but the documents it refers to have no registered kind.
    auto engine = open_engine(test_config(kit.folder), [](Registry& reg) {
        register_sources(reg);
        register_listings(reg);
    }, {});
    ASSERT_TRUE(engine.ok()) << engine.error().message;
    kit.engine = *engine;
    // A system context for an organization id that is simply made up, with no user, since no
    // accounts are set up here.
    Context sys = system_for(system_context(kit.engine), std::string("org-x"), std::nullopt);
    auto loaded = load_listing_asset(sys, "template", "x");
    ASSERT_FALSE(loaded.ok());
    // Unavailable and not "not found": the id "x" does not matter when the whole kind is missing.
    EXPECT_EQ(loaded.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(loaded.error().message, "this kind of listing is not available here");
    // Creating a listing gives the same kind of error as the direct load above, so the caller
    // learns that the kind is unavailable instead of being told to look for another item.
    auto made = create_doc(sys, "listings", {{"title", "T"}, {"asset_kind", "template"}, {"asset_id", "x"}});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind, ErrorKind::unavailable);
}

}  // namespace listings_test
}  // namespace vuo
