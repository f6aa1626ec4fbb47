// The analysis road on the kit's engine: source checks before any charge, the input limit also while
// reading, names, the new source's kinds and clean-up, debits and refunds with their log lines.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/statements.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/commands.h"
#include "kernel/registry/registry.h"
#include "modules/compute/pipeline.h"
#include "tests/modules/compute/analysis_fixture.h"
#include "tests/modules/credits/credits_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// A job document of the kit to hand to the pipeline's calls, as a worker would.
JobContext pipeline_job(const TestKit& kit, const Context& owner) {
    // The payload's source "x" is a filler. The tests hand the source document to the pipeline's
    // calls themselves, and need the job for its id and its log.
    auto job = enqueue_job(owner, "analytics.summary", "Pipeline check", Json{{"source", "x"}}, std::nullopt, false);
    // Throws because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    if (!job) throw std::runtime_error(job.error().message);
    return JobContext{system_for(owner, owner.actor.org_id, owner.actor.user_id), *job};
}

// Gives an empty list when the job has no log or cannot be read, so a test that expects no lines
// does not tell these cases apart.
std::vector<std::string> pipeline_logs(const TestKit& kit, const std::string& job_id) {
    std::vector<std::string> lines;
    auto doc = get_doc(kit_system_context(kit), "jobs", job_id);
    if (doc && doc->data.contains("logs"))
        for (const Json& line : doc->data["logs"]) {
            std::string text = line;
            // Cuts at the first space, which ends the time. A line without a space stays whole,
            // since npos + 1 is 0.
            lines.push_back(text.substr(text.find(' ') + 1));  // without the time
        }
    return lines;
}

// Refuses the one update that would set a source named "Refused" to ready. The source is already
// stored by then, which is the point where create_output_source has something to clean up. Other
// names and other updates pass.
void pipeline_refuse_ready(Registry& reg) {
    extend_resource(reg, "sources", [](Resource& r) {
        r = on_before_update(std::move(r), [](const Context&, const Document& stored, Json& change) -> Result<void> {
            // The status is looked for in the change and the name in the stored document, because
            // the update that sets the status need not carry the name.
            if (change.value("status", "") == "ready" && doc_str(stored, "name") == "Refused")
                return invalid("not ready today");
            return {};
        });
    });
}

}  // namespace

