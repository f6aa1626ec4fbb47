// Templates, reports and pages on a real store: the built-in templates, the checks of each kind, page
// numbers and counts, sensitivity that follows the report, pages that go with it, and the page order.
#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/testkit/testkit.h"
#include "modules/reports/model.h"

namespace vuo {
namespace {

// Takes the templates that belong to no organisation, in the order they were installed. The rowid
// settles equal creation times, and the tests rely on it when they take index 0 for "Site summary"
// and 1 for "Blank report". A failed query is recorded and gives an empty list, so the size checks
// of the callers stop there.
std::vector<Document> installed_templates(Engine& engine) {
    auto docs = db_query_docs(*engine.db,
                              std::string("SELECT ") + kDocColumns +
                                  " FROM docs WHERE kind = 'report_templates' AND org IS NULL ORDER BY created_at, rowid",
                              {});
    EXPECT_TRUE(docs);
    return docs ? *docs : std::vector<Document>{};
}

// The condition goes into the statement as it stands, so "1" counts the whole table. A failed
// query gives -1, which no real count can equal.
std::int64_t row_count(Engine& engine, const std::string& where) {
    auto rows = db_query_rows(*engine.db, "SELECT COUNT(*) FROM docs WHERE " + where, {});
    EXPECT_TRUE(rows);
    return rows ? std::get<std::int64_t>(rows->front().front()) : -1;
}

// Gives back the new report's id, or an empty text when creation failed. The message after << is
// evaluated only when the expectation fails, so reading the error there is fine on success.
std::string make_report(const Context& ctx, Json data = {{"title", "North field"}}) {
    auto made = create_doc(ctx, "reports", std::move(data));
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->id : "";
}

Document make_page(const Context& ctx, const std::string& report, Json extra = Json::object()) {
    // The report is set on the function's own copy and replaces one given in the extra values.
    extra["report"] = report;
    auto made = create_doc(ctx, "report_pages", std::move(extra));
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : Document{};
}

// Reads the stored data through the engine alone; the actor of the context is not passed on, so
// this shows what is stored, not what that actor may see. The result has two layers: the load may
// fail, or succeed and find no document.
Json stored(const Context& ctx, const std::string& resource, const std::string& id) {
    auto doc = load_doc(*ctx.engine, resource, id);
    EXPECT_TRUE(doc && *doc);
    return doc && *doc ? (*doc)->data : Json();
}

TEST(ReportModelTest, BuiltinTemplatesAreInstalledOnceAndNeverChange) {
    // Opening the engine has already installed the built-in templates, before the test calls the
    // installer itself.
    TestKit kit = start_test_kit();
    Engine& engine = *kit.engine;
    std::vector<Document> builtin = installed_templates(engine);
    ASSERT_EQ(builtin.size(), 2u);
    // The whole stored document is compared, so a change to a built-in template's wording, blocks
    // or variables has to be made here as well.
    const Json site = Json::parse(R"({
        "builtin": true, "category": "Sites", "name": "Site summary", "orientation": "portrait", "page_size": "A4",
        "description": "A heading, a short text, a map of one data source and a table of its columns.",
        "variables": [{"default": "My site", "kind": "text", "label": "Site name", "name": "site"},
                      {"kind": "source", "label": "Data source", "name": "source"}],
        "blocks": [{"level": 1, "text": "{{site}}", "type": "heading"},
                   {"markdown": "A short summary of **{{site}}**. Replace this text with your own notes.", "type": "text"},
                   {"source": "{{source}}", "title": "{{site}}", "type": "map"},
                   {"columns": ["Column", "Type", "Filled in", "Different values"],
                    "query": {"args": {"source": "{{source}}"}, "command": "sources.stats",
                              "fields": ["name", "type", "filled", "distinct"], "rows_path": "properties"},
                    "title": "What the data contains", "type": "table"}]})");
    const Json blank = Json::parse(R"({
        "builtin": true, "category": "General", "name": "Blank report", "orientation": "portrait", "page_size": "A4",
        "description": "A heading and some text to start from.",
        "variables": [{"default": "Untitled report", "kind": "text", "label": "Title", "name": "title"}],
        "blocks": [{"level": 1, "text": "{{title}}", "type": "heading"}, {"markdown": "Start writing here.", "type": "text"}]})");
    EXPECT_EQ(builtin[0].data, site);
    EXPECT_EQ(builtin[1].data, blank);
    // Kept as a copy, because the list is read again further down.
    const std::string blank_id = builtin[1].id;

