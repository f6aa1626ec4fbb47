// The preview of a stored file, and loads from web addresses against a scripted loopback peer: what is
// stored, how answers are refused before their body, and that a failed download leaves nothing behind.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/net/private_urls.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "tests/support/scripted_peer.h"

namespace vuo {
namespace {

// Stores the bytes as an upload and returns the file's id. It throws because GoogleTest's ASSERT
// macros need a function returning void; the exception still fails the test that called it.
std::string preview_store(const Context& admin, const std::string& name, const std::string& bytes) {
    auto file = store_file_bytes(admin, name, "", bytes, "upload");
    if (!file) throw std::runtime_error(file.error().message);
    return file->id;
}

// Joins the number of docs and their newest update time into one text, meant just for comparing
// before with after. An added or removed doc changes the count, and a later write moves the time.
std::string preview_snapshot(const TestKit& kit) {
    auto rows = db_query_rows(*kit.engine->db, "select count(*), max(updated_at) from docs", {});
    std::string out;
    // Text is taken as it is and anything else must be a 64-bit integer, or std::get throws.
    for (const auto& v : (*rows)[0]) out += std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                                                                                    : std::to_string(std::get<std::int64_t>(v));
    return out;
}

TEST(PreviewTest, ShowsHowATableWouldBeRead) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    std::string roads = preview_store(admin, "roads.csv",
                                      "id,name,lat,lon,width\n1,Main,48.85,2.35,7.5\n2,Side,48.86,2.36,4\n3,Back,,,3\n"
                                      "4,Bad,91,2.3,1\n");
    // Taken after the file is stored, since storing adds a doc itself and would otherwise look
    // like a write by the preview.
    const std::string before = preview_snapshot(kit);
    auto answer = execute_command(admin, "ingest.preview", {{"file", roads}});
    ASSERT_TRUE(answer) << answer.error().message;
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    // The whole key list is compared, so adding a key to the answer also means changing this test.
    EXPECT_EQ(keys, (std::vector<std::string>{"columns", "delimiter", "format", "geometry", "problems", "rows",
                                              "suggested_mapping"}));
    EXPECT_EQ((*answer)["format"], "csv");
    EXPECT_EQ((*answer)["delimiter"], ",");
    std::vector<std::pair<std::string, std::string>> columns;
    for (const auto& c : (*answer)["columns"]) columns.emplace_back(c["name"], c["type"]);
    // One decimal is enough to make a column float: width holds 7.5, 4, 3 and 1. The empty lat and
    // lon cells in the third row do not turn those columns into text.
    EXPECT_EQ(columns, (std::vector<std::pair<std::string, std::string>>{
                           {"id", "int"}, {"name", "text"}, {"lat", "float"}, {"lon", "float"}, {"width", "float"}}));
    // Samples stay text even in an int column, and they stop at three although the file has four
    // rows.
    EXPECT_EQ((*answer)["columns"][0]["samples"], Json::array({"1", "2", "3"}));
    EXPECT_EQ((*answer)["geometry"], "lat_lon");
    EXPECT_EQ((*answer)["suggested_mapping"], (Json{{"id", "id"}, {"label", "name"}, {"lat", "lat"}, {"lon", "lon"}}));
    // Four rows were read and three are shown: the one with latitude 91 is reported as a problem
    // instead. The row with both coordinates empty still counts as good.
    ASSERT_EQ((*answer)["rows"].size(), 3u);
    // The values are converted to their column types, and lat and lon are missing because the
    // suggested mapping uses them for the geometry.
    EXPECT_EQ((*answer)["rows"][0], (Json{{"id", 1}, {"name", "Main"}, {"width", 7.5}}));
    ASSERT_EQ((*answer)["problems"].size(), 1u);
    // Rows are counted from 1 without the header, so the fifth line of the file is row 4.
    EXPECT_EQ((*answer)["problems"][0]["row"], 4);
    EXPECT_EQ(preview_snapshot(kit), before) << "a preview wrote something";

    std::string many = "a,b\n";
    for (int i = 0; i < 150; ++i) many += std::to_string(i) + ",x\n";
    std::string table = preview_store(admin, "many.csv", many);
    // A null in rows stands for leaving the argument out, which is how the default is tested.
    struct RowsCase {
        Json rows;
        std::size_t want;
    };
    // With 150 rows available, the size of the answer depends on the argument alone. 500 is
    // lowered to 100, 0 and -3 are raised to 1, and no argument gives 20.
    for (const auto& c : {RowsCase{0, 1}, RowsCase{500, 100}, RowsCase{nullptr, 20}, RowsCase{-3, 1}}) {
        Json args = {{"file", table}};
        if (!c.rows.is_null()) args["rows"] = c.rows;
        auto got = execute_command(admin, "ingest.preview", args);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ((*got)["rows"].size(), c.want) << c.rows.dump();
    }
    auto tab = execute_command(admin, "ingest.preview", {{"file", preview_store(admin, "t.tsv", "a\tb\n1\t2\n")}});
    ASSERT_TRUE(tab);
    EXPECT_EQ((*tab)["delimiter"], "\t");
    auto geo = execute_command(
        admin, "ingest.preview",
        {{"file", preview_store(admin, "p.geojson",
                                R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"a":1},)"
                                R"("geometry":{"type":"Point","coordinates":[1,2]}}]})")}});
    ASSERT_TRUE(geo) << geo.error().message;
    // GeoJSON has no columns to split, so there is no delimiter to report.
    EXPECT_TRUE((*geo)["delimiter"].is_null());
    EXPECT_EQ((*geo)["format"], "geojson");
}

