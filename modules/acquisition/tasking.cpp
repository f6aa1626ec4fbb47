// Tasking requests and the pass that moves sent requests and open orders on. Every move is first claimed with
// one conditional status change from the status the caller read, so a cancel and the pass, or two sends,
// never both win; credits move only after a won claim.
#include "modules/acquisition/tasking.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "kernel/billing/billing.h"
#include "kernel/clock.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/org_lookup.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/geom/geometry.h"
#include "kernel/geom/spatial.h"
#include "kernel/json_members.h"
#include "kernel/text.h"
#include "modules/acquisition/demo.h"
#include "modules/acquisition/mod.h"
#include "modules/acquisition/orders.h"
#include "modules/acquisition/remote.h"
#include "modules/acquisition/terms.h"

namespace vuo {

namespace {

const char* const kTaskings = "taskings";
const char* const kAlreadySent = "This request was already sent.";
const char* const kUnreadableSend = "The imagery provider gave an answer we could not read. Try again later.";
const char* const kUnreadablePoll = "The provider gave an answer we could not read.";
const char* const kPicturesTaken = "The pictures were already taken, so this request can no longer be cancelled.";
const char* const kAlreadyClosed = "This request is already closed.";
const char* const kClaimLost = "This request is already closed or its pictures were already taken.";
const char* const kRejected = "Tasking request rejected";
// This limit goes into each status lookup by itself. The pass makes two order lookups and four
// request lookups, so it asks for at most 1000 orders and 2000 requests.
constexpr std::uint64_t kPassLimit = 500;
constexpr std::uint64_t kOrderLookLimit = 100;

// The statuses taken over from a supplier's answer. "draft", "submitted" and "cancelled" are
// absent, so an answer can neither reopen a request nor cancel it.
const std::vector<std::string> kSupplierStatuses = {"accepted", "captured", "rejected", "scheduled", "delivered"};
// Serves both as the early check in cancel_tasking and as the from-list of its claim. "captured"
// is left out because the pictures exist from then on.
const std::vector<std::string> kCancellable = {"draft", "submitted", "accepted", "scheduled"};

// A missing member becomes an explicit null, so the key still appears in the order or the
// supplier's body.
Json value_or_null(const Json& data, const char* key) {
    const Json* v = json_member(data, key);
    return v ? *v : Json(nullptr);
}

bool is_supplier_status(const std::string& status) {
    return std::find(kSupplierStatuses.begin(), kSupplierStatuses.end(), status) != kSupplierStatuses.end();
}

// Three outcomes that callers must keep apart: an error, false when the request had already left
// the `from` statuses, and true when this caller made the move and may go on.
Result<bool> claim(const Context& ctx, const std::string& id, const std::string& to, const std::vector<std::string>& from) {
    return set_status_if(*ctx.engine->db, kTaskings, id, to, from);
}

// A move of the pass: claimed from the status read, then written with its message; a lost claim does nothing.
Result<void> move_request(const Context& ctx, const Document& request, const std::string& from, const std::string& to,
                          const Json& fields) {
    auto claimed = claim(ctx, request.id, to, {from});
    if (!claimed) return claimed.error();
    if (!*claimed) return {};
    // The claim changed only the status. This second write repeats it together with the message
    // and sends the event.
    auto set = set_tasking_status(ctx, request.id, to, fields);
    if (!set) return set.error();
    return {};
}

// The pass prints a record's error instead of returning it, so one failing record does not hold up
// those after it.
void print_pass_error(const std::string& id, const Error& error) {
    std::fprintf(stderr, "acquire.advance: %s: %s\n", id.c_str(), error.message.c_str());
}

// A failed delete is only printed, because the callers are already returning the error that made
// the file useless.
void remove_file(const Context& ctx, const std::string& file_id) {
    auto removed = delete_doc(as_system(ctx), "files", file_id);
    if (!removed)
        std::fprintf(stderr, "could not remove the picture file %s: %s\n", file_id.c_str(),
                     removed.error().message.c_str());
}

// The order of a captured request to deliver, at most one per request: one already delivered, an open one
// left by an earlier failed pass, or a new one.
struct DemoOrder {
    Document order;
    // True means nothing is left to store or deliver; only the request itself still has to be
    // written.
    bool delivered = false;
};

// Orders are tied to their request by the reference "tasking <id>". A delivered order wins
// wherever it stands in the list, otherwise the first open one is taken, and orders in other
// statuses are passed over. With a cancelled, a placed and a delivered order, the delivered one is
// returned. The request must have its org set.
Result<DemoOrder> demo_order_for(const Context& ctx, const Document& request) {
    auto earlier = find_org_docs_by_field(*ctx.engine, "orders", *request.org, "reference",
                                          Json("tasking " + request.id), kOrderLookLimit);
    if (!earlier) return earlier.error();
    const Document* open = nullptr;
    for (const Document& order : *earlier) {
        const std::string status = text_or(order.data, "status", "");
        if (status == "delivered") return DemoOrder{order, true};
        if (!open && (status == "draft" || status == "placed" || status == "processing")) open = &order;
    }
    const Context system = as_system(ctx);
    Document order;
    if (open) {
        order = *open;
        // A placed or processing order is used as it stands. A draft remains when an earlier pass
        // created the order but failed to place it, so it goes on to the placing step below.
        if (text_or(order.data, "status", "") != "draft") return DemoOrder{order, false};
    } else {
        // The capture time is the clock at this moment. The scene is stored in the order, so a
        // later pass that finds the order delivers this same scene.
        Scene scene = demo_capture_scene(request.id, value_or_null(request.data, "geometry"),
                                         text_or(request.data, "product", "optical"), wall_now());
        // The cut to 180 code points includes the 9 of "Tasking: ", which leaves 171 for the
        // request's own name.
        Json data{{"name", first_code_points("Tasking: " + text_or(request.data, "name", "request"), 180)},
                  {"provider", text_or_null(request.data, "provider")},
                  {"geometry", value_or_null(request.data, "geometry")},
                  {"product", text_or(request.data, "product", "optical")},
                  {"scenes", Json::array({scene})},
                  {"reference", "tasking " + request.id}};
        // Unlike the geometry, a missing `aoi` leaves the key out altogether instead of writing
        // null.
        if (const std::string* aoi = json_text_member(request.data, "aoi")) data["aoi"] = *aoi;
        auto made = create_doc(system, "orders", std::move(data));
        if (!made) return made.error();
        order = std::move(*made);
    }
    // The area comes from the first scene only, since an order made here holds exactly one. An
    // order without scenes is placed with area 0.
    std::vector<Json> scenes = order_scenes(order);
    double area = scenes.empty() ? 0.0 : scene_area_km2(scenes.front());
    auto placed =
        update_doc(system, "orders", order.id, Json{{"area_km2", area}, {"placed_at", now_text()}, {"status", "placed"}});
    if (!placed) return placed.error();
    return DemoOrder{std::move(*placed), false};
}

// Steps of the delivery: the order, its picture stored, then delivered; the picture goes again on failure.
Result<Document> deliver_demo_pictures(const Context& ctx, const Document& request) {
    auto target = demo_order_for(ctx, request);
    if (!target) return target.error();
    // Reached when an earlier pass delivered the order but could not write the request. Returning
    // here keeps a second picture from being stored.
    if (target->delivered) return target->order;
    const Document& order = target->order;
    std::vector<Json> scenes = order_scenes(order);
    // An order that holds no scenes still gets a picture, made for a newly built scene of the
    // request's area.
    Scene scene = scenes.empty() ? demo_capture_scene(request.id, value_or_null(request.data, "geometry"),
                                                      text_or(request.data, "product", "optical"), wall_now())
                                 : scenes.front();
    auto picture = demo_picture(scene);
    if (!picture) return picture.error();
    const std::string name = text_or(scene, "id", "scene") + ".asc";
    // The file comes before the delivery because the delivery item needs its id. From here on,
    // every failing exit has to remove the file again.
    auto stored = store_file_bytes(ctx, name, "text/plain", *picture, "acquisition");
    if (!stored) return stored.error();
    auto delivered = deliver_order(ctx, order, {DeliveryItem{scene, stored->id}}, "");
    if (!delivered) {
        remove_file(ctx, stored->id);
        return delivered.error();
    }
    // A result without an error is not enough: the order that comes back must also say "delivered"
    // before the request may point to it.
    if (text_or(delivered->data, "status", "") != "delivered") {
        // The order was closed meanwhile (cancelled by hand): the next pass makes a new one.
        remove_file(ctx, stored->id);
        return conflict("The order for the new pictures was closed before they could be delivered.");
    }
    return delivered;
}

// The request is claimed as "delivered" before any work, so two overlapping passes cannot both
// make pictures. The price is that each failure must put it back to "captured": the pass does not
// look up delivered requests, so it would otherwise stay delivered without an order.
Result<void> deliver_demo_tasking(const Context& ctx, const Document& request) {
    auto claimed = claim(ctx, request.id, "delivered", {"captured"});
    if (!claimed) return claimed.error();
    if (!*claimed) return {};
    auto order = deliver_demo_pictures(ctx, request);
    if (!order) {
        put_status_back(ctx, kTaskings, request.id, "delivered", "captured");
        return order.error();
    }
    auto set = set_tasking_status(ctx, request.id, "delivered",
                                  Json{{"message", "The new pictures were delivered as an order."}, {"order", order->id}});
    if (!set) {
        // Captured again, so the next pass finds the delivered order and writes the request once more.
        put_status_back(ctx, kTaskings, request.id, "delivered", "captured");
        return set.error();
    }
    return {};
}

}  // namespace

Result<void> tasking_before_update(const Context&, const Document& stored, Json& change) {
    return refuse_locked_change(stored, change, kTaskingLockedFields, kTaskingEditableStatuses, kTaskingLockedMessage);
}

// A `status` inside `fields` is overwritten by the argument, and `fields` that is not an object
// counts as empty. The function does not check the current status, so whoever moves a request has
// to claim it first. The event goes out only after the write succeeded.
Result<Document> set_tasking_status(const Context& ctx, const std::string& request_id, const std::string& status,
                                    const Json& fields) {
    Json change = fields.is_object() ? fields : Json::object();
    change["status"] = status;
    auto updated = update_doc(as_system(ctx), kTaskings, request_id, std::move(change));
    if (!updated) return updated.error();
    emit_event(ctx, "tasking.status", Json{{"status", status}, {"tasking", request_id}});
    return updated;
}

// All checks that change nothing come first, then the claim, the charge and the sending. A failure
// after the claim undoes the finished steps in reverse: a failed charge only returns the request
// to draft, a failed sending first gives the credits back.
Result<Document> submit_tasking(const Context& ctx, const Document& request) {
    // Refuses early from the copy the caller read. Between two sends at the same moment, the claim
    // below decides.
    if (auto ok = require_status(request, {"draft"}, kAlreadySent); !ok) return ok.error();
    const std::string* named = json_text_member(request.data, "provider");
    auto provider = choose_provider(ctx, named ? std::optional<std::string>(*named) : std::nullopt);
    if (!provider) return provider.error();
    if (auto archive = refuse_archive_only_tasking(*provider); !archive) return archive.error();
    if (auto accepted = require_terms_accepted(ctx, *provider); !accepted) return accepted.error();

    const double area = geometry_area_km2(value_or_null(request.data, "geometry"));
    const std::string* priority = json_text_member(request.data, "priority");
    // Rush doubles the charged units but not the stored area: 30 km2 in a rush is charged as 60
    // units, while `area_km2` stays 30.
    const double units = priority && *priority == "rush" ? 2 * area : area;

    // Claimed before the charge, so the loser of two simultaneous sends leaves before any credits
    // are taken.
    auto claimed = claim(ctx, request.id, "submitted", {"draft"});
    if (!claimed) return claimed.error();
    if (!*claimed) return conflict(kAlreadySent);

    const std::string label = text_or(request.data, "name", "request");
    auto taken = charge_credits(ctx, "acquire.tasking", units, "Tasking request " + label, request.id);
    if (!taken) {
        put_status_back(ctx, kTaskings, request.id, "submitted", "draft");
        return taken.error();
    }
    // `charged_credits` is the amount that a later cancel or rejection reads to know what to give
    // back, so it must be written with the new status.
    Json fields{{"area_km2", area}, {"charged_credits", *taken}, {"quote_credits", *taken}};
    auto sent = is_http_provider(*provider) ? send_tasking(ctx, request, *provider, std::move(fields))
                                            : accept_demo_tasking(ctx, request, std::move(fields), *taken);
    if (!sent) {
        // The credits go back while the request still counts as submitted. In the other order, a
        // new send could start before the first charge was returned.
        refund_or_report(ctx, *taken, "Tasking request " + label + " could not be sent", request.id);
        put_status_back(ctx, kTaskings, request.id, "submitted", "draft");
        return sent.error();
    }
    return sent;
}

// Only a rush request whose window has ended is rejected. A missing or unreadable `window_end`
// counts as not ended, and a request without rush is accepted even for a past window.
Result<Document> accept_demo_tasking(const Context& ctx, const Document& request, Json fields, double credits) {
    bool ended = false;
    if (const std::string* end = json_text_member(request.data, "window_end"))
        if (auto at = parse_time(*end)) ended = *at < wall_now();
    const std::string* priority = json_text_member(request.data, "priority");
    if (ended && priority && *priority == "rush") {
        refund_or_report(ctx, credits, kRejected, request.id);
        fields["message"] = "The time window has already ended, so a rush request cannot be met.";
        return set_tasking_status(ctx, request.id, "rejected", fields);
    }
    fields["message"] = "Accepted by the demo provider.";
    return set_tasking_status(ctx, request.id, "accepted", fields);
}

// `reference` carries the request's name, not its id. Members that are missing or of the wrong
// kind are sent as null, so the supplier gets the same seven keys for every request.
Json supplier_tasking_body(const Document& request) {
    auto cloud = json_whole_member(request.data, "max_cloud");
    return Json{{"aoi", value_or_null(request.data, "geometry")},
                {"from", text_or_null(request.data, "window_start")},
                {"max_cloud", cloud ? Json(*cloud) : Json(nullptr)},
                {"priority", text_or_null(request.data, "priority")},
                {"product", text_or_null(request.data, "product")},
                {"reference", text_or_null(request.data, "name")},
                {"to", text_or_null(request.data, "window_end")}};
}

// An error returned here makes submit_tasking refund the charge and put the request back to draft.
// A rejection by the supplier is no error: it is refunded here and returned as a written request.
Result<Document> send_tasking(const Context& ctx, const Document& request, const Document& provider, Json fields) {
    auto answer = provider_request(provider, "POST", "tasking", supplier_tasking_body(request));
    if (!answer) return answer.error();
    const std::string* supplier_id = json_text_member(*answer, "tasking_id");
    // Without this id the pass could not ask for the request's status later, so an answer lacking
    // it counts as a failed sending.
    if (!supplier_id || supplier_id->empty()) return unavailable(kUnreadableSend);
    const std::string* answered = json_text_member(*answer, "status");
    // An unknown or missing status is tolerated here: "queued" is stored as "submitted", and the
    // pass asks again later.
    const std::string status = answered && is_supplier_status(*answered) ? *answered : std::string("submitted");
    fields["message"] = "Sent to the imagery provider.";
    fields["provider_ref"] = *supplier_id;
    // The amount is read from `fields` because `request` was read before the charge and does not
    // hold it yet.
    if (status == "rejected") refund_or_report(ctx, number_or_zero(fields, "charged_credits"), kRejected, request.id);
    return set_tasking_status(ctx, request.id, status, fields);
}

Result<Json> cancel_tasking(const Context& ctx, const Document& request) {
    const std::string previous = text_or(request.data, "status", "");
    // This check on the caller's copy picks the fitting message. The claim below has the final
    // say.
    if (std::find(kCancellable.begin(), kCancellable.end(), previous) == kCancellable.end()) {
        if (previous == "captured" || previous == "delivered") return conflict(kPicturesTaken);
        return conflict(kAlreadyClosed);
    }
    // Any cancellable status is accepted, not just the one read, so a pass that moves the request
    // from accepted to scheduled in between does not defeat the cancel.
    auto claimed = claim(ctx, request.id, "cancelled", kCancellable);
    if (!claimed) return claimed.error();
    if (!*claimed) return conflict(kClaimLost);

    // Read again after the claim, because the charge may have been written since the caller's copy
    // was read. If the record is gone, that copy is used.
    auto loaded = load_doc(*ctx.engine, kTaskings, request.id);
    if (!loaded) return loaded.error();
    const Document& now = *loaded ? **loaded : request;
    const std::string name = text_or(request.data, "name", "");
    // A request without `charged_credits`, such as a draft that was not sent yet, gives an amount
    // of 0. The refund comes before the final write, so when it fails the request is reopened and
    // can be cancelled again.
    if (auto refunded = refund_credits(ctx, number_or_zero(now.data, "charged_credits"),
                                       "Tasking request " + name + " cancelled", request.id);
        !refunded) {
        put_status_back(ctx, kTaskings, request.id, "cancelled", previous);
        return refunded.error();
    }
    auto cancelled = set_tasking_status(ctx, request.id, "cancelled", Json{{"message", "Cancelled."}});
    if (!cancelled) return cancelled.error();
    return doc_json(ctx, kTaskings, *cancelled);
}

Result<void> advance_supplier_tasking(const Context& ctx, const Document& request, const Document& provider) {
    const std::string* ref = json_text_member(request.data, "provider_ref");
    // A request can be seen as submitted while its sending is still under way. It has no supplier
    // id yet, so it is left for a later pass.
    if (!ref || ref->empty()) return {};
    auto answer = provider_request(provider, "GET", "tasking/" + supplier_path_id(*ref), std::nullopt);
    if (!answer) return answer.error();
    const std::string* status = json_text_member(*answer, "status");
    // Stricter than the sending: an unknown status is an error here, and the request keeps the
    // status it has.
    if (!status || !is_supplier_status(*status)) return unavailable(kUnreadablePoll);
    const std::string read = text_or(request.data, "status", "");
    // An unchanged status writes nothing, so repeated polls send no events.
    if (*status == read) return {};
    // No sequence is demanded of the supplier: a request may go from accepted straight to
    // delivered in one poll.
    auto claimed = claim(ctx, request.id, *status, {read});
    if (!claimed) return claimed.error();
    if (!*claimed) return {};
    // Refunded only after the won claim, so two overlapping passes that both read "rejected" give
    // the credits back once.
    if (*status == "rejected") refund_or_report(ctx, number_or_zero(request.data, "charged_credits"), kRejected, request.id);
    // The supplier's message is cut to 500 code points. An answer without one replaces the earlier
    // message with empty text.
    auto set = set_tasking_status(ctx, request.id, *status,
                                  Json{{"message", first_code_points(text_or(*answer, "message", ""), 500)}});
    if (!set) return set.error();
    return {};
}

// Each call makes at most one step, so an accepted request needs three passes to be delivered:
// scheduled, captured, delivered. A submitted one is left alone, as its sending has yet to settle
// it.
Result<void> advance_demo_tasking(const Context& ctx, const Document& request) {
    const std::string status = text_or(request.data, "status", "");
    if (status == "accepted")
        return move_request(ctx, request, "accepted", "scheduled", Json{{"message", "Scheduled for capture."}});
    if (status == "scheduled") {
        const std::string* start = json_text_member(request.data, "window_start");
        // Without a start time the request stays scheduled. An unreadable one is an error that the
        // pass prints each time.
        if (!start) return {};
        auto at = parse_time(*start);
        if (!at) return at.error();
        if (*at > wall_now()) return {};
        return move_request(ctx, request, "scheduled", "captured", Json{{"message", "The pictures were taken."}});
    }
    if (status == "captured") return deliver_demo_tasking(ctx, request);
    return {};
}

Scene demo_capture_scene(const std::string& request_id, const Json& area, const std::string& product, TimePoint at) {
    Position centre = shape_centre(area).value_or(Position{});
    const double lon = std::clamp(centre.x, -179.9, 179.9);
    const double lat = std::clamp(centre.y, -89.9, 89.9);
    Json footprint = bbox_polygon(lon - 0.1, lat - 0.1, lon + 0.1, lat + 0.1);
    return build_demo_scene(fnv1a_64("tasking:" + request_id), footprint, at, product);
}

// All records are read before any is moved. A request that goes from accepted to scheduled is
// therefore not met again in the same pass. A failed lookup ends the pass before anything has
// moved, while later failures concern one record and are only printed.
Result<void> advance_acquisitions(const Context& ctx) {
    std::vector<Document> orders;
    for (const char* status : {"placed", "processing"}) {
        auto found = find_docs_by_field(*ctx.engine, "orders", "status", Json(status), kPassLimit);
        if (!found) return found.error();
        for (Document& doc : *found) orders.push_back(std::move(doc));
    }
    std::vector<Document> requests;
    // Drafts and closed requests are not looked up. "captured" is included so that a delivery that
    // failed and was put back is tried again.
    for (const char* status : {"submitted", "accepted", "scheduled", "captured"}) {
        auto found = find_docs_by_field(*ctx.engine, kTaskings, "status", Json(status), kPassLimit);
        if (!found) return found.error();
        for (Document& doc : *found) requests.push_back(std::move(doc));
    }

    for (const Document& order : orders) {
        auto owner = record_owner_context(ctx, order);
        if (!owner) {
            print_pass_error(order.id, owner.error());
            continue;
        }
        if (auto refreshed = refresh_order(*owner, order); !refreshed) print_pass_error(order.id, refreshed.error());
    }
    for (const Document& request : requests) {
        // Each request is moved on in its owner's context, not the tick's, so files, orders and
        // refunds are handled under that owner.
        auto owner = record_owner_context(ctx, request);
        if (!owner) {
            print_pass_error(request.id, owner.error());
            continue;
        }
        auto provider = load_order_provider(*owner, request);
        if (!provider) {
            print_pass_error(request.id, provider.error());
            continue;
        }
        auto moved = is_http_provider(*provider) ? advance_supplier_tasking(*owner, request, *provider)
                                                 : advance_demo_tasking(*owner, request);
        if (!moved) print_pass_error(request.id, moved.error());
    }
    return {};
}

}  // namespace vuo
