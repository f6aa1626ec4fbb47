#pragma once
// The thin layer over libtiff: libtiff decodes, every decision about what a file means is ours.
// A handle reads its own file through an 8 KiB buffer, never memory-maps it, keeps its own last error
// and loads strip and tile offsets on demand, so a crafted file costs bounded memory.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/error.h"

namespace vuo {

// A byte buffer that grows without zero-filling: a decoder writes every byte of it at once, and clearing
// 128 KiB before each tile cost more than undoing its predictor.
template <class T>
struct DecodeAllocator {
    using value_type = T;
    DecodeAllocator() = default;
    template <class U>
    DecodeAllocator(const DecodeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
    friend bool operator==(const DecodeAllocator&, const DecodeAllocator&) { return true; }
};
using DecodedBytes = std::vector<unsigned char, DecodeAllocator<unsigned char>>;

// One failure class per TIFF failure; `tiff_error_message` turns it into the user's sentence.
enum class TiffFailure : std::uint8_t { unsupported, io, size, damaged };

struct TiffFault {
    TiffFailure kind = TiffFailure::damaged;
    std::string feature;  // the short description shown for unsupported features
};

// Registers the geo and GDAL tags with libtiff and silences its process-wide handlers; once per process.
// Writers of pictures call it too, so their TIFFSetField knows the same tags.
void tiff_register_geo_tags();

// libtiff's last message (module and text) to one failure class; our own checks set theirs directly.
TiffFault classify_tiff_message(std::string_view module, std::string_view text);

class TiffFile;

struct TiffLayout {
    std::uint32_t width = 0, height = 0;
    std::uint32_t block_width = 0, block_height = 0;
    bool tiled = false;
};

// An open libtiff handle on one file. Not shared between threads.
class TiffFile {
public:
    ~TiffFile();
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    // Opens the file (not_found when it cannot be opened) and reads the header and first directory.
    static Result<std::unique_ptr<TiffFile>> open(const std::string& path);

    std::uint64_t file_size() const;
    // The open file's modification time in nanoseconds: with the size, which version of the path this is.
    std::int64_t file_mtime_ns() const;
    std::uint64_t file_inode() const;
    bool big_tiff() const;

    // Moves to image `index` (0 is the first); false with a fault when it cannot be read.
    bool set_image(std::uint64_t index);
    // Moves to the next image in file order; false at the end or when it cannot be read.
    bool next_image();

    std::optional<std::uint32_t> get_u32(std::uint32_t tag);  // SHORT or LONG scalars
    std::optional<std::uint16_t> get_u16(std::uint32_t tag);
    std::vector<double> get_doubles(std::uint32_t tag);
    std::vector<std::uint16_t> get_u16s(std::uint32_t tag);
    std::optional<std::string> get_text(std::uint32_t tag);

    // Width, height and block size of the current image; false with a fault when they are missing.
    bool layout(TiffLayout& out);

    // Decodes block `index` of the current image whole (edge tiles padded to the tile size, the last strip
    // short) into `out`, checking its place in the file first. `expected` is the decoded byte count.
    bool decode_block(std::uint32_t index, std::uint64_t expected, DecodedBytes& out);

    // Our own check: the block count of the current image fits 32 bits and the file's offset arrays.
    bool check_block_count(std::uint64_t blocks);

    const TiffFault& fault() const { return fault_; }
    void set_fault(TiffFailure kind, std::string feature = {});
    void clear_fault();

    struct State;

private:
    TiffFile() = default;
    std::unique_ptr<State> state_;
    TiffFault fault_;
};

// The user's sentence (kind invalid) for a TIFF failure.
Error tiff_error_message(const TiffFault& fault);

}  // namespace vuo
