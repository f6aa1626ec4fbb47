// Evaluating a formula for one cell. Numbers-only formulas run as a stack program; the rest walk the tree
// over a small value type, counting steps so that texts and tuples cannot make a cell run for long.
#include <charconv>
#include <climits>
#include <cmath>
#include <unordered_map>

#include "kernel/text.h"
#include "modules/geo/formula.h"

namespace vuo {

namespace {

// A formula reaches one of two evaluators. The grid and values entry points fill the context's
// value array by slot and share one routine, which runs the flat stack program for numeric
// formulas and otherwise starts a tree walk at the root; the condition entry point starts that
// walk on typed variables instead. The walk evaluates a node's children first, then hands their
// tagged values to the operator or function code, charging one shared step counter as it goes.
// Errors come back as results, and a final decimal that is not finite becomes NaN. The context is
// scratch space overwritten by each evaluation, so two evaluations must not share one at the same
// time.
enum class Kind : std::uint8_t { decimal, integer, boolean, text, tuple, empty };

// The kind decides which single field is meaningful; the others keep their defaults. A
// default-built Value is the language's empty value.
struct Value {
    Kind kind = Kind::empty;
    double decimal = 0;
    std::int64_t integer = 0;
    bool boolean = false;
    std::string text;
    std::vector<Value> items;
};

// These names are not only for error messages: "typeof" returns them as texts, so changing one
// changes what formulas compute.
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::decimal: return "decimal";
        case Kind::integer: return "integer";
        case Kind::boolean: return "boolean";
        case Kind::text: return "text";
        case Kind::tuple: return "tuple";
        case Kind::empty: return "empty";
    }
    return "empty";
}

Value decimal(double d) {
    Value v;
    v.kind = Kind::decimal;
    v.decimal = d;
    return v;
}
Value integer(std::int64_t i) {
    Value v;
    v.kind = Kind::integer;
    v.integer = i;
    return v;
}
Value boolean(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return v;
}
Value text(std::string s) {
    Value v;
    v.kind = Kind::text;
    v.text = std::move(s);
    return v;
}

bool is_number(const Value& v) { return v.kind == Kind::decimal || v.kind == Kind::integer; }
// Meant for values that passed is_number: for other kinds it just returns the untouched decimal
// field. Integers beyond 2^53 are rounded, so 9007199254740993 becomes 9007199254740992.
double as_decimal(const Value& v) { return v.kind == Kind::integer ? static_cast<double>(v.integer) : v.decimal; }

// What a text or tuple costs to take or give: its bytes or its elements.
std::uint64_t weight(const Value& v) {
    if (v.kind == Kind::text) return v.text.size();
    // Only the outermost elements count, so ((1, 2), 3) weighs 2.
    if (v.kind == Kind::tuple) return v.items.size();
    return 0;
}

// Kinds must match before contents are looked at, so the integer 1 and the decimal 1.0 are not the
// same, although "<=" and ">=" hold between them. A NaN differs from itself, also inside a tuple.
bool same(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::decimal: return a.decimal == b.decimal;
        case Kind::integer: return a.integer == b.integer;
        case Kind::boolean: return a.boolean == b.boolean;
        case Kind::text: return a.text == b.text;
        case Kind::empty: return true;
        case Kind::tuple:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i) {
                if (!same(a.items[i], b.items[i])) return false;
            }
            return true;
    }
    return false;
}

void append_text_of(std::string& out, const Value& v) {
    // The shortest round-trip form of a double and any 64-bit integer fit well within 64
    // characters, which is why the conversion's error code is not looked at.
    char buf[64];
    switch (v.kind) {
        case Kind::decimal: {
            // Shortest form, so the decimal 2.0 is written "2", exactly like the integer 2.
            auto r = std::to_chars(buf, buf + sizeof buf, v.decimal);
            out.append(buf, r.ptr);
            break;
        }
        case Kind::integer: {
            auto r = std::to_chars(buf, buf + sizeof buf, v.integer);
            out.append(buf, r.ptr);
            break;
        }
        case Kind::boolean: out += v.boolean ? "true" : "false"; break;
        case Kind::text: out += v.text; break;
        case Kind::empty: out += "()"; break;
        case Kind::tuple:
            out += "(";
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ", ";
                append_text_of(out, v.items[i]);
            }
            out += ")";
            break;
    }
}

