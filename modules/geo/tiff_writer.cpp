/*
 * Lays a TIFF file out front to back: a header, then for each image its strips followed by its
 * directory. The one earlier spot that gets rewritten is the link field, which finish_image points
 * at the new directory. Tag values wait in tags_ as ready little-endian bytes, while write_strip
 * records where each strip went in offsets_ and counts_. Setters must therefore run after
 * begin_image and before the first strip, and finish_image needs every strip written. A call out
 * of order returns an error before it changes anything.
 */
#include "modules/geo/tiff_writer.h"

#include <bit>
#include <cstring>

#include "modules/geo/tiff_reader.h"

namespace vuo {

static_assert(std::endian::native == std::endian::little, "samples are written as they lie in memory");

namespace {

// TIFF field type codes. The 64-bit kLong8 belongs to BigTIFF alone, so finish_image uses it only
// when big_ is set.
constexpr std::uint16_t kShort = 3, kLong = 4, kRational = 5, kAscii = 2, kDouble = 12, kLong8 = 16;

// Copies the values as they lie in memory, which is little-endian only because of the assertion
// above. Two 32-bit ones become 8 bytes, which is how begin_image stores the rational 1/1.
template <class T>
std::string tiff_le_bytes(const std::vector<T>& values) {
    std::string out(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// SampleFormat codes: 2 is signed integer, 3 is IEEE floating point, and the unsigned types fall
// through to 1.
std::uint16_t tiff_sample_format(SampleType t) {
    switch (t) {
        case SampleType::i8:
        case SampleType::i16:
        case SampleType::i32: return 2;
        case SampleType::f32:
        case SampleType::f64: return 3;
        default: return 1;
    }
}

}  // namespace

// Each strip is charged 16 bytes, an 8-byte offset and an 8-byte count as in BigTIFF, and 4096
// covers the rest. For 1000 x 1000 one-byte samples at 8 rows per strip that is 1000000 + 125 * 16
// + 4096 = 1006096. Zero rows counts as one, which avoids a division by zero.
std::uint64_t tiff_planned_image_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t samples_per_pixel,
                                       SampleType type, std::uint32_t rows_per_strip) {
    std::uint64_t rows = rows_per_strip == 0 ? 1 : rows_per_strip;
    std::uint64_t strips = (std::uint64_t(height) + rows - 1) / rows;
    return std::uint64_t(width) * height * samples_per_pixel * sample_bytes(type) + strips * 16 + 4096;
}

// The choice between classic and BigTIFF is final here, since it fixes the header and the width of
// every later offset. The header has to land at offset 0, because the link positions 4 and 8 are
// absolute.
Result<TiffWriter> TiffWriter::start(AnonymousFile& file, std::uint64_t planned_bytes, std::uint64_t classic_limit) {
    TiffWriter w;
    w.file_ = &file;
    w.big_ = planned_bytes > classic_limit;
    // 42 marks classic TIFF and 43 BigTIFF. The link to the first directory stays zero until
    // finish_image fills it in.
    unsigned char head[16] = {'I', 'I', 42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t n = 8;
    if (w.big_) {
        head[2] = 43;
        head[4] = 8;  // bytes per offset
        n = 16;
        w.next_link_at_ = 8;
    }
    if (auto s = file.write(head, n); !s) return tiff_error_message({TiffFailure::io, {}});
    return w;
}

Status TiffWriter::wrong_use() { return tiff_error_message({TiffFailure::damaged, {}}); }
Status TiffWriter::io_failure(const Error&) { return tiff_error_message({TiffFailure::io, {}}); }

// A later value replaces an earlier one for the same tag, so setters can override the defaults of
// begin_image. The map also keeps tags ascending, the order TIFF demands in a directory.
void TiffWriter::put(std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::string bytes) {
    tags_[tag] = Entry{type, count, std::move(bytes)};
}

Status TiffWriter::begin_image(SampleType type, std::uint32_t width, std::uint32_t height) {
    if (in_image_ || width == 0 || height == 0) return wrong_use();
    in_image_ = true;
    type_ = type;
    width_ = width;
    height_ = height;
    extra_ = 0;
    tags_.clear();
    offsets_.clear();
    counts_.clear();
    put(256, kLong, 1, tiff_le_bytes(std::vector<std::uint32_t>{width}));
    put(257, kLong, 1, tiff_le_bytes(std::vector<std::uint32_t>{height}));
    put(259, kShort, 1, tiff_le_bytes(std::vector<std::uint16_t>{1}));
    put(262, kShort, 1, tiff_le_bytes(std::vector<std::uint16_t>{1}));
    put(277, kShort, 1, tiff_le_bytes(std::vector<std::uint16_t>{1}));
    put(282, kRational, 1, tiff_le_bytes(std::vector<std::uint32_t>{1, 1}));
    put(283, kRational, 1, tiff_le_bytes(std::vector<std::uint32_t>{1, 1}));
    put(296, kShort, 1, tiff_le_bytes(std::vector<std::uint16_t>{1}));
    put(317, kShort, 1, tiff_le_bytes(std::vector<std::uint16_t>{1}));
    // Aims at strips of about 8 KiB, counting one sample per pixel: a 2000-byte row gives 4 rows
    // per strip, and a row of 8192 bytes or more gets a strip to itself.
    std::uint64_t row = std::uint64_t(width) * sample_bytes(type);
    std::uint64_t rows = row >= 8192 ? 1 : 8192 / row;
    return set_rows_per_strip(static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, height)));
}

Status TiffWriter::set_rows_per_strip(std::uint32_t rows) {
    // Once a strip is written its size rests on the old value, so a change is refused from then
    // on.
    if (!in_image_ || !offsets_.empty() || rows == 0) return wrong_use();
    rows_per_strip_ = std::min(rows, height_);
    put(278, kLong, 1, tiff_le_bytes(std::vector<std::uint32_t>{rows_per_strip_}));
    return {};
}

Status TiffWriter::set_extra_samples(std::uint32_t n) {
    // SamplesPerPixel is a 16-bit value holding n + 1, hence the limit of 65534.
    if (!in_image_ || !offsets_.empty() || n > 65534) return wrong_use();
    extra_ = n;
    if (n == 0) {
        tags_.erase(338);
    } else {
        put(338, kShort, n, tiff_le_bytes(std::vector<std::uint16_t>(n, 0)));
    }
    return {};
}

// Shares extra_ with set_extra_samples, so the later call of the two wins; tag 338 is dropped in
// case the other one had set it.
Status TiffWriter::set_samples_per_pixel(std::uint32_t n) {
    if (!in_image_ || !offsets_.empty() || n == 0 || n > 65535) return wrong_use();
    extra_ = n - 1;
    tags_.erase(338);
    return {};
}

Status TiffWriter::set_photometric(std::uint16_t photometric) { return set_short(262, {photometric}); }

// Values given here for 258, 273, 277, 279 or 339 do not survive, because finish_image puts its
// own.
Status TiffWriter::set_short(std::uint16_t tag, const std::vector<std::uint16_t>& values) {
    if (!in_image_ || !offsets_.empty() || values.empty()) return wrong_use();
    put(tag, kShort, values.size(), tiff_le_bytes(values));
    return {};
}

Status TiffWriter::set_long(std::uint16_t tag, const std::vector<std::uint32_t>& values) {
    if (!in_image_ || !offsets_.empty() || values.empty()) return wrong_use();
    put(tag, kLong, values.size(), tiff_le_bytes(values));
    return {};
}

Status TiffWriter::set_double(std::uint16_t tag, const std::vector<double>& values) {
    if (!in_image_ || !offsets_.empty() || values.empty()) return wrong_use();
    put(tag, kDouble, values.size(), tiff_le_bytes(values));
    return {};
}

Status TiffWriter::set_ascii(std::uint16_t tag, std::string_view text) {
    if (!in_image_ || !offsets_.empty() || text.find('\0') != std::string_view::npos) return wrong_use();
    std::string bytes(text);
    bytes.push_back('\0');
    // Taken before the call, because the order in which arguments are evaluated is unspecified and
    // the move could empty the string first.
    std::uint64_t count = bytes.size();
    put(tag, kAscii, count, std::move(bytes));
    return {};
}

// Division rounded up: 10 rows at 4 per strip make 3 strips. The 64-bit sum cannot wrap for
// heights near the 32-bit limit.
std::uint32_t TiffWriter::strip_count() const {
    return static_cast<std::uint32_t>((std::uint64_t(height_) + rows_per_strip_ - 1) / rows_per_strip_);
}

// With 10 rows at 4 per strip, strip 2 starts at row 8 and has 2 rows. Strip 3 would start at 12,
// which is capped to 10, so it gets 0 bytes instead of an unsigned wrap.
std::uint64_t TiffWriter::strip_bytes(std::uint32_t k) const {
    std::uint64_t first = std::uint64_t(k) * rows_per_strip_;
    std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip_, height_ - std::min<std::uint64_t>(first, height_));
    return rows * width_ * (extra_ + 1) * sample_bytes(type_);
}

