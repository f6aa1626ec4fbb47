// Imagery providers and the requests made of them: the provider check and rules, the built-in providers,
// the choice of provider, supplier terms, the archive search and pricing commands, and the checks and
// delete guards of orders and tasking requests, on a real engine and data folder.
#include <gtest/gtest.h>

#include "kernel/billing/billing.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/net/outside_url.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/acquisition/commands.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/mod.h"
#include "modules/acquisition/terms.h"

namespace vuo {
namespace acquisition_providers_requests_test {

// Drives the acquisition commands and document checks through GoogleTest and compares the exact
// text users would read. The fixture starts a fresh kit for each test, and its helpers find
// built-in providers, create new ones, write rows past the checks and run searches. Much of the
// work is done by tables of cases: a result is reduced to "ok" or its error message and compared
// with the wanted text. Pricing and order tests must search first, because those commands look a
// scene up by its id among the caller's kept search results. Clock and name resolver changes reach
// beyond a single call, so they are put back within the test that makes them.
Json square(double west, double south, double east, double north) {
    // The ring ends on the corner it starts from, as GeoJSON requires of a polygon. Json::array is
    // spelled out at each level because a one-element brace list can otherwise be read as a plain
    // copy and lose a level of nesting.
    return {{"type", "Polygon"},
            {"coordinates", Json::array({Json::array({Json::array({west, south}), Json::array({east, south}),
                                                      Json::array({east, north}), Json::array({west, north}),
                                                      Json::array({west, south})})})}};
}

// A tenth of a degree each way near latitude 48, roughly 80 km2, which stays far below the area
// limits tested here, so that a refusal has to come from whatever else the case changes.
const Json kP = square(10.05, 48.05, 10.15, 48.15);

// The overloads let one table column hold both success and failure. The error kind is lost on the
// way, so tests that care about it read r.error().kind themselves.
std::string outcome(const Result<void>& r) { return r.ok() ? "ok" : r.error().message; }
std::string outcome(const Result<Json>& r) { return r.ok() ? "ok" : r.error().message; }
std::string outcome(const Result<Document>& r) { return r.ok() ? "ok" : r.error().message; }

// Every name resolves to one public address; nothing is looked up for real.
struct PublicNames {
    // Holds the resolver that was in place before, so the destructor can put it back even when a
    // fatal assertion leaves the test early.
    NameResolver before;
    PublicNames() {
        before = set_name_resolver([](const std::string&, std::uint16_t) -> std::optional<std::vector<IpAddress>> {
            IpAddress ip;
            ip.bytes = {93, 184, 216, 34};
            return std::vector<IpAddress>{ip};
        });
    }
    ~PublicNames() { set_name_resolver(before); }
};

class AcquisitionTest : public ::testing::Test {
protected:
    // Must stay declared above admin: members are initialised in declaration order, and admin is
    // built from this kit.
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);

