// Class-number answers far past the byte range are refused before any conversion; built also under the
// undefined-behaviour sanitizer with float-cast-overflow, where a cast first would stop the program.
#include <gtest/gtest.h>

#include <limits>

#include "modules/models/image_segment.h"

namespace {

TEST(PictureSegmentCastTest, HugeClassNumbersAreRefusedNotCast) {
    vuo::PictureModelSettings settings;
    for (float big : {255.0f, 1e10f, 3.4e38f, std::numeric_limits<float>::max()}) {
        vuo::ModelOutput answer{"classes", {1, 16, 16}, std::vector<float>(256, 2.0f)};
        answer.values[17] = big;
        auto refused = vuo::segment_chip_classes(answer, settings, 16);
        ASSERT_FALSE(refused) << big;
        EXPECT_EQ(refused.error().message, "The model gives more than 254 classes. Vuo Zurur keeps up to 254.");
    }
    vuo::ModelOutput fine{"classes", {1, 2, 2}, {0, 254, 3, 1}};
    auto kept = vuo::segment_chip_classes(fine, settings, 2);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::vector<std::uint8_t>{0, 254, 3, 1}));
}

}  // namespace
