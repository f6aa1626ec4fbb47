// Exports and package imports through the real program: `vuo serve` on loopback with features made over
// HTTP, the files read back by ogrinfo and python's csv module, and the data directory's exports tab.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;

// A data directory, a server on it and an admin's token. A constructor cannot use ASSERT, so a
// failed step returns early and each test must check s, s->up() and, where it matters, token
// before going on. f has to stay above s: the server is built from the folder, and members are
// destroyed in reverse order, so the server goes before the folder it uses.
struct ServedExports {
    BinaryFolder f;
    std::unique_ptr<testing::ServedFolder> s;
    std::string token;

    ServedExports() {
        // Leaves s null, which the tests report as "no init". The later return leaves s set but
        // token empty.
        if (f.vuo("--data data init").exit != 0) return;
        s = std::make_unique<testing::ServedFolder>(f);
        if (!s->up()) return;
        token = testing::sign_in(s->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    }
    testing::HttpResult call(const std::string& method, const std::string& path, const Json& body) {
        return testing::http_call(s->port(), testing::HttpCall{method, path, testing::with_token(token), body.dump()});
    }
    std::string create(const std::string& resource, const Json& body) {
        auto r = call("POST", "/api/v1/" + resource, body);
        EXPECT_EQ(r.status, 201) << r.body;
        return Json::parse(r.body, nullptr, false).value("id", "");
    }
    // Queues the job and follows it until it ends; its document.
    Json queue(const std::string& kind, const Json& payload) {
        // Goes through the public command, so the payload meets the same checks as any client's.
        auto r = call("POST", "/api/v1/commands/jobs.enqueue", {{"kind", kind}, {"payload", payload}});
        // A refusal comes back in the shape of a job document, with a status no check for
        // "succeeded" or "failed" accepts. The caller's failure output then shows the server's
        // message.
        if (r.status != 200) return {{"status", "refused"}, {"error", testing::message_of(r)}};
        std::string id = Json::parse(r.body).value("id", "");
        // 600 rounds with 50 ms between them wait for at least 30 seconds before the job is given
        // up as "timed out".
        for (int i = 0; i < 600; ++i) {
            auto job = testing::http_get(s->port(), "/api/v1/jobs/" + id, testing::with_token(token));
            Json doc = Json::parse(job.body, nullptr, false);
            std::string status = doc.value("status", "");
            // These three end a job. Any other status, including an empty one from an answer
            // without the field, means another round.
            if (status == "succeeded" || status == "failed" || status == "cancelled") return doc;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {{"status", "timed out"}};
    }
    std::string download(const std::string& file) {
        auto r = testing::http_get(s->port(), "/api/v1/files/" + file + "/download", testing::with_token(token));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
    // The name is put into the query string as it stands, so it must not hold characters that need
    // URL encoding. The bytes are sent unchanged.
    std::string upload(const std::string& name, const std::string& bytes) {
        auto r = testing::http_call(s->port(), testing::HttpCall{"PUT", "/api/v1/files/upload?name=" + name,
                                                                  testing::with_token(token), bytes});
        EXPECT_EQ(r.status, 201) << r.body;
        return Json::parse(r.body, nullptr, false).value("id", "");
    }
    // Binary mode keeps line ends as they were downloaded. The stream is a temporary that closes
    // at the end of its statement, so the file is complete before its path reaches a shell
    // command.
    std::string save(const std::string& name, const std::string& bytes) {
        auto path = f.dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
};

TEST(ExportBinaryTest, ExportsReadBackByOtherTools) {
    ServedExports t;
    // Picks the message by whether s exists, because the log can only be asked of a server that
    // was made.
    ASSERT_TRUE(t.s && t.s->up()) << (t.s ? t.s->log() : "no init");
    ASSERT_FALSE(t.token.empty());
    std::string roads = t.create("sources", {{"name", "Roads"}, {"kind", "vector"}});
    std::string empty = t.create("sources", {{"name", "Empty"}, {"kind", "vector"}});
    // The first feature has every field and the second only properties, with a null among them.
    // Together they show how each format writes a missing fid, label or shape and a null value.
    std::string f1 = t.create("features", {{"source", roads}, {"fid", "a"}, {"label", "A"},
                                           {"geometry", {{"type", "Point"}, {"coordinates", {1.5, 2.25}}}},
                                           {"properties", {{"b", 1}}}});
    std::string f2 = t.create("features", {{"source", roads}, {"properties", {{"a", "x"}, {"b", nullptr}}}});

    Json job = t.queue("export.source", {{"source", empty}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["features"], 0);
    // The exact length in bytes of the empty collection compared two lines below.
    EXPECT_EQ(job["result"]["size"], 42);
    std::string empty_file = job["result"]["file"];
    EXPECT_EQ(t.download(empty_file), R"({"type":"FeatureCollection","features":[]})");
    // Both the file's id and the name built from the source's name must be listed.
    auto listed = t.f.local("--json run files.directory --json-args '{\"tab\":\"exports\"}'");
    ASSERT_EQ(listed.exit, 0) << listed.err;
    EXPECT_NE(listed.out.find(empty_file), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("Empty.geojson"), std::string::npos);

    job = t.queue("export.source", {{"source", roads}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    std::string geojson = t.download(job["result"]["file"]);
    // Compared byte for byte: keys stand in alphabetical order, and a missing fid, geometry or
    // label is written as null instead of being left out.
    EXPECT_EQ(geojson,
              R"({"type":"FeatureCollection","features":[{"fid":"a","geometry":{"coordinates":[1.5,2.25],"type":"Point"},"id":")" +
                  f1 + R"(","label":"A","properties":{"b":1},"type":"Feature"},{"fid":null,"geometry":null,"id":")" + f2 +
                  R"(","label":null,"properties":{"a":"x","b":null},"type":"Feature"}]})");
    // The error stream is merged into the output, so that whatever the tool complains about shows
    // in the failure message. The feature without a shape counts too, hence 2.
    auto info = testing::run_shell("ogrinfo -ro -al -so " + t.save("roads.geojson", geojson) + " 2>&1");
    EXPECT_NE(info.out.find("Feature Count: 2"), std::string::npos) << info.out;

    job = t.queue("export.source", {{"source", roads}, {"format", "csv"}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    std::string csv = t.download(job["result"]["file"]);
    // The property columns are the union over both features, sorted: "a" comes before "b" although
    // only the second feature has it. A null and a missing property both give an empty cell.
    EXPECT_EQ(csv, "id,fid,label,wkt,a,b\n" + f1 + ",a,A,POINT (1.5 2.25),,1\n" + f2 + ",,,,x,\n");
    // newline="" leaves line ends to the csv module, as that module requires for quoted cells that
    // contain them.
    auto cells = testing::run_shell("python3 -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\")))))' " +
                                    t.save("roads.csv", csv));
    ASSERT_EQ(cells.exit, 0) << cells.err;
    EXPECT_EQ(Json::parse(cells.out), (Json::array({Json::array({"id", "fid", "label", "wkt", "a", "b"}),
                                                    Json::array({f1, "a", "A", "POINT (1.5 2.25)", "", "1"}),
                                                    Json::array({f2, "", "", "", "x", ""})})));

    // Sent without queue(), which would swallow the HTTP status that is checked here.
    auto kml = t.call("POST", "/api/v1/commands/jobs.enqueue",
                      {{"kind", "export.source"}, {"payload", {{"source", roads}, {"format", "kml"}}}});
    EXPECT_EQ(kml.status, 400);
    EXPECT_EQ(testing::message_of(kml), "job export.source: \"format\": must be one of: geojson, csv, package");

    // The package of both, imported into the same organisation.
    job = t.queue("export.package", {{"sources", {roads, empty}}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["sources"], 2);
    std::string package_file = job["result"]["file"];
    // The stream is opened with a ticket in its address. It must be open before the import is
    // queued, or the import's events could be over before anyone listens.
    auto ticket = testing::http_call(t.s->port(), testing::HttpCall{"POST", "/api/v1/stream-ticket",
                                                                    testing::with_token(t.token), std::nullopt});
    ASSERT_EQ(ticket.status, 200) << ticket.body;
    testing::RawConnection stream(t.s->port());
    stream.send_all("GET /api/v1/stream?ticket=" + Json::parse(ticket.body).value("ticket", "") +
                    "&prefix=ingestion. HTTP/1.1\r\nhost: x\r\n\r\n");
    // Waits for the whole response head, so the job below starts only after the server has
    // accepted the stream.
    ASSERT_EQ(stream.read_until("\r\n\r\n", std::chrono::seconds(3)).rfind("HTTP/1.1 200 ", 0), 0u);
    job = t.queue("ingest.package", {{"file", package_file}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["features"], 2);
    // The id of the second source is the mark to read up to. This counts on events arriving in the
    // order of the result's "sources": by the time the last id is seen, the first must already be
    // in the text.
    std::string last = job["result"]["sources"][1];
    std::string events = stream.read_until(last, std::chrono::seconds(5));
    EXPECT_NE(events.find(job["result"]["sources"][0].get<std::string>()), std::string::npos) << events;
    EXPECT_NE(events.find(last), std::string::npos) << events;
    std::size_t finished = 0;
    // Each search starts one character after the last match, so every event name is counted once.
    // One per imported source makes 2.
    for (auto at = events.find("ingestion.finished"); at != std::string::npos; at = events.find("ingestion.finished", at + 1))
        ++finished;
    EXPECT_EQ(finished, 2u) << events;
    // An import never merges into or overwrites a source of the same name: both originals stay and
    // the copies get " (2)".
    EXPECT_EQ(t.f.sql("select group_concat(json_extract(data, '$.name'), '|') from (select data from docs where "
                      "kind = 'sources' order by created_at, id)"),
              "Roads|Empty|Roads (2)|Empty (2)\n");
}

// The files upload and queue without trouble. The refusal comes when the job reads the contents,
// so the job ends as "failed" and not as "refused".
TEST(ExportBinaryTest, BadPackagesCreateNothing) {
    ServedExports t;
    ASSERT_TRUE(t.s && t.s->up()) << (t.s ? t.s->log() : "no init");
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // The version must be the integer 1, so 1.0 is refused, and the format name is compared with
    // its case. In the last package source 1 is fine and source 2 is not, which would leave "Fine"
    // behind if sources were kept as they are read.
    const Case cases[] = {
        {"version 1.0", R"({"format":"vuo-package","version":1.0})",
         "This package was made by a different version of Vuo Zurur and cannot be read."},
        {"capital format", R"({"format":"VUO-PACKAGE","version":1})", "This file is not a Vuo Zurur package."},
        {"not JSON", "{\"format\":", "This file is not a Vuo Zurur package: it is not valid JSON."},
        {"last source bad",
         R"({"format":"vuo-package","version":1,"sources":[{"name":"Fine"},{"name":"Bad","kind":"raster"}]})",
         "Source 2 in the package: only vector and table sources can be in a package"},
    };
    // Limited to the kinds an import can create. Files and jobs are left out because uploading and
    // queueing add those in each round.
    std::string docs = t.f.sql("select count(*) from docs where kind in ('sources', 'features', 'aois', 'mapping_presets')");
    for (const auto& c : cases) {
        std::string file = t.upload("p.vuopkg.json", c.text);
        Json job = t.queue("ingest.package", {{"file", file}});
        EXPECT_EQ(job["status"], "failed") << c.name;
        EXPECT_EQ(job["error"], c.error) << c.name;
    }
    EXPECT_EQ(t.f.sql("select count(*) from docs where kind in ('sources', 'features', 'aois', 'mapping_presets')"), docs);
}

}  // namespace
}  // namespace vuo
