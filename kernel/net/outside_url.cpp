/*
 * Decides whether an address given as text may be called, and yields the parsed address together
 * with the IP addresses that were judged. Both public checks go through check_url_by: trim and
 * parse, refuse credentials and other schemes, read the host as a literal or look it up, then hold
 * the IP addresses against one of two rules. A single bad address refuses the whole. The IPv6
 * forms recognised as carrying an IPv4 address are judged by the IPv4 rules. Lookups go through a
 * process-wide resolver that set_name_resolver can replace under a mutex.
 */
#include "kernel/net/outside_url.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "kernel/net/private_urls.h"
#include "kernel/text.h"

namespace vuo {

namespace {

std::mutex resolver_mutex;
// An empty slot, as at the start, means system_resolve.
NameResolver& resolver_slot() {
    static NameResolver r;
    return r;
}

// Hands out a copy, so a slow lookup runs without the lock and a resolver swapped in meanwhile
// does not disturb it.
NameResolver current_resolver() {
    std::lock_guard<std::mutex> guard(resolver_mutex);
    return resolver_slot();
}

// Reads network order: bytes 192, 168, 1, 2 give 0xC0A80102. The casts come before the shifts
// because a byte of 128 or more shifted by 24 would not fit an int.
std::uint32_t v4_at(const IpAddress& a, int offset) {
    return static_cast<std::uint32_t>(a.bytes[offset]) << 24 | static_cast<std::uint32_t>(a.bytes[offset + 1]) << 16 |
           static_cast<std::uint32_t>(a.bytes[offset + 2]) << 8 | static_cast<std::uint32_t>(a.bytes[offset + 3]);
}

bool all_zero(const IpAddress& a, int from, int to) {
    for (int i = from; i < to; ++i)
        if (a.bytes[i] != 0) return false;
    return true;
}

// The first `bits` bits of the address equal those of the prefix.
bool in_prefix(const IpAddress& a, std::initializer_list<std::uint8_t> prefix, int bits) {
    int i = 0;
    for (auto byte : prefix) {
        int take = bits - i * 8;
        if (take <= 0) break;
        // 28 bits take three whole bytes and 4 bits of the fourth, with mask 0xF0. The list must
        // cover all `bits`, since bytes it lacks are not compared.
        std::uint8_t mask = take >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - take));
        if ((a.bytes[i] & mask) != (byte & mask)) return false;
        ++i;
    }
    return true;
}

}  // namespace

