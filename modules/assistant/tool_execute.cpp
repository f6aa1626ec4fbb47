/*
 * Carries out one tool call by name. execute_tool first settles whether the call may run, from the
 * profile's write flag and the actor's rights, then checks the arguments and passes the work to
 * the engine, the command registry, the skills or the notes. Bad arguments come back as error
 * outcomes whose text tells the model how to correct the call. Jobs take two calls: vuo_start_job
 * queues one and returns its id, and vuo_wait_job polls that id until the job ends or the wait
 * does. The pause between polls is a replaceable hook shared by all threads under a mutex.
 */
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "kernel/clock.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/ops/ops.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "modules/assistant/notes.h"
#include "modules/assistant/skills.h"
#include "modules/assistant/tools.h"

namespace vuo {

namespace {

// Two refusals for two causes: this one when the profile has writes off, kNoRights when the
// profile allows them but the actor lacks full write rights.
constexpr const char* kWritesOff =
    "Changes are turned off for this assistant. An administrator can allow them in the model profile.";
constexpr const char* kNoRights = "You do not have permission to change data, so the assistant cannot do it for you.";
constexpr const char* kRefusedCommand =
    "The assistant never runs account commands (signing in, tokens, passwords, two-step codes) or its own commands. "
    "The person does those.";
constexpr const char* kBadPage = "Give a page of this app, such as /maps/<id> or /sources/<id>.";

// Commands that only read although their permission is not a ":read" one.
constexpr std::array<std::string_view, 10> kReadLikeCommands = {
    "system.page",           "system.stats",          "reports.public",          "system.integrity",
    "maps.public_story",     "maps.public_features",  "maps.public_workspace",   "system.public_settings",
    "marketplace.public_browse", "marketplace.public_facets",
};

// Together with kReadTools this is the full set of names execute_tool accepts. A name listed here
// is refused without write rights before its arguments are looked at.
constexpr std::array<std::string_view, 7> kChangeTools = {"vuo_create", "vuo_update",  "vuo_delete",   "vuo_action",
                                                          "vuo_start_job", "memory_save", "skill_propose"};
constexpr std::array<std::string_view, 9> kReadTools = {"vuo_overview", "vuo_describe", "vuo_list",
                                                        "vuo_get",      "vuo_search",   "vuo_command",
                                                        "vuo_wait_job", "vuo_show",     "skill_load"};

// Ties the start of a page path to the resource that holds its document. The prefix ends in a
// slash, so a list page such as "/maps" matches none and needs no lookup.
struct ShowPage {
    std::string_view prefix;
    const char* resource;
};
// Pages whose document must exist before they are shown, in the order they are tried.
constexpr std::array<ShowPage, 6> kShowPages = {{{"/maps/", "workspaces"},
                                                 {"/annotation/", "annotation_projects"},
                                                 {"/teach/", "annotation_projects"},
                                                 {"/sources/", "sources"},
                                                 {"/models/", "models"},
                                                 {"/jobs/", "jobs"}}};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::string_view n : names)
        if (n == name) return true;
    return false;
}

// Gives null both for a missing member and for arguments that are not an object, so calls can be
// chained, as in reading "processed" from a job result that may itself be null.
Json member(const Json& args, const char* name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    return it == args.end() ? Json(nullptr) : *it;
}

