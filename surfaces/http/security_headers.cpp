/*
 * Stamps the protective headers on an answer, choosing two of them by request path and content
 * type, so the content type must be set before the call.
 */
#include "surfaces/http/security_headers.h"

namespace vuo {

// Tab and 32 to 126 pass, as does empty text.
static bool visible_ascii(std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

void security_headers(HttpResponse& response, std::string_view path) {
    response.set_header("x-content-type-options", "nosniff");
    response.set_header("referrer-policy", "no-referrer");
    response.set_header("x-frame-options", "DENY");
    response.set_header("permissions-policy", "camera=(), microphone=(), geolocation=()");
    if (path.starts_with("/api/")) response.set_header("cache-control", "no-store");
    auto type = response.header("content-type");
    // A policy the answer already has is kept; "text/html; charset=utf-8" counts as HTML too.
    if (type && visible_ascii(*type) && type->starts_with("text/html") && !response.header("content-security-policy"))
        response.set_header("content-security-policy", kContentSecurityPolicy);
}

}  // namespace vuo
