/*
 * Describes the imagery part of the program to the registry and holds the rules its records must
 * pass. Builder functions put together fields, actions and hooks as plain values, and
 * register_acquisition hands them over with two start steps, a job kind, two repeating passes and
 * the commands. A new order or tasking request takes a common path: settle the area, choose a
 * provider, and compare the product with what that provider supplies. The hooks write what they
 * settled back into the data they were given, so the record holds the resolved shape and scenes
 * and not just what was typed. Most actions run through record_action, which calls the order,
 * tasking or collection code and answers the changed record.
 */
#include "modules/acquisition/mod.h"

#include <cmath>
#include <limits>

#include "kernel/engine/access.h"
#include "kernel/engine/doc_order.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/json_members.h"
#include "kernel/net/outside_url.h"
#include "kernel/text.h"
#include "modules/acquisition/collection.h"
#include "modules/acquisition/commands.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/orders.h"
#include "modules/acquisition/tasking.h"
#include "modules/acquisition/terms.h"
#include "modules/register_modules.h"

namespace vuo {

const char* const kEarthSearchUrl = "https://earth-search.aws.element84.com/v1";
// Also the key by which ensure_builtin_provider finds the record again. With another name here, an
// existing database would gain a second built-in provider beside the old one.
const char* const kDemoProviderName = "Demo imagery";
const char* const kStacProviderName = "Sentinel-2 (free, Earth Search)";

// refuse_locked_change compares these names with the keys of a change, so a field missing from the
// list, or spelled differently from order_fields, is not locked. The name and the reference are
// left out and stay editable after placing.
const std::vector<std::string> kOrderLockedFields = {"provider", "aoi", "geometry", "product", "scenes"};
const std::vector<std::string> kOrderEditableStatuses = {"draft", "quoted"};
const char* const kOrderLockedMessage = "This order was already placed and can no longer be changed.";
// The inputs of a tasking request apart from its name: where, what, when, how urgent and how
// cloudy. A new field of that sort in tasking_fields has to be added here by hand.
const std::vector<std::string> kTaskingLockedFields = {"provider",     "aoi",        "geometry", "product",
                                                       "window_start", "window_end", "priority", "max_cloud"};
const std::vector<std::string> kTaskingEditableStatuses = {"draft"};
const char* const kTaskingLockedMessage = "This request was already sent and can no longer be changed.";

namespace {

// The message in check_provider spells these three limits out as text, so a change here needs the
// same change there.
constexpr std::size_t kMaxTermsTitle = 200;
constexpr std::size_t kMaxTermsVersion = 40;
constexpr std::size_t kMaxTermsText = 100000;
constexpr std::int64_t kMaxDownloadMb = 10240;
// 365 days of 86400 seconds.
constexpr std::int64_t kMaxWindowSeconds = 31536000;
// The most rows choose_provider reads when it looks for the built-in demo provider.
constexpr std::uint64_t kProviderScan = 200;

// A JSON whole number as a signed 64-bit value, none when it is not one or does not fit.
std::optional<std::int64_t> whole_number(const Json& value) {
    // The unsigned test must come first, because the JSON library also calls an unsigned number an
    // integer. Read as signed straight away, 9223372036854775808 would turn negative instead of
    // giving none.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Falls back to the default that area_fields gives the product field; the two must stay the same.
std::string product_of(const Json& data) {
    const std::string* product = json_text_member(data, "product");
    return product ? *product : std::string("optical");
}

// A geometry of JSON null is passed on as it is, since resolve_area treats it as not drawn and
// goes on to the saved area.
Result<Json> resolve_request_area(const Context& ctx, const Json& data) {
    std::optional<Json> geometry;
    if (auto it = data.find("geometry"); it != data.end()) geometry = *it;
    return resolve_area(ctx, text_or_none(data, "aoi"), geometry);
}

// An open that finds the providers changed asks this of both built-in providers: one statement, the same for
// both, answers it from the ten oldest rows of that name without reading their documents.
const char* const kSharedProviderNamed =
    "SELECT EXISTS(SELECT 1 FROM (SELECT org FROM docs WHERE kind = 'imagery_providers' AND json_extract(data, "
    "'$.name') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT 10) WHERE org IS NULL)";

// Looks first and creates only when no shared row of that name turns up, so it can run at each
// start. A row that is found is left untouched: new values in `data` do not reach a database that
// already has the provider.
Result<void> ensure_builtin_provider(const Context& ctx, const char* name, const Json& data) {
    auto found = db_query_rows(*ctx.engine->db, kSharedProviderNamed, {std::string(name)});
    if (!found) return found.error();
    // EXISTS answers one row with one whole number, 0 or 1. Only a number other than 0 counts as
    // present; the provider is created otherwise.
    if (!found->empty() && !found->front().empty())
        if (const auto* present = std::get_if<std::int64_t>(&found->front().front()); present && *present != 0)
            return {};
    auto made = create_doc(ctx, "imagery_providers", data);
    if (!made) return made.error();
    return {};
}

Field described(Field f, const char* help) { return field_help(std::move(f), help); }

// The fields only describe each value by itself. Rules that join several of them, such as an
// address being needed for http and stac, are in check_provider, which also repeats the default
// kind "demo" for data that lacks one.
std::vector<Field> provider_fields() {
    return {
        described(searched(listed(required(text_field("name")))), "A name people will recognise."),
        described(with_default(listed(enum_field("kind", {"demo", "http", "stac"})), "demo"),
                  "Demo makes up sample imagery. Http talks to a real supplier. Stac finds and downloads free "
                  "imagery from a public STAC service."),
        described(url_field("base_url"), "The supplier's web address (needed for http and stac)."),
        described(text_field("collection"),
                  "Stac only: the picture collection to search. Sentinel-2 (sentinel-2-l2a) when empty."),
        described(with_default(float_field("price_per_km2"), 0.0),
                  "Stac only: credits per km2 ordered. Free (0) when empty."),
        described(with_default(int_field("max_download_mb"), 500),
                  "Stac only: the biggest file (in MB) to download for one scene. A scene over this stays a footprint."),
        described(secret_field("api_key"), "The key the supplier gave you. It is never shown again."),
        long_field("description"),
        described(with_default(listed(bool_field("enabled")), true), "Switch off to stop using this provider."),
        described(with_default(listed(tags_field("products")), Json::array({"optical"})),
                  "What it supplies: optical, sar."),
        described(with_default(float_field("max_area_km2"), 100000.0),
                  "The biggest area (in km2) one search may cover."),
        described(with_default(read_only(listed(bool_field("builtin"))), false),
                  "Built-in providers come with Vuo Zurur."),
        described(text_field("eula_title"), "The heading of the supplier's terms."),
        described(long_field("eula_text"), "The supplier's terms. Leave empty when the supplier asks for none."),
        described(with_default(text_field("eula_version"), "1"),
                  "Change this when the terms change, so everyone accepts them again."),
    };
}

// Puts the shared area fields between the two lists, so orders, taskings and collection tasks
// present them in the same place.
std::vector<Field> with_area_fields(std::vector<Field> head, std::vector<Field> tail) {
    // The temporary list lives until the loop ends, so its fields can be moved out instead of
    // copied.
    for (Field& f : area_fields()) head.push_back(std::move(f));
    for (Field& f : tail) head.push_back(std::move(f));
    return head;
}

// The caller fills in the name, provider, area, scenes and reference; the read-only fields hold
// the progress and the credits. The status words are compared as plain text in
// kOrderEditableStatuses and order_before_delete, so renaming one means changing it there too.
std::vector<Field> order_fields() {
    return with_area_fields(
        {described(searched(listed(required(text_field("name")))), "A name for this order."),
         described(listed(required(ref_field("provider", "imagery_providers"))), "Who supplies the imagery.")},
        {described(required(json_field("scenes")), "The scenes you chose, as the search returned them (1 to 100)."),
         described(text_field("reference"), "Your own label, for example a project number."),
         described(read_only(listed(float_field("area_km2"))), "Total area in km2."),
         described(read_only(float_field("quote_credits")), "The price in credits when last quoted."),
         described(read_only(float_field("charged_credits")), "The credits taken for this order."),
         with_default(read_only(listed(enum_field(
                          "status", {"draft", "quoted", "placed", "processing", "delivered", "failed", "cancelled"}))),
                      "draft"),
         described(read_only(text_field("provider_order_id")), "The supplier's own number for this order."),
         read_only(time_field("placed_at")),
         read_only(time_field("delivered_at")),
         described(read_only(ref_field("delivered_source", "sources")), "The source holding the delivered footprints."),
         described(read_only(text_field("message")), "What is happening, in plain words.")});
}

// The provider is optional here, unlike in an order: resolve_tasking_target picks one when it is
// empty and writes its id into the record. The status words recur in kTaskingEditableStatuses and
// tasking_before_delete.
std::vector<Field> tasking_fields() {
    return with_area_fields(
        {described(searched(listed(required(text_field("name")))), "A name for this request."),
         described(listed(ref_field("provider", "imagery_providers")),
                   "Who takes the pictures. The demo provider when empty.")},
        {described(listed(required(time_field("window_start"))), "The earliest time for the pictures."),
         described(required(time_field("window_end")), "The latest time. At most 365 days after the start."),
         described(with_default(enum_field("priority", {"standard", "rush"}), "standard"),
                   "Rush costs double and is served first."),
         described(with_default(int_field("max_cloud"), 20), "The most cloud you accept, from 0 to 100 percent."),
         read_only(listed(float_field("area_km2"))),
         read_only(float_field("quote_credits")),
         read_only(float_field("charged_credits")),
         with_default(read_only(listed(enum_field("status", {"draft", "submitted", "accepted", "scheduled", "captured",
                                                             "delivered", "cancelled", "rejected"}))),
                      "draft"),
         described(read_only(text_field("provider_ref")), "The supplier's own number for this request."),
         described(read_only(ref_field("order", "orders")), "The order that holds the delivered pictures."),
         read_only(text_field("message"))});
}

// A collection task repeats the inputs of a tasking request but has an interval where the request
// has a time window. Its two status words are the ones the pause and resume actions pass to
// set_collection_status.
std::vector<Field> collection_fields() {
    return with_area_fields(
        {described(searched(listed(required(text_field("name")))), "A name for this task."),
         described(listed(ref_field("provider", "imagery_providers")),
                   "Who takes the pictures. The demo provider when empty.")},
        {described(with_default(listed(int_field("every_days")), 7), "A new round every this many days, from 1 to 90."),
         described(with_default(int_field("max_cloud"), 20), "The most cloud you accept, from 0 to 100 percent."),
         described(with_default(enum_field("priority", {"standard", "rush"}), "standard"),
                   "Rush costs double and is served first."),
         with_default(read_only(listed(enum_field("status", {"active", "paused"}))), "active"),
         described(read_only(listed(time_field("next_run"))), "When the next round starts."),
         read_only(time_field("last_run")),
         described(with_default(read_only(listed(int_field("runs"))), 0), "How many rounds were sent."),
         described(with_default(read_only(int_field("failures")), 0),
                   "Rounds that failed in a row. The task pauses after three."),
         read_only(ref_field("last_tasking", "taskings")),
         read_only(text_field("message"))});
}

std::vector<Field> acceptance_fields() {
    return {listed(required(ref_field("provider", "imagery_providers"))), listed(required(text_field("version"))),
            listed(ref_field("accepted_by", "users")), listed(time_field("accepted_at"))};
}

// The create and update hooks both end in check_provider, so an edit cannot bring a provider into
// a state that would be refused for a new one.
Resource providers_resource() {
    Resource r = new_resource("imagery_providers", "provider", "Imagery providers");
    r = resource_group(std::move(r), "acquisition");
    r = resource_help(std::move(r),
                      "Where imagery comes from. The built-in demo provider invents sample pictures so you can try "
                      "the whole flow.");
    r.scope = ResourceScope::shared;
    r = resource_fields(std::move(r), provider_fields());
    r = on_before_create(std::move(r), provider_before_create);
    return on_before_update(std::move(r), provider_before_update);
}

// Named arrays, because a string literal cannot be a template argument. Each must equal the name
// its resource is registered under, since record_action hands it to doc_json as the kind.
constexpr char kOrders[] = "orders";
constexpr char kTaskings[] = "taskings";
constexpr char kCollectionTasks[] = "collection_tasks";

// An action that changes its record answers the record it returns as the caller may see it; the action's
// arguments are ignored.
template <const char* Kind, Result<Document> (*Run)(const Context&, const Document&)>
Result<Json> record_action(const Context& ctx, const Document& record, const Json&) {
    // An error from the action is passed on unchanged and no record is formatted.
    auto changed = Run(ctx, record);
    if (!changed) return changed.error();
    return doc_json(ctx, Kind, *changed);
}

// The actions carry an order through its life, while the hooks watch over plain edits: creation
// goes through check_order_request, changes go through check_order_change, and deletion is refused
// while the order is under way.
Resource orders_resource() {
    Resource r = new_resource("orders", "order", "Imagery orders");
    r = resource_group(std::move(r), "acquisition");
    r = resource_help(std::move(r), "Imagery you chose from a search. Quote it to see the price, place it to buy it.");
    r = resource_fields(std::move(r), order_fields());
    r = resource_actions(
        std::move(r),
        {action_help(new_action("quote", "Get a price", record_action<kOrders, quote_order>),
                     "Works out the area and the price."),
         action_help(new_action("place", "Place order", record_action<kOrders, place_order>),
                     "Buys the imagery. The credits are taken now."),
         action_help(new_action("cancel", "Cancel order", record_action<kOrders, cancel_order>),
                     "Stops the order and gives the credits back."),
         action_help(new_action("refresh", "Check progress", record_action<kOrders, refresh_order>),
                     "Asks the supplier how the order is going.")});
    r = on_before_create(std::move(r), [](const Context& ctx, NewDoc& doc) { return check_order_request(ctx, doc); });
    r = on_before_update(std::move(r), [](const Context& ctx, const Document& stored, Json& change) {
        return check_order_change(ctx, stored, change);
    });
    return on_before_delete(std::move(r), order_before_delete);
}

// Only the system's own code queues it (placing an order), with a payload it built itself.
JobKind fulfil_job_kind() {
    JobKind k = new_job_kind("acquire.fulfil", "Deliver imagery order", [](JobContext& job) { return fulfil_order(job); });
    k.help = "Prepares the imagery of a placed demo or stac order (a stac order downloads the real scenes) and "
             "delivers it.";
    // The job is given the order alone and no copy of its scenes or area, so fulfil_order has to
    // get those from the order itself.
    k.args = {required(text_field("order"))};
    k.internal = true;
    return job_kind_permission(std::move(k), "acquire:write");
}

// Built like the orders resource, with its own checks for creating, changing and deleting. Sending
// a request is a separate action, so creating one only checks and stores it with the status
// "draft".
Resource taskings_resource() {
    Resource r = new_resource("taskings", "request", "Tasking requests");
    r = resource_group(std::move(r), "acquisition");
    r = resource_help(std::move(r), "A request for new pictures of an area in a future time window.");
    r = resource_fields(std::move(r), tasking_fields());
    r = resource_actions(
        std::move(r),
        {action_help(new_action("submit", "Send request", record_action<kTaskings, submit_tasking>),
                     "Sends the request. The credits are taken now."),
         action_help(new_action("cancel", "Cancel request",
                                [](const Context& ctx, const Document& request, const Json&) {
                                    // Not wrapped in record_action: what cancel_tasking answers
                                    // goes back to the caller directly, without a doc_json step
                                    // here.
                                    return cancel_tasking(ctx, request);
                                }),
                     "Stops the request and gives the credits back.")});
    r = on_before_create(std::move(r), [](const Context& ctx, NewDoc& doc) { return check_tasking_request(ctx, doc); });
    r = on_before_update(std::move(r), [](const Context& ctx, const Document& stored, Json& change) {
        return tasking_before_update(ctx, stored, change);
    });
    return on_before_delete(std::move(r), tasking_before_delete);
}

// Pause and resume are one function with two target statuses. No delete hook is set, so unlike an
// order or a tasking request, a task is not held back from deletion by its status here.
Resource collection_tasks_resource() {
    Resource r = new_resource("collection_tasks", "collection task", "Collection tasks");
    r = resource_group(std::move(r), "acquisition");
    r = resource_help(std::move(r),
                      "A standing request: new pictures of an area every few days. Each round sends a tasking request "
                      "and takes its credits.");
    r = resource_fields(std::move(r), collection_fields());
    r = resource_actions(
        std::move(r),
        {action_help(new_action("pause", "Pause",
                                [](const Context& ctx, const Document& task, const Json&) {
                                    return set_collection_status(ctx, task, "paused");
                                }),
                     "Stops new rounds until you resume."),
         action_help(new_action("resume", "Resume",
                                [](const Context& ctx, const Document& task, const Json&) {
                                    return set_collection_status(ctx, task, "active");
                                }),
                     "Starts rounds again, the next one right away."),
         // The acting person's own round: their organisation's credits, their request.
         action_help(new_action("run_now", "Run a round now", record_action<kCollectionTasks, run_collection_round>),
                     "Sends this round's request now instead of waiting.")});
    r = on_before_create(std::move(r), [](const Context& ctx, NewDoc& doc) { return prepare_collection_task(ctx, doc); });
    return on_before_update(std::move(r), [](const Context& ctx, const Document& stored, Json& change) {
        return check_collection_change(ctx, stored, change);
    });
}

Resource acceptances_resource() {
    Resource r = new_resource("eula_acceptances", "acceptance", "Accepted supplier terms");
    r = resource_group(std::move(r), "acquisition");
    r = resource_help(std::move(r),
                      "Which supplier terms your organization accepted. Accept with the command acquire.accept_eula.");
    // Creating and updating are switched off for this resource; the way to add an acceptance is
    // the command acquire.accept_eula, which goes through accept_terms.
    r.can_create = false;
    r.can_update = false;
    r = resource_sort(std::move(r), "accepted_at", true);
    return resource_fields(std::move(r), acceptance_fields());
}

// An empty text becomes none, so a form field left blank means the same as an argument left out.
std::optional<std::string> provider_argument(const Json& args) {
    auto provider = text_or_none(args, "provider");
    if (provider && provider->empty()) return std::nullopt;
    return provider;
}

// Only shows the terms, so the right to read is enough; accepting them below asks for the right to
// write.
Command eula_command() {
    Command c = new_command("acquire.eula", "Supplier terms", [](const Context& ctx, const Json& args) {
        return show_terms(ctx, provider_argument(args));
    });
    c = command_help(std::move(c),
                     "The terms a supplier asks you to accept, and whether your organization accepted them.");
    c = command_args(std::move(c),
                     {field_help(text_field("provider"), "The supplier. The built-in demo provider when empty.")});
    return command_permission(std::move(c), "acquire:read");
}

Command accept_eula_command() {
    Command c = new_command("acquire.accept_eula", "Accept supplier terms", [](const Context& ctx, const Json& args) {
        // Handed on as raw JSON of whatever type was sent, and as null when missing, so judging
        // the version is left to accept_terms.
        Json version = nullptr;
        if (args.is_object())
            if (auto it = args.find("version"); it != args.end()) version = *it;
        return accept_terms(ctx, provider_argument(args), version);
    });
    c = command_help(std::move(c), "Records that your organization accepted the current terms of a supplier.");
    c = command_args(std::move(c),
                     {field_help(text_field("provider"), "The supplier. The built-in demo provider when empty."),
                      field_help(required(text_field("version")), "The version you read, as acquire.eula showed it.")});
    return command_permission(std::move(c), "acquire:write");
}

}  // namespace

// Shared by orders, taskings and collection tasks through with_area_fields, so a change here
// reaches all three. resolve_request_area and product_of read these members by name.
std::vector<Field> area_fields() {
    return {
        field_help(ref_field("aoi", "aois"), "A saved area of interest. Its shape is used when you give no shape."),
        field_help(geo_field("geometry"), "The area, as a shape. Filled in from the area of interest when empty."),
        field_help(with_default(listed(enum_field("product", {"optical", "sar"})), "optical"),
                   "Optical is ordinary pictures. Sar sees through clouds."),
    };
}

// Each limit is judged only when its member is present and a number of the expected sort; a
// provider without them passes, as the demo one does.
Result<void> check_provider_limits(const Json& data) {
    if (auto price = data.find("price_per_km2"); price != data.end() && price->is_number()) {
        double value = price->get<double>();
        if (!std::isfinite(value) || value < 0) return invalid("The price per km2 cannot be less than zero.");
    }
    if (auto download = data.find("max_download_mb"); download != data.end()) {
        if (download->is_number_integer()) {
            // A whole number too large for 64 signed bits comes back as none and is refused like
            // any other value out of range.
            auto mb = whole_number(*download);
            if (!mb || *mb < 1 || *mb > kMaxDownloadMb)
                return invalid("The biggest download must be from 1 to " + std::to_string(kMaxDownloadMb) + " MB.");
        }
    }
    return {};
}

// Expects the complete data of a provider, not just a change: a missing product list is refused,
// and a missing kind counts as "demo". provider_before_update therefore merges before it calls
// this.
Result<void> check_provider(const Json& data) {
    const std::string* kind_text = json_text_member(data, "kind");
    const std::string kind = kind_text ? *kind_text : std::string("demo");
    if (kind == "http" || kind == "stac") {
        const std::string* url = json_text_member(data, "base_url");
        if (!url || url->empty()) return invalid("A provider of kind " + kind + " needs the supplier's web address.");
        // Only a JSON true skips the address check; a text "true" or the number 1 does not. The
        // built-in STAC provider takes this way with its fixed address.
        auto builtin = data.find("builtin");
        if (builtin == data.end() || *builtin != Json(true))
            if (auto checked = check_outside_url(*url); !checked) return checked.error();
    }
    if (auto limits = check_provider_limits(data); !limits) return limits;
    bool products_ok = false;
    if (auto products = data.find("products"); products != data.end() && products->is_array()) {
        // Items that are not text are passed over, but at least one text is needed and each text
        // must be a known product: ["sar"] passes, while [] and ["optical", "thermal"] are
        // refused.
        std::size_t texts = 0;
        bool others = false;
        for (const Json& item : *products) {
            if (!item.is_string()) continue;
            ++texts;
            if (item != Json("optical") && item != Json("sar")) others = true;
        }
        products_ok = texts > 0 && !others;
    }
    if (!products_ok) return invalid("Products must be optical, sar or both.");
    // Counts code points and not bytes, so an accented letter stored as one code point uses up one
    // place although it takes two bytes in UTF-8.
    auto too_long = [&](const char* key, std::size_t limit) {
        const std::string* text = json_text_member(data, key);
        return text && code_point_length(*text) > limit;
    };
    if (too_long("eula_title", kMaxTermsTitle) || too_long("eula_version", kMaxTermsVersion) ||
        too_long("eula_text", kMaxTermsText))
        return invalid(
            "The terms are too long: the title can have 200 characters, the version 40 and the text 100,000.");
    // Negated so that NaN is refused along with zero and negative numbers. A missing limit passes.
    if (auto area = data.find("max_area_km2"); area != data.end() && area->is_number())
        if (!(area->get<double>() > 0)) return invalid("The biggest area must be more than zero.");
    return {};
}

// A missing, zero or negative rate means free. 250 km2 at 0.4 credits cost 100.
double price_for_area(const Document& provider, double area_km2) {
    auto price = doc_float(provider, "price_per_km2");
    double rate = price && *price > 0 ? *price : 0;
    double total = area_km2 * rate;
    // Also turns NaN into 0, which an infinite area times a rate of 0 would give, and keeps a
    // negative area from becoming a negative price.
    return total > 0 ? total : 0;
}

// Compares the exact text, and a provider without a product list supplies nothing. With the
// built-in providers, a sar request passes for the demo one and is refused for the STAC one.
Result<void> provider_supplies_product(const Document& provider, const std::string& product) {
    if (auto products = provider.data.find("products"); products != provider.data.end() && products->is_array())
        for (const Json& item : *products)
            if (item.is_string() && item.get_ref<const std::string&>() == product) return {};
    return invalid("This provider does not supply " + product + " imagery.");
}

// Only the kind "stac" is turned away; a provider without a kind passes, in line with "demo" being
// the default.
Result<void> refuse_archive_only_tasking(const Document& provider) {
    const std::string* kind = json_text_member(provider.data, "kind");
    if (kind && *kind == "stac")
        return invalid(
            "This provider only has archive imagery. Search and order from it instead of asking for new pictures.");
    return {};
}

// A given id is looked up with the caller's own context; without one the built-in demo provider is
// used. Both ways meet at the same test for being switched on, so the default provider can be
// switched off too.
Result<Document> choose_provider(const Context& ctx, const std::optional<std::string>& provider_id) {
    Document chosen;
    if (provider_id && !provider_id->empty()) {
        auto doc = get_doc(ctx, "imagery_providers", *provider_id);
        // Whatever made the read fail, the caller gets this one answer.
        if (!doc) return not_found("That imagery provider does not exist.");
        chosen = std::move(*doc);
    } else {
        // Only built-in demonstration providers are listed, so however many providers the organisations
        // keep, the built-in one is among the first rows.
        ListQuery query = add_eq_filter(ListQuery{}, "builtin", true);
        query = add_eq_filter(std::move(query), "kind", "demo");
        query = set_limit(std::move(query), kProviderScan);
        auto page = list_docs(ctx, "imagery_providers", query);
        if (!page) return page.error();
        auto found = find_demo_provider(page->items);
        if (!found) return unavailable("No imagery provider is switched on. Ask an administrator to turn one on.");
        chosen = std::move(*found);
    }
    // Only an explicit false blocks. A record without the member counts as switched on, which
    // matches the field's default.
    if (auto enabled = chosen.data.find("enabled"); enabled != chosen.data.end() && *enabled == Json(false))
        return unavailable("That imagery provider is switched off.");
    return chosen;
}

bool is_http_provider(const Document& provider) {
    const std::string* kind = json_text_member(provider.data, "kind");
    return kind && *kind == "http";
}

// Sets `builtin`, which is read-only for callers and which choose_provider filters on. Without it
// this record would not be found as the default provider.
Result<void> ensure_demo_provider(const Context& ctx) {
    Json data = {{"name", kDemoProviderName},
                 {"kind", "demo"},
                 {"builtin", true},
                 {"enabled", true},
                 {"products", Json::array({"optical", "sar"})},
                 {"description",
                  "Invented sample imagery, the same every time. Use it to try searching, ordering and delivery."}};
    return ensure_builtin_provider(ctx, kDemoProviderName, data);
}

// The price of 0 makes price_for_area answer 0 for an area of any size. The address is stored in
// the record when it is first created, so a later change of kEarthSearchUrl does not move an
// existing provider.
Result<void> ensure_stac_provider(const Context& ctx) {
    Json data = {{"name", kStacProviderName},
                 {"kind", "stac"},
                 {"builtin", true},
                 {"enabled", true},
                 {"products", Json::array({"optical"})},
                 {"base_url", kEarthSearchUrl},
                 {"collection", "sentinel-2-l2a"},
                 {"price_per_km2", 0.0},
                 {"max_download_mb", 500},
                 {"description",
                  "Real Sentinel-2 satellite pictures (10 m, true colour) from the free Earth Search service by "
                  "Element 84. No key needed, no credits taken."}};
    return ensure_builtin_provider(ctx, kStacProviderName, data);
}

Result<void> provider_before_create(const Context&, NewDoc& doc) { return check_provider(doc.data); }

// A change holds only the edited members and would fail by itself, for instance for want of
// products. It is therefore laid over a copy of the stored data, member by member, and the result
// is checked: setting the kind to "http" on a provider without an address is refused. The copy is
// then dropped and the change stays as it was.
Result<void> provider_before_update(const Context&, const Document& stored, Json& change) {
    Json merged = stored.data.is_object() ? stored.data : Json::object();
    if (change.is_object())
        for (auto it = change.begin(); it != change.end(); ++it) merged[it.key()] = it.value();
    return check_provider(merged);
}

// The order of steps matters: the scenes must have the right form before they are looked up, and
// the lookup needs the id of the chosen provider.
Result<void> check_order_request(const Context& ctx, NewDoc& doc) {
    auto area = resolve_request_area(ctx, doc.data);
    if (!area) return area.error();
    // Stores the shape itself even when it came from a saved area, so later edits of that area do
    // not move the order.
    doc.data["geometry"] = std::move(*area);
    auto scenes_it = doc.data.find("scenes");
    auto scenes = check_scene_list(scenes_it == doc.data.end() ? Json(nullptr) : *scenes_it);
    if (!scenes) return scenes.error();
    auto provider = choose_provider(ctx, text_or_none(doc.data, "provider"));
    if (!provider) return provider.error();
    std::vector<Json> chosen = std::move(*scenes);
    // For callers other than the system, the scenes sent serve only to find the kept ones, so an
    // altered area or footprint in the request is not what gets stored. Scenes from a system actor
    // are taken as given after the check of their form.
    if (!ctx.actor.system) {
        auto kept = resolve_chosen_scenes(ctx, provider->id, chosen);
        if (!kept) return kept.error();
        chosen = std::move(*kept);
    }
    doc.data["scenes"] = Json(std::move(chosen));
    // The document has already been changed when this last check runs, so after an error it must
    // be dropped and not stored.
    return provider_supplies_product(*provider, product_of(doc.data));
}

// Takes plain JSON and not a NewDoc, so it depends only on the members aoi, geometry, provider and
// product. On success the data holds a shape and a provider id; on an error it may be half filled
// in.
Result<void> resolve_tasking_target(const Context& ctx, Json& data) {
    auto area = resolve_request_area(ctx, data);
    if (!area) return area.error();
    data["geometry"] = std::move(*area);
    auto provider = choose_provider(ctx, text_or_none(data, "provider"));
    if (!provider) return provider.error();
    // Fixes the choice now. A request that left the provider empty stays with this one even if
    // another would be picked later.
    data["provider"] = provider->id;
    // Comes before the product check so that someone choosing a STAC provider learns that it only
    // has archive pictures, whatever product they asked for.
    if (auto archive = refuse_archive_only_tasking(*provider); !archive) return archive;
    return provider_supplies_product(*provider, product_of(data));
}

// Settles area and provider first, then checks the window and the cloud limit. The times are
// parsed only for checking; the texts in the record stay as they were sent.
Result<void> check_tasking_request(const Context& ctx, NewDoc& doc) {
    if (auto target = resolve_tasking_target(ctx, doc.data); !target) return target;
    auto start = parse_time(text_or_none(doc.data, "window_start").value_or(""));
    if (!start) return start.error();
    auto end = parse_time(text_or_none(doc.data, "window_end").value_or(""));
    if (!end) return end.error();
    // A window of no length is refused too.
    if (!(*end > *start)) return invalid("The end of the time window must come after its start.");
    // Exactly 365 days passes. From 1 January 2024 to 1 January 2025 is 366 days because of the
    // leap day, and is refused.
    if (*end - *start > std::chrono::seconds(kMaxWindowSeconds))
        return invalid("The time window can be at most 365 days long.");
    // Both ends, 0 and 100, are allowed. Without a value nothing is refused here.
    if (auto cloud = doc.data.find("max_cloud"); cloud != doc.data.end())
        if (auto n = whole_number(*cloud); n && (*n < 0 || *n > 100))
            return invalid("The most cloud you accept must be between 0 and 100 percent.");
    return {};
}

// Lets a change through when it touches none of the locked fields, whatever the status. Otherwise
// the stored status must be one of the allowed ones, and a record without a status matches none of
// them.
Result<void> refuse_locked_change(const Document& stored, const Json& change, const std::vector<std::string>& fields,
                                  const std::vector<std::string>& allowed, const std::string& message) {
    bool touched = false;
    // Goes by the presence of the key and not its value, so sending the same provider again on a
    // placed order still counts as touching it.
    if (change.is_object())
        for (const std::string& name : fields) touched = touched || change.contains(name);
    if (!touched) return {};
    const std::string status = text_or_none(stored.data, "status").value_or("");
    for (const std::string& ok : allowed)
        if (status == ok) return {};
    return conflict(message);
}

// Only the two statuses in which an order is under way block deletion. Drafts, quotes and finished
// orders can go, as can a record without a status.
Result<void> order_before_delete(const Context&, const Document& order) {
    const std::string* status = json_text_member(order.data, "status");
    if (status && (*status == "placed" || *status == "processing")) return conflict("Cancel the order before deleting it.");
    return {};
}

// Blocks the four statuses between sending and delivery. Draft, delivered, cancelled and rejected
// requests can be deleted.
Result<void> tasking_before_delete(const Context&, const Document& tasking) {
    const std::string* status = json_text_member(tasking.data, "status");
    if (status && (*status == "submitted" || *status == "scheduled" || *status == "accepted" || *status == "captured"))
        return conflict("Cancel the request before deleting it.");
    return {};
}

void register_acquisition(Registry& reg) {
    add_group(reg, "acquisition", "Imagery");
    add_resource(reg, providers_resource());
    add_resource(reg, orders_resource());
    add_resource(reg, taskings_resource());
    add_resource(reg, collection_tasks_resource());
    // Both start steps can run again and again, since each looks for its own provider by name
    // before creating it. They write imagery_providers records, the resource added first above.
    on_start(reg, "acquisition.demo_provider", ensure_demo_provider, {"imagery_providers"});
    on_start(reg, "acquisition.stac_provider", ensure_stac_provider, {"imagery_providers"});
    add_job_kind(reg, fulfil_job_kind());
    // Two separate repeating passes: one moves orders and requests along, the other starts the
    // rounds of collection tasks that are due.
    every(reg, "acquire.advance", 30, advance_acquisitions);
    every(reg, "acquire.collect", 30, run_due_collections);
    register_acquire_commands(reg);
    add_resource(reg, acceptances_resource());
    add_command(reg, eula_command());
    add_command(reg, accept_eula_command());
}

}  // namespace vuo
