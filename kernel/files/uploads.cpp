/*
 * Takes a file in as numbered parts and joins them into one stored file. An upload is a row
 * holding its status, parts list and total size, plus a folder of part files; a part goes through
 * begin_upload_part, write_upload_part_chunk and finish_upload_part, and put_upload_part runs all
 * three for bytes already in memory. Only the finishing step records the part in the row.
 * Finishing a part, finishing the upload and aborting it each take the upload's lock and then read
 * the row again through open_upload, so a closed upload accepts nothing more.
 */
#include "kernel/files/uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "kernel/accounts/secrets.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/files/upload_lock.h"

namespace vuo {

namespace fs = std::filesystem;

// sweep_tmp recognises these folders by the same "upload-" prefix and reads the id from the rest,
// so both places must change together.
fs::path upload_part_dir(const Config& config, const std::string& upload_id) {
    return config.tmp_dir() / ("upload-" + upload_id);
}

Result<Document> begin_upload(const Context& ctx, const std::string& name, const std::string& content_type) {
    if (auto r = require_permission(ctx, "files:write"); !r) return r.error();
    // open_upload later compares created_by with the caller's user id, so the row written through
    // as_system must still carry that user.
    return create_doc(as_system(ctx), "uploads",
                      Json{{"name", name}, {"mime", content_type}, {"status", "open"}, {"parts", Json::array()},
                           {"size", 0}});
}

Result<Document> open_upload(const Context& ctx, const std::string& upload_id) {
    auto doc = get_doc(as_system(ctx), "uploads", upload_id);
    if (!doc) return doc.error();
    // The row is read with system rights, so ownership has to be checked here. A foreign upload
    // and a finished one get the same answer, which does not reveal that the id exists.
    if (doc_str(*doc, "status") != std::optional<std::string>("open") || doc->created_by != ctx.actor.user_id)
        return not_found("upload not found or already finished");
    return doc;
}

// A JSON number that is a whole number of at least 0.
static std::optional<std::uint64_t> non_negative(const Json& v) {
    // Unsigned values are taken first, so one above the signed 64-bit maximum is not forced
    // through int64. Fractions, text and negative numbers give nullopt.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

static std::optional<std::uint64_t> member_count(const Json& entry, const char* name) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(name);
    if (it == entry.end()) return std::nullopt;
    return non_negative(*it);
}

static Json parts_of(const Document& upload) {
    auto it = upload.data.find("parts");
    if (it == upload.data.end() || !it->is_array()) return Json::array();
    return *it;
}

static const char* const kPartRule = "a part must be 1..10000 and at most 128 MB";

// Megabytes become bytes by a shift of 20: a setting of 512 gives 536870912.
static std::uint64_t store_limit(const Context& ctx) { return ctx.engine->config.max_upload_mb << 20; }

// The upload's total with part n at `size` bytes (a number sent again replaces the earlier part).
static std::uint64_t total_with(const Document& upload, std::uint32_t n, std::uint64_t size) {
    // With part 1 at 5 bytes and part 2 at 7, sending part 2 again with 9 bytes gives 9 + 5 = 14,
    // not 21. An entry without a usable size counts as 0.
    std::uint64_t sum = size;
    for (const auto& entry : parts_of(upload))
        if (member_count(entry, "n") != std::optional<std::uint64_t>(n)) sum += member_count(entry, "size").value_or(0);
    return sum;
}

Result<void> check_upload_part(const Context& ctx, const std::string& upload_id, std::uint32_t n,
                               std::optional<std::uint64_t> size) {
    if (auto r = require_permission(ctx, "files:write"); !r) return r.error();
    if (n < 1 || n > kMaxUploadPart || (size && *size > kMaxUploadPartBytes)) return invalid(kPartRule);
    auto upload = open_upload(ctx, upload_id);
    if (!upload) return upload.error();
    // This runs without the upload's lock, and not at all when the size is unknown, so it is only
    // an early refusal. finish_upload_part repeats the test with the counted size under the lock.
    if (size && total_with(*upload, n, *size) > store_limit(ctx)) return invalid("the upload is larger than the limit");
    return {};
}

// The members start from their defaults, no descriptor and no temporary path, so the release()
// inside the assignment finds nothing to undo.
UploadPartWriter::UploadPartWriter(UploadPartWriter&& other) noexcept { *this = std::move(other); }

UploadPartWriter& UploadPartWriter::operator=(UploadPartWriter&& other) noexcept {
    if (this != &other) {
        release();
        upload_id_ = std::move(other.upload_id_);
        n_ = other.n_;
        dir_ = std::move(other.dir_);
        temp_ = std::move(other.temp_);
        fd_ = other.fd_;
        size_ = other.size_;
        // The source must give up both the descriptor and the path, or its destructor would close
        // and delete the file this writer now owns.
        other.fd_ = -1;
        other.temp_.clear();
    }
    return *this;
}

UploadPartWriter::~UploadPartWriter() { release(); }

// Can be called repeatedly. An empty temp_ means there is no file to remove, either because none
// was created or because finish_upload_part has renamed it into place.
void UploadPartWriter::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) remove_file_quietly(temp_);
    temp_.clear();
}

