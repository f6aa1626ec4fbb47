// Labeling projects: what a new project is given, the checks of its classes and picture, the label counts,
// its actions, and what its deletion takes with it.
#include <gtest/gtest.h>

#include <regex>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/testkit.h"
#include "modules/annotation/projects.h"

namespace vuo {
namespace {

// Creates labeling projects through the document engine, then reads them back to see which fields
// the engine filled in, changed or refused. The tests of project documents each start a kit of
// their own and act with an admin or editor context, while the class table calls the checker
// directly on JSON, without a database. Within a test, later steps build on the state left by
// earlier ones, so their order matters: a project has to be completed before the refusal of new
// labels and the reopening can be seen.
Json label_class(const std::string& name, const std::string& shape) { return {{"name", name}, {"shape", shape}}; }

TEST(LabelingProjectTest, NewProjectGetsItsLabelsSourceAndEmptyFigures) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto made = create_doc(admin, "annotation_projects",
                           {{"name", "Palms"}, {"classes", {label_class("palm", "box")}}});
    // The streamed text is evaluated only when the assertion fails, so error() is not read on a
    // success.
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->data["kind"], "draw");
    EXPECT_EQ(made->data["status"], "active");
    EXPECT_EQ(made->data["stats"], Json({{"by_class", Json::object()}, {"by_status", Json::object()}, {"total", 0}}));
    // The project keeps only the id of its label source, so the source is loaded as a document of
    // its own. Its name is derived from the project's: "Palms" gives "Palms labels".
    auto source = get_doc(admin, "sources", made->data["target_source"]);
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ(source->data["name"], "Palms labels");
    EXPECT_EQ(source->data["kind"], "vector");
    EXPECT_EQ(source->data["description"], "Approved labels from a labeling project. Made automatically.");
    auto counts = count_labels_by(admin, "annotations", *made, "class");
    ASSERT_TRUE(counts);
    // A class without labels has no entry at all: the project has the class palm, yet the answer
    // is an empty object and not palm with 0.
    EXPECT_EQ(*counts, Json::object());

