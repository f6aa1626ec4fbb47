// The picture reader beside GDAL reading the same tiles in the same process, with the same cache size.
// GDAL's C functions are declared here: Debian's libgdal-dev cannot be installed beside Boost 1.81, and the
// benchmark needs only a handful of them from the runtime library.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_sample.h"

#ifdef VUO_BENCH_GDAL
extern "C" {
// Compares vuo's GeoTIFF reader with GDAL on generated pictures: windows of rows, single points,
// small previews and opening. read_bench_files writes the pictures with GDAL on first use, or
// takes them from a kept folder, and also registers GDAL's drivers and sets its cache size, so it
// has to be called before other GDAL work. The benchmarks come in pairs that ask both readers for
// the same pixels. The declarations from here on replace GDAL's headers, so they must match the
// runtime library's C interface; the compiler cannot check that.
typedef void* GDALDatasetH;
typedef void* GDALDriverH;
typedef void* GDALRasterBandH;
typedef void* OGRSpatialReferenceH;
typedef void* OGRCoordinateTransformationH;
typedef int (*GDALProgressFunc)(double, const char*, void*);
// Just the values used here, with the same numbers as in GDAL's own header, since the library sees
// nothing but the number.
enum GDALDataType { GDT_UInt16 = 2, GDT_Float32 = 6, GDT_Float64 = 7 };
enum GDALAccess { GA_ReadOnly = 0 };
enum GDALRWFlag { GF_Read = 0, GF_Write = 1 };
void GDALAllRegister(void);
GDALDriverH GDALGetDriverByName(const char*);
GDALDatasetH GDALCreate(GDALDriverH, const char*, int, int, int, GDALDataType, char**);
GDALDatasetH GDALOpen(const char*, GDALAccess);
void GDALClose(GDALDatasetH);
int GDALSetGeoTransform(GDALDatasetH, double*);
int GDALGetGeoTransform(GDALDatasetH, double*);
int GDALSetProjection(GDALDatasetH, const char*);
GDALRasterBandH GDALGetRasterBand(GDALDatasetH, int);
// Declared as returning int where GDAL has an error enum; 0 means success, so callers treat a
// nonzero result as failure.
int GDALRasterIO(GDALRasterBandH, GDALRWFlag, int, int, int, int, void*, int, int, GDALDataType, int, int);
int GDALBuildOverviews(GDALDatasetH, const char*, int, const int*, int, const int*, GDALProgressFunc, void*);
void GDALSetCacheMax64(long long);
int GDALInvGeoTransform(const double*, double*);
void GDALApplyGeoTransform(const double*, double, double, double*, double*);
// Returns the list to go on with, which may have moved, so the result has to be assigned back each
// time.
char** CSLSetNameValue(char**, const char*, const char*);
void CSLDestroy(char**);
OGRSpatialReferenceH OSRNewSpatialReference(const char*);
int OSRImportFromEPSG(OGRSpatialReferenceH, int);
void OSRSetAxisMappingStrategy(OGRSpatialReferenceH, int);
int OSRExportToWkt(OGRSpatialReferenceH, char**);
OGRCoordinateTransformationH OCTNewCoordinateTransformation(OGRSpatialReferenceH, OGRSpatialReferenceH);
int OCTTransform(OGRCoordinateTransformationH, int, double*, double*, double*);
void VSIFree(void*);
}

