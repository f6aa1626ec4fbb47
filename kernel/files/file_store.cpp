/*
 * Streams bytes into a temporary file while counting and hashing them, turns the result into a
 * document with a blob named by its id, and reads blobs back. A writer goes from begin_file_write
 * through write_file_chunk calls, or one adopt_written_bytes, to finish_file_write or
 * discard_file_write. The writer owns the descriptor, the digest and the temporary path, and its
 * destructor cleans up after an early return; an empty path means there is no temporary file left
 * to remove. Readers pass get_doc first and derive the blob's path from the document's id.
 */
#include "kernel/files/file_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"

namespace vuo {

namespace fs = std::filesystem;

static const char kHex[] = "0123456789abcdef";

int remove_file_quietly(const fs::path& path) {
    // A file already gone counts as removed, so a cleanup may be repeated.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

Result<void> sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_error("cannot open " + folder.string(), errno);
    int rc = ::fsync(fd);
    // Kept before close, which may set errno itself and hide why the flush failed.
    int err = errno;
    ::close(fd);
    if (rc != 0) return io_error("cannot flush " + folder.string(), err);
    return {};
}

static Result<void> make_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return io_error("cannot create " + folder.string(), ec.value());
    return {};
}

// ---- FileWriter ----

FileWriter::FileWriter(FileWriter&& other) noexcept
    : ctx_(std::move(other.ctx_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(other.fd_),
      digest_(other.digest_),
      written_(other.written_),
      limit_(other.limit_) {
    // The source must own nothing now, or its destructor would close this writer's descriptor,
    // free its digest and unlink its file. The path is cleared by hand because a moved-from path
    // need not be empty.
    other.fd_ = -1;
    other.digest_ = nullptr;
    other.temp_path_.clear();
}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
    if (this != &other) {
        // Gives up what this writer held first; overwriting the members would leak the descriptor
        // and the digest and leave the old temporary file behind.
        release();
        ctx_ = std::move(other.ctx_);
        temp_path_ = std::move(other.temp_path_);
        fd_ = other.fd_;
        digest_ = other.digest_;
        written_ = other.written_;
        limit_ = other.limit_;
        other.fd_ = -1;
        other.digest_ = nullptr;
        other.temp_path_.clear();
    }
    return *this;
}

FileWriter::~FileWriter() { release(); }

// Closes the file, frees the digest and removes the temporary file when one is still owned.
void FileWriter::release() {
    // Each member is reset once it is given up, so a second call does nothing, as when the
    // destructor follows discard_file_write.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (digest_) EVP_MD_CTX_free(digest_);
    digest_ = nullptr;
    if (!temp_path_.empty()) remove_file_quietly(temp_path_);
    temp_path_.clear();
}

Result<FileWriter> begin_file_write(const Context& ctx) {
    if (auto r = require_permission(ctx, "files:write"); !r) return r.error();
    const Config& config = ctx.engine->config;
    fs::path tmp = config.tmp_dir();
    if (auto r = make_folders(tmp); !r) return r.error();
    FileWriter w;
    w.ctx_ = ctx;
    // Megabytes to bytes: 100 becomes 104857600.
    w.limit_ = config.max_upload_mb << 20;
    w.digest_ = EVP_MD_CTX_new();
    if (!w.digest_ || EVP_DigestInit_ex(w.digest_, EVP_sha256(), nullptr) != 1)
        return internal_error("SHA-256 is not available");
    fs::path path = tmp / (random_uuid_hex() + ".part");
    w.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (w.fd_ < 0) return io_error("cannot create " + path.string(), errno);
    // Set only once the open has succeeded, so a failed open leaves release nothing to unlink.
    w.temp_path_ = std::move(path);
    return w;
}

static Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        // One write may take fewer bytes than it was given, so the loop goes on with the rest; a
        // call interrupted by a signal is simply repeated.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error("cannot write " + path.string(), errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

static Error over_the_limit(std::uint64_t limit) {
    return invalid("the file is larger than the limit of " + std::to_string(limit >> 20) + " MB");
}

Result<void> write_file_chunk(FileWriter& w, std::string_view bytes) {
    if (w.fd_ < 0) return internal_error("a file writer was used after it was finished or refused");
    // Counted before the check, so a refused chunk stays in the total and later chunks are refused
    // as well. With a limit of 1 MB (1048576 bytes) and 1048000 written, a chunk of 1000 makes
    // 1049000 and is refused; a total exactly at the limit passes.
    w.written_ += bytes.size();
    if (w.written_ > w.limit_) return over_the_limit(w.limit_);
    if (bytes.empty()) return {};
    if (EVP_DigestUpdate(w.digest_, bytes.data(), bytes.size()) != 1) return internal_error("SHA-256 failed");
    // The digest already covers these bytes, so after a failed write it no longer matches the file
    // and the writer can only be discarded.
    return write_all(w.fd_, bytes, w.temp_path_);
}

Result<void> adopt_written_bytes(FileWriter& w) {
    if (w.fd_ < 0) return internal_error("a file writer was used after it was finished or refused");
    // The digest runs on from what it has seen: after earlier chunks it would cover those bytes
    // and then the whole file again.
    if (w.written_ != 0) return internal_error("a file writer adopts bytes only instead of chunks");
    // The writer's own descriptor is write-only, so the file is opened a second time for reading;
    // BlobReader closes that descriptor on each return.
    int fd = ::open(w.temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_error("cannot open " + w.temp_path_.string(), errno);
    BlobReader bytes(fd);
    auto size = bytes.size();
    if (!size) return size.error();
    // Refuses a file that is too large before any of it is read.
    if (*size > w.limit_) return over_the_limit(w.limit_);
    // The disk writes what is in memory while the digest below reads it from there.
    (void)::sync_file_range(w.fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    std::string buffer(1 << 20, '\0');
    std::uint64_t total = 0;
    for (;;) {
        auto got = bytes.read(buffer.data(), buffer.size());
        if (!got) return got.error();
        if (*got == 0) break;
        total += *got;
        // Checked again on the bytes really read, since the file may have grown after its size was
        // taken.
        if (total > w.limit_) return over_the_limit(w.limit_);
        if (EVP_DigestUpdate(w.digest_, buffer.data(), *got) != 1) return internal_error("SHA-256 failed");
    }
    w.written_ = total;
    return {};
}

// Ends the digest, which takes no more bytes afterwards. The 32 bytes of a SHA-256 become 64
// lowercase digits, the high half of each byte first: 0xA5 gives "a5".
static std::string finish_digest(evp_md_ctx_st* digest) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(digest, out, &len);
    std::string text;
    text.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        text.push_back(kHex[out[i] >> 4]);
        text.push_back(kHex[out[i] & 0x0F]);
    }
    return text;
}

Result<Document> finish_file_write(FileWriter&& writer, const std::string& name, const std::string& content_type,
                                   const std::string& origin, const Json& extra) {
    // Owned here: every return below drops it, which removes the temporary file unless it was moved.
    FileWriter w = std::move(writer);
    if (w.fd_ < 0) return internal_error("a file writer was finished twice");
    if (::fsync(w.fd_) != 0) return io_error("cannot flush " + w.temp_path_.string(), errno);
    ::close(w.fd_);
    // Without this, release would close the same number again, and by then it may belong to
    // another open file.
    w.fd_ = -1;

    // `extra` goes in first so that the fields set below win over entries of the same name.
    Json data = extra.is_object() ? extra : Json::object();
    data["name"] = name;
    data["mime"] = content_type.empty() ? content_type_for(name) : content_type;
    data["size"] = w.written_;
    data["sha256"] = finish_digest(w.digest_);
    data["origin"] = origin;
    // The document has to come before the move because its id names the blob.
    auto created = create_doc(as_system(w.ctx_), "files", std::move(data));
    if (!created) return created.error();

    Engine& engine = *w.ctx_.engine;
    fs::path target = blob_path(engine.config, created->id);
    // The steps share one lambda so that a failure in any of them reaches the single undo branch
    // below.
    auto placed = [&]() -> Result<void> {
        if (auto r = make_folders(target.parent_path()); !r) return r;
        // rename works only within one filesystem, so the tmp and blobs folders must share one.
        if (::rename(w.temp_path_.c_str(), target.c_str()) != 0)
            return io_error("cannot move " + w.temp_path_.string() + " to " + target.string(), errno);
        // The bytes now live at the target: release has nothing to unlink, and the undo branch can
        // tell that the move took place.
        w.temp_path_.clear();
        return sync_folder(target.parent_path());
    }();
    if (!placed) {
        // The bytes are not safely in place: no row may point at them.
        if (w.temp_path_.empty()) remove_file_quietly(target);
        (void)delete_doc_row(engine, created->id);
        return placed.error();
    }
    return created;
}

void discard_file_write(FileWriter&& writer) {
    FileWriter w = std::move(writer);
    w.release();
}

Result<Document> store_file_bytes(const Context& ctx, const std::string& name, const std::string& content_type,
                                  std::string_view bytes, const std::string& origin, const Json& extra) {
    auto w = begin_file_write(ctx);
    if (!w) return w.error();
    if (auto r = write_file_chunk(*w, bytes); !r) {
        discard_file_write(std::move(*w));
        return r.error();
    }
    return finish_file_write(std::move(*w), name, content_type, origin, extra);
}

// ---- readers ----

fs::path blob_path(const Config& config, const std::string& file_id) {
    // The id "7f3c" gives 7f/7f3c under the blobs folder; the one-character id "7" gives 7/7.
    std::string prefix = file_id.size() < 2 ? file_id : file_id.substr(0, 2);
    return config.blobs_dir() / prefix / file_id;
}

Result<fs::path> stored_file_path(const Context& ctx, const std::string& file_id) {
    auto doc = get_doc(ctx, "files", file_id);
    if (!doc) return doc.error();
    return blob_path(ctx.engine->config, doc->id);
}

BlobReader& BlobReader::operator=(BlobReader&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, or it would stay open with no owner.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

BlobReader::~BlobReader() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> BlobReader::read(char* out, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd_, out, n);
        // Fewer than n bytes does not mean the end; only 0 does, so callers loop until they get
        // it.
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return io_error("cannot read a stored file", errno);
    }
}

