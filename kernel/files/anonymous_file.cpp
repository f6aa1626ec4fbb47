/*
 * Keeps a temporary file that has no name and puts one write buffer and one read buffer in front
 * of its descriptor. The two are not filled at once: write drops what was read ahead, and read
 * flushes what is pending. position_ is where the caller stands, while the descriptor's own offset
 * may be ahead of it by unread bytes or behind it by pending ones. Each operation that touches the
 * descriptor must settle that difference first.
 */
#include "kernel/files/anonymous_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kernel/files/file_store.h"

namespace vuo {

namespace {

std::string anonymous_file_folder() {
    const char* env = std::getenv("TMPDIR");
    if (env && *env) return env;
    return "/tmp";
}

Status anonymous_write_all(int fd, const char* data, std::size_t n) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. A call
    // interrupted by a signal before writing anything is simply repeated.
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return io_error("writing a temporary file", errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

}  // namespace

Result<AnonymousFile> AnonymousFile::open() {
    std::string folder = anonymous_file_folder();
#ifdef O_TMPFILE
    // Any failure here falls through to the named file, so an unusable folder is reported by that
    // second attempt.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return AnonymousFile(fd);
    // Some file systems (and old kernels) refuse unnamed files; a named one removed at once is the same to us.
#endif
    std::string name = folder + "/vuo-XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy;
    // unlink then uses that same copy.
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    int named = ::mkostemp(path.data(), O_CLOEXEC);
    if (named < 0) return io_error("creating a temporary file in " + folder, errno);
    if (::unlink(path.data()) != 0) {
        // Kept before close, which may change errno.
        int e = errno;
        ::close(named);
        return io_error("removing the name of a temporary file", e);
    }
    return AnonymousFile(named);
}

AnonymousFile::AnonymousFile(AnonymousFile&& other) noexcept
    : fd_(other.fd_), position_(other.position_), wbuf_(std::move(other.wbuf_)), rbuf_(std::move(other.rbuf_)),
      rpos_(other.rpos_) {
    // Without this both objects would hold the descriptor, and the moved-from one would close it
    // when destroyed.
    other.fd_ = -1;
    other.position_ = 0;
    other.rpos_ = 0;
}

AnonymousFile& AnonymousFile::operator=(AnonymousFile&& other) noexcept {
    if (this != &other) {
        // Lets go of the file held so far, which would otherwise leak its descriptor.
        close();
        fd_ = other.fd_;
        position_ = other.position_;
        wbuf_ = std::move(other.wbuf_);
        rbuf_ = std::move(other.rbuf_);
        rpos_ = other.rpos_;
        other.fd_ = -1;
        other.position_ = 0;
        other.rpos_ = 0;
    }
    return *this;
}

AnonymousFile::~AnonymousFile() { close(); }

// Pending writes are dropped, not flushed: the content vanishes with the descriptor anyway.
void AnonymousFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    position_ = 0;
    wbuf_.clear();
    rbuf_.clear();
    rpos_ = 0;
}

Status AnonymousFile::drop_read_buffer() {
    // With nothing read ahead the descriptor needs no correction. Seeking would even be wrong
    // while writes are pending, as their place is before position_.
    if (rbuf_.empty()) return {};
    rbuf_.clear();
    rpos_ = 0;
    // Moves the descriptor back over bytes read but not handed out. After reading 100 bytes of a
    // long file it stands at 8192 and position_ at 100; a write without this step would land at
    // 8192.
    if (::lseek(fd_, static_cast<off_t>(position_), SEEK_SET) < 0) return io_error("moving in a temporary file", errno);
    return {};
}

Status AnonymousFile::write(const void* data, std::size_t n) {
    if (fd_ < 0) return io_error("writing a temporary file", EBADF);
    if (auto s = drop_read_buffer(); !s) return s;
    const char* p = static_cast<const char*>(data);
    // With 8000 bytes held, 100 more are just added, while 300 more would pass 8192: the 8000 are
    // written out and the 300 start the buffer anew. Pieces of at least a full buffer then go
    // straight to the file.
    if (wbuf_.size() + n <= kBufferBytes) {
        wbuf_.insert(wbuf_.end(), p, p + n);
    } else {
        if (auto s = flush(); !s) return s;
        if (n >= kBufferBytes) {
            if (auto s = anonymous_write_all(fd_, p, n); !s) return s;
        } else {
            wbuf_.assign(p, p + n);
        }
    }
    // Counts bytes that may still sit in wbuf_, so position() is right without a flush.
    position_ += n;
    return {};
}

Status AnonymousFile::write_at(std::uint64_t offset, const void* data, std::size_t n) {
    if (fd_ < 0) return io_error("writing a temporary file", EBADF);
    // Pending bytes may cover the patched range; flushed later, they would overwrite the patch.
    if (auto s = flush(); !s) return s;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // pwrite leaves the descriptor's offset alone, so the next sequential write continues
        // where it was.
        ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return io_error("writing a temporary file", errno);
        }
        p += w;
        offset += static_cast<std::uint64_t>(w);
        n -= static_cast<std::size_t>(w);
    }
    // Buffered bytes read ahead may now be stale.
    return drop_read_buffer();
}

