// Load jobs on the kit's real engine: table loads into new and existing sources, their refusals, progress,
// schema, replacing without losing the old rows, what a failure keeps, sensitivity, grids and pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/commands.h"
#include "kernel/registry/registry.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/ingestion/load.h"
#include "tests/modules/credits/credits_fixture.h"
#include "tests/support/geotiff_fixture.h"

namespace vuo {
namespace {

// A running test kit, its admin and the ingestion events it has seen. The lock and the list are
// shared pointers because the event handler holds them too: the struct is returned by value, and
// the handler must go on writing to the same list. Take the lock before reading the events.
struct LoadKit {
    TestKit kit;
    Context admin;
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Event>> events = std::make_shared<std::vector<Event>>();
};

// `without_raster_info` takes the geo feature's raster information out again, as a build without it.
LoadKit load_kit(const ConfigEdit& edit = {}, bool without_raster_info = false) {
    LoadKit k;
    auto events = k.events;
    auto lock = k.lock;
    k.kit = start_test_kit(
        [events, lock, without_raster_info](Registry& reg) {
            // Collects events under the "ingestion." prefix. The handler owns its own shared
            // pointers, so it does not depend on where the LoadKit ends up.
            on_event(reg, "ingestion.", [events, lock](const Context&, const Event& e) -> Result<void> {
                std::lock_guard<std::mutex> g(*lock);
                events->push_back(e);
                return {};
            });
            // Removed while the registry is being set up, so the load job finds no such command
            // and has to take its refusal path.
            if (without_raster_info) reg.commands.erase("geo.raster_info");
        },
        edit);
    // The context is made from the kit, so this has to follow the start of the kit.
    k.admin = kit_admin_context(k.kit);
    return k;
}

// Stores bytes as an uploaded file and returns its id. With no `as` the admin owns the upload;
// `extra` carries further fields such as a sensitivity. It throws on failure because ASSERT cannot
// be used in a function that returns a value.
std::string load_store(const LoadKit& k, const std::string& name, const std::string& bytes, Json extra = Json::object(),
                       const Context* as = nullptr) {
    auto file = store_file_bytes(as ? *as : k.admin, name, "", bytes, "upload", extra);
    if (!file) throw std::runtime_error(file.error().message);
    return file->id;
}

// A failed read and a missing document both give a null Json, so a test that compares a field
// fails instead of crashing on an empty result.
Json load_doc_data(const LoadKit& k, const std::string& kind, const std::string& id) {
    auto doc = load_doc(*k.kit.engine, kind, id);
    if (!doc || !*doc) return nullptr;
    return (**doc).data;
}

// Returns the first column of the first row, or -1 when the query fails or gives no rows. A broken
// query therefore cannot pass for an expected count of 0. The column has to be an integer, since
// std::get throws on another type.
std::int64_t load_count(const LoadKit& k, const std::string& sql, const SqlParams& params = {}) {
    auto rows = db_query_rows(*k.kit.engine->db, sql, params);
    if (!rows || rows->empty()) return -1;
    return std::get<std::int64_t>((*rows)[0][0]);
}

// Queues one load as `who` and runs the queue; the job's stored data.
struct LoadRun {
    std::string job;
    Json data;
    // Null when the job stored no result, as error() is empty when it stored no error, so both can
    // be read whatever way the job ended.
    Json result() const { return data.value("result", Json()); }
    std::string error() const { return data.value("error", ""); }
};

// Throws only when the job cannot be queued or the queue cannot be run. A job that runs and fails
// comes back as ordinary data, so a test can check its status and message. A payload refused at
// the queue must be tested with execute_command directly.
LoadRun load_run(const LoadKit& k, const Json& payload, const char* kind = "ingest.file", const Context* who = nullptr) {
    auto queued = execute_command(who ? *who : k.admin, "jobs.enqueue", Json{{"kind", kind}, {"payload", payload}});
    if (!queued) throw std::runtime_error("queue: " + queued.error().message);
    std::string id = (*queued)["id"];
    auto ran = run_jobs_now(k.kit);
    if (!ran) throw std::runtime_error("run: " + ran.error().message);
    return LoadRun{id, load_doc_data(k, "jobs", id)};
}

// Goes through create_doc, so fields the test leaves out are filled in as for a real source; later
// checks rely on a fresh one having status "empty" and feature_count 0.
std::string load_new_source(const LoadKit& k, Json data) {
    auto made = create_doc(k.admin, "sources", std::move(data));
    if (!made) throw std::runtime_error(made.error().message);
    return made->id;
}

const char* const kRoads = "id,name,lat,lon,width\n1,Main,48.85,2.35,7.5\n2,Side,48.86,2.36,4\n3,Back,,,3\n4,Bad,91,2.3,1\n";

// Makes rows with ids from `first` on, so a second file can be told from an earlier one by its
// ids: (12000, 100000) gives 100000 to 111999. Latitudes stay between 10 and 14.9, so no row is
// skipped and counts come out exact.
std::string load_rows_csv(int rows, int first = 0) {
    std::string out = "id,name,lat,lon\n";
    for (int i = first; i < first + rows; ++i)
        out += std::to_string(i) + ",r" + std::to_string(i) + "," + std::to_string(10 + (i % 50) * 0.1) + ",20.5\n";
    return out;
}

// Compared before and after a refused load, to show that the refusal left no new source behind.
std::int64_t load_sources(const LoadKit& k) { return load_count(k, "select count(*) from docs where kind='sources'"); }

TEST(LoadTest, RoadsCsvBecomesANewVectorSource) {
    LoadKit k = load_kit();
    std::string file = load_store(k, "roads.csv", kRoads);
    auto run = load_run(k, {{"file", file}, {"new_source", {{"name", "  Roads  "}}}});
    ASSERT_EQ(run.data["status"], "succeeded") << run.data.dump();
    Json r = run.result();
    EXPECT_EQ(r["loaded"], 3);
    EXPECT_EQ(r["skipped"], 1);
    // Rows are numbered from 1 without the header, so the row with id 4 is row 4.
    EXPECT_EQ(r["errors"], Json::parse(R"([{"row":4,"message":"the latitude 91 is outside the range -90 to 90"}])"));
    EXPECT_TRUE(r["seconds"].is_number());
    std::string source = r["source"];
    Json s = load_doc_data(k, "sources", source);
    EXPECT_EQ(s["name"], "Roads");
    EXPECT_EQ(s["kind"], "vector");
    EXPECT_EQ(s["status"], "ready");
    EXPECT_EQ(s["format"], "csv");
    // lat and lon are missing from the schema because they became the position. Only the remaining
    // columns are described.
    EXPECT_EQ(s["schema"], Json::parse(R"({"id":"int","name":"text","width":"float"})"));
    EXPECT_EQ(s["feature_count"], 3);
    Json last = s["meta"]["last_ingest"];
    EXPECT_EQ(last["file"], file);
    // `rows` counts what was read, so it is the sum of the 3 loaded and the 1 skipped.
    EXPECT_EQ(last["rows"], 4);
    EXPECT_EQ(last["loaded"], 3);
    EXPECT_EQ(last["skipped"], 1);
    EXPECT_TRUE(last["at"].is_string());
    EXPECT_FALSE(s["meta"].contains("error"));
    Json f = load_doc_data(k, "files", file);
    EXPECT_EQ(f["data_type"], "vector");
    EXPECT_EQ(f["status"], "completed");
    std::lock_guard<std::mutex> g(*k.lock);
    // A load announces itself once, at the end, and the whole event is compared, so an added field
    // would fail too.
    ASSERT_EQ(k.events->size(), 1u);
    EXPECT_EQ(k.events->at(0).name, "ingestion.finished");
    EXPECT_EQ(k.events->at(0).data, (Json{{"job", run.job}, {"loaded", 3}, {"skipped", 1}, {"source", source}}));
}

TEST(LoadTest, RefusalsComeBeforeAnythingIsStored) {
    LoadKit k = load_kit();
    std::string file = load_store(k, "roads.csv", kRoads);
    std::string existing = load_new_source(k, {{"name", "S1"}});
    struct Case {
        const char* name;
        Json payload;
        const char* error;
    };
    // These payloads get through the queue's own check and are refused by the job when it runs, so
    // the error is read from the failed job. The format case further down is refused earlier.
    const Case cases[] = {
        {"both", {{"file", file}, {"source", existing}, {"new_source", {{"name", "x"}}}},
         "Give either an existing source or the details of a new one, but not both."},
        {"neither", {{"file", file}}, "Give either an existing source or the details of a new one, but not both."},
        {"not an object", {{"file", file}, {"new_source", "roads"}}, "The new source must be an object with at least a name."},
        {"other key", {{"file", file}, {"new_source", {{"name", "x"}, {"colour", "red"}}}},
         "A new source can say: name, kind, category, description. \"colour\" is not one of them."},
        {"blank name", {{"file", file}, {"new_source", {{"name", "   "}}}}, "Give the new source a name."},
        {"half a position", {{"file", file}, {"new_source", {{"name", "x"}}}, {"mapping", {{"lat", "lat"}}}},
         "Give both a latitude column and a longitude column, or a column of shapes (WKT)."},
    };
    // Counted after S1 was made, so the comparison covers only what the refused loads might add.
    const std::int64_t before = load_sources(k);
    for (const auto& c : cases) {
        auto run = load_run(k, c.payload);
        EXPECT_EQ(run.data["status"], "failed") << c.name;
        EXPECT_EQ(run.error(), c.error) << c.name;
    }
    EXPECT_EQ(load_sources(k), before);
    // A refused load must not be charged either, so the ledger stays empty.
    EXPECT_EQ(load_count(k, "select count(*) from docs where kind='credit_ledger'"), 0);

    const std::int64_t jobs = load_count(k, "select count(*) from docs where kind='jobs'");
    // A wrong format is refused at the queue, so no job is stored and the number of jobs stays the
    // same. The names are matched by case: "geojson" is in the list, "GeoJSON" is not.
    auto refused = execute_command(k.admin, "jobs.enqueue",
                                   {{"kind", "ingest.file"},
                                    {"payload", {{"file", file}, {"new_source", {{"name", "x"}}}, {"format", "GeoJSON"}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "job ingest.file: \"format\": must be one of: geojson, csv, json, package, grid, geotiff");
    EXPECT_EQ(load_count(k, "select count(*) from docs where kind='jobs'"), jobs);
}

TEST(LoadTest, RowChecksRefuseABadFileAndTablesTurnVector) {
    LoadKit k = load_kit();
    // Makes ten rows, the first good and the next `bad` ones at latitude 95.5. For 6 the test i -
    // 1 <= 6 holds for i = 2 to 7, so rows 2 to 7 are bad and the first problem is in row 2.
    auto rows_with = [](int bad) {
        std::string out = "id,lat,lon\n1,10,10\n";
        for (int i = 2; i <= 10; ++i) out += std::to_string(i) + "," + (i - 1 <= bad ? "95.5" : "10") + ",10\n";
        return out;
    };
    const std::int64_t before = load_sources(k);
    // The two files sit on either side of the limit: 6 bad of 10 is refused, while 5 of 10,
    // exactly half, still loads its 5 good rows.
    auto six = load_run(k, {{"file", load_store(k, "six.csv", rows_with(6))}, {"new_source", {{"name", "x"}}}});
    EXPECT_EQ(six.error(),
              "Most rows could not be read (6 of 10). The first problem is in row 2: the latitude 95.5 is outside the "
              "range -90 to 90. Check the column mapping and try again.");
    EXPECT_EQ(load_sources(k), before);
    auto five = load_run(k, {{"file", load_store(k, "five.csv", rows_with(5))}, {"new_source", {{"name", "x"}}}});
    ASSERT_EQ(five.data["status"], "succeeded") << five.error();
    EXPECT_EQ(five.result()["loaded"], 5);
    // A header alone has no rows to judge, so it gets its own message instead of an empty source.
    auto header = load_run(k, {{"file", load_store(k, "h.csv", "id,lat,lon\n")}, {"new_source", {{"name", "x"}}}});
    EXPECT_EQ(header.error(), "The file has a header but no rows of data.");

    std::string raster = load_new_source(k, {{"name", "R"}, {"kind", "raster"}});
    auto into_raster = load_run(k, {{"file", load_store(k, "r.csv", kRoads)}, {"source", raster}});
    EXPECT_EQ(into_raster.error(), "This source is not a table of features. Choose a vector or table source, or create a new one.");
    EXPECT_EQ(load_doc_data(k, "sources", raster)["status"], "empty") << "a refused target was marked";

    std::string table = load_new_source(k, {{"name", "T"}, {"kind", "table"}});
    // Rows with positions turn an existing table source into a vector one, unlike the raster
    // source above, which is refused and keeps its status.
    auto into_table = load_run(k, {{"file", load_store(k, "t.csv", kRoads)}, {"source", table}});
    ASSERT_EQ(into_table.data["status"], "succeeded") << into_table.error();
    EXPECT_EQ(load_doc_data(k, "sources", table)["kind"], "vector");

    // Without position columns a new source is a table, and so is the file's data type.
    std::string plain = load_store(k, "plain.csv", "a,b\n1,x\n2,y\n");
    auto bare = load_run(k, {{"file", plain}, {"new_source", {{"name", "Plain"}}}});
    ASSERT_EQ(bare.data["status"], "succeeded") << bare.error();
    EXPECT_EQ(load_doc_data(k, "sources", bare.result()["source"])["kind"], "table");
    EXPECT_EQ(load_doc_data(k, "files", plain)["data_type"], "table");
}

TEST(LoadTest, ProgressReportsReadingThenEveryBatch) {
    LoadKit k = load_kit();
    // Each report overwrites the last one in the job document, so only the final one could be read
    // after the run. This table and the trigger below keep a copy of each change. IS NOT also
    // compares nulls, so a first message that replaces none is recorded as well.
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db, "CREATE TABLE p(f,m)", {}).ok());
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db,
                                 "CREATE TRIGGER pt AFTER UPDATE ON docs WHEN new.kind='jobs' AND "
                                 "json_extract(new.data,'$.message') IS NOT json_extract(old.data,'$.message') BEGIN "
                                 "INSERT INTO p VALUES(json_extract(new.data,'$.progress'),json_extract(new.data,'$.message')); END",
                                 {})
                    .ok());
    auto run = load_run(k, {{"file", load_store(k, "rows.csv", load_rows_csv(12000))}, {"new_source", {{"name", "P"}}}});
    ASSERT_EQ(run.data["status"], "succeeded") << run.error();
    EXPECT_EQ(run.data["progress"], 1.0);
    auto rows = db_query_rows(*k.kit.engine->db, "select f, m from p order by rowid", {});
    ASSERT_TRUE(rows);
    std::vector<std::pair<double, std::string>> seen;
    bool reading = false;
    for (const auto& row : *rows) {
        // SQLite hands back a whole number as an integer and a fraction as a double, so both have
        // to be accepted for the progress.
        double f = std::holds_alternative<double>(row[0]) ? std::get<double>(row[0])
                                                          : static_cast<double>(std::get<std::int64_t>(row[0]));
        std::string m = std::get<std::string>(row[1]);
        // Messages with this prefix are only checked for being there. The plain "Reading the file"
        // has no colon, so it does not match and goes into the ordered list.
        if (m.rfind("Reading the file: ", 0) == 0) reading = true;
        else seen.emplace_back(f, m);
    }
    EXPECT_TRUE(reading);
    // After reading, progress goes from 0.2 to 0.95 in step with the rows stored: 0.2 + 0.75 ×
    // 5000 / 12000 = 0.5125, and 10000 rows give 0.825. Batches hold 5000 rows, so the last one
    // has 2000.
    const std::vector<std::pair<double, std::string>> want = {{0.05, "Reading the file"},
                                                              {0.2, "Read 12000 rows"},
                                                              {0.5125, "Loaded 5000 of 12000 rows"},
                                                              {0.825, "Loaded 10000 of 12000 rows"},
                                                              {0.95, "Loaded 12000 of 12000 rows"}};
    // Walks the reports once and moves on only at the next wanted message. Other messages in
    // between are allowed, but a missing or misplaced one leaves `at` short of the end.
    std::size_t at = 0;
    for (const auto& s : seen)
        if (at < want.size() && s.second == want[at].second) {
            EXPECT_NEAR(s.first, want[at].first, 1e-9) << s.second;
            ++at;
        }
    EXPECT_EQ(at, want.size()) << "the reports came out of order or were missing";
}

TEST(LoadTest, SchemaMergesOnAppendAndIsReplacedOnReplace) {
    LoadKit k = load_kit();
    // The source says age is a float while the file holds whole numbers. That disagreement is what
    // the append has to settle.
    std::string source = load_new_source(k, {{"name", "People"}, {"kind", "table"},
                                             {"schema", {{"age", "float"}, {"town", "text"}}}});
    std::string file = load_store(k, "people.csv", "age,score\n31,1.5\n40,2\n");
    // No mode is given, and the load appends. The two types for age meet as text, the new column
    // score is added, and town stays though the file lacks it.
    auto append = load_run(k, {{"file", file}, {"source", source}});
    ASSERT_EQ(append.data["status"], "succeeded") << append.error();
    EXPECT_EQ(load_doc_data(k, "sources", source)["schema"],
              Json::parse(R"({"age":"text","score":"float","town":"text"})"));
    // Replacing takes the schema from the file alone, so age is now int and town is gone. The
    // count is 2, not 4, because the rows of the first load went with it.
    auto replace = load_run(k, {{"file", file}, {"source", source}, {"mode", "replace"}});
    ASSERT_EQ(replace.data["status"], "succeeded") << replace.error();
    Json s = load_doc_data(k, "sources", source);
    EXPECT_EQ(s["schema"], Json::parse(R"({"age":"int","score":"float"})"));
    EXPECT_EQ(s["feature_count"], 2);
}

// Stops the running job once the feature numbered `seq` is stored, as a person pressing cancel would.
void load_cancel_at(const LoadKit& k, int seq) {
    // A trigger sets the status to "cancelling" as part of the insert itself, so the moment is
    // exact and needs no second thread. It touches whichever job is running, which here is the
    // load. The load then stops between batches, so a `seq` at the end of a batch lets that batch
    // be stored whole.
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db,
                                 "CREATE TRIGGER c AFTER INSERT ON docs WHEN new.kind='features' AND "
                                 "json_extract(new.data,'$.seq')=" + std::to_string(seq) +
                                     " BEGIN UPDATE docs SET data=json_set(data,'$.status','cancelling') WHERE "
                                     "kind='jobs' AND json_extract(data,'$.status')='running'; END",
                                 {})
                    .ok());
}

