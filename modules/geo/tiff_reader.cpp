/*
 * Reads TIFF and BigTIFF pictures one strip or tile at a time through libtiff, which gets its
 * bytes from callbacks working on a private descriptor and a small buffer. Opening a file checks
 * the header and first directory by hand, then lets libtiff load that directory. After a directory
 * is loaded, the differencing step may be taken away from the codec, and block decoding then has
 * to run the matching sums itself. libtiff's error messages are caught per file, sorted by their
 * wording into a kind of fault, and turned into a sentence for the user. Position, buffer, message
 * and current directory are shared by the calls on one file without a lock.
 */
#include "modules/geo/tiff_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vuo {

namespace {

// Also the threshold in tiff_read_proc: a request with at least this much still to deliver goes
// straight to the caller's memory.
constexpr std::size_t kTiffBufferSize = 8192;
// 256 MiB, or 268435456 bytes. It limits both a single allocation inside libtiff and the decoded
// block size that decode_block accepts.
constexpr tmsize_t kTiffMaxSingleAlloc = tmsize_t{256} * 1024 * 1024;

// Tags libtiff does not know by itself; declared as lists so TIFFGetField converts FLOAT or LONG data.
const TIFFFieldInfo kTiffGeoFields[] = {
    {33550, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelPixelScale")},
    {33922, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelTiepoint")},
    {34264, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelTransformation")},
    {34735, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoKeyDirectory")},
    {34736, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoDoubleParams")},
    {34737, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GeoASCIIParams")},
    {42112, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALMetadata")},
    {42113, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALNoDataValue")},
};

// The extender that was installed before ours, or null. It is written once, inside the call_once
// below.
TIFFExtendProc tiff_previous_extender = nullptr;

void tiff_geo_extender(TIFF* tif) {
    // Tags libtiff already knows are skipped by the merge.
    TIFFMergeFieldInfo(tif, kTiffGeoFields, sizeof(kTiffGeoFields) / sizeof(kTiffGeoFields[0]));
    // libtiff holds a single extender, so ours has to pass the call on or tags registered earlier
    // by other code in the process would be lost.
    if (tiff_previous_extender) tiff_previous_extender(tif);
}

void tiff_silent_handler(const char*, const char*, va_list) {}

// Process-wide handlers stay silent: several readers run at once and would mix their messages.
void tiff_setup_once() {
    static std::once_flag once;
    // A second run would get tiff_geo_extender back as the previous extender, and it would then
    // call itself without end.
    std::call_once(once, [] {
        TIFFSetErrorHandler(tiff_silent_handler);
        TIFFSetWarningHandler(tiff_silent_handler);
        tiff_previous_extender = TIFFSetTagExtender(tiff_geo_extender);
    });
}

bool tiff_contains(std::string_view text, std::string_view word) {
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        // tolower is undefined for negative values, which a plain char above 127 can be, hence the
        // casts.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

}  // namespace

// libtiff keeps a raw pointer to this object, both as its client handle and as the error handler's
// user data. It must therefore stay at one address for as long as tif is open.
struct TiffFile::State {
    // -1 means not open, and the destructor then has nothing to close.
    int fd = -1;
    // Taken once when the file is opened. The range checks below compare against this value, not
    // against the file's present length.
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    // The read position as libtiff sees it. Reads use pread, so the descriptor's own offset plays
    // no part.
    std::uint64_t pos = 0;
    // buf holds the file bytes from buf_start up to, but not including, buf_start + buf_len. A
    // buf_len of 0 marks it as empty.
    std::uint64_t buf_start = 0;
    std::size_t buf_len = 0;
    unsigned char buf[kTiffBufferSize];
    TIFF* tif = nullptr;
    // True for BigTIFF, whose counts and offsets take 8 bytes in a directory instead of 4.
    bool big = false;
    // Horizontal differencing undone by us (see tiff_after_directory): sample bits, step between the samples
    // of one band, and samples per decoded row.
    bool own_predictor = false;
    std::uint16_t predictor_bits = 0;
    std::uint32_t predictor_stride = 1;
    std::uint64_t predictor_row_samples = 0;
    // Floating-point differencing (byte planes summed, then put back into samples) undone by us as well.
    bool own_float_predictor = false;
    // Scratch copy of one row for tiff_undo_floating, kept between blocks so that its memory is
    // reused.
    std::vector<unsigned char> predictor_row;
    // Tells whether libtiff reported an error since the last clear_fault. Without one, a failure
    // counts as damaged.
    bool has_message = false;
    std::string module, text;
};

namespace {

// Delivers up to n bytes from pos and moves pos along. The end of the file or a read error gives a
// short count, not -1. For example, with bytes 0 to 8191 buffered, a read of 100 at position 8150
// copies 42, refills from 8192 and copies the other 58.
tmsize_t tiff_read_proc(thandle_t h, void* dst, tmsize_t n) {
    auto* s = static_cast<TiffFile::State*>(h);
    if (n <= 0) return 0;
    auto* out = static_cast<unsigned char*>(dst);
    std::uint64_t want = static_cast<std::uint64_t>(n);
    std::uint64_t done = 0;
    while (done < want) {
        if (s->pos >= s->buf_start && s->pos < s->buf_start + s->buf_len) {
            std::size_t off = static_cast<std::size_t>(s->pos - s->buf_start);
            std::size_t take = std::min<std::uint64_t>(s->buf_len - off, want - done);
            std::memcpy(out + done, s->buf + off, take);
            done += take;
            s->pos += take;
            continue;
        }
        if (s->pos >= s->size) break;
        // Large reads skip the buffer; small ones refill it.
        if (want - done >= kTiffBufferSize) {
            ssize_t got = ::pread(s->fd, out + done, want - done, static_cast<off_t>(s->pos));
            // A signal interrupted the call before any data came, so the same read is tried again.
            if (got < 0 && errno == EINTR) continue;
            // Zero here means that the file has become shorter than the size noted at opening; the
            // bytes gathered so far are still returned.
            if (got <= 0) break;
            done += static_cast<std::uint64_t>(got);
            s->pos += static_cast<std::uint64_t>(got);
            continue;
        }
        ssize_t got = ::pread(s->fd, s->buf, kTiffBufferSize, static_cast<off_t>(s->pos));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // The buffer's range is updated only after a successful read. Nothing is copied here: the
        // next pass finds pos inside the buffer and serves it from there.
        s->buf_start = s->pos;
        s->buf_len = static_cast<std::size_t>(got);
    }
    return static_cast<tmsize_t>(done);
}

tmsize_t tiff_write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t tiff_seek_proc(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TiffFile::State*>(h);
    std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->size;
    std::uint64_t next = base + off;
    // Offsets are unsigned, so a sum below its base has wrapped round and is refused. A position
    // past the end is accepted, and reading there gives 0 bytes.
    if (whence != SEEK_SET && next < base) return static_cast<toff_t>(-1);
    s->pos = next;
    return next;
}

// The descriptor belongs to State and is closed by the destructor; closing it here as well would
// close it twice.
int tiff_close_proc(thandle_t) { return 0; }
toff_t tiff_size_proc(thandle_t h) { return static_cast<TiffFile::State*>(h)->size; }
// Returning 0 declines memory mapping, so libtiff fetches data through tiff_read_proc.
int tiff_map_proc(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap_proc(thandle_t, void*, toff_t) {}

// Keeps only the latest message, cut to 511 characters. Returning 1 tells libtiff that the message
// is dealt with, so the process-wide handler is not called for it.
int tiff_handle_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* s = static_cast<TiffFile::State*>(user);
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    s->module = module ? module : "";
    s->text = text;
    s->has_message = true;
    return 1;
}

int tiff_drop_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

// The lists are tried in order and the first match decides. A text holding both "Read error" and
// "too large" is therefore an io fault, because io is tried before size. A text matching no list
// counts as damaged.
TiffFault classify_tiff_message(std::string_view module, std::string_view text) {
    (void)module;
    static const char* const unsupported[] = {"not configured", "not implemented", "Sorry, can not handle",
                                              "Sorry, requested", "not supported", "unsupported"};
    static const char* const io[] = {"Read error", "Cannot read", "Can not read", "Seek error", "end of file",
                                     "EOF", "IO error", "I/O error", "Failed to read", "Error fetching data",
                                     "truncated", "past end"};
    static const char* const size[] = {"zero number of tiles", "zero number of strips", "zero tile size",
                                       "zero strip size", "Integer overflow", "too large", "Maximum",
                                       "exceeds", "Out of memory", "Failed to allocate", "Excessive"};
    for (const char* w : unsupported)
        if (tiff_contains(text, w)) {
            // This text ends up inside brackets in the sentence shown to the user, so it is cut to
            // 160 characters and loses its closing dots and spaces: "LZW is not supported. "
            // becomes "LZW is not supported".
            std::string feature(text.substr(0, std::min<std::size_t>(text.size(), 160)));
            while (!feature.empty() && (feature.back() == '.' || feature.back() == ' ')) feature.pop_back();
            return {TiffFailure::unsupported, feature};
        }
    for (const char* w : io)
        if (tiff_contains(text, w)) return {TiffFailure::io, {}};
    for (const char* w : size)
        if (tiff_contains(text, w)) return {TiffFailure::size, {}};
    return {TiffFailure::damaged, {}};
}

void tiff_register_geo_tags() { tiff_setup_once(); }

Error tiff_error_message(const TiffFault& fault) {
    switch (fault.kind) {
        case TiffFailure::unsupported:
            return invalid("This picture uses a TIFF feature Vuo Zurur cannot read yet (" + fault.feature +
                           "). Re-save it uncompressed, or with Deflate or LZW compression.");
        case TiffFailure::io:
            return invalid("This picture could not be read to the end. The file may be cut short. Upload it again.");
        case TiffFailure::size:
            return invalid(
                "This picture is stored in blocks that are too large to read piece by piece. Re-save it as a tiled "
                "GeoTIFF.");
        // Leaves the switch so that the last return serves this kind and also any value outside
        // the enum.
        case TiffFailure::damaged: break;
    }
    return invalid("This TIFF picture is damaged or not written correctly, so it cannot be read.");
}

TiffFile::~TiffFile() {
    if (!state_) return;
    // libtiff must be closed first, because TIFFClose still calls back with the State pointer.
    // State itself is freed after this body, when the member goes.
    if (state_->tif) TIFFClose(state_->tif);
    if (state_->fd >= 0) ::close(state_->fd);
}

void TiffFile::set_fault(TiffFailure kind, std::string feature) { fault_ = {kind, std::move(feature)}; }

// Drops the caught message along with the fault. Without this, an old message could be classified
// as the cause of a later, unrelated failure.
void TiffFile::clear_fault() {
    fault_ = {};
    state_->has_message = false;
    state_->module.clear();
    state_->text.clear();
}

namespace {
void tiff_fault_from_message(TiffFile& f, const TiffFile::State& s) {
    TiffFault c = s.has_message ? classify_tiff_message(s.module, s.text) : TiffFault{TiffFailure::damaged, {}};
    f.set_fault(c.kind, c.feature);
}

// JPEG-in-TIFF with YCbCr decodes to full-size RGB blocks only when asked to.
// libtiff undoes horizontal differencing one sample at a time through memory, which costs more than the
// decompression itself on 16-bit tiles, and its floating-point differencing a byte at a time with a fresh
// buffer per row; for 8, 16 and 32-bit whole numbers and 32 and 64-bit decimals the codec is told there is no
// predictor and tiff_undo_horizontal or tiff_undo_floating does the same sums in registers, giving the same bytes.
void tiff_after_directory(TiffFile::State& s) {
    TIFF* tif = s.tif;
    std::uint16_t compression = 1, photometric = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // The colour mode tag belongs to the JPEG codec and is unknown to libtiff when that codec is
    // not built in, so this is checked first.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR && TIFFIsCODECConfigured(compression))
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // Cleared before any of the returns below. Otherwise an image without differencing that
    // follows one with it would have its correct samples summed again.
    s.own_predictor = false;
    s.own_float_predictor = false;
    std::uint16_t predictor = 1, bits = 0, spp = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    std::uint32_t width = 0;
    // Only codecs that know the predictor answer for it; others ignore the tag, as libtiff does.
    if (!TIFFIsCODECConfigured(compression) || TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor) != 1 ||
        (predictor != PREDICTOR_HORIZONTAL && predictor != PREDICTOR_FLOATINGPOINT))
        return;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    // Decoded tile rows have the full tile width, padding columns included, so the image width
    // would give wrong row lengths for tiled files.
    bool width_read = TIFFIsTiled(tif) ? TIFFGetField(tif, TIFFTAG_TILEWIDTH, &width) == 1
                                       : TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 1;
    // Returning before the predictor tag is changed leaves the whole step to libtiff, as do the
    // two checks that follow.
    if (!width_read || width == 0 || spp == 0) return;
    if (predictor == PREDICTOR_HORIZONTAL && bits != 8 && bits != 16 && bits != 32) return;
    // Floating-point differencing gives samples in the machine's byte order; a file in the other order is left
    // to libtiff, which swaps its bytes inside that step, and sizes or formats it refuses stay refused by it.
    if (predictor == PREDICTOR_FLOATINGPOINT &&
        (format != SAMPLEFORMAT_IEEEFP || (bits != 32 && bits != 64) || TIFFIsByteSwapped(tif) ||
         __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__))
        return;
    // The flags may be set only once libtiff has accepted this. If both sides did the sums the
    // samples would be wrong, and if neither did they would stay as differences. Only the tag in
    // memory changes, not the file.
    if (TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE) != 1) return;
    s.own_predictor = predictor == PREDICTOR_HORIZONTAL;
    s.own_float_predictor = predictor == PREDICTOR_FLOATINGPOINT;
    s.predictor_bits = bits;
    // Separate planes hold one band per block, so neighbouring samples belong together. A
    // 256-pixel-wide tile with 3 interleaved bands has stride 3 and 768 samples per row; with
    // separate planes it has stride 1 and 256 samples.
    s.predictor_stride = planar == PLANARCONFIG_SEPARATE ? 1u : spp;
    s.predictor_row_samples = std::uint64_t(width) * s.predictor_stride;
}

#if defined(__SSE2__)
// The running sums of one band, 16 bytes at a time: each step adds the vector to itself moved up by 1, 2, 4
// ... samples, then the sum carried from the vector before. One add after another through memory waits on
// the one before; here only the carry does, once per 16 bytes. Sums wrap as the scalar ones do.
template <class T>
std::uint64_t tiff_running_sums_sse2(unsigned char* row, std::uint64_t n) {
    // 16, 8 or 4 samples per vector. The return value counts the samples finished, which is a
    // multiple of this, and the caller sums the rest of the row.
    constexpr std::uint64_t lanes = 16 / sizeof(T);
    // Holds the last finished sum of the row in each lane, so one addition brings a whole vector
    // up to date.
    __m128i carry = _mm_setzero_si128();
    std::uint64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        auto* at = reinterpret_cast<__m128i*>(row + i * sizeof(T));
        __m128i x = _mm_loadu_si128(at);
        // The vector's own sums, and its total in every lane, do not wait on the carry.
        __m128i total;
        if constexpr (sizeof(T) == 1) {
            x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
            // SSE2 has no general byte shuffle. The top byte is first doubled into a 16-bit word,
            // that word fills the upper half, and the upper half is then copied to the lower one.
            __m128i high = _mm_shufflehi_epi16(_mm_unpackhi_epi8(x, x), 0xFF);
            total = _mm_unpackhi_epi64(high, high);
            _mm_storeu_si128(at, _mm_add_epi8(x, carry));
            carry = _mm_add_epi8(carry, total);
        } else if constexpr (sizeof(T) == 2) {
            x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
            x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
            x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
            __m128i high = _mm_shufflehi_epi16(x, 0xFF);
            total = _mm_unpackhi_epi64(high, high);
            _mm_storeu_si128(at, _mm_add_epi16(x, carry));
            carry = _mm_add_epi16(carry, total);
        } else {
            // With 1, 2, 3, 4 the first step gives 1, 3, 5, 7 and the second 1, 3, 6, 10, so total
            // is 10 in each lane. If the carry was 5, then 6, 8, 11, 15 are stored and the next
            // carry is 15.
            x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
            x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
            total = _mm_shuffle_epi32(x, 0xFF);
            _mm_storeu_si128(at, _mm_add_epi32(x, carry));
            carry = _mm_add_epi32(carry, total);
        }
    }
    return i;
}
#endif

// The running sums of S interleaved bands, each band's sum kept in a register rather than read back from the
// sample just stored.
template <class T, unsigned S>
void tiff_running_sums_strided(unsigned char* row, std::uint64_t n) {
    // A row shorter than one sample per band has nothing to add, and the copy below would read
    // past its end.
    if (n < S) return;
    T acc[S];
    // The first sample of each band is stored whole and starts that band's sum. With three bands,
    // 10 20 30 1 2 3 1 1 1 becomes 10 20 30 11 22 33 12 23 34.
    std::memcpy(acc, row, sizeof acc);
    std::uint64_t i = S;
    for (; i + S <= n; i += S) {
        T v[S];
        std::memcpy(v, row + i * sizeof(T), sizeof v);
        for (unsigned k = 0; k < S; ++k) acc[k] = static_cast<T>(acc[k] + v[k]);
        std::memcpy(row + i * sizeof(T), acc, sizeof acc);
    }
    // Samples left over when n is not a multiple of S. i is a multiple of S here, so the first of
    // them belongs to band 0.
    for (unsigned k = 0; i < n; ++i, ++k) {
        T v;
        std::memcpy(&v, row + i * sizeof(T), sizeof(T));
        acc[k] = static_cast<T>(acc[k] + v);
        std::memcpy(row + i * sizeof(T), &acc[k], sizeof(T));
    }
}

// Turns differences back into samples in place, starting afresh on each row. Sums wrap at the
// width of T: in 8 bits, 250 followed by a difference of 10 gives 4. Samples go through memcpy
// because data need not be aligned for T. row_samples must be at least 1, since the path for
// stride 1 reads the first sample unasked; the callers refuse empty rows.
template <class T>
void tiff_undo_horizontal_rows(unsigned char* data, std::uint64_t rows, std::uint64_t row_samples, std::uint32_t stride) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        unsigned char* row = data + r * row_samples * sizeof(T);
        if (stride == 1) {
            std::uint64_t done = 1;
#if defined(__SSE2__)
            // A row shorter than one vector returns 0, and the first sample needs no sum, hence at
            // least 1. For 21 samples of 16 bits, the vectors finish 16, acc is loaded from sample
            // 15, and the loop below does samples 16 to 20.
            done = std::max<std::uint64_t>(1, tiff_running_sums_sse2<T>(row, row_samples));
#endif
            T acc;
            std::memcpy(&acc, row + (done - 1) * sizeof(T), sizeof(T));
            for (std::uint64_t i = done; i < row_samples; ++i) {
                T v;
                std::memcpy(&v, row + i * sizeof(T), sizeof(T));
                acc = static_cast<T>(acc + v);
                std::memcpy(row + i * sizeof(T), &acc, sizeof(T));
            }
            continue;
        }
        if (stride == 2) {
            tiff_running_sums_strided<T, 2>(row, row_samples);
            continue;
        }
        if (stride == 3) {
            tiff_running_sums_strided<T, 3>(row, row_samples);
            continue;
        }
        if (stride == 4) {
            tiff_running_sums_strided<T, 4>(row, row_samples);
            continue;
        }
        // Going upwards matters: the sample one stride back must already be a finished sum when it
        // is added.
        for (std::uint64_t i = stride; i < row_samples; ++i) {
            T prev, v;
            std::memcpy(&prev, row + (i - stride) * sizeof(T), sizeof(T));
            std::memcpy(&v, row + i * sizeof(T), sizeof(T));
            v = static_cast<T>(v + prev);
            std::memcpy(row + i * sizeof(T), &v, sizeof(T));
        }
    }
}

// Byte k of sample i sits in plane (bytes - 1 - k) at i, the most significant byte first.
void tiff_join_byte_planes(const unsigned char* planes, unsigned char* out, std::uint64_t count, unsigned bytes) {
    // Two 32-bit samples, 1.0 (3F800000) and 2.0 (40000000), arrive as 3F 40 80 00 00 00 00 00 and
    // leave as 00 00 80 3F 00 00 00 40. The result is little-endian, which is why
    // tiff_after_directory takes this step over only on such machines. planes and out must not
    // overlap.
    std::uint64_t i = 0;
#if defined(__SSE2__)
    if (bytes == 4) {
        const unsigned char* p0 = planes;  // most significant
        const unsigned char* p1 = planes + count;
        const unsigned char* p2 = planes + 2 * count;
        const unsigned char* p3 = planes + 3 * count;
        for (; i + 16 <= count; i += 16) {
            // The b names count bytes in output order, so the first plane, with the most
            // significant bytes, becomes b3.
            __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + i));
            __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + i));
            __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + i));
            __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + i));
            // Bytes are paired first, b0 with b1 and b2 with b3. Joining those pairs as 16-bit
            // units then gives b0 b1 b2 b3 for each sample, four samples per store and 16 per
            // pass.
            __m128i low_lo = _mm_unpacklo_epi8(b0, b1), low_hi = _mm_unpackhi_epi8(b0, b1);
            __m128i high_lo = _mm_unpacklo_epi8(b2, b3), high_hi = _mm_unpackhi_epi8(b2, b3);
            auto* at = reinterpret_cast<__m128i*>(out + i * 4);
            _mm_storeu_si128(at, _mm_unpacklo_epi16(low_lo, high_lo));
            _mm_storeu_si128(at + 1, _mm_unpackhi_epi16(low_lo, high_lo));
            _mm_storeu_si128(at + 2, _mm_unpacklo_epi16(low_hi, high_hi));
            _mm_storeu_si128(at + 3, _mm_unpackhi_epi16(low_hi, high_hi));
        }
    }
