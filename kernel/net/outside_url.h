#pragma once
// Web addresses that people enter: only plain http and https, without credentials, whose every address is
// public (unless the operator allows private networks).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/url.h"

namespace vuo {

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
};

// An address that passed check_outside_url, with the socket addresses it was checked against (never empty,
// in the resolver's order).
struct CheckedUrl {
    Url url;
    std::vector<SocketAddress> addresses;
    std::uint16_t port = 0;     // the written port, else the scheme's default
    bool host_is_name = false;  // false for IPv4 and IPv6 literals
};

// invalid "not a valid web address", "only http and https addresses are allowed", "addresses with a user name
// or password are not allowed", "the address has no host"; unavailable "cannot look up <host>", "the address
// does not resolve"; forbidden "that address points inside a private network, which is not allowed".
Result<CheckedUrl> check_outside_url(std::string_view text);

inline constexpr std::string_view kPrivateAddressRefusal =
    "that address points inside a private network, which is not allowed";

// The unspecified addresses (0.0.0.0/8, ::), link-local ones (169.254.0.0/16, fe80::/10) and the cloud
// metadata services (169.254.169.254, fd00:ec2::254), also when written inside an IPv6 address. They are no
// one's service, whoever configured them.
bool is_never_a_service(const IpAddress& address);

// For the few addresses only system administrators set (identity providers): this computer and private
// networks are allowed, addresses that are never a service are refused with kPrivateAddressRefusal. The other
// checks and refusals are those of check_outside_url.
Result<CheckedUrl> check_administered_url(std::string_view text);

bool is_public_ipv4(std::uint32_t address);  // the address in host order, a.b.c.d = a << 24 | ...
bool is_public_ip(const IpAddress& address);
bool any_private_address(const std::vector<SocketAddress>& addresses);

// The literal text of an address: dotted IPv4, or IPv6 in its short form without brackets.
std::string ip_text(const IpAddress& address);
// A dotted IPv4 or bare IPv6 literal; none for anything else.
std::optional<IpAddress> parse_ip(std::string_view text);

// Looks up a host name: none when the look-up fails, else the addresses in the resolver's order (maybe none).
using NameResolver = std::function<std::optional<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
// getaddrinfo with SOCK_STREAM.
std::optional<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port);
// Replaces the resolver for the whole process and answers the one before; an empty function restores
// system_resolve. Tests use it so that no real name is ever looked up.
NameResolver set_name_resolver(NameResolver resolver);

}  // namespace vuo