TEST(LoadTest, ReplaceKeepsTheOldRowsUntilTheNewAreAllIn) {
    LoadKit k = load_kit();
    auto first = load_run(k, {{"file", load_store(k, "old.csv", load_rows_csv(7000))}, {"new_source", {{"name", "R"}}}});
    ASSERT_EQ(first.data["status"], "succeeded") << first.error();
    std::string source = first.result()["source"];
    // Ids from 100000 up mark the new rows, so the query on `fid` below can find any old row left
    // behind.
    std::string file = load_store(k, "new.csv", load_rows_csv(12000, 100000));
    auto replaced = load_run(k, {{"file", file}, {"source", source}, {"mode", "replace"}});
    ASSERT_EQ(replaced.data["status"], "succeeded") << replaced.error();
    EXPECT_EQ(load_doc_data(k, "sources", source)["feature_count"], 12000);
    const std::string where = "from docs where kind='features' and json_extract(data,'$.source')=?1";
    // The old rows had seq 0 to 6999. New rows are numbered after them, not from 0 again, so once
    // the old ones are removed the smallest is 7000.
    EXPECT_EQ(load_count(k, "select min(json_extract(data,'$.seq')) " + where, {source}), 7000);
    EXPECT_EQ(load_count(k, "select count(*) " + where + " and cast(json_extract(data,'$.fid') as integer) < 100000", {source}), 0);

    // A replace cancelled after its first batch keeps every old row and says what it kept.
    LoadKit c = load_kit();
    auto old = load_run(c, {{"file", load_store(c, "old.csv", load_rows_csv(7000))}, {"new_source", {{"name", "R"}}}});
    std::string kept_source = old.result()["source"];
    // New rows start at seq 7000, so the first batch of 5000 is 7000 to 11999 and the cancel falls
    // on its last row. That batch is kept and the next is not stored.
    load_cancel_at(c, 11999);
    std::string next = load_store(c, "new.csv", load_rows_csv(12000, 100000));
    auto cancelled = load_run(c, {{"file", next}, {"source", kept_source}, {"mode", "replace"}});
    EXPECT_EQ(cancelled.data["status"], "cancelled") << cancelled.data.dump();
    Json s = load_doc_data(c, "sources", kept_source);
    EXPECT_EQ(s["status"], "error");
    // The 7000 old rows and the 5000 new ones are both there, because old rows are removed only
    // after the whole new file is in.
    EXPECT_EQ(s["feature_count"], 12000);
    EXPECT_EQ(s["meta"]["error"], "the job was cancelled");
    Json failed = s["meta"]["failed_ingest"];
    EXPECT_EQ(failed["file"], next);
    EXPECT_EQ(failed["job"], cancelled.job);
    // Counts only this load's rows; the old ones are not part of it.
    EXPECT_EQ(failed["kept"], 5000);
    EXPECT_TRUE(failed["at"].is_string());
    const std::string kept_where = "from docs where kind='features' and json_extract(data,'$.source')=?1";
    // All 7000 rows numbered before the replace are still there.
    EXPECT_EQ(load_count(c, "select count(*) " + kept_where + " and json_extract(data,'$.seq') < 7000", {kept_source}), 7000);
    bool logged = false;
    // The job's log tells the person the same as the source's notes: what was kept and that the
    // earlier rows are still there.
    for (const auto& line : cancelled.data["logs"])
        logged = logged || line.get<std::string>().find(
                               "Kept 5000 of 12000 rows of this load in the source. Its earlier rows were not removed.") !=
                               std::string::npos;
    EXPECT_TRUE(logged) << cancelled.data["logs"].dump();

    // The next load that succeeds clears what the failure noted.
    ASSERT_TRUE(db_run_statement(*c.kit.engine->db, "DROP TRIGGER c", {}).ok());
    auto again = load_run(c, {{"file", next}, {"source", kept_source}, {"mode", "replace"}});
    ASSERT_EQ(again.data["status"], "succeeded") << again.error();
    // A successful load takes both notes away, so a source that is ready shows no old failure.
    Json meta = load_doc_data(c, "sources", kept_source)["meta"];
    EXPECT_FALSE(meta.contains("error"));
    EXPECT_FALSE(meta.contains("failed_ingest"));
}

