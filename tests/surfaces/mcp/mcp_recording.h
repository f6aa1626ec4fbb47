#pragma once
// A Backend for the MCP tests: it records each call as one line and answers a canned value, a canned error,
// or throws; a hook may hold a call back.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "surfaces/backend/backend.h"
#include "surfaces/mcp/mcp.h"

namespace vuo::testing {

class McpRecordingBackend : public Backend {
public:
    Json meta_answer = Json::object();
    std::string catalog_answer = "RESOURCES\n";
    std::optional<Error> meta_error;
    std::optional<Error> catalog_error;
    Json answer = Json{{"ok", true}};  // what every other operation answers
    std::optional<Error> failure;      // or this
    bool throws = false;               // or it throws
    // Called with the recorded line before the answer; a test may block here.
    std::function<void(const std::string& call)> before_answer;

    std::vector<std::string> calls() const;

    std::string connection() const override { return "recording"; }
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

private:
    Result<Json> answer_call(std::string call) const;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

// A catalogue with three resources, four commands of the given permissions and one job kind.
Json mcp_sample_meta();

// The server over `backend`, built as at start; the test fails when the build does.
std::shared_ptr<const McpServer> mcp_test_server(const std::shared_ptr<McpRecordingBackend>& backend,
                                                 bool read_only);

}  // namespace vuo::testing
