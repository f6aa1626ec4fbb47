// Live feeds: the checks when one is saved, one read through a loopback stand-in into a source or into the
// world events, the status it leaves, and the tick that decides which feeds are due.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <iostream>
#include <sstream>

#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/fake_peer.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/maps/geostreams.h"
#include "tests/modules/compute/analysis_fixture.h"
#include "tests/support/process.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

// The id stands on the feature itself and not among its properties, which matters to the tests
// that choose another field as the id. The coordinates are longitude first, as GeoJSON has them.
Json point_feature(const std::string& id, double lon, double lat, Json properties = Json::object()) {
    return Json{{"type", "Feature"},
                {"id", id},
                {"geometry", {{"type", "Point"}, {"coordinates", {lon, lat}}}},
                {"properties", std::move(properties)}};
}

Json collection(Json features) { return Json{{"type", "FeatureCollection"}, {"features", std::move(features)}}; }

// Answers with whatever the test put in `answer` last.
FakeResponder scripted(std::shared_ptr<std::mutex> m, std::shared_ptr<FakeResponse> a) {
    // The function keeps its own shares of the mutex and the answer, so both live as long as the
    // peer may call it. The answer is copied under the lock, so a reply never mixes two scripted
    // ones.
    return [m, a](const RecordedRequest&) {
        std::lock_guard<std::mutex> hold(*m);
        return *a;
    };
}

struct ScriptedFeed {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<FakeResponse> answer = std::make_shared<FakeResponse>();
    FakePeer peer = serve_fake_peer(scripted(mutex, answer));

    // Takes the same lock as the responder and replaces body and status together, so a request
    // sees either the old answer or the new one.
    void set(std::uint16_t status, std::string body) {
        std::lock_guard<std::mutex> hold(*mutex);
        *answer = FakeResponse{"application/json", std::move(body), status};
    }
    void json(const Json& value) { set(200, value.dump()); }
    std::string url() const { return peer.base + "/feed"; }
};

class LiveFeedsTest : public ::testing::Test {
protected:
    TestKit kit = start_test_kit();
    Context me = kit_user_context(kit, {"editor"});
    ScriptedFeed feed;

    // One test moves the clock forward. Setting it back after each test keeps the others on real
    // time.
    void TearDown() override { reset_clock(); }

    Document source(const std::string& name = "Feed data") {
        auto doc = create_doc(me, "sources", {{"name", name}, {"kind", "vector"}});
        EXPECT_TRUE(doc.ok()) << doc.error().message;
        return doc.ok() ? *doc : Document{};
    }
    // Fills in a name and an address only where the test gave none. Other settings stay unset, so
    // the tests also show the defaults, such as replacing the old features and reading every 300
    // seconds.
    Document live_feed(Json data) {
        if (!data.contains("name")) data["name"] = "Quakes";
        if (!data.contains("url")) data["url"] = feed.url();
        auto doc = create_doc(me, "geostreams", std::move(data));
        EXPECT_TRUE(doc.ok()) << doc.error().message;
        return doc.ok() ? *doc : Document{};
    }
    // Two things can go wrong: the read itself fails, or it works and finds nothing. Hence the
    // check of the result and then of what is inside it. After a recorded failure the caller gets
    // an empty document.
    Document stored(const std::string& kind, const std::string& id) {
        auto doc = load_doc(*kit.engine, kind, id);
        EXPECT_TRUE(doc && *doc);
        return doc && *doc ? **doc : Document{};
    }
    // Presses "Fetch now" and runs the job: the job's stored data.
    Json read_now(const Document& f, const Context& who) {
        auto job = run_action(who, "geostreams", f.id, "run_now", Json::object());
        EXPECT_TRUE(job.ok()) << job.error().message;
        if (!job) return Json::object();
        // The action has only queued the job; this call runs it. The job is then loaded again,
        // because the copy the action returned is from before the run.
        EXPECT_TRUE(run_jobs_now(kit));
        return stored("jobs", (*job)["id"].get<std::string>()).data;
    }
    Json read_now(const Document& f) { return read_now(f, me); }
    std::vector<FeatureRecord> features(const std::string& source_id) {
        auto docs = list_features(*kit.engine, kit.org, source_id, std::nullopt, 100000, 0);
        EXPECT_TRUE(docs);
        std::vector<FeatureRecord> out;
        if (docs)
            for (const auto& d : *docs) out.push_back(read_feature_record(d));
        return out;
    }
    // Meant for statements that give one number: it takes the first column of the first row and
    // expects an integer there. After a failed query it returns -1, which matches none of the
    // expected counts.
    std::int64_t count(const std::string& sql) {
        auto rows = db_query_rows(*kit.engine->db, sql, {});
        EXPECT_TRUE(rows);
        return rows ? std::get<std::int64_t>(rows->at(0)[0]) : -1;
    }
    // Counts waiting reads only. A job that is running or finished is left out, so tests about
    // those count the rows of jobs directly.
    std::int64_t queued_reads() {
        return count("SELECT COUNT(*) FROM docs WHERE kind='jobs' AND json_extract(data,'$.kind')='maps.geostream_fetch' "
                     "AND json_extract(data,'$.status')='queued'");
    }
    // Writes straight into the row, so nothing else about the feed changes and odd values are
    // possible. The value goes in as JSON, so a text needs its quotes, which dump supplies.
    void set_last_run(const std::string& id, const Json& value) {
        ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data=json_set(data,'$.last_run',json(?1)) WHERE id=?2",
                                     {value.dump(), id})
                        .ok());
    }
    // Left-over jobs would be counted by the next check, and an unfinished one also keeps the tick
    // from queuing its feed again.
    void clear_jobs() { ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM docs WHERE kind='jobs'", {}).ok()); }
};

