#pragma once
// The one parser of web addresses: the WHATWG URL Standard for http and https (and smtp and smtps, which are
// read the same way but have no default port), absolute addresses only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace vuo {

struct Url {
    std::string scheme;    // lower case
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    bool password_given = false;  // a ":" stood in the user information, even before an empty password
    std::string host;      // as written out: a lower-case ASCII domain, a dotted IPv4 address or "[" IPv6 "]"
    std::optional<std::uint16_t> port;  // none for the scheme's default port
    std::string path;                   // as written out, beginning with "/"
    std::optional<std::string> query;     // without its "?"
    std::optional<std::string> fragment;  // without its "#"
};

// invalid "must be a web address" when the text is not an address, invalid "must be an http or https address"
// when it names another scheme (the text after such a scheme is not read).
Result<Url> parse_url(std::string_view text);

// The standard's serialisation, such as "https://example.com/a?b#c".
std::string url_text(const Url& url);

// The application/x-www-form-urlencoded byte serialiser: letters, digits and *-._ stay, a space is "+",
// every other byte is %XX in upper case.
std::string form_urlencode(std::string_view text);

// The address with the value of every query parameter named key, apikey, api_key, api-key, access_token or
// token (ASCII case-insensitively) replaced by "********", except the placeholder "PASTE_YOUR_KEY". The rest
// stays exactly as written; a text that is not a web address becomes "********" whole.
std::string hide_url_keys(std::string_view text);

}  // namespace vuo
