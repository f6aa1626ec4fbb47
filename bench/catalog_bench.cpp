// The catalogue is rebuilt on every meta, overview, describe and catalogue request: building it should cost
// about as much as writing the same JSON out.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/measure.h"
#include "kernel/builtin/builtin.h"
#include "kernel/registry/catalog.h"
#include "modules/register_modules.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

// The registry as it stands, plus 100 resources of 15 fields and 3 actions, and 200 commands.
const Registry& big_registry() {
    // Built on the first call and never freed. Callers get a const reference, so every iteration
    // sees the same registry.
    static Registry* reg = [] {
        auto* r = new Registry;
        register_builtins(*r);
        register_modules(*r);
        r->step = -1;
        auto noop = [](const Context&, const Document&, const Json&) -> Result<Json> { return Json::object(); };
        for (int i = 0; i < 100; ++i) {
            // The index keeps the 100 resource names distinct.
            std::string name = "bench_res_" + std::to_string(i);
            Resource res = resource_group(new_resource(name, "thing", "Things " + std::to_string(i)), "data");
            res = resource_help(std::move(res), "A synthetic resource for the catalogue benchmark.");
            for (int f = 0; f < 15; ++f) {
                std::string fname = "field_" + std::to_string(f);
                // Fields 0, 5 and 10 become enums and the other 12 are text. The next line makes
                // 0, 3, 6, 9 and 12 required, so field 0 is both an enum and required.
                Field field = f % 5 == 0 ? enum_field(fname, {"a", "b", "c"}) : text_field(fname);
                if (f % 3 == 0) field = required(std::move(field));
                field = field_help(listed(std::move(field)), "What this field holds.");
                res.fields.push_back(std::move(field));
            }
            for (int a = 0; a < 3; ++a) {
                res.actions.push_back(action_arg(action_help(new_action("act_" + std::to_string(a), "Act", noop), "Does it."),
                                                 text_field("note")));
            }
            add_resource(*r, std::move(res));
        }
        for (int i = 0; i < 200; ++i) {
            Command c = new_command("bench.cmd_" + std::to_string(i), "Command " + std::to_string(i),
                                    [](const Context&, const Json&) -> Result<Json> { return Json::object(); });
            c = command_args(command_help(std::move(c), "Runs a synthetic command."),
                             {required(text_field("name")), int_field("count"), bool_field("dry_run")});
            // Odd-numbered commands need a permission, which gives 100 with one and 100 without.
            if (i % 2) c = command_permission(std::move(c), "bench:run");
            add_command(*r, std::move(c));
        }
        return r;
    }();
    return *reg;
}

// The engine handle is null, so this context only suits work that never reaches the database. The
// actor alone decides what the catalogue may show, and it holds the "*" permission.
Context caller() {
    Actor a;
    a.name = "owner@bench";
    a.user_id = "u-owner";
    a.org_id = "org-1";
    a.permissions = {"*"};
    return Context{a, nullptr};
}

// Building the catalogue beside its reference: writing the very same catalogue out as compact JSON text.
void BM_CatalogJsonBesideDump(benchmark::State& state) {
    const Registry& reg = big_registry();
    Context ctx = caller();
    std::vector<double> build, dump;
    std::size_t resources = 0, bytes = 0;
    for (auto _ : state) {
        // Declared anew in each iteration but outside both timed parts: the build assigns into an
        // empty value, the dump reads the same tree, and freeing that tree is not timed.
        Json c;
        build.push_back(seconds_of([&] {
            c = catalog_json(reg, ctx);
            benchmark::DoNotOptimize(c);
        }));
        dump.push_back(seconds_of([&] {
            // The text lives inside the timed lambda, so allocating and freeing it count towards
            // the dump. Only its size is kept for the counter.
            std::string text = c.dump();
            bytes = text.size();
            benchmark::DoNotOptimize(text);
        }));
        // Read here because the catalogue ends with the iteration; the last iteration's count is
        // the one reported.
        resources = c["resources"].size();
    }
    state.counters["resources"] = static_cast<double>(resources);
    state.counters["kb"] = static_cast<double>(bytes) / 1024.0;
    // The build series comes first as the measured side, and the dump series is its reference.
    report_medians(state, build, dump, "us", "dump");
}
BENCHMARK(BM_CatalogJsonBesideDump)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
