#pragma once
// The write-once file store: a `files` document and its bytes under blobs/, always written together.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kernel/config.h"
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

struct evp_md_ctx_st;

namespace vuo {

// One producer's file being written: a temporary file under tmp/, its running SHA-256 and its size.
// Move-only; dropping a writer that was not finished removes its temporary file.
class FileWriter {
public:
    FileWriter() = default;
    FileWriter(FileWriter&& other) noexcept;
    FileWriter& operator=(FileWriter&& other) noexcept;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter();

    const std::filesystem::path& temp_path() const { return temp_path_; }
    std::uint64_t bytes_written() const { return written_; }
    std::uint64_t limit() const { return limit_; }

private:
    friend Result<FileWriter> begin_file_write(const Context& ctx);
    friend Result<void> write_file_chunk(FileWriter& writer, std::string_view bytes);
    friend Result<void> adopt_written_bytes(FileWriter& writer);
    friend Result<Document> finish_file_write(FileWriter&& writer, const std::string& name,
                                              const std::string& content_type, const std::string& origin,
                                              const Json& extra);
    friend void discard_file_write(FileWriter&& writer);
    void release();

    Context ctx_;
    std::filesystem::path temp_path_;
    int fd_ = -1;
    evp_md_ctx_st* digest_ = nullptr;
    std::uint64_t written_ = 0;
    std::uint64_t limit_ = 0;
};

// Needs "files:write"; opens tmp/<32 hex digits>.part. The limit is MAX_UPLOAD_MB × 2^20 bytes.
Result<FileWriter> begin_file_write(const Context& ctx);
// invalid "the file is larger than the limit of <N> MB" once the total passes the limit; nothing of that
// chunk is written and the writer must then be discarded.
Result<void> write_file_chunk(FileWriter& writer, std::string_view bytes);
// For bytes another writer put at temp_path() itself (a database's own copy), instead of any chunk: reads
// them once for the size and the digest, refused past the limit as write_file_chunk is, and starts their
// write-back to the disk so the flush in finish_file_write has less left to wait for.
Result<void> adopt_written_bytes(FileWriter& writer);
// Creates the document (as_system of the writer's caller: its organisation and creator) from `extra` when it
// is an object, with name, mime, size, sha256 and origin set over it; then moves the bytes into place. The
// temporary file is flushed before the document exists and the blob's folder after the move, so a stored
// row never points at bytes a power cut can take. Every failure removes the temporary file.
Result<Document> finish_file_write(FileWriter&& writer, const std::string& name, const std::string& content_type,
                                   const std::string& origin, const Json& extra = Json::object());
// Gives up on a writer: closes and removes its temporary file.
void discard_file_write(FileWriter&& writer);

// The three steps for one buffer; `extra` as in finish_file_write.
Result<Document> store_file_bytes(const Context& ctx, const std::string& name, const std::string& content_type,
                                  std::string_view bytes, const std::string& origin,
                                  const Json& extra = Json::object());

// <data>/blobs/<first two characters of the id, or the whole id>/<id>; the file need not exist.
std::filesystem::path blob_path(const Config& config, const std::string& file_id);
// The blob's path after get_doc of the file for the caller; does not look at the disk.
Result<std::filesystem::path> stored_file_path(const Context& ctx, const std::string& file_id);

// A stored file's blob opened read-only. Move-only; closes on drop.
class BlobReader {
public:
    BlobReader() = default;
    explicit BlobReader(int fd) : fd_(fd) {}
    BlobReader(BlobReader&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    BlobReader& operator=(BlobReader&& other) noexcept;
    BlobReader(const BlobReader&) = delete;
    BlobReader& operator=(const BlobReader&) = delete;
    ~BlobReader();

    int fd() const { return fd_; }
    // Up to n bytes at the current position; 0 at the end. A read error goes through io_error.
    Result<std::size_t> read(char* out, std::size_t n);
    // The blob's size in bytes.
    Result<std::uint64_t> size() const;

private:
    int fd_ = -1;
};

struct OpenedFile {
    Document file;
    std::filesystem::path path;
    BlobReader blob;
};

struct LoadedFile {
    Document file;
    std::string bytes;
};

// get_doc for the caller (its errors unchanged); a blob that cannot be opened or read is not_found
// "the file's data is missing".
Result<OpenedFile> open_stored_file(const Context& ctx, const std::string& file_id);
Result<LoadedFile> read_stored_file(const Context& ctx, const std::string& file_id);

// The content type for a name by its last extension, ASCII letters lowered; "application/octet-stream"
// when it is not known.
std::string content_type_for(std::string_view name);

// Removes a file; a missing one is fine. Answers the errno of any other failure, else 0.
int remove_file_quietly(const std::filesystem::path& path);
// fsync of a folder, so a rename or removal inside it survives a power cut.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace vuo
