// The outside-address check: forms, credentials, ports, public and private ranges, the resolver seam and
// the operator's switch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernel/net/outside_url.h"
#include "kernel/net/private_urls.h"

using namespace vuo;

namespace {

// Replaces the resolver for one test and puts the system's back afterwards.
struct FakeResolver {
    // Hosts in the order they were looked up. Tests use it to show that literal addresses cause no
    // lookup and to see the form in which a name arrives.
    std::vector<std::string> asked;
    // The installed function keeps a pointer to this object, so the object must stay where it is
    // until its destructor clears the resolver.
    explicit FakeResolver(std::function<std::optional<std::vector<IpAddress>>(const std::string&)> answer) {
        set_name_resolver([this, answer](const std::string& host, std::uint16_t) {
            asked.push_back(host);
            return answer(host);
        });
    }
    ~FakeResolver() { set_name_resolver({}); }
};

// For literals that are known to parse; the result is dereferenced unchecked.
IpAddress ip(const char* text) { return *parse_ip(text); }

// These tests need the override off; the fake peer of other tests may have turned it on.
struct OverrideOff {
    // This initializer runs before the constructor's body, so it holds the setting from before the
    // override is turned off.
    bool was = private_urls_override();
    OverrideOff() { set_private_urls_override(false); }
    ~OverrideOff() { set_private_urls_override(was); }
};

}  // namespace