// Only a whole number of 0 or more counts as an integer argument.
std::optional<std::uint64_t> int_arg(const Json& args, const char* name) {
    // Anything else counts as not given, so the caller's default applies: -5, 2.0 and "20" all
    // give nullopt. Both integer tests are needed because the JSON library keeps signed and
    // unsigned integers as separate types.
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// Turns the JSON arguments into the flat text map that ops_list takes. Members of the wrong type
// are dropped without an error, so a bad "sort" gives an unsorted request, not a failed one.
std::map<std::string, std::string> list_tool_args(const Json& args) {
    std::map<std::string, std::string> out;
    Json q = member(args, "q");
    if (q.is_string()) out["q"] = q.get<std::string>();
    Json sort = member(args, "sort");
    if (sort.is_string()) out["sort"] = sort.get<std::string>();
    std::uint64_t limit = 20;
    // A limit of 0 becomes 1 and 500 becomes 100, while a missing or negative one keeps the
    // default of 20.
    if (auto n = int_arg(args, "limit")) limit = std::clamp<std::uint64_t>(*n, 1, 100);
    out["limit"] = std::to_string(limit);
    Json filters = member(args, "filters");
    if (filters.is_object()) {
        // Text is taken as it is, because its JSON form would add quotes and the filter would look
        // for "failed" with the quotes in it. Other values go in as JSON text, so true becomes the
        // word true.
        for (auto& [key, value] : filters.items())
            out[key] = value.is_string() ? value.get<std::string>() : compact_json(value);
    }
    return out;
}

namespace {

// Has no colon, backslash, space or "#", so a path holding one of these is refused as a whole.
bool page_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("%&-./=?_").find(c) != std::string_view::npos;
}

// Opens nothing itself: it checks the path and returns it under "show". For the page kinds in
// kShowPages the document must be readable in this context, so the model cannot send the person to
// an id it made up.
ToolOutcome show_page(const Context& ctx, const Json& args) {
    auto path = text_arg(args, "path");
    if (!path) return path.error();
    const std::string& p = *path;
    // A browser reads a path that starts with "//" as the address of another host, so one leading
    // slash is required and two are refused.
    bool valid = !p.empty() && p[0] == '/' && p.rfind("//", 0) != 0;
    for (char c : p) valid = valid && page_char(c);
    if (!valid) return invalid(kBadPage);
    for (const ShowPage& page : kShowPages) {
        if (p.rfind(page.prefix, 0) != 0) continue;
        std::string id = p.substr(page.prefix.size());
        // Keeps what comes before the next slash or question mark: "/maps/abc?tab=1" gives "abc".
        // When neither is there, find_first_of returns npos and the whole rest is the id.
        id = id.substr(0, id.find_first_of("/?"));
        // "/maps/new" and a bare "/maps/" name no document, so there is nothing to look up.
        if (id.empty() || id == "new") continue;
        if (!get_doc(ctx, page.resource, id))
            return not_found("There is nothing at " + p + ". Make it first, then show it with its own id.");
    }
    return Json{{"show", p}, {"note", "The page opens on the person's screen."}};
}

// The refused groups are tested first, so full write rights do not open them. The write test comes
// next, and it is needed here because execute_tool lets vuo_command through as a read tool.
ToolOutcome run_command_tool(const Context& ctx, const Json& args, bool can_write, bool allow_writes) {
    Json name = member(args, "name");
    if (!name.is_string())
        return invalid(
            "vuo_command needs \"name\": the command to run, for example {\"name\": \"geo.search_place\", \"args\": "
            "{...}}. To start a job, use vuo_start_job.");
    const std::string n = name.get<std::string>();
    if (is_refused_command(n)) return forbidden(kRefusedCommand);
    if (!can_write && needs_write(ctx.engine->registry, n)) return forbidden(allow_writes ? kNoRights : kWritesOff);
    return execute_command(ctx, n, member(args, "args"));
}

// Queues the job through the "jobs.enqueue" command and returns its id at once, without waiting. A
// payload that is not an object becomes an empty one, and a title that is not text becomes "".
ToolOutcome start_job_tool(const Context& ctx, const Json& args) {
    auto kind = text_arg(args, "kind");
    if (!kind) return kind.error();
    const JobKind* job_kind = ctx.engine->registry.job_kind(*kind);
    if (!job_kind) {
        // Skill names and job kinds are easy to mix up, so a kind that loads as a skill gets its
        // own message pointing to skill_load.
        if (load_skill_steps(ctx, *kind))
            return invalid("\"" + *kind + "\" is a skill, not a job kind: read its steps with skill_load {\"name\": \"" +
                           *kind + "\"}, then start the job kinds it names.");
        return invalid("There is no job kind \"" + *kind +
                       "\". The job kinds are listed under JOB KINDS in your instructions.");
    }
    Json payload = member(args, "payload");
    if (!payload.is_object()) payload = Json::object();
    // Has to run before the enqueue, so that arguments the model left at the top level reach the
    // job inside "params".
    payload = fold_job_params(*job_kind, std::move(payload));
    Json title = member(args, "title");
    auto job = execute_command(
        ctx, "jobs.enqueue",
        Json{{"kind", *kind}, {"title", title.is_string() ? title : Json("")}, {"payload", std::move(payload)}});
    if (!job) return job.error();
    return Json{{"id", member(*job, "id")},
                {"kind", *kind},
                {"status", member(*job, "status")},
                {"note", "Started. Use vuo_wait_job with this id to wait for the result."}};
}

// Guards job_wait_pause, which one thread may replace while another is waiting for a job.
std::mutex pause_mutex;
std::function<void()> job_wait_pause;

// The hook is copied under the lock and called after it is released. A pause under the lock would
// block set_job_wait_pause, and a hook that called that function would deadlock. Without a hook
// the thread sleeps two seconds.
void pause_between_reads() {
    std::function<void()> pause;
    {
        std::lock_guard<std::mutex> g(pause_mutex);
        pause = job_wait_pause;
    }
    if (pause) pause();
    else std::this_thread::sleep_for(std::chrono::seconds(2));
}

// Any other status, including the empty text used when the job has none, counts as still running.
bool finished(const std::string& status) { return status == "succeeded" || status == "failed" || status == "cancelled"; }

}  // namespace