TEST_F(LiveFeedsTest, SavingChecksTheFeed) {
    const Document mine = source();
    Context other = kit_org_context(kit, "Elsewhere");
    // This source really exists, so the refusal below is about whose it is and not about a missing
    // document.
    auto theirs = create_doc(other, "sources", {{"name", "Theirs"}, {"kind", "vector"}});
    ASSERT_TRUE(theirs.ok());
    struct Case {
        const char* name;
        Json data;
        const char* want;
    } cases[] = {
        {"interval 29", {{"interval_secs", 29}, {"source", mine.id}}, "A feed can be read at most every 30 seconds."},
        {"interval 0", {{"interval_secs", 0}, {"source", mine.id}}, "A feed can be read at most every 30 seconds."},
        {"interval -5", {{"interval_secs", -5}, {"source", mine.id}}, "A feed can be read at most every 30 seconds."},
        {"interval 30", {{"interval_secs", 30}, {"source", mine.id}}, "ok"},
        {"no source", Json::object(), "Choose the data source this feed should keep up to date."},
        {"another organisation's source", {{"source", theirs->id}}, "You cannot use that data source."},
        {"events need no source", {{"target", "events"}}, "ok"},
    };
    for (const auto& c : cases) {
        Json data = c.data;
        data["name"] = "F";
        if (!data.contains("url")) data["url"] = feed.url();
        auto made = create_doc(me, "geostreams", data);
        // Success and refusal are both turned into a text, so one column of the table can hold
        // either "ok" or the exact message.
        EXPECT_EQ(made.ok() ? std::string("ok") : made.error().message, c.want) << c.name;
    }
    // A stored address is not checked again when the change leaves it alone; a change of target is.
    const Document f = live_feed({{"target", "events"}});
    // The private address is written past the checks. Changing the interval must then work in
    // spite of it, while the change of target has to fail because this feed never had a source.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data=json_set(data,'$.url','http://10.1.2.3/x') WHERE id=?1", {f.id})
                    .ok());
    EXPECT_TRUE(update_doc(me, "geostreams", f.id, {{"interval_secs", 60}}).ok());
    auto retarget = update_doc(me, "geostreams", f.id, {{"target", "source"}});
    ASSERT_FALSE(retarget.ok());
    EXPECT_EQ(retarget.error().message, "Choose the data source this feed should keep up to date.");
    // Saving and changing feeds must not read them: the peer has not had a single request up to
    // here.
    EXPECT_TRUE(recorded_requests(feed.peer).empty());
}

