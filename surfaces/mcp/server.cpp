/*
 * Starts an MCP session and holds what it tells the client about itself. run_mcp_command sets the
 * process up and gives the protocol a private copy of standard output, mcp_start settles the
 * read-only flag and runs the session on its own thread, and build_mcp_server takes the snapshot
 * of the backend's catalogue that the session shares. Order matters: the output is redirected
 * before the backend is first asked, and put back only after the session has ended. The read-only
 * decision can only go from off to on along this path.
 */
#include "surfaces/mcp/mcp.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "kernel/text.h"
#include "surfaces/http/blocking_pool.h"

namespace vuo {
namespace {

// The adjacent literals join into one text, and the breaks fall inside words, so an edit must keep
// the spaces at the seams. The commands, fields and tools named here are what agents will try, so
// a rename elsewhere has to be carried over.
const char* const kMcpInstructions =
    "Vuo Zurur is a workspace for geospatial AI: it keeps maps, data sources, jobs and the people and organiz"
    "ations around them. Start with vuo_overview to see what exists. Every result respects the permissions of"
    " the signed-in person, so something you cannot see or change is simply not allowed for them. To build a "
    "model for a thing on the ground (for example palm trees): (1) find pictures with the acquire.search comm"
    "and and get one with acquire.buy (free suppliers cost nothing); (2) get example shapes of the thing and "
    "of look-alikes that are not it, for example with sources.search_features or a labeling project, and say "
    "how many real examples exist instead of inventing more; (3) create a model, then start the job pixel.tra"
    "in with the examples source and the picture (to draw the examples by hand instead, create an annotation_"
    "projects document with `picture` and `classes`, add `annotations` with a class and a polygon, and train "
    "on the project's `target_source`); (4) read the held-out score and tell the person plainly (metrics.spli"
    "t says whether it came from whole shapes it never saw; `split_note` warns when it is optimistic); (5) to"
    " test a model in one place first, start pixel.classify (or model.infer_picture for a model that finds ob"
    "jects such as cars) with `bbox`: [west, south, east, north] in degrees; leave `bbox` out to run on the w"
    "hole picture; then put the result on a map: run maps.layer_catalog, create a workspaces document and giv"
    "e it layers from the catalog: a class picture from `images` is {id, name, type: \"raster\", file, classe"
    "s, opacity: 0.6}, a vector source is {id, name, type: \"source\", source}; a result is never on a map un"
    "til you do this, so always do it and give the person the map's name. Use vuo_describe for the arguments "
    "of any command or job, and vuo_command with jobs.enqueue to start a job.";

// Returns a reference into the catalog, or to a shared empty array when the key is missing or not
// an array, so callers can loop without checks. The catalog must outlive the loop.
const Json& mcp_catalog_array(const Json& catalog, const char* key) {
    static const Json empty = Json::array();
    if (!catalog.is_object()) return empty;
    auto it = catalog.find(key);
    return it != catalog.end() && it->is_array() ? *it : empty;
}

// The "name" texts of one catalogue array; entries without one are skipped.
std::vector<std::string> mcp_catalog_names(const Json& catalog, const char* key) {
    std::vector<std::string> names;
    for (const auto& entry : mcp_catalog_array(catalog, key)) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        if (name != entry.end() && name->is_string()) names.push_back(name->get<std::string>());
    }
    return names;
}

}  // namespace

const std::string& mcp_instructions() {
    static const std::string text = kMcpInstructions;
    return text;
}

Json mcp_server_info() {
    return Json{{"capabilities", {{"tools", Json::object()}}},
                {"instructions", mcp_instructions()},
                {"serverInfo", {{"name", "vuo-space"}, {"version", "0.2.0"}}}};
}

// Only an exact match is echoed; null, other types and unknown versions get the fallback. The
// fallback repeats the last entry of the list, so the two change together.
std::string mcp_protocol_version(const Json& requested) {
    static const char* const spoken[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
    if (requested.is_string()) {
        const auto& v = requested.get_ref<const std::string&>();
        for (const char* s : spoken)
            if (v == s) return v;
    }
    return "2025-11-25";
}

std::string cut_long_text(std::string_view text, std::size_t limit, std::string_view note) {
    // Characters are counted by their first bytes, so even text that is not UTF-8 is cut between bytes
    // that start a character.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Tested when one more character starts, so a text of exactly the limit is never cut. With
        // limit 3, "abc" stays whole and "abcd" becomes "abc" plus the note; the result is
        // therefore longer than the limit.
        if (seen == limit) {
            std::string out(text.substr(0, i));
            out += "\n\n[";
            out += note;
            out += "]";
            return out;
        }
        ++seen;
    }
    return std::string(text);
}

