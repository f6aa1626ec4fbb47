// The streaming readers: batches, progress and their errors, the buffered form agreeing with the streamed
// one, and a bounded peak memory over files of 1 GiB.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kernel/testkit/testkit.h"
#include "modules/ingestion/table.h"

using namespace vuo;

namespace {

// Owns a fresh temporary folder for one test. Removal sits in the destructor, so it also happens
// when a failed ASSERT returns early.
struct StreamingFolder {
    std::filesystem::path path = make_temp_folder("vuo-ingest-");
    ~StreamingFolder() {
        std::error_code ec;
        // The form with an error code does not throw on a file system error; an exception leaving
        // a destructor would end the test program.
        std::filesystem::remove_all(path, ec);
    }
};

// Row 100 reads "100,n100,10.5,-100.25,x". Latitudes stay between 0.5 and 89.5 and longitudes
// between -179.25 and -0.25, so none of these rows is refused. A larger cell_bytes makes the file
// bigger without more rows.
std::string streaming_csv(int rows, std::size_t cell_bytes = 1) {
    std::string out = "id,name,lat,lon,note\n";
    for (int i = 0; i < rows; ++i)
        out += std::to_string(i) + ",n" + std::to_string(i) + "," + std::to_string(i % 90) + ".5,-" +
               std::to_string(i % 180) + ".25," + std::string(cell_bytes, 'x') + "\n";
    return out;
}

// Batch sizes of a streamed read, with every row's fid in order.
struct StreamedRows {
    std::vector<std::size_t> batches;
    std::vector<NewFeature> rows;
};

// Reads in the two passes the readers need: the scan settles columns, types and mapping, and the
// row pass is given that scan. An error from either pass is returned as it is. If the scan fails,
// scan_out keeps its old value.
Result<StreamedRows> streaming_read(ByteSource& source, FileFormat format, const ImportOptions& options,
                                    TableRead& scan_out) {
    auto scan = scan_table(source, format, options);
    if (!scan) return scan.error();
    scan_out = *scan;
    StreamedRows out;
    auto r = read_table_rows(source, format, options, *scan, [&](std::vector<NewFeature>& rows) -> Result<void> {
        out.batches.push_back(rows.size());
        // The batch arrives as a changeable reference, so its rows can be moved out instead of
        // copied.
        for (auto& row : rows) out.rows.push_back(std::move(row));
        return {};
    });
    if (!r) return r.error();
    return out;
}

// A batch ends at whichever limit comes first: 5,000 rows, 32 MiB of input or a million property
// values. Each of the three inputs is shaped to reach a different one.
TEST(IngestStreamingTest, BatchesEndAtRowsOrBytes) {
    std::string small = streaming_csv(12001);
    ByteSource source = ByteSource::from_buffer(small);
    TableRead scan;
    auto read = streaming_read(source, FileFormat::csv, {}, scan);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->batches, (std::vector<std::size_t>{5000, 5000, 2001}));
    // The scan reports totals and errors but holds no rows; those come only through the callback.
    EXPECT_TRUE(scan.rows.empty());
    EXPECT_EQ(scan.total_rows, 12001);
    EXPECT_EQ(read->rows[12000].fid, "12000");

    // Rows of 1 MiB each: a batch holds the rows of 32 MiB of input.
    std::string wide = "id,note\n";
    const std::size_t row_bytes = std::size_t{1} << 20;
    for (int i = 0; i < 40; ++i) {
        std::string id = std::to_string(i);
        // The filler makes a line exactly 1 MiB. For id "10" that is 2 bytes of id, a comma,
        // 1,048,572 letters and a newline, 1,048,576 in all.
        wide += id + "," + std::string(row_bytes - id.size() - 2, 'y') + "\n";
    }
    ByteSource wide_source = ByteSource::from_buffer(wide);
    auto wide_read = streaming_read(wide_source, FileFormat::csv, {}, scan);
    ASSERT_TRUE(wide_read) << wide_read.error().message;
    EXPECT_EQ(wide_read->batches, (std::vector<std::size_t>{32, 8}));

    // A sparse list gives every row all 2,000 columns: a batch holds a million property values.
    std::string sparse = "[{";
    // Only the first object names all 2,000 keys. The later ones carry just "c0", so the text
    // stays small while each row counts with its full width.
    for (int k = 0; k < 2000; ++k) sparse += (k ? ",\"c" : "\"c") + std::to_string(k) + "\":1";
    sparse += "}";
    for (int i = 1; i < 1200; ++i) sparse += ",{\"c0\":" + std::to_string(i) + "}";
    sparse += "]";
    ByteSource sparse_source = ByteSource::from_buffer(sparse);
    auto sparse_read = streaming_read(sparse_source, FileFormat::json, {}, scan);
    ASSERT_TRUE(sparse_read) << sparse_read.error().message;
    // A million values over 2,000 columns is 500 rows, so 1,200 rows split into 500, 500 and 200.
    EXPECT_EQ(sparse_read->batches, (std::vector<std::size_t>{500, 500, 200}));
}

