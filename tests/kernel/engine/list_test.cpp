/*
 * Checks how list arguments become a query and what that query returns: order, paging, filters,
 * search, job groups and the JSON of a page. Most tests go through the fixture's run, which parses
 * the arguments and then lists as one member of organisation A, so an error of either step ends up
 * in the same result. A few build a ListQuery by hand, as code inside the program would, and so
 * skip the parser and its limits. Rows get explicit times where their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel/engine/list.h"
#include "tests/kernel/engine/list_fixture.h"

namespace vuo {
namespace {

using namespace list_testing;
using Args = std::map<std::string, std::string>;

// Splits the count into minutes and seconds: 100 gives 10:01:40. The width is fixed, so texts sort
// as the times do, as long as second stays from 0 to 3599.
std::string time_at(int second) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2026-03-01T10:%02d:%02d.000Z", second / 60, second % 60);
    return buf;
}

class ListDocsTest : public ::testing::Test {
protected:
    ListKit kit = start_list_kit();
    // Reads everything by pattern but is no superadmin, and belongs to A, so rows of B must stay
    // out of the results.
    Actor member = person("u-ann", "A", {"*:read"}, 10);

    // Parsing comes first and its error is returned in place of a page, so callers need not know
    // which step refused.
    Result<ListPage> run(const Args& args, const std::string& resource = "notes") {
        auto q = parse_list_args(args);
        if (!q) return q.error();
        return list_docs(kit.as(member), resource, *q);
    }
    std::vector<std::string> names(const Args& args, const std::string& resource = "notes") {
        auto page = run(args, resource);
        EXPECT_TRUE(page.ok()) << page.error().message;
        std::vector<std::string> out;
        if (page) {
            // A row without a name shows as "-", so it still counts and holds its place in the
            // order.
            for (const auto& d : page->items) out.push_back(doc_str(d, "name").value_or("-"));
        }
        return out;
    }
    // Answers "ok" for a page, so an accepted request and a refusal are compared in the same way.
    std::string error_of(const Args& args, const std::string& resource = "notes") {
        auto page = run(args, resource);
        return page ? "ok" : page.error().message;
    }
};

TEST_F(ListDocsTest, DefaultPageOrderAndTotal) {
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i) ids.push_back(kit.put("notes", "A", {{"name", "n" + std::to_string(i)}}, {}, time_at(i)));
    // Two more with the same time as the latest: ties go in the order they were written, newest first here.
    std::string tie1 = kit.put("notes", "A", {{"name", "t1"}}, {}, time_at(59));
    std::string tie2 = kit.put("notes", "A", {{"name", "t2"}}, {}, time_at(59));
    // The newest row of all, but in B. If it leaked, it would take the first place and raise the
    // total to 63.
    kit.put("notes", "B", {{"name", "other"}}, {}, time_at(100));
    auto page = run({});
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->total, 62);
    EXPECT_EQ(page->limit, 50u);
    EXPECT_EQ(page->offset, 0u);
    ASSERT_EQ(page->items.size(), 50u);
    // In ascending order: the row of second 59 was written before the two ties.
    std::vector<std::string> latest{ids[59], tie1, tie2};
    auto got = ids_of(page->items);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), (std::vector<std::string>{tie2, tie1, ids[59]}));
    EXPECT_EQ(page->items[3].id, ids[58]);
    // Three rows share second 59, and from index 3 on the ids go down one by one from 58, so index
    // 49 holds 58 - 46 = 12.
    EXPECT_EQ(page->items[49].id, ids[12]);

    // 62 rows less an offset of 59 leaves exactly the last three, which ascending order makes the
    // newest.
    auto ascending = run({{"sort", "updated_at"}, {"limit", "3"}, {"offset", "59"}});
    ASSERT_TRUE(ascending.ok());
    EXPECT_EQ(ids_of(ascending->items), latest);
}

// Documents of one millisecond keep the order they were created in under every time order, never the
// order of their random ids; other sort keys break their ties the same way.
TEST_F(ListDocsTest, TiesKeepTheOrderOfWriting) {
    std::vector<std::string> written;
    // One shared time for all twenty, so nothing but the tie-break decides the time orders. The
    // names alternate to make two groups of equal keys.
    for (int i = 0; i < 20; ++i)
        written.push_back(kit.put("notes", "A", {{"name", i % 2 ? "odd" : "even"}}, {}, time_at(7)));
    std::vector<std::string> reversed(written.rbegin(), written.rend());
    auto order = [&](const Args& args) {
        auto page = run(args);
        EXPECT_TRUE(page.ok()) << page.error().message;
        return page ? ids_of(page->items) : std::vector<std::string>{};
    };
    EXPECT_EQ(order({{"sort", "created_at"}}), written);
    EXPECT_EQ(order({{"sort", "-created_at"}}), reversed);
    EXPECT_EQ(order({{"sort", "updated_at"}}), written);
    EXPECT_EQ(order({}), reversed);
    // "even" sorts before "odd", and inside each group the rows stay in writing order: indexes 0,
    // 2, 4 and so on, then 1, 3, 5.
    std::vector<std::string> by_name;
    for (int parity : {0, 1})
        for (std::size_t i = 0; i < written.size(); ++i)
            if (static_cast<int>(i % 2) == parity) by_name.push_back(written[i]);
    EXPECT_EQ(order({{"sort", "name"}}), by_name);
    // Pages are slices of the same order.
    auto second = run({{"sort", "created_at"}, {"limit", "5"}, {"offset", "5"}});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(ids_of(second->items), std::vector<std::string>(written.begin() + 5, written.begin() + 10));
}

TEST_F(ListDocsTest, LimitsAndOffsets) {
    // More rows than the largest page of 500, so the cap shows in the number of items too.
    for (int i = 0; i < 600; ++i) kit.put("counters", "A", {{"n", i}});
    auto size_for = [&](const std::string& limit) {
        auto page = run({{"limit", limit}}, "counters");
        return page ? std::to_string(page->items.size()) + "/" + std::to_string(page->limit) : page.error().message;
    };
    // The parser moves a number outside 1 to 500 to the nearer end instead of refusing it. A
    // leading plus is accepted.
    EXPECT_EQ(size_for("0"), "1/1");
    EXPECT_EQ(size_for("100000"), "500/500");
    EXPECT_EQ(size_for("+5"), "5/5");
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and counts as
    // not a number rather than being capped.
    for (const char* bad : {"-1", "abc", "", "5 ", "18446744073709551616", "+"}) {
        EXPECT_EQ(size_for(bad), "limit must be a number") << bad;
    }
    EXPECT_EQ(error_of({{"offset", "x"}}, "counters"), "offset must be a number");
    EXPECT_EQ(error_of({{"offset", "18446744073709551616"}}, "counters"), "offset must be a number");

    // 2^64 - 1 still parses, but is lowered to 2^63 - 1, the largest integer SQLite can hold. The
    // page is then empty while the total still counts all 600 rows, and the answer shows the
    // lowered offset.
    auto far = run({{"offset", "18446744073709551615"}}, "counters");
    ASSERT_TRUE(far.ok());
    EXPECT_TRUE(far->items.empty());
    EXPECT_EQ(far->total, 600);
    EXPECT_EQ(far->offset, 9223372036854775807u);
    Json answer = list_page_json(kit.as(member), "counters", *far);
    EXPECT_EQ(answer.dump(), R"({"items":[],"limit":50,"offset":9223372036854775807,"total":600})");

    // Built by hand, so the cap of 500 from the arguments does not apply. The limit is lowered
    // only as far as 2^63 - 1.
    ListQuery module_query;
    module_query.offset = UINT64_MAX;
    module_query.limit = UINT64_MAX;
    auto module_page = list_docs(kit.as(member), "counters", module_query);
    ASSERT_TRUE(module_page.ok());
    EXPECT_TRUE(module_page->items.empty());
    EXPECT_EQ(module_page->limit, 9223372036854775807u);
    // The limit in this query is still the huge one; 600 - 598 leaves two rows.
    module_query.offset = 598;
    EXPECT_EQ(list_docs(kit.as(member), "counters", module_query)->items.size(), 2u);
}

TEST_F(ListDocsTest, SortArguments) {
    kit.put("notes", "A", {{"name", "b"}}, {}, time_at(1));
    kit.put("notes", "A", {{"name", "c"}}, {}, time_at(3));
    kit.put("notes", "A", {{"name", "a"}}, {}, time_at(2));
    EXPECT_EQ(names({{"sort", "-name"}}), (std::vector<std::string>{"c", "b", "a"}));
    // A second minus sign is taken off as well and does not turn the order round again.
    EXPECT_EQ(names({{"sort", "--name"}}), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(names({{"sort", "name"}}), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(names({{"sort", "created_at"}}), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(names({}), (std::vector<std::string>{"c", "a", "b"}));
    // Nothing is left after the sign, so the field in the message is empty, as it is for an empty
    // argument.
    EXPECT_EQ(error_of({{"sort", "-"}}), "bad sort field: ");
    EXPECT_EQ(error_of({{"sort", ""}}), "bad sort field: ");
    EXPECT_EQ(error_of({{"sort", "a;b"}}), "bad sort field: a;b");
    // A name may have up to 64 characters. The 64 letters below name no declared field, and
    // sorting by them is still accepted.
    EXPECT_EQ(error_of({{"sort", std::string(65, 'a')}}), "bad sort field: " + std::string(65, 'a'));
    EXPECT_EQ(error_of({{"sort", std::string(64, 'a')}}), "ok");
    // Sorting by a hidden value would give away how the values compare, so secret and
    // kept-on-server fields are refused.
    EXPECT_EQ(error_of({{"sort", "pw"}}), "you cannot sort by pw: it is a secret");
    EXPECT_EQ(error_of({{"sort", "-recipe"}}), "you cannot sort by recipe: its value is kept on the server");
    // Filters are tested before the sort.
    EXPECT_EQ(error_of({{"sort", "pw"}, {"a-b", "1"}}), "bad filter field: a-b");
}

TEST_F(ListDocsTest, ArgumentNames) {
    // An operator is read from the last double underscore, and only if what follows is a known
    // one. So a__b__gte filters a__b, while name__foo is a field of that name compared for
    // equality.
    auto q = parse_list_args({{"a__b__gte", "1"}, {"name__foo", "x"}, {"state__ne", "open"}, {"tags__has", "red"},
                              {"q", " hi "}, {"org", "B"}, {"__gt", "1"}});
    ASSERT_TRUE(q.ok());
    // Seven arguments give five filters, since q and org go to members of their own.
    ASSERT_EQ(q->filters.size(), 5u);
    // Names are taken in ascending order.
    EXPECT_EQ(q->filters[0].field, "");
    EXPECT_EQ(q->filters[0].op, FilterOp::gt);
    EXPECT_EQ(q->filters[1].field, "a__b");
    EXPECT_EQ(q->filters[1].op, FilterOp::gte);
    EXPECT_EQ(q->filters[1].value, "1");
    EXPECT_EQ(q->filters[2].field, "name__foo");
    EXPECT_EQ(q->filters[2].op, FilterOp::eq);
    EXPECT_EQ(q->filters[3].op, FilterOp::ne);
    EXPECT_EQ(q->filters[4].op, FilterOp::has);
    // Kept with its spaces here; trimming is left to the search itself.
    EXPECT_EQ(q->q, " hi ");
    EXPECT_EQ(q->org, "B");
    EXPECT_EQ(error_of({{"a-b", "1"}}), "bad filter field: a-b");
    // The parser let this empty name through above, so the refusal comes from list_docs.
    EXPECT_EQ(error_of({{"__gt", "1"}}), "bad filter field: ");

    kit.put("notes", "A", {{"name", "x"}, {"a__b", 2}, {"name__foo", "y"}});
    kit.put("notes", "A", {{"name", "z"}, {"a__b", 0}});
    EXPECT_EQ(names({{"name__foo", "y"}}), std::vector<std::string>{"x"});
    // An undeclared field compares texts, so "1" against stored numbers uses SQLite's type order.
    EXPECT_EQ(names({{"a__b__gte", "1"}}), std::vector<std::string>{});
}

TEST_F(ListDocsTest, FilterValuesByKind) {
    kit.put("notes", "A", {{"name", "open1"}, {"state", "open"}, {"n", 3}, {"score", 1.5}, {"done", true},
                           {"tags", {"red", "blue"}}, {"code", 3}}, {}, time_at(1));
    kit.put("notes", "A", {{"name", "closed"}, {"state", "closed"}, {"n", 4}, {"score", 2.5}, {"done", false},
                           {"code", "3"}}, {}, time_at(2));
    kit.put("notes", "A", {{"name", "bare"}}, {}, time_at(3));
    using V = std::vector<std::string>;
    // A row without the field counts as different, so "bare" is included. The newest comes first.
    EXPECT_EQ(names({{"state__ne", "open"}}), (V{"bare", "closed"}));
    EXPECT_EQ(names({{"n", "3"}}), V{"open1"});
    // Declared number fields parse the text, plus sign included, and compare as numbers. A leading
    // space is refused, as the checks below show.
    EXPECT_EQ(names({{"n__gte", "+4"}}), V{"closed"});
    EXPECT_EQ(error_of({{"n", "abc"}}), "n must be a whole number");
    EXPECT_EQ(error_of({{"n", " 3"}}), "n must be a whole number");
    EXPECT_EQ(error_of({{"score", "x"}}), "score must be a number");
    EXPECT_EQ(error_of({{"score", " 1.5"}}), "score must be a number");
    EXPECT_EQ(names({{"score__gt", "2"}}), V{"closed"});
    // An infinite bound is a valid number that no stored score lies beyond, so the list is empty
    // rather than an error.
    EXPECT_EQ(names({{"score__gt", "inf"}}), V{});
    EXPECT_EQ(names({{"score__lt", "-Infinity"}}), V{});
    EXPECT_EQ(names({{"done", "yes"}}), V{"open1"});
    // A word that does not mean true reads as false instead of being refused. "bare" has no done
    // value and does not match.
    EXPECT_EQ(names({{"done", "maybe"}}), V{"closed"});
    // code is not declared, so the argument stays a text: it equals the stored "3" and not the
    // number 3.
    EXPECT_EQ(names({{"code", "3"}}), V{"closed"});
    EXPECT_EQ(names({{"tags__has", "red"}}), V{"open1"});
    EXPECT_EQ(names({{"tags__has", "green"}}), V{});
    // The bound has no milliseconds or zone, and the row written at exactly that second is still
    // included.
    EXPECT_EQ(names({{"created_at__gte", "2026-03-01T10:00:02"}}), (V{"bare", "closed"}));
    EXPECT_EQ(names({{"created_at__gte", "2026-01-01"}}).size(), 3u);
    EXPECT_EQ(names({{"created_at__lt", "2026-01-01"}}), V{});
    EXPECT_EQ(error_of({{"pw", "x"}}), "you cannot filter by pw: it is a secret");
    EXPECT_EQ(error_of({{"pw__gt", "a"}}), "you cannot filter by pw: it is a secret");
}

TEST_F(ListDocsTest, CreatorColumn) {
    kit.put("notes", "A", {{"name", "mine"}}, std::string("u-ann"), time_at(1));
    kit.put("notes", "A", {{"name", "theirs"}}, std::string("u-bob"), time_at(2));
    kit.put("notes", "A", {{"name", "nobody"}}, std::nullopt, time_at(3));
    using V = std::vector<std::string>;
    EXPECT_EQ(names({{"created_by", "u-ann"}}), V{"mine"});
    // The row with no creator is kept as well; a plain SQL comparison with NULL would have dropped
    // it.
    EXPECT_EQ(names({{"created_by__ne", "u-ann"}}), (V{"nobody", "theirs"}));
}

TEST_F(ListDocsTest, KeptOnServerValuesCannotBeProbed) {
    kit.put("notes", "A", {{"name", "r"}, {"recipe", "mix flour and water"}, {"artifact", {"1"}}});
    // Each operator is refused, not just equality: ranges or "not equal" would let a reader close
    // in on the hidden value by asking repeatedly.
    for (const auto& [arg, field] : std::vector<std::pair<std::string, std::string>>{
             {"recipe", "recipe"}, {"recipe__gt", "recipe"}, {"artifact__has", "artifact"}, {"recipe__ne", "recipe"}}) {
        EXPECT_EQ(error_of({{arg, arg == "artifact__has" ? "1" : "m"}}),
                  "you cannot filter by " + field + ": its value is kept on the server");
    }
    // recipe is marked for search and does contain "flour", yet the row is not found. The search
    // for "r" finds it through its name.
    EXPECT_EQ(names({{"q", "flour"}}), std::vector<std::string>{});
    EXPECT_EQ(names({{"q", "r"}}), std::vector<std::string>{"r"});

    // memos marks no field for search. The text that is found is in body, and draft gives nothing
    // away.
    kit.put("memos", "A", {{"body", "plain words"}, {"draft", "hidden words"}});
    EXPECT_EQ(run({{"q", "plain"}}, "memos")->items.size(), 1u);
    EXPECT_EQ(run({{"q", "hidden"}}, "memos")->items.size(), 0u);
}

TEST_F(ListDocsTest, Search) {
    kit.put("notes", "A", {{"name", "50%_off"}}, {}, time_at(1));
    kit.put("notes", "A", {{"name", "50%xoff"}}, {}, time_at(2));
    kit.put("notes", "A", {{"name", "50abcoff"}}, {}, time_at(3));
    kit.put("notes", "A", {{"name", "Ann"}}, {}, time_at(4));
    kit.put("notes", "A", {{"name", "back\\slash"}}, {}, time_at(5));
    kit.put("notes", "A", {{"state", "Ann"}}, {}, time_at(6));
    using V = std::vector<std::string>;
    // Taken as a LIKE pattern this text would match the first three rows, so % and _ have to be
    // matched as plain characters.
    EXPECT_EQ(names({{"q", "50%_off"}}), V{"50%_off"});
    // Letter case is ignored. The row with "Ann" in state is not found, because that field is not
    // marked for search.
    EXPECT_EQ(names({{"q", "ANN"}}), V{"Ann"});
    EXPECT_EQ(names({{"q", "k\\s"}}), V{"back\\slash"});
    // U+3000 is the ideographic space and is trimmed like the ordinary one. A blank search is no
    // search, so all six rows come back.
    EXPECT_EQ(names({{"q", " \u3000 "}}).size(), 6u);
    EXPECT_EQ(names({{"q", ""}}).size(), 6u);
    kit.put("counters", "A", {{"n", 50}});
    // counters has no text to look in, so a real search finds nothing instead of being ignored,
    // while a blank one below still lists the row.
    EXPECT_EQ(run({{"q", "50"}}, "counters")->items.size(), 0u);
    EXPECT_EQ(run({{"q", " "}}, "counters")->items.size(), 1u);
}

TEST_F(ListDocsTest, JobGroups) {
    Context ctx = kit.system();
    // Twelve kinds: two of ingestion, two of inference, three of analytics, four of training, and
    // other.thing, which is in no group.
    for (const char* kind : {"ingest.file", "ingest.url", "model.infer", "pixel.classify", "analytics.count",
                             "export.source", "geo.process", "model.train", "pixel.train", "optimizer.run",
                             "model.validate", "other.thing"}) {
        kit.put("jobs", "A", {{"kind", kind}, {"status", "queued"}});
    }
    // Sorts by kind, so expected lists are alphabetical. An error comes back as a single text,
    // which lets refusals be compared in the same way.
    auto kinds = [&](const Args& args) -> std::vector<std::string> {
        auto q = parse_list_args(args);
        if (!q) return {"error: " + q.error().message};
        auto page = list_docs(ctx, "jobs", set_sort(*q, "kind", false));
        if (!page) return {"error: " + page.error().message};
        std::vector<std::string> out;
        for (const auto& d : page->items) out.push_back(doc_str(d, "kind").value_or("-"));
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(kinds({{"group", "training"}}), (V{"model.train", "model.validate", "optimizer.run", "pixel.train"}));
    EXPECT_EQ(kinds({{"group", "inference"}}), (V{"model.infer", "pixel.classify"}));
    EXPECT_EQ(kinds({{"group", "analytics"}}), (V{"analytics.count", "export.source", "geo.process"}));
    EXPECT_EQ(kinds({{"group", "ingestion"}}), (V{"ingest.file", "ingest.url"}));
    // 12 - 2 leaves 10, among them other.thing, although it belongs to no group.
    EXPECT_EQ(kinds({{"group__ne", "ingestion"}}).size(), 10u);
    EXPECT_EQ(kinds({{"group", "all"}}).size(), 12u);
    EXPECT_EQ(kinds({{"group", ""}}).size(), 12u);
    // "all" and an empty text switch the filter off before the operator is looked at, so __gt
    // passes here but is refused with a real group below.
    EXPECT_EQ(kinds({{"group__gt", "all"}}).size(), 12u);
    EXPECT_EQ(kinds({{"group", "foo"}}),
              V{"error: unknown job group \"foo\"; use ingestion, inference, analytics or training"});
    EXPECT_EQ(kinds({{"group__gt", "training"}}), V{"error: the group filter only takes = or __ne"});
    // The group is combined with other filters. All jobs are queued, so the four of training
    // remain.
    EXPECT_EQ(kinds({{"group", "training"}, {"status", "queued"}}).size(), 4u);
}

TEST_F(ListDocsTest, PageJson) {
    std::string id = kit.put("notes", "A", {{"name", "x"}, {"pw", "abc"}, {"recipe", "ab"}});
    auto page = run({});
    ASSERT_TRUE(page.ok());
    Json answer = list_page_json(kit.as(member), "notes", *page);
    std::string text = answer.dump();
    // Members are written in alphabetical order, as the library does for objects.
    EXPECT_LT(text.find("\"items\""), text.find("\"limit\""));
    EXPECT_LT(text.find("\"limit\""), text.find("\"offset\""));
    EXPECT_LT(text.find("\"offset\""), text.find("\"total\""));
    ASSERT_EQ(answer["items"].size(), 1u);
    EXPECT_EQ(answer["items"][0]["id"], id);
    // The mask has eight characters for a secret of three, so it does not give away the length.
    EXPECT_EQ(answer["items"][0]["pw"], "********");
    // The size is that of the value as JSON: two letters and two quotes make 4 bytes.
    EXPECT_EQ(answer["items"][0]["recipe"], Json({{"bytes", 4}, {"kept_on_server", true}}));
    EXPECT_EQ(answer["total"], 1);
}

TEST_F(ListDocsTest, ListChecks) {
    EXPECT_EQ(error_of({}, "nope"), "unknown resource \"nope\"");
    // The message uses the resource's plural label, "Vault", and not its name.
    EXPECT_EQ(error_of({}, "vault"), "only a system administrator can use Vault");
    auto root = list_docs(kit.as(superadmin()), "vault", ListQuery{});
    EXPECT_TRUE(root.ok());
    auto anon = list_docs(kit.as(anonymous()), "notes", ListQuery{});
    ASSERT_FALSE(anon.ok());
    // The kind is checked rather than the message, since it tells a missing sign-in from a refused
    // permission.
    EXPECT_EQ(anon.error().kind, ErrorKind::unauthorized);
}

TEST(ListBuildersTest, Builders) {
    // Each builder returns the changed query, so calls can be nested in whatever order suits.
    ListQuery q = set_search_text(set_sort(set_org_filter(ListQuery{}, "B"), "name", true), "x");
    // A string literal converts to bool more readily than to std::string in C++, so "text" has to
    // be checked as a text and not as true.
    q = add_eq_filter(add_eq_filter(add_eq_filter(q, "a", "text"), "b", true), "c", std::string("s"));
    q = add_filter(q, "d", FilterOp::lt, 5);
    EXPECT_EQ(q.org, "B");
    EXPECT_EQ(q.sort, "name");
    EXPECT_TRUE(q.desc);
    EXPECT_EQ(q.q, "x");
    ASSERT_EQ(q.filters.size(), 4u);
    EXPECT_EQ(q.filters[0].value, "text");
    EXPECT_EQ(q.filters[1].value, true);
    EXPECT_EQ(q.filters[2].value, "s");
    EXPECT_EQ(q.filters[3].op, FilterOp::lt);
    // Clamped to 1 and 500, the same bounds as the limit argument gets. q itself is passed again
    // each time, so the three results do not build on one another.
    EXPECT_EQ(set_limit(q, 0).limit, 1u);
    EXPECT_EQ(set_limit(q, 501).limit, 500u);
    EXPECT_EQ(set_limit(q, 7).limit, 7u);
    EXPECT_EQ(ListQuery{}.limit, 50u);
}

}  // namespace
}  // namespace vuo