TEST(AnalysisPipelineTest, SourceChecksComeBeforeAnyCharge) {
    TestKit kit = analysis_kit(true);
    Context admin = kit_admin_context(kit);
    // With credits on the account a charge would go through and show in the ledger, so an
    // unchanged ledger means that none was tried.
    ASSERT_TRUE(execute_command(admin, "credits.grant", Json{{"units", 100}, {"reason", "test"}}));
    std::string raster = analysis_source(admin, {{"name", "Picture"}, {"kind", "raster"}});
    std::string rows = analysis_source(admin, {{"name", "Rows"}}, {analysis_point(1, 2, {{"v", 1}})});
    const std::size_t ledger = ledger_docs(kit, kit.org).size();
    const std::string kind_message = "This source holds no features to analyse. Pick a source of kind vector or table.";
    struct Case {
        const char* kind;
        Json payload;
        std::string error;
    };
    // The order of the checks shows in the zonal cases: raster zones are reported before the
    // missing points, and a blank zones id before the raster points. Statistics may come as a list
    // or as text with commas, and their names must match in case, so "Mean" is refused.
    const Case cases[] = {
        {"analytics.summary", {{"source", "no-such-source"}}, "source not found"},
        {"analytics.summary", {{"source", raster}}, kind_message},
        {"analytics.density", {{"source", raster}}, kind_message},
        {"analytics.zonal", {{"zones", raster}, {"points", "no-such-source"}}, kind_message},
        {"analytics.zonal", {{"zones", "  "}, {"points", raster}}, "job analytics.zonal: \"zones\": must be an id"},
        {"analytics.summary", {{"source", rows}, {"field", "v"}, {"stats", {"mean", "avg"}}},
         "\"avg\" is not a statistic I know. Use any of: count, sum, mean, min, max, median."},
        {"analytics.zonal", {{"zones", rows}, {"points", rows}, {"stats", "max,Mean"}},
         "\"Mean\" is not a statistic I know. Use any of: count, sum, mean, min, max, median."},
        {"analytics.density", {{"source", rows}, {"cell_km", 0.05}}, "The cell size must be at least 0.1 km."},
    };
    for (const auto& c : cases) {
        Json job = analysis_job(kit, admin, c.kind, c.payload);
        // Some mistakes are refused when the job is queued and others when it runs. The text is
        // taken from whichever place has it, so a case does not fix where its check happens.
        std::string error = job.contains("queued") ? job["queued"].get<std::string>() : analysis_error(job);
        EXPECT_EQ(error, c.error) << c.kind << " " << c.payload.dump();
    }
    // Comparing the number of entries also rules out a debit that was later refunded, which the
    // balance alone would not show.
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), ledger);
    auto missing = load_analytics_source(admin, "no-such-source");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST(AnalysisPipelineTest, InputLimitHoldsBeforeAndWhileReading) {
    TestKit kit = analysis_kit(true);
    Context admin = kit_admin_context(kit);
    ASSERT_TRUE(execute_command(admin, "credits.grant", Json{{"units", 100}, {"reason", "test"}}));
    std::string s = analysis_source(admin, {{"name", "Big"}, {"kind", "table"}}, analysis_table_rows(150000));
    std::size_t ledger = ledger_docs(kit, kit.org).size();
    const std::string limit = " features, but one analysis can read at most 200000. Clip it to a smaller area first.";

    // One source used for both inputs counts twice, 2 * 150,000 = 300,000, although it alone would
    // be under the limit.
    Json both = analysis_job(kit, admin, "analytics.zonal", {{"zones", s}, {"points", s}});
    EXPECT_EQ(analysis_error(both), "The input has 300000" + limit);
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), ledger);

    // 150,000 + 50,000 rows reach exactly 200,000, which is still allowed; the single row added
    // further down is the first one too many.
    analysis_fill(admin, s, analysis_table_rows(50000));
    Json exactly = analysis_job(kit, admin, "analytics.summary", {{"source", s}});
    ASSERT_EQ(exactly["status"], "succeeded") << exactly.dump();
    EXPECT_EQ(exactly["result"]["total"], 200000);
    // The increment records the one new debit, so the later check against ledger expects nothing
    // beyond it.
    ASSERT_EQ(ledger_docs(kit, kit.org).size(), ++ledger);
    // 200,000 features cost 20 credits, the same rate at which 25,000 cost 2.5 in the debit test
    // below.
    EXPECT_EQ(ledger_docs(kit, kit.org).back().data["delta"], -20.0);

    analysis_fill(admin, s, analysis_table_rows(1));
    Json over = analysis_job(kit, admin, "analytics.summary", {{"source", s}});
    EXPECT_EQ(analysis_error(over), "The input has 200001" + limit);
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), ledger);

    // As if the source had grown from 10 features after it was counted: the reading itself stops.
    auto source = load_analytics_source(admin, s);
    ASSERT_TRUE(source);
    AnalysisStatementWatch watch(kit);
    // The call is told to expect 10 features while the source holds 200,001, so a check of the
    // expected count would pass. The limit has to be checked against what is actually read.
    auto read = read_analytics_features(pipeline_job(kit, admin), source->doc, 10, 0.0, 1.0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::invalid);
    EXPECT_EQ(read.error().message, "The input has 200001" + limit);
    // Pages hold 5,000 features: forty of them make 200,000, still within the limit, and the 41st
    // brings the one that breaks it.
    EXPECT_EQ(watch.count(analysis_page_sql(kit, s)), 41u);
    // What the job's other inputs already read counts too.
    auto with_zones = read_analytics_features(pipeline_job(kit, admin), source->doc, 10, 0.0, 1.0, 199999);
    ASSERT_FALSE(with_zones);
    // 199,999 already read plus a first page of 5,000 makes 204,999. The message gives the count
    // at the moment the reading stopped, not the size of all inputs.
    EXPECT_EQ(with_zones.error().message, "The input has 204999" + limit);
}

