// Reading a formula: a tokenizer, a Pratt parser over the binding table of the language, the check that
// every name is an input, and the numbers-only program most formulas reduce to.
#include "modules/geo/formula.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "kernel/text.h"

namespace vuo {

// Accepts an ASCII letter followed by ASCII letters and digits: "b2" passes, while "2b" and "b_2"
// do not. The words true and false are refused because the tokenizer turns them into booleans, so
// an input with such a name could not be read.
bool is_input_name(std::string_view name) {
    if (name.empty()) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!letter(name[0])) return false;
    for (char c : name.substr(1)) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return name != "true" && name != "false";
}

namespace {

enum class Tok : std::uint8_t { end, integer, decimal, boolean, text, name, op, open, close };

// For numbers and booleans, text keeps the word as written, so that error messages can quote it. A
// default Token is the end marker, which Parser::peek relies on.
struct Token {
    Tok kind = Tok::end;
    std::string text;  // the operator, the name, the text constant, or the word as written
    std::int64_t integer = 0;
    double decimal = 0;
    bool boolean = false;
};

struct ReadFault {
    std::string message;
};

// The point and the colon belong to words, so "1.5" and "math::sqrt" each come out as one token.
// Bytes from 0x80 up are included to keep UTF-8 sequences whole. The parameter has to be unsigned,
// since as a negative char such a byte would fail the last test.
bool word_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' ||
           c == ':' || c >= 0x80;
}

bool all_digits(std::string_view w) {
    if (w.empty()) return false;
    for (char c : w) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// digits with an optional point (at least one digit), then an optional exponent.
bool decimal_syntax(std::string_view w) {
    std::size_t i = 0, digits = 0;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++digits;
    bool point = false;
    if (i < w.size() && w[i] == '.') {
        point = true;
        ++i;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++digits;
    }
    // Digits on either side of the point are enough, so "5." and ".5" pass while "." alone does
    // not.
    if (digits == 0) return false;
    bool exponent = false;
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
        exponent = true;
        ++i;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
        std::size_t start = i;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
        // An "e" without digits, as in "1e" or "1e+", is not an exponent, so the whole word is not
        // a decimal.
        if (i == start) return false;
    }
    // Needs the word used up and a point or an exponent seen. Plain digits return false, because
    // the tokenizer treats them as whole numbers: "1e5" is a decimal, "15" is not.
    return i == w.size() && (point || exponent);
}

// A word that is a number's start followed by "e" may carry the exponent's sign: 1e-5 is one word.
bool exponent_pending(std::string_view w) {
    if (w.size() < 2 || (w.back() != 'e' && w.back() != 'E')) return false;
    std::string_view mantissa = w.substr(0, w.size() - 1);
    std::size_t digits = 0, points = 0;
    for (char c : mantissa) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            return false;
        }
    }
    // "1.5e" is pending, "1.2.3e" is not because of its two points, and ".e" is not because it has
    // no digit.
    return digits > 0 && points <= 1;
}