bool mcp_readonly_value(const std::optional<std::string>& value) {
    if (!value) return false;
    if (!valid_utf8(*value)) return true;
    // " Off " becomes "off" and counts as not set, while "1" or an unlisted word turns read-only
    // on.
    std::string v = ascii_lower(trim_white(*value));
    return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

// Asks the backend for everything before the server is handed out, so a failed call leaves no
// half-filled server behind.
Result<std::shared_ptr<const McpServer>> build_mcp_server(std::shared_ptr<Backend> backend, bool read_only) {
    auto meta = backend->meta();
    if (!meta) return meta.error();
    auto server = std::make_shared<McpServer>();
    server->resources = mcp_catalog_names(*meta, "resources");
    for (const auto& entry : mcp_catalog_array(*meta, "commands")) {
        // Entries without a text name are skipped, not treated as errors. Such a command is then
        // unknown to a read-only server, which refuses to run it.
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        McpCommandEntry command{name->get<std::string>(), ""};
        // The catalogue writes a command's permission as "permission", null when there is none.
        auto perm = entry.find("permission");
        // Without a permission text the field stays empty, which does not end in ":read", so the
        // command does not pass as reading only on that ground.
        if (perm != entry.end() && perm->is_string()) command.permission = perm->get<std::string>();
        server->commands.push_back(std::move(command));
    }
    server->names = server->resources;
    for (const auto& c : server->commands) server->names.push_back(c.name);
    for (auto& kind : mcp_catalog_names(*meta, "job_kinds")) server->names.push_back(std::move(kind));

    auto catalog = backend->catalog();
    if (!catalog) return catalog.error();
    server->catalogue = cut_long_text(*catalog, 12000, "cut here: use vuo_overview for the rest");
    // Moved in last, because both calls above still go through the local pointer.
    server->backend = std::move(backend);
    server->read_only = read_only;
    // From here on the server is const, which lets concurrent tool calls read it without a lock.
    return std::shared_ptr<const McpServer>(std::move(server));
}

Result<void> mcp_start(std::shared_ptr<Backend> backend, bool read_only, const EnvLookup& env, int in_fd,
                       int out_fd) {
    // The variable can switch read-only on but not off: a caller that passed true keeps it even
    // when the value is "0".
    if (!read_only) read_only = mcp_readonly_value(env("VUO_MCP_READONLY"));
    auto server = build_mcp_server(std::move(backend), read_only);
    if (!server) return server.error();
    // The session runs on a thread of its own beside the tool pool; only a thread that cannot start stops it.
    Result<void> result;
    try {
        // The lambda works on this function's locals by reference, which holds because the thread
        // is joined before they go out of scope.
        std::thread session([&] {
            name_this_thread("vuo-mcp");
            // An exception leaving a thread's function would terminate the process, so it is
            // turned into the session's result here.
            try {
                result = mcp_serve_stdio(std::move(*server), in_fd, out_fd);
            } catch (const std::exception& e) {
                result = internal_error(std::string("the MCP session stopped: ") + e.what());
            }
        });
        // Joining also makes the result written by the thread visible here without a lock.
        session.join();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "internal error: %s\n", e.what());
        std::fflush(stderr);
        return make_error(ErrorKind::internal, "internal error");
    }
    return result;
}

Result<void> run_mcp_command(std::shared_ptr<Backend> backend, bool read_only, const EnvLookup& env) {
    // The environment is consulted only when the caller did not ask for read-only; mcp_start then
    // reads the variable once more by its own rule.
    if (!read_only) read_only = config_from_env(env).mcp_readonly;

    // A client that stops reading must end the session with an error, not kill the process mid-work. It stays
    // ignored afterwards: the backend is still to be released and the error line still to be written.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    // The protocol gets its own copy of standard output; descriptor 1 then points at standard error, so a
    // stray print anywhere in the process cannot break a message.
    std::cout.flush();
    // Both buffers are emptied before the redirect, so text printed earlier still goes to the real
    // standard output and not to standard error.
    std::fflush(stdout);
    // The copy is numbered 3 or higher, clear of the standard descriptors, and closes on exec so
    // that a program started during the session does not inherit the protocol stream.
    int protocol_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (protocol_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        if (protocol_out >= 0) ::close(protocol_out);
        return io_error("redirect standard output", err);
    }

    // The descriptor stays owned by this function. The session thread has been joined when this
    // returns, so closing the copy below pulls nothing from under it.
    Result<void> result = mcp_start(std::move(backend), read_only, env, STDIN_FILENO, protocol_out);

    // Flushed while descriptor 1 still points at standard error; after the restore, leftover
    // prints would land in the client's protocol stream.
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(protocol_out, STDOUT_FILENO);
    ::close(protocol_out);
    return result;
}

}  // namespace vuo