    // Nobody may change or delete them, the system administrator and the system included.
    for (const Context& ctx : {kit_admin_context(kit), kit_system_context(kit), kit_user_context(kit, {"editor"})}) {
        // Changing and deleting are refused separately, each with its own message, so both are
        // tried for each caller.
        auto changed = update_doc(ctx, "report_templates", blank_id, {{"name", "x"}});
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().kind, ErrorKind::forbidden);
        auto deleted = delete_doc(ctx, "report_templates", blank_id);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().kind, ErrorKind::forbidden);
    }
    EXPECT_EQ(update_doc(kit_admin_context(kit), "report_templates", blank_id, {{"name", "x"}}).error().message,
              "Built-in templates cannot be changed. Make a copy and change that instead.");
    EXPECT_EQ(delete_doc(kit_admin_context(kit), "report_templates", blank_id).error().message,
              "Built-in templates cannot be deleted. Make a copy and change that instead.");
    // The refused attempts have left no trace in the stored data.
    EXPECT_EQ(stored(kit_admin_context(kit), "report_templates", blank_id), blank);

    // A copy in an organisation is an ordinary template.
    Context editor = kit_user_context(kit, {"editor"});
    Json copy = blank;
    // The copy is made without the mark, and the stored document then carries it as false, which
    // is what lets the next update through.
    copy.erase("builtin");
    auto own = create_doc(editor, "report_templates", copy);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(own->data["builtin"], false);
    EXPECT_TRUE(update_doc(editor, "report_templates", own->id, {{"description", "Mine"}}));

    // Another open installs nothing while both exist, the organisation's namesake notwithstanding.
    const std::int64_t before = row_count(engine, "1");
    // The count covers documents of every kind, so the second run must add nothing at all, not
    // just no template.
    ASSERT_TRUE(seed_builtin_templates(kit_system_context(kit)));
    EXPECT_EQ(row_count(engine, "1"), before);

    // Without the organisation-less one, the organisation's "Blank report" does not stop the installation.
    ASSERT_TRUE(delete_doc_row(engine, blank_id));
    // The row was taken out directly, since delete_doc refuses a built-in template. The
    // organisation's copy has the same name, yet the installer must put the missing one back.
    ASSERT_TRUE(seed_builtin_templates(kit_system_context(kit)));
    builtin = installed_templates(engine);
    ASSERT_EQ(builtin.size(), 2u);
    // The reinstalled template has a later creation time than "Site summary", so it is still
    // second.
    EXPECT_EQ(builtin[1].data, blank);
    auto seen = list_docs(editor, "report_templates", add_eq_filter(ListQuery{}, "name", "Blank report"));
    ASSERT_TRUE(seen);
    // The editor sees the organisation's own copy and the reinstalled one, two documents under one
    // name.
    EXPECT_EQ(seen->total, 2);

    // An organisation-less "Site summary" that is not built in counts as installed and stays as it is.
    ASSERT_TRUE(delete_doc_row(engine, builtin[0].id));
    // The system context has no organisation, so neither has the new template. It carries the name
    // the installer looks for but not the built-in mark.
    auto plain = create_doc(kit_system_context(kit), "report_templates",
                            {{"name", "Site summary"}, {"blocks", Json::array()}});
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->org);
    const Json plain_data = plain->data;
    ASSERT_TRUE(seed_builtin_templates(kit_system_context(kit)));
    // One row of that name in the whole table shows that nothing was installed beside the plain
    // template, and the next line that it was not overwritten.
    EXPECT_EQ(row_count(engine, "kind = 'report_templates' AND json_extract(data, '$.name') = 'Site summary'"), 1);
    EXPECT_EQ(stored(kit_admin_context(kit), "report_templates", plain->id), plain_data);
    // Without the mark it can be changed like an ordinary template: the protection comes from the
    // mark, not from the name or the missing organisation.
    EXPECT_TRUE(update_doc(kit_admin_context(kit), "report_templates", plain->id, {{"description", "Changed"}}));
}

