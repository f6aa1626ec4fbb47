// Labels in their projects: the checks against the project's classes, review, and the one feature of the
// target source that every approved label keeps.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/testkit.h"
#include "modules/annotation/labels.h"
#include "modules/annotation/projects.h"

namespace vuo {
namespace {

// The JSON library reads a brace list as an object only when each item is a pair that starts with
// a string. So the outer list becomes an object here, while the pairs of numbers under coordinates
// stay nested arrays.
const Json kLine = {{"type", "LineString"}, {"coordinates", {{10, 50}, {10.001, 50.001}}}};
// The ring is closed: its fifth position repeats the first, as GeoJSON asks of a polygon. The same
// value serves the box class, because a box label is stored as a plain Polygon.
const Json kBox = {{"type", "Polygon"},
                   {"coordinates", {{{9.999, 49.999}, {10.001, 49.999}, {10.001, 50.001}, {9.999, 50.001}, {9.999, 49.999}}}}};
const Json kPoint = {{"type", "Point"}, {"coordinates", {10, 50}}};

// One class per shape the tests need. The order matters: later tests remove or rename entries by
// index (0 is Road, 3 is Busy), and the message for an unknown class lists the names in this
// order.
Json road_classes() {
    return Json::array({{{"name", "Road"}, {"shape", "line"}},
                        {{"name", "Building"}, {"shape", "polygon"}},
                        {{"name", "Site"}, {"shape", "box"}, {"role", "area"}},
                        {{"name", "Busy"}, {"shape", "tag"}}});
}

// The returned document is a snapshot from the moment of creation. Creating labels changes the
// stored stats later, so the tests use it mainly for its id and read current values through
// target_of and stats_of.
Document make_project(const Context& ctx, const std::string& name, bool review, Json classes = road_classes()) {
    auto made = create_doc(ctx, "annotation_projects",
                           {{"name", name}, {"review_required", review}, {"classes", std::move(classes)}});
    EXPECT_TRUE(made) << made.error().message;
    return *made;
}

// The geometry is taken by value, so moving it into the body leaves the shared constant intact.
Result<Document> add_label(const Context& ctx, const Document& project, const std::string& label_class,
                           Json geometry = kLine, Json extra = Json::object()) {
    Json body = {{"project", project.id}, {"class", label_class}};
    // A null geometry leaves the key out of the body altogether. Passing nullptr therefore tests a
    // missing geometry, which is a different request from one that sends null.
    if (!geometry.is_null()) body["geometry"] = std::move(geometry);
    // Extra fields are merged last, so they win over the project, class and geometry set above.
    for (auto& item : extra.items()) body[item.key()] = item.value();
    return create_doc(ctx, "annotations", std::move(body));
}

// Reads the stored row again, so a test sees what was saved and not only what a call returned. The
// result is checked twice because a load can fail, or succeed and find nothing. Both cases record
// a failure and give an empty document.
Document reload(const TestKit& kit, const std::string& kind, const std::string& id) {
    auto doc = load_doc(*kit.engine, kind, id);
    EXPECT_TRUE(doc && *doc) << kind << " " << id;
    return doc && *doc ? **doc : Document{};
}

// Unlike reload, this records no test failure, because a missing document is often the expected
// outcome. It returns true only when the load succeeded and found a row.
bool exists(const TestKit& kit, const std::string& kind, const std::string& id) {
    auto doc = load_doc(*kit.engine, kind, id);
    return doc && doc->has_value();
}

// The fallback of -1 can never equal a real count, so comparisons with an expected number fail as
// well when the query does.
std::int64_t count_kind(const TestKit& kit, const std::string& kind) {
    auto n = count_docs(*kit.engine, kind, std::nullopt);
    EXPECT_TRUE(n);
    return n ? *n : -1;
}

std::string target_of(const TestKit& kit, const Document& project) {
    return reload(kit, "annotation_projects", project.id).data["target_source"].get<std::string>();
}

// A source that has no feature_count yet is read as 0, so tests can compare with 0 whether or not
// the field was ever written.
Json feature_count(const TestKit& kit, const Document& project) {
    return reload(kit, "sources", target_of(kit, project)).data.value("feature_count", Json(0));
}

Json stats_of(const TestKit& kit, const Document& project) {
    return reload(kit, "annotation_projects", project.id).data["stats"];
}

// The project needs no review, so each label is approved on creation and its feature must exist at
// once. The test then follows the feature's fields, the source's count and the project's stats
// through four creates and one delete.
TEST(LabelTest, ApprovedLabelIsOneFeatureOfTheTargetSource) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Document roads = make_project(admin, "Roads", false);