TEST_F(LiveFeedsTest, PointRecordsIntoASource) {
    const Document s = source();
    const Document f = live_feed({{"format", "json_points"}, {"source", s.id}});
    // One usable record and three that are not: a latitude beyond 90, a missing longitude and a
    // bare text. They are skipped and counted without failing the read.
    feed.set(200, R"([{"lat":"48.1","lon":11.5,"name":"A"},{"lat":95,"lon":0},{"lat":1},"x"])");
    Json job = read_now(f);
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"], (Json{{"count", 1},
                                   {"geostream", f.id},
                                   {"message", "Loaded 1 items. 3 entries had no usable position and were skipped."}}));
    auto stored_features = features(s.id);
    ASSERT_EQ(stored_features.size(), 1u);
    EXPECT_EQ(stored_features[0].geometry, (Json{{"type", "Point"}, {"coordinates", {11.5, 48.1}}}));
    EXPECT_EQ(stored_features[0].label, std::optional<std::string>("A"));
    EXPECT_FALSE(stored_features[0].fid);
    Json status = stored("geostreams", f.id).data;
    EXPECT_EQ(status["last_status"], "ok");
    EXPECT_EQ(status["last_count"], 1);
    EXPECT_EQ(status["run_count"], 1);
    const std::string last_run = status["last_run"];
    // The time must have the form of 1970-01-01T00:00:00.000Z, which is 24 characters long, with
    // the T at position 10 and the point at 19. The tick works out from this text when the feed is
    // due.
    ASSERT_EQ(last_run.size(), 24u) << last_run;
    EXPECT_EQ(last_run[10], 'T');
    EXPECT_EQ(last_run[19], '.');
    EXPECT_EQ(last_run.back(), 'Z');
    EXPECT_EQ(stored("sources", s.id).data["status"], "ready");

    Json many = Json::array();
    // The remainder keeps the longitudes between 0 and 179, so no record is skipped for its
    // position and the limit of 20000 is the only thing that shortens the list.
    for (int i = 0; i < 25000; ++i) many.push_back({{"lat", 1}, {"lon", i % 180}});
    feed.json(many);
    job = read_now(f);
    ASSERT_EQ(job["status"], "succeeded") << job["error"];
    EXPECT_EQ(job["result"]["message"], "Loaded 20000 items. Only the first 20000 were used.");
    // The count is 20000 and not 20001: without a mode, a read replaces the feature that the first
    // one stored.
    EXPECT_EQ(stored("sources", s.id).data["feature_count"], 20000);
    EXPECT_EQ(stored("geostreams", f.id).data["run_count"], 2);

    // An object that wraps a list is valid JSON but not a list of records, so the read fails with
    // a message about the shape.
    feed.json({{"items", Json::array()}});
    job = read_now(f);
    EXPECT_EQ(job["error"], "This feed should be a list of records, each with a latitude and a longitude.");
}

TEST_F(LiveFeedsTest, FailedReadsLeaveTheirStatus) {
    const Document s = source();
    const Document f = live_feed({{"source", s.id}});
    // The failed read is recorded on the job and on the feed alike. It also counts as a run, so
    // run_count goes to 1 here and to 2 after the unreadable answer.
    feed.set(503, "busy");
    Json job = read_now(f);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], "The feed answered with an error (code 503).");
    Json status = stored("geostreams", f.id).data;
    EXPECT_EQ(status["last_status"], "error");
    EXPECT_EQ(status["last_message"], "The feed answered with an error (code 503).");
    EXPECT_EQ(status["last_count"], 0);
    EXPECT_EQ(status["run_count"], 1);

    feed.set(200, "not json");
    EXPECT_EQ(read_now(f)["error"], "The feed did not return readable JSON data.");
    EXPECT_EQ(stored("geostreams", f.id).data["run_count"], 2);

    // A redirect is not followed but reported, and the user has to store the final address.
    feed.set(302, "");
    EXPECT_EQ(read_now(f)["error"], "The address sends you on to another address (code 302). Give the final address.");

    // A login header with a line feed is refused before anything is sent; a good one arrives as stored.
    const std::size_t before = recorded_requests(feed.peer).size();
    // Writes the header directly into the stored feed, so it is the read, not the saving, that has
    // to deal with it.
    auto set_header = [&](const std::string& header) {
        ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data=json_set(data,'$.auth_header',?1) WHERE id=?2",
                                     {header, f.id})
                        .ok());
    };
    set_header("Bearer abc\n");
    EXPECT_EQ(read_now(f)["error"], "The login header of this feed is not valid. Check it and try again.");
    EXPECT_EQ(recorded_requests(feed.peer).size(), before);
    // The two spaces and the tab show that the value is sent just as it is, neither trimmed nor
    // tidied.
    set_header("Token  x\ty");
    feed.json(collection(Json::array()));
    EXPECT_EQ(read_now(f)["status"], "succeeded");
    auto last = last_recorded_request(feed.peer);
    ASSERT_TRUE(last);
    std::optional<std::string> sent;
    // The name is looked for in both spellings, since the case of header names has no meaning in
    // HTTP.
    for (const auto& [name, value] : last->headers)
        if (name == "Authorization" || name == "authorization") sent = value;
    EXPECT_EQ(sent, std::optional<std::string>("Token  x\ty"));

    // A job naming another organisation's feed writes nothing.
    Context other = kit_org_context(kit, "Elsewhere");
    // The job is queued directly in the other organisation with the id of a feed it does not own,
    // so the job itself has to check the owner.
    auto queued = enqueue_job(other, kFeedJobKind, "", {{"geostream", f.id}}, std::nullopt, false);
    ASSERT_TRUE(queued.ok()) << queued.error().message;
    const Json before_status = stored("geostreams", f.id).data;
    ASSERT_TRUE(run_jobs_now(kit));
    EXPECT_EQ(stored("jobs", queued->id).data["error"], "This feed no longer exists.");
    // The whole data is compared, so not even the status or the number of runs may change. The
    // other organisation is told only that the feed does not exist.
    EXPECT_EQ(stored("geostreams", f.id).data, before_status);

    // The creator lost the right to write sources.
    Context reader = kit_user_context(kit, {"viewer"});
    // The job is queued in the kit's organisation in the name of a user who is only a viewer. The
    // rights are therefore checked when the job runs, against the person it runs for.
    auto job_of_reader = enqueue_job(system_for(me, kit.org, reader.actor.user_id), kFeedJobKind, "",
                                     {{"geostream", f.id}}, std::nullopt, false);
    ASSERT_TRUE(job_of_reader.ok());
    ASSERT_TRUE(run_jobs_now(kit));
    EXPECT_EQ(stored("jobs", job_of_reader->id).data["error"],
              "The person who set up this feed is no longer allowed to change this data.");
}

