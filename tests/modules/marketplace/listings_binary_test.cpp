// Listing refusals through the real program with --local: the exit code of each kind of refusal, and the
// published listing as sqlite3 reads it from the data folder.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace listings_binary_test {

// The steps share one data folder, so init must run first and the source must exist before a
// listing can offer it. ASSERT guards the steps whose output later ones need, such as the parsed
// ids.
TEST(ListingsBinaryTest, LocalRefusalsAndPublish) {
    testing::BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto source = f.local("--json create sources --body-json '{\"name\":\"Roads\"}'");
    ASSERT_EQ(source.exit, 0) << source.err;
    const std::string s = Json::parse(source.out)["id"];
    struct Case {
        std::string args;
        int exit;
        std::string message;
    };
    // The exit code tells the kinds of refusal apart: 2 for a missing item id, 4 for an item that
    // cannot be found, 3 for a kind that may not be created at all.
    const Case cases[] = {
        {"create listings --body-json '{\"title\":\"T\",\"asset_kind\":\"source\"}'", 2, "Choose which item you want to offer."},
        {"create listings --body-json '{\"title\":\"T\",\"asset_kind\":\"source\",\"asset_id\":\"nope\"}'", 4,
         "that item was not found in your organization"},
        {"create subscription_requests --body-json '{\"listing\":\"x\"}'", 3, "Access requests cannot be created this way"},
    };
    for (const Case& c : cases) {
        auto r = f.local(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args;
        // A substring search, so the program may print other text around the message.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    auto listing = f.local("--json create listings --body-json '{\"title\":\"Roads\",\"asset_kind\":\"source\",\"asset_id\":\"" + s + "\"}'");
    ASSERT_EQ(listing.exit, 0) << listing.err;
    const std::string id = Json::parse(listing.out)["id"];
    auto published = f.local("action listings " + id + " publish");
    ASSERT_EQ(published.exit, 0) << published.err;
    // json_type gives 'text' for a stored string, so this checks that a time was written without
    // depending on its value.
    EXPECT_EQ(f.sql("select json_extract(data,'$.visibility'), json_type(data,'$.published_at') from docs where id = '" + id + "'"),
              "public|text\n");
    ASSERT_EQ(f.local("action listings " + id + " unpublish").exit, 0);
    // A stored JSON null would have the type 'null' and the row would read draft|0. The 1
    // therefore proves that unpublish removed the key itself.
    EXPECT_EQ(f.sql("select json_extract(data,'$.visibility'), json_type(data,'$.published_at') is null from docs where id = '" + id + "'"),
              "draft|1\n");
}

}  // namespace listings_binary_test
}  // namespace vuo
