// Scoring a source into a new one and trying a model on examples, on the kit's engine: what the new source
// holds, the progress and price of a big source, the sandbox's refusals, and its bounds for models that call
// a service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/fake_peer.h"
#include "tests/modules/credits/credits_fixture.h"
#include "tests/modules/models/model_jobs_fixture.h"

namespace vuo {
namespace {

using namespace vuo::testing;

// The first three rows lie close to (1, 1) and the last three close to (8, 8), so two groups come
// out the same way whatever the starting points. Tests rely on that order when they compare rows
// 0, 2 and 3.
std::vector<Json> score_job_groups_rows() {
    return {{{"a", 1.0}, {"b", 1.0}}, {{"a", 1.1}, {"b", 0.9}}, {{"a", 0.9}, {"b", 1.1}},
            {{"a", 8.0}, {"b", 8.0}}, {{"a", 8.2}, {"b", 7.9}}, {{"a", 7.9}, {"b", 8.1}}};
}

// "Groups": k-means of two groups trained on the six rows above.
Document score_job_groups(const TestKit& kit, const Context& admin) {
    Document g6 = model_jobs_source(admin, "G6", score_job_groups_rows());
    Document groups = model_jobs_model(admin, {{"name", "Groups"}, {"architecture", "kmeans"}, {"features", {"a", "b"}},
                                               {"params", {{"k", 2}}}});
    // A validation split of 0 keeps all six rows for training.
    Json trained = model_jobs_action(kit, admin, groups.id, "train", {{"source", g6.id}, {"validation_split", 0}});
    // An `EXPECT` is used because `ASSERT` can only leave a function that returns nothing.
    EXPECT_EQ(trained["status"], "succeeded") << trained.dump();
    // Read again from the store, since `groups` still holds the document as it was before
    // training.
    return model_jobs_stored(kit, "models", groups.id);
}

TEST(ScoreJobTest, ScoresEveryFeatureIntoANewSource) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document groups = score_job_groups(kit, admin);
    std::vector<Json> rows = score_job_groups_rows();
    // The seventh row cannot be scored because `a` is text. It also has a `model` property of its
    // own, to show that the run's value replaces it.
    rows.push_back({{"a", "x"}, {"b", 1}, {"model", "old"}});
    Document g7 = model_jobs_source(admin, "G7", rows);

    Json job = model_jobs_action(kit, admin, groups.id, "infer", {{"source", g7.id}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["title"], "Run Groups");
    // Six rows scored and one skipped add up to the seven put in. A skipped row is still written
    // to the new source, with its error.
    EXPECT_EQ(job["result"]["scored"], 6);
    EXPECT_EQ(job["result"]["skipped"], 1);
    Document made = model_jobs_stored(kit, "sources", job["result"]["source"]);
    EXPECT_EQ(made.data["name"], "G7 - Groups");
    EXPECT_EQ(made.data["description"], "Answers from the model Groups");
    EXPECT_EQ(made.data["sensitivity"], 0);
    std::vector<Document> in = model_jobs_features(kit, g7.id);
    std::vector<Document> out = model_jobs_features(kit, made.id);
    ASSERT_EQ(out.size(), 7u);
    // Taken from the first feature and compared with the others: the whole run shares one time.
    const Json at = out[0].data["properties"]["predicted_at"];
    ASSERT_TRUE(at.is_string());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Json& p = out[i].data["properties"];
        EXPECT_EQ(out[i].data["fid"], in[i].data["fid"]) << i;
        EXPECT_EQ(out[i].data["geometry"], in[i].data["geometry"]) << i;
        // The row's own properties are carried over next to the answers, also for the seventh row,
        // whose `a` remains "x".
        EXPECT_EQ(p["a"], in[i].data["properties"]["a"]) << i;
        EXPECT_EQ(p["model"], groups.id) << i;
        EXPECT_EQ(p["predicted_at"], at) << i;
        if (i < 6) {
            EXPECT_TRUE(p["cluster"].is_number_integer()) << p.dump();
            EXPECT_TRUE(p["distance"].is_number()) << p.dump();
        }
    }
    // The numbers given to the groups are arbitrary, so the test checks only which rows share one:
    // rows 0 and 2 do, rows 0 and 3 do not.
    EXPECT_EQ(out[0].data["properties"]["cluster"], out[2].data["properties"]["cluster"]);
    EXPECT_NE(out[0].data["properties"]["cluster"], out[3].data["properties"]["cluster"]);
    const Json& failed = out[6].data["properties"];
    // Both halves are needed: the key must be present and its value null, so a failed row has the
    // same answer column as the others.
    EXPECT_TRUE(failed.contains("cluster") && failed["cluster"].is_null()) << failed.dump();
    EXPECT_EQ(failed["error"], "column `a` has text");