// Batches are read ahead of the one being stored: a batch that cannot be stored still ends the load there,
// with every earlier batch kept and no later one written.
TEST(LoadTest, ABatchThatCannotBeStoredEndsTheLoadThere) {
    // One kit serves all three cases. Each load makes its own source, whose numbering starts at 0,
    // so the same `failing_seq` means the same row each time.
    LoadKit k = load_kit();
    std::string file = load_store(k, "rows.csv", load_rows_csv(12000));
    struct Case {
        const char* name;
        int failing_seq;
        // Rows of the full batches stored before the failing one. A batch is kept whole or not at
        // all.
        std::int64_t kept;
    };
    // 12000 rows make batches 0 to 4999, 5000 to 9999 and 10000 to 11999. Seq 7000 is in the
    // second, so only the first 5000 rows stay, although 2000 rows of that batch came before the
    // failing one.
    const Case cases[] = {
        {"in the first batch", 3, 0},
        {"in the second batch", 7000, 5000},
        {"in the last batch", 11999, 10000},
    };
    for (const auto& c : cases) {
        // RAISE(ABORT) makes the insert of that one row fail with an error, standing in for a full
        // disk. The row number is part of the trigger's text, so each case creates its own.
        ASSERT_TRUE(db_run_statement(*k.kit.engine->db,
                                     "CREATE TRIGGER full BEFORE INSERT ON docs WHEN new.kind='features' AND "
                                     "json_extract(new.data,'$.seq')=" + std::to_string(c.failing_seq) +
                                         " BEGIN SELECT RAISE(ABORT, 'the disk is full'); END",
                                     {})
                        .ok());
        auto run = load_run(k, {{"file", file}, {"new_source", {{"name", c.name}}}});
        // Dropped straight after the run, because the next case creates a trigger with the same
        // name.
        ASSERT_TRUE(db_run_statement(*k.kit.engine->db, "DROP TRIGGER full", {}).ok());
        EXPECT_EQ(run.data["status"], "failed") << c.name;
        // The database's own text, "the disk is full", does not reach the person; the job says
        // only "internal error".
        EXPECT_EQ(run.error(), "internal error") << c.name;
        // The source is looked up by its name, which is different in each case, and exactly one
        // must exist: the failed load leaves its source in place with the rows it kept.
        auto source = db_query_rows(*k.kit.engine->db,
                                    "select id from docs where kind='sources' and json_extract(data,'$.name')=?1", {c.name});
        ASSERT_TRUE(source && source->size() == 1) << c.name;
        const std::string id = std::get<std::string>((*source)[0][0]);
        const std::string where = "from docs where kind='features' and json_extract(data,'$.source')=?1";
        EXPECT_EQ(load_count(k, "select count(*) " + where, {id}), c.kept) << c.name;
        // No row is numbered `kept` or above, so a later batch that was already read was not
        // written. With the count above, this leaves exactly the first `kept` rows.
        EXPECT_EQ(load_count(k, "select count(*) " + where + " and json_extract(data,'$.seq') >= ?2", {id, c.kept}), 0)
            << c.name;
        Json s = load_doc_data(k, "sources", id);
        EXPECT_EQ(s["status"], "error") << c.name;
        EXPECT_EQ(s["meta"]["failed_ingest"]["kept"], c.kept) << c.name;
    }
}

