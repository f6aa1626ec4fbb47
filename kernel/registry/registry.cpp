/*
 * Builds the descriptions of resources, commands and job kinds and collects them, with their
 * hooks, listeners and timers, in a Registry. A description starts in a new_ function, passes by
 * value through modifiers that each return it changed, and ends in an add_ function that moves it
 * into a map under its name. extend_resource can then change a stored resource in place.
 * Registering a name twice in these maps ends the process, while the lookups answer null for an
 * unknown name. Nothing registered is run here except the change given to extend_resource.
 */
#include "kernel/registry/registry.h"

#include <cstdio>
#include <cstdlib>

namespace vuo {

// describe_field puts these words into the catalogue, so changing one changes what its readers
// see. They differ from the enumerators in places: long_text is "long". The return after the
// switch serves only a value outside the enumerators listed.
const char* field_kind_name(FieldKind kind) {
    switch (kind) {
        case FieldKind::text: return "text";
        case FieldKind::long_text: return "long";
        case FieldKind::int_: return "int";
        case FieldKind::float_: return "float";
        case FieldKind::bool_: return "bool";
        case FieldKind::enum_: return "enum";
        case FieldKind::json: return "json";
        case FieldKind::time: return "time";
        case FieldKind::ref: return "ref";
        case FieldKind::geo: return "geo";
        case FieldKind::secret: return "secret";
        case FieldKind::file: return "file";
        case FieldKind::tags: return "tags";
        case FieldKind::email: return "email";
        case FieldKind::url: return "url";
    }
    return "text";
}

const char* scope_name(ResourceScope scope) {
    switch (scope) {
        case ResourceScope::org: return "org";
        case ResourceScope::shared: return "shared";
        case ResourceScope::global: return "global";
    }
    return "org";
}

// The typed constructors below all start here; what they do not set keeps the defaults of Field.
Field new_field(std::string name, FieldKind kind) {
    Field f;
    f.kind = kind;
    f.name = std::move(name);
    return f;
}
Field text_field(std::string name) { return new_field(std::move(name), FieldKind::text); }
Field long_field(std::string name) { return new_field(std::move(name), FieldKind::long_text); }
Field int_field(std::string name) { return new_field(std::move(name), FieldKind::int_); }
Field float_field(std::string name) { return new_field(std::move(name), FieldKind::float_); }
Field bool_field(std::string name) { return new_field(std::move(name), FieldKind::bool_); }
Field json_field(std::string name) { return new_field(std::move(name), FieldKind::json); }
Field time_field(std::string name) { return new_field(std::move(name), FieldKind::time); }
Field geo_field(std::string name) { return new_field(std::move(name), FieldKind::geo); }
Field secret_field(std::string name) { return new_field(std::move(name), FieldKind::secret); }
Field file_field(std::string name) { return new_field(std::move(name), FieldKind::file); }
Field tags_field(std::string name) { return new_field(std::move(name), FieldKind::tags); }
Field email_field(std::string name) { return new_field(std::move(name), FieldKind::email); }
Field url_field(std::string name) { return new_field(std::move(name), FieldKind::url); }
// The values go into the catalogue in the order given; duplicates are not looked for.
Field enum_field(std::string name, std::vector<std::string> values) {
    Field f = new_field(std::move(name), FieldKind::enum_);
    f.values = std::move(values);
    return f;
}
// The target is only stored, so a resource may be referred to before it is registered;
// check_registry looks it up later.
Field ref_field(std::string name, std::string target) {
    Field f = new_field(std::move(name), FieldKind::ref);
    f.target = std::move(target);
    return f;
}
// The modifiers from here on take the field by value and hand it back, so they nest:
// required(listed(text_field("title"))) is a text field with both flags set. A field passed as a
// named variable is copied and stays unchanged, so a call whose result is dropped has no effect.
Field field_help(Field f, std::string help) { f.help = std::move(help); return f; }
Field required(Field f) { f.required = true; return f; }
Field listed(Field f) { f.list = true; return f; }
Field searched(Field f) { f.search = true; return f; }
Field read_only(Field f) { f.readonly = true; return f; }
Field kept_on_server(Field f) { f.kept_on_server = true; return f; }
Field hides_keys(Field f) { f.hides_keys = true; return f; }
Field as_given(Field f) { f.as_given = true; return f; }
Field unique(Field f, Unique how) { f.unique = how; return f; }
// The value is not compared with the field's kind here.
Field with_default(Field f, Json value) { f.default_value = std::move(value); return f; }

// An empty handler is accepted at this point; run_action reports it as an internal error when the
// action is called.
Action new_action(std::string name, std::string title, ActionHandler handler) {
    Action a;
    a.name = std::move(name);
    a.title = std::move(title);
    a.handler = std::move(handler);
    return a;
}
Action action_help(Action a, std::string help) { a.help = std::move(help); return a; }
// Arguments are appended, so the order of the calls is the order the catalogue lists them in.
Action action_arg(Action a, Field field) { a.args.push_back(std::move(field)); return a; }
Action action_permission(Action a, std::string permission) { a.permission = std::move(permission); return a; }
// Shared by run_action and describe_action. An action of "tasks" with no permission set gives
// "tasks:write"; one set to "tasks:close" gives exactly that.
std::string effective_action_permission(const Action& a, const std::string& resource) {
    return a.permission ? *a.permission : resource + ":write";
}

// The pointer leads into `fields` and is invalid once that vector reallocates, for instance when
// an extension appends a field.
const Field* Resource::find_field(const std::string& n) const {
    for (const auto& f : fields) {
        if (f.name == n) return &f;
    }
    return nullptr;
}

// The name matters beyond the registry key: the permissions are built from it, as in "tasks:read"
// for "tasks".
Resource new_resource(std::string name, std::string singular, std::string title) {
    Resource r;
    r.name = std::move(name);
    r.singular = std::move(singular);
    r.title = std::move(title);
    return r;
}
Resource resource_help(Resource r, std::string help) { r.help = std::move(help); return r; }
Resource resource_group(Resource r, std::string group) { r.group = std::move(group); return r; }
Resource resource_title_field(Resource r, std::string field) { r.title_field = std::move(field); return r; }
// Sets field and direction together, so a second call replaces both. Whether the field exists is
// left to check_registry, since fields may be added after this call.
Resource resource_sort(Resource r, std::string field, bool descending) {
    r.sort = std::move(field);
    r.sort_desc = descending;
    return r;
}
Resource resource_field(Resource r, Field field) { r.fields.push_back(std::move(field)); return r; }
// Appends to the fields already there, so several calls add up. A name that occurs twice is
// accepted here and refused by check_registry.
Resource resource_fields(Resource r, std::vector<Field> fields) {
    for (auto& f : fields) r.fields.push_back(std::move(f));
    return r;
}
// Appends like resource_fields, but check_registry does not look at action names, so a repeated
// one goes unreported.
Resource resource_actions(Resource r, std::vector<Action> actions) {
    for (auto& a : actions) r.actions.push_back(std::move(a));
    return r;
}
Resource owner_field(Resource r, std::string field) { r.owner_field = std::move(field); return r; }
Resource resource_read_permission(Resource r, std::string permission) {
    r.read_permission = std::move(permission);
    return r;
}
// The three parts are stored as one value, so a resource has either all of them or no sharing
// rule; a later call replaces the whole.
Resource resource_sharing(Resource r, std::string field, std::string private_value, std::string members_field) {
    r.sharing = Resource::Sharing{std::move(field), std::move(private_value), std::move(members_field)};
    return r;
}
Resource resource_parent(Resource r, std::string field, std::string parent_resource) {
    r.parent = Resource::Parent{std::move(field), std::move(parent_resource)};
    return r;
}
// Each of these six puts its hook behind those already in the list and replaces none, so the order
// of calls is the order run_hooks follows. An empty hook is stored as well; run_hooks skips it.
Resource on_before_create(Resource r, BeforeCreateHook h) { r.before_create.push_back(std::move(h)); return r; }
Resource on_after_create(Resource r, AfterCreateHook h) { r.after_create.push_back(std::move(h)); return r; }
Resource on_before_update(Resource r, BeforeUpdateHook h) { r.before_update.push_back(std::move(h)); return r; }
Resource on_after_update(Resource r, AfterUpdateHook h) { r.after_update.push_back(std::move(h)); return r; }
Resource on_before_delete(Resource r, BeforeDeleteHook h) { r.before_delete.push_back(std::move(h)); return r; }
Resource on_after_delete(Resource r, AfterDeleteHook h) { r.after_delete.push_back(std::move(h)); return r; }

// No permission is set here. Unless command_permission adds one, a command that is not public is
// open to anyone signed in.
Command new_command(std::string name, std::string title, CommandHandler handler) {
    Command c;
    c.name = std::move(name);
    c.title = std::move(title);
    c.handler = std::move(handler);
    return c;
}
Command command_help(Command c, std::string help) { c.help = std::move(help); return c; }
Command command_args(Command c, std::vector<Field> fields) {
    for (auto& f : fields) c.args.push_back(std::move(f));
    return c;
}
// Holds one permission: a second call replaces the first.
Command command_permission(Command c, std::string permission) { c.permission = std::move(permission); return c; }
JobKind new_job_kind(std::string name, std::string title, JobRunner runner) {
    JobKind k;
    k.name = std::move(name);
    k.title = std::move(title);
    k.runner = std::move(runner);
    return k;
}
JobKind job_kind_permission(JobKind k, std::string permission) { k.permission = std::move(permission); return k; }

// This and the two lookups below return a pointer into the registry's map, which the caller must
// not free or keep longer than the registry.
const Resource* Registry::resource(const std::string& n) const {
    auto it = resources.find(n);
    return it == resources.end() ? nullptr : &it->second;
}
const Command* Registry::command(const std::string& n) const {
    auto it = commands.find(n);
    return it == commands.end() ? nullptr : &it->second;
}
const JobKind* Registry::job_kind(const std::string& n) const {
    auto it = job_kinds.find(n);
    return it == job_kinds.end() ? nullptr : &it->second;
}

// Flushes before abort, which need not write out buffered streams. Being noreturn matters to
// extend_resource, which uses its iterator straight after the check.
[[noreturn]] static void stop_program(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

void add_resource(Registry& reg, Resource resource) {
    // Copied before the resource is moved into the map: the copy is both the key and the name in
    // the message, when `resource` may already be emptied.
    std::string name = resource.name;
    if (!reg.resources.emplace(name, std::move(resource)).second) stop_program("resource " + name + " is registered twice");
}

void add_command(Registry& reg, Command command) {
    // Copied first for the same reason as in add_resource.
    std::string name = command.name;
    if (!reg.commands.emplace(name, std::move(command)).second) stop_program("command " + name + " is registered twice");
}

void add_job_kind(Registry& reg, JobKind kind) {
    std::string name = kind.name;
    if (!reg.job_kinds.emplace(name, std::move(kind)).second) stop_program("job kind " + name + " is registered twice");
}

// The resource has to be registered before it is extended, so the order of registration matters.
// `change` works on the stored object itself, but the map key stays as it was: altering the name
// inside would leave lookups on the old name and permissions on the new one.
void extend_resource(Registry& reg, const std::string& name, const std::function<void(Resource&)>& change) {
    auto it = reg.resources.find(name);
    if (it == reg.resources.end()) stop_program("cannot extend " + name + ": it is not registered");
    change(it->second);
}

Registry& on_folder_taken(Registry& reg, std::string name, OwnerHook hook) {
    // The entry takes reg.step as it stands at this call, as do the registrations below that store
    // it, so the step has to be set before them.
    reg.owner_hooks.push_back({std::move(name), std::move(hook), reg.step});
    return reg;
}

// There is one notifier, not a list: a later call replaces the earlier one.
void set_notifier(Registry& reg, PersonNotifier notifier) { reg.notifier = std::move(notifier); }

Registry& on_start(Registry& reg, std::string name, StartHook hook) {
    // With no names to keep and no condition, hook_keeps_rows answers false for this entry.
    reg.start_hooks.push_back({std::move(name), std::move(hook), reg.step, {}, nullptr});
    return reg;
}

Registry& on_start(Registry& reg, std::string name, StartHook hook, std::vector<std::string> keeps,
                   std::function<bool(const Config&)> keeps_when) {
    reg.start_hooks.push_back({std::move(name), std::move(hook), reg.step, std::move(keeps), std::move(keeps_when)});
    return reg;
}

// An empty list gives false without asking the condition. A list with no condition gives true for
// every configuration; with one, the condition decides from the configuration.
bool hook_keeps_rows(const Registry::StartHookEntry& entry, const Config& config) {
    return !entry.keeps.empty() && (!entry.keeps_when || entry.keeps_when(config));
}

// The interval is in seconds and is stored unchecked, zero included.
Registry& every(Registry& reg, std::string name, std::uint64_t interval_seconds, Tick tick) {
    reg.ticks.push_back({std::move(name), std::move(tick), interval_seconds, reg.step});
    return reg;
}

// Registering the same prefix again adds a second listener beside the first.
Registry& on_event(Registry& reg, std::string prefix, Listener listener) {
    reg.listeners.push_back({std::move(prefix), std::move(listener), reg.step});
    return reg;
}

Registry& on_sign_in(Registry& reg, SignInCheck check) {
    reg.sign_in_checks.push_back({std::move(check), reg.step});
    return reg;
}

// A repeated id is ignored and the first title stays: adding "sales" as "Sales" and then as
// "Selling" leaves one group titled "Sales". Several modules can therefore each add the group they
// need, unlike resources, where a repeat stops the program.
void add_group(Registry& reg, std::string id, std::string title) {
    for (const auto& g : reg.groups) {
        if (g.id == id) return;
    }
    reg.groups.push_back({std::move(id), std::move(title)});
}

void add_role_denials(Registry& reg, std::vector<std::string> patterns) {
    // Patterns add up over several calls; they are neither checked nor stripped of duplicates.
    for (auto& p : patterns) reg.role_denials.push_back(std::move(p));
}

}  // namespace vuo