    struct Name {
        Json given;
        std::string name;
    };
    // A name of blanks falls back to the default made from the source and the model. Any other
    // name is kept as typed, outer blanks included.
    for (const Name& n : {Name{"  ", "G7 - Groups"}, Name{" Mine ", " Mine "}}) {
        Json named = model_jobs_action(kit, admin, groups.id, "infer", {{"source", g7.id}, {"output_name", n.given}});
        ASSERT_EQ(named["status"], "succeeded") << named.dump();
        EXPECT_EQ(model_jobs_stored(kit, "sources", named["result"]["source"]).data["name"], n.name);
    }

    Document empty = model_jobs_source(admin, "Empty", {});
    // An empty source is not an error: the job succeeds with both counts at 0 and still makes a
    // new source, which has no features.
    Json none = model_jobs_action(kit, admin, groups.id, "infer", {{"source", empty.id}});
    ASSERT_EQ(none["status"], "succeeded") << none.dump();
    EXPECT_EQ(none["result"]["scored"], 0);
    EXPECT_EQ(none["result"]["skipped"], 0);
    EXPECT_TRUE(model_jobs_features(kit, none["result"]["source"]).empty());

    // The new source is as secret as the more secret of the two.
    ASSERT_TRUE(update_doc(admin, "models", groups.id, Json{{"sensitivity", 4}}));
    // The source has sensitivity 0 and the model now 4, so the result takes 4.
    Json secret = model_jobs_action(kit, admin, groups.id, "infer", {{"source", g7.id}});
    EXPECT_EQ(model_jobs_stored(kit, "sources", secret["result"]["source"]).data["sensitivity"], 4);