// Scans from left to right and stops at the first fault. At each position the tests run in a fixed
// order: blanks, comments, parentheses, texts, words, then operators. A minus sign is not part of
// a number except inside an exponent; elsewhere it is an operator for the parser to handle.
Result<std::vector<Token>> tokenize(std::string_view s) {
    // The first match wins, so an operator has to stand before any shorter one it begins with.
    // With "<" ahead of "<=", the formula "a<=b" would be read as "<" followed by "=".
    static const char* const kOps[] = {"&&=", "||=", "==", "!=", "<=", ">=", "&&", "||", "+=", "-=", "*=", "/=",
                                       "%=", "^=", "+", "-", "*", "/", "%", "^", "<", ">", "!", "=", ",", ";"};
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        if (s.compare(i, 2, "/*") == 0) {
            std::size_t close = s.find("*/", i + 2);
            if (close == std::string_view::npos) return invalid("a comment opened with /* is not closed with */");
            i = close + 2;
            continue;
        }
        if (c == '(' || c == ')') {
            out.push_back(Token{c == '(' ? Tok::open : Tok::close, std::string(1, static_cast<char>(c))});
            ++i;
            continue;
        }
        if (c == '"') {
            std::string text;
            ++i;
            bool closed = false;
            while (i < s.size()) {
                char d = s[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    // A backslash as the last character leaves closed false, so it is reported as
                    // a text that is not closed.
                    if (i >= s.size()) break;
                    char e = s[i++];
                    if (e != '"' && e != '\\') return invalid(std::string("a text holds the unknown escape \\") + e);
                    text += e;
                } else {
                    text += d;
                }
            }
            if (!closed) return invalid("a text is not closed with \"");
            Token t{Tok::text, std::move(text)};
            out.push_back(std::move(t));
            continue;
        }
        if (word_char(c)) {
            std::size_t start = i;
            // Extends the word as far as it goes, taking a sign only between a pending exponent
            // and a digit. "1e-5" is one word, "x-5" is three tokens because "x" is not the start
            // of a number, and "2e-x" also splits because no digit follows the sign.
            while (i < s.size()) {
                if (word_char(static_cast<unsigned char>(s[i]))) {
                    ++i;
                } else if ((s[i] == '+' || s[i] == '-') && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9' &&
                           exponent_pending(s.substr(start, i - start))) {
                    ++i;
                } else {
                    break;
                }
            }
            std::string word(s.substr(start, i - start));
            Token t;
            t.text = word;
            std::string lower = ascii_lower(word);
            if (all_digits(word)) {
                auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), t.integer);
                // No sign reaches this point, so the range is 0 to 9223372036854775807. The lowest
                // 64-bit value cannot be written as a constant, since its digits without the minus
                // are already one too large.
                if (ec != std::errc() || end != word.data() + word.size()) {
                    return invalid("the whole number " + word + " does not fit in 64 bits");
                }
                t.kind = Tok::integer;
            } else if (decimal_syntax(word)) {
                auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), t.decimal);
                if (ec != std::errc() || end != word.data() + word.size()) {
                    return invalid("the number " + word + " is out of range");
                }
                t.kind = Tok::decimal;
            } else if (lower == "inf" || lower == "infinity") {
                t.kind = Tok::decimal;
                // The infinity and nan words match in any letter case, unlike true and false
                // below, which have to be in lower case.
                t.decimal = HUGE_VAL;
            } else if (lower == "nan") {
                t.kind = Tok::decimal;
                t.decimal = std::nan("");
            } else if (word == "true" || word == "false") {
                t.kind = Tok::boolean;
                t.boolean = word == "true";
            } else {
                // Whatever is left becomes a name, even "1.2.3" or "1abc". Reading or assigning
                // such a word is judged later, when parse_bound matches names to inputs.
                t.kind = Tok::name;
            }
            out.push_back(std::move(t));
            continue;
        }
        bool matched = false;
        for (const char* op : kOps) {
            std::size_t n = std::char_traits<char>::length(op);
            if (s.compare(i, n, op) == 0) {
                out.push_back(Token{Tok::op, op});
                i += n;
                matched = true;
                break;
            }
        }
        if (!matched) {
            // next_code_point moves pos past a whole character, so the message shows a multi-byte
            // character complete. If none is decoded, the single byte is shown.
            std::size_t pos = i;
            auto cp = next_code_point(s, pos);
            std::string shown = cp ? std::string(s.substr(i, pos - i)) : std::string(1, s[i]);
            return invalid("\"" + shown + "\" has no meaning here");
        }
    }
    return out;
}

// How an infix operator binds: a higher power holds its operands tighter, and right makes equal
// operators group from the right. assign_with is the operation a compound assignment combines
// with, such as add for "+="; it stays empty for a plain "=" and for operators that do not assign.
struct Binding {
    int power;
    bool right;
    FormulaOp op;
    FormulaOp assign_with;
};

