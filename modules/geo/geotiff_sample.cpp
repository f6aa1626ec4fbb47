#include "modules/geo/geotiff_sample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_read_once.h"
#include "modules/geo/geotiff_window.h"

namespace vuo {

namespace {

constexpr double kSampleNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kSampleBlockBudget = 33554432;

bool sample_is_nodata(const Picture& p, double v) {
    if (!p.nodata || std::isnan(*p.nodata)) return false;
    if (p.sample_type == SampleType::f32) return static_cast<float>(v) == static_cast<float>(*p.nodata);
    return v == *p.nodata;
}

std::uint64_t sample_ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

struct PreviewPlan {
    std::size_t level = 0;
    std::uint32_t w = 1, h = 1;
    std::vector<std::uint32_t> columns, rows;
};

// Position k of n spread over `length` pixels: floor((k + 0.5) · length / n), at most length − 1. While
// 2 · n · length stays below 2^53 the quotient (2k + 1) · length / 2n, stepped without a division, is the
// same number as the floating-point one (no rounding can reach the next whole number).
void preview_positions(std::uint32_t length, std::uint32_t n, std::vector<std::uint32_t>& out) {
    out.resize(n);
    const std::uint64_t last = length - 1ull;
    if (std::uint64_t(n) * length < (1ull << 52)) {
        const std::uint64_t d = 2ull * n, step = 2ull * length;
        const std::uint64_t step_q = step / d, step_r = step % d;
        std::uint64_t q = length / d, r = length % d;
        if (step_r == 0) {
            // Evenly spaced (a level exactly the preview's size among them): no carry, so no chain from one
            // position to the next.
            for (std::uint32_t k = 0; k < n; ++k) out[k] = static_cast<std::uint32_t>(std::min(q + k * step_q, last));
            return;
        }
        for (std::uint32_t k = 0; k < n; ++k) {
            out[k] = static_cast<std::uint32_t>(std::min(q, last));
            q += step_q;
            r += step_r;
            if (r >= d) {
                r -= d;
                ++q;
            }
        }
        return;
    }
    for (std::uint32_t k = 0; k < n; ++k)
        out[k] = static_cast<std::uint32_t>(std::min<double>(std::floor((k + 0.5) * length / n), length - 1.0));
}

PreviewPlan preview_plan(const Picture& p, std::uint32_t size) {
    const PictureLevel& full = p.levels[0];
    double f = double(std::max(full.width, full.height)) / size;
    if (f < 1) f = 1;
    PreviewPlan plan;
    plan.w = static_cast<std::uint32_t>(std::max(1.0, std::round(full.width / f)));
    plan.h = static_cast<std::uint32_t>(std::max(1.0, std::round(full.height / f)));
    plan.level = 0;
    for (std::size_t i = p.levels.size(); i-- > 0;) {
        if (p.levels[i].width >= plan.w && p.levels[i].height >= plan.h) {
            plan.level = i;
            break;
        }
    }
    const PictureLevel& L = p.levels[plan.level];
    preview_positions(L.width, plan.w, plan.columns);
    preview_positions(L.height, plan.h, plan.rows);
    return plan;
}

// The plan's columns and rows never decrease, so a block changes only where a value passes the current
// block's end: one division per block, not per value.
std::uint64_t preview_distinct(const std::vector<std::uint32_t>& v, std::uint32_t block) {
    std::uint64_t n = 0;
    std::uint64_t begin = 0, end = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0 && v[i] >= begin && v[i] < end) continue;
        ++n;
        begin = std::uint64_t(v[i] / block) * block;
        end = begin + block;
    }
    return n;
}

// Samples of one block row read as doubles in column order: appending them through this iterator writes each
// value of a large result once, straight from the block. `Packed` samples lie side by side.
template <class T, bool Packed>
struct BlockSamples {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;

    const unsigned char* at = nullptr;
    std::ptrdiff_t step = 1;  // samples from one value to the next when not packed

