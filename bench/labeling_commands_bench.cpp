// The labeling commands at scale, measured for bench/labeling_commands.sh:
// - BM_LabelingCommandsExport/0 (CSV) and /1 (GeoJSON): annotation.export of 50,000 approved point labels
//   through execute_command, median of 5 calls in seconds, with the process's peak resident memory;
// - BM_LabelingCommandsReview: annotation.request_review over 5,000 features of which 200 have a score below
//   0.5, limit 200, median of 5 calls in milliseconds;
// - BM_LabelingCommandsNextTask: annotation.next_task over 500 open and 500 in-progress tasks of mixed
//   priorities and due dates, median of 200 calls in microseconds; the claimed task is put back between calls.
// The data is written once; copies of its file are left for the script's sqlite3 reference. Without
// VUO_LABELING_COMMANDS_BENCH_DIR they are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

namespace fs = std::filesystem;

// Null when the variable is unset. The benchmarks test for that before they call
// labeling_commands_data(), which builds a path from this pointer and can't do so from null.
const char* labeling_commands_dir() { return std::getenv("VUO_LABELING_COMMANDS_BENCH_DIR"); }

// Sorts its own copy, so the caller's samples keep their order. An odd count gives the middle
// value (5 samples: v[2]), an even count the mean of the two middle ones (200 samples: v[99] and
// v[100]). The vector must hold at least one sample, as the even branch indexes size / 2 - 1.
double labeling_commands_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// VmHWM is the kernel's high-water mark in kB, so a line with 204800 kB gives 200. std::stod skips
// the blanks before the number and stops at the unit. The mark covers the whole life of the
// process: it includes the seeding, and a GeoJSON run's figure also covers a CSV run made before
// it in the same process. Without such a line the result is 0.
double peak_resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// What the export and review benchmarks share. project and source hold document ids, which go
// straight into the commands' arguments.
struct LabelingCommandsData {
    TestKit kit;
    Context admin;
    std::string project;
    std::string source;
};

// The first caller pays for the seeding and later calls get the same object. It is held by a
// pointer that is never deleted, so the kit isn't torn down while the process exits. A failed step
// aborts, since a benchmark over partial data would give a meaningless figure.
LabelingCommandsData& labeling_commands_data() {
    static LabelingCommandsData* data = [] {
        auto* d = new LabelingCommandsData{start_test_kit(), {}, {}, {}};
        d->admin = kit_admin_context(d->kit);
        auto project = create_doc(d->admin, "annotation_projects",
                                  {{"name", "Export"}, {"classes", {{{"name", "Dot"}, {"shape", "point"}}}}});
        if (!project) std::abort();
        d->project = project->id;
        // One recursive statement writes all the labels straight into docs, without a create_doc
        // call per row. Integer division and remainder lay the points on a grid 1,000 wide, so no
        // two coincide: i = 12345 lands at 10 + 345 * 0.001 = 10.345 and 50 + 12 * 0.001 = 50.012.
        const std::string fill =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
            "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
            "SELECT 'label' || i, 'annotations', ?1, json_object('project', ?2, 'class', 'Dot', 'status', 'approved', "
            "'author', ?3, 'geometry', json_object('type', 'Point', 'coordinates', "
            "json_array(10 + (i % 1000) * 0.001, 50 + (i / 1000) * 0.001))), "
            "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3 FROM n";
        // The values bind in order to ?1, ?2 and ?3; the admin's user id serves both as the
        // label's author and as created_by.
        if (!db_run_statement(*d->kit.engine->db, fill, {d->kit.org, d->project, *d->admin.actor.user_id}))
            std::abort();
        auto source = create_doc(d->admin, "sources", {{"name", "Scores"}, {"kind", "vector"}});
        if (!source) std::abort();
        d->source = source->id;
        std::vector<NewFeature> features;
        for (int i = 0; i < 5000; ++i) {
            NewFeature f;
            f.fid = "f" + std::to_string(i);
            f.geometry = Json{{"type", "Point"}, {"coordinates", {10 + i * 0.0001, 50}}};
            // Every 25th feature, from f0 to f4975, gets the low score: 5000 / 25 = 200. That
            // equals the review's limit and the count it checks, so the three numbers must change
            // together.
            f.properties = {{"score", i % 25 == 0 ? 0.1 : 0.9}};
            features.push_back(std::move(f));
        }
        if (!insert_features(*d->kit.engine, d->kit.org, d->source, std::nullopt, features)) std::abort();
        const fs::path dir = labeling_commands_dir();
        // VACUUM INTO refuses a target that already has content, so a folder still holding an
        // earlier reference.db ends the run here. The copy is taken before any command is measured
        // and so holds nothing that the review requests add.
        if (!db_run_statement(*d->kit.engine->db, "VACUUM INTO ?1", {(dir / "reference.db").string()})) std::abort();
        std::ofstream(dir / "ids.json") << Json{{"project", d->project}, {"source", d->source}}.dump();
        return d;
    }();
    return *data;
}