TEST(PreviewTest, ReadsAtMostTwoMebibytes) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // Lines of 16 bytes: 2 MiB is exactly 131072 of them, header included.
    std::string exact = "lon0000,lat0000\n";
    while (exact.size() < 2097152) exact += "10.0000,20.0000\n";
    // The mapping is given outright, so the check does not rest on how the unusual column names
    // would be guessed.
    const Json mapping = {{"lat", "lat0000"}, {"lon", "lon0000"}};
    auto whole = execute_command(admin, "ingest.preview", {{"file", preview_store(admin, "e.csv", exact)}, {"mapping", mapping}});
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_TRUE((*whole)["problems"].empty()) << (*whole)["problems"].dump();
    // Larger: the 2 MiB end falls inside the last line, right after a "-" that alone is no latitude.
    std::string over = exact.substr(0, exact.size() - 32) + "10.0000,20.00000000000\n";
    // The byte count is what makes the case work. Nine bytes remain up to 2,097,152, and they take
    // "10.0000,-" from the next line, leaving "5" and the line break outside. If an edit changes
    // the length, this stops the test before it checks the wrong thing.
    ASSERT_EQ(over.size(), 2097143u);
    over += "10.0000,-5\n";
    auto cut = execute_command(admin, "ingest.preview", {{"file", preview_store(admin, "o.csv", over)}, {"mapping", mapping}});
    ASSERT_TRUE(cut) << cut.error().message;
    // Reading the cut line would give "-" as a latitude and so a problem. An empty list shows that
    // the unfinished last line was dropped.
    EXPECT_TRUE((*cut)["problems"].empty()) << "the cut line was read: " << (*cut)["problems"].dump();

    std::string big = R"({"type":"FeatureCollection","features":[)";
    while (big.size() <= 2097152) big += R"({"type":"Feature","properties":{"a":1},"geometry":null},)";
    big += R"({"type":"Feature","properties":{},"geometry":null}]})";
    auto large = execute_command(admin, "ingest.preview", {{"file", preview_store(admin, "big.geojson", big)}});
    // The text is complete, valid JSON just over 2 MiB, so its size is the reason for the refusal.
    // Unlike a table, it cannot be cut at a line and still be parsed.
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message, "This geojson file is too large to preview. You can still load it.");

    const std::string picture = "A GeoTIFF picture has no rows to preview. Look at it with geo.raster_info, or load it "
                                "as a raster source.";
    // The format argument decides here, although both the name and the content are those of a CSV
    // file.
    auto named = execute_command(admin, "ingest.preview",
                                 {{"file", preview_store(admin, "a.csv", "a,b\n1,2\n")}, {"format", "geotiff"}});
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, picture);
    // Without a format the content decides: the bytes begin with the big-endian TIFF signature,
    // and the name says nothing useful. The length 7 is needed because the text contains a zero
    // byte, where a plain literal would end after "MM".
    auto sniffed = execute_command(admin, "ingest.preview", {{"file", preview_store(admin, "x.bin", std::string("MM\0*abc", 7))}});
    ASSERT_FALSE(sniffed);
    EXPECT_EQ(sniffed.error().message, picture);
}

// ---- loads from web addresses ----

struct FetchKit {
    // The limit of 1 MB lets the oversize cases work with bodies of one or two million bytes.
    TestKit kit = start_test_kit({}, [](Config& c) { c.max_upload_mb = 1; });
    // Must stay below kit: members are initialised in the order they are declared, and this one is
    // made from it.
    Context admin = kit_admin_context(kit);
    // The scripted peer listens on loopback, which counts as a private address, so loads from it
    // are refused unless this is on.
    FetchKit() { set_private_urls_override(true); }
    // Sets the override to off rather than to its earlier value, so that later tests run with the
    // refusal in place.
    ~FetchKit() { set_private_urls_override(false); }

