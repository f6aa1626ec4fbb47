// The webhook signature's HMAC against the published test vectors.
#include <gtest/gtest.h>

#include "kernel/random_id.h"
#include "modules/notify/webhook.h"

namespace vuo {
namespace {

TEST(WebhookSigningTest, HmacSha256GivesTheRfc4231Cases) {
    // Case 2: a short key; case 6: a 131-byte key, longer than the block.
    EXPECT_EQ(lower_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(lower_hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(webhook_signature("Jefe", "what do ya want for nothing?"),
              "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace vuo
