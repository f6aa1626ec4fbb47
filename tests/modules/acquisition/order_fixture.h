#pragma once
// A kit engine with credits, demonstration scenes found by a real search, and readers of what an order left
// behind: its ledger entries, jobs, sources, features, files and notices.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/json.h"
#include "kernel/testkit/fake_peer.h"
#include "kernel/testkit/testkit.h"
#include <map>
#include <memory>
#include <mutex>

namespace vuo::ordertest {

// The polygon (10.05, 48.05)–(10.15, 48.15).
Json area_p();
Json box(double west, double south, double east, double north);

struct OrderKit {
    TestKit kit;
    Context admin;
    std::string org;
    Engine& engine() const { return *kit.engine; }
};
OrderKit start_order_kit(const ConfigEdit& edit = {});

void grant(const Context& ctx, double credits);
double balance(const Context& ctx);
// The first n scenes of a demonstration search over P in January and February 2025.
std::vector<Json> demo_scenes(const Context& ctx, std::size_t n);
// A draft order of the scenes (ids only are sent); the provider's id when given, else the demo one.
Document draft_order(const Context& ctx, const std::string& name, const std::vector<Json>& scenes,
                     const std::optional<std::string>& provider = std::nullopt, const Json& area = area_p());
// The action's answer, or its Error.
Result<Json> act(const Context& ctx, const std::string& order_id, const std::string& action);
Document stored(const OrderKit& k, const std::string& kind, const std::string& id);

std::vector<Document> ledger_of(const OrderKit& k, const std::string& ref);
std::vector<Document> jobs_of(const OrderKit& k, const std::string& order_id);
std::vector<Document> features_of(const OrderKit& k, const std::string& source_id);
std::vector<Document> notices_of(const OrderKit& k, const std::string& user_id);
std::vector<Document> sources_named(const OrderKit& k, const std::string& name);
// A provider created by the administrator with this data.
Document make_provider(const OrderKit& k, const Json& data);

// Answers of a loopback stand-in by request path (the query included); other paths get 404.
struct PathScript {
    std::mutex mutex;
    std::map<std::string, FakeResponse> answers;
    void set(const std::string& path, FakeResponse r);
    void json(const std::string& path, const Json& value);
};
FakePeer serve_script(const std::shared_ptr<PathScript>& script);

}  // namespace vuo::ordertest
