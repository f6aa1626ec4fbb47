// Writing pictures and painting tiles beside GDAL doing the same work in the same process, with the same cache
// size: a computed f32 result with its halved levels, the levels of a large RGB picture, and 320 map tiles.
// GDAL's C functions are declared here (libgdal-dev cannot be installed beside Boost 1.81); enums pass as int.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_pyramid.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_style.h"
#include "modules/geo/geotiff_tiles.h"
#include "modules/geo/geotiff_write_strips.h"

#ifdef VUO_BENCH_GDAL
extern "C" {
// These prototypes have C linkage, so the linker matches them by name only and cannot notice a
// wrong parameter list. Each one has to agree with GDAL's own signature in count, order and width
// of arguments. Handles are plain void pointers, so the compiler also accepts a band where a
// dataset is expected.
void GDALAllRegister(void);
void* GDALGetDriverByName(const char*);
void* GDALCreate(void*, const char*, int, int, int, int, char**);
void* GDALCreateCopy(void*, const char*, void*, int, char**, void*, void*);
void* GDALOpen(const char*, int);
void GDALClose(void*);
int GDALSetGeoTransform(void*, double*);
int GDALGetGeoTransform(void*, double*);
int GDALSetProjection(void*, const char*);
int GDALGetRasterXSize(void*);
int GDALGetRasterYSize(void*);
void* GDALGetRasterBand(void*, int);
int GDALRasterIO(void*, int, int, int, int, int, void*, int, int, int, int, int);
int GDALDatasetRasterIO(void*, int, int, int, int, int, void*, int, int, int, int, int*, int, int, int);
int GDALBuildOverviews(void*, const char*, int, const int*, int, const int*, void*, void*);
void* GDALAutoCreateWarpedVRT(void*, const char*, const char*, int, double, const void*);
void GDALSetCacheMax64(long long);
char** CSLSetNameValue(char**, const char*, const char*);
void CSLDestroy(char**);
void* OSRNewSpatialReference(const char*);
int OSRImportFromEPSG(void*, int);
int OSRExportToWkt(void*, char**);
void OSRDestroySpatialReference(void*);
int VSIUnlink(const char*);
unsigned char* VSIGetMemFileBuffer(const char*, unsigned long long*, int);
void VSIFree(void*);
}

namespace {

namespace fs = std::filesystem;

// Values of GDAL's enums, passed as int. kWriteRead and kWriteUpdate also serve as the access mode
// for GDALOpen, while kWriteRead and kWriteWrite give the direction of a raster transfer.
constexpr int kWriteGdalByte = 1, kWriteGdalFloat32 = 6, kWriteRead = 0, kWriteWrite = 1, kWriteUpdate = 1;
// Side lengths in pixels. The loops below hand GDAL whole groups of 256 rows without shortening
// the last one, so these must stay multiples of 256: 8192 gives 32 groups and 16384 gives 64.
constexpr std::uint32_t kWriteResult = 8192, kWriteRgb = 8192, kWriteTiles = 16384;

// Gives the WKT text GDAL wants for an EPSG code, or an empty string if the export yields none.
// The exported text belongs to the caller, so it is copied into the string before VSIFree releases
// it.
std::string write_bench_wkt(int epsg) {
    void* srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, epsg);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    std::string out = wkt ? wkt : "";
    VSIFree(wkt);
    OSRDestroySpatialReference(srs);
    return out;
}

// Paths of the shared input pictures, plus the GeoTIFF keys that give our writer the same
// projection GDAL receives as WKT.
struct WriteBenchFiles {
    fs::path dir;
    std::string rgb, tiles;
    std::vector<std::uint16_t> utm_keys;
};

// Cheap to compute, so the writers' own work dominates the figures.
float write_bench_pattern(std::uint32_t c, std::uint32_t r) { return static_cast<float>((c * 7 + r * 3) % 1000) * 0.25f; }

// Imagery-like samples: a gradient with noise, so Deflate does not shrink them to almost nothing.
unsigned char write_bench_texture(std::uint32_t x, std::uint32_t y, std::uint32_t b, bool noisy) {
    // The smooth variant stays within 1 to 250. It must never produce 0, because the GDAL tile
    // benchmark takes a pixel with three zero samples as empty. For x = 70, y = 50, b = 1 the sum
    // is 10 + 10 + 60, so the sample is 81.
    if (!noisy) return static_cast<unsigned char>(1 + (x / 7 + y / 5 + b * 60) % 250);
    // An integer hash of position and band; unsigned arithmetic wraps by definition, so the same
    // pixel gets the same noise on every run.
    std::uint32_t h = x * 374761393u + y * 668265263u + b * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    // At most 1 + 199 + 31 = 231, so the sum fits a byte without wrapping and is never 0.
    return static_cast<unsigned char>(1 + ((x / 32 + y / 32 + b * 60) % 200) + ((h >> 24) & 31));
}

