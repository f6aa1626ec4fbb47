// Review requests: one check task per feature of a source that matches a simple filter on its properties.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/features/feature_store.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/annotation/commands.h"

namespace vuo {
namespace review_request_tests {

// Runs the annotation.request_review command on sources filled by the tests, then follows the task
// ids in its answer back to the stored tasks. The fixture inserts features straight into the
// store, all at one shared point, and gives them fids by position, so a title such as "Check a"
// tells which feature was picked. The tests go from one full request through the operators and the
// refusals to the limits of the scan. Each test builds its own fixture, so a count of all tasks
// covers that test alone.
const Json kPoint = {{"type", "Point"}, {"coordinates", {10, 50}}};

struct Fixture {
    TestKit kit = start_test_kit();
    // Must stay below kit: members are built in the order of their declaration, and this context
    // is made from the kit.
    Context admin = kit_admin_context(kit);

    // One feature per properties object, labelled by `labels` when given.
    std::string source(const std::vector<Json>& properties, const std::vector<std::string>& labels = {}) {
        auto made = create_doc(admin, "sources", {{"name", "Checked " + std::to_string(next_test_number())}, {"kind", "vector"}});
        EXPECT_TRUE(made) << made.error().message;
        std::vector<NewFeature> rows;
        for (std::size_t i = 0; i < properties.size(); ++i) {
            NewFeature f{"fid" + std::to_string(i), std::nullopt, kPoint, properties[i]};
            // The list of labels may be shorter than the properties. A feature past its end stays
            // without a label, and its task is then named by the fid, "Check fid0" for the first.
            if (i < labels.size()) f.label = labels[i];
            rows.push_back(std::move(f));
        }
        EXPECT_TRUE(insert_features(*kit.engine, *admin.actor.org_id, made->id, std::nullopt, rows));
        return made->id;
    }

    std::int64_t tasks() {
        auto n = count_docs(*kit.engine, "manual_tasks", std::nullopt);
        // A failed count becomes -1, which no real count can equal, so a check for 0 tasks fails
        // instead of passing by accident.
        return n ? *n : -1;
    }

