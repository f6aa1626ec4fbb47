#pragma once
// The job, upload and download subcommands.
#include <filesystem>
#include <optional>
#include <string>

#include "surfaces/backend/backend.h"
#include "surfaces/cli/args.h"
#include "surfaces/cli/console.h"

namespace vuo {

Result<void> cli_jobs(const Backend& backend, const Global& global, Console& console,
                      const std::optional<std::string>& status, const std::optional<std::string>& kind);
// With `wait`, looks again after every pause until the job has ended, printing each new progress line.
Result<void> cli_job(const Backend& backend, const Global& global, Console& console, const std::string& id, bool wait);
Result<void> cli_upload(const Backend& backend, const Global& global, Console& console,
                        const std::filesystem::path& path, const std::optional<std::string>& folder);
// The bytes go to a temporary file beside the path, which replaces the path only after the whole download.
Result<void> cli_download(const Backend& backend, const Global& global, Console& console, const std::string& id,
                          const std::filesystem::path& path);

// "<verb> <name> (<size>)<extra>. File id: <id>".
std::string file_summary(const std::string& verb, const Json& answer, const std::string& extra);
// 999 bytes, 1.0 KB, 1.5 MB, ...
std::string size_text(std::uint64_t bytes);
// The content type an upload is sent with, from the file name's extension.
std::string upload_content_type(const std::string& file_name);

}  // namespace vuo