    // A model that was never trained is refused before anything is charged or read.
    Document draft = model_jobs_model(admin, {{"name", "Draft"}, {"architecture", "kmeans"}, {"features", {"a"}},
                                              {"params", {{"k", 2}}}});
    Json refused = model_jobs_action(kit, admin, draft.id, "infer", {{"source", g7.id}});
    EXPECT_EQ(refused["error"], "this model is not ready yet. Train it first, then try again");
}

TEST(ScoreJobTest, ABigSourceIsScoredInChunksAndPriced) {
    TestKit kit = model_jobs_kit(true);
    model_jobs_prices(kit);
    Context admin = kit_admin_context(kit);
    Document groups = score_job_groups(kit, admin);
    std::vector<Json> rows;
    for (int i = 0; i < 2500; ++i) rows.push_back({{"a", i % 9}, {"b", i % 7}});
    Document many = model_jobs_source(admin, "Many", rows);
    // Set up only after training and loading the rows, just before the run whose progress is
    // compared.
    model_jobs_watch_progress(kit);
    Json job = model_jobs_action(kit, admin, groups.id, "infer", {{"source", many.id}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["scored"], 2500);
    std::vector<double> seen = model_jobs_progress_seen(kit);
    // Progress while scoring is 0.1 + 0.8 * done / total, reported as each chunk of 1000 starts.
    // For 2500 rows that gives 0.1 with none done, 0.42 after 1000 and 0.74 after 2000. The 0.05
    // before them and the 0.95 after them belong to the steps around the scoring.
    std::vector<double> expected = {0.05, 0.1, 0.42, 0.74, 0.95};
    while (!seen.empty() && seen.back() == 1.0) seen.pop_back();  // the queue's own end
    // Guards the subtraction below, which would otherwise reach back before the start of the list.
    ASSERT_GE(seen.size(), expected.size());
    // Keeps just the last five values, so whatever was recorded before them does not matter.
    seen.erase(seen.begin(), seen.end() - static_cast<std::ptrdiff_t>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(seen[i], expected[i], 1e-9) << i;
    std::vector<Document> ledger = ledger_docs(kit, kit.org);
    EXPECT_EQ(ledger.back().data["reason"], "Credits for model.infer");
    EXPECT_EQ(ledger.back().data["ref"], groups.id);
    // 2500 features cost 2.5 credits, so the price follows the exact number of features and is not
    // rounded up to whole thousands.
    EXPECT_DOUBLE_EQ(ledger.back().data["delta"].get<double>(), -2.5);

    // Cancelled before the second chunk: given back.
    const double balance = kit_balance(kit, kit.org);
    // The cancel request is written by the database itself when the progress text appears, so the
    // test needs no second thread and no timing to hit the right moment.
    model_jobs_on_progress(kit, "Scoring features",
                           "UPDATE docs SET data = json_set(data, '$.status', 'cancelling') WHERE id = NEW.id");
    Json cancelled = model_jobs_action(kit, admin, groups.id, "infer", {{"source", many.id}});
    EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
    EXPECT_EQ(ledger_docs(kit, kit.org).back().data["reason"], "Refund for model.infer");
    // The run was charged before it was cancelled, so an unchanged balance means the refund
    // matches the charge in full.
    EXPECT_DOUBLE_EQ(kit_balance(kit, kit.org), balance);
}

// A source of these rows with no shapes at all.
Document score_job_table_source(const Context& ctx, const std::string& name, const std::vector<Json>& rows) {
    auto doc = create_doc(ctx, "sources", Json{{"name", name}});
    EXPECT_TRUE(doc) << doc.error().message;
    // Only the properties and the `fid` are filled in below. Leaving the geometry unset is what
    // makes this a table.
    std::vector<NewFeature> features(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        features[i].properties = rows[i];
        // The ids count from 1 while `seq` counts from 0, so a mix-up of the two would show.
        features[i].fid = "t" + std::to_string(i + 1);
    }
    auto stored = insert_features(*ctx.engine, *doc->org, doc->id, ctx.actor.user_id, features);
    EXPECT_TRUE(stored) << stored.error().message;
    // This is the document as it was created, before the features went in. A caller that needs the
    // totals has to read it again.
    return *doc;
}

// Counts documents of the kind in the whole database and not just in one organisation, so
// leftovers are seen wherever they were stored.
std::int64_t score_job_count(const TestKit& kit, const std::string& kind) {
    auto rows = db_query_rows(*kit.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = ?1", {kind});
    EXPECT_TRUE(rows) << rows.error().message;
    return std::get<std::int64_t>((*rows)[0][0]);
}

// Sources larger than a page and a chunk are read, scored and stored in overlapping steps: every feature comes
// out once, in the source's order, and the new source's kind and totals follow what was stored.
TEST(ScoreJobTest, ALargeSourceComesOutWholeAndInOrder) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document groups = score_job_groups(kit, admin);
    struct Case {
        const char* name;
        std::size_t rows;
        bool shapes;
        const char* kind;
    };
    // With chunks of 1000, 12001 rows end in a chunk holding a single row and 2999 rows in one
    // that is a row short of full. The last case has one chunk with one row. These are the sizes
    // where a wrong boundary would lose or repeat a feature.
    for (const Case& c : {Case{"points over three pages", 12001, true, "vector"},
                          Case{"a table of three chunks", 2999, false, "table"}, Case{"one feature", 1, true, "vector"}}) {
        std::vector<Json> rows;
        for (std::size_t i = 0; i < c.rows; ++i)
            rows.push_back({{"a", static_cast<double>(i % 13)}, {"b", i % 2 ? 1.0 : 8.0}, {"n", i}});
        Document in_source = c.shapes ? model_jobs_source(admin, c.name, rows) : score_job_table_source(admin, c.name, rows);
        Json job = model_jobs_action(kit, admin, groups.id, "infer", {{"source", in_source.id}});
        ASSERT_EQ(job["status"], "succeeded") << c.name << job.dump();
        EXPECT_EQ(job["result"]["scored"], c.rows) << c.name;
        Document made = model_jobs_stored(kit, "sources", job["result"]["source"]);
        // Read again because the totals were stored after the document in hand was created.
        Document read = model_jobs_stored(kit, "sources", in_source.id);
        EXPECT_EQ(made.data["kind"], c.kind) << c.name;
        EXPECT_EQ(made.data["status"], "ready") << c.name;
        EXPECT_EQ(made.data["feature_count"], c.rows) << c.name;
        // Where neither source has a box, indexing gives null on both sides and the two compare as
        // equal.
        EXPECT_EQ(made.data["bbox"], read.data["bbox"]) << c.name;
        std::vector<Document> in = model_jobs_features(kit, in_source.id);
        std::vector<Document> out = model_jobs_features(kit, made.id);
        ASSERT_EQ(out.size(), in.size()) << c.name;
        // `ASSERT` is used inside the loop so that the first wrong feature ends the test instead
        // of printing a failure for thousands of rows.
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i].data["seq"], i) << c.name;
            ASSERT_EQ(out[i].data["fid"], in[i].data["fid"]) << c.name << " " << i;
            ASSERT_EQ(out[i].data.contains("geometry"), c.shapes) << c.name << " " << i;
            if (c.shapes) ASSERT_EQ(out[i].data["geometry"], in[i].data["geometry"]) << c.name << " " << i;
            // `n` holds the row's index from the input, so a lost, doubled or swapped feature
            // shows up at the first place where it differs from `i`.
            ASSERT_EQ(out[i].data["properties"]["n"], i) << c.name;
            ASSERT_TRUE(out[i].data["properties"]["cluster"].is_number_integer()) << c.name << " " << i;
        }
    }
}