TEST(LoadTest, AFailedLoadIsRefundedWhatItWasCharged) {
    LoadKit k = load_kit();
    // Sets the price of this job to a known rate of 1, so that a file of 3 MiB costs exactly 3
    // credits, whatever the rule said before.
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db,
                                 "UPDATE docs SET data=json_set(data,'$.rate',1) WHERE kind='price_rules' AND "
                                 "json_extract(data,'$.action')='ingest.file'",
                                 {})
                    .ok());
    testing::give_credits(k.kit, k.kit.org, 10);
    // Read after the gift and before the load, so the final comparison covers just the charge and
    // its refund.
    const double before = testing::kit_balance(k.kit, k.kit.org);
    // 3 MiB exactly: short rows, then one row whose note fills the rest.
    std::string csv = "id,name,lat,lon,note\n";
    for (int i = 0; i < 12000; ++i) csv += std::to_string(i) + ",r,10.5,20.5,n\n";
    const std::string last = "99999,r,10.5,20.5,";
    // The note fills whatever is missing from 3 × 1024 × 1024 = 3145728 bytes after the last row's
    // other columns and its newline, the 1 at the end. The sum uses the size of csv before this
    // row is added.
    csv += last + std::string(3145728 - csv.size() - last.size() - 1, 'x') + "\n";
    ASSERT_EQ(csv.size(), 3145728u);
    // Seq 4999 is the last row of the first batch, so the load is cancelled when it has been
    // charged and has rows in the store, not before it began.
    load_cancel_at(k, 4999);
    auto run = load_run(k, {{"file", load_store(k, "big.csv", csv)}, {"new_source", {{"name", "B"}}}});
    EXPECT_EQ(run.data["status"], "cancelled") << run.data.dump();
    auto ledger = testing::ledger_docs(k.kit, k.kit.org);
    ASSERT_GE(ledger.size(), 2u);
    // The gift may have left an entry too, so the two wanted ones are taken from the end: the
    // debit first, then the refund.
    const Json& debit = ledger[ledger.size() - 2].data;
    const Json& refund = ledger.back().data;
    EXPECT_EQ(debit["kind"], "debit");
    EXPECT_EQ(debit["delta"], -3.0);
    EXPECT_EQ(debit["reason"], "Load big.csv");
    EXPECT_EQ(debit["ref"], run.job);
    EXPECT_EQ(refund["kind"], "refund");
    // The refund is the full charge of 3, although the first batch had been stored when the job
    // was cancelled.
    EXPECT_EQ(refund["delta"], 3.0);
    EXPECT_EQ(refund["reason"], "Refund for big.csv: the file could not be loaded");
    EXPECT_EQ(testing::kit_balance(k.kit, k.kit.org), before);

    // With billing off nothing reaches the ledger, whatever happens.
    LoadKit off = load_kit([](Config& c) { c.billing = false; });
    // The count is taken before the loads and compared after, so entries that a new kit might
    // already have do not matter.
    const std::int64_t none = load_count(off, "select count(*) from docs where kind='credit_ledger'");
    load_run(off, {{"file", load_store(off, "r.csv", kRoads)}, {"new_source", {{"name", "x"}}}});
    // The roads file loads and this one fails, having only a header, so neither a charge nor a
    // refund may appear.
    load_run(off, {{"file", load_store(off, "h.csv", "a,b\n")}, {"new_source", {{"name", "y"}}}});
    EXPECT_EQ(load_count(off, "select count(*) from docs where kind='credit_ledger'"), none);
}