Result<UploadPartWriter> begin_upload_part(const Context& ctx, const std::string& upload_id, std::uint32_t n,
                                           std::optional<std::uint64_t> size) {
    if (auto r = check_upload_part(ctx, upload_id, n, size); !r) return r.error();
    UploadPartWriter w;
    w.upload_id_ = upload_id;
    w.n_ = n;
    w.dir_ = upload_part_dir(ctx.engine->config, upload_id);
    std::error_code ec;
    fs::create_directories(w.dir_, ec);
    if (ec) return io_error("cannot create " + w.dir_.string(), ec.value());
    // Written under a temporary name beside the parts and renamed onto the number, so a part file is never
    // half-written.
    fs::path temp = w.dir_ / (std::to_string(n) + "." + random_uuid_hex() + ".tmp");
    // The random piece of the name lets two sendings of the same number run side by side without
    // writing into one file.
    w.fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (w.fd_ < 0) return io_error("cannot create " + temp.string(), errno);
    w.temp_ = std::move(temp);
    return w;
}

Result<void> write_upload_part_chunk(UploadPartWriter& w, std::string_view bytes) {
    if (w.fd_ < 0) return internal_error("an upload part was written after it ended");
    // size_ never passes the maximum, so the subtraction cannot wrap. With 10 bytes of room left,
    // a chunk of 10 is accepted and one of 11 is refused before any of it is written.
    if (bytes.size() > kMaxUploadPartBytes - w.size_) return invalid(kPartRule);
    // Counted before writing, so after a failed write size_ may exceed what the file holds. A
    // writer that returned an error must be dropped, as put_upload_part does.
    w.size_ += bytes.size();
    while (!bytes.empty()) {
        // write may take fewer bytes than offered, so the loop drops what was taken and offers the
        // rest.
        ssize_t wrote = ::write(w.fd_, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            return io_error("cannot write " + w.temp_.string(), err);
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

Result<Json> finish_upload_part(const Context& ctx, UploadPartWriter&& writer) {
    // Moving into a local hands the cleanup to this function: each early return below lets the
    // destructor remove the temporary file.
    UploadPartWriter w = std::move(writer);
    if (w.fd_ < 0) return internal_error("an upload part was finished twice");
    ::close(w.fd_);
    w.fd_ = -1;
    UploadLock lock(w.upload_id_);
    // Read under the lock so the list is current. Otherwise two parts finishing together could
    // each save a list that lacks the other.
    auto upload = open_upload(ctx, w.upload_id_);
    if (!upload) return upload.error();

    Json parts = Json::array();
    for (const auto& entry : parts_of(*upload))
        if (member_count(entry, "n") != std::optional<std::uint64_t>(w.n_)) parts.push_back(entry);
    parts.push_back(Json{{"n", w.n_}, {"size", w.size_}});
    // finish_upload compares the list position by position with 1, 2, 3..., so parts that arrive
    // as 2, 1, 3 must be stored in number order.
    std::stable_sort(parts.begin(), parts.end(), [](const Json& a, const Json& b) {
        return member_count(a, "n").value_or(0) < member_count(b, "n").value_or(0);
    });
    std::uint64_t sum = total_with(*upload, w.n_, w.size_);
    // Refused before the rename, so an earlier part with this number keeps its file and its entry.
    if (sum > store_limit(ctx)) return invalid("the upload is larger than the limit");

    fs::path target = w.dir_ / std::to_string(w.n_);
    // Both names are in one folder, so the rename replaces an earlier file of this number in a
    // single step.
    if (::rename(w.temp_.c_str(), target.c_str()) != 0) {
        int err = errno;
        return io_error("cannot move " + w.temp_.string() + " to " + target.string(), err);
    }
    w.temp_.clear();
    // Saved after the rename, so a newly listed part already has its file in place.
    auto saved = update_doc(as_system(ctx), "uploads", upload->id, Json{{"parts", parts}, {"size", sum}});
    if (!saved) return saved.error();
    return Json{{"n", w.n_}, {"size", w.size_}};
}

Result<Json> put_upload_part(const Context& ctx, const std::string& upload_id, std::uint32_t n,
                             std::string_view bytes) {
    auto writer = begin_upload_part(ctx, upload_id, n, bytes.size());
    if (!writer) return writer.error();
    if (auto r = write_upload_part_chunk(*writer, bytes); !r) return r.error();
    return finish_upload_part(ctx, std::move(*writer));
}

// Errors are dropped on purpose: once the row is no longer open, sweep_tmp removes a folder that
// stayed behind when it is a week old.
static void remove_part_folder(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Copies one part in pieces of the buffer's size. The buffer must not be empty, because a read of
// 0 bytes is taken as the end of the file. On failure the writer is left for the caller to
// discard.
static Result<void> copy_part(FileWriter& writer, const fs::path& path, std::string& buffer) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_error("cannot open " + path.string(), errno);
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return io_error("cannot read " + path.string(), err);
        }
        if (got == 0) break;
        if (auto r = write_file_chunk(writer, std::string_view(buffer.data(), static_cast<std::size_t>(got))); !r) {
            ::close(fd);
            return r;
        }
    }
    ::close(fd);
    return {};
}

Result<Document> finish_upload(const Context& ctx, const std::string& upload_id) {
    // Held through the whole join, so no part can be replaced or the upload aborted while its
    // files are being copied.
    UploadLock lock(upload_id);
    auto upload = open_upload(ctx, upload_id);
    if (!upload) return upload.error();
    std::vector<std::uint64_t> numbers;
    for (const auto& entry : parts_of(*upload))
        if (auto n = member_count(entry, "n")) numbers.push_back(*n);
    bool in_sequence = !numbers.empty();
    // Numbers 1, 2, 4 fail at index 2, where 3 is expected. An upload without parts is refused
    // too.
    for (std::size_t i = 0; in_sequence && i < numbers.size(); ++i) in_sequence = numbers[i] == i + 1;
    if (!in_sequence) return invalid("the parts must be numbered 1, 2, 3... without gaps");

    auto writer = begin_file_write(ctx);
    if (!writer) return writer.error();
    const fs::path dir = upload_part_dir(ctx.engine->config, upload->id);
    std::string buffer(1 << 20, '\0');
    for (auto n : numbers) {
        if (auto r = copy_part(*writer, dir / std::to_string(n), buffer); !r) {
            discard_file_write(std::move(*writer));
            return r.error();
        }
    }
    std::string name = doc_str(*upload, "name").value_or("upload");
    std::string mime = doc_str(*upload, "mime").value_or("");
    auto file = finish_file_write(std::move(*writer), name, mime, "upload", Json::object());
    if (!file) return file.error();
    // The parts go only after the joined file is stored, so a failed copy or store leaves them for
    // another try.
    remove_part_folder(dir);
    auto closed = update_doc(as_system(ctx), "uploads", upload->id, Json{{"status", "done"}});
    if (!closed) return closed.error();
    return file;
}

// A second abort, or one after finish_upload has closed the row, gets open_upload's not_found
// because the status is no longer "open".
Result<void> abort_upload(const Context& ctx, const std::string& upload_id) {
    UploadLock lock(upload_id);
    auto upload = open_upload(ctx, upload_id);
    if (!upload) return upload.error();
    remove_part_folder(upload_part_dir(ctx.engine->config, upload->id));
    auto closed = update_doc(as_system(ctx), "uploads", upload->id, Json{{"status", "aborted"}});
    if (!closed) return closed.error();
    return {};
}

}  // namespace vuo