// An error returned by a callback must stop the work at once and come back to the caller with its
// own message, for the scan's progress callback and for the batch callback.
TEST(IngestStreamingTest, CallbackErrorsEndTheRead) {
    std::string text = streaming_csv(20000, 300);  // about 6 MiB
    ByteSource source = ByteSource::from_buffer(text);
    std::vector<std::pair<std::uint64_t, std::int64_t>> reports;
    auto cancelled = scan_table(source, FileFormat::csv, {}, [&](std::uint64_t bytes, std::int64_t rows) -> Result<void> {
        reports.emplace_back(bytes, rows);
        // 4 MiB is 4,194,304 bytes, well before the end of the input, so the scan is stopped in
        // the middle and not after its last row.
        if (bytes >= (std::uint64_t{4} << 20)) return conflict("the job was cancelled");
        return {};
    });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::conflict);
    EXPECT_EQ(cancelled.error().message, "the job was cancelled");
    ASSERT_FALSE(reports.empty());

    // The source that the cancelled scan left partly read is used again, so a new scan has to
    // begin at the start by itself.
    auto scan = scan_table(source, FileFormat::csv, {});
    ASSERT_TRUE(scan);
    int calls = 0;
    auto stopped = read_table_rows(source, FileFormat::csv, {}, *scan, [&](std::vector<NewFeature>&) -> Result<void> {
        ++calls;
        return quota("not enough credits");
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "not enough credits");
    // 20,000 rows would make four batches of 5,000. One call shows that no further batch is handed
    // over after the error.
    EXPECT_EQ(calls, 1);

    std::string list = "[";
    for (int i = 0; i < 30000; ++i) list += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + ",\"pad\":\"" + std::string(200, 'p') + "\"}";
    list += "]";
    ByteSource json_source = ByteSource::from_buffer(list);
    int progress_calls = 0;
    auto json_cancelled = scan_table(json_source, FileFormat::json, {}, [&](std::uint64_t, std::int64_t) -> Result<void> {
        ++progress_calls;
        return conflict("the job was cancelled");
    });
    ASSERT_FALSE(json_cancelled);
    EXPECT_EQ(json_cancelled.error().message, "the job was cancelled");
    // The list is over 6 MiB, and the first report is refused. A second call would mean that the
    // JSON reader carried on after the refusal.
    EXPECT_EQ(progress_calls, 1);
}

TEST(IngestStreamingTest, BufferedReadMatchesTheStreamedOne) {
    StreamingFolder folder;
    std::string csv = streaming_csv(26000, 40);  // about 2 MiB
    // Latitude 100 is out of range, so this row is the one refusal in the CSV sample.
    csv += "bad,row,100,0,x\n";
    std::string list = "[";
    // Latitudes run from 0 to 94, and 91 to 94 are refused: four rows in every 95, 840 in all.
    // That is far more than the error list holds, so the cut-off list is compared as well.
    for (int i = 0; i < 20000; ++i)
        list += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"lat\":" + std::to_string(i % 95) +
                ",\"lon\":1.5,\"when\":\"2026-10-21\",\"pad\":\"" + std::string(60, 'q') + "\"}";
    list += "]";
    // The pairs hold pointers, so the large texts are not copied.
    for (auto [bytes, format] : {std::pair{&csv, FileFormat::csv}, std::pair{&list, FileFormat::json}}) {
        auto whole = read_table_file(*bytes, format, {});
        ASSERT_TRUE(whole) << whole.error().message;
        auto path = folder.path / "sample";
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the source opens it. The second format overwrites the first under the same name.
        std::ofstream(path, std::ios::binary) << *bytes;
        auto source = ByteSource::from_path(path);
        ASSERT_TRUE(source);
        TableRead scan;
        auto streamed = streaming_read(*source, format, {}, scan);
        ASSERT_TRUE(streamed) << streamed.error().message;
        // Without a refused row the comparison of errors below would only match two empty lists.
        EXPECT_GT(whole->skipped, 0);
        EXPECT_EQ(scan.columns, whole->columns);
        EXPECT_EQ(scan.errors, whole->errors);
        EXPECT_EQ(scan.skipped, whole->skipped);
        EXPECT_EQ(scan.total_rows, whole->total_rows);
        EXPECT_EQ(scan.types, whole->types);
        EXPECT_EQ(scan.mapping, whole->mapping);
        EXPECT_EQ(scan.geometry, whole->geometry);
        // This has to stop the test on a mismatch, because the loop uses one index for both lists.
        ASSERT_EQ(streamed->rows.size(), whole->rows.size());
        for (std::size_t i = 0; i < whole->rows.size(); ++i) {
            const auto& a = streamed->rows[i];
            const auto& b = whole->rows[i];
            // The whole row is checked in one ASSERT, so the first difference ends the test
            // instead of printing thousands. Ready shape text is compared by content, with an
            // absent one counted as empty.
            ASSERT_TRUE(a.fid == b.fid && a.label == b.label && a.geometry == b.geometry &&
                        (a.written_geometry ? a.written_geometry->text : "") ==
                            (b.written_geometry ? b.written_geometry->text : "") &&
                        a.properties == b.properties)
                << "row " << i;
        }
    }
}