// A run that stops after some answers were already stored leaves no new source and no features behind, and
// gives the credits back.
TEST(ScoreJobTest, ARunStoppedPartWayLeavesNothingBehind) {
    TestKit kit = model_jobs_kit(true);
    model_jobs_prices(kit);
    Context admin = kit_admin_context(kit);
    Document groups = score_job_groups(kit, admin);
    std::vector<Json> rows;
    // 4500 rows make five chunks, the last of 500, so both cases below stop with work done and
    // work left.
    for (int i = 0; i < 4500; ++i) rows.push_back({{"a", i % 9}, {"b", i % 7}});
    Document many = model_jobs_source(admin, "Many", rows);
    struct Case {
        const char* name;
        std::string trigger;
        const char* status;
    };
    // Progress as the fourth chunk starts is 0.1 + 0.8 * 3000 / 4500, about 0.63, the first value
    // above 0.6; the one before it is about 0.46. The second trigger refuses `seq` 2500, which
    // lies in the third chunk (2000 to 2999), after two chunks have been stored.
    const Case cases[] = {
        {"cancelled at the fourth chunk",
         "CREATE TRIGGER score_stop AFTER UPDATE ON docs WHEN NEW.kind = 'jobs' AND "
         "json_extract(NEW.data, '$.status') = 'running' AND json_extract(NEW.data, '$.progress') > 0.6 AND "
         "json_extract(NEW.data, '$.progress') < 0.9 BEGIN "
         "UPDATE docs SET data = json_set(data, '$.status', 'cancelling') WHERE id = NEW.id; END",
         "cancelled"},
        {"a store refused after two chunks",
         "CREATE TRIGGER score_stop BEFORE INSERT ON docs WHEN NEW.kind = 'features' AND "
         "json_extract(NEW.data, '$.seq') = 2500 BEGIN SELECT RAISE(ABORT, 'the disk is full'); END",
         "failed"},
    };
    for (const Case& c : cases) {
        // Balance and counts are taken anew for each case, so the second does not depend on the
        // first.
        const double balance = kit_balance(kit, kit.org);
        const std::int64_t sources = score_job_count(kit, "sources"), features = score_job_count(kit, "features");
        // The trigger must come after the source of 4500 rows has been stored, or the second one
        // would refuse that source's own row 2500.
        ASSERT_TRUE(db_run_statement(*kit.engine->db, c.trigger, {}));
        Json job = model_jobs_action(kit, admin, groups.id, "infer", {{"source", many.id}});
        // Dropped before the results are checked. Both triggers share one name, so the next case
        // could not create its own while this one exists.
        ASSERT_TRUE(db_run_statement(*kit.engine->db, "DROP TRIGGER score_stop", {}));
        EXPECT_EQ(job["status"], c.status) << c.name << job.dump();
        EXPECT_EQ(score_job_count(kit, "sources"), sources) << c.name;
        EXPECT_EQ(score_job_count(kit, "features"), features) << c.name;
        EXPECT_EQ(ledger_docs(kit, kit.org).back().data["reason"], "Refund for model.infer") << c.name;
        // The comparison covers the charge and the refund together, so a partial refund for the
        // chunks not done would fail here.
        EXPECT_DOUBLE_EQ(kit_balance(kit, kit.org), balance) << c.name;
    }
    // The same run again, with no trigger in place, shows that the stopped ones left nothing that
    // blocks or shortens a later one.
    Json again = model_jobs_action(kit, admin, groups.id, "infer", {{"source", many.id}});
    ASSERT_EQ(again["status"], "succeeded") << again.dump();
    EXPECT_EQ(model_jobs_features(kit, again["result"]["source"]).size(), 4500u);
}