TEST(AnalysisPipelineTest, PagesGoOnAfterTheLastFeatureRead) {
    TestKit kit = analysis_kit(false);
    Context admin = kit_admin_context(kit);
    // 5,003 rows fill one page of 5,000 and leave three for the second, so a mistake at the page
    // border shows in the rows that follow.
    std::string s = analysis_source(admin, {{"name", "Rows"}, {"kind", "table"}}, analysis_table_rows(5003));
    // The id is fetched before the watch starts, so that the callback can delete this row and the
    // lookup is not among the watched statements.
    auto first = list_features(*kit.engine, kit.org, s, std::nullopt, 1, 0);
    ASSERT_TRUE(first && first->size() == 1);
    auto source = load_analytics_source(admin, s);
    ASSERT_TRUE(source);
    // The first feature goes away once the first page is read: the second page still starts at the 5001st.
    AnalysisStatementWatch watch(kit);
    const std::string page = analysis_page_sql(kit, s);
    std::size_t pages = 0;
    watch.on_statement = [&](const std::string& sql) {
        // The DELETE sent from this callback has a different text from the page query, so it is
        // not counted as a page itself.
        if (sql == page && ++pages == 2) {
            ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM docs WHERE id = ?1", {first->front().id}));
        }
    };
    auto read = read_analytics_features(pipeline_job(kit, admin), source->doc, 5003, 0.0, 1.0);
    ASSERT_TRUE(read) << read.error().message;
    // The second page is short with its three rows, but reading does not stop there: a third query
    // is sent and brings nothing more.
    EXPECT_EQ(pages, 3u);
    ASSERT_EQ(read->size(), 5003u);
    // The deleted row is still in the result, because it was read before it went. If the second
    // page skipped 5,000 rows instead, it would begin at i = 5001 after the deletion and lose i =
    // 5000.
    for (std::size_t i = 0; i < read->size(); ++i) ASSERT_EQ((*read)[i].properties["i"], i);
}

TEST(AnalysisPipelineTest, NamesAndFeaturesForTheNewSource) {
    Document named;
    named.data = {{"name", "Roads"}};
    Document unnamed;
    unnamed.data = {{"name", 5}};
    // The name asked for wins when it is text with something in it, and is trimmed. Blank or
    // non-text values count as not given, and the source's name with the suffix is used; a source
    // name that is not text gives way to "Source".
    EXPECT_EQ(analytics_output_name(Json::object(), named, "density"), "Roads - density");
    EXPECT_EQ(analytics_output_name({{"output_name", " \t "}}, named, "density"), "Roads - density");
    EXPECT_EQ(analytics_output_name({{"output_name", 7}}, named, "density"), "Roads - density");
    EXPECT_EQ(analytics_output_name({{"output_name", "  Mine "}}, named, "density"), "Mine");
    EXPECT_EQ(analytics_output_name(Json::object(), unnamed, "zonal statistics"), "Source - zonal statistics");

    NewFeature kept = feature_from_geojson(
        {{"properties", {{"a", 1}, {"count", 99}}}, {"geometry", {{"type", "Point"}, {"coordinates", {1, 2}}}},
         {"fid", "f1"}, {"label", "L"}},
        {{"count", 3}, {"b", "x"}});
    // The second argument wins over the copied properties: count goes from 99 to 3, a stays and b
    // is added.
    EXPECT_EQ(kept.properties, (Json{{"a", 1}, {"b", "x"}, {"count", 3}}));
    EXPECT_EQ(kept.geometry->at("type"), "Point");
    EXPECT_EQ(kept.fid, "f1");
    EXPECT_EQ(kept.label, "L");
    // Parts of the wrong type are dropped without an error: a list as properties, a null geometry
    // and a number as fid. The extra properties are still added.
    NewFeature bare = feature_from_geojson({{"properties", {1, 2}}, {"geometry", nullptr}, {"fid", 4}}, {{"count", 0}});
    EXPECT_EQ(bare.properties, (Json{{"count", 0}}));
    EXPECT_FALSE(bare.geometry);
    EXPECT_FALSE(bare.fid);
    EXPECT_FALSE(bare.label);
}

