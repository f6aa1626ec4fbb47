// The download of ingest.url: one GET through the checked, pinned client, its body streamed piece by piece
// into the file store. The head decides before any body byte whether the answer is worth storing.
#include <optional>

#include "kernel/engine/engine.h"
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

    bool head_seen = false;
    std::string mime;
    std::optional<FileWriter> writer;
    std::optional<Error> stopped;

    OutboundRequest request;
    request.url = checked.url;
    request.stall_seconds = seconds;
    request.on_head = [&](long status, const HttpHeaders& headers) {
        head_seen = true;
        if (auto moved = redirect_refusal(status)) {
            stopped = invalid(std::move(*moved));
            return false;
        }
        if (status < 200 || status > 299) {
            stopped = unavailable("The address answered with an error (code " + std::to_string(status) +
                                  "). Check it and try again.");
            return false;
        }
        if (auto length = announced_length(headers); length && *length > limit_mb * 1048576ull) {
            stopped = invalid("The file is larger than the limit of " + std::to_string(limit_mb) + " MB.");
            return false;
        }
        for (const auto& [n, v] : headers)
            if (ascii_lower(n) == "content-type") {
                mime = mime_of(v);
                break;
            }
        auto begun = begin_file_write(ctx);
        if (!begun) {
            stopped = begun.error();
            return false;
        }
        writer.emplace(std::move(*begun));
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        if (!writer) return false;
        if (auto r = write_file_chunk(*writer, piece); !r) {
            stopped = r.error();
            return false;
        }
        return true;
    };

    auto sent = client.send(request);
    auto give_up = [&](Error error) -> Result<Document> {
        if (writer) discard_file_write(std::move(*writer));
        return error;
    };
    if (stopped) return give_up(*stopped);
    if (!sent) {
        if (sent.error().kind != ErrorKind::unavailable) return give_up(sent.error());
        return give_up(unavailable(head_seen ? kInterrupted : kNoAnswer));
    }
    // An answer without a head callback (none should come) or a body the client cut is no whole file.
    if (!writer || sent->body_cut) return give_up(unavailable(head_seen ? kInterrupted : kNoAnswer));
    return finish_file_write(std::move(*writer), name_of(checked.url), mime, "download");
}

}  // namespace vuo
