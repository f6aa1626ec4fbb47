// Labeling projects as far as detector training reads them: what a new project is given, the checks of its
// classes and picture, and the label counts.
#include <gtest/gtest.h>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/testkit.h"
#include "modules/annotation/projects.h"

namespace vuo {
namespace {

Json label_class(const std::string& name, const std::string& shape) { return {{"name", name}, {"shape", shape}}; }

TEST(LabelingProjectTest, NewProjectGetsItsLabelsSourceAndEmptyFigures) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto made = create_doc(admin, "annotation_projects",
                           {{"name", "Palms"}, {"classes", {label_class("palm", "box")}}});
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->data["kind"], "draw");
    EXPECT_EQ(made->data["status"], "active");
    EXPECT_EQ(made->data["stats"], Json({{"by_class", Json::object()}, {"by_status", Json::object()}, {"total", 0}}));
    auto source = get_doc(admin, "sources", made->data["target_source"]);
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ(source->data["name"], "Palms labels");
    EXPECT_EQ(source->data["kind"], "vector");
    EXPECT_EQ(source->data["description"], "Approved labels from a labeling project. Made automatically.");
    auto counts = count_labels_by(admin, "annotations", *made, "class");
    ASSERT_TRUE(counts);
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
    auto broken = update_doc(admin, "annotation_projects", made->id, {{"classes", Json::array()}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "A project needs between 1 and 50 classes.");
}

TEST(LabelingProjectTest, ClassChecks) {
    Json fifty = Json::array(), fifty_one = Json::array();
    for (int i = 0; i < 51; ++i) {
        (i < 50 ? fifty : fifty_one).push_back(label_class("c" + std::to_string(i), "box"));
        if (i < 50) fifty_one.push_back(label_class("c" + std::to_string(i), "box"));
    }
    const std::string help_error =
        "classes: A list like [{\"name\": \"Building\", \"shape\": \"polygon\", \"color\": \"#2b8a3e\"}]. Shape is "
        "polygon, line, point, box or tag. Add \"role\": \"area\" to a polygon or box class that only marks a work area "
        "(the places where every object was marked); it is never learned as an object.";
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
    EXPECT_FALSE(check_label_classes(nullptr));
}

}  // namespace
}  // namespace vuo
