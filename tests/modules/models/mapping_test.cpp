// Label maps read against real categories, free model names, and the small look-ups every model job uses.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/testkit/testkit.h"
#include "kernel/text.h"
#include "modules/models/jobs.h"
#include "modules/models/mapping.h"

namespace vuo {
namespace {

// A null class leaves the property out altogether, which is how the tests build a feature without
// a class. The black colour is there to be overwritten, so a feature that still shows #000000 was
// not touched.
Json mapping_feature(const Json& cls) {
    Json props = Json::object();
    if (!cls.is_null()) props["class"] = cls;
    props["color"] = "#000000";
    return Json{{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", {1, 2}}}}, {"properties", props}};
}

// Throws instead of asserting, because ASSERT_ macros return without a value and so cannot be used
// in a function that returns the id.
std::string mapping_category(const Context& ctx, const Json& body) {
    auto made = create_doc(ctx, "categories", body);
    if (!made) throw std::runtime_error("category: " + made.error().message);
    return made->id;
}

TEST(LabelMapTest, CategoriesGiveTheirIdNameAndValidColour) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const std::string vehicles = mapping_category(admin, {{"name", "Vehicles"}, {"color", "#ff0000"}});

    EXPECT_TRUE(label_category_table(admin, Json::object()).empty());
    EXPECT_TRUE(label_category_table(admin, Json{{"label_map", Json::object()}}).empty());
    // A label map that is not an object gives an empty table, just as a missing or empty one does.
    EXPECT_TRUE(label_category_table(admin, Json{{"label_map", {1}}}).empty());
    // No table: the feature is left exactly as it was, not even coloured.
    EXPECT_EQ(add_category_properties({}, mapping_feature("car")), mapping_feature("car"));

    struct Colour {
        const char* stored;
        const char* read;
    };
    // A colour is kept exactly as stored, letter case included, when it is # followed by 3, 6 or 8
    // hex digits. Four digits, a letter past f, a colour name or a trailing newline all fall back
    // to #2b83ba.
    const Colour colours[] = {
        {"#abc", "#abc"},     {"#A1B2C3", "#A1B2C3"}, {"#a1b2c3d4", "#a1b2c3d4"}, {"#abcd", "#2b83ba"},
        {"#12345g", "#2b83ba"}, {"red", "#2b83ba"},   {"#abc\n", "#2b83ba"},
    };
    for (const Colour& c : colours) {
        const std::string id = mapping_category(admin, {{"name", std::string("C ") + c.stored}, {"color", c.stored}});
        auto read = load_label_categories(admin, "x", id);
        ASSERT_TRUE(read) << c.stored;
        EXPECT_EQ(read->color, c.read) << c.stored;
    }
    const std::string numbered = mapping_category(admin, {{"name", "Numbered"}});
    // The row is changed with SQL, past create_doc, so that the reader meets a colour that is a
    // number. It must fall back to the default colour and still load.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data=json_set(data,'$.color',5) WHERE id = ?1", {numbered}));
    EXPECT_EQ(load_label_categories(admin, "x", numbered)->color, "#2b83ba");
    const std::string nameless = mapping_category(admin, {{"name", "Nameless"}});
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data=json_remove(data,'$.name') WHERE id = ?1", {nameless}));
    // A category without a name still loads, with an empty name rather than an error.
    EXPECT_EQ(load_label_categories(admin, "x", nameless)->name, "");

    const std::string deleted = mapping_category(admin, {{"name", "Gone"}});
    ASSERT_TRUE(delete_doc(admin, "categories", deleted));
    Context other = kit_org_context(kit, "Other");
    const std::string foreign = mapping_category(other, {{"name", "Theirs"}});
    // Five labels, of which two can be used: `gone` points to a deleted category, `theirs` to
    // another organisation's, and `num` holds a number instead of an id. Such entries are dropped
    // one by one without emptying the rest of the table. The label "3" is mapped so that a feature
    // with the number 3 as its class can be tried against it below.
    const Json settings = {{"label_map", {{"car", vehicles}, {"gone", deleted}, {"theirs", foreign}, {"num", 3}, {"3", vehicles}}}};
    // Read as a person of the organisation: another organisation's category is not theirs to use.
    LabelCategoryTable table = label_category_table(kit_user_context(kit, {"viewer"}), settings);
    // Entries come in the order of their labels, so "3" stands before "car" although the map above
    // lists car first.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].label, "3");
    EXPECT_EQ(table[1].label, "car");
    EXPECT_EQ(table[1].category, vehicles);
    EXPECT_EQ(table[1].name, "Vehicles");

    // A match adds the category's id and name and replaces the black colour with the category's
    // own; the class and the geometry stay as they were.
    Json car = add_category_properties(table, mapping_feature("car"));
    EXPECT_EQ(car["properties"],
              (Json{{"category", vehicles}, {"category_name", "Vehicles"}, {"class", "car"}, {"color", "#ff0000"}}));
    EXPECT_EQ(car["geometry"], mapping_feature("car")["geometry"]);
    // With a table present, a class that is not in it gets no category but is still recoloured to
    // the default. This differs from the empty table above, which leaves the colour alone.
    EXPECT_EQ(add_category_properties(table, mapping_feature("tree"))["properties"],
              (Json{{"class", "tree"}, {"color", "#2b83ba"}}));
    // A class that is not text never matches, even where its text form is mapped.
    EXPECT_EQ(add_category_properties(table, mapping_feature(3))["properties"], (Json{{"class", 3}, {"color", "#2b83ba"}}));
    EXPECT_EQ(add_category_properties(table, mapping_feature(nullptr))["properties"], (Json{{"color", "#2b83ba"}}));
    // A feature with no properties at all gets them created, holding just the default colour.
    Json bare = {{"type", "Feature"}, {"geometry", nullptr}};
    EXPECT_EQ(add_category_properties(table, bare)["properties"], (Json{{"color", "#2b83ba"}}));

    // One style for the whole list is given when its features share a single mapped class. Two
    // trees agree with each other but are not in the table, so they give none; neither do an empty
    // list, a mix of classes, or a car next to a feature without a class.
    const std::vector<Json> cars(3, mapping_feature("car"));
    EXPECT_EQ(uniform_class_style(table, cars), std::optional<Json>(Json{{"color", "#ff0000"}}));
    EXPECT_FALSE(uniform_class_style(table, {mapping_feature("car"), mapping_feature("tree")}));
    EXPECT_FALSE(uniform_class_style(table, {}));
    EXPECT_FALSE(uniform_class_style(table, {mapping_feature("tree"), mapping_feature("tree")}));
    EXPECT_FALSE(uniform_class_style(table, {mapping_feature("car"), bare}));
}

TEST(ModelLookupsTest, FreeNamesPayloadTextsSwitchAndKind) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // Each turn stores a model under the name it was given, so the next turn finds that name taken
    // and counts on. The spaces around Roads are trimmed before the comparison, otherwise the
    // second turn would not see a clash.
    for (const char* expected : {"Roads", "Roads (2)", "Roads (3)"}) {
        auto name = unique_model_name(admin, " Roads ");
        ASSERT_TRUE(name) << name.error().message;
        EXPECT_EQ(*name, expected);
        ASSERT_TRUE(create_doc(admin, "models", {{"name", *name}, {"architecture", "rules"}}));
    }
    // Another organisation's models do not take a name.
    auto elsewhere = unique_model_name(kit_org_context(kit, "Other"), "Roads");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(*elsewhere, "Roads");

    std::string long_name;
    for (int i = 0; i < 150; ++i) long_name += "é";  // two bytes each: characters, not bytes, are counted
    long_name += std::string(150, 'a');
    auto cut = unique_model_name(admin, long_name);
    ASSERT_TRUE(cut);
    // The name has 300 characters and is cut to 188: all 150 two-byte letters, which are 300
    // bytes, and then 38 of the a's, so 338 bytes in all. A cut by bytes would end among the
    // accented letters.
    EXPECT_EQ(code_point_length(*cut), 188u);
    EXPECT_EQ(*cut, long_name.substr(0, 300 + 38));
    ASSERT_TRUE(create_doc(admin, "models", {{"name", *cut}, {"architecture", "rules"}}));
    // The number is added after the cut, so the second name has 188 + 4 = 192 characters and its
    // suffix is not lost.
    EXPECT_EQ(*unique_model_name(admin, long_name), *cut + " (2)");

    EXPECT_EQ(job_payload(Document{}), Json());
    Document job;
    job.data = {{"payload", {{"model", ""}, {"n", 5}}}};
    EXPECT_EQ(job_payload(job), (Json{{"model", ""}, {"n", 5}}));
    // Empty text is still text and is passed on; a number or a missing payload is refused with the
    // name of the field.
    EXPECT_EQ(*payload_text(job_payload(job), "model"), "");
    auto number = payload_text(job_payload(job), "n");
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().kind, ErrorKind::invalid);
    EXPECT_EQ(number.error().message, "the job needs a `n`");
    EXPECT_EQ(payload_text(Json{{"model", 5}}, "model").error().message, "the job needs a `model`");
    EXPECT_FALSE(payload_text(Json(), "model"));

