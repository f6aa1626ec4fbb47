/*
 * Defines the listings and access request resources, the checks and actions on a listing, and the
 * table of item kinds that can be offered. Creates and updates pass through check_new_listing and
 * check_listing_change, which lead to check_asset_owner for a stored item or
 * check_application_link for an application. Going public has its own path: publish_listing tests
 * the item as it is now, then writes as the system, because the update check refuses "public" from
 * other actors. The kind table drives both the loading of an item here and its copying to a buyer.
 */
#include <limits>

#include "kernel/actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/marketplace/marketplace.h"
#include "modules/register_modules.h"
#include "modules/sources/tools.h"

namespace vuo {

namespace {

// Counted in code points and not bytes, so 200 two-byte characters fit although they take 400
// bytes.
constexpr std::size_t kMaxTitleChars = 200;
constexpr std::size_t kMaxSummaryChars = 500;
const char* const kNotOffered = "this kind of listing is not available here";
const char* const kNotFoundHere = "that item was not found in your organization";
const char* const kSensitive = "Sensitive data cannot be published. Lower its sensitivity to 0 first.";
const char* const kNeedsLink = "An application needs the web address where it can be opened.";

// Reached through the copy_fix_up pointer of the story row, on the buyer's data before it is
// created. A missing or non-array "scenes" is left as it is, and so are entries that are not
// objects.
void story_copy_fix_up(Json& data) {
    auto scenes = data.find("scenes");
    if (scenes == data.end() || !scenes->is_array()) return;
    for (auto& scene : *scenes)
        if (scene.is_object()) {
            scene.erase("layers");
            scene.erase("event");
        }
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> whole_number(const Json& value) {
    // Unsigned comes first because the JSON library also answers true to is_number_integer for
    // unsigned values. 9223372036854775808 is one above the signed maximum, so it gives nothing
    // here instead of wrapping to a negative number.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

bool has_sensitivity(const Json& data) {
    auto it = data.find("sensitivity");
    if (it == data.end()) return false;
    auto level = whole_number(*it);
    // A negative level counts as sensitive too, since the test is for anything other than 0.
    return level && *level != 0;
}

// The pointer looks into data, so it must not be used after data is gone or that member is changed
// or erased.
const std::string* text_at(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::string text_or_empty(const Json& data, const char* key) {
    const std::string* text = text_at(data, key);
    return text ? *text : std::string();
}

// A member that is absent passes, so the same checks serve a whole new listing and a partial
// change.
Result<void> check_listing_patch(const Json& values) {
    if (const std::string* title = text_at(values, "title"); title && code_point_length(*title) > kMaxTitleChars)
        return invalid("The title is too long (at most " + std::to_string(kMaxTitleChars) + " characters).");
    if (const std::string* summary = text_at(values, "summary");
        summary && code_point_length(*summary) > kMaxSummaryChars)
        return invalid("The summary is too long (at most " + std::to_string(kMaxSummaryChars) + " characters).");
    if (auto price = values.find("price_credits"); price != values.end() && price->is_number()) {
        // The sign is tested by stored type: -0.5 is a float and -1 a signed integer, and both are
        // refused, while an unsigned value cannot be below 0 and is passed over.
        bool below = price->is_number_float() ? price->get<double>() < 0
                                              : (price->is_number_integer() && !price->is_number_unsigned() &&
                                                 price->get<std::int64_t>() < 0);
        if (below) return invalid("The price cannot be below 0.");
    }
    // Publishing has item checks of its own in publish_listing, and a plain create or edit that
    // set "public" would skip them.
    if (auto visibility = values.find("visibility"); visibility != values.end() && *visibility == "public")
        return invalid("Use Publish to make a listing public.");
    return {};
}

// Tests that there is some text; the form of the address is not looked at here.
Result<void> check_application_link(const Json& values) {
    const std::string* link = text_at(values, "link_url");
    if (!link || link->empty()) return invalid(kNeedsLink);
    return {};
}

Result<void> check_new_listing(const Context& ctx, NewDoc& doc) {
    if (auto r = check_listing_patch(doc.data); !r) return r;
    // A missing kind becomes empty text, which matches no row, so the owner check below ends in
    // find_asset_kind's refusal.
    const std::string kind = text_or_empty(doc.data, "asset_kind");
    // An application has no stored item and no row in the kind table, so it has to leave before
    // the item checks.
    if (kind == "application") return check_application_link(doc.data);
    const std::string* id = text_at(doc.data, "asset_id");
    if (!id || id->empty()) return invalid("Choose which item you want to offer.");
    return check_asset_owner(ctx, kind, *id, doc.org);
}

Result<void> check_listing_change(const Context& ctx, const Document& stored, Json& change) {
    // The publish, unpublish and feature actions write as the system and have done their own
    // checks. Without this exit, publishing would be refused by check_listing_patch.
    if (ctx.actor.system) return {};
    if (auto r = check_listing_patch(change); !r) return r;
    // Edits that leave the offer alone, such as a new summary, do not load the item again, so they
    // still work when the item has since been deleted.
    if (!change.contains("asset_kind") && !change.contains("asset_id") && !change.contains("link_url")) return {};
    // The change may hold just one half of the offer, so the other half comes from the stored
    // listing. A change with a new asset_id alone is checked against the stored asset_kind.
    std::string kind = text_at(change, "asset_kind") ? *text_at(change, "asset_kind") : text_or_empty(stored.data, "asset_kind");
    if (kind == "application") {
        // The change is laid over a copy of the stored data, so switching to "application" passes
        // when a link is already stored. A null link_url overwrites the stored one in the copy and
        // is refused.
        Json merged = stored.data;
        for (const auto& [key, value] : change.items()) merged[key] = value;
        return check_application_link(merged);
    }
    std::string id = text_at(change, "asset_id") ? *text_at(change, "asset_id") : text_or_empty(stored.data, "asset_id");
    return check_asset_owner(ctx, kind, id, stored.org);
}

Result<Json> set_listing_public(const Context& ctx, const std::string& id) {
    // One value for both the stored listing and the reply, so the two cannot differ.
    const std::string now = now_text();
    auto stored = update_doc(as_system(ctx), "listings", id, Json{{"visibility", "public"}, {"published_at", now}});
    if (!stored) return stored.error();
    return Json{{"published_at", now}, {"visibility", "public"}};
}

Result<Json> publish_listing(const Context& ctx, const Document& listing, const Json&) {
    const std::string kind = text_or_empty(listing.data, "asset_kind");
    if (kind == "application") {
        if (auto r = check_application_link(listing.data); !r) return r.error();
        return set_listing_public(ctx, listing.id);
    }
    // Loaded with the caller's context, so someone who cannot read the item cannot publish it.
    auto asset = load_listing_asset(ctx, kind, text_or_empty(listing.data, "asset_id"));
    if (!asset) return asset.error();
    // Tested at publishing and not when the listing is saved, so an item can be listed as a draft
    // first and have its sensitivity lowered later.
    if (item_is_sensitive(*ctx.engine, asset->row, asset->item)) return invalid(kSensitive);
    if (asset->row.kind == "model" && is_remote_model(*ctx.engine, asset->item.data))
        return invalid("A model that runs on another server cannot be published, because it may hold a private address.");
    return set_listing_public(ctx, listing.id);
}

// A null removes the member, so the stored listing keeps no `published_at`.
Result<Json> unpublish_listing(const Context& ctx, const Document& listing, const Json&) {
    auto stored = update_doc(as_system(ctx), "listings", listing.id, Json{{"visibility", "draft"}, {"published_at", nullptr}});
    if (!stored) return stored.error();
    return Json{{"published_at", nullptr}, {"visibility", "draft"}};
}

Result<Json> set_listing_featured(const Context& ctx, const Document& listing, bool featured) {
    // The action's permission is marketplace:write, which is wider than this, so the handler makes
    // the narrower test itself. It must come before the update, which runs as the system and no
    // longer carries the caller's rights.
    if (!ctx.actor.superadmin) return forbidden("Only a system administrator can feature a listing.");
    // The context is built from system_actor() and the engine alone, so nothing of the
    // administrator's own actor goes into the update.
    auto stored = update_doc(Context{system_actor(), ctx.engine}, "listings", listing.id, Json{{"featured", featured}});
    if (!stored) return stored.error();
    return Json{{"featured", featured}};
}

// Gives the listing actions one shared permission, so a new action built here needs
// marketplace:write without asking for it.
Action listing_action(std::string name, std::string title, std::string help, ActionHandler handler) {
    return action_permission(action_help(new_action(std::move(name), std::move(title), std::move(handler)), std::move(help)),
                             "marketplace:write");
}

Resource listings_resource() {
    // Each helper takes r by move and hands it back, so the result has to be assigned to r again
    // before the next step.
    Resource r = new_resource("listings", "listing", "Marketplace listings");
    r = resource_group(std::move(r), "ai");
    r = resource_help(std::move(r), "Things your organization offers to others: a data source, a model, a report "
                                    "template, a story or a link to an application.");
    r = resource_title_field(std::move(r), "title");
    r = resource_sort(std::move(r), "created_at", true);
    r = resource_fields(std::move(r), {
        field_help(searched(listed(required(text_field("title")))), "A short name people will see."),
        field_help(searched(listed(text_field("summary"))), "One or two sentences about what it is."),
        field_help(long_field("description"), "The full description."),
        field_help(listed(required(enum_field("asset_kind", {"source", "model", "template", "story", "application"}))),
                   "What kind of thing you offer."),
        field_help(text_field("asset_id"), "The id of the item you offer (not needed for an application). It must "
                                           "belong to your organization. For a story, the id of the story."),
        field_help(url_field("link_url"), "For an application: the web address where it can be opened. Only people "
                                          "whose request you approved see it."),
        field_help(read_only(listed(with_default(bool_field("featured"), false))),
                   "Shown first when people choose Featured only. Only a system administrator sets it."),
        field_help(listed(with_default(enum_field("visibility", {"draft", "private", "public"}), "draft")),
                   "Only public listings can be found by others. Use Publish to make one public."),
        field_help(listed(with_default(float_field("price_credits"), Json(0.0))),
                   "One-time price in credits for access. 0 means free."),
        field_help(long_field("terms"), "What the buyer may do with it."),
        tags_field("tags"),
        ref_field("category", "categories"),
        field_help(file_field("cover"), "A picture shown with the listing."),
        field_help(read_only(with_default(int_field("subscribers"), 0)), "How many organizations got a copy."),
        read_only(time_field("published_at")),
    });
    // Publish and unpublish fit the handler type as they are; the feature pair needs lambdas to
    // fix the flag that set_listing_featured takes.
    r = resource_actions(std::move(r), {
        listing_action("publish", "Publish", "Make the listing public so other organizations can ask for access.",
                       publish_listing),
        listing_action("unpublish", "Unpublish", "Take the listing off the marketplace.", unpublish_listing),
        listing_action("feature", "Feature", "Show this listing first. System administrators only.",
                       [](const Context& ctx, const Document& listing, const Json&) {
                           return set_listing_featured(ctx, listing, true);
                       }),
        listing_action("unfeature", "Stop featuring", "System administrators only.",
                       [](const Context& ctx, const Document& listing, const Json&) {
                           return set_listing_featured(ctx, listing, false);
                       }),
    });
    // These hooks are what ties the checks above to the resource; without them a listing could
    // offer another organisation's item.
    r = on_before_create(std::move(r), check_new_listing);
    r = on_before_update(std::move(r), check_listing_change);
    return r;
}

Resource subscription_requests_resource() {
    Resource r = new_resource("subscription_requests", "access request", "Access requests");
    r = resource_group(std::move(r), "ai");
    r = resource_help(std::move(r), "Requests for access to a listing. Ask with the command marketplace.request_access.");
    // The title is kept on the request itself, so a request can be shown without loading its
    // listing.
    r = resource_title_field(std::move(r), "listing_title");
    r = resource_sort(std::move(r), "created_at", true);
    r = resource_fields(std::move(r), {
        field_help(required(text_field("listing")), "The id of the listing."),
        read_only(listed(text_field("listing_title"))),
        read_only(text_field("seller_org")),
        field_help(long_field("message"), "A note for the seller."),
        read_only(listed(with_default(enum_field("status", {"pending", "approved", "rejected", "cancelled"}), "pending"))),
        read_only(time_field("decided_at")),
        read_only(long_field("decision_note")),
        field_help(read_only(text_field("copied_asset")), "The id of your copy."),
        field_help(read_only(float_field("price_credits")),
                   "The price in credits shown when the request was made. The seller cannot charge more than this."),
        read_only(listed(float_field("price_paid"))),
    });
    // Requests are made and moved on by the marketplace's commands, so the general create and
    // update are switched off.
    r.can_create = false;
    r.can_update = false;
    return r;
}

}  // namespace

const std::vector<ListingAssetKind>& listing_asset_kinds() {
    // Built once, on first use, and shared afterwards. The fourth value names the fields a copy
    // leaves out. A source's "file" is among them because copy_listing_asset stores the file again
    // and fills in the new id itself.
    static const std::vector<ListingAssetKind> kinds = {
        {"source", "sources", "name", {"file", "category", "feature_count", "bbox"}, nullptr},
        {"model", "models", "name", {"trained_on"}, nullptr},
        {"template", "report_templates", "name", {"builtin"}, nullptr},
        {"story", "stories", "title", {"status", "public_token", "cover"}, story_copy_fix_up},
    };
    return kinds;
}

// Answers a copy of the row, so a caller may move from it or change it without touching the shared
// table.
Result<ListingAssetKind> find_asset_kind(const std::string& kind) {
    for (const auto& row : listing_asset_kinds())
        if (row.kind == kind) return row;
    return invalid(kNotOffered);
}

Result<ListingAsset> load_listing_asset(const Context& ctx, const std::string& kind, const std::string& id) {
    auto row = find_asset_kind(kind);
    if (!row) return row.error();
    // A kind can be in the table while the resource behind it is not registered, so this is tested
    // before the item is read.
    if (!ctx.engine->registry.resource(row->resource)) return unavailable(kNotOffered);
    auto item = get_doc(ctx, row->resource, id);
    if (!item) {
        // The general not-found error is replaced by the marketplace's wording; other errors go
        // back unchanged.
        if (item.error().kind == ErrorKind::not_found) return not_found(kNotFoundHere);
        return item.error();
    }
    return ListingAsset{std::move(*row), std::move(*item)};
}

Result<void> check_asset_owner(const Context& ctx, const std::string& kind, const std::string& id,
                               const std::optional<std::string>& org) {
    auto asset = load_listing_asset(ctx, kind, id);
    if (!asset) return asset.error();
    // Gives the same answer as an item that does not exist, so the reply does not tell the caller
    // that the id belongs to someone else.
    if (asset->item.org != org) return not_found(kNotFoundHere);
    return {};
}

bool is_remote_model(Engine& engine, const Json& values) {
    const std::string* architecture = text_at(values, "architecture");
    if (!architecture) return false;
    // The word itself settles the matter without a read; other text is taken as an id and the name
    // of that architecture is compared.
    if (*architecture == "remote") return true;
    auto doc = load_doc(engine, "architectures", *architecture);
    if (!doc || !*doc) return false;
    return doc_str(**doc, "name") == std::optional<std::string>("remote");
}

bool item_is_sensitive(Engine& engine, const ListingAssetKind& row, const Document& item) {
    if (has_sensitivity(item.data)) return true;
    // A source keeps its content in a separate file document with a level of its own. A source at
    // 0 whose file is at 2 is therefore sensitive; the other kinds are judged by the item alone.
    if (row.kind != "source") return false;
    const std::string* file = text_at(item.data, "file");
    if (!file) return false;
    auto stored = load_doc(engine, "files", *file);
    // A file that cannot be read is not copied as sensitive data either: the copy's own read fails.
    return stored && *stored && has_sensitivity((*stored)->data);
}

// Repeats the sensitivity and remote model tests of publishing, because the item may have been
// changed since the listing went public.
Result<void> check_asset_copyable(const Context& ctx, const ListingAssetKind& row, const Document& item) {
    if (item_is_sensitive(*ctx.engine, row, item)) return invalid(kSensitive);
    if (row.kind == "source") {
        // Counted before the copy starts, so an oversized source is refused before a file or
        // document has been made for the buyer.
        auto count = count_features(*ctx.engine, item.org.value_or(""), item.id, std::nullopt);
        if (!count) return count.error();
        // A source with exactly the limit still passes.
        if (*count > kMaxCopiedFeatures)
            return invalid("This source has too many features to copy (the limit is 100,000).");
    }
    if (row.kind == "model" && is_remote_model(*ctx.engine, item.data))
        return invalid("A model that runs on another server cannot be listed, because it may hold a private address.");
    return {};
}

void register_listings(Registry& reg) {
    // Registering the resource also brings in its actions and hooks, which listings_resource has
    // already attached.
    add_resource(reg, listings_resource());
    add_resource(reg, subscription_requests_resource());
    register_marketplace_browse(reg);
    register_access_requests(reg);
}

}  // namespace vuo