// A tiled Deflate RGB picture of n × n pixels made by GDAL, with halved levels when asked.
void write_bench_rgb(const std::string& path, std::uint32_t n, const std::string& wkt, double origin_x,
                     double origin_y, bool levels, bool noisy) {
    // CSLSetNameValue may return a different list, so its result is assigned back each time. The
    // list remains ours after GDALCreate and is destroyed here.
    char** options = nullptr;
    options = CSLSetNameValue(options, "TILED", "YES");
    options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
    options = CSLSetNameValue(options, "INTERLEAVE", "PIXEL");
    void* ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), int(n), int(n), 3, kWriteGdalByte, options);
    CSLDestroy(options);
    // GDAL's order is origin x, pixel width, rotation, origin y, rotation, pixel height. The
    // height is negative because rows run southwards.
    double gt[6] = {origin_x, 10, 0, origin_y, 0, -10};
    GDALSetGeoTransform(ds, gt);
    GDALSetProjection(ds, wkt.c_str());
    // One full-width group of 256 rows, reused for the whole picture, so memory stays at about 12
    // MiB even for 16384 pixels a side.
    std::vector<unsigned char> rows(std::size_t(n) * 256 * 3);
    int bands[3] = {1, 2, 3};
    for (std::uint32_t y0 = 0; y0 < n; y0 += 256) {
        for (std::uint32_t y = 0; y < 256; ++y)
            for (std::uint32_t x = 0; x < n; ++x)
                for (std::uint32_t b = 0; b < 3; ++b)
                    rows[(std::size_t(y) * n + x) * 3 + b] = write_bench_texture(x, y0 + y, b, noisy);
        // The last three arguments are byte steps: 3 to the next pixel, n × 3 to the next row and
        // 1 to the next band, which describes the interleaved buffer filled above.
        GDALDatasetRasterIO(ds, kWriteWrite, 0, int(y0), int(n), 256, rows.data(), int(n), 256, kWriteGdalByte, 3, bands,
                            3, int(n) * 3, 1);
    }
    if (levels) {
        int factors[] = {2, 4, 8, 16, 32, 64};
        GDALBuildOverviews(ds, "AVERAGE", 6, factors, 0, nullptr, nullptr, nullptr);
    }
    GDALClose(ds);
}

// The static is initialised on the first call only, and that call also registers GDAL's drivers
// and sets its cache. Each benchmark therefore calls this before any other GDAL function; without
// registration GDALGetDriverByName finds no driver.
const WriteBenchFiles& write_bench_files() {
    static WriteBenchFiles files = [] {
        GDALAllRegister();
        // 192 MiB for GDAL's block cache, which is shared by the whole process.
        GDALSetCacheMax64(201326592);
        WriteBenchFiles f;
        f.dir = fs::temp_directory_path() / "vuo-geotiff-write-bench";
        fs::create_directories(f.dir);
        f.rgb = (f.dir / "rgb_imagery.tif").string();
        f.tiles = (f.dir / "tiles.tif").string();
        std::string utm = write_bench_wkt(32633);
        // Only the existence of a file is tested, so pictures are reused between runs. After
        // changing a size, the texture or the creation options, delete the directory to have them
        // made again. The first picture gets no levels because building them is what the overview
        // benchmarks time.
        if (!fs::exists(f.rgb)) write_bench_rgb(f.rgb, kWriteRgb, utm, 400000, 5000000, false, true);
        if (!fs::exists(f.tiles)) write_bench_rgb(f.tiles, kWriteTiles, utm, 420000, 5100000, true, false);
        // A GeoTIFF key directory: a header of four values ending in the key count, 3, then four
        // values per key. The keys say projected coordinates, pixels as areas, and EPSG 32633,
        // which must match the code used for the WKT above.
        f.utm_keys = {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633};
        return f;
    }();
    return files;
}

