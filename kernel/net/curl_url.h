#pragma once
// libcurl's own reading of an address, owned for one scope; used to check that libcurl sees what we checked.
#include <curl/curl.h>

#include <optional>
#include <string>

namespace vuo {

struct CurlUrl {
    CURLU* u = curl_url();
    CurlUrl() = default;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    ~CurlUrl() { curl_url_cleanup(u); }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(u, which, &out, flags) != CURLUE_OK) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

}  // namespace vuo
