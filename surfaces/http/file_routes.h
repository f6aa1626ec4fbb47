#pragma once
// Files in and out: the one-shot upload, resumable uploads in parts, downloads and download links.
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/files/file_store.h"
#include "kernel/files/uploads.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "surfaces/http/frame.h"
#include "surfaces/http/router.h"

namespace vuo {

class UploadChannel;

struct OneShotUpload {
    std::string name;  // trimmed, 1..200 characters
    std::string mime;  // as given; empty lets the store choose by the name
    std::optional<std::string> folder;
};

// name, mime and folder of the decoded query; invalid "add ?name=<file name> ..." without a usable name.
Result<OneShotUpload> read_one_shot_query(const QueryMap& query);

// The writer of a one-shot upload, begun before the body was read: stores what the channel brings, or nothing.
Result<Json> write_one_shot_upload(const Context& ctx, FileWriter&& writer, const OneShotUpload& upload,
                                   UploadChannel& channel);
// The writer of one part of a resumable upload, begun before the body was read.
Result<Json> write_upload_part(const Context& ctx, UploadPartWriter&& writer, UploadChannel& channel);
// The Content-Length header as a number; none when it is missing or not plain digits.
std::optional<std::uint64_t> declared_body_length(const HttpRequest& request);

Reply handle_file_upload(const AppState& app, HttpRequest& request);
Reply handle_begin_upload(const AppState& app, HttpRequest& request);
Reply handle_upload_part(const AppState& app, HttpRequest& request);
Reply handle_complete_upload(const AppState& app, HttpRequest& request);
Reply handle_abort_upload(const AppState& app, HttpRequest& request);
Reply handle_file_download(const AppState& app, HttpRequest& request);
Reply handle_download_link(const AppState& app, HttpRequest& request);

// Checked against the declared length before the handler runs; the part itself stops at 128 MiB.
inline constexpr std::uint64_t kUploadPartBodyLimit = 130ull << 20;

}  // namespace vuo