const char* op_sign(FormulaOp op) {
    switch (op) {
        case FormulaOp::add: return "+";
        case FormulaOp::sub: return "-";
        case FormulaOp::mul: return "*";
        case FormulaOp::div: return "/";
        case FormulaOp::mod: return "%";
        case FormulaOp::pow: return "^";
        case FormulaOp::eq: return "==";
        case FormulaOp::ne: return "!=";
        case FormulaOp::lt: return "<";
        case FormulaOp::gt: return ">";
        case FormulaOp::le: return "<=";
        case FormulaOp::ge: return ">=";
        case FormulaOp::logical_and: return "&&";
        case FormulaOp::logical_or: return "||";
        default: return "?";
    }
}

Error too_big(const char* sign) {
    return invalid(std::string("the whole-number result of \"") + sign + "\" does not fit in 64 bits");
}

Error wrong_kinds(const char* sign, const Value& a, const Value& b) {
    return invalid(std::string("\"") + sign + "\" cannot work on " + kind_name(a.kind) + " and " + kind_name(b.kind));
}

// Two integers stay an integer and are checked for overflow; as soon as one side is a decimal,
// both are turned into decimals and no result is refused, even an infinite one.
Result<Value> arithmetic(FormulaOp op, const Value& a, const Value& b) {
    const char* sign = op_sign(op);
    if (op == FormulaOp::add && a.kind == Kind::text && b.kind == Kind::text) return text(a.text + b.text);
    if (!is_number(a) || !is_number(b)) return wrong_kinds(sign, a, b);
    // Taken before the integer branch, so a power is a decimal even for two integers: 2 ^ 3 gives
    // the decimal 8.
    if (op == FormulaOp::pow) return decimal(std::pow(as_decimal(a), as_decimal(b)));
    if (a.kind == Kind::integer && b.kind == Kind::integer) {
        std::int64_t x = a.integer, y = b.integer, r = 0;
        switch (op) {
            case FormulaOp::add:
                // The builtin reports when the exact result does not fit, which avoids signed
                // overflow, undefined in C++.
                if (__builtin_add_overflow(x, y, &r)) return too_big(sign);
                return integer(r);
            case FormulaOp::sub:
                if (__builtin_sub_overflow(x, y, &r)) return too_big(sign);
                return integer(r);
            case FormulaOp::mul:
                if (__builtin_mul_overflow(x, y, &r)) return too_big(sign);
                return integer(r);
            case FormulaOp::div:
            case FormulaOp::mod:
                // Only integers are refused here: 1 / 0 is an error, while 1.0 / 0 goes on as
                // infinity and ends up as NaN if it is the formula's result.
                if (y == 0) return invalid(std::string("whole numbers cannot be divided by zero (\"") + sign + "\")");
                // The quotient would be 2^63, one more than the largest 64-bit integer, and C++
                // leaves both / and % undefined for this pair.
                if (x == INT64_MIN && y == -1) return too_big(sign);
                // Division truncates toward zero and the remainder takes the sign of the left
                // side: -7 / 2 is -3 and -7 % 2 is -1.
                return integer(op == FormulaOp::div ? x / y : x % y);
            default:
                break;
        }
    }
    double x = as_decimal(a), y = as_decimal(b);
    switch (op) {
        case FormulaOp::add: return decimal(x + y);
        case FormulaOp::sub: return decimal(x - y);
        case FormulaOp::mul: return decimal(x * y);
        case FormulaOp::div: return decimal(x / y);
        // Only mod is left here. Like the integer remainder, fmod keeps the sign of the left side:
        // -7.5 % 2 is -1.5.
        default: return decimal(std::fmod(x, y));
    }
}

