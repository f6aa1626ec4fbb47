// Vector processing on the kit's real engine: every operation over a small source, refusals before any
// charge, the copy's secrecy and organisation, and the clean-up and refund of a job that does not finish.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/geom/spatial.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/process.h"
#include "tests/modules/credits/credits_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Runs vector processing jobs against a test engine and inspects what they leave in the database.
// The helpers build a source, queue a geo.process job, run it at once and read back the job
// document, the copied features and the number of sources. Some tests skip the queue and call
// read_process_operation and process_geometry directly, since those two turn parameters into an
// operation and an operation into a shape. Where a state cannot be made through the normal calls,
// the tests edit stored rows with SQL or let a trigger act in the middle of a run. Billing is off
// unless a test asks for it.
TestKit process_kit(bool billing = false) {
    return start_test_kit({}, [billing](Config& c) { c.billing = billing; });
}

// An empty geometry makes a feature without a shape, which the operations count as skipped. The
// label is left unset here, so a test that wants one sets it on the returned value.
NewFeature process_feature(std::optional<std::string> fid, std::optional<Json> geometry, Json properties = Json::object()) {
    NewFeature f;
    f.fid = std::move(fid);
    f.geometry = std::move(geometry);
    f.properties = std::move(properties);
    return f;
}

const Json kProcessSquare = Json::parse(R"({"type":"Polygon","coordinates":[[[11,51],[12,51],[12,52],[11,52],[11,51]]]})");

// "Sites": the point [10, 50] with fid "a" and {"n": 1}, a square whose fid is the number 17, one without shape.
std::string process_sites(const TestKit& kit, const Context& ctx, const std::string& org) {
    auto source = create_doc(ctx, "sources", Json{{"name", "Sites"}, {"kind", "vector"}});
    EXPECT_TRUE(source) << source.error().message;
    std::vector<NewFeature> rows = {
        process_feature("a", Json{{"type", "Point"}, {"coordinates", {10, 50}}}, Json{{"n", 1}}),
        process_feature("17", kProcessSquare),
        process_feature(std::nullopt, std::nullopt),
    };
    EXPECT_TRUE(insert_features(*kit.engine, org, source->id, ctx.actor.user_id, rows));
    // NewFeature takes its fid as text, so a numeric fid has to be written into the stored row
    // afterwards. The statement matches on the source id as well, which leaves a fid of '17' in
    // another source alone.
    EXPECT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data=json_set(data,'$.fid',17) WHERE kind='features' AND "
                                 "json_extract(data,'$.source')=? AND json_extract(data,'$.fid')='17'",
                                 {source->id})
                    .ok());
    return source->id;
}

// Gives back the job's stored data with its id added. When the queue refuses the job, the result
// holds just the key "queued" with the refusal message and has no status, so a caller can tell a
// refusal at the queue from a job that ran and failed. The job document is read as the kit's
// administrator, whichever user queued it.
Json process_job(const TestKit& kit, const Context& ctx, const Json& payload) {
    auto job = enqueue_job(ctx, "geo.process", "", payload, std::nullopt, false);
    if (!job) return Json{{"queued", job.error().message}};
    auto ran = run_jobs_now(kit);
    EXPECT_TRUE(ran) << ran.error().message;
    auto doc = get_doc(kit_admin_context(kit), "jobs", job->id);
    EXPECT_TRUE(doc);
    Json data = doc->data;
    data["id"] = job->id;
    return data;
}

// The limit of 10000 is above the largest source made here, 2500 features, so a size check on the
// result sees the whole source.
std::vector<FeatureRecord> process_features(const TestKit& kit, const std::string& org, const std::string& source) {
    auto docs = list_features(*kit.engine, org, source, std::nullopt, 10000, 0);
    EXPECT_TRUE(docs) << docs.error().message;
    std::vector<FeatureRecord> out;
    if (docs)
        for (const auto& d : *docs) out.push_back(read_feature_record(d));
    return out;
}

// Counts over all organisations, so a source left behind anywhere changes the number. A failed
// query gives -1, which no real count can equal.
std::int64_t process_source_count(const TestKit& kit) {
    auto rows = db_query_rows(*kit.engine->db, "SELECT count(*) FROM docs WHERE kind='sources'", {});
    return rows && !rows->empty() ? std::get<std::int64_t>(rows->front().front()) : -1;
}

}  // namespace

