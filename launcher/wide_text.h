#pragma once
// UTF-16 texts for the Windows calls, built the same way on every platform.
#include <string>
#include <string_view>

namespace vuo::launcher {

// UTF-8 to UTF-16 code units followed by one terminating 0 unit; each byte that does not belong to a
// well-formed sequence becomes U+FFFD, so a damaged path still shows.
std::u16string to_wide_nul(std::string_view text);

}  // namespace vuo::launcher
