#pragma once
// Raster formulas such as (NIR - RED) / (NIR + RED): a small language of decimals, integers, booleans, texts
// and tuples, read once into a tree and evaluated once per cell against the inputs' values.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/error.h"
#include "modules/geo/raster_inputs.h"

namespace vuo {

inline constexpr std::size_t kMaxFormulaChars = 500;
inline constexpr std::size_t kMaxFormulaDepth = 256;
inline constexpr std::uint32_t kMaxFormulaSteps = 1000;

// An ASCII letter, then ASCII letters and digits; "true" and "false" are the language's booleans.
bool is_input_name(std::string_view name);

enum class FormulaOp : std::uint8_t {
    empty, integer, decimal, boolean, text,  // constants (empty: nothing written, or "()")
    read, assign,                            // a name read, a name written (refused when evaluated)
    call, neg, logical_not,
    add, sub, mul, div, mod, pow,
    eq, ne, lt, gt, le, ge, logical_and, logical_or,
    tuple, chain,  // "a, b, ..." and "a; b"
};

struct FormulaNode {
    FormulaOp op = FormulaOp::empty;
    FormulaOp assign_with = FormulaOp::empty;  // the operation of "+=", "-=", ...; empty for a plain "="
    std::int64_t integer = 0;
    double decimal = 0;
    bool boolean = false;
    std::string text;  // a text constant, a name, or a function name
    std::uint32_t slot = 0;  // for read: the input's position
    std::vector<std::uint32_t> children;
};

// One step of the numbers-only program that most formulas compile to.
struct FormulaStep {
    enum Kind : std::uint8_t { input, constant, add, sub, mul, div, pow, neg, call1, call2 } kind;
    std::uint32_t slot = 0;
    double value = 0;
    double (*fn1)(double) = nullptr;
    double (*fn2)(double, double) = nullptr;
};

// A formula bound to its inputs: each name read is the slot of that input in the inputs' order.
struct Formula {
    std::vector<FormulaNode> nodes;
    std::uint32_t root = 0;
    std::uint32_t slots = 0;
    // When every node works on decimals only, the same formula as a stack program: no kinds, no steps to count.
    bool numeric = false;
    std::vector<FormulaStep> program;
    std::uint32_t stack_depth = 0;
};

// The decimal value of every input for the cell being evaluated, by slot.
struct FormulaContext {
    std::vector<double> values;
    std::vector<double> stack;
};

// One input's cells as the evaluation sees them, NaN for no value.
struct InputValues {
    std::string name;
    std::span<const double> values;
};

// invalid "the formula could not be read: ..." or "the formula uses \"x\", but no input has that name".
Result<Formula> parse_formula(std::string_view text, const std::vector<CalcInput>& inputs);
Result<Formula> parse_formula_names(std::string_view text, const std::vector<std::string>& names);

// A formula whose names are not known before it is read (a rule over a feature's properties): every name read
// gets a slot in the order it first appears, and must be an input name.
struct OpenFormula {
    Formula formula;
    std::vector<std::string> names;
};
Result<OpenFormula> parse_formula_open(std::string_view text);

// The value of one named variable for one evaluation; `none` when there is none.
struct FormulaVariable {
    enum class Kind : std::uint8_t { none, integer, decimal, text, boolean };
    Kind kind = Kind::none;
    std::int64_t integer = 0;
    double decimal = 0;
    bool boolean = false;
    std::string text;
};

// Walks the tree with one variable per slot. True only when the formula gives the boolean true; another value
// is false; a variable without a value, a wrong kind or too many steps is the error.
Result<bool> eval_formula_condition(const Formula& formula, std::span<const FormulaVariable> values);

// NaN when an input has no value at the cell or the result is not finite; otherwise the number.
Result<double> eval_formula_grid(const Formula& formula, FormulaContext& ctx, const std::vector<InputValues>& inputs,
                                 std::size_t cell);
// The same for one set of values, one per slot in the names' order (a calculator's variables).
Result<double> eval_formula_values(const Formula& formula, FormulaContext& ctx, std::span<const double> values);

// The one-argument decimal functions ("math::sqrt", ...), one table for the compiled and the walked formulas.
using FormulaFn1 = double (*)(double);
const std::unordered_map<std::string, FormulaFn1>& formula_decimal_functions();

}  // namespace vuo