// Equality accepts any two kinds and never fails; ordering needs two texts or two numbers.
Result<Value> comparison(FormulaOp op, const Value& a, const Value& b) {
    if (op == FormulaOp::eq) return boolean(same(a, b));
    if (op == FormulaOp::ne) return boolean(!same(a, b));
    int order;  // -1, 0, 1; 2 when unordered (NaN)
    if (a.kind == Kind::text && b.kind == Kind::text) {
        // Texts are ordered byte by byte, not by any locale, so "Z" comes before "a".
        int c = a.text.compare(b.text);
        order = c < 0 ? -1 : c > 0 ? 1 : 0;
    } else if (a.kind == Kind::integer && b.kind == Kind::integer) {
        // Compared without going through double, so that neighbouring integers above 2^53 stay
        // distinct.
        order = a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
    } else if (is_number(a) && is_number(b)) {
        double x = as_decimal(a), y = as_decimal(b);
        order = x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
    } else {
        return wrong_kinds(op_sign(op), a, b);
    }
    switch (op) {
        case FormulaOp::lt: return boolean(order == -1);
        case FormulaOp::gt: return boolean(order == 1);
        case FormulaOp::le: return boolean(order == -1 || order == 0);
        // Spelled as two equality tests because the unordered value 2 would pass "order >= 0";
        // this way all four orderings are false when a NaN takes part.
        default: return boolean(order == 1 || order == 0);
    }
}

Error needs(const std::string& fn, const std::string& what) { return invalid("\"" + fn + "\" needs " + what); }

// Goes by kind, not by value: the decimal 2.0 is refused although it is whole.
Result<std::int64_t> whole_arg(const std::string& fn, const Value& v) {
    if (v.kind != Kind::integer) return needs(fn, "whole numbers, not a " + std::string(kind_name(v.kind)));
    return v.integer;
}

// Code points of a text as byte offsets: where each one starts, and the end.
std::vector<std::size_t> code_point_starts(const std::string& s) {
    // Holds one entry more than there are code points: the UTF-8 text "aéb" gives 0, 1, 3, 4.
    // Callers therefore subtract one for the length and can use the last entry as an end offset.
    std::vector<std::size_t> at;
    std::size_t pos = 0;
    while (pos < s.size()) {
        at.push_back(pos);
        // When no code point can be read the position still moves on, so malformed text cannot
        // stall the loop.
        if (!next_code_point(s, pos)) ++pos;
    }
    at.push_back(s.size());
    return at;
}


