// The package import as a job on a kit engine: round trips between organisations with unclashing names,
// what it creates and when, its failures and cancellation, and the sensitivity a package carries.
#include <mutex>

#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "kernel/registry/registry.h"
#include "modules/ingestion/package.h"
#include "tests/modules/ingestion/export_support.h"

using namespace vuo;
using namespace vuo::exporting;

namespace {

// The "ingestion.finished" events seen, each with how many areas its organisation had by then.
struct ImportEventsSeen {
    // Guards both vectors, which grow together: entry i of one belongs to entry i of the other.
    std::mutex lock;
    std::vector<Json> events;
    std::vector<std::int64_t> areas_then;
};
// One instance serves the whole process, so events outlive a test unless cleared. The listener
// captures nothing and reaches the list through this function.
ImportEventsSeen& import_events() {
    static ImportEventsSeen seen;
    return seen;
}

void import_test_listener(Registry& reg) {
    on_event(reg, "ingestion.finished", [](const Context& ctx, const Event& e) -> Result<void> {
        // The count is taken before the lock, so the mutex is not held during a database query.
        auto areas = count_docs(*ctx.engine, "aois", e.org);
        std::lock_guard<std::mutex> g(import_events().lock);
        import_events().events.push_back(e.data);
        // A failed count is recorded as -1, which no real count can equal, so the two vectors keep
        // the same length and a comparison fails visibly.
        import_events().areas_then.push_back(areas ? *areas : -1);
        return {};
    });
}

// Starts the export kit with the listener added, then empties the shared event list so that a test
// sees only its own events. Two of these kits alive at once would share, and clear, the same list.
struct ImportKit : ExportKit {
    ImportKit() : ExportKit({}, import_test_listener) {
        std::lock_guard<std::mutex> g(import_events().lock);
        import_events().events.clear();
        import_events().areas_then.clear();
    }
    // Stores package text as an uploaded file and returns its id for a job's "file" argument. It
    // throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
    // value. The extra fields let a test set things such as the sensitivity.
    std::string store(const Context& ctx, const std::string& text, Json extra = Json::object()) {
        auto file = store_file_bytes(ctx, "p.vuopkg.json", "application/json", text, "upload", extra);
        if (!file) throw std::runtime_error("store: " + file.error().message);
        return file->id;
    }
    // Takes the lock itself, so a caller that already holds it would deadlock.
    std::size_t events() {
        std::lock_guard<std::mutex> g(import_events().lock);
        return import_events().events.size();
    }
    // Unwraps both the result and the document inside without a check, so the id must be that of
    // an existing source.
    Document source(const std::string& id) { return **load_doc(engine(), "sources", id); }
    // Lists source names in one organisation, oldest first; rowid settles the order of sources
    // created at the same timestamp. A name that is not text is left out.
    std::vector<std::string> names(const std::string& org) {
        auto rows = db_query_rows(*engine().db,
                                  "SELECT json_extract(data, '$.name') FROM docs WHERE kind = 'sources' AND org = ?1 "
                                  "ORDER BY created_at, rowid",
                                  {org});
        std::vector<std::string> out;
        for (const auto& r : *rows)
            if (const auto* s = std::get_if<std::string>(&r[0])) out.push_back(*s);
        return out;
    }
};

// A GeoJSON polygon ring must end on its first position, hence [0,0] twice. It is kept as text so
// it can be spliced into handwritten packages.
const std::string kImportSquare = R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})";
const std::string kImportPoint = R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]},"properties":{}})";

// Repeats a feature n times with commas between, ready to go inside a JSON array: 3 gives "f,f,f",
// and 0 gives empty text.
std::string import_many(const std::string& feature, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + feature;
    return out;
}

}  // namespace

