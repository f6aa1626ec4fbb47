// The member reader must give what SQLite's json_extract gives, or decline; it must never differ.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/db/json_member.h"

using namespace vuo;

namespace {

// An answer of SQL NULL and a refusal must stay apart: NULL leaves ok true with value holding
// std::monostate, while malformed text leaves ok false.
struct Extracted {
    bool ok = false;  // false: SQLite refused the text
    SqlValue value;
};

// Asks SQLite for the reference answer. json_extract raises an error on malformed JSON, so
// sqlite3_step returns something other than SQLITE_ROW and ok stays false. The path is built as
// "$." plus the bare name, without quoting, so callers must pass simple names such as "code".
Extracted sqlite_extract(sqlite3* db, const std::string& text, const std::string& name) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT json_extract(?1, ?2)", -1, &stmt, nullptr), SQLITE_OK);
    // The byte count is passed instead of -1 so that a text with a zero byte inside is bound
    // whole; with -1 SQLite would stop at the zero and see only the part before it.
    sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    const std::string path = "$." + name;
    sqlite3_bind_text(stmt, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    Extracted out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        out.ok = true;
        switch (sqlite3_column_type(stmt, 0)) {
            // JSON true and false arrive here too, since json_extract gives them as the integers 1
            // and 0.
            case SQLITE_INTEGER: out.value = static_cast<std::int64_t>(sqlite3_column_int64(stmt, 0)); break;
            case SQLITE_FLOAT: out.value = sqlite3_column_double(stmt, 0); break;
            case SQLITE_TEXT:
                out.value = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
                break;
            // SQL NULL stands for both a JSON null and a member that isn't there; json_extract
            // doesn't tell them apart, but sqlite_type below does.
            default: out.value = std::monostate{};
        }
    }
    // Finalizing has to happen before the test closes the connection: sqlite3_close refuses with
    // SQLITE_BUSY while a statement is left.
    sqlite3_finalize(stmt);
    return out;
}

