// Auto model search, measured for bench/amd_search.sh beside scikit-learn's grid search: the "amd.run" job on
// the kit, from its claim to its finish (read the table from the store, try every candidate, refit the best on
// every row and save it), on the script's CSVs loaded as the features of a source. Classification with
// budget 6 (ten candidates) and regression with budget 8 (eight), at 5,000 and 100,000 rows; the median of
// three runs in processor seconds of this one thread. The CSV folder comes through VUO_AMD_SEARCH_DIR
// (table_<rows>.csv with columns x0..x9, label, y); the trials of each run are written there as
// ours_<task>_<rows>.json for the script to compare. The picture run (budget 6: seven candidates) learns from
// picture.tif and shapes.json of the same folder and writes its trials as ours_picture.json. Without the
// folder the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/db/database.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/amd/actions.h"

using namespace vuo;

namespace {

double amd_search_cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<Json> amd_search_rows(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::vector<Json> rows;
    if (!std::getline(in, line)) return rows;
    std::vector<std::string> cells;
    while (std::getline(in, line)) {
        cells.clear();
        std::size_t start = 0;
        for (std::size_t i = 0; i <= line.size(); ++i)
            if (i == line.size() || line[i] == ',') {
                cells.push_back(line.substr(start, i - start));
                start = i + 1;
            }
        if (cells.size() != 12) std::abort();
        Json props = Json::object();
        for (int i = 0; i < 10; ++i) {
            double v = 0;
            const std::string& s = cells[static_cast<std::size_t>(i)];
            std::from_chars(s.data(), s.data() + s.size(), v);
            props["x" + std::to_string(i)] = v;
        }
        props["label"] = cells[10];
        double y = 0;
        std::from_chars(cells[11].data(), cells[11].data() + cells[11].size(), y);
        props["y"] = y;
        rows.push_back(std::move(props));
    }
    return rows;
}

// Starts the run three times, each job run from claim to finish; reports the median seconds, the best score
// and the number of candidates, and writes the last run's trials to `trials_path`.
void amd_search_measure(benchmark::State& state, const TestKit& kit, const Context& admin, const std::string& run,
                        const std::string& trials_path) {
    std::vector<double> seconds;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            auto stored = load_doc(*kit.engine, "amd_runs", run);
            if (!stored || !*stored) std::abort();
            if (!start_run(admin, **stored)) std::abort();
            const double start = amd_search_cpu_now();
            auto ran = run_jobs_now(kit);
            seconds.push_back(amd_search_cpu_now() - start);
            if (!ran) std::abort();
        }
    }
    auto done = load_doc(*kit.engine, "amd_runs", run);
    if (!done || !*done || (*done)->data.value("status", "") != "done") {
        state.SkipWithError(done && *done ? (*done)->data.value("message", "the run did not finish").c_str()
                                          : "the run is gone");
        return;
    }
    std::sort(seconds.begin(), seconds.end());
    state.counters["seconds"] = seconds[seconds.size() / 2];
    state.counters["best"] = (*done)->data["best"]["score"].get<double>();
    state.counters["candidates"] = static_cast<double>((*done)->data["trials"].size());
    std::ofstream(trials_path) << (*done)->data["trials"].dump();
}

void amd_search_bench(benchmark::State& state, const char* task, int rows_wanted, int budget) {
    const char* dir = std::getenv("VUO_AMD_SEARCH_DIR");
    if (!dir) {
        state.SkipWithError("VUO_AMD_SEARCH_DIR is not set (bench/amd_search.sh sets it)");
        return;
    }
    const std::string folder = dir;
    std::vector<Json> rows = amd_search_rows(folder + "/table_" + std::to_string(rows_wanted) + ".csv");
    if (rows.empty()) {
        state.SkipWithError("no table");
        return;
    }
    TestKit kit = start_test_kit({}, [](Config& c) { c.billing = false; });
    Context admin = kit_admin_context(kit);
    auto source = create_doc(admin, "sources", Json{{"name", "Table"}});
    if (!source) std::abort();
    std::vector<NewFeature> features(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        features[i].properties = std::move(rows[i]);
        features[i].geometry = Json{{"type", "Point"}, {"coordinates", {static_cast<double>(i % 1000) * 0.01, 1.0}}};
    }
    if (!insert_features(*kit.engine, *source->org, source->id, admin.actor.user_id, features)) std::abort();
    features.clear();
    const bool regression = std::string(task) == "regression";
    auto run = create_doc(admin, "amd_runs",
                          Json{{"name", "Bench"}, {"source", source->id}, {"task", task},
                               {"target", regression ? "y" : "label"}, {"budget", budget},
                               {"features", {"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9"}}});
    if (!run) std::abort();

    amd_search_measure(state, kit, admin, run->id,
                       folder + "/ours_" + task + "_" + std::to_string(rows_wanted) + ".json");
}

std::string amd_search_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One picture run from claim to finish, three times; the trials of the last one are kept.
void BM_AmdSearchPicture(benchmark::State& state) {
    const char* dir = std::getenv("VUO_AMD_SEARCH_DIR");
    const std::string folder = dir ? dir : "";
    const std::string picture_bytes = dir ? amd_search_file(folder + "/picture.tif") : "";
    const std::string shapes_text = dir ? amd_search_file(folder + "/shapes.json") : "";
    if (picture_bytes.empty() || shapes_text.empty()) {
        state.SkipWithError("VUO_AMD_SEARCH_DIR holds no picture.tif and shapes.json (bench/amd_search.sh writes them)");
        return;
    }
    TestKit kit = start_test_kit({}, [](Config& c) { c.billing = false; });
    Context admin = kit_admin_context(kit);
    auto picture = store_file_bytes(admin, "picture.tif", "image/tiff", picture_bytes, "upload");
    if (!picture) std::abort();
    auto labels = create_doc(admin, "sources", Json{{"name", "Labels"}, {"kind", "vector"}});
    if (!labels) std::abort();
    auto added = execute_command(admin, "sources.add_features",
                                 Json{{"source", labels->id}, {"features", Json::parse(shapes_text)}});
    if (!added) std::abort();
    auto run = create_doc(admin, "amd_runs", Json{{"name", "Picture bench"}, {"kind", "picture"},
                                                  {"source", labels->id}, {"picture", picture->id}, {"budget", 6}});
    if (!run) std::abort();

    amd_search_measure(state, kit, admin, run->id, folder + "/ours_picture.json");
}

void BM_AmdSearchClassification5k(benchmark::State& s) { amd_search_bench(s, "classification", 5000, 6); }
void BM_AmdSearchClassification100k(benchmark::State& s) { amd_search_bench(s, "classification", 100000, 6); }
void BM_AmdSearchRegression5k(benchmark::State& s) { amd_search_bench(s, "regression", 5000, 8); }
void BM_AmdSearchRegression100k(benchmark::State& s) { amd_search_bench(s, "regression", 100000, 8); }

}  // namespace

BENCHMARK(BM_AmdSearchClassification5k)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AmdSearchClassification100k)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AmdSearchRegression5k)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AmdSearchRegression100k)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AmdSearchPicture)->Iterations(1)->Unit(benchmark::kSecond);
