#pragma once
// The declarations every module fills at engine open: resources, commands, job kinds, hooks and the rest.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Config;

enum class FieldKind : std::uint8_t { text, long_text, int_, float_, bool_, enum_, json, time, ref, geo, secret, file, tags, email, url };
const char* field_kind_name(FieldKind kind);

enum class ResourceScope : std::uint8_t { org, shared, global };
const char* scope_name(ResourceScope scope);

enum class Unique : std::uint8_t { none = 0, org = 1, all = 2 };

struct Field {
    FieldKind kind = FieldKind::text;
    std::vector<std::string> values;  // enum: the allowed values
    std::string target;               // ref: the target resource name
    std::string name;
    std::string help;
    std::optional<Json> default_value;
    bool required = false;
    bool list = false;
    bool search = false;
    bool readonly = false;
    bool kept_on_server = false;
    Unique unique = Unique::none;
    // On a url field: its key parameters are read only by those who may change the document (hide_url_keys).
    bool hides_keys = false;
    // On an argument: the engine hands the value to the handler as it came, since the handler's own rule
    // tells apart values the usual check would turn into one another (7.0 and 7, "3" and 3).
    bool as_given = false;
};

Field new_field(std::string name, FieldKind kind);
Field text_field(std::string name);
Field long_field(std::string name);
Field int_field(std::string name);
Field float_field(std::string name);
Field bool_field(std::string name);
Field json_field(std::string name);
Field time_field(std::string name);
Field geo_field(std::string name);
Field secret_field(std::string name);
Field file_field(std::string name);
Field tags_field(std::string name);
Field email_field(std::string name);
Field url_field(std::string name);
Field enum_field(std::string name, std::vector<std::string> values);
Field ref_field(std::string name, std::string target);
Field field_help(Field field, std::string help);
// Chainable setters for the flags that are otherwise set directly on the record.
Field required(Field field);
Field listed(Field field);
Field searched(Field field);
Field read_only(Field field);
Field kept_on_server(Field field);
Field hides_keys(Field field);
Field as_given(Field field);
Field unique(Field field, Unique how);
Field with_default(Field field, Json value);

using CommandHandler = std::function<Result<Json>(const Context&, const Json& args)>;
using JobRunner = std::function<Result<Json>(JobContext&)>;
using ActionHandler = std::function<Result<Json>(const Context&, const Document&, const Json& args)>;
using BeforeCreateHook = std::function<Result<void>(const Context&, NewDoc&)>;
using AfterCreateHook = std::function<Result<void>(const Context&, const Document&)>;
using BeforeUpdateHook = std::function<Result<void>(const Context&, const Document& before, Json& change)>;
using AfterUpdateHook = std::function<Result<void>(const Context&, const Document&)>;
using BeforeDeleteHook = std::function<Result<void>(const Context&, const Document&)>;
using AfterDeleteHook = std::function<Result<void>(const Context&, const Document&)>;
using Listener = std::function<Result<void>(const Context&, const Event&)>;
using StartHook = std::function<Result<void>(const Context&)>;
using Tick = std::function<Result<void>(const Context&)>;
using SignInCheck = std::function<Result<void>(const Context&, const Document& user, const Json& args)>;
// Run each time this process becomes the owner of the data folder, after the jobs it left are recovered.
using OwnerHook = std::function<void(const std::shared_ptr<Engine>&)>;
// Tells a person something (the notifications module): user id, level, title, body, link.
using PersonNotifier = std::function<void(const Context&, const std::string& user_id, const std::string& level,
                                          const std::string& title, const std::string& body,
                                          const std::optional<std::string>& link)>;

struct Action {
    std::string name;
    std::string title;
    std::string help;
    std::vector<Field> args;
    std::optional<std::string> permission;
    ActionHandler handler;
};

Action new_action(std::string name, std::string title, ActionHandler handler);
Action action_help(Action action, std::string help);
Action action_arg(Action action, Field field);
Action action_permission(Action action, std::string permission);
// Its own permission, else "<resource>:write".
std::string effective_action_permission(const Action& action, const std::string& resource);

struct Resource {
    std::string name;
    std::string singular;
    std::string title;
    std::string group = "general";
    std::string help;
    ResourceScope scope = ResourceScope::org;
    std::vector<Field> fields;
    std::vector<Action> actions;
    std::vector<BeforeCreateHook> before_create;
    std::vector<AfterCreateHook> after_create;
    std::vector<BeforeUpdateHook> before_update;
    std::vector<AfterUpdateHook> after_update;
    std::vector<BeforeDeleteHook> before_delete;
    std::vector<AfterDeleteHook> after_delete;
    std::string sort = "updated_at";
    bool sort_desc = true;
    std::string title_field = "name";
    bool can_create = true;
    bool can_update = true;
    bool can_delete = true;
    bool searchable = true;
    bool history = true;
    bool superadmin_only = false;
    std::optional<std::string> owner_field;
    std::optional<std::string> read_permission;
    struct Sharing {
        std::string field, private_value, members_field;
    };
    std::optional<Sharing> sharing;
    struct Parent {
        std::string field, resource;
    };
    std::optional<Parent> parent;

    const Field* find_field(const std::string& name) const;
};

