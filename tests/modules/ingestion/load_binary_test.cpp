// Loads through the real program: a served load seen on the event stream, a download by a served job, the
// preview on the command line, and files of 1 GiB loaded by `vuo job --wait` within a fixed peak memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "kernel/json.h"
#include "tests/support/scripted_peer.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using namespace std::chrono_literals;
using testing::BinaryFolder;
using testing::HttpCall;

// The rows differ in their positions: 1 and 2 are complete, 3 has blank lat and lon, and 4 has
// latitude 91, past the limit of 90. The tests expect 3 loaded and 1 skipped, so a blank position
// still loads and only the impossible one is dropped.
const char* const kBinaryRoads =
    "id,name,lat,lon,width\n1,Main,48.85,2.35,7.5\n2,Side,48.86,2.36,4\n3,Back,,,3\n4,Bad,91,2.3,1\n";

// A served program on its own data folder, with a signed-in token. The folder is declared before
// the server because members are destroyed in reverse order, so the server object goes first. The
// token stays empty when the server did not come up or sign-in gave none, and the test checks both
// before using it.
struct ServedLoads {
    BinaryFolder f;
    std::unique_ptr<testing::ServedFolder> s;
    std::string token;

    // The data folder has to be initialised before a server starts on it. Failures here use EXPECT
    // because the fatal ASSERT macros return from the function, which a constructor does not
    // allow.
    explicit ServedLoads(const std::string& env) {
        EXPECT_EQ(f.vuo("--data data init").exit, 0);
        s = std::make_unique<testing::ServedFolder>(f, env);
        if (s->up()) token = testing::sign_in(s->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    }
    Json call(const std::string& method, const std::string& path, const std::optional<std::string>& body) {
        auto r = testing::http_call(s->port(), HttpCall{method, path, testing::with_token(token), body, 30000});
        // Parsing with exceptions off turns a reply that is not JSON into a discarded value. Such
        // a reply is wrapped with its HTTP status, so a failed assertion can print it; a JSON
        // reply is returned as it is, without the status.
        Json j = Json::parse(r.body, nullptr, false);
        return j.is_discarded() ? Json{{"status", r.status}, {"body", r.body}} : j;
    }
    // Queues and waits, within 60 seconds, for the job to end.
    Json queue(const std::string& kind, const Json& payload) {
        Json job = call("POST", "/api/v1/commands/jobs.enqueue", Json{{"kind", kind}, {"payload", payload}}.dump());
        std::string id = job.value("id", "");
        // A refused enqueue has no id, so its reply goes back to the caller, whose status check
        // then fails and prints the reason.
        if (id.empty()) return job;
        // 600 rounds with a 100 ms sleep make the 60 seconds, plus the time of the calls
        // themselves. When they run out, the last job seen is returned with an unfinished status,
        // which the caller's check for "succeeded" rejects.
        for (int i = 0; i < 600; ++i) {
            job = call("GET", "/api/v1/jobs/" + id, std::nullopt);
            std::string status = job.value("status", "");
            if (status == "succeeded" || status == "failed" || status == "cancelled") break;
            std::this_thread::sleep_for(100ms);
        }
        return job;
    }
};

TEST(IngestLoadBinaryTest, AServedLoadIsAnnouncedOnTheStream) {
    ServedLoads l("VUO_ALLOW_PRIVATE_URLS=1");
    ASSERT_TRUE(l.s->up()) << l.s->log();
    ASSERT_FALSE(l.token.empty());
    Json ticket = l.call("POST", "/api/v1/stream-ticket", std::nullopt);
    // The stream is opened, and its reply head read, before the file is uploaded, so the
    // announcement of the load cannot come before the listener. The ticket travels in the query,
    // since this raw request carries no token.
    testing::RawConnection stream(l.s->port());
    stream.send_all("GET /api/v1/stream?ticket=" + ticket.value("ticket", "") + "&prefix=ingestion. HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_EQ(stream.read_until("\r\n\r\n", 3s).rfind("HTTP/1.1 200 ", 0), 0u);

    Json file = l.call("PUT", "/api/v1/files/upload?name=roads.csv", std::string(kBinaryRoads));
    std::string id = file.value("id", "");
    ASSERT_FALSE(id.empty()) << file.dump();
    // The spaces around the name are deliberate: the stored source must be called "Roads", which
    // shows that names are trimmed.
    Json job = l.queue("ingest.file", {{"file", id}, {"new_source", {{"name", "  Roads  "}}}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["loaded"], 3);
    std::string source = job["result"]["source"];
    std::string seen = stream.read_until("\"skipped\":1", 10s);
    EXPECT_NE(seen.find("ingestion.finished"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"source\":\"" + source + "\""), std::string::npos) << seen;
    Json stored = l.call("GET", "/api/v1/sources/" + source, std::nullopt);
    EXPECT_EQ(stored["name"], "Roads");
    EXPECT_EQ(stored["feature_count"], 3);

    // The served job downloads through the checked client the operator allowed onto loopback.
    testing::ScriptedPeer peer([](testing::ScriptedConnection& c, const std::string& head) {
        // The peer answers 404 with an empty body for /gone and serves the CSV for any other path,
        // so one peer covers both the good download and the failed one.
        if (head.rfind("GET /gone ", 0) == 0) {
            c.send(testing::scripted_head(404, {"Content-Length: 0"}));
            return;
        }
        c.send(testing::scripted_head(200, {"Content-Type: text/csv; charset=utf-8",
                                            "Content-Length: " + std::to_string(std::strlen(kBinaryRoads))}) +
               kBinaryRoads);
    });
    // The address has an escaped space and a query to pin down how the file is named: the last
    // path segment is kept with its %20 as written, and "?x=1" is dropped. The stored mime
    // likewise loses its charset part.
    Json fetched = l.queue("ingest.url", {{"url", peer.base() + "/a/roads%20v2.csv?x=1"}, {"new_source", {{"name", "Web"}}}});
    ASSERT_EQ(fetched["status"], "succeeded") << fetched.dump();
    EXPECT_EQ(fetched["result"]["loaded"], 3);
    EXPECT_EQ(l.f.sql("select json_extract(data,'$.mime') from docs where kind='files' and "
                      "json_extract(data,'$.name')='roads%20v2.csv' and json_extract(data,'$.origin')='download'"),
              "text/csv\n");
    Json gone = l.queue("ingest.url", {{"url", peer.base() + "/gone"}, {"new_source", {{"name", "Gone"}}}});
    EXPECT_EQ(gone.value("error", ""), "The address answered with an error (code 404). Check it and try again.");
}

TEST(IngestLoadBinaryTest, ThePreviewOnTheCommandLine) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the upload reads the file.
        std::ofstream(f.dir / "roads.csv") << kBinaryRoads;
    }
    auto up = f.local("--json upload " + testing::shell_quote((f.dir / "roads.csv").string()));
    ASSERT_EQ(up.exit, 0) << up.err;
    std::string id = Json::parse(up.out)["id"];
    // Taken after the upload, which stores a document of its own. The same query after the preview
    // must give the same text: an added document would change the count, and an edit that stamps
    // the newest time would change the maximum.
    const std::string before = f.sql("select count(*), max(updated_at) from docs");
    auto r = f.local("--json run ingest.preview --json-args " + testing::shell_quote(Json{{"file", id}}.dump()));
    ASSERT_EQ(r.exit, 0) << r.err;
    Json answer = Json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    // The whole list of keys is compared, so an extra key in the answer fails the test just as a
    // missing one does.
    EXPECT_EQ(keys, (std::vector<std::string>{"columns", "delimiter", "format", "geometry", "problems", "rows",
                                              "suggested_mapping"}));
    EXPECT_EQ(answer["geometry"], "lat_lon");
    EXPECT_EQ(answer["rows"].size(), 3u);
    EXPECT_EQ(f.sql("select count(*), max(updated_at) from docs"), before);
}

// Loads a generated file through `vuo --local job <id> --wait` under GNU time; the job and the peak KiB.
struct GibibyteLoad {
    Json job;
    // Stays -1 when no peak file could be opened. When the measured command fails, GNU time writes
    // a line of text before the number and the read gives 0, so the tests ask for more than 0
    // before trusting the upper limit.
    long peak_kib = -1;
};

GibibyteLoad load_gibibyte(const BinaryFolder& f, const std::filesystem::path& path) {
    GibibyteLoad out;
    auto up = f.local("--json upload " + testing::shell_quote(path.string()));
    if (up.exit != 0) return out;
    // The load goes by the id of the uploaded file, so the generated one can go, which frees over
    // 1 GiB of disk before the rows are stored.
    std::filesystem::remove(path);
    std::string file = Json::parse(up.out)["id"];
    auto queued = f.local("--json run jobs.enqueue --json-args " +
                          testing::shell_quote(Json{{"kind", "ingest.file"},
                                                    {"payload", {{"file", file}, {"new_source", {{"name", "Big"}}}}}}
                                                   .dump()));
    if (queued.exit != 0) return out;
    std::string job = Json::parse(queued.out)["id"];
    auto peak = f.dir / "peak";
    // The second argument puts GNU time in front of the command, and %M is the peak resident
    // memory in KiB. Upload and enqueue ran as separate commands earlier, so the figure covers the
    // load alone.
    auto ran = f.local("job " + job + " --wait", "/usr/bin/time -f %M -o " + testing::shell_quote(peak.string()));
    std::ifstream(peak) >> out.peak_kib;
    out.job = Json::parse(f.sql("select data from docs where id='" + job + "'"), nullptr, false);
    return out;
}

TEST(IngestLoadBinaryTest, OneGibibyteCsvLoadsInBoundedMemory) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto path = f.dir / "rows.csv";
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs("id,name,lat,lon,count,story\n", out);
        // The story column alone gives 400000 × 2660 = 1,064,000,000 bytes, just under the
        // 1,073,741,824 of 1 GiB. The other columns add the missing part, about 25 bytes a row, so
        // a shorter story can make the size check below fail.
        const std::string story(2660, 'w');
        std::string line;
        for (int i = 0; i < 400000; ++i) {
            // Latitudes run from -85.125 to 84.125 and longitudes from -175.5 to 174.5, so no row
            // is out of range and all 400000 must load.
            line = std::to_string(i) + ",place " + std::to_string(i) + "," + std::to_string((i % 170) - 85) + ".125," +
                   std::to_string((i % 350) - 175) + ".5," + std::to_string(i % 97) + "," + story + "\n";
            std::fwrite(line.data(), 1, line.size(), out);
        }
        // Closing writes out what is still buffered; the size check and the upload both need the
        // complete file.
        std::fclose(out);
    }
    ASSERT_GT(std::filesystem::file_size(path), std::uintmax_t{1} << 30);
    auto load = load_gibibyte(f, path);
    ASSERT_EQ(load.job.value("status", ""), "succeeded") << load.job.dump().substr(0, 2000);
    EXPECT_EQ(load.job["result"]["loaded"], 400000);
    EXPECT_GT(load.peak_kib, 0);
    // 262144 KiB is 256 MiB, a quarter of the file, so a load that held the whole file in memory
    // would fail here.
    EXPECT_LE(load.peak_kib, 262144) << "peak " << load.peak_kib / 1024 << " MiB";
}

