/*
 * Checks the look-ups that find documents by the value of one field, count them, or tell which
 * values are not stored. Each test starts its own kit, writes rows with chosen organisations or
 * values, and compares ids, positions, counts or error texts with what those rows must give. The
 * look-ups that take the engine alone cross organisations, while find_first_doc takes a context
 * and answers for its actor. Two tests go lower: one reads the query plan of the look-up
 * statements, the other tries how deep a JSON value may be before validation refuses it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel/db/database.h"
#include "kernel/engine/list.h"
#include "kernel/validate/validate.h"
#include "tests/kernel/engine/list_fixture.h"

namespace vuo {
namespace {

using namespace list_testing;

// Pads the second to two digits, so 7 gives 2026-04-01T00:00:07.000Z and 10 sorts after 9 when
// times are compared as text. Keep the argument between 0 and 59.
std::string lookup_time_at(int second) { return "2026-04-01T00:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".000Z"; }

TEST(ListLookupTest, FindsAcrossOrganisations) {
    auto kit = start_list_kit();
    std::string old_b = kit.put("notes", "B", {{"state", "open"}}, {}, lookup_time_at(1));
    std::string old_a = kit.put("notes", "A", {{"state", "open"}}, {}, lookup_time_at(2));
    kit.put("notes", "A", {{"state", "open"}}, {}, lookup_time_at(3));
    // The oldest row of all has the wrong value, so a look-up that skipped the value check would
    // return it first.
    kit.put("notes", "A", {{"state", "closed"}}, {}, lookup_time_at(0));
    kit.put("notes", std::nullopt, {{"n", 3}}, {}, lookup_time_at(4));

    // A name that fails the check is an error, not an empty result; the empty name below fails
    // too.
    auto bad = find_docs_by_field(kit.engine(), "notes", "a-b", "x", 5);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "bad field name: a-b");
    EXPECT_EQ(find_one_by_field(kit.engine(), "notes", "", "x").error().message, "bad field name: ");

    // Three rows are open, at seconds 1, 2 and 3 in organisations B, A and A. Limit 2 must keep
    // the two oldest, oldest first, whichever organisation holds them.
    auto two = find_docs_by_field(kit.engine(), "notes", "state", "open", 2);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(ids_of(*two), (std::vector<std::string>{old_b, old_a}));
    // UINT64_MAX is above what SQLite's signed 64-bit integers can hold; the call must still
    // return all three open rows.
    EXPECT_EQ(find_docs_by_field(kit.engine(), "notes", "state", "open", UINT64_MAX)->size(), 3u);
    EXPECT_EQ(find_docs_by_field(kit.engine(), "notes", "n", 3, 10)->size(), 1u);
    EXPECT_EQ(find_docs_by_field(kit.engine(), "notes", "n", "3", 10)->size(), 0u);

    // No match is a success holding an empty optional, so ok() has to be tested before
    // has_value().
    auto none = find_one_by_field(kit.engine(), "notes", "state", "gone");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto one = find_one_by_field(kit.engine(), "notes", "state", "open");
    ASSERT_TRUE(one.ok() && one->has_value());
    EXPECT_EQ((*one)->id, old_b);

    // Without an organisation the count covers all five rows, including the one that has none;
    // with A it covers two open and one closed. A kind with no rows counts as 0, not as an error.
    EXPECT_EQ(*count_docs(kit.engine(), "notes", std::nullopt), 5);
    EXPECT_EQ(*count_docs(kit.engine(), "notes", std::string("A")), 3);
    EXPECT_EQ(*count_docs(kit.engine(), "boards", std::nullopt), 0);
}

// Seeds ask in one statement which of their rows are missing; the answer must be what one look-up per
// row would give.
TEST(ListLookupTest, MissingFieldValuesMatchOneLookupPerValue) {
    auto kit = start_list_kit();
    kit.put("notes", "A", {{"state", "open"}}, {}, lookup_time_at(1));
    kit.put("notes", std::nullopt, {{"state", "closed"}}, {}, lookup_time_at(2));
    kit.put("notes", std::nullopt, {{"n", 3}}, {}, lookup_time_at(3));  // no state: a NULL must hide nothing

    // missing holds positions in candidates, not the values themselves, in ascending order.
    struct Case {
        std::vector<Json> candidates;
        FieldScope scope;
        std::vector<std::size_t> missing;
    };
    // In the second case open and closed are stored, so gone at 1 and new at 3 remain. The quotes
    // in the last case must reach the comparison as plain characters, without ending a string in
    // the statement.
    const std::vector<Case> cases = {
        {{}, FieldScope::any_org, {}},
        {{"open", "gone", "closed", "new"}, FieldScope::any_org, {1, 3}},
        {{"open", "closed"}, FieldScope::installation, {0}},  // "open" exists only inside an organisation
        {{"it's", "x\"y"}, FieldScope::any_org, {0, 1}},
    };
    for (const Case& c : cases) {
        auto missing = missing_field_values(kit.engine(), "notes", "state", c.candidates, c.scope);
        ASSERT_TRUE(missing.ok()) << missing.error().message;
        EXPECT_EQ(*missing, c.missing) << Json(c.candidates).dump();
    }
    // Numbers compare as numbers and never equal their text.
    EXPECT_EQ(*missing_field_values(kit.engine(), "notes", "n", {Json(3), Json("3"), Json(4)}, FieldScope::any_org),
              (std::vector<std::size_t>{1, 2}));
    // As SQL's NOT IN has it: 3.0 is 3, true is 1, and a NULL is missing only where nothing is stored.
    EXPECT_EQ(*missing_field_values(kit.engine(), "notes", "n", {Json(3.0), Json(true), Json(nullptr), Json(1)},
                                    FieldScope::any_org),
              (std::vector<std::size_t>{1, 3}));
    // No row holds this field, so the set to compare with is empty and even null counts as
    // missing: both positions come back. Above, with 3 stored, position 2 for null stayed out.
    EXPECT_EQ(*missing_field_values(kit.engine(), "notes", "nowhere", {Json(nullptr), Json("x")}, FieldScope::any_org),
              (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(missing_field_values(kit.engine(), "notes", "a-b", {Json(1)}, FieldScope::any_org).error().message,
              "bad field name: a-b");
}

// The same row is there for one actor and not for another. A row out of the actor's sight gives an
// empty success, while filtering by a secret field or asking as an anonymous actor gives an error.
TEST(ListLookupTest, FindFirstDocRunsTheListChecks) {
    auto kit = start_list_kit();
    std::string b = kit.put("notes", "B", {{"name", "shared name"}});
    Context member = kit.as(person("u-ann", "A"));
    auto none = find_first_doc(member, "notes", "name", "shared name");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto other = find_first_doc(kit.as(person("u-bob", "B")), "notes", "name", "shared name");
    ASSERT_TRUE(other.ok() && other->has_value());
    EXPECT_EQ((*other)->id, b);
    // Even a bare yes or no would tell something about the stored value, so the filter is refused
    // outright, whether or not a row matches.
    EXPECT_EQ(find_first_doc(member, "notes", "pw", "x").error().message, "you cannot filter by pw: it is a secret");
    EXPECT_EQ(find_first_doc(kit.as(anonymous()), "notes", "name", "x").error().kind, ErrorKind::unauthorized);
}

// Ties each look-up to the index it must use, and checks that the look-up and the general
// statement return the same rows in the same order.
TEST(ListLookupTest, HotLookupsUseTheirIndexes) {
    auto kit = start_list_kit();
    struct Pair {
        std::string kind, field, index;
    };
    // The last pair has no index of its own: it stands for the general statement, which goes by
    // idx_docs_kind_org.
    std::vector<Pair> pairs{{"api_tokens", "token_hash", "idx_docs_token"},
                            {"users", "email", "idx_docs_email"},
                            {"jobs", "status", "idx_docs_job_status"},
                            {"features", "source", "idx_docs_feature_source"},
                            {"report_pages", "report", "idx_docs_page_report"},
                            {"users", "name", "idx_docs_kind_org"}};
    for (const auto& p : pairs) {
        // A fixture per pair: matches in two organisations, a near miss and a row of another kind.
        std::vector<std::string> want;
        // Written newest first, at seconds 10, 9 and 8, so that insertion order and time order
        // disagree. The reverse below turns the ids into the oldest-first order that is wanted.
        for (int i = 0; i < 3; ++i) {
            want.push_back(kit.put(p.kind, i == 1 ? std::optional<std::string>("B") : std::optional<std::string>("A"),
                                   {{p.field, "v"}}, {}, lookup_time_at(10 - i)));
        }
        // This row and the next are older than the matches, so one let through would come first
        // and show in the comparison.
        kit.put(p.kind, "A", {{p.field, "w"}}, {}, lookup_time_at(1));
        kit.put("notes", "A", {{p.field, "v"}}, {}, lookup_time_at(1));
        std::reverse(want.begin(), want.end());

        std::string chosen = lookup_statement(p.kind, p.field);
        bool hot = p.index != "idx_docs_kind_org";
        // The indexed statements take the value and the limit alone. The general one takes kind,
        // JSON path (such as $.name), value and limit, so the parameters must follow the statement
        // chosen.
        SqlParams params = hot ? SqlParams{std::string("v"), std::int64_t{10}}
                               : SqlParams{p.kind, "$." + p.field, std::string("v"), std::int64_t{10}};
        auto plan = db_query_rows(*kit.engine().db, "EXPLAIN QUERY PLAN " + chosen, params);
        ASSERT_TRUE(plan.ok()) << plan.error().message;
        std::string details;
        // The last column of SQLite's EXPLAIN QUERY PLAN is the readable step, which names the
        // index used.
        for (const auto& row : *plan) details += std::get<std::string>(row.back()) + "\n";
        EXPECT_NE(details.find(p.index), std::string::npos) << p.kind << "." << p.field << ":\n" << details;

        auto through_lookup = find_docs_by_field(kit.engine(), p.kind, p.field, "v", 10);
        // Asking for the statement of notes yields the general text; binding p.kind to it then
        // searches the same rows as the indexed look-up.
        auto through_generic =
            db_query_docs(*kit.engine().db, lookup_statement("notes", p.field),
                          {p.kind, "$." + p.field, std::string("v"), std::int64_t{10}});
        ASSERT_TRUE(through_lookup.ok() && through_generic.ok());
        EXPECT_EQ(ids_of(*through_lookup), want) << p.kind;
        EXPECT_EQ(ids_of(*through_generic), want) << p.kind;
        EXPECT_EQ(ids_of(*find_docs_by_field(kit.engine(), p.kind, p.field, "v", 2)),
                  (std::vector<std::string>{want[0], want[1]}));
    }
}

// 256 levels pass validation and 257 is the first depth refused. A row stored at that limit must
// not break queries over the rest of its kind.
TEST(ListLookupTest, DeepJsonIsRefusedAndStoredValuesStayQueryable) {
    auto kit = start_list_kit();
    const auto& fields = kit.engine().registry.resource("notes")->fields;
    // Starts from one empty array and wraps it levels - 1 times, so nested(3) is [[[]]] and the
    // depth equals the argument from 1 up.
    auto nested = [](std::size_t levels) {
        Json v = Json::array();
        for (std::size_t i = 1; i < levels; ++i) v = Json::array({std::move(v)});
        return v;
    };
    auto stored = validate_doc(fields, {{"name", "deep"}, {"cfg", nested(256)}}, false, false, "note");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    kit.put("notes", "A", *stored);
    // Every json_extract over the kind still works on the stored row.
    auto page = list_docs(kit.as(person("u-ann", "A")), "notes", add_eq_filter(ListQuery{}, "name", "deep"));
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->items.size(), 1u);

    // The limit holds alike for a parsed value and for JSON given as text, here a run of opening
    // brackets followed by as many closing ones. 257 tests the boundary, 3000 a depth far beyond
    // it.
    for (std::size_t levels : {257u, 3000u}) {
        auto as_value = validate_doc(fields, {{"cfg", nested(levels)}}, false, false, "note");
        auto as_text = validate_doc(fields, {{"cfg", std::string(levels, '[') + std::string(levels, ']')}}, false,
                                    false, "note");
        EXPECT_EQ(as_value.error().message, "note: \"cfg\": JSON is nested too deeply");
        EXPECT_EQ(as_text.error().message, "note: \"cfg\": JSON is nested too deeply");
    }
    // The geometry is null and adds no depth; the 300 levels sit in the properties, so the check
    // has to look beyond the geometry.
    Json feature = {{"type", "Feature"}, {"geometry", nullptr}, {"properties", {{"p", nested(300)}}}};
    EXPECT_EQ(validate_doc(fields, {{"shape", feature}}, true, false, "note").error().message,
              "note: \"shape\": GeoJSON is nested too deeply");
}

}  // namespace
}  // namespace vuo