#endif
    // Does the samples left after the vectors, and the whole row for 64-bit samples or without
    // SSE2.
    for (; i < count; ++i)
        for (unsigned k = 0; k < bytes; ++k) out[i * bytes + k] = planes[(bytes - 1 - k) * count + i];
}

// Per row: running sums of the bytes, `stride` apart, then the byte planes joined into samples. The kind of
// failure, as libtiff's own step gives it: rows that do not divide the block are damaged, a row buffer that
// cannot be had is a size failure.
std::optional<TiffFailure> tiff_undo_floating(TiffFile::State& s, unsigned char* data, std::uint64_t bytes) {
    const unsigned size = s.predictor_bits / 8;
    const std::uint64_t row_bytes = s.predictor_row_samples * size;
    if (row_bytes == 0 || bytes % row_bytes != 0) return TiffFailure::damaged;
    // Running out of memory becomes a fault of this one block instead of an exception passing
    // through decode_block.
    try {
        s.predictor_row.resize(static_cast<std::size_t>(row_bytes));
    } catch (...) {
        return TiffFailure::size;
    }
    unsigned char* planes = s.predictor_row.data();
    for (std::uint64_t r = 0; r < bytes / row_bytes; ++r) {
        unsigned char* row = data + r * row_bytes;
        // The differences were taken between bytes, so the row is summed as row_bytes 8-bit
        // samples. The step stays the number of interleaved samples and is not multiplied by the
        // sample size.
        tiff_undo_horizontal_rows<std::uint8_t>(row, 1, row_bytes, s.predictor_stride);
        // Joining writes samples over the very row that holds the planes, so it has to read them
        // from a copy.
        std::memcpy(planes, row, static_cast<std::size_t>(row_bytes));
        tiff_join_byte_planes(planes, row, row_bytes / size, size);
    }
    return std::nullopt;
}