    // Queues a load into a new source, runs the waiting jobs at once and returns the job's stored
    // data. A failed load does not throw: it comes back with its status and error for the test to
    // check. An exception here means that queueing or running itself went wrong.
    Json run(const std::string& url) {
        auto queued = execute_command(admin, "jobs.enqueue",
                                      {{"kind", "ingest.url"},
                                       {"payload", {{"url", url}, {"new_source", {{"name", "Web"}}}}}});
        if (!queued) throw std::runtime_error(queued.error().message);
        std::string id = (*queued)["id"];
        if (!run_jobs_now(kit)) throw std::runtime_error("run");
        // The job is loaded again by its id because the answer from the queueing was made before
        // the job ran.
        return (**load_doc(*kit.engine, "jobs", id)).data;
    }
    // Counts stored files by their origin, so files that came in as uploads do not disturb the
    // number.
    std::int64_t downloads() {
        auto rows = db_query_rows(*kit.engine->db,
                                  "select count(*) from docs where kind='files' and json_extract(data,'$.origin')='download'", {});
        return std::get<std::int64_t>((*rows)[0][0]);
    }
    std::size_t part_files() {
        std::size_t n = 0;
        std::error_code ec;
        // With the error code passed in, a folder that cannot be opened gives an empty walk and a
        // count of 0 instead of an exception.
        for (const auto& e : std::filesystem::directory_iterator(kit.folder / "tmp", ec))
            n += e.path().extension() == ".part";
        return n;
    }
    // Gives JSON null when no file has that name, so a test can ask is_object() before it looks at
    // the fields.
    Json file_named(const std::string& name) {
        auto rows = db_query_rows(*kit.engine->db,
                                  "select data from docs where kind='files' and json_extract(data,'$.name')=?1", {name});
        if (!rows || rows->empty()) return nullptr;
        return Json::parse(std::get<std::string>((*rows)[0][0]));
    }
};

// Computes the expected hash straight from the bytes sent, apart from the stored value it is
// compared with. Each byte becomes two lowercase digits, high half first, so 10 gives "0a" and the
// leading zero is kept.
std::string fetch_sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

const std::string kFetchCsv = "id,name,lat,lon\n1,a,10,20\n2,b,11,21\n";

TEST(FetchTest, StoresTheAnswerUnderTheLastPathSegmentAndLoadsIt) {
    FetchKit k;
    // The path is ignored and the same table is sent for any request, so the two loads below
    // differ in their address alone.
    testing::ScriptedPeer peer([](testing::ScriptedConnection& c, const std::string&) {
        c.send(testing::scripted_head(200, {"Content-Type: text/csv; charset=utf-8",
                                            "Content-Length: " + std::to_string(kFetchCsv.size())}) +
               kFetchCsv);
    });
    Json job = k.run(peer.base() + "/a/roads%20v2.csv?x=1");
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["loaded"], 2);
    // The name is the last path segment as written: the query is left off and "%20" is not decoded
    // to a blank.
    Json file = k.file_named("roads%20v2.csv");
    ASSERT_TRUE(file.is_object());
    // The charset after the semicolon is not part of the stored type.
    EXPECT_EQ(file["mime"], "text/csv");
    EXPECT_EQ(file["origin"], "download");
    EXPECT_EQ(file["sha256"], fetch_sha256(kFetchCsv));
    Json folder = k.run(peer.base() + "/data/");
    EXPECT_EQ(folder["status"], "succeeded") << folder.dump();
    // An address ending in a slash has an empty last segment, and the file is then named
    // "download".
    EXPECT_TRUE(k.file_named("download").is_object());
    EXPECT_EQ(peer.request_lines().at(0), "GET /a/roads%20v2.csv?x=1 HTTP/1.1");
}

TEST(FetchTest, ATricklingBodyIsStoredWhole) {
    FetchKit k;
    std::string body = "id,lat,lon\n";
    while (body.size() < 20000) body += "1,10,20\n";
    // The loop ends at 20,003 bytes, 11 for the header and 2,499 rows of 8. Cutting to 19,999 and
    // adding a line break gives exactly the announced 20,000. The last row is left as "1,10",
    // without a lon, and the job must still succeed.
    body.resize(20000 - 1);
    body += "\n";
    testing::ScriptedPeer peer([&](testing::ScriptedConnection& c, const std::string&) {
        c.send(testing::scripted_head(200, {"Content-Length: 20000"}));
        for (int i = 0; i < 20; ++i) {
            c.pause(std::chrono::milliseconds(200));
            // Sends 20 pieces of 1,000 bytes, and stops early if the other side has closed the
            // connection.
            if (!c.send(body.substr(static_cast<std::size_t>(i) * 1000, 1000))) return;
        }
    });
    // The kit's download waits 60 seconds of silence: 4 seconds of trickle is well inside it.
    Json job = k.run(peer.base() + "/slow.csv");
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // An equal hash shows that all the pieces arrived, in order, with none lost or doubled.
    EXPECT_EQ(k.file_named("slow.csv")["sha256"], fetch_sha256(body));
}

