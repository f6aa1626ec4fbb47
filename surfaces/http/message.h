#pragma once
// One HTTP request and one answer as the route handlers see them, free of the network library's types.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/text.h"

namespace vuo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // names in lower case, in arrival order

struct HttpRequest {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the raw request target
    std::string path;    // the target up to "?", not decoded
    std::string query;   // the text after the first "?", not decoded
    HeaderList headers;
    std::map<std::string, std::string> params;  // path parameters, percent-decoded
    std::string body;    // the whole body, for routes that buffer it
    std::string client_ip;
    bool head = false;   // a HEAD request served by a GET route

    // The first value of a header (name in lower case).
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    unsigned status = 200;
    HeaderList headers;
    std::string body;
    // Bytes that live as long as the program (the built-in web files), sent without a copy; wins over body.
    std::optional<std::string_view> static_body;
    // Bytes shared with a cache that never changes them, sent without a copy; wins over body.
    std::shared_ptr<const std::string> shared_body;

    std::string_view payload() const {
        if (static_body) return *static_body;
        if (shared_body) return *shared_body;
        return body;
    }

    std::optional<std::string> header(std::string_view name) const;
    // Replaces every earlier value of the name.
    void set_header(std::string_view name, std::string value);
    void remove_header(std::string_view name);
};

// Every byte is visible ASCII (33..126), a space or a tab.
bool is_header_text(std::string_view text);

HttpResponse text_response(unsigned status, std::string body);
HttpResponse json_response(unsigned status, std::string compact_json);
HttpResponse json_response(unsigned status, std::shared_ptr<const std::string> compact_json);

}  // namespace vuo