// The error_code overload does not throw; a file that cannot be measured counts as 0 bytes.
std::uint64_t write_bench_size(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

// Computes the rows inside the writer's callback, so generating the pattern is part of the timed
// work, as it is on the GDAL side.
void GeoTiffWrite_StripsWithLevels_Ours(benchmark::State& state) {
    const auto& files = write_bench_files();
    vuo::Georef g;
    g.geo_keys = files.utm_keys;
    // Here the order is x step per column, x step per row, x origin, then the same for y. It
    // places the picture exactly where the GDAL benchmark's differently ordered array does.
    g.transform = {10, 0, 400000, 0, -10, 5000000};
    g.width = g.height = kWriteResult;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto file = vuo::write_strips<float>(
            g, -9999.0f, 256, [](std::uint32_t first, std::uint32_t end, std::vector<float>& out) -> vuo::Status {
                // The callback fills rows first up to but not including end, and the buffer starts
                // at row first. With first = 256, the pixel at column 5 of row 257 lands at index
                // 8192 + 5 = 8197 and holds 806 × 0.25 = 201.5.
                out.resize(std::size_t(kWriteResult) * (end - first));
                for (std::uint32_t r = first; r < end; ++r)
                    for (std::uint32_t c = 0; c < kWriteResult; ++c)
                        out[std::size_t(r - first) * kWriteResult + c] = write_bench_pattern(c, r);
                return {};
            });
        if (!file) {
            state.SkipWithError(file.error().message.c_str());
            return;
        }
        bytes = file->size().value();
    }
    state.counters["bytes_written"] = static_cast<double>(bytes);
    // The rate is based on bytes of output, not on pixels, so a writer that makes a smaller file
    // in the same time shows a lower rate. Compare the two sides by time.
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}

void GeoTiffWrite_StripsWithLevels_Gdal(benchmark::State& state) {
    const auto& files = write_bench_files();
    std::string wkt = write_bench_wkt(32633), path = (files.dir / "gdal_result.tif").string();
    std::vector<float> strip(std::size_t(kWriteResult) * 256);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // Strips of 256 rows match the groups written below, so each write fills one whole strip.
        char** options = CSLSetNameValue(nullptr, "BLOCKYSIZE", "256");
        void* ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), int(kWriteResult), int(kWriteResult), 1,
                              kWriteGdalFloat32, options);
        CSLDestroy(options);
        double gt[6] = {400000, 10, 0, 5000000, 0, -10};
        GDALSetGeoTransform(ds, gt);
        GDALSetProjection(ds, wkt.c_str());
        void* band = GDALGetRasterBand(ds, 1);
        for (std::uint32_t first = 0; first < kWriteResult; first += 256) {
            for (std::uint32_t r = first; r < first + 256; ++r)
                for (std::uint32_t c = 0; c < kWriteResult; ++c)
                    strip[std::size_t(r - first) * kWriteResult + c] = write_bench_pattern(c, r);
            // Zero for both spacings means tightly packed samples and rows.
            GDALRasterIO(band, kWriteWrite, 0, int(first), int(kWriteResult), 256, strip.data(), int(kWriteResult), 256,
                         kWriteGdalFloat32, 0, 0);
        }
        int factors[] = {2, 4, 8, 16, 32, 64};
        GDALBuildOverviews(ds, "AVERAGE", 6, factors, 0, nullptr, nullptr, nullptr);
        // Closing flushes what is still cached, so it belongs inside the timing and has to come
        // before the size is read.
        GDALClose(ds);
        bytes = write_bench_size(path);
        // Deleting the result is not part of the work compared, so the clock is stopped for it.
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.counters["bytes_written"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}

