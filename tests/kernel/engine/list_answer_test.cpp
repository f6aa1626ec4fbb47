// A list's answer written from stored texts must be byte for byte what the JSON path writes, for every
// stored text, and never outlive the commit that changes it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <sqlite3.h>

#include "kernel/db/database.h"
#include "kernel/engine/list_answer.h"
#include "kernel/ops/ops.h"
#include "tests/kernel/engine/list_fixture.h"

namespace vuo {
namespace {

using namespace list_testing;
using Args = std::map<std::string, std::string>;

// A value as the route writes it; the library refuses text that is not UTF-8.
std::string written(const Json& value) {
    // dump() throws on a string that is not UTF-8. Turning the exception into text lets both paths
    // be compared for such rows too.
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return std::string("unwritable: ") + e.what();
    }
}

// The answer as the route sends it, or the error's kind and message.
std::string answered(const Result<ListAnswer>& answer) {
    // Errors become text as well, so one string comparison covers a refusal and an answer alike.
    if (!answer) return "error " + std::string(error_code(answer.error().kind)) + ": " + answer.error().message;
    // A set text means the answer was put together from stored texts; otherwise the JSON value is
    // written out here.
    return answer->text ? *answer->text : written(answer->value);
}

// The reference side of the comparisons: the plain JSON path, with errors worded exactly as in
// answered().
std::string expected(const Result<Json>& value) {
    if (!value) return "error " + std::string(error_code(value.error().kind)) + ": " + value.error().message;
    return written(*value);
}

class ListAnswerTest : public ::testing::Test {
protected:
    ListKit kit = start_list_kit();

