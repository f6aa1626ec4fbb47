// Labels at scale, measured for bench/labeling.sh. A data folder holds project A (no review) with N approved
// labels and their features, and beside it project B (review) with 100,000 submitted labels. It is stored once
// per size with the engine's bulk writers, its figures refreshed through the engine, then copied: one copy is
// measured here, another is left for the script's sqlite3 reference together with the ids it needs.
// - BM_LabelingApprove/N: run_action "approve" on 50 submitted labels of B (feature made, figures recounted);
// - BM_LabelingGeometry/N: update_doc of the geometry of 50 labels of A (feature rewritten, figures recounted);
// - BM_LabelingProjectDelete: delete_doc of a project of 10,000 labels (its children 500 at a time).
// Each reports the median of its calls in milliseconds. Without VUO_LABELING_BENCH_DIR they are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/testkit.h"
#include "modules/annotation/projects.h"

using namespace vuo;

namespace {

namespace fs = std::filesystem;

// Also the number of label ids picked per project, so the smallest size measured must not be below
// it.
constexpr int kCalls = 50;
constexpr int kNeighbourLabels = 100000;

// Null when the variable is not set. Each benchmark tests for that before the value becomes an
// fs::path, which cannot be built from a null pointer.
const char* labeling_bench_dir() { return std::getenv("VUO_LABELING_BENCH_DIR"); }

Json labeling_bench_line(int i, double shift) {
    // Lays the lines on a grid, 1000 to a row and 0.001 apart: i = 12345 starts at x = 10.345, y =
    // 50.012. Each line spans only 0.0005 both ways, so neighbours do not touch. The shift moves a
    // line along x only.
    const double x = 10 + (i % 1000) * 0.001 + shift, y = 50 + (i / 1000) * 0.001;
    return {{"type", "LineString"}, {"coordinates", {{x, y}, {x + 0.0005, y + 0.0005}}}};
}

// The target_source that callers read from the returned document is not given here; it has to be
// filled in by the create.
Document labeling_bench_project(const Context& admin, const std::string& name, bool review) {
    auto made = create_doc(admin, "annotation_projects",
                           {{"name", name},
                            {"review_required", review},
                            {"classes", {{{"name", "Road"}, {"shape", "line"}}, {{"name", "Track"}, {"shape", "line"}}}}});
    if (!made) std::abort();
    return *made;
}

// Label rows written straight in one transaction; for approved ones their features first, through the
// feature store, so each label can name its feature.
void labeling_bench_fill(const TestKit& kit, const Context& admin, const Document& project, int count, bool approved) {
    // The ids are chosen before anything is written, because each one serves twice: as the fid of
    // the feature and as the id of the label row.
    std::vector<std::string> ids(count);
    for (auto& id : ids) id = new_id();
    std::map<std::string, std::string> feature_of;
    const std::string user = *admin.actor.user_id;
    if (approved) {
        const std::string source = project.data["target_source"];
        // Features go in by batches of at most 10,000, so 100,000 labels take ten calls and 1,000
        // take one.
        for (int start = 0; start < count; start += 10000) {
            std::vector<NewFeature> features;
            for (int i = start; i < std::min(count, start + 10000); ++i) {
                NewFeature f;
                f.fid = ids[i];
                // Every third one, from i = 0, is a Track and the rest are Roads. The label rows
                // below use the same rule and the same geometry, so a label and its feature agree.
                f.label = i % 3 ? "Road" : "Track";
                f.geometry = labeling_bench_line(i, 0);
                f.properties = {{"annotation", ids[i]}, {"author", user}, {"class", *f.label}, {"confidence", nullptr}};
                features.push_back(std::move(f));
            }
            if (!insert_features(*kit.engine, kit.org, source, user, features)) std::abort();
        }
        // A label names its feature by row id, not by fid, so the ids are read back and keyed by
        // fid, which is the label's own id.
        auto rows = db_query_rows(*kit.engine->db,
                                  "SELECT id, json_extract(data, '$.fid') FROM docs WHERE kind = 'features' AND "
                                  "json_extract(data, '$.source') = ?1",
                                  {source});
        if (!rows) std::abort();
        for (const auto& row : *rows) feature_of[std::get<std::string>(row[1])] = std::get<std::string>(row[0]);
    }
    DbLock lock(*kit.engine->db);
    Transaction tx(lock, TxMode::immediate);
    if (!tx.begin()) std::abort();
    const std::string now = now_text();
    for (int i = 0; i < count; ++i) {
        Json data = {{"project", project.id},
                     {"class", i % 3 ? "Road" : "Track"},
                     {"geometry", labeling_bench_line(i, 0)},
                     {"author", user},
                     {"status", approved ? "approved" : "submitted"}};
        // at() throws if a feature was not found, where operator[] would quietly store an empty
        // id.
        if (approved) data["feature"] = feature_of.at(ids[i]);
        // These inserts go past create_doc, so the caller has to refresh the project and source
        // figures itself if it needs them to be right.
        if (!run_locked(lock,
                        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES "
                        "(?1, 'annotations', ?2, ?3, ?4, ?4, ?5)",
                        {ids[i], kit.org, data.dump(), now, user}))
            std::abort();
    }
    if (!tx.commit()) std::abort();
}

// The ids of some labels of the project, oldest first.
std::vector<std::string> labeling_bench_labels(const TestKit& kit, const Document& project, int count) {
    // Rows were inserted in one run, so rowid order is the order of i. The list is shorter than
    // count if the project has fewer labels. The ids are stored text and stay valid in every copy
    // of the database.
    auto rows = db_query_rows(*kit.engine->db,
                              "SELECT id FROM docs WHERE kind = 'annotations' AND json_extract(data, '$.project') = ?1 "
                              "ORDER BY rowid LIMIT ?2",
                              {project.id, std::int64_t{count}});
    if (!rows) std::abort();
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(std::get<std::string>(row[0]));
    return ids;
}

// A copy of the kit's database in a folder of its own, opened as a kit.
TestKit labeling_bench_copy(const TestKit& kit, const fs::path& file) {
    // The file must not already hold a database, or VACUUM INTO fails. It is only a stepping
    // stone: its content is copied into the new folder, and the callers remove it afterwards.
    if (!db_run_statement(*kit.engine->db, "VACUUM INTO ?1", {file.string()})) std::abort();
    TestKit copy;
    copy.folder = make_temp_folder("vuo-labeling-bench-");
    fs::copy_file(file, copy.folder / "vuo.db");
    auto engine = open_kit_engine(test_config(copy.folder));
    if (!engine) std::abort();
    copy.engine = std::move(*engine);
    // The copied rows carry the org of the first kit, so the new kit must use the same one.
    copy.org = kit.org;
    return copy;
}

// An open kit on the measured copy, with the ids of the labels to call on. The ids were picked in
// the base database and name the same rows in the copy.
struct LabelingBenchFolder {
    TestKit kit;
    Json ids;
};

// Size N's folder: built once, measured on a copy, a second copy and the ids left for the reference.
LabelingBenchFolder& labeling_bench_folder(int size) {
    // The approve and geometry benchmarks of one size share an entry, so the second finds the
    // folder as the first left it. Entries of a std::map do not move, so a returned reference
    // stays good when another size is added.
    static std::map<int, LabelingBenchFolder> folders;
    if (auto it = folders.find(size); it != folders.end()) return it->second;
    TestKit base = start_test_kit();
    Context admin = kit_admin_context(base);
    Document a = labeling_bench_project(admin, "A", false);
    Document b = labeling_bench_project(admin, "B", true);
    labeling_bench_fill(base, admin, a, size, true);
    labeling_bench_fill(base, admin, b, kNeighbourLabels, false);
    // The labels were written without the engine, so the figures are brought up to date before any
    // copy is taken. Only A's source is refreshed as well, since B's labels are submitted and have
    // no features yet.
    for (const Document& p : {a, b})
        if (!refresh_project_stats(admin, *load_doc(*base.engine, "annotation_projects", p.id).value()))
            std::abort();
    if (!refresh_source_stats(*base.engine, a.data["target_source"])) std::abort();
    const fs::path dir = labeling_bench_dir();
    // The labels to approve come from B, the only project with submitted ones, and those to edit
    // from A, where each label already has a feature.
    Json ids = {{"a", a.id},
                {"b", b.id},
                {"a_source", a.data["target_source"]},
                {"b_source", b.data["target_source"]},
                {"approve", labeling_bench_labels(base, b, kCalls)},
                {"edit", labeling_bench_labels(base, a, kCalls)},
                {"reviewer", *admin.actor.user_id},
                {"org", base.org}};
    // The target must not exist yet, so the bench folder has to be free of the reference files of
    // an earlier run. This copy is taken before any measured call, so the reference starts from
    // the same state as the measured one.
    if (!db_run_statement(*base.engine->db, "VACUUM INTO ?1", {(dir / ("reference-" + std::to_string(size) + ".db")).string()}))
        std::abort();
    std::ofstream(dir / ("ids-" + std::to_string(size) + ".json")) << ids.dump();
    LabelingBenchFolder folder{labeling_bench_copy(base, dir / ("measured-" + std::to_string(size) + ".db")), ids};
    fs::remove(dir / ("measured-" + std::to_string(size) + ".db"));
    return folders.emplace(size, std::move(folder)).first->second;
}

// Takes its own copy to sort. An even count averages the middle two, so 1, 2, 3, 10 gives 2.5, and
// 50 calls average the 25th and 26th. The list must not be empty.
double labeling_bench_median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
}

