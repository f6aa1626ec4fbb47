// The labeling commands: the queue's next task, a project's progress, the label export and the project cards.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/annotation/commands.h"

namespace vuo {
namespace command_tests {

// Checks the labeling commands on small projects: handing out the next task, counting progress,
// exporting labels and listing project cards. The helpers create sources, projects, tasks and
// labels through `create_doc`, so the usual checks and defaults apply before a command reads them.
// Tests then move documents on with actions such as claim, submit, approve or reject, since the
// commands answer from the stored status. Two functions, the urgency order and the CSV writer, are
// also called directly for cases that are awkward to reach through a command.
const Json kPoint = {{"type", "Point"}, {"coordinates", {10, 50}}};
const Json kLine = {{"type", "LineString"}, {"coordinates", {{10, 50}, {11, 51}}}};

// Road is drawn as a line and Busy is a tag, so a Busy label needs no geometry. The export test
// relies on this for a row without a shape.
Json classes() { return Json::array({{{"name", "Road"}, {"shape", "line"}}, {{"name", "Busy"}, {"shape", "tag"}}}); }

// Feature ids run from f1 upwards, and labels refer to them through `item`. With a count of 0 the
// source stays empty and nothing is inserted.
Document make_source(const Context& ctx, const std::string& name, int features) {
    auto source = create_doc(ctx, "sources", {{"name", name}, {"kind", "vector"}});
    EXPECT_TRUE(source) << source.error().message;
    std::vector<NewFeature> rows;
    for (int i = 0; i < features; ++i) rows.push_back(NewFeature{"f" + std::to_string(i + 1), std::nullopt, kPoint});
    if (features > 0) EXPECT_TRUE(insert_features(*ctx.engine, *ctx.actor.org_id, source->id, std::nullopt, rows));
    return *source;
}

// Values in `extra` win over the defaults, so a caller can replace the name or classes as well as
// add fields.
Document make_project(const Context& ctx, const std::string& name, Json extra = Json::object()) {
    Json body = {{"name", name}, {"classes", classes()}};
    for (auto& item : extra.items()) body[item.key()] = item.value();
    auto made = create_doc(ctx, "annotation_projects", std::move(body));
    EXPECT_TRUE(made) << made.error().message;
    return *made;
}

// `ASSERT` macros work only in functions that return nothing, so a failure is recorded with
// `EXPECT` and an empty document is returned instead of reading a result that is not there.
Document make_task(const Context& ctx, Json body) {
    auto made = create_doc(ctx, "manual_tasks", std::move(body));
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : Document{};
}

// Fills in the project and returns just the new label's id, or an empty string if the label was
// refused.
std::string label(const Context& ctx, const Document& project, Json body) {
    body["project"] = project.id;
    auto made = create_doc(ctx, "annotations", std::move(body));
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->id : "";
}

// The tasks are created as low, high, normal with one shared due date, so neither age nor date can
// explain the order high, normal, low. The fourth task is also high but belongs to E1, and must
// stay out of E2's queue.
TEST(LabelingCommandsTest, NextTaskFollowsUrgencyAndNeverOffersOthersTasks) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context e1 = kit_user_context(kit, {"editor"});
    Context e2 = kit_user_context(kit, {"editor"});
    const std::string due = "2030-01-01T00:00:00.000Z";
    Document low = make_task(admin, {{"title", "low"}, {"priority", "low"}, {"due_at", due}});
    Document high = make_task(admin, {{"title", "high"}, {"priority", "high"}, {"due_at", due}});
    Document normal = make_task(admin, {{"title", "normal"}, {"due_at", due}});
    Document held = make_task(admin, {{"title", "E1's"}, {"priority", "high"}, {"assignee", *e1.actor.user_id}});

    // Asking for the next task also claims it: the answer already shows it in progress and
    // assigned to the caller.
    auto first = execute_command(e2, "annotation.next_task", Json::object());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)["id"], high.id);
    EXPECT_EQ((*first)["status"], "in_progress");
    EXPECT_EQ((*first)["assignee"], *e2.actor.user_id);
    // The caller's own task in progress comes back unchanged.
    auto again = execute_command(e2, "annotation.next_task", Json::object());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["id"], high.id);
    // An equal `updated_at` shows that asking again writes nothing, so repeated requests do not
    // make the task look changed.
    EXPECT_EQ((*again)["updated_at"], (*first)["updated_at"]);
    // While the caller has a task in progress that one is returned, so it must be put aside before
    // the queue can offer another.
    ASSERT_TRUE(run_action(e2, "manual_tasks", high.id, "cancel", Json::object()));
    EXPECT_EQ((*execute_command(e2, "annotation.next_task", Json::object()))["id"], normal.id);
    ASSERT_TRUE(run_action(e2, "manual_tasks", normal.id, "cancel", Json::object()));
    EXPECT_EQ((*execute_command(e2, "annotation.next_task", Json::object()))["id"], low.id);
    ASSERT_TRUE(run_action(e2, "manual_tasks", low.id, "cancel", Json::object()));
    auto none = execute_command(e2, "annotation.next_task", Json::object());
    ASSERT_TRUE(none);
    // An empty queue is a success with a null answer, not an error.
    EXPECT_TRUE(none->is_null());  // E1's task is never offered to E2
    EXPECT_EQ((*execute_command(e1, "annotation.next_task", Json::object()))["id"], held.id);

    Context viewer = kit_user_context(kit, {"viewer"});
    auto refused = execute_command(viewer, "annotation.next_task", Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
}

