#include "modules/geo/geotiff_sample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "modules/geo/geotiff_read.h"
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

std::uint64_t preview_distinct(const std::vector<std::uint32_t>& v, std::uint32_t block) {
    std::uint64_t n = 0;
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t b = v[i] / block;
        if (i == 0 || b != last) ++n;
        last = b;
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
    out.bands.assign(bands.size(), {});
    for (auto& b : out.bands) b.reserve(std::size_t(plan.w) * plan.h);
    BlockReader reader = new_block_reader(picture, plan.level);
    for (std::uint32_t row : plan.rows)
        for (std::uint32_t col : plan.columns)
            for (std::size_t b = 0; b < bands.size(); ++b) {
                auto v = read_sample(reader, bands[b], col, row);
                if (!v) return v.error();
                out.bands[b].push_back(picture_clean_value(p, *v));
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
    for (std::uint32_t br : rows)
        for (std::uint32_t bc : cols)
            for (std::size_t bi = 0; bi < bands.size(); ++bi) {
                std::uint64_t plane = p.planar ? bands[bi] : 0;
                std::uint64_t index = (plane * L.blocks_down + br) * L.blocks_across + bc;
                auto block = read_block(reader, static_cast<std::uint32_t>(index));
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
    std::vector<double> out(std::size_t(L.width) * (end - first), kSampleNaN);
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