TEST(ReportModelTest, AFailedInstallationEndsTheOpenAndKeepsWhatWasInstalled) {
    // A folder on disk is needed because the second open has to find what the first one stored.
    const std::filesystem::path folder = make_temp_folder("vuo-report-seed-");
    {
        // Adds a check before creation that turns down "Blank report" alone. "Site summary" comes
        // first and gets through, so the installation fails halfway.
        auto refuse_blank = [](Registry& reg) {
            extend_resource(reg, "report_templates", [](Resource& r) {
                r.before_create.push_back([](const Context&, NewDoc& doc) -> Result<void> {
                    if (doc.data.value("name", "") == "Blank report") return conflict("no room");
                    return {};
                });
            });
        };
        ::testing::internal::CaptureStderr();
        auto opened = open_kit_engine(test_config(folder), refuse_blank);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(opened);
        // The cause is written to the error output with the name of the failed step, while the
        // caller just gets the general message checked below.
        EXPECT_NE(printed.find("internal error: seed reports.templates failed: no room\n"), std::string::npos) << printed;
        EXPECT_EQ(opened.error().kind, ErrorKind::internal);
        EXPECT_EQ(opened.error().message, "internal error");
    }
    // Without the extra check the installation picks up where it stopped: the missing template is
    // added, and the count of two shows that the first was not installed again.
    auto again = open_kit_engine(test_config(folder));
    ASSERT_TRUE(again) << again.error().message;
    std::vector<Document> builtin = installed_templates(**again);
    ASSERT_EQ(builtin.size(), 2u);
    EXPECT_EQ(builtin[0].data["name"], "Site summary");
    EXPECT_EQ(builtin[1].data["name"], "Blank report");
    // The engine is let go before its folder is removed, so that no database is open in it.
    again->reset();
    std::filesystem::remove_all(folder);
}