namespace {

// 16384 / 256 = 64 tiles a side, 4,096 in all. At two bytes a sample that is 512 MiB decoded, far
// more than GDAL's cache here.
constexpr int kReadBenchSize = 16384;
// 8192 / 256 = 32 tiles a side, so 1,024 tiles of four-byte samples.
constexpr int kReadBenchFloatSize = 8192;

// The paths of the generated pictures: p has no overviews, q has the same pixels with overviews, f
// holds floats, and others are small files used to fill the reader's cache of open pictures. wkt
// is the coordinate system written into them.
struct ReadBenchFiles {
    std::filesystem::path dir;
    std::string p, q, f;
    std::vector<std::string> others;
    std::string wkt;
};

// Writes a tiled, compressed 16-bit picture with one band. P, Q and the small files come from
// here, so they share tile size, compression and position.
void read_bench_write(const std::string& path, bool overviews, const char* wkt) {
    char** options = nullptr;
    options = CSLSetNameValue(options, "TILED", "YES");
    options = CSLSetNameValue(options, "BLOCKXSIZE", "256");
    options = CSLSetNameValue(options, "BLOCKYSIZE", "256");
    options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
    // Predictor 2 stores differences between neighbouring samples, so reading has to undo them
    // after inflating.
    options = CSLSetNameValue(options, "PREDICTOR", "2");
    // The path decides the size: other0.tif to other31.tif get 512 x 512 pixels, P and Q the full
    // 16384. Both are multiples of 256, which the writing loop relies on.
    int size = path.find("other") != std::string::npos ? 512 : kReadBenchSize;
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), size, size, 1, GDT_UInt16, options);
    CSLDestroy(options);
    // In GDAL's order: left edge, pixel width, 0, top edge, 0, negative pixel height. Column 100,
    // row 200 lies at x = 500000 + 1000 = 501000 and y = 5000000 - 2000 = 4998000.
    double gt[6] = {500000, 10, 0, 5000000, 0, -10};
    GDALSetGeoTransform(ds, gt);
    GDALSetProjection(ds, wkt);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    std::vector<std::uint16_t> rows(std::size_t(size) * 256);
    // Writes 256 rows at a time, one full row of tiles, so a tile is complete when it is
    // compressed and need not be rewritten.
    for (int y0 = 0; y0 < size; y0 += 256) {
        // A repeating slope that compresses but is not constant: x = 1000 in row 200 gives (3000 +
        // 1400) % 4000 = 400.
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < size; ++x) rows[std::size_t(y) * size + x] = std::uint16_t((x * 3 + (y0 + y) * 7) % 4000);
        GDALRasterIO(band, GF_Write, 0, y0, size, 256, rows.data(), size, 256, GDT_UInt16, 0, 0);
    }
    if (overviews) {
        // The last level makes 16384 / 64 = 256 pixels a side, exactly the size the preview
        // benchmarks ask for.
        const int levels[] = {2, 4, 8, 16, 32, 64};
        GDALBuildOverviews(ds, "AVERAGE", 6, levels, 0, nullptr, nullptr, nullptr);
    }
    // Closing writes out what GDAL still holds; until then the file on disk is not complete.
    GDALClose(ds);
}

// F: 8192 x 8192 32-bit decimals with floating-point differencing, as elevation models are often saved; its
// 256 MiB of decoded tiles pass both caches, so walking down it decodes every tile afresh.
void read_bench_write_float(const std::string& path, const char* wkt) {
    char** options = nullptr;
    options = CSLSetNameValue(options, "TILED", "YES");
    options = CSLSetNameValue(options, "BLOCKXSIZE", "256");
    options = CSLSetNameValue(options, "BLOCKYSIZE", "256");
    options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
    // Predictor 3 is the floating-point one: it differences the bytes of the samples after
    // regrouping them, which gives the reader a different decoding path from P's.
    options = CSLSetNameValue(options, "PREDICTOR", "3");
    const int size = kReadBenchFloatSize;
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), size, size, 1, GDT_Float32, options);
    CSLDestroy(options);
    double gt[6] = {500000, 10, 0, 5000000, 0, -10};
    GDALSetGeoTransform(ds, gt);
    GDALSetProjection(ds, wkt);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    std::vector<float> rows(std::size_t(size) * 256);
    for (int y0 = 0; y0 < size; y0 += 256) {
        // A slope with a small ripple, so the samples have fractions as measured heights do. At x
        // = 100, row 100 the value is 800 + 37 - 21 + 60 * 0.125 = 823.5.
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < size; ++x)
                rows[std::size_t(y) * size + x] = float(800 + 0.37 * x - 0.21 * (y0 + y) + ((x * 13 + (y0 + y) * 7) % 97) * 0.125);
        GDALRasterIO(band, GF_Write, 0, y0, size, 256, rows.data(), size, 256, GDT_Float32, 0, 0);
    }
    GDALClose(ds);
}