// Goes through the command registry and not straight to the scoring code, so the caller's
// permissions and the checks on the inputs are part of what is tested.
Result<Json> score_job_try(const Context& ctx, const std::string& model, const Json& inputs) {
    return execute_command(ctx, "models.sandbox", Json{{"model", model}, {"inputs", inputs}});
}

TEST(ScoreJobTest, TheSandboxAnswersExamplesAndRefusesWhatItCannotTry) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document groups = score_job_groups(kit, admin);

    auto none = score_job_try(admin, groups.id, Json::array());
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(*none, (Json{{"predictions", Json::array()}}));
    // The sandbox returns the answers alone: neither the column `a` nor the extra `note` comes
    // back, unlike a scoring job, which copies the row's properties. The second example fails by
    // itself and keeps its place in the list.
    auto answered = score_job_try(admin, groups.id, Json::array({{{"a", 1}, {"b", 1}, {"note", "x"}}, {{"a", "x"}, {"b", 1}}}));
    ASSERT_TRUE(answered) << answered.error().message;
    const Json& p = (*answered)["predictions"];
    ASSERT_EQ(p.size(), 2u);
    EXPECT_FALSE(p[0].contains("note")) << p.dump();
    EXPECT_FALSE(p[0].contains("a")) << p.dump();
    EXPECT_TRUE(p[0].contains("cluster")) << p.dump();
    EXPECT_EQ(p[1], (Json{{"cluster", nullptr}, {"error", "column `a` has text"}}));

    Json many = Json::array();
    // 101 examples, one more than the sandbox takes.
    for (int i = 0; i < 101; ++i) many.push_back({{"a", 1}, {"b", 1}});
    Document draft = model_jobs_model(admin, {{"name", "Draft"}, {"architecture", "kmeans"}, {"features", {"a"}},
                                              {"params", {{"k", 2}}}});
    Document off = model_jobs_model(admin, {{"name", "Off"}, {"architecture", "rules"}, {"state", "inactive"}});
    struct Refusal {
        const char* name;
        std::string model;
        Json inputs;
        std::string message;
    };
    // The two models that cannot run are tried with an empty list, which a ready model accepts, so
    // the refusal can come only from the state of the model.
    const Refusal cases[] = {
        {"too many", groups.id, many, "try at most 100 examples at a time"},
        {"not a list", groups.id, {{"a", 1}}, "`inputs` must be a list of examples"},
        {"not an example", groups.id, Json::array({5}), "each example must be a set of property names and values"},
        {"draft", draft.id, Json::array(), "this model is not ready yet. Train it first, then try again"},
        {"switched off", off.id, Json::array(),
         "This model is switched off. Switch it on (set its state to active) and try again."},
    };
    for (const Refusal& c : cases) {
        auto r = score_job_try(admin, c.model, c.inputs);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // The count is checked before the kind is looked up.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM docs WHERE id = ?1",
                                 {groups.data["architecture"].get<std::string>()}));
    // The kind's document has just been deleted, yet the count is what gets reported. The empty
    // list in the next call passes the count and so reaches the missing kind.
    auto kindless = score_job_try(admin, groups.id, many);
    ASSERT_FALSE(kindless);
    EXPECT_EQ(kindless.error().message, "try at most 100 examples at a time");
    auto gone = score_job_try(admin, groups.id, Json::array());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "the kind of this model no longer exists");
}