// False when the decoded bytes are not whole rows, which libtiff's own predictor refuses too.
bool tiff_undo_horizontal(const TiffFile::State& s, unsigned char* data, std::uint64_t bytes) {
    // For 768 samples of 16 bits a row is 1536 bytes, so a block of 393216 bytes is 256 rows.
    const std::uint64_t row_bytes = s.predictor_row_samples * (s.predictor_bits / 8);
    if (row_bytes == 0 || bytes % row_bytes != 0) return false;
    const std::uint64_t rows = bytes / row_bytes;
    switch (s.predictor_bits) {
        case 8: tiff_undo_horizontal_rows<std::uint8_t>(data, rows, s.predictor_row_samples, s.predictor_stride); break;
        case 16: tiff_undo_horizontal_rows<std::uint16_t>(data, rows, s.predictor_row_samples, s.predictor_stride); break;
        case 32: tiff_undo_horizontal_rows<std::uint32_t>(data, rows, s.predictor_row_samples, s.predictor_stride); break;
        default: return false;
    }
    return true;
}
}  // namespace

namespace {
// Our own look at the first directory before libtiff reads it: the directory and the baseline arrays must lie
// inside the file, and an image without width or height is empty whatever libtiff would say of its blocks.
std::optional<Error> tiff_check_first_directory(TiffFile::State& s, std::uint64_t at, bool le) {
    // Reads an n-byte whole number at pos in the file's byte order: bytes 01 02 give 0x0201 in a
    // little-endian file and 0x0102 in a big-endian one. It fails when the file ends before n
    // bytes.
    auto get = [&](std::uint64_t pos, int n, std::uint64_t& out) {
        unsigned char b[8] = {};
        s.pos = pos;
        if (tiff_read_proc(&s, b, n) != n) return false;
        out = 0;
        for (int i = 0; i < n; ++i) out |= std::uint64_t(b[le ? i : n - 1 - i]) << (8 * i);
        return true;
    };
    // Sizes of the entry count, of one entry, and of its count and value fields, for BigTIFF and
    // classic TIFF.
    const int count_size = s.big ? 8 : 2, entry_size = s.big ? 20 : 12, field = s.big ? 8 : 4;
    std::uint64_t n = 0;
    std::optional<Error> result;
    // The division bounds n first, so the product in the next test cannot overflow; the caller
    // makes sure that at lies below the size. A classic directory at 8 with 10 entries needs 2 +
    // 120 + 4 bytes, the last 4 being the offset of the next directory, so the file must have at
    // least 134.
    if (!get(at, count_size, n) || n > (s.size - at) / entry_size ||
        at + count_size + n * entry_size + field > s.size) {
        result = tiff_error_message({TiffFailure::io, {}});
    }
    for (std::uint64_t i = 0; !result && i < n; ++i) {
        // An entry holds the tag at 0, the type at 2 and the count at 4, then the value at 8 in
        // classic TIFF or 12 in BigTIFF.
        std::uint64_t e = at + count_size + i * entry_size, tag = 0, type = 0, count = 0, value = 0;
        if (!get(e, 2, tag) || !get(e + 2, 2, type) || !get(e + 4, field, count) || !get(e + 4 + field, field, value)) {
            result = tiff_error_message({TiffFailure::io, {}});
            break;
        }
        // Bytes per item, indexed by the TIFF type code. A 0 marks a code whose size is not known
        // here, and the range check below then passes over the entry.
        static const std::uint64_t type_size[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
        std::uint64_t unit = type < 19 ? type_size[type] : 0;
        if ((tag == 256 || tag == 257) && count >= 1 && (type == 3 || type == 4 || type == 16)) {
            // Short values sit at the start of the value field, whatever the byte order. In a
            // big-endian classic file a width of 640 is stored as 02 80 00 00, read as 0x02800000,
            // and needs a shift by 16 to give 640.
            std::uint64_t v = type == 3 ? (le ? value & 0xFFFF : value >> (8 * (field - 2))) : value;
            if (type == 4 && s.big) v = le ? value & 0xFFFFFFFF : value >> 32;
            if (v == 0) result = invalid("This picture is empty.");
        }
        // Bits per sample, sample format, and the offsets and byte counts of strips and tiles.
        bool baseline = tag == 258 || tag == 339 || tag == 273 || tag == 279 || tag == 324 || tag == 325;
        // Data that fits the value field is stored there, so value is an offset only when count *
        // unit is larger: in classic TIFF one LONG is inline, two are not. Testing count against
        // the file size first keeps the product from overflowing, and subtracting from the size
        // avoids a sum that could.
        if (baseline && unit &&
            (count > s.size || (count * unit > std::uint64_t(field) && (value > s.size || count * unit > s.size - value))))
            result = tiff_error_message({TiffFailure::io, {}});
    }
    // The checks moved the position about, so libtiff is given a fresh start at byte 0 with an
    // empty buffer.
    s.pos = 0;
    s.buf_len = 0;
    return result;
}
}  // namespace

Result<std::unique_ptr<TiffFile>> TiffFile::open(const std::string& path) {
    // Must come before libtiff opens the file, since opening already reads the first directory and
    // the extra tags have to be known by then.
    tiff_setup_once();
    std::unique_ptr<TiffFile> f(new TiffFile());
    f->state_ = std::make_unique<State>();
    State& s = *f->state_;
    // Programs started by this process do not inherit the descriptor. From here on f owns it, so
    // the early returns below close it through the destructor.
    s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0) return not_found("the file's data is missing");
    struct stat st {};
    if (::fstat(s.fd, &st) != 0) return not_found("the file's data is missing");
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.inode = static_cast<std::uint64_t>(st.st_ino);

