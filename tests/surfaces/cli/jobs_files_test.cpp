/*
 * Checks the job and file commands inside the test process: the texts for sizes and summaries, the
 * content type picked from a file name, following a job, filtering the job list, and moving files
 * up and down. The commands talk to a RecordingBackend, whose handlers supply answers and whose
 * call list shows what was sent, while a TestConsole catches what is printed. Some tests reuse one
 * backend or console for several steps, so call positions and counters carry over from one step to
 * the next. The tests that touch the disk work in temporary folders and remove them in their last
 * line.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "kernel/testkit/testkit.h"
#include "surfaces/cli/jobs_files.h"
#include "tests/surfaces/cli/cli_fixture.h"

namespace vuo {
namespace {

using testing::RecordingBackend;
using testing::TestConsole;

// Stream buffer iterators copy the raw bytes, white space included. A file that cannot be opened
// gives an empty string, so absence has to be checked separately.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts what lies directly in the folder. Comparing this number also reveals a temporary file
// left beside the target, which looking at the target alone would miss.
std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(CliJobsFilesTest, SizesAndSummaries) {
    // Units step by 1000, and the unit is chosen before rounding: 999,999 bytes are 999.999 KB and
    // print as 1000.0 KB, not 1.0 MB. TB is the largest unit, so larger sizes just grow in front
    // of it.
    const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
        {0, "0 bytes"},          {999, "999 bytes"},       {1000, "1.0 KB"},          {1'536'000, "1.5 MB"},
        {999'999, "1000.0 KB"}, {2'500'000'000, "2.5 GB"}, {7'000'000'000'000'000, "7000.0 TB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
    EXPECT_EQ(file_summary("Stored", Json{{"name", "a.csv"}, {"size", 1000}, {"id", "f1"}}, ""),
              "Stored a.csv (1.0 KB). File id: f1");
    // A document with gaps still gives a full sentence: no name becomes "the file", a negative
    // size counts as 0 and a missing id shows as a dash.
    EXPECT_EQ(file_summary("Saved", Json{{"size", -3}}, " to x"), "Saved the file (0 bytes) to x. File id: -");
}

TEST(CliJobsFilesTest, UploadContentTypes) {
    // Letter case does not matter and only the last extension counts, so a.tar.gz is judged by
    // "gz". A name with just a leading dot, with no dot or with a dot at its end has no extension
    // and gets the general binary type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"data.GeoJSON", "application/json"}, {"a.json", "application/json"}, {"notes.MD", "text/plain"},
        {"t.txt", "text/plain"},              {"c.csv", "text/csv"},          {"p.png", "image/png"},
        {"j.JPG", "image/jpeg"},              {"j.jpeg", "image/jpeg"},       {"s.tif", "image/tiff"},
        {"s.tiff", "image/tiff"},             {"d.pdf", "application/pdf"},   {"z.zip", "application/zip"},
        {".hidden", "application/octet-stream"}, {"plain", "application/octet-stream"},
        {"a.tar.gz", "application/octet-stream"}, {"end.", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(upload_content_type(name), type) << name;
}

TEST(CliJobsFilesTest, JobWaitPrintsChangesAndFailsForAFailedJob) {
    RecordingBackend b;
    // The third state repeats the second, so five answers must give only four printed lines.
    std::vector<Json> states = {
        Json::parse(R"({"id": "j1", "status": "queued", "progress": 0})"),
        Json::parse(R"({"id": "j1", "status": "running", "progress": 0.1, "message": "a"})"),
        Json::parse(R"({"id": "j1", "status": "running", "progress": 0.1, "message": "a"})"),
        Json::parse(R"({"id": "j1", "status": "running", "progress": 0.5, "message": "b"})"),
        Json::parse(R"({"id": "j1", "status": "failed", "progress": 0.5, "error": "The webhook could not be reached."})"),
    };
    std::size_t next = 0;
    // The index stops at the last state, so asking more often than there are states keeps
    // returning the failed job.
    b.on_get = [&](const std::string&, const std::string&) -> Result<Json> { return states[std::min(next++, states.size() - 1)]; };
    int pauses = 0;
    TestConsole tc;
    tc.console.pause = [&] { ++pauses; };
    auto r = cli_job(b, Global{}, tc.console, "j1", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::internal);
    EXPECT_EQ(r.error().message, "the job failed: The webhook could not be reached.");
    // There is one pause between two reads of the job and none after the end state: five reads,
    // four pauses.
    EXPECT_EQ(pauses, 4);
    const std::string lines = "queued 0%\nrunning 10% a\nrunning 50% b\nfailed 50%\n";
    // Only the start of the output is compared, because the finished job itself is printed after
    // the progress lines.
    EXPECT_EQ(tc.out.str().substr(0, lines.size()), lines);
    EXPECT_NE(tc.out.str().find("error     The webhook could not be reached."), std::string::npos);

    // Under --json the lines go to standard error and standard output holds the job alone.
    next = 0;
    Global json;
    json.json = true;
    TestConsole quiet;
    EXPECT_FALSE(cli_job(b, json, quiet.console, "j1", true));
    EXPECT_EQ(Json::parse(quiet.out.str()), states.back());
    EXPECT_EQ(quiet.err.str(), "queued 0%\nrunning 10% a\nrunning 50% b\nfailed 50%\n");
}

TEST(CliJobsFilesTest, JobEndStates) {
    RecordingBackend b;
    Json job;
    // The handler captures job by reference, so assigning a new document below changes the next
    // answer without setting the handler again.
    b.on_get = [&](const std::string&, const std::string&) -> Result<Json> { return job; };
    int pauses = 0;
    // Only "failed" makes the command fail. A cancelled job ends the wait as a success, and a
    // failed job without an error text gets a fixed reason.
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {R"({"status": "failed"})", false, "the job failed: no reason was given"},
        {R"({"status": "cancelled"})", true, ""},
        {R"({"status": "succeeded", "result": {"n": 1}})", true, ""},
    };
    for (const auto& [doc, ok, message] : cases) {
        job = Json::parse(doc);
        TestConsole tc;
        tc.console.pause = [&] { ++pauses; };
        auto r = cli_job(b, Global{}, tc.console, "j", true);
        EXPECT_EQ(static_cast<bool>(r), ok) << doc;
        if (!ok) {
            EXPECT_EQ(r.error().message, message);
        }
    }
    EXPECT_EQ(pauses, 0);  // an ended job is shown at once

    // Without waiting, a queued job is printed once and counts as success. No progress line such
    // as "queued 0%" comes before it.
    job = Json::parse(R"({"id": "j", "status": "queued"})");
    TestConsole once;
    ASSERT_TRUE(cli_job(b, Global{}, once.console, "j", false));
    EXPECT_EQ(once.out.str(), "id      j\nstatus  queued\n");

    // This backend has no handler for the look-up, which ends in not_found. Waiting passes that
    // error on instead of asking again.
    RecordingBackend missing;
    TestConsole tc;
    EXPECT_EQ(cli_job(missing, Global{}, tc.console, "nope", true).error().kind, ErrorKind::not_found);
}

TEST(CliJobsFilesTest, JobsSendsOnlyTheGivenFilters) {
    RecordingBackend b;
    b.meta_answer = Json::parse(R"({"resources": [{"name": "jobs", "fields": [{"name": "kind", "list": true}]}]})");
    TestConsole tc;
    ASSERT_TRUE(cli_jobs(b, Global{}, tc.console, std::string("failed"), std::string("geo.overviews")));
    // The status is passed before the kind, but the recorded query has the kind first.
    EXPECT_EQ(b.calls.front(), "list jobs kind=geo.overviews status=failed");
    ASSERT_TRUE(cli_jobs(b, Global{}, tc.console, std::nullopt, std::nullopt));
    // The first run left two calls in the record, so the list call of the second run is at index
    // 2.
    EXPECT_EQ(b.calls[2], "list jobs");
}

TEST(CliJobsFilesTest, UploadReadsTheWholeFile) {
    auto dir = make_temp_folder("vuo-upload-");
    auto path = dir / "data.GeoJSON";
    std::string bytes(100000, 'x');
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before the upload opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    RecordingBackend b;
    TestConsole tc;
    ASSERT_TRUE(cli_upload(b, Global{}, tc.console, path, std::string("maps")));
    // Only the last part of the path is sent as the name, with its letter case kept. The local
    // folder does not reach the backend.
    EXPECT_EQ(b.calls.back(), "upload data.GeoJSON application/json maps");
    EXPECT_EQ(b.uploaded, bytes);
    EXPECT_EQ(tc.out.str(), "Stored data.GeoJSON (100.0 KB). File id: file-1\n");

    // The second path is the folder itself, which exists but is no readable file. Both are refused
    // before the backend is called.
    for (auto missing : {dir / "missing.bin", dir}) {
        RecordingBackend untouched;
        auto r = cli_upload(untouched, Global{}, tc.console, missing, std::nullopt);
        EXPECT_EQ(r.error().kind, ErrorKind::not_found);
        EXPECT_EQ(r.error().message, "there is no readable file at " + missing.string());
        EXPECT_TRUE(untouched.calls.empty());
    }
    std::filesystem::remove_all(dir);
}

TEST(CliJobsFilesTest, DownloadReplacesThePathOnlyAfterSuccess) {
    auto dir = make_temp_folder("vuo-download-");
    auto target = dir / "out.bin";
    RecordingBackend b;
    // The id chooses the course: "broken" delivers some bytes and then fails, "nope" fails before
    // the first byte, and other ids send 11 bytes in two pieces.
    b.on_download = [](const std::string& id, const ByteSink& sink) -> Result<Json> {
        if (id == "broken") {
            (void)sink("partial");
            return unavailable("the download was interrupted: reset");
        }
        if (id == "nope") return not_found("there is no such stored file");
        if (auto r = sink("hello "); !r) return r.error();
        if (auto r = sink("world"); !r) return r.error();
        return Json{{"id", id}, {"name", "data.GeoJSON"}, {"size", 11}};
    };
    TestConsole tc;
    // Nothing at the path: a failure leaves nothing there.
    EXPECT_EQ(cli_download(b, Global{}, tc.console, "nope", target).error().kind, ErrorKind::not_found);
    EXPECT_FALSE(std::filesystem::exists(target));
    // The failed download must not leave a temporary file either.
    EXPECT_EQ(entries(dir), 0u);

    ASSERT_TRUE(cli_download(b, Global{}, tc.console, "f1", target));
    EXPECT_EQ(slurp(target), "hello world");
    EXPECT_EQ(tc.out.str(), "Saved data.GeoJSON (11 bytes) to " + target.string() + ". File id: f1\n");

    // An earlier file keeps its content when a later download breaks off.
    auto broken = cli_download(b, Global{}, tc.console, "broken", target);
    EXPECT_EQ(broken.error().message, "the download was interrupted: reset");
    EXPECT_EQ(slurp(target), "hello world");
    // Still one entry: the bytes of the broken download are neither in the target nor in a file
    // beside it.
    EXPECT_EQ(entries(dir), 1u);

    // One path has no parent folder and the other is a folder itself. Both are found unwritable
    // before the download is requested.
    for (auto bad : {dir / "nodir" / "x", dir}) {
        RecordingBackend untouched;
        auto r = cli_download(untouched, Global{}, tc.console, "f1", bad);
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        EXPECT_EQ(r.error().message, "cannot write to " + bad.string() + ". Check the folder exists.");
        EXPECT_TRUE(untouched.calls.empty());
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vuo