TEST_F(LiveFeedsTest, DownloadLimits) {
    // The peer waits 2 seconds and the download is given 1, so it has to give up before the answer
    // comes.
    FakePeer slow = serve_fake_peer(sleeping_response(std::chrono::milliseconds(2000), json_response(Json::array())));
    auto late = download_feed(slow.base + "/f", std::nullopt, 1 << 20, 1);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message, "The feed did not answer. Check its address and try again later.");

    // The setting is in megabytes, and feeds have a ceiling of their own: 2048 gives 64 MB, or
    // 67108864 bytes, while 1 gives 1 MB, or 1048576 bytes.
    const std::uint64_t limit = feed_byte_limit(2048);
    EXPECT_EQ(limit, 64ull << 20);
    EXPECT_EQ(feed_byte_limit(1), 1ull << 20);
    // Served from another process, so the peak below is the reader's own.
    const auto folder = make_temp_folder("vuo-feed-");
    {
        // The brackets and limit - 1 spaces make limit + 1 bytes, the smallest size that is too
        // big. The content is a valid empty list, so nothing but its size can be the reason for
        // refusing it. The block closes the file before the server reads it.
        std::ofstream out(folder / "big.json", std::ios::binary);
        out << "[" << std::string(limit - 1, ' ') << "]";
    }
    const std::uint16_t port = testing::free_port();
    auto started = testing::run_shell("python3 -m http.server --bind 127.0.0.1 " + std::to_string(port) + " --directory " +
                                      testing::shell_quote(folder.string()) + " >/dev/null 2>&1 & echo $!");
    const std::string pid = started.out.substr(0, started.out.find('\n'));
    bool up = false;
    // Asks up to 1200 times with pauses of 25 ms, about 30 seconds, since the server needs a
    // moment before it takes connections.
    for (int i = 0; i < 1200 && !up; ++i) {
        up = testing::http_get(port, "/").status == 200;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(up);
    auto refused = download_feed("http://127.0.0.1:" + std::to_string(port) + "/big.json", std::nullopt, limit, 60);
    // The server is stopped, and its end awaited, before the folder is deleted and before the
    // first assertion that could leave the test.
    testing::run_shell("kill " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done");
    std::filesystem::remove_all(folder);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The feed is bigger than the upload limit, so it was not read.");
    // On Linux ru_maxrss is in kilobytes, so the bound is 300 MB. It is the highest use since the
    // process started and so includes the 64 MB text built above; a reader that kept many copies
    // of the body would pass the bound.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss, 300L * 1024) << "peak resident kilobytes";
}

TEST(LiveFeedsUploadLimit, SmallUploadLimitBoundsTheFeed) {
    TestKit kit = start_test_kit({}, [](Config& c) { c.max_upload_mb = 1; });
    Context me = kit_user_context(kit, {"editor"});
    FakePeer peer = serve_fake_peer([](const RecordedRequest&) {
        // The opening bracket, 1048575 spaces, the closing bracket and a last space make 1048578
        // bytes, two over the limit of 1 MB. Unlike the test before, this one goes through a job
        // and so shows that the configured upload limit reaches the download.
        return FakeResponse{"application/json", "[" + std::string((1u << 20) - 1, ' ') + "] ", 200};
    });
    auto s = create_doc(me, "sources", {{"name", "S"}});
    ASSERT_TRUE(s.ok());
    auto f = create_doc(me, "geostreams", {{"name", "F"}, {"url", peer.base + "/x"}, {"source", s->id}});
    ASSERT_TRUE(f.ok()) << f.error().message;
    auto job = run_action(me, "geostreams", f->id, "run_now", Json::object());
    ASSERT_TRUE(job.ok());
    ASSERT_TRUE(run_jobs_now(kit));
    auto done = load_doc(*kit.engine, "jobs", (*job)["id"].get<std::string>());
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((**done).data["error"], "The feed is bigger than the upload limit, so it was not read.");
}

TEST_F(LiveFeedsTest, ModesKeepOrReplaceFeatures) {
    const Document s = source();
    const Document f = live_feed({{"source", s.id}, {"mode", "upsert"}, {"id_field", "code"}});
    // Two features are there before the first read. The feed will bring a new 17 but no 18, so 18
    // shows whether upsert leaves alone what it does not mention.
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, s.id, me.actor.user_id,
                                {NewFeature{std::string("17"), std::nullopt, Json{{"type", "Point"}, {"coordinates", {0, 0}}},
                                            {{"old", true}}},
                                 NewFeature{std::string("18"), std::nullopt, Json{{"type", "Point"}, {"coordinates", {1, 1}}},
                                            {{"old", true}}}}));
    // The number 17 in the code property has to match the stored id, which is the text 17. The
    // second feature has a null there, so its own id y is used instead.
    feed.json(collection({point_feature("x", 5, 5, {{"code", 17}}), point_feature("y", 6, 6, {{"code", nullptr}})}));
    ASSERT_EQ(read_now(f)["status"], "succeeded");
    // The second read of the same data has to replace 17 and y again. If it only added them, the
    // counts below would be 2.
    ASSERT_EQ(read_now(f)["status"], "succeeded");
    std::map<std::string, int> fids;
    for (const auto& feature : features(s.id)) ++fids[feature.fid.value_or("(none)")];
    EXPECT_EQ(fids, (std::map<std::string, int>{{"17", 1}, {"18", 1}, {"y", 1}}));
    EXPECT_EQ(stored("sources", s.id).data["feature_count"], 3);

    // A refused third insert leaves the features as they were, for both modes that delete first.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER refuse_third BEFORE INSERT ON docs WHEN new.kind='features' AND "
                                 "json_extract(new.data,'$.properties.n') = 3 BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                 {})
                    .ok());
    Json refused = Json::array();
    // The trigger refuses the feature with n = 3, so two inserts have already gone through when
    // the read fails. All four carry the code 17, which makes upsert delete the stored 17 first.
    for (int n = 1; n <= 4; ++n) refused.push_back(point_feature("r" + std::to_string(n), n, n, {{"n", n}, {"code", 17}}));
    feed.json(collection(refused));
    const Json source_before = stored("sources", s.id).data;
    for (const char* mode : {"upsert", "replace"}) {
        ASSERT_TRUE(update_doc(me, "geostreams", f.id, {{"mode", mode}}).ok());
        EXPECT_EQ(read_now(f)["status"], "failed") << mode;
        // Still three features: what was deleted and the two inserts before the refusal are undone
        // together. Count and box on the source must not move either, or they would describe
        // features that are not there.
        EXPECT_EQ(features(s.id).size(), 3u) << mode;
        Json after = stored("sources", s.id).data;
        EXPECT_EQ(after["feature_count"], source_before["feature_count"]) << mode;
        EXPECT_EQ(after["bbox"], source_before["bbox"]) << mode;
    }
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DROP TRIGGER refuse_third", {}).ok());

    // The loop has left the feed in replace mode. An empty list is a good answer and not an error,
    // so it clears the source.
    feed.json(Json::array());
    ASSERT_EQ(read_now(f)["result"]["message"], "Loaded 0 items.");
    EXPECT_TRUE(features(s.id).empty());
    ASSERT_TRUE(update_doc(me, "geostreams", f.id, {{"mode", "append"}}).ok());
    feed.json(collection({point_feature("a", 1, 1)}));
    read_now(f);
    // Append does not compare ids, so reading the same feature a twice stores it twice.
    read_now(f);
    EXPECT_EQ(features(s.id).size(), 2u);
}

