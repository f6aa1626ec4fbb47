#include <gtest/gtest.h>

#include "kernel/validate/validate.h"

namespace vuo {
namespace {

std::string outcome(const Result<Json>& r) { return r ? r->dump() : "error: " + r.error().message; }

TEST(ValidateDocTest, EmptyFieldListAndUnknownNames) {
    EXPECT_EQ(outcome(validate_doc({}, Json::object(), false, false, "note")), "{}");
    EXPECT_EQ(outcome(validate_doc({}, Json{{"a", 1}}, false, false, "note")), "error: note: unknown field \"a\"");
    std::vector<Field> fields{text_field("title")};
    EXPECT_EQ(outcome(validate_doc(fields, Json{{"zeta", 1}, {"alpha", nullptr}}, false, false, "note")),
              "error: note: unknown field \"alpha\"");
}

TEST(ValidateDocTest, ReadOnlyFields) {
    std::vector<Field> fields{read_only(text_field("f"))};
    Json body{{"f", "x"}};
    EXPECT_EQ(outcome(validate_doc(fields, body, false, false, "note")), "error: note: \"f\" is read-only");
    EXPECT_EQ(outcome(validate_doc(fields, body, false, true, "note")), R"({"f":"x"})");
    EXPECT_EQ(outcome(validate_arguments(fields, body, "command demo.run")), R"({"f":"x"})");
}

TEST(ValidateDocTest, SecretMaskIsLeftOut) {
    std::vector<Field> fields{required(secret_field("pw")), text_field("t")};
    EXPECT_EQ(outcome(validate_doc(fields, Json{{"pw", "********"}}, false, false, "note")),
              "error: note: \"pw\" is required");
    EXPECT_EQ(outcome(validate_doc(fields, Json{{"pw", "********"}, {"t", "a"}}, true, false, "note")), R"({"t":"a"})");
    EXPECT_EQ(outcome(validate_doc(fields, Json{{"pw", "hunter22"}}, false, false, "note")), R"({"pw":"hunter22"})");
}

TEST(ValidateDocTest, RequiredDefaultsAndNulls) {
    std::vector<Field> fields{required(with_default(text_field("state"), "open")), required(int_field("n")),
                              text_field("note"), with_default(int_field("rank"), 5)};
    struct Case {
        const char* name;
        Json body;
        bool partial;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"default filled", {{"n", "3"}}, false, R"({"n":3,"rank":5,"state":"open"})"},
             {"missing required", Json::object(), false, "error: note: \"n\" is required"},
             {"null required on create", {{"n", nullptr}}, false, "error: note: \"n\" is required"},
             {"null required on update", {{"n", nullptr}}, true, "error: note: \"n\" is required"},
             {"null required with default", {{"n", 1}, {"state", nullptr}}, false, "error: note: \"state\" is required"},
             {"optional null dropped on create", {{"n", 1}, {"note", nullptr}}, false, R"({"n":1,"rank":5,"state":"open"})"},
             {"optional null kept on update", {{"note", nullptr}}, true, R"({"note":null})"},
             {"null with default on create", {{"n", 1}, {"rank", nullptr}}, false, R"({"n":1,"rank":5,"state":"open"})"},
             {"update tests only what is given", {{"note", "x"}}, true, R"({"note":"x"})"},
             {"value error names the field", {{"n", "x"}}, true, "error: note: \"n\": must be a whole number"},
             {"first bad name in order", {{"n", "x"}, {"note", Json::array()}}, true,
              "error: note: \"n\": must be a whole number"},
         }) {
        EXPECT_EQ(outcome(validate_doc(fields, c.body, c.partial, false, "note")), c.want) << c.name;
    }
}

TEST(ValidateDocTest, ArgumentsAndTheGivenObject) {
    std::vector<Field> args{required(int_field("n")), tags_field("tags")};
    EXPECT_EQ(outcome(validate_arguments(args, nullptr, "command demo.run")),
              "error: command demo.run: \"n\" is required");
    EXPECT_EQ(outcome(validate_arguments({}, nullptr, "command demo.run")), "{}");
    for (const Json& bad : {Json("x"), Json::array({1}), Json(5)}) {
        EXPECT_EQ(outcome(validate_arguments(args, bad, "command demo.run")),
                  "error: command demo.run: arguments must be a JSON object");
    }
    const Json given{{"n", " 7 "}, {"tags", "a,b,a"}};
    const Json before = given;
    EXPECT_EQ(outcome(validate_arguments(args, given, "command demo.run")), R"({"n":7,"tags":["a","b"]})");
    EXPECT_EQ(given, before);
}

TEST(ValidateDocTest, ArgumentsHandedOverAsGiven) {
    // The handler's own rule reads these: nothing is turned into a whole number or refused, absence and null
    // still give the default, and the other arguments are checked as usual.
    std::vector<Field> args{with_default(as_given(int_field("limit")), 5), int_field("n")};
    struct Case {
        Json body;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {{{"limit", 2.5}}, R"({"limit":2.5})"},
             {{{"limit", 7.0}}, R"({"limit":7.0})"},
             {{{"limit", "3"}}, R"({"limit":"3"})"},
             {{{"limit", Json::array({1})}}, R"({"limit":[1]})"},
             {{{"limit", -3}}, R"({"limit":-3})"},
             {Json::object(), R"({"limit":5})"},
             {{{"limit", nullptr}}, R"({"limit":5})"},
             {{{"limit", 1}, {"n", "2"}}, R"({"limit":1,"n":2})"},
             {{{"limit", 1}, {"n", 2.5}}, "error: command demo.run: \"n\": must be a whole number"},
         }) {
        EXPECT_EQ(outcome(validate_arguments(args, c.body, "command demo.run")), c.want) << c.body.dump();
    }
}

}  // namespace
}  // namespace vuo
