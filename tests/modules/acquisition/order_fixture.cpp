/*
 * Starts an engine for order tests and wraps the calls they repeat, from granting credits and
 * finding scenes to drafting an order and reading back what it left. A test starts the kit first,
 * since the other helpers work through its engine or a context made from it. Setup helpers and
 * readers mostly throw on failure, which GoogleTest reports as a failed test, while act hands its
 * error back so that refusals can be checked. The scripted peer shares its answers with the test
 * through a mutex, so they can change while it is serving.
 */
#include "tests/modules/acquisition/order_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kernel/billing/billing.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/list.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "modules/acquisition/mod.h"

namespace vuo::ordertest {

Json box(double west, double south, double east, double north) {
    return {{"type", "Polygon"},
            {"coordinates", {{{west, south}, {east, south}, {east, north}, {west, north}, {west, south}}}}};
}

// Lies inside a single 0.2 degree cell of the demonstration grid, so the demo scenes found for it
// share one footprint and differ by date.
Json area_p() { return box(10.05, 48.05, 10.15, 48.15); }

OrderKit start_order_kit(const ConfigEdit& edit) {
    OrderKit k;
    k.kit = start_test_kit({}, edit);
    k.admin = kit_admin_context(k.kit);
    k.org = k.kit.org;
    return k;
}

// Posts the credits as the system, to the organisation of the given context, which must have one
// because org_id is dereferenced unchecked.
void grant(const Context& ctx, double credits) {
    auto granted = ledger_grant(as_system(ctx), *ctx.actor.org_id, credits, "test grant", std::nullopt);
    if (!granted) throw std::runtime_error("grant: " + granted.error().message);
}

double balance(const Context& ctx) {
    auto b = org_credit_balance(ctx);
    // A failed read gives -1, which stays distinct from an organisation that has no credits.
    return b ? *b : -1;
}

std::vector<Json> demo_scenes(const Context& ctx, std::size_t n) {
    auto found = execute_command(ctx, "acquire.search", {{"geometry", area_p()}, {"from", "2025-01-01"}, {"to", "2025-03-01"}});
    if (!found) throw std::runtime_error("search: " + found.error().message);
    std::vector<Json> scenes;
    for (const Json& s : (*found)["scenes"]) {
        if (scenes.size() == n) break;
        scenes.push_back(s);
    }
    // Callers index the scenes up to n without checking, so a short answer stops the test here.
    if (scenes.size() < n) throw std::runtime_error("search: too few scenes");
    return scenes;
}

Document draft_order(const Context& ctx, const std::string& name, const std::vector<Json>& scenes,
                     const std::optional<std::string>& provider, const Json& area) {
    Json data{{"name", name}, {"scenes", scenes}, {"geometry", area}};
    if (provider) {
        data["provider"] = *provider;
    } else {
        // Passing no id asks for the provider the context would get by default.
        auto demo = choose_provider(ctx, std::nullopt);
        if (!demo) throw std::runtime_error("provider: " + demo.error().message);
        data["provider"] = demo->id;
    }
    auto made = create_doc(ctx, "orders", data);
    if (!made) throw std::runtime_error("order: " + made.error().message);
    return *made;
}

// The Result is returned as it is, without throwing, because many tests expect the action to be
// refused.
Result<Json> act(const Context& ctx, const std::string& order_id, const std::string& action) {
    return run_action(ctx, "orders", order_id, action, Json::object());
}

Document stored(const OrderKit& k, const std::string& kind, const std::string& id) {
    auto loaded = load_doc(k.engine(), kind, id);
    // Two failures are folded together: the load itself failing, and a load that succeeds but
    // finds no document. The read goes through the engine and not a caller's context, so tests
    // also use it for orders of a second organisation.
    if (!loaded || !*loaded) throw std::runtime_error("no " + kind + " " + id);
    return **loaded;
}

std::vector<Document> by_field(const OrderKit& k, const std::string& kind, const std::string& field, const Json& value) {
    // The cap must stay above the number of rows a test creates. One test adds 1001 old jobs, and
    // jobs_of filters by order only after this read, so a lower cap could hide the job it wants.
    auto found = find_docs_by_field(k.engine(), kind, field, value, 5000);
    if (!found) throw std::runtime_error("find: " + found.error().message);
    return *found;
}

// Tests index the result by age: the debit of an order comes first and its refund second.
std::vector<Document> ledger_of(const OrderKit& k, const std::string& ref) { return by_field(k, "credit_ledger", "ref", ref); }

std::vector<Document> jobs_of(const OrderKit& k, const std::string& order_id) {
    std::vector<Document> out;
    // The look-up matches on the job kind alone, and the order id inside the payload is compared
    // here afterwards.
    for (auto& job : by_field(k, "jobs", "kind", "acquire.fulfil"))
        if (job.data["payload"].value("order", "") == order_id) out.push_back(job);
    return out;
}

std::vector<Document> features_of(const OrderKit& k, const std::string& source_id) {
    return by_field(k, "features", "source", source_id);
}

std::vector<Document> notices_of(const OrderKit& k, const std::string& user_id) {
    return by_field(k, "notifications", "user", user_id);
}

std::vector<Document> sources_named(const OrderKit& k, const std::string& name) {
    return by_field(k, "sources", "name", name);
}

Document make_provider(const OrderKit& k, const Json& data) {
    auto made = create_doc(k.admin, "imagery_providers", data);
    if (!made) throw std::runtime_error("provider: " + made.error().message);
    return *made;
}

void PathScript::set(const std::string& path, FakeResponse r) {
    // The peer's handler reads the map under the same mutex. Setting a path again replaces its
    // answer for later requests.
    std::lock_guard lock(mutex);
    answers[path] = std::move(r);
}

// Takes no lock of its own, because set locks the mutex and a std::mutex cannot be locked twice by
// one thread.
void PathScript::json(const std::string& path, const Json& value) { set(path, {"application/json", value.dump(), 200}); }

FakePeer serve_script(const std::shared_ptr<PathScript>& script) {
    // The handler holds its own shared pointer, so the script lives as long as the handler, even
    // after the test drops its copy.
    return serve_fake_peer([s = script](const RecordedRequest& r) {
        std::lock_guard lock(s->mutex);
        auto it = s->answers.find(r.path);
        // The answer is copied while the lock is held, so a later set cannot change a response
        // that is being sent.
        return it == s->answers.end() ? FakeResponse{"text/plain", "no", 404} : it->second;
    });
}

}  // namespace vuo::ordertest