Status AnonymousFile::flush() {
    if (wbuf_.empty()) return {};
    auto s = anonymous_write_all(fd_, wbuf_.data(), wbuf_.size());
    wbuf_.clear();
    return s;
}

Result<std::size_t> AnonymousFile::read(void* out, std::size_t n) {
    if (fd_ < 0) return io_error("reading a temporary file", EBADF);
    // The pending bytes belong before position_, so they must be in the file before the descriptor
    // reads on from there.
    if (auto s = flush(); !s) return s.error();
    char* p = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < n) {
        if (rpos_ < rbuf_.size()) {
            std::size_t take = std::min(n - done, rbuf_.size() - rpos_);
            std::memcpy(p + done, rbuf_.data() + rpos_, take);
            rpos_ += take;
            done += take;
            position_ += take;
            continue;
        }
        rbuf_.clear();
        rpos_ = 0;
        // A remainder of at least a full buffer is read straight into the caller's memory. The
        // choice is made anew on each pass: if a read of 10000 gets only 9000, the last 1000 come
        // through rbuf_.
        bool direct = n - done >= kBufferBytes;
        char* into = p + done;
        std::size_t want = n - done;
        if (!direct) {
            rbuf_.resize(kBufferBytes);
            into = rbuf_.data();
            want = kBufferBytes;
        }
        ssize_t got = ::read(fd_, into, want);
        if (got < 0) {
            if (errno == EINTR) {
                // The buffer was already resized to its full length; left so, its filler bytes
                // would be handed out as data on the next pass.
                if (!direct) rbuf_.clear();
                continue;
            }
            int e = errno;
            rbuf_.clear();
            return io_error("reading a temporary file", e);
        }
        if (got == 0) {
            rbuf_.clear();
            break;
        }
        if (direct) {
            done += static_cast<std::size_t>(got);
            position_ += static_cast<std::uint64_t>(got);
        } else {
            // Cut to what arrived. position_ does not move yet, only when the next pass copies
            // bytes out.
            rbuf_.resize(static_cast<std::size_t>(got));
        }
    }
    return done;
}

Status AnonymousFile::read_exact(void* out, std::size_t n) {
    auto got = read(out, n);
    if (!got) return got.error();
    // A shortfall is an internal error because callers ask only for bytes they expect to have
    // written.
    if (*got != n) return internal_error("a temporary file ended before its data");
    return {};
}

Status AnonymousFile::rewind() {
    if (fd_ < 0) return io_error("moving in a temporary file", EBADF);
    if (auto s = flush(); !s) return s;
    // Cleared directly, as drop_read_buffer would first seek to a position that is about to be
    // left.
    rbuf_.clear();
    rpos_ = 0;
    if (::lseek(fd_, 0, SEEK_SET) < 0) return io_error("moving in a temporary file", errno);
    position_ = 0;
    return {};
}

Result<std::uint64_t> AnonymousFile::size() {
    if (fd_ < 0) return io_error("reading the size of a temporary file", EBADF);
    // fstat knows only what has reached the file. Unread bytes in rbuf_ and the current position
    // are untouched.
    if (auto s = flush(); !s) return s.error();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return io_error("reading the size of a temporary file", errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Status AnonymousFile::copy_into(FileWriter& writer) {
    if (auto s = rewind(); !s) return s;
    std::string piece(std::size_t(1) << 20, '\0');
    for (;;) {
        // Each piece is far larger than the read buffer, so most bytes skip it. A short piece is
        // passed on as it is, and only a count of 0 ends the loop.
        auto got = read(piece.data(), piece.size());
        if (!got) return got.error();
        if (*got == 0) break;
        if (auto s = write_file_chunk(writer, std::string_view(piece.data(), *got)); !s) return s;
    }
    return rewind();
}

Result<std::string> AnonymousFile::read_all() {
    auto n = size();
    if (!n) return n.error();
    if (auto s = rewind(); !s) return s.error();
    // Sized from size(), so read_exact reports a file that turns out shorter instead of returning
    // padding.
    std::string out(static_cast<std::size_t>(*n), '\0');
    if (auto s = read_exact(out.data(), out.size()); !s) return s.error();
    if (auto s = rewind(); !s) return s.error();
    return out;
}

}  // namespace vuo
