/*
 * Creates auto model runs, sends them actions and runs their queued jobs within the test process,
 * then reads the result back from the store. A run that cannot be created throws and ends the
 * test, while a refused action comes back as JSON with `refused` and `kind`, so tests can check
 * it.
 */
#include "tests/modules/amd/amd_fixture.h"

#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/run_now.h"
#include "tests/modules/models/model_jobs_fixture.h"

namespace vuo::testing {

std::vector<Json> amd_tree_rows(int n) {
    std::vector<Json> rows;
    for (int i = 0; i < n; ++i)
        rows.push_back(Json{{"name", "t" + std::to_string(i)},
                            {"kind", i % 2 == 0 ? "oak" : "pine"},
                            {"height", 10 + 5 * (i % 2) + 0.3 * (i % 7)},
                            {"girth", 1 + 0.1 * (i % 5)}});
    return rows;
}

Document amd_run(const Context& ctx, const Json& body) {
    auto made = create_doc(ctx, "amd_runs", body);
    if (!made) throw std::runtime_error("run: " + made.error().message);
    return *made;
}

Json amd_action(const Context& ctx, const std::string& run, const std::string& action) {
    auto answer = run_action(ctx, "amd_runs", run, action, Json::object());
    if (!answer) return Json{{"refused", answer.error().message}, {"kind", static_cast<int>(answer.error().kind)}};
    return *answer;
}

Document amd_start_and_run(const TestKit& kit, const Context& ctx, const std::string& run) {
    Json job = amd_action(ctx, run, "start");
    // EXPECT, since ASSERT works only in functions that return void. After a refused start the
    // queue is still run and the stored run returned.
    EXPECT_FALSE(job.contains("refused")) << job.dump();
    auto ran = run_jobs_now(kit);
    EXPECT_TRUE(ran) << ran.error().message;
    return model_jobs_stored(kit, "amd_runs", run);
}

Json amd_trials_without_time(const Json& trials) {
    Json out = trials;
    if (!out.is_array()) return out;
    // Erasing a key from a value that is not an object would throw, so such entries stay as they
    // are.
    for (Json& t : out)
        if (t.is_object()) t.erase("seconds");
    return out;
}

}  // namespace vuo::testing
