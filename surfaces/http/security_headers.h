#pragma once
// The headers every answer carries, the framework's own refusals and the web pages included.
#include <string_view>

#include "surfaces/http/message.h"

namespace vuo {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
    "media-src 'self' blob:; font-src 'self' data:; connect-src 'self'; frame-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'";

// `path` is the request path as it arrived.
void security_headers(HttpResponse& response, std::string_view path);

}  // namespace vuo
