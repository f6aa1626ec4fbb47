/*
 * Turns a TIFF file into a shared, read-only Picture holding its sample layout, map transform,
 * coordinate system, bounds and reduced-size levels, but no pixel data. open_picture stats the
 * file, searches a process-wide list guarded by one mutex, and on a miss runs read_picture without
 * holding that lock. read_picture takes all it needs from the first image before collect_levels
 * moves the reader on, so those steps cannot be swapped. A file that cannot be used comes back as
 * a Result error and is never put in the list.
 */
#include "modules/geo/geotiff.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "kernel/text.h"

namespace vuo {

namespace {

constexpr std::size_t kPictureCacheSize = 32;
constexpr std::size_t kMaxExtraLevels = 24;
constexpr std::uint64_t kMaxImagesLooked = 256;
// Limits the decoded size of a block, computed from its dimensions. One band of u8 in 8192 by 8192
// blocks is exactly 67108864 bytes and still passes; three interleaved bands of that size do not.
constexpr std::uint64_t kMaxBlockBytes = 67108864;

const char* const kNoMapPosition =
    "This picture has no map position, so it cannot be placed on a map. Save it as a GeoTIFF in EPSG:4326, 3857 or "
    "UTM.";
const char* const kBlocksTooLargeCog =
    "This picture is stored in blocks that are too large to read piece by piece. Re-save it as a tiled GeoTIFF (for "
    "example a Cloud-Optimized GeoTIFF).";

struct PictureCacheEntry {
    std::uint64_t length = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    std::string normal_path;
    PicturePtr picture;
};

struct PictureCacheState {
    std::mutex lock;
    std::vector<PictureCacheEntry> entries;
};

// The state is created on first use and never deleted, so it still exists for code that runs
// during static destruction at exit.
PictureCacheState& picture_cache() {
    static PictureCacheState* cache = [] {
        auto* c = new PictureCacheState();
        c->entries.reserve(kPictureCacheSize + 1);  // so appending under the lock never allocates
        return c;
    }();
    return *cache;
}

std::atomic<std::uint64_t> collect_levels_seen{0};

// True when lexically_normal would give the text back unchanged: no empty, "." or ".." part and no slash at
// the end. Stored pictures are named so; checking costs far less than building the path's parts.
bool picture_path_is_normal(std::string_view path) {
    // A false answer only costs the slower route: "/" is already normal, yet it is sent through
    // std::filesystem.
    if (path.empty() || path.back() == '/') return false;
    // Skipping the leading slash keeps the nothing before it from counting as an empty part.
    // "/a/b" checks "a" and "b"; "a//b" fails on the empty part between its slashes.
    std::size_t i = path.front() == '/' ? 1 : 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return false;
        i = j + 1;
    }
    return true;
}

// Works on the text alone. "a/./b" and "a/b" share one cache key, but a symbolic link, or a
// relative and an absolute name of the same file, get separate entries.
std::string picture_normal_path(const std::string& path) {
    if (picture_path_is_normal(path)) return path;
    try {
        return std::filesystem::path(path).lexically_normal().string();
    } catch (...) {
        return path;
    }
}

// Takes the running hash and returns it, so several fields can be chained into one value.
std::uint64_t picture_fnv1a(std::uint64_t h, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// One version of one file: decoded blocks of an older file under the same path never serve this one.
std::uint64_t picture_path_hash(const std::string& normal, std::uint64_t length, std::int64_t mtime_ns,
                                std::uint64_t inode) {
    std::uint64_t h = 14695981039346656037ull;
    h = picture_fnv1a(h, normal.data(), normal.size());
    // The integers are hashed as they lie in memory, so the result depends on the machine's byte
    // order.
    h = picture_fnv1a(h, &length, sizeof length);
    h = picture_fnv1a(h, &mtime_ns, sizeof mtime_ns);
    h = picture_fnv1a(h, &inode, sizeof inode);
    return h;
}

// Formats 1, 2 and 3 are unsigned, signed and floating-point samples. Every other pairing gives
// none, including the 1-bit default that read_picture_basics uses when the tag is absent.
std::optional<SampleType> picture_sample_type(std::uint16_t format, std::uint16_t bits) {
    switch (format) {
        case 1:
            if (bits == 8) return SampleType::u8;
            if (bits == 16) return SampleType::u16;
            if (bits == 32) return SampleType::u32;
            break;
        case 2:
            if (bits == 8) return SampleType::i8;
            if (bits == 16) return SampleType::i16;
            if (bits == 32) return SampleType::i32;
            break;
        case 3:
            if (bits == 32) return SampleType::f32;
            if (bits == 64) return SampleType::f64;
            break;
        default: break;
    }
    return std::nullopt;
}

std::optional<double> picture_parse_nodata(std::string_view text) {
    text = trim_white(text);
    // from_chars does not accept a leading plus, so it is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // The whole text must be one number: "-9999" is accepted, "12abc" and an out-of-range "1e999"
    // are not. "nan" does parse, so the stored value can be NaN, which equals nothing in a plain
    // comparison.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// Bytes of one block, or none when the product does not fit 64 bits.
std::optional<std::uint64_t> picture_block_bytes(SampleType type, std::uint32_t bands, bool planar,
                                                 const PictureLevel& level) {
    std::uint64_t n = sample_bytes(type);
    // Planar files keep each band in blocks of its own. With u16, 3 bands and 256 by 256 blocks,
    // an interleaved block takes 393216 bytes and a planar one 131072.
    if (__builtin_mul_overflow(n, std::uint64_t(planar ? 1 : bands), &n)) return std::nullopt;
    if (__builtin_mul_overflow(n, std::uint64_t(level.block_width), &n)) return std::nullopt;
    if (__builtin_mul_overflow(n, std::uint64_t(level.block_height), &n)) return std::nullopt;
    return n;
}

bool picture_pixel_is_point(const std::vector<std::uint16_t>& keys) {
    // The first four numbers are the directory's header; after it each key takes four. A zero in
    // the second place means the value itself sits in the fourth. An incomplete group at the end
    // is ignored.
    for (std::size_t i = 4; i + 4 <= keys.size(); i += 4)
        if (keys[i] == 1025 && keys[i + 1] == 0) return keys[i + 3] == 2;
    return false;
}

Result<PicturePtr> read_picture(const std::string& path) {
    auto opened = open_picture_file(path);
    if (!opened) return opened.error();
    TiffFile& tiff = **opened;
    auto pic = std::make_shared<Picture>();
    // The identity is that of the file actually read, in case it was replaced since it was looked at.
    std::uint64_t length = tiff.file_size();
    std::int64_t mtime_ns = tiff.file_mtime_ns();
    pic->file_length = length;
    pic->file_mtime_ns = mtime_ns;
    pic->file_inode = tiff.file_inode();

    auto basics = read_picture_basics(tiff);
    if (!basics) return basics.error();
    auto type = picture_sample_type(basics->format, basics->bits);
    if (!type)
        return invalid("This picture stores " + std::to_string(basics->bits) +
                       "-bit numbers in a form Vuo Zurur cannot read. It reads 8, 16 and 32-bit whole numbers and 32 "
                       "and 64-bit decimals.");
    pic->bands = basics->bands;
    pic->sample_type = *type;
    pic->planar = basics->planar;

    pic->pixel_scale = tiff.get_doubles(33550);
    pic->tiepoints = tiff.get_doubles(33922);
    pic->model_transformation = tiff.get_doubles(34264);
    pic->geo_keys = tiff.get_u16s(34735);
    pic->notes = read_picture_notes(tiff);
    // A missing or unreadable no-data text leaves the field empty and does not stop the picture
    // from opening.
    if (auto text = tiff.get_text(42113)) pic->nodata = picture_parse_nodata(*text);

    auto first = level_blocks(tiff, 0);
    if (!first) return first.error();
    auto block = picture_block_bytes(pic->sample_type, pic->bands, pic->planar, *first);
    if (!block || *block > kMaxBlockBytes) return invalid(kBlocksTooLargeCog);

    const auto& m = pic->model_transformation;
    const auto& tp = pic->tiepoints;
    const auto& sc = pic->pixel_scale;
    std::array<double, 6> t{};
    // The transform gives x = t[0]*col + t[1]*row + t[2] and y = t[3]*col + t[4]*row + t[5]. A
    // stored matrix wins over tie points; its height terms m[2] and m[6] are left out.
    if (m.size() >= 8) {
        t = {m[0], m[1], m[3], m[4], m[5], m[7]};
    } else {
        // A matrix that is present but shorter than eight numbers is refused here, without falling
        // back to the tie point.
        if (tp.size() < 5 || !m.empty() || sc.size() < 2) return invalid(kNoMapPosition);
        if (tp.size() > 6)
            return invalid(
                "This picture is placed with several control points. Re-save it with a plain map position (one corner "
                "and a pixel size) in EPSG:4326, 3857 or UTM.");
        double I = tp[0], J = tp[1], X = tp[3], Y = tp.size() > 4 ? tp[4] : 0;
        // Rows count downwards while y grows upwards, hence the minus. Pixel (0, 0) tied to
        // (500000, 4600000) at scale 10 gives {10, 0, 500000, 0, -10, 4600000}, so column 3, row 2
        // lies at (500030, 4599980).
        t = {sc[0], 0, X - I * sc[0], 0, -sc[1], Y + J * sc[1]};
    }
    if (picture_pixel_is_point(pic->geo_keys)) {
        // Here the stored position means a pixel's centre, so the origin moves back half a pixel
        // to its corner. In the example above it becomes (499995, 4600005).
        t[2] -= (t[0] + t[1]) / 2;
        t[5] -= (t[3] + t[4]) / 2;
    }
    bool finite = std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); });
    // Written as a negated >= so that a NaN determinant, possible when two huge products overflow,
    // is refused too. inverse_transform divides by this value and relies on the check.
    if (!finite || !(std::fabs(t[0] * t[4] - t[1] * t[3]) >= 1e-300))
        return invalid("The map position stored in this picture is not usable (its pixel size is zero).");
    if (pic->geo_keys.empty()) return invalid(kNoMapPosition);
    auto crs = crs_from_geo_keys(pic->geo_keys);
    if (!crs) return crs.error();
    pic->crs = crs->kind;
    pic->zone = crs->zone;
    pic->transform = t;

