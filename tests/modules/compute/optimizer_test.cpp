// The calculator and the optimizer on the kit: the expression language shared with raster formulas, the
// checks made when an optimizer job is created, the tries and how they are scored.
#include <gtest/gtest.h>

#include "kernel/registry/commands.h"
#include "kernel/text.h"
#include "modules/compute/commands.h"
#include "modules/compute/optimizer.h"
#include "tests/modules/compute/analysis_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Answers {"metrics": [0.5], "v": "0.9"}, or fails with a 2,000-character message when x is not 26.
void register_optimizer_target(Registry& reg) {
    Command c = new_command("test.scores", "Scores", [](const Context&, const Json& args) -> Result<Json> {
        // A call without x also passes this check, which needs both the key and a value other than
        // 26, so a search over y alone gets an answer and can fail on the objective only.
        if (args.contains("x") && args["x"] != 26) return invalid(std::string(2000, 'e'));
        return Json{{"metrics", {0.5}}, {"v", "0.9"}};
    });
    c.permission = "compute:read";
    c.args = {json_field("x"), json_field("y")};
    add_command(reg, std::move(c));
}

// The score -(x-3)^2 peaks at x = 3 and falls to -9 at both ends, 0 and 6. Step 1 turns the range
// into seven values. Tests change single keys of the returned copy to get their own case.
Json optimizer_payload(const std::string& method) {
    return Json{{"target", "compute.evaluate_expression"},
                {"base_args", {{"expression", "-(x-3)^2"}}},
                {"zuzor", {{"x", {{"min", 0}, {"max", 6}, {"step", 1}}}}},
                {"objective", "score"},
                {"method", method}};
}

// Keeps the order in which the result lists the trials, because that order is itself what the grid
// test compares.
std::vector<Json> optimizer_trial_xs(const Json& job) {
    std::vector<Json> xs;
    for (const Json& t : job["result"]["trials"]) xs.push_back(t["params"]["x"]);
    return xs;
}

}  // namespace

TEST(CalculatorTest, ExpressionsAndTheirMessages) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    // Shared by failures of different kinds: a name without a number, an open bracket, a
    // comparison, a whole-number overflow and a text result.
    const std::string not_worked_out =
        "That expression could not be worked out. Check the spelling, the brackets, and that every name has a number.";
    // 1 + 248 + 1 + 249 + 1 = 500 characters, exactly the limit. The passing case puts two more
    // blanks on each side, so the length must be taken after trimming; the failing one appends "0"
    // and reaches 501.
    const std::string long500 = "1" + std::string(248, ' ') + "+" + std::string(249, ' ') + "1";
    struct Case {
        const char* name;
        Json args;
        const char* score;  // the answer's dump, or null when it fails
        std::string error;
    };
    // Scores are compared as dumps, so the number's form counts: 14.0 is a decimal although the
    // sum is whole, and -(3-3)^2 squares 0 first and then negates it to -0.0. Whole numbers divide
    // as whole numbers, while variables 1 and 2 give 0.5. 9223372036854775807 is the largest
    // signed 64-bit number, so adding 1 has to fail instead of wrapping round. JSON objects keep
    // their keys sorted here, so "a" is reported before "b" although "b" is written first.
    const Case cases[] = {
        {"whole result", {{"expression", "2 * (3 + 4)"}}, R"({"score":14.0})", ""},
        {"whole division", {{"expression", "1 / 2"}}, R"({"score":0.0})", ""},
        {"decimal division", {{"expression", "1.0 / 2.0"}}, R"({"score":0.5})", ""},
        {"variables are decimals", {{"expression", "a / b"}, {"variables", {{"a", 1}, {"b", 2}}}}, R"({"score":0.5})", ""},
        {"null variables", {{"expression", "-(3-3)^2"}, {"variables", nullptr}}, R"({"score":-0.0})", ""},
        {"power before negation", {{"expression", "-2^2"}}, R"({"score":-4.0})", ""},
        {"500 characters", {{"expression", "  " + long500 + "  "}}, R"({"score":2.0})", ""},
        {"infinite", {{"expression", "1.0 / 0.0"}}, nullptr,
         "That expression does not give a usable number (for example, it divides by zero)."},
        {"501 characters", {{"expression", long500 + "0"}}, nullptr,
         "The expression is too long. Keep it under 500 characters."},
        {"variables a list", {{"expression", "1"}, {"variables", {1}}}, nullptr,
         "variables must be an object of up to 100 numbers, such as {\"x\": 3}."},
        {"first bad variable by name", {{"expression", "1"}, {"variables", {{"b", "2"}, {"a", true}}}}, nullptr,
         "The variable \"a\" must be a number."},
        {"refused name", {{"expression", "1"}, {"variables", {{"x_1", 1}}}}, nullptr,
         "\"x_1\" cannot be used as a variable name."},
        {"name without a number", {{"expression", "y + 1"}}, nullptr, not_worked_out},
        {"open bracket", {{"expression", "(1"}}, nullptr, not_worked_out},
        {"comparison", {{"expression", "1 > 0"}}, nullptr, not_worked_out},
        {"overflow", {{"expression", "9223372036854775807 + 1"}}, nullptr, not_worked_out},
        {"text result", {{"expression", "\"a\""}}, nullptr, not_worked_out},
    };
    for (const auto& c : cases) {
        auto r = execute_command(admin, "compute.evaluate_expression", c.args);
        // The ASSERT ends the test at a wrong outcome, because reading the value of a failed
        // result, or the error of a good one, would not be valid.
        if (c.score) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(r->dump(), c.score) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, ErrorKind::invalid) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
        }
    }
    // A blank expression is refused by the argument check before the calculator; the calculator's own
    // message is for callers that reach it directly.
    auto blank = execute_command(admin, "compute.evaluate_expression", {{"expression", "   "}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, ErrorKind::invalid);
    // Blank text, a value that is not text and a missing key all end in the same message when the
    // argument check is skipped.
    for (const Json& args : {Json{{"expression", "   "}}, Json{{"expression", 3}}, Json::object()}) {
        auto direct = evaluate_expression(admin, args);
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error().message, "Type an expression to work out, for example 2 * (3 + 4).");
    }
    Json many = Json::object();
    // v0 to v100 makes 101 names, one over the limit. The answer is the same message as for
    // variables that are not an object.
    for (int i = 0; i < 101; ++i) many["v" + std::to_string(i)] = i;
    auto r = execute_command(admin, "compute.evaluate_expression", {{"expression", "1"}, {"variables", many}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "variables must be an object of up to 100 numbers, such as {\"x\": 3}.");
}

