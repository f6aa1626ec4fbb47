/*
 * Streams the body of an HTTP answer into a stored file through callbacks set on the request. The
 * head callback must accept the answer and open the writer before a body piece is taken; pieces
 * then go to the file directly or gathered in blocks. A callback that gives up leaves its reason
 * in `stopped` and returns false. After the send, each failure discards the begun file, and only a
 * complete answer returns the writer.
 */
#include "kernel/files/file_download.h"

#include <string>
#include <utility>

namespace vuo {

Result<FileWriter> stream_answer_to_file(const Context& ctx, HttpClient& client, OutboundRequest request,
                                         const AnswerIntoFile& steps) {
    bool head_seen = false;
    std::optional<FileWriter> writer;
    std::optional<Error> stopped;
    std::string pending;
    // `pending` is shorter than a block before each append, so a piece of up to one block fits
    // without growing the string.
    if (steps.block > 0) pending.reserve(2 * steps.block);

    auto write = [&](std::string_view bytes) {
        if (auto written = write_file_chunk(*writer, bytes); !written) {
            stopped = steps.write_failed ? steps.write_failed(written.error()) : written.error();
            return false;
        }
        return true;
    };
    auto flush = [&]() {
        // Writes all that is held, the short end included: with a block of 4 and 6 bytes held,
        // chunks of 4 and 2. With block 0 nothing is ever held, so the loop does not start.
        for (std::size_t at = 0; at < pending.size(); at += steps.block)
            if (!write(std::string_view(pending).substr(at, steps.block))) return false;
        pending.clear();
        return true;
    };

    request.on_head = [&](long status, const HttpHeaders& headers) {
        head_seen = true;
        if (steps.head)
            if (auto refused = steps.head(status, headers)) {
                stopped = std::move(*refused);
                return false;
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
        if (steps.piece)
            if (auto refused = steps.piece(*writer, piece)) {
                stopped = std::move(*refused);
                return false;
            }
        if (steps.block == 0) return write(piece);
        pending.append(piece);
        return pending.size() < steps.block || flush();
    };

    auto sent = client.send(request);
    auto give_up = [&](Error error) -> Result<FileWriter> {
        if (writer) discard_file_write(std::move(*writer));
        return error;
    };
    auto unfinished = [&](const Error* failure) {
        if (steps.unfinished) return steps.unfinished(failure, head_seen);
        return failure ? *failure : unavailable("the answer ended before it was whole");
    };
    // Checked before the result of send, so the callback's own reason is the one reported.
    if (stopped) return give_up(*stopped);
    if (!sent) return give_up(unfinished(&sent.error()));
    // An answer without a head callback (none should come) or a body the client cut is no whole file.
    if (!writer || sent->body_cut) return give_up(unfinished(nullptr));
    if (steps.whole)
        if (auto refused = steps.whole(*sent)) return give_up(std::move(*refused));
    // The last bytes are written only after steps.whole has accepted the answer. A failed flush
    // has always set `stopped`.
    if (!flush()) return give_up(*stopped);
    return std::move(*writer);
}

}  // namespace vuo