TEST(ScoreJobTest, TheSandboxIsBoundedForModelsThatCallAService) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document groups = score_job_groups(kit, admin);
    Context viewer = kit_user_context(kit, {"viewer"});
    // A viewer may try a model that is computed here. The same user is refused below for a model
    // that calls a service, which needs the right to write models.
    auto read_only = score_job_try(viewer, groups.id, Json::array({{{"a", 1}, {"b", 1}}}));
    ASSERT_TRUE(read_only) << read_only.error().message;

    FakePeer quick = serve_fake_peer([](const RecordedRequest& r) {
        Json body = Json::parse(r.body);
        Json outputs = Json::array();
        for (std::size_t i = 0; i < body["inputs"].size(); ++i) outputs.push_back({{"score", i}});
        return FakeResponse{"application/json", Json{{"outputs", outputs}}.dump()};
    });
    Document remote = model_jobs_model(admin, {{"name", "Far"}, {"architecture", "remote"}, {"remote_auth", "k1"},
                                               {"params", {{"url", quick.base + "/score"}, {"batch_size", 1},
                                                           {"timeout_secs", 1}}}});
    auto refused = score_job_try(viewer, remote.id, Json::array({{{"a", 1}}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().message, "you are not allowed to do this (models:write)");
    // The permission is checked before the service is contacted, so the peer has seen nothing.
    EXPECT_TRUE(recorded_requests(quick).empty());

    auto reached = score_job_try(admin, remote.id, Json::array({{{"a", 1}}, {{"a", 2}}}));
    ASSERT_TRUE(reached) << reached.error().message;
    EXPECT_EQ((*reached)["predictions"].size(), 2u);
    auto seen = recorded_requests(quick);
    // A batch size of 1 turns two examples into two requests.
    ASSERT_EQ(seen.size(), 2u);
    // Header names do not depend on case in HTTP, so both spellings are taken. Only the presence
    // of the key is checked, not the prefix put before it.
    bool keyed = false;
    for (const auto& [name, value] : seen[0].headers)
        if (name == "Authorization" || name == "authorization") keyed = value.find("k1") != std::string::npos;
    EXPECT_TRUE(keyed);

    // One time limit for the whole call: a service that answers each request slowly is asked no more once it
    // has passed.
    FakePeer slow = serve_fake_peer([](const RecordedRequest&) {
        // Each answer of 0.7 s fits the one-second timeout on its own, so the first request
        // succeeds. The second would end at 1.4 s and the third would start only then, so a limit
        // on the whole call is needed to stop at two.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return FakeResponse{"application/json", R"({"outputs":[{"score":1}]})"};
    });
    ASSERT_TRUE(update_doc(admin, "models", remote.id,
                           Json{{"params", {{"url", slow.base + "/score"}, {"batch_size", 1}, {"timeout_secs", 1}}}}));
    // 100 is the most the sandbox accepts, so the refusal cannot come from the count. Without a
    // limit on the whole call they would take about 70 seconds.
    Json hundred = Json::array();
    for (int i = 0; i < 100; ++i) hundred.push_back({{"a", i}});
    auto late = score_job_try(admin, remote.id, hundred);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(late.error().message, "The model service did not answer in time. Try fewer examples at a time.");
    // An upper bound and not an exact count, because a slow machine may use up the time before the
    // second request is sent.
    EXPECT_LE(recorded_requests(slow).size(), 2u);
}

}  // namespace
}  // namespace vuo
