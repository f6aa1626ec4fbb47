// Fills a data folder for bench/export_source.sh: one source holding every feature of the GeoJSON file in
// VUO_BENCH_FILE, read by the streaming table reader and stored through the feature store in batches, in the
// data folder VUO_BENCH_DATA (made by `vuo init`). The new source's id is written to the file VUO_BENCH_OUT.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/testkit/testkit.h"
#include "modules/ingestion/table.h"

using namespace vuo;

namespace {

// Loads a GeoJSON file into a new source of an existing data folder. The steps depend on one
// another: the engine opens on the folder, a stored user and its org give the context for
// create_doc, and the callback that stores the batches needs the new source's id. The file's bytes
// are gone over twice, first by scan_table and then by read_table_rows, which takes the scan's
// result. A failing step ends the run through SkipWithError, so the id is written out just after a
// full load.
void ExportFill(benchmark::State& state) {
    const char* file = std::getenv("VUO_BENCH_FILE");
    const char* data = std::getenv("VUO_BENCH_DATA");
    if (!file || !data) {
        state.SkipWithError("set VUO_BENCH_FILE and VUO_BENCH_DATA (bench/export_source.sh does)");
        return;
    }
    for (auto _ : state) {
        Config config = test_config(data);
        auto engine = open_kit_engine(config);
        if (!engine) {
            state.SkipWithError(engine.error().message.c_str());
            return;
        }
        auto users = db_query_rows(*(*engine)->db, "SELECT id, org FROM docs WHERE kind = 'users' LIMIT 1", {});
        // A failed query and an empty result end the same way, since both leave no owner to store
        // the source under.
        if (!users || users->empty()) {
            state.SkipWithError("the data folder has no user: run vuo init first");
            return;
        }
        std::string user = std::get<std::string>((*users)[0][0]);
        std::string org = std::get<std::string>((*users)[0][1]);
        Context ctx = system_for(system_context(*engine), org, user);
        auto source = create_doc(ctx, "sources", Json{{"name", "Bench"}, {"kind", "vector"}, {"status", "ready"}});
        if (!source) {
            state.SkipWithError(source.error().message.c_str());
            return;
        }
        auto bytes = ByteSource::from_path(file);
        if (!bytes) {
            state.SkipWithError(bytes.error().message.c_str());
            return;
        }
        auto scan = scan_table(*bytes, FileFormat::geojson, {});
        if (!scan) {
            state.SkipWithError(scan.error().message.c_str());
            return;
        }
        auto read = read_table_rows(*bytes, FileFormat::geojson, {}, *scan, [&](std::vector<NewFeature>& rows) -> Result<void> {
            // A storing error becomes the callback's own result, which is how it reaches the
            // reader.
            auto stored = insert_features(**engine, org, source->id, user, rows);
            if (!stored) return stored.error();
            return {};
        });
        if (!read) {
            state.SkipWithError(read.error().message.c_str());
            return;
        }
        if (const char* out = std::getenv("VUO_BENCH_OUT")) {
            if (std::FILE* f = std::fopen(out, "w")) {
                std::fprintf(f, "%s\n", source->id.c_str());
                std::fclose(f);
            }
        }
    }
}

}  // namespace

// One iteration, because a second would add another source to the same folder and overwrite the id
// in VUO_BENCH_OUT.
BENCHMARK(ExportFill)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