Result<std::uint64_t> BlobReader::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return io_error("cannot examine a stored file", errno);
    return static_cast<std::uint64_t>(st.st_size);
}

static Error data_missing() { return not_found("the file's data is missing"); }

Result<OpenedFile> open_stored_file(const Context& ctx, const std::string& file_id) {
    auto doc = get_doc(ctx, "files", file_id);
    if (!doc) return doc.error();
    fs::path path = blob_path(ctx.engine->config, doc->id);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data_missing();
    return OpenedFile{std::move(*doc), std::move(path), BlobReader(fd)};
}

Result<LoadedFile> read_stored_file(const Context& ctx, const std::string& file_id) {
    auto opened = open_stored_file(ctx, file_id);
    if (!opened) return opened.error();
    LoadedFile out{std::move(opened->file), {}};
    auto size = opened->blob.size();
    if (!size) return data_missing();
    // The size only saves reallocations; the loop below reads to the end whatever it was.
    out.bytes.reserve(*size);
    char buf[1 << 16];
    for (;;) {
        auto got = opened->blob.read(buf, sizeof buf);
        if (!got) return data_missing();
        if (*got == 0) break;
        out.bytes.append(buf, *got);
    }
    return out;
}

std::string content_type_for(std::string_view name) {
    auto dot = name.rfind('.');
    // Without a dot the whole name is looked up, so "md" gives text/plain. "Photo.JPG" is looked
    // up as "jpg", while "a.tar.gz" gives "gz" and "notes." an empty text, neither of which is in
    // the table.
    std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const std::pair<const char*, const char*> kTypes[] = {
        {"md", "text/plain"},          {"txt", "text/plain"},       {"log", "text/plain"},
        {"csv", "text/csv"},           {"htm", "text/html"},        {"html", "text/html"},
        {"png", "image/png"},          {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},          {"svg", "image/svg+xml"},    {"tif", "image/tiff"},
        {"tiff", "image/tiff"},        {"pdf", "application/pdf"},  {"mp4", "video/mp4"},
        {"webm", "video/webm"},        {"zip", "application/zip"},  {"xml", "application/xml"},
        {"kml", "application/xml"},    {"gpx", "application/gpx+xml"}, {"json", "application/json"},
        {"geojson", "application/geo+json"},
    };
    for (const auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

}  // namespace vuo