TEST_F(LiveFeedsTest, RecordsIntoWorldEvents) {
    const Document f = live_feed({{"target", "events"}, {"format", "json_points"}});
    // The start is given once as the number 0 and once as the text 0, and both must give the first
    // moment of 1970. A magnitude of 6.5 makes the first event major, while the second comes out
    // as info although its severity says Severe.
    feed.set(200, R"([{"name":"Quake","time":0,"mag":6.5,"lat":1,"lon":2},)"
                  R"({"name":"Text","time":"0","severity":"Severe","mag":2,"lat":1,"lon":2}])");
    Json job = read_now(f);
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // The first round checks the events and reads the feed again; the second expects the same two.
    // A read that added events without looking for earlier ones would leave four.
    for (int round = 0; round < 2; ++round) {
        auto rows = db_query_rows(*kit.engine->db,
                                  "SELECT data FROM docs WHERE kind='world_events' ORDER BY json_extract(data,'$.title')", {});
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 2u);
        Json quake = Json::parse(std::get<std::string>((*rows)[0][0]));
        EXPECT_EQ(quake["title"], "Quake");
        EXPECT_EQ(quake["starts_at"], "1970-01-01T00:00:00.000Z");
        EXPECT_EQ(quake["severity"], "major");
        EXPECT_EQ(quake["category"], "other");
        // The records have no id of their own, so one is made from the title and the start. It is
        // the same on each read, and that lets a later read find the event again.
        EXPECT_EQ(quake["external_id"], "Quake@1970-01-01T00:00:00.000Z");
        EXPECT_EQ(quake["source_name"], "Quakes");
        Json text = Json::parse(std::get<std::string>((*rows)[1][0]));
        EXPECT_EQ(text["starts_at"], "1970-01-01T00:00:00.000Z");
        EXPECT_EQ(text["severity"], "info");
        if (round == 0) {
            ASSERT_EQ(read_now(f)["status"], "succeeded");
        }
    }
}

