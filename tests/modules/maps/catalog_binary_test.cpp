// The two map commands through the real `vuo` program on a fresh data folder.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

// Handed to every run of the program below, so that they all work under the same setting.
const char* const kCatalogBinaryEnv = "VUO_NOMINATIM_URL=";

TEST(MapCatalogBinaryTest, TheCatalogueAndWhatIsHereFromTheCommandLine) {
    BinaryFolder f;
    // The data folder has to be set up before the other commands can use it.
    ASSERT_EQ(f.vuo("--data data init", kCatalogBinaryEnv).exit, 0);
    auto catalog = f.local("--json run maps.layer_catalog", kCatalogBinaryEnv);
    ASSERT_EQ(catalog.exit, 0) << catalog.err;
    Json answer = Json::parse(catalog.out);
    EXPECT_EQ(answer.size(), 6u);
    ASSERT_EQ(answer["servers"].size(), 10u);
    EXPECT_EQ(answer["off"].size(), 5u);
    // Without this flag a list that lacks the server would pass, since the check inside the loop
    // would not run.
    bool found = false;
    for (const auto& s : answer["servers"])
        if (s["name"] == "OpenStreetMap") {
            found = true;
            EXPECT_EQ(s["url"], "https://tile.openstreetmap.org/{z}/{x}/{y}.png");
        }
    EXPECT_TRUE(found);

    auto source = f.local("--json create sources --json " + shell_quote(R"({"name":"Bar points"})"), kCatalogBinaryEnv);
    ASSERT_EQ(source.exit, 0) << source.err;
    // The later calls address the source by this id.
    const std::string sid = Json::parse(source.out)["id"];
    Json features = Json::array();
    // The points lie at longitudes 10.0, 10.1 and 10.2 on latitude 50, roughly 7 km apart. A
    // question asked at the first one should therefore find "p1" alone.
    for (int i = 0; i < 3; ++i)
        features.push_back(Json{{"type", "Feature"},
                                {"geometry", {{"type", "Point"}, {"coordinates", {10.0 + 0.1 * i, 50.0}}}},
                                {"properties", {{"name", "p" + std::to_string(i + 1)}}}});
    Json add{{"source", sid}, {"features", {{"type", "FeatureCollection"}, {"features", features}}}};
    ASSERT_EQ(f.local("--json run sources.add_features --json-args " + shell_quote(add.dump()), kCatalogBinaryEnv).exit, 0);

    auto here = f.local("--json run maps.feature_info --json-args " +
                            shell_quote(R"({"source":")" + sid + R"(","lon":10.0,"lat":50.0})"),
                        kCatalogBinaryEnv);
    ASSERT_EQ(here.exit, 0) << here.err;
    Json near = Json::parse(here.out);
    EXPECT_EQ(near["type"], "FeatureCollection");
    ASSERT_EQ(near["features"].size(), 1u);
    EXPECT_EQ(near["features"][0]["label"], "p1");
    // The question is asked at the very coordinates of the point, so the distance is exactly zero.
    EXPECT_EQ(near["features"][0]["distance_km"], 0.0);

    // Half a degree beyond the limit is refused with exit code 2; it is not wrapped round to
    // -179.5.
    auto far = f.local("--json run maps.feature_info --json-args " +
                           shell_quote(R"({"source":")" + sid + R"(","lon":180.5,"lat":50.0})"),
                       kCatalogBinaryEnv);
    EXPECT_EQ(far.exit, 2);
    // Both output streams are searched, so the check does not depend on which one carries the
    // message.
    EXPECT_NE((far.out + far.err).find("The point must be a longitude from -180 to 180 and a latitude from -90 to 90."),
              std::string::npos)
        << far.out << far.err;
}

}  // namespace
}  // namespace vuo
