// The life of an imagery order. Every move of an order is first claimed with one conditional status change
// (set_status_if), then the credits move, then the work is done; a later step that fails gives back what was
// taken and puts the status back only while the claimed status is still there. So two operations racing for
// one order never both win, and credits move once.
#include "modules/acquisition/orders.h"

#include <chrono>
#include <cstdio>

#include "kernel/billing/billing.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/queue.h"
#include "kernel/json_members.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/acquisition/commands.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/demo.h"
#include "modules/acquisition/mod.h"
#include "modules/acquisition/remote.h"
#include "modules/acquisition/stac.h"
#include "modules/acquisition/terms.h"
#include "modules/notify/notify_user.h"

namespace vuo {

// Literal kind and status paths, so SQLite walks idx_docs_job_status over the queued jobs only, however many
// fulfil jobs the installation has run.
const char* const kQueuedFulfilJobsStatement =
    "SELECT id FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.status') = 'queued' AND org IS ?1 "
    "AND json_extract(data, '$.kind') = 'acquire.fulfil' AND json_extract(data, '$.payload.order') = ?2 "
    "ORDER BY created_at";

namespace {

const char* const kOrders = "orders";
// The same text stands as a literal in kQueuedFulfilJobsStatement. Change both together, or
// cancel_fulfil_jobs no longer finds the jobs that queue_fulfil creates.
const char* const kFulfilKind = "acquire.fulfil";
const char* const kUnreadable = "The imagery provider gave an answer we could not read. Try again later.";
const char* const kNotFound = "The order could not be found.";
// Used both for the early status check and for a lost claim in cancel_order, so the caller gets
// the same answer whichever of the two notices it.
const char* const kNoLongerCancellable = "This order is already being prepared and can no longer be cancelled.";
const char* const kAlreadyPlaced = "This order was already placed.";

// <name> in messages: the order's name, or empty.
std::string order_name(const Document& order) { return text_or(order.data, "name", ""); }
// <label> in ledger reasons: the order's name, or "order".
std::string order_label(const Document& order) { return text_or(order.data, "name", "order"); }

// Three outcomes: true when this call made the move, false when the stored status was not in
// `from` or the order is gone, and an error when the statement itself failed. Callers must test
// the error before the bool.
Result<bool> claim(const Context& ctx, const std::string& kind, const std::string& id, const std::string& to,
                   const std::vector<std::string>& from) {
    return set_status_if(*ctx.engine->db, kind, id, to, from);
}

// The order as stored now, or the given copy when it has vanished meanwhile.
Document reread(const Context& ctx, const Document& order) {
    // A failed read is treated like a missing order and falls back to the caller's copy, so code
    // that has already claimed the order can carry on without another error path.
    auto loaded = load_doc(*ctx.engine, kOrders, order.id);
    if (loaded && *loaded) return std::move(**loaded);
    return order;
}

// After a claim that changed nothing: the order as it is, or not_found when it is gone.
Result<Document> as_stored(const Context& ctx, const std::string& id) {
    // Unlike reread, a failed read is reported here. The operation that lost the race answers with
    // what the winner stored.
    auto loaded = load_doc(*ctx.engine, kOrders, id);
    if (!loaded) return loaded.error();
    if (!*loaded) return not_found(kNotFound);
    return std::move(**loaded);
}

}  // namespace

// Turns one scene of an order into a map feature. A scene without a text id leaves `fid` and
// `label` at their defaults, and a missing or null footprint leaves the geometry at its default.
NewFeature scene_feature(const Json& scene, const std::optional<std::string>& file) {
    NewFeature feature;
    if (const std::string* id = json_text_member(scene, "id")) {
        feature.fid = *id;
        feature.label = *id;
    }
    if (const Json* footprint = json_member(scene, "footprint"); footprint && !footprint->is_null())
        feature.geometry = *footprint;
    // Absent members become null, so each feature carries the same property keys whatever the
    // provider left out.
    auto copied = [&](const char* key) {
        const Json* v = json_member(scene, key);
        return v ? *v : Json(nullptr);
    };
    // A null `file` marks a scene delivered as a footprint only, for instance after a failed
    // download.
    feature.properties = Json{{"scene", copied("id")},
                              {"acquired_at", copied("acquired_at")},
                              {"cloud_cover", copied("cloud_cover")},
                              {"gsd_m", copied("gsd_m")},
                              {"product", copied("product")},
                              {"file", file ? Json(*file) : Json(nullptr)}};
    return feature;
}

// Looks only at the copy it is given, so it gives an early, clear refusal but does not settle a
// race; the conditional claim does that. A document whose status is missing or is not text is
// refused as well.
Result<void> require_status(const Document& doc, const std::vector<std::string>& allowed, const std::string& message) {
    if (const std::string* status = json_text_member(doc.data, "status"))
        for (const auto& s : allowed)
            if (*status == s) return {};
    return conflict(message);
}

// Writes the status and its accompanying fields in one update, as the system actor. The stored
// status is not compared here, so where operations compete the claim has to come first. The event
// goes out only once the update has succeeded.
Result<Document> set_order_status(const Context& ctx, const std::string& order_id, const std::string& status,
                                  const Json& fields) {
    Json change = fields.is_object() ? fields : Json::object();
    // Set after the copy, so a `status` inside `fields` cannot override the argument.
    change["status"] = status;
    auto updated = update_doc(as_system(ctx), kOrders, order_id, std::move(change));
    if (!updated) return updated.error();
    emit_event(ctx, "acquisition.status", Json{{"order", order_id}, {"status", status}});
    return updated;
}

// Undoes a claim. For example, when charging a quoted order fails, it goes from placed back to
// quoted, but if another operation has moved it on from placed in the meantime, that newer status
// stays. A database failure is only logged, because the caller is already returning the error that
// led here.
void put_status_back(const Context& ctx, const std::string& kind, const std::string& id, const std::string& claimed,
                     const std::string& previous) {
    auto back = set_status_if(*ctx.engine->db, kind, id, previous, {claimed});
    if (!back)
        std::fprintf(stderr, "could not put %s %s back to %s: %s\n", kind.c_str(), id.c_str(), previous.c_str(),
                     back.error().message.c_str());
}

// Does not ask whether the provider is switched on, unlike choose_provider, so an order already
// placed can still be refreshed and delivered after its provider was switched off.
Result<Document> load_order_provider(const Context& ctx, const Document& order) {
    auto loaded = load_doc(*ctx.engine, "imagery_providers", text_or(order.data, "provider", ""));
    if (!loaded) return loaded.error();
    if (!*loaded) return not_found("The imagery provider no longer exists.");
    return std::move(**loaded);
}

// The area comes from the scenes stored on the order, not from its drawn shape. Nothing is written
// or charged here.
Result<OrderPrice> price_order(const Context& ctx, const Document& order, const Document& provider) {
    OrderPrice price;
    price.area_km2 = scenes_area_km2(order_scenes(order));
    auto credits = quote_scene_price(ctx, provider, price.area_km2);
    if (!credits) return credits.error();
    price.credits = *credits;
    return price;
}

// Returns the amount actually taken, which place_order stores as `charged_credits` and later
// refunds rely on. With billing off, or a price that is not above 0, it returns 0 and makes no
// debit.
Result<double> charge_order(const Context& ctx, const Document& provider, double area_km2, const std::string& reason,
                            const std::string& reference) {
    if (!ctx.engine->config.billing) return 0.0;
    auto price = quote_scene_price(ctx, provider, area_km2);
    if (!price) return price.error();
    // Written as a negated comparison so that a NaN price also counts as nothing to charge.
    if (!(*price > 0)) return 0.0;
    auto debited = debit_credits(ctx, *price, reason, reference);
    if (!debited) return debited.error();
    return *price;
}

// For paths that are already failing or have already changed the status: a refund that does not go
// through is logged with its amount and reference instead of replacing the caller's result.
void refund_or_report(const Context& ctx, double amount, const std::string& reason, const std::string& reference) {
    if (!(amount > 0)) return;
    auto refunded = refund_credits(ctx, amount, reason, reference);
    if (!refunded)
        std::fprintf(stderr, "could not refund %s credits for %s: %s\n", plain_decimal_text(amount).c_str(),
                     reference.c_str(), refunded.error().message.c_str());
}

// The lock on placed orders is checked first, then the provider and the scenes. Changes by the
// system actor skip the lookup of scenes at the provider, but a scene list they send must still
// pass check_scene_list.
Result<void> check_order_change(const Context& ctx, const Document& stored, Json& change) {
    if (auto locked = refuse_locked_change(stored, change, kOrderLockedFields, kOrderEditableStatuses,
                                           kOrderLockedMessage);
        !locked)
        return locked;
    const bool system = ctx.actor.system;
    const std::string stored_provider = text_or(stored.data, "provider", "");
    const std::string* new_provider = json_text_member(change, "provider");
    const bool has_scenes = change.is_object() && change.contains("scenes");
    // When only the provider changes, the stored scenes must be ones the new provider can resolve.
    // The result serves purely as a check and is not written. If the change also brings scenes,
    // the block below tests those against the new provider instead.
    if (new_provider && *new_provider != stored_provider && !system && !has_scenes) {
        auto resolved = resolve_chosen_scenes(ctx, *new_provider, order_scenes(stored));
        if (!resolved) return resolved.error();
    }
    if (has_scenes) {
        auto checked = check_scene_list(change["scenes"]);
        if (!checked) return checked.error();
        if (!system) {
            // A provider named in the same change wins over the stored one, so the new scenes are
            // matched with the provider the order will have afterwards.
            auto resolved = resolve_chosen_scenes(ctx, new_provider ? *new_provider : stored_provider, *checked);
            if (!resolved) return resolved.error();
            // The resolved entries replace what the client sent, so the scene data that pricing
            // and delivery read later comes from the lookup and not from the request.
            change["scenes"] = Json(std::move(*resolved));
        }
    }
    return {};
}

// A quoted order may be quoted again, which overwrites the old figures. The quote does not bind:
// place_order works out the price anew.
Result<Document> quote_order(const Context& ctx, const Document& order) {
    if (auto ok = require_status(order, {"draft", "quoted"}, "Only a draft or quoted order can be quoted."); !ok)
        return ok.error();
    auto provider = load_order_provider(ctx, order);
    if (!provider) return provider.error();
    auto price = price_order(ctx, order, *provider);
    if (!price) return price.error();
    return set_order_status(ctx, order.id, "quoted",
                            Json{{"area_km2", price->area_km2}, {"quote_credits", price->credits}});
}

// Everything that can refuse without side effects (status, provider, terms, price) runs before the
// claim. After it, each failure has to undo what was done so far.
Result<Document> place_order(const Context& ctx, const Document& order) {
    if (auto ok = require_status(order, {"draft", "quoted"}, kAlreadyPlaced); !ok) return ok.error();
    const std::string* named = json_text_member(order.data, "provider");
    // Goes through choose_provider and not load_order_provider, so a provider that was switched
    // off after the order was drawn up refuses it here.
    auto provider = choose_provider(ctx, named ? std::optional<std::string>(*named) : std::nullopt);
    if (!provider) return provider.error();
    if (auto accepted = require_terms_accepted(ctx, *provider); !accepted) return accepted.error();
    auto price = price_order(ctx, order, *provider);
    if (!price) return price.error();
    // Remembered before the claim overwrites it, so that a failure returns a quoted order to
    // quoted and a draft to draft.
    const std::string previous = text_or(order.data, "status", "draft");

    // Two simultaneous calls can both pass the check at the top with their own copies. Only one of
    // them changes the row here, so only one goes on to charge; the other gets a conflict.
    auto claimed = claim(ctx, kOrders, order.id, "placed", {"draft", "quoted"});
    if (!claimed) return claimed.error();
    if (!*claimed) return conflict(kAlreadyPlaced);

    auto taken = charge_order(ctx, *provider, price->area_km2, "Imagery order " + order_label(order), order.id);
    if (!taken) {
        put_status_back(ctx, kOrders, order.id, "placed", previous);
        return taken.error();
    }
    // `quote_credits` is overwritten with the amount taken, so quote and charge agree from here
    // on. With billing off both become 0.
    Json change{{"area_km2", price->area_km2},
                {"charged_credits", *taken},
                {"placed_at", now_text()},
                {"quote_credits", *taken}};
    // An HTTP provider is contacted within this call, while other kinds are left to a background
    // job. Both branches store `change` along with their own message.
    auto sent = is_http_provider(*provider) ? send_order_to_supplier(ctx, order, *provider, change)
                                            : queue_fulfil(ctx, order, *provider, change);
    // Credits go back before the status does. The other way round, a second attempt could claim
    // and charge the order while this refund was still open.
    if (!sent) {
        refund_or_report(ctx, *taken, "Imagery order " + order_label(order) + " could not be placed", order.id);
        put_status_back(ctx, kOrders, order.id, "placed", previous);
        return sent.error();
    }
    return sent;
}

Result<Document> queue_fulfil(const Context& ctx, const Document& order, const Document& provider, const Json& change) {
    std::optional<std::string> run_after;
    // The job enters the queue before set_order_status below writes `charged_credits` and the
    // other fields. Where workers are running, the two-second delay gives that write time to land;
    // without workers no start time is set.
    if (ctx.engine->config.workers > 0) run_after = time_text(wall_now() + std::chrono::seconds(2));
    auto job = enqueue_job(ctx, kFulfilKind, "Deliver imagery order " + order_name(order), Json{{"order", order.id}},
                           run_after, true);
    if (!job) return job.error();
    Json fields = change;
    // The job does the waiting work for both kinds, so only the text shown to the user depends on
    // the provider.
    fields["message"] = text_or(provider.data, "kind", "") == "stac" ? "Waiting for the imagery to be downloaded."
                                                                     : "Waiting for the demo imagery to be prepared.";
    return set_order_status(ctx, order.id, "placed", fields);
}

// Runs after the credits were taken: an error returned from here makes place_order refund them and
// restore the status.
Result<Document> send_order_to_supplier(const Context& ctx, const Document& order, const Document& provider,
                                        const Json& change) {
    Json ids = Json::array();
    for (const Json& scene : order_scenes(order)) {
        const Json* id = json_member(scene, "id");
        // A scene without an id still adds a null, so the list keeps the length and order of the
        // order's scenes.
        ids.push_back(id ? *id : Json(nullptr));
    }
    const Json* geometry = json_member(order.data, "geometry");
    const std::string* product = json_text_member(order.data, "product");
    const std::string* reference = json_text_member(order.data, "reference");
    Json body{{"aoi", geometry ? *geometry : Json(nullptr)},
              {"product", product ? Json(*product) : Json(nullptr)},
              {"reference", reference ? Json(*reference) : Json(nullptr)},
              {"scene_ids", std::move(ids)}};
    auto answer = provider_request(provider, "POST", "order", body);
    if (!answer) return answer.error();
    const std::string* supplier_id = json_text_member(*answer, "order_id");
    // The supplier's id is what refresh_order later uses to ask for progress, so an answer without
    // one counts as a failed order.
    if (!supplier_id || supplier_id->empty()) return unavailable(kUnreadable);
    Json fields = change;
    fields["provider_order_id"] = *supplier_id;
    fields["message"] = "Sent to the imagery provider.";
    return set_order_status(ctx, order.id, "placed", fields);
}

// Only queued jobs are touched. A fulfil job that has already started finds the order no longer
// placed when it checks or claims it, and does no work.
Result<void> cancel_fulfil_jobs(const Context& ctx, const Document& order) {
    // An order without an organisation binds SQL NULL. The statement compares with IS, which
    // matches NULL, whereas = would match no row.
    SqlParams params{order.org ? SqlValue(*order.org) : SqlValue(std::monostate{}), SqlValue(order.id)};
    auto rows = db_query_rows(*ctx.engine->db, kQueuedFulfilJobsStatement, params);
    if (!rows) return rows.error();
    // The first error is kept while the loop goes on, so one job that cannot be cancelled does not
    // leave the rest queued.
    std::optional<Error> first;
    for (const SqlRow& row : *rows) {
        if (row.empty() || !std::holds_alternative<std::string>(row[0])) continue;
        auto cancelled = cancel_job_now(*ctx.engine, std::get<std::string>(row[0]));
        if (!cancelled && !first) first = cancelled.error();
    }
    if (first) return *first;
    return {};
}

Result<Document> cancel_order(const Context& ctx, const Document& order) {
    // Processing is left out on purpose of the claim too: once fulfil_order has claimed the order,
    // cancelling fails and the imagery work continues.
    const std::vector<std::string> cancellable{"draft", "quoted", "placed"};
    if (auto ok = require_status(order, cancellable, kNoLongerCancellable); !ok) return ok.error();
    const std::string previous = text_or(order.data, "status", "draft");
    auto claimed = claim(ctx, kOrders, order.id, "cancelled", cancellable);
    if (!claimed) return claimed.error();
    if (!*claimed) return conflict(kNoLongerCancellable);

    // The caller's copy may be older than the placing. If it was loaded as quoted and the order
    // was then placed for 12 credits, the copy shows no charge; the reread after the claim sees
    // the 12.
    const Document now = reread(ctx, order);
    double amount = number_or_zero(now.data, "charged_credits");
    // Here the refund's failure matters to the caller: the cancellation is taken back and the
    // error returned, unlike in fail_order, which only logs it.
    if (auto refunded = refund_credits(ctx, amount, "Imagery order " + order_name(order) + " cancelled", order.id);
        !refunded) {
        put_status_back(ctx, kOrders, order.id, "cancelled", previous);
        return refunded.error();
    }
    if (auto jobs = cancel_fulfil_jobs(ctx, order); !jobs) return jobs.error();
    // The status is already cancelled through the claim; this second write adds the message and
    // sends the status event.
    return set_order_status(ctx, order.id, "cancelled", Json{{"message", "Cancelled."}});
}

// Asks the supplier how the order stands and acts on the answer. Orders that are not in progress,
// belong to a provider of another kind or have no supplier id come back unchanged, without a
// request.
Result<Document> refresh_order(const Context& ctx, const Document& order) {
    if (!require_status(order, {"placed", "processing"}, "")) return order;
    auto provider = load_order_provider(ctx, order);
    if (!provider) return provider.error();
    const std::string* supplier_id = json_text_member(order.data, "provider_order_id");
    if (!is_http_provider(*provider) || !supplier_id || supplier_id->empty()) return order;

    auto answer = provider_request(*provider, "GET", "order/" + supplier_path_id(*supplier_id), std::nullopt);
    if (!answer) return answer.error();
    // The supplier's text ends up in the order's message and in a notification, so it is cut to
    // 500 code points.
    const std::string text = first_code_points(text_or(*answer, "message", ""), 500);
    const std::string* status = json_text_member(*answer, "status");
    if (!status) return unavailable(kUnreadable);
    if (*status == "failed")
        return fail_order(ctx, order, text.empty() ? "The provider could not supply the imagery." : text);
    if (*status == "placed" || *status == "processing") {
        // An unchanged status writes nothing and sends no event, so repeated polling stays quiet.
        // A new message under the same status is therefore not stored.
        if (text_or(order.data, "status", "") == *status) return order;
        return set_order_status(ctx, order.id, *status, Json{{"message", text}});
    }
    if (*status == "delivered") return download_supplier_imagery(ctx, order, *answer);
    // A status outside the four known ones leaves the order as it is, so a later refresh can still
    // pick it up.
    return unavailable(kUnreadable);
}

// The claim decides who refunds. If the order has meanwhile been delivered, cancelled or failed
// elsewhere, the stored order is returned as a success, without a refund or a notification.
Result<Document> fail_order(const Context& ctx, const Document& order, const std::string& reason) {
    auto claimed = claim(ctx, kOrders, order.id, "failed", {"placed", "processing"});
    if (!claimed) return claimed.error();
    if (!*claimed) return as_stored(ctx, order.id);

    // Read again after the claim so that the refund uses the charge stored now, not the one in a
    // copy that may be older.
    const Document now = reread(ctx, order);
    refund_or_report(ctx, number_or_zero(now.data, "charged_credits"), "Imagery order failed", order.id);
    auto failed = set_order_status(ctx, order.id, "failed", Json{{"message", reason}});
    if (!failed) return failed.error();
    if (order.created_by)
        notify_user(ctx, *order.created_by, "error", "Imagery order failed",
                    "Order " + order_name(order) + " could not be delivered. " + reason + " Your credits were returned.",
                    "#/orders/" + order.id);
    return failed;
}

// Runs the queued job. For HTTP providers it only refreshes the order; for the others it claims
// the order, produces the imagery and leaves the last step to deliver_order.
Result<Json> fulfil_order(const JobContext& job) {
    const Context& ctx = job.ctx;
    std::string id;
    if (const Json* payload = json_member(job.job.data, "payload"))
        if (const std::string* named = json_text_member(*payload, "order")) id = *named;

    auto loaded = load_doc(*ctx.engine, kOrders, id);
    if (!loaded) return loaded.error();
    // An order of another organisation gets the same answer as a missing one, so the job acts only
    // within its own organisation.
    if (!*loaded || (*loaded)->org != ctx.actor.org_id) return not_found(kNotFound);
    const Document order = std::move(**loaded);
    if (auto ok = require_status(order, {"placed", "processing"}, "This order is not waiting for delivery."); !ok)
        return ok.error();
    auto provider = load_order_provider(ctx, order);
    if (!provider) return provider.error();
    const std::string kind = text_or(provider->data, "kind", "");

    // No claim is made on this path, because refresh_order leads to fail_order or deliver_order,
    // which claim for themselves.
    if (kind == "http") {
        auto refreshed = refresh_order(ctx, order);
        if (!refreshed) return refreshed.error();
        const std::string* status = json_text_member(refreshed->data, "status");
        return Json{{"order", order.id}, {"status", status ? Json(*status) : Json(nullptr)}};
    }

    // A later run of the same job (after a restart) may find the order it had claimed already processing.
    const bool rerun = json_whole_member(job.job.data, "attempts").value_or(1) >= 2;
    // On attempt 1 an order already in processing belongs to another run, so the job is skipped.
    // On attempt 2 or later it may be this job's own interrupted claim, so processing is accepted
    // too. A missing `attempts` counts as 1.
    auto claimed = claim(ctx, kOrders, order.id, "processing",
                         rerun ? std::vector<std::string>{"placed", "processing"} : std::vector<std::string>{"placed"});
    if (!claimed) return claimed.error();
    // Reported as a normal result: losing the claim means somebody else has handled the order, not
    // that the job failed.
    if (!*claimed) return Json{{"order", order.id}, {"status", "skipped"}};

    const bool stac = kind == "stac";
    auto delivered = stac ? stac_fulfil(job, order, *provider) : prepare_demo_imagery(ctx, job, order);
    // fail_order moves the order to failed and starts the refund. The job still returns the
    // original delivery error; trouble in fail_order itself is only logged.
    if (!delivered) {
        auto failed = fail_order(ctx, order, stac ? "The imagery could not be downloaded."
                                                  : "The demo imagery could not be prepared.");
        if (!failed)
            std::fprintf(stderr, "could not mark order %s as failed: %s\n", order.id.c_str(),
                         failed.error().message.c_str());
        return delivered.error();
    }
    const std::string* source = json_text_member(delivered->data, "delivered_source");
    return Json{{"order", order.id},
                {"scenes", order_scenes(order).size()},
                {"source", source ? Json(*source) : Json(nullptr)}};
}

// Stops at the first scene that cannot be made or stored, and fulfil_order then fails the whole
// order. Partial delivery exists only for supplier downloads.
Result<Document> prepare_demo_imagery(const Context& ctx, const JobContext& job, const Document& order) {
    auto started = set_order_status(ctx, order.id, "processing", Json{{"message", "Preparing your imagery."}});
    if (!started) return started.error();
    const std::vector<Json> scenes = order_scenes(order);
    const std::size_t n = scenes.size();
    std::vector<DeliveryItem> items;
    items.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Progress is the share of scenes finished before this one: with 4 scenes it reports 0,
        // 0.25, 0.5 and 0.75. An order without scenes never enters the loop, so n is not 0 in the
        // division.
        if (auto told = set_job_progress(job, static_cast<double>(k) / static_cast<double>(n),
                                         "Preparing scene " + std::to_string(k + 1) + " of " + std::to_string(n));
            !told)
            return told.error();
        auto picture = demo_picture(scenes[k]);
        if (!picture) return picture.error();
        const std::string name = text_or(scenes[k], "id", "scene") + ".asc";
        auto stored = store_file_bytes(ctx, name, "text/plain", *picture, "acquisition");
        if (!stored) return stored.error();
        items.push_back({scenes[k], stored->id});
    }
    return deliver_order(ctx, order, items, "");
}