TEST(OptimizerTest, GridAndRandomSearches) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    Json grid = analysis_job(kit, admin, "optimizer.run", optimizer_payload("grid"));
    ASSERT_EQ(grid["status"], "succeeded") << grid.dump();
    // The best x is dumped as 3, not 3.0: a whole min and step give whole values. Its score is
    // -(0^2), hence -0.0.
    EXPECT_EQ(grid["result"]["best"].dump(), R"({"params":{"x":3},"score":-0.0})");
    EXPECT_EQ(grid["result"]["evaluated"], 7);
    EXPECT_EQ(grid["result"]["failed"], 0);
    EXPECT_EQ(grid["result"]["errors"], Json::array());
    // Trials come best first and ties keep the grid's order. The scores for 0 to 6 are -9, -4, -1,
    // 0, -1, -4, -9, so 2 stands before 4, 1 before 5 and 0 before 6.
    EXPECT_EQ(optimizer_trial_xs(grid), (std::vector<Json>{3, 2, 4, 1, 5, 0, 6}));

    Json smallest = optimizer_payload("grid");
    smallest["maximize"] = false;
    Json low = analysis_job(kit, admin, "optimizer.run", smallest);
    // x = 0 and x = 6 both score -9 here, and the one tried first is kept as the best.
    EXPECT_EQ(low["result"]["best"].dump(), R"({"params":{"x":0},"score":-9.0})");

    Json random = optimizer_payload("random");
    random["budget"] = 20;
    // With a fixed seed, two jobs from the same payload must list equal trials: the same settings
    // and scores in the same order.
    random["seed"] = 1;
    Json first = analysis_job(kit, admin, "optimizer.run", random);
    Json second = analysis_job(kit, admin, "optimizer.run", random);
    ASSERT_EQ(first["status"], "succeeded") << first.dump();
    EXPECT_EQ(first["result"]["evaluated"], 20);
    EXPECT_EQ(first["result"]["trials"], second["result"]["trials"]);

    // A random search over a range, which a grid would refuse.
    Json range = optimizer_payload("random");
    range["zuzor"] = {{"x", {{"min", 0}, {"max", 6}}}};
    range["budget"] = 5;
    Json ran = analysis_job(kit, admin, "optimizer.run", range);
    EXPECT_EQ(ran["status"], "succeeded") << ran.dump();
    EXPECT_EQ(ran["result"]["evaluated"], 5);
}