TEST(GeoProcessTest, CentroidsKeepIdsLabelsAndPropertiesAndTheSourceIsDescribed) {
    TestKit kit = process_kit();
    Context admin = kit_admin_context(kit);
    const std::string sites = process_sites(kit, admin, kit.org);
    Json job = process_job(kit, admin, {{"operation", "centroids"}, {"source", sites}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& r = job["result"];
    // Of the three features in "Sites" the one without a shape is skipped, and feature_count on
    // the new source must agree with the two that were processed.
    EXPECT_EQ(r["processed"], 2);
    EXPECT_EQ(r["skipped"], 1);
    auto made = get_doc(admin, "sources", r["source"].get<std::string>());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->data["name"], "Sites - centroids");
    EXPECT_EQ(made->data["kind"], "vector");
    EXPECT_EQ(made->data["status"], "ready");
    EXPECT_EQ(made->data["description"], "Made from \"Sites\".");
    EXPECT_EQ(made->data["feature_count"], 2);
    auto features = process_features(kit, kit.org, made->id);
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[0].fid, "a");
    EXPECT_EQ(features[0].properties, (Json{{"n", 1}}));
    EXPECT_EQ(features[0].geometry, (Json{{"type", "Point"}, {"coordinates", {10.0, 50.0}}}));
    // The square's fid was stored as the number 17, and a fid that is not text is dropped rather
    // than turned into "17".
    EXPECT_FALSE(features[1].fid);
    EXPECT_EQ(features[1].geometry["type"], "Point");
    // The square spans 11 to 12 and 51 to 52, so its centre is 11.5, 51.5. The centre is
    // calculated in floating point, hence the tolerance.
    EXPECT_NEAR(features[1].geometry["coordinates"][0].get<double>(), 11.5, 1e-9);
    EXPECT_NEAR(features[1].geometry["coordinates"][1].get<double>(), 51.5, 1e-9);
    // The input is only read.
    EXPECT_EQ(process_features(kit, kit.org, sites).size(), 3u);
}

TEST(GeoProcessTest, EachOperationShapesOrSkipsAFeature) {
    const Json point = Json::parse(R"({"type":"Point","coordinates":[10,50]})");
    const Json line = Json::parse(R"({"type":"LineString","coordinates":[[0,0],[1,1]]})");
    const Json multi = Json::parse(R"({"type":"MultiPoint","coordinates":[[0,0],[1,1],[2,2]]})");
    // A default context is enough because none of the parameters below refers to a stored
    // document; the clip case brings its shape along instead of an area id.
    Context none;
    auto op = [&](const char* name, const Json& params) {
        auto read = read_process_operation(none, name, params);
        EXPECT_TRUE(read) << read.error().message;
        return *read;
    };
    const ProcessOperation boxes = op("bounding_boxes", nullptr);
    // A single point still gets a polygon, with its west and east edges both at 10 and its south
    // and north edges both at 50.
    EXPECT_EQ(process_geometry(boxes, point), bbox_polygon(10, 50, 10, 50));
    EXPECT_EQ(process_geometry(boxes, kProcessSquare), bbox_polygon(11, 51, 12, 52));
    // Without any coordinates there is no extent to draw, so the result is empty and not a box at
    // some default position.
    EXPECT_FALSE(process_geometry(boxes, Json::parse(R"({"type":"Point","coordinates":[]})")));

    const ProcessOperation buffer = op("buffer", {{"radius_km", 1}});
    EXPECT_EQ(process_geometry(buffer, point), circles_around(10, 50, 1, 32));
    // Unlike circles below, buffer gives nothing for a polygon or a line. It takes points, and for
    // a MultiPoint it returns one MultiPolygon with a member for each of the three points.
    EXPECT_FALSE(process_geometry(buffer, kProcessSquare));
    EXPECT_FALSE(process_geometry(buffer, line));
    auto rings = process_geometry(buffer, multi);
    ASSERT_TRUE(rings);
    EXPECT_EQ((*rings)["type"], "MultiPolygon");
    EXPECT_EQ((*rings)["coordinates"].size(), 3u);

    const ProcessOperation circles = op("circles", {{"radius_km", 2000}});
    EXPECT_EQ(process_geometry(circles, point), circles_around(10, 50, 2000, 32));
    // The circle for a polygon is drawn around its centre, 11.5, 51.5, and takes no account of the
    // polygon's own size. The radius of 2000 km is the largest one accepted.
    EXPECT_EQ(process_geometry(circles, kProcessSquare), circles_around(11.5, 51.5, 2000, 32));

    // The area covers 9.5 to 10.5 by 49.5 to 50.5. The point at 10, 50 lies inside and comes back
    // unchanged; the square starts at 11, 51, wholly outside, and gives nothing.
    const ProcessOperation clip = op("clip", {{"geometry", Json::parse(R"({"type":"Polygon","coordinates":[[[9.5,49.5],[10.5,49.5],[10.5,50.5],[9.5,50.5],[9.5,49.5]]]})")}});
    EXPECT_EQ(process_geometry(clip, point), point);
    EXPECT_FALSE(process_geometry(clip, kProcessSquare));
    // A shape reaching beyond the area keeps its whole shape.
    const Json across = Json::parse(R"({"type":"LineString","coordinates":[[10,50],[30,60]]})");
    EXPECT_EQ(process_geometry(clip, across), across);

    // A tolerance of zero is allowed and must leave the shape exactly as it was, with its vertices
    // in the same order.
    const ProcessOperation simplify = op("simplify", {{"tolerance_km", 0}});
    EXPECT_EQ(process_geometry(simplify, kProcessSquare), kProcessSquare);
    EXPECT_EQ(process_geometry(op("centroids", nullptr), point), (Json{{"type", "Point"}, {"coordinates", {10.0, 50.0}}}));
}