// Times each call by itself, since the library's own figure covers the whole pass over the labels.
// The call returns whether it succeeded; the first failure ends the benchmark without a median.
template <class Call>
void labeling_bench_calls(benchmark::State& state, const std::vector<std::string>& labels, Call call) {
    std::vector<double> ms;
    for (auto _ : state) {
        for (const std::string& label : labels) {
            const auto start = std::chrono::steady_clock::now();
            if (!call(label)) {
                state.SkipWithError("a labeling call failed");
                return;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    state.counters["median_ms"] = labeling_bench_median(ms);
}

void BM_LabelingApprove(benchmark::State& state) {
    if (!labeling_bench_dir()) {
        state.SkipWithError("VUO_LABELING_BENCH_DIR is not set (bench/labeling.sh sets it)");
        return;
    }
    LabelingBenchFolder& folder = labeling_bench_folder(static_cast<int>(state.range(0)));
    Context admin = kit_admin_context(folder.kit);
    labeling_bench_calls(state, folder.ids["approve"].get<std::vector<std::string>>(), [&](const std::string& id) {
        auto done = run_action(admin, "annotations", id, "approve", Json::object());
        // Success also requires the feature id in the answer, so an approval that made no feature
        // does not count as a fast one.
        return done && (*done)["feature"].is_string();
    });
}
// Approving uses the labels up: after one pass they are no longer submitted, so the count is fixed
// at one iteration. The sizes change only project A, while B stays at 100,000 labels.
BENCHMARK(BM_LabelingApprove)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LabelingGeometry(benchmark::State& state) {
    if (!labeling_bench_dir()) {
        state.SkipWithError("VUO_LABELING_BENCH_DIR is not set (bench/labeling.sh sets it)");
        return;
    }
    LabelingBenchFolder& folder = labeling_bench_folder(static_cast<int>(state.range(0)));
    Context admin = kit_admin_context(folder.kit);
    labeling_bench_calls(state, folder.ids["edit"].get<std::vector<std::string>>(), [&](const std::string& id) {
        // Every label gets the same new line, from x = 11.007, y = 50. The grid ends at x =
        // 10.9995, so the shift of 1 makes sure that each update really changes the geometry.
        return update_doc(admin, "annotations", id, {{"geometry", labeling_bench_line(7, 1)}}).ok();
    });
}
BENCHMARK(BM_LabelingGeometry)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LabelingProjectDelete(benchmark::State& state) {
    if (!labeling_bench_dir()) {
        state.SkipWithError("VUO_LABELING_BENCH_DIR is not set (bench/labeling.sh sets it)");
        return;
    }
    const fs::path dir = labeling_bench_dir();
    TestKit base = start_test_kit();
    Context admin = kit_admin_context(base);
    Document doomed = labeling_bench_project(admin, "Doomed", false);
    // Filled as approved, so the project to delete has 10,000 features beside its labels.
    labeling_bench_fill(base, admin, doomed, 10000, true);
    // Saved before the delete, so the reference still holds the whole project.
    if (!db_run_statement(*base.engine->db, "VACUUM INTO ?1", {(dir / "reference-delete.db").string()})) std::abort();
    std::ofstream(dir / "ids-delete.json") << Json{{"project", doomed.id}, {"source", doomed.data["target_source"]}}.dump();
    TestKit copy = labeling_bench_copy(base, dir / "measured-delete.db");
    fs::remove(dir / "measured-delete.db");
    // The context must come from the copy; admin belongs to the base kit, whose database is not
    // the one measured.
    Context owner = kit_admin_context(copy);
    double seconds = 0;
    // The project can be deleted only once, which is why the benchmark is registered with a single
    // iteration.
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!delete_doc(owner, "annotation_projects", doomed.id)) {
            state.SkipWithError("the project delete failed");
            return;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Checked outside the timing. No project filter is needed, as this kit was filled with the
    // labels of one project only. A delete that left some of them would otherwise look fast.
    auto left = db_query_rows(*copy.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = 'annotations'", {});
    if (!left || std::get<std::int64_t>((*left)[0][0]) != 0) state.SkipWithError("labels were left behind");
    state.counters["seconds"] = seconds;
}
BENCHMARK(BM_LabelingProjectDelete)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
