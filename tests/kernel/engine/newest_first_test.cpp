// Pages in the newest-first order are read without sorting every row; they must be exactly the slices of
// the full order (update time descending, ties newest written first), whatever the organisations, ties and
// offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "kernel/engine/list.h"
#include "tests/kernel/engine/list_fixture.h"

namespace vuo {
namespace {

using namespace list_testing;

// What the test remembers of a stored row. written is its position among the rows of its resource
// and breaks ties between equal times; at is compared as text.
struct Row {
    std::string at;
    std::string id;
    std::optional<std::string> org;
    std::size_t written = 0;
};

// Two padded digits keep text order equal to time order: 7 gives 10:00:07, which sorts before
// 10:00:10.
std::string second_at(int second) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2026-03-01T10:00:%02d.000Z", second);
    return buf;
}

// Keeps a second record of what it stores. fill writes a row to the engine and to rows together,
// and expected works out a page from rows alone, so the engine's paging is checked against a plain
// sort. Rows put into the kit without fill would be missing from the expected pages and totals.
class NewestFirstTest : public ::testing::Test {
protected:
    ListKit kit = start_list_kit();
    std::map<std::string, std::vector<Row>> rows;  // by resource

    // Rows over the given organisations in turn, on few distinct times so that many tie.
    void fill(const std::string& kind, const std::vector<std::optional<std::string>>& orgs, int count) {
        for (int i = 0; i < count; ++i) {
            const auto& org = orgs[static_cast<std::size_t>(i) % orgs.size()];
            // 7 and 11 share no factor, so the seconds run 0, 7, 3, 10 and so on through all
            // eleven values before repeating. Rows 0 and 11 tie at second 0, and with five
            // organisations in turn they fall to A and B.
            std::string at = second_at((i * 7) % 11);
            // The size is read before the row is appended, so the first row gets written 0.
            rows[kind].push_back(
                Row{at, kit.put(kind, org, {{"name", "r" + std::to_string(i)}}, {}, at), org, rows[kind].size()});
        }
    }

    // The page as the full sort gives it, and the number of rows seen.
    std::pair<std::vector<std::string>, std::int64_t> expected(const std::string& kind,
                                                               const std::function<bool(const Row&)>& seen,
                                                               std::uint64_t limit, std::uint64_t offset) {
        std::vector<Row> visible;
        for (const auto& r : rows[kind])
            if (seen(r)) visible.push_back(r);
        // The operands are swapped to sort both keys downwards: of two rows at the same second
        // with written 0 and 11, the one with 11 comes first. written is unique within a resource,
        // so no two rows compare equal.
        std::sort(visible.begin(), visible.end(),
                  [](const Row& a, const Row& b) { return std::tie(b.at, b.written) < std::tie(a.at, a.written); });
        std::vector<std::string> ids;
        // An offset at or past the end gives no ids, while the total still counts all visible
        // rows.
        for (std::size_t i = offset; i < visible.size() && ids.size() < limit; ++i) ids.push_back(visible[i].id);
        return {ids, static_cast<std::int64_t>(visible.size())};
    }
};

TEST_F(NewestFirstTest, PagesAreSlicesOfTheFullOrder) {
    // A stands twice in the cycle of five, so it owns 36 of the 90 rows and the other three
    // entries 18 each.
    const std::vector<std::optional<std::string>> orgs{"A", "B", std::nullopt, "C", "A"};
    for (const char* kind : {"counters", "snotes", "gnotes"}) fill(kind, orgs, 90);
    // More organisations than the merged read takes on: the page is sorted whole, with the same result.
    std::vector<std::optional<std::string>> many{std::nullopt};
    for (int i = 0; i < 20; ++i) many.push_back("org-" + std::to_string(i));
    fill("memos", many, 120);

    auto any = [](const Row&) { return true; };
    // An absent organisation differs from an empty string, so in("") matches none of the rows, not
    // even those without an organisation.
    auto in = [](std::optional<std::string> org) { return [org](const Row& r) { return r.org == org; }; };
    auto own_or_none = [](const Row& r) { return r.org == "A" || !r.org; };
    struct Case {
        const char* name;
        Actor actor;
        std::string resource;
        std::optional<std::string> org;  // the org argument
        std::function<bool(const Row&)> seen;
    };
    // A member of A who asks for B still gets the rows of A: the org argument narrows a
    // superadmin's list but does not move a member to another organisation.
    const Case cases[] = {
        {"superadmin, every organisation", superadmin(), "counters", std::nullopt, any},
        {"superadmin, one organisation", superadmin(), "counters", "B", in("B")},
        {"superadmin, unknown organisation", superadmin(), "counters", "Z", in("Z")},
        {"member, own organisation", person("u-ann", "A"), "counters", "B", in("A")},
        {"member without organisation", person("u-lone", std::nullopt), "counters", std::nullopt, in("")},
        {"member, shared rows", person("u-ann", "A"), "snotes", std::nullopt, own_or_none},
        {"superadmin, shared rows", superadmin(), "snotes", std::nullopt, any},
        {"member, global rows", person("u-ann", "A"), "gnotes", std::nullopt, any},
        {"superadmin, many organisations", superadmin(), "memos", std::nullopt, any},
        {"member, many organisations", person("u-ann", "org-3"), "memos", std::nullopt, in("org-3")},
    };
    // Limit and offset. On 90 visible rows {13, 80} leaves a short page of 10; {5, 118} is empty
    // there but gives the last 2 of the 120 memos; {5, 200} lies beyond them all.
    const std::pair<std::uint64_t, std::uint64_t> pages[] = {{1, 0}, {7, 5}, {50, 0}, {13, 29}, {13, 80},
                                                             {500, 1}, {5, 118}, {5, 200}};
    for (const auto& c : cases) {
        for (auto [limit, offset] : pages) {
            for (bool named : {false, true}) {
                ListQuery q = set_limit(ListQuery{}, limit);
                q.offset = offset;
                q.org = c.org;
                // Naming the sort must give the same pages as leaving it out, ties included.
                if (named) q = set_sort(q, "updated_at", true);
                auto page = list_docs(kit.as(c.actor), c.resource, q);
                ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().message;
                auto [ids, total] = expected(c.resource, c.seen, limit, offset);
                EXPECT_EQ(ids_of(page->items), ids) << c.name << ", limit " << limit << ", offset " << offset;
                EXPECT_EQ(page->total, total) << c.name;
                EXPECT_EQ(page->limit, limit);
                EXPECT_EQ(page->offset, offset);
            }
        }
    }
}

}  // namespace
}  // namespace vuo