// Strips carry no index: the number already recorded says which one this is, so they must arrive
// from the top down, each at its exact size.
Status TiffWriter::write_strip(const void* data, std::size_t bytes) {
    if (!in_image_ || offsets_.size() >= strip_count() || bytes != strip_bytes(static_cast<std::uint32_t>(offsets_.size())))
        return wrong_use();
    offsets_.push_back(file_->position());
    counts_.push_back(bytes);
    if (auto s = file_->write(data, bytes); !s) return io_failure(s.error());
    return {};
}

Status TiffWriter::finish_image() {
    if (!in_image_ || offsets_.size() != strip_count()) return wrong_use();
    // Tags that depend on the sample count wait until now, as extra_ could change up to the first
    // strip. Three 16-bit samples give BitsPerSample 16, 16, 16.
    std::uint32_t spp = extra_ + 1;
    std::uint16_t bits = static_cast<std::uint16_t>(sample_bytes(type_) * 8);
    put(258, kShort, spp, tiff_le_bytes(std::vector<std::uint16_t>(spp, bits)));
    put(339, kShort, spp, tiff_le_bytes(std::vector<std::uint16_t>(spp, tiff_sample_format(type_))));
    put(277, kShort, 1, tiff_le_bytes(std::vector<std::uint16_t>{static_cast<std::uint16_t>(spp)}));
    if (big_) {
        put(273, kLong8, offsets_.size(), tiff_le_bytes(offsets_));
        put(279, kLong8, counts_.size(), tiff_le_bytes(counts_));
    } else {
        // Narrowing to 32 bits loses nothing in a file that gets finished: every strip lies before
        // `end`, which is checked against the classic limit below.
        std::vector<std::uint32_t> off(offsets_.begin(), offsets_.end()), cnt(counts_.begin(), counts_.end());
        put(273, kLong, off.size(), tiff_le_bytes(off));
        put(279, kLong, cnt.size(), tiff_le_bytes(cnt));
    }

    // The directory on an even offset, then the values that do not fit their entries, each on an even offset.
    if (file_->position() % 2 == 1) {
        char pad = 0;
        if (auto s = file_->write(&pad, 1); !s) return io_failure(s.error());
    }
    const std::uint64_t at = file_->position();
    const std::size_t field = big_ ? 8 : 4, entry = big_ ? 20 : 12;
    // The size must be known before any entry is built, since entries hold absolute offsets of
    // values placed behind the directory. A plain image has 14 tags: 2 + 14 * 12 + 4 = 174 bytes
    // in classic, 8 + 14 * 20 + 8 = 296 in BigTIFF.
    const std::uint64_t dir_bytes = (big_ ? 8 : 2) + tags_.size() * entry + field;
    std::uint64_t values_at = at + dir_bytes;
    std::string dir, values;
    auto add = [](std::string& out, std::uint64_t v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    add(dir, tags_.size(), big_ ? 8 : 2);
    for (const auto& [tag, e] : tags_) {
        add(dir, tag, 2);
        add(dir, e.type, 2);
        add(dir, e.count, field);
        // A short value sits in the offset field itself, first byte first and padded with zeros.
        // Six bytes of BitsPerSample fit the 8-byte BigTIFF field but go behind the directory in
        // classic.
        if (e.bytes.size() <= field) {
            std::string inline_value = e.bytes;
            inline_value.resize(field, '\0');
            dir += inline_value;
        } else {
            if ((values_at + values.size()) % 2 == 1) values.push_back('\0');
            add(dir, values_at + values.size(), field);
            values += e.bytes;
        }
    }
    add(dir, 0, field);  // no next directory yet
    std::uint64_t end = at + dir.size() + values.size();
    if (!big_ && end > kClassicTiffLimit) return internal_error("a classic TIFF file grew past 4 GiB");
    if (auto s = file_->write(dir.data(), dir.size()); !s) return io_failure(s.error());
    if (auto s = file_->write(values.data(), values.size()); !s) return io_failure(s.error());
    // The link is written last, so the chain never leads to a directory that has not been written
    // yet.
    std::string link;
    add(link, at, field);
    if (auto s = file_->write_at(next_link_at_, link.data(), link.size()); !s) return io_failure(s.error());
    // The zero link at the end of this directory is where the next image hooks in: a classic
    // directory of 174 bytes at 1000 has it at 1170.
    next_link_at_ = at + dir_bytes - field;
    in_image_ = false;
    tags_.clear();
    return {};
}

}  // namespace vuo
