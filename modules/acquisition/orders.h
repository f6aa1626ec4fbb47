#pragma once
// Imagery orders: the four actions, the guard on their content, the claims that move their status, the price
// and the credits, and the delivery that turns the ordered scenes into a source of footprints.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"

namespace vuo {

// The actions (each answers the order after its change).
Result<Document> quote_order(const Context& ctx, const Document& order);
Result<Document> place_order(const Context& ctx, const Document& order);
Result<Document> cancel_order(const Context& ctx, const Document& order);
Result<Document> refresh_order(const Context& ctx, const Document& order);

// before_update of orders: the content is locked once placed; new scenes are the organisation's own.
Result<void> check_order_change(const Context& ctx, const Document& stored, Json& change);

// A conflict with the message unless the document's status is one of the allowed texts.
Result<void> require_status(const Document& doc, const std::vector<std::string>& allowed, const std::string& message);
// update_doc as the system with `status` over the further fields, then "acquisition.status".
Result<Document> set_order_status(const Context& ctx, const std::string& order_id, const std::string& status,
                                  const Json& fields = Json::object());
// Undoes a claim while the claimed status is still there; a failure is only printed.
void put_status_back(const Context& ctx, const std::string& kind, const std::string& id, const std::string& claimed,
                     const std::string& previous);
// not_found "The imagery provider no longer exists." when the order's provider is gone.
Result<Document> load_order_provider(const Context& ctx, const Document& order);

struct OrderPrice {
    double area_km2 = 0;
    double credits = 0;
};
// The scenes' area and the price the provider's rule gives for it now (0 with billing off).
Result<OrderPrice> price_order(const Context& ctx, const Document& order, const Document& provider);
// The credits taken for the area (0 with billing off or a price of 0).
Result<double> charge_order(const Context& ctx, const Document& provider, double area_km2, const std::string& reason,
                            const std::string& reference);
// A refund that never stops its caller: a failure is printed.
void refund_or_report(const Context& ctx, double amount, const std::string& reason, const std::string& reference);
// placed or processing -> failed, the credits back, the creator told; an order already moved is answered as is.
Result<Document> fail_order(const Context& ctx, const Document& order, const std::string& reason);

Result<Document> queue_fulfil(const Context& ctx, const Document& order, const Document& provider, const Json& change);
Result<Document> send_order_to_supplier(const Context& ctx, const Document& order, const Document& provider,
                                        const Json& change);
// Every queued "acquire.fulfil" job of the order is cancelled.
// The ids of those jobs: ?1 the order's organisation (or null), ?2 the order's id.
extern const char* const kQueuedFulfilJobsStatement;
Result<void> cancel_fulfil_jobs(const Context& ctx, const Document& order);

// One delivered scene: the scene as the order holds it and its stored picture, when there is one.
struct DeliveryItem {
    Json scene;
    std::optional<std::string> file;
};

// The feature of one delivered scene: its id as fid and label, its footprint, and what it is with its file.
NewFeature scene_feature(const Json& scene, const std::optional<std::string>& file);

// The runner of "acquire.fulfil".
Result<Json> fulfil_order(const JobContext& job);
Result<Document> prepare_demo_imagery(const Context& ctx, const JobContext& job, const Document& order);
Result<Document> download_supplier_imagery(const Context& ctx, const Document& order, const Json& answer);
// placed or processing -> delivered with a new source of one feature per item; a second call answers the
// order as stored.
Result<Document> deliver_order(const Context& ctx, const Document& order, const std::vector<DeliveryItem>& items,
                               const std::string& note);

}  // namespace vuo