// Priority decides first, then the earlier due date, then the earlier creation. A high task
// without a date still beats a normal one due in 2020.
TEST(LabelingCommandsTest, UrgencyOrderTable) {
    // A null pointer leaves the field out altogether, so the cases cover absent values and not
    // empty ones.
    auto task = [](const char* priority, const char* due, const char* created) {
        Document d;
        d.created_at = created;
        if (priority) d.data["priority"] = priority;
        if (due) d.data["due_at"] = due;
        return d;
    };
    struct Case {
        Document a, b;
        bool a_first;
    };
    // A task with a due date comes before one without, whatever their age. The last pair is equal
    // in everything and must give false, because a sort needs an order in which nothing comes
    // before its equal.
    const std::vector<Case> cases = {
        {task("high", nullptr, "2"), task("normal", "2020", "1"), true},
        {task(nullptr, nullptr, "1"), task("low", "2020", "0"), true},  // no priority reads as normal
        {task("normal", "2021", "1"), task("normal", nullptr, "0"), true},
        {task("low", "2021", "0"), task("low", "2020", "1"), false},
        {task("high", "2020", "0"), task("high", "2020", "1"), true},
        {task("high", "2020", "1"), task("high", "2020", "1"), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(task_urgency_order(cases[i].a, cases[i].b), cases[i].a_first) << "case " << i;
    }
}

// Five labels are made: two on f1, one on f2, one on f3 that is then rejected, and one without an
// item. The expected numbers follow from these.
TEST(LabelingCommandsTest, ProgressCountsLabelsItemsAndTasks) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Document source = make_source(admin, "Roads data", 3);
    Document project = make_project(admin, "Roads", {{"source", source.id}});
    label(admin, project, {{"class", "Road"}, {"geometry", kLine}, {"item", "f1"}});
    label(admin, project, {{"class", "Busy"}, {"item", "f1"}});
    label(admin, project, {{"class", "Busy"}, {"item", "f2"}});
    const std::string rejected = label(admin, project, {{"class", "Busy"}, {"item", "f3"}});
    label(admin, project, {{"class", "Busy"}});
    auto turned = run_action(admin, "annotations", rejected, "reject", Json::object());
    ASSERT_TRUE(turned) << turned.error().message;
    // With `auto_accept` a submitted task goes straight to done, and it is claimed first as a
    // worker would do. Together with the open task below this gives one of each status.
    Document done = make_task(admin, {{"title", "K"}, {"project", project.id}, {"auto_accept", true}});
    ASSERT_TRUE(run_action(admin, "manual_tasks", done.id, "claim", Json::object()));
    ASSERT_TRUE(run_action(admin, "manual_tasks", done.id, "submit", {{"result", {{"answer", "yes"}}}}));
    make_task(admin, {{"title", "open"}, {"project", project.id}});

    auto progress = execute_command(admin, "annotation.progress", {{"project", project.id}});
    ASSERT_TRUE(progress) << progress.error().message;
    const std::string& me = *admin.actor.user_id;
    // The rejected label still counts by author, class and status, hence 5 for the author and 4
    // for Busy. It does not make f3 labelled, and the label without an item adds none, so 2 of the
    // 3 items count.
    EXPECT_EQ(*progress, (Json{{"annotations",
                                {{"by_author", {{me, 5}}},
                                 {"by_class", {{"Busy", 4}, {"Road", 1}}},
                                 {"by_status", {{"approved", 4}, {"rejected", 1}}}}},
                               {"items_labelled", 2},
                               {"items_total", 3},
                               {"tasks", {{"by_status", {{"done", 1}, {"open", 1}}}}}}));

    Document bare = make_project(admin, "Bare");
    auto empty = execute_command(admin, "annotation.progress", {{"project", bare.id}});
    ASSERT_TRUE(empty);
    // Without a source there are no items to label, so both counts are 0 and the command still
    // succeeds.
    EXPECT_EQ((*empty)["items_total"], 0);
    EXPECT_EQ((*empty)["items_labelled"], 0);

    auto missing = execute_command(admin, "annotation.progress", {{"project", "nope"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

// Review is required, so new labels wait as submitted. Two are approved by a second user and the
// third is left, which separates the default export from the one that asks for all.
TEST(LabelingCommandsTest, ExportWritesCsvAndGeoJson) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Document project = make_project(admin, "Roads", {{"review_required", true}});
    // The label's own properties include a key `class` that clashes with the real class, and a
    // note with a comma and quotes, so the export is checked for both collisions and escaping.
    const std::string road = label(admin, project, {{"class", "Road"}, {"geometry", kLine},
                                                    {"properties", {{"class", "mine"}, {"note", "a, \"b\""}}}});
    const std::string tag = label(admin, project, {{"class", "Busy"}});
    const std::string draft = label(admin, project, {{"class", "Busy"}});  // stays submitted
    Context reviewer = kit_user_context(kit, {"editor"});
    for (const std::string& id : {road, tag}) ASSERT_TRUE(run_action(reviewer, "annotations", id, "approve", Json::object()));

    auto csv = execute_command(admin, "annotation.export", {{"project", project.id}, {"format", "csv"}});
    ASSERT_TRUE(csv) << csv.error().message;
    EXPECT_EQ((*csv)["format"], "csv");
    // No status was given, so only the two approved labels are exported.
    EXPECT_EQ((*csv)["count"], 2);
    const std::string& me = *admin.actor.user_id;
    const std::string text = (*csv)["content"].get<std::string>();
    EXPECT_EQ(text.rfind("id,class,status,author,wkt\n", 0), 0u) << text;
    // The coordinates of a line are separated by commas, so the shape has to be quoted to remain
    // one CSV field. The tag below has no shape and ends in an empty field.
    EXPECT_NE(text.find(road + ",Road,approved," + me + ",\"LINESTRING"), std::string::npos) << text;
    EXPECT_NE(text.find(tag + ",Busy,approved," + me + ",\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(draft), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    // Leaving out the format gives GeoJSON, and `all` brings in the submitted label, for a count
    // of 3.
    auto all = execute_command(admin, "annotation.export", {{"project", project.id}, {"status", "all"}});
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ((*all)["format"], "geojson");
    EXPECT_EQ((*all)["count"], 3);
    const Json& content = (*all)["content"];
    EXPECT_EQ(content["type"], "FeatureCollection");
    bool saw_road = false;
    for (const Json& f : content["features"]) {
        EXPECT_EQ(f["type"], "Feature");
        for (const char* key : {"id", "class", "status", "author", "geometry", "properties"}) EXPECT_TRUE(f.contains(key));
        if (f["id"] != road) continue;
        saw_road = true;
        EXPECT_EQ(f["geometry"], kLine);
        // The label's real class wins over the property of the same name, so "mine" does not reach
        // the export.
        EXPECT_EQ(f["properties"]["class"], "Road");
        EXPECT_EQ(f["properties"]["note"], "a, \"b\"");
        EXPECT_TRUE(f["properties"]["item"].is_null());
    }
    // Without this flag the checks inside the loop would pass unnoticed if the road label were
    // absent.
    EXPECT_TRUE(saw_road);

    auto empty_csv = labels_csv({});
    ASSERT_TRUE(empty_csv);
    EXPECT_EQ(*empty_csv, "id,class,status,author,wkt\n");
    Document odd;
    odd.id = "odd";
    // A geometry that cannot be written makes the whole export fail instead of dropping the shape
    // in silence. A class that is not text, or an absent author, only gives an empty field, as the
    // row below shows.
    odd.data = {{"class", 3}, {"status", "approved"}, {"geometry", {{"type", "Nothing"}}}};
    EXPECT_FALSE(labels_csv({odd}));
    odd.data.erase("geometry");
    EXPECT_EQ(*labels_csv({odd}), "id,class,status,author,wkt\nodd,,approved,,\n");
}

// Rows written straight into the store: the export reads what is stored, whoever wrote it.
void store_labels(const TestKit& kit, const Document& project, int count) {
    // The recursive query counts from 1 to the third parameter and inserts one approved label per
    // number, bulk1 onwards, in a single statement. The creator is NULL, so the author field of
    // these rows is empty in the export.
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?3) "
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
        "SELECT 'bulk' || i, 'annotations', ?1, json_object('project', ?2, 'class', 'Busy', 'status', 'approved', "
        "'geometry', json('{\"type\":\"Point\",\"coordinates\":[10,50]}')), '2026-01-01T00:00:00.000Z', "
        "'2026-01-01T00:00:00.000Z', NULL FROM n";
    ASSERT_TRUE(db_run_statement(*kit.engine->db, sql, {*project.org, project.id, std::int64_t{count}}));
}

// Checks the limit from both sides: exactly 50000 labels are exported in full, and one more is
// refused as a whole, so nobody gets a shortened file without knowing it.
TEST(LabelingCommandsTest, ExportTakesEveryLabelUpToTheLimit) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Document project = make_project(admin, "Big");
    store_labels(kit, project, 50000);
    auto exported = execute_command(admin, "annotation.export", {{"project", project.id}, {"format", "csv"}});
    ASSERT_TRUE(exported) << exported.error().message;
    EXPECT_EQ((*exported)["count"], 50000);
    const std::string text = (*exported)["content"].get<std::string>();
    // One line for the header and one for each label, 50000 + 1.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50001);
    // The two commas together are the empty author, and a point has no comma in it, so its shape
    // is not quoted.
    EXPECT_NE(text.find("bulk50000,Busy,approved,,POINT"), std::string::npos);

    ASSERT_TRUE(create_doc(admin, "annotations", {{"project", project.id}, {"class", "Busy"}}));
    auto refused = execute_command(admin, "annotation.export", {{"project", project.id}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(refused.error().message, "There are more than 50000 labels. Export one status at a time.");
}

// Checks the card of a project by itself first, then through the browse command, and last the list
// of colleagues.
TEST(LabelingCommandsTest, ProjectCardsAndColleagues) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context e1 = kit_user_context(kit, {"editor"});
    auto file = store_file_bytes(admin, "roads.tif", "image/tiff", "bytes", "upload");
    ASSERT_TRUE(file) << file.error().message;
    Document with_file = make_source(admin, "With file", 0);
    // Attaching the file gives this source two possible picture names, its own and the file's; the
    // table below expects the file's to win.
    ASSERT_TRUE(update_doc(admin, "sources", with_file.id, {{"file", file->id}}));
    Document without_file = make_source(admin, "Plain source", 0);
    Context stranger = kit_org_context(kit, "Elsewhere");
    Document foreign = make_source(stranger, "Theirs", 0);

    struct Case {
        Json source;  // null: none
        Json picture_name;
    };
    // The name falls back from the file to the source. A source of another organization gives null
    // just like an id that does not exist, so a card does not reveal a foreign source's name.
    const std::vector<Case> cases = {
        {with_file.id, "roads.tif"},
        {without_file.id, "Plain source"},
        {foreign.id, nullptr},
        {"gone", nullptr},
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // The project is built in memory and never stored, so the card can be tried with any
        // source id without passing the checks of `create_doc`.
        Document project;
        project.org = admin.actor.org_id;
        project.data = {{"classes", classes()}, {"members", {"a", "b", "c"}}, {"status", "done"}};
        if (!c.source.is_null()) project.data["source"] = c.source;
        EXPECT_EQ(project_card(*kit.engine, project),
                  (Json{{"class_count", 2}, {"completed", true}, {"member_count", 3}, {"picture_name", c.picture_name}}))
            << c.source.dump();
    }

    Document active = make_project(admin, "Active", {{"source", without_file.id}, {"members", {*e1.actor.user_id}}});
    Document finished = make_project(admin, "Finished");
    ASSERT_TRUE(run_action(admin, "annotation_projects", finished.id, "complete", Json::object()));
    auto cards = execute_command(admin, "annotation.browse", Json::object());
    ASSERT_TRUE(cards) << cards.error().message;
    // Without a state the list holds only projects still being worked on, so the finished one is
    // absent here and is the only one under `completed`.
    ASSERT_EQ((*cards)["items"].size(), 1u) << cards->dump();
    const Json& card = (*cards)["items"][0];
    EXPECT_EQ(card["id"], active.id);
    EXPECT_EQ(card["class_count"], 2);
    EXPECT_EQ(card["member_count"], 1);
    EXPECT_EQ(card["completed"], false);
    EXPECT_EQ(card["picture_name"], "Plain source");
    auto completed = execute_command(admin, "annotation.browse", {{"state", "completed"}});
    ASSERT_TRUE(completed);
    ASSERT_EQ((*completed)["items"].size(), 1u);
    EXPECT_EQ((*completed)["items"][0]["id"], finished.id);
    EXPECT_EQ((*completed)["items"][0]["completed"], true);

    auto people = execute_command(e1, "annotation.colleagues", Json::object());
    ASSERT_TRUE(people) << people.error().message;
    bool found = false;
    // Looks for the editor among the people listed and not for an exact list, since the kit's
    // other users may be there too.
    for (const Json& p : (*people)["items"]) found = found || p["id"] == *e1.actor.user_id;
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vuo