void BM_LabelingCommandsExport(benchmark::State& state) {
    if (!labeling_commands_dir()) {
        state.SkipWithError("VUO_LABELING_COMMANDS_BENCH_DIR is not set (bench/labeling_commands.sh sets it)");
        return;
    }
    // Fetched before the loop, so the seeding stays out of the measured time.
    LabelingCommandsData& d = labeling_commands_data();
    const Json args = {{"project", d.project}, {"format", state.range(0) == 0 ? "csv" : "geojson"}};
    std::vector<double> seconds;
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto answer = execute_command(d.admin, "annotation.export", args);
            // The count proves that the export covered all the seeded labels. This check falls
            // inside the timed span, but freeing the answer does not, because the clock is read
            // before the answer goes out of scope.
            if (!answer || (*answer)["count"] != 50000) {
                state.SkipWithError("the export failed");
                return;
            }
            benchmark::DoNotOptimize(answer);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    state.counters["median_s"] = labeling_commands_median(seconds);
    state.counters["peak_rss_mb"] = peak_resident_mb();
}
// Iterations(1) makes the outer loop run once, which leaves exactly five samples for the median.
// The time the library itself reports is for the five calls together; median_s is the figure per
// call.
BENCHMARK(BM_LabelingCommandsExport)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LabelingCommandsReview(benchmark::State& state) {
    if (!labeling_commands_dir()) {
        state.SkipWithError("VUO_LABELING_COMMANDS_BENCH_DIR is not set (bench/labeling_commands.sh sets it)");
        return;
    }
    LabelingCommandsData& d = labeling_commands_data();
    const Json args = {{"source", d.source}, {"limit", 200}, {"filter", {{"field", "score"}, {"op", "lt"}, {"value", 0.5}}}};
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto answer = execute_command(d.admin, "annotation.request_review", args);
            // All five calls go to the same source and each must create 200, so a command that
            // passed over features already sent for review would stop the benchmark at the second
            // call.
            if (!answer || (*answer)["created"] != 200) {
                state.SkipWithError("the review request failed");
                return;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    state.counters["median_ms"] = labeling_commands_median(ms);
}
BENCHMARK(BM_LabelingCommandsReview)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LabelingCommandsNextTask(benchmark::State& state) {
    if (!labeling_commands_dir()) {
        state.SkipWithError("VUO_LABELING_COMMANDS_BENCH_DIR is not set (bench/labeling_commands.sh sets it)");
        return;
    }
    // A kit of its own keeps this queue apart from the shared labeling data. It is built outside
    // the loop, so the thousand creations aren't timed.
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context worker = kit_user_context(kit, {"editor"});
    Context other = kit_user_context(kit, {"editor"});
    const char* priorities[] = {"low", "normal", "high"};
    for (int i = 0; i < 1000; ++i) {
        // Priority cycles by 3, due date by 4 and assignee by 2, which mixes the combinations.
        // Tasks with i % 4 == 0 get no due date; they are all even, so 250 of the 500 open tasks
        // are undated.
        Json body = {{"title", "Task " + std::to_string(i)}, {"priority", priorities[i % 3]}};
        // Days run from 01 to 28 and are padded to two digits: i % 28 == 8 gives "09", and 9 gives
        // "10".
        if (i % 4) body["due_at"] = "2030-01-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + "T00:00:00.000Z";
        if (i % 2) body["assignee"] = *other.actor.user_id;
        auto task = create_doc(admin, "manual_tasks", body);
        if (!task) std::abort();
        // Odd tasks, already assigned to the other editor, are moved on by a second write; for
        // even ones the && stops before update_doc and they stay as created.
        if (i % 2 && !update_doc(system_for(admin, kit.org, std::nullopt), "manual_tasks", task->id,
                                 {{"status", "in_progress"}}))
            std::abort();
    }
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto answer = execute_command(worker, "annotation.next_task", Json::object());
            // The clock stops before the answer is checked and the task put back, so neither
            // counts in the median.
            const auto stop = std::chrono::steady_clock::now();
            if (!answer || !answer->is_object()) {
                state.SkipWithError("no next task");
                return;
            }
            // The queue as it was for the next call.
            if (!update_doc(system_for(admin, kit.org, std::nullopt), "manual_tasks", (*answer)["id"].get<std::string>(),
                            {{"status", "open"}, {"assignee", nullptr}}))
                std::abort();
            us.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
        }
    }
    state.counters["median_us"] = labeling_commands_median(us);
}
// The library's own time covers 200 claims together with the writes that put the tasks back;
// median_us covers the claims alone.
BENCHMARK(BM_LabelingCommandsNextTask)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