const ReadBenchFiles& read_bench_files() {
    // Made once and held by a pointer that is not deleted, so the folder's path can still be read
    // by the exit handler below.
    static ReadBenchFiles* files = [] {
        auto* f = new ReadBenchFiles();
        GDALAllRegister();
        // 201,326,592 bytes are 192 MiB. Set before the first file is opened, so it holds for
        // everything GDAL does here.
        GDALSetCacheMax64(201326592);
        OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
        // EPSG 32633 is WGS 84 / UTM zone 33N, whose coordinates are in metres; the pixels are
        // therefore 10 m wide.
        OSRImportFromEPSG(srs, 32633);
        char* wkt = nullptr;
        OSRExportToWkt(srs, &wkt);
        // Copied into a string before the next line frees GDAL's buffer.
        f->wkt = wkt;
        VSIFree(wkt);
        // Writing P and Q takes minutes on a busy machine: VUO_GEOTIFF_FIXTURES names a folder that keeps
        // them between runs (written when missing); otherwise a temporary folder is made and removed.
        const char* kept = std::getenv("VUO_GEOTIFF_FIXTURES");
        f->dir = kept && *kept ? std::filesystem::path(kept)
                               : std::filesystem::temp_directory_path() / ("vuo-geotiff-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(f->dir);
        // The "complete" marker decides, not the pictures themselves, because a run that was
        // broken off can leave half-written files.
        const bool reuse = kept && *kept && std::filesystem::exists(f->dir / "complete");
        f->p = (f->dir / "p.tif").string();
        f->q = (f->dir / "q.tif").string();
        f->f = (f->dir / "f.tif").string();
        if (!reuse) {
            read_bench_write(f->p, false, f->wkt.c_str());
            read_bench_write(f->q, true, f->wkt.c_str());
        }
        // Checked apart from the marker, so a kept folder that has the marker but no f.tif gets
        // that one file added.
        if (!reuse || !std::filesystem::exists(f->f)) read_bench_write_float(f->f, f->wkt.c_str());
        for (int i = 0; i < 32; ++i) {
            f->others.push_back((f->dir / ("other" + std::to_string(i) + ".tif")).string());
            if (!reuse) read_bench_write(f->others.back(), false, f->wkt.c_str());
        }
        // The marker is written last, after every picture is closed. A run that stops earlier
        // leaves none, and the next one writes the files again.
        if (kept && *kept) {
            std::FILE* done = std::fopen((f->dir / "complete").c_str(), "w");
            if (done) std::fclose(done);
        } else {
            // Removal waits for the end of the process because later benchmarks still use the
            // files. The error_code form is used so that a failed removal does not throw out of an
            // exit handler.
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(read_bench_files().dir, ec);
            });
        }
        return f;
    }();
    return *files;
}

// Opens through the reader's own open_picture, so it may be answered from what that keeps; the
// Open benchmarks measure exactly this difference.
vuo::PicturePtr read_bench_open(const std::string& path) {
    auto pic = vuo::open_picture(path);
    if (!pic) std::abort();
    return *pic;
}

// Walks down P in windows of 512 rows and wraps to the top after 16384 / 512 = 32 steps. A window
// covers two rows of tiles, 128 in all. Because the whole picture is larger than the cache, tiles
// from the last round are gone when the walk returns to them.
void GeoTiffRead_RowWindow_Ours(benchmark::State& state) {
    auto pic = read_bench_open(read_bench_files().p);
    std::uint32_t row = 0;
    for (auto _ : state) {
        auto v = vuo::sample_window(pic, 0, row, row + 512);
        if (!v) std::abort();
        benchmark::DoNotOptimize(v->data());
        row = (row + 512) % kReadBenchSize;
    }
    // Counts the two-byte samples in the file and not the doubles handed out: 16384 x 512 x 2
    // bytes are 16 MiB per iteration.
    state.SetBytesProcessed(state.iterations() * std::int64_t(kReadBenchSize) * 512 * 2);
}

void GeoTiffRead_RowWindow_Gdal(benchmark::State& state) {
    GDALDatasetH ds = GDALOpen(read_bench_files().p.c_str(), GA_ReadOnly);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    // One buffer serves every call, while sample_window returns its own result each time;
    // GeoTiffRead_Preview_GdalNewBuffer shows what such a difference costs for previews.
    std::vector<double> out(std::size_t(kReadBenchSize) * 512);
    int row = 0;
    for (auto _ : state) {
        // Asks for doubles, the type the other reader is also compared in, so GDAL's conversion
        // from 16 bits is part of the time. The closing zeros mean tightly packed pixels and
        // lines.
        if (GDALRasterIO(band, GF_Read, 0, row, kReadBenchSize, 512, out.data(), kReadBenchSize, 512, GDT_Float64, 0, 0))
            std::abort();
        benchmark::DoNotOptimize(out.data());
        row = (row + 512) % kReadBenchSize;
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(kReadBenchSize) * 512 * 2);
    GDALClose(ds);
}

