/*
 * Answers requests for the web application's files, either from the table built into the program
 * or from a folder on disk. web_source picks the mode: a set folder replaces the table entirely,
 * with no falling back from one to the other. serve_web_file checks the path, looks it up through
 * find_web_file and builds the response. Built-in files carry a hash tag that allows a 304 answer,
 * while folder files are read afresh for each request and have no tag.
 */
#include "surfaces/web/web_serving.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kernel/error.h"
#include "surfaces/http/frame.h"

namespace vuo {

static std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high half first: 0x3f becomes "3f".
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

WebSource web_source(const EnvLookup& env, const std::filesystem::path& data_folder) {
    WebSource s;
    // Blank counts as unset: the working folder holds the data folder, which must never be served.
    if (auto dir = env_setting("WEB_DIR", env)) s.folder = std::filesystem::path(*dir);
    s.data_folder = data_folder;
    return s;
}

// The keys and bytes are views into the table's data, which must outlive the map. If a path occurs
// twice, the first entry wins.
WebFileMap hash_web_files(std::span<const WebFileEntry> table) {
    WebFileMap map;
    map.reserve(table.size());
    for (const auto& entry : table) {
        // The quotes are part of the ETag syntax, so the stored tag can be sent and compared as it
        // is.
        std::string tag = "\"" + sha256_hex(entry.bytes).substr(0, 16) + "\"";
        map.emplace(entry.path, WebFileInfo{entry.bytes, std::move(tag)});
    }
    return map;
}

static const WebFileMap& builtin_map() {
    // Hashed once, on the first lookup; initialising a local static is thread-safe.
    static const WebFileMap map = hash_web_files(web_file_table());
    return map;
}

// Resolves symbolic links and dot segments to an absolute path. Nothing is returned when the path
// does not exist.
static std::optional<std::string> real_path(const std::filesystem::path& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// Both paths must already be resolved. The slash after the prefix matters: "/srv/web2/a" is not
// inside "/srv/web". The folder itself does not count as inside, and "/" needs its own case
// because its slash is already part of the prefix.
static bool inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Requires source.folder to be set. The checks run on resolved paths, so a link inside the folder
// that points outside it is refused.
static std::optional<FoundWebFile> find_in_folder(std::string_view path, const WebSource& source) {
    auto root = real_path(*source.folder);
    if (!root) return std::nullopt;
    auto target = real_path(*source.folder / std::filesystem::path(std::string(path)));
    if (!target || !inside(*target, *root)) return std::nullopt;
    // If the data folder does not exist there is nothing to protect, and the check is skipped.
    if (auto data = real_path(source.data_folder); data && (*target == *data || inside(*target, *data)))
        return std::nullopt;
    struct stat st{};
    // Only regular files are read; opening a named pipe, for instance, could block the request.
    if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(*target, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    // Copying an empty file sets a failure flag on the output stream, not on this one, so an empty
    // file is still served.
    if (in.bad()) return std::nullopt;
    FoundWebFile f;
    f.owned = std::move(all).str();
    return f;
}

std::optional<FoundWebFile> find_web_file(std::string_view path, const WebSource& source) {
    if (source.folder) return find_in_folder(path, source);
    const auto& map = builtin_map();
    auto it = map.find(path);
    if (it == map.end()) return std::nullopt;
    FoundWebFile f;
    f.builtin = it->second.bytes;
    f.tag = it->second.tag;
    return f;
}

// Matching is case-sensitive: "logo.png" is image/png, but "logo.PNG" gets the general binary
// type. The length test only skips the comparisons for extensions that cannot match, as the known
// ones run from 2 to 5 characters.
std::string web_content_type(std::string_view path) {
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    if (ext.size() >= 2 && ext.size() <= 5) {
        if (ext == "html") return "text/html; charset=utf-8";
        if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
        if (ext == "css") return "text/css; charset=utf-8";
        if (ext == "json" || ext == "map") return "application/json";
        if (ext == "svg") return "image/svg+xml";
        if (ext == "png") return "image/png";
        if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
        if (ext == "webp") return "image/webp";
        if (ext == "ico") return "image/x-icon";
        if (ext == "woff2") return "font/woff2";
        if (ext == "txt") return "text/plain; charset=utf-8";
    }
    return "application/octet-stream";
}

HttpResponse serve_web_file(const HttpRequest& request, const WebSource& source) {
    std::string_view rest = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // Tested after the leading slashes are gone, so an unknown API route gets a 404 and not the
    // page frame.
    if (rest.size() >= 4 && rest.starts_with("api/")) return error_response(not_found("there is no such API route"));
    std::string path = rest.empty() ? std::string("index.html") : std::string(rest);

    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        std::string_view seg = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // A leading dot covers "." and ".." as well as hidden names, so "js/../x" is refused at
        // its second segment.
        if (!seg.empty() && seg.front() == '.') return error_response(not_found("not found"));
        if (source.folder && (seg.find('\\') != std::string_view::npos || seg.find(':') != std::string_view::npos))
            return error_response(not_found("not found"));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }

    auto found = find_web_file(path, source);
    if (!found) {
        auto last_slash = path.rfind('/');
        std::string_view last = last_slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(last_slash + 1);
        // A dot in the last segment marks a file: a missing "js/gone.js" is a 404, so no script
        // tag receives HTML. "sources/42" has none and gets index.html.
        if (last.find('.') != std::string_view::npos) return error_response(not_found("not found"));
        // A route of the client: the page frame answers it.
        path = "index.html";
        found = find_web_file(path, source);
        if (!found) return error_response(not_found("not found"));
    }

    if (found->tag) {
        auto inm = request.header("if-none-match");
        // The header must equal the tag exactly; a list of tags or a weak W/ form gets the full
        // file.
        if (inm && is_header_text(*inm) && *inm == *found->tag) {
            HttpResponse r;
            r.status = 304;
            return r;
        }
    }
    HttpResponse r;
    r.status = 200;
    r.headers.emplace_back("content-type", web_content_type(path));
    // Browsers may keep a copy but must ask again before using it.
    r.headers.emplace_back("cache-control", "no-cache");
    if (found->tag) r.headers.emplace_back("etag", *found->tag);
    // The file read from disk is owned by found, which ends with this function, so its bytes are
    // moved out. Built-in bytes are passed as a view.
    if (source.folder) r.body = std::move(found->owned);
    else r.static_body = found->bytes();
    return r;
}

}  // namespace vuo