TEST(PackageImportTest, RoundTripsWithUnclashingNames) {
    ImportKit k;
    std::string roads = k.make_source("Roads");
    // The first row has every part filled; the second has no id, no label, a null geometry and a
    // null property, the values most easily lost on the way through a file.
    k.add_features(roads, {export_row("a", "A", {{"type", "Point"}, {"coordinates", {1.5, 2.25}}}, {{"b", 1}}),
                           export_row(std::nullopt, std::nullopt, nullptr, {{"a", "x"}, {"b", nullptr}})});
    std::string empty = k.make_source("Empty");
    auto exported = k.run("export.package", {{"sources", {roads, empty}}});
    ASSERT_EQ(job_status(exported), "succeeded") << job_error(exported);
    std::string text = k.file_bytes(job_result(exported)["file"]);

    Context other = kit_org_context(k.kit, "Second");
    // This name is taken before the first import, while "Empty" is still free there.
    k.make_source(other, "Roads");
    std::string file = k.store(other, text);
    // The same file is imported twice. In the first round "Roads" is taken and becomes "Roads
    // (2)", while "Empty" keeps its name. In the second, "Roads (2)" is taken as well, giving
    // "Roads (3)", and "Empty" becomes "Empty (2)".
    for (int round = 0; round < 2; ++round) {
        auto job = k.run(other, "ingest.package", {{"file", file}});
        ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
        Json result = job_result(job);
        EXPECT_EQ(result["aois"], 0);
        EXPECT_EQ(result["presets"], 0);
        EXPECT_EQ(result["features"], 2);
        ASSERT_EQ(result["sources"].size(), 2u);
        Document copy = k.source(result["sources"][0]);
        EXPECT_EQ(copy.data["name"], round == 0 ? "Roads (2)" : "Roads (3)");
        EXPECT_EQ(k.source(result["sources"][1]).data["name"], round == 0 ? "Empty" : "Empty (2)");
        EXPECT_EQ(copy.org, other.actor.org_id);
        EXPECT_EQ(copy.data["status"], "ready");
        EXPECT_EQ(copy.data["format"], "package");
        EXPECT_EQ(copy.data["kind"], "vector");
        // The report left on the source must add up: 2 rows are 2 loaded and 0 skipped.
        Json report = copy.data["meta"]["last_ingest"];
        EXPECT_EQ(report["file"], file);
        EXPECT_EQ(report["rows"], 2);
        EXPECT_EQ(report["loaded"], 2);
        EXPECT_EQ(report["skipped"], 0);
        EXPECT_TRUE(report["at"].is_string());
        auto rows = list_features(k.engine(), *other.actor.org_id, copy.id, std::nullopt, 10, 0);
        ASSERT_EQ(rows->size(), 2u);
        auto first = read_feature_record(rows->at(0));
        EXPECT_EQ(first.fid, "a");
        EXPECT_EQ(first.label, "A");
        EXPECT_EQ(first.properties, (Json{{"b", 1}}));
        EXPECT_EQ(first.geometry, Json::parse(R"({"type":"Point","coordinates":[1.5,2.25]})"));
        // What was absent must stay absent: no id, a null geometry, and "b" still present as a key
        // with a null value rather than dropped.
        auto second = read_feature_record(rows->at(1));
        EXPECT_EQ(second.fid, std::nullopt);
        EXPECT_EQ(second.properties, (Json{{"a", "x"}, {"b", nullptr}}));
        EXPECT_TRUE(second.geometry.is_null());
    }
    // Two rounds of two sources give four events, so the source without features sends one too.
    EXPECT_EQ(k.events(), 4u);

    // Back in the exporting organisation both originals hold their names, so each copy gets "(2)".
    // The "Roads (2)" and "Roads (3)" in the other organisation do not count, since names are
    // compared within one organisation.
    auto home = k.run("ingest.package", {{"file", job_result(exported)["file"]}});
    ASSERT_EQ(job_status(home), "succeeded") << job_error(home);
    EXPECT_EQ(k.names(k.kit.org), (std::vector<std::string>{"Roads", "Empty", "Roads (2)", "Empty (2)"}));

    // Nothing in it: nothing created, no event.
    auto before = k.events();
    auto nothing = k.run("ingest.package", {{"file", k.store(k.admin, R"({"format":"vuo-package","version":1})")}});
    ASSERT_EQ(job_status(nothing), "succeeded") << job_error(nothing);
    // A package without any of the three lists is accepted, and the result still has all four
    // keys.
    EXPECT_EQ(job_result(nothing), (Json{{"sources", Json::array()}, {"aois", 0}, {"presets", 0}, {"features", 0}}));
    EXPECT_EQ(k.events(), before);
}