    std::ptrdiff_t stride() const { return (Packed ? 1 : step) * std::ptrdiff_t(sizeof(T)); }
    double operator*() const {
        T v;
        std::memcpy(&v, at, sizeof(T));
        return static_cast<double>(v);
    }
    double operator[](std::ptrdiff_t n) const { return *(*this + n); }
    BlockSamples& operator++() { at += stride(); return *this; }
    BlockSamples operator++(int) { BlockSamples old = *this; ++*this; return old; }
    BlockSamples& operator--() { at -= stride(); return *this; }
    BlockSamples operator--(int) { BlockSamples old = *this; --*this; return old; }
    BlockSamples& operator+=(std::ptrdiff_t n) { at += n * stride(); return *this; }
    BlockSamples& operator-=(std::ptrdiff_t n) { at -= n * stride(); return *this; }
    friend BlockSamples operator+(BlockSamples a, std::ptrdiff_t n) { return a += n; }
    friend BlockSamples operator+(std::ptrdiff_t n, BlockSamples a) { return a += n; }
    friend BlockSamples operator-(BlockSamples a, std::ptrdiff_t n) { return a -= n; }
    friend std::ptrdiff_t operator-(const BlockSamples& a, const BlockSamples& b) { return (a.at - b.at) / a.stride(); }
    friend bool operator==(const BlockSamples& a, const BlockSamples& b) { return a.at == b.at; }
    friend auto operator<=>(const BlockSamples& a, const BlockSamples& b) { return a.at <=> b.at; }
};

template <class T>
void window_take(const unsigned char* src, std::size_t step, std::uint32_t n, std::vector<double>& dst) {
    if (step == 1) {
        BlockSamples<T, true> from{src, 1};
        dst.insert(dst.end(), from, from + n);
    } else {
        BlockSamples<T, false> from{src, static_cast<std::ptrdiff_t>(step)};
        dst.insert(dst.end(), from, from + n);
    }
}

// Appends n samples of one band from one block row, widened and cleaned.
void window_append(const Picture& p, const Block& b, std::size_t first, std::size_t step, std::uint32_t n,
                   std::vector<double>& dst) {
    const unsigned char* src = b.bytes.data() + first * sample_bytes(b.type);
    const std::size_t at = dst.size();
    switch (b.type) {
        case SampleType::u8: window_take<std::uint8_t>(src, step, n, dst); break;
        case SampleType::i8: window_take<std::int8_t>(src, step, n, dst); break;
        case SampleType::u16: window_take<std::uint16_t>(src, step, n, dst); break;
        case SampleType::i16: window_take<std::int16_t>(src, step, n, dst); break;
        case SampleType::u32: window_take<std::uint32_t>(src, step, n, dst); break;
        case SampleType::i32: window_take<std::int32_t>(src, step, n, dst); break;
        case SampleType::f32: window_take<float>(src, step, n, dst); break;
        case SampleType::f64: window_take<double>(src, step, n, dst); break;
    }
    bool floats = b.type == SampleType::f32 || b.type == SampleType::f64;
    if (floats || (p.nodata && !std::isnan(*p.nodata)))
        for (std::size_t x = at; x < dst.size(); ++x) dst[x] = picture_clean_value(p, dst[x]);
}

// The chosen columns of a preview that fall in one block column: [first, end) into the plan's columns.
struct PreviewRun {
    std::uint32_t first = 0, end = 0;
    std::uint32_t block_column = 0;
    std::uint32_t x0 = 0;  // the first column's place in its block
    bool packed = false;   // neighbouring columns: one stretch of each block row
};