TEST(OutsideUrlTest, FormsAndCredentials) {
    OverrideOff off;
    // Names resolve to a public address here, which leaves the form of the text as the only ground
    // for refusal.
    FakeResolver none([](const std::string&) { return std::vector<IpAddress>{ip("93.184.216.34")}; });
    struct Case {
        const char* text;
        const char* message;  // null: accepted
    };
    // A user name, a password or even a lone colon before the @ is refused, while an empty part
    // without a colon passes.
    const Case cases[] = {
        {"ftp://x", "only http and https addresses are allowed"},
        {"mailto:a@b.c", "only http and https addresses are allowed"},
        {"file:///x", "only http and https addresses are allowed"},
        {"smtp://mail.example.test", "only http and https addresses are allowed"},
        {"example.com", "not a valid web address"},
        {"http://u:@h/", "addresses with a user name or password are not allowed"},
        {"http://:@h/", "addresses with a user name or password are not allowed"},
        {"http://u@h/", "addresses with a user name or password are not allowed"},
        {"http://:p@h/", "addresses with a user name or password are not allowed"},
        {"http://@h/", nullptr},
    };
    for (const auto& c : cases) {
        auto r = check_outside_url(c.text);
        if (!c.message) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message;
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(OutsideUrlTest, PortsOfLiterals) {
    OverrideOff off;
    // A lookup would fail with this resolver, so success also shows that literals do without one.
    FakeResolver never([](const std::string&) { return std::nullopt; });
    // Without a port in the text the scheme decides, 80 or 443; a written port wins. The spaces
    // around the first address are dropped.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {" http://1.2.3.4 ", 80}, {"https://1.2.3.4", 443}, {"http://1.2.3.4:8080/", 8080}};
    for (const auto& [text, port] : cases) {
        auto r = check_outside_url(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        ASSERT_EQ(r->addresses.size(), 1u);
        EXPECT_EQ(r->addresses[0].port, port);
        EXPECT_EQ(ip_text(r->addresses[0].ip), "1.2.3.4");
        EXPECT_FALSE(r->host_is_name);
    }
    EXPECT_TRUE(never.asked.empty());
}

TEST(OutsideUrlTest, PrivateAndPublicRanges) {
    OverrideOff off;
    FakeResolver never([](const std::string&) { return std::nullopt; });
    const char* refused[] = {
        "http://10.0.0.1/",          "http://127.0.0.1/",           "http://169.254.1.1/",
        "http://100.64.0.0/",        "http://0.0.0.0/",             "http://[::1]/",
        "http://[::ffff:192.168.1.1]/", "http://[2002:c0a8:101::1]/", "http://2130706433/",
        "http://0x7f.1/",            "http://[::ffff:0:7f00:1]/",   "http://[64:ff9b:1::102:304]/",
        "http://[64:ff9b::1:0:102:304]/", "http://[2001:10::1]/",   "http://[2001:20::1]/",
        "http://[3fff::1]/",         "http://[5f00::1]/",           "http://[fe80::1]/",
        "http://[fc00::1]/",         "http://[ff02::1]/",           "http://[2001:db8::1]/",
        "http://[2001::1]/",         "http://[::]/",                "http://[::7f00:1]/",
        "http://255.255.255.255/",   "http://192.0.2.1/",
    };
    for (const char* text : refused) {
        auto r = check_outside_url(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind, ErrorKind::forbidden) << text;
        EXPECT_EQ(r.error().message, "that address points inside a private network, which is not allowed") << text;
    }
    const char* passing[] = {
        "http://100.63.255.255/", "http://172.15.255.255/", "http://172.32.0.0/", "http://[64:ff9b::102:304]/",
        "http://[::ffff:0:102:304]/", "http://[2a00:1450::1]/", "http://8.8.8.8/",
    };
    for (const char* text : passing) EXPECT_TRUE(check_outside_url(text)) << text;
    // Shows that the number forms, too, were read as addresses and not looked up as names.
    EXPECT_TRUE(never.asked.empty());
}

TEST(OutsideUrlTest, NamesGoThroughTheResolver) {
    OverrideOff off;
    // Tells a failed lookup, nullopt, from one that worked but found nothing, an empty list. Both
    // end as unavailable, with different messages.
    FakeResolver resolver([](const std::string& host) -> std::optional<std::vector<IpAddress>> {
        if (host == "nowhere.example.test") return std::nullopt;
        if (host == "empty.example.test") return std::vector<IpAddress>{};
        // One private address among the results is enough to refuse the whole name, even when a
        // public one comes first.
        if (host == "mixed.example.test") return std::vector<IpAddress>{ip("1.2.3.4"), ip("10.0.0.1")};
        return std::vector<IpAddress>{ip("1.2.3.4"), ip("2a00:1450::1")};
    });
    auto failed = check_outside_url("http://nowhere.example.test/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(failed.error().message, "cannot look up nowhere.example.test");
    auto empty = check_outside_url("https://empty.example.test/");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(empty.error().message, "the address does not resolve");
    auto mixed = check_outside_url("http://mixed.example.test/");
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().kind, ErrorKind::forbidden);
    auto fine = check_outside_url("https://Files.Example.TEST:8443/x");
    ASSERT_TRUE(fine);
    EXPECT_TRUE(fine->host_is_name);
    ASSERT_EQ(fine->addresses.size(), 2u);
    // The port of the URL is attached to the resolved addresses, here to the second one.
    EXPECT_EQ(fine->addresses[1].port, 8443);
    // The resolver is given the lower-case name, although the URL was written with capitals.
    EXPECT_EQ(resolver.asked.back(), "files.example.test");
}

TEST(OutsideUrlTest, TheOperatorSwitchTakesExactWords) {
    // With the override off, only the environment variable can let the loopback address through.
    OverrideOff off;
    const char* before = std::getenv("VUO_ALLOW_PRIVATE_URLS");
    // Copied because setenv may invalidate the text behind the pointer. Afterwards the pointer
    // only tells whether the variable was set at all, so an empty value is restored as empty and
    // not removed.
    std::string saved = before ? before : "";
    const std::pair<const char*, bool> cases[] = {{"on", false}, {"TRUE", false}, {" 1", false},
                                                  {"1", true},   {"true", true},   {"yes", true}};
    for (const auto& [value, allowed] : cases) {
        setenv("VUO_ALLOW_PRIVATE_URLS", value, 1);
        // The variable changes between calls in one process, so the check must not hold on to the
        // first value it reads.
        EXPECT_EQ(check_outside_url("http://127.0.0.1/").ok(), allowed) << value;
    }
    if (before) setenv("VUO_ALLOW_PRIVATE_URLS", saved.c_str(), 1);
    else unsetenv("VUO_ALLOW_PRIVATE_URLS");
}