// Walks the order's own scenes and not the supplier's list, so each ordered scene yields exactly
// one item and extra scenes in the answer are ignored. A failed download does not stop the
// delivery.
Result<Document> download_supplier_imagery(const Context& ctx, const Document& order, const Json& answer) {
    const Json* listed = json_member(answer, "scenes");
    std::vector<DeliveryItem> items;
    std::size_t failed = 0;
    for (const Json& scene : order_scenes(order)) {
        const std::string id = text_or(scene, "id", "");
        DeliveryItem item{scene, std::nullopt};
        const Json* match = nullptr;
        if (listed && listed->is_array())
            for (const Json& offered : *listed)
                if (const std::string* offered_id = json_text_member(offered, "id"); offered_id && *offered_id == id) {
                    // The first entry with the scene's id wins; later duplicates are not looked
                    // at.
                    match = &offered;
                    break;
                }
        // A scene the supplier did not list, or listed without a text address, keeps an empty
        // `file` and is not counted as failed. Only an attempted download that went wrong adds to
        // the count.
        if (const std::string* address = match ? json_text_member(*match, "download_url") : nullptr) {
            auto stored = remote_download(ctx, *address, id);
            if (stored) {
                item.file = stored->id;
            } else {
                std::fprintf(stderr, "download for order %s failed: %s\n", order.id.c_str(),
                             stored.error().message.c_str());
                ++failed;
            }
        }
        items.push_back(std::move(item));
    }
    std::string note;
    // The leading space matters because deliver_order appends the note directly. With 3 scenes and
    // 1 failure the message begins "Delivered 3 scene(s). 1 file(s) could not be downloaded".
    if (failed > 0)
        note = " " + std::to_string(failed) + " file(s) could not be downloaded; only the footprints are shown.";
    return deliver_order(ctx, order, items, note);
}

