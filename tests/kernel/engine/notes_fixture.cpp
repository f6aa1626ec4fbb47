/*
 * Builds the engine that the document tests run against, with actors of differing rights and
 * helpers to look at the results. start_notes_kit passes the test kit a callback that fills the
 * registry through register_notes, and a listener registered there copies events into a log shared
 * with the tests. NotesKit then reads the database directly with SQL. StderrCapture stands apart:
 * it sends descriptor 2 to a temporary file and puts it back when its text is read or it is
 * destroyed.
 */
#include "tests/kernel/engine/notes_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "kernel/db/database.h"

namespace vuo::testing {

// Returns copies made under the lock, in the order the events arrived, so the caller can use them
// while listeners go on adding.
std::vector<Event> EventLog::named(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<Event> out;
    for (const auto& e : events)
        if (e.name == name) out.push_back(e);
    return out;
}

void EventLog::clear() {
    std::lock_guard<std::mutex> g(mutex);
    events.clear();
}

const char* kind_text(ErrorKind kind) { return error_code(kind); }

// Gives the resource the single field title, so that those built from it differ in names, scope
// and the flags set afterwards.
static Resource titled(std::string name, std::string singular, std::string title, ResourceScope scope) {
    Resource r = new_resource(std::move(name), std::move(singular), std::move(title));
    r.scope = scope;
    return resource_field(std::move(r), text_field("title"));
}

void register_notes(Registry& reg, const std::shared_ptr<EventLog>& log, const NotesOptions& options) {
    Resource notes = new_resource("notes", "note", "Notes");
    // code has to be unique within an organisation, serial over all of them. parent points back at
    // notes, so notes can form a tree.
    notes = resource_fields(std::move(notes),
                            {required(text_field("title")), long_field("body"), unique(text_field("code"), Unique::org),
                             unique(text_field("serial"), Unique::all), ref_field("parent", "notes"),
                             int_field("sensitivity"), json_field("meta"), tags_field("tags")});
    // The handlers change nothing and return a few values, so a test can tell from the result
    // which action ran. pin names no permission here, peek asks for notes:read, and tag requires
    // the argument word.
    notes = resource_actions(
        std::move(notes),
        {new_action("pin", "Pin",
                    [](const Context&, const Document& d, const Json&) -> Result<Json> {
                        return Json{{"action", "pin"}, {"id", d.id}};
                    }),
         action_permission(new_action("peek", "Peek",
                                      [](const Context&, const Document& d, const Json&) -> Result<Json> {
                                          return Json{{"action", "peek"}, {"title", d.data.value("title", "")}};
                                      }),
                           "notes:read"),
         action_arg(new_action("tag", "Tag",
                               [](const Context&, const Document& d, const Json& args) -> Result<Json> {
                                   return Json{{"args", args}, {"id", d.id}};
                               }),
                    required(text_field("word")))});
    // The next statement moves notes into the registry, so this is the last point where the local
    // copy can be changed.
    if (options.edit_notes) options.edit_notes(notes);
    add_resource(reg, std::move(notes));

    add_resource(reg, titled("snotes", "shared note", "Shared notes", ResourceScope::shared));
    add_resource(reg, titled("gnotes", "global note", "Global notes", ResourceScope::global));
    Resource locked = titled("locked", "locked note", "Locked notes", ResourceScope::shared);
    locked.can_create = locked.can_update = locked.can_delete = false;
    add_resource(reg, std::move(locked));
    Resource vault = titled("vault", "vault note", "Vault", ResourceScope::shared);
    vault.superadmin_only = true;
    add_resource(reg, std::move(vault));
    Resource quiet = titled("quiet", "quiet note", "Quiet notes", ResourceScope::shared);
    quiet.history = false;
    add_resource(reg, std::move(quiet));

    // Hands the arguments back, so a test can see what reached the command, such as the default 1
    // for n in t.echo.
    auto echo = [](const Context&, const Json& args) -> Result<Json> { return args; };
    Command e = new_command("t.echo", "Echo", echo);
    e.args.push_back(with_default(int_field("n"), 1));
    add_command(reg, std::move(e));
    Command open = new_command("t.open", "Open", echo);
    open.public_ = true;
    add_command(reg, std::move(open));
    // Public and tied to a permission at once, unlike t.open, which is public alone, so tests can
    // see how the two settings combine.
    Command guard = command_permission(new_command("t.guard", "Guard", echo), "t:run");
    guard.public_ = true;
    add_command(reg, std::move(guard));
    add_command(reg, command_args(command_permission(new_command("t.need", "Need", echo), "notes:delete"),
                                  {required(int_field("n"))}));

    // The job kinds share a runner that does no work and succeeds with an empty object; they
    // differ in arguments, permission and the internal flag.
    auto runner = [](JobContext&) -> Result<Json> { return Json::object(); };
    JobKind work = new_job_kind("t.work", "Work", runner);
    work.args.push_back(with_default(int_field("n"), 1));
    add_job_kind(reg, std::move(work));
    add_job_kind(reg, job_kind_permission(new_job_kind("t.geo", "Geo", runner), "geo:write"));
    JobKind inner = new_job_kind("t.inner", "Inner", runner);
    inner.internal = true;
    add_job_kind(reg, std::move(inner));

    // The listener holds its own shared pointer, so the log lives at least as long as the
    // registration. It takes the same mutex as named and clear.
    on_event(reg, "", [log](const Context&, const Event& ev) -> Result<void> {
        std::lock_guard<std::mutex> g(log->mutex);
        log->events.push_back(ev);
        return {};
    });
    if (options.more) options.more(reg);
}

NotesKit start_notes_kit(const NotesOptions& options, const ConfigEdit& edit) {
    NotesKit k;
    k.log = std::make_shared<EventLog>();
    auto log = k.log;
    // Log and options are captured by value, so the callback does not depend on this function's
    // locals. The kit and the listener share one log.
    k.kit = start_test_kit([log, options](Registry& reg) { register_notes(reg, log, options); }, edit);
    return k;
}

// The empty string also stands for a failed query and for no rows, so it does not prove that the
// column was NULL.
std::string NotesKit::scalar(const std::string& sql) const {
    auto rows = db_query_rows(*kit.engine->db, sql, {});
    if (!rows || rows->empty() || (*rows)[0].empty()) return "";
    const SqlValue& v = (*rows)[0][0];
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) {
        std::ostringstream o;
        // 17 significant digits are enough to tell any two different doubles apart; 0.1 reads as
        // 0.10000000000000001.
        o.precision(17);
        o << *d;
        return o.str();
    }
    return "";
}