// The gaps between powers matter. Prefix operators read their operand at 110, between "^" and "*",
// so moving a power across that value changes what a minus applies to. The lowest power is 0,
// which is why whole expressions start from -1. Comparisons share one level and group from the
// left: "a < b < c" is "(a < b) < c".
const std::unordered_map<std::string, Binding>& infix_table() {
    static const std::unordered_map<std::string, Binding> table = {
        {"^", {120, true, FormulaOp::pow, FormulaOp::empty}},
        {"*", {100, false, FormulaOp::mul, FormulaOp::empty}},
        {"/", {100, false, FormulaOp::div, FormulaOp::empty}},
        {"%", {100, false, FormulaOp::mod, FormulaOp::empty}},
        {"+", {95, false, FormulaOp::add, FormulaOp::empty}},
        {"-", {95, false, FormulaOp::sub, FormulaOp::empty}},
        {"==", {80, false, FormulaOp::eq, FormulaOp::empty}},
        {"!=", {80, false, FormulaOp::ne, FormulaOp::empty}},
        {"<", {80, false, FormulaOp::lt, FormulaOp::empty}},
        {">", {80, false, FormulaOp::gt, FormulaOp::empty}},
        {"<=", {80, false, FormulaOp::le, FormulaOp::empty}},
        {">=", {80, false, FormulaOp::ge, FormulaOp::empty}},
        {"&&", {75, false, FormulaOp::logical_and, FormulaOp::empty}},
        {"||", {70, false, FormulaOp::logical_or, FormulaOp::empty}},
        {"=", {50, true, FormulaOp::assign, FormulaOp::empty}},
        {"+=", {50, true, FormulaOp::assign, FormulaOp::add}},
        {"-=", {50, true, FormulaOp::assign, FormulaOp::sub}},
        {"*=", {50, true, FormulaOp::assign, FormulaOp::mul}},
        {"/=", {50, true, FormulaOp::assign, FormulaOp::div}},
        {"%=", {50, true, FormulaOp::assign, FormulaOp::mod}},
        {"^=", {50, true, FormulaOp::assign, FormulaOp::pow}},
        {"&&=", {50, true, FormulaOp::assign, FormulaOp::logical_and}},
        {"||=", {50, true, FormulaOp::assign, FormulaOp::logical_or}},
        {",", {40, false, FormulaOp::tuple, FormulaOp::empty}},
        {";", {0, false, FormulaOp::chain, FormulaOp::empty}},
    };
    return table;
}

// The number is written out in the text, so a change of kMaxFormulaDepth needs a change here as
// well.
const char* kTooDeep = "it is nested more than 256 levels deep";

// Turns tokens into a tree stored as a flat list of nodes, in which children are indices and are
// added before their parent. expression and prefix call each other, and at is the position they
// share. The first error is passed straight up and ends the parse. The tokens are held by
// reference and have to outlive the parser.
struct Parser {
    const std::vector<Token>& toks;
    std::size_t at = 0;
    std::size_t level = 0;
    std::vector<FormulaNode> nodes;
    // Runs parallel to nodes: the height of the subtree under each node, with a leaf counting as
    // 1. Only add appends to either list, which keeps them in step.
    std::vector<std::uint32_t> depth;

    // Past the last token this gives an end marker, so callers can look ahead without a bounds
    // check.
    const Token& peek() const {
        static const Token kEnd{};
        return at < toks.size() ? toks[at] : kEnd;
    }
    bool peek_op(std::string_view op) const { return peek().kind == Tok::op && peek().text == op; }

    // Stores a node one level above its deepest child: in "a + b * c" the product has depth 2 and
    // the sum 3. This catches long chains such as "1+1+1+...", which grow a tall tree without
    // nested calls. It returns an index because a reference would break when nodes grows.
    Result<std::uint32_t> add(FormulaNode node) {
        std::uint32_t d = 1;
        for (std::uint32_t c : node.children) d = std::max(d, depth[c] + 1);
        if (d > kMaxFormulaDepth) return invalid(kTooDeep);
        nodes.push_back(std::move(node));
        depth.push_back(d);
        return static_cast<std::uint32_t>(nodes.size() - 1);
    }

