#pragma once
// An answer of the outbound client streamed into a new stored file's writer: the head is judged before a
// byte is kept, and every way the transfer ends short discards the writer.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/files/file_store.h"
#include "kernel/net/http_client.h"

namespace vuo {

struct AnswerIntoFile {
    // The final answer's status and headers, before the writer begins: an error refuses the answer.
    std::function<std::optional<Error>(long status, const HttpHeaders& headers)> head;
    // Each piece before it is kept (a limit, progress): an error stops the transfer.
    std::function<std::optional<Error>(const FileWriter& writer, std::string_view piece)> piece;
    // What a failed write becomes; the store's own error when unset.
    std::function<Error(const Error& failed)> write_failed;
    // What a transfer that did not end whole becomes: `failure` is the client's error when no answer came,
    // null for an answer without a head or with a cut body; `head_seen` says whether a head came first.
    std::function<Error(const Error* failure, bool head_seen)> unfinished;
    // The whole answer, before its last gathered bytes are written: an error refuses it.
    std::function<std::optional<Error>(const OutboundResponse& answer)> whole;
    // The client's pieces gathered into writes of this many bytes; 0 writes each as it comes.
    std::size_t block = 0;
};

// Sends `request` with on_head and on_body of its own and answers the writer holding the whole body, for the
// caller to finish or discard. Every failure discards the writer and answers the error.
Result<FileWriter> stream_answer_to_file(const Context& ctx, HttpClient& client, OutboundRequest request,
                                         const AnswerIntoFile& steps);

}  // namespace vuo