TEST_F(LiveFeedsTest, TickQueuesDueFeeds) {
    const Document s = source();
    const Document f = live_feed({{"source", s.id}});
    feed.json(Json::array());
    // A real read first, so the feed has a stored last run. Its finished job is then cleared away,
    // so it does not disturb the counts.
    EXPECT_EQ(read_now(f)["status"], "succeeded");
    clear_jobs();

    // The default interval of 300 seconds from the stored read.
    set_last_run(f.id, time_text_of_millis(wall_millis() - 299000));
    run_ticks_now(kit);
    EXPECT_EQ(queued_reads(), 0);
    // At exactly 300 seconds the feed is due, while at 299 it was not. Time only goes on between
    // this line and the pass, so the result does not depend on the speed of the machine.
    set_last_run(f.id, time_text_of_millis(wall_millis() - 300000));
    run_ticks_now(kit);
    EXPECT_EQ(queued_reads(), 1);
    run_ticks_now(kit);
    EXPECT_EQ(queued_reads(), 1) << "no second read while one is queued";
    for (const char* status : {"running", "cancelling"}) {
        ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data=json_set(data,'$.status',?1) WHERE kind='jobs'",
                                     {std::string(status)})
                        .ok());
        run_ticks_now(kit);
        // Here the rows of jobs are counted, not the queued reads: the one job is no longer
        // queued, and a second would show only in the total.
        EXPECT_EQ(count("SELECT COUNT(*) FROM docs WHERE kind='jobs'"), 1) << status;
    }
    clear_jobs();

    // Each last run is set just before its pass, so a slow machine moves it by far less than a second.
    struct Case {
        const char* name;
        Json interval;
        // How long ago the last read was, in milliseconds. Empty means that no last run is stored,
        // and a negative number lies in the future: -3600000 is an hour ahead.
        std::optional<std::int64_t> ago_ms;
        // When not null, this is stored as the last run just as it is, for a value that is no
        // time.
        Json fixed;
        bool due;
    } cases[] = {
        {"29 stored reads as 30", 29, 30000, nullptr, true},
        {"29 stored, 29 s ago", 29, 29000, nullptr, false},
        {"a fraction reads as 300", 60.5, 299000, nullptr, false},
        {"a text reads as 300", "60", 300000, nullptr, true},
        {"no last run", 300, std::nullopt, nullptr, true},
        {"an unparsable last run", 300, std::nullopt, "yesterday", true},
        {"a future last run", 300, -3600000, nullptr, false},
    };
    for (const auto& c : cases) {
        // The old last run is removed first, so a case without one does not inherit it from the
        // case before. The interval is written as JSON directly into the row, which keeps 60.5 a
        // fraction and "60" a text and allows 29, which saving would refuse.
        ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                     "UPDATE docs SET data=json_set(json_remove(data,'$.last_run'),'$.interval_secs',json(?1)) "
                                     "WHERE id=?2",
                                     {c.interval.dump(), f.id})
                        .ok());
        if (c.ago_ms) set_last_run(f.id, time_text_of_millis(wall_millis() - *c.ago_ms));
        if (!c.fixed.is_null()) set_last_run(f.id, c.fixed);
        run_ticks_now(kit);
        EXPECT_EQ(queued_reads(), c.due ? 1 : 0) << c.name;
        // Without this, the unfinished job of one case would keep the feed from being queued in
        // the next.
        clear_jobs();
    }

    // Paused: nothing by the tick, but the button still reads.
    ASSERT_TRUE(update_doc(me, "geostreams", f.id, {{"enabled", false}}).ok());
    run_ticks_now(kit);
    EXPECT_EQ(queued_reads(), 0);
    ASSERT_TRUE(run_action(me, "geostreams", f.id, "run_now", Json::object()).ok());
    ASSERT_TRUE(run_action(me, "geostreams", f.id, "run_now", Json::object()).ok());
    // The button does not look for a read that is already waiting, as the tick does, so pressing
    // it twice gives two jobs.
    EXPECT_EQ(queued_reads(), 2);
    clear_jobs();
    ASSERT_TRUE(update_doc(me, "geostreams", f.id, {{"enabled", true}}).ok());

    // A disabled creator's feed is never queued, and nothing is printed.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data=json_set(data,'$.status','disabled') WHERE id=?1",
                                 {*me.actor.user_id})
                    .ok());
    std::ostringstream err;
    // Everything written to the error stream is caught in err during the pass. The old buffer is
    // put back before the checks, because err ends with this test and the stream must not point to
    // it any longer.
    auto* old = std::cerr.rdbuf(err.rdbuf());
    run_ticks_now(kit);
    std::cerr.rdbuf(old);
    EXPECT_EQ(queued_reads(), 0);
    EXPECT_EQ(err.str().find("could not queue feed"), std::string::npos) << err.str();
}

