/*
 * Makes a zoomed-out GeoTIFF for a picture that has a single stored level, as a background job,
 * and queues that job. The job picks average or nearest, reads the full-size blocks one chunk of
 * rows at a time, folds each square of pixels into one cell of shared sums and counts, and pushes
 * the finished rows into a pyramid writer that derives the smaller levels. The result is stored as
 * its own file and recorded for the picture before an earlier copy is deleted. Chunks must begin
 * on a cell boundary, because a cell is not carried from one chunk to the next.
 */
#include "modules/geo/geotiff_overviews.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <type_traits>

#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/queue.h"
#include "modules/geo/geotiff_pyramid.h"
#include "modules/geo/geotiff_sidecar.h"
#include "modules/geo/geotiff_tiles.h"
#include "modules/geo/picture.h"
#include "modules/geo/raster_inputs.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// Returned when the accumulators of one chunk would pass kOverviewAccumulatorBytes and the chunk
// cannot be cut shorter.
const char* const kTooTall =
    "This picture is stored in blocks that are too tall to shrink within the memory limit. Re-save it as a tiled "
    "GeoTIFF.";

// A normal job result, not an error: the job ends well and the reason tells why there was nothing
// to do.
Json not_built(const std::string& reason) { return Json{{"built", false}, {"reason", reason}}; }

// A missing payload, a missing key or a value that is not a string gives an empty text. For
// "method" that has the same effect as "auto".
std::string payload_text(const Json& job_data, const char* key) {
    if (!job_data.contains("payload") || !job_data["payload"].is_object()) return "";
    const Json& p = job_data["payload"];
    if (!p.contains(key) || !p[key].is_string()) return "";
    return p[key].get<std::string>();
}

// Any request other than "nearest" or "average" is settled here. Nearest then needs a one-band u8
// picture and a source whose meta kind is "class_map", because averaging pixels of class 2 and
// class 4 would give class 3, a class neither pixel has.
OverviewMethod choose_method(const Context& owner, const Picture& picture, const std::string& file_id,
                             const std::string& asked) {
    if (asked == "nearest") return OverviewMethod::nearest;
    if (asked == "average") return OverviewMethod::average;
    if (picture.sample_type != SampleType::u8 || picture.bands != 1) return OverviewMethod::average;
    auto sources = list_docs(owner, "sources", set_limit(add_eq_filter(ListQuery{}, "file", std::string_view(file_id)), 20));
    // The job goes on with average when the sources cannot be listed. At most 20 of them are
    // looked at.
    if (!sources) return OverviewMethod::average;
    for (const Document& s : sources->items) {
        if (!s.data.contains("meta") || !s.data["meta"].is_object()) continue;
        const Json& meta = s.data["meta"];
        if (meta.contains("kind") && meta["kind"] == "class_map") return OverviewMethod::nearest;
    }
    return OverviewMethod::average;
}

// Uses memcpy because a byte buffer promises no alignment for T. The position counts samples, not
// bytes, and the caller must keep it below the block's sample count.
template <class T>
T sample_at(const unsigned char* bytes, std::size_t position) {
    T v;
    std::memcpy(&v, bytes + position * sizeof(T), sizeof(T));
    return v;
}