// Reads the picture one row of blocks at a time, joins the blocks into full-width rows and pushes
// these into the pyramid writer, which is then finished and turned into a file. Opening the
// picture is left out of the timing.
void GeoTiffWrite_OverviewLevels_Ours(benchmark::State& state) {
    const auto& files = write_bench_files();
    auto opened = vuo::open_picture(files.rgb);
    if (!opened) {
        state.SkipWithError(opened.error().message.c_str());
        return;
    }
    const vuo::PicturePtr& pic = *opened;
    const vuo::PictureLevel& L = pic->levels[0];
    const std::uint32_t bands = pic->bands;
    std::vector<std::uint8_t> rows(std::size_t(L.width) * L.block_height * bands);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto w = vuo::pyramid_writer_new<std::uint8_t>(L.width, L.height, bands, true, true, pic->nodata);
        auto reader = vuo::new_block_reader(pic, 0);
        for (std::uint32_t by = 0; by < L.blocks_down && w; ++by) {
            // The last row of blocks may reach past the picture. A height of 8200 with blocks of
            // 256 would leave 8 rows for it; at 8192 each one has the full 256.
            std::uint32_t h = std::min(L.block_height, L.height - by * L.block_height);
            for (std::uint32_t bx = 0; bx < L.blocks_across; ++bx) {
                // Blocks are numbered row by row: with 32 across, the block at by = 2, bx = 3 is
                // 67.
                auto block = vuo::read_block(reader, by * L.blocks_across + bx);
                if (!block) {
                    state.SkipWithError(block.error().message.c_str());
                    return;
                }
                const vuo::Block& b = **block;
                // Columns beyond the picture's right edge are dropped. The copy steps through the
                // source by the block's own width and through the target by the picture's width,
                // so the two strides must not be swapped.
                std::uint32_t x0 = bx * L.block_width, cols = std::min(L.block_width, L.width - x0);
                for (std::uint32_t y = 0; y < h; ++y)
                    std::memcpy(rows.data() + (std::size_t(y) * L.width + x0) * bands,
                                b.bytes.data() + std::size_t(y) * b.width * bands, std::size_t(cols) * bands);
            }
            // Called only after the whole row of blocks has been copied into rows, when no
            // reference to a block is in use any more.
            vuo::forget_blocks(reader);
            if (auto s = vuo::push_rows_in_chunks(*w, rows.data(), std::size_t(h) * L.width * bands); !s) {
                state.SkipWithError(s.error().message.c_str());
                return;
            }
        }
        auto levels = vuo::finish_pyramid(std::move(*w));
        if (!levels) {
            state.SkipWithError(levels.error().message.c_str());
            return;
        }
        auto file = vuo::build_overview_file<std::uint8_t>(*pic, L.width, L.height, std::move(*levels), 1);
        if (!file) {
            state.SkipWithError(file.error().message.c_str());
            return;
        }
        bytes = file->size().value();
    }
    state.counters["bytes_written"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}

void GeoTiffWrite_OverviewLevels_Gdal(benchmark::State& state) {
    const auto& files = write_bench_files();
    std::string copy = (files.dir / "gdal_copy.tif").string();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // GDAL adds the levels to the file itself, so each iteration needs a fresh copy without
        // them. Making it is kept out of the timing.
        fs::copy_file(files.rgb, copy, fs::copy_options::overwrite_existing);
        std::uint64_t before = write_bench_size(copy);
        state.ResumeTiming();
        // Update mode makes GDAL store the levels inside this file; opened read-only, it would put
        // them in a separate .ovr file and the growth measured below would miss them.
        void* ds = GDALOpen(copy.c_str(), kWriteUpdate);
        // Five halvings take 8192 pixels down to 256.
        int factors[] = {2, 4, 8, 16, 32};
        GDALBuildOverviews(ds, "AVERAGE", 5, factors, 0, nullptr, nullptr, nullptr);
        GDALClose(ds);
        bytes = write_bench_size(copy) - before;
    }
    fs::remove(copy);
    state.counters["bytes_written"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}

// The 16 × 16 tiles at the native zoom around the picture's centre (even-aligned) and the 64 above them.
std::vector<std::array<std::uint32_t, 3>> write_bench_tile_list(const vuo::Picture& p) {
    auto [low, high] = vuo::tile_zoom_range(p, 3);
    (void)low;
    double cx = p.levels[0].width / 2.0, cy = p.levels[0].height / 2.0;
    const auto& t = p.transform;
    // The rotation terms are left out, which is right for the north-up pictures made here. For the
    // tile picture the centre is pixel 8192, 8192, at easting 501920 and northing 5018080.
    auto [lon, lat] = vuo::unproject_to_lonlat(p.crs, p.zone, t[0] * cx + t[2], t[4] * cy + t[5]);
    auto [e, n] = vuo::lonlat_to_mercator(lon, lat);
    double S = vuo::kTileFullExtent / std::exp2(high);
    // Columns count east from the left edge of the Mercator square and rows south from its top,
    // hence the opposite signs. Clearing the low four bits and then stepping back 8 keeps the
    // start even: column 8803 becomes 8800, then 8792, so the block spans 8792 to 8807. The values
    // are unsigned, so the rounded ones must not be 0.
    auto x0 = static_cast<std::uint32_t>((e + vuo::kTileHalfExtent) / S) & ~15u;
    auto y0 = static_cast<std::uint32_t>((vuo::kTileHalfExtent - n) / S) & ~15u;
    x0 -= 8;
    y0 -= 8;
    std::vector<std::array<std::uint32_t, 3>> out;
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 16; ++x) out.push_back({high, x0 + x, y0 + y});
    // An even start makes x0 / 2 exact, so these 8 × 8 parents cover the same ground as the 256
    // tiles before them. With the example above they are columns 4396 to 4403.
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) out.push_back({std::uint32_t(high - 1), x0 / 2 + x, y0 / 2 + y});
    return out;
}

