#pragma once
// The web application as the router's fallback: built-in files with their tags, or a folder for development.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kernel/config.h"
#include "surfaces/http/message.h"
#include "surfaces/web/web_files.h"

namespace vuo {

struct WebFileInfo {
    std::string_view bytes;
    std::string tag;  // a double quote, 16 hex digits of the SHA-256, a double quote
};
using WebFileMap = std::unordered_map<std::string_view, WebFileInfo>;

struct FoundWebFile {
    std::optional<std::string_view> builtin;  // the table's own bytes
    std::string owned;                        // folder mode: the whole file
    std::optional<std::string> tag;           // none in folder mode
    std::string_view bytes() const { return builtin ? *builtin : std::string_view(owned); }
};

// Where the files come from for one request.
struct WebSource {
    std::optional<std::filesystem::path> folder;  // VUO_WEB_DIR when set and not blank
    std::filesystem::path data_folder;            // never served from, even when it lies in the folder
};

WebSource web_source(const EnvLookup& env, const std::filesystem::path& data_folder);

WebFileMap hash_web_files(std::span<const WebFileEntry> table);

// `path` is relative and already passed the segment rules of serve_web_file.
std::optional<FoundWebFile> find_web_file(std::string_view path, const WebSource& source);

std::string web_content_type(std::string_view path);

// Reads only the path of the target and If-None-Match. In folder mode it reads the disk.
HttpResponse serve_web_file(const HttpRequest& request, const WebSource& source);

}  // namespace vuo