TEST(ReportModelTest, TemplateAndReportChecks) {
    TestKit kit = start_test_kit();
    Context editor = kit_user_context(kit, {"editor"});
    // A page break needs no further members, which makes it the shortest valid list of blocks.
    // Each refusal below then comes from the one value that is wrong.
    const Json blocks = Json::array({{{"type", "pagebreak"}}});
    auto long_name = create_doc(editor, "report_templates", {{"name", std::string(201, 'n')}, {"blocks", blocks}});
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().message, "The name can be at most 200 characters long.");
    auto bad_vars = create_doc(editor, "report_templates", {{"name", "T"}, {"blocks", blocks}, {"variables", Json::array({Json{{"name", "a-b"}}})}});
    ASSERT_FALSE(bad_vars);
    EXPECT_EQ(bad_vars.error().message, "Each variable needs a name made of letters, numbers and underscores.");
    // Null is refused for the blocks, which a template must have, but accepted for the variables
    // further down.
    auto null_blocks = create_doc(editor, "report_templates", {{"name", "T"}, {"blocks", nullptr}});
    ASSERT_FALSE(null_blocks);
    EXPECT_EQ(null_blocks.error().kind, ErrorKind::invalid);
    auto tmpl = create_doc(editor, "report_templates", {{"name", "T"}, {"blocks", blocks}, {"variables", nullptr}});
    ASSERT_TRUE(tmpl) << tmpl.error().message;
    // An update goes through the same block check as a creation, and the message counts blocks
    // from 1.
    auto bad_change = update_doc(editor, "report_templates", tmpl->id, {{"blocks", Json::array({Json{{"type", "map"}}})}});
    ASSERT_FALSE(bad_change);
    EXPECT_EQ(bad_change.error().message, "Block 1 (map): it needs a source, an area or a box to show.");

    std::string accented;
    // 200 accented letters take 400 bytes in UTF-8. The report below accepts them as its title, so
    // the limit counts characters and not bytes.
    for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
    const std::string id = make_report(editor, {{"title", accented}, {"variables", nullptr},
                                                {"geometry", {{"type", "Point"}, {"coordinates", {10, 50}}}}});
    Json report = stored(editor, "reports", id);
    EXPECT_EQ(report["status"], "draft");
    EXPECT_EQ(report["pages"], 0);
    EXPECT_EQ(report["sensitivity"], 0);
    // The box is worked out from the geometry as west, south, east, north. A point gives a box
    // without size, and whole coordinates come out as floating-point numbers, which the written
    // text makes visible.
    EXPECT_EQ(report["bbox"].dump(), "[10.0,50.0,10.0,50.0]");
    // Each row is tried as a new report and as a change to an existing one, and must fail with the
    // same message both ways.
    const struct {
        const char* name;
        Json data;
        std::string error;
    } refused[] = {
        {"201 characters", {{"title", std::string(201, 't')}}, "The title can be at most 200 characters long."},
        {"variables list", {{"title", "t"}, {"variables", Json::array()}},
         "The variables must be an object, such as {\"site\": \"North field\"}."},
        {"variables text", {{"title", "t"}, {"variables", "x"}},
         "The variables must be an object, such as {\"site\": \"North field\"}."},
        {"variables number", {{"title", "t"}, {"variables", 5}},
         "The variables must be an object, such as {\"site\": \"North field\"}."},
        {"status", {{"title", "t"}, {"status", "published"}}, "report: \"status\" is read-only"},
    };
    for (const auto& row : refused) {
        auto made = create_doc(editor, "reports", row.data);
        ASSERT_FALSE(made) << row.name;
        EXPECT_EQ(made.error().kind, ErrorKind::invalid) << row.name;
        EXPECT_EQ(made.error().message, row.error) << row.name;
        auto changed = update_doc(editor, "reports", id, row.data);
        ASSERT_FALSE(changed) << row.name;
        EXPECT_EQ(changed.error().message, row.error) << row.name;
    }

    // Longitudes run from -3 to 4 and latitudes from -1 to 2.5, which are the four numbers
    // expected in the box.
    const Json square = Json::parse(R"({"type":"Polygon","coordinates":[[[-3,-1],[4,-1],[4,2.5],[-3,2.5],[-3,-1]]]})");
    ASSERT_TRUE(update_doc(editor, "reports", id, {{"geometry", square}}));
    EXPECT_EQ(stored(editor, "reports", id)["bbox"].dump(), "[-3.0,-1.0,4.0,2.5]");
    // A change that does not mention the geometry keeps the box.
    ASSERT_TRUE(update_doc(editor, "reports", id, {{"summary", "Kept"}}));
    EXPECT_EQ(stored(editor, "reports", id)["bbox"].dump(), "[-3.0,-1.0,4.0,2.5]");
    ASSERT_TRUE(update_doc(editor, "reports", id, {{"geometry", nullptr}}));
    // Clearing the geometry removes the box as a member; it is not left behind as null.
    EXPECT_FALSE(stored(editor, "reports", id).contains("bbox"));
}

TEST(ReportModelTest, PageValueChecks) {
    // An empty error text means that the values are accepted. A number must be stored as an
    // integer, so 2.0 is refused along with 2.5, while null counts as not given. The last row has
    // two faults and shows that the blocks are checked before the number.
    const struct {
        const char* name;
        Json data;
        std::string error;
    } rows[] = {
        {"number 1", {{"number", 1}}, ""},
        {"number null", {{"number", nullptr}}, ""},
        {"number 0", {{"number", 0}}, "The page number must be 1 or more."},
        {"number -1", {{"number", -1}}, "The page number must be 1 or more."},
        {"number 2.5", {{"number", 2.5}}, "The page number must be 1 or more."},
        {"number 2.0", {{"number", 2.0}}, "The page number must be 1 or more."},
        {"number text", {{"number", "2"}}, "The page number must be 1 or more."},
        {"blocks null", {{"blocks", nullptr}}, ""},
        {"blocks first", {{"blocks", Json::object()}, {"number", 0}}, "The blocks must be a list."},
    };
    for (const auto& row : rows) {
        // The check is called directly, so this needs no store and no report.
        auto r = check_page_values(row.data);
        if (row.error.empty()) {
            EXPECT_TRUE(r) << row.name;
        } else {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().message, row.error) << row.name;
        }
    }
}

