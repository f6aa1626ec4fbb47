/*
 * Handles the search, pricing and ordering of archive imagery, and registers these as commands. A
 * search checks its arguments, asks the chosen provider and stores each scene it can identify
 * under the organisation and provider. Pricing and ordering choose the provider again from their
 * own arguments, so a caller should name the one the scenes came from. An order is created first
 * and placed second, and is deleted again when placing fails.
 */
#include "modules/acquisition/commands.h"

#include <cmath>
#include <limits>

#include "kernel/billing/billing.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/engine/saved_scene.h"
#include "kernel/geom/geometry.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/demo.h"
#include "modules/acquisition/mod.h"
#include "modules/acquisition/orders.h"
#include "modules/acquisition/remote.h"
#include "modules/acquisition/stac.h"

namespace vuo {

namespace {

// In square kilometres, used when the provider sets no max_area_km2 of its own.
constexpr double kDefaultMaxArea = 100000;
// 400 days of 86400 seconds, the figure named in the error text and in the help of the "to" field.
constexpr auto kMaxSearchWindow = std::chrono::seconds(34560000);

// A missing key, a value of another type and arguments that are not an object all give none, so
// callers fall back to their default rather than report a wrong type.
std::optional<std::string> text_argument(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Empty text counts as not given. A blank aoi sent along with a drawn shape is therefore not
// refused as choosing both.
std::optional<std::string> nonempty_text_argument(const Json& args, const char* key) {
    auto text = text_argument(args, key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// A whole-number argument; a number beyond the signed range stays out of every range checked here.
std::optional<std::int64_t> whole_argument(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        // A plain cast could turn such a number negative. Held at the maximum, a huge limit fails
        // the "at most 500" test in search_imagery as it should.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(u);
    }
    // A number with a fraction gives none, so a limit of 20.5 becomes the default of 50.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// Any kind other than "http" or "stac", or none at all, is answered by the demo search.
Result<std::vector<Scene>> ask_provider(const Document& provider, const Json& area, const ArchiveQuery& query) {
    auto kind = doc_str(provider, "kind");
    if (kind && *kind == "http") return remote_search(provider, area, query);
    if (kind && *kind == "stac") return stac_search(provider, area, query);
    return demo_search(area, query);
}

}  // namespace

// All checks on dates, area, cloud and limit come before ask_provider, so a request that breaks a
// rule never reaches a provider.
Result<Json> search_imagery(const Context& ctx, const Json& args) {
    auto aoi = nonempty_text_argument(args, "aoi");
    // A geometry of null counts as not given, so exactly one of the two ways to name an area must
    // carry a value.
    std::optional<Json> geometry;
    if (args.is_object())
        if (auto it = args.find("geometry"); it != args.end() && !it->is_null()) geometry = *it;
    if (aoi && geometry) return invalid("Choose either a saved area of interest or a drawn shape, not both.");
    if (!aoi && !geometry) return invalid("Choose a saved area of interest or draw a shape to search.");
    auto area = resolve_area(ctx, aoi, geometry);
    if (!area) return area.error();
    auto provider = choose_provider(ctx, text_argument(args, "provider"));
    if (!provider) return provider.error();
    ArchiveQuery query;
    query.product = text_argument(args, "product").value_or("optical");
    if (auto supplied = provider_supplies_product(*provider, query.product); !supplied) return supplied.error();
    auto start = parse_time(text_argument(args, "from").value_or(""));
    if (!start) return start.error();
    auto end = parse_time(text_argument(args, "to").value_or(""));
    if (!end) return end.error();
    // The same moment for both ends is allowed, and so is a span of exactly 400 days.
    if (*end < *start) return invalid("The last day must not come before the first day.");
    if (*end - *start > kMaxSearchWindow) return invalid("Search at most 400 days at a time.");
    const double area_km2 = geometry_area_km2(*area);
    // The provider's own limit wins over the default, and an area exactly at the limit passes.
    const double limit_km2 = doc_float(*provider, "max_area_km2").value_or(kDefaultMaxArea);
    if (area_km2 > limit_km2)
        return invalid("The area is too large (max " + group_thousands(limit_km2) + " km2). Draw a smaller one.");
    // The defaults lie inside the ranges tested below, so only a value the caller sent can be
    // refused.
    query.max_cloud = whole_argument(args, "max_cloud").value_or(100);
    query.limit = whole_argument(args, "limit").value_or(50);
    if (query.max_cloud < 0 || query.max_cloud > 100 || query.limit < 1 || query.limit > 500)
        return invalid("Cloud must be from 0 to 100 and the limit from 1 to 500.");
    query.start = *start;
    query.end = *end;
    auto scenes = ask_provider(*provider, *area, query);
    if (!scenes) return scenes.error();
    // Storing must come before the scenes are moved into the answer, which empties the vector. If
    // storing fails, the whole search fails instead of showing scenes that were not kept.
    if (auto kept = remember_scenes(ctx, provider->id, *scenes); !kept) return kept.error();
    Json answer = Json::object();
    answer["area_km2"] = area_km2;
    answer["provider"] = provider->id;
    answer["scenes"] = Json(std::move(*scenes));
    return answer;
}

// Without an organisation there is nothing to store the scenes under, so this succeeds and does
// nothing. A scene without a text id is skipped here yet still appears in the search answer. The
// first write that fails ends the loop, and scenes written before it stay stored until their keep
// time runs out.
Result<void> remember_scenes(const Context& ctx, const std::string& provider_id, const std::vector<Json>& scenes) {
    if (!ctx.actor.org_id) return {};
    for (const Json& scene : scenes) {
        if (!scene.is_object()) continue;
        auto id = scene.find("id");
        if (id == scene.end() || !id->is_string()) continue;
        auto text = encode_json(scene);
        if (!text) return text.error();
        // The provider is part of the key because two providers may use the same scene id.
        auto key = saved_scene_key(*ctx.actor.org_id, provider_id, id->get_ref<const std::string&>());
        if (auto written = kv_set(*ctx.engine->db, key, *text, kSceneKeepSeconds); !written) return written.error();
    }
    return {};
}

// With billing off everything costs 0. A "stac" provider is priced from its own document, and
// other kinds use the general quote for "acquire.order".
Result<double> quote_scene_price(const Context& ctx, const Document& provider, double area_km2) {
    if (!ctx.engine->config.billing) return 0.0;
    auto kind = doc_str(provider, "kind");
    if (kind && *kind == "stac") return price_for_area(provider, area_km2);
    return quote_credits(ctx, "acquire.order", area_km2);
}

Result<Json> price_scenes(const Context& ctx, const Json& args) {
    // Missing scenes stay null and go to check_scene_list, which then decides on them like on any
    // other list.
    Json list = nullptr;
    if (args.is_object())
        if (auto it = args.find("scenes"); it != args.end()) list = *it;
    auto checked = check_scene_list(list);
    if (!checked) return checked.error();
    auto provider = choose_provider(ctx, text_argument(args, "provider"));
    if (!provider) return provider.error();
    auto saved = resolve_chosen_scenes(ctx, provider->id, *checked);
    if (!saved) return saved.error();
    // The area is taken from the resolved scenes and not from the list as the caller sent it, so
    // the price follows what resolve_chosen_scenes returned.
    const double area = scenes_area_km2(*saved);
    auto units = quote_scene_price(ctx, *provider, area);
    if (!units) return units.error();
    auto balance = org_credit_balance(ctx);
    if (!balance) return balance.error();
    Json answer = Json::object();
    answer["area_km2"] = area;
    answer["balance"] = *balance;
    // A balance equal to the price is enough.
    answer["can_afford"] = *units <= *balance;
    // An area of 0 would divide by zero, so the rate is then 0. Otherwise 50 units over 20 km2
    // give 2.5.
    answer["per_km2"] = area > 0 ? *units / area : 0.0;
    answer["scenes"] = saved->size();
    answer["units"] = *units;
    return answer;
}

Result<Json> order_imagery(const Context& ctx, const Json& args) {
    auto provider = choose_provider(ctx, nonempty_text_argument(args, "provider"));
    if (!provider) return provider.error();
    Json data = Json::object();
    // Only the five keys named below are carried into the order, and nulls are left out. Anything
    // else in the arguments, such as a price or a status, does not reach the document this way.
    auto copy = [&](const char* key) {
        if (!args.is_object()) return;
        auto it = args.find(key);
        if (it != args.end() && !it->is_null()) data[key] = *it;
    };
    copy("name");
    copy("scenes");
    copy("product");
    copy("aoi");
    copy("geometry");
    // Set from the chosen provider, so the order names a definite one even when the caller gave
    // none or empty text.
    data["provider"] = provider->id;
    // Created in the caller's context, so the caller's own rights apply; the removal after a
    // failed placement runs as the system and does not depend on them.
    auto order = create_doc(ctx, "orders", std::move(data));
    if (!order) return order.error();
    auto placed = place_order(ctx, *order);
    if (placed) return doc_json(ctx, "orders", *placed);
    // Creating and placing are two steps; a placement that failed has given back what it took already.
    auto removed = delete_doc(as_system(ctx), "orders", order->id);
    // If the order cannot be removed, that error is returned in place of the placement error,
    // since an unplaced order is then left behind.
    if (!removed) return removed.error();
    return placed.error();
}

std::string group_thousands(double value) {
    // Not-a-number, infinite and negative values are shown as "0".
    if (!std::isfinite(value) || value < 0) value = 0;
    const long long whole = std::llround(value);
    std::string digits = std::to_string(whole);
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t k = 0; k < n; ++k) {
        // A comma goes in wherever the digits still to come make whole groups of three, but not in
        // front of the first. 1234567.6 is rounded to 1234568 and becomes "1,234,568".
        if (k && (n - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return out;
}

// Searching and pricing need only the read permission, while buying needs write because it creates
// and places an order.
void register_acquire_commands(Registry& reg) {
    Command search = new_command("acquire.search", "Search imagery", search_imagery);
    search = command_help(std::move(search),
                          "Finds archive imagery for an area and a range of dates. Give either an area of interest or "
                          "a shape.");
    // The defaults declared here repeat the fallbacks inside search_imagery (100, "optical" and
    // 50), so a change to one must be made in both places.
    search = command_args(
        std::move(search),
        {ref_field("aoi", "aois"), geo_field("geometry"),
         field_help(required(time_field("from")), "The first day to look at."),
         field_help(required(time_field("to")), "The last day to look at (at most 400 days after the first)."),
         field_help(with_default(int_field("max_cloud"), 100), "The most cloud you accept, from 0 to 100 percent."),
         with_default(enum_field("product", {"optical", "sar"}), "optical"),
         field_help(text_field("provider"), "The provider to ask. The built-in demo provider when empty."),
         field_help(with_default(int_field("limit"), 50), "How many scenes to return at most (up to 500).")});
    add_command(reg, command_permission(std::move(search), "acquire:read"));

    Command options = new_command("acquire.options", "Price of scenes", price_scenes);
    options = command_help(std::move(options),
                           "Shows what ordering these scenes would cost now, and whether you can afford it.");
    options = command_args(std::move(options), {field_help(required(json_field("scenes")), "The scenes, as a search returned them."),
                                                text_field("provider"), ref_field("aoi", "aois"), geo_field("geometry")});
    add_command(reg, command_permission(std::move(options), "acquire:read"));

    Command buy = new_command("acquire.buy", "Order imagery", order_imagery);
    buy = command_help(std::move(buy), "Creates an order, works out its price and places it in one step.");
    // The name is marked as required here because order_imagery copies it without checking that it
    // is there.
    buy = command_args(std::move(buy),
                       {required(text_field("name")),
                        field_help(required(json_field("scenes")), "The scenes, as a search returned them."),
                        text_field("provider"), ref_field("aoi", "aois"), geo_field("geometry"),
                        with_default(enum_field("product", {"optical", "sar"}), "optical")});
    add_command(reg, command_permission(std::move(buy), "acquire:write"));
}

}  // namespace vuo
