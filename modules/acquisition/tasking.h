#pragma once
// Tasking requests: new pictures of an area in a future window. Sending prices and charges the request and
// hands it to the provider; cancelling gives the credits back while no pictures exist; the tick
// "acquire.advance" moves sent requests (and open orders) on by themselves.
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/acquisition/common.h"

namespace vuo {

// before_update of taskings: the defining fields are frozen once the request left draft.
Result<void> tasking_before_update(const Context& ctx, const Document& stored, Json& change);

// The action `submit`: draft -> submitted, the credits taken, then the provider's answer.
Result<Document> submit_tasking(const Context& ctx, const Document& request);
// The action `cancel`: its doc_json once cancelled and refunded.
Result<Json> cancel_tasking(const Context& ctx, const Document& request);

// The two senders; `fields` holds the price fields that are written with the new status.
Result<Document> send_tasking(const Context& ctx, const Document& request, const Document& provider, Json fields);
Result<Document> accept_demo_tasking(const Context& ctx, const Document& request, Json fields, double credits);
// The body posted to a supplier's "tasking".
Json supplier_tasking_body(const Document& request);

// update_doc as the system with `status` over the further fields, then "tasking.status".
Result<Document> set_tasking_status(const Context& ctx, const std::string& request_id, const std::string& status,
                                    const Json& fields = Json::object());

// The tick "acquire.advance": open orders are refreshed, open tasking requests moved on.
Result<void> advance_acquisitions(const Context& ctx);
// One request of an http supplier, as the pass read it: the supplier's status, claimed from the status read.
Result<void> advance_supplier_tasking(const Context& ctx, const Document& request, const Document& provider);
// One request of any other provider: accepted -> scheduled -> captured -> delivered as a new order.
Result<void> advance_demo_tasking(const Context& ctx, const Document& request);
// The invented scene of a captured request: a 0.2-degree square around the area's centre.
Scene demo_capture_scene(const std::string& request_id, const Json& area, const std::string& product, TimePoint at);

}  // namespace vuo
