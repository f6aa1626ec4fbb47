#pragma once
// Runs the command line in this process with string streams and an environment table, and a Backend that
// records what the handlers ask of it.
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "surfaces/backend/backend.h"
#include "surfaces/cli/console.h"

namespace vuo::testing {

using EnvTable = std::map<std::string, std::string>;

EnvLookup env_from(const EnvTable& table);

// A console over string streams; `input` is what standard input holds.
struct TestConsole {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    Console console;
    explicit TestConsole(const EnvTable& env = {}, const std::string& input = "", bool terminal = false);
};

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The whole run through run_cli; the program name is added in front of `args`.
CliRun run_in_process(const std::vector<std::string>& args, const EnvTable& env = {}, const std::string& input = "",
                      bool terminal = false);

// A Backend whose answers the test sets and which records every call as one line ("list roles limit=200 ...").
class RecordingBackend : public Backend {
public:
    Json meta_answer = Json::object();
    std::function<Result<Json>(const std::string& resource, const Query& params)> on_list;
    std::function<Result<Json>(const std::string& resource, const std::string& id)> on_get;
    std::function<Result<Json>(const std::string& op, const Json& body)> on_write;
    std::function<Result<Json>(const std::string& id, const ByteSink& writer)> on_download;
    Json search_answer = Json{{"hits", Json::array()}};
    mutable std::string uploaded;  // the bytes an upload read
    mutable std::vector<std::string> calls;
    mutable std::vector<Json> bodies;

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
};

}  // namespace vuo::testing