TEST(LoadTest, ASensitiveFileStaysAsSensitiveAsItWas) {
    LoadKit k = load_kit();
    Context analyst = kit_user_context(k.kit, {"editor"});
    // The clearance is set both in this context, which stores the file and queues the loads, and
    // in the stored user document, so anything that reads the user afresh sees the same level.
    analyst.actor.clearance = 5;
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db, "UPDATE docs SET data=json_set(data,'$.clearance',5) WHERE id=?1",
                                 {*analyst.actor.user_id})
                    .ok());
    // The file is level 4, and the analyst's 5 covers it. It is stored and loaded as the analyst,
    // not as the admin.
    std::string file = load_store(k, "secret.csv", kRoads, {{"sensitivity", 4}}, &analyst);
    auto run = load_run(k, {{"file", file}, {"new_source", {{"name", "Secret"}}}}, "ingest.file", &analyst);
    ASSERT_EQ(run.data["status"], "succeeded") << run.error();
    std::string source = run.result()["source"];
    // The new source takes the file's level without being asked to, and so do its features,
    // checked below: all 3 loaded rows carry a 4. Otherwise loading a file would be a way to lower
    // its level.
    EXPECT_EQ(load_doc_data(k, "sources", source)["sensitivity"], 4);
    EXPECT_EQ(load_count(k, "select count(*) from docs where kind='features' and json_extract(data,'$.source')=?1 and "
                            "json_extract(data,'$.sensitivity')=4",
                         {source}),
              3);
    Context viewer = kit_user_context(k.kit, {"viewer"});
    // A plain viewer cannot read the source made from the file.
    EXPECT_FALSE(get_doc(viewer, "sources", source));

    // Level 1 is below the file's 4. The load is refused even though the analyst may see both,
    // since the rows would end up in a less protected place.
    std::string low = load_new_source(k, {{"name", "Low"}, {"sensitivity", 1}});
    auto refused = load_run(k, {{"file", file}, {"source", low}}, "ingest.file", &analyst);
    EXPECT_EQ(refused.error(),
              "This file is more sensitive than the source (level 4 against 1). Load it into a new source, or raise "
              "the source's sensitivity first.");
    // The refusal comes before the source is touched, so it is still empty and not marked with an
    // error.
    Json s = load_doc_data(k, "sources", low);
    EXPECT_EQ(s["feature_count"], 0);
    EXPECT_EQ(s["status"], "empty");
}

