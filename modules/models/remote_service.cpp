/*
 * Sends rows to a hosted model service over HTTP and brings back one answer object per row.
 * remote_service_config turns loose settings into a bounded RemoteServiceConfig, and
 * exchange_with_service uses it to post one chunk of rows after another. The exchange is all or
 * nothing: the first failure returns an error, and on success answers[i] belongs to rows[i]. A
 * caller's deadline covers the whole call, while the service's own timeout applies to each
 * request.
 */
#include "modules/models/remote_service.h"

#include <algorithm>

#include "kernel/net/http_client.h"
#include "kernel/net/private_urls.h"

namespace vuo {

namespace {

constexpr std::uint64_t kDefaultBatchSize = 50;
constexpr std::uint64_t kDefaultTimeoutSecs = 30;

// Negative numbers, fractions and text count as not set, so the caller's default applies instead
// of an error.
std::optional<std::uint64_t> whole_setting(const Json& params, const char* name) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::vector<std::string> text_entries(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& entry : list)
        if (entry.is_string()) out.push_back(entry.get<std::string>());
    return out;
}

Error no_answer() { return unavailable("the model service did not answer in time"); }
Error out_of_time() {
    return unavailable("The model service did not answer in time. Try fewer examples at a time.");
}
Error unreadable_answer() { return unavailable("the model service gave an answer this app cannot read"); }

// Refuses control characters except tab: a line break in the key would end the header and start
// another. The byte must be unsigned, or where char is signed, UTF-8 bytes above 127 would look
// smaller than 32.
bool header_value_sendable(const std::string& value) {
    for (unsigned char c : value)
        if ((c < 32 && c != 9) || c == 127) return false;
    return true;
}

// A listed column the row lacks is sent as null, so every row has the same keys: columns area and
// kind with a row {area: 5, name: "x"} send {area: 5, kind: null}.
Json row_input(const RemoteServiceConfig& config, const Json& row) {
    if (config.columns.empty()) return row.is_object() ? row : Json::object();
    Json out = Json::object();
    for (const auto& column : config.columns) {
        auto it = row.is_object() ? row.find(column) : row.end();
        out[column] = row.is_object() && it != row.end() ? *it : Json();
    }
    return out;
}

}  // namespace

Result<RemoteServiceConfig> remote_service_config(const Json& params, const std::vector<std::string>& features,
                                                  const std::optional<std::string>& key) {
    auto url = params.is_object() ? params.find("url") : params.end();
    if (!params.is_object() || url == params.end() || !url->is_string())
        return invalid("the model service address is missing");
    RemoteServiceConfig config;
    config.url = url->get<std::string>();
    // The model's own feature list wins; `input_columns` is read only when that list is empty.
    if (!features.empty()) {
        config.columns = features;
    } else if (auto columns = params.find("input_columns"); columns != params.end()) {
        config.columns = text_entries(*columns);
    }
    config.batch_size = std::max<std::uint64_t>(1, whole_setting(params, "batch_size").value_or(kDefaultBatchSize));
    // 0 would mean no limit at all to the client: one silent service would hold a worker for ever.
    config.timeout_secs = std::clamp<std::uint64_t>(whole_setting(params, "timeout_secs").value_or(kDefaultTimeoutSecs),
                                                    1, kMaxRemoteTimeoutSecs);
    if (key && !key->empty()) {
        // The prefix test is case-sensitive. A bare key `abc` becomes `Bearer abc`, while `Basic
        // abc` is sent as it is.
        const bool marked = key->rfind("Bearer ", 0) == 0 || key->rfind("Basic ", 0) == 0;
        config.authorization = marked ? *key : "Bearer " + *key;
    }
    return config;
}

Result<std::vector<Json>> exchange_with_service(const RemoteServiceConfig& config, const std::vector<Json>& rows,
                                                ScoreDeadline deadline) {
    std::vector<Json> answers;
    if (rows.empty()) return answers;
    answers.reserve(rows.size());
    const std::uint64_t batch = std::max<std::uint64_t>(1, config.batch_size);
    const std::chrono::milliseconds own_limit(std::max<std::uint64_t>(1, config.timeout_secs) * 1000);
    // With 120 rows and a batch of 50 the chunks are 0-49, 50-99 and 100-119. `batch` is held to
    // at least 1 above, or this loop would never advance.
    for (std::size_t first = 0; first < rows.size(); first += batch) {
        const std::size_t end = std::min<std::size_t>(rows.size(), first + batch);
        auto client = http_client_for_url(config.url, config.timeout_secs);
        if (!client) return client.error();
        auto& [http, checked] = *client;

        Json inputs = Json::array();
        for (std::size_t i = first; i < end; ++i) inputs.push_back(row_input(config, rows[i]));
        OutboundRequest request;
        request.method = "POST";
        request.url = checked.url;
        request.headers.emplace_back("Content-Type", "application/json");
        if (config.authorization) {
            if (!header_value_sendable(*config.authorization))
                return invalid("the access key for the model service has characters that cannot be sent");
            // Over plain http the key would cross the network readable; only a service inside the allowed
            // private network may be reached that way.
            const bool inside = private_urls_allowed() && !is_public_ip(checked.addresses.front().ip);
            if (checked.url.scheme == "http" && !inside)
                return invalid("the access key for the model service is sent only over https. Use an https address "
                               "for the service");
            request.headers.emplace_back("Authorization", *config.authorization);
        }
        request.body = Json{{"inputs", std::move(inputs)}}.dump();

        // Lets a send that fails at the caller's deadline be told apart from a service that failed
        // sooner.
        bool cut_by_deadline = false;
        if (deadline) {
            // Time left is measured anew for each chunk. With a 30 s timeout, 12 s left lowers
            // this request's limit to 12000 ms, while 45 s left changes nothing. Less than a
            // millisecond truncates to 0 and counts as spent.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out_of_time();
            if (left < own_limit) {
                request.time_limit_ms = static_cast<std::uint64_t>(left.count());
                cut_by_deadline = true;
            }
        }
        auto response = http.send(request);
        if (!response) {
            // The client's clock and ours differ by a few milliseconds.
            if (cut_by_deadline && std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= *deadline)
                return out_of_time();
            return no_answer();
        }
        if (response->status < 200 || response->status > 299) return unavailable("the model service refused the request");
        auto body = read_json_body(std::move(*response));
        if (!body || !body->is_object()) return unreadable_answer();
        auto outputs = body->find("outputs");
        // The count must match the chunk exactly, since answers are paired with rows by position
        // alone; 19 outputs for 20 rows could not be assigned.
        if (outputs == body->end() || !outputs->is_array() || outputs->size() != end - first) return unreadable_answer();
        for (auto& entry : *outputs) {
            if (!entry.is_object()) return unreadable_answer();
            answers.push_back(std::move(entry));
        }
    }
    return answers;
}

}  // namespace vuo