TEST(IngestLoadBinaryTest, OneGibibyteGeoJsonLoadsInBoundedMemory) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto path = f.dir / "rows.geojson";
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs("{\"type\":\"FeatureCollection\",\"features\":[\n", out);
        std::string ring;
        // 104 points zigzag between latitudes 45 and 45.001, then the first point is repeated to
        // close the ring, as a GeoJSON polygon requires. With six decimals a point and its comma
        // take 22 characters, so a ring is 104 × 22 + 21 = 2309, and 450000 rings give
        // 1,039,050,000 bytes. The text around each ring carries the file past 1 GiB.
        for (int k = 0; k < 104; ++k)
            ring += "[" + std::to_string(10 + k * 0.001) + "," + std::to_string(45 + (k % 2) * 0.001) + "],";
        ring += "[10.000000,45.000000]";
        std::string item;
        for (int i = 0; i < 450000; ++i) {
            // The comma goes in front of each feature but the first, because JSON allows none
            // after the last.
            item = std::string(i ? "," : "") + "{\"type\":\"Feature\",\"id\":" + std::to_string(i) +
                   ",\"properties\":{\"name\":\"area " + std::to_string(i) + "\",\"v\":" + std::to_string(i) +
                   "},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[" + ring + "]]}}\n";
            std::fwrite(item.data(), 1, item.size(), out);
        }
        std::fputs("]}\n", out);
        std::fclose(out);
    }
    ASSERT_GT(std::filesystem::file_size(path), std::uintmax_t{1} << 30);
    auto load = load_gibibyte(f, path);
    ASSERT_EQ(load.job.value("status", ""), "succeeded") << load.job.dump().substr(0, 2000);
    EXPECT_EQ(load.job["result"]["loaded"], 450000);
    EXPECT_GT(load.peak_kib, 0);
    EXPECT_LE(load.peak_kib, 262144) << "peak " << load.peak_kib / 1024 << " MiB";
}

}  // namespace
}  // namespace vuo