    // Only the exact text "inactive" switches a model off. Other letter case, a number, or no
    // state at all (the null entry, which is never written to the model) leave it on.
    for (const Json& state : {Json("Inactive"), Json(), Json("active"), Json(1)}) {
        Document model;
        if (!state.is_null()) model.data["state"] = state;
        EXPECT_TRUE(check_model_active(model)) << state.dump();
    }
    Document off;
    off.data["state"] = "inactive";
    EXPECT_EQ(check_model_active(off).error().message,
              "This model is switched off. Switch it on (set its state to active) and try again.");

    Document without_kind;
    auto missing = load_model_architecture(admin, without_kind);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_EQ(missing.error().message, "the kind of this model no longer exists");
    // The kind is read whatever the caller may read.
    Context nobody = kit_user_context(kit, {});
    auto rules_model = create_doc(admin, "models", {{"name", "Visible"}, {"architecture", "rules"}});
    ASSERT_TRUE(rules_model);
    // This user has no roles, yet the kind loads, since the look-up does not depend on the
    // caller's permissions.
    auto kind = load_model_architecture(nobody, *rules_model);
    ASSERT_TRUE(kind) << kind.error().message;
    EXPECT_EQ(kind->data["name"], "rules");
}

}  // namespace
}  // namespace vuo