// A line of /proc/self/status in KiB, or -1.
long streaming_status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // For a line such as "VmRSS:", a tab and "5120 kB", the pointer skips the key and one
    // separator. atol passes over further blanks and stops at the unit, giving 5120.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    return -1;
}

// The peak memory a forked child adds while it scans and then reads the file, discarding every batch. A
// child starts with the test program's own pages resident, so its high-water mark is reset first and the
// pages it came with are taken off (wait4's ru_maxrss would count them).
struct ChildRead {
    long peak_kib = 0;
    // The raw status from waitpid, to be taken apart with WIFEXITED and WEXITSTATUS.
    int status = -1;
    std::int64_t rows = 0, skipped = 0, total = 0;
};

// Parent and child share no memory after the fork, so the figures come back through a file beside
// the input. The exit code tells the rest: 0 for a complete read, 2 when the scan or the row pass
// returned an error, 1 when the source could not be opened.
ChildRead streaming_child_read(const std::filesystem::path& file, FileFormat format) {
    auto counts = file.string() + ".counts";
    pid_t pid = fork();
    if (pid == 0) {
        int code = 1;
        {
            // This stream also closes at once, so the mark is reset before the base is measured on
            // the next line.
            std::ofstream("/proc/self/clear_refs") << "5";
            long base = streaming_status_kib("VmRSS:");
            auto source = ByteSource::from_path(file);
            if (source) {
                auto scan = scan_table(*source, format, {});
                std::int64_t rows = 0;
                // A failed scan puts its error here and skips the row pass, which leads to exit
                // code 2.
                Result<void> r = scan ? Result<void>() : Result<void>(scan.error());
                if (scan)
                    r = read_table_rows(*source, format, {}, *scan, [&](std::vector<NewFeature>& batch) -> Result<void> {
                        rows += static_cast<std::int64_t>(batch.size());
                        return {};
                    });
                // The high-water mark covers both passes, whichever of them needed more.
                long peak = streaming_status_kib("VmHWM:") - base;
                std::ofstream out(counts);
                // After a refused scan there are no totals, so -1 is written to keep four numbers
                // in the file.
                out << peak << " " << rows << " " << (scan ? scan->skipped : -1) << " " << (scan ? scan->total_rows : -1);
                code = r ? 0 : 2;
            }
        }
        // Leaves without returning into the test runner, which would otherwise run the remaining
        // tests a second time in the child. _exit flushes no streams, so the counts file has to be
        // closed by the end of the block above.
        _exit(code);
    }
    ChildRead out;
    // The child must have ended before the counts are read, or the file could be missing or half
    // written.
    waitpid(pid, &out.status, 0);
    std::ifstream in(counts);
    in >> out.peak_kib >> out.rows >> out.skipped >> out.total;
    return out;
}