TEST(ReportModelTest, PagesNumberThemselvesAndFollowTheirReport) {
    TestKit kit = start_test_kit();
    Engine& engine = *kit.engine;
    Context editor = kit_user_context(kit, {"editor"});
    const std::string report = make_report(editor);

    Document first = make_page(editor, report);
    // Without a number a page takes the highest one in its report plus 1, and an empty report
    // counts as 0.
    EXPECT_EQ(first.data["number"], 1);
    EXPECT_EQ(first.data["blocks"], Json::array());
    EXPECT_EQ(first.data["sensitivity"], 0);
    make_page(editor, report, {{"number", 2}});
    // The gap matters for the next page: with numbers 1, 2 and 5 stored it must become 6, whereas
    // counting the pages would give 4.
    make_page(editor, report, {{"number", 5}, {"blocks", nullptr}});
    EXPECT_EQ(make_page(editor, report).data["number"], 6);
    // A number given by the caller is kept even if another page already has it.
    EXPECT_EQ(make_page(editor, report, {{"number", 2}}).data["number"], 2);
    EXPECT_EQ(row_count(engine, "kind = 'report_pages' AND json_extract(data, '$.number') = 2"), 2);
    // The report's own count covers pages, not numbers: five pages, although the highest number is
    // 6.
    EXPECT_EQ(stored(editor, "reports", report)["pages"], 5);
    EXPECT_EQ(*count_report_pages(engine, report), 5);
    EXPECT_EQ(*last_page_number(engine, report), 6);
    // An unknown report gives 0 and no error.
    EXPECT_EQ(*last_page_number(engine, "no-such-report"), 0);

    // A page change that leaves the count alone writes nothing to the report.
    const std::string report_updated = load_doc(engine, "reports", report)->value().updated_at;
    // Naming the page's present report again is not a move and is accepted.
    ASSERT_TRUE(update_doc(editor, "report_pages", first.id, {{"title", "Cover"}, {"report", report}}));
    EXPECT_EQ(load_doc(engine, "reports", report)->value().updated_at, report_updated);
    ASSERT_TRUE(update_doc(editor, "report_pages", first.id, {{"blocks", nullptr}}));
    // Setting the blocks to null removes the member, unlike creation without blocks, which stored
    // an empty list.
    EXPECT_FALSE(stored(editor, "report_pages", first.id).contains("blocks"));

    const std::string other = make_report(editor, {{"title", "Other"}});
    // A value that is not even text is refused with the same message as another report's id.
    for (const Json& change : {Json{{"report", other}}, Json{{"report", 5}}}) {
        auto moved = update_doc(editor, "report_pages", first.id, change);
        ASSERT_FALSE(moved) << change.dump();
        EXPECT_EQ(moved.error().message, "A page cannot be moved to another report. Copy its content instead.");
    }
    auto unset = update_doc(editor, "report_pages", first.id, {{"report", nullptr}});
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().kind, ErrorKind::invalid);

    // Pages of a report the caller cannot read are refused with the report's not-found, and nothing is stored.
    const std::int64_t pages_before = row_count(engine, "kind = 'report_pages'");
    // The caller from another organisation learns no more than that the report was not found; the
    // error names the report, not the page.
    Context stranger = kit_org_context(kit, "Elsewhere");
    auto foreign = create_doc(stranger, "report_pages", {{"report", report}});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind, ErrorKind::not_found);
    EXPECT_EQ(foreign.error().message, "report not found");
    const std::string secret = make_report(kit_admin_context(kit), {{"title", "Secret"}, {"sensitivity", 3}});
    // A copy of the editor with a clearance of 2, one below the report's sensitivity of 3. The
    // editor used further down keeps its own clearance.
    Context cleared_low = editor;
    cleared_low.actor.clearance = 2;
    auto hidden = create_doc(cleared_low, "report_pages", {{"report", secret}});
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().kind, ErrorKind::not_found);
    // The viewer is told that the action is forbidden, not that the report is missing.
    auto viewer = create_doc(kit_user_context(kit, {"viewer"}), "report_pages", {{"report", report}});
    ASSERT_FALSE(viewer);
    EXPECT_EQ(viewer.error().kind, ErrorKind::forbidden);
    // One count after the three refused creations covers them together.
    EXPECT_EQ(row_count(engine, "kind = 'report_pages'"), pages_before);

    // The report's sensitivity is copied onto every page, and onto pages made later.
    ASSERT_TRUE(delete_doc(editor, "report_pages", first.id));
    // Deleting a page brings the report's count down from 5 to 4.
    EXPECT_EQ(stored(editor, "reports", report)["pages"], 4);
    ASSERT_TRUE(update_doc(kit_admin_context(kit), "reports", report, {{"sensitivity", 5}}));
    // The four remaining pages must carry the new value, although only the report was changed.
    EXPECT_EQ(row_count(engine, "kind = 'report_pages' AND json_extract(data, '$.report') = '" + report +
                                    "' AND json_extract(data, '$.sensitivity') = 5"),
              4);
    Document late = make_page(kit_admin_context(kit), report);
    EXPECT_EQ(late.data["sensitivity"], 5);

    // Gives the other report a page of its own, so that the deletion below can be seen to take
    // just the pages of the deleted report.
    make_page(editor, other);
    ASSERT_TRUE(delete_doc(kit_admin_context(kit), "reports", report));
    EXPECT_EQ(*count_report_pages(engine, report), 0);
    EXPECT_EQ(*count_report_pages(engine, other), 1);
}