    static std::string shown(const Token& t) {
        if (t.kind == Tok::end) return "the end";
        if (t.kind == Tok::text) return "a text";
        return "\"" + t.text + "\"";
    }

    Error unexpected() const {
        if (peek().kind == Tok::end) return invalid("the formula ends where a value is missing");
        return invalid(shown(peek()) + " is not expected here");
    }

    // What ";" may leave out: "a;" ends with the empty value.
    bool at_stop() const { return peek().kind == Tok::end || peek().kind == Tok::close; }

    // Reads one value, then keeps absorbing operators that bind tighter than min_power. In "1 - 2
    // - 3" the right side is read with 95, so it stops at the second "-", whose power is also 95;
    // the loop here then takes it, giving "(1 - 2) - 3".
    Result<std::uint32_t> expression(int min_power) {
        // Limits the nesting of calls, which add cannot do: "((((" recurses without creating a
        // single node. The level is lowered again only on success, since an error ends the parse
        // anyway.
        if (++level > kMaxFormulaDepth) return invalid(kTooDeep);
        auto left = prefix();
        if (!left) return left;
        std::uint32_t lhs = *left;
        while (peek().kind == Tok::op) {
            auto it = infix_table().find(peek().text);
            if (it == infix_table().end()) break;  // "!" after a value
            const Binding& b = it->second;
            if (b.power <= min_power) break;
            ++at;
            // A run of commas becomes one flat node: "a, b, c" has three children and not a pair
            // inside a pair. Each item is read with the comma's own power, so it ends at the next
            // comma. A comma with nothing behind it fails when the next item finds no value.
            if (b.op == FormulaOp::tuple) {
                FormulaNode tuple;
                tuple.op = FormulaOp::tuple;
                tuple.children.push_back(lhs);
                while (true) {
                    auto item = expression(b.power);
                    if (!item) return item;
                    tuple.children.push_back(*item);
                    if (!peek_op(",")) break;
                    ++at;
                }
                auto made = add(std::move(tuple));
                if (!made) return made;
                lhs = *made;
                continue;
            }
            std::uint32_t rhs;
            // "a;" gets an empty node as its right side, and so does "(a;)". In "a;;b" the second
            // ";" is not a stop, so a value is expected there and the formula is refused.
            if (b.op == FormulaOp::chain && at_stop()) {
                auto empty = add(FormulaNode{});
                if (!empty) return empty;
                rhs = *empty;
            } else {
                // One less than its own power lets an equal operator join the right side. "2^3^2"
                // reads its right side with 119, takes the second "^" at 120 and gives 2^(3^2),
                // which is 512; with 120 it would group from the left and give 64.
                auto right = expression(b.right ? b.power - 1 : b.power);
                if (!right) return right;
                rhs = *right;
            }
            FormulaNode node;
            node.op = b.op;
            if (b.op == FormulaOp::assign) {
                // The left side has already been parsed as a value, so "a + b = 3" arrives with a
                // sum on the left and is refused. For a name only its text is copied; the read
                // node stays in the list, but the tree no longer points to it.
                if (nodes[lhs].op != FormulaOp::read) return invalid("only a name can stand left of \"" + it->first + "\"");
                node.text = nodes[lhs].text;
                node.assign_with = b.assign_with;
                node.children = {rhs};
            } else {
                node.children = {lhs, rhs};
            }
            auto made = add(std::move(node));
            if (!made) return made;
            lhs = *made;
        }
        --level;
        return lhs;
    }

    // Steps over the ")" and hands back the index it was given, so a caller can return its inner
    // node directly. A missing bracket and a stray token get different messages.
    Result<std::uint32_t> closing(std::uint32_t inner) {
        if (peek().kind != Tok::close) {
            if (peek().kind == Tok::end) return invalid("a \"(\" is not closed with \")\"");
            return unexpected();
        }
        ++at;
        return inner;
    }