// The inner walk of one block, typed so each sample is one load.
template <class T>
void accumulate_block(const Block& block, const Picture& picture, std::uint32_t b, std::uint32_t i, std::uint32_t p,
                      std::uint32_t r0, std::uint32_t r1, std::uint32_t k, OverviewMethod method,
                      std::uint64_t first_width, OverviewAccumulators& acc) {
    const PictureLevel& L = picture.levels[0];
    const std::uint32_t bh = L.block_height, bw = L.block_width;
    // In a planar picture a block holds one band, named by p, so a pixel is one sample. Otherwise
    // the bands of a pixel lie side by side.
    const std::uint32_t spp = picture.planar ? 1 : picture.bands;
    const std::uint32_t nb = picture.bands;
    const std::size_t count = block.sample_count();
    const unsigned char* bytes = block.bytes.data();
    const std::uint64_t row_start = std::uint64_t(b) * bh;
    // Limits the walk to the rows of this block inside [r0, r1). With a block height of 256, b = 2
    // and r0 = 600, row_start is 512 and y_begin is 88.
    const std::uint32_t y_begin = r0 > row_start ? static_cast<std::uint32_t>(r0 - row_start) : 0;
    const std::uint32_t y_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(block.height, r1 - row_start));
    // A coordinate is a multiple of 2^k when these low bits are zero: k = 3 gives mask 7, so
    // nearest keeps columns 0, 8, 16 and so on.
    const std::uint32_t mask = (std::uint32_t(1) << k) - 1;
    const bool floating = std::is_floating_point_v<T>;
    const bool f32 = std::is_same_v<T, float>;
    const bool has_nodata = picture.nodata.has_value();
    const double nodata = has_nodata ? *picture.nodata : 0.0;
    const float nodata32 = static_cast<float>(nodata);
    for (std::uint32_t y0 = y_begin; y0 < y_end; ++y0) {
        const std::uint64_t y = row_start + y0;
        // A block can reach past the bottom or right edge of the picture. Those padding pixels
        // must not enter a cell.
        if (y >= L.height) break;
        if (method == OverviewMethod::nearest && (y & mask) != 0) continue;
        // Counted from r0 because the accumulators cover just this chunk. With k = 3 and r0 = 256,
        // row 271 falls in cell row 15 >> 3 = 1.
        const std::uint64_t cell_row = first_width * ((y - r0) >> k);
        for (std::uint32_t x0 = 0; x0 < block.width; ++x0) {
            const std::uint64_t x = std::uint64_t(bw) * i + x0;
            if (x >= L.width) break;
            if (method == OverviewMethod::nearest && (x & mask) != 0) continue;
            // Cells keep their bands side by side even when the picture is planar. With 3 bands,
            // first_width 1250, k = 3, cell row 2 and x = 17, the cell starts at 3 * (2500 + 2) =
            // 7506.
            const std::uint64_t cell_pixel = nb * (cell_row + (x >> k));
            const std::size_t base = std::size_t(spp) * (std::size_t(block.width) * y0 + x0);
            for (std::uint32_t m = 0; m < spp; ++m) {
                const std::uint32_t band = picture.planar ? p : m;
                const std::size_t cell = cell_pixel + band;
                const std::size_t position = base + m;
                // Nearest assigns instead of adding, as one pixel, the upper-left one, stands for
                // the cell. Nodata is not tested, so that value passes through like any other. A
                // sample beyond the end of a short block becomes NaN.
                if (method == OverviewMethod::nearest) {
                    acc.sums[cell] = position < count ? static_cast<double>(sample_at<T>(bytes, position))
                                                      : std::numeric_limits<double>::quiet_NaN();
                    acc.counts[cell] = 1;
                    continue;
                }
                // Averaging leaves out absent, NaN and nodata samples, so a cell with three usable
                // pixels is divided by three and a cell with none keeps a count of 0.
                if (position >= count) continue;
                const T raw = sample_at<T>(bytes, position);
                const double v = static_cast<double>(raw);
                if (floating && std::isnan(v)) continue;
                // Float samples are compared as float: a nodata value of 0.1 held as a double
                // differs from 0.1f widened to double, and a plain comparison would let nodata
                // into the sums.
                if (has_nodata && (f32 ? static_cast<float>(raw) == nodata32 : v == nodata)) continue;
                acc.sums[cell] += v;
                acc.counts[cell] += 1;
            }
        }
    }
}