    // Our own header checks, so a cut file gets the input/output sentence whatever libtiff would say.
    unsigned char head[16] = {};
    tmsize_t got = tiff_read_proc(&s, head, 16);
    s.pos = 0;
    // Under 8 bytes there is no full header. A file with a byte order mark, or with fewer than 4
    // bytes, is taken as cut short; 6 bytes reading "GIF89a" are damaged instead.
    if (got < 8) {
        bool sig = got >= 2 && ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'));
        return tiff_error_message({sig || got < 4 ? TiffFailure::io : TiffFailure::damaged, {}});
    }
    bool le = head[0] == 'I' && head[1] == 'I';
    bool be = head[0] == 'M' && head[1] == 'M';
    if (!le && !be) return tiff_error_message({TiffFailure::damaged, {}});
    auto u16 = [&](int at) {
        return le ? std::uint16_t(head[at] | head[at + 1] << 8) : std::uint16_t(head[at] << 8 | head[at + 1]);
    };
    std::uint16_t magic = u16(2);
    std::uint64_t first_dir = 0;
    // 42 marks classic TIFF, with a 4-byte directory offset at byte 4. 43 marks BigTIFF, with an
    // 8-byte one at byte 8 and so a header of 16 bytes.
    if (magic == 42) {
        for (int i = 0; i < 4; ++i) first_dir |= std::uint64_t(head[le ? 4 + i : 7 - i]) << (8 * i);
    } else if (magic == 43) {
        if (got < 16) return tiff_error_message({TiffFailure::io, {}});
        for (int i = 0; i < 8; ++i) first_dir |= std::uint64_t(head[le ? 8 + i : 15 - i]) << (8 * i);
        s.big = true;
    } else {
        return tiff_error_message({TiffFailure::damaged, {}});
    }
    // tiff_check_first_directory relies on this when it subtracts the offset from the size.
    if (first_dir >= s.size) return tiff_error_message({TiffFailure::io, {}});
    if (auto own = tiff_check_first_directory(s, first_dir, le)) return *own;

    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kTiffMaxSingleAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_handle_error, &s);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_drop_warning, &s);
    // In the mode string, r opens for reading, m turns memory mapping off, and O has strip and
    // tile offsets loaded when they are asked for. Because of O, a bad offset array may show up
    // only in decode_block.
    s.tif = TIFFClientOpenExt(path.c_str(), "rmO", &s, tiff_read_proc, tiff_write_proc, tiff_seek_proc,
                              tiff_close_proc, tiff_size_proc, tiff_map_proc, tiff_unmap_proc, opts);
    TIFFOpenOptionsFree(opts);
    if (!s.tif) {
        tiff_fault_from_message(*f, s);
        return tiff_error_message(f->fault_);
    }
    // Opening has loaded the first directory without going through set_image, so the same step is
    // needed here.
    tiff_after_directory(s);
    // Messages about tags libtiff skipped while reading the directory are no failure of what comes next.
    f->clear_fault();
    return f;
}

