// The formula language: kinds, binding, nodata, names, reading errors and the bounds on depth and steps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/geo/formula.h"

using namespace vuo;

namespace {

// One cell of a formula over inputs named in order, each holding the one value given.
Result<double> formula_one_cell(const std::string& text, const std::vector<std::string>& names,
                                const std::vector<double>& values) {
    auto f = parse_formula_names(text, names);
    // An error in reading or in names comes back through the same Result as one from evaluation,
    // so a test sees one outcome whichever stage refused.
    if (!f) return f.error();
    std::vector<InputValues> inputs;
    // Each span points straight into values without copying, so values has to outlive the
    // evaluation and hold at least as many entries as names. Every span covers a single number,
    // which is why the cell index passed below is 0.
    for (std::size_t i = 0; i < names.size(); ++i) inputs.push_back({names[i], std::span<const double>(&values[i], 1)});
    FormulaContext ctx;
    return eval_formula_grid(*f, ctx, inputs, 0);
}

struct FormulaCase {
    const char* name;
    std::string text;
    std::vector<double> nir_red;  // NIR, RED
    double expected;              // NaN: nodata
};

// Searching backwards from position 0 lets the match start only there, so the call tests the
// beginning and never scans the rest of the text.
bool formula_starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(FormulaTest, CellValuesFollowTheKindsOfTheLanguage) {
    const double nan = std::nan("");
    // The expected numbers pin rules of grouping and kind. 2 ^ 3 ^ 2 is 2 ^ 9 = 512, where left
    // grouping would give 64. 1 / 2 between integers is 0, so 0.8 times it is 0. In the bit case
    // bitand(6, 3) is 2 and the two shifts divide to 2, giving 4. A result that is infinite, as
    // from 0.5 / 0, comes back as NaN.
    const FormulaCase cases[] = {
        {"ndvi", "(NIR - RED) / (NIR + RED)", {0.5, 0.25}, 0.3333333333333333},
        {"ndvi of zeros is nodata", "(NIR - RED) / (NIR + RED)", {0, 0}, nan},
        {"integers become decimals", "if(NIR > 0.3, 1, 0)", {0.5, 0}, 1.0},
        {"the other branch", "if(NIR > 0.3, 1, 0)", {0.2, 0}, 0.0},
        {"integer division", "NIR * (1 / 2)", {0.8, 0}, 0.0},
        {"halving", "NIR * 0.5", {0.8, 0}, 0.4},
        {"a decimal is never an integer", "if(NIR == 0, 1, 2)", {0, 0}, 2},
        {"decimals compare as meant", "if(NIR == 0.0, 1, 2)", {0, 0}, 1},
        {"decimal division by zero", "NIR / 0", {0.5, 0}, nan},
        {"inf is a number, not a name", "inf * 2", {0.5, 0}, nan},
        {"truncation", "5 / 2", {1, 1}, 2},
        {"truncation toward zero", "-5 / 2", {1, 1}, -2},
        {"remainder has the dividend's sign", "-5 % 2", {1, 1}, -1},
        {"decimal remainder", "5.0 % -2", {1, 1}, 1},
        {"power is decimal", "2 ^ 3", {1, 1}, 8},
        {"power groups to the right", "2 ^ 3 ^ 2", {1, 1}, 512},
        {"minus groups to the left", "10 - 4 - 3", {1, 1}, 3},
        {"power binds tighter than negation", "-2 ^ 2", {1, 1}, -4},
        {"200 negations", std::string(200, '-') + "NIR", {0.5, 0}, 0.5},
        {"a short text's length", "len(\"aaaa\") + NIR", {0.5, 0}, 4.5},
        {"comments are skipped", "NIR /* the near infrared */ + 1", {0.5, 0}, 1.5},
        {"chain gives the right side", "NIR; RED", {0.5, 0.25}, 0.25},
        {"functions", "math::sqrt(NIR) + max(RED, 2) + min(1, 2)", {4, 0.25}, 5},
        {"exponent literal", "NIR * 1e-1", {5, 0}, 0.5},
        {"bit operations", "bitand(6, 3) + shl(1, 62) / shl(1, 61)", {1, 1}, 4},
        {"text comparisons", "if(\"a\" < \"b\" && str::to_uppercase(\"x\") == \"X\", 1, 0)", {1, 1}, 1},
    };
    for (const auto& c : cases) {
        auto v = formula_one_cell(c.text, {"NIR", "RED"}, c.nir_red);
        ASSERT_TRUE(v) << c.name << ": " << v.error().message;
        // NaN is unequal even to itself, so a nodata expectation needs isnan and cannot go through
        // the numeric comparison.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(*v)) << c.name << " gave " << *v;
        } else {
            EXPECT_DOUBLE_EQ(*v, c.expected) << c.name;
        }
    }
    // The loop's EXPECT_DOUBLE_EQ tolerates a few units in the last place; this repeats the first
    // case with exact equality, so 0.25 / 0.75 must round to precisely this double.
    EXPECT_EQ(*formula_one_cell("(NIR - RED) / (NIR + RED)", {"NIR", "RED"}, {0.5, 0.25}), 0.3333333333333333);
}