    // The full-size image is always levels[0]. After collect_levels the reader stands on another
    // image, so no tag of the first may be read below this point.
    pic->levels.push_back(*first);
    auto more = collect_levels(tiff, *first, *basics);
    pic->levels.insert(pic->levels.end(), more.begin(), more.end());

    pic->path = path;
    // The hash uses the normalised path, while pic->path keeps the caller's spelling. A later
    // cache hit can therefore return a path spelled as an earlier caller wrote it.
    pic->path_hash = picture_path_hash(picture_normal_path(path), length, mtime_ns, pic->file_inode);
    pic->inverse = inverse_transform(t);
    auto bounds = picture_bounds(first->width, first->height, t, pic->crs, pic->zone);
    if (!bounds) return bounds.error();
    pic->bounds = *bounds;
    return PicturePtr(std::move(pic));
}

}  // namespace

std::uint32_t sample_bytes(SampleType type) {
    // Indexed by the order of SampleType, as is the name table below. The mask keeps the index
    // within eight entries, so a ninth type would need both tables and both masks changed.
    static constexpr std::uint32_t bytes[] = {1, 1, 2, 2, 4, 4, 4, 8};
    return bytes[static_cast<int>(type) & 7];
}

const char* sample_type_name(SampleType type) {
    static const char* const names[] = {"u8", "i8", "u16", "i16", "u32", "i32", "f32", "f64"};
    return names[static_cast<int>(type) & 7];
}

