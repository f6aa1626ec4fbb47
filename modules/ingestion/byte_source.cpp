/*
 * Serves a byte view or a file descriptor through the same two calls, next and rewind. Buffer
 * chunks are slices of the caller's memory, which must outlive the source, while file chunks are
 * read into chunk_ and overwritten by the following call.
 */
#include "modules/ingestion/byte_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vuo {

ByteSource ByteSource::from_buffer(std::string_view bytes) {
    ByteSource source;
    source.buffer_ = bytes;
    source.total_ = bytes.size();
    return source;
}

ByteSource ByteSource::from_blob(BlobReader blob) {
    ByteSource source;
    auto size = blob.size();
    // A size that cannot be had is no failure; total_ just stays empty.
    if (size) source.total_ = *size;
    source.blob_ = std::move(blob);
    source.from_file_ = true;
    return source;
}

Result<ByteSource> ByteSource::from_path(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return not_found("the file cannot be opened");
    return from_blob(BlobReader(fd));
}

Result<void> ByteSource::rewind() {
    offset_ = 0;
    // File reads continue from the descriptor's own position, so resetting offset_ alone would not
    // rewind them.
    if (from_file_ && ::lseek(blob_.fd(), 0, SEEK_SET) < 0) return io_error("rewinding a file being read", errno);
    return {};
}

Result<std::string_view> ByteSource::next() {
    if (!from_file_) {
        std::size_t n = std::min(kByteChunk, buffer_.size() - offset_);
        std::string_view out = buffer_.substr(offset_, n);
        offset_ += n;
        return out;
    }
    chunk_.resize(kByteChunk);
    std::size_t filled = 0;
    // Fill the chunk, so that callers see few short reads.
    while (filled < kByteChunk) {
        auto n = blob_.read(chunk_.data() + filled, kByteChunk - filled);
        if (!n) return n.error();
        // End of file: what was gathered so far is returned, and the next call yields an empty
        // view.
        if (*n == 0) break;
        filled += *n;
    }
    return std::string_view(chunk_.data(), filled);
}

}  // namespace vuo
