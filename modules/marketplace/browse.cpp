/*
 * Answers the marketplace's read requests: pages of listings, filter counts, providers and single
 * listings. Lists and counts begin in public_listings, which gathers the newest public listings as
 * the system and drops those whose item is gone or belongs to another organization;
 * listing_matches then filters them, the order functions sort them and listing_view builds each
 * row. Members are served with their own organization as the viewer, visitors with none. The
 * visitor wrappers also test the installation setting first and take organization ids out of the
 * answer.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "kernel/actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/json_members.h"
#include "kernel/string_list.h"
#include "kernel/text.h"
#include "modules/marketplace/marketplace.h"
#include "modules/system/system.h"

namespace vuo {

namespace {

// Featured is 0 and the rest 1, because sorting goes upward and featured listings must come first.
int featured_key(const Document& listing) {
    auto it = listing.data.find("featured");
    return it != listing.data.end() && it->is_boolean() && it->get<bool>() ? 0 : 1;
}

// Lowercase, so that case does not affect the order; a listing without a text title gets the empty
// key and sorts first.
std::string title_key(const Document& listing) {
    auto it = listing.data.find("title");
    if (it == listing.data.end() || !it->is_string()) return {};
    return unicode_lower(it->get_ref<const std::string&>());
}

// A price that is missing or not a number counts as 0, so such a listing sorts with the free ones.
double price_of(const Document& listing) {
    auto it = listing.data.find("price_credits");
    if (it == listing.data.end() || !it->is_number()) return 0;
    // Unsigned is asked first because an unsigned number also counts as an integer, and one above
    // 9223372036854775807 would turn negative as int64.
    if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return static_cast<double>(it->get<std::int64_t>());
    return it->get<double>();
}

// The IEEE 754 total order as a signed integer: negative values have their magnitude bits turned over.
std::int64_t total_order_key(double value) {
    // Read as integers, negative doubles run the wrong way: -2.0 has larger magnitude bits than
    // -1.0 and would sort above it. Turning those bits over corrects that, and puts -0.0 at -1,
    // just below 0.0 at 0. A NaN gets a fixed place too, which a plain < on doubles could not give
    // and std::stable_sort depends on.
    auto bits = std::bit_cast<std::int64_t>(value);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

// Tells only featured from not featured, so it needs a stable sort, run after the chosen order, to
// keep that order inside both groups.
bool order_featured_first(const Document& a, const Document& b) { return featured_key(a) < featured_key(b); }

// std::string compares its chars as unsigned bytes, so this is UTF-8 byte order.
bool order_by_title(const Document& a, const Document& b) { return title_key(a) < title_key(b); }

// Equal prices fall back to the title: of Beta and alpha at 10 credits each, alpha comes first.
bool order_by_price(const Document& a, const Document& b) {
    auto ka = total_order_key(price_of(a));
    auto kb = total_order_key(price_of(b));
    if (ka != kb) return ka < kb;
    return order_by_title(a, b);
}

// A failed read, a missing organization and a name that is not text all give the general wording,
// so callers need no error path.
std::string org_display_name(const Context& ctx, const std::string& org_id) {
    auto org = load_doc(*ctx.engine, "organizations", org_id);
    if (org && *org) {
        auto name = (*org)->data.find("name");
        if (name != (*org)->data.end() && name->is_string()) return name->get<std::string>();
    }
    return "Another organization";
}

// Calls row only for the listings on the page, so the reads behind a row are not spent on the
// others. An offset past the end or a limit of 0 gives no rows.
std::vector<Json> page_listing_rows(const std::vector<Document>& listings, std::int64_t offset, std::int64_t limit,
                                    const std::function<Json(const Document&)>& row) {
    std::vector<Json> rows;
    const auto size = static_cast<std::int64_t>(listings.size());
    if (offset < 0) offset = 0;
    // The difference is compared because offset + limit could overflow for a huge offset. With
    // offset 40, limit 20 and 45 listings, i runs from 40 to 44.
    for (std::int64_t i = offset; i < size && i - offset < limit; ++i) rows.push_back(row(listings[static_cast<std::size_t>(i)]));
    return rows;
}

// The map is ordered by key, so rows come sorted by organization id, not by count or name. Each
// row costs one organization read.
std::vector<Json> provider_facet_entries(const std::map<std::string, std::int64_t>& counts, const Context& ctx) {
    std::vector<Json> entries;
    for (const auto& [org, count] : counts)
        entries.push_back(Json{{"count", count}, {"name", org_display_name(ctx, org)}, {"org", org}});
    return entries;
}

std::vector<Json> kind_facet_entries(const std::map<std::string, std::int64_t>& counts) {
    std::vector<Json> entries;
    for (const auto& [kind, count] : counts) entries.push_back(Json{{"count", count}, {"kind", kind}});
    return entries;
}

// Like provider_facet_entries, but the number stands under listings instead of count, so the two
// are not interchangeable.
std::vector<Json> provider_entries(const std::map<std::string, std::int64_t>& counts, const Context& ctx) {
    std::vector<Json> entries;
    for (const auto& [org, count] : counts)
        entries.push_back(Json{{"listings", count}, {"name", org_display_name(ctx, org)}, {"org", org}});
    return entries;
}

// marketplace_facets reorders the pairs by count, which a map cannot do; they start in tag order.
std::vector<std::pair<std::string, std::int64_t>> tag_counts(const std::map<std::string, std::int64_t>& counts) {
    return {counts.begin(), counts.end()};
}

namespace {

// Bounds the lists, totals and facets alike: of 600 public listings, the 500 published last are
// considered.
constexpr std::uint64_t kMaxCandidates = 500;
constexpr std::uint64_t kMaxStatusRequests = 500;
constexpr std::int64_t kDefaultPage = 20;
constexpr std::int64_t kMaxPage = 100;
constexpr std::size_t kMaxTagRows = 200;
const char* const kNeedsOrg = "this needs an organization";
const char* const kSignInToBrowse = "The marketplace can only be browsed after signing in.";

// Keeps the key in the answer with null, so a row has the same fields whether or not the listing
// has the text.
Json text_or_null(const Json& data, const char* key) {
    const std::string* text = json_text_member(data, key);
    return text ? Json(*text) : Json(nullptr);
}

// A browse argument counts only as a non-empty text.
const std::string* text_arg(const Json& args, const char* key) {
    const std::string* text = json_text_member(args, key);
    return text && !text->empty() ? text : nullptr;
}

// Unlike text_arg this gives no null pointer; show_listing looks up a missing id as an empty one.
std::string text_arg_or_empty(const Json& args, const char* key) {
    const std::string* text = json_text_member(args, key);
    return text ? *text : std::string();
}

double number_or_zero(const Json& data, const char* key) {
    const Json* value = json_member(data, key);
    if (!value || !value->is_number()) return 0;
    if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
    if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
    return value->get<double>();
}

// The space lets a search phrase run across neighbouring tags: the tags land and use are found by
// "land use".
std::string joined_tags(const Json& data) {
    const Json* tags = json_member(data, "tags");
    std::string out;
    if (!tags) return out;
    for (const std::string& tag : json_string_list(*tags)) {
        if (!out.empty()) out += ' ';
        out += tag;
    }
    return out;
}

// The whole tag must match, case included: river matches neither rivers nor River.
bool has_text_tag(const Json& data, const std::string& tag) {
    const Json* tags = json_member(data, "tags");
    if (!tags) return false;
    for (const std::string& t : json_string_list(*tags))
        if (t == tag) return true;
    return false;
}

// Newest published first, then id ascending; listings without a published time go last.
bool published_newest_first(const Document& a, const Document& b) {
    const std::string* ta = json_text_member(a.data, "published_at");
    const std::string* tb = json_text_member(b.data, "published_at");
    // The times are compared as text, so the larger string counts as newer.
    if (ta && tb && *ta != *tb) return *ta > *tb;
    // Reached when the times are equal or at least one is missing; if just one is missing, the
    // listing that has a time goes first.
    if (static_cast<bool>(ta) != static_cast<bool>(tb)) return static_cast<bool>(ta);
    return a.id < b.id;
}

Json seller_of(const Context& ctx, const Document& listing) {
    const std::string org = listing.org.value_or("");
    return Json{{"name", org_display_name(ctx, org)}, {"org", org}};
}

// listing_view puts the organization id into each seller, so it is taken out of the finished
// answer; the name stays.
void drop_seller_org(Json& answer) {
    for (Json& item : answer["items"])
        if (auto seller = item.find("seller"); seller != item.end() && seller->is_object()) seller->erase("org");
}

// The member's organization becomes the viewer, which adds mine and my_request to each row.
Result<Json> browse_for_member(const Context& ctx, const Json& args) {
    if (!ctx.actor.org_id) return invalid(kNeedsOrg);
    return browse_listings(ctx, args, ctx.actor.org_id);
}

// No viewer is passed even if the caller belongs to an organization, so these rows carry no mine,
// my_request or link_url.
Result<Json> browse_for_visitor(const Context& ctx, const Json& args) {
    if (!public_browse_allowed(ctx)) return unavailable(kSignInToBrowse);
    auto answer = browse_listings(ctx, args, std::nullopt);
    if (!answer) return answer.error();
    drop_seller_org(*answer);
    return answer;
}

Result<Json> facets_for_visitor(const Context& ctx, const Json& args) {
    if (!public_browse_allowed(ctx)) return unavailable(kSignInToBrowse);
    auto answer = marketplace_facets(ctx, args);
    if (!answer) return answer.error();
    for (Json& row : (*answer)["providers"]) row.erase("org");
    return answer;
}

// The provider filter takes an organization id. Visitors are not offered it, as their answers show
// no such ids.
std::vector<Field> filter_fields(bool with_help, bool provider) {
    auto help = [with_help](Field f, const char* text) { return with_help ? field_help(std::move(f), text) : f; };
    std::vector<Field> fields = {
        help(text_field("q"), "Words to look for in the title, summary and tags."),
        help(text_field("asset_kind"), "source, model, template, story or application"),
        help(bool_field("featured"), "Only featured listings."),
        help(text_field("tag"), "One tag."),
    };
    // Position 3 lies before tag, which gives q, asset_kind, featured, provider, tag.
    if (provider)
        fields.insert(fields.begin() + 3,
                      help(text_field("provider"), "The id of the offering organization (see marketplace.facets)."));
    return fields;
}

std::vector<Field> browse_fields(bool with_help, bool provider) {
    auto help = [with_help](Field f, const char* text) { return with_help ? field_help(std::move(f), text) : f; };
    std::vector<Field> fields = filter_fields(with_help, provider);
    // Position 2 puts category between asset_kind and featured; a new field at the start of
    // filter_fields would shift it.
    fields.insert(fields.begin() + 2, help(text_field("category"), "The id of a category."));
    fields.push_back(help(with_default(enum_field("sort", {"newest", "oldest", "name", "price"}), "newest"),
                          "newest, oldest, name or price (cheapest first)"));
    // The same 20 as kDefaultPage, which browse_listings uses when limit is missing; change both
    // together.
    fields.push_back(with_default(int_field("limit"), 20));
    fields.push_back(with_default(int_field("offset"), 0));
    return fields;
}

// (resource, id) -> organisation of the items that exist.
using ItemOwners = std::map<std::pair<std::string, std::string>, std::optional<std::string>>;

// What listing_item_available reads for each candidate, in one statement per kind of item instead of one
// read per listing: a page of 500 candidates spent most of its time on those reads. A failed read leaves
// its items out, so their listings are unavailable.
ItemOwners item_owners(Engine& engine, const std::vector<Document>& listings) {
    std::map<std::string, Json> ids;
    for (const Document& listing : listings) {
        const std::string* kind = json_text_member(listing.data, "asset_kind");
        auto row = find_asset_kind(kind ? *kind : std::string());
        if (!row) continue;
        const std::string* id = json_text_member(listing.data, "asset_id");
        auto& list = ids[row->resource];
        if (list.is_null()) list = Json::array();
        // A missing id goes in as empty text, the same key that public_listings looks up
        // afterwards.
        list.push_back(id ? *id : std::string());
    }
    ItemOwners owners;
    // The ids travel as one bound JSON array that json_each unfolds, so the statement has a single
    // parameter however many ids there are.
    for (const auto& [resource, list] : ids) {
        // The resource names come from the fixed table of asset kinds, never from the listing.
        auto rows = db_query_rows(*engine.db,
                                  "SELECT id, org FROM docs WHERE kind = " + sql_text_literal(resource) +
                                      " AND id IN (SELECT value FROM json_each(?1))",
                                  {list.dump()});
        if (!rows) continue;
        for (const SqlRow& row : *rows) {
            if (row.size() < 2 || !std::holds_alternative<std::string>(row[0])) continue;
            // An item without an organization is kept with nullopt, which differs from being
            // absent: absent means that no such item was found.
            const auto* org = std::get_if<std::string>(&row[1]);
            owners[{resource, std::get<std::string>(row[0])}] = org ? std::optional<std::string>(*org) : std::nullopt;
        }
    }
    return owners;
}

// Visitor commands are marked public and get no permission, so their handlers test
// public_browse_allowed themselves. The others need marketplace:read.
Command market_command(const char* name, const char* title, const char* help, CommandHandler handler,
                       std::vector<Field> args, bool visitors) {
    Command c = command_args(command_help(new_command(name, title, std::move(handler)), help), std::move(args));
    if (visitors) {
        c.public_ = true;
        return c;
    }
    return command_permission(std::move(c), "marketplace:read");
}

}  // namespace

// Reads as the system so that listings of other organizations are found too. The visibility filter
// is therefore what keeps unpublished listings out, and it must stay in the query.
Result<std::vector<Document>> public_listings(const Context& ctx) {
    ListQuery query = add_eq_filter(ListQuery{}, "visibility", "public");
    query = set_limit(set_sort(std::move(query), "published_at", true), kMaxCandidates);
    auto page = list_docs(Context{system_actor(), ctx.engine}, "listings", query);
    if (!page) return page.error();
    // The list breaks ties of one publishing time by row order; the marketplace by id.
    std::stable_sort(page->items.begin(), page->items.end(), published_newest_first);
    // Has to come before the loop, which moves listings out of page->items.
    const ItemOwners owners = item_owners(*ctx.engine, page->items);
    std::vector<Document> available;
    available.reserve(page->items.size());
    for (Document& listing : page->items) {
        const std::string* kind = json_text_member(listing.data, "asset_kind");
        // An application listing is kept without an item lookup; listing_view gives it a link_url
        // instead.
        if (kind && *kind == "application") {
            available.push_back(std::move(listing));
            continue;
        }
        auto row = find_asset_kind(kind ? *kind : std::string());
        if (!row) continue;
        const std::string* id = json_text_member(listing.data, "asset_id");
        auto found = owners.find({row->resource, id ? *id : std::string()});
        // The item must exist and belong to the listing's organization: if A made the listing and
        // the item is now B's, the listing is dropped. Two missing organizations count as equal.
        if (found != owners.end() && found->second == listing.org) available.push_back(std::move(listing));
    }
    return available;
}

// The rule of public_listings for a single listing, with one read instead of the batch. Change
// both together, or show_listing and the lists will disagree.
bool listing_item_available(Engine& engine, const Document& listing) {
    const std::string* kind = json_text_member(listing.data, "asset_kind");
    if (kind && *kind == "application") return true;
    auto row = find_asset_kind(kind ? *kind : std::string());
    if (!row) return false;
    const std::string* id = json_text_member(listing.data, "asset_id");
    auto item = load_doc(engine, row->resource, id ? *id : std::string());
    return item && *item && (*item)->org == listing.org;
}

// Every filter given must hold, and one that is missing or empty lets all listings through.
// ignored switches off one filter for the facet counts; category, featured and q cannot be
// switched off.
bool listing_matches(const Document& listing, const Json& args, IgnoredFilter ignored) {
    const Json& data = listing.data;
    if (ignored != IgnoredFilter::asset_kind)
        if (const std::string* kind = text_arg(args, "asset_kind")) {
            const std::string* own = json_text_member(data, "asset_kind");
            if (!own || *own != *kind) return false;
        }
    if (ignored != IgnoredFilter::provider)
        if (const std::string* provider = text_arg(args, "provider"))
            if (!listing.org || *listing.org != *provider) return false;
    if (ignored != IgnoredFilter::tag)
        if (const std::string* tag = text_arg(args, "tag"))
            if (!has_text_tag(data, *tag)) return false;
    // Only true filters; false sets no restriction and does not ask for listings that are not
    // featured.
    if (const Json* featured = json_member(args, "featured"); featured && *featured == true) {
        const Json* own = json_member(data, "featured");
        if (!own || *own != true) return false;
    }
    if (const std::string* category = text_arg(args, "category")) {
        const std::string* own = json_text_member(data, "category");
        if (!own || *own != *category) return false;
    }
    if (const std::string* q = text_arg(args, "q")) {
        // One phrase, neither split nor trimmed.
        const std::string needle = unicode_lower(*q);
        const std::string* title = json_text_member(data, "title");
        const std::string* summary = json_text_member(data, "summary");
        // The phrase must stand whole in one of the three texts: for "river map", river in the
        // title and map in the summary is no match.
        const bool found = unicode_lower(title ? *title : "").find(needle) != std::string::npos ||
                           unicode_lower(summary ? *summary : "").find(needle) != std::string::npos ||
                           unicode_lower(joined_tags(data)).find(needle) != std::string::npos;
        if (!found) return false;
    }
    return true;
}

// Filters, counts, sorts and then cuts the page. total is taken before the cut, so it is the
// number of matches, not of rows.
Result<Json> browse_listings(const Context& ctx, const Json& args, const std::optional<std::string>& viewer_org) {
    std::int64_t limit = json_whole_member(args, "limit").value_or(kDefaultPage);
    // A limit of 0 becomes 1 and 500 becomes 100.
    limit = std::clamp<std::int64_t>(limit, 1, kMaxPage);
    std::int64_t offset = std::max<std::int64_t>(json_whole_member(args, "offset").value_or(0), 0);

    auto candidates = public_listings(ctx);
    if (!candidates) return candidates.error();
    std::vector<Document> listings;
    for (Document& listing : *candidates)
        if (listing_matches(listing, args, IgnoredFilter::none)) listings.push_back(std::move(listing));
    const auto total = static_cast<std::int64_t>(listings.size());

    // A missing or unknown sort needs no step, as public_listings already gives newest first. For
    // oldest that order is turned round, so listings without a publishing time lead.
    const std::string* sort = json_text_member(args, "sort");
    if (sort && *sort == "name") std::stable_sort(listings.begin(), listings.end(), order_by_title);
    else if (sort && *sort == "price") std::stable_sort(listings.begin(), listings.end(), order_by_price);
    else if (sort && *sort == "oldest") std::reverse(listings.begin(), listings.end());
    // Comes last so that featured listings lead under every sort: by price, a featured one at 50
    // stands before a plain one at 10.
    std::stable_sort(listings.begin(), listings.end(), order_featured_first);

    // Read once for the whole page, not for each row; visitors have no requests to look up.
    const RequestStatuses statuses = viewer_org ? my_request_statuses(ctx, *viewer_org) : RequestStatuses{};
    auto rows = page_listing_rows(listings, offset, limit, [&](const Document& listing) {
        return listing_view(ctx, listing, viewer_org, statuses);
    });
    return Json{{"items", std::move(rows)}, {"total", total}};
}

// Open unless the setting holds the boolean false; a missing setting or a value of another type
// leaves browsing on.
bool public_browse_allowed(const Context& ctx) {
    auto setting = installation_setting(ctx, "marketplace.public_browse");
    if (!setting || !*setting) return true;
    const Json* value = json_member((*setting)->data, "value");
    return value && value->is_boolean() ? value->get<bool>() : true;
}

// Gives the status of the organization's newest request for each listing id. A failed read gives
// an empty map, so listings are still shown, just without a request status.
RequestStatuses my_request_statuses(const Context& ctx, const std::string& org) {
    RequestStatuses statuses;
    ListQuery query = set_limit(set_sort(set_org_filter(ListQuery{}, org), "created_at", true), kMaxStatusRequests);
    auto page = list_docs(Context{system_actor(), ctx.engine}, "subscription_requests", query);
    if (!page) return statuses;
    // The newest requests, so the latest answer for a listing is never cut off by older ones.
    std::stable_sort(page->items.begin(), page->items.end(), [](const Document& a, const Document& b) {
        return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
    });
    for (const Document& request : page->items) {
        const std::string* listing = json_text_member(request.data, "listing");
        const std::string* status = json_text_member(request.data, "status");
        // emplace keeps the first entry of a key, and the newest request comes first, so older
        // ones for the same listing change nothing.
        if (listing && status) statuses.emplace(*listing, *status);
    }
    return statuses;
}

// Shared by browse_listings and show_listing, so a field added here appears in both, and above the
// early return for visitors as well.
Json listing_view(const Context& ctx, const Document& listing, const std::optional<std::string>& viewer_org,
                  const RequestStatuses& statuses) {
    const Json& data = listing.data;
    const Json* tags = json_member(data, "tags");
    Json view = {
        {"asset_kind", text_or_null(data, "asset_kind")},
        {"category", text_or_null(data, "category")},
        {"featured", json_member(data, "featured") && *json_member(data, "featured") == true},
        {"id", listing.id},
        {"price_credits", number_or_zero(data, "price_credits")},
        {"published_at", text_or_null(data, "published_at")},
        {"seller", seller_of(ctx, listing)},
        {"subscribers", json_whole_member(data, "subscribers").value_or(0)},
        {"summary", text_or_null(data, "summary")},
        {"tags", tags ? json_string_list(*tags) : std::vector<std::string>{}},
        {"title", text_or_null(data, "title")},
    };
    auto cover = listing_cover(ctx, listing, viewer_org);
    view["cover_url"] = cover ? Json(*cover) : Json(nullptr);
    // Visitor rows end here; fields meant for members alone belong below.
    if (!viewer_org) return view;
    const bool mine = listing.org && *listing.org == *viewer_org;
    view["mine"] = mine;
    auto status = statuses.find(listing.id);
    view["my_request"] = status != statuses.end() ? Json(status->second) : Json(nullptr);
    const std::string* kind = json_text_member(data, "asset_kind");
    // Only the newest request counts: an approval followed by a newer request with another status
    // no longer opens the link.
    const bool approved = status != statuses.end() && status->second == "approved";
    if ((mine || approved) && kind && *kind == "application") view["link_url"] = text_or_null(data, "link_url");
    return view;
}

Result<Json> show_listing(const Context& ctx, const Json& args) {
    if (!ctx.actor.org_id) return invalid(kNeedsOrg);
    const std::string& org = *ctx.actor.org_id;
    auto stored = load_doc(*ctx.engine, "listings", text_arg_or_empty(args, "id"));
    if (!stored) return stored.error();
    if (!*stored) return not_found("listing not found");
    const Document& listing = **stored;
    // The caller's own listings skip this test and are shown whatever their visibility. A listing
    // that fails it gets the same words as a missing one, so the answer does not tell that it
    // exists.
    if (listing.org != org) {
        const Json* visibility = json_member(listing.data, "visibility");
        if (!visibility || *visibility != "public" || !listing_item_available(*ctx.engine, listing))
            return not_found("listing not found");
    }
    Json view = listing_view(ctx, listing, org, my_request_statuses(ctx, org));
    // These three are added for the single listing only; browse rows do not carry them.
    view["description"] = text_or_null(listing.data, "description");
    view["terms"] = text_or_null(listing.data, "terms");
    view["visibility"] = text_or_null(listing.data, "visibility");
    return view;
}

// One pass fills three counts, each with its own filter ignored. With asset_kind set to model,
// types still counts the other kinds, while providers and tags count models only.
Result<Json> marketplace_facets(const Context& ctx, const Json& args) {
    auto candidates = public_listings(ctx);
    if (!candidates) return candidates.error();
    std::map<std::string, std::int64_t> providers, kinds, tags;
    for (const Document& listing : *candidates) {
        // Listings without an organization are counted together under the empty id.
        if (listing_matches(listing, args, IgnoredFilter::provider)) ++providers[listing.org.value_or("")];
        if (listing_matches(listing, args, IgnoredFilter::asset_kind)) {
            const std::string* kind = json_text_member(listing.data, "asset_kind");
            ++kinds[kind ? *kind : std::string()];
        }
        if (listing_matches(listing, args, IgnoredFilter::tag))
            if (const Json* list = json_member(listing.data, "tags"))
                for (const std::string& tag : json_string_list(*list)) ++tags[tag];
    }
    auto counted = tag_counts(tags);
    // Most used first, equal counts by tag. Sorting before the cut to kMaxTagRows means the rarest
    // tags are the ones dropped.
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (counted.size() > kMaxTagRows) counted.resize(kMaxTagRows);
    Json tag_rows = Json::array();
    for (const auto& [tag, count] : counted) tag_rows.push_back(Json{{"count", count}, {"tag", tag}});
    return Json{{"providers", provider_facet_entries(providers, ctx)},
                {"tags", std::move(tag_rows)},
                {"types", kind_facet_entries(kinds)}};
}

// Takes no filters, so an organization appears as soon as it has one listing in public_listings.
Result<Json> marketplace_providers(const Context& ctx, const Json&) {
    auto candidates = public_listings(ctx);
    if (!candidates) return candidates.error();
    std::map<std::string, std::int64_t> counts;
    for (const Document& listing : *candidates) ++counts[listing.org.value_or("")];
    Json rows = Json::array();
    for (Json& row : provider_entries(counts, ctx)) rows.push_back(std::move(row));
    return rows;
}

// The flags of the field builders turn on help texts and the provider filter; the last argument of
// market_command opens a command to visitors. Commands opened that way must keep the visitor
// handlers, which test the setting and remove organization ids.
void register_marketplace_browse(Registry& reg) {
    add_command(reg, market_command("marketplace.browse", "Browse the marketplace",
                                    "Public listings from every organization.", browse_for_member,
                                    browse_fields(true, true), false));
    add_command(reg, market_command("marketplace.facets", "Marketplace filters",
                                    "How many public listings there are for each provider, type and tag, for the "
                                    "filter sidebar. Each count ignores its own filter, so you can see what choosing "
                                    "it would give.",
                                    marketplace_facets, filter_fields(false, true), false));
    add_command(reg, market_command("marketplace.listing", "Show a listing", "One public listing, or one of your own.",
                                    show_listing, {required(text_field("id"))}, false));
    add_command(reg, market_command("marketplace.providers", "Providers", "Organizations that have public listings.",
                                    marketplace_providers, {}, false));
    add_command(reg, market_command("marketplace.public_browse", "Browse without signing in",
                                    "Public listings for visitors who have not signed in. Filters work as in "
                                    "marketplace.browse.",
                                    browse_for_visitor, browse_fields(false, false), true));
    add_command(reg, market_command("marketplace.public_facets", "Marketplace filters without signing in",
                                    "How many public listings there are for each provider, type and tag, for "
                                    "visitors who have not signed in.",
                                    facets_for_visitor, filter_fields(false, false), true));
}

}  // namespace vuo
