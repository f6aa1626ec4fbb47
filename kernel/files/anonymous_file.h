#pragma once
// An unnamed temporary file in the system's temporary folder ($TMPDIR, else /tmp): private to the process,
// buffered through 8 KiB for writing and reading, and gone when it is closed. Pictures being written, their
// levels and their copies live in these until the caller stores them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/error.h"

namespace vuo {

class FileWriter;

class AnonymousFile {
public:
    static constexpr std::size_t kBufferBytes = 8192;

    // O_TMPFILE in the temporary folder, mode 0600; where that is not supported, mkstemp and an unlink at once.
    static Result<AnonymousFile> open();

    AnonymousFile() = default;
    AnonymousFile(AnonymousFile&& other) noexcept;
    AnonymousFile& operator=(AnonymousFile&& other) noexcept;
    AnonymousFile(const AnonymousFile&) = delete;
    AnonymousFile& operator=(const AnonymousFile&) = delete;
    ~AnonymousFile();

    bool is_open() const { return fd_ >= 0; }
    // Closing removes the file; a closed file can be closed again.
    void close();

    // Appends at the current position.
    Status write(const void* data, std::size_t n);
    // Overwrites bytes already written (the writer's own patches); the current position does not move.
    Status write_at(std::uint64_t offset, const void* data, std::size_t n);
    // Up to n bytes from the current position; fewer only at the end.
    Result<std::size_t> read(void* out, std::size_t n);
    // Exactly n bytes, or an internal error when the file ends first.
    Status read_exact(void* out, std::size_t n);
    Status flush();
    // Flushes and moves to the first byte.
    Status rewind();
    // The file's length, pending writes included.
    Result<std::uint64_t> size();
    // The current position (the next byte written or read).
    std::uint64_t position() const { return position_; }
    // From the first byte to the end into a stored file being written, in 1 MiB pieces; then back to the start.
    Status copy_into(FileWriter& writer);
    // The whole content, for small files (tests, tiles).
    Result<std::string> read_all();

    int fd() const { return fd_; }

private:
    explicit AnonymousFile(int fd) : fd_(fd) {}
    Status drop_read_buffer();

    int fd_ = -1;
    std::uint64_t position_ = 0;  // logical position, pending writes and unread buffered bytes counted
    std::vector<char> wbuf_;      // bytes to write at position_ − wbuf_.size()
    std::vector<char> rbuf_;      // bytes read ahead; rpos_ is the next unread one
    std::size_t rpos_ = 0;
};

}  // namespace vuo
