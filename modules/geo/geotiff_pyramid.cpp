/*
 * Shrinks a picture row by row into levels that each halve the one before, then writes the levels
 * into a single GeoTIFF. Rows travel as doubles with NaN for "no value"; a level with a temporary
 * file appends each row to it, then waits for a second row before passing one combined row on, so
 * memory holds rows and not whole images. The calls go in order: pyramid_writer_new,
 * push_rows_in_chunks until level 0 has its full height, finish_pyramid, build_overview_file. The
 * first level becomes the georeferenced main image and the others its reduced copies.
 */
#include "modules/geo/geotiff_pyramid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vuo {

namespace {

constexpr const char* kPyramidRowsMissing = "the zoomed-out copies did not get every row of the picture";

// The sample written in place of NaN: the nodata value converted to T or, without one, NaN for
// floating types and 0 for integers.
template <class T>
T pyramid_nodata_sample(const std::optional<double>& nodata) {
    if constexpr (std::is_floating_point_v<T>) {
        return nodata ? pyramid_sample<T>(*nodata, std::numeric_limits<T>::quiet_NaN())
                      : std::numeric_limits<T>::quiet_NaN();
    } else {
        return nodata ? pyramid_sample<T>(*nodata, T(0)) : T(0);
    }
}

// Carries one row upwards for as long as it completes a pair. A level holds at most one pending
// row, and its last row goes on alone when the height is odd: 513 rows give 256 pairs and one
// single, 257 rows in the next level. The row buffer is swapped away, so its contents are lost to
// the caller.
template <class T>
Status pyramid_push_level_row(PyramidWriter<T>& w, std::size_t n, std::vector<double>& row) {
    for (;;) {
        PyramidLevel& level = w.levels[n];
        // Written before the row is halved or parked, so the file receives the rows in order from
        // the top.
        if (level.has_file) {
            w.samples.resize(row.size());
            for (std::size_t i = 0; i < row.size(); ++i) w.samples[i] = pyramid_sample<T>(row[i], w.nodata_sample);
            if (auto s = level.file.write(w.samples.data(), w.samples.size() * sizeof(T)); !s) return s;
        }
        ++level.rows_received;
        if (n + 1 == w.levels.size()) return {};
        std::uint32_t next_width = w.levels[n + 1].width;
        std::vector<double> next;
        if (level.has_pending) {
            next = downsample_rows(w.bands, w.average, level.pending_row, &row, next_width);
            level.has_pending = false;
        } else if (level.rows_received != level.height) {
            // The first row of a pair waits here. The last row of a level never does, or it would
            // be left without a partner.
            level.pending_row.swap(row);
            level.has_pending = true;
            return {};
        } else {
            next = downsample_rows(w.bands, w.average, row, nullptr, next_width);
        }
        row.swap(next);
        ++n;
    }
}

// The level file must stand at its start. It holds plain rows from top to bottom, so reading
// strip_bytes(k) bytes at a time yields the strips in order, and a file that is too short fails in
// read_exact. The file is closed as soon as its image is finished, before the next level is
// written.
template <class T>
Status pyramid_write_level_strips(TiffWriter& writer, std::uint32_t bands, LevelFile& level) {
    std::uint64_t row_bytes = std::uint64_t(level.width) * bands * sizeof(T);
    std::vector<char> strip;
    for (std::uint32_t k = 0; k < writer.strip_count(); ++k) {
        std::uint64_t bytes = writer.strip_bytes(k);
        (void)row_bytes;
        strip.resize(static_cast<std::size_t>(bytes));
        if (auto s = level.file.read_exact(strip.data(), strip.size()); !s) return s;
        if (auto s = writer.write_strip(strip.data(), strip.size()); !s) return s;
    }
    if (auto s = writer.finish_image(); !s) return s;
    level.file.close();
    return {};
}

// Shared start of the main and the reduced images. The caller adds its own tags after this and
// before the strips. The first band is the main sample, so the other bands - 1 are declared as
// extra.
template <class T>
Status pyramid_begin_copy_image(TiffWriter& writer, std::uint32_t bands, const LevelFile& level) {
    if (auto s = writer.begin_image(sample_type_of<T>(), level.width, level.height); !s) return s;
    if (auto s = writer.set_rows_per_strip(copy_rows_per_strip(level.width, bands, level.height)); !s) return s;
    if (bands > 1)
        if (auto s = writer.set_extra_samples(bands - 1); !s) return s;
    return {};
}

}  // namespace