TEST(LoadTest, GridsBecomeRasterSourcesAndPicturesNeedTheGeoFeature) {
    LoadKit k = load_kit();
    const std::string grid = "ncols 4\nnrows 2\nxllcorner 10\nyllcorner 20\ncellsize 0.5\n1 2 3 4\n5 6 7 8\n";
    std::string file = load_store(k, "heights.asc", grid);
    // The new source asks for kind "vector", but the content of the file decides: a grid becomes a
    // raster.
    auto run = load_run(k, {{"file", file}, {"new_source", {{"name", "G"}, {"kind", "vector"}}}});
    ASSERT_EQ(run.data["status"], "succeeded") << run.error();
    std::string source = run.result()["source"];
    // A grid reports its size instead of counts of loaded and skipped rows. The whole object is
    // compared, so those counts must be absent.
    EXPECT_EQ(run.result(), (Json{{"height", 2}, {"source", source}, {"width", 4}}));
    Json s = load_doc_data(k, "sources", source);
    EXPECT_EQ(s["kind"], "raster");
    EXPECT_EQ(s["format"], "grid");
    EXPECT_EQ(s["status"], "ready");
    EXPECT_EQ(s["file"], file);
    // The box follows from the header: 10 + 4 columns × 0.5 = 12 to the east and 20 + 2 rows × 0.5
    // = 21 to the north.
    EXPECT_EQ(s["bbox"], Json::array({10.0, 20.0, 12.0, 21.0}));
    EXPECT_TRUE(s["meta"]["nodata"].is_null());
    EXPECT_TRUE(s["meta"].contains("nodata"));
    EXPECT_EQ(s["meta"]["width"], 4);
    EXPECT_EQ(s["meta"]["cell_size"], 0.5);
    // A raster has no rows of features, so the count is 0 while the note itself is still written.
    EXPECT_EQ(s["meta"]["last_ingest"]["rows"], 0);
    EXPECT_EQ(load_doc_data(k, "files", file)["data_type"], "raster");

    // A grid into a source that holds features is refused.
    auto roads = load_run(k, {{"file", load_store(k, "roads.csv", kRoads)}, {"new_source", {{"name", "V"}}}});
    auto full = load_run(k, {{"file", file}, {"source", roads.result()["source"]}});
    EXPECT_EQ(full.error(), "This source already holds features. Load the grid into a new source.");

    // Without raster information a picture, by name or by its first bytes, cannot load.
    LoadKit bare = load_kit({}, true);
    // The length is given because the text contains a zero byte, where a plain C string would end
    // after three characters. The 21 covers 3 + 1 + 17.
    const std::string tiff("II*\0rest-of-a-picture", 21);
    // The first name has an upper-case picture ending; the second says nothing, so only the first
    // bytes can give it away. Both must get the message about the missing feature and not a
    // complaint about a table.
    for (const char* name : {"photo.TIF", "photo.bin"}) {
        auto picture = load_run(bare, {{"file", load_store(bare, name, tiff)}, {"new_source", {{"name", "P"}}}});
        EXPECT_EQ(picture.data["status"], "failed");
        EXPECT_EQ(picture.error(), "GeoTIFF pictures need the geo feature, which is not installed here.") << name;
    }
}