    // Two of these properties clash with keys the feature fills in itself. The expected result
    // below shows the label's own data winning: class becomes Road and annotation becomes the
    // label id, while note passes through.
    auto road = add_label(admin, roads, "Road", kLine,
                          {{"confidence", 0.75}, {"properties", {{"class", "x"}, {"annotation", "y"}, {"note", "kept"}}}});
    ASSERT_TRUE(road) << road.error().message;
    EXPECT_EQ(road->data["status"], "approved");
    EXPECT_EQ(road->data["author"], *admin.actor.user_id);
    ASSERT_TRUE(road->data["feature"].is_string());
    Document feature = reload(kit, "features", road->data["feature"]);
    EXPECT_EQ(feature.data["source"], target_of(kit, roads));
    // The feature's fid is the id of its label. The last test relies on this link to look for
    // features without a label.
    EXPECT_EQ(feature.data["fid"], road->id);
    EXPECT_EQ(feature.data["label"], "Road");
    EXPECT_EQ(feature.data["geometry"], kLine);
    // The whole object is compared, so an unexpected extra key, such as a role on this plain
    // class, would fail the test too.
    EXPECT_EQ(feature.data["properties"], Json({{"annotation", road->id},
                                                {"author", *admin.actor.user_id},
                                                {"class", "Road"},
                                                {"confidence", 0.75},
                                                {"note", "kept"}}));
    EXPECT_EQ(feature_count(kit, roads), 1);
    // Classes and statuses without labels are absent from the stats, not listed with 0.
    EXPECT_EQ(stats_of(kit, roads),
              Json({{"by_class", {{"Road", 1}}}, {"by_status", {{"approved", 1}}}, {"total", 1}}));

    // An area class marks its feature; any other class drops a role the label's properties carried.
    auto site = add_label(admin, roads, "Site", kBox, {{"properties", {{"role", "object"}}}});
    ASSERT_TRUE(site) << site.error().message;
    EXPECT_EQ(reload(kit, "features", site->data["feature"]).data["properties"]["role"], "area");
    auto plain = add_label(admin, roads, "Road", kLine, {{"properties", {{"role", "area"}}}});
    ASSERT_TRUE(plain);
    Json plain_properties = reload(kit, "features", plain->data["feature"]).data["properties"];
    EXPECT_FALSE(plain_properties.contains("role"));
    // Indexing a mutable JSON object with a missing key inserts null, so this check holds whether
    // confidence is stored as null or left out.
    EXPECT_TRUE(plain_properties["confidence"].is_null());
    auto tag = add_label(admin, roads, "Busy", nullptr);
    ASSERT_TRUE(tag) << tag.error().message;
    EXPECT_EQ(tag->data["status"], "approved");
    // A tag still gets a feature; only the geometry is missing. That is why the count below is 4
    // and not 3.
    EXPECT_FALSE(reload(kit, "features", tag->data["feature"]).data.contains("geometry"));

    EXPECT_EQ(feature_count(kit, roads), 4);
    EXPECT_EQ(stats_of(kit, roads),
              Json({{"by_class", {{"Busy", 1}, {"Road", 2}, {"Site", 1}}}, {"by_status", {{"approved", 4}}}, {"total", 4}}));

