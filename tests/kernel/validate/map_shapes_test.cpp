#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kernel/json.h"
#include "kernel/validate/validate.h"

namespace vuo {
namespace {

// The shapes the web map's drawing tools and helpers make must all be stored without complaint,
// the circle cut at the antimeridian included.
TEST(ValidateMapShapesTest, EveryShapeTheMapMakesIsValid) {
    const auto path = std::filesystem::path(__FILE__).parent_path() / "../../web/fixtures/map-shapes.json";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    const Json fixture = Json::parse(in, nullptr, false);
    ASSERT_FALSE(fixture.is_discarded());
    const Json& shapes = fixture.at("shapes");
    ASSERT_EQ(shapes.size(), 7u);
    for (const auto& shape : shapes) {
        auto r = validate_geojson(shape.at("geometry"));
        EXPECT_TRUE(r) << shape.at("name").get<std::string>() << ": " << (r ? "" : r.error().message);
    }
}

}  // namespace
}  // namespace vuo