// Reduces the full-size pixels by f = 2^k in one pass to get the first image, and leaves the
// further halvings to the pyramid writer. The accumulators grow with the chunk, not with the
// height of the picture.
template <class T>
Result<BuiltOverview> build_copy_of_type(JobContext& job, const PicturePtr& picture, OverviewMethod method) {
    const Picture& pic = *picture;
    const PictureLevel& L = pic.levels[0];
    const std::uint32_t W = L.width, H = L.height;
    const std::uint64_t longer = std::max(W, H);
    // Ends as the smallest shift, at least 1, that brings the longer side to kOverviewMinSide or
    // less, rounding up. A side of 10000 gives 5000, 2500, 1250, so s = 3.
    std::uint32_t s = 1;
    while (((longer + (std::uint64_t(1) << s) - 1) >> s) > kOverviewMinSide) ++s;
    auto [lo, hi] = tile_zoom_range(pic, std::min<std::uint32_t>(pic.bands, 3));
    // The number of zooms in the picture's tile range, with an empty range counted as one.
    const std::uint32_t Z = hi < lo ? 1 : std::uint32_t(hi) - lo + 1;
    // The range also limits the reduction, so the first image may stay longer than
    // kOverviewMinSide: s = 3 with a range of two zooms gives k = 2 and f = 4, and 10000 pixels
    // become 2500.
    const std::uint32_t k = std::min(s, Z);
    const std::uint64_t f = std::uint64_t(1) << k;
    // Rounded up so that a partial cell at the right or bottom edge is kept: 10001 pixels at f = 4
    // make 2501 cells.
    const auto first_w = static_cast<std::uint32_t>((W + f - 1) / f);
    const auto first_h = static_cast<std::uint32_t>((H + f - 1) / f);

    // The writer must keep its level 0 here, since that level is the first image of the finished
    // file.
    auto writer = pyramid_writer_new<T>(first_w, first_h, pic.bands, true, method == OverviewMethod::average, pic.nodata);
    if (!writer) return writer.error();

    const std::uint64_t bh = std::max<std::uint32_t>(L.block_height, 1);
    // The least common multiple of block height and f, so a chunk starts on both a block and a
    // cell boundary and no block is shared by two chunks. A block height of 100 with f = 8 gives
    // 100 / 4 * 8 = 200 rows.
    std::uint64_t R = std::min<std::uint64_t>(bh / std::gcd(bh, f) * f, H);
    // A cell takes 12 bytes, 8 for its sum and 4 for its count. M is how many rows of the copy fit
    // the limit: one band and 2500 columns give B = 30000 and M = 1118. M is 0 when not even one
    // row fits.
    const std::uint64_t B = 12ull * pic.bands * first_w;
    const std::uint64_t M = B > kOverviewAccumulatorBytes ? 0 : kOverviewAccumulatorBytes / std::max<std::uint64_t>(B, 1);
    // A shorter chunk makes neighbouring chunks share blocks, which is accepted just for pictures
    // one block wide. M * f is still a multiple of f, so cells stay whole.
    if ((R + f - 1) / f > M) {
        if (B > kOverviewAccumulatorBytes || L.blocks_across != 1) return invalid(kTooTall);
        R = M * f;
    }

    BlockReader reader = new_block_reader(picture, 0);
    const std::uint64_t row_length = std::uint64_t(pic.bands) * first_w;
    OverviewAccumulators acc;
    std::vector<T> samples;
    const T nan_sample = std::is_floating_point_v<T> ? std::numeric_limits<T>::quiet_NaN() : T(0);
    // The value of an averaged cell without a usable pixel. Without nodata it is NaN, which
    // pyramid_sample turns into nan_sample: NaN for floating types, 0 for integers.
    const double empty_value = pic.nodata ? *pic.nodata : std::numeric_limits<double>::quiet_NaN();
    for (std::uint64_t r0 = 0; r0 < H; r0 += R) {
        // This loop fills the progress up to 0.95 and leaves the rest for saving. If progress
        // cannot be set, the build stops here.
        if (auto s = set_job_progress(job, double(r0) * 0.95 / H, "Building the zoomed-out copy"); !s) return s.error();
        const std::uint64_t r1 = std::min<std::uint64_t>(H, r0 + R);
        const std::uint64_t rows = (r1 - r0 + f - 1) / f;
        acc.row_length = row_length;
        // Zeroed for each chunk because accumulate_overview_rows adds to what it finds. The last
        // chunk may hold fewer rows.
        acc.sums.assign(rows * row_length, 0.0);
        acc.counts.assign(rows * row_length, 0);
        if (auto s = accumulate_overview_rows(reader, pic, static_cast<std::uint32_t>(r0), static_cast<std::uint32_t>(r1),
                                              k, method, acc);
            !s)
            return s.error();
        samples.resize(acc.sums.size());
        for (std::size_t c = 0; c < samples.size(); ++c) {
            const double v = acc.counts[c] > 0 ? acc.sums[c] / acc.counts[c] : empty_value;
            samples[c] = pyramid_sample<T>(v, nan_sample);
        }
        if (auto s = push_rows_in_chunks(*writer, samples.data(), samples.size()); !s) return s.error();
    }
    // Frees the accumulators, up to 32 MiB, before the file is put together.
    acc = OverviewAccumulators{};
    auto levels = finish_pyramid(std::move(*writer));
    if (!levels) return levels.error();
    const std::uint64_t level_count = levels->size();
    auto file = build_overview_file<T>(pic, first_w, first_h, std::move(*levels), f);
    if (!file) return file.error();
    return BuiltOverview{std::move(*file), first_w, first_h, level_count, static_cast<std::uint32_t>(f)};
}