// json_type's name for the member, or none when SQLite refuses the text.
std::optional<std::string> sqlite_type(sqlite3* db, const std::string& text, const std::string& name) {
    sqlite3_stmt* stmt = nullptr;
    // json_type gives SQL NULL for an absent path and the text 'null' for a JSON null. The
    // coalesce turns the first into 'missing', so the column is text whenever there is a row, and
    // an empty optional is left to mean refusal.
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT coalesce(json_type(?1, ?2), 'missing')", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    const std::string path = "$." + name;
    sqlite3_bind_text(stmt, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> out;
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
}

// Where the member finder answers, its type is json_type's and a plain object or list is what json_extract
// writes out.
void expect_same_member(sqlite3* db, const std::string& text, const std::string& name) {
    auto member = find_top_level_member(text, name);
    // Declining is allowed here for every text; only the table test below demands an answer for
    // particular ones.
    if (!member) return;
    auto type = sqlite_type(db, text, name);
    // A fatal assertion in this helper returns from the helper alone, so the calling loop still
    // carries on with its own checks.
    ASSERT_TRUE(type) << text << ": SQLite refused a text the finder answered for";
    using Type = JsonMember::Type;
    const char* ours = "missing";
    switch (member->type) {
        case Type::missing: break;
        case Type::null: ours = "null"; break;
        // json_type has no "boolean" name; it reports 'true' or 'false', so the raw text has to
        // decide which is expected.
        case Type::boolean: ours = member->raw == "true" ? "true" : "false"; break;
        case Type::integer: ours = "integer"; break;
        case Type::real: ours = "real"; break;
        case Type::text: ours = "text"; break;
        case Type::list: ours = "array"; break;
        case Type::object: ours = "object"; break;
    }
    ASSERT_EQ(*type, ours) << text;
    // SQLite writes an extracted object or list without spaces, so [1, 2] comes back as [1,2]. Raw
    // source text can equal that only when the finder marks it plain; for the rest the type check
    // is all that is compared.
    if ((member->type == Type::object || member->type == Type::list) && member->plain) {
        Extracted rendered = sqlite_extract(db, text, name);
        ASSERT_EQ(std::get<std::string>(rendered.value), std::string(member->raw)) << text;
    }
}

// Runs each case through both the finder and the reader. The flag is checked in both directions: a
// case marked false must be declined even when SQLite could answer, as with {"x":1.5}.
TEST(JsonMemberTest, AnswersAsJsonExtractOrDeclines) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    struct Case {
        const char* name;
        std::string text;
        std::string member;
        bool answers;  // the reader must answer, not decline
    };
    // Declined cases are of two kinds: valid JSON left to SQLite (escapes in the value or name,
    // reals, oversized integers, objects, lists, a repeated name) and text that breaks the JSON
    // grammar. "embedded zero" is 9 bytes: seven of a complete object, a zero byte and a stray
    // brace, hence the explicit length. "too deep" is balanced, with 100 lists inside one object,
    // so its nesting alone must cause the decline.
    const std::vector<Case> cases = {
        {"text", R"({"code":"AE","name":"United Arab Emirates","bbox":[51,22.5,56.5,26.1]})", "code", true},
        {"missing", R"({"code":"AE"})", "name", true},
        {"empty object", "{}", "code", true},
        {"null", R"({"code":null})", "code", true},
        {"true and false", R"({"a":true,"b":false})", "a", true},
        {"false", R"({"a":true,"b":false})", "b", true},
        {"integer", R"({"level":3,"x":-12})", "level", true},
        {"negative integer", R"({"level":3,"x":-12})", "x", true},
        {"minus zero", R"({"x":-0})", "x", true},
        {"spaces", " \t\n{ \"k\" : \"v\" , \"n\" : [ 1 , { \"k\" : 2 } ] }\r\n", "k", true},
        {"nested same name", R"({"n":{"code":"XX"},"code":"AE"})", "code", true},
        {"only nested", R"({"n":{"code":"XX"}})", "code", true},
        {"utf-8 text", "{\"name\":\"C\xc3\xb4te d'Ivoire\"}", "name", true},
        {"escapes elsewhere", R"({"a":"x\"y\u00e9\n","code":"AE"})", "code", true},
        {"numbers elsewhere", R"({"a":1.5e-3,"b":-0.25,"c":1E+2,"code":"AE"})", "code", true},
        {"escaped value", R"({"code":"A\"E"})", "code", false},
        {"real", R"({"x":1.5})", "x", false},
        {"exponent", R"({"x":1e3})", "x", false},
        {"huge integer", R"({"x":123456789012345678901})", "x", false},
        {"object value", R"({"x":{"y":1}})", "x", false},
        {"list value", R"({"x":[1,2]})", "x", false},
        {"spaced object", R"({"x":{ "y" : [1, 2] },"z":1})", "x", false},
        {"twice", R"({"x":1,"x":2})", "x", false},
        {"escaped name", R"({"\u0078":1})", "x", false},
        {"a list", R"([{"x":1}])", "x", false},
        {"a text", R"("x")", "x", false},
        {"empty", "", "x", false},
        {"trailing text", R"({"x":1} y)", "x", false},
        {"trailing comma", R"({"x":1,})", "x", false},
        {"leading zero", R"({"x":01})", "x", false},
        {"bare minus", R"({"x":-})", "x", false},
        {"dot without digits", R"({"x":1.})", "x", false},
        {"bad escape", R"({"a":"\q","x":1})", "x", false},
        {"control character", "{\"a\":\"\x01\",\"x\":1}", "x", false},
        {"cut short", R"({"x":1)", "x", false},
        {"bad word", R"({"x":nul})", "x", false},
        {"word run on", R"({"x":truex})", "x", false},
        {"single quotes", R"({'x':1})", "x", false},
        {"embedded zero", std::string("{\"x\":1}\0{", 9), "x", false},
        {"too deep", std::string("{\"x\":1,\"d\":") + std::string(100, '[') + std::string(100, ']') + "}", "x", false},
    };
    for (const Case& c : cases) {
        expect_same_member(db, c.text, c.member);
        auto ours = top_level_member(c.text, c.member);
        EXPECT_EQ(ours.has_value(), c.answers) << c.name;
        if (!ours) continue;
        Extracted theirs = sqlite_extract(db, c.text, c.member);
        ASSERT_TRUE(theirs.ok) << c.name << ": SQLite refused a text the reader answered for";
        // Comparing the variant index first checks the type, so an integer can't pass for a text.
        // For null the index is the whole answer.
        ASSERT_EQ(theirs.value.index(), ours->index()) << c.name;
        if (auto* t = std::get_if<std::string>(&*ours)) {
            EXPECT_EQ(std::get<std::string>(theirs.value), *t) << c.name;
        }
        if (auto* n = std::get_if<std::int64_t>(&*ours)) {
            EXPECT_EQ(std::get<std::int64_t>(theirs.value), *n) << c.name;
        }
    }
    sqlite3_close(db);
}