// Returns the bytes of a generated one-off GeoTIFF. The fixture writes to a path, so it goes
// through a temporary folder that is removed again once the bytes have been read.
std::string load_picture_bytes(std::uint32_t width, std::uint32_t height) {
    auto dir = make_temp_folder("vuo-load-picture-");
    testing::FixtureSpec spec;
    spec.width = width;
    spec.height = height;
    // 16 bits is what the loaded source later reports as data type "u16".
    spec.bits = 16;
    // A GeoTIFF tie point pairs a pixel with a place on the map: pixel 0, 0 lies at x 500000, y
    // 4001000.
    spec.tiepoints = {0, 0, 0, 500000, 4001000, 0};
    // The two items must turn up on the file's document after a load, as its provider and its data
    // type. "optical" there shows that the picture's own metadata wins over the general "raster" a
    // grid gets.
    spec.gdal_metadata = "<GDALMetadata><Item name=\"PROVIDER\">Acme</Item><Item name=\"DATA_TYPE\">optical</Item></GDALMetadata>";
    testing::write_geotiff((dir / "p.tif").string(), spec);
    std::string bytes = testing::read_file_bytes((dir / "p.tif").string());
    std::filesystem::remove_all(dir);
    return bytes;
}

std::vector<Json> load_overview_jobs(const LoadKit& k) {
    auto rows = db_query_rows(*k.kit.engine->db,
                              "select data from docs where kind='jobs' and json_extract(data,'$.kind')='geo.overviews'", {});
    std::vector<Json> out;
    // A failed query and no such jobs both give an empty list. The test first asks for exactly one
    // job, so a broken query does not slip through.
    if (rows)
        for (const auto& row : *rows) out.push_back(Json::parse(std::get<std::string>(row[0])));
    return out;
}