std::int64_t NotesKit::count(const std::string& kind) const {
    auto rows = db_query_rows(*kit.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = ?1", {kind});
    // -1 keeps a failed query apart from a kind with no documents, which gives 0.
    if (!rows || rows->empty()) return -1;
    return std::get<std::int64_t>((*rows)[0][0]);
}

static Actor person(std::string name, std::string user, std::optional<std::string> org,
                    std::vector<std::string> perms, std::int64_t clearance) {
    Actor a;
    a.name = std::move(name);
    a.user_id = std::move(user);
    a.org_id = std::move(org);
    a.permissions = std::move(perms);
    a.clearance = clearance;
    return a;
}

Actor root_actor() {
    Actor a = person("root@example.com", "u-root", std::nullopt, {"*"}, 1000);
    a.superadmin = true;
    return a;
}
Actor ann_actor() { return person("ann@example.com", "u-ann", "A", {"*"}, 10); }
Actor bob_actor() { return person("bob@example.com", "u-bob", "B", {"*"}, 10); }
Actor vic_actor() { return person("vic@example.com", "u-vic", "A", {"notes:read"}, 10); }
Actor wes_actor() { return person("wes@example.com", "u-wes", "A", {"notes:write", "jobs:write"}, 10); }
Actor anon_actor() {
    Actor a;
    a.name = "anonymous";
    return a;
}

StderrCapture::StderrCapture() {
    path_ = make_temp_folder("vuo-stderr-") / "err";
    // Text still buffered for the real stderr must go out before the switch, or it would end up in
    // the file.
    std::fflush(stderr);
    // A second descriptor for the real stderr, from which text restores descriptor 2.
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The duplicate does not inherit the close-on-exec flag, so descriptor 2 stays open across
    // exec. fd itself is no longer needed after this.
    dup2(fd, 2);
    close(fd);
}

// Restores descriptor 2 if the test has not called text, and removes the folder after that. The
// error code overload keeps remove_all from throwing on a file system error inside the destructor.
StderrCapture::~StderrCapture() {
    text();
    std::error_code ec;
    std::filesystem::remove_all(path_.parent_path(), ec);
}

std::string StderrCapture::text() {
    // The first call ends the capture: it flushes while descriptor 2 still points to the file,
    // then switches back. done_ keeps a later call from closing saved_ again, when that number may
    // belong to another open file; such a call just reads the file once more.
    if (!done_) {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        done_ = true;
    }
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vuo::testing