// Imports two sources, two areas and one preset together, and uses the counts recorded by the
// listener to show that events come after the areas.
TEST(PackageImportTest, AreasPresetsAndEventsComeInOrder) {
    ImportKit k;
    std::string text = R"({"format":"vuo-package","version":1,"sources":[{"name":"S","features":[)" + kImportPoint +
                       R"(]},{"name":"T","kind":"table"}],"aois":[{"name":"Area","geometry":)" + kImportSquare +
                       R"(,"tags":["t"]},{"name":"Area","geometry":)" + kImportSquare +
                       R"(}],"presets":[{"name":"P","mapping":{"lat":"y","lon":"x"},"format":"csv","skip_rows":3}]})";
    // This area takes the name that both areas in the package ask for, so neither can keep it.
    ASSERT_TRUE(create_doc(k.admin, "aois", {{"name", "Area"}, {"geometry", Json::parse(kImportSquare)}}));
    auto job = k.run("ingest.package", {{"file", k.store(k.admin, text)}});
    ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
    EXPECT_EQ(job_result(job)["aois"], 2);
    EXPECT_EQ(job_result(job)["presets"], 1);
    auto areas = db_query_rows(*k.engine().db,
                               "SELECT json_extract(data, '$.name'), json_extract(data, '$.tags') FROM docs "
                               "WHERE kind = 'aois' ORDER BY created_at, rowid", {});
    // One area made beforehand and two imported.
    ASSERT_EQ(areas->size(), 3u);
    // The set of names is read once, so both entries get the same new name.
    EXPECT_EQ(std::get<std::string>((*areas)[1][0]), "Area (2)");
    EXPECT_EQ(std::get<std::string>((*areas)[2][0]), "Area (2)");
    EXPECT_EQ(k.count("kind = 'mapping_presets' AND json_extract(data, '$.skip_rows') = 3"), 1);
    // Held to the end of the test, so k.events() must not be called below: it takes the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> g(import_events().lock);
    ASSERT_EQ(import_events().events.size(), 2u);
    EXPECT_EQ(import_events().events[0]["source"], job_result(job)["sources"][0]);
    EXPECT_EQ(import_events().events[0]["loaded"], 1);
    EXPECT_EQ(import_events().events[0]["skipped"], 0);
    EXPECT_EQ(import_events().events[0]["job"], job.id);
    EXPECT_EQ(import_events().events[1]["loaded"], 0);
    // Both events saw all three areas. Had an event been sent as each source finished loading, the
    // count would have been 1, for the area made beforehand.
    EXPECT_EQ(import_events().areas_then, (std::vector<std::int64_t>{3, 3}));
}

