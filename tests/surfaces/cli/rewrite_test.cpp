/*
 * Checks how rewrite_arguments changes a command line before it is parsed: the whole list goes in
 * and the whole list is compared, so arguments that should stay are covered as well.
 */
#include <gtest/gtest.h>

#include "surfaces/cli/rewrite.h"

namespace vuo {
namespace {

// The first element of in and out is the program's name, as in argv; name only labels a failure.
struct RewriteCase {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> out;
};

// "--json" is both a switch and a way to give a body. It becomes "--body-json" only when the
// value, after any white space, starts with a brace or bracket, and the value itself is left
// untouched. In "--json --json {}" the first is followed by no JSON and stays a switch. A sort
// value with a leading hyphen is joined by "=", so it cannot be taken for an option.
TEST(CliRewriteTest, JsonBodyAndSortPairs) {
    const std::vector<RewriteCase> cases = {
        {"json before an object", {"vuo", "create", "roles", "--json", "{\"a\":1}"},
         {"vuo", "create", "roles", "--body-json", "{\"a\":1}"}},
        {"json before spaces and a brace keeps the spaces", {"vuo", "--json", "  {}"}, {"vuo", "--body-json", "  {}"}},
        {"json before a list after a no-break space", {"vuo", "--json", "\u00a0[1]"}, {"vuo", "--body-json", "\u00a0[1]"}},
        {"json equals a list", {"vuo", "create", "x", "--json=[1, 2]"}, {"vuo", "create", "x", "--body-json=[1, 2]"}},
        {"json equals spaces then an object", {"vuo", "--json= {}"}, {"vuo", "--body-json= {}"}},
        {"json last stays the switch", {"vuo", "list", "users", "--json"}, {"vuo", "list", "users", "--json"}},
        {"json before an option stays", {"vuo", "list", "--json", "--limit", "5"}, {"vuo", "list", "--json", "--limit", "5"}},
        {"json equals nothing stays", {"vuo", "--json="}, {"vuo", "--json="}},
        {"json equals a word stays", {"vuo", "--json=word"}, {"vuo", "--json=word"}},
        {"capitals are not rewritten", {"vuo", "--JSON", "{}"}, {"vuo", "--JSON", "{}"}},
        {"longer names are not rewritten", {"vuo", "--jsonx={}"}, {"vuo", "--jsonx={}"}},
        {"after a separator still rewritten", {"vuo", "get", "--", "--json", "{}"}, {"vuo", "get", "--", "--body-json", "{}"}},
        {"two in a row", {"vuo", "--json", "--json", "{}"}, {"vuo", "--json", "--body-json", "{}"}},
        {"sort with a hyphen value is joined", {"vuo", "list", "x", "--sort", "-updated_at"},
         {"vuo", "list", "x", "--sort=-updated_at"}},
        {"sort with a plain value stays", {"vuo", "list", "x", "--sort", "name"}, {"vuo", "list", "x", "--sort", "name"}},
        {"sort last stays", {"vuo", "list", "x", "--sort"}, {"vuo", "list", "x", "--sort"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_arguments(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace vuo