    // Deleting a label takes its feature with it.
    ASSERT_TRUE(delete_doc(admin, "annotations", plain->id));
    EXPECT_FALSE(exists(kit, "features", plain->data["feature"]));
    EXPECT_EQ(feature_count(kit, roads), 3);
    EXPECT_EQ(stats_of(kit, roads)["by_class"], Json({{"Busy", 1}, {"Road", 1}, {"Site", 1}}));
}

TEST(LabelTest, LabelsAreCheckedAgainstTheirProject) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Json classes = road_classes();
    // The spaces are kept in the stored name but ignored when a label's class is matched against
    // it. The label's own class gets no such treatment: Car is accepted, while the same word with
    // a leading space is refused.
    classes.push_back({{"name", " Car "}, {"shape", "point"}});
    Document roads = make_project(admin, "Roads", false, classes);
    // The stored name is printed with its spaces, hence the two spaces before Car and the one
    // before the full stop.
    const std::string not_a_class =
        " is not a class of this project. Choose one of: Road, Building, Site, Busy,  Car .";
    const struct {
        const char* name;
        std::string label_class;
        // Null means that add_label sends no geometry.
        Json geometry;
        // Null means that the confidence key is left out, which lets 0 be tested as a real value.
        // The limits 0 and 1 are both accepted; 1.5 and -0.01 fall just outside.
        Json confidence;
        std::string error;  // empty: accepted
    } cases[] = {
        {"unknown class", "Car2", kPoint, nullptr, "\"Car2\"" + not_a_class},
        {"stored name with spaces matches", "Car", kPoint, nullptr, ""},
        {"label class with a leading space", " Car", kPoint, nullptr, "\" Car\"" + not_a_class},
        {"box takes a polygon", "Site", kBox, nullptr, ""},
        {"line takes a multi-line", "Road", {{"type", "MultiLineString"}, {"coordinates", {{{10, 50}, {10.1, 50.1}}}}},
         nullptr, ""},
        {"polygon refuses a point", "Building", kPoint, nullptr,
         "A polygon label needs a Polygon or MultiPolygon, but this geometry is a Point."},
        {"polygon refuses a line", "Building", kLine, nullptr,
         "A polygon label needs a Polygon or MultiPolygon, but this geometry is a LineString."},
        {"tag refuses a geometry", "Busy", kLine, nullptr, "A tag label has no shape on the map. Leave the geometry empty."},
        {"drawn class needs a geometry", "Road", nullptr, nullptr, "This class is drawn as a line, so the geometry is required."},
        {"confidence 0", "Road", kLine, 0, ""},
        {"confidence 1", "Road", kLine, 1, ""},
        {"confidence above 1", "Road", kLine, 1.5, "Confidence must be a number from 0 to 1."},
        {"confidence below 0", "Road", kLine, -0.01, "Confidence must be a number from 0 to 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts are taken anew for each case because the accepted cases before it have added
        // labels and features to the same project.
        const std::int64_t labels = count_kind(kit, "annotations"), features = count_kind(kit, "features");
        Json extra = Json::object();
        if (!c.confidence.is_null()) extra["confidence"] = c.confidence;
        auto made = add_label(admin, roads, c.label_class, c.geometry, extra);
        if (c.error.empty()) {
            EXPECT_TRUE(made) << made.error().message;
            continue;
        }
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, ErrorKind::invalid);
        EXPECT_EQ(made.error().message, c.error);
        // A refusal must leave no trace: neither a label nor a feature that was written before the
        // check failed.
        EXPECT_EQ(count_kind(kit, "annotations"), labels);
        EXPECT_EQ(count_kind(kit, "features"), features);
    }
    // A geometry sent as null counts as none.
    auto null_geometry = create_doc(admin, "annotations", {{"project", roads.id}, {"class", "Busy"}, {"geometry", nullptr}});
    EXPECT_TRUE(null_geometry) << null_geometry.error().message;

    // A missing project is the engine's answer; a status that is missing counts as active, any other refuses.
    auto nowhere = create_doc(admin, "annotations", {{"project", "no-such-project"}, {"class", "Road"}, {"geometry", kLine}});
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind, ErrorKind::not_found);
    EXPECT_EQ(nowhere.error().message, "annotation project not found");
    // The current row is loaded first, since writing back the old roads snapshot would undo what
    // the project has stored since. The status is then removed in the row itself, to get a project
    // that has none.
    Document stored = reload(kit, "annotation_projects", roads.id);
    stored.data.erase("status");
    ASSERT_TRUE(update_doc_row(*kit.engine, stored));
    EXPECT_TRUE(add_label(admin, roads, "Road"));
    ASSERT_TRUE(update_doc(admin, "annotation_projects", roads.id, {{"status", "paused"}}));
    auto paused = add_label(admin, roads, "Road");
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().message, "This project is paused and does not take new labels. Set it to active first.");
}