// An empty text is accepted; only a missing member or another type is an error, and the message
// names the argument so the model can add it.
Result<std::string> text_arg(const Json& args, const std::string& name) {
    if (args.is_object()) {
        auto it = args.find(name);
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return invalid("This tool needs \"" + name + "\" as text.");
}

// Matches by prefix, so a command later added under "auth.", "access." or "assistant." is refused
// without a change here. The one exception is the knowledge search.
bool is_refused_command(std::string_view name) {
    if (name.rfind("auth.", 0) == 0 || name.rfind("access.", 0) == 0) return true;
    return name.rfind("assistant.", 0) == 0 && name != "assistant.search_knowledge";
}

// Goes by the permission text: one ending in ":read" is a read, and any other, or none at all, is
// a write unless kReadLikeCommands lists the command. An unknown name gives false, so it is not
// refused here for lack of rights.
bool needs_write(const Registry& registry, const std::string& name) {
    const Command* command = registry.command(name);
    if (!command) return false;
    if (one_of(kReadLikeCommands, name)) return false;
    const auto& p = command->permission;
    return !p || !(p->size() >= 5 && p->compare(p->size() - 5, 5, ":read") == 0);
}

// Repairs a payload whose job parameters were put beside "params" instead of inside it. For a kind
// with the fields "source" and "params", {"source": "s1", "size": 5} becomes {"source": "s1",
// "params": {"size": 5}}. A kind without a "params" field gets its payload back unchanged.
Json fold_job_params(const JobKind& kind, Json payload) {
    if (!payload.is_object()) return payload;
    auto is_field = [&](const std::string& key) {
        for (const Field& f : kind.args)
            if (f.name == key) return true;
        return false;
    };
    // The keys are collected first, because erasing members while iterating over the payload would
    // invalidate the iterator.
    std::vector<std::string> stray;
    for (auto& [key, value] : payload.items())
        if (!is_field(key)) stray.push_back(key);
    if (stray.empty() || !is_field("params")) return payload;
    Json params = Json::object();
    auto it = payload.find("params");
    if (it != payload.end() && it->is_object()) params = *it;
    for (const std::string& key : stray) {
        // On a clash the top-level value replaces the one already inside "params".
        params[key] = std::move(payload[key]);
        payload.erase(key);
    }
    payload["params"] = std::move(params);
    return payload;
}

// The clamp makes 0 into 1 and 5000 into 900, so one call cannot hold its thread by waiting much
// longer than fifteen minutes.
std::int64_t job_wait_limit(std::optional<std::int64_t> seconds) {
    if (!seconds) return 300;
    return std::clamp<std::int64_t>(*seconds, 1, 900);
}

// An empty function brings back the two-second sleep.
void set_job_wait_pause(std::function<void()> pause) {
    std::lock_guard<std::mutex> g(pause_mutex);
    job_wait_pause = std::move(pause);
}

// Reads the job, decides, then pauses, so the job is read at least once and the reply reflects the
// latest read. With the default pause and limit that is about 150 reads. Running out of time is
// not an error: the reply carries the current status and a note to wait again.
ToolOutcome wait_for_job(const Context& ctx, const std::string& id, std::optional<std::int64_t> seconds,
                         const StopCheck& stop_check) {
    const auto limit = std::chrono::seconds(job_wait_limit(seconds));
    const auto started = steady_now();
    for (;;) {
        auto job = get_doc(ctx, "jobs", id);
        if (!job) return job.error();
        auto st = job->data.find("status");
        const std::string status = st != job->data.end() && st->is_string() ? st->get<std::string>() : "";
        const bool done = finished(status);
        // Without job threads nothing here can run the job, so waiting would only pass the time.
        const bool no_workers = ctx.engine->config.workers == 0;
        // The stop check may read the database, so it comes after the cheaper tests and is skipped
        // when one of them has already ended the wait. A stopping engine ends the wait too, so
        // shutdown is not held up until the limit.
        if (done || no_workers || steady_now() - started >= limit || (stop_check && stop_check()) ||
            ctx.engine->stop.load()) {
            Json note = nullptr;
            if (!done && no_workers) {
                note = "No worker runs jobs here. Start the server (vuo serve) and the job will run; ask again then.";
            } else if (done) {
                Json result = member(job->data, "result");
                Json processed = member(result, "processed");
                Json skipped = member(result, "skipped");
                // A job can succeed and still make nothing. With "processed" 0 and "skipped" 12
                // the note says so; tool_policy.cpp recognises this note by its opening words, so
                // keep them the same in both places.
                if (processed.is_number_integer() && processed.get<std::int64_t>() == 0 && skipped.is_number_integer() &&
                    skipped.get<std::int64_t>() > 0)
                    note = "Nothing was made: every shape was skipped. Read the job kind's help with vuo_describe and "
                           "change the call.";
            } else {
                note = "It is still running. Wait again, or tell the person it is still working.";
            }
            return Json{{"id", id},
                        {"status", status},
                        {"progress", member(job->data, "progress")},
                        {"message", member(job->data, "message")},
                        {"result", member(job->data, "result")},
                        {"error", member(job->data, "error")},
                        {"note", std::move(note)}};
        }
        pause_between_reads();
    }
}

// Permission comes before existence and arguments, so a change tool without write rights gets the
// reason for the refusal, not a complaint about a missing argument.
ToolOutcome execute_tool(const Context& ctx, const std::string& name, const Json& args, bool allow_writes,
                         const StopCheck& stop_check) {
    const bool can_write = allow_writes && has_full_write_rights(ctx.actor);
    if (one_of(kChangeTools, name) && !can_write) return forbidden(allow_writes ? kNoRights : kWritesOff);
    // A name added to either list also needs its own branch below, because a listed name that no
    // branch matches runs on into the skill_propose code at the end.
    if (!one_of(kChangeTools, name) && !one_of(kReadTools, name))
        return not_found("There is no tool called \"" + name + "\".");

    if (name == "vuo_overview") return ops_overview(ctx);
    if (name == "vuo_describe") {
        auto n = text_arg(args, "name");
        if (!n) return n.error();
        return ops_describe(ctx, *n);
    }
    if (name == "vuo_list") {
        auto resource = text_arg(args, "resource");
        if (!resource) return resource.error();
        return ops_list(ctx, *resource, list_tool_args(args));
    }
    if (name == "vuo_get") {
        auto resource = text_arg(args, "resource");
        if (!resource) return resource.error();
        auto id = text_arg(args, "id");
        if (!id) return id.error();
        auto doc = get_doc(ctx, *resource, *id);
        if (!doc) return doc.error();
        return doc_json(ctx, *resource, *doc);
    }
    if (name == "vuo_search") {
        auto q = text_arg(args, "q");
        if (!q) return q.error();
        return ops_search(ctx, *q, int_arg(args, "limit").value_or(10));
    }
    if (name == "vuo_command") return run_command_tool(ctx, args, can_write, allow_writes);
    if (name == "vuo_wait_job") {
        auto id = text_arg(args, "id");
        if (!id) return id.error();
        std::optional<std::int64_t> secs;
        // Capped before the cast, so a huge unsigned number cannot turn negative; job_wait_limit
        // then lowers it to its own maximum.
        if (auto n = int_arg(args, "max_seconds")) secs = static_cast<std::int64_t>(std::min<std::uint64_t>(*n, 1000000));
        return wait_for_job(ctx, *id, secs, stop_check);
    }
    if (name == "vuo_show") return show_page(ctx, args);
    if (name == "skill_load") {
        auto n = text_arg(args, "name");
        if (!n) return n.error();
        return load_skill_steps(ctx, *n);
    }
    if (name == "vuo_create") {
        auto resource = text_arg(args, "resource");
        if (!resource) return resource.error();
        return ops_create(ctx, *resource, member(args, "data"));
    }
    if (name == "vuo_update" || name == "vuo_delete" || name == "vuo_action") {
        auto resource = text_arg(args, "resource");
        if (!resource) return resource.error();
        auto id = text_arg(args, "id");
        if (!id) return id.error();
        // A missing "data" is passed on as null, so it is left to the operation to judge it.
        if (name == "vuo_update") return ops_update(ctx, *resource, *id, member(args, "data"));
        if (name == "vuo_delete") return ops_delete(ctx, *resource, *id);
        auto action = text_arg(args, "action");
        if (!action) return action.error();
        return run_action(ctx, *resource, *id, *action, member(args, "args"));
    }
    if (name == "vuo_start_job") return start_job_tool(ctx, args);
    if (name == "memory_save") {
        auto text = text_arg(args, "text");
        if (!text) return text.error();
        return save_memory_note(ctx, *text);
    }
    // skill_propose
    auto n = text_arg(args, "name");
    if (!n) return n.error();
    auto description = text_arg(args, "description");
    if (!description) return description.error();
    auto steps = text_arg(args, "steps");
    if (!steps) return steps.error();
    return propose_skill(ctx, *n, *description, *steps);
}

}  // namespace vuo