// Texts broken at random places: wherever the reader still answers, SQLite must read the same.
TEST(JsonMemberTest, BrokenTextsNeverDisagree) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The bases cover different paths: a text value, a nested "code" ahead of the real one, and a
    // "code" that is an object, which the finder can describe but the reader declines until an
    // edit changes it.
    const std::string bases[] = {
        R"({"code":"AE","lat":24,"bbox":[51,22.5,56.5,26.1],"ok":true,"n":null})",
        R"({"x":{"code":"XX","y":[1,{"z":"w"}]},"code":-7,"s":"a\"b"})",
        R"({"code":{"min":1.0,"max":[2,{"a":"b\"c"}],"e":null},"t":"x"})",
    };
    // Drawn from JSON's own punctuation, digits and the letters of true, false and null, plus a
    // backslash and a control character, so many edits land close to valid JSON, where two parsers
    // are likeliest to differ.
    const std::string pieces = "{}[]\":,.-+eE0123456789 \\ntrufals\x01";
    // A fixed seed gives the same texts on every run, so a failure can be repeated. The 32-bit
    // unsigned arithmetic wraps around by definition.
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int answered = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = bases[round % 3];
        const int edits = 1 + static_cast<int>(next() % 3);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length, which lets an insertion append at the end.
            // Erasing and replacing have no character there, so they skip the edit.
            const std::size_t at = next() % (text.size() + 1);
            const char piece = pieces[next() % pieces.size()];
            switch (next() % 3) {
                case 0: text.insert(at, 1, piece); break;
                case 1: if (at < text.size()) text.erase(at, 1); break;
                default: if (at < text.size()) text[at] = piece;
            }
        }
        expect_same_member(db, text, "code");
        // Two members in one pass are what two single look-ups find.
        static constexpr std::string_view kNames[] = {"code", "t"};
        JsonMember both[2];
        auto code = find_top_level_member(text, "code");
        auto t = find_top_level_member(text, "t");
        ASSERT_EQ(find_top_level_members(text, kNames, both), code.has_value()) << text;
        if (code) {
            // Once "code" gets an answer, "t" must get one as well, if only that it is missing.
            ASSERT_TRUE(t.has_value());
            EXPECT_TRUE(both[0].type == code->type && both[0].raw == code->raw && both[0].plain == code->plain) << text;
            EXPECT_TRUE(both[1].type == t->type && both[1].raw == t->raw && both[1].plain == t->plain) << text;
        }
        auto ours = top_level_member(text, "code");
        if (!ours) continue;
        ++answered;
        Extracted theirs = sqlite_extract(db, text, "code");
        ASSERT_TRUE(theirs.ok) << text;
        ASSERT_EQ(theirs.value.index(), ours->index()) << text;
        if (auto* t = std::get_if<std::string>(&*ours)) {
            ASSERT_EQ(std::get<std::string>(theirs.value), *t) << text;
        }
        if (auto* n = std::get_if<std::int64_t>(&*ours)) {
            ASSERT_EQ(std::get<std::int64_t>(theirs.value), *n) << text;
        }
    }
    // Guards against an empty success: a reader that declined everything would pass each
    // comparison above. More than 1000 of the 20000 rounds must reach an answer.
    EXPECT_GT(answered, 1000);
    sqlite3_close(db);
}

}  // namespace