    // Reads one value: a constant, a name, a call, a group in parentheses, or a prefix operator
    // with its operand. It moves past the tokens it uses and leaves any infix operator behind the
    // value to expression.
    Result<std::uint32_t> prefix() {
        const Token& t = peek();
        FormulaNode node;
        switch (t.kind) {
            case Tok::end:
            case Tok::close:
                return unexpected();
            case Tok::integer:
                node.op = FormulaOp::integer;
                node.integer = t.integer;
                ++at;
                return add(std::move(node));
            case Tok::decimal:
                node.op = FormulaOp::decimal;
                node.decimal = t.decimal;
                ++at;
                return add(std::move(node));
            case Tok::boolean:
                node.op = FormulaOp::boolean;
                node.boolean = t.boolean;
                ++at;
                return add(std::move(node));
            case Tok::text:
                node.op = FormulaOp::text;
                node.text = t.text;
                ++at;
                return add(std::move(node));
            case Tok::name: {
                node.text = t.text;
                ++at;
                // A "(" right behind the name decides between a call and the reading of an input.
                // Whether the function exists is not checked here.
                if (peek().kind != Tok::open) {
                    node.op = FormulaOp::read;
                    return add(std::move(node));
                }
                node.op = FormulaOp::call;
                ++at;
                if (peek().kind != Tok::close) {
                    auto inner = expression(-1);
                    if (!inner) return inner;
                    // The tuple built for the arguments is unpacked, so "f(a, b)" has two children
                    // and "f()" has none. Parentheses leave no node of their own, so "f((a, b))"
                    // gives the same call.
                    if (nodes[*inner].op == FormulaOp::tuple) {
                        node.children = nodes[*inner].children;
                    } else {
                        node.children = {*inner};
                    }
                }
                auto closed = closing(0);
                // The 0 passed to closing is a placeholder; only its success counts, as the call
                // node is added afterwards.
                if (!closed) return closed;
                return add(std::move(node));
            }
            case Tok::open: {
                ++at;
                // "()" is the empty value, the same node an empty formula gives.
                if (peek().kind == Tok::close) {
                    ++at;
                    return add(FormulaNode{});
                }
                // Inside parentheses the minimum starts again at -1, so even "," and ";" are
                // allowed there, whatever surrounds the group.
                auto inner = expression(-1);
                if (!inner) return inner;
                return closing(*inner);
            }
            case Tok::op:
                if (t.text == "-" || t.text == "!") {
                    node.op = t.text == "-" ? FormulaOp::neg : FormulaOp::logical_not;
                    ++at;
                    // 110 lies below "^" and above "*": "-x^2" is "-(x^2)", while "-a*b" is
                    // "(-a)*b" and "!a == b" is "(!a) == b".
                    auto operand = expression(110);
                    if (!operand) return operand;
                    node.children = {*operand};
                    return add(std::move(node));
                }
                return unexpected();
        }
        return unexpected();
    }
};

// Decimal-only functions of one and of two numbers, as the numbers-only program calls them.
double fn_log_base(double x, double base) { return std::log(x) / std::log(base); }
// Comparisons with NaN are false, so std::min alone would give 1 for (1, NaN) but NaN for (NaN,
// 1). With the check, a NaN on either side gives NaN; fn_max does the same.
double fn_min(double a, double b) { return std::isnan(a) || std::isnan(b) ? std::nan("") : std::min(a, b); }
double fn_max(double a, double b) { return std::isnan(a) || std::isnan(b) ? std::nan("") : std::max(a, b); }

using Fn2 = double (*)(double, double);


// min and max are not in this table because they need extra conditions; kind and emit handle them
// by name.
const std::unordered_map<std::string, Fn2>& numeric_fn2() {
    static const std::unordered_map<std::string, Fn2> table = {
        {"math::log", fn_log_base},
        {"math::pow", [](double a, double b) { return std::pow(a, b); }},
        {"math::hypot", [](double a, double b) { return std::hypot(a, b); }},
        {"math::atan2", [](double a, double b) { return std::atan2(a, b); }},
    };
    return table;
}

