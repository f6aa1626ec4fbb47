// Stored passwords and generated secrets, as the first administrator and the test kit use them.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>

#include "kernel/accounts/password.h"
#include "kernel/accounts/secrets.h"
#include "kernel/base64.h"
#include "tests/support/process.h"

using namespace vuo;

namespace {

// Checks the PBKDF2-SHA256 derivation, the stored password text built on it, and the random
// secrets. The derivation is compared with fixed answers and then with the openssl program; after
// that it serves to put stored texts together by hand, which verify_password must accept or
// refuse. This helper turns derived bytes into lower-case hex so that both comparisons are made on
// text. It walks the bytes as unsigned char, since a byte from 0x80 up could otherwise be negative
// and index before the digits.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // High half first, and two digits even for small bytes: 0x0f becomes "0f", so the text is
        // twice as long as the bytes.
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TEST(FirstAdminHashTest, Pbkdf2KnownAnswers) {
    EXPECT_EQ(hex(pbkdf2_sha256("password", "salt", 1, 32)),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(hex(pbkdf2_sha256("password", "salt", 2, 32)),
              "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
    // A count of 0 runs as one round, which the stored form relies on further down.
    EXPECT_EQ(pbkdf2_sha256("password", "salt", 0, 32), pbkdf2_sha256("password", "salt", 1, 32));
    EXPECT_EQ(pbkdf2_sha256("password", "salt", 1, 0), "");
    // SHA-256 yields 32 bytes a block, so 40 bytes need a second block. The first block must not
    // depend on the length asked for.
    EXPECT_EQ(pbkdf2_sha256("password", "salt", 1, 40).substr(0, 32), pbkdf2_sha256("password", "salt", 1, 32));
}

// The stored cost, checked against OpenSSL's own command-line derivation run as a separate program.
TEST(FirstAdminHashTest, Pbkdf2MatchesTheOpensslProgramAtTheStoredCost) {
    struct Case {
        const char* password;
        const char* salt;
    };
    for (const Case& c : {Case{"password", "salt"}, Case{"correct horse battery", "a 16-byte salt!!"}, Case{"x", "y"}}) {
        // Password and salt go through the shell with their option prefix as one quoted word;
        // without the quotes the spaces in "correct horse battery" would split it.
        auto r = vuo::testing::run_shell("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt " +
                                         vuo::testing::shell_quote(std::string("pass:") + c.password) + " -kdfopt " +
                                         vuo::testing::shell_quote(std::string("salt:") + c.salt) +
                                         " -kdfopt iter:210000 PBKDF2");
        ASSERT_EQ(r.exit, 0) << r.err;
        // OpenSSL prints upper-case pairs joined by colons.
        std::string theirs;
        // Keeping hex digits alone drops the colons and the final newline: "12:0F" becomes "120f",
        // the form hex() gives.
        for (char ch : r.out)
            if (std::isxdigit(static_cast<unsigned char>(ch))) theirs += static_cast<char>(std::tolower(ch));
        EXPECT_EQ(hex(pbkdf2_sha256(c.password, c.salt, 210000, 32)), theirs) << c.password;
    }
}

TEST(FirstAdminHashTest, StoredFormAndChecks) {
    // The same password gives two different texts because each call draws its own salt, and both
    // must still verify. The cost of 1000 keeps the test quick.
    std::string a = hash_password("correct horse", 1000);
    std::string b = hash_password("correct horse", 1000);
    EXPECT_NE(a, b);
    // The lengths follow from base64 without padding at 6 bits a character: a 16-byte salt is 128
    // bits, so 22 characters, and a 32-byte key is 256 bits, so 43.
    EXPECT_TRUE(std::regex_match(a, std::regex("^pbkdf2-sha256\\$1000\\$[A-Za-z0-9+/]{22}\\$[A-Za-z0-9+/]{43}$"))) << a;
    EXPECT_TRUE(verify_password("correct horse", a));
    EXPECT_TRUE(verify_password("correct horse", b));
    EXPECT_FALSE(verify_password("correct horsE", a));

    auto parts = [&](const std::string& count, const std::string& salt, const std::string& key) {
        return "pbkdf2-sha256$" + count + "$" + salt + "$" + key;
    };
    // The derivations take the raw 16 salt bytes while the stored text carries their base64 form;
    // verify_password has to decode the salt before it derives.
    std::string salt = base64_unpadded("0123456789abcdef");
    std::string key1 = base64_unpadded(pbkdf2_sha256("pw", "0123456789abcdef", 1, 32));
    std::string key3 = base64_unpadded(pbkdf2_sha256("pw", "0123456789abcdef", 3, 32));
    struct Case {
        const char* name;
        std::string stored;
        bool ok;
    };
    // Pieces after the fourth are ignored. The count may carry a plus sign but no minus or space,
    // and 4294967296 is 2^32, one more than 32 bits hold. Count 0 is paired with key1 because it
    // runs as one round.
    const Case cases[] = {
        {"plain", parts("3", salt, key3), true},
        {"a fifth piece", parts("3", salt, key3) + "$extra", true},
        {"a plus sign", parts("+3", salt, key3), true},
        {"count 0 is one round", parts("0", salt, key1), true},
        {"a short key is checked with its own length", parts("3", salt, key3.substr(0, 22)), true},
        {"wrong count", parts("2", salt, key3), false},
        {"negative count", parts("-1", salt, key3), false},
        {"count too large", parts("4294967296", salt, key3), false},
        {"empty count", parts("", salt, key3), false},
        {"count with a space", parts("1 0", salt, key3), false},
        {"padding", parts("3", salt + "==", key3), false},
        {"empty key", parts("3", salt, ""), false},
        {"other scheme", "bcrypt$3$" + salt + "$" + key3, false},
        {"too few pieces", "pbkdf2-sha256$3$" + salt, false},
        {"bad character", parts("3", salt, key3.substr(0, 42) + "*"), false},
    };
    // A malformed text is answered with false, just like a wrong password.
    for (const auto& c : cases) EXPECT_EQ(verify_password("pw", c.stored), c.ok) << c.name;
}

TEST(FirstAdminHashTest, Base64IsStrictAndUnpadded) {
    // Lengths 0 to 6 cover each remainder of a division by 3. The last value needs its explicit
    // length because it starts with a zero byte.
    for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
        std::string text = base64_unpadded(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_EQ(decode_base64_unpadded(text), bytes) << text;
    }
    EXPECT_EQ(base64_unpadded("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_unpadded("fo"), "Zm8");
    EXPECT_FALSE(decode_base64_unpadded("Zm8=").has_value());
    // Three characters carry 18 bits for 2 bytes, so 2 are left over. In "Zm8" they are 00, in
    // "Zm9" they are 01, and accepting both would give one value two spellings.
    EXPECT_FALSE(decode_base64_unpadded("Zm9").has_value()) << "left-over bits must be zero";
    // One character holds 6 bits, too few for a byte; the "-" below belongs to the URL alphabet,
    // not to this one.
    EXPECT_FALSE(decode_base64_unpadded("Z").has_value());
    EXPECT_FALSE(decode_base64_unpadded("Zm-v").has_value());
}

TEST(FirstAdminHashTest, GeneratedSecrets) {
    std::string p = random_password();
    EXPECT_TRUE(std::regex_match(p, std::regex("^[A-Za-z0-9]{20}$"))) << p;
    EXPECT_NE(p, random_password());
    EXPECT_TRUE(std::regex_match(new_token(), std::regex("^vuo_[0-9a-f]{64}$")));
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The filter is checked with fixed input, since random output cannot show what was dropped or
    // cut.
    EXPECT_EQ(keep_alnum_20("a+b/c"), "abc");
    EXPECT_EQ(keep_alnum_20(std::string(30, 'x')).size(), 20u);
    std::string uuid = random_uuid_bytes();
    ASSERT_EQ(uuid.size(), 16u);
    // Version 4 sits in the high half of byte 6, and the variant is the top two bits of byte 8,
    // which must be 10.
    EXPECT_EQ(static_cast<unsigned char>(uuid[6]) >> 4, 4);
    EXPECT_EQ(static_cast<unsigned char>(uuid[8]) & 0xC0, 0x80);
}

}  // namespace