Resource new_resource(std::string name, std::string singular, std::string title);
Resource resource_help(Resource r, std::string help);
Resource resource_group(Resource r, std::string group);
Resource resource_title_field(Resource r, std::string field);
Resource resource_sort(Resource r, std::string field, bool descending);
Resource resource_field(Resource r, Field field);
Resource resource_fields(Resource r, std::vector<Field> fields);
Resource resource_actions(Resource r, std::vector<Action> actions);
Resource owner_field(Resource r, std::string field);
Resource resource_read_permission(Resource r, std::string permission);
Resource resource_sharing(Resource r, std::string field, std::string private_value, std::string members_field);
Resource resource_parent(Resource r, std::string field, std::string parent_resource);
Resource on_before_create(Resource r, BeforeCreateHook hook);
Resource on_after_create(Resource r, AfterCreateHook hook);
Resource on_before_update(Resource r, BeforeUpdateHook hook);
Resource on_after_update(Resource r, AfterUpdateHook hook);
Resource on_before_delete(Resource r, BeforeDeleteHook hook);
Resource on_after_delete(Resource r, AfterDeleteHook hook);

struct Command {
    std::string name;
    std::string title;
    std::string help;
    std::vector<Field> args;
    std::optional<std::string> permission;
    CommandHandler handler;
    bool public_ = false;
};

struct JobKind {
    std::string name;
    std::string title;
    std::string help;
    std::vector<Field> args;
    std::optional<std::string> permission;
    // A runner that reads or changes a document named in its payload reads it as the owner: the Context of
    // job_owner_context, through get_doc, list_docs or the file store's readers, never load_doc or the
    // JobContext's system Context; a refusal fails the job. Kinds only the system queues, with a payload it
    // built itself, keep every read inside the job's organisation instead.
    JobRunner runner;
    bool internal = false;
};

Command new_command(std::string name, std::string title, CommandHandler handler);
Command command_help(Command c, std::string help);
Command command_args(Command c, std::vector<Field> fields);
Command command_permission(Command c, std::string permission);
JobKind new_job_kind(std::string name, std::string title, JobRunner runner);
JobKind job_kind_permission(JobKind k, std::string permission);

struct Registry {
    // The registration step (0 for the built-ins, 1 to 33 for the modules) that added each list entry;
    // it tells apart entries that look alike, such as two listeners on the empty prefix.
    int step = 0;

    struct ListenerEntry { std::string prefix; Listener listener; int step; };
    // keeps: the document kinds whose rows alone decide what the hook writes (with the program and the
    // settings it reads). Named, an open whose folder holds those rows as the last open that found nothing
    // to do skips the hook; empty, the hook runs at every open. keeps_when, when set, says for which settings
    // that holds: under the others the hook runs at every open.
    struct StartHookEntry {
        std::string name;
        StartHook hook;
        int step;
        std::vector<std::string> keeps;
        std::function<bool(const Config&)> keeps_when;
    };
    struct SignInEntry { SignInCheck check; int step; };
    struct TickEntry { std::string name; Tick tick; std::uint64_t interval; int step; };
    struct OwnerHookEntry { std::string name; OwnerHook hook; int step; };
    struct Group { std::string id; std::string title; };

    std::vector<ListenerEntry> listeners;
    std::vector<StartHookEntry> start_hooks;
    std::vector<SignInEntry> sign_in_checks;
    std::vector<TickEntry> ticks;
    std::vector<OwnerHookEntry> owner_hooks;
    // None: nobody is told (a registry without the notifications module).
    PersonNotifier notifier;
    std::vector<std::string> role_denials;
    std::vector<Group> groups;
    std::map<std::string, Resource> resources;
    std::map<std::string, Command> commands;
    std::map<std::string, JobKind> job_kinds;

    const Resource* resource(const std::string& name) const;
    const Command* command(const std::string& name) const;
    const JobKind* job_kind(const std::string& name) const;
};

// A duplicate name or an extension of an unknown resource is a programming error: the program stops.
void add_resource(Registry& reg, Resource resource);
void add_command(Registry& reg, Command command);
void add_job_kind(Registry& reg, JobKind kind);
void extend_resource(Registry& reg, const std::string& name, const std::function<void(Resource&)>& change);
Registry& on_start(Registry& reg, std::string name, StartHook hook);
Registry& on_start(Registry& reg, std::string name, StartHook hook, std::vector<std::string> keeps,
                   std::function<bool(const Config&)> keeps_when = nullptr);
// Whether the hook may be skipped under these settings while its kinds' rows are as the digest says.
bool hook_keeps_rows(const Registry::StartHookEntry& entry, const Config& config);
Registry& every(Registry& reg, std::string name, std::uint64_t interval_seconds, Tick tick);
Registry& on_event(Registry& reg, std::string prefix, Listener listener);
Registry& on_sign_in(Registry& reg, SignInCheck check);
Registry& on_folder_taken(Registry& reg, std::string name, OwnerHook hook);
void set_notifier(Registry& reg, PersonNotifier notifier);
void add_group(Registry& reg, std::string id, std::string title);
void add_role_denials(Registry& reg, std::vector<std::string> patterns);

// The first problem in the resource declarations, through internal_error.
Result<void> check_registry(const Registry& reg);

}  // namespace vuo
