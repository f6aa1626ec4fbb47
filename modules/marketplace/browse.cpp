#include <bit>
#include <cstring>
#include <limits>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/text.h"
#include "modules/marketplace/marketplace.h"

namespace vuo {

namespace {

int featured_key(const Document& listing) {
    auto it = listing.data.find("featured");
    return it != listing.data.end() && it->is_boolean() && it->get<bool>() ? 0 : 1;
}

std::string title_key(const Document& listing) {
    auto it = listing.data.find("title");
    if (it == listing.data.end() || !it->is_string()) return {};
    return unicode_lower(it->get_ref<const std::string&>());
}

double price_of(const Document& listing) {
    auto it = listing.data.find("price_credits");
    if (it == listing.data.end() || !it->is_number()) return 0;
    if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return static_cast<double>(it->get<std::int64_t>());
    return it->get<double>();
}

// The IEEE 754 total order as a signed integer: negative values have their magnitude bits turned over.
std::int64_t total_order_key(double value) {
    auto bits = std::bit_cast<std::int64_t>(value);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

bool order_featured_first(const Document& a, const Document& b) { return featured_key(a) < featured_key(b); }

// std::string compares its chars as unsigned bytes, so this is UTF-8 byte order.
bool order_by_title(const Document& a, const Document& b) { return title_key(a) < title_key(b); }

bool order_by_price(const Document& a, const Document& b) {
    auto ka = total_order_key(price_of(a));
    auto kb = total_order_key(price_of(b));
    if (ka != kb) return ka < kb;
    return order_by_title(a, b);
}

std::string org_display_name(const Context& ctx, const std::string& org_id) {
    auto org = load_doc(*ctx.engine, "organizations", org_id);
    if (org && *org) {
        auto name = (*org)->data.find("name");
        if (name != (*org)->data.end() && name->is_string()) return name->get<std::string>();
    }
    return "Another organization";
}

std::vector<Json> page_listing_rows(const std::vector<Document>& listings, std::int64_t offset, std::int64_t limit,
                                    const std::function<Json(const Document&)>& row) {
    std::vector<Json> rows;
    const auto size = static_cast<std::int64_t>(listings.size());
    if (offset < 0) offset = 0;
    for (std::int64_t i = offset; i < size && i - offset < limit; ++i) rows.push_back(row(listings[static_cast<std::size_t>(i)]));
    return rows;
}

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

std::vector<Json> provider_entries(const std::map<std::string, std::int64_t>& counts, const Context& ctx) {
    std::vector<Json> entries;
    for (const auto& [org, count] : counts)
        entries.push_back(Json{{"listings", count}, {"name", org_display_name(ctx, org)}, {"org", org}});
    return entries;
}

std::vector<std::pair<std::string, std::int64_t>> tag_counts(const std::map<std::string, std::int64_t>& counts) {
    return {counts.begin(), counts.end()};
}

// The browsing commands are added here.
void register_marketplace_browse(Registry&) {}

}  // namespace vuo