// The same walk over F, which wraps after 8192 / 512 = 16 windows of 64 tiles. With four bytes a
// sample a window is again 16 MiB, so the rates can be set beside those for P.
void GeoTiffRead_RowWindowFloat_Ours(benchmark::State& state) {
    auto pic = read_bench_open(read_bench_files().f);
    std::uint32_t row = 0;
    for (auto _ : state) {
        auto v = vuo::sample_window(pic, 0, row, row + 512);
        if (!v) std::abort();
        benchmark::DoNotOptimize(v->data());
        row = (row + 512) % kReadBenchFloatSize;
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(kReadBenchFloatSize) * 512 * 4);
}

// GDAL's side of the float walk, with the same windows and the same wrap.
void GeoTiffRead_RowWindowFloat_Gdal(benchmark::State& state) {
    GDALDatasetH ds = GDALOpen(read_bench_files().f.c_str(), GA_ReadOnly);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    std::vector<double> out(std::size_t(kReadBenchFloatSize) * 512);
    int row = 0;
    for (auto _ : state) {
        if (GDALRasterIO(band, GF_Read, 0, row, kReadBenchFloatSize, 512, out.data(), kReadBenchFloatSize, 512,
                         GDT_Float64, 0, 0))
            std::abort();
        benchmark::DoNotOptimize(out.data());
        row = (row + 512) % kReadBenchFloatSize;
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(kReadBenchFloatSize) * 512 * 4);
    GDALClose(ds);
}

// Makes 10,000 positions spread over P and turns them into longitude and latitude. The fixed seed
// gives both readers the same points in the same order.
std::vector<std::pair<double, double>> read_bench_points(const vuo::Picture& p) {
    std::mt19937 rng(42);
    // Stays a thousandth away from the borders, about 16 pixels, so rounding in the projection
    // cannot push a point off the picture.
    std::uniform_real_distribution<double> u(0.001, 0.999);
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < 10000; ++i) {
        double col = u(rng) * kReadBenchSize, row = u(rng) * kReadBenchSize;
        const auto& t = p.transform;
        // This transform has its terms in another order than GDAL's: pixel width at 0, left edge
        // at 2, pixel height at 4, top edge at 5. The two rotation terms are left out because the
        // pictures written here have none.
        pts.push_back(vuo::unproject_to_lonlat(p.crs, p.zone, t[0] * col + t[2], t[4] * row + t[5]));
    }
    return pts;
}

void GeoTiffRead_PointSample_Ours(benchmark::State& state) {
    auto pic = read_bench_open(read_bench_files().p);
    auto pts = read_bench_points(*pic);
    // An untimed pass over the points, so first-use work does not land in the figures; the GDAL
    // side does the same.
    for (const auto& [lon, lat] : pts) benchmark::DoNotOptimize(vuo::picture_value_at(pic, lon, lat, 0));
    for (auto _ : state)
        for (const auto& [lon, lat] : pts) {
            auto v = vuo::picture_value_at(pic, lon, lat, 0);
            // The points were made to lie inside, so one reported as outside means the projection
            // there and back went wrong.
            if (!v || v->outside) std::abort();
            benchmark::DoNotOptimize(v->value);
        }
    state.SetItemsProcessed(state.iterations() * std::int64_t(pts.size()));
}

