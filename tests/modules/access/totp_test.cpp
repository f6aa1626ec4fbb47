/*
 * Tests one-time codes made from a shared secret and the time, the Base32 text form of such
 * secrets, and recovery codes. Expected values come from two sources: literals fixed in the tests,
 * and the oathtool program, which works out the same codes independently. A raw secret goes
 * straight to the code functions, while oathtool gets its Base32 form, so an encoding error also
 * shows up as a code mismatch. The tests share only two constants that hold one secret in both
 * forms, and they can run in any order.
 */
#include "modules/access/totp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "kernel/accounts/secrets.h"

namespace vuo {
namespace {

const std::string kRfcSecret = "12345678901234567890";
const std::string kRfcBase32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Debian's oathtool, the outside oracle: the code of a Base32 secret at a Unix time.
std::string oathtool_code(const std::string& base32, std::uint64_t time) {
    // Errors are hidden and the exit status is not read, so a missing or failing oathtool gives an
    // empty string. The comparisons then fail; they are not skipped.
    std::string command = "oathtool --totp -b -N '@" + std::to_string(time) + "' " + base32 + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[64];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(AccessTotpTest, CodesMatchTheStandardsTestValuesAndOathtool) {
    // The second and third times are two seconds apart but fall in steps 37037036 and 37037037, so
    // their codes differ. 1234567890 is exactly the first second of a step, and 20000000000 does
    // not fit in 32 bits.
    struct Case {
        std::uint64_t time;
        const char* code;
    } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                 {1234567890, "005924"}, {2000000000, "279037"}, {20000000000ull, "353130"}};
    for (const auto& c : cases) {
        EXPECT_EQ(totp_code(kRfcSecret, c.time, 6), c.code) << c.time;
        EXPECT_EQ(totp_code(kRfcSecret, c.time, 6), oathtool_code(kRfcBase32, c.time)) << c.time;
    }
    // Fewer digits means the tail of the same number: 287082 above is the end of 94287082.
    EXPECT_EQ(totp_code(kRfcSecret, 59, 8), "94287082");
    EXPECT_EQ(totp_code(kRfcSecret, 59, 12), "094287082");  // capped at 9 digits
    // Zero digits is not raised to one, which would give the last digit, 2.
    EXPECT_EQ(totp_code(kRfcSecret, 59, 0), "0");
    std::string random_secret = random_bytes(20);
    std::string encoded = base32_encode(random_secret);
    for (std::uint64_t t : {1700000000ull, 1700000029ull, 1999999999ull})
        EXPECT_EQ(totp_code(random_secret, t, 6), oathtool_code(encoded, t)) << t;
}

// A code is good for its own step and one step either side, and only if its step is later than the
// last one used. With now = 1111111109 the step is 37037036, so 37037035 to 37037037 pass and
// 37037034 does not. A refusal is expected to report step - 1, so callers must read accepted
// before step.
TEST(AccessTotpTest, ChecksOneStepEitherWayExactlyAndOnlyAfterTheLastUsedStep) {
    const std::uint64_t now = 1111111109;  // 29 s into its step
    const std::uint64_t step = now / 30;
    // s * 30 is the first second of step s; any second of that step gives the same code.
    auto code_at = [&](std::uint64_t s) { return totp_code(kRfcSecret, s * 30, 6); };
    struct Case {
        const char* name;
        std::string code;
        std::optional<std::uint64_t> last;
        bool accepted;
        std::uint64_t step;
    } cases[] = {
        {"next step", code_at(step + 1), std::nullopt, true, step + 1},
        {"current step", code_at(step), std::nullopt, true, step},
        {"previous step", code_at(step - 1), std::nullopt, true, step - 1},
        {"two steps back", code_at(step - 2), std::nullopt, false, step - 1},
        {"without the leading zero", "81804", std::nullopt, false, step - 1},
        {"with a space inside", "081 804", std::nullopt, false, step - 1},
        {"used once already", code_at(step), step, false, step - 1},
        {"a later step after a used one", code_at(step + 1), step, true, step + 1},
        {"an earlier step after a used one", code_at(step - 1), step - 1, false, step - 1},
    };
    for (const auto& c : cases) {
        auto r = check_totp(kRfcSecret, c.code, now, c.last);
        EXPECT_EQ(r.accepted, c.accepted) << c.name;
        EXPECT_EQ(r.step, c.step) << c.name;
    }
    // Ties the typed rows above to the real code: "81804" and "081 804" are refused for their
    // form, not for wrong digits.
    EXPECT_EQ(code_at(step), "081804");
    EXPECT_FALSE(check_totp("", "081804", now).accepted);
    // At the first step of time the previous step is the current one.
    EXPECT_TRUE(check_totp(kRfcSecret, totp_code(kRfcSecret, 5, 6), 5).accepted);
}

// Base32 packs 5 bits into a character, so 20 bytes (160 bits) fill exactly 32 characters. The
// single byte "f" is 01100110, split into 01100 (M) and 11000 (Y, two zero bits added), and is
// written without padding. Decoding skips spaces, dashes and trailing "=", but 0, 1, 8 and
// non-ASCII bytes make the whole text invalid.
TEST(AccessTotpTest, Base32ReadsGroupedPaddedAndLowerCaseTextAlike) {
    EXPECT_EQ(base32_encode(kRfcSecret), kRfcBase32);
    EXPECT_EQ(base32_encode("f"), "MY");
    EXPECT_EQ(base32_encode(""), "");
    EXPECT_EQ(base32_encode(random_bytes(20)).size(), 32u);
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", kRfcSecret},
        {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", kRfcSecret},
        {"GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ", kRfcSecret},
        {"GEZD-GNBV-GY3T-QOJQ-GEZD-GNBV-GY3T-QOJQ====", kRfcSecret},
        {"MY", std::string("f")},
        {"GEZ0", std::nullopt},
        {"GEZ1", std::nullopt},
        {"GEZ8", std::nullopt},
        {"GEZ\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base32_decode(c.text), c.bytes) << c.text;
}

TEST(AccessTotpTest, RecoveryCodesHaveTheirShapeAndHashAlikeHoweverTyped) {
    auto codes = new_recovery_codes(8);
    ASSERT_EQ(codes.size(), 8u);
    std::regex shape("^[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{4}$");
    std::set<std::string> distinct(codes.begin(), codes.end());
    EXPECT_EQ(distinct.size(), 8u);
    for (const auto& code : codes) EXPECT_TRUE(std::regex_match(code, shape)) << code;
    // The last literal is split because E and F are hex digits and would otherwise be read as part
    // of the \xa9 escape. Spaces, dashes, case and the non-ASCII letter all drop out before
    // hashing.
    auto hashes = hash_recovery_codes({"ABCD EFGH-1234", "abcd-efgh-1234", "abcdefgh1234", "ABCD\xc3\xa9" "EFGH1234"});
    ASSERT_EQ(hashes.size(), 4u);
    for (const auto& h : hashes) EXPECT_EQ(h, sha256_hex("abcdefgh1234"));
    EXPECT_EQ(normalize_recovery_code(" Ab-9 "), "ab9");
}

}  // namespace
}  // namespace vuo
