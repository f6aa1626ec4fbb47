// Videos at scale, measured for bench/media.sh; skipped without VUO_MEDIA_BENCH_DIR, which holds the track
// files the script wrote (track.csv, track.geojson and track.json, 1,000,000 points each).
// - BM_MediaImportCsv, BM_MediaImportGeoJson, BM_MediaImportJsonList: import_track_file on the file's bytes
//   (read before timing);
// - BM_MediaImportAction: the import_track action on the stored CSV, whose answer is checked;
// - BM_MediaAt: media.at through execute_command on a video of 20,000 points with 500 notes, 1,000 calls at
//   random times, median in microseconds; the database is left as at.db with the video's id in at.id.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/media/import.h"

using namespace vuo;

namespace {

namespace fs = std::filesystem;

// Measures reading large track files, importing one through the stored-file action, and looking up
// a moment in a video. The environment variable names the folder for both input and output, and
// each benchmark checks it first and skips when it is unset. The three parse benchmarks share one
// body and need no database, while the other two each start a kit of their own. Errors skip the
// benchmark with a message and do not end the process.
const char* media_bench_dir() { return std::getenv("VUO_MEDIA_BENCH_DIR"); }

// Callers must have checked that the folder is set, since a path cannot be made from a null
// pointer. A file that cannot be opened gives an empty string.
std::string media_bench_read(const std::string& name) {
    std::ifstream in(fs::path(media_bench_dir()) / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void media_bench_import(benchmark::State& state, const char* name) {
    if (!media_bench_dir()) return state.SkipWithError("VUO_MEDIA_BENCH_DIR is not set");
    const std::string bytes = media_bench_read(name);
    std::size_t points = 0;
    for (auto _ : state) {
        auto read = import_track_file(bytes);
        if (!read) return state.SkipWithError(read.error().message.c_str());
        // Taken from the parsed result, so the counter shows how many points the import returned
        // and not how many the file was meant to hold.
        points = read->points.size();
        benchmark::DoNotOptimize(read->points.data());
    }
    state.counters["points"] = static_cast<double>(points);
}

void BM_MediaImportCsv(benchmark::State& state) { media_bench_import(state, "track.csv"); }
void BM_MediaImportGeoJson(benchmark::State& state) { media_bench_import(state, "track.geojson"); }
void BM_MediaImportJsonList(benchmark::State& state) { media_bench_import(state, "track.json"); }
// Each of the five repetitions parses the file once and reads it again beforehand, untimed. The
// report lists every run and then the aggregates.
BENCHMARK(BM_MediaImportCsv)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_MediaImportGeoJson)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_MediaImportJsonList)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

void BM_MediaImportAction(benchmark::State& state) {
    if (!media_bench_dir()) return state.SkipWithError("VUO_MEDIA_BENCH_DIR is not set");
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    // The clip is a single byte; the video document refers to it by its id.
    auto clip = store_file_bytes(admin, "clip.mp4", "video/mp4", "x", "upload");
    auto track = store_file_bytes(admin, "track.csv", "text/csv", media_bench_read("track.csv"), "upload");
    if (!clip || !track) return state.SkipWithError("could not store the files");
    auto video = create_doc(admin, "videos", {{"title", "Flight"}, {"file", clip->id}});
    if (!video) return state.SkipWithError(video.error().message.c_str());
    for (auto _ : state) {
        auto answer = run_action(admin, "videos", video->id, "import_track", {{"file", track->id}});
        if (!answer) return state.SkipWithError(answer.error().message.c_str());
        // Compares the compact JSON text, so key order counts as well as the values. The 1,000,000
        // points must come down to 20,000, one in 50, with none skipped; a track file of another
        // length stops here.
        if (answer->dump() != R"({"points":20000,"skipped":0,"thinned_from":1000000})")
            return state.SkipWithError(("unexpected answer " + answer->dump()).c_str());
    }
}
// One iteration only: a second would import onto a video that already has its track.
BENCHMARK(BM_MediaImportAction)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MediaAt(benchmark::State& state) {
    if (!media_bench_dir()) return state.SkipWithError("VUO_MEDIA_BENCH_DIR is not set");
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    auto clip = store_file_bytes(admin, "clip.mp4", "video/mp4", "x", "upload");
    if (!clip) return state.SkipWithError("could not store the clip");
    Json track = Json::array();
    // Points lie half a second apart, so the track runs from 0 to 9,999.5 seconds. Headings wrap
    // at 360: i = 51 gives 357 and i = 52 gives 4. Altitudes cycle from 100 to 149.
    for (int i = 0; i < 20000; ++i)
        track.push_back({{"t", i * 0.5}, {"lon", 10 + i * 1e-5}, {"lat", 50 + i * 1e-5}, {"heading", (i * 7) % 360},
                         {"alt", 100 + i % 50}});
    auto video = create_doc(admin, "videos", {{"title", "Flight"}, {"file", clip->id}, {"track", std::move(track)}});
    if (!video) return state.SkipWithError(video.error().message.c_str());
    // One note of 5 seconds starts every 20 seconds: 0 to 5, 20 to 25, and so on up to 9,980 to
    // 9,985. About a quarter of the random times therefore fall inside a note.
    for (int i = 0; i < 500; ++i)
        if (!create_doc(admin, "video_annotations",
                        {{"video", video->id}, {"t_start", i * 20.0}, {"t_end", i * 20.0 + 5}, {"label", "n"}}))
            return state.SkipWithError("could not store a note");
    const fs::path copy = fs::path(media_bench_dir()) / "at.db";
    // VACUUM INTO refuses a target that already has content, so the copy from an earlier run has
    // to go first.
    fs::remove(copy);
    // Runs after the video and its notes are stored, so the copy holds the same data that the
    // timed calls read.
    if (!db_run_statement(*kit.engine->db, "VACUUM INTO ?1", {copy.string()})) return state.SkipWithError("copy");
    // The temporary stream closes at the end of this statement, so the id is written out before
    // timing starts.
    std::ofstream(fs::path(media_bench_dir()) / "at.id") << video->id;
    // The fixed seed repeats the same series of times on each run with the same standard library.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> at(0, 10000);
    std::vector<double> micros;
    for (auto _ : state) {
        // Keeps the samples of one iteration only and leaves the vector's capacity in place.
        micros.clear();
        for (int i = 0; i < 1000; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto answer = execute_command(admin, "media.at", {{"video", video->id}, {"t", at(random)}});
            // The clock stops before the answer is checked, so a sample covers the command and the
            // building of its arguments.
            const auto end = std::chrono::steady_clock::now();
            if (!answer) return state.SkipWithError(answer.error().message.c_str());
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
    }
    std::sort(micros.begin(), micros.end());
    // Index 500 of 1,000 sorted samples, the upper of the two middle values.
    state.counters["median_us"] = micros[micros.size() / 2];
}
// The time column covers all 1,000 calls together; median_us is the figure for one call.
BENCHMARK(BM_MediaAt)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