TEST_F(LiveFeedsTest, FailingQueueIsPrinted) {
    const Document f = live_feed({{"target", "events"}});
    // The feed has never been read and so is due, but the trigger makes the database refuse its
    // job. This gives a failure in queuing itself, with nothing wrong with the feed.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER refuse_jobs BEFORE INSERT ON docs WHEN new.kind='jobs' BEGIN "
                                 "SELECT RAISE(ABORT, 'no jobs today'); END",
                                 {})
                    .ok());
    std::ostringstream err;
    auto* old = std::cerr.rdbuf(err.rdbuf());
    auto pass = queue_due_feeds(kit_system_context(kit));
    std::cerr.rdbuf(old);
    // A feed that cannot be queued is reported on the error stream with its id, and the pass as a
    // whole still succeeds.
    EXPECT_TRUE(pass.ok());
    EXPECT_NE(err.str().find("could not queue feed " + f.id + ": "), std::string::npos) << err.str();
}

TEST_F(LiveFeedsTest, ShortStoredIntervalStillRecordsTheRead) {
    const Document f = live_feed({{"target", "events"}});
    // Saving refuses an interval under 30, so the 10 is written directly. The read has to store
    // its status on the feed even so; without a new last run the feed would be due again at each
    // tick.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data=json_set(data,'$.interval_secs',10) WHERE id=?1",
                                 {f.id})
                    .ok());
    feed.json(Json::array());
    Json job = read_now(f);
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_TRUE(stored("geostreams", f.id).data["last_run"].is_string());
    clear_jobs();
    run_ticks_now(kit);
    EXPECT_EQ(queued_reads(), 0) << "due again only after 30 seconds";
    // Moves the clock past the 30 seconds that apply in place of the stored 10, so the test does
    // not have to wait.
    advance_clock(std::chrono::seconds(31));
    run_ticks_now(kit);
    EXPECT_EQ(queued_reads(), 1);
}