Result<std::unique_ptr<TiffFile>> open_picture_file(const std::string& path) { return TiffFile::open(path); }

bool is_tiff_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return false;
    unsigned char b[4] = {};
    std::size_t n = std::fread(b, 1, 4, f);
    std::fclose(f);
    if (n < 4) return false;
    // The first two bytes give the byte order, which decides whether the version number 0x2A or
    // 0x2B has its low byte first or last.
    return (b[0] == 0x49 && b[1] == 0x49 && (b[2] == 0x2A || b[2] == 0x2B) && b[3] == 0x00) ||
           (b[0] == 0x4D && b[1] == 0x4D && b[2] == 0x00 && (b[3] == 0x2A || b[3] == 0x2B));
}

// Reads from whichever image the reader currently stands on. Absent tags take the value 1, which
// for the layout tag means interleaved bands.
Result<PictureBasics> read_picture_basics(TiffFile& tiff) {
    PictureBasics b;
    b.bands = tiff.get_u16(277).value_or(1);
    if (b.bands < 1 || b.bands > 255)
        return invalid("This picture has " + std::to_string(b.bands) +
                       " bands. Vuo Zurur reads pictures with 1 to 255 bands.");
    b.bits = tiff.get_u16(258).value_or(1);
    b.format = tiff.get_u16(339).value_or(1);
    b.planar = tiff.get_u16(284).value_or(1) == 2;
    return b;
}