// The kinds a node is known to give before any cell is seen; `other` stops the numbers-only program.
enum class Static : std::uint8_t { decimal, integer, other };

// Turns a tree into steps for a stack of doubles. kind has to be asked about the root first, and
// emit may run only if it answered decimal: emit does not check again and assumes known functions
// and the right number of children.
struct Compiler {
    const Formula& f;
    std::vector<FormulaStep> steps;
    std::uint32_t depth = 0, max_depth = 0;

    // Tracks the stack height while steps are added. Inputs and constants add one value, a
    // negation or one-argument call replaces the top, and the other steps turn two values into
    // one. For "a + b * 2" the heights are 1, 2, 3, 2, 1, so max_depth ends at 3.
    void push(FormulaStep s) {
        steps.push_back(s);
        if (s.kind == FormulaStep::input || s.kind == FormulaStep::constant) {
            max_depth = std::max(max_depth, ++depth);
        } else if (s.kind != FormulaStep::neg && s.kind != FormulaStep::call1) {
            --depth;
        }
    }

    // Only integer constants stay integers here: an operation between two of them is left to the evaluator,
    // which knows their own arithmetic (1 / 2 is 0).
    Static kind(std::uint32_t i) const {
        const FormulaNode& n = f.nodes[i];
        switch (n.op) {
            case FormulaOp::read:
            case FormulaOp::decimal:
                return Static::decimal;
            case FormulaOp::integer:
                return Static::integer;
            case FormulaOp::neg: {
                // The negation of a constant cannot overflow: constants are never below zero.
                return kind(n.children[0]);
            }
            case FormulaOp::add:
            case FormulaOp::sub:
            case FormulaOp::mul:
            case FormulaOp::div:
            case FormulaOp::mod: {
                Static a = kind(n.children[0]), b = kind(n.children[1]);
                if (a == Static::other || b == Static::other) return Static::other;
                // One decimal operand makes the result decimal, as in "x / 2". Two whole constants
                // give other, which leaves the whole formula to the evaluator.
                return a == Static::decimal || b == Static::decimal ? Static::decimal : Static::other;
            }
            case FormulaOp::pow: {
                Static a = kind(n.children[0]), b = kind(n.children[1]);
                // Unlike the operations above, a power of two whole constants still counts as
                // decimal, so "2^3" can be compiled.
                return a == Static::other || b == Static::other ? Static::other : Static::decimal;
            }
            case FormulaOp::call: {
                bool one = formula_decimal_functions().count(n.text) > 0, two = numeric_fn2().count(n.text) > 0;
                bool pair = (n.text == "min" || n.text == "max") && n.children.size() == 2;
                // The number of arguments has to fit too, so a known function called with the
                // wrong count, or min with three values, is left out of the numbers-only program.
                if (!((one && n.children.size() == 1) || (two && n.children.size() == 2) || pair)) {
                    return Static::other;
                }
                bool any_decimal = false;
                for (std::uint32_t c : n.children) {
                    Static k = kind(c);
                    if (k == Static::other) return Static::other;
                    any_decimal = any_decimal || k == Static::decimal;
                }
                // "min(1, 2)" has no decimal argument and is left to the evaluator, while "min(x,
                // 2)" is compiled. The math functions give a decimal even for whole arguments.
                return pair && !any_decimal ? Static::other : Static::decimal;
            }
            // Comparisons, logic, texts, booleans, assignments, tuples and chains end here. As
            // other is passed upwards, one such node anywhere in the tree rules out the
            // numbers-only program.
            default:
                return Static::other;
        }
    }