TEST(LoadTest, PicturesBecomeRasterSourcesDescribedByTheirInformation) {
    LoadKit k = load_kit();
    // 3000 pixels wide is over the 2048 at which no zoomed-out copy is needed, and 10 high keeps
    // the picture small.
    std::string file = load_store(k, "strip.tif", load_picture_bytes(3000, 10));
    auto run = load_run(k, {{"file", file}, {"new_source", {{"name", "P"}, {"kind", "vector"}}}});
    ASSERT_EQ(run.data["status"], "succeeded") << run.error();
    std::string source = run.result()["source"];
    EXPECT_EQ(run.result(),
              (Json{{"bands", 1}, {"crs", "EPSG:32633"}, {"height", 10}, {"source", source}, {"width", 3000}}));
    Json s = load_doc_data(k, "sources", source);
    EXPECT_EQ(s["kind"], "raster");
    EXPECT_EQ(s["format"], "geotiff");
    EXPECT_EQ(s["status"], "ready");
    EXPECT_EQ(s["file"], file);
    // Position and cell size are compared with what the command itself says about the same file,
    // so the test shows that the load copies them and does not repeat the arithmetic.
    auto info = execute_command(k.admin, "geo.raster_info", {{"file", file}, {"stats", false}});
    ASSERT_TRUE(info);
    EXPECT_EQ(s["bbox"], (*info)["bbox"]);
    const Json& meta = s["meta"];
    EXPECT_EQ(meta["width"], 3000);
    EXPECT_EQ(meta["height"], 10);
    EXPECT_EQ(meta["bands"], 1);
    EXPECT_EQ(meta["crs"], "EPSG:32633");
    EXPECT_EQ(meta["data_type"], "u16");
    EXPECT_EQ(meta["cell_size"], (*info)["cell_size"]);
    EXPECT_EQ(meta["pixel_size_m"], (*info)["pixel_size_m"]);
    // The key has to be present even with no value in it. It is checked first because `meta` is
    // const, and reading a missing key of a const Json is undefined.
    EXPECT_TRUE(meta.contains("nodata"));
    EXPECT_TRUE(meta["nodata"].is_null());
    EXPECT_EQ(meta["last_ingest"]["rows"], 0);
    EXPECT_EQ(meta["last_ingest"]["file"], file);
    Json f = load_doc_data(k, "files", file);
    EXPECT_EQ(f["data_type"], "optical") << f.dump();
    EXPECT_EQ(f["provider"], "Acme") << f.dump();
    auto jobs = load_overview_jobs(k);
    // One load of a large picture queues one job for its zoomed-out copy, titled after the file
    // and pointing at it.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["title"], "Zoomed-out copy of strip.tif");
    EXPECT_EQ(jobs[0]["payload"]["file"], file);

    // A picture whose longer side is 2048 needs no zoomed-out copy.
    std::string square = load_store(k, "square.tif", load_picture_bytes(2048, 2048));
    auto quiet = load_run(k, {{"file", square}, {"new_source", {{"name", "Q"}}}});
    ASSERT_EQ(quiet.data["status"], "succeeded") << quiet.error();
    EXPECT_EQ(load_overview_jobs(k).size(), 1u);

    // A file that only looks like a picture fails with the reader's own words.
    auto broken = load_run(k, {{"file", load_store(k, "photo.bin", std::string("II*\0rest-of-a-picture", 21))},
                               {"new_source", {{"name", "B"}}}});
    EXPECT_EQ(broken.data["status"], "failed");
    EXPECT_NE(broken.error(), "GeoTIFF pictures need the geo feature, which is not installed here.");
    EXPECT_FALSE(broken.error().empty());
}

TEST(LoadTest, TiffBytesAndNamesChooseThePictureBranch) {
    // TIFF begins with MM or II for the byte order and then the number 42, which is '*'. In MM
    // order the zero byte comes first. The second case has 43, '+', the number of BigTIFF. Lengths
    // are explicit because of the zero bytes.
    EXPECT_TRUE(has_tiff_magic(std::string("MM\0*", 4)));
    EXPECT_TRUE(has_tiff_magic(std::string("II+\0", 4)));
    // Three bytes are too few to hold the mark, so a very short file must give false without
    // reading past its end.
    EXPECT_FALSE(has_tiff_magic(std::string("II*", 3)));
    EXPECT_FALSE(has_tiff_magic("id,a"));
    EXPECT_EQ(format_from_name("csv"), FileFormat::csv);
    // Names are matched by exact case, in line with the refusal of "GeoJSON" at the queue. A value
    // that is not text, like the 3 below, gives no format instead of throwing.
    EXPECT_EQ(format_from_name("GeoJSON"), std::nullopt);
    EXPECT_EQ(format_from_name(3), std::nullopt);
}

}  // namespace
}  // namespace vuo
