#include "modules/geo/geotiff_sample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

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
    plan.columns.resize(plan.w);
    plan.rows.resize(plan.h);
    for (std::uint32_t j = 0; j < plan.w; ++j)
        plan.columns[j] = static_cast<std::uint32_t>(
            std::min<double>(std::floor((j + 0.5) * L.width / plan.w), L.width - 1.0));
    for (std::uint32_t i = 0; i < plan.h; ++i)
        plan.rows[i] = static_cast<std::uint32_t>(
            std::min<double>(std::floor((i + 0.5) * L.height / plan.h), L.height - 1.0));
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

template <class T>
void window_widen(const unsigned char* src, std::size_t step, std::uint32_t n, double* dst) {
    for (std::uint32_t x = 0; x < n; ++x) {
        T v;
        std::memcpy(&v, src + std::size_t(x) * step * sizeof(T), sizeof(T));
        dst[x] = static_cast<double>(v);
    }
}

// One block row's worth of samples of one band, widened and cleaned in place.
void window_copy(const Picture& p, const Block& b, std::size_t first, std::size_t step, std::uint32_t n, double* dst) {
    const unsigned char* src = b.bytes.data() + first * sample_bytes(b.type);
    switch (b.type) {
        case SampleType::u8: window_widen<std::uint8_t>(src, step, n, dst); break;
        case SampleType::i8: window_widen<std::int8_t>(src, step, n, dst); break;
        case SampleType::u16: window_widen<std::uint16_t>(src, step, n, dst); break;
        case SampleType::i16: window_widen<std::int16_t>(src, step, n, dst); break;
        case SampleType::u32: window_widen<std::uint32_t>(src, step, n, dst); break;
        case SampleType::i32: window_widen<std::int32_t>(src, step, n, dst); break;
        case SampleType::f32: window_widen<float>(src, step, n, dst); break;
        case SampleType::f64: window_widen<double>(src, step, n, dst); break;
    }
    bool floats = b.type == SampleType::f32 || b.type == SampleType::f64;
    if (floats || (p.nodata && !std::isnan(*p.nodata)))
        for (std::uint32_t x = 0; x < n; ++x) dst[x] = picture_clean_value(p, dst[x]);
}

// Neighbouring samples widened to doubles; the compiler turns this into vector conversions.
template <class T>
void widen_run(const unsigned char* src, std::uint32_t n, double* dst) {
    for (std::uint32_t j = 0; j < n; ++j) {
        T v;
        std::memcpy(&v, src + std::size_t(j) * sizeof(T), sizeof(T));
        dst[j] = static_cast<double>(v);
    }
}

template <class T>
void preview_take(const Block& b, const std::uint32_t* columns, std::uint32_t n, std::size_t y, std::uint32_t block_width,
                  std::size_t step, std::size_t band, double* dst) {
    const std::size_t count = b.sample_count();
    const std::size_t row_base = y * b.width;
    const std::size_t x0 = columns[0] % block_width;
    // Neighbouring columns read one stretch of the row.
    if (columns[n - 1] - columns[0] == n - 1 && (row_base + x0 + n - 1) * step + band < count) {
        const unsigned char* src = b.bytes.data() + ((row_base + x0) * step + band) * sizeof(T);
        if (step == 1) {
            widen_run<T>(src, n, dst);
        } else {
            window_widen<T>(src, step, n, dst);
        }
        return;
    }
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::size_t pos = (row_base + columns[j] % block_width) * step + band;
        if (pos >= count) {
            dst[j] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        T v;
        std::memcpy(&v, b.bytes.data() + pos * sizeof(T), sizeof(T));
        dst[j] = static_cast<double>(v);
    }
}

// The samples of one preview row that fall in one block, as read_sample gives them (NaN past the block's data).
void preview_copy(const Block& b, const std::uint32_t* columns, std::uint32_t n, std::size_t y, std::uint32_t block_width,
                  std::size_t step, std::size_t band, double* dst) {
    switch (b.type) {
        case SampleType::u8: preview_take<std::uint8_t>(b, columns, n, y, block_width, step, band, dst); break;
        case SampleType::i8: preview_take<std::int8_t>(b, columns, n, y, block_width, step, band, dst); break;
        case SampleType::u16: preview_take<std::uint16_t>(b, columns, n, y, block_width, step, band, dst); break;
        case SampleType::i16: preview_take<std::int16_t>(b, columns, n, y, block_width, step, band, dst); break;
        case SampleType::u32: preview_take<std::uint32_t>(b, columns, n, y, block_width, step, band, dst); break;
        case SampleType::i32: preview_take<std::int32_t>(b, columns, n, y, block_width, step, band, dst); break;
        case SampleType::f32: preview_take<float>(b, columns, n, y, block_width, step, band, dst); break;
        case SampleType::f64: preview_take<double>(b, columns, n, y, block_width, step, band, dst); break;
    }
}