    // Writes the steps in postfix order, operands before the operation and the left one first: "x
    // - 1" becomes input, constant, sub. Swapping the two operands would reverse subtractions,
    // divisions and powers.
    void emit(std::uint32_t i) {
        const FormulaNode& n = f.nodes[i];
        FormulaStep s{};
        switch (n.op) {
            case FormulaOp::read:
                s.kind = FormulaStep::input;
                s.slot = n.slot;
                break;
            case FormulaOp::decimal:
                s.kind = FormulaStep::constant;
                s.value = n.decimal;
                break;
            case FormulaOp::integer:
                s.kind = FormulaStep::constant;
                // Whole constants become doubles here, which is exact up to 2^53; larger ones may
                // be rounded.
                s.value = static_cast<double>(n.integer);
                break;
            case FormulaOp::neg:
                emit(n.children[0]);
                s.kind = FormulaStep::neg;
                break;
            case FormulaOp::call:
                for (std::uint32_t c : n.children) emit(c);
                if (n.children.size() == 1) {
                    s.kind = FormulaStep::call1;
                    s.fn1 = formula_decimal_functions().at(n.text);
                } else {
                    s.kind = FormulaStep::call2;
                    // min and max have to be tested first, because looking them up in the table
                    // with at would throw.
                    s.fn2 = n.text == "min" ? fn_min : n.text == "max" ? fn_max : numeric_fn2().at(n.text);
                }
                break;
            default:
                emit(n.children[0]);
                emit(n.children[1]);
                switch (n.op) {
                    case FormulaOp::add: s.kind = FormulaStep::add; break;
                    case FormulaOp::sub: s.kind = FormulaStep::sub; break;
                    case FormulaOp::mul: s.kind = FormulaStep::mul; break;
                    case FormulaOp::div: s.kind = FormulaStep::div; break;
                    case FormulaOp::pow: s.kind = FormulaStep::pow; break;
                    // Of the operations that kind lets through, only the remainder is left here.
                    // It is written as a two-argument call to fmod, whose result takes the sign of
                    // the left operand: -7 and 3 give -1.
                    default:
                        s.kind = FormulaStep::call2;
                        s.fn2 = [](double a, double b) { return std::fmod(a, b); };
                        break;
                }
                break;
        }
        push(s);
    }
};

}  // namespace

// One-argument functions, found by their exact name; kind uses this table to recognise them and
// emit to fetch them. The lambdas pick the double overload of each function, which a bare name
// would leave ambiguous. An argument outside the domain is not an error here: the square root of
// -1 gives NaN.
const std::unordered_map<std::string, FormulaFn1>& formula_decimal_functions() {
    static const std::unordered_map<std::string, FormulaFn1> table = {
        {"math::sqrt", [](double x) { return std::sqrt(x); }},   {"math::cbrt", [](double x) { return std::cbrt(x); }},
        {"math::exp", [](double x) { return std::exp(x); }},     {"math::exp2", [](double x) { return std::exp2(x); }},
        {"math::ln", [](double x) { return std::log(x); }},      {"math::log2", [](double x) { return std::log2(x); }},
        {"math::log10", [](double x) { return std::log10(x); }}, {"math::sin", [](double x) { return std::sin(x); }},
        {"math::cos", [](double x) { return std::cos(x); }},     {"math::tan", [](double x) { return std::tan(x); }},
        {"math::asin", [](double x) { return std::asin(x); }},   {"math::acos", [](double x) { return std::acos(x); }},
        {"math::atan", [](double x) { return std::atan(x); }},   {"math::sinh", [](double x) { return std::sinh(x); }},
        {"math::cosh", [](double x) { return std::cosh(x); }},   {"math::tanh", [](double x) { return std::tanh(x); }},
        {"math::asinh", [](double x) { return std::asinh(x); }}, {"math::acosh", [](double x) { return std::acosh(x); }},
        {"math::atanh", [](double x) { return std::atanh(x); }},
    };
    return table;
}

