#pragma once
// Reading a picture's pixels one block (tile or strip) at a time, through a process-wide cache of decoded
// blocks with a budget of 192 MiB, least recently used out.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kernel/error.h"
#include "modules/geo/geotiff.h"

namespace vuo {

// A decoded tile or strip; edge blocks hold only the part inside the picture, `width` is the row stride.
struct Block {
    SampleType type = SampleType::u8;
    std::uint32_t width = 0, height = 0;
    DecodedBytes bytes;  // samples in native byte order
    std::size_t sample_count() const { return bytes.size() / sample_bytes(type); }
};
using BlockPtr = std::shared_ptr<const Block>;

// A reader of one level of one picture for one caller on one thread. Its open file goes back to a small
// process-wide pool when it ends, so a reader made per point does not open and parse the file again.
struct BlockReader {
    BlockReader() = default;
    BlockReader(BlockReader&&) = default;
    BlockReader& operator=(BlockReader&&) = default;
    ~BlockReader();

    PicturePtr picture;
    std::size_t level = 0;
    std::unique_ptr<TiffFile> tiff;
    bool tiff_reusable = true;  // false after a failed decode: such a handle is closed, not pooled
    std::unordered_map<std::uint32_t, BlockPtr> memo;
    bool has_last = false;
    std::uint32_t last_index = 0;
    BlockPtr last_block;
};

BlockReader new_block_reader(PicturePtr picture, std::size_t level);
Result<BlockPtr> read_block(BlockReader& reader, std::uint32_t index);
Result<double> read_sample(BlockReader& reader, std::uint32_t band, std::uint32_t column, std::uint32_t row);
void forget_blocks(BlockReader& reader);

// The sample at `position` as a 64-bit float, NaN past the end.
double sample_as_f64(const Block& block, std::size_t position);

// Test seams: blocks decoded since the process started, and the cache's entry count and bytes.
std::uint64_t block_decode_count();
std::size_t block_cache_entries();
std::uint64_t block_cache_bytes();
bool block_cache_holds(const Picture& picture, std::size_t level, std::uint32_t index);

}  // namespace vuo