TEST(GeoProcessTest, RefusalsComeBeforeAnyChargeOrSource) {
    TestKit kit = process_kit(true);
    Context admin = kit_admin_context(kit);
    give_credits(kit, kit.org, 10);
    const std::string sites = process_sites(kit, admin, kit.org);
    // An area of interest that exists but has no geometry. This must fail with a different message
    // from an area id that is not found.
    auto bare = create_doc(admin, "aois", Json{{"name", "Bare"}});
    const char* tolerance = "simplify needs a tolerance of zero or more kilometres, such as {\"tolerance_km\": 0.5}";
    const char* radius = "the radius must be between 0.001 and 2,000 km";
    // A null params or output_name means that the key is left out of the payload. That is
    // different from an empty object, so simplify is tried both with {} and with no parameters at
    // all.
    struct Case {
        const char* operation;
        Json params;
        Json output_name;
        const char* error;  // empty: it succeeds
    };
    // The cases sit on both sides of the limits: a radius of 0.0009 is refused and 0.001 accepted,
    // 2000 accepted and 2000.5 refused, and a name may have 200 characters but not 201. A
    // tolerance of -0.0 counts as zero and not as negative, while the text "0.5" is refused
    // because it is not a number.
    std::vector<Case> cases = {
        {"simplify", {{"tolerance_km", -1}}, nullptr, tolerance},
        {"simplify", {{"tolerance_km", "0.5"}}, nullptr, tolerance},
        {"simplify", Json::object(), nullptr, tolerance},
        {"simplify", nullptr, nullptr, tolerance},
        {"simplify", {{"tolerance_km", -0.0}}, nullptr, ""},
        {"buffer", {{"radius_km", 0.0009}}, nullptr, radius},
        {"buffer", {{"radius_km", 2000.5}}, nullptr, radius},
        {"circles", Json::object(), nullptr, radius},
        {"buffer", {{"radius_km", 0.001}}, nullptr, ""},
        {"circles", {{"radius_km", 2000}}, nullptr, ""},
        {"clip", Json::object(), nullptr,
         "clip needs an area of interest, such as {\"aoi\": \"<area id>\"}, or a shape, such as {\"geometry\": {...}}"},
        {"clip", {{"geometry", nullptr}}, nullptr,
         "clip needs an area of interest, such as {\"aoi\": \"<area id>\"}, or a shape, such as {\"geometry\": {...}}"},
        {"clip", {{"geometry", "box"}}, nullptr, "GeoJSON must be an object"},
        {"clip", {{"aoi", "nosuch"}}, nullptr, "area not found"},
        {"centroids", nullptr, std::string(201, 'n'), "the output name is too long (max 200 characters)"},
        {"centroids", nullptr, std::string(200, 'n'), ""},
    };
    // Added afterwards because the id is known only once the area has been created.
    if (bare) cases.push_back({"clip", {{"aoi", bare->id}}, nullptr, "that area of interest has no shape"});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.params.dump() + " " + c.output_name.dump().substr(0, 20));
        // Both counts are taken anew for every case, since the cases that succeed leave a source
        // of their own behind and would spoil a baseline taken once before the loop.
        const std::int64_t sources = process_source_count(kit);
        const std::size_t ledger = ledger_docs(kit, kit.org).size();
        Json payload{{"operation", c.operation}, {"source", sites}};
        if (!c.params.is_null()) payload["params"] = c.params;
        if (!c.output_name.is_null()) payload["output_name"] = c.output_name;
        Json job = process_job(kit, admin, payload);
        if (*c.error) {
            EXPECT_EQ(job["status"], "failed");
            EXPECT_EQ(job.value("error", ""), c.error);
            // An unchanged source count and an unchanged ledger length together show that the job
            // was refused before anything was made or charged. A charge followed by a refund would
            // leave the balance equal but add two entries, which is why the entries are counted.
            EXPECT_EQ(process_source_count(kit), sources);
            EXPECT_EQ(ledger_docs(kit, kit.org).size(), ledger);
        } else {
            EXPECT_EQ(job["status"], "succeeded") << job.dump();
        }
    }

    // The operation is an exact word; the queue's own check already refuses an unknown one.
    Context none;
    auto wrong = read_process_operation(none, "Centroids", nullptr);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "\"Centroids\" is not something this can do");
    Json queued = process_job(kit, admin, {{"operation", "Centroids"}, {"source", sites}});
    EXPECT_TRUE(queued.contains("queued")) << queued.dump();

    // White space gives the default name; a source made by the system belongs to no organisation.
    Json spaced = process_job(kit, admin, {{"operation", "bounding_boxes"}, {"source", sites}, {"output_name", "   "}});
    // A name of three spaces must give the same result as no name: the source's name, a dash and
    // the operation's exact word.
    ASSERT_EQ(spaced["status"], "succeeded") << spaced.dump();
    EXPECT_EQ(get_doc(admin, "sources", spaced["result"]["source"].get<std::string>())->data["name"],
              "Sites - bounding_boxes");
    auto global = insert_doc_row(*kit.engine, "sources", std::nullopt, Json{{"name", "World"}, {"kind", "vector"}},
                                 std::nullopt);
    ASSERT_TRUE(global) << global.error().message;
    Json orphan = process_job(kit, admin, {{"operation", "centroids"}, {"source", global->id}});
    EXPECT_EQ(orphan.value("error", ""), "this source does not belong to an organization");
}

