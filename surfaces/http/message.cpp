/*
 * Header look-up and editing for requests and responses, plus small builders that pair a body with
 * its content type. Names are compared byte by byte, so both stored names and the ones asked for
 * must be in lower case.
 */
#include "surfaces/http/message.h"

namespace vuo {

static std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

void HttpResponse::remove_header(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
}

void HttpResponse::set_header(std::string_view name, std::string value) {
    // Removing first leaves exactly one value for the name, now at the end of the list.
    remove_header(name);
    headers.emplace_back(std::string(name), std::move(value));
}

bool is_header_text(std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\t') continue;
        if (c < 32 || c > 126) return false;
    }
    return true;
}

HttpResponse text_response(unsigned status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

HttpResponse json_response(unsigned status, std::string compact_json) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(compact_json);
    return r;
}

HttpResponse json_response(unsigned status, std::shared_ptr<const std::string> compact_json) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", "application/json");
    // body stays empty here, as payload() prefers the shared text; a null pointer would therefore
    // send an empty answer.
    r.shared_body = std::move(compact_json);
    return r;
}

}  // namespace vuo