// Writes `n` page rows of the report straight into the table, as a fixture.
void put_page_rows(Engine& engine, const std::string& org, const std::string& report, int n) {
    // The recursive query yields 1 to n and writes the rows in one statement. That passes by the
    // checks and steps of create_doc, so the report's own page count is not raised. An ASSERT in a
    // helper leaves only the helper, not the calling test.
    auto r = db_run_statement(
        *engine.db,
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?3) "
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
        "SELECT 'fixture-page-' || i, 'report_pages', ?1, json_object('report', ?2, 'number', i, 'blocks', "
        "json_array()), '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z', NULL FROM k",
        {org, report, std::int64_t{n}});
    ASSERT_TRUE(r) << r.error().message;
}

TEST(ReportModelTest, DeletingAReportRemovesPagesPastOneListing) {
    TestKit kit = start_test_kit();
    Engine& engine = *kit.engine;
    Context admin = kit_admin_context(kit);
    const std::string report = make_report(admin);
    const std::string kept = make_report(admin, {{"title", "Kept"}});
    // The rows are counted in the table before and after: the first count proves that the fixture
    // is complete, the second would show pages left behind by a deletion that stopped after one
    // listing.
    put_page_rows(engine, kit.org, report, 10050);
    make_page(admin, kept);
    ASSERT_EQ(*count_report_pages(engine, report), 10050);
    ASSERT_TRUE(delete_doc(admin, "reports", report));
    EXPECT_EQ(*count_report_pages(engine, report), 0);
    EXPECT_EQ(*count_report_pages(engine, kept), 1);
}

// A page row with the given number member (none when null is passed as "absent") and creation time.
void put_ordered_page(Engine& engine, const std::string& id, const std::string& report, const char* number_json,
                      const std::string& created_at) {
    Json data = {{"report", report}};
    // Parsing the text lets a row hold a fraction, a text, null or an oversized number, which page
    // creation would refuse or replace. A null pointer leaves the member out.
    if (number_json) data["number"] = Json::parse(number_json);
    auto r = db_run_statement(*engine.db,
                              "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES "
                              "(?1, 'report_pages', NULL, ?2, ?3, ?3, NULL)",
                              {id, data.dump(), created_at});
    ASSERT_TRUE(r) << r.error().message;
}