// Four imports in one kit: refused by the package's own checks, failed halfway, completed with
// progress, and cancelled. Sources and events from earlier steps remain, so later checks use
// counts taken beforehand or look for particular names.
TEST(PackageImportTest, FailuresAndCancellation) {
    ImportKit k;
    auto sources = k.count("kind = 'sources'");
    // A bad feature in the second source: refused before anything exists.
    std::string bad = R"({"format":"vuo-package","version":1,"sources":[{"name":"S","features":[)" + kImportPoint +
                      R"(]},{"name":"T","features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[1]}}]}]})";
    auto job = k.run("ingest.package", {{"file", k.store(k.admin, bad)}});
    EXPECT_EQ(job_status(job), "failed");
    // rfind with position 0 tests for a prefix, so only the place of the fault is fixed, not the
    // reason after it. Sources and features are numbered from 1 in the message.
    EXPECT_EQ(job_error(job).rfind("Source 2 in the package, feature 1: ", 0), 0u) << job_error(job);
    // Source "S" is valid by itself, yet it was not created either, so the features of the whole
    // package are checked before the first write.
    EXPECT_EQ(k.count("kind = 'sources'"), sources);

    // An area the areas' own checks refuse at creation: sources stay ready, no preset, no event.
    Json tags = Json::array();
    // These tags go on "A2" only, so "A1" can be created before the failure.
    for (int i = 0; i < 201; ++i) tags.push_back("t" + std::to_string(i));
    std::string refused_area = R"({"format":"vuo-package","version":1,"sources":[{"name":"S"}],"aois":[{"name":"A1","geometry":)" +
                               kImportSquare + R"(},{"name":"A2","tags":)" + tags.dump() + R"(,"geometry":)" + kImportSquare +
                               R"(}],"presets":[{"name":"P","mapping":{}}]})";
    job = k.run("ingest.package", {{"file", k.store(k.admin, refused_area)}});
    EXPECT_EQ(job_status(job), "failed");
    // Finished steps are not undone: the new source stays ready and "A1" remains. The job stopped
    // at "A2", so the preset and the event, which come later, never happened.
    EXPECT_EQ(k.count("kind = 'sources' AND json_extract(data, '$.status') = 'ready'"), sources + 1);
    EXPECT_EQ(k.count("kind = 'aois'"), 1);
    EXPECT_EQ(k.count("kind = 'mapping_presets'"), 0);
    EXPECT_EQ(k.events(), 0u);

    // Progress over batches, relative to the package's total.
    std::string big = R"({"format":"vuo-package","version":1,"sources":[{"name":"Big","features":[)" +
                      import_many(kImportPoint, 12000) + R"(]}]})";
    // Switched on before the job runs, so that its messages are there to read afterwards.
    k.record_progress();
    job = k.run("ingest.package", {{"file", k.store(k.admin, big)}});
    ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
    std::vector<std::pair<double, std::string>> loaded;
    // Other progress messages may be reported too; only those about loaded features are compared.
    for (const auto& p : k.progress_seen())
        if (p.second.rfind("Loaded", 0) == 0) loaded.push_back(p);
    // 12000 features give reports at 5000, 10000 and 12000, the last batch holding the remaining
    // 2000.
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].second, "Loaded 5000 of 12000 features");
    EXPECT_EQ(loaded[1].second, "Loaded 10000 of 12000 features");
    EXPECT_EQ(loaded[2].second, "Loaded 12000 of 12000 features");
    // Loading fills only the first 0.95 of the progress: 5000 of 12000 gives about 0.396, and the
    // last batch ends at exactly 0.95.
    EXPECT_DOUBLE_EQ(loaded[0].first, 5000.0 / 12000 * 0.95);
    EXPECT_DOUBLE_EQ(loaded[2].first, 0.95);

    // Cancelled during the second source: the first ready, the second loading, no event.
    std::string two = R"({"format":"vuo-package","version":1,"sources":[{"name":"One","features":[)" +
                      import_many(kImportPoint, 3) + R"(]},{"name":"Two","features":[)" +
                      import_many(kImportPoint, 12000) + R"(]}]})";
    // The count runs across sources: 3 features from "One" plus the first batch of 5000 from "Two"
    // make 5003, of 12003 in all. This message therefore falls inside the second source, with more
    // batches to come.
    k.cancel_at("Loaded 5003 of 12003 features");
    auto events = k.events();
    job = k.run("ingest.package", {{"file", k.store(k.admin, two)}});
    EXPECT_EQ(job_status(job), "cancelled");
    EXPECT_EQ(k.count("kind = 'sources' AND json_extract(data, '$.name') = 'One' AND "
                      "json_extract(data, '$.status') = 'ready'"), 1);
    EXPECT_EQ(k.count("kind = 'sources' AND json_extract(data, '$.name') = 'Two' AND "
                      "json_extract(data, '$.status') = 'loading'"), 1);
    // "One" was complete but sent no event either, because events wait until the whole package is
    // in.
    EXPECT_EQ(k.events(), events);
}