std::uint64_t TiffFile::file_size() const { return state_->size; }
std::int64_t TiffFile::file_mtime_ns() const { return state_->mtime_ns; }
std::uint64_t TiffFile::file_inode() const { return state_->inode; }
bool TiffFile::big_tiff() const { return state_->big; }

bool TiffFile::set_image(std::uint64_t index) {
    clear_fault();
    // The range test must come before the cast to the 32-bit tdir_t, which would turn 4294967296
    // into 0 and pick the first image. An index refused here leaves no message and so counts as
    // damaged.
    if (index > 0xFFFFFFFEull || !TIFFSetDirectory(state_->tif, static_cast<tdir_t>(index))) {
        tiff_fault_from_message(*this, *state_);
        return false;
    }
    tiff_after_directory(*state_);
    return true;
}

bool TiffFile::next_image() {
    clear_fault();
    // False also means that there are no more images. In that case no fault is set, while a failed
    // read below sets one.
    if (TIFFLastDirectory(state_->tif)) return false;
    if (!TIFFReadDirectory(state_->tif)) {
        tiff_fault_from_message(*this, *state_);
        return false;
    }
    tiff_after_directory(*state_);
    return true;
}

// TIFFGetField writes through an untyped argument list, so the caller must pick the getter that
// matches the type libtiff uses for the tag. With a wrong one the value is misread or memory past
// v is overwritten.
std::optional<std::uint16_t> TiffFile::get_u16(std::uint32_t tag) {
    std::uint16_t v = 0;
    if (TIFFGetField(state_->tif, tag, &v) != 1) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> TiffFile::get_u32(std::uint32_t tag) {
    std::uint32_t v = 0;
    if (TIFFGetField(state_->tif, tag, &v) != 1) return std::nullopt;
    return v;
}

// For tags that pass a 32-bit count and a pointer, as the DOUBLE entries in kTiffGeoFields do.
// libtiff owns the array and frees it when the directory changes, so the values are copied out. A
// missing tag gives an empty list.
std::vector<double> TiffFile::get_doubles(std::uint32_t tag) {
    std::uint32_t count = 0;
    double* data = nullptr;
    if (TIFFGetField(state_->tif, tag, &count, &data) != 1 || !data) return {};
    return std::vector<double>(data, data + count);
}

std::vector<std::uint16_t> TiffFile::get_u16s(std::uint32_t tag) {
    std::uint32_t count = 0;
    std::uint16_t* data = nullptr;
    if (TIFFGetField(state_->tif, tag, &count, &data) != 1 || !data) return {};
    return std::vector<std::uint16_t>(data, data + count);
}

// Text tags declared without a passed count, as in kTiffGeoFields, hand back only a pointer, so
// the string ends at the first zero byte.
std::optional<std::string> TiffFile::get_text(std::uint32_t tag) {
    char* text = nullptr;
    if (TIFFGetField(state_->tif, tag, &text) != 1 || !text) return std::nullopt;
    return std::string(text);
}

bool TiffFile::layout(TiffLayout& out) {
    clear_fault();
    TIFF* tif = state_->tif;
    std::uint32_t w = 0, h = 0;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) != 1) {
        set_fault(TiffFailure::damaged);
        return false;
    }
    out.width = w;
    out.height = h;
    out.tiled = TIFFIsTiled(tif) != 0;
    if (out.tiled) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        out.block_width = tw;
        out.block_height = th;
    } else {
        std::uint32_t rps = 0;
        // A missing value, or one beyond the image height, means one strip for the whole picture:
        // 4294967295 on a 100-row image becomes 100.
        if (TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rps) != 1 || rps > h) rps = h;
        out.block_width = w;
        out.block_height = rps;
    }
    return true;
}

