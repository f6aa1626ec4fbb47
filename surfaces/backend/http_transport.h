#pragma once
// The remote backend's only way out of the process: one blocking HTTP exchange per call, with fixed settings
// (connection time-out 10 s, at most 900 s without a byte moving, no redirects, no proxy, http and https only,
// certificates checked). Kept to this one file so that it can move onto the checked outbound client later.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "surfaces/backend/backend.h"

namespace vuo {

struct TransportRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // sent with its length
    // A body of unknown length, sent chunked; used instead of `body`.
    const ByteSource* stream = nullptr;
    // Receives the body of a 2xx answer instead of collecting it in memory.
    const ByteSink* sink = nullptr;
};

struct OutboundAnswer {
    long status = 0;
    std::string body;  // empty when a sink took it
};

struct OutboundFailure {
    bool unreachable = false;    // could not connect, or timed out
    bool answered = false;       // the status line had arrived when the exchange broke off
    bool source_failed = false;  // the request body's source reported an error (the cause)
    bool sink_failed = false;    // the sink refused bytes (the cause)
    std::string cause;
};

std::variant<OutboundAnswer, OutboundFailure> send_outbound(const TransportRequest& request);

}  // namespace vuo