    auto missing = create_doc(admin, "annotation_projects",
                              {{"name", "P"}, {"picture", "nope"}, {"classes", {label_class("a", "box")}}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "picture: there is no such stored file");
    auto file = store_file_bytes(admin, "p.tif", "", "x", "upload");
    ASSERT_TRUE(file);
    EXPECT_TRUE(create_doc(admin, "annotation_projects",
                           {{"name", "P"}, {"picture", file->id}, {"classes", {label_class("a", "box")}}}));
    auto category = create_doc(admin, "annotation_projects",
                               {{"name", "P"}, {"category", "nope"}, {"classes", {label_class("a", "box")}}});
    ASSERT_FALSE(category);
    EXPECT_EQ(category.error().message, "category: there is no such category");

    // A change that keeps the classes valid passes; one that breaks them does not.
    EXPECT_TRUE(update_doc(admin, "annotation_projects", made->id, {{"classes", {label_class("palm", "box"), label_class("tree", "polygon")}}}));
    // An update meets the same limit as a create, so a project cannot lose its last class later
    // on.
    auto broken = update_doc(admin, "annotation_projects", made->id, {{"classes", Json::array()}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "A project needs between 1 and 50 classes.");
}

// Each row pairs a class list with the message it must produce. Whole strings are compared, so
// rewording a message in the module means changing its row here.
TEST(LabelingProjectTest, ClassChecks) {
    Json fifty = Json::array(), fifty_one = Json::array();
    // The loop runs to 51 to fill both lists: c0 to c49 go into each of them, and at i = 50 only
    // fifty_one gets c50. They end with 50 and 51 classes, one on each side of the upper limit.
    // The names all differ, so no duplicate can be reported instead.
    for (int i = 0; i < 51; ++i) {
        (i < 50 ? fifty : fifty_one).push_back(label_class("c" + std::to_string(i), "box"));
        if (i < 50) fifty_one.push_back(label_class("c" + std::to_string(i), "box"));
    }
    // One message serves two failures of form: a value that is not a list, and a list whose item
    // is not an object, such as {1}, a list holding the number 1.
    const std::string help_error =
        "classes: A list like [{\"name\": \"Building\", \"shape\": \"polygon\", \"color\": \"#2b8a3e\"}]. Shape is "
        "polygon, line, point, box or tag. Add \"role\": \"area\" to a polygon or box class that only marks a work area "
        "(the places where every object was marked); it is never learned as an object.";
    // Neighbouring rows mark the edges: a name of 60 characters passes and one of 61 does not. The
    // short colour #ABC passes, five digits or a missing hash do not. Role "area" is refused on a
    // line, but role 5 passes on the same shape, since a role that is not text is neither refused
    // nor taken as an area. In the last row the names collide although their case and outer spaces
    // differ.
    const struct {
        const char* name;
        Json classes;
        std::string error;  // empty: accepted
    } cases[] = {
        {"not a list", "palm", help_error},
        {"empty", Json::array(), "A project needs between 1 and 50 classes."},
        {"fifty", fifty, ""},
        {"fifty-one", fifty_one, "A project needs between 1 and 50 classes."},
        {"not an object", {1}, help_error},
        {"unknown key", {{{"name", "a"}, {"shape", "box"}, {"colour", "#fff"}}},
         "A class cannot have \"colour\". Use name, color, shape, description and role."},
        {"60 characters", {label_class(std::string(60, 'x'), "box")}, ""},
        {"61 characters", {label_class(std::string(61, 'x'), "box")}, "Every class needs a name of up to 60 characters."},
        {"blank name", {label_class("   ", "box")}, "Every class needs a name of up to 60 characters."},
        {"bad shape", {label_class("a", "circle")}, "The shape of class \"a\" must be one of: polygon, line, point, box, tag."},
        {"colours", {{{"name", "a"}, {"shape", "box"}, {"color", "#ABC"}}, {{"name", "b"}, {"shape", "box"}, {"color", "#2b8a3e"}}}, ""},
        {"five digits", {{{"name", "a"}, {"shape", "box"}, {"color", "#2b8a3"}}}, "The colour of class \"a\" must look like #2b8a3e."},
        {"no hash", {{{"name", "a"}, {"shape", "box"}, {"color", "2b8a3e"}}}, "The colour of class \"a\" must look like #2b8a3e."},
        {"line area", {{{"name", "w"}, {"shape", "line"}, {"role", "area"}}},
         "Class \"w\" marks a work area, so its shape must be polygon or box."},
        {"box area", {{{"name", "w"}, {"shape", "box"}, {"role", "area"}}}, ""},
        {"numeric role", {{{"name", "w"}, {"shape", "line"}, {"role", 5}}}, ""},
        {"other role", {{{"name", "w"}, {"shape", "box"}, {"role", "thing"}}},
         "The role of class \"w\" must be \"object\" or \"area\"."},
        {"description", {{{"name", "w"}, {"shape", "box"}, {"description", 3}}}, "The description of class \"w\" must be text."},
        {"twice", {label_class("  Road  ", "line"), label_class("road", "line")},
         "Two classes are called \"road\". Give each class its own name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_label_classes(&c.classes);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind, ErrorKind::invalid);
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
    // An absent list is refused too, so the checker has to handle a null pointer before it looks
    // at any class.
    EXPECT_FALSE(check_label_classes(nullptr));
}

TEST(LabelingProjectTest, ActionsCompleteReopenStarAndArchive) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context editor = kit_user_context(kit, {"editor"});
    const Resource* projects = kit.engine->registry.resource("annotation_projects");
    ASSERT_NE(projects, nullptr);
    std::vector<std::string> names;
    for (const Action& a : projects->actions) names.push_back(a.name);
    // Vectors compare in order, so moving an action fails here just as adding or renaming one
    // does.
    EXPECT_EQ(names, (std::vector<std::string>{"complete", "reopen", "star", "unstar", "archive", "unarchive"}));

    auto made = create_doc(admin, "annotation_projects", {{"name", "Roads"}, {"classes", {label_class("Road", "line")}}});
    ASSERT_TRUE(made);
    // A fixed form of 24 characters with three digits of milliseconds and a closing Z, so that
    // times sort correctly as plain text.
    const std::regex time_text(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    auto done = run_action(editor, "annotation_projects", made->id, "complete", Json::object());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, Json({{"status", "done"}}));
    auto stored = get_doc(admin, "annotation_projects", made->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data["status"], "done");
    const std::string first = stored->data["completed_at"];
    EXPECT_TRUE(std::regex_match(first, time_text)) << first;
    // A done project takes no labels until it is reopened.
    auto refused = create_doc(admin, "annotations", {{"project", made->id}, {"class", "Road"}, {"geometry", {{"type", "LineString"}, {"coordinates", {{1, 2}, {3, 4}}}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This project is done and does not take new labels. Set it to active first.");
    // Completing again is not refused.
    EXPECT_TRUE(run_action(editor, "annotation_projects", made->id, "complete", Json::object()));
    // Only the presence of a time is checked, so this does not settle whether the second
    // completion keeps or renews it.
    EXPECT_TRUE(get_doc(admin, "annotation_projects", made->id)->data["completed_at"].is_string());

    auto reopened = run_action(editor, "annotation_projects", made->id, "reopen", Json::object());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(*reopened, Json({{"status", "active"}}));
    stored = get_doc(admin, "annotation_projects", made->id);
    EXPECT_EQ(stored->data["status"], "active");
    // Reopening removes the key instead of leaving the old time, so an active project does not
    // look completed.
    EXPECT_FALSE(stored->data.contains("completed_at"));

    // Taken before the starring, because a star is one user's mark and must not make the project
    // look recently changed.
    const std::string updated_at = stored->updated_at;
    ASSERT_TRUE(run_action(editor, "annotation_projects", made->id, "star", Json::object()));
    stored = get_doc(admin, "annotation_projects", made->id);
    EXPECT_EQ(stored->data["starred_by"], Json::array({*editor.actor.user_id}));
    EXPECT_EQ(stored->updated_at, updated_at);
    ASSERT_TRUE(run_action(editor, "annotation_projects", made->id, "archive", Json::object()));
    EXPECT_EQ(get_doc(admin, "annotation_projects", made->id)->data["archived"], true);
}

// Both projects use the same class name, so a deletion that picked labels by class instead of by
// project would show in the second one.
TEST(LabelingProjectTest, DeletingAProjectTakesItsLabelsButKeepsItsSource) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto made = create_doc(admin, "annotation_projects", {{"name", "Many"}, {"classes", {label_class("dot", "point")}}});
    auto other = create_doc(admin, "annotation_projects", {{"name", "Other"}, {"classes", {label_class("dot", "point")}}});
    ASSERT_TRUE(made && other);
    const Json point = {{"type", "Point"}, {"coordinates", {10, 50}}};
    // More than two batches of children.
    for (int i = 0; i < 1200; ++i)
        ASSERT_TRUE(create_doc(admin, "annotations", {{"project", made->id}, {"class", "dot"}, {"geometry", point}}));
    auto neighbour = create_doc(admin, "annotations", {{"project", other->id}, {"class", "dot"}, {"geometry", point}});
    ASSERT_TRUE(neighbour);

    ASSERT_TRUE(delete_doc(admin, "annotation_projects", made->id));
    auto left = find_docs_by_field(*kit.engine, "annotations", "project", Json(made->id), 10);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    // load_doc answers with a result around an optional: the star unwraps the read, and the empty
    // optional inside means that the document is gone.
    EXPECT_FALSE(*load_doc(*kit.engine, "annotation_projects", made->id));
    // The id comes from the copy kept since creation, as the project itself can no longer be
    // loaded.
    auto source = load_doc(*kit.engine, "sources", made->data["target_source"]);
    ASSERT_TRUE(source && *source);
    // The source still counts the 1200 features of the deleted labels. It is 1200 and not 1201
    // because the neighbour's label belongs to the other project, which has a source of its own.
    EXPECT_EQ((*source)->data["feature_count"], 1200);
    EXPECT_TRUE(*load_doc(*kit.engine, "annotations", neighbour->id));
}

}  // namespace
}  // namespace vuo