// A refused job comes back from analysis_job with its message under "queued" and leaves no job
// document. The first part goes through the queue; the later calls to check_optimizer_args reach
// the optimizer's own check directly.
TEST(OptimizerTest, BadSearchesNeverReachTheQueue) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    Json thirty = Json::array();
    // Two settings with these 30 values each make 30 * 30 = 900 combinations, more than the
    // largest budget of 500.
    for (int i = 0; i < 30; ++i) thirty.push_back(i);
    Json settings21 = Json::object();
    // 21 settings are one over the limit of 20. Each has a valid list of one value, so the count
    // is the one thing to refuse.
    for (int i = 0; i < 21; ++i) settings21["s" + std::to_string(i)] = {{"values", {1}}};
    struct Case {
        const char* name;
        Json change;
        const char* error;
    };
    // The unknown target is given as " x " and reported as "x", so the name is trimmed before it
    // is looked up. In the grid over a range, "a" has a list and just "b" lacks one, so the
    // message has to name "b".
    const Case cases[] = {
        {"budget 0", {{"budget", 0}}, "The budget must be between 1 and 500 tries."},
        {"budget 501", {{"budget", 501}}, "The budget must be between 1 and 500 tries."},
        {"budget -1", {{"budget", -1}}, "The budget must be between 1 and 500 tries."},
        {"writing target", {{"target", "compute.cancel_queued"}},
         "The optimizer only runs commands that read and never change anything, and \"compute.cancel_queued\" is not "
         "one of them."},
        {"unknown target", {{"target", " x "}}, "There is no command named \"x\"."},
        {"base_args not an object", {{"base_args", 3}}, "base_args must be an object of fixed settings, such as {\"x\": 1}."},
        {"no settings", {{"zuzor", Json::object()}}, "List 1 to 20 settings to try in zuzor."},
        {"21 settings", {{"zuzor", settings21}}, "List 1 to 20 settings to try in zuzor."},
        {"grid over a range",
         {{"method", "grid"}, {"zuzor", {{"a", {{"values", {1, 2, 3}}}}, {"b", {{"min", 0}, {"max", 1}}}}}},
         "A grid search needs a list of values or a step for \"b\". Use random search for a range."},
        {"grid over the budget",
         {{"method", "grid"}, {"budget", 500}, {"zuzor", {{"a", {{"values", thirty}}}, {"b", {{"values", thirty}}}}}},
         "The grid has 900 combinations, more than the budget of 500. Raise the budget (up to 500) or use random "
         "search."},
    };
    for (const auto& c : cases) {
        Json payload = optimizer_payload("random");
        // update replaces whole top-level keys and does not merge inside them, so a case's zuzor
        // takes the place of the default x setting instead of being added to it.
        payload.update(c.change);
        Json job = analysis_job(kit, admin, "optimizer.run", payload);
        // If the job was accepted after all, there is no "queued" key; the empty default then
        // gives a plain mismatch with the case's name.
        EXPECT_EQ(job.value("queued", std::string()), c.error) << c.name;
    }
    EXPECT_EQ(analysis_count(kit, "jobs"), 0);

    // The payload check knows only "zuzor".
    Json spaced = optimizer_payload("random");
    spaced["space"] = spaced["zuzor"];
    spaced.erase("zuzor");
    EXPECT_TRUE(analysis_job(kit, admin, "optimizer.run", spaced).contains("queued"));
    // A blank objective is refused by the payload check; the optimizer's own check names what to do.
    Json blank = optimizer_payload("random");
    blank["objective"] = " ";
    EXPECT_TRUE(analysis_job(kit, admin, "optimizer.run", blank).contains("queued"));
    auto blank_checked = check_optimizer_args(admin, blank);
    ASSERT_FALSE(blank_checked);
    EXPECT_EQ(blank_checked.error().message, "Say which number to improve, for example metrics.f1.");
    // "Grid" is refused by the method field's list; past it, anything but "grid" means a random search.
    Json capital = optimizer_payload("Grid");
    // The range has no step, which a grid search refuses, so a successful check already shows that
    // the grid rules were not applied.
    capital["zuzor"] = {{"x", {{"min", 0}, {"max", 6}}}};
    auto random_checked = check_optimizer_args(admin, capital);
    ASSERT_TRUE(random_checked) << random_checked.error().message;
    EXPECT_FALSE(random_checked->grid);
    // A fraction in the budget means the default.
    Json fraction = optimizer_payload("random");
    fraction["budget"] = 7.5;
    auto checked = check_optimizer_args(admin, fraction);
    ASSERT_TRUE(checked) << checked.error().message;
    // 7.5 is neither cut to 7 nor refused; the budget becomes 50, the default.
    EXPECT_EQ(checked->budget, 50u);
    auto missing = check_optimizer_args(admin, Json{{"target", "x"}});
    ASSERT_FALSE(missing);
    // zuzor and objective are missing too, yet the error is about the target: it is looked up
    // before the other settings are judged.
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_EQ(analysis_count(kit, "jobs"), 0);
}