// Fills every band of `out` row by row, each band's values appended in order straight from the blocks, so the
// large result is written once, never cleared or copied first. Runs read their blocks in the order a sample
// at a time would first ask for them, so the same blocks are decoded and the same first failure is reported.
// One copy per sample type keeps the choices out of the row loop.
template <class T>
Result<void> preview_fill(
    const Picture& p, const PreviewPlan& plan, const std::vector<PreviewRun>& runs,
    const std::vector<std::uint32_t>& bands, BlockReader& reader, PicturePreview& out) {
    const PictureLevel& L = p.levels[plan.level];
    const std::size_t step = p.planar ? 1 : p.bands;
    const bool clean = p.sample_type == SampleType::f32 || p.sample_type == SampleType::f64 ||
                       (p.nodata && !std::isnan(*p.nodata));
    // Only runs that pick columns apart, or reach past a short block, go through it.
    std::vector<double> scratch;
    // The block each run and band read last: neighbouring preview rows mostly share it, and the reader keeps
    // every block it handed out until it ends, so the pointer stays valid.
    std::vector<const Block*> held(runs.size() * bands.size(), nullptr);
    std::vector<std::uint64_t> held_index(held.size(), 0);
    // One preview row, or `rows` preview rows that are neighbouring rows of the block, of one run and band.
    auto append = [&](const Block& b, std::size_t y, std::uint32_t rows, const PreviewRun& run, std::size_t band,
                      std::vector<double>& dst) {
        const std::uint32_t n = run.end - run.first;
        const std::uint32_t* columns = plan.columns.data() + run.first;
        const std::size_t count = b.bytes.size() / sizeof(T);
        const std::size_t at = dst.size();
        // A run of whole block rows is one stretch of the block for all its rows.
        const std::uint32_t together = run.packed && run.x0 == 0 && n == b.width ? rows : 1;
        for (std::uint32_t t = 0; t < rows; t += together) {
            const std::size_t row_base = (y + t) * b.width;
            const std::size_t take = std::size_t(n) * together;
            if (run.packed && (row_base + run.x0 + take - 1) * step + band < count) {
                const unsigned char* src = b.bytes.data() + ((row_base + run.x0) * step + band) * sizeof(T);
                if (step == 1) {
                    BlockSamples<T, true> from{src, 1};
                    dst.insert(dst.end(), from, from + static_cast<std::ptrdiff_t>(take));
                } else {
                    BlockSamples<T, false> from{src, static_cast<std::ptrdiff_t>(step)};
                    dst.insert(dst.end(), from, from + static_cast<std::ptrdiff_t>(take));
                }
                continue;
            }
            // As read_sample gives them: NaN past the block's data.
            if (scratch.size() < n) scratch.resize(plan.w);
            for (std::uint32_t r = 0; r < together; ++r) {
                for (std::uint32_t j = 0; j < n; ++j) {
                    const std::size_t pos = (row_base + std::size_t(r) * b.width + columns[j] % L.block_width) * step + band;
                    if (pos >= count) {
                        scratch[j] = std::numeric_limits<double>::quiet_NaN();
                        continue;
                    }
                    T v;
                    std::memcpy(&v, b.bytes.data() + pos * sizeof(T), sizeof(T));
                    scratch[j] = static_cast<double>(v);
                }
                dst.insert(dst.end(), scratch.data(), scratch.data() + n);
            }
        }
        if (clean)
            for (std::size_t j = at; j < dst.size(); ++j) dst[j] = picture_clean_value(p, dst[j]);
    };
    // Rows never decrease: the block row changes only where a row passes the current block row's end.
    std::uint64_t block_row = 0, block_top = 0, block_end = 0;
    const bool one_run = runs.size() == 1;
    for (std::uint32_t i = 0; i < plan.h;) {
        const std::uint32_t row = plan.rows[i];
        if (i == 0 || row < block_top || row >= block_end) {
            block_row = row / L.block_height;
            block_top = block_row * L.block_height;
            block_end = block_top + L.block_height;
        }
        // With one run, preview rows that follow one another in the block are taken together.
        std::uint32_t rows = 1;
        if (one_run)
            while (i + rows < plan.h && plan.rows[i + rows] == row + rows && row + rows < block_end) ++rows;
        for (std::size_t ri = 0; ri < runs.size(); ++ri) {
            const PreviewRun& run = runs[ri];
            for (std::size_t bi = 0; bi < bands.size(); ++bi) {
                const std::uint64_t plane = p.planar ? bands[bi] : 0;
                const std::uint64_t index = (plane * L.blocks_down + block_row) * L.blocks_across + run.block_column;
                const std::size_t slot = ri * bands.size() + bi;
                if (!held[slot] || held_index[slot] != index) {
                    if (index > 0xFFFFFFFFull) return internal_error("a block outside the picture was asked for");
                    auto block = read_block(reader, static_cast<std::uint32_t>(index));
                    if (!block) return block.error();
                    held[slot] = block->get();
                    held_index[slot] = index;
                }
                append(*held[slot], row - block_top, rows, run, p.planar ? 0 : bands[bi], out.bands[bi]);
            }
        }
        i += rows;
    }
    return {};
}

