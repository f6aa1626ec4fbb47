/*
 * Turns a segmentation model's raw answers into one class byte per picture pixel, then into a
 * stored GeoTIFF and map features. The order is: make an empty raster, convert each chip's answer
 * to classes, paste the chip's part into the raster's file, then hand the raster over to be
 * written, stored and outlined. That last step reads the raster twice in strips, first for the
 * picture and then for the outliner; progress covers 0 to 0.5 in the first pass and goes on from
 * 0.5 in the second. The byte 255 means no picture data throughout, so class numbers end at 254.
 */
#include "modules/models/image_segment.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "kernel/files/file_store.h"
#include "kernel/geom/geometry.h"
#include "modules/geo/geotiff_chips.h"
#include "modules/geo/geotiff_geotags.h"
#include "modules/geo/geotiff_write_strips.h"
#include "modules/geo/raster_geometry.h"

namespace vuo {

namespace {

Error segment_shape_error(const std::vector<std::uint64_t>& shape) {
    std::string dims;
    for (std::size_t i = 0; i < shape.size(); ++i) dims += (i ? " x " : "") + std::to_string(shape[i]);
    return invalid("The model's answer has the shape " + dims +
                   ". Segmentation needs [1, classes, height, width], or [1, height, width] with a class number in "
                   "each cell.");
}

Error too_many_classes() { return invalid("The model gives more than 254 classes. Vuo Zurur keeps up to 254."); }

bool is_class_number(float v) { return v >= 0 && std::isfinite(v) && v == std::floor(v); }

}  // namespace

// The size is multiplied in 64 bits: 70,000 x 70,000 cells are 4.9 billion bytes, more than 32
// bits can count. Zero is also a class, so a cell that is never pasted reads as class 0, not as no
// data.
Result<ClassRaster> new_class_raster(std::uint32_t width, std::uint32_t height) {
    auto file = AnonymousFile::open();
    if (!file) return file.error();
    // A sparse file reads as zeros without writing them.
    const std::uint64_t bytes = std::uint64_t(width) * height;
    // A signal can interrupt the call before the size is set, so EINTR tries again; other errors
    // end the work.
    while (::ftruncate(file->fd(), static_cast<off_t>(bytes)) != 0)
        if (errno != EINTR) return io_error("making a temporary class raster", errno);
    ClassRaster raster;
    raster.file = std::move(*file);
    raster.width = width;
    raster.height = height;
    return raster;
}

// Accepts an answer only when classes x height x width is exactly the number of values, then
// samples it onto the chip's grid. A single plane holds class numbers or scores; with several
// planes, the one with the highest value at a cell gives its class.
Result<std::vector<std::uint8_t>> segment_chip_classes(const ModelOutput& answer, const PictureModelSettings& settings,
                                                       std::uint32_t size) {
    const auto& shape = answer.shape;
    const std::size_t rank = shape.size();
    if (rank < 3) return segment_shape_error(shape);
    std::uint64_t C = 0;
    // The leading dimension is not looked at here: with a batch of 2 the values would outnumber
    // classes x height x width, and the size test below refuses the answer.
    if (rank == 4) C = shape[1];
    else if (rank == 3) C = shape[0] == 1 ? 1 : shape[0];
    else {
        C = shape[rank - 3];
        if (C == 1) return segment_shape_error(shape);
    }
    const std::uint64_t H = shape[rank - 2], W = shape[rank - 1];
    if (H == 0 || W == 0) return segment_shape_error(shape);
    const std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
    // Each product is tested by division before it is formed, because a wrapped product could
    // happen to equal the number of values and let the loops read out of range. H and W are
    // nonzero by now, and C is tested for zero before it divides.
    if (W > cap / H || (C != 0 && H * W > cap / C) || H * W * C != answer.values.size()) return segment_shape_error(shape);

    const std::vector<float>& v = answer.values;
    // Decided over the whole answer, not cell by cell: a single 0.7 turns a one-plane answer into
    // scores, and a cell of 3.0 is then compared with the threshold too. An answer of only 0.0 and
    // 1.0 counts as class numbers and ignores the threshold.
    const bool numbers = std::all_of(v.begin(), v.end(), is_class_number);
    const std::uint64_t plane = H * W;
    std::vector<std::uint8_t> out(std::size_t(size) * size, 0);
    // Zero classes pass the size test only when there are no values, so this must return before
    // the loop reads one. The chip is then all class 0.
    if (C == 0) return out;
    for (std::uint64_t k = 0; k < size; ++k) {
        // Integer scaling picks the source row: with H 256 and size 512, k 511 gives 130816 / 512
        // = 255, the last row. As k stays below size, the result stays below H.
        const std::uint64_t ar = H * k / size;
        for (std::uint64_t l = 0; l < size; ++l) {
            const std::uint64_t at = ar * W + W * l / size;
            std::uint64_t cls = 0;
            if (C == 1) {
                const float cell = v[at];
                if (numbers) {
                    // Compared as the f32 it is: a cast of a value past the byte range first would be undefined.
                    if (cell > 254.0f) return too_many_classes();
                    cls = static_cast<std::uint64_t>(cell);
                } else {
                    cls = cell >= settings.score_threshold ? 1 : 0;
                }
            } else {
                float best = 0;
                bool any = false;
                // NaN is passed over, and the strict comparison lets the lower class win a tie.
                // The `any` flag lets the first real value win even when it is negative; a cell
                // with nothing but NaN stays class 0.
                for (std::uint64_t c = 0; c < C; ++c) {
                    const float x = v[c * plane + at];
                    if (std::isnan(x)) continue;
                    if (!any || x > best) best = x, cls = c, any = true;
                }
            }
            // Tests the winning class, not the number of planes: 300 planes pass as long as no
            // sampled cell picks one above 254.
            if (cls > 254) return too_many_classes();
            out[std::size_t(k) * size + l] = static_cast<std::uint8_t>(cls);
        }
    }
    return out;
}

// Chip positions are picture positions less the chip's origin, all unsigned, so the part must lie
// inside the chip: starting left of x or above y would wrap.
Status paste_chip_classes(ClassRaster& raster, std::uint32_t x, std::uint32_t y, const ChipPart& part,
                          const std::vector<std::uint8_t>& classes, const std::vector<std::uint8_t>& valid,
                          std::uint32_t size) {
    if (part.end_column <= part.first_column) return {};
    std::vector<std::uint8_t> row(part.end_column - part.first_column);
    for (std::uint32_t r = part.first_row; r < part.end_row; ++r) {
        const std::size_t local_row = std::size_t(r - y) * size;
        for (std::uint32_t c = part.first_column; c < part.end_column; ++c) {
            const std::size_t p = local_row + (c - x);
            row[c - part.first_column] = valid[p] ? classes[p] : 255;
        }
        // Each row is written by itself, since the part's rows are not adjacent in the file. In a
        // raster 1000 wide, row 2 from column 30 starts at byte 2030.
        const std::uint64_t at = std::uint64_t(r) * raster.width + part.first_column;
        if (auto s = raster.file.write_at(at, row.data(), row.size()); !s) return s;
    }
    return {};
}

// Rounds down to whole blocks but not below one: width 3000 and block height 256 give 1333 rows,
// then 5 x 256 = 1280. The height is applied last, so a picture of 900 rows gets one strip of 900.
std::uint32_t segment_rows_per_strip(const Picture& picture) {
    const PictureLevel& L = picture.levels[0];
    const std::uint64_t block = std::max<std::uint32_t>(1, L.block_height);
    std::uint64_t rows = std::max<std::uint64_t>(1, 4000000 / std::max<std::uint32_t>(1, L.width));
    rows = std::max(block, rows / block * block);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, L.height));
}