TEST(FormulaTest, RefusalsCarryTheirPrefix) {
    struct Refusal {
        const char* name;
        std::string text;
        std::string message;  // exact, or a prefix ending in ": "
    };
    // The two prefixes separate text that cannot be read from a formula that reads but fails in
    // calculation; a result of the wrong kind has a fixed sentence without a prefix.
    const std::string read = "the formula could not be read: ";
    const std::string calc = "the formula could not be calculated: ";
    const std::string nan_msg = "the formula must give a number for every cell";
    // Several cases sit just past a bound. 300 negations break the depth limit that 200 pass
    // above. The two 240-character texts make a formula of 498 characters, so it fits the length
    // limit and fails on steps instead. The lowest 64-bit integer is written as
    // -9223372036854775807 - 1, because its digits without the sign do not fit a signed 64-bit
    // literal. "NIR = 1" passes the name check and fails in calculation, while "x = NIR" is
    // stopped by its unknown name.
    const Refusal cases[] = {
        {"a comparison", "NIR > 0", nan_msg},
        {"integer equality", "NIR == 0", nan_msg},
        {"typeof", "typeof(NIR)", nan_msg},
        {"a tuple", "NIR, NIR", nan_msg},
        {"joined texts compared", "\"a\" + \"b\" == \"ab\"", nan_msg},
        {"empty formula", "", nan_msg},
        {"integer division by zero", "1 / 0", calc},
        {"assignment", "NIR = 1", calc},
        {"unknown function", "foo(NIR)", calc},
        {"open parenthesis", "(NIR", read},
        {"open comment", "NIR /* x", read},
        {"too deep", std::string(300, '-') + "NIR", read + "it is nested more than 256 levels deep"},
        {"unknown name", "ndvi", "the formula uses \"ndvi\", but no input has that name"},
        {"written name is checked", "x = NIR", "the formula uses \"x\", but no input has that name"},
        {"too many steps", "len(\"" + std::string(240, 'a') + "\" + \"" + std::string(240, 'b') + "\") + NIR",
         calc + "a cell needs more than 1000 steps"},
        {"shift too far", "shl(1, 64)", calc},
        {"negative shift", "shl(1, -1)", calc},
        {"subtraction overflow", "-9223372036854775807 - 2", calc},
        {"addition overflow", "9223372036854775807 + 1", calc},
        {"lowest over minus one", "(-9223372036854775807 - 1) / -1", calc},
        {"lowest remainder minus one", "(-9223372036854775807 - 1) % -1", calc},
        {"multiplication overflow", "4611686018427387904 * 2", calc},
        {"negation overflow", "-(-9223372036854775807 - 1)", calc},
        {"literal beyond 64 bits", "99999999999999999999", read},
        {"booleans only", "NIR && true", calc},
        {"wrong argument count", "if(true, 1)", calc},
        {"a lone bar", "NIR | RED", read},
        {"two values side by side", "NIR RED", read},
        {"too long", "(" + std::string(500, ' ') + ")", "the formula is too long (max 500 characters)"},
    };
    for (const auto& c : cases) {
        auto v = formula_one_cell(c.text, {"NIR", "RED"}, {0.5, 0.25});
        // The value is only read for the message when the assertion has failed, which means v does
        // hold a number at that point.
        ASSERT_FALSE(v) << c.name << " gave " << *v;
        EXPECT_EQ(v.error().kind, ErrorKind::invalid) << c.name;
        const std::string& m = v.error().message;
        // A message ending in a colon and a space is a bare prefix: the detail after it is left
        // open, but there must be some, hence the size comparison. Other messages must match to
        // the last character.
        if (c.message.size() > 2 && c.message.substr(c.message.size() - 2) == ": ") {
            EXPECT_TRUE(formula_starts_with(m, c.message) && m.size() > c.message.size()) << c.name << ": " << m;
        } else {
            EXPECT_EQ(m, c.message) << c.name;
        }
    }
    // 500 characters exactly still read.
    EXPECT_TRUE(parse_formula_names("(NIR" + std::string(495, ' ') + ")", {"NIR"}));
}

