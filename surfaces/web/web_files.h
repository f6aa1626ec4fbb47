#pragma once
// The web application's files, compiled into the program at build time (sorted by path).
#include <cstddef>
#include <span>
#include <string_view>

namespace vuo {

struct WebFileEntry {
    std::string_view path;   // relative, "/" between folders: "index.html", "js/core/boot.js"
    std::string_view bytes;  // the file exactly as served, in read-only data
};

std::span<const WebFileEntry> web_file_table();

}  // namespace vuo
