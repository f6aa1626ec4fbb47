/*
 * Turns registry entries into JSON and leaves out what the actor in the context may not use.
 * catalog_json walks the resources, commands and job kinds, tests each with a small predicate and
 * hands those that pass to the describe functions, which share describe_fields for fields and
 * arguments alike. catalog_entry uses the same predicates and describe functions for a single
 * entry, so the two agree. Nothing here enforces access: running a command, action or job repeats
 * its own checks.
 */
#include "kernel/registry/catalog.h"

#include "kernel/engine/engine.h"

namespace vuo {

Json describe_field(const Field& field) {
    Json out = Json::object();
    // Only where set, so every other field's description stays as callers know it.
    if (field.as_given) out["as_given"] = true;
    // Null stands both for no default and for a default that is itself null.
    out["default"] = field.default_value ? *field.default_value : Json(nullptr);
    out["help"] = field.help;
    out["kind"] = field_kind_name(field.kind);
    out["list"] = field.list;
    out["name"] = field.name;
    out["readonly"] = field.readonly;
    out["required"] = field.required;
    out["search"] = field.search;
    // A reader finds the resource to pick from under "target" for both kinds; a file field reports
    // "files" whatever its own target holds.
    if (field.kind == FieldKind::ref) out["target"] = field.target;
    if (field.kind == FieldKind::file) out["target"] = "files";
    // The kinds of uniqueness are flattened to yes or no here.
    out["unique"] = field.unique != Unique::none;
    if (field.kind == FieldKind::enum_) out["values"] = field.values;
    return out;
}

static Json describe_fields(const std::vector<Field>& fields) {
    Json out = Json::array();
    for (const auto& f : fields) out.push_back(describe_field(f));
    return out;
}

// An action the actor may not run is still described, with "allowed" false, whereas catalog_json
// drops such a command altogether. The permission is worked out by the same function run_action
// uses, so the flag and the check cannot name different permissions.
Json describe_action(const Action& action, const std::string& resource, const Context& ctx) {
    std::string permission = effective_action_permission(action, resource);
    Json out = Json::object();
    out["allowed"] = actor_allows(ctx.actor, permission);
    out["args"] = describe_fields(action.args);
    out["help"] = action.help;
    out["name"] = action.name;
    out["permission"] = permission;
    out["title"] = action.title;
    return out;
}

Json describe_resource(const Resource& r, const Context& ctx) {
    Json actions = Json::array();
    for (const auto& a : r.actions) actions.push_back(describe_action(a, r.name, ctx));
    Json out = Json::object();
    out["actions"] = std::move(actions);
    // Both the resource's own switch and the actor's permission must agree. Creating and updating
    // share one permission: for "notes" they ask for "notes:write", deleting for "notes:delete".
    out["can_create"] = r.can_create && actor_allows(ctx.actor, r.name + ":write");
    out["can_delete"] = r.can_delete && actor_allows(ctx.actor, r.name + ":delete");
    out["can_update"] = r.can_update && actor_allows(ctx.actor, r.name + ":write");
    out["fields"] = describe_fields(r.fields);
    out["group"] = r.group;
    out["help"] = r.help;
    out["name"] = r.name;
    out["scope"] = scope_name(r.scope);
    out["singular"] = r.singular;
    out["sort"] = r.sort;
    out["sort_desc"] = r.sort_desc;
    out["title"] = r.title;
    out["title_field"] = r.title_field;
    return out;
}

// A public command passes before its permission is looked at. Without a permission, a signed-in
// user or the system actor is enough; otherwise actor_allows alone decides.
static bool command_allowed(const Command& c, const Actor& actor) {
    if (c.public_) return true;
    if (!c.permission) return actor.user_id.has_value() || actor.system;
    return actor_allows(actor, *c.permission);
}

Json describe_command(const Command& c, const Context& ctx) {
    Json out = Json::object();
    out["allowed"] = command_allowed(c, ctx.actor);
    out["args"] = describe_fields(c.args);
    out["help"] = c.help;
    out["name"] = c.name;
    out["permission"] = c.permission ? Json(*c.permission) : Json(nullptr);
    out["public"] = c.public_;
    out["title"] = c.title;
    return out;
}

// An internal kind stays out of the catalogue even for the system actor, although check_job_start
// would let that actor start it.
static bool may_start(const JobKind& k, const Actor& actor) {
    if (k.internal) return false;
    return !k.permission || actor.system || actor_allows(actor, *k.permission);
}

// The read permission comes first and is not enough for a superadmin_only resource, which stays
// hidden from an ordinary actor who holds it.
static bool may_see(const Resource& r, const Actor& actor) {
    if (!actor_allows(actor, r.name + ":read")) return false;
    return !r.superadmin_only || actor.superadmin || actor.system;
}

Json catalog_json(const Registry& reg, const Context& ctx) {
    Json resources = Json::array();
    for (const auto& [name, r] : reg.resources) {
        if (may_see(r, ctx.actor)) resources.push_back(describe_resource(r, ctx));
    }
    Json commands = Json::array();
    for (const auto& [name, c] : reg.commands) {
        if (command_allowed(c, ctx.actor)) commands.push_back(describe_command(c, ctx));
    }
    Json job_kinds = Json::array();
    for (const auto& [name, k] : reg.job_kinds) {
        if (!may_start(k, ctx.actor)) continue;
        Json entry = Json::object();
        entry["args"] = describe_fields(k.args);
        entry["help"] = k.help;
        entry["name"] = k.name;
        entry["title"] = k.title;
        job_kinds.push_back(std::move(entry));
    }
    Json groups = Json::array();
    for (const auto& g : reg.groups) groups.push_back(Json{{"id", g.id}, {"title", g.title}});

    Json out = Json::object();
    out["app"] = kAppName;
    out["commands"] = std::move(commands);
    out["groups"] = std::move(groups);
    out["job_kinds"] = std::move(job_kinds);
    out["resources"] = std::move(resources);
    // The sign-in page offers only what works: a sign-up command exists even while the operator has it off.
    out["sign_in"] = Json{{"signup", ctx.engine ? ctx.engine->config.allow_signup : false}};
    out["version"] = kAppVersion;
    return out;
}

// Unlike catalog_json, this needs ctx.engine to be set, since the registry is taken from it.
Json catalog_for(const Context& ctx) { return catalog_json(ctx.engine->registry, ctx); }

std::optional<Json> catalog_entry(const Registry& reg, const Context& ctx, std::string_view section,
                                  std::string_view name) {
    if (section == "resources") {
        // Compares the entry's own name rather than the map key. The two match as long as nobody
        // renames a resource after add_resource has stored it.
        for (const auto& [key, r] : reg.resources)
            if (r.name == name && may_see(r, ctx.actor)) return describe_resource(r, ctx);
    } else if (section == "commands") {
        for (const auto& [key, c] : reg.commands)
            if (c.name == name && command_allowed(c, ctx.actor)) return describe_command(c, ctx);
    }
    return std::nullopt;
}

// Works on the JSON that describe_fields produces, not on Field. {"name":"title","required":true}
// gives "title*", the same with "readonly" true gives nothing, and an input that is not an array
// gives an empty list.
std::vector<std::string> writable_field_names(const Json& fields) {
    std::vector<std::string> out;
    if (!fields.is_array()) return out;
    for (const auto& f : fields) {
        if (!f.is_object()) continue;
        auto ro = f.find("readonly");
        // Compared as a JSON value instead of converted, so a "readonly" holding null or a string
        // leaves the field writable.
        if (ro != f.end() && *ro == Json(true)) continue;
        auto name = f.find("name");
        if (name == f.end() || !name->is_string()) continue;
        std::string n = name->get<std::string>();
        auto req = f.find("required");
        if (req != f.end() && *req == Json(true)) n += "*";
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace vuo