std::mutex& overview_queue_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

const char* overview_method_name(OverviewMethod method) {
    return method == OverviewMethod::nearest ? "nearest" : "average";
}

// Adds the pixels of rows [first_row, end_row) to acc. The caller sizes and zeroes acc and sets
// row_length first, and first_row must be a multiple of 2^shift. The sample type is chosen once
// per block, which keeps the switch out of the pixel loops.
Status accumulate_overview_rows(BlockReader& reader, const Picture& picture, std::uint32_t first_row,
                                std::uint32_t end_row, std::uint32_t shift, OverviewMethod method,
                                OverviewAccumulators& acc) {
    const PictureLevel& L = picture.levels[0];
    const std::uint32_t bh = std::max<std::uint32_t>(L.block_height, 1);
    const std::uint32_t b_first = first_row / bh;
    // Rounded up so that a partly covered last block row is read: end_row 600 with a block height
    // of 256 gives 3. The sum is made in 64 bits so it cannot wrap.
    const std::uint32_t b_end = static_cast<std::uint32_t>((std::uint64_t(end_row) + bh - 1) / bh);
    const std::uint32_t planes = picture.planar ? picture.bands : 1;
    const std::uint64_t first_width = picture.bands ? acc.row_length / picture.bands : 0;
    for (std::uint32_t b = b_first; b < b_end; ++b) {
        for (std::uint32_t i = 0; i < L.blocks_across; ++i) {
            for (std::uint32_t p = 0; p < planes; ++p) {
                // Planar pictures number their blocks plane after plane. With 4 blocks across, 3
                // down, i = 1, b = 2 and p = 1, the index is 1 + 4 * (2 + 3) = 21.
                const std::uint64_t index = i + std::uint64_t(L.blocks_across) * (b + std::uint64_t(L.blocks_down) * p);
                auto block = read_block(reader, static_cast<std::uint32_t>(index));
                if (!block) return block.error();
                const Block& blk = **block;
                switch (picture.sample_type) {
                    case SampleType::u8: accumulate_block<std::uint8_t>(blk, picture, b, i, p, first_row, end_row, shift, method, first_width, acc); break;
                    case SampleType::i8: accumulate_block<std::int8_t>(blk, picture, b, i, p, first_row, end_row, shift, method, first_width, acc); break;
                    case SampleType::u16: accumulate_block<std::uint16_t>(blk, picture, b, i, p, first_row, end_row, shift, method, first_width, acc); break;
                    case SampleType::i16: accumulate_block<std::int16_t>(blk, picture, b, i, p, first_row, end_row, shift, method, first_width, acc); break;
                    case SampleType::u32: accumulate_block<std::uint32_t>(blk, picture, b, i, p, first_row, end_row, shift, method, first_width, acc); break;
                    case SampleType::i32: accumulate_block<std::int32_t>(blk, picture, b, i, p, first_row, end_row, shift, method, first_width, acc); break;
                    case SampleType::f32: accumulate_block<float>(blk, picture, b, i, p, first_row, end_row, shift, method, first_width, acc); break;
                    case SampleType::f64: accumulate_block<double>(blk, picture, b, i, p, first_row, end_row, shift, method, first_width, acc); break;
                }
            }
            // Done once the chunk reaches the bottom of this block row, cut to the picture's
            // height. A chunk that ends inside the row skips it, because the next chunk asks for
            // the same blocks again.
            if (std::uint64_t(end_row) >= std::min<std::uint64_t>(L.height, (std::uint64_t(b) + 1) * bh)) forget_blocks(reader);
        }
    }
    return {};
}