// Reckons one offset per block, 4 bytes in classic TIFF and 8 in BigTIFF, and refuses more blocks
// than the file has room for. A classic file of 1000000 bytes passes with at most 250000. The
// first limit keeps block numbers within the 32-bit index of decode_block.
bool TiffFile::check_block_count(std::uint64_t blocks) {
    std::uint64_t entry = state_->big ? 8 : 4;
    if (blocks > 0xFFFFFFFFull || blocks > state_->size / entry) {
        set_fault(TiffFailure::size);
        return false;
    }
    return true;
}

// Decodes one block of the current image into out. expected must be the exact decoded size in
// bytes, since more or less counts as damage. After a false return the contents of out mean
// nothing and the fault tells why.
bool TiffFile::decode_block(std::uint32_t index, std::uint64_t expected, DecodedBytes& out) {
    clear_fault();
    TIFF* tif = state_->tif;
    std::uint16_t compression = 1;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFIsCODECConfigured(compression)) {
        set_fault(TiffFailure::unsupported, "compression " + std::to_string(compression));
        return false;
    }
    int err = 0;
    std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, index, &err);
    if (err) {
        tiff_fault_from_message(*this, *state_);
        // Looking up the offset may read the file, so a failure whose message names no clearer
        // cause is put down to reading.
        if (fault_.kind == TiffFailure::damaged) set_fault(TiffFailure::io);
        return false;
    }
    std::uint64_t count = TIFFGetStrileByteCountWithErr(tif, index, &err);
    if (err) {
        tiff_fault_from_message(*this, *state_);
        if (fault_.kind == TiffFailure::damaged) set_fault(TiffFailure::io);
        return false;
    }
    // A block without stored bytes is refused, not filled with zeros.
    if (count == 0) {
        set_fault(TiffFailure::damaged);
        return false;
    }
    // Written as a subtraction because offset + count could overflow. The first test keeps the
    // subtraction from wrapping.
    if (offset > state_->size || count > state_->size - offset) {
        set_fault(TiffFailure::io);
        return false;
    }
    // Comes before the resize, so an absurd block size from the file's tags never turns into a
    // huge allocation.
    if (expected == 0 || expected > static_cast<std::uint64_t>(kTiffMaxSingleAlloc)) {
        set_fault(TiffFailure::size);
        return false;
    }
    out.resize(static_cast<std::size_t>(expected));
    tmsize_t n = TIFFIsTiled(tif) ? TIFFReadEncodedTile(tif, index, out.data(), static_cast<tmsize_t>(expected))
                                  : TIFFReadEncodedStrip(tif, index, out.data(), static_cast<tmsize_t>(expected));
    if (n < 0) {
        tiff_fault_from_message(*this, *state_);
        return false;
    }
    // The length is compared first, so the sums run only over a completely decoded block.
    if (static_cast<std::uint64_t>(n) != expected ||
        (state_->own_predictor && !tiff_undo_horizontal(*state_, out.data(), expected))) {
        set_fault(TiffFailure::damaged);
        return false;
    }
    // At most one of the two predictor flags is set, since both come from the same tag value, so a
    // block is never undone twice.
    if (state_->own_float_predictor)
        if (auto failed = tiff_undo_floating(*state_, out.data(), expected)) {
            set_fault(*failed);
            return false;
        }
    return true;
}

}  // namespace vuo
