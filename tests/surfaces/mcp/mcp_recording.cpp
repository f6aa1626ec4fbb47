/*
 * Turns backend operations into lines of text, stores them in calls_ and returns what the test put
 * into the public fields. Most operations go through answer_call; meta and catalog record
 * themselves and have answers and errors of their own. mutex_ guards calls_ alone, so the public
 * fields should change only while no call is running.
 */
#include "tests/surfaces/mcp/mcp_recording.h"

#include <stdexcept>

namespace vuo::testing {

std::vector<std::string> McpRecordingBackend::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

Result<Json> McpRecordingBackend::answer_call(std::string call) const {
    {
        // The lock ends with this block, before the hook runs. A hook that blocks one call
        // therefore leaves other threads free to record theirs and to read calls().
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    // The line is already stored here, so a held, throwing or failing call still shows up in
    // calls(). When several fields are set, throws wins over failure, and failure over answer.
    if (before_answer) before_answer(call);
    if (throws) throw std::runtime_error("the recording backend throws");
    if (failure) return *failure;
    return answer;
}

Result<Json> McpRecordingBackend::whoami() const { return answer_call("whoami"); }

Result<Json> McpRecordingBackend::meta() const {
    {
        // This path skips before_answer, throws and failure, so a test can break the other
        // operations and still have a usable catalogue.
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back("meta");
    }
    if (meta_error) return *meta_error;
    return meta_answer;
}

Result<std::string> McpRecordingBackend::catalog() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back("catalog");
    }
    if (catalog_error) return *catalog_error;
    return catalog_answer;
}

Result<Json> McpRecordingBackend::overview() const { return answer_call("overview"); }
Result<Json> McpRecordingBackend::describe(const std::string& name) const { return answer_call("describe " + name); }

Result<Json> McpRecordingBackend::list(const std::string& resource, const Query& params) const {
    std::string line = "list " + resource;
    // For users with the single parameter limit=5 the line is "list users limit=5"; without
    // parameters it is "list users".
    for (const auto& [k, v] : params) line += " " + k + "=" + v;
    return answer_call(line);
}

Result<Json> McpRecordingBackend::get(const std::string& resource, const std::string& id) const {
    return answer_call("get " + resource + " " + id);
}
Result<Json> McpRecordingBackend::create(const std::string& resource, Json body) const {
    return answer_call("create " + resource + " " + body.dump());
}
Result<Json> McpRecordingBackend::update(const std::string& resource, const std::string& id, Json changes) const {
    return answer_call("update " + resource + " " + id + " " + changes.dump());
}
Result<Json> McpRecordingBackend::delete_(const std::string& resource, const std::string& id) const {
    return answer_call("delete " + resource + " " + id);
}
Result<Json> McpRecordingBackend::action(const std::string& resource, const std::string& id, const std::string& action,
                                         Json args) const {
    return answer_call("action " + resource + " " + id + " " + action + " " + args.dump());
}
Result<Json> McpRecordingBackend::run(const std::string& command, Json args) const {
    return answer_call("run " + command + " " + args.dump());
}
Result<Json> McpRecordingBackend::search(const std::string& text, std::size_t limit) const {
    // A search for abc with limit 10 is recorded as "search abc 10".
    return answer_call("search " + text + " " + std::to_string(limit));
}
Result<Json> McpRecordingBackend::upload(const std::string&, const std::string&, const std::optional<std::string>&,
                                         ByteSource) const {
    // Neither the arguments nor the content are recorded, and the reader is not called.
    return answer_call("upload");
}
Result<Json> McpRecordingBackend::download(const std::string& id, const ByteSink&) const {
    // The sink gets no bytes; the canned value is the whole result.
    return answer_call("download " + id);
}

Json mcp_sample_meta() {
    // Usable entries are mixed with ones that lack a name, have a number or null as name, spell
    // the permission key as "perm", or give a permission without a colon, so a reader of the
    // catalogue meets both kinds.
    return Json::parse(R"({
      "resources": [{"name": "sources"}, {"title": "no name"}, {"name": 5}, {"name": "users"}, {"name": "jobs"}],
      "commands": [
        {"name": "jobs.enqueue", "permission": "jobs:write"},
        {"name": "jobs.counts", "permission": "jobs:read"},
        {"name": "auth.whoami", "permission": null},
        {"name": "odd.one", "perm": "odd:read"},
        {"permission": "x:read"},
        {"name": "short", "permission": "read"}
      ],
      "job_kinds": [{"name": "pixel.train"}, {"name": null}]
    })");
}

std::shared_ptr<const McpServer> mcp_test_server(const std::shared_ptr<McpRecordingBackend>& backend, bool read_only) {
    auto server = build_mcp_server(backend, read_only);
    if (!server) throw std::runtime_error("build_mcp_server: " + server.error().message);
    return *server;
}

}  // namespace vuo::testing
