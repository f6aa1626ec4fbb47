#pragma once
// What the mailed links of the access module are made of: the link itself and its expiry date for people.
#include <optional>
#include <string>
#include <string_view>

namespace vuo {

// The public address without its trailing "/", then "/#/", the page, "?token=" and the token.
std::string mailed_link(const std::string& public_url, const std::string& page, const std::string& token);

// The calendar date of an RFC 3339 time in its own offset, as day (no leading zero), English month name
// and four-digit year; none when the text is not such a time.
std::optional<std::string> long_date(std::string_view time_text);

}  // namespace vuo