    // Several providers may share a name, so the name alone is not enough: the built-in one is the
    // match that has no organisation. When none is found the test is marked failed and an empty id
    // is returned, since a fatal assertion cannot be used in a function that returns a value.
    std::string builtin_id(const char* name) {
        auto found = find_docs_by_field(*kit.engine, "imagery_providers", "name", Json(name), 10);
        EXPECT_TRUE(found.ok());
        for (const Document& d : *found)
            if (!d.org) return d.id;
        ADD_FAILURE() << "no built-in " << name;
        return "";
    }
    std::string demo() { return builtin_id("Demo imagery"); }
    std::string stac() { return builtin_id("Sentinel-2 (free, Earth Search)"); }
    // Creates through the normal path, so defaults and checks apply. Whose provider it becomes
    // depends on the context: admin makes one for the organisation, while the system context makes
    // one without an organisation that other organisations can use too.
    std::string provider(const Context& ctx, Json body) {
        auto made = create_doc(ctx, "imagery_providers", std::move(body));
        EXPECT_TRUE(made.ok()) << made.error().message;
        return made.ok() ? made->id : "";
    }
    // Writes the row directly and so can store what update_doc refuses, such as a read-only status
    // or an empty product list. The change is a merge patch: a null removes the field and an array
    // replaces the old one whole. A failed assertion in here leaves only this helper, not the
    // calling test.
    void set_data(const std::string& kind, const std::string& id, const Json& change) {
        auto doc = load_doc(*kit.engine, kind, id);
        ASSERT_TRUE(doc.ok() && doc->has_value());
        Document stored = **doc;
        stored.data.merge_patch(change);
        ASSERT_TRUE(update_doc_row(*kit.engine, stored));
    }
    Result<Json> search(const Context& ctx, Json args) { return execute_command(ctx, "acquire.search", args); }
    // For searches that are meant to succeed. A failure is recorded and an empty object returned,
    // so callers that need scenes still have to check that some came back.
    Json searched(const Context& ctx, Json args) {
        auto r = search(ctx, std::move(args));
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? *r : Json::object();
    }
};

TEST_F(AcquisitionTest, ProviderCheck) {
    // Without this the supplier's made-up host name would need a real lookup. The private
    // addresses in the table are written as numbers and are refused even with this resolver in
    // place.
    PublicNames names;
    const std::string kTooLong = "The terms are too long: the title can have 200 characters, the version 40 and the text 100,000.";
    const std::string kProducts = "Products must be optical, sar or both.";
    const std::string kDownload = "The biggest download must be from 1 to 10240 MB.";
    const Json opt = Json::array({"optical"});
    std::string e200;
    // Each turn adds one character of two bytes, so the title is 200 characters but 400 bytes.
    // That it passes shows the limit counts characters.
    for (int k = 0; k < 200; ++k) e200 += "\xc3\xa9";
    struct Case {
        const char* what;
        Json data;
        std::string want;
    };
    // Nearly every case carries a valid product list, because a missing one is an error of its own
    // and would hide the rule under test. Entries that are not text are skipped: a 3 beside "sar"
    // passes, while a lone 1 leaves no product and is refused. Limits are tried on both sides,
    // such as 10240 and 10241 MB.
    const Case cases[] = {
        {"no kind, no address", {{"products", opt}}, "ok"},
        {"http without address", {{"kind", "http"}, {"products", opt}}, "A provider of kind http needs the supplier's web address."},
        {"stac with empty address", {{"kind", "stac"}, {"base_url", ""}, {"products", opt}}, "A provider of kind stac needs the supplier's web address."},
        {"http with a public name", {{"kind", "http"}, {"base_url", "https://supplier.example/api/"}, {"products", opt}}, "ok"},
        {"http inside a private network", {{"kind", "http"}, {"base_url", "http://127.0.0.1:9/"}, {"products", opt}},
         "that address points inside a private network, which is not allowed"},
        {"built-in is not checked for its address", {{"kind", "stac"}, {"base_url", "http://127.0.0.1:9/"}, {"builtin", true}, {"products", opt}}, "ok"},
        {"ftp address", {{"kind", "http"}, {"base_url", "ftp://supplier.example/"}, {"products", opt}}, "only http and https addresses are allowed"},
        {"negative price", {{"price_per_km2", -0.5}, {"products", opt}}, "The price per km2 cannot be less than zero."},
        {"zero price", {{"price_per_km2", 0}, {"products", opt}}, "ok"},
        {"minus zero price", {{"price_per_km2", -0.0}, {"products", opt}}, "ok"},
        {"whole price", {{"price_per_km2", 2}, {"products", opt}}, "ok"},
        {"download 0", {{"max_download_mb", 0}, {"products", opt}}, kDownload},
        {"download 10241", {{"max_download_mb", 10241}, {"products", opt}}, kDownload},
        {"download 1", {{"max_download_mb", 1}, {"products", opt}}, "ok"},
        {"download 10240", {{"max_download_mb", 10240}, {"products", opt}}, "ok"},
        {"download as a real number", {{"max_download_mb", 0.5}, {"products", opt}}, "ok"},
        {"both products", {{"products", {"optical", "sar"}}}, "ok"},
        {"sar only", {{"products", {"sar"}}}, "ok"},
        {"a number skipped", {{"products", Json::array({3, "sar"})}}, "ok"},
        {"no products", Json::object(), kProducts},
        {"empty products", {{"products", Json::array()}}, kProducts},
        {"unknown product", {{"products", {"optical", "pan"}}}, kProducts},
        {"only numbers", {{"products", Json::array({1})}}, kProducts},
        {"products as text", {{"products", "optical"}}, kProducts},
        {"title of 200 characters", {{"products", opt}, {"eula_title", e200}}, "ok"},
        {"title of 201 characters", {{"products", opt}, {"eula_title", std::string(201, 't')}}, kTooLong},
        {"version of 41", {{"products", opt}, {"eula_version", std::string(41, 'v')}}, kTooLong},
        {"text of 100001", {{"products", opt}, {"eula_text", std::string(100001, 'x')}}, kTooLong},
        {"area 0", {{"products", opt}, {"max_area_km2", 0}}, "The biggest area must be more than zero."},
        {"area missing", {{"products", opt}}, "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(check_provider(c.data)), c.want) << c.what;
}

TEST_F(AcquisitionTest, ProviderRules) {
    // Built in memory and never stored; these rules read only the document's data, so fields can
    // be changed or erased between calls without passing the provider check.
    Document p;
    p.data = {{"price_per_km2", 2}, {"products", {"optical"}}, {"kind", "stac"}};
    // 2 per km2 times 12.5 km2 gives 25. A negative area, a negative price and a missing price all
    // give 0 below, so a price never turns into a credit.
    EXPECT_DOUBLE_EQ(price_for_area(p, 12.5), 25);
    EXPECT_DOUBLE_EQ(price_for_area(p, -1), 0);
    p.data["price_per_km2"] = -3;
    EXPECT_DOUBLE_EQ(price_for_area(p, 12.5), 0);
    p.data.erase("price_per_km2");
    EXPECT_DOUBLE_EQ(price_for_area(p, 12.5), 0);
    EXPECT_EQ(outcome(provider_supplies_product(p, "optical")), "ok");
    // The product named in the message is the one asked for, not one the provider has.
    EXPECT_EQ(outcome(provider_supplies_product(p, "sar")), "This provider does not supply sar imagery.");
    EXPECT_EQ(outcome(refuse_archive_only_tasking(p)),
              "This provider only has archive imagery. Search and order from it instead of asking for new pictures.");
    // A stac provider needs a web address as well, but it does not count as an http provider. The
    // same kind is what makes the tasking rule above refuse it.
    EXPECT_FALSE(is_http_provider(p));
    p.data["kind"] = "http";
    EXPECT_TRUE(is_http_provider(p));
    EXPECT_EQ(outcome(refuse_archive_only_tasking(p)), "ok");
    // A missing list means the provider supplies nothing; it is not read as "no restriction".
    p.data.erase("products");
    EXPECT_EQ(outcome(provider_supplies_product(p, "optical")), "This provider does not supply optical imagery.");
}

TEST_F(AcquisitionTest, BuiltInProvidersAndStoredProviders) {
    auto stac_doc = load_doc(*kit.engine, "imagery_providers", stac());
    ASSERT_TRUE(stac_doc.ok() && stac_doc->has_value());
    EXPECT_EQ((*stac_doc)->data["base_url"], kEarthSearchUrl);
    // JSON keeps whole and real numbers apart, and an equality test would not notice the
    // difference, so the stored type is checked by itself.
    EXPECT_TRUE((*stac_doc)->data["price_per_km2"].is_number_float());
    // Opening again creates none; a renamed one is made anew on the next open.
    Context system = kit_system_context(kit);
    ASSERT_TRUE(ensure_demo_provider(system).ok());
    ASSERT_TRUE(ensure_stac_provider(system).ok());
    // Counts across organisations as well as built-in providers. A failed lookup gives 99, which
    // none of the expectations below can match.
    auto count = [&](const char* name) {
        auto found = find_docs_by_field(*kit.engine, "imagery_providers", "name", Json(name), 10);
        return found.ok() ? found->size() : 99;
    };
    EXPECT_EQ(count("Demo imagery"), 1u);
    EXPECT_EQ(count("Sentinel-2 (free, Earth Search)"), 1u);
    // Taken before the rename, because demo() searches by name and could not find this provider
    // afterwards.
    const std::string old_demo = demo();
    ASSERT_TRUE(update_doc(admin, "imagery_providers", old_demo, {{"name", "Old demo"}}).ok());
    // One of the organisation's own does not count.
    provider(admin, {{"name", "Demo imagery"}});
    ASSERT_TRUE(ensure_demo_provider(system).ok());
    // Two are the organisation's own and the new built-in one; the renamed provider is no longer
    // found under this name.
    EXPECT_EQ(count("Demo imagery"), 2u);
    EXPECT_NE(demo(), old_demo);

    // A provider given only a name and a key, masked in answers, kept through the mask.
    auto k = create_doc(admin, "imagery_providers", {{"name", "K"}, {"api_key", "k1"}});
    ASSERT_TRUE(k.ok()) << k.error().message;
    // The whole stored document is compared, so a changed default or an unexpected extra field
    // fails as well. No base_url appears, since the default kind, demo, needs none.
    const Json want = {{"name", "K"}, {"api_key", "k1"}, {"kind", "demo"}, {"price_per_km2", 0.0}, {"max_download_mb", 500},
                       {"enabled", true}, {"products", {"optical"}}, {"max_area_km2", 100000.0}, {"builtin", false},
                       {"eula_version", "1"}};
    EXPECT_EQ(k->data, want);
    // Masking happens when the answer is built; the stored data still holds the real key, as the
    // comparison above shows.
    EXPECT_EQ(doc_json(admin, "imagery_providers", *k)["api_key"], "********");
    // Sends back what a client would have been shown. The mask counts as "unchanged", otherwise
    // saving a description would overwrite the key with asterisks.
    ASSERT_TRUE(update_doc(admin, "imagery_providers", k->id, {{"api_key", "********"}, {"description", "d"}}).ok());
    auto kept = load_doc(*kit.engine, "imagery_providers", k->id);
    EXPECT_EQ((*kept)->data["api_key"], "k1");
    // Only the kind is sent, yet the missing address is noticed, because the change is merged with
    // the stored provider before the check.
    EXPECT_EQ(outcome(update_doc(admin, "imagery_providers", k->id, {{"kind", "http"}})),
              "A provider of kind http needs the supplier's web address.");
    // A change of `enabled` alone checks the whole provider as it would be stored.
    set_data("imagery_providers", k->id, {{"products", Json::array()}});
    EXPECT_EQ(outcome(update_doc(admin, "imagery_providers", k->id, {{"enabled", false}})),
              "Products must be optical, sar or both.");
    auto builtin = create_doc(admin, "imagery_providers", {{"name", "B"}, {"builtin", true}});
    ASSERT_FALSE(builtin.ok());
    EXPECT_NE(builtin.error().message.find("\"builtin\" is read-only"), std::string::npos) << builtin.error().message;
}

TEST_F(AcquisitionTest, ChoosingTheProvider) {
    // Many newer providers of the organisation: the built-in demonstration provider is still found.
    for (int k = 0; k < 201; ++k) provider(admin, {{"name", "Mine " + std::to_string(k)}});
    auto terms = execute_command(admin, "acquire.eula", Json::object());
    ASSERT_TRUE(terms.ok()) << terms.error().message;
    // The demonstration provider carries no supplier terms, so nothing has to be accepted before
    // using it.
    EXPECT_EQ((*terms)["required"], false);
    auto chosen = choose_provider(admin, std::nullopt);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen->id, demo());
    Json found = searched(admin, {{"geometry", kP}, {"from", "2025-01-01"}, {"to", "2025-03-01"}});
    EXPECT_EQ(found["provider"], demo());
    EXPECT_FALSE(found["scenes"].empty());

    const std::string d = demo();
    // The organisation's own 201 providers are still switched on, as that is the default. The
    // first two cases show that none of them steps in when no provider is named.
    ASSERT_TRUE(update_doc(admin, "imagery_providers", d, {{"enabled", false}}).ok());
    struct Case {
        std::optional<std::string> id;
        ErrorKind kind;
        std::string message;
    };
    // An empty id is treated like no id at all. A provider that is switched off and one that does
    // not exist give different error kinds, so callers can tell them apart.
    const Case cases[] = {
        {std::nullopt, ErrorKind::unavailable, "No imagery provider is switched on. Ask an administrator to turn one on."},
        {std::string(), ErrorKind::unavailable, "No imagery provider is switched on. Ask an administrator to turn one on."},
        {d, ErrorKind::unavailable, "That imagery provider is switched off."},
        {std::string("no-such-provider"), ErrorKind::not_found, "That imagery provider does not exist."},
    };
    for (const Case& c : cases) {
        auto r = choose_provider(admin, c.id);
        ASSERT_FALSE(r.ok()) << c.id.value_or("none");
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
        Json args = {{"geometry", kP}, {"from", "2025-01-01"}, {"to", "2025-01-02"}};
        // Left out completely when the case has no id, so the search is tried both with a missing
        // argument and with an empty one.
        if (c.id) args["provider"] = *c.id;
        // The same text as from choose_provider shows that a search reports the refusal unchanged.
        EXPECT_EQ(outcome(search(admin, args)), c.message);
    }
}

TEST_F(AcquisitionTest, SupplierTerms) {
    Context member = kit_user_context(kit, {"editor"});
    Context other = kit_org_context(kit, "Other terms org");
    // Made by the system context so that it belongs to no organisation; the second organisation
    // has to see the same provider for the comparison further down.
    const std::string t = provider(kit_system_context(kit), {{"name", "Terms Co"}, {"eula_title", "Rules"}, {"eula_text", "Be kind."}, {"eula_version", "2"}});
    auto view = [&](const Context& ctx, const std::string& id) {
        auto r = execute_command(ctx, "acquire.eula", {{"provider", id}});
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? *r : Json();
    };
    const Json not_yet = {{"accepted", false}, {"accepted_at", nullptr}, {"accepted_by", nullptr}, {"required", true},
                          {"text", "Be kind."}, {"title", "Rules"}, {"version", "2"}};
    EXPECT_EQ(view(member, t), not_yet);
    auto doc = load_doc(*kit.engine, "imagery_providers", t);
    // A copy taken at version 2. It does not follow the later change to version 3, so it must not
    // be used for checks after that update.
    Document terms_co = **doc;
    EXPECT_EQ(outcome(require_terms_accepted(member, terms_co)), "Read and accept Terms Co's terms first.");
    // The version is compared exactly: "2 " with a trailing space is not "2". This way a person
    // can only accept the text they were shown.
    EXPECT_EQ(outcome(execute_command(member, "acquire.accept_eula", {{"provider", t}, {"version", "2 "}})),
              "The terms changed. Read them again.");
    // The system actor has no user to record.
    auto by_system = accept_terms(system_for(admin, kit.org, std::nullopt), t, Json("2"));
    ASSERT_FALSE(by_system.ok());
    EXPECT_EQ(by_system.error().kind, ErrorKind::unauthorized);
    EXPECT_EQ(by_system.error().message, "sign in first");
    auto accepted = execute_command(member, "acquire.accept_eula", {{"provider", t}, {"version", "2"}});
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    EXPECT_EQ((*accepted)["accepted"], true);
    EXPECT_TRUE((*accepted)["accepted_by"].is_string());
    EXPECT_TRUE((*accepted)["accepted_at"].is_string());
    // A second acceptance, by another person of the same organisation, returns the first one
    // unchanged, including who accepted and when. The count below confirms that no second row was
    // written.
    auto again = execute_command(admin, "acquire.accept_eula", {{"provider", t}, {"version", "2"}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *accepted);
    auto stored = list_docs(as_system(admin), "eula_acceptances", ListQuery{});
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->items.size(), 1u);
    EXPECT_EQ(outcome(require_terms_accepted(member, terms_co)), "ok");
    // Another organisation's acceptance counts for nobody else.
    EXPECT_EQ(view(other, t)["accepted"], false);
    // A new version is accepted again.
    ASSERT_TRUE(update_doc(kit_system_context(kit), "imagery_providers", t, {{"eula_version", "3"}}).ok());
    // Equal to the first view apart from the version, so nothing of the acceptance of version 2
    // shows through.
    Json v3 = not_yet;
    v3["version"] = "3";
    EXPECT_EQ(view(member, t), v3);
    // The organisation stays accepted when the person who accepted is gone.
    ASSERT_TRUE(execute_command(member, "acquire.accept_eula", {{"provider", t}, {"version", "3"}}).ok());
    // Removes the user's row directly. The member context was built earlier and goes on working
    // for the calls below.
    ASSERT_TRUE(delete_doc_row(*kit.engine, *member.actor.user_id).ok());
    Json orphan = view(admin, t);
    EXPECT_EQ(orphan["accepted"], true);
    // The person can no longer be named, but the time of acceptance stays and the organisation
    // need not accept again.
    EXPECT_EQ(orphan["accepted_by"], nullptr);
    EXPECT_TRUE(orphan["accepted_at"].is_string());

    // Without a provider: the demonstration provider, which has no terms.
    auto plain = execute_command(member, "acquire.eula", Json::object());
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ((*plain)["required"], false);
    EXPECT_EQ((*plain)["accepted"], true);
    EXPECT_EQ((*plain)["version"], "1");
    // Text made only of white space counts as no terms, yet it is returned as stored. An empty
    // version is shown as "1".
    const std::string blank = provider(admin, {{"name", "Blank"}, {"eula_text", " \n "}, {"eula_version", ""}});
    Json blank_view = view(member, blank);
    EXPECT_EQ(blank_view["required"], false);
    EXPECT_EQ(blank_view["text"], " \n ");
    EXPECT_EQ(blank_view["version"], "1");
    EXPECT_EQ(outcome(execute_command(member, "acquire.accept_eula", {{"provider", blank}, {"version", "1"}})),
              "This provider has no terms to accept.");
    // Uses the id of a provider whose versions 2 and 3 were accepted, but has no version of its
    // own, so neither acceptance covers it and the message for a missing name is reached.
    Document nameless;
    nameless.id = t;
    nameless.data = {{"eula_text", "x"}};
    EXPECT_EQ(outcome(require_terms_accepted(member, nameless)), "Read and accept the provider's terms first.");
    nameless.data["name"] = "";
    EXPECT_EQ(outcome(require_terms_accepted(member, nameless)), "Read and accept 's terms first.");
    // Even an administrator cannot write an acceptance as a plain document; it has to go through
    // the accept command, which compares the version and records the user.
    auto direct = create_doc(admin, "eula_acceptances", {{"provider", t}, {"version", "3"}});
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().message, "Accepted supplier terms cannot be created this way");
}

TEST_F(AcquisitionTest, SearchRefusals) {
    Context other = kit_org_context(kit, "Second search org");
    auto saved = create_doc(admin, "aois", {{"name", "Field"}, {"geometry", kP}});
    ASSERT_TRUE(saved.ok());
    // This limit lies below the one-degree square used later, about 12,300 km2. Provider K keeps
    // the default of 100,000 km2, which takes the three-degree square, about 111,000 km2, to
    // exceed.
    const std::string small = provider(admin, {{"name", "Small"}, {"max_area_km2", 2500}});
    const std::string k = provider(admin, {{"name", "K"}});
    const std::string kCloud = "Cloud must be from 0 to 100 and the limit from 1 to 500.";
    // A sliver 0.01 degrees wide running diagonally over 15 degrees. Its area is only about 1,800
    // km2, so the area limit would let it through; the demo archive refuses it for how far it
    // stretches.
    const Json strip = {{"type", "Polygon"}, {"coordinates", {{{0, 0}, {0.01, 0}, {15.01, 15}, {15, 15}, {0, 0}}}}};
    auto args = [&](Json more) {
        Json a = {{"geometry", kP}, {"from", "2025-01-01"}, {"to", "2025-03-01"}};
        // Called with empty braces, more is null rather than an empty object, and merging a null
        // patch would replace all the arguments with null.
        if (more.is_object()) a.merge_patch(more);
        return a;
    };
    struct Case {
        const char* what;
        const Context* ctx;
        Json args;
        std::string want;
    };
    // The span is measured in time, not in calendar days: from 1 January 2025, 400 days end on 5
    // February 2026 at midnight, and one second more is refused. Equal first and last days are
    // allowed. An area of another organisation is reported as not existing, which does not reveal
    // that it is there.
    const Case cases[] = {
        {"both", &admin, args({{"aoi", saved->id}}), "Choose either a saved area of interest or a drawn shape, not both."},
        {"neither", &admin, {{"from", "2025-01-01"}, {"to", "2025-03-01"}}, "Choose a saved area of interest or draw a shape to search."},
        {"saved area", &admin, {{"aoi", saved->id}, {"from", "2025-01-01"}, {"to", "2025-01-01"}}, "ok"},
        {"to before from", &admin, args({{"to", "2024-12-31"}}), "The last day must not come before the first day."},
        {"401 days", &admin, args({{"to", "2026-02-06"}}), "Search at most 400 days at a time."},
        {"400 days", &admin, args({{"to", "2026-02-05"}}), "ok"},
        {"400 days and a second", &admin, args({{"to", "2026-02-05T00:00:01Z"}}), "Search at most 400 days at a time."},
        {"limit 501", &admin, args({{"limit", 501}}), kCloud},
        {"limit 0", &admin, args({{"limit", 0}}), kCloud},
        {"cloud -1", &admin, args({{"max_cloud", -1}}), kCloud},
        {"cloud 101", &admin, args({{"max_cloud", 101}}), kCloud},
        {"cloud 0, limit 1", &admin, args({{"max_cloud", 0}, {"limit", 1}}), "ok"},
        {"cloud 100, limit 500", &admin, args({{"max_cloud", 100}, {"limit", 500}}), "ok"},
        {"line", &admin, args({{"geometry", {{"type", "LineString"}, {"coordinates", {{0, 0}, {1, 1}}}}}}),
         "Draw an area (a shape with an inside), not a point or a line."},
        {"thin strip over many cells", &admin, args({{"geometry", strip}}), "The area is too large for the demo archive. Draw a smaller one."},
        {"over the provider's limit", &admin, args({{"provider", small}, {"geometry", square(0, 0, 1, 1)}}),
         "The area is too large (max 2,500 km2). Draw a smaller one."},
        {"over the default limit", &admin, args({{"provider", k}, {"geometry", square(0, 0, 3, 3)}}),
         "The area is too large (max 100,000 km2). Draw a smaller one."},
        {"sar from optical only", &admin, args({{"provider", k}, {"product", "sar"}}), "This provider does not supply sar imagery."},
        {"another organisation's area", &other, {{"aoi", saved->id}, {"from", "2025-01-01"}, {"to", "2025-03-01"}},
         "That area of interest does not exist."},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(search(*c.ctx, c.args)), c.want) << c.what;
    // An empty aoi beside a shape counts as none (the command's own reading, past argument checks).
    EXPECT_EQ(outcome(search_imagery(admin, args({{"aoi", ""}, {"from", "2025-01-01T00:00:00.000Z"}, {"to", "2025-03-01T00:00:00.000Z"}}))), "ok");
    // Without a sign-in nothing runs.
    Context nobody{Actor{}, kit.engine};
    EXPECT_EQ(outcome(search(nobody, args({}))), "sign in first");
}

TEST_F(AcquisitionTest, PricesOfKeptScenes) {
    // Billing is set when a kit starts, so each setting needs its own kit beside the fixture's.
    TestKit billed = start_test_kit({}, [](Config& c) { c.billing = true; });
    TestKit free = start_test_kit({}, [](Config& c) { c.billing = false; });
    for (TestKit* k : {&free, &billed}) {
        Context a = kit_admin_context(*k);
        auto r = execute_command(a, "acquire.search", {{"geometry", kP}, {"from", "2025-01-01"}, {"to", "2025-03-01"}, {"limit", 500}});
        ASSERT_TRUE(r.ok()) << r.error().message;
        const Json& found = (*r)["scenes"];
        ASSERT_GE(found.size(), 3u);
        Json chosen = Json::array();
        double area = 0;
        for (int n = 0; n < 3; ++n) {
            Json s = found[n];
            // Added up before the copy is altered, so this total holds the areas as the search
            // returned them.
            area += s["area_km2"].get<double>();
            // The shape and area sent back are falsified on purpose. The price must come from the
            // scene kept under this id, otherwise a caller could send an area of 0 and pay the
            // minimum.
            s["footprint"] = square(0, 0, 1, 1);
            s["area_km2"] = 0;
            chosen.push_back(s);
        }
        auto priced = execute_command(a, "acquire.options", {{"scenes", chosen}});
        ASSERT_TRUE(priced.ok()) << priced.error().message;
        auto balance = org_credit_balance(a);
        ASSERT_TRUE(balance.ok());
        EXPECT_NEAR((*priced)["area_km2"].get<double>(), area, 1e-9);
        EXPECT_EQ((*priced)["scenes"], 3);
        EXPECT_DOUBLE_EQ((*priced)["balance"].get<double>(), *balance);
        const double units = (*priced)["units"].get<double>();
        if (k == &billed) {
            // 0.05 units per km2 with a minimum of 5: 80 km2 would come to 4 and is raised to 5,
            // while 200 km2 costs 10.
            EXPECT_NEAR(units, std::max(5.0, 0.05 * area), 0.001);
            // Worked out from the final units, so it rises above 0.05 when the minimum applies: 5
            // units over 80 km2 is 0.0625. A balance exactly equal to the price still counts as
            // enough.
            EXPECT_NEAR((*priced)["per_km2"].get<double>(), units / area, 1e-9);
            EXPECT_EQ((*priced)["can_afford"], units <= *balance);
        } else {
            EXPECT_EQ(units, 0);
            EXPECT_EQ((*priced)["per_km2"], 0);
            EXPECT_EQ((*priced)["can_afford"], true);
        }
    }
    const std::string kGone = "The picture \"demo-000000000000\" was not found among your searches (they are kept for 7 days). "
                              "Search again and choose from the results.";
    // Gives the unknown scene a valid form, so that the lookup is what refuses it. The scene
    // without a footprint is refused for its form although its id is unknown too, so form is
    // checked before lookup.
    const Json fp = square(10, 48, 10.2, 48.2);
    struct Case {
        Json scenes;
        std::string want;
    };
    const Case cases[] = {
        {Json::array({{{"id", "demo-000000000000"}, {"footprint", fp}}}), kGone},
        {Json::array(), "Choose between 1 and 100 scenes."},
        {Json::array({{{"id", "x"}}}), "Every scene needs an id and a footprint, as an archive search returns them."},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(execute_command(admin, "acquire.options", {{"scenes", c.scenes}})), c.want);
    // A kept scene is gone after seven days.
    Json one = searched(admin, {{"geometry", kP}, {"from", "2025-01-01"}, {"to", "2025-01-01"}})["scenes"];
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(outcome(execute_command(admin, "acquire.options", {{"scenes", one}})), "ok");
    // Seven days are 604,800 seconds; one more puts the scene just past its time.
    advance_clock(std::chrono::seconds(604801));
    auto expired = execute_command(admin, "acquire.options", {{"scenes", one}});
    // Put back before the result is judged, so that the searches further down run at the normal
    // time again.
    reset_clock();
    EXPECT_NE(outcome(expired).find("was not found among your searches"), std::string::npos) << outcome(expired);
    // A caller without organisation keeps nothing and prices nothing.
    Context loose = kit_system_context(kit);
    Json answered = searched(loose, {{"geometry", kP}, {"from", "2025-01-01"}, {"to", "2025-01-01"}});
    EXPECT_EQ(answered["scenes"].size(), 1u);
    EXPECT_EQ(outcome(execute_command(loose, "acquire.options", {{"scenes", answered["scenes"]}})), "this needs an organization");
}

TEST_F(AcquisitionTest, OrderAndTaskingChecks) {
    Json found = searched(admin, {{"geometry", kP}, {"from", "2025-01-01"}, {"to", "2025-03-01"}});
    ASSERT_FALSE(found["scenes"].empty());
    const Json kept = found["scenes"][0];
    // Same id as the kept scene but a false shape and area. A person's order must end up with the
    // kept version, a system order with this one.
    Json sent = kept;
    sent["footprint"] = square(0, 0, 1, 1);
    sent["area_km2"] = 0;
    const std::string d = demo();
    auto order = create_doc(admin, "orders", {{"name", "O"}, {"provider", d}, {"geometry", kP}, {"scenes", {sent}}});
    ASSERT_TRUE(order.ok()) << order.error().message;
    EXPECT_EQ(order->data["scenes"], Json::array({kept}));
    EXPECT_EQ(order->data["geometry"], kP);
    EXPECT_EQ(order->data["status"], "draft");
    // System code stores the scenes as they came.
    auto by_system = create_doc(system_for(admin, kit.org, admin.actor.user_id), "orders",
                                {{"name", "S"}, {"provider", d}, {"geometry", kP}, {"scenes", {sent}}});
    ASSERT_TRUE(by_system.ok()) << by_system.error().message;
    EXPECT_EQ(by_system->data["scenes"], Json::array({sent}));
    auto saved = create_doc(admin, "aois", {{"name", "Field"}, {"geometry", kP}});
    auto from_aoi = create_doc(admin, "orders", {{"name", "A"}, {"provider", d}, {"aoi", saved->id}, {"scenes", {sent}}});
    ASSERT_TRUE(from_aoi.ok()) << from_aoi.error().message;
    // The shape is copied into the order, so the order carries its own geometry beside the
    // reference to the saved area.
    EXPECT_EQ(from_aoi->data["geometry"], kP);

    const std::string off = provider(admin, {{"name", "Off"}, {"enabled", false}});
    const std::string s = stac();
    // Keeps the scene under the STAC provider as well, so that the case asking it for sar is
    // refused for the product and not for an unknown scene.
    ASSERT_TRUE(remember_scenes(admin, s, {kept}).ok());
    Json unknown = sent;
    unknown["id"] = "never-searched";
    struct Case {
        const char* what;
        Json body;
        std::string want;
    };
    // The second case has two faults, a provider that is switched off and an unknown scene; the
    // provider's is the one reported.
    const Case orders[] = {
        {"status set by a person", {{"name", "O"}, {"provider", d}, {"geometry", kP}, {"scenes", {sent}}, {"status", "placed"}},
         "order: \"status\" is read-only"},
        {"switched off before scenes", {{"name", "O"}, {"provider", off}, {"geometry", kP}, {"scenes", {unknown}}}, "That imagery provider is switched off."},
        {"sar from the STAC provider", {{"name", "O"}, {"provider", s}, {"geometry", kP}, {"scenes", {sent}}, {"product", "sar"}},
         "This provider does not supply sar imagery."},
        {"a scene never searched", {{"name", "O"}, {"provider", d}, {"geometry", kP}, {"scenes", {unknown}}},
         "The picture \"never-searched\" was not found among your searches (they are kept for 7 days). Search again and choose from the results."},
        {"no area", {{"name", "O"}, {"provider", d}, {"scenes", {sent}}}, "Choose a saved area of interest or draw a shape."},
        {"empty scene list", {{"name", "O"}, {"provider", d}, {"geometry", kP}, {"scenes", Json::array()}}, "Choose between 1 and 100 scenes."},
    };
    for (const Case& c : orders) {
        auto r = create_doc(admin, "orders", c.body);
        // Looks for the wanted text inside the message, not for equality, so any text around it
        // does not matter.
        EXPECT_NE(outcome(r).find(c.want), std::string::npos) << c.what << ": " << outcome(r);
    }

    auto window = [&](Json more) {
        // 2026 is not a leap year, so this window is exactly 365 days, the longest allowed. Ending
        // one day later makes 366 and is refused.
        Json b = {{"name", "T"}, {"geometry", kP}, {"window_start", "2026-01-01"}, {"window_end", "2027-01-01"}};
        if (more.is_object()) b.merge_patch(more);
        return b;
    };
    const Case taskings[] = {
        {"same day", window({{"window_end", "2026-01-01"}}), "The end of the time window must come after its start."},
        {"366 days", window({{"window_end", "2027-01-02"}}), "The time window can be at most 365 days long."},
        {"STAC provider", window({{"provider", s}}),
         "This provider only has archive imagery. Search and order from it instead of asking for new pictures."},
        {"cloud 101", window({{"max_cloud", 101}}), "The most cloud you accept must be between 0 and 100 percent."},
        {"cloud -1", window({{"max_cloud", -1}}), "The most cloud you accept must be between 0 and 100 percent."},
        {"switched off", window({{"provider", off}}), "That imagery provider is switched off."},
        {"cloud 0", window({{"max_cloud", 0}}), "ok"},
        {"cloud 100", window({{"max_cloud", 100}}), "ok"},
        {"sar", window({{"product", "sar"}}), "ok"},
    };
    for (const Case& c : taskings) EXPECT_EQ(outcome(create_doc(admin, "taskings", c.body)), c.want) << c.what;
    auto tasking = create_doc(admin, "taskings", window({}));
    ASSERT_TRUE(tasking.ok()) << tasking.error().message;
    // No provider was sent; the demonstration provider was filled in and stored with the request.
    EXPECT_EQ(tasking->data["provider"], d);
    // A plain date is stored as a full timestamp at midnight UTC.
    EXPECT_EQ(tasking->data["window_start"], "2026-01-01T00:00:00.000Z");
}

TEST_F(AcquisitionTest, DeleteGuards) {
    Json found = searched(admin, {{"geometry", kP}, {"from", "2025-01-01"}, {"to", "2025-03-01"}});
    const std::string d = demo();
    struct Case {
        const char* kind;
        Json status;
        std::string want;
    };
    // Only work in progress blocks a delete: two states for orders and four for tasking requests.
    // Drafts and finished or abandoned ones can go. The null case removes the field in the merge
    // patch, which tests an order with no status at all.
    const Case cases[] = {
        {"orders", "placed", "Cancel the order before deleting it."},
        {"orders", "processing", "Cancel the order before deleting it."},
        {"orders", "draft", "ok"},
        {"orders", "quoted", "ok"},
        {"orders", "delivered", "ok"},
        {"orders", "failed", "ok"},
        {"orders", "cancelled", "ok"},
        {"orders", nullptr, "ok"},
        {"taskings", "submitted", "Cancel the request before deleting it."},
        {"taskings", "accepted", "Cancel the request before deleting it."},
        {"taskings", "scheduled", "Cancel the request before deleting it."},
        {"taskings", "captured", "Cancel the request before deleting it."},
        {"taskings", "draft", "ok"},
        {"taskings", "delivered", "ok"},
        {"taskings", "cancelled", "ok"},
        {"taskings", "rejected", "ok"},
    };
    for (const Case& c : cases) {
        // Wrapped in a string so that the text is compared; two character pointers would be
        // compared by address.
        const bool is_order = std::string(c.kind) == "orders";
        Json body = is_order ? Json{{"name", "O"}, {"provider", d}, {"geometry", kP}, {"scenes", {found["scenes"][0]}}}
                             : Json{{"name", "T"}, {"geometry", kP}, {"window_start", "2026-01-01"}, {"window_end", "2026-02-01"}};
        auto made = create_doc(admin, c.kind, body);
        ASSERT_TRUE(made.ok()) << made.error().message;
        // The status is read-only for people, so it is written straight to the row. This also
        // reaches states such as "captured" without going through the steps that lead there.
        set_data(c.kind, made->id, {{"status", c.status}});
        auto r = delete_doc(admin, c.kind, made->id);
        EXPECT_EQ(outcome(r), c.want) << c.kind << " " << c.status.dump();
        if (!r.ok()) {
            // A conflict says that the state of the document is in the way, not that the request
            // was malformed or forbidden.
            EXPECT_EQ(r.error().kind, ErrorKind::conflict);
        }
    }
}

}  // namespace acquisition_providers_requests_test
}  // namespace vuo
