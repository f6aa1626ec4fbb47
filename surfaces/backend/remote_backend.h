#pragma once
// The Backend that sends every operation to a running server's HTTP API under /api/v1.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "surfaces/backend/backend.h"
#include "surfaces/backend/http_transport.h"

namespace vuo {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class RemoteBackend final : public Backend {
public:
    RemoteBackend(std::string base, std::optional<std::string> token);

    // The normalised server address, without a final "/".
    const std::string& base() const { return base_; }

    std::string connection() const override;
    Result<Json> whoami() const override;
    Result<Json> meta() const override;
    Result<Json> overview() const override;
    Result<std::string> catalog() const override;
    Result<Json> describe(const std::string& name) const override;
    Result<Json> list(const std::string& resource, const Query& params) const override;
    Result<Json> get(const std::string& resource, const std::string& id) const override;
    Result<Json> create(const std::string& resource, Json body) const override;
    Result<Json> update(const std::string& resource, const std::string& id, Json changes) const override;
    Result<Json> delete_(const std::string& resource, const std::string& id) const override;
    Result<Json> action(const std::string& resource, const std::string& id, const std::string& action,
                        Json args) const override;
    Result<Json> run(const std::string& command, Json args) const override;
    Result<Json> search(const std::string& text, std::size_t limit) const override;
    Result<Json> upload(const std::string& name, const std::string& content_type,
                        const std::optional<std::string>& folder, ByteSource reader) const override;
    Result<Json> download(const std::string& id, const ByteSink& writer) const override;

    // The address of api/v1 followed by the segments (each percent-encoded as one segment) and the pairs.
    Result<TransportRequest> build_request(const std::string& method, const std::vector<std::string>& segments,
                                      const QueryPairs& query) const;
    // The answer's JSON, or the server's error with its kind, or unavailable when it cannot be reached.
    Result<Json> send_request(const TransportRequest& request) const;
    Result<Json> send_json(const std::string& method, const std::vector<std::string>& segments, Json body) const;

private:
    Result<std::string> send_for_text(const TransportRequest& request) const;

    std::string base_;
    std::optional<std::string> token_;
};

// Parses and normalises the address (http or https only) and keeps the token for every request.
Result<std::shared_ptr<RemoteBackend>> remote_client(const std::string& address, std::optional<std::string> token);

// The address as remote_client keeps it: scheme and host in lower case, no default port, no final "/".
// None when it is not an http or https address.
std::optional<std::string> normalised_server_address(const std::string& address);

// A non-2xx answer as the Error of the kind the server meant.
Error read_server_error(long status, const std::string& body);

// POST /api/v1/auth/login without a token; the answer holds "token", "expires_at" and "user".
Result<Json> login_request(const std::string& address, const std::string& email, const std::string& password,
                           const std::optional<std::string>& otp);

}  // namespace vuo