Result<void> preview_fill_any(const Picture& p, const PreviewPlan& plan, const std::vector<PreviewRun>& runs,
                              const std::vector<std::uint32_t>& bands, BlockReader& reader, PicturePreview& out) {
    switch (p.sample_type) {
        case SampleType::u8: return preview_fill<std::uint8_t>(p, plan, runs, bands, reader, out);
        case SampleType::i8: return preview_fill<std::int8_t>(p, plan, runs, bands, reader, out);
        case SampleType::u16: return preview_fill<std::uint16_t>(p, plan, runs, bands, reader, out);
        case SampleType::i16: return preview_fill<std::int16_t>(p, plan, runs, bands, reader, out);
        case SampleType::u32: return preview_fill<std::uint32_t>(p, plan, runs, bands, reader, out);
        case SampleType::i32: return preview_fill<std::int32_t>(p, plan, runs, bands, reader, out);
        case SampleType::f32: return preview_fill<float>(p, plan, runs, bands, reader, out);
        case SampleType::f64: return preview_fill<double>(p, plan, runs, bands, reader, out);
    }
    return internal_error("a picture of an unknown sample type was read");
}

// A large result is filled at memory speed only when the kernel backs it with huge pages: faulted in 4 KiB at
// a time, a fresh 64 MiB window took longer than decoding all of its tiles. The advice may be refused; the
// values are the same either way. The result is empty with room for `count` values: its callers append every
// value once, so it is never cleared or filled first.
std::vector<double> sample_result(std::size_t count) {
    std::vector<double> out;
    out.reserve(count);
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const std::size_t bytes = count * sizeof(double);
    if (bytes >= 4 * kHugePage) {
        const auto at = reinterpret_cast<std::uintptr_t>(out.data());
        const std::uintptr_t first = (at + kHugePage - 1) & ~(kHugePage - 1), end = (at + bytes) & ~(kHugePage - 1);
        if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
    return out;
}

// Every k-th sample of every k-th row of one band of a block, as sample_as_f64 and the NaN rules give them,
// written at `out`; typed, so a sample costs a load and a conversion rather than a call and a choice of type.
template <class T>
void grid_take(const Picture& p, const Block& b, std::uint64_t k, std::size_t step, std::size_t band, double* out) {
    const std::size_t count = b.bytes.size() / sizeof(T);
    const bool clean = std::is_floating_point_v<T> || (p.nodata && !std::isnan(*p.nodata));
    for (std::uint64_t y = 0; y < b.height; y += k)
        for (std::uint64_t x = 0; x < b.width; x += k) {
            const std::size_t pos = (y * b.width + x) * step + band;
            double v = std::numeric_limits<double>::quiet_NaN();
            if (pos < count) {
                T t;
                std::memcpy(&t, b.bytes.data() + pos * sizeof(T), sizeof(T));
                v = static_cast<double>(t);
            }
            *out++ = clean ? picture_clean_value(p, v) : v;
        }
}

void grid_take_any(const Picture& p, const Block& b, std::uint64_t k, std::size_t step, std::size_t band, double* out) {
    switch (b.type) {
        case SampleType::u8: grid_take<std::uint8_t>(p, b, k, step, band, out); break;
        case SampleType::i8: grid_take<std::int8_t>(p, b, k, step, band, out); break;
        case SampleType::u16: grid_take<std::uint16_t>(p, b, k, step, band, out); break;
        case SampleType::i16: grid_take<std::int16_t>(p, b, k, step, band, out); break;
        case SampleType::u32: grid_take<std::uint32_t>(p, b, k, step, band, out); break;
        case SampleType::i32: grid_take<std::int32_t>(p, b, k, step, band, out); break;
        case SampleType::f32: grid_take<float>(p, b, k, step, band, out); break;
        case SampleType::f64: grid_take<double>(p, b, k, step, band, out); break;
    }
}

// One block of a statistics sample: its index, its size inside the picture, its step and where its values
// go in its band's list. Every place is known before any block is read, so blocks can be read in any order
// and on any thread while the lists come out as one reading in block order gives them.
struct GridPart {
    std::uint32_t index = 0;
    std::uint32_t band = 0;  // position in the bands asked for
    std::uint32_t width = 0, height = 0;
    std::uint64_t k = 1;
    std::size_t at = 0;
};

// The parts are handed out in block order, one at a time, so a thread the system leaves waiting holds up
// only the part it has; `stop_at` is the first part known to have failed, and no part after it is begun.
struct GridWork {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> stop_at{std::numeric_limits<std::size_t>::max()};
};

// What one reader ended with: the first part it failed on, if one. Each reader takes parts in increasing
// order, so that is its earliest failure.
struct GridShare {
    std::size_t failed_at = std::numeric_limits<std::size_t>::max();
    std::optional<Error> error;
};

// Reads parts with a reader of its own until none is left or one before them has failed.
void grid_read_share(const PicturePtr& picture, std::size_t level, const std::vector<std::uint32_t>& bands,
                     const std::vector<GridPart>& parts, GridWork& work, std::vector<std::vector<double>>& out,
                     GridShare& share) {
    auto fail = [&](std::size_t i, Error error) {
        share.failed_at = i;
        share.error = std::move(error);
        std::size_t seen = work.stop_at.load();
        while (i < seen && !work.stop_at.compare_exchange_weak(seen, i)) {
        }
    };
    std::size_t i = 0;
    try {
        const Picture& p = *picture;
        const std::size_t step = p.planar ? 1 : p.bands;
        BlockReader reader = new_block_reader(picture, level);
        // Blocks not cached are decoded into one reused buffer and not kept.
        Block scratch;
        for (i = work.next.fetch_add(1); i < parts.size() && i < work.stop_at.load(); i = work.next.fetch_add(1)) {
            const GridPart& part = parts[i];
            auto block = look_at_block(reader, part.index, scratch);
            if (!block) return fail(i, block.error());
            const Block& b = **block;
            if (b.width != part.width || b.height != part.height)
                return fail(i, internal_error("a sampled block has another size than planned"));
            grid_take_any(p, b, part.k, step, p.planar ? 0 : bands[part.band], out[part.band].data() + part.at);
        }
    } catch (...) {
        fail(std::min(i, parts.size()), internal_error("a statistics sample could not be read"));
    }
}

// Decoding is most of a sample's time and each block's copy out of the file waits on memory, so a sample of
// many small blocks is read by a few threads, each with its own open file. Large blocks stay on one thread:
// every reader holds a decoded block.
constexpr std::size_t kGridPartsPerThread = 32;
constexpr unsigned kGridMostThreads = 4;
constexpr std::uint64_t kGridThreadBlockBytes = 1048576;

unsigned grid_threads(std::size_t parts, std::uint64_t block_bytes) {
    if (block_bytes > kGridThreadBlockBytes) return 1;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(
        std::max<std::size_t>(1, std::min<std::size_t>({kGridMostThreads, cores, parts / kGridPartsPerThread})));
}

std::vector<std::uint32_t> grid_pick(std::uint32_t count, std::uint64_t s) {
    std::vector<std::uint32_t> out;
    if (s == 1) {
        for (std::uint32_t i = 0; i < count; ++i) out.push_back(i);
        return out;
    }
    std::uint64_t first = std::min<std::uint64_t>(count - 1, s / 2);
    for (std::uint64_t i = first; i < count; i += s) out.push_back(static_cast<std::uint32_t>(i));
    return out;
}

}  // namespace