void GeoTiffRead_PointSample_Gdal(benchmark::State& state) {
    // Opened with the other reader just to make the same points; the timed work below is GDAL's
    // alone.
    auto pic = read_bench_open(read_bench_files().p);
    auto pts = read_bench_points(*pic);
    GDALDatasetH ds = GDALOpen(read_bench_files().p.c_str(), GA_ReadOnly);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    OGRSpatialReferenceH wgs = OSRNewSpatialReference(nullptr), utm = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(wgs, 4326);
    OSRImportFromEPSG(utm, 32633);
    // Strategy 0 is GDAL's traditional GIS order, x before y. Without it EPSG 4326 would expect
    // latitude first and the points would land elsewhere.
    OSRSetAxisMappingStrategy(wgs, 0);
    OSRSetAxisMappingStrategy(utm, 0);
    OGRCoordinateTransformationH ct = OCTNewCoordinateTransformation(wgs, utm);
    double gt[6], inv[6];
    GDALGetGeoTransform(ds, gt);
    // The inverse leads from map coordinates back to columns and rows, and is worked out once
    // before the loop.
    GDALInvGeoTransform(gt, inv);
    // Does for one point what picture_value_at does in a single call: project, find the pixel,
    // read it. For x = 501000 and y = 4998000 the inverse gives column 100, row 200. The cast
    // drops the fraction, which names the pixel the point lies in, as the values are positive
    // here.
    auto one = [&](double lon, double lat) {
        double x = lon, y = lat, z = 0, col = 0, row = 0, v = 0;
        OCTTransform(ct, 1, &x, &y, &z);
        GDALApplyGeoTransform(inv, x, y, &col, &row);
        if (GDALRasterIO(band, GF_Read, int(col), int(row), 1, 1, &v, 1, 1, GDT_Float64, 0, 0)) std::abort();
        return v;
    };
    for (const auto& [lon, lat] : pts) benchmark::DoNotOptimize(one(lon, lat));
    for (auto _ : state)
        for (const auto& [lon, lat] : pts) benchmark::DoNotOptimize(one(lon, lat));
    state.SetItemsProcessed(state.iterations() * std::int64_t(pts.size()));
    GDALClose(ds);
}

// After the first iteration the tiles needed can come from the cache, so this is the warm figure;
// GeoTiffRead_Preview_OursCold gives the other.
void GeoTiffRead_Preview_Ours(benchmark::State& state) {
    auto pic = read_bench_open(read_bench_files().q);
    for (auto _ : state) {
        auto v = vuo::sample_preview(pic, {0}, 256);
        // The width check makes sure that a preview of the requested size was made, the size GDAL
        // is asked for.
        if (!v || v->width != 256) std::abort();
        benchmark::DoNotOptimize(v->bands[0].data());
    }
}

void GeoTiffRead_Preview_Gdal(benchmark::State& state) {
    GDALDatasetH ds = GDALOpen(read_bench_files().q.c_str(), GA_ReadOnly);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    std::vector<double> out(256 * 256);
    for (auto _ : state) {
        // Asking for the whole picture in a 256 x 256 buffer lets GDAL read from an overview
        // instead of the full-size tiles.
        if (GDALRasterIO(band, GF_Read, 0, 0, kReadBenchSize, kReadBenchSize, out.data(), 256, 256, GDT_Float64, 0, 0))
            std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    GDALClose(ds);
}

// GDAL again with a new 256 x 256 result for every call, as sample_preview hands back: the share of the warm
// figures that is the fresh half megabyte of output rather than the reading.
void GeoTiffRead_Preview_GdalNewBuffer(benchmark::State& state) {
    GDALDatasetH ds = GDALOpen(read_bench_files().q.c_str(), GA_ReadOnly);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    for (auto _ : state) {
        // Allocated and zero-filled inside the loop on purpose, since this cost is what the
        // benchmark adds to GeoTiffRead_Preview_Gdal.
        std::vector<double> out(256 * 256);
        if (GDALRasterIO(band, GF_Read, 0, 0, kReadBenchSize, kReadBenchSize, out.data(), 256, 256, GDT_Float64, 0, 0))
            std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    GDALClose(ds);
}

// Both previews again with their caches emptied before each timed read (not timed): ours after 1,600 other
// blocks of P went through the block cache, GDAL's after its dataset was closed and opened again. This shows
// how much of the warm figures above is the cached tile.
void GeoTiffRead_Preview_OursCold(benchmark::State& state) {
    auto pic = read_bench_open(read_bench_files().q);
    auto p = read_bench_open(read_bench_files().p);
    // Kept across iterations, so flushing goes on where it stopped: blocks 0 to 1599, then 1600 to
    // 3199, then 3200 to 4095 and on from 0.
    std::uint32_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            // 1,600 blocks of 256 x 256 two-byte samples are 200 MiB, just over a 192 MiB cache.
            // The inner scope ends the flushing reader before timing resumes.
            vuo::BlockReader flush = vuo::new_block_reader(p, 0);
            for (int i = 0; i < 1600; ++i, next = (next + 1) % 4096)
                if (!vuo::read_block(flush, next)) std::abort();
        }
        state.ResumeTiming();
        auto v = vuo::sample_preview(pic, {0}, 256);
        if (!v || v->width != 256) std::abort();
        benchmark::DoNotOptimize(v->bands[0].data());
    }
}

