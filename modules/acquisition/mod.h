#pragma once
// Imagery acquisition: the request fields, the provider rules, the built-in providers and the checks that
// complete new orders and tasking requests. The registration itself is register_acquisition.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// The public Earth Search STAC API (version 1) by Element 84: the built-in STAC provider's address.
extern const char* const kEarthSearchUrl;
extern const char* const kDemoProviderName;   // "Demo imagery"
extern const char* const kStacProviderName;   // "Sentinel-2 (free, Earth Search)"

// `aoi`, `geometry`, `product`: the three request fields of orders, taskings and collection tasks.
std::vector<Field> area_fields();

// Providers.
// The whole check a provider's data passes on create and on change; it never changes the data.
Result<void> check_provider(const Json& data);
// The price and download limits (part of check_provider).
Result<void> check_provider_limits(const Json& data);
// area × price_per_km2 when that is a number above 0, else 0; never negative.
double price_for_area(const Document& provider, double area_km2);
// invalid "This provider does not supply <product> imagery." unless `products` lists it.
Result<void> provider_supplies_product(const Document& provider, const std::string& product);
// A STAC provider takes no tasking requests.
Result<void> refuse_archive_only_tasking(const Document& provider);
// The named provider (not_found when it cannot be read), else the built-in switched-on demonstration
// provider; unavailable when the chosen one is switched off or none is on.
Result<Document> choose_provider(const Context& ctx, const std::optional<std::string>& provider_id);
// The area and the provider of a new tasking request or collection task, written into its data: the drawn
// shape or the saved area's, and the chosen provider's id once it takes tasking for the product asked.
Result<void> resolve_tasking_target(const Context& ctx, Json& data);
// `kind` is the text "http".
bool is_http_provider(const Document& provider);
// Start hooks: create the built-in provider when no provider without organisation carries its name.
Result<void> ensure_demo_provider(const Context& ctx);
Result<void> ensure_stac_provider(const Context& ctx);

// Hooks of imagery_providers.
Result<void> provider_before_create(const Context& ctx, NewDoc& doc);
// Checks the stored data with every key of the change put in place.
Result<void> provider_before_update(const Context& ctx, const Document& stored, Json& change);

// Request checks.
// Resolves the area into `geometry` and replaces `scenes` by the organisation's kept search results.
Result<void> check_order_request(const Context& ctx, NewDoc& doc);
// Resolves the area into `geometry`, writes the chosen provider's id into `provider`, checks the window.
Result<void> check_tasking_request(const Context& ctx, NewDoc& doc);
// conflict `message` when the change names one of `fields` while the stored status is not in `allowed`
// (a key sent with its stored value counts).
Result<void> refuse_locked_change(const Document& stored, const Json& change, const std::vector<std::string>& fields,
                                  const std::vector<std::string>& allowed, const std::string& message);
// Delete guards: an order that is placed or processing, a request that is out with the supplier.
Result<void> order_before_delete(const Context& ctx, const Document& order);
Result<void> tasking_before_delete(const Context& ctx, const Document& tasking);

// The locked fields and messages of both kinds, for their before_update hooks.
extern const std::vector<std::string> kOrderLockedFields;
extern const std::vector<std::string> kOrderEditableStatuses;
extern const char* const kOrderLockedMessage;
extern const std::vector<std::string> kTaskingLockedFields;
extern const std::vector<std::string> kTaskingEditableStatuses;
extern const char* const kTaskingLockedMessage;

}  // namespace vuo
