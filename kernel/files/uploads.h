#pragma once
// Resumable uploads: numbered parts kept under tmp/upload-<id>/ until they are joined into one stored file.
#include <cstdint>
#include <filesystem>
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
// Joins parts 1, 2, 3... into a stored file of origin "upload"; the upload becomes "done".
Result<Document> finish_upload(const Context& ctx, const std::string& upload_id);
// Removes the parts; the upload becomes "aborted".
Result<void> abort_upload(const Context& ctx, const std::string& upload_id);
// The upload when it is open and was begun by the caller's user, else not_found
// "upload not found or already finished" (get_doc's errors pass through).
Result<Document> open_upload(const Context& ctx, const std::string& upload_id);
std::filesystem::path upload_part_dir(const Config& config, const std::string& upload_id);

}  // namespace vuo