// Halves both sides, rounding up, until the longer one is at most 256: 1000 x 700 gives 500 x 350
// and then 250 x 175. The first entry is the given size, and a side of 1 stays 1.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pyramid_level_sizes(std::uint32_t width, std::uint32_t height) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{{width, height}};
    while (std::max(sizes.back().first, sizes.back().second) > 256) {
        auto [w, h] = sizes.back();
        sizes.push_back({std::max<std::uint32_t>(1, w / 2 + w % 2), std::max<std::uint32_t>(1, h / 2 + h % 2)});
    }
    return sizes;
}

// NaN becomes nan_sample. Integers are rounded with halves away from zero and then held to the
// range of T, so for u8 254.5 gives 255, 300 gives 255 and -3 gives 0.
template <class T>
T pyramid_sample(double v, T nan_sample) {
    if (std::isnan(v)) return nan_sample;
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else {
        double r = std::round(v);
        // The limits are tested before the cast, since converting a double outside the range of T
        // is undefined.
        if (r <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (r >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(r);
    }
}

// Makes one row of the next level from two rows, or from one when lower is null. Averaging uses
// the values present among four: 10, 20 above 30, NaN gives 60 / 3 = 20, and four absent values
// give NaN. Nearest takes the upper-left value and ignores lower.
std::vector<double> downsample_rows(std::uint32_t bands, bool average, const std::vector<double>& upper,
                                    const std::vector<double>* lower, std::uint32_t next_width) {
    std::vector<double> out(std::size_t(next_width) * bands);
    const std::size_t up = upper.size(), low = lower ? lower->size() : 0;
    for (std::size_t c = 0; c < next_width; ++c) {
        for (std::size_t b = 0; b < bands; ++b) {
            // Bands lie side by side, so the right neighbour is a whole pixel away. In the last
            // column of an odd width it falls past the end of the row and is left out.
            std::size_t left = 2 * c * bands + b, right = (2 * c + 1) * bands + b;
            if (!average) {
                out[c * bands + b] = left < up ? upper[left] : std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            double sum = 0.0;
            int n = 0;
            auto take = [&](bool present, double v) {
                if (present && !std::isnan(v)) {
                    sum += v;
                    ++n;
                }
            };
            take(left < up, left < up ? upper[left] : 0);
            take(right < up, right < up ? upper[right] : 0);
            take(left < low, left < low ? (*lower)[left] : 0);
            take(right < low, right < low ? (*lower)[right] : 0);
            out[c * bands + b] = n ? sum / n : std::numeric_limits<double>::quiet_NaN();
        }
    }
    return out;
}

// Opens one temporary file for each level after the first, and one for level 0 when keep_full_size
// is set. Without it level 0 still feeds the others but is not part of the result.
template <class T>
Result<PyramidWriter<T>> pyramid_writer_new(std::uint32_t width, std::uint32_t height, std::uint32_t bands,
                                            bool keep_full_size, bool average, std::optional<double> nodata) {
    if (width == 0 || height == 0 || bands == 0) return internal_error("a pyramid of an empty picture");
    PyramidWriter<T> w;
    w.nodata = nodata;
    w.bands = bands;
    w.average = average;
    for (auto [lw, lh] : pyramid_level_sizes(width, height)) {
        PyramidLevel level;
        level.width = lw;
        level.height = lh;
        if (!w.levels.empty() || keep_full_size) {
            auto f = AnonymousFile::open();
            if (!f) return f.error();  // the files made so far close with `w`
            level.file = std::move(*f);
            level.has_file = true;
        }
        w.levels.push_back(std::move(level));
    }
    w.nodata_sample = pyramid_nodata_sample<T>(nodata);
    return w;
}

// Takes whole rows of level 0, from the top, with the bands side by side. A call may bring several
// rows, but a partial row at the end is not used, so count should be a multiple of the row length.
template <class T>
Status push_rows_in_chunks(PyramidWriter<T>& w, const T* samples, std::size_t count) {
    const std::size_t L = std::size_t(w.levels[0].width) * w.bands;
    // When averaging, nodata samples become NaN so they stay out of the means: with nodata 0, the
    // values 0, 10, 20 and 30 average to 20 and not 15. Nearest passes them on unchanged.
    const bool drop_nodata = w.nodata && w.average;
    const double nodata = w.nodata ? *w.nodata : 0;
    std::vector<double> row;
    for (std::size_t start = 0; start + L <= count; start += L) {
        // Sized again for each row because pyramid_push_level_row may swap in a buffer of another
        // length.
        row.resize(L);
        for (std::size_t i = 0; i < L; ++i) {
            double v = static_cast<double>(samples[start + i]);
            row[i] = drop_nodata && v == nodata ? std::numeric_limits<double>::quiet_NaN() : v;
        }
        if (auto s = pyramid_push_level_row(w, 0, row); !s) return s;
    }
    return {};
}

// Takes over the writer and hands out the level files, largest first, rewound for reading.
// Checking level 0 is enough, as its last row also completes the levels above it.
template <class T>
Result<std::vector<LevelFile>> finish_pyramid(PyramidWriter<T>&& writer) {
    PyramidWriter<T> w = std::move(writer);
    if (w.levels[0].rows_received != w.levels[0].height) return internal_error(kPyramidRowsMissing);
    std::vector<LevelFile> out;
    for (auto& level : w.levels) {
        if (!level.has_file) continue;
        if (auto s = level.file.rewind(); !s) return s.error();
        out.push_back(LevelFile{std::move(level.file), level.width, level.height});
    }
    return out;
}

// Keeps a strip to at most 1048576 samples, or to one row when a single row is larger. A width of
// 5000 with 3 bands gives 1048576 / 15000 = 69 rows. Width and bands must not be zero.
std::uint32_t copy_rows_per_strip(std::uint32_t width, std::uint32_t bands, std::uint32_t height) {
    std::uint64_t S = std::uint64_t(width) * bands;
    if (S > 1048576) return 1;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(1048576 / S, height));
}

// The four scaled entries are steps per pixel, so 10 units at factor 8 become 80. Entries 2 and 5
// stay, because the copy shares the picture's upper-left corner.
Georef overview_georef(const Picture& picture, std::uint32_t width, std::uint32_t height, std::uint64_t factor) {
    Georef g = copy_georef(picture);
    double k = static_cast<double>(factor);
    g.transform[0] *= k;
    g.transform[1] *= k;
    g.transform[3] *= k;
    g.transform[4] *= k;
    g.width = width;
    g.height = height;
    return g;
}

// Uses the same copy_rows_per_strip as pyramid_begin_copy_image, so the plan counts the strips
// that are really written. A change to one needs the other.
std::uint64_t planned_levels_bytes(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes,
                                   std::uint32_t bands, SampleType type) {
    std::uint64_t total = 16;
    for (auto [w, h] : sizes) total += tiff_planned_image_bytes(w, h, bands, type, copy_rows_per_strip(w, bands, h));
    return total;
}

template <class T>
Status write_base_image(TiffWriter& writer, std::uint32_t bands, LevelFile level, const Georef& georef,
                        const Picture& picture) {
    if (auto s = pyramid_begin_copy_image<T>(writer, bands, level); !s) return s;
    if (auto s = write_geo_tags(writer, georef); !s) return s;
    // Tag 42113 carries the nodata value as text, which lets readers of the copy treat the filled
    // cells as empty.
    if (picture.nodata)
        if (auto s = writer.set_ascii(42113, nodata_text(*picture.nodata)); !s) return s;
    return pyramid_write_level_strips<T>(writer, bands, level);
}

template <class T>
Status write_reduced_levels(TiffWriter& writer, std::uint32_t bands, std::vector<LevelFile> levels) {
    for (auto& level : levels) {
        if (auto s = pyramid_begin_copy_image<T>(writer, bands, level); !s) return s;
        // In TIFF, value 1 in tag 254 marks an image as a reduced-resolution version of another
        // one in the same file.
        if (auto s = writer.set_long(254, {1}); !s) return s;
        if (auto s = pyramid_write_level_strips<T>(writer, bands, level); !s) return s;
    }
    return {};
}

// The levels must be ordered largest first, with the front one measuring width x height. The
// factor relates that image to the source picture, so the georeferencing is scaled once and the
// smaller levels carry none of their own.
template <class T>
Result<AnonymousFile> build_overview_file(const Picture& picture, std::uint32_t width, std::uint32_t height,
                                          std::vector<LevelFile> levels, std::uint64_t factor,
                                          std::uint64_t classic_limit) {
    Georef georef = overview_georef(picture, width, height, factor);
    auto file = AnonymousFile::open();
    if (!file) return file.error();
    if (levels.empty()) return internal_error("the zoomed-out copy has no picture");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const auto& l : levels) sizes.push_back({l.width, l.height});
    // The size of the whole file is worked out beforehand because the writer is given it, with
    // classic_limit, before the first image.
    auto writer = TiffWriter::start(*file, planned_levels_bytes(sizes, picture.bands, sample_type_of<T>()), classic_limit);
    if (!writer) return writer.error();
    LevelFile first = std::move(levels.front());
    levels.erase(levels.begin());
    if (auto s = write_base_image<T>(*writer, picture.bands, std::move(first), georef, picture); !s) return s.error();
    if (auto s = write_reduced_levels<T>(*writer, picture.bands, std::move(levels)); !s) return s.error();
    // The caller receives the file positioned at its start, ready to be read.
    if (auto s = file->rewind(); !s) return s.error();
    return std::move(*file);
}

// The template bodies live in this source file, so other sources can link just the types
// instantiated below.
#define VUO_PYRAMID_INSTANCES(T)                                                                                  \
    template T pyramid_sample<T>(double, T);                                                                     \
    template Result<PyramidWriter<T>> pyramid_writer_new<T>(std::uint32_t, std::uint32_t, std::uint32_t, bool,   \
                                                            bool, std::optional<double>);                        \
    template Status push_rows_in_chunks<T>(PyramidWriter<T>&, const T*, std::size_t);                           \
    template Result<std::vector<LevelFile>> finish_pyramid<T>(PyramidWriter<T>&&);                               \
    template Status write_base_image<T>(TiffWriter&, std::uint32_t, LevelFile, const Georef&, const Picture&);   \
    template Status write_reduced_levels<T>(TiffWriter&, std::uint32_t, std::vector<LevelFile>);                \
    template Result<AnonymousFile> build_overview_file<T>(const Picture&, std::uint32_t, std::uint32_t,          \
                                                          std::vector<LevelFile>, std::uint64_t, std::uint64_t);

VUO_PYRAMID_INSTANCES(std::uint8_t)
VUO_PYRAMID_INSTANCES(std::int8_t)
VUO_PYRAMID_INSTANCES(std::uint16_t)
VUO_PYRAMID_INSTANCES(std::int16_t)
VUO_PYRAMID_INSTANCES(std::uint32_t)
VUO_PYRAMID_INSTANCES(std::int32_t)
VUO_PYRAMID_INSTANCES(float)
VUO_PYRAMID_INSTANCES(double)
#undef VUO_PYRAMID_INSTANCES

}  // namespace vuo