// A feature copied from its stored texts is stored exactly as the same feature read as a record and copied
// through feature_from_geojson: the same row text, geometry and extent included.
TEST(AnalysisPipelineTest, CopiesFromStoredTextsStoreTheSameRows) {
    TestKit kit = analysis_kit(false);
    Context admin = kit_admin_context(kit);
    // Geometries are parsed from text so that numbers keep the form they are written in, such as
    // the whole 1 and 2 beside 3.5 in one point.
    auto shape = [](const char* text) { return std::optional<Json>(Json::parse(text)); };
    // Chosen for what could differ between the two ways of copying: a negative zero, quotes, a
    // backslash and a line break in text, characters beyond ASCII, a very large decimal, nested
    // values, several geometry types and none at all. -9007199254740993 is -(2^53 + 1), which a
    // double cannot hold exactly. The first feature already has an x, so the copy must overwrite
    // it and not add a second one.
    std::vector<NewFeature> inputs = {
        analysis_point(12.5, -0.0, {{"n", 1}, {"x", "old"}}),
        {std::string("f-1"), std::string("Label \"one\""), shape(R"({"type":"Point","coordinates":[1,2,3.5]})"),
         {{"t", "a\\b\u00e9\u2028\n"}, {"big", 1e300}, {"int", -9007199254740993}, {"nest", {{"l", {1, 2.5, nullptr}}}}}},
        {std::nullopt, std::nullopt, shape(R"({"type":"LineString","coordinates":[[-180,-90],[180,90]]})"), Json::object()},
        {std::nullopt, std::nullopt,
         shape(R"({"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,0]],[[1,1],[2,1],[2,2],[1,1]]]})"),
         {{"z", 0.1}}},
        {std::nullopt, std::nullopt,
         shape(R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[5,6]},)"
               R"({"type":"MultiPoint","coordinates":[[-3,7],[8,-1]]}]})"),
         Json::object()},
        {std::string("only-fid"), std::nullopt, std::nullopt, {{"e", Json::object()}}},
        analysis_square(-1.25, 3, 0.75, 4.5),
    };
    std::string s = analysis_source(admin, {{"name", "Mixed"}}, inputs);
    auto source = load_analytics_source(admin, s);
    ASSERT_TRUE(source);

    auto records = read_analytics_features(pipeline_job(kit, admin), source->doc, source->count, 0.0, 1.0);
    ASSERT_TRUE(records);
    std::vector<NewFeature> through_records, through_texts;
    // Both ways set x to 7, here through the extra properties and below on the finished copy, so
    // the rows may not differ because of it.
    for (FeatureRecord& r : *records) through_records.push_back(feature_from_geojson(record_feature_json(r), {{"x", 7}}));
    std::vector<Json> geometries;
    auto read = read_feature_text_pages(pipeline_job(kit, admin), source->doc, source->count, 0.0, 1.0, 0, true,
                                        [&](std::vector<FeatureTexts>& page) {
                                            for (FeatureTexts& texts : page) {
                                                // Starts with a value that no feature has, so that a
                                                // geometry left unset would be noticed. A feature
                                                // without a geometry must turn it into null.
                                                Json geometry = "left over";
                                                auto copy = stored_feature_copy(texts, geometry);
                                                // Both returns spell out Result<void>, because a
                                                // lambda without a declared return type must return
                                                // the same type everywhere. The error goes back to
                                                // the reader and fails the ASSERT after the call.
                                                if (!copy) return Result<void>(copy.error());
                                                copy->properties["x"] = 7;
                                                through_texts.push_back(std::move(*copy));
                                                geometries.push_back(std::move(geometry));
                                            }
                                            return Result<void>();
                                        });
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(through_texts.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(geometries[i], inputs[i].geometry.value_or(Json())) << i;
        // The copy carries its geometry in written_geometry and leaves geometry empty; the parsed
        // form comes back through the separate argument.
        EXPECT_EQ(through_texts[i].written_geometry.has_value(), inputs[i].geometry.has_value()) << i;
        EXPECT_FALSE(through_texts[i].geometry) << i;
    }

    // The same features are written twice, once from parsed geometries and once from written ones,
    // into sources that differ in name and id.
    auto a = create_output_source(admin, "Records", through_records, 0);
    auto b = create_output_source(admin, "Texts", through_texts, 0);
    ASSERT_TRUE(a && b);
    // Compares the stored text and not parsed JSON, so the order of keys and the spelling of
    // numbers have to match too. Sorting by seq pairs each row with its counterpart.
    auto rows = [&](const std::string& id) {
        auto found = db_query_rows(*kit.engine->db,
                                   "SELECT data FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = ?1 "
                                   "ORDER BY json_extract(data, '$.seq')",
                                   {id});
        std::vector<std::string> out;
        for (const SqlRow& r : *found) {
            std::string text = std::get<std::string>(r[0]);
            // The source id is the part that must differ between the two copies, so it is replaced
            // by "S". The query selects by this id, so it occurs in the text.
            text.replace(text.find(id), id.size(), "S");
            out.push_back(text);
        }
        return out;
    };
    const std::vector<std::string> expected = rows(*a);
    // Without this, two empty lists would count as equal and the comparison would prove nothing.
    ASSERT_EQ(expected.size(), inputs.size());
    EXPECT_EQ(rows(*b), expected);
    EXPECT_EQ(get_doc(admin, "sources", *b)->data["bbox"], get_doc(admin, "sources", *a)->data["bbox"]);
}