TEST(ReportModelTest, PageOrder) {
    TestKit kit = start_test_kit();
    Engine& engine = *kit.engine;
    // Inserted in this order; the creation times decide ties, the insert order full ties.
    put_ordered_page(engine, "n3-late", "r", "3", "2024-01-03T00:00:00.000Z");
    put_ordered_page(engine, "none-late", "r", nullptr, "2024-01-09T00:00:00.000Z");
    put_ordered_page(engine, "n3-early", "r", "3", "2024-01-01T00:00:00.000Z");
    put_ordered_page(engine, "fraction", "r", "2.5", "2024-01-05T00:00:00.000Z");
    put_ordered_page(engine, "n1", "r", "1", "2024-01-08T00:00:00.000Z");
    put_ordered_page(engine, "text", "r", "\"2\"", "2024-01-02T00:00:00.000Z");
    // One more than the largest signed 64-bit integer, so it does not count as a page number. It
    // shares its creation time with "null" and comes first because it was inserted first.
    put_ordered_page(engine, "too-large", "r", "9223372036854775808", "2024-01-04T00:00:00.000Z");
    put_ordered_page(engine, "null", "r", "null", "2024-01-04T00:00:00.000Z");
    // The largest number that still counts, which puts this page last despite its early creation
    // time.
    put_ordered_page(engine, "n-big", "r", "9223372036854775807", "2024-01-01T00:00:00.000Z");
    put_ordered_page(engine, "n3-same", "r", "3", "2024-01-03T00:00:00.000Z");
    // Creation times are compared as text: "2024-01-0" is the beginning of "2024-01-01" and
    // therefore sorts before it.
    put_ordered_page(engine, "short-time", "r", "7", "2024-01-0");
    put_ordered_page(engine, "long-time", "r", "7", "2024-01-01");
    // Belongs to another report and must be missing from the result.
    put_ordered_page(engine, "other-report", "s", "1", "2024-01-01T00:00:00.000Z");
    auto pages = load_report_pages(engine, "r");
    ASSERT_TRUE(pages) << pages.error().message;
    std::vector<std::string> ids;
    for (const Document& p : *pages) ids.push_back(p.id);
    // Pages without a usable integer come first, ordered by creation time: the text "2" and 2.5
    // are not read as numbers. The rest follow by number, then creation time, then insertion, so
    // "n3-same" comes after "n3-late".
    EXPECT_EQ(ids, (std::vector<std::string>{"text", "too-large", "null", "fraction", "none-late", "n1", "n3-early",
                                             "n3-late", "n3-same", "short-time", "long-time", "n-big"}));
}

TEST(ReportModelTest, PageQueriesUseTheirIndex) {
    TestKit kit = start_test_kit();
    // The statements are taken from the code under test, so a change to one that stops it using
    // the index fails here.
    const std::vector<std::string> statements = {kCountReportPagesSql, kLastPageNumberSql,
                                                  lookup_statement("report_pages", "report")};
    for (const std::string& sql : statements) {
        SqlParams params{std::string("r")};
        // Only a statement that mentions ?2 gets a second value, so the number of values fits the
        // statement.
        if (sql.find("?2") != std::string::npos) params.emplace_back(std::int64_t{10});
        // SQLite describes the plan without running the query, so no pages are needed.
        auto plan = db_query_rows(*kit.engine->db, "EXPLAIN QUERY PLAN " + sql, params);
        ASSERT_TRUE(plan) << plan.error().message;
        std::string details;
        // The last column of each plan row holds the readable description.
        for (const auto& row : *plan) details += std::get<std::string>(row.back()) + "\n";
        // The searched text fits both an ordinary and a covering use of the index.
        EXPECT_NE(details.find("INDEX idx_docs_page_report"), std::string::npos) << sql << "\n" << details;
    }
}

}  // namespace
}  // namespace vuo