// Turns the run-time sample type into a template type. A type added here also needs its line in
// the instance list of geotiff_pyramid.cpp, or the program will not link.
Result<BuiltOverview> build_overview_copy(JobContext& job, const PicturePtr& picture, OverviewMethod method) {
    switch (picture->sample_type) {
        case SampleType::u8: return build_copy_of_type<std::uint8_t>(job, picture, method);
        case SampleType::i8: return build_copy_of_type<std::int8_t>(job, picture, method);
        case SampleType::u16: return build_copy_of_type<std::uint16_t>(job, picture, method);
        case SampleType::i16: return build_copy_of_type<std::int16_t>(job, picture, method);
        case SampleType::u32: return build_copy_of_type<std::uint32_t>(job, picture, method);
        case SampleType::i32: return build_copy_of_type<std::int32_t>(job, picture, method);
        case SampleType::f32: return build_copy_of_type<float>(job, picture, method);
        case SampleType::f64: return build_copy_of_type<double>(job, picture, method);
    }
    return internal_error("unknown sample type");
}

// Works in the job owner's context and puts the checks that can end the job early before the
// costly build. A copy made with the other method does not end it: the new copy takes its place.
Result<Json> run_overviews_job(JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    if (auto allowed = require_permission(*owner, "geo:write"); !allowed) return allowed.error();
    const std::string file_id = payload_text(job.job.data, "file");
    auto doc = get_doc(*owner, "files", file_id);
    if (!doc) return doc.error();
    auto opened = open_raster_input(*owner, file_id);
    if (!opened) return opened.error();
    // An empty result means the file is not a GeoTIFF, which is kept apart from a failure to open
    // it.
    if (!*opened) return invalid("A zoomed-out copy can only be made from a GeoTIFF picture (a .tif file).");
    PicturePtr picture = std::move(**opened);
    const OverviewMethod method = choose_method(*owner, *picture, file_id, payload_text(job.job.data, "method"));
    const bool averaged = method == OverviewMethod::average;

    if (picture->levels.size() >= 2) return not_built("This picture already has zoomed-out copies built in.");
    const PictureLevel& L = picture->levels[0];
    if (std::max(L.width, L.height) <= kOverviewMinSide)
        return not_built("This picture is " + std::to_string(kOverviewMinSide) +
                         " pixels or less on its long side, so the map shows it well without a zoomed-out copy.");
    if (auto existing = open_overview_sidecar(*owner, *doc); existing && existing->averaged == averaged)
        return not_built("This picture already has a zoomed-out copy.");

    auto built = build_overview_copy(job, picture, method);
    if (!built) return built.error();
    if (auto s = set_job_progress(job, 0.97, "Saving the zoomed-out copy"); !s) {
        built->copy.close();
        return s.error();
    }
    const std::string picture_name =
        doc->data.contains("name") && doc->data["name"].is_string() ? doc->data["name"].get<std::string>() : "picture";
    const std::int64_t sensitivity = doc_int(*doc, "sensitivity").value_or(0);
    // The overview_of value is what the check before the deletion below compares, so the two must
    // agree. The copy takes over the picture's sensitivity, or 0 when the picture has none.
    Json extra = {{"meta", {{"overview_of", file_id}, {"method", overview_method_name(method)}, {"factor", built->factor}}},
                  {"sensitivity", sensitivity}};
    auto stored = store_picture_file(*owner, std::string(strip_tiff_extension(picture_name)) + " overview", "overview",
                                     std::move(built->copy), std::move(extra));
    if (!stored) return stored.error();

    // Looked up before the new record is written, as the earlier file's id is needed afterwards.
    // Storing and recording come before the deletion, so a failure in either leaves the earlier
    // file undeleted.
    auto old = open_overview_sidecar(*owner, *doc);
    if (auto recorded = record_overview_sidecar(*owner, *doc, *stored, averaged); !recorded) return recorded.error();

    if (old) {
        // The record is an ordinary writable field: delete only a file this job's kind made for this picture,
        // and only with the owner's own rights.
        auto old_doc = get_doc(*owner, "files", old->file_id);
        bool ours = old_doc && old->file_id != file_id && old->file_id != *stored &&
                    old_doc->data.value("origin", Json()) == "overview" && old_doc->data.contains("meta") &&
                    old_doc->data["meta"].is_object() && old_doc->data["meta"].value("overview_of", Json()) == file_id;
        if (!ours) {
            write_job_log(job, "the earlier zoomed-out copy " + old->file_id +
                                   " was left in place: it is not a copy of this picture");
        } else if (auto deleted = delete_doc(*owner, "files", old->file_id); !deleted) {
            const ErrorKind kind = deleted.error().kind;
            // Lacking the right to delete is just logged. Another kind of error fails the job,
            // although the new copy is by then stored and recorded.
            if (kind != ErrorKind::forbidden && kind != ErrorKind::unauthorized) return deleted.error();
            write_job_log(job, "the earlier zoomed-out copy " + old->file_id + " was left in place: " +
                                   deleted.error().message);
        }
    }
    return Json{{"built", true},
                {"overview_file", *stored},
                {"method", overview_method_name(method)},
                {"factor", built->factor},
                {"width", built->width},
                {"height", built->height},
                {"levels", built->levels}};
}