// A stored name that is not text must neither stop the search for free names nor count as a clash.
TEST(PackageImportTest, OddNamesDoNotBlockAnImport) {
    ImportKit k;
    std::string odd = k.make_source("Odd");
    k.make_source("Roads");
    // Written with SQL straight into the stored document, which puts the number 5 where a text
    // name is expected.
    k.exec("UPDATE docs SET data = json_set(data, '$.name', 5) WHERE id = '" + odd + "'");
    std::string text = R"({"format":"vuo-package","version":1,"sources":[{"name":"Roads"},{"name":"5"}]})";
    auto job = k.run("ingest.package", {{"file", k.store(k.admin, text)}});
    ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
    // The clash with "Roads" is still found, so the odd name did not cut short the reading of the
    // others.
    EXPECT_EQ(k.source(job_result(job)["sources"][0]).data["name"], "Roads (2)");
    // The stored number 5 and the text "5" are different values, so the imported name stays
    // unchanged.
    EXPECT_EQ(k.source(job_result(job)["sources"][1]).data["name"], "5");
}

// Follows level 3 from a source to its exported file, then to the sources and features made from
// that file in another organisation.
TEST(PackageImportTest, SensitivityTravelsWithTheFile) {
    ImportKit k;
    // The clearance of 5 is above the source's level of 3, so a member with this role can export
    // it and read the result.
    ASSERT_TRUE(create_doc(k.admin, "roles",
                           {{"name", "analyst"}, {"perms", {"*:read", "*:write"}}, {"clearance", 5}}));
    Context analyst = create_test_user(k.kit.engine, k.kit.org, {"analyst"});
    Context viewer = create_test_user(k.kit.engine, k.kit.org, {"viewer"});
    std::string roads = k.make_source("Roads", {{"sensitivity", 3}});
    k.add_features(roads, {export_row("a", "A", {{"type", "Point"}, {"coordinates", {1, 2}}}, Json::object())});

    auto job = k.run(analyst, "export.source", {{"source", roads}, {"format", "package"}});
    ASSERT_EQ(job_status(job), "succeeded") << job_error(job);
    std::string file = job_result(job)["file"];
    EXPECT_EQ(k.file_doc(file).data["sensitivity"], 3);
    // The refusal reads as if the file did not exist, so its presence is not given away.
    auto hidden = read_stored_file(viewer, file);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().message, "file not found");
    EXPECT_TRUE(read_stored_file(analyst, file));
    // The command itself succeeds for the viewer; the file is just left out, which is checked by
    // looking for its id anywhere in the answer.
    auto listed = execute_command(viewer, "files.directory", {{"tab", "exports"}});
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->dump().find(file), std::string::npos);
    // The same tab does show the file to the analyst, so its absence above comes from who is
    // asking and not from the choice of tab.
    auto seen = execute_command(analyst, "files.directory", {{"tab", "exports"}});
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_NE(seen->dump().find(file), std::string::npos);

    // The level must also carry over through the other export command, which takes a list of
    // sources.
    auto package = job_result(k.run(analyst, "export.package", {{"sources", {roads}}}))["file"];
    EXPECT_EQ(k.file_doc(package).data["sensitivity"], 3);

    // Imported elsewhere by a cleared member, the new sources keep the level, and so do their features.
    Context owner = kit_org_context(k.kit, "Buyer");
    // The role is created again in this organisation before the member who is given it.
    ASSERT_TRUE(create_doc(owner, "roles", {{"name", "analyst"}, {"perms", {"*:read", "*:write"}}, {"clearance", 5}}));
    Context member = create_test_user(k.kit.engine, *owner.actor.org_id, {"analyst"});
    // Only the bytes are taken from the exported file, so the level of the new file is set here
    // through the extra fields.
    std::string copy = k.store(member, k.file_bytes(file), {{"sensitivity", 3}});
    auto imported = k.run(member, "ingest.package", {{"file", copy}});
    ASSERT_EQ(job_status(imported), "succeeded") << job_error(imported);
    Document made = k.source(job_result(imported)["sources"][0]);
    EXPECT_EQ(made.data["sensitivity"], 3);
    auto rows = list_features(k.engine(), *owner.actor.org_id, made.id, std::nullopt, 10, 0);
    ASSERT_EQ(rows->size(), 1u);
    // The level is read from the feature record itself, not from the source it belongs to.
    EXPECT_EQ(read_feature_record(rows->at(0)).sensitivity, 3);
}
