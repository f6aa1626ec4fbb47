/*
 * Lets tests run the command line inside the test process, with string streams in place of a
 * terminal and a table in place of the environment. run_in_process builds a TestConsole, hands it
 * to run_cli and then collects the status and both outputs. RecordingBackend stands in for the
 * real backend: its methods note the call as one line of text, then give a canned answer or the
 * result of a hook that the test has set.
 */
#include "tests/surfaces/cli/cli_fixture.h"

#include "surfaces/cli/cli_main.h"

namespace vuo::testing {

EnvLookup env_from(const EnvTable& table) {
    // The table is captured by copy, so the lookup stays valid after the caller's table is gone. A
    // missing name gives nullopt, which differs from a name set to an empty string.
    return [table](const std::string& name) -> std::optional<std::string> {
        auto it = table.find(name);
        if (it == table.end()) return std::nullopt;
        return it->second;
    };
}

// The console is built on this object's own streams, which is how the caller can read the output
// afterwards. One flag makes input and output both count as a terminal or neither.
TestConsole::TestConsole(const EnvTable& env, const std::string& input, bool terminal)
    : in(input), console{in, out, err} {
    console.in_terminal = terminal;
    console.out_terminal = terminal;
    console.env = env_from(env);
}

CliRun run_in_process(const std::vector<std::string>& args, const EnvTable& env, const std::string& input,
                      bool terminal) {
    TestConsole tc(env, input, terminal);
    // The program name takes the first place, as in argv, so callers pass only the real arguments.
    std::vector<std::string> all{"vuo"};
    all.insert(all.end(), args.begin(), args.end());
    CliRun r;
    r.status = run_cli(all, tc.console);
    r.out = tc.out.str();
    r.err = tc.err.str();
    return r;
}

static std::string query_line(const Query& q) {
    std::string s;
    // Each pair brings its own leading space, so an empty query adds nothing: limit=5 on users is
    // recorded as "list users limit=5".
    for (const auto& [k, v] : q) s += " " + k + "=" + v;
    return s;
}

Result<Json> RecordingBackend::whoami() const {
    calls.push_back("whoami");
    return Json{{"user", {{"name", "Ada"}, {"email", "ada@example.test"}, {"roles", {"superadmin", "editor"}}}},
                {"organization", {{"name", "Default"}}}};
}
Result<Json> RecordingBackend::meta() const {
    calls.push_back("meta");
    return meta_answer;
}
Result<Json> RecordingBackend::overview() const {
    calls.push_back("overview");
    return Json::object();
}
Result<std::string> RecordingBackend::catalog() const {
    calls.push_back("catalog");
    return std::string("RESOURCES");
}
Result<Json> RecordingBackend::describe(const std::string& name) const {
    calls.push_back("describe " + name);
    return Json{{"type", "resource"}, {"name", name}, {"title", name}};
}
Result<Json> RecordingBackend::list(const std::string& resource, const Query& params) const {
    calls.push_back("list " + resource + query_line(params));
    // The call is recorded before the hook runs, so it is noted even when the hook returns an
    // error. Without a hook the answer is an empty page.
    if (on_list) return on_list(resource, params);
    return Json{{"items", Json::array()}, {"total", 0}, {"limit", 50}, {"offset", 0}};
}
Result<Json> RecordingBackend::get(const std::string& resource, const std::string& id) const {
    calls.push_back("get " + resource + " " + id);
    if (on_get) return on_get(resource, id);
    // Without a hook no record exists, whatever the id.
    return not_found("not found");
}
Result<Json> RecordingBackend::create(const std::string& resource, Json body) const {
    calls.push_back("create " + resource);
    // The body is stored before the id is added, so tests see exactly what the caller sent.
    bodies.push_back(body);
    if (on_write) return on_write("create", body);
    body["id"] = "new-id";
    return body;
}
Result<Json> RecordingBackend::update(const std::string& resource, const std::string& id, Json changes) const {
    calls.push_back("update " + resource + " " + id);
    bodies.push_back(changes);
    if (on_write) return on_write("update", changes);
    // The default answer holds just the changed fields and the id, not a whole record.
    changes["id"] = id;
    return changes;
}
Result<Json> RecordingBackend::delete_(const std::string& resource, const std::string& id) const {
    calls.push_back("delete " + resource + " " + id);
    return Json{{"deleted", true}, {"id", id}};
}
Result<Json> RecordingBackend::action(const std::string& resource, const std::string& id, const std::string& action,
                                      Json args) const {
    calls.push_back("action " + resource + " " + id + " " + action);
    bodies.push_back(args);
    // Create, update, action and run share this one hook; its first argument tells it which of
    // them called.
    if (on_write) return on_write("action", args);
    return Json{{"ok", true}};
}
Result<Json> RecordingBackend::run(const std::string& command, Json args) const {
    calls.push_back("run " + command);
    bodies.push_back(args);
    if (on_write) return on_write("run", args);
    return Json{{"ok", true}};
}
Result<Json> RecordingBackend::search(const std::string& text, std::size_t limit) const {
    calls.push_back("search " + text + " " + std::to_string(limit));
    return search_answer;
}
Result<Json> RecordingBackend::upload(const std::string& name, const std::string& content_type,
                                      const std::optional<std::string>& folder, ByteSource reader) const {
    calls.push_back("upload " + name + " " + content_type + (folder ? " " + *folder : ""));
    std::string bytes;
    char buf[4096];
    // Reads blocks of up to 4096 bytes until the reader reports 0. With full blocks, 5000 bytes
    // arrive as 4096, 904 and then 0. A read error returns at once and leaves uploaded as it was.
    while (true) {
        auto n = reader(buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) break;
        bytes.append(buf, *n);
    }
    uploaded = bytes;
    return Json{{"id", "file-1"}, {"name", name}, {"size", bytes.size()}};
}
Result<Json> RecordingBackend::download(const std::string& id, const ByteSink& writer) const {
    calls.push_back("download " + id);
    // The writer goes to the hook, which may send bytes through it; the default answer is an error
    // and writes nothing.
    if (on_download) return on_download(id, writer);
    return not_found("not found");
}

}  // namespace vuo::testing