void GeoTiffRead_Preview_GdalCold(benchmark::State& state) {
    std::vector<double> out(256 * 256);
    GDALDatasetH ds = GDALOpen(read_bench_files().q.c_str(), GA_ReadOnly);
    for (auto _ : state) {
        state.PauseTiming();
        // Closing the dataset drops its cached blocks. Reopening is not timed, so the figure is
        // for reading alone.
        GDALClose(ds);
        ds = GDALOpen(read_bench_files().q.c_str(), GA_ReadOnly);
        // A band handle belongs to its dataset and is invalid after the close, so it has to be
        // fetched again.
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        state.ResumeTiming();
        if (GDALRasterIO(band, GF_Read, 0, 0, kReadBenchSize, kReadBenchSize, out.data(), 256, 256, GDT_Float64, 0, 0))
            std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    GDALClose(ds);
}

void GeoTiffRead_Open_OursMiss(benchmark::State& state) {
    const auto& f = read_bench_files();
    for (auto _ : state) {
        state.PauseTiming();
        // Opens the 32 small files so that P is no longer among the recently opened pictures and
        // the timed open has to read it from disk again.
        for (const auto& o : f.others) read_bench_open(o);
        state.ResumeTiming();
        benchmark::DoNotOptimize(read_bench_open(f.p));
    }
}

void GeoTiffRead_Open_OursHit(benchmark::State& state) {
    const auto& f = read_bench_files();
    // Opened once before the loop, so the timed calls find it already known. The result is
    // dropped, so a hit depends on what the reader itself keeps.
    read_bench_open(f.p);
    for (auto _ : state) benchmark::DoNotOptimize(read_bench_open(f.p));
}

void GeoTiffRead_Open_Gdal(benchmark::State& state) {
    const auto& f = read_bench_files();
    double gt[6];
    for (auto _ : state) {
        GDALDatasetH ds = GDALOpen(f.p.c_str(), GA_ReadOnly);
        // Reads the transform so that the open has a result to use. Closing is timed too, and it
        // means the next iteration starts without an open dataset.
        GDALGetGeoTransform(ds, gt);
        GDALClose(ds);
        benchmark::DoNotOptimize(gt[0]);
    }
}

}  // namespace

// Five repetitions with aggregates only: the report shows mean, median and spread instead of the
// single runs.
BENCHMARK(GeoTiffRead_RowWindow_Ours)->Name("GeoTiffRead/RowWindow/ours")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffRead_RowWindow_Gdal)->Name("GeoTiffRead/RowWindow/gdal")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffRead_RowWindowFloat_Ours)->Name("GeoTiffRead/RowWindowFloat/ours")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffRead_RowWindowFloat_Gdal)->Name("GeoTiffRead/RowWindowFloat/gdal")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffRead_PointSample_Ours)->Name("GeoTiffRead/PointSample/ours")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffRead_PointSample_Gdal)->Name("GeoTiffRead/PointSample/gdal")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// In microseconds, as the warm previews are short; the cold ones below are given in milliseconds.
BENCHMARK(GeoTiffRead_Preview_Ours)->Name("GeoTiffRead/Preview/ours")->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffRead_Preview_Gdal)->Name("GeoTiffRead/Preview/gdal")->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffRead_Preview_GdalNewBuffer)->Name("GeoTiffRead/Preview/gdal_new_buffer")->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
// A fixed count, because each iteration first reads 1,600 blocks untimed: 20 iterations already
// mean 32,000 blocks per repetition.
BENCHMARK(GeoTiffRead_Preview_OursCold)->Name("GeoTiffRead/Preview/ours_cold")->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffRead_Preview_GdalCold)->Name("GeoTiffRead/Preview/gdal_cold")->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);
// Each timed miss costs 32 untimed opens of other files first; a fixed count keeps the run to seconds
// (the default would time 0.5 s of misses, tens of thousands of opens per repetition).
BENCHMARK(GeoTiffRead_Open_OursMiss)->Name("GeoTiffRead/Open/ours_miss")->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffRead_Open_OursHit)->Name("GeoTiffRead/Open/ours_hit")->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffRead_Open_Gdal)->Name("GeoTiffRead/Open/gdal")->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
#endif