TEST(IngestStreamingTest, OneGibibyteCsvInBoundedMemory) {
    StreamingFolder folder;
    auto path = folder.path / "rows.csv";
    const int kRows = 400000;
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 2,700 bytes in each of some 400,000 rows is about 1.08 billion bytes, just above the
        // 1,073,741,824 of 1 GiB.
        std::string long_text(2700, 'w');
        std::fputs("id,name,lat,lon,a,b,c,d,e,f,story\n", f);
        std::string line;
        for (int i = 0; i < kRows; ++i) {
            // Latitudes go from -85.125 to 84.125 and longitudes from -175.5 to 174.5, so only the
            // rows replaced below are refused.
            line = std::to_string(i) + ",place " + std::to_string(i) + "," + std::to_string((i % 170) - 85) + ".125," +
                   std::to_string((i % 350) - 175) + ".5," + std::to_string(i % 7) + ",x" + std::to_string(i % 13) +
                   ",2026-10-" + std::to_string(10 + i % 20) + ",1.5,yes,k,\"" + long_text + "\"\n";
            // Every 1000th row has its latitude out of range.
            if (i % 1000 == 999) line = std::to_string(i) + ",bad,95,0,1,x,2026-10-21,1.5,no,k,\"z\"\n";
            std::fwrite(line.data(), 1, line.size(), f);
        }
        std::fclose(f);
    }
    ASSERT_GT(std::filesystem::file_size(path), std::uintmax_t{1} << 30);
    auto child = streaming_child_read(path, FileFormat::csv);
    // The exit code means something only if the child ended normally, so a child killed by a
    // signal is caught first.
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.total, kRows);
    EXPECT_EQ(child.skipped, kRows / 1000);
    EXPECT_EQ(child.rows, kRows - kRows / 1000);
    // 192 MiB is less than a fifth of the file, so a reader that kept the whole input in memory
    // would go over it.
    EXPECT_LE(child.peak_kib, 192 * 1024) << "peak " << child.peak_kib / 1024 << " MiB";
}

TEST(IngestStreamingTest, OneGibibyteGeoJsonInBoundedMemory) {
    StreamingFolder folder;
    auto path = folder.path / "rows.geojson";
    const int kFeatures = 450000;
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("{\"type\":\"FeatureCollection\",\"features\":[\n", f);
        std::string ring;
        // 105 points step east by 0.001 degrees while the latitude switches between 45 and 45.001.
        // to_string writes six decimals, which sets the length of each point.
        for (int k = 0; k < 105; ++k) ring += "[" + std::to_string(10 + k * 0.001) + "," + std::to_string(45 + (k % 2) * 0.001) + "],";
        // A polygon ring has to end on its first point, so this repeats the text that k = 0
        // produced.
        ring += "[10.000000,45.000000]";
        std::string item;
        for (int i = 0; i < kFeatures; ++i) {
            // Every 1000th feature carries a number no float holds.
            std::string value = i % 1000 == 999 ? "1e400" : std::to_string(i);
            item = std::string(i ? "," : "") + "{\"type\":\"Feature\",\"id\":" + std::to_string(i) +
                   ",\"properties\":{\"name\":\"area " + std::to_string(i) + "\",\"v\":" + value +
                   ",\"kind\":\"field\"},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[" + ring + "]]}}\n";
            std::fwrite(item.data(), 1, item.size(), f);
        }
        std::fputs("]}\n", f);
        std::fclose(f);
    }
    ASSERT_GT(std::filesystem::file_size(path), std::uintmax_t{1} << 30);
    auto child = streaming_child_read(path, FileFormat::geojson);
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.total, kFeatures);
    // One unreadable number refuses its whole feature: 450 of the 450,000.
    EXPECT_EQ(child.skipped, kFeatures / 1000);
    EXPECT_EQ(child.rows, kFeatures - kFeatures / 1000);
    EXPECT_LE(child.peak_kib, 192 * 1024) << "peak " << child.peak_kib / 1024 << " MiB";
}

// Every object brings a new key, so the columns grow with the rows. The column limit has to stop
// the scan about a tenth of the way in, before the names pile up.
TEST(IngestStreamingTest, ManyKeysRefusedInBoundedMemory) {
    StreamingFolder folder;
    auto path = folder.path / "keys.json";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("[", f);
        for (int i = 0; i < 100000; ++i) {
            std::string item = (i ? ",{\"key_" : "{\"key_") + std::to_string(i) + "\":\"" + std::string(80, 'v') + "\"}";
            std::fwrite(item.data(), 1, item.size(), f);
        }
        std::fputs("]", f);
        std::fclose(f);
    }
    auto source = ByteSource::from_path(path);
    ASSERT_TRUE(source);
    // Scanned here for the message, since the child passes back only numbers and an exit code.
    auto scan = scan_table(*source, FileFormat::json, {});
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().message, "This file has more than 10000 columns. Keep the columns you need and load it again.");
    auto child = streaming_child_read(path, FileFormat::json);
    // Code 2 means the read was refused with an error; a source that did not open would give 1.
    EXPECT_EQ(WEXITSTATUS(child.status), 2);
    EXPECT_LE(child.peak_kib, 192 * 1024);
}

}  // namespace