bool is_public_ipv4(std::uint32_t a) {
    struct Range {
        std::uint32_t base;
        int bits;
    };
    static const Range kRanges[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
        {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
    };
    for (const auto& r : kRanges) {
        // A 12-bit range has mask 0xFFF00000, so 0xAC1F0001 masks to 0xAC100000 and is refused,
        // while 0xAC200001 passes that range. A base needs zeros below its prefix or it never
        // matches.
        std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
        if ((a & mask) == r.base) return false;
    }
    return true;
}

bool is_public_ip(const IpAddress& a) {
    if (!a.v6) return is_public_ipv4(v4_at(a, 0));
    // Addresses that carry an IPv4 address are judged as that address: mapped ::ffff:a.b.c.d and
    // translated ::ffff:0:a.b.c.d.
    if (all_zero(a, 0, 10) && a.bytes[10] == 0xFF && a.bytes[11] == 0xFF) return is_public_ipv4(v4_at(a, 12));
    if (all_zero(a, 0, 8) && a.bytes[8] == 0xFF && a.bytes[9] == 0xFF && a.bytes[10] == 0 && a.bytes[11] == 0)
        return is_public_ipv4(v4_at(a, 12));
    if (all_zero(a, 0, 15) && (a.bytes[15] == 0 || a.bytes[15] == 1)) return false;
    if (a.bytes[0] == 0xFF || (a.bytes[0] & 0xFE) == 0xFC) return false;
    // Testing only the top bit covers fe80 to feff, link-local and the former site-local range
    // together.
    if (a.bytes[0] == 0xFE && (a.bytes[1] & 0x80) == 0x80) return false;
    if (in_prefix(a, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64) || in_prefix(a, {0x20, 0x01, 0, 0}, 32) ||
        in_prefix(a, {0x20, 0x01, 0x0D, 0xB8}, 32) || in_prefix(a, {0x20, 0x01, 0x00, 0x10}, 28) ||
        in_prefix(a, {0x20, 0x01, 0x00, 0x20}, 28) || in_prefix(a, {0x3F, 0xFF, 0x00}, 20) ||
        in_prefix(a, {0x5F, 0x00}, 16))
        return false;
    if (all_zero(a, 0, 12)) return is_public_ipv4(v4_at(a, 12));
    if (in_prefix(a, {0x00, 0x64, 0xFF, 0x9B}, 32)) {
        // Only the well-known prefix carries an IPv4 address in its last 32 bits.
        if (all_zero(a, 4, 12)) return is_public_ipv4(v4_at(a, 12));
        return false;
    }
    // 2002::/16 holds the IPv4 address in bytes 2 to 5: 2002:a00:1:: is judged as 0x0A000001 and
    // refused.
    if (a.bytes[0] == 0x20 && a.bytes[1] == 0x02) return is_public_ipv4(v4_at(a, 2));
    return true;
}

// One private address among public ones is enough. An empty list answers false, so check_url_by
// turns that case away before.
bool any_private_address(const std::vector<SocketAddress>& addresses) {
    for (const auto& s : addresses)
        if (!is_public_ip(s.ip)) return true;
    return false;
}

std::string ip_text(const IpAddress& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
    return buf;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    std::string s(text);
    IpAddress a;
    // inet_pton takes only four dotted decimals as IPv4, so a short form such as 127.1 is no
    // literal here; check_url_by sends it to the resolver and judges what comes back.
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    a.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

std::optional<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type each address could come back once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
    std::vector<IpAddress> out;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        IpAddress a;
        if (ai->ai_family == AF_INET) {
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            a.v6 = true;
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(a);
    }
    freeaddrinfo(found);
    return out;
}

NameResolver set_name_resolver(NameResolver resolver) {
    std::lock_guard<std::mutex> guard(resolver_mutex);
    NameResolver before = std::move(resolver_slot());
    resolver_slot() = std::move(resolver);
    return before;
}

bool is_never_a_service(const IpAddress& a) {
    auto v4_never = [](std::uint32_t v4) {
        return (v4 >> 24) == 0 || (v4 >> 16) == 0xA9FE;  // 0.0.0.0/8, 169.254.0.0/16
    };
    if (!a.v6) return v4_never(v4_at(a, 0));
    // ::ffff:a.b.c.d, ::a.b.c.d and 64:ff9b::a.b.c.d reach the IPv4 address they carry.
    if (all_zero(a, 0, 10) && a.bytes[10] == 0xFF && a.bytes[11] == 0xFF) return v4_never(v4_at(a, 12));
    if (all_zero(a, 0, 12)) return all_zero(a, 12, 15) ? a.bytes[15] == 0 : v4_never(v4_at(a, 12));
    if (in_prefix(a, {0x00, 0x64, 0xFF, 0x9B}, 32) && all_zero(a, 4, 12)) return v4_never(v4_at(a, 12));
    if (a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80) return true;  // fe80::/10
    // fd00:ec2::254, the metadata service of one cloud over IPv6.
    static const IpAddress kMetadata6 = [] {
        IpAddress m;
        m.v6 = true;
        m.bytes = {0xFD, 0x00, 0x0E, 0xC2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
        return m;
    }();
    return a.bytes == kMetadata6.bytes;
}

namespace {

// public_only yields to private_urls_allowed(); the other rule ignores that switch, lets loopback
// and private networks through and refuses only what is_never_a_service names.
enum class AddressRule { public_only, any_but_never_a_service };

Result<CheckedUrl> check_url_by(std::string_view text, AddressRule rule) {
    std::string_view trimmed = valid_utf8(text) ? trim_white(text) : text;
    auto parsed = parse_url(trimmed);
    if (!parsed) {
        // Matches parse_url's message word for word; if that wording changes, another scheme is
        // answered as an invalid address.
        if (parsed.error().message == "must be an http or https address")
            return invalid("only http and https addresses are allowed");
        return invalid("not a valid web address");
    }
    CheckedUrl checked;
    checked.url = std::move(*parsed);
    const Url& url = checked.url;
    if (url.scheme != "http" && url.scheme != "https") return invalid("only http and https addresses are allowed");
    if (!url.username.empty() || url.password_given)
        return invalid("addresses with a user name or password are not allowed");
    checked.port = url.port ? *url.port : (url.scheme == "https" ? 443 : 80);
    // Must come before front() and back() below, which need a non-empty host.
    if (url.host.empty()) return invalid("the address has no host");

    std::string host = url.host;
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (auto literal = parse_ip(host)) {
        checked.addresses.push_back({*literal, checked.port});
    } else {
        checked.host_is_name = true;
        NameResolver resolver = current_resolver();
        auto found = resolver ? resolver(host, checked.port) : system_resolve(host, checked.port);
        if (!found) return unavailable("cannot look up " + host);
        if (found->empty()) return unavailable("the address does not resolve");
        // The order is kept, since a pinned HttpClient connects to the first one; all are judged
        // below.
        for (const auto& ip : *found) checked.addresses.push_back({ip, checked.port});
    }
    bool refused = false;
    if (rule == AddressRule::public_only) {
        // The switch lifts the judgement only; parsing and lookup have already had to succeed.
        refused = !private_urls_allowed() && any_private_address(checked.addresses);
    } else {
        for (const auto& a : checked.addresses) refused = refused || is_never_a_service(a.ip);
    }
    if (refused) return forbidden(std::string(kPrivateAddressRefusal));
    return checked;
}

}  // namespace

Result<CheckedUrl> check_outside_url(std::string_view text) { return check_url_by(text, AddressRule::public_only); }

Result<CheckedUrl> check_administered_url(std::string_view text) {
    return check_url_by(text, AddressRule::any_but_never_a_service);
}

}  // namespace vuo
