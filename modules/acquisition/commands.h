#pragma once
// The archive commands: search a provider, price the chosen scenes (and, with orders, buy them).
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// acquire.search, acquire.options and acquire.buy.
void register_acquire_commands(Registry& reg);

// acquire.search: {area_km2, provider, scenes}.
Result<Json> search_imagery(const Context& ctx, const Json& args);
// acquire.options: {area_km2, balance, can_afford, per_km2, scenes, units}.
Result<Json> price_scenes(const Context& ctx, const Json& args);
// acquire.buy: creates the order and places it; the placed order as the caller sees it. A placement that
// fails leaves no order behind.
Result<Json> order_imagery(const Context& ctx, const Json& args);
// Keeps each scene with a text id for 7 days under the caller's organisation and the provider; a caller
// without organisation keeps none.
Result<void> remember_scenes(const Context& ctx, const std::string& provider_id, const std::vector<Json>& scenes);
// Credits for the area: 0 with billing off, the provider's own price for STAC, else the "acquire.order" rule.
Result<double> quote_scene_price(const Context& ctx, const Document& provider, double area_km2);
// 100000 → "100,000"; negative or not finite counts as 0, rounded half away from zero.
std::string group_thousands(double value);

}  // namespace vuo