// Follows one label from submitted to approved to rejected, checking at each step who may act,
// what a repeated action answers and whether the feature exists. The two editors are needed
// because an author who is not an owner cannot approve.
TEST(LabelTest, ReviewTakesALabelThroughApprovalAndRejection) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context e1 = kit_user_context(kit, {"editor"});
    Context e2 = kit_user_context(kit, {"editor"});
    Document checked = make_project(admin, "Checked", true, Json::array({{{"name", "Road"}, {"shape", "line"}}}));

    auto label = add_label(e1, checked, "Road");
    ASSERT_TRUE(label) << label.error().message;
    EXPECT_EQ(label->data["status"], "submitted");
    // The key itself must be absent, as a waiting label has no feature to point to.
    EXPECT_FALSE(label->data.contains("feature"));
    EXPECT_EQ(stats_of(kit, checked)["by_status"], Json({{"submitted", 1}}));

    auto own = run_action(e1, "annotations", label->id, "approve", Json::object());
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(own.error().message, "You cannot approve your own label. Ask someone else to review it.");

    auto approved = run_action(e2, "annotations", label->id, "approve", Json::object());
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ((*approved)["status"], "approved");
    EXPECT_EQ((*approved)["reviewer"], *e2.actor.user_id);
    // Passes when the note is missing as well as when it is null.
    EXPECT_TRUE(approved->value("review_note", Json()).is_null());
    ASSERT_TRUE((*approved)["feature"].is_string());
    // The id is copied now because the rejection below removes it from the label, and the test
    // must still check that the feature is gone.
    const std::string feature = (*approved)["feature"];
    EXPECT_EQ(reload(kit, "features", feature).data["source"], target_of(kit, checked));
    EXPECT_EQ(reload(kit, "annotations", label->id).data["feature"], feature);

    // The caller is not the author, so the refusal can only come from the label's status. It is a
    // conflict, where approving one's own label is forbidden.
    auto again = run_action(e2, "annotations", label->id, "approve", Json::object());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::conflict);
    EXPECT_EQ(again.error().message, "This label is already approved.");

    // Anyone may reject, the author included; the feature goes.
    auto rejected = run_action(e1, "annotations", label->id, "reject", {{"note", "too short"}});
    ASSERT_TRUE(rejected) << rejected.error().message;
    EXPECT_EQ((*rejected)["status"], "rejected");
    EXPECT_EQ((*rejected)["reviewer"], *e1.actor.user_id);
    EXPECT_EQ((*rejected)["review_note"], "too short");
    EXPECT_FALSE(rejected->contains("feature"));
    EXPECT_FALSE(exists(kit, "features", feature));
    EXPECT_EQ(feature_count(kit, checked), 0);
    auto twice = run_action(e1, "annotations", label->id, "reject", Json::object());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, ErrorKind::conflict);
    EXPECT_EQ(twice.error().message, "This label is already rejected.");
    // A rejected label still counts in the stats, and the entries for its earlier statuses are
    // gone instead of staying at 0.
    EXPECT_EQ(stats_of(kit, checked)["by_status"], Json({{"rejected", 1}}));

    // An owner approves its own label.
    auto mine = add_label(admin, checked, "Road");
    ASSERT_TRUE(mine);
    // Success also shows that an owner's label waits for review like any other: had it been
    // approved on creation, this call would have answered with a conflict.
    EXPECT_TRUE(run_action(admin, "annotations", mine->id, "approve", Json::object()));
}

