// The geometry kernel on the fixtures bench/geometry.sh writes (VUO_GEOMETRY_FIXTURES names their folder):
// the same files the shapely side reads, each operation taking the parsed JSON as callers hand it over.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/geom/geometry.h"
#include "kernel/geom/spatial.h"
#include "kernel/validate/json_depth.h"
#include "kernel/wkt/wkt.h"
#include "modules/geo/shapes.h"

namespace vuo {
namespace {

// Times single geometry operations on fixtures read from a folder. The texts are loaded and parsed
// once, on the first call to geometry_fixtures, and kept for the life of the process. A benchmark
// first calls geometry_fixtures_ready, which triggers that loading and skips the run if the main
// fixture is missing, so file reading and parsing stay out of the timed loops. The operations get
// the shared fixtures as constants, and their results go to DoNotOptimize so that the compiler
// keeps the calls.
std::string geometry_fixture_text(const char* name) {
    const char* dir = std::getenv("VUO_GEOMETRY_FIXTURES");
    std::ifstream in(std::string(dir ? dir : ".") + "/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Turns a missing file, broken JSON and JSON nested deeper than kMaxJsonDepth into the same null
// value, which geometry_fixtures_ready can then detect by type.
Json geometry_fixture(const char* name) {
    bool too_deep = false;
    auto parsed = parse_json_limited(geometry_fixture_text(name), kMaxJsonDepth, too_deep);
    return parsed && !too_deep ? *parsed : Json();
}

// The member initializers do the loading, so creating the one instance reads the whole set.
// ring_wkt stays as text because it is the parser's input.
struct GeometryFixtures {
    Json ring = geometry_fixture("ring.geojson");
    std::string ring_wkt = geometry_fixture_text("ring.wkt");
    Json points = geometry_fixture("points.json");
    Json apart_a = geometry_fixture("apart_a.geojson"), apart_b = geometry_fixture("apart_b.geojson");
    Json cross_a = geometry_fixture("cross_a.geojson"), cross_b = geometry_fixture("cross_b.geojson");
    Json noisy = geometry_fixture("noisy.geojson");
    Json cloud = geometry_fixture("cloud.geojson");
    // Kilometres, so 50 metres; GeometrySimplify passes it as the allowed deviation.
    double tolerance_km = 0.05;
};

// The local static is built on the first call and is constant afterwards, so the order in which
// benchmarks run does not matter.
const GeometryFixtures& geometry_fixtures() {
    static const GeometryFixtures f;
    return f;
}

// Looks at the ring alone and takes it to stand for the whole set, so a fixtures folder has to be
// complete. A null ring, from an absent or unreadable file, is not an object and leads to the
// skip.
bool geometry_fixtures_ready(benchmark::State& state) {
    if (geometry_fixtures().ring.is_object()) return true;
    state.SkipWithError("run bench/geometry.sh, which writes the fixtures and sets VUO_GEOMETRY_FIXTURES");
    return false;
}

void GeometryPointInShape(benchmark::State& state) {
    if (!geometry_fixtures_ready(state)) return;
    const auto& f = geometry_fixtures();
    std::vector<Position> queries;
    // The coordinates are taken out of the JSON beforehand, so the loop measures the shape test
    // and not number lookups.
    for (const auto& p : f.points) queries.push_back({p[0].get<double>(), p[1].get<double>()});
    for (auto _ : state) {
        // One iteration tests the whole list of points; the reported time is for the set, not for
        // one point. Summing the results gives them a use.
        std::size_t inside = 0;
        for (const auto& q : queries) inside += point_in_shape(f.ring, q.x, q.y);
        benchmark::DoNotOptimize(inside);
    }
}

void GeometryIntersectsApart(benchmark::State& state) {
    if (!geometry_fixtures_ready(state)) return;
    const auto& f = geometry_fixtures();
    // One iteration is one test of this pair. GeometryIntersectsCrossing makes the same call on
    // its own pair, so the two times show how much the arrangement of the shapes matters.
    for (auto _ : state) benchmark::DoNotOptimize(shapes_intersect(f.apart_a, f.apart_b));
}

void GeometryIntersectsCrossing(benchmark::State& state) {
    if (!geometry_fixtures_ready(state)) return;
    const auto& f = geometry_fixtures();
    for (auto _ : state) benchmark::DoNotOptimize(shapes_intersect(f.cross_a, f.cross_b));
}

void GeometrySimplify(benchmark::State& state) {
    if (!geometry_fixtures_ready(state)) return;
    const auto& f = geometry_fixtures();
    // Takes the bare coordinate array and not the geometry around it.
    for (auto _ : state) benchmark::DoNotOptimize(simplify_positions(f.noisy["coordinates"], f.tolerance_km, 2));
}

void GeometryHull(benchmark::State& state) {
    if (!geometry_fixtures_ready(state)) return;
    const auto& f = geometry_fixtures();
    for (auto _ : state) benchmark::DoNotOptimize(outline_geometry(f.cloud));
}

void GeometryParseWkt(benchmark::State& state) {
    if (!geometry_fixtures_ready(state)) return;
    const auto& f = geometry_fixtures();
    for (auto _ : state) benchmark::DoNotOptimize(parse_wkt(f.ring_wkt));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.ring_wkt.size()));
}

void GeometryWriteWkt(benchmark::State& state) {
    if (!geometry_fixtures_ready(state)) return;
    const auto& f = geometry_fixtures();
    for (auto _ : state) benchmark::DoNotOptimize(geometry_to_wkt(f.ring));
    // The throughput is based on the size of the ring.wkt fixture and not on the text just
    // written, which gives it the same measure as GeometryParseWkt.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.ring_wkt.size()));
}

void GeometryArea(benchmark::State& state) {
    if (!geometry_fixtures_ready(state)) return;
    const auto& f = geometry_fixtures();
    for (auto _ : state) benchmark::DoNotOptimize(geometry_area_km2(f.ring));
    // Counts the positions of the first ring, the closing one included, so the rate reads as
    // positions per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.ring["coordinates"][0].size()));
}

void GeometryLength(benchmark::State& state) {
    if (!geometry_fixtures_ready(state)) return;
    const auto& f = geometry_fixtures();
    for (auto _ : state) benchmark::DoNotOptimize(lines_length_km(f.noisy));
    // For a line the coordinates array holds the positions themselves, so its size is taken
    // directly, without the [0] that GeometryArea needs for a polygon.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.noisy["coordinates"].size()));
}

}  // namespace

// No iteration count is set on these, so the library repeats each one until its time is steady
// enough to report.
BENCHMARK(GeometryPointInShape)->Unit(benchmark::kMillisecond);
BENCHMARK(GeometryIntersectsApart)->Unit(benchmark::kMillisecond);
BENCHMARK(GeometryIntersectsCrossing)->Unit(benchmark::kMillisecond);
BENCHMARK(GeometrySimplify)->Unit(benchmark::kMillisecond);
BENCHMARK(GeometryHull)->Unit(benchmark::kMillisecond);
BENCHMARK(GeometryParseWkt)->Unit(benchmark::kMillisecond);
BENCHMARK(GeometryWriteWkt)->Unit(benchmark::kMillisecond);
BENCHMARK(GeometryArea)->Unit(benchmark::kMillisecond);
BENCHMARK(GeometryLength)->Unit(benchmark::kMillisecond);

}  // namespace vuo