// A waiting or running job counts whatever its method, since only the file is compared. The result
// is false when a new job cannot be queued.
bool queue_overviews_job(const Context& ctx, const Document& file_doc, const std::string& method) {
    // A map asks for eight tiles at once: looking and queueing are one step so they queue one job.
    std::lock_guard<std::mutex> hold(overview_queue_mutex());
    Context system = as_system(ctx);
    // Queued jobs are looked up before running ones, so a job that starts between the two lookups
    // is still found by the second. The other order could miss it.
    for (const char* status : {"queued", "running"}) {
        ListQuery q = set_limit(add_eq_filter(add_eq_filter(ListQuery{}, "kind", "geo.overviews"), "status", status), 500);
        auto jobs = list_docs(system, "jobs", q);
        // A failed lookup is passed over and may lead to a second job. That job looks for an
        // existing copy itself before it builds.
        if (!jobs) continue;
        for (const Document& j : jobs->items) {
            if (!j.data.contains("payload") || !j.data["payload"].is_object()) continue;
            const Json& p = j.data["payload"];
            if (p.contains("file") && p["file"].is_string() && p["file"].get<std::string>() == file_doc.id) return true;
        }
    }
    std::string title = "Zoomed-out copy of ";
    title += file_doc.data.contains("name") && file_doc.data["name"].is_string()
                 ? file_doc.data["name"].get<std::string>()
                 : std::string("a picture");
    Json payload = {{"file", file_doc.id}, {"method", method}};
    auto queued = enqueue_job(ctx, "geo.overviews", title, payload, std::nullopt, false);
    return queued.ok();
}

namespace {

// The argument names are the payload keys that run_overviews_job reads and queue_overviews_job
// writes, so they must change together.
JobKind overviews_kind() {
    JobKind kind = job_kind_permission(new_job_kind("geo.overviews", "Zoomed-out copy of a picture", run_overviews_job),
                                       "geo:write");
    kind.help =
        "Builds a zoomed-out copy of a big GeoTIFF that has no overviews, so the map can show it at any zoom. It is "
        "saved as a separate file (the picture itself is not changed) and used by the map tiles. Nothing is "
        "charged. Starts by itself when a big picture is loaded or shown.";
    kind.args = {
        required(field_help(file_field("file"), "A stored GeoTIFF picture (.tif) longer than 2048 pixels")),
        with_default(field_help(enum_field("method", {"auto", "average", "nearest"}),
                                "How pixels are combined: average for measurements, nearest for class pictures "
                                "(their class numbers stay exact). Auto picks nearest for a class map and average "
                                "otherwise"),
                     "auto"),
    };
    return kind;
}

}  // namespace

void register_overviews(Registry& reg) { add_job_kind(reg, overviews_kind()); }

}  // namespace vuo