// Only the bare star makes a holder an owner. Wildcards limited to one kind or one verb do not,
// even when they cover every right on annotations.
TEST(LabelTest, OwnersAreSuperadminsTheSystemAndHoldersOfStar) {
    const struct {
        const char* name;
        Actor actor;
        bool owner;
    } cases[] = {
        {"star", Actor{.permissions = {"annotations:read", "*"}}, true},
        {"superadmin", Actor{.superadmin = true}, true},
        {"system", system_actor(), true},
        {"every annotations right", Actor{.permissions = {"annotations:*", "*:write"}}, false},
        {"nothing", Actor{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_owner(c.actor), c.owner) << c.name;
}

TEST(LabelTest, ContentChangesFollowTheProjectsReview) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context e2 = kit_user_context(kit, {"editor"});
    Document checked = make_project(admin, "Checked", true, Json::array({{{"name", "Road"}, {"shape", "line"}}}));
    Document roads = make_project(admin, "Roads", false);
    // Differs from the default line in every position, so a feature that was not rewritten cannot
    // pass for an updated one.
    const Json moved = {{"type", "LineString"}, {"coordinates", {{11, 51}, {11.001, 51.001}}}};

    // With review an edit loses the approval and the feature.
    auto reviewed = add_label(admin, checked, "Road");
    ASSERT_TRUE(reviewed);
    ASSERT_TRUE(run_action(e2, "annotations", reviewed->id, "approve", Json::object()));
    // Read before the edit, because the edit removes the feature key from the label.
    const std::string old_feature = reload(kit, "annotations", reviewed->id).data["feature"];
    // The admin may approve its own labels, yet its edit still sends the label back to submitted.
    // Being an owner does not skip the review.
    ASSERT_TRUE(update_doc(admin, "annotations", reviewed->id, {{"geometry", moved}}));
    Document edited = reload(kit, "annotations", reviewed->id);
    EXPECT_EQ(edited.data["status"], "submitted");
    EXPECT_FALSE(edited.data.contains("feature"));
    EXPECT_FALSE(edited.data.contains("reviewer"));
    EXPECT_FALSE(edited.data.contains("review_note"));
    EXPECT_FALSE(exists(kit, "features", old_feature));

    // Without review the same feature is rewritten in place.
    auto road = add_label(admin, roads, "Road");
    ASSERT_TRUE(road);
    const std::string feature = road->data["feature"];
    ASSERT_TRUE(update_doc(admin, "annotations", road->id, {{"geometry", moved}}));
    EXPECT_EQ(reload(kit, "annotations", road->id).data["status"], "approved");
    EXPECT_EQ(reload(kit, "annotations", road->id).data["feature"], feature);
    EXPECT_EQ(reload(kit, "features", feature).data["geometry"], moved);
    EXPECT_EQ(feature_count(kit, roads), 1);

    // A feature someone else deleted is made again at the next change.
    ASSERT_TRUE(delete_doc(admin, "features", feature));
    // Changing only the confidence is enough to bring the feature back, under a new id and with
    // the new value, and the source counts 1 again.
    ASSERT_TRUE(update_doc(admin, "annotations", road->id, {{"confidence", 0.5}}));
    const Json renewed = reload(kit, "annotations", road->id).data["feature"];
    ASSERT_TRUE(renewed.is_string());
    EXPECT_NE(renewed, feature);
    EXPECT_EQ(reload(kit, "features", renewed).data["properties"]["confidence"], 0.5);
    EXPECT_EQ(feature_count(kit, roads), 1);

    // Refused changes leave the label as it was.
    auto move = update_doc(admin, "annotations", road->id, {{"project", roads.id}});
    ASSERT_FALSE(move);
    EXPECT_EQ(move.error().message, "A label cannot move to another project.");
    // Only the class is sent, so the new class is checked against the geometry already stored,
    // which is a line.
    auto wrong = update_doc(admin, "annotations", road->id, {{"class", "Building"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message,
              "A polygon label needs a Polygon or MultiPolygon, but this geometry is a LineString.");
    EXPECT_EQ(reload(kit, "annotations", road->id).data["class"], "Road");

    // A class that still has labels cannot leave the project; one without labels can.
    Json without_road = road_classes();
    without_road.erase(0);
    // Together with the label above this makes two Road labels, the number the refusal must
    // report.
    ASSERT_TRUE(add_label(admin, roads, "Road"));
    auto removed = update_doc(admin, "annotation_projects", roads.id, {{"classes", without_road}});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message,
              "The class \"Road\" still has 2 labels. Delete or change them before removing the class.");
    Json renamed = road_classes();
    // Classes are compared by name, so a rename amounts to removing Road while it still has
    // labels.
    renamed[0]["name"] = "Street";
    EXPECT_FALSE(update_doc(admin, "annotation_projects", roads.id, {{"classes", renamed}}));
    Json without_busy = road_classes();
    // Busy has no labels in this project, so its removal goes through.
    without_busy.erase(3);
    EXPECT_TRUE(update_doc(admin, "annotation_projects", roads.id, {{"classes", without_busy}}));
}

// Covers what can still be done to a label once its project row is gone: approve, reject and
// delete work but leave features alone, while a content change is refused because there is no
// project to check it against.
TEST(LabelTest, LabelsOutliveTheirProjectWithoutTouchingFeatures) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context e2 = kit_user_context(kit, {"editor"});
    Document checked = make_project(admin, "Checked", true, Json::array({{{"name", "Road"}, {"shape", "line"}}}));
    Document roads = make_project(admin, "Roads", false);
    auto waiting = add_label(admin, checked, "Road");
    auto approved = add_label(admin, checked, "Road");
    auto kept = add_label(admin, roads, "Road");
    ASSERT_TRUE(waiting && approved && kept);
    ASSERT_TRUE(run_action(e2, "annotations", approved->id, "approve", Json::object()));
    const std::string approved_feature = reload(kit, "annotations", approved->id).data["feature"];
    // Only the project rows go, so the labels stay behind.
    ASSERT_TRUE(delete_doc_row(*kit.engine, checked.id));
    ASSERT_TRUE(delete_doc_row(*kit.engine, roads.id));
    // Counted after the project rows go and before any action, so the final comparison covers all
    // four steps. Two features remain here, one for approved and one for kept.
    const std::int64_t features = count_kind(kit, "features");

    auto now_approved = run_action(e2, "annotations", waiting->id, "approve", Json::object());
    ASSERT_TRUE(now_approved) << now_approved.error().message;
    EXPECT_EQ((*now_approved)["status"], "approved");
    // Without a project there is no target source to write to, so the label becomes approved
    // without a feature.
    EXPECT_FALSE(now_approved->contains("feature"));
    auto now_rejected = run_action(e2, "annotations", approved->id, "reject", Json::object());
    ASSERT_TRUE(now_rejected) << now_rejected.error().message;
    EXPECT_EQ((*now_rejected)["status"], "rejected");
    // With the project present, a rejection deletes the feature; here the label changes status and
    // the feature stays.
    EXPECT_TRUE(exists(kit, "features", approved_feature));
    auto changed = update_doc(admin, "annotations", kept->id, {{"confidence", 0.5}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, ErrorKind::not_found);
    EXPECT_EQ(changed.error().message, "The project of this label no longer exists.");
    ASSERT_TRUE(delete_doc(admin, "annotations", kept->id));
    EXPECT_TRUE(exists(kit, "features", kept->data["feature"]));
    EXPECT_EQ(count_kind(kit, "features"), features);
}

// A create refused after the feature was written leaves no feature behind.
TEST(LabelTest, RefusedCreateTakesItsFeatureBack) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Document roads = make_project(admin, "Roads", false);

    Context system = system_for(admin, kit.org, std::nullopt);
    // The project, class and geometry are all valid, so only the author can cause the refusal. The
    // zero counts below show that neither a feature nor a raised count on the source is left.
    auto unknown_author = create_doc(system, "annotations",
                                     {{"project", roads.id}, {"class", "Road"}, {"geometry", kLine}, {"author", "no-such-user"}});
    ASSERT_FALSE(unknown_author);
    EXPECT_EQ(unknown_author.error().kind, ErrorKind::invalid);
    EXPECT_EQ(unknown_author.error().message, "author: there is no user with id no-such-user");
    EXPECT_EQ(count_kind(kit, "features"), 0);
    EXPECT_EQ(feature_count(kit, roads), 0);

    // This label is accepted and must survive the next refusal. It shows that the clean-up removes
    // the refused label's feature and not others in the same source.
    auto kept = add_label(admin, roads, "Road");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(exists(kit, "features", kept->data["feature"]));

    // The trigger makes the database itself refuse new annotation rows, a failure that no earlier
    // check can catch. Inserts of other kinds, features included, still go through, and the label
    // stored above is not affected.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER refuse BEFORE INSERT ON docs WHEN new.kind = 'annotations' BEGIN "
                                 "SELECT RAISE(ABORT, 'refused'); END",
                                 {}));
    auto refused = add_label(admin, roads, "Road");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::internal);
    // Counts features whose fid matches no stored label. A feature left by the refused create
    // would show up here, since its fid would be the id of a label that was never saved.
    auto orphans = db_query_rows(*kit.engine->db,
                                 "SELECT COUNT(*) FROM docs f WHERE f.kind = 'features' AND NOT EXISTS (SELECT 1 FROM "
                                 "docs a WHERE a.kind = 'annotations' AND a.id = json_extract(f.data, '$.fid'))",
                                 {});
    ASSERT_TRUE(orphans);
    EXPECT_EQ(std::get<std::int64_t>((*orphans)[0][0]), 0);
    // The one remaining feature belongs to kept, and the source's own count must agree with the
    // number of rows.
    EXPECT_EQ(count_kind(kit, "features"), 1);
    EXPECT_EQ(feature_count(kit, roads), 1);
    EXPECT_TRUE(exists(kit, "features", kept->data["feature"]));
}

}  // namespace
}  // namespace vuo
