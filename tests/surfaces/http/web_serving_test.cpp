/*
 * These tests drive the web file server by calling serve_web_file directly with hand-made GET
 * requests, so no socket is involved. They cover two sources: the table of files built into the
 * program, and a folder on disk named by VUO_WEB_DIR. For the built-in table, responses are
 * compared with the table's own bytes, and the table is in turn compared with web/index.html in
 * the source tree. For the folder, each test writes a temporary tree, turns it into a WebSource
 * through a fake environment, and removes the tree at the end.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>

#include "kernel/testkit/testkit.h"
#include "surfaces/web/web_serving.h"

namespace vuo {
namespace {

HttpRequest get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = "GET";
    r.path = std::move(path);
    r.headers = std::move(headers);
    return r;
}

// Reads `body`, not payload(), and expects the JSON shape {"error":{"message":...}}. A body that
// is not JSON throws, which GoogleTest reports as a failure of the calling test.
std::string error_message(const HttpResponse& r) { return Json::parse(r.body)["error"]["message"]; }

// The missing folder is what selects the built-in table. The data folder path is a dummy, since
// nothing here needs it to exist.
WebSource builtin() { return WebSource{std::nullopt, "/nonexistent-data"}; }

// An absent path gives a marker text instead of empty bytes, so a comparison with an empty
// response cannot pass by accident.
std::string builtin_bytes(std::string_view path) {
    for (const auto& e : web_file_table())
        if (e.path == path) return std::string(e.bytes);
    return "<missing>";
}

TEST(HttpWebTest, TableHoldsTheWebFolderSortedWithTags) {
    auto table = web_file_table();
    ASSERT_FALSE(table.empty());
    // Strictly less, so this rules out duplicate paths as well as wrong order.
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
    // Climbs from tests/surfaces/http to the root of the source tree, so the path the compiler
    // puts in __FILE__ must still resolve when the test runs.
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../../../web/index.html", std::ios::binary);
    ASSERT_TRUE(in);
    std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(builtin_bytes("index.html"), disk);

    WebFileMap map = hash_web_files(table);
    ASSERT_EQ(map.size(), table.size());
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(disk.data(), disk.size(), digest, &len, EVP_sha256(), nullptr);
    char hex[65];
    // Each step writes two digits and a terminator, and the next step overwrites that terminator.
    // The last one starts at offset 62 and ends at 64, which is why the buffer holds 65.
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    // The tag is the first 16 of the 64 hex digits, with the double quotes as part of the value.
    // That makes 18 characters, the size the next test expects of the etag header.
    EXPECT_EQ(map.at("index.html").tag, "\"" + std::string(hex, 16) + "\"");
}

TEST(HttpWebTest, ServesBuiltInFilesAndTheFrameForClientRoutes) {
    HttpResponse root = serve_web_file(get("/"), builtin());
    EXPECT_EQ(root.status, 200u);
    EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(root.header("cache-control"), "no-cache");
    ASSERT_TRUE(root.header("etag"));
    EXPECT_EQ(root.header("etag")->size(), 18u);
    EXPECT_EQ(root.payload(), builtin_bytes("index.html"));
    // The three escaped bytes are one ellipsis character in UTF-8.
    EXPECT_NE(root.payload().find("Loading Vuo Zurur\xE2\x80\xA6"), std::string::npos);

    struct Case {
        const char* path;
        unsigned status;
        const char* served;  // the file served, or the error message
    };
    // A last segment without an extension gets index.html, so client routes survive a reload,
    // while a missing name with an extension is a 404. Only paths below /api/ get the API message:
    // /api and /apix still get the frame, and //api/x shows that a doubled slash does not hide the
    // prefix. Segments that start with a dot are refused even where the path would lead back to a
    // real file.
    const Case cases[] = {
        {"/maps/42", 200, "index.html"},
        {"/anything/without/extension", 200, "index.html"},
        {"/api", 200, "index.html"},
        {"/apix", 200, "index.html"},
        {"/index.html", 200, "index.html"},
        {"/app.css", 200, "app.css"},
        {"/missing.js", 404, "not found"},
        {"/api/v1/nope", 404, "there is no such API route"},
        {"//api/x", 404, "there is no such API route"},
        {"/js/../index.html", 404, "not found"},
        {"/.env", 404, "not found"},
        {"/css/.hidden.css", 404, "not found"},
        {"/%2e%2e/index.html", 404, "not found"},
    };
    for (const auto& c : cases) {
        HttpResponse r = serve_web_file(get(c.path), builtin());
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(r.payload(), builtin_bytes(c.served)) << c.path;
        } else {
            EXPECT_EQ(error_message(r), c.served) << c.path;
        }
    }
    EXPECT_EQ(serve_web_file(get("/favicon.svg"), builtin()).header("content-type"), "image/svg+xml");
}

TEST(HttpWebTest, AnswersNotModifiedOnlyForTheExactTag) {
    std::string tag = *serve_web_file(get("/app.css"), builtin()).header("etag");
    HttpResponse same = serve_web_file(get("/app.css", {{"if-none-match", tag}}), builtin());
    EXPECT_EQ(same.status, 304u);
    EXPECT_TRUE(same.payload().empty());
    // Not even the etag is repeated on a 304.
    EXPECT_TRUE(same.headers.empty());
    // The header must equal the tag byte for byte. The weak form, a list that contains the tag,
    // the star and one extra byte all get the full file again.
    for (std::string other : {"W/" + tag, tag + ", \"x\"", std::string("*"), tag + "\x80"}) {
        HttpResponse r = serve_web_file(get("/app.css", {{"if-none-match", other}}), builtin());
        EXPECT_EQ(r.status, 200u) << other;
    }
}

TEST(HttpWebTest, ContentTypesFollowTheExactExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    // Matching is case-sensitive and looks only at what follows the last dot, so a.tar.gz counts
    // as gz and falls back to the generic type. A name without a dot is taken whole, which is why
    // plain "html" is typed as HTML and README is not.
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8"}, {"a.js", "text/javascript; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
        {"a.json", "application/json"},           {"a.map", "application/json"},
        {"a.svg", "image/svg+xml"},               {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},                  {"a.jpeg", "image/jpeg"},
        {"a.webp", "image/webp"},                 {"a.ico", "image/x-icon"},
        {"fonts/geist-latin-wght.woff2", "font/woff2"}, {"fonts/LICENSE-geist.txt", "text/plain; charset=utf-8"},
        {"a.HTML", "application/octet-stream"},   {"a.x", "application/octet-stream"},
        {"html", "text/html; charset=utf-8"},     {"README", "application/octet-stream"},
        {"a.tar.gz", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(web_content_type(c.path), c.type) << c.path;
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next request sees all the bytes.
    std::ofstream(p, std::ios::binary) << bytes;
}

EnvLookup env_with(std::map<std::string, std::string> vars) {
    // The map is captured by value because the lookup outlives this call. An absent name gives
    // nullopt, which stays distinct from a variable set to empty text.
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(HttpWebTest, FolderModeReadsTheDiskAtEveryRequest) {
    auto root = make_temp_folder("vuo-web-");
    write_file(root / "site" / "index.html", "<p>first</p>");
    write_file(root / "site" / "js" / "a.js", "let a = 1;");
    WebSource source = web_source(env_with({{"VUO_WEB_DIR", (root / "site").string()}}), root / "data");
    ASSERT_TRUE(source.folder);

    HttpResponse first = serve_web_file(get("/"), source);
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.payload(), "<p>first</p>");
    EXPECT_FALSE(first.header("etag"));
    // Rewritten between two requests on the same source, so a copy kept in memory would show up as
    // the first text.
    write_file(root / "site" / "index.html", "<p>second</p>");
    EXPECT_EQ(serve_web_file(get("/maps/1"), source).payload(), "<p>second</p>");
    EXPECT_EQ(serve_web_file(get("/js/a.js"), source).payload(), "let a = 1;");
    EXPECT_EQ(serve_web_file(get("/js//a.js"), source).payload(), "let a = 1;");  // empty segments pass
    // Folder responses carry no etag, so a conditional request has nothing to match and gets the
    // full file.
    EXPECT_EQ(serve_web_file(get("/js/a.js", {{"if-none-match", "*"}}), source).status, 200u);
    std::filesystem::remove_all(root);
}

TEST(HttpWebTest, FolderModeNeverLeavesTheFolderOrShowsTheDataFolder) {
    auto root = make_temp_folder("vuo-web-");
    write_file(root / "secret.txt", "outside");
    write_file(root / "vuo-data" / "vuo.db", "password hashes");
    write_file(root / "index.html", "<p>frame</p>");
    write_file(root / "ok.txt", "fine");
    std::filesystem::create_symlink(root / "secret.txt", root / "sub-link.txt");
    auto site = root / "site";
    std::filesystem::create_directories(site);
    write_file(site / "index.html", "<p>site</p>");
    std::filesystem::create_symlink(root / "secret.txt", site / "escape.txt");
    // A folder with a script's name gets past a check on the extension, so only a check on the
    // file type can refuse it.
    std::filesystem::create_directories(site / "folder.js");

    // The working folder as the web folder: the data folder inside it stays hidden.
    WebSource whole = web_source(env_with({{"VUO_WEB_DIR", root.string()}}), root / "vuo-data");
    EXPECT_EQ(serve_web_file(get("/ok.txt"), whole).payload(), "fine");
    EXPECT_EQ(serve_web_file(get("/vuo-data/vuo.db"), whole).status, 404u);
    // The same hidden file as above, now reached by way of a parent segment.
    EXPECT_EQ(serve_web_file(get("/site/../vuo-data/vuo.db"), whole).status, 404u);
    EXPECT_EQ(serve_web_file(get("/sub-link.txt"), whole).payload(), "outside");  // a link that stays inside

    // With the narrower root, secret.txt now lies outside the web folder, so a link to the same
    // target that was served above must be refused here.
    WebSource s = web_source(env_with({{"VUO_WEB_DIR", site.string()}}), root / "vuo-data");
    struct Case {
        const char* path;
        const char* message;
    };
    // The backslash and drive-letter forms would act as path syntax on Windows. Every refusal has
    // the same message, so the answer does not tell why the file was withheld.
    const Case refused[] = {
        {"/escape.txt", "not found"},       // a link out of the folder
        {"/folder.js", "not found"},        // not a regular file
        {"/a\\..\\secret.txt", "not found"},
        {"/c:secret.txt", "not found"},
        {"/%2e%2e/secret.txt", "not found"},  // no decoding: a plain name that does not exist
    };
    for (const auto& c : refused) {
        HttpResponse r = serve_web_file(get(c.path), s);
        EXPECT_EQ(r.status, 404u) << c.path;
        EXPECT_EQ(error_message(r), c.message) << c.path;
    }

    // Empty or blank counts as unset: the built-in files are served.
    for (std::string blank : {"", "   "}) {
        WebSource b = web_source(env_with({{"VUO_WEB_DIR", blank}}), root / "vuo-data");
        EXPECT_FALSE(b.folder);
        EXPECT_EQ(serve_web_file(get("/"), b).payload(), builtin_bytes("index.html"));
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vuo
