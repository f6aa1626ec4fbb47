// The file store's three roads over one large file: the streaming writer, resumable uploads in 16 MiB
// parts, and reading a blob back beside a raw read loop over the same path. The input file comes from
// VUO_BENCH_FILE (bench/file_store.sh makes it); the engine's folder lies in TMPDIR, on the same file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/files/uploads.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// Measures how fast one large file goes into the file store and comes out again. The two writing
// benchmarks push the input through a buffer into a new stored file and delete it between timings;
// the two reading ones share a single stored copy, made on first use. They all run against one kit
// that lives as long as the process. Throughput is worked out from the input's size, so the four
// figures can be compared directly.
struct Input {
    std::string path;
    std::uint64_t size = 0;
};

// Returns false after marking the run as skipped, so callers have to return at once. A path that
// names no file makes file_size throw.
bool input(Input& in, benchmark::State& state) {
    const char* p = std::getenv("VUO_BENCH_FILE");
    if (!p) {
        state.SkipWithError("set VUO_BENCH_FILE to a large file (bench/file_store.sh does)");
        return false;
    }
    in.path = p;
    in.size = std::filesystem::file_size(in.path);
    return true;
}

TestKit& bench_kit() {
    // Built on the first call and shared from then on, so starting the engine falls before the
    // timed loops. The raised max_upload_mb of 4096 makes room for a large input.
    static TestKit kit = start_test_kit({}, [](Config& c) { c.max_upload_mb = 4096; });
    return kit;
}

// Reads up to n bytes; the whole request unless the end is reached.
std::size_t read_full(int fd, char* buf, std::size_t n) {
    // A single read may return less than was asked for, so the loop goes on until the buffer is
    // full. If 1 MiB is wanted and the first read gives 600 KiB, the next asks for the other 424
    // KiB. Without this, chunks and upload parts would vary in size.
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Called with the timing paused, so that stored copies of a large input do not pile up over the
// iterations.
void drop_file(const Context& ctx, const std::string& id) {
    if (!delete_doc(ctx, "files", id)) std::abort();
}

void FileStoreWrite(benchmark::State& state) {
    Input in;
    if (!input(in, state)) return;
    Context ctx = kit_admin_context(bench_kit());
    // One 1 MiB buffer is allocated before the loop and used again for every chunk.
    std::string buf(1 << 20, '\0');
    for (auto _ : state) {
        int fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
        auto w = begin_file_write(ctx);
        if (fd < 0 || !w) std::abort();
        // A result of 0 marks the end of the input and ends the loop, so no empty chunk is
        // written.
        while (std::size_t n = read_full(fd, buf.data(), buf.size()))
            if (!write_file_chunk(*w, std::string_view(buf.data(), n))) std::abort();
        ::close(fd);
        // The writer is moved into the finishing call and must not be used after it. Finishing
        // lies inside the timed part, because the file becomes a document only here.
        auto doc = finish_file_write(std::move(*w), "big.raw", "", "upload", Json::object());
        if (!doc) std::abort();
        state.PauseTiming();
        drop_file(ctx, doc->id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size));
}

void FileStoreUpload(benchmark::State& state) {
    Input in;
    if (!input(in, state)) return;
    Context ctx = kit_admin_context(bench_kit());
    // The buffer is exactly one part, 16 MiB, so each pass of the loop below sends one part.
    std::string buf(16 << 20, '\0');
    for (auto _ : state) {
        int fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
        auto up = begin_upload(ctx, "big.raw", "");
        if (fd < 0 || !up) std::abort();
        // Raised before use, so part numbers start at 1. A 40 MiB file goes up as parts 1 and 2 of
        // 16 MiB and part 3 of 8 MiB.
        std::uint32_t n = 0;
        while (std::size_t got = read_full(fd, buf.data(), buf.size()))
            if (!put_upload_part(ctx, up->id, ++n, std::string_view(buf.data(), got))) std::abort();
        ::close(fd);
        auto doc = finish_upload(ctx, up->id);
        if (!doc) std::abort();
        state.PauseTiming();
        drop_file(ctx, doc->id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size));
}

// One stored copy of the input for both readers.
const Document& stored_input(const Context& ctx, const Input& in) {
    // The lambda runs on the first call only; later calls get the same document whatever they pass
    // in. Both readers call this before their loops, so the write is not in their timings. The
    // copy must not be dropped while a reader may still run.
    static Document doc = [&] {
        int fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
        auto w = begin_file_write(ctx);
        if (fd < 0 || !w) std::abort();
        std::string buf(1 << 20, '\0');
        while (std::size_t n = read_full(fd, buf.data(), buf.size()))
            if (!write_file_chunk(*w, std::string_view(buf.data(), n))) std::abort();
        ::close(fd);
        auto d = finish_file_write(std::move(*w), "read.raw", "", "upload", Json::object());
        if (!d) std::abort();
        return *d;
    }();
    return doc;
}

void FileStoreRead(benchmark::State& state) {
    Input in;
    if (!input(in, state)) return;
    Context ctx = kit_admin_context(bench_kit());
    const Document& doc = stored_input(ctx, in);
    std::string buf(64 << 10, '\0');
    std::uint64_t total = 0;
    for (auto _ : state) {
        // Opening is timed along with reading, as it is in FileStoreRawRead.
        auto opened = open_stored_file(ctx, doc.id);
        if (!opened) std::abort();
        for (;;) {
            auto n = opened->blob.read(buf.data(), buf.size());
            if (!n) std::abort();
            if (*n == 0) break;
            total += *n;
        }
    }
    // Makes the byte count a used result, so the compiler has to keep the work that leads to it.
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size));
}

void FileStoreRawRead(benchmark::State& state) {
    Input in;
    if (!input(in, state)) return;
    Context ctx = kit_admin_context(bench_kit());
    // Reads the very file the store wrote for this document, so both readers go over the same
    // bytes on the same disk.
    const std::string path = blob_path(bench_kit().engine->config, stored_input(ctx, in).id).string();
    // The same 64 KiB as in FileStoreRead, so the difference between the two is not one of buffer
    // size.
    std::string buf(64 << 10, '\0');
    std::uint64_t total = 0;
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0) std::abort();
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
    }
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size));
}

}  // namespace

// UseRealTime bases the throughput on elapsed time, so waiting for the disk counts as well as
// processor time.
BENCHMARK(FileStoreWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(FileStoreUpload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(FileStoreRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(FileStoreRawRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