TEST(FormulaTest, NodataOfAnyInputSkipsTheFormula) {
    // RED is not named, and the formula would fail if evaluated.
    const double nan = std::nan("");
    // With a real number in RED this comparison is refused for not giving a number, as the refusal
    // cases show. Getting NaN rather than an error therefore proves that the check for nodata
    // comes before evaluation.
    auto v = formula_one_cell("NIR > 0", {"NIR", "RED"}, {0.5, nan});
    ASSERT_TRUE(v);
    EXPECT_TRUE(std::isnan(*v));
    // The empty formula is likewise refused for a cell with data, so success here depends on the
    // NaN input alone.
    auto empty = formula_one_cell("", {"NIR"}, {nan});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::isnan(*empty));
}

TEST(FormulaTest, GridCellsAreEvaluatedInOrderAndStopAtTheFirstFailure) {
    // The formula gives the input itself up to 1.5 and a text above it, so whether a cell fails
    // depends on its data: of the values 1, 1, 2, 1 only index 2 fails.
    auto f = parse_formula_names("if(A > 1.5, \"x\", A)", {"A"});
    ASSERT_TRUE(f);
    std::vector<double> a = {1, 1, 2, 1};
    std::vector<InputValues> inputs = {{"A", a}};
    // One context serves successive cells, so the second call also shows that the first left
    // nothing behind that changes the result.
    FormulaContext ctx;
    EXPECT_EQ(*eval_formula_grid(*f, ctx, inputs, 0), 1);
    EXPECT_EQ(*eval_formula_grid(*f, ctx, inputs, 1), 1);
    EXPECT_FALSE(eval_formula_grid(*f, ctx, inputs, 2));
}

TEST(FormulaTest, NumbersOnlyFormulasGiveWhatTheTreeGives) {
    // The stack program and the tree walk must agree; "+ 0 * (1 = 1)"-free forms take the program.
    const char* formulas[] = {"(A - B) / (A + B)", "A * 2 - B / 3 + 1.5", "-A ^ 2 + math::sqrt(B)",
                              "math::atan2(A, B) + math::log(A, 2)", "A % 3 + min(A, B) - max(B, 1)"};
    // The pairs reach different edges: a negative A has no real logarithm, 1e300 squared overflows
    // to infinity, and 0 with 0 makes the first formula 0 / 0. Both ways of evaluating have to
    // turn these into the same answer.
    std::vector<double> a = {0.5, 7, -3, 1e300, 0}, b = {0.25, 2, 4, 1e-300, 0};
    for (const char* text : formulas) {
        auto fast = parse_formula_names(text, {"A", "B"});
        // The same formula, forced through the tree by a chain whose left side is a boolean.
        auto slow = parse_formula_names(std::string("true; ") + text, {"A", "B"});
        ASSERT_TRUE(fast && slow) << text;
        // These two checks keep the comparison meaningful: if both formulas took the same path,
        // the loop below would compare it with itself and pass.
        EXPECT_TRUE(fast->numeric) << text;
        EXPECT_FALSE(slow->numeric) << text;
        std::vector<InputValues> inputs = {{"A", a}, {"B", b}};
        // Each path has its own context, so neither can pick up state from the other.
        FormulaContext c1, c2;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto x = eval_formula_grid(*fast, c1, inputs, i);
            auto y = eval_formula_grid(*slow, c2, inputs, i);
            ASSERT_TRUE(x && y) << text;
            if (std::isnan(*y)) {
                EXPECT_TRUE(std::isnan(*x)) << text << " at " << i;
            } else {
                // Equality is exact on purpose, since both paths should carry out the same
                // operations in the same order; a tolerance would hide a difference in rounding.
                EXPECT_EQ(*x, *y) << text << " at " << i;
            }
        }
    }
}

TEST(FormulaTest, InputNames) {
    // Case matters: only the lower-case spellings true and false are reserved, so TRUE and True
    // remain usable as names.
    for (const char* ok : {"NIR", "b4", "TRUE", "inf", "x1", "True", "False"}) EXPECT_TRUE(is_input_name(ok)) << ok;
    // A name starts with a letter and goes on with letters or digits. An underscore is refused
    // inside a name as well as in front, and so are spaces, bytes beyond ASCII and the empty text.
    for (const char* bad : {"4b", "_x", "nir_2", "true", "false", "", "n\xC3\xA4", "a b"}) {
        EXPECT_FALSE(is_input_name(bad)) << bad;
    }
    // Function names are not names of inputs.
    EXPECT_TRUE(parse_formula_names("math::sqrt(NIR)", {"NIR"}));
}