TEST(OptimizerTest, ScoresFailuresAndTheirRecords) {
    TestKit kit = analysis_kit(false, register_optimizer_target);
    Context admin = kit_admin_context(kit);
    Json answer = {{"metrics", {0.5}}, {"v", "0.9"}, {"n", nullptr}};
    struct Case {
        const char* objective;
        // Either the number that was read or the reason there is none. Comparing two variants also
        // compares which of the two they hold.
        std::variant<double, std::string> score;
    };
    // A list index may carry a plus sign but not a minus, not even for 0, and needs at least one
    // digit. 18446744073709551616 is 2^64, one more than 64 bits hold, and must not wrap round to
    // index 0. A path that leads to a list, a text or a null has found something, so it gets the
    // other message, "is not a number"; "v.x" tries to step into a text and finds nothing.
    const Case cases[] = {
        {"metrics.0", 0.5},
        {"metrics.+0", 0.5},
        {"metrics.-0", std::string("the answer has nothing at \"metrics.-0\"")},
        {"metrics.1", std::string("the answer has nothing at \"metrics.1\"")},
        {"metrics.+", std::string("the answer has nothing at \"metrics.+\"")},
        {"metrics.18446744073709551616", std::string("the answer has nothing at \"metrics.18446744073709551616\"")},
        {"metrics", std::string("the value at \"metrics\" is not a number")},
        {"v", std::string("the value at \"v\" is not a number")},
        {"v.x", std::string("the answer has nothing at \"v.x\"")},
        {"n", std::string("the value at \"n\" is not a number")},
    };
    for (const auto& c : cases) EXPECT_EQ(read_objective(answer, c.objective), c.score) << c.objective;

    Json args = {{"model", {{"k", 1}, {"p", 2}}}, {"x", 1}, {"flat", 3}};
    // Replaces k inside the existing object and must leave its neighbour p alone.
    set_setting_path(args, "model.k", 9);
    set_setting_path(args, "x", "y");
    // "flat" holds the number 3, which cannot contain "deep", so it gives way to an object.
    set_setting_path(args, "flat.deep", true);
    // The empty part between the two dots is not skipped: it becomes a key with an empty name.
    set_setting_path(args, "a..b", 1);
    EXPECT_EQ(args.dump(), R"({"a":{"":{"b":1}},"flat":{"deep":true},"model":{"k":9,"p":2},"x":"y"})");

    // 25 failing tries, then one that scores.
    Json xs = Json::array();
    // The payload sets no budget, and 26 values fit into the default of 50. The value that scores
    // comes last, so the search has to go on past all the failures.
    for (int i = 1; i <= 26; ++i) xs.push_back(i);
    Json payload = {{"target", "test.scores"}, {"zuzor", {{"x", {{"values", xs}}}}}, {"objective", "metrics.0"},
                    {"method", "grid"}};
    Json job = analysis_job(kit, admin, "optimizer.run", payload);
    ASSERT_EQ(job["status"], "succeeded") << job.dump().substr(0, 400);
    EXPECT_EQ(job["result"]["evaluated"], 1);
    EXPECT_EQ(job["result"]["failed"], 25);
    // 25 tries fail but ten are recorded, the earliest ones: the first record is for x = 1 and the
    // last for x = 10.
    ASSERT_EQ(job["result"]["errors"].size(), 10u);
    const Json& record = job["result"]["errors"][0];
    EXPECT_EQ(record["params"], Json({{"x", 1}}));
    // The target's message has 2,000 characters; the record keeps 500, counted in characters and
    // not in bytes.
    EXPECT_EQ(code_point_length(record["error"].get<std::string>()), 500u);
    EXPECT_EQ(job["result"]["errors"][9]["params"], Json({{"x", 10}}));

    // No method is given, and a range without a step is still accepted, so leaving the method out
    // does not mean a grid. Each try gets an answer, but none has "nope" in it.
    Json nothing = {{"target", "test.scores"}, {"zuzor", {{"y", {{"min", 0}, {"max", 1}}}}}, {"objective", "nope"},
                    {"budget", 20}};
    Json failed = analysis_job(kit, admin, "optimizer.run", nothing);
    // The job fails as a whole when no try scores; above, one score out of 26 was enough to
    // succeed.
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(analysis_error(failed),
              "None of the 20 tries gave a number at \"nope\". Check the command name, the settings and the objective.");
}
