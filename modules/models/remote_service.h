#pragma once
// A model that runs in a service the organisation hosts: its settings, and the exchange that sends rows as
// {"inputs": [...]} and reads {"outputs": [...]} back, one answer per row.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct RemoteServiceConfig {
    std::string url;                           // as the setting holds it; the address check trims it
    std::vector<std::string> columns;          // the properties sent per row; empty: all of them
    std::optional<std::string> authorization;  // the header value
    std::uint64_t batch_size = 50;             // at least 1
    std::uint64_t timeout_secs = 30;           // 1 to 120
};

inline constexpr std::uint64_t kMaxRemoteTimeoutSecs = 120;

// The end of a caller's time budget (the sandbox's); jobs pass none.
using ScoreDeadline = std::optional<std::chrono::steady_clock::time_point>;

// invalid "the model service address is missing" unless the setting `url` is text.
Result<RemoteServiceConfig> remote_service_config(const Json& params, const std::vector<std::string>& features,
                                                  const std::optional<std::string>& key);

// One request per chunk of `batch_size` rows, one after the other; the answer objects in row order. Any
// failing chunk ends the call and the earlier answers are dropped.
Result<std::vector<Json>> exchange_with_service(const RemoteServiceConfig& config, const std::vector<Json>& rows,
                                                ScoreDeadline deadline = std::nullopt);

}  // namespace vuo