TEST_F(LiveFeedsTest, TickCostsOneStatementWhenNothingIsDue) {
    const Document f = live_feed({{"target", "events"}});
    const std::string now = now_text();
    // Feeds put in place directly: 1,000 read a moment ago, none of them due.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1000) "
                                 "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
                                 "SELECT 'feed' || i, 'geostreams', ?1, json_set(data, '$.last_run', ?2), ?2, ?2, ?3 "
                                 "FROM n, (SELECT data FROM docs WHERE id = ?4)",
                                 {kit.org, now, *me.actor.user_id, f.id})
                    .ok());
    // The feed the others were copied from has not been read yet and would be due, so it gets the
    // same time as the rest.
    set_last_run(f.id, Json(now));
    // The watch is made after the setup, so that it sees the statements of the pass alone. One
    // statement for 1,001 feeds means that the database picks out the due ones and the feeds are
    // not looked at one by one.
    testing::AnalysisStatementWatch watch(kit);
    ASSERT_TRUE(queue_due_feeds(kit_system_context(kit)).ok());
    EXPECT_EQ(watch.expanded.size(), 1u);
    EXPECT_EQ(queued_reads(), 0);
}

TEST_F(LiveFeedsTest, NoFeedIsStarved) {
    const Document f = live_feed({{"target", "events"}});
    // 10,001 due feeds, read long ago in the order of their number; the kit's own feed was read last.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 10000) "
                                 "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
                                 "SELECT printf('feed%05d', i), 'geostreams', ?1, "
                                 "json_set(data, '$.last_run', strftime('%Y-%m-%dT%H:%M:%fZ', '2020-01-01', '+' || i || ' seconds')), "
                                 "?2, ?2, ?3 FROM n, (SELECT data FROM docs WHERE id = ?4)",
                                 {kit.org, now_text(), *me.actor.user_id, f.id})
                    .ok());
    // The last of the 10,000 others was read 10,000 seconds into 2020, at 02:46:40 on the first of
    // January. A time in 2021 puts this feed behind all of them.
    set_last_run(f.id, Json("2021-01-01T00:00:00.000Z"));
    // With 10,001 feeds due, the limit lets 10,000 through, longest unread first. They run from
    // feed00001 to feed10000, and the kit's own feed is the one left out.
    auto due = due_feed_rows(*kit.engine->db, now_text(), kMaxFeedsPerPass);
    ASSERT_TRUE(due.ok());
    ASSERT_EQ(due->size(), 10000u);
    EXPECT_EQ(due->front().id, "feed00001");
    EXPECT_EQ(due->back().id, "feed10000");

    // Smaller passes over 101 of them: the feeds read after one pass are not due in the next, so the one
    // left over gets its turn.
    auto queued_for = [&](const std::string& id) {
        // Counts the jobs for one feed in whatever state they are, so a finished one would be
        // found as well.
        return count("SELECT COUNT(*) FROM docs WHERE kind='jobs' AND json_extract(data,'$.payload.geostream')='" + id + "'");
    };
    // The numbers are padded to five digits, so comparing the ids as texts goes by number and
    // feed00001 to feed00100 remain. The LIKE condition protects the kit's own feed, which makes
    // 101.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM docs WHERE kind='geostreams' AND id > 'feed00100' AND id LIKE 'feed%'", {}).ok());
    feed.json(Json::array());
    ASSERT_TRUE(queue_due_feeds_within(kit_system_context(kit), 100).ok());
    EXPECT_EQ(queued_reads(), 100);
    EXPECT_EQ(queued_for(f.id), 0) << "the one read last waits";
    // Running the jobs gives the 100 feeds a new last run. This is what takes them out of the next
    // pass and makes room for the one that waited.
    ASSERT_TRUE(run_jobs_now(kit));
    ASSERT_TRUE(queue_due_feeds_within(kit_system_context(kit), 100).ok());
    EXPECT_EQ(queued_for(f.id), 1);
    // Only the feed left over is queued. The 100 others were read a moment ago and are not due
    // again before their interval has passed.
    EXPECT_EQ(queued_reads(), 1);
}

}  // namespace
}  // namespace vuo