double picture_clean_value(const Picture& p, double v) {
    if (std::isnan(v) || sample_is_nodata(p, v)) return kSampleNaN;
    return v;
}

std::uint32_t rows_per_chunk(const Picture& p, std::uint64_t cells) {
    const PictureLevel& L = p.levels[0];
    std::uint64_t r = cells / L.width;
    if (r == 0) r = 1;
    std::uint64_t k = r / L.block_height;
    if (k == 0) k = 1;
    std::uint64_t rows = k * L.block_height;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, L.height));
}

Result<PicturePreview> sample_preview(const PicturePtr& picture, const std::vector<std::uint32_t>& bands,
                                      std::uint32_t largest) {
    const Picture& p = *picture;
    std::uint32_t size = largest == 0 ? 1 : largest;
    PreviewPlan plan;
    for (;;) {
        plan = preview_plan(p, size);
        const PictureLevel& L = p.levels[plan.level];
        std::uint64_t bands_read = p.planar ? bands.size() : p.bands;
        // Counting the blocks is needed only when every block the plan could touch might pass the budget.
        const double most = double(bands_read) * double(std::min<std::uint64_t>(plan.w, L.blocks_across)) *
                            L.block_width * double(std::min<std::uint64_t>(plan.h, L.blocks_down)) * L.block_height *
                            sample_bytes(p.sample_type);
        if (size < 9 || most <= kSampleBlockBudget / 2) break;
        std::uint64_t bytes = bands_read * (preview_distinct(plan.columns, L.block_width) * L.block_width) *
                              (preview_distinct(plan.rows, L.block_height) * L.block_height) * sample_bytes(p.sample_type);
        if (bytes <= kSampleBlockBudget) break;
        size /= 2;
        if (size < 9) size = 8;
    }
    PicturePreview out;
    out.width = plan.w;
    out.height = plan.h;
    out.bands.resize(bands.size());
    for (auto& b : out.bands) b.reserve(std::size_t(plan.w) * plan.h);
    const PictureLevel& L = p.levels[plan.level];
    std::vector<PreviewRun> runs;
    for (std::uint32_t j = 0; j < plan.w;) {
        const std::uint64_t begin = std::uint64_t(plan.columns[j] / L.block_width) * L.block_width;
        const std::uint64_t end = begin + L.block_width;
        std::uint32_t k = j + 1;
        while (k < plan.w && plan.columns[k] >= begin && plan.columns[k] < end) ++k;
        runs.push_back({j, k, plan.columns[j] / L.block_width, plan.columns[j] % L.block_width,
                        plan.columns[k - 1] - plan.columns[j] == k - 1 - j});
        j = k;
    }
    BlockReader reader = new_block_reader(picture, plan.level);
    if (auto filled = preview_fill_any(p, plan, runs, bands, reader, out); !filled) return filled.error();
    return out;
}