TEST(FetchTest, RefusedAnswersLeaveNothingBehind) {
    FetchKit k;
    const std::string half(500000, 'h');
    testing::ScriptedPeer peer([&](testing::ScriptedConnection& c, const std::string& head) {
        // rfind from position 0 tests just the start of the text. The blank after the path makes
        // the match exact, so "/cut" does not also answer for a longer path.
        auto asked = [&](const char* path) { return head.rfind(std::string("GET ") + path + " ", 0) == 0; };
        if (asked("/missing")) {
            c.send(testing::scripted_head(404, {"Content-Length: 4"}) + "gone");
        } else if (head.rfind("GET /moved/", 0) == 0) {
            // "GET /moved/" is 11 characters long, so the three after it are the status code to
            // answer with.
            int code = std::stoi(head.substr(11, 3));
            // The Location is a real path on this peer, so following it would show up as an extra
            // request in the count below.
            c.send(testing::scripted_head(code, {"Location: /elsewhere", "Content-Length: 0"}));
        } else if (asked("/announced")) {
            c.send(testing::scripted_head(200, {"Content-Length: 2000000"}));
            // The pause gives the client time to refuse on the announced length. The sends that
            // follow then fail and end the loop; if they all succeeded, 40 pieces of 50,000 would
            // make up the full 2,000,000 bytes.
            c.pause(std::chrono::milliseconds(300));
            for (int i = 0; i < 40 && c.send(std::string(50000, 'a')); ++i) c.pause(std::chrono::milliseconds(10));
        } else if (asked("/chunked")) {
            // No length is announced here, so the limit can be noticed only while the body
            // arrives: 11 chunks of 100,000 bytes pass 1 MB.
            c.send(testing::scripted_head(200, {"Transfer-Encoding: chunked"}));
            for (int i = 0; i < 11; ++i) {
                char size[16];
                // Chunk sizes are written in hexadecimal, so 100000 goes out as "186a0" and a line
                // break.
                std::snprintf(size, sizeof size, "%x\r\n", 100000);
                if (!c.send(size + std::string(100000, 'c') + "\r\n")) return;
            }
            c.send("0\r\n\r\n");
        } else if (asked("/cut")) {
            // Announces twice what it sends. The full size would be within the limit, so the
            // missing half is the reason for the failure.
            c.send(testing::scripted_head(200, {"Content-Length: 1000000"}) + half);
        }
    });
    struct Case {
        const char* path;
        const char* error;
    };
    // The two size messages differ, which tells a refusal from the announced length apart from one
    // made while counting the body. Code 300 is treated as an ordinary error and not as a
    // redirect.
    const Case cases[] = {
        {"/missing", "The address answered with an error (code 404). Check it and try again."},
        // No redirect is followed: each is one request, and the person is asked for the final address.
        {"/moved/301", "The address sends you on to another address (code 301). Give the final address."},
        {"/moved/302", "The address sends you on to another address (code 302). Give the final address."},
        {"/moved/303", "The address sends you on to another address (code 303). Give the final address."},
        {"/moved/307", "The address sends you on to another address (code 307). Give the final address."},
        {"/moved/308", "The address sends you on to another address (code 308). Give the final address."},
        {"/moved/300", "The address answered with an error (code 300). Check it and try again."},
        {"/announced", "The file is larger than the limit of 1 MB."},
        {"/chunked", "the file is larger than the limit of 1 MB"},
        {"/cut", "The download was interrupted. Try again."},
    };
    std::size_t requests = 0;
    for (const auto& c : cases) {
        Json job = k.run(peer.base() + c.path);
        EXPECT_EQ(job["status"], "failed") << c.path;
        EXPECT_EQ(job.value("error", ""), c.error) << c.path;
        // The kit is shared by all the cases, so a file left by one would also fail the checks of
        // those after it.
        EXPECT_EQ(k.downloads(), 0) << c.path;
        EXPECT_EQ(k.part_files(), 0u) << c.path;
        // Expects one more request per case, which rules out both a followed redirect and a silent
        // second try.
        EXPECT_EQ(peer.request_lines().size(), ++requests) << c.path;
    }
    // The peer's sends fail only if the client closed early, which shows that the announced body
    // was given up and not downloaded first and then rejected.
    EXPECT_TRUE(peer.write_refused()) << "the announced body was read to its end";

    set_private_urls_override(false);
    // With the override off, the peer's own address is refused. The job can still be queued and
    // fails when it runs, and the unchanged request count shows that the peer was not asked.
    Json inside = k.run(peer.base() + "/x");
    EXPECT_EQ(inside.value("error", ""), "that address points inside a private network, which is not allowed");
    EXPECT_EQ(peer.request_lines().size(), requests);
}

}  // namespace
}  // namespace vuo