void GeoTiffTiles_Render_Ours(benchmark::State& state) {
    const auto& files = write_bench_files();
    auto opened = vuo::open_picture(files.tiles);
    if (!opened) {
        state.SkipWithError(opened.error().message.c_str());
        return;
    }
    // The GDAL side copies samples unscaled, so the ranges here span the whole byte.
    vuo::TileStyle style{{0, 1, 2}, {{0, 255}, {0, 255}, {0, 255}}, vuo::Palette::gray, {}};
    auto tiles = write_bench_tile_list(**opened);
    std::uint64_t png_bytes = 0;
    // Draws the full list once and returns false after reporting a failure, so that the caller
    // stops. The byte total restarts with each pass and so describes a single one.
    auto run = [&]() -> bool {
        png_bytes = 0;
        for (const auto& [z, x, y] : tiles) {
            auto png = vuo::render_tile(*opened, style, static_cast<std::uint8_t>(z), x, y);
            // A tile can fail in two ways: with an error, or with a successful result that holds
            // no picture. Either ends the benchmark, since a skipped tile would make the pass look
            // faster.
            if (!png || !*png) {
                state.SkipWithError(png ? "a tile was not drawn" : png.error().message.c_str());
                return false;
            }
            png_bytes += (*png)->size();
        }
        return true;
    };
    if (!run()) return;  // warm caches
    for (auto _ : state)
        if (!run()) return;
    // The counter is multiplied by the iterations, divided by the time and then inverted, which
    // leaves milliseconds per tile. For 320 tiles the value is 0.32; a pass of 1.6 s gives 0.2,
    // inverted 5 ms.
    state.counters["ms_per_tile"] = benchmark::Counter(double(tiles.size()) / 1000.0,
                                                       benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["png_bytes"] = static_cast<double>(png_bytes);
    state.SetItemsProcessed(state.iterations() * std::int64_t(tiles.size()));
}

void GeoTiffTiles_Render_Gdal(benchmark::State& state) {
    const auto& files = write_bench_files();
    // Our reader is used here only to work out the tile list, so both sides draw identical tiles.
    auto opened = vuo::open_picture(files.tiles);
    if (!opened) {
        state.SkipWithError(opened.error().message.c_str());
        return;
    }
    auto tiles = write_bench_tile_list(**opened);
    std::string dst = write_bench_wkt(3857);
    void* src = GDALOpen(files.tiles.c_str(), kWriteRead);
    // The source projection is taken from the file. The 0 selects nearest-neighbour resampling and
    // 0.0 asks for exact coordinate transforms. Pixels are warped when they are read, so this cost
    // falls within the tile loop.
    void* vrt = GDALAutoCreateWarpedVRT(src, nullptr, dst.c_str(), 0, 0.0, nullptr);
    double gt[6];
    GDALGetGeoTransform(vrt, gt);
    const int W = GDALGetRasterXSize(vrt), H = GDALGetRasterYSize(vrt);
    void* mem_driver = GDALGetDriverByName("MEM");
    void* png_driver = GDALGetDriverByName("PNG");
    std::vector<unsigned char> rgba(256 * 256 * 4);
    int bands3[3] = {1, 2, 3}, bands4[4] = {1, 2, 3, 4};
    std::uint64_t png_bytes = 0;
    auto run = [&] {
        png_bytes = 0;
        for (const auto& [z, x, y] : tiles) {
            // The tile's window of the warped picture, clipped to it as gdal2tiles does.
            double S = vuo::kTileFullExtent / std::exp2(z);
            double minx = x * S - vuo::kTileHalfExtent, maxy = vuo::kTileHalfExtent - y * S;
            // gt[5] is negative, so dividing by it turns a distance southwards into a positive
            // row; the tile height below negates it for the same reason.
            double rx = (minx - gt[0]) / gt[1], ry = (maxy - gt[3]) / gt[5];
            double rsx = S / gt[1], rsy = S / -gt[5];
            // The small offset keeps a position such as 511.9999 from being cut to 511, while the
            // sizes are rounded to the nearest pixel.
            int ix = int(rx + 0.001), iy = int(ry + 0.001), isx = int(rsx + 0.5), isy = int(rsy + 0.5);
            int wx = 0, wy = 0, wsx = 256, wsy = 256;
            // A tile starting left of the picture gets a narrower window placed further right.
            // With ix = -50 and isx = 200, wx becomes 64, wsx 192 and isx 150. The target values
            // are worked out from the uncut isx, so they come first.
            if (ix < 0) {
                int cut = -ix;
                wx = int(256.0 * cut / isx);
                wsx -= wx;
                isx -= cut;
                ix = 0;
            }
            // The right edge shortens the window without moving it: with W = 1000, ix = 900 and
            // isx = 200, half the tile remains, so wsx is 128 and isx 100.
            if (ix + isx > W) {
                wsx = int(256.0 * (W - ix) / isx);
                isx = W - ix;
            }
            if (iy < 0) {
                int cut = -iy;
                wy = int(256.0 * cut / isy);
                wsy -= wy;
                isy -= cut;
                iy = 0;
            }
            if (iy + isy > H) {
                wsy = int(256.0 * (H - iy) / isy);
                isy = H - iy;
            }
            // The buffer is shared by all tiles, and a clipped window does not overwrite all of
            // it, so the previous tile would otherwise show through.
            std::fill(rgba.begin(), rgba.end(), 0);
            // A tile wholly outside the picture ends with a size of zero or less; it is not read
            // and stays transparent.
            if (isx > 0 && isy > 0 && wsx > 0 && wsy > 0)
                GDALDatasetRasterIO(vrt, kWriteRead, ix, iy, isx, isy, rgba.data() + (wy * 256 + wx) * 4, wsx, wsy,
                                    kWriteGdalByte, 3, bands3, 4, 256 * 4, 1);
            for (std::size_t i = 0; i < rgba.size(); i += 4)
                rgba[i + 3] = rgba[i] || rgba[i + 1] || rgba[i + 2] ? 255 : 0;  // alpha from nodata 0
            // GDAL's PNG driver can only copy an existing dataset, so the pixels go through one
            // held in memory.
            void* mem = GDALCreate(mem_driver, "", 256, 256, 4, kWriteGdalByte, nullptr);
            GDALDatasetRasterIO(mem, kWriteWrite, 0, 0, 256, 256, rgba.data(), 256, 256, kWriteGdalByte, 4, bands4, 4,
                                256 * 4, 1);
            void* png = GDALCreateCopy(png_driver, "/vsimem/vuo_tile.png", mem, 0, nullptr, nullptr, nullptr);
            // The PNG has to be closed before its length is taken, so that the file is complete.
            GDALClose(png);
            GDALClose(mem);
            unsigned long long n = 0;
            // With 0 as the last argument the buffer stays with the in-memory file, so it is not
            // freed here; only its length is used. Unlinking releases it and frees the name for
            // the next tile.
            VSIGetMemFileBuffer("/vsimem/vuo_tile.png", &n, 0);
            png_bytes += n;
            VSIUnlink("/vsimem/vuo_tile.png");
        }
    };
    run();  // warm caches
    for (auto _ : state) run();
    // The warped dataset reads from src, so it is closed first.
    GDALClose(vrt);
    GDALClose(src);
    state.counters["ms_per_tile"] = benchmark::Counter(double(tiles.size()) / 1000.0,
                                                       benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["png_bytes"] = static_cast<double>(png_bytes);
    state.SetItemsProcessed(state.iterations() * std::int64_t(tiles.size()));
}

}  // namespace

// Each repetition times one iteration and calls the function again, so its setup, and for the
// tiles the untimed warming pass, is repeated too. Only the aggregates over the five repetitions
// are reported. The last part of each name tells the two sides of a pair apart.
BENCHMARK(GeoTiffWrite_StripsWithLevels_Ours)->Name("GeoTiffWrite/StripsWithLevels/ours")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffWrite_StripsWithLevels_Gdal)->Name("GeoTiffWrite/StripsWithLevels/gdal")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffWrite_OverviewLevels_Ours)->Name("GeoTiffWrite/OverviewLevels/ours")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffWrite_OverviewLevels_Gdal)->Name("GeoTiffWrite/OverviewLevels/gdal")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffTiles_Render_Ours)->Name("GeoTiffTiles/Render/ours")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GeoTiffTiles_Render_Gdal)->Name("GeoTiffTiles/Render/gdal")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

#endif  // VUO_BENCH_GDAL