TEST(GeoProcessTest, ACopyKeepsTheSecrecyAndFeaturesFollowTheirSource) {
    TestKit kit = process_kit();
    Context admin = kit_admin_context(kit);
    const std::string sites = process_sites(kit, admin, kit.org);
    // The level is raised on the source after its features were stored, so the copy has to take it
    // from the source as it stands when the job runs.
    ASSERT_TRUE(update_doc(admin, "sources", sites, Json{{"sensitivity", 3}}));
    Json job = process_job(kit, admin, {{"operation", "centroids"}, {"source", sites}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const std::string made = job["result"]["source"].get<std::string>();
    EXPECT_EQ(get_doc(admin, "sources", made)->data["sensitivity"], 3);
    // DISTINCT reduces the copied features to their different levels. A single row holding 3 shows
    // that no feature was stored with another level or with none.
    auto levels = db_query_rows(*kit.engine->db,
                                "SELECT DISTINCT json_extract(data,'$.sensitivity') FROM docs WHERE kind='features' AND "
                                "json_extract(data,'$.source')=?",
                                {made});
    ASSERT_TRUE(levels);
    ASSERT_EQ(levels->size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(levels->front().front()), 3);
    Context viewer = kit_user_context(kit, {"viewer"});
    auto hidden = get_doc(viewer, "sources", made);
    ASSERT_FALSE(hidden);
    // A user who may not see the source is told that it was not found, which does not reveal that
    // it exists.
    EXPECT_EQ(hidden.error().kind, ErrorKind::not_found);

    // A system administrator of another organisation gets a complete source of his own.
    Context other = kit_org_context(kit, "Other");
    Context chief = create_test_user(kit.engine, *other.actor.org_id, {"superadmin"});
    Json theirs = process_job(kit, chief, {{"operation", "centroids"}, {"source", sites}});
    ASSERT_EQ(theirs["status"], "succeeded") << theirs.dump();
    auto copy = get_doc(chief, "sources", theirs["result"]["source"].get<std::string>());
    ASSERT_TRUE(copy);
    // The copy belongs to the organisation of the user who queued the job and not to that of the
    // input. The count below therefore asks under that organisation, and it must find both
    // features that have a shape.
    EXPECT_EQ(copy->org, other.actor.org_id);
    auto counted = count_features(*kit.engine, *other.actor.org_id, copy->id, std::nullopt);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, 2);
}

TEST(GeoProcessTest, ACancelledJobRemovesItsSourceAndGivesTheCreditsBack) {
    TestKit kit = process_kit(true);
    Context admin = kit_admin_context(kit);
    give_credits(kit, kit.org, 10);
    auto source = create_doc(admin, "sources", Json{{"name", "Many"}, {"kind", "vector"}});
    ASSERT_TRUE(source);
    std::vector<NewFeature> rows;
    // Progress is reported after every 1000 features, so 2500 give two messages with work still
    // left after the second. That leaves room to cancel halfway.
    for (int i = 0; i < 2500; ++i)
        rows.push_back(process_feature(std::to_string(i), Json{{"type", "Point"}, {"coordinates", {i * 0.001, 1.0}}}));
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source->id, admin.actor.user_id, rows));
    // The list [1,2] is written straight into the stored row of fid '0', so that the job meets
    // properties that are not an object.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data=json_set(data,'$.properties',json('[1,2]')) WHERE kind='features' "
                                 "AND json_extract(data,'$.fid')='0'",
                                 {})
                    .ok());
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "CREATE TABLE process_seen(m)", {}).ok());
    // Notes every change of a job's message in process_seen. IS NOT is used because it also
    // compares correctly with NULL, so the first message after none is recorded too; an update
    // that leaves the message alone adds no row.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER process_progress AFTER UPDATE ON docs WHEN new.kind='jobs' AND "
                                 "json_extract(new.data,'$.message') IS NOT json_extract(old.data,'$.message') BEGIN "
                                 "INSERT INTO process_seen VALUES(json_extract(new.data,'$.message')); END",
                                 {})
                    .ok());

    // A finished run first: a list of properties becomes {}.
    Json done = process_job(kit, admin, {{"operation", "centroids"}, {"source", source->id}});
    ASSERT_EQ(done["status"], "succeeded") << done.dump();
    EXPECT_EQ(done["result"]["processed"], 2500);
    auto first = process_features(kit, kit.org, done["result"]["source"].get<std::string>());
    ASSERT_EQ(first.size(), 2500u);
    EXPECT_EQ(first[0].properties, Json::object());

    // Clears the messages of the finished run, so that the list checked at the end comes from the
    // cancelled run alone.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM process_seen", {}).ok());
    // Asks for the cancel from inside the database at the moment the second progress message is
    // stored. The job is thus stopped at the same point in every run, without threads or waiting.
    // The update inside the trigger does not touch the message, so process_progress records
    // nothing extra for it.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER process_cancel AFTER UPDATE ON docs WHEN new.kind='jobs' AND "
                                 "json_extract(new.data,'$.message')='Processed 2000 of 2500 features' BEGIN UPDATE "
                                 "docs SET data=json_set(data,'$.status','cancelling') WHERE id=new.id; END",
                                 {})
                    .ok());
    // The baselines are taken after the finished run, whose source and ledger entries stay in
    // place.
    const std::int64_t sources = process_source_count(kit);
    const double balance = kit_balance(kit, kit.org);
    const std::size_t ledger = ledger_docs(kit, kit.org).size();
    Json cancelled = process_job(kit, admin, {{"operation", "centroids"}, {"source", source->id}});
    EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
    EXPECT_EQ(process_source_count(kit), sources);
    // Looks for features whose source no longer exists. Deleting the source document alone would
    // pass the source count above but leave the rows already written, and they would be found
    // here.
    auto orphans = db_query_rows(*kit.engine->db,
                                 "SELECT count(*) FROM docs WHERE kind='features' AND json_extract(data,'$.source') NOT "
                                 "IN (SELECT id FROM docs WHERE kind='sources')",
                                 {});
    ASSERT_TRUE(orphans);
    EXPECT_EQ(std::get<std::int64_t>(orphans->front().front()), 0);
    auto entries = ledger_docs(kit, kit.org);
    // Exactly two entries are added, the charge and then the refund. The full 0.25 comes back
    // although 2000 of the 2500 features had been processed, and the refund names the job in its
    // ref.
    ASSERT_EQ(entries.size(), ledger + 2);
    EXPECT_EQ(entries[ledger].data["reason"], "Vector processing");
    EXPECT_NEAR(entries[ledger].data["delta"].get<double>(), -0.25, 1e-12);
    EXPECT_EQ(entries[ledger + 1].data["reason"], "Vector processing did not finish");
    EXPECT_NEAR(entries[ledger + 1].data["delta"].get<double>(), 0.25, 1e-12);
    EXPECT_EQ(entries[ledger + 1].data["ref"], cancelled["id"]);
    EXPECT_NEAR(kit_balance(kit, kit.org), balance, 1e-12);
    auto seen = db_query_rows(*kit.engine->db, "SELECT m FROM process_seen WHERE m LIKE 'Processed%'", {});
    ASSERT_TRUE(seen);
    std::vector<std::string> messages;
    for (const auto& row : *seen) messages.push_back(std::get<std::string>(row.front()));
    // The list ends at 2000, so the job took notice of the cancel before it reported any further
    // progress.
    EXPECT_EQ(messages, (std::vector<std::string>{"Processed 1000 of 2500 features", "Processed 2000 of 2500 features"}));
}

