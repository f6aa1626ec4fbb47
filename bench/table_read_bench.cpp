// Reading a table file the way a load does, short of storing: scan_table, then read_table_rows with every
// batch discarded, over a file byte source. The files come from bench/table_read.sh (VUO_TABLE_READ_DIR).
#include <cstdlib>
#include <filesystem>

#include "bench/measure.h"
#include "modules/ingestion/table.h"

namespace vuo::bench {
namespace {

// Times a full pass over a table file and reports megabytes and rows per second. The two
// registered cases share this body and differ in file name and format. Each pass opens the source
// afresh, and the scan result feeds the row reader, so the scan has to succeed first. The callback
// counts a batch's rows and lets them go.
void table_read(benchmark::State& state, const char* file, FileFormat format) {
    const char* dir = std::getenv("VUO_TABLE_READ_DIR");
    if (!dir) {
        state.SkipWithError("VUO_TABLE_READ_DIR is not set (run bench/table_read.sh)");
        return;
    }
    std::filesystem::path path = std::filesystem::path(dir) / file;
    std::error_code ec;
    auto bytes = std::filesystem::file_size(path, ec);
    // The error code overload reports a missing file here instead of throwing, before the timed
    // loop starts.
    if (ec) {
        state.SkipWithError("the table file is missing");
        return;
    }
    std::int64_t rows = 0;
    for (auto _ : state) {
        auto source = ByteSource::from_path(path);
        if (!source) std::abort();
        auto scan = scan_table(*source, format, {});
        if (!scan) {
            state.SkipWithError(scan.error().message.c_str());
            return;
        }
        // Reset so that rows holds one pass, not a running total: the iteration invariant rate
        // below multiplies by the iteration count itself.
        rows = 0;
        auto read = read_table_rows(*source, format, {}, *scan, [&](std::vector<NewFeature>& batch) -> Result<void> {
            rows += static_cast<std::int64_t>(batch.size());
            return {};
        });
        if (!read) {
            state.SkipWithError(read.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TableReadCsv(benchmark::State& state) { table_read(state, "rows.csv", FileFormat::csv); }
void BM_TableReadGeoJson(benchmark::State& state) { table_read(state, "rows.geojson", FileFormat::geojson); }

BENCHMARK(BM_TableReadCsv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TableReadGeoJson)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vuo::bench