// Shared last step of the demo and supplier paths: claims the order, creates an imagery source
// with one feature per item, then records the source on the order.
Result<Document> deliver_order(const Context& ctx, const Document& order, const std::vector<DeliveryItem>& items,
                               const std::string& note) {
    // Checked before the claim, since the features need an organisation and a refusal at this
    // point leaves nothing to undo.
    if (!order.org) return internal_error("an order without an organization");
    const std::string name = text_or(order.data, "name", "Imagery");

    // Claiming before the source is created keeps two concurrent deliveries from each making one.
    // The loser returns the stored order.
    auto claimed = claim(ctx, kOrders, order.id, "delivered", {"placed", "processing"});
    if (!claimed) return claimed.error();
    if (!*claimed) return as_stored(ctx, order.id);

    const Context system = as_system(ctx);
    auto source = create_doc(system, "sources",
                             Json{{"name", name},
                                  {"kind", "imagery"},
                                  {"status", "ready"},
                                  {"format", "imagery"},
                                  {"style", {{"color", "#1c7ed6"}}},
                                  {"description", "Imagery delivered for the order \"" + name + "\"."}});
    if (!source) {
        // Goes back to processing even if the order was placed before the claim. Both
        // refresh_order and fail_order accept that status, so the order can be tried again or
        // failed and refunded.
        put_status_back(ctx, kOrders, order.id, "delivered", "processing");
        return source.error();
    }
    std::vector<NewFeature> features;
    features.reserve(items.size());
    for (const DeliveryItem& item : items) features.push_back(scene_feature(item.scene, item.file));
    auto stored = insert_features(*ctx.engine, *order.org, source->id, order.created_by, features);
    if (!stored) {
        // Removes the source just created, so a failed delivery leaves no empty one behind. If the
        // removal fails as well, its error is the one returned.
        auto removed = delete_doc(system, "sources", source->id);
        put_status_back(ctx, kOrders, order.id, "delivered", "processing");
        return removed ? stored.error() : removed.error();
    }

    const std::string message = "Delivered " + std::to_string(features.size()) + " scene(s)." + note;
    // The claim has already set the status; this write adds the time, source and message, and the
    // delivery event and notification follow only if it succeeds.
    auto delivered = set_order_status(
        ctx, order.id, "delivered",
        Json{{"delivered_at", now_text()}, {"delivered_source", source->id}, {"message", message}});
    if (!delivered) return delivered.error();
    emit_event(ctx, "acquisition.delivered", Json{{"order", order.id}, {"source", source->id}});
    if (order.created_by)
        notify_user(ctx, *order.created_by, "success", "Imagery delivered",
                    "Your order \"" + name + "\" is ready: " + message, "#/sources/" + source->id);
    return delivered;
}

}  // namespace vuo