TEST(GeoProcessTest, AnEmptySourceGivesAnEmptyCopy) {
    TestKit kit = process_kit();
    Context admin = kit_admin_context(kit);
    auto source = create_doc(admin, "sources", Json{{"kind", "vector"}, {"name", "Empty"}});
    ASSERT_TRUE(source);
    Json job = process_job(kit, admin, {{"operation", "simplify"}, {"source", source->id}, {"params", {{"tolerance_km", 1}}}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // A source without features is not an error: the job succeeds with both counts at zero and
    // still makes a source with the default name.
    EXPECT_EQ(job["result"]["processed"], 0);
    EXPECT_EQ(job["result"]["skipped"], 0);
    EXPECT_EQ(get_doc(admin, "sources", job["result"]["source"].get<std::string>())->data["name"], "Empty - simplify");
}

namespace {

// Every operation over the source stores exactly the rows that storing the shapes made from its features'
// values gives.
void expect_the_bytes_of_values(const TestKit& kit, const Context& admin, const std::string& source) {
    // The inputs are read once, before any job runs, and serve as the starting point for the
    // expected rows of all six operations. The limit of 1000 is well above the sources given to
    // this helper.
    auto inputs = list_features(*kit.engine, kit.org, source, std::nullopt, 1000, 0);
    ASSERT_TRUE(inputs) << inputs.error().message;

    // Each stored row's data in seq order, with its source's id taken out.
    auto stored = [&](const std::string& id) {
        // The job's copy and the reference are different sources, and each row stores its source's
        // id; without the replace no two rows could be equal. The one bound value serves both uses
        // of ?1. Sorting by seq also makes the order of the features part of the comparison.
        auto found = db_query_rows(*kit.engine->db,
                                   "SELECT replace(data, ?1, '') FROM docs WHERE kind='features' AND "
                                   "json_extract(data,'$.source')=?1 ORDER BY json_extract(data,'$.seq')",
                                   {id});
        EXPECT_TRUE(found);
        std::vector<std::string> out;
        if (found)
            for (const auto& row : *found) out.push_back(std::get<std::string>(row.front()));
        return out;
    };
    // Covers 0 to 30 east and 0 to 40 north, so clip keeps some features and drops others. A
    // square from 1,1 to 2,2 stays, for example, while a point at 10.5,-20.25 is dropped.
    const Json clip_area = Json::parse(R"({"type":"Polygon","coordinates":[[[0,0],[30,0],[30,40],[0,40],[0,0]]]})");
    const std::pair<const char*, Json> operations[] = {
        {"centroids", nullptr},         {"bounding_boxes", nullptr},
        {"circles", {{"radius_km", 2}}}, {"buffer", {{"radius_km", 1}}},
        {"simplify", {{"tolerance_km", 5}}}, {"clip", {{"geometry", clip_area}}},
    };
    for (const auto& [operation, params] : operations) {
        // Here a null params is sent as a null member and not left out, so the job also has to
        // accept that form.
        Json job = process_job(kit, admin, {{"operation", operation}, {"source", source}, {"params", params}});
        ASSERT_EQ(job["status"], "succeeded") << operation << " " << job.dump();
        // The same features made from the values and stored as values.
        auto op = read_process_operation(admin, operation, params);
        ASSERT_TRUE(op) << op.error().message;
        std::vector<NewFeature> expected;
        // Builds the expected features by the job's own rules: no shape or a null one is passed
        // over, as is a feature for which the operation gives nothing, and properties that are not
        // an object become {}. Any change to those rules in the job has to be made here too.
        for (const Document& input : *inputs) {
            auto g = input.data.find("geometry");
            if (g == input.data.end() || g->is_null()) continue;
            auto shape = process_geometry(*op, *g);
            if (!shape) continue;
            auto p = input.data.find("properties");
            expected.push_back(process_feature(doc_str(input, "fid"), std::move(*shape),
                                               p != input.data.end() && p->is_object() ? *p : Json::object()));
            expected.back().label = doc_str(input, "label");
        }
        EXPECT_EQ(job["result"]["processed"], expected.size()) << operation;
        auto reference = create_doc(admin, "sources", Json{{"name", std::string("Reference ") + operation}, {"kind", "vector"}});
        ASSERT_TRUE(reference);
        // The reference goes through the ordinary insert, so the expected bytes come from the
        // normal way of storing a feature and not from text written out in this test.
        ASSERT_TRUE(insert_features(*kit.engine, kit.org, reference->id, admin.actor.user_id, expected));
        const auto made = stored(job["result"]["source"].get<std::string>());
        // Two empty lists would compare equal, so the job must have made at least one feature for
        // the comparison to mean anything.
        EXPECT_FALSE(made.empty()) << operation;
        EXPECT_EQ(made, stored(reference->id)) << operation;
    }
}

}  // namespace

// Centres, boxes and circles are read from the stored text and written as text: every stored byte must be what
// storing the shapes made from the features' values gives, whatever the features hold.
TEST(GeoProcessTest, ShapesReadAndWrittenAsTextStoreTheBytesOfTheirValues) {
    TestKit kit = process_kit();
    Context admin = kit_admin_context(kit);
    auto source = create_doc(admin, "sources", Json{{"name", "Mixed"}, {"kind", "vector"}});
    ASSERT_TRUE(source) << source.error().message;
    // Besides the common geometry types the list holds numbers whose text is easy to change, such
    // as -0, 1e-300 and coordinates with many digits. It also has a third coordinate, a polygon
    // with a hole, one whose corners all lie on a line and so has no area, a collection of mixed
    // shapes, and shapes close to a pole and to the 180 degree meridian.
    const char* geometries[] = {
        R"({"type":"Point","coordinates":[-63.06787018972787,-55.86413217207969]})",
        R"({"type":"Point","coordinates":[10,-0,5.5]})",
        R"({"type":"Point","coordinates":[1e-300,-1.5e-05]})",
        R"({"type":"MultiPoint","coordinates":[[1,2],[3.25,4],[-5,0.006]]})",
        R"({"type":"LineString","coordinates":[[1,2],[3,4],[5,7]]})",
        R"({"type":"MultiLineString","coordinates":[[[1,2],[3,4]],[[-1,-2],[0,0]]]})",
        R"({"type":"Polygon","coordinates":[[[21,30],[20.93,30.36],[20.1,31],[19.4,30.8],[21,30]],[[20.5,30.2],[20.4,30.4],[20.3,30.2],[20.5,30.2]]]})",
        R"({"type":"MultiPolygon","coordinates":[[[[-19,30],[-19.37,30.78],[-20.9,30.43],[-19,30]]],[[[-23,30],[-24.1,31.8],[-25.2,31],[-23,30]]]]})",
        R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[2,0],[0,0]]]})",
        R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,1]},{"type":"Polygon","coordinates":[[[6,5],[5.3,5.95],[4.19,5.59],[6,5]]]}]})",
        R"({"type":"Polygon","coordinates":[[[179.9,-89],[179.7,-88.65],[179.1,-89],[179.9,-89]]]})",
        R"({"type":"Point","coordinates":[-179.9999,89.9999]})",
    };
    std::vector<NewFeature> rows;
    for (std::size_t i = 0; i < std::size(geometries); ++i) {
        // The properties go round in threes: an object with awkward values, a list that must
        // become {}, and an empty object. The first holds a quote, a backslash, a line break and a
        // control character that need escaping, a negative zero, and an integer too large for a
        // signed 64-bit value.
        Json properties = i % 3 == 0   ? Json{{"n", i}, {"s", "\u00e9\"\\\n\x01 x"}, {"neg", -0.0}, {"big", 12345678901234567890ull}}
                          : i % 3 == 1 ? Json::array({1, 2})
                                       : Json::object();
        // Odd rows get a fid with a quote and a non-ASCII letter, and even rows have none. Labels
        // go to rows 0, 4 and 8, so rows with a fid, with a label and with neither all occur.
        NewFeature f = process_feature(i % 2 ? std::optional<std::string>("f\"" + std::to_string(i) + "\u00e9")
                                             : std::nullopt,
                                       Json::parse(geometries[i]), std::move(properties));
        if (i % 4 == 0) f.label = "label \u00e9 " + std::to_string(i);
        rows.push_back(std::move(f));
    }
    // Has a fid and properties but no shape, so it must be absent from the output of all six
    // operations.
    rows.push_back(process_feature("no shape", std::nullopt, Json{{"n", 99}}));
    auto inserted = insert_features(*kit.engine, kit.org, source->id, admin.actor.user_id, rows);
    ASSERT_TRUE(inserted) << inserted.error().message;
    // A number as fid is not carried over; SQLite writes the row's text anew.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data=json_set(data,'$.fid',17) WHERE kind='features' AND "
                                 "json_extract(data,'$.source')=? AND json_extract(data,'$.seq')=1",
                                 {source->id})
                    .ok());
    expect_the_bytes_of_values(kit, admin, source->id);
}