Result<std::vector<std::vector<double>>> sample_grid(const PicturePtr& picture, const std::vector<std::uint32_t>& bands) {
    const Picture& p = *picture;
    std::size_t level = 0;
    for (std::size_t i = p.levels.size(); i-- > 0;) {
        if (std::uint64_t(p.levels[i].width) * p.levels[i].height >= 1048576) {
            level = i;
            break;
        }
    }
    const PictureLevel& L = p.levels[level];
    std::uint64_t block_bytes = std::uint64_t(sample_bytes(p.sample_type)) * (p.planar ? bands.size() : p.bands) *
                                L.block_width * L.block_height;
    if (block_bytes == 0) block_bytes = 1;
    std::uint64_t fit = block_bytes > kSampleBlockBudget ? 0 : kSampleBlockBudget / block_bytes;
    if (fit == 0) fit = 1;
    std::uint64_t s = 1;
    while (sample_ceil_div(L.blocks_across, s) * sample_ceil_div(L.blocks_down, s) > fit) ++s;
    auto cols = grid_pick(L.blocks_across, s);
    auto rows = grid_pick(L.blocks_down, s);
    std::uint64_t n = std::uint64_t(cols.size()) * rows.size();
    std::uint64_t target = n > 100000 ? 0 : 100000 / n;
    if (target < 256) target = 256;
    std::vector<GridPart> parts;
    parts.reserve(cols.size() * rows.size() * bands.size());
    std::vector<std::size_t> counts(bands.size(), 0);
    for (std::uint32_t br : rows)
        for (std::uint32_t bc : cols)
            for (std::size_t bi = 0; bi < bands.size(); ++bi) {
                std::uint64_t plane = p.planar ? bands[bi] : 0;
                std::uint64_t index = (plane * L.blocks_down + br) * L.blocks_across + bc;
                GridPart part;
                part.index = static_cast<std::uint32_t>(index);
                part.band = static_cast<std::uint32_t>(bi);
                part.width = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(L.block_width, L.width - std::uint64_t(bc) * L.block_width));
                part.height = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(L.block_height, L.height - std::uint64_t(br) * L.block_height));
                std::uint64_t k = static_cast<std::uint64_t>(
                    std::floor(std::sqrt(double(part.width) * part.height / double(target))));
                part.k = k == 0 ? 1 : k;
                part.at = counts[bi];
                counts[bi] += sample_ceil_div(part.width, part.k) * sample_ceil_div(part.height, part.k);
                parts.push_back(part);
            }
    std::vector<std::vector<double>> out(bands.size());
    for (std::size_t bi = 0; bi < bands.size(); ++bi) out[bi].resize(counts[bi]);
    const unsigned threads = grid_threads(
        parts.size(), std::uint64_t(sample_bytes(p.sample_type)) * (p.planar ? 1 : p.bands) * L.block_width * L.block_height);
    std::vector<GridShare> shares(threads);
    GridWork work;
    auto read_share = [&](unsigned t) { grid_read_share(picture, level, bands, parts, work, out, shares[t]); };
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    for (unsigned t = 1; t < threads; ++t) {
        // A thread the system will not start leaves its parts to the others.
        try {
            helpers.emplace_back(read_share, t);
        } catch (...) {
        }
    }
    read_share(0);
    for (auto& h : helpers) h.join();
    // The failure a reading in block order meets first.
    const GridShare* failed = nullptr;
    for (const GridShare& s : shares)
        if (s.error && (!failed || s.failed_at < failed->failed_at)) failed = &s;
    if (failed) return *failed->error;
    return out;
}