// A large result is filled at memory speed only when the kernel backs it with huge pages: faulted in 4 KiB at
// a time, a fresh 64 MiB window took longer than decoding all of its tiles. The advice may be refused; the
// values are the same either way.
std::vector<double> sample_result(std::size_t count, double fill) {
    std::vector<double> out;
    out.reserve(count);
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const std::size_t bytes = count * sizeof(double);
    if (bytes >= 4 * kHugePage) {
        const auto at = reinterpret_cast<std::uintptr_t>(out.data());
        const std::uintptr_t first = (at + kHugePage - 1) & ~(kHugePage - 1), end = (at + bytes) & ~(kHugePage - 1);
        if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
    out.assign(count, fill);
    return out;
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
        std::uint64_t bytes = bands_read * (preview_distinct(plan.columns, L.block_width) * L.block_width) *
                              (preview_distinct(plan.rows, L.block_height) * L.block_height) * sample_bytes(p.sample_type);
        if (size < 9 || bytes <= kSampleBlockBudget) break;
        size /= 2;
        if (size < 9) size = 8;
    }
    PicturePreview out;
    out.width = plan.w;
    out.height = plan.h;
    // Rows are made in a small buffer and appended, so the large result is written once, never cleared first.
    out.bands.resize(bands.size());
    for (auto& b : out.bands) b.reserve(std::size_t(plan.w) * plan.h);
    std::vector<double> line(bands.size() * std::size_t(plan.w));
    const PictureLevel& L = p.levels[plan.level];
    // The chosen columns grouped by block column: each run reads its blocks once, in the order a sample at a
    // time would first ask for them, so the same blocks are decoded and the same first failure is reported.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // [first, end) into plan.columns
    for (std::uint32_t j = 0; j < plan.w;) {
        const std::uint64_t begin = std::uint64_t(plan.columns[j] / L.block_width) * L.block_width;
        const std::uint64_t end = begin + L.block_width;
        std::uint32_t k = j + 1;
        while (k < plan.w && plan.columns[k] >= begin && plan.columns[k] < end) ++k;
        runs.push_back({j, k});
        j = k;
    }
    const std::size_t step = p.planar ? 1 : p.bands;
    const bool clean = p.sample_type == SampleType::f32 || p.sample_type == SampleType::f64 ||
                       (p.nodata && !std::isnan(*p.nodata));
    BlockReader reader = new_block_reader(picture, plan.level);
    for (std::uint32_t i = 0; i < plan.h; ++i) {
        const std::uint32_t row = plan.rows[i];
        for (const auto& [first, end] : runs) {
            const std::uint32_t block_column = plan.columns[first] / L.block_width;
            for (std::size_t bi = 0; bi < bands.size(); ++bi) {
                const std::uint64_t plane = p.planar ? bands[bi] : 0;
                const std::uint64_t index = (plane * L.blocks_down + row / L.block_height) * L.blocks_across + block_column;
                if (index > 0xFFFFFFFFull) return internal_error("a block outside the picture was asked for");
                auto block = read_block(reader, static_cast<std::uint32_t>(index));
                if (!block) return block.error();
                double* dst = line.data() + bi * std::size_t(plan.w) + first;
                preview_copy(**block, plan.columns.data() + first, end - first, row % L.block_height,
                             L.block_width, step, p.planar ? 0 : bands[bi], dst);
                if (clean)
                    for (std::uint32_t j = 0; j < end - first; ++j) dst[j] = picture_clean_value(p, dst[j]);
            }
        }
        for (std::size_t bi = 0; bi < bands.size(); ++bi) {
            const double* from = line.data() + bi * std::size_t(plan.w);
            out.bands[bi].insert(out.bands[bi].end(), from, from + plan.w);
        }
    }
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
    std::vector<std::vector<double>> out(bands.size());
    BlockReader reader = new_block_reader(picture, level);
    // Each block is looked at once: those not cached are decoded into one reused buffer and not kept.
    Block scratch;
    for (std::uint32_t br : rows)
        for (std::uint32_t bc : cols)
            for (std::size_t bi = 0; bi < bands.size(); ++bi) {
                std::uint64_t plane = p.planar ? bands[bi] : 0;
                std::uint64_t index = (plane * L.blocks_down + br) * L.blocks_across + bc;
                auto block = look_at_block(reader, static_cast<std::uint32_t>(index), scratch);
                if (!block) return block.error();
                const Block& b = **block;
                std::uint64_t k = static_cast<std::uint64_t>(std::floor(std::sqrt(double(b.width) * b.height / double(target))));
                if (k == 0) k = 1;
                for (std::uint64_t y = 0; y < b.height; y += k)
                    for (std::uint64_t x = 0; x < b.width; x += k) {
                        std::size_t pos = y * b.width + x;
                        if (!p.planar) pos = pos * p.bands + bands[bi];
                        out[bi].push_back(picture_clean_value(p, sample_as_f64(b, pos)));
                    }
            }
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
    std::vector<double> out = sample_result(std::size_t(L.width) * (end - first), kSampleNaN);
    BlockReader reader = new_block_reader(picture, 0);
    std::uint64_t plane = p.planar ? band : 0;
    std::size_t step = p.planar ? 1 : p.bands;
    std::size_t offset = p.planar ? 0 : band;
    for (std::uint32_t br = first / L.block_height; br <= (end - 1) / L.block_height; ++br) {
        for (std::uint32_t bc = 0; bc < L.blocks_across; ++bc) {
            std::uint64_t index = (plane * L.blocks_down + br) * L.blocks_across + bc;
            auto block = read_block(reader, static_cast<std::uint32_t>(index));
            if (!block) return block.error();
            const Block& b = **block;
            std::uint64_t top = std::uint64_t(br) * L.block_height;
            std::uint64_t from = std::max<std::uint64_t>(first, top);
            std::uint64_t to = std::min<std::uint64_t>(end, top + b.height);
            for (std::uint64_t row = from; row < to; ++row) {
                double* dst = out.data() + (row - first) * L.width + std::uint64_t(bc) * L.block_width;
                std::size_t base = (row - top) * b.width;
                // Rows past the block's data (a short decode) stay NaN, as sample_as_f64 would give.
                if ((base + b.width) * step > b.sample_count()) continue;
                window_copy(p, b, base * step + offset, step, b.width, dst);
            }
        }
        forget_blocks(reader);
    }
    return out;
}

}  // namespace vuo
