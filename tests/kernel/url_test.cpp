#include <gtest/gtest.h>

#include "kernel/url.h"

namespace vuo {
namespace {

std::string written(std::string_view text) {
    auto u = parse_url(text);
    if (!u) return "error: " + u.error().message;
    return url_text(*u);
}

TEST(UrlParseTest, WritesTheStandardForm) {
    struct Case {
        std::string text;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"HTTP://EXAMPLE.COM", "http://example.com/"},
             {"https://Example.com:443/a/./b/../c?x=1 y#f g", "https://example.com/a/c?x=1%20y#f%20g"},
             {"http://münchen.de/straße", "http://xn--mnchen-3ya.de/stra%C3%9Fe"},
             {"http://\u1E9E.de/", "http://xn--zca.de/"},
             {"http://stra\u1E9Ee.DE/\u1E9E", "http://xn--strae-oqa.de/%E1%BA%9E"},
             {"http://%E1%BA%9E.de/", "http://xn--zca.de/"},
             {"http://ß.de/", "http://xn--zca.de/"},
             {"http://0x7F.1:80", "http://127.0.0.1/"},
             {"http:\\\\example.com\\a", "http://example.com/a"},
             {"http:example.com", "http://example.com/"},
             {"http:////example.com//a", "http://example.com//a"},
             {"http://[0:0::1]:8080", "http://[::1]:8080/"},
             {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
             {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
             {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
             {"http://user:p w@x.y", "http://user:p%20w@x.y/"},
             {"http://a@b@c:d@x.y/", "http://a%40b%40c:d@x.y/"},
             {"http://:pw@x.y/", "http://:pw@x.y/"},
             {"http://ex\tample.com", "http://example.com/"},
             {" \x01http://x.y/\n ", "http://x.y/"},
             {"http://x.y:0080/", "http://x.y/"},
             {"https://x.y:80/", "https://x.y:80/"},
             {"http://x.y:/", "http://x.y/"},
             {"http://x.y?q", "http://x.y/?q"},
             {"http://x.y#", "http://x.y/#"},
             {"http://x.y/%2e/a/%2E%2e/b/c/..", "http://x.y/b/"},
             {"http://x.y/a/..", "http://x.y/"},
             {"http://x.y/a/.", "http://x.y/a/"},
             {"http://x.y/{a}^`\"<>", "http://x.y/%7Ba%7D%5E%60%22%3C%3E"},
             {"http://x.y/?a='b'&c=<d>", "http://x.y/?a=%27b%27&c=%3Cd%3E"},
             {"http://x.y/#a`b", "http://x.y/#a%60b"},
             {"http://x.y/a%zz", "http://x.y/a%zz"},
             {"http://192.168.0.010/", "http://192.168.0.8/"},
             {"http://4294967295/", "http://255.255.255.255/"},
             {"http://1.2.3.4./", "http://1.2.3.4/"},
             {"http://0x/", "http://0.0.0.0/"},
             {"http://EX%41MPLE.com/", "http://example.com/"},
             {"http://example.com./", "http://example.com./"},
             {"smtps://mail.example.com:465", "smtps://mail.example.com:465/"},
             {"smtp://mail.example.com:25", "smtp://mail.example.com:25/"},
         }) {
        EXPECT_EQ(written(c.text), c.want) << c.text;
    }
}

TEST(UrlParseTest, RefusesWhatIsNoAddress) {
    for (const std::string& bad : std::vector<std::string>{
             "example.com", "http://", "http://exa mple.com", "http://[::1", "http://x.y:65536", "http://1.2.3.4.5",
             "http://xn--a.com", "http://a\u200Db.com", "", "1http://x.y", "http://user@/", "http://x.y:8a/",
             "http://[::1]x/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[1::2::3]/", "http://256.0.0.1/",
             "http://1.2.3.0x100/", "http://4294967296/", "http://09/", "http://a%25b.com/", "http://a<b.com/",
             "http://a^b.com/", "http://x.y:99999999999999999999/", "http://\xFF.com/", "http://a%ffb.com/"}) {
        auto u = parse_url(bad);
        ASSERT_FALSE(u.ok()) << bad << " gave " << url_text(*u);
        EXPECT_EQ(u.error().message, "must be a web address") << bad;
    }
}

TEST(UrlParseTest, OtherSchemesStopAfterTheScheme) {
    for (const char* other : {"ftp://x.y", "mailto:a@b.c", "localhost:8080", "ftp://exa mple", "file:///etc/passwd",
                              "javascript:alert(1)", "ws://x.y/"}) {
        auto u = parse_url(other);
        ASSERT_FALSE(u.ok()) << other;
        EXPECT_EQ(u.error().message, "must be an http or https address") << other;
    }
}

TEST(UrlParseTest, KeepsTheParts) {
    auto u = parse_url("https://ann:s%20cret@Sub.Example.org:8443/a/b?q=1#top");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->username, "ann");
    EXPECT_EQ(u->password, "s%20cret");
    EXPECT_EQ(u->host, "sub.example.org");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "q=1");
    EXPECT_EQ(u->fragment, "top");
    auto plain = parse_url("http://x.y");
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->port.has_value());
    EXPECT_FALSE(plain->query.has_value());
    EXPECT_FALSE(plain->fragment.has_value());
}

}  // namespace
TEST(UrlKeysTest, HidesKeyParametersAndNothingElse) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"https://tiles.example.org/{z}/{x}/{y}.png?access_token=sk-123&style=dark",
         "https://tiles.example.org/{z}/{x}/{y}.png?access_token=********&style=dark"},
        {"https://a.example.org/t?KEY=abc", "https://a.example.org/t?KEY=********"},
        {"https://a.example.org/t?ApiKey=abc&x=1#frag", "https://a.example.org/t?ApiKey=********&x=1#frag"},
        {"https://a.example.org/t?api_key=1&api-key=2&token=3", "https://a.example.org/t?api_key=********&api-key=********&token=********"},
        {"https://a.example.org/t?key=PASTE_YOUR_KEY", "https://a.example.org/t?key=PASTE_YOUR_KEY"},
        {"https://a.example.org/t?keyboard=1&monkey=2", "https://a.example.org/t?keyboard=1&monkey=2"},
        {"https://a.example.org/t?api%5Fkey=s", "https://a.example.org/t?api%5Fkey=********"},
        {"https://a.example.org/plain", "https://a.example.org/plain"},
        {"not an address ?key=1", "********"},
        {"", "********"},
    };
    for (const auto& c : cases) EXPECT_EQ(hide_url_keys(c.text), c.shown) << c.text;
}

}  // namespace vuo