// Pages are read as each row's whole text and cut into members: members named alike deeper inside, strings
// holding brackets, quotes and escapes, members in any order, null members, and text with spaces (read as SQLite gives it).
TEST(GeoProcessTest, FeaturesCutFromTheirStoredTextStoreTheBytesOfTheirValues) {
    TestKit kit = process_kit();
    Context admin = kit_admin_context(kit);
    const Json point = Json::parse(R"({"type":"Point","coordinates":[10.5,-20.25]})");
    const Json square = Json::parse(R"({"type":"Polygon","coordinates":[[[1,1],[2,1],[2,2],[1,2],[1,1]]]})");
    // Each variant is a name and an SQL change made after the insert; a null change keeps the rows
    // as they were stored. Removing geometry and setting it again puts it last in the object. The
    // replace adds its spaces wherever the pattern occurs, so the members of the same name deeper
    // inside get them as well.
    const std::pair<const char*, const char*> variants[] = {
        {"nested names and tricky strings", nullptr},
        {"members moved to the end by SQLite",
         "UPDATE docs SET data=json_set(json_remove(data,'$.geometry'),'$.geometry',json(data->'$.geometry')) "
         "WHERE kind='features' AND json_extract(data,'$.source')=?1 AND json_extract(data,'$.seq')%2=0"},
        {"spaces in a row",
         "UPDATE docs SET data=replace(replace(data,'\"properties\":','\"properties\" : '),'\"geometry\":',' "
         "\"geometry\":\n') WHERE kind='features' AND json_extract(data,'$.source')=?1 AND "
         "json_extract(data,'$.seq')=1"},
        {"null members", "UPDATE docs SET data=json_set(data,'$.fid',json('null'),'$.label',json('null')) WHERE "
                         "kind='features' AND json_extract(data,'$.source')=?1 AND json_extract(data,'$.seq')<3"},
    };
    for (const auto& [name, change] : variants) {
        SCOPED_TRACE(name);
        auto source = create_doc(admin, "sources", Json{{"name", name}, {"kind", "vector"}});
        ASSERT_TRUE(source) << source.error().message;
        std::vector<NewFeature> rows;
        for (int i = 0; i < 6; ++i) {
            // The properties repeat the row's own member names: geometry, fid, label and
            // properties. A cut that ignored depth would pick up "not this one" as the shape. The
            // string s holds a closing brace, a backslash, a quote and then what looks like
            // another member, so a scan that loses track of escapes would end the string too
            // early.
            Json properties = {{"geometry", "not this one"},
                               {"fid", i},
                               {"inner", {{"label", "deep"}, {"properties", Json::array({"{", "}", "]"})}}},
                               {"s", "a}\\\"],{\"fid\":\"x\"}"},
                               {"list", Json::array({Json::object(), Json::array(), nullptr, true, false, -1.5e-7})}};
            // Rows 2 and 5 are squares and the other four are points. Buffer therefore makes four
            // features and clip two, so both the kept and the skipped path run for these two
            // operations.
            NewFeature f = process_feature(i % 2 ? std::optional<std::string>("f" + std::to_string(i)) : std::nullopt,
                                           i % 3 == 2 ? square : point, std::move(properties));
            // The label's text looks like an object with a label of its own, and it must come
            // through as plain text.
            if (i % 3 == 0) f.label = "{\"label\":\"" + std::to_string(i) + "\"}";
            rows.push_back(std::move(f));
        }
        ASSERT_TRUE(insert_features(*kit.engine, kit.org, source->id, admin.actor.user_id, rows));
        // The statement is bound to this variant's source id, so the sources of earlier variants
        // stay as they are.
        if (change) ASSERT_TRUE(db_run_statement(*kit.engine->db, change, {source->id}).ok());
        expect_the_bytes_of_values(kit, admin, source->id);
    }
}