Result<AnonymousFile> write_class_picture_file(const Picture& picture, ClassRaster& raster,
                                               const SegmentProgress& progress) {
    const double height = raster.height;
    RowFile rows{raster.file, raster.width};
    StripFunction<std::uint8_t> strip = [&](std::uint32_t first, std::uint32_t end,
                                            std::vector<std::uint8_t>& samples) -> Status {
        // Asked before the strip is read, so a cancelled job skips that read.
        if (auto s = progress(0.5 * first / height); !s) return s;
        auto bytes = read_file_rows(rows, first, end);
        if (!bytes) return bytes.error();
        samples.assign(bytes->begin(), bytes->end());
        return {};
    };
    return write_strips<std::uint8_t>(copy_georef(picture), 255, segment_rows_per_strip(picture), strip);
}

Result<SegmentPicture> write_segment_picture(const Context& ctx, const Picture& picture,
                                             const PictureModelSettings& settings, ClassRaster raster,
                                             const std::string& picture_name, const SegmentProgress& progress) {
    // Refers to the parameter, which outlives this local, so the early returns below need no close
    // of their own.
    struct Closer {
        ClassRaster& raster;
        ~Closer() { raster.file.close(); }
    } closer{raster};

    auto written = write_class_picture_file(picture, raster, progress);
    if (!written) return written.error();
    // Begun only once the class picture is complete, so a failure while making it leaves no
    // started write to discard.
    auto writer = begin_file_write(ctx);
    if (!writer) return writer.error();
    if (auto s = written->copy_into(*writer); !s) {
        discard_file_write(std::move(*writer));
        return s.error();
    }
    written->close();
    // Stored before outlining, so a raster with too many pieces still returns its file, with the
    // note in place of features.
    auto stored = finish_file_write(std::move(*writer), picture_name + " classes.tif", "image/tiff", "model",
                                    Json::object());
    if (!stored) return stored.error();
    SegmentPicture out;
    out.file = std::move(*stored);

    area_outline::RunOutliner outliner = area_outline::new_run_outliner(settings.background_class);
    RowFile rows{raster.file, raster.width};
    const std::uint32_t strip = segment_rows_per_strip(picture);
    const double height = raster.height;
    // The outliner numbers rows by counting calls, so these loops must feed each row once, from
    // the top.
    for (std::uint32_t first = 0; first < raster.height; first += strip) {
        const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(raster.height, std::uint64_t(first) + strip));
        auto bytes = read_file_rows(rows, first, end);
        if (!bytes) return bytes.error();
        for (std::uint32_t r = first; r < end; ++r) {
            // With 8000 rows this reports 0.5, 0.625, 0.75 and 0.875, and an error from it stops
            // the outlining.
            if (r % 2000 == 0)
                if (auto s = progress(0.5 + 0.5 * r / height); !s) return s.error();
            const auto* row = reinterpret_cast<const std::uint8_t*>(bytes->data()) + std::size_t(r - first) * raster.width;
            area_outline::push_row_runs(outliner, std::span<const std::uint8_t>(row, raster.width));
            if (outliner.too_many_runs) {
                out.note = kTooManyPiecesNote;
                return out;
            }
        }
    }
    std::vector<area_outline::ClassArea> areas =
        area_outline::outline_runs(std::move(outliner), settings.min_cells, settings.simplify);
    for (const area_outline::ClassArea& area : areas)
        if (auto feature = area_feature(picture, settings, picture_name, area)) out.features.push_back(std::move(*feature));
    return out;
}

std::string segment_class_name(const PictureModelSettings& settings, std::uint64_t cls) {
    // A lone name is the class the model marks with 1; class 0 is then the unnamed rest.
    if (settings.classes.size() == 1) return cls == 1 ? settings.classes.front() : "class_" + std::to_string(cls);
    return class_name(settings, static_cast<std::size_t>(cls));
}

std::optional<Json> area_feature(const Picture& picture, const PictureModelSettings& settings,
                                 const std::string& picture_name, const area_outline::ClassArea& area) {
    Json geometry = pixel_rings_to_polygon(picture, 0, 0, area.rings);
    if (!polygon_is_finite(geometry)) return std::nullopt;
    // Measured before the geometry is moved into the result. Six decimals of a square kilometre
    // are steps of one square metre.
    const double km2 = std::round(geometry_area_km2(geometry) * 1e6) / 1e6;
    const std::string name = segment_class_name(settings, area.cls);
    return Json{{"geometry", std::move(geometry)},
                {"label", name},
                {"properties", {{"area_km2", km2}, {"cells", area.cells}, {"class", name}, {"picture", picture_name}}}};
}

}  // namespace vuo
