#pragma once
// Resumable uploads: numbered parts kept under tmp/upload-<id>/ until they are joined into one stored file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/config.h"
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::uint32_t kMaxUploadPart = 10000;
inline constexpr std::uint64_t kMaxUploadPartBytes = 128ull << 20;

// Needs "files:write"; an `uploads` document {name, mime, status "open", parts [], size 0} made by the caller.
Result<Document> begin_upload(const Context& ctx, const std::string& name, const std::string& content_type);
// Stores part n (1..10000, at most 128 MiB; a number sent again replaces the earlier one) and answers
// {"n", "size"}.
Result<Json> put_upload_part(const Context& ctx, const std::string& upload_id, std::uint32_t n,
                             std::string_view bytes);

// The checks of a part that need none of its bytes: "files:write", the number, the size when it is known
// beforehand, the upload open and the caller's, and the upload's total within the store's limit. A part for
// someone else's or a made-up upload is refused before anything of it is read.
Result<void> check_upload_part(const Context& ctx, const std::string& upload_id, std::uint32_t n,
                               std::optional<std::uint64_t> size);

// A part taken in as it arrives: its bytes go to a temporary file beside the parts, so a part is never held
// in memory, and it counts only once it is whole. Move-only; a writer dropped unfinished removes its file.
class UploadPartWriter {
public:
    UploadPartWriter() = default;
    UploadPartWriter(UploadPartWriter&& other) noexcept;
    UploadPartWriter& operator=(UploadPartWriter&& other) noexcept;
    UploadPartWriter(const UploadPartWriter&) = delete;
    UploadPartWriter& operator=(const UploadPartWriter&) = delete;
    ~UploadPartWriter();

    std::uint64_t size() const { return size_; }

private:
    friend Result<UploadPartWriter> begin_upload_part(const Context& ctx, const std::string& upload_id,
                                                      std::uint32_t n, std::optional<std::uint64_t> size);
    friend Result<void> write_upload_part_chunk(UploadPartWriter& writer, std::string_view bytes);
    friend Result<Json> finish_upload_part(const Context& ctx, UploadPartWriter&& writer);
    void release();

    std::string upload_id_;
    std::uint32_t n_ = 0;
    std::filesystem::path dir_, temp_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// check_upload_part, then the temporary file.
Result<UploadPartWriter> begin_upload_part(const Context& ctx, const std::string& upload_id, std::uint32_t n,
                                           std::optional<std::uint64_t> size);
// invalid "a part must be 1..10000 and at most 128 MB" once the part passes 128 MiB.
Result<void> write_upload_part_chunk(UploadPartWriter& writer, std::string_view bytes);
// Records the whole part under the upload's lock (checked again: it may have been finished meanwhile) and
// answers {"n", "size"}.
Result<Json> finish_upload_part(const Context& ctx, UploadPartWriter&& writer);
// Joins parts 1, 2, 3... into a stored file of origin "upload"; the upload becomes "done".
Result<Document> finish_upload(const Context& ctx, const std::string& upload_id);
// Removes the parts; the upload becomes "aborted".
Result<void> abort_upload(const Context& ctx, const std::string& upload_id);
// The upload when it is open and was begun by the caller's user, else not_found
// "upload not found or already finished" (get_doc's errors pass through).
Result<Document> open_upload(const Context& ctx, const std::string& upload_id);
std::filesystem::path upload_part_dir(const Config& config, const std::string& upload_id);

}  // namespace vuo
