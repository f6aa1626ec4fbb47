#pragma once
// The listing side of the marketplace: the kinds of item a listing may offer and their checks, the cover
// link, the copy of an item into a buyer's organisation, and the orderings and collectors of browsing.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

struct Engine;

// One kind of stored item a listing can offer. An application listing offers an address and has no row.
struct ListingAssetKind {
    std::string kind;
    std::string resource;
    std::string title_field;
    std::vector<std::string> cleared_on_copy;
    void (*copy_fix_up)(Json& data) = nullptr;
};

// source, model, template, story, in that order.
const std::vector<ListingAssetKind>& listing_asset_kinds();

// invalid "this kind of listing is not available here" for any other text (case matters).
Result<ListingAssetKind> find_asset_kind(const std::string& kind);

struct ListingAsset {
    ListingAssetKind row;
    Document item;
};

// The item as the caller may read it; unavailable when its kind is not registered here.
Result<ListingAsset> load_listing_asset(const Context& ctx, const std::string& kind, const std::string& id);

// The item must belong to the listing's organisation (both absent, or equal).
Result<void> check_asset_owner(const Context& ctx, const std::string& kind, const std::string& id,
                               const std::optional<std::string>& org);

// A model whose architecture is "remote", by name or by the id of the architecture named so.
bool is_remote_model(Engine& engine, const Json& values);

// The item, or a source's stored file, holds a sensitivity other than 0.
bool item_is_sensitive(Engine& engine, const ListingAssetKind& row, const Document& item);

// What an approval checks before it copies the item.
Result<void> check_asset_copyable(const Context& ctx, const ListingAssetKind& row, const Document& item);

// The ids of the organisation's users whose roles include "owner", in the database's order.
Result<std::vector<std::string>> org_owner_ids(Engine& engine, const std::string& org);

// Tells every owner of the organisation; never fails.
void notify_org_owners(const Context& ctx, const std::string& org, const std::string& title, const std::string& body);

// "/dl/<token>" for a small web picture the viewer may see, else nothing; never fails.
std::optional<std::string> listing_cover(const Context& ctx, const Document& listing,
                                         const std::optional<std::string>& viewer_org);

// The names of a resource's secret fields, in declaration order.
std::vector<std::string> secret_field_names(const std::vector<Field>& fields);

// Copies the listed item into the buyer's organisation; answers the new item's id.
Result<std::string> copy_listing_asset(const Context& seller, const Context& buyer, const ListingAssetKind& row,
                                       const Document& item, const Json& origin);

// Stable-sort comparators over a listing's data.
bool order_featured_first(const Document& a, const Document& b);
bool order_by_title(const Document& a, const Document& b);
bool order_by_price(const Document& a, const Document& b);

// The organisation's name, else "Another organization".
std::string org_display_name(const Context& ctx, const std::string& org_id);

// At most `limit` rows after `offset` listings, each from `row`, in order.
std::vector<Json> page_listing_rows(const std::vector<Document>& listings, std::int64_t offset, std::int64_t limit,
                                    const std::function<Json(const Document&)>& row);

std::vector<Json> provider_facet_entries(const std::map<std::string, std::int64_t>& counts, const Context& ctx);
std::vector<Json> kind_facet_entries(const std::map<std::string, std::int64_t>& counts);
std::vector<Json> provider_entries(const std::map<std::string, std::int64_t>& counts, const Context& ctx);
std::vector<std::pair<std::string, std::int64_t>> tag_counts(const std::map<std::string, std::int64_t>& counts);

// The marketplace's commands; called by register_listings after its two resources.
void register_marketplace_browse(Registry& reg);
void register_access_requests(Registry& reg);

// Browsing. The candidates are the newest 500 public listings whose item still belongs to the seller.
Result<std::vector<Document>> public_listings(const Context& ctx);
bool listing_item_available(Engine& engine, const Document& listing);
// The filter a facet count leaves out, so the count shows what choosing another value would give.
enum class IgnoredFilter : std::uint8_t { none, asset_kind, provider, tag };
bool listing_matches(const Document& listing, const Json& args, IgnoredFilter ignored);
// {items, total}; without a viewing organisation the items carry no mine, my_request or link_url.
Result<Json> browse_listings(const Context& ctx, const Json& args, const std::optional<std::string>& viewer_org);
// The installation-wide "marketplace.public_browse" when its value is a bool, else true.
bool public_browse_allowed(const Context& ctx);

// Listing id -> status of the organisation's newest request for it; empty when the read fails.
using RequestStatuses = std::map<std::string, std::string>;
RequestStatuses my_request_statuses(const Context& ctx, const std::string& org);
Json listing_view(const Context& ctx, const Document& listing, const std::optional<std::string>& viewer_org,
                  const RequestStatuses& statuses);
Result<Json> show_listing(const Context& ctx, const Json& args);
Result<Json> marketplace_facets(const Context& ctx, const Json& args);
Result<Json> marketplace_providers(const Context& ctx, const Json& args);

// Access requests and their decisions.
Result<Json> request_access(const Context& ctx, const Json& args);
Result<Json> incoming_requests(const Context& ctx, const Json& args);
Result<Json> cancel_request(const Context& ctx, const Json& args);
Json subscription_request_rows(const Context& ctx, const std::vector<Document>& requests);
// Moves a pending request to the status in one statement; answers the rows changed (0 or 1).
Result<std::int64_t> claim_request_status(Engine& engine, const std::string& id, const std::string& status);
// A request under decision goes back to pending; answers the rows changed.
Result<std::int64_t> release_request_claim(Engine& engine, const std::string& id);
Result<Json> decide_request(const Context& ctx, const Json& args);
Result<Json> approve_request(const Context& ctx, const Document& request, const std::string& note);
Result<Json> reject_request(const Context& ctx, const Document& request, const std::string& note);
void notify_decision(const Context& ctx, const Document& request, bool approved);
// Failures of these two are printed, never returned: money has already moved when they run.
void pay_seller(const Context& seller, double amount, const std::string& reason);
void refund_buyer(const Context& buyer, double amount, const std::string& reason, const std::string& ref);

}  // namespace vuo