    std::vector<std::string> titles(const Json& answer) {
        std::vector<std::string> out;
        for (const Json& id : answer["tasks"]) {
            auto task = load_doc(*kit.engine, "manual_tasks", id.get<std::string>());
            // A task that cannot be loaded leaves "?" in its place, so the titles keep the length
            // and order of the ids in the answer.
            out.push_back(task && *task ? (*task)->data["title"].get<std::string>() : "?");
        }
        return out;
    }
};

TEST(ReviewRequestTest, ScoreBelowHalfMakesQuickTasks) {
    Fixture fx;
    const std::string s2 = fx.source({{{"score", 0.3}}, {{"score", " 0.3 "}}, {{"score", 0.5}}, {{"score", "high"}},
                                      Json::object(), {{"score", nullptr}}},
                                     {"a", "b", "c", "d", "e", "f"});
    // Of the six scores, 0.3 and the text " 0.3 " are below 0.5, since a text that reads as a
    // number counts as one even with spaces around it. 0.5 is not less than itself, "high" sorts
    // after "0.5" as text, and a missing or null score matches nothing.
    const Json filter = {{"field", "score"}, {"op", "lt"}, {"value", 0.5}};
    auto answer = execute_command(fx.admin, "annotation.request_review", {{"source", s2}, {"filter", filter}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["created"], 2);
    EXPECT_EQ(fx.titles(*answer), (std::vector<std::string>{"Check a", "Check b"}));
    auto first = load_doc(*fx.kit.engine, "manual_tasks", (*answer)["tasks"][0].get<std::string>());
    ASSERT_TRUE(first && *first);
    const Json& data = (*first)->data;
    EXPECT_EQ(data["kind"], "quick");
    EXPECT_EQ(data["auto_accept"], true);
    EXPECT_EQ(data["priority"], "normal");
    EXPECT_EQ(data["status"], "open");
    EXPECT_EQ(data["requested_by"], *fx.admin.actor.user_id);
    EXPECT_EQ(data["payload"]["source"], s2);
    EXPECT_EQ(data["payload"]["label"], "a");
    EXPECT_EQ(data["payload"]["geometry"], kPoint);
    EXPECT_EQ(data["payload"]["properties"], (Json{{"score", 0.3}}));
    EXPECT_TRUE(data["payload"]["feature"].is_string());

    // Source and filter are the same as before, and both features get a second task although their
    // first is still open: a request does not skip features that were asked about earlier.
    auto review = execute_command(fx.admin, "annotation.request_review",
                                  {{"source", s2}, {"filter", filter}, {"title", "Roof"}, {"kind", "review"}});
    ASSERT_TRUE(review) << review.error().message;
    EXPECT_EQ(fx.titles(*review), (std::vector<std::string>{"Roof: a", "Roof: b"}));
    auto roof = load_doc(*fx.kit.engine, "manual_tasks", (*review)["tasks"][1].get<std::string>());
    EXPECT_EQ((*roof)->data["kind"], "review");
    EXPECT_EQ((*roof)->data["auto_accept"], false);
}

// Values compare as numbers when both sides read as numbers, otherwise as texts: "7" equals both 7
// and "7.0", while true becomes "true" and the list "[1,2]". Text order respects case, so "Main
// Street" is below "b", whereas contains ignores it. n5 has no code and appears in no row, not
// even under ne or an empty contains.
TEST(ReviewRequestTest, OperatorsTable) {
    Fixture fx;
    // Features named by their position: 0 .. 6.
    const std::vector<Json> props = {{{"code", 7}},         {{"code", "7.0"}},  {{"code", "Main Street"}},
                                     {{"code", true}},      {{"code", "abc"}},  Json::object(),
                                     {{"code", Json::array({1, 2})}}};
    const std::vector<std::string> names = {"n0", "n1", "n2", "n3", "n4", "n5", "n6"};
    const std::string source = fx.source(props, names);
    struct Case {
        const char* op;
        Json value;
        std::vector<std::string> titles;
    };
    auto checks = [](std::initializer_list<const char*> n) {
        std::vector<std::string> out;
        for (const char* name : n) out.push_back(std::string("Check ") + name);
        return out;
    };
    const std::vector<Case> cases = {
        {"eq", "7", checks({"n0", "n1"})},
        {"ne", 7, checks({"n2", "n3", "n4", "n6"})},
        {"gt", 6.5, checks({"n0", "n1", "n2", "n3", "n4", "n6"})},  // texts: "M", "t", "a", "[" sort after "6.5"
        {"gte", 7, checks({"n0", "n1", "n2", "n3", "n4", "n6"})},  // texts again: "[" sorts after "7"
        {"lt", "b", checks({"n0", "n1", "n2", "n4", "n6"})},
        {"lte", "abc", checks({"n0", "n1", "n2", "n4", "n6"})},
        {"contains", "STREET", checks({"n2"})},
        {"contains", "", checks({"n0", "n1", "n2", "n3", "n4", "n6"})},
        {"contains", "ru", checks({"n3"})},
        {"eq", nullptr, {}},
    };
    for (const Case& c : cases) {
        // Seven features stay under the default limit of 50, so no answer is cut short. Each round
        // leaves its tasks behind, which does not disturb the next, because titles reads only the
        // ids of the answer it is given.
        auto answer = execute_command(fx.admin, "annotation.request_review",
                                      {{"source", source}, {"filter", {{"field", "code"}, {"op", c.op}, {"value", c.value}}}});
        ASSERT_TRUE(answer) << c.op << " " << answer.error().message;
        EXPECT_EQ(fx.titles(*answer), c.titles) << c.op << " " << c.value.dump();
    }
    // The text form used for comparing, checked directly: a string stays without quotes, and a
    // list becomes compact JSON without spaces.
    EXPECT_EQ(plain_value_text(Json(12.5)), "12.5");
    EXPECT_EQ(plain_value_text(Json::array({1, 2})), "[1,2]");
    EXPECT_EQ(plain_value_text(Json("x y")), "x y");
}

TEST(ReviewRequestTest, RefusalsMakeNoTask) {
    Fixture fx;
    const std::string source = fx.source({{{"score", 0.1}}});
    struct Case {
        Json args;
        std::string message;
    };
    const std::string shape = R"(The filter must look like {"field": "score", "op": "lt", "value": 0.5}.)";
    // Each row holds only the faulty argument. A filter without an op gets the operator message,
    // whereas one without a value, or with an empty field, gets the message about the filter's
    // shape.
    const std::vector<Case> cases = {
        {{{"limit", 201}}, "The limit must be between 1 and 200."},
        {{{"limit", 0}}, "The limit must be between 1 and 200."},
        {{{"limit", -5}}, "The limit must be between 1 and 200."},
        {{{"filter", {{"field", "score"}, {"op", "like"}, {"value", 1}}}},
         "The filter operator must be one of: eq, ne, gt, gte, lt, lte, contains."},
        {{{"filter", {{"field", "score"}, {"value", 1}}}},
         "The filter operator must be one of: eq, ne, gt, gte, lt, lte, contains."},
        {{{"filter", "score"}}, shape},
        {{{"filter", Json::object()}}, shape},
        {{{"filter", {{"field", ""}, {"op", "eq"}, {"value", 1}}}}, shape},
        {{{"filter", {{"field", "score"}, {"op", "eq"}}}}, shape},
    };
    for (const Case& c : cases) {
        Json args = c.args;
        // Every row gets a source that exists, so the refusal can only come from the argument
        // under test.
        args["source"] = source;
        auto answer = execute_command(fx.admin, "annotation.request_review", args);
        ASSERT_FALSE(answer) << args.dump();
        EXPECT_EQ(answer.error().kind, ErrorKind::invalid);
        EXPECT_EQ(answer.error().message, c.message) << args.dump();
    }
    for (const Json& args : {Json{{"source", source}, {"project", "no-such-project"}},
                             Json{{"source", source}, {"assignee", "no-such-person"}}, Json{{"source", "nope"}}}) {
        auto answer = execute_command(fx.admin, "annotation.request_review", args);
        ASSERT_FALSE(answer) << args.dump();
        EXPECT_EQ(answer.error().kind, ErrorKind::not_found) << args.dump();
    }
    // Counted once after all the refusals, so none of them may have stored a task before it
    // failed.
    EXPECT_EQ(fx.tasks(), 0);
}

TEST(ReviewRequestTest, ScanStopsAfterFiveThousandFeatures) {
    Fixture fx;
    std::vector<Json> props(5001, Json{{"hit", false}});
    for (int i = 0; i < 300; ++i) props[i * 10] = {{"hit", true}};  // 300 matches among the first 3,000
    props[5000] = {{"hit", true}};                                  // position 5,001
    const std::string source = fx.source(props);
    auto many = execute_command(fx.admin, "annotation.request_review",
                                {{"source", source}, {"limit", 200}, {"filter", {{"field", "hit"}, {"op", "eq"}, {"value", true}}}});
    ASSERT_TRUE(many) << many.error().message;
    // 300 matches lie within reach, at indexes 0 to 2990 in steps of 10, so it is the limit of 200
    // that ends this request and not the bound on the scan.
    EXPECT_EQ((*many)["created"], 200);

    std::vector<Json> late(5001, Json{{"hit", false}});
    // The only match sits at index 5000, the 5,001st feature and one past the bound. Reading a
    // single feature more would turn the expected 0 tasks into 1.
    late[5000] = {{"hit", true}};
    const std::string far = fx.source(late);
    auto none = execute_command(fx.admin, "annotation.request_review",
                                {{"source", far}, {"filter", {{"field", "hit"}, {"op", "eq"}, {"value", true}}}});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (Json{{"created", 0}, {"tasks", Json::array()}}));

    // No filter and the default limit: the first 50 features by their order, named by fid without a label.
    auto first = execute_command(fx.admin, "annotation.request_review", {{"source", far}});
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["created"], 50);
    EXPECT_EQ(fx.titles(*first).front(), "Check fid0");
}

}  // namespace
}  // namespace vuo