    // Writes the column by SQL, so a text that the library would never produce, or that is not
    // JSON at all, can be stored as it stands.
    void set_data(const std::string& id, const std::string& text) {
        auto r = db_run_statement(*kit.kit.engine->db, "UPDATE docs SET data = ?1 WHERE id = ?2", {text, id});
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
};

TEST_F(ListAnswerTest, StoredTextsAnswerAsTheirValuesWrite) {
    // This is the row whose text the cases replace. The one in B stays as it is and, being written
    // later, comes first in the default order.
    const std::string id = kit.put("notes", "A", {{"name", "first"}}, "u-maker");
    kit.put("notes", "B", {{"name", "second"}, {"pw", "x"}});
    struct Case {
        const char* name;
        std::string data;
        bool direct;  // answered from the stored text, not through the JSON value
    };
    // Balanced and valid JSON, but 70 arrays inside one object, which is more nesting than the
    // direct path takes.
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    // The flag is true where the stored text is already what dump() would write: members sorted
    // and unrepeated, no spaces, no optional escapes, numbers in the library's own form. For
    // example 1.50 would be written back as 1.5, and -0 as 0, so both must go through the JSON
    // value, while -0.0 is a fraction that keeps its sign. Secret and kept-on-server members do
    // not rule out the direct path.
    const Case cases[] = {
        {"plain", R"({"n":1,"name":"a"})", true},
        {"empty object", "{}", true},
        {"non-ASCII", "{\"name\":\"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80\"}", true},
        {"the library's escapes", R"({"name":"q\"b\\s\n\t\r\b\f\u0001\u001f"})", true},
        {"an escaped letter", R"({"name":"\u00e9"})", false},
        {"an escaped slash", R"({"name":"a\/b"})", false},
        {"an escaped tab in long form", R"({"name":"\u0009"})", false},
        {"upper-case escape", R"({"name":"\u001F"})", false},
        {"fractions", R"({"score":0.1,"tags":[1.5,-2.25,1e-07,1.0]})", true},
        {"an exponent the library writes otherwise", R"({"score":1e5})", false},
        {"a trailing zero", R"({"score":1.50})", false},
        {"negative zero", R"({"n":-0})", false},
        {"negative zero fraction", R"({"score":-0.0})", true},
        {"largest integers", R"({"n":18446744073709551615,"score":-9223372036854775808})", true},
        {"past the integers", R"({"n":18446744073709551616})", false},
        {"overflowing number", R"({"n":1e999})", false},
        {"members out of order", R"({"name":"x","n":1})", false},
        {"a repeated member", R"({"n":1,"n":2})", false},
        {"spaces", R"({"n": 1})", false},
        {"trailing space", "{\"n\":1} ", false},
        {"escaped member name", R"({"n\u0001":1})", false},
        {"members named like columns", R"({"aaa":1,"created_at":"c","created_by":7,"id":"fake","org":"o","zzz":2})", true},
        {"secrets", R"({"name":"s","pw":"hunter2"})", true},
        {"empty secret", R"({"pw":""})", true},
        {"secret number", R"({"pw":5})", true},
        {"null secret", R"({"pw":null})", true},
        {"kept on server", R"({"artifact":["a","b"],"recipe":"long text"})", true},
        {"kept null", R"({"recipe":null})", true},
        {"nested", R"({"cfg":{"a":[],"b":{"c":[true,false,null]}}})", true},
        {"nested out of order", R"({"cfg":{"b":1,"a":2}})", false},
        {"too deep", "{\"cfg\":" + deep + "}", false},
        {"a list", "[1,2]", false},
        {"a text", "\"text\"", false},
        {"not JSON", R"({"n":)", false},
        {"not UTF-8", "{\"name\":\"\xff\"}", false},
        {"cut UTF-8", "{\"name\":\"\xc3\"}", false},
    };
    // With the default order, limit 1 alone shows the untouched row, and offset 1 moves on to the
    // altered one.
    const Args queries[] = {{}, {{"limit", "1"}}, {{"sort", "name"}}, {{"limit", "1"}, {"offset", "1"}}};
    for (const auto& c : cases) {
        // This commit must also end what was kept for the previous case, since the same four
        // queries are asked again.
        set_data(id, c.data);
        for (const auto& args : queries) {
            auto answer = list_answer(kit.as(superadmin()), "notes", args);
            EXPECT_EQ(answered(answer), expected(ops_list(kit.as(superadmin()), "notes", args))) << c.name;
            // Asked again, from what the connection kept.
            EXPECT_EQ(answered(list_answer(kit.as(superadmin()), "notes", args)), answered(answer)) << c.name;
        }
        auto answer = list_answer(kit.as(superadmin()), "notes", {});
        // A text the list refuses gives an error and so has no path to check; the comparison above
        // already covers it.
        if (answer) EXPECT_EQ(answer->text != nullptr, c.direct) << c.name;
    }
}

TEST_F(ListAnswerTest, RowColumnsAreWrittenAsTheLibraryWritesThem) {
    const std::string id = kit.put("gnotes", std::nullopt, {{"name", "g"}});
    // The last text is not UTF-8, so there the two sides must agree on the failure to write it.
    const std::string odd[] = {"plain", "quote\" and \\ back", "line\nbreak\x01", "\xc3\xa9t\xc3\xa9", "\xfe"};
    for (const auto& text : odd) {
        // ?1 is used twice: both columns get the same odd text, with the row's data left alone.
        auto r = db_run_statement(*kit.kit.engine->db, "UPDATE docs SET org = ?1, created_by = ?1 WHERE id = ?2",
                                  {text, id});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(answered(list_answer(kit.as(superadmin()), "gnotes", {})),
                  expected(ops_list(kit.as(superadmin()), "gnotes", {})))
            << text;
    }
}

// The expected side is computed by ops_list for the same actor and arguments, not spelled out.
// What is held here is that both paths agree on visible rows, totals and the wording of refusals.
TEST_F(ListAnswerTest, RefusalsAndOtherReadersAnswerAsBefore) {
    // Sensitivity 3 lies above the plain member's clearance of 0 and below the 5 of the member
    // with clearance, so the two readers differ on this row.
    kit.put("notes", "A", {{"name", "a"}, {"sensitivity", 3}});
    kit.put("notes", "A", {{"name", "b"}, {"sensitivity", 0}});
    kit.put("notes", "B", {{"name", "c"}});
    kit.put("tasks", "A", {{"user", "u-ann"}});
    kit.put("tasks", "A", {{"user", "u-bob"}});
    struct Case {
        const char* name;
        Actor actor;
        std::string resource;
        Args args;
    };
    const Case cases[] = {
        {"member", person("u-ann", "A"), "notes", {}},
        {"member with clearance", person("u-ann", "A", {"*:read"}, 5), "notes", {}},
        {"other organisation", person("u-cy", "B"), "notes", {{"name", "c"}}},
        {"owner rows", person("u-ann", "A"), "tasks", {}},
        {"anonymous", anonymous(), "notes", {}},
        {"superadmin only", person("u-ann", "A"), "vault", {}},
        {"unknown resource", superadmin(), "nothing", {}},
        {"bad limit", superadmin(), "notes", {{"limit", "many"}}},
        {"secret filter", superadmin(), "notes", {{"pw", "x"}}},
        {"search", superadmin(), "notes", {{"q", "b"}}},
        {"organisation argument", superadmin(), "notes", {{"org", "B"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answered(list_answer(kit.as(c.actor), c.resource, c.args)),
                  expected(ops_list(kit.as(c.actor), c.resource, c.args)))
            << c.name;
    }
}

TEST_F(ListAnswerTest, KeptAnswersEndWithTheNextCommitOfAnyConnection) {
    const std::string id = kit.put("notes", "A", {{"name", "old"}});
    // listed may answer from what the connection kept, while fresh goes through ops_list for
    // comparison.
    auto listed = [&](const Args& args) { return answered(list_answer(kit.as(superadmin()), "notes", args)); };
    auto fresh = [&](const Args& args) { return expected(ops_list(kit.as(superadmin()), "notes", args)); };
    std::string before = listed({});
    // Makes sure an answer with the old name was given first; otherwise there would be nothing
    // that could go stale.
    ASSERT_NE(before.find("\"old\""), std::string::npos);

    // This process's writer.
    ASSERT_TRUE(db_run_statement(*kit.kit.engine->db, "UPDATE docs SET data = ?1 WHERE id = ?2",
                                 {std::string(R"({"name":"by the writer"})"), id})
                    .ok());
    EXPECT_EQ(listed({}), fresh({}));
    EXPECT_NE(listed({}).find("by the writer"), std::string::npos);

    // A connection of its own, as another process would write.
    sqlite3* other = nullptr;
    // Opened on the same file but outside the engine, so the engine's own writer takes no part in
    // these commits and the change has to be noticed through the database.
    ASSERT_EQ(sqlite3_open((kit.kit.folder / "vuo.db").string().c_str(), &other), SQLITE_OK);
    // Waits up to 5000 ms for a lock held by the engine instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(other, 5000);
    std::string sql = "UPDATE docs SET data = '{\"name\":\"by another\"}' WHERE id = '" + id + "'";
    ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(listed({}).find("by another"), std::string::npos);
    // An added row changes the total as well as the items, so a kept count would show up too.
    sql = "INSERT INTO docs (id, kind, org, data, created_at, updated_at) VALUES ('zz-new', 'notes', 'A', "
          "'{\"name\":\"added\"}', '2030-01-01T00:00:00.000Z', '2030-01-01T00:00:00.000Z')";
    ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(listed({}), fresh({}));
    EXPECT_NE(listed({}).find("\"total\":2"), std::string::npos);

    // More pages than a connection keeps: each still answers its own rows.
    for (int i = 0; i < 150; ++i) kit.put("notes", "A", {{"name", "n" + std::to_string(i)}});
    // The second round asks for pages that may have been dropped in between to make room for
    // others.
    for (int round = 0; round < 2; ++round) {
        // Offsets 0 to 150 in steps of 2 give 76 different pages. With a limit of 3, neighbours
        // share a row, so an answer kept under the wrong page would differ from the fresh one.
        for (int offset = 0; offset < 152; offset += 2) {
            Args args{{"limit", "3"}, {"offset", std::to_string(offset)}};
            ASSERT_EQ(listed(args), fresh(args)) << offset;
        }
    }
}

// Random values as the library writes them are all taken; any change of such a text is taken only when the
// library writes the changed text back unchanged.
TEST(WrittenAsDumped, TakesExactlyTheLibrarysOwnTexts) {
    // The fixed seed gives the generator the same sequence in each run.
    std::mt19937 random(7);
    // Chosen for the writer's special cases: characters it must escape, control bytes, and others
    // such as DEL, the slash and U+2028 that it leaves as they are.
    const std::string pieces[] = {"a", "Z", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", " ", "/", "\xc3\xa9", "\xe2\x80\xa8",
                                  "\xf0\x9f\x98\x80", "id", "0"};
    const std::string names[] = {"a", "Z", "id", "0", "\xc3\xa9", ""};
    std::function<Json(int)> value = [&](int depth) -> Json {
        // Below depth 3 only the six scalar cases can be drawn, which ends the recursion.
        switch (random() % (depth > 3 ? 6 : 8)) {
            case 0: return nullptr;
            case 1: return random() % 2 == 0;
            // Takes a 32-bit draw down by 2^31, so negative and positive integers are about
            // equally likely.
            case 2: return static_cast<std::int64_t>(random()) - (1ll << 31);
            // Scales by a power of two from 2^-40 to 2^39, giving both very small and very large
            // fractions, in plain and exponent form.
            case 3: return std::ldexp(static_cast<double>(random()) - 2e9, static_cast<int>(random() % 80) - 40);
            // The top three unsigned values, which do not fit a signed 64-bit integer.
            case 4: return std::numeric_limits<std::uint64_t>::max() - random() % 3;
            case 5: {
                std::string s;
                for (int n = random() % 5; n > 0; --n) s += pieces[random() % std::size(pieces)];
                return s;
            }
            case 6: {
                Json list = Json::array();
                for (int n = random() % 4; n > 0; --n) list.push_back(value(depth + 1));
                return list;
            }
            default: {
                Json object = Json::object();
                // Names are joined from two pieces, so some are prefixes of others and test the
                // member order. A name drawn twice overwrites its value, so an object may end up
                // with fewer members than n.
                for (int n = random() % 4; n > 0; --n) object[names[random() % std::size(names)] + names[random() % 2]] = value(depth + 1);
                return object;
            }
        }
    };
    // Mostly characters that mean something in JSON: structure, digits, signs, exponents and the
    // letters of null, true and false, plus a space, a control byte and one that is not UTF-8.
    const std::string edits = "{}[]\",:\\0123456789.eE+-tfnul \x01\xff";
    int taken = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::string text = value(0).dump();
        ASSERT_TRUE(written_as_dumped(text)) << text;
        std::string changed = text;
        // A dumped value has at least one character, so the modulus is never zero.
        std::size_t at = random() % changed.size();
        // Replaces, inserts or erases one byte. Erasing the single digit of 5 leaves an empty
        // text, which must not be taken because it does not parse.
        switch (random() % 3) {
            case 0: changed[at] = edits[random() % edits.size()]; break;
            case 1: changed.insert(at, 1, edits[random() % edits.size()]); break;
            default: changed.erase(at, 1);
        }
        // A refusal proves nothing here, so it is passed over; what matters is that a taken text
        // really is in the library's form. 12 cut to 1 may be taken, 1.5 grown to 1.50 may not.
        if (!written_as_dumped(changed)) continue;
        ++taken;
        // With exceptions turned off, a text that does not parse comes back as a discarded value,
        // which the next check reports along with the text.
        Json parsed = Json::parse(changed, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << changed;
        ASSERT_EQ(parsed.dump(), changed);
    }
    // Keeps the loop from passing emptily if nearly every change were refused.
    EXPECT_GT(taken, 100);
}

}  // namespace
}  // namespace vuo
