// The built-in providers and the kept search results in a real data folder, through the real program and
// sqlite3: each built-in provider made once, made again after a rename, and a search's kept rows.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace acquisition_binary_test {

using testing::BinaryFolder;
using testing::shell_quote;

// The steps build on each other: init makes the providers, a later list must not double them, and
// a list after the rename must make the missing one again. The search then has to use that new
// provider.
TEST(AcquisitionBinaryTest, BuiltInProvidersAndKeptScenes) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // Ends at the equals sign so that a quoted name can be appended. A null org limits the count
    // to rows that belong to no single organisation.
    const std::string count = "select count(*) from docs where kind = 'imagery_providers' and org is null and json_extract(data, '$.name') = ";
    auto providers = [&] {
        return f.sql(count + "'Demo imagery'") + f.sql(count + "'Sentinel-2 (free, Earth Search)'");
    };
    EXPECT_EQ(providers(), "1\n1\n");
    // sqlite3 joins columns with "|" and prints a JSON true as 1.
    EXPECT_EQ(f.sql("select json_extract(data, '$.kind'), json_extract(data, '$.builtin'), json_extract(data, '$.enabled'), "
                    "json_extract(data, '$.products'), json_extract(data, '$.description') from docs where kind = "
                    "'imagery_providers' and json_extract(data, '$.name') = 'Demo imagery'"),
              "demo|1|1|[\"optical\",\"sar\"]|Invented sample imagery, the same every time. Use it to try searching, "
              "ordering and delivery.\n");
    // json_type shows how the price is stored: "real" means a floating-point number, where a whole
    // number would give "integer".
    EXPECT_EQ(f.sql("select json_extract(data, '$.kind'), json_extract(data, '$.collection'), json_type(data, '$.price_per_km2'), "
                    "json_extract(data, '$.max_download_mb'), json_extract(data, '$.products') from docs where kind = "
                    "'imagery_providers' and json_extract(data, '$.name') = 'Sentinel-2 (free, Earth Search)'"),
              "stac|sentinel-2-l2a|real|500|[\"optical\"]\n");
    ASSERT_EQ(f.local("list imagery_providers").exit, 0);
    EXPECT_EQ(providers(), "1\n1\n");

    std::string demo = f.sql("select id from docs where kind = 'imagery_providers' and json_extract(data, '$.name') = 'Demo imagery'");
    // Cuts at the line end, since a newline inside the id would split the shell command below.
    demo = demo.substr(0, demo.find('\n'));
    auto renamed = f.local("update imagery_providers " + demo + " --body-json '{\"name\":\"Old demo\"}'");
    ASSERT_EQ(renamed.exit, 0) << renamed.err;
    ASSERT_EQ(f.local("list imagery_providers").exit, 0);
    EXPECT_EQ(providers(), "1\n1\n");
    std::string fresh = f.sql("select id from docs where kind = 'imagery_providers' and json_extract(data, '$.name') = 'Demo imagery'");
    fresh = fresh.substr(0, fresh.find('\n'));
    // A built-in provider is found again by its name, so the renamed row no longer counts and a
    // new row with its own id takes its place.
    EXPECT_NE(fresh, demo);

    const Json p = {{"type", "Polygon"}, {"coordinates", {{{10.05, 48.05}, {10.15, 48.05}, {10.15, 48.15}, {10.05, 48.15}, {10.05, 48.05}}}}};
    const Json args = {{"geometry", p}, {"from", "2025-01-01"}, {"to", "2025-03-01"}, {"limit", 500}};
    // The JSON is full of double quotes, so it is shell-quoted to arrive as one argument.
    auto searched = f.local("--json run acquire.search --json-args " + shell_quote(args.dump()));
    ASSERT_EQ(searched.exit, 0) << searched.err;
    Json answer = Json::parse(searched.out);
    // The search names no provider; it must pick the new demo row, not the renamed one.
    EXPECT_EQ(answer["provider"], fresh);
    const std::string org = answer.empty() ? "" : f.sql("select org from docs where kind = 'users' limit 1");
    // Kept scenes last 604800 seconds, which is 7 days. The lower bound of 604795 allows five
    // seconds between the search and this query. Both comparisons print 1 when they hold.
    const std::string rows = f.sql("select count(*), min(expires_at - strftime('%s','now')) >= 604795, "
                                   "max(expires_at - strftime('%s','now')) <= 604800 from kv where key like 'acquire:scene:" +
                                   org.substr(0, org.find('\n')) + ":" + fresh + ":%'");
    EXPECT_EQ(rows, std::to_string(answer["scenes"].size()) + "|1|1\n");
    // The dates are swapped, so the command must fail with exit code 2 and explain itself on the
    // error stream.
    auto refused = f.local("run acquire.search --json-args " + shell_quote(Json{{"geometry", p}, {"from", "2025-03-01"}, {"to", "2025-01-01"}}.dump()));
    EXPECT_EQ(refused.exit, 2);
    EXPECT_NE(refused.err.find("The last day must not come before the first day."), std::string::npos) << refused.err;
}

}  // namespace acquisition_binary_test
}  // namespace vuo
