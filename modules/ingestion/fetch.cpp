// The download of ingest.url: one GET through the checked, pinned client, its body streamed piece by piece
// into the file store. The head decides before any body byte whether the answer is worth storing.
#include <optional>

#include "kernel/engine/engine.h"
#include "kernel/files/file_download.h"
#include "kernel/files/file_store.h"
#include "kernel/net/http_client.h"
#include "kernel/text.h"
#include "modules/ingestion/load.h"

namespace vuo {

namespace {

const char* const kNoAnswer = "The address did not answer. Check it and try again.";
const char* const kInterrupted = "The download was interrupted. Try again.";

// The type before its first ";" when every byte is visible ASCII or a tab; else empty (chosen by name).
std::string mime_of(const std::optional<std::string>& header) {
    if (!header) return "";
    for (unsigned char c : *header)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return "";
    std::string_view v = *header;
    v = v.substr(0, v.find(';'));
    return std::string(trim_white(v));
}

// The last path segment as written (still percent-encoded); "download" for none or an empty one.
std::string name_of(const Url& url) {
    std::string_view path = url.path;
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty()) return "download";
    return truncate_text(last, 200);
}

}  // namespace

Result<Document> fetch_to_stored_file(const Context& ctx, const std::string& address, std::uint64_t seconds) {
    auto made = http_client_for_url(address, seconds);
    if (!made) return made.error();
    auto& [client, checked] = *made;
    const std::uint64_t limit_mb = ctx.engine->config.max_upload_mb;

    std::string mime;
    OutboundRequest request;
    request.url = checked.url;
    request.stall_seconds = seconds;
    AnswerIntoFile steps;
    steps.head = [&](long status, const HttpHeaders& headers) -> std::optional<Error> {
        if (auto moved = redirect_refusal(status)) return invalid(std::move(*moved));
        if (status < 200 || status > 299)
            return unavailable("The address answered with an error (code " + std::to_string(status) +
                               "). Check it and try again.");
        if (auto length = announced_length(headers); length && *length > limit_mb * 1048576ull)
            return invalid("The file is larger than the limit of " + std::to_string(limit_mb) + " MB.");
        for (const auto& [n, v] : headers)
            if (ascii_lower(n) == "content-type") {
                mime = mime_of(v);
                break;
            }
        return std::nullopt;
    };
    steps.unfinished = [](const Error* failure, bool head_seen) {
        if (failure && failure->kind != ErrorKind::unavailable) return *failure;
        return unavailable(head_seen ? kInterrupted : kNoAnswer);
    };
    auto writer = stream_answer_to_file(ctx, client, std::move(request), steps);
    if (!writer) return writer.error();
    return finish_file_write(std::move(*writer), name_of(checked.url), mime, "download");
}

}  // namespace vuo