// Finds the function by comparing names in turn and checks the argument count and kinds itself,
// because nothing before it has done so. The arguments are already evaluated, and they may be
// moved from, so the caller must not use them afterwards.
Result<Value> call(const std::string& fn, std::vector<Value>& args) {
    auto count = [&](std::size_t n) -> Result<void> {
        if (args.size() != n) {
            return needs(fn, std::to_string(n) + (n == 1 ? " argument" : " arguments") + ", not " +
                                 std::to_string(args.size()));
        }
        return {};
    };
    auto number_args = [&]() -> Result<void> {
        for (const Value& v : args) {
            if (!is_number(v)) return needs(fn, std::string("numbers, not a ") + kind_name(v.kind));
        }
        return {};
    };
    if (fn == "if") {
        if (auto ok = count(3); !ok) return ok.error();
        if (args[0].kind != Kind::boolean) return needs(fn, "a boolean as its first argument");
        // Only the choice happens here; both branches were evaluated beforehand. An error in the
        // branch not taken still fails the formula, as in if(true, 1, 1 / 0).
        return std::move(args[0].boolean ? args[1] : args[2]);
    }
    if (fn == "min" || fn == "max") {
        // The first argument seeds the running result below, so there has to be one.
        if (args.empty()) return needs(fn, "at least one number");
        if (auto ok = number_args(); !ok) return ok.error();
        // The result stays an integer only when all arguments are integers: min(2, 3) is the
        // integer 2, min(2, 3.0) the decimal 2.
        bool whole = true;
        for (const Value& v : args) whole = whole && v.kind == Kind::integer;
        if (whole) {
            std::int64_t r = args[0].integer;
            for (const Value& v : args) r = fn == "min" ? std::min(r, v.integer) : std::max(r, v.integer);
            return integer(r);
        }
        double r = as_decimal(args[0]);
        for (const Value& v : args) {
            double x = as_decimal(v);
            // With std::min and std::max alone, the outcome for a NaN would depend on the argument
            // order. Here one NaN anywhere makes the result NaN, and it stays so for the remaining
            // arguments.
            if (std::isnan(x) || std::isnan(r)) {
                r = std::nan("");
            } else {
                r = fn == "min" ? std::min(r, x) : std::max(r, x);
            }
        }
        return decimal(r);
    }
    if (fn == "floor" || fn == "round" || fn == "ceil" || fn == "math::abs") {
        if (auto ok = count(1); !ok) return ok.error();
        if (auto ok = number_args(); !ok) return ok.error();
        if (args[0].kind == Kind::integer) {
            // An integer is already whole, so the three rounding functions return it unchanged,
            // kind included.
            if (fn != "math::abs") return args[0];
            if (args[0].integer == INT64_MIN) return invalid("the whole-number result of \"math::abs\" does not fit in 64 bits");
            return integer(args[0].integer < 0 ? -args[0].integer : args[0].integer);
        }
        double x = args[0].decimal;
        if (fn == "floor") return decimal(std::floor(x));
        // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
        if (fn == "round") return decimal(std::round(x));
        if (fn == "ceil") return decimal(std::ceil(x));
        return decimal(std::fabs(x));
    }
    // Looked up after the names above, so "math::abs" keeps integers as integers whatever the
    // table holds. Everything found here converts its argument and gives a decimal.
    if (auto it = formula_decimal_functions().find(fn); it != formula_decimal_functions().end()) {
        if (auto ok = count(1); !ok) return ok.error();
        if (auto ok = number_args(); !ok) return ok.error();
        return decimal(it->second(as_decimal(args[0])));
    }
    if (fn == "math::log" || fn == "math::pow" || fn == "math::hypot" || fn == "math::atan2") {
        if (auto ok = count(2); !ok) return ok.error();
        if (auto ok = number_args(); !ok) return ok.error();
        double a = as_decimal(args[0]), b = as_decimal(args[1]);
        // The value comes first and the base second: math::log(8, 2) is about 3. A base of 1
        // divides by zero, which gives an infinity or NaN rather than an error.
        if (fn == "math::log") return decimal(std::log(a) / std::log(b));
        if (fn == "math::pow") return decimal(std::pow(a, b));
        if (fn == "math::hypot") return decimal(std::hypot(a, b));
        return decimal(std::atan2(a, b));
    }
    if (fn == "math::is_nan" || fn == "math::is_finite" || fn == "math::is_infinite" || fn == "math::is_normal") {
        if (auto ok = count(1); !ok) return ok.error();
        if (args[0].kind != Kind::decimal) return needs(fn, std::string("a decimal, not a ") + kind_name(args[0].kind));
        double x = args[0].decimal;
        if (fn == "math::is_nan") return boolean(std::isnan(x));
        if (fn == "math::is_finite") return boolean(std::isfinite(x));
        if (fn == "math::is_infinite") return boolean(std::isinf(x));
        // Zero and subnormal numbers are not normal, so this is false for 0.0 although
        // math::is_finite is true.
        return boolean(std::isnormal(x));
    }
    if (fn == "bitnot") {
        if (auto ok = count(1); !ok) return ok.error();
        auto x = whole_arg(fn, args[0]);
        if (!x) return x.error();
        return integer(~*x);
    }
    if (fn == "bitand" || fn == "bitor" || fn == "bitxor" || fn == "shl" || fn == "shr") {
        if (auto ok = count(2); !ok) return ok.error();
        auto x = whole_arg(fn, args[0]);
        if (!x) return x.error();
        auto y = whole_arg(fn, args[1]);
        if (!y) return y.error();
        if (fn == "bitand") return integer(*x & *y);
        if (fn == "bitor") return integer(*x | *y);
        if (fn == "bitxor") return integer(*x ^ *y);
        // C++ leaves shifts of a 64-bit value by a negative count or by 64 and more undefined, so
        // this check must stay ahead of both shifts.
        if (*y < 0 || *y > 63) return needs(fn, "a shift from 0 to 63 places");
        // Shifted as unsigned so that bits may leave at the top without signed overflow. They are
        // dropped without an error: shl(1, 63) is the most negative integer.
        if (fn == "shl") return integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(*x) << *y));
        return integer(*x >> *y);  // arithmetic: g++ keeps the sign of negative numbers
    }
    if (fn == "len") {
        if (auto ok = count(1); !ok) return ok.error();
        // Counts code points, not bytes; the one taken off is the end offset.
        if (args[0].kind == Kind::text) return integer(static_cast<std::int64_t>(code_point_starts(args[0].text).size() - 1));
        if (args[0].kind == Kind::tuple) return integer(static_cast<std::int64_t>(args[0].items.size()));
        return needs(fn, std::string("a text or a tuple, not a ") + kind_name(args[0].kind));
    }
    if (fn == "typeof") {
        if (auto ok = count(1); !ok) return ok.error();
        return text(kind_name(args[0].kind));
    }
    if (fn == "contains" || fn == "contains_any") {
        if (auto ok = count(2); !ok) return ok.error();
        const Value& in = args[0];
        auto holds = [&](const Value& x) {
            // Two texts mean a substring search. When a text is searched for anything else,
            // control falls to the loop, where a text has no items, so the answer is false and not
            // an error.
            if (in.kind == Kind::text && x.kind == Kind::text) return in.text.find(x.text) != std::string::npos;
            for (const Value& item : in.items) {
                // Elements are matched with their kind, so contains((1, 2), 1.0) is false.
                if (same(item, x)) return true;
            }
            return false;
        };
        if (in.kind != Kind::tuple && in.kind != Kind::text) return needs(fn, "a tuple or a text as its first argument");
        if (fn == "contains") return boolean(holds(args[1]));
        if (args[1].kind != Kind::tuple) return needs(fn, "a tuple as its second argument");
        // True at the first hit: contains_any("abc", ("x", "b")) stops at "b".
        for (const Value& x : args[1].items) {
            if (holds(x)) return boolean(true);
        }
        return boolean(false);
    }
    if (fn == "str::from") {
        if (auto ok = count(1); !ok) return ok.error();
        std::string out;
        append_text_of(out, args[0]);
        return text(std::move(out));
    }
    if (fn == "str::trim" || fn == "str::to_lowercase" || fn == "str::to_uppercase") {
        if (auto ok = count(1); !ok) return ok.error();
        if (args[0].kind != Kind::text) return needs(fn, std::string("a text, not a ") + kind_name(args[0].kind));
        const std::string& s = args[0].text;
        // A text that is not valid UTF-8 is returned untouched.
        if (fn == "str::trim") return text(valid_utf8(s) ? std::string(trim_white(s)) : s);
        std::string out = s;
        // Only ASCII letters change. The bytes of longer UTF-8 characters lie outside both ranges,
        // so those characters stay whole and keep their case.
        for (char& c : out) {
            if (fn == "str::to_lowercase" && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (fn == "str::to_uppercase" && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return text(std::move(out));
    }
    if (fn == "str::substring") {
        if (args.size() != 2 && args.size() != 3) return needs(fn, "a text, a start and an optional end");
        if (args[0].kind != Kind::text) return needs(fn, std::string("a text, not a ") + kind_name(args[0].kind));
        std::vector<std::size_t> at = code_point_starts(args[0].text);
        std::int64_t length = static_cast<std::int64_t>(at.size() - 1);
        auto start = whole_arg(fn, args[1]);
        if (!start) return start.error();
        // Without a third argument the cut runs to the end of the text.
        std::int64_t end = length;
        if (args.size() == 3) {
            auto e = whole_arg(fn, args[2]);
            if (!e) return e.error();
            end = *e;
        }
        // Positions are zero-based code points with the end left out. These three tests together
        // also keep the start within the length, so both lookups below stay inside the offsets; a
        // start equal to the end gives an empty text.
        if (*start < 0 || end < *start || end > length) return needs(fn, "a start and an end within the text");
        // Turns code point positions into bytes: for "aéb" with 1 and 2, the offsets 0, 1, 3, 4
        // give bytes 1 to 3, which is "é".
        std::size_t from = at[static_cast<std::size_t>(*start)], to = at[static_cast<std::size_t>(end)];
        return text(args[0].text.substr(from, to - from));
    }
    return invalid("there is no function \"" + fn + "\"");
}

// State of a single evaluation: the step count starts at zero and is never reset, so each
// evaluation needs a new Walker. It only borrows the formula and the values, which must outlive
// it.
struct Walker {
    const Formula& f;
    const double* inputs;
    // The number of readable slots, whether they come from the plain inputs or from the variables.
    std::size_t input_count;
    std::uint64_t steps = 0;
    const FormulaVariable* variables = nullptr;  // when set, read in place of `inputs`

    Result<void> spend(std::uint64_t n) {
        steps += n;
        // Exactly 1000 steps still pass; step 1001 fails. The number in the message is written
        // out, so it has to be changed along with kMaxFormulaSteps.
        if (steps > kMaxFormulaSteps) return invalid("a cell needs more than 1000 steps");
        return {};
    }

    // Recursive, so the call depth follows the depth of the tree. Each node costs one step plus
    // the texts and tuples it takes and gives: 1 + 2 costs 3, while "ab" + "cd" costs 15, made of
    // 1 for the node, 3 for each text, 4 for taking them and 4 for the join.
    Result<Value> eval(std::uint32_t index) {
        const FormulaNode& n = f.nodes[index];
        if (auto ok = spend(1); !ok) return ok.error();
        switch (n.op) {
            case FormulaOp::empty: return Value{};
            case FormulaOp::integer: return integer(n.integer);
            case FormulaOp::decimal: return decimal(n.decimal);
            case FormulaOp::boolean: return boolean(n.boolean);
            case FormulaOp::text:
                if (auto ok = spend(n.text.size()); !ok) return ok.error();
                return text(n.text);
            case FormulaOp::read:
                // The one bounds check on slots for both sources of values; the reads below rely
                // on it.
                if (n.slot >= input_count) return invalid("\"" + n.text + "\" has no value");
                if (variables) return variable(n);
                // Plain inputs are always decimals, so integer rules apply only to literals,
                // function results and typed variables.
                return decimal(inputs[n.slot]);
            default:
                break;
        }
        std::vector<Value> args;
        args.reserve(n.children.size());
        std::uint64_t taken = 0;
        // Every child is evaluated, left to right, before the operator is looked at; the first
        // error ends the walk.
        for (std::uint32_t c : n.children) {
            auto v = eval(c);
            if (!v) return v;
            taken += weight(*v);
            args.push_back(std::move(*v));
        }
        if (auto ok = spend(taken); !ok) return ok.error();
        // A join is paid for before it is made.
        if (n.op == FormulaOp::add && args[0].kind == Kind::text && args[1].kind == Kind::text) {
            // Returning from here keeps the joined text from being charged a second time as a
            // result below.
            if (auto ok = spend(args[0].text.size() + args[1].text.size()); !ok) return ok.error();
            return text(args[0].text + args[1].text);
        }
        // The arguments may have been moved out after this call; their cost was therefore summed
        // up earlier.
        Result<Value> out = apply(n, args);
        if (!out) return out;
        if (auto ok = spend(weight(*out)); !ok) return ok.error();
        return out;
    }

    Result<Value> variable(const FormulaNode& n) {
        const FormulaVariable& v = variables[n.slot];
        switch (v.kind) {
            case FormulaVariable::Kind::integer: return integer(v.integer);
            case FormulaVariable::Kind::decimal: return decimal(v.decimal);
            case FormulaVariable::Kind::boolean: return boolean(v.boolean);
            case FormulaVariable::Kind::text:
                // Charged before the copy, as for a text constant, so reading a long property
                // repeatedly uses up the steps.
                if (auto ok = spend(v.text.size()); !ok) return ok.error();
                return text(v.text);
            case FormulaVariable::Kind::none: break;
        }
        return invalid("\"" + n.text + "\" has no value");
    }

    // Reads one or two arguments by position without checking that they exist, so the tree must
    // give each operator its full number of children. Only calls check their own count.
    Result<Value> apply(const FormulaNode& n, std::vector<Value>& args) {
        switch (n.op) {
            case FormulaOp::assign:
                // The right-hand side was already evaluated, so an error in it is reported instead
                // of this one.
                return invalid("\"" + n.text + "\" cannot be given a value: the inputs are read-only");
            case FormulaOp::call: return call(n.text, args);
            case FormulaOp::neg:
                if (args[0].kind == Kind::integer) {
                    if (args[0].integer == INT64_MIN) return too_big("-");
                    return integer(-args[0].integer);
                }
                if (args[0].kind == Kind::decimal) return decimal(-args[0].decimal);
                return invalid(std::string("\"-\" cannot negate a ") + kind_name(args[0].kind));
            case FormulaOp::logical_not:
                if (args[0].kind != Kind::boolean) {
                    return invalid(std::string("\"!\" needs a boolean, not a ") + kind_name(args[0].kind));
                }
                return boolean(!args[0].boolean);
            case FormulaOp::add:
            case FormulaOp::sub:
            case FormulaOp::mul:
            case FormulaOp::div:
            case FormulaOp::mod:
            case FormulaOp::pow:
                return arithmetic(n.op, args[0], args[1]);
            case FormulaOp::eq:
            case FormulaOp::ne:
            case FormulaOp::lt:
            case FormulaOp::gt:
            case FormulaOp::le:
            case FormulaOp::ge:
                return comparison(n.op, args[0], args[1]);
            case FormulaOp::logical_and:
            case FormulaOp::logical_or:
                if (args[0].kind != Kind::boolean || args[1].kind != Kind::boolean) {
                    return wrong_kinds(op_sign(n.op), args[0], args[1]);
                }
                // There is no short-circuit: both sides were evaluated and must be booleans, so
                // the left side cannot shield the right one from an error.
                return boolean(n.op == FormulaOp::logical_and ? args[0].boolean && args[1].boolean
                                                              : args[0].boolean || args[1].boolean);
            case FormulaOp::tuple: {
                Value t;
                t.kind = Kind::tuple;
                t.items = std::move(args);
                return t;
            }
            // The first part's value is dropped, but its errors and its steps still count.
            case FormulaOp::chain: return std::move(args[1]);
            default: return invalid("this part of the formula cannot be calculated");
        }
    }
};

// Runs the steps in postfix order and trusts the formula: stack_depth must cover the deepest point
// and the program must leave one value. For (NIR - RED) / (NIR + RED) with 0.5 and 0.25, the
// subtraction leaves 0.25, the two inputs are pushed again, the addition makes 0.75 of them, and
// the division gives about 0.333; the deepest point is 3.
double run_program(const Formula& f, FormulaContext& ctx) {
    // Grows only, so a context reused from cell to cell stops allocating once it is large enough.
    if (ctx.stack.size() < f.stack_depth) ctx.stack.resize(f.stack_depth);
    double* top = ctx.stack.data() - 1;
    const double* in = ctx.values.data();
    for (const FormulaStep& s : f.program) {
        switch (s.kind) {
            case FormulaStep::input: *++top = in[s.slot]; break;
            case FormulaStep::constant: *++top = s.value; break;
            // In the two-operand steps the right operand is on top and the left one just below it;
            // the result replaces the left one and the stack shrinks by one.
            case FormulaStep::add: top[-1] = top[-1] + top[0]; --top; break;
            case FormulaStep::sub: top[-1] = top[-1] - top[0]; --top; break;
            case FormulaStep::mul: top[-1] = top[-1] * top[0]; --top; break;
            case FormulaStep::div: top[-1] = top[-1] / top[0]; --top; break;
            case FormulaStep::pow: top[-1] = std::pow(top[-1], top[0]); --top; break;
            case FormulaStep::neg: top[0] = -top[0]; break;
            case FormulaStep::call1: top[0] = s.fn1(top[0]); break;
            case FormulaStep::call2: top[-1] = s.fn2(top[-1], top[0]); --top; break;
        }
    }
    return top[0];
}

// Evaluates with ctx.values already holding the first `inputs` slots.
Result<double> eval_formula_filled(const Formula& formula, FormulaContext& ctx, std::size_t inputs) {
    if (formula.numeric) {
        // The stack program reads slots without any check, so the count is verified once up front;
        // the tree walk checks at each read instead.
        if (inputs < formula.slots) {
            return invalid("the formula could not be calculated: an input has no values");
        }
        double r = run_program(formula, ctx);
        // An overflow or a division by zero thus counts as no value for the cell, not as an error.
        return std::isfinite(r) ? r : std::nan("");
    }
    Walker w{formula, ctx.values.data(), inputs};
    auto value = w.eval(formula.root);
    if (!value) return invalid("the formula could not be calculated: " + value.error().message);
    if (value->kind == Kind::decimal) return std::isfinite(value->decimal) ? value->decimal : std::nan("");
    if (value->kind == Kind::integer) return static_cast<double>(value->integer);
    // A boolean, text, tuple or empty result is an error here, unlike in a condition, where it
    // simply counts as false.
    return invalid("the formula must give a number for every cell");
}

}  // namespace

Result<double> eval_formula_grid(const Formula& formula, FormulaContext& ctx, const std::vector<InputValues>& inputs,
                                 std::size_t cell) {
    // The array is never shrunk, so entries past the current inputs may be left over from an
    // earlier call. That is why the input count is passed on separately.
    if (ctx.values.size() < inputs.size()) ctx.values.resize(inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        // The cell index is not checked, so it must lie within the values of every input.
        double v = inputs[k].values[cell];
        // Any input without a value settles the cell, even one the formula never reads, and before
        // an evaluation error could arise.
        if (std::isnan(v)) return std::nan("");
        ctx.values[k] = v;
    }
    return eval_formula_filled(formula, ctx, inputs.size());
}

Result<bool> eval_formula_condition(const Formula& formula, std::span<const FormulaVariable> values) {
    // The null inputs are never read when variables are set. With no values at all the slot count
    // is 0, so every read is refused before either pointer is used.
    Walker w{formula, nullptr, values.size()};
    w.variables = values.data();
    auto value = w.eval(formula.root);
    if (!value) return value.error();
    // No conversion to a boolean takes place: a rule that gives the number 1 is false.
    return value->kind == Kind::boolean && value->boolean;
}

Result<double> eval_formula_values(const Formula& formula, FormulaContext& ctx, std::span<const double> values) {
    // Replaces the whole array, so nothing remains from an earlier call. Unlike in the grid case,
    // a NaN is not stopped here but flows through the formula, where an ordering against it is
    // false.
    ctx.values.assign(values.begin(), values.end());
    return eval_formula_filled(formula, ctx, values.size());
}

}  // namespace vuo