// image_index is only recorded; the caller must already have moved the reader to that image.
Result<PictureLevel> level_blocks(TiffFile& tiff, std::uint64_t image_index) {
    TiffLayout lay;
    if (!tiff.layout(lay)) return tiff_error_message(tiff.fault());
    if (lay.width == 0 || lay.height == 0) return invalid("This picture is empty.");
    if (lay.block_width == 0 || lay.block_height == 0) return tiff_error_message({TiffFailure::size, {}});
    PictureLevel L;
    L.image_index = image_index;
    L.width = lay.width;
    L.height = lay.height;
    L.block_width = lay.block_width;
    L.block_height = lay.block_height;
    // Rounds up so that a partly filled last block counts: 1000 pixels in blocks of 256 give 1255
    // / 256 = 4. The sum is done in 64 bits because a width near the 32-bit limit would wrap.
    L.blocks_across = static_cast<std::uint32_t>((std::uint64_t(lay.width) + lay.block_width - 1) / lay.block_width);
    L.blocks_down = static_cast<std::uint32_t>((std::uint64_t(lay.height) + lay.block_height - 1) / lay.block_height);
    std::uint64_t planes = tiff.get_u16(284).value_or(1) == 2 ? tiff.get_u16(277).value_or(1) : 1;
    std::uint64_t blocks = std::uint64_t(L.blocks_across) * L.blocks_down;
    // Two 32-bit counts always fit in 64 bits, so only the multiplication by planes needs the
    // overflow test.
    if (__builtin_mul_overflow(blocks, planes, &blocks) || !tiff.check_block_count(blocks))
        return tiff_error_message({TiffFailure::size, {}});
    return L;
}

// The reader must stand on the first image at the start. An image that does not fit is skipped
// without an error, so a bad overview never stops the picture from opening.
std::vector<PictureLevel> collect_levels(TiffFile& tiff, const PictureLevel& first, const PictureBasics& basics) {
    std::vector<PictureLevel> kept;
    std::uint64_t index = 0;
    auto type = picture_sample_type(basics.format, basics.bits);
    while (kept.size() < kMaxExtraLevels && index < kMaxImagesLooked) {
        if (!tiff.next_image()) break;
        // Counted before any test, so skipped images still use up a number and the index stays the
        // image's position in the file.
        ++index;
        collect_levels_seen.fetch_add(1, std::memory_order_relaxed);
        // Bit 1 marks a reduced copy and bit 4 a mask. An image without this tag is judged by the
        // size and sample tests alone.
        if (auto kind = tiff.get_u32(254)) {
            if (!(*kind & 1) || (*kind & 4)) continue;
        }
        auto b = read_picture_basics(tiff);
        if (!b) continue;
        auto level = level_blocks(tiff, index);
        if (!level) continue;
        if (level->height >= first.height || level->width >= first.width) continue;
        if (b->bands != basics.bands || b->bits != basics.bits || b->format != basics.format ||
            b->planar != basics.planar)
            continue;
        double fw = double(first.width) / level->width, fh = double(first.height) / level->height;
        // Both sides must shrink by nearly the same factor, with slack for rounding. From 1000 by
        // 500, a 500 by 250 image fits; 500 by 240 gives 2 and 2.083, about 4% apart, and is
        // skipped.
        if (!(std::fabs(fh - fw) / fw < 0.03)) continue;
        auto bytes = type ? picture_block_bytes(*type, b->bands, b->planar, *level) : std::nullopt;
        if (!bytes || *bytes > kMaxBlockBytes) continue;
        kept.push_back(*level);
    }
    // Readers get the largest level first, whatever the order in the file. The limit on kept
    // levels applied earlier, in file order, so it does not favour the larger ones.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const PictureLevel& a, const PictureLevel& b) { return a.width > b.width; });
    return kept;
}

