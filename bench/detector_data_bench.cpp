// Detector training, measured for bench/detector_data.sh: the training chips of one 6400 x 6400 work area
// (100 chips of 640 x 640, read, turned into bytes and written as PNG with their label files), and how long
// a trainer's progress line takes to become the job's stored progress. The script's picture comes through
// VUO_DETECTOR_BENCH_DIR (picture.tif) and the trainer stand-in through VUO_DETECTOR_PYTHON; without them the
// benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/picture.h"
#include "modules/models/detector_data.h"
#include "modules/models/detector_trainer.h"

using namespace vuo;

namespace {

namespace fs = std::filesystem;

// Holds two independent benchmarks of detector training. The first stores the picture once in a
// shared kit, resolves it, then times cutting the chips and writing them out. The second sends a
// real job through the queue: this thread runs the job while a reader thread polls its stored
// document, and the delay is the reader's clock minus the print time carried in the progress
// message. The file reader used for the picture returns an empty string when the file can't be
// opened.
std::string detector_bench_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void BM_DetectorDataChips(benchmark::State& state) {
    const char* dir = std::getenv("VUO_DETECTOR_BENCH_DIR");
    if (!dir) {
        state.SkipWithError("VUO_DETECTOR_BENCH_DIR is not set (bench/detector_data.sh sets it)");
        return;
    }
    // The upload limit is raised so that the large picture can be stored. The kit is static
    // because the file id below is kept across calls and is only good in this kit.
    static TestKit kit = start_test_kit({}, [](Config& c) { c.max_upload_mb = 4096; });
    static std::string file = [&] {
        auto doc = store_file_bytes(kit_admin_context(kit), "picture.tif", "",
                                    detector_bench_read(fs::path(dir) / "picture.tif"), "upload");
        if (!doc) std::abort();
        return doc->id;
    }();
    auto resolved = resolve_picture(kit_admin_context(kit), file);
    if (!resolved) {
        state.SkipWithError(resolved.error().message.c_str());
        return;
    }
    const fs::path out = fs::path(dir) / "ours";
    std::size_t chips = 0;
    for (auto _ : state) {
        // Clearing the last run's output is not timed, and each iteration writes into a fresh
        // folder.
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        // One area of 6400 x 6400 gives 10 x 10 chips of 640.
        auto cut = cut_training_chips({{0, 0, 6400, 6400}});
        auto written = write_training_data(out, resolved->picture, training_scale(*resolved->picture), cut, {"palm"});
        if (!written) {
            state.SkipWithError(written.error().message.c_str());
            return;
        }
        chips = cut.size();
    }
    // chips is the count of a single iteration; this counter flag multiplies it by the iterations
    // and divides by the elapsed time.
    state.counters["chips_per_s"] =
        benchmark::Counter(static_cast<double>(chips), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DetectorDataChips)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

Result<Json> detector_bench_trainer_job(const JobContext& job) {
    const Json& payload = job.job.data["payload"];
    // A trainer error is handed back as the job's own error; success returns an empty object.
    auto done = run_trainer(job, payload["work"].get<std::string>(), 10, 64);
    if (!done) return done.error();
    return Json::object();
}

// The stand-in prints 200 lines 20 ms apart, each with its monotonic print time; a reader polls the stored
// job and notes when each line's words first appear there.
void BM_DetectorDataProgressDelay(benchmark::State& state) {
    if (!std::getenv("VUO_DETECTOR_PYTHON")) {
        state.SkipWithError("VUO_DETECTOR_PYTHON is not set (bench/detector_data.sh sets it)");
        return;
    }
    TestKit kit = start_test_kit([](Registry& reg) {
        JobKind k = new_job_kind("bench.trainer", "Trainer", detector_bench_trainer_job);
        // Declares the one argument that the enqueue call below passes and the handler reads from
        // the payload.
        k.args = {text_field("work")};
        add_job_kind(reg, std::move(k));
    });
    const fs::path detector = kit.engine->config.data / "detector";
    fs::create_directories(detector);
    // The temporary stream closes at the end of this statement, so the mode is on disk before any
    // job starts.
    std::ofstream(detector / "mode.txt") << "pace";
    std::vector<double> delays;
    for (auto _ : state) {
        const fs::path work = kit.engine->config.data / "tmp" / ".tmpbench";
        fs::create_directories(work / "data");
        auto job = enqueue_job(kit_admin_context(kit), "bench.trainer", "", Json{{"work", work.string()}}, std::nullopt, false);
        if (!job) std::abort();
        std::atomic<bool> done{false};
        std::map<int, double> seen;  // line number -> delay in seconds
        std::thread reader([&] {
            while (!done) {
                auto doc = load_doc(*kit.engine, "jobs", job->id);
                // Taken after the load, so a delay includes the read itself and up to one polling
                // pause. It can be compared with the printed time only if both come from the same
                // machine's monotonic clock.
                const double now =
                    std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
                // The load can fail, or succeed without finding a document; both just lead to
                // another poll.
                if (doc && *doc) {
                    const Json& data = (**doc).data;
                    if (data.contains("message") && data["message"].is_string()) {
                        std::istringstream words(data["message"].get<std::string>());
                        int n = -1;
                        double printed = 0;
                        // The message must begin with a line number and a time. "7 100.250" first
                        // seen at 100.262 stores 0.012 s under 7, and later sightings of 7 are
                        // ignored. A line replaced between two polls is missed, so lines_seen can
                        // be below 200.
                        if (words >> n >> printed && !seen.count(n)) seen[n] = now - printed;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        auto ran = run_jobs_now(kit);
        done = true;
        // The reader must have ended before seen is read without a lock, and before done and seen
        // go out of scope.
        reader.join();
        if (!ran) std::abort();
        for (const auto& [n, d] : seen) delays.push_back(d);
    }
    // Guards the index and back() below, which need at least one delay.
    if (delays.empty()) {
        state.SkipWithError("no progress was seen");
        return;
    }
    std::sort(delays.begin(), delays.end());
    state.counters["lines_seen"] = double(delays.size());
    // With an even count this is the upper of the two middle values: for 200 delays, index 100 of
    // the sorted list.
    state.counters["median_delay_ms"] = delays[delays.size() / 2] * 1000;
    state.counters["max_delay_ms"] = delays.back() * 1000;
}
BENCHMARK(BM_DetectorDataProgressDelay)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