TEST(AnalysisPipelineTest, OutputSourceIsWholeOrGone) {
    TestKit kit = analysis_kit(false, pipeline_refuse_ready);
    Context admin = kit_admin_context(kit);
    auto source_data = [&](const std::string& id) { return get_doc(admin, "sources", id)->data; };

    NewFeature row;
    row.properties = {{"n", 1}};
    auto table = create_output_source(admin, "Rows", {row, row}, 0);
    ASSERT_TRUE(table) << table.error().message;
    // Rows without a geometry make a table. One feature with a place is enough for a vector
    // source, as "Mixed" shows, and an empty output is a ready table and not an error.
    EXPECT_EQ(source_data(*table)["kind"], "table");
    EXPECT_EQ(source_data(*table)["feature_count"], 2);
    auto empty = create_output_source(admin, "Nothing", {}, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(source_data(*empty)["kind"], "table");
    EXPECT_EQ(source_data(*empty)["status"], "ready");
    auto vector = create_output_source(admin, "Mixed", {row, analysis_point(1, 2)}, 0);
    EXPECT_EQ(source_data(*vector)["kind"], "vector");

    // 250 characters of a script of two bytes each keep their first 200 characters.
    std::string long_name;
    for (int i = 0; i < 250; ++i) long_name += "\u0436";
    auto cut = create_output_source(admin, long_name, {row}, 0);
    ASSERT_TRUE(cut);
    // The letter takes two bytes in UTF-8, so 200 characters are the first 400 bytes. A cut after
    // 200 bytes would keep just 100 letters.
    EXPECT_EQ(source_data(*cut)["name"], long_name.substr(0, 400));

    // Taken after the successful outputs and before the two failures, so equal counts at the end
    // mean that neither left a source or a feature behind.
    const std::int64_t sources = analysis_count(kit, "sources"), features = analysis_count(kit, "features");
    auto refused = create_output_source(admin, "Refused", {row}, 0);
    ASSERT_FALSE(refused);
    // The hook's own message must come through, not one from the clean-up that follows the
    // failure.
    EXPECT_EQ(refused.error().message, "not ready today");
    auto no_org = create_output_source(kit_system_context(kit), "Nowhere", {row}, 0);
    ASSERT_FALSE(no_org);
    EXPECT_EQ(no_org.error().kind, ErrorKind::invalid);
    EXPECT_EQ(no_org.error().message, "this needs an organization");
    EXPECT_EQ(analysis_count(kit, "sources"), sources);
    EXPECT_EQ(analysis_count(kit, "features"), features);
}

TEST(AnalysisPipelineTest, DebitRefundAndTheirLogLines) {
    TestKit kit = analysis_kit(true);
    Context admin = kit_admin_context(kit);
    ASSERT_TRUE(execute_command(admin, "credits.grant", Json{{"units", 100}, {"reason", "test"}}));
    // 25,000 rows cost 2.5 credits, an amount with a fraction, so rounding in the debit or the
    // refund would show.
    std::string s = analysis_source(admin, {{"name", "Quarter"}, {"kind", "table"}}, analysis_table_rows(25000));

    Json paid = analysis_job(kit, admin, "analytics.summary", {{"source", s}});
    ASSERT_EQ(paid["status"], "succeeded") << paid.dump();
    auto ledger = ledger_docs(kit, kit.org);
    // The first entry is the grant and the second the debit, whose ref is the job's id.
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_EQ(ledger[1].data["kind"], "debit");
    EXPECT_EQ(ledger[1].data["delta"], -2.5);
    EXPECT_EQ(ledger[1].data["reason"], "Summarise a source");
    EXPECT_EQ(ledger[1].data["ref"], paid["id"]);
    EXPECT_EQ(pipeline_logs(kit, paid["id"]), std::vector<std::string>{});

    // Cancelled once the first page is in: the second page read is where the cancel is asked for.
    const std::int64_t sources = analysis_count(kit, "sources");
    // Queued without being run, because the callback below needs the job's id before the first
    // page is read.
    auto job = enqueue_job(admin, "analytics.summary", "", Json{{"source", s}}, std::nullopt, false);
    ASSERT_TRUE(job);
    std::size_t pages = 0;
    {
        AnalysisStatementWatch watch(kit);
        // The summary reads its pages with a different statement from read_analytics_features, so
        // the watch has to look for this one.
        const std::string page = analysis_property_page_sql(kit, s);
        watch.on_statement = [&](const std::string& sql) {
            if (sql == page && ++pages == 2) ASSERT_TRUE(cancel_job_now(*kit.engine, job->id));
        };
        ASSERT_TRUE(run_jobs_now(kit));
    }
    EXPECT_EQ(pages, 2u);  // the progress after the second page saw the cancel
    auto cancelled = get_doc(admin, "jobs", job->id);
    // The queue ends a job whose cancel was asked for as "cancelled", whatever its runner answered.
    EXPECT_EQ(cancelled->data["status"], "cancelled");
    ledger = ledger_docs(kit, kit.org);
    // Grant, debit of the first job, debit of the cancelled job and its refund. The refund is an
    // entry of its own and the debit stays in the ledger.
    ASSERT_EQ(ledger.size(), 4u);
    EXPECT_EQ(ledger[3].data["kind"], "refund");
    EXPECT_EQ(ledger[3].data["delta"], 2.5);
    EXPECT_EQ(ledger[3].data["reason"], "Refund: Summarise a source did not finish");
    EXPECT_EQ(ledger[3].data["ref"], job->id);
    // 100 - 2.5 for the finished job, then - 2.5 + 2.5 for the cancelled one, leaves 97.5.
    EXPECT_EQ(kit_balance(kit, kit.org), 97.5);
    EXPECT_EQ(pipeline_logs(kit, job->id),
              std::vector<std::string>{"2.5 credits were given back because the job did not finish."});
    EXPECT_EQ(analysis_count(kit, "sources"), sources);

    // A refund that fails is logged, not reported; nothing at all is not even logged.
    JobContext other = pipeline_job(kit, admin);
    // The kit's system context has no organization, which makes the refund fail. The call gives
    // nothing back to check, so the failure can be seen in the job's log alone.
    refund_analysis(kit_system_context(kit), other, 3.0);
    // Uses a context that could refund, so it is the amount of 0 that keeps the ledger and the log
    // unchanged.
    refund_analysis(admin, other, 0.0);
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), 4u);
    EXPECT_EQ(pipeline_logs(kit, other.job.id),
              std::vector<std::string>{"The credits could not be given back: this needs an organization"});
}

TEST(AnalysisPipelineTest, BillingOffChargesAndLogsNothing) {
    TestKit kit = analysis_kit(false);
    Context admin = kit_admin_context(kit);
    // Table rows have no geometry, so a density job accepts the source by its kind and fails
    // later, when it finds nothing to place.
    std::string s = analysis_source(admin, {{"kind", "table"}, {"name", "Rows"}}, analysis_table_rows(5));
    // No place to count: the job fails after the (free) charge.
    Json failed = analysis_job(kit, admin, "analytics.density", {{"source", s}});
    EXPECT_EQ(analysis_error(failed), "The source has no features with a place on the map to count.");
    // No entry at all, not even a debit of 0 and its refund, and no log line about credits given
    // back for the failed job.
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), 0u);
    EXPECT_EQ(pipeline_logs(kit, failed["id"]), std::vector<std::string>{});
}