namespace {

// With `open`, a name not yet in `names` is added to it instead of being refused.
Result<Formula> parse_bound(std::string_view text, std::vector<std::string>& names, bool open) {
    // The first limit counts characters and the second bytes. A UTF-8 character takes at most four
    // bytes, so the byte limit cannot cut off valid text that meets the first.
    if (code_point_length(text) > kMaxFormulaChars || text.size() > 4 * kMaxFormulaChars) {
        return invalid("the formula is too long (max 500 characters)");
    }
    auto tokens = tokenize(text);
    if (!tokens) return invalid("the formula could not be read: " + tokens.error().message);
    Parser p{*tokens, 0, 0, {}, {}};
    Formula f;
    // Text that is empty, or holds only blanks and comments, has no tokens and becomes a single
    // empty node instead of an error.
    if (tokens->empty()) {
        f.nodes.push_back(FormulaNode{});
    } else {
        auto root = p.expression(-1);
        if (!root) return invalid("the formula could not be read: " + root.error().message);
        // The parser stops at the first token that cannot continue the expression, so "a b" or
        // "1)" leaves tokens behind. Without this test the rest would be ignored silently.
        if (p.peek().kind != Tok::end) {
            return invalid("the formula could not be read: " + p.unexpected().message);
        }
        f.nodes = std::move(p.nodes);
        f.root = *root;
    }
    // Names are checked in visiting order: a node before its children, children in order.
    std::vector<std::uint32_t> stack = {f.root};
    while (!stack.empty()) {
        FormulaNode& n = f.nodes[stack.back()];
        stack.pop_back();
        // An assignment needs a slot just like a reading does, so with a fixed list of names a
        // formula cannot assign to a name outside it.
        if (n.op == FormulaOp::read || n.op == FormulaOp::assign) {
            std::size_t k = 0;
            while (k < names.size() && names[k] != n.text) ++k;
            // k equals the old size, which is the index the new name gets. After the push the test
            // below no longer holds, and k becomes the slot.
            if (k == names.size() && open) {
                if (!is_input_name(n.text)) {
                    return invalid("the formula could not be read: \"" + n.text + "\" is not a name a value can have");
                }
                names.push_back(n.text);
            }
            if (k == names.size()) return invalid("the formula uses \"" + n.text + "\", but no input has that name");
            n.slot = static_cast<std::uint32_t>(k);
        }
        // Pushed in reverse so that the first child is popped first. In an open formula this order
        // numbers the slots: "b + a" gives b slot 0 and a slot 1.
        for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back(*it);
    }
    f.slots = static_cast<std::uint32_t>(names.size());
    // Open formulas read variables of any kind, so they are never compiled to the numbers-only program.
    if (open) return f;
    Compiler c{f, {}, 0, 0};
    // A root that is a whole constant, such as "5", is not compiled either; the result has to be
    // known as decimal. In that case numeric stays unset and the program is not filled.
    if (c.kind(f.root) == Static::decimal) {
        c.emit(f.root);
        f.numeric = true;
        f.program = std::move(c.steps);
        f.stack_depth = c.max_depth;
    }
    return f;
}

}  // namespace

// Works on a copy because parse_bound takes a list it may extend; with open false the list stays
// as it was. The slot of a name is its position in names, and the first one counts if a name
// occurs twice.
Result<Formula> parse_formula_names(std::string_view text, const std::vector<std::string>& names) {
    std::vector<std::string> bound = names;
    return parse_bound(text, bound, false);
}

// names starts empty and is filled in the order of first use, so the slot in a node is the index
// into out.names. Callers have to supply values in that order.
Result<OpenFormula> parse_formula_open(std::string_view text) {
    OpenFormula out;
    auto formula = parse_bound(text, out.names, true);
    if (!formula) return formula.error();
    out.formula = std::move(*formula);
    return out;
}

// Slots follow the order of inputs, so values have to be given to the formula in the same order.
Result<Formula> parse_formula(std::string_view text, const std::vector<CalcInput>& inputs) {
    std::vector<std::string> names;
    names.reserve(inputs.size());
    for (const CalcInput& input : inputs) names.push_back(input.name);
    return parse_formula_names(text, names);
}

}  // namespace vuo