Result<PointValue> picture_value_at(const PicturePtr& picture, double lon, double lat, std::uint32_t band) {
    const Picture& p = *picture;
    auto [col, row] = lonlat_to_pixel(p, lon, lat);
    PointValue out;
    if (!(col >= 0 && col < p.levels[0].width && row >= 0 && row < p.levels[0].height)) return out;
    out.outside = false;
    out.column = static_cast<std::uint32_t>(col);
    out.row = static_cast<std::uint32_t>(row);
    BlockReader reader = new_block_reader(picture, 0);
    auto v = read_sample(reader, band, out.column, out.row);
    if (!v) return v.error();
    out.value = *v;
    out.valid = !std::isnan(*v) && !sample_is_nodata(p, *v);
    return out;
}

Result<std::vector<double>> sample_window(const PicturePtr& picture, std::uint32_t band, std::uint32_t first,
                                          std::uint32_t end) {
    const Picture& p = *picture;
    const PictureLevel& L = p.levels[0];
    if (first >= end || end > L.height) return internal_error("rows outside the picture were asked for");
    std::vector<double> out = sample_result(std::size_t(L.width) * (end - first));
    BlockReader reader = new_block_reader(picture, 0);
    std::uint64_t plane = p.planar ? band : 0;
    std::size_t step = p.planar ? 1 : p.bands;
    std::size_t offset = p.planar ? 0 : band;
    std::vector<const Block*> across(L.blocks_across);
    for (std::uint32_t br = first / L.block_height; br <= (end - 1) / L.block_height; ++br) {
        // The block row's blocks in the order before its rows are appended one after another.
        for (std::uint32_t bc = 0; bc < L.blocks_across; ++bc) {
            std::uint64_t index = (plane * L.blocks_down + br) * L.blocks_across + bc;
            auto block = read_block(reader, static_cast<std::uint32_t>(index));
            if (!block) return block.error();
            across[bc] = block->get();  // the reader holds it until forget_blocks
        }
        std::uint64_t top = std::uint64_t(br) * L.block_height;
        std::uint64_t from = std::max<std::uint64_t>(first, top);
        std::uint64_t to = std::min<std::uint64_t>(end, top + L.block_height);
        for (std::uint64_t row = from; row < to; ++row) {
            for (std::uint32_t bc = 0; bc < L.blocks_across; ++bc) {
                const Block& b = *across[bc];
                const std::uint32_t part = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(L.block_width, L.width - std::uint64_t(bc) * L.block_width));
                const std::uint32_t n = std::min(b.width, part);
                std::size_t base = (row - top) * b.width;
                // Rows past the block's data (a short decode) are NaN, as sample_as_f64 would give.
                if (row - top < b.height && (base + n) * step <= b.sample_count()) {
                    window_append(p, b, base * step + offset, step, n, out);
                    out.insert(out.end(), part - n, kSampleNaN);
                } else {
                    out.insert(out.end(), part, kSampleNaN);
                }
            }
        }
        forget_blocks(reader);
    }
    return out;
}

}  // namespace vuo
