// Outlines a one-band class picture into GeoJSON, strip by strip, keeping only the runs of equal whole classes
// 1 to 255 (0, NaN, nodata and fractions give none): the outlining bench's program and an outside check.
//   vuo_bench_outline PICTURE OUT.geojson [MIN_CELLS [TOLERANCE]]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kernel/json.h"
#include "kernel/numbers.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/raster_geometry.h"
#include "modules/geo/run_polygons.h"

namespace {

// Turns a class raster into GeoJSON polygons and prints the counts, time and peak memory. Strips
// of rows are sampled and reduced to runs of equal class; once all rows are read, the runs become
// polygons in pixel coordinates, and each is converted to the picture's coordinates as it is
// written. Large buffers are released as soon as the next stage no longer needs them, so that the
// peak stays low. Exit code 2 means bad arguments, 1 a failed read or write.
int outline_usage() {
    std::cerr << "usage: vuo_bench_outline PICTURE OUT.geojson [MIN_CELLS [TOLERANCE]]\n";
    return 2;
}

// A whole class from 1 to 255, else 0 (no run).
std::uint8_t class_of(double v) {
    // Comparisons with NaN are false, so the negated range test sends NaN to 0 too. The test comes
    // before the cast, which would be undefined for values out of range; 2.5 fails on the floor.
    if (!(v >= 1 && v <= 255) || v != std::floor(v)) return 0;
    return static_cast<std::uint8_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) return outline_usage();
    std::uint64_t min_cells = 1;
    double tolerance = 0;
    if (argc >= 4) {
        auto m = vuo::parse_uint64_text(argv[3]);
        if (!m) return outline_usage();
        min_cells = *m;
    }
    if (argc == 5) {
        auto t = vuo::parse_number_text(argv[4], false);
        if (!t || !std::isfinite(*t)) return outline_usage();
        tolerance = *t;
    }
    // The clock covers opening, reading, outlining and writing, but not parsing the arguments.
    const auto started = std::chrono::steady_clock::now();
    auto opened = vuo::open_picture(argv[1]);
    if (!opened) {
        std::cerr << opened.error().message << "\n";
        return 1;
    }
    const vuo::PicturePtr picture = *opened;
    const vuo::PictureLevel& L = picture->levels[0];
    const std::uint32_t strip = vuo::rows_per_chunk(*picture, 1'000'000);
    std::vector<vuo::ClassRun> runs;
    for (std::uint32_t r0 = 0; r0 < L.height; r0 += strip) {
        // Added in 64 bits, so that the sum can't wrap near the top of the 32-bit range; the last
        // strip is cut to the picture's height.
        const std::uint32_t r1 = std::min<std::uint64_t>(L.height, std::uint64_t(r0) + strip);
        auto values = vuo::sample_window(picture, 0, r0, r1);
        if (!values) {
            std::cerr << values.error().message << "\n";
            return 1;
        }
        for (std::uint32_t r = r0; r < r1; ++r) {
            const double* row = values->data() + std::size_t(r - r0) * L.width;
            // No step in the loop header: c jumps to the end of each run. The end is exclusive, so
            // a row 0 0 3 3 3 yields one run from 2 to 5 of class 3. Strips hold whole rows, so no
            // run is split between them, and runs are added top to bottom, left to right.
            for (std::uint32_t c = 0; c < L.width;) {
                const std::uint8_t cls = class_of(row[c]);
                std::uint32_t e = c + 1;
                while (e < L.width && class_of(row[e]) == cls) ++e;
                if (cls != 0) runs.push_back({r, c, e, cls});
                c = e;
            }
        }
    }
    // Saved for the report, because the list is emptied below.
    const std::size_t run_count = runs.size();
    std::vector<vuo::ClassPolygon> polygons = vuo::run_polygons(runs, min_cells, tolerance);
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<vuo::ClassRun>().swap(runs);

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    // The collection's frame is written by hand so that one feature at a time is held as JSON, not
    // the whole document.
    out << "{\"features\":[";
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        const vuo::ClassPolygon& p = polygons[i];
        vuo::Json feature = {{"geometry", vuo::pixel_rings_to_polygon(*picture, 0, 0, p.rings)},
                             {"properties", {{"cells", p.cells}, {"class", p.cls}}},
                             {"type", "Feature"}};
        if (i) out << ',';
        out << feature.dump();
        // Frees this polygon's rings once they are written; its other fields stay.
        std::vector<std::vector<std::array<double, 2>>>().swap(polygons[i].rings);
    }
    out << "],\"type\":\"FeatureCollection\"}";
    // Closed before the check, so that a failure in the final flush is caught too.
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, hence the division by 1024 for MiB. It is the peak of the
    // whole process.
    std::printf("runs %zu polygons %zu seconds %.3f peak_rss_mib %.1f\n", run_count, polygons.size(), seconds,
                usage.ru_maxrss / 1024.0);
    return 0;
}
