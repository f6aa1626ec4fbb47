#pragma once
// The bytes of a file to read, handed out in chunks of at most 1 MiB, from a buffer or from a stored
// file's blob. Stored files are write-once, so every pass after a rewind sees the same bytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error.h"
#include "kernel/files/file_store.h"

namespace vuo {

inline constexpr std::size_t kByteChunk = std::size_t{1} << 20;

class ByteSource {
public:
    static ByteSource from_buffer(std::string_view bytes);
    static ByteSource from_blob(BlobReader blob);
    // A file outside the store (benchmarks and tests): not_found when it cannot be opened.
    static Result<ByteSource> from_path(const std::filesystem::path& path);

    ByteSource(ByteSource&&) = default;
    ByteSource& operator=(ByteSource&&) = default;

    // The whole size when known.
    std::optional<std::uint64_t> total_size() const { return total_; }
    // Back to the first byte.
    Result<void> rewind();
    // The next chunk (at most kByteChunk bytes), empty at the end; valid until the next call.
    Result<std::string_view> next();

private:
    ByteSource() = default;

    std::string_view buffer_;
    std::size_t offset_ = 0;
    BlobReader blob_;
    bool from_file_ = false;
    std::string chunk_;
    std::optional<std::uint64_t> total_;
};

}  // namespace vuo