std::array<double, 6> inverse_transform(const std::array<double, 6>& t) {
    auto [a, b, c, d, e, f] = t;
    // The determinant must not be zero. For {10, 0, 500000, 0, -10, 4600000} it is -100 and the
    // result is {0.1, 0, -50000, 0, -0.1, 460000}, which takes (500030, 4599980) back to column 3,
    // row 2.
    double D = a * e - b * d;
    return {e / D, -b / D, -(e * c - b * f) / D, -d / D, a / D, -(a * f - d * c) / D};
}

namespace {
// Moves this path's entries into `dropped`; the caller holds the cache lock.
void picture_cache_forget_locked(const std::string& normal, std::vector<PictureCacheEntry>& dropped) {
    auto& entries = picture_cache().entries;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->normal_path == normal) {
            dropped.push_back(std::move(*it));
            // Erasing keeps the remaining entries in order of insertion, which the eviction in
            // open_picture depends on.
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}
}  // namespace

void forget_cached_picture(const std::string& path) {
    std::string normal = picture_normal_path(path);
    // Declared before the lock guard, so it is destroyed after the mutex is released; its space is
    // reserved early so that nothing is allocated under the lock. Callers still holding a
    // PicturePtr keep their picture alive.
    std::vector<PictureCacheEntry> dropped;
    dropped.reserve(kPictureCacheSize + 1);
    auto& cache = picture_cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    picture_cache_forget_locked(normal, dropped);
}

Result<PicturePtr> parse_picture(const std::string& path) { return read_picture(path); }

Result<PicturePtr> open_picture(const std::string& path) {
    struct stat st {};
    // Runs on every call, so a deleted file is reported as missing even while its picture is still
    // cached.
    if (::stat(path.c_str(), &st) != 0) return not_found("the file's data is missing");
    std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    std::int64_t mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::uint64_t inode = static_cast<std::uint64_t>(st.st_ino);
    std::string normal = picture_normal_path(path);
    auto& cache = picture_cache();
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        for (const auto& e : cache.entries)
            if (e.length == length && e.mtime_ns == mtime_ns && e.inode == inode && e.normal_path == normal)
                return e.picture;
    }
    // Parsing happens unlocked, so a slow file does not hold up other callers. Two threads that
    // miss together both read the file, and the later one replaces the other's entry.
    auto pic = read_picture(path);
    if (!pic) return pic.error();
    // Uses the identity taken while reading, not the stat above. If the file was replaced in
    // between, the entry still describes what was parsed.
    PictureCacheEntry entry{(*pic)->file_length, (*pic)->file_mtime_ns, (*pic)->file_inode, normal, *pic};
    // Dropped entries are released after the lock, so no destructor runs under it.
    std::vector<PictureCacheEntry> dropped;
    dropped.reserve(kPictureCacheSize + 2);
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        auto& entries = cache.entries;
        // Must come before the size test: replacing a stale entry in a full cache then frees its
        // own slot and pushes out no other picture.
        picture_cache_forget_locked(normal, dropped);
        if (entries.size() >= kPictureCacheSize) {
            // The front entry is the one inserted longest ago. A hit does not move an entry, so
            // frequent use does not protect it.
            dropped.push_back(std::move(entries.front()));
            entries.erase(entries.begin());
        }
        entries.push_back(std::move(entry));
    }
    return pic;
}

std::size_t picture_cache_size() {
    auto& cache = picture_cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    return cache.entries.size();
}

// Gives 0 or 1, because open_picture removes a path's old entries under the same lock that adds
// the new one.
std::size_t picture_cache_entries_for(const std::string& path) {
    auto& cache = picture_cache();
    std::string normal = picture_normal_path(path);
    std::lock_guard<std::mutex> hold(cache.lock);
    return static_cast<std::size_t>(std::count_if(cache.entries.begin(), cache.entries.end(),
                                                  [&](const PictureCacheEntry& e) { return e.normal_path == normal; }));
}

// The count runs over the whole process and includes skipped images, so the cost of one opening is
// the difference between two readings.
std::uint64_t collect_levels_images_seen() { return collect_levels_seen.load(); }

}  // namespace vuo
