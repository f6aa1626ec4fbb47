// system.help: what the caller may use, built from the registry and filtered by the caller's rights, so no
// one is told about a resource they cannot read or a command they cannot run.
#include <string_view>

#include "kernel/actor.h"
#include "kernel/engine/engine.h"
#include "kernel/text.h"
#include "modules/system/system.h"

namespace vuo {

// Builds the help answers from the registry, passing resources through resource_readable and
// commands through command_runnable before they are shown. help_command picks the path: help_topic
// for a named entry, help_overview for the grouped list. Both use the same two checks, so an entry
// left out of the list is also refused as a topic. A resource such as maps needs a permission
// pattern that covers "maps:read", unless it is reserved to superadmins or the system actor asks.
bool resource_readable(const Context& ctx, const Resource& resource) {
    // The system actor has no superadmin flag, so it does not see the kinds reserved to administrators here.
    if (resource.superadmin_only) return ctx.actor.superadmin;
    if (ctx.actor.system) return true;
    return patterns_allow(ctx.actor.permissions, resource.name + ":read");
}

// A command without a permission is listed for any caller, which is how the commands open before
// sign-in appear here.
bool command_runnable(const Context& ctx, const Command& command) {
    if (!command.permission || ctx.actor.system) return true;
    return patterns_allow(ctx.actor.permissions, *command.permission);
}

static Json help_entry(const std::string& name, const std::string& title, const std::string& help) {
    return Json{{"name", name}, {"title", title}, {"help", help}};
}

// Read-only fields are skipped, since callers cannot fill them in. Resource fields, command
// arguments and action arguments all pass through here.
static Json field_help_entries(const std::vector<Field>& fields) {
    Json list = Json::array();
    for (const Field& f : fields) {
        if (f.readonly) continue;
        list.push_back(Json{{"name", f.name}, {"type", field_kind_name(f.kind)}, {"required", f.required}, {"help", f.help}});
    }
    return list;
}

static Json action_help_entries(const std::vector<Action>& actions) {
    Json list = Json::array();
    for (const Action& a : actions)
        list.push_back(Json{{"name", a.name}, {"title", a.title}, {"help", a.help}, {"arguments", field_help_entries(a.args)}});
    return list;
}

// The dot must follow the group directly: for group "system", "system.help" matches, while
// "systems.list" and plain "system" do not. The size test comes first and keeps name[group.size()]
// inside the text.
static bool help_name_in_group(std::string_view name, const std::string& group) {
    return name.size() > group.size() && name.compare(0, group.size(), group) == 0 && name[group.size()] == '.';
}

// Resources join a group by their stored group id, commands by the part of their name before the
// dot.
Json help_overview(const Context& ctx) {
    const Registry& reg = ctx.engine->registry;
    Json groups = Json::array();
    // The registry's maps are ordered by name, which gives the byte order of names.
    for (const Registry::Group& g : reg.groups) {
        Json resources = Json::array(), commands = Json::array();
        for (const auto& [name, r] : reg.resources)
            if (r.group == g.id && resource_readable(ctx, r)) resources.push_back(help_entry(name, r.title, r.help));
        for (const auto& [name, c] : reg.commands)
            if (help_name_in_group(name, g.id) && command_runnable(ctx, c)) commands.push_back(help_entry(name, c.title, c.help));
        // Leaves out a group in which the caller may use nothing, so its title does not show up
        // empty.
        if (resources.empty() && commands.empty()) continue;
        groups.push_back(Json{{"id", g.id}, {"title", g.title}, {"resources", resources}, {"commands", commands}});
    }
    // Collects the commands whose names match no group. A grouped command the caller may not run
    // is not moved here; it stays out of the answer altogether.
    Json outside = Json::array();
    for (const auto& [name, c] : reg.commands) {
        bool grouped = false;
        for (const Registry::Group& g : reg.groups)
            if (help_name_in_group(name, g.id)) grouped = true;
        if (!grouped && command_runnable(ctx, c)) outside.push_back(help_entry(name, c.title, c.help));
    }
    return Json{{"groups", groups}, {"commands", outside}};
}

// A readable resource wins over a command of the same name, while an unreadable one falls through
// to the command lookup. Hidden and unknown names end in the same answer, so it does not give away
// that something exists.
Result<Json> help_topic(const Context& ctx, const std::string& topic) {
    const Registry& reg = ctx.engine->registry;
    if (const Resource* r = reg.resource(topic); r && resource_readable(ctx, *r))
        return Json{{"type", "resource"},         {"name", r->name},
                    {"title", r->title},          {"help", r->help},
                    {"fields", field_help_entries(r->fields)}, {"actions", action_help_entries(r->actions)}};
    if (const Command* c = reg.command(topic); c && command_runnable(ctx, *c))
        return Json{{"type", "command"}, {"name", c->name}, {"title", c->title}, {"help", c->help},
                    {"arguments", field_help_entries(c->args)}};
    return not_found("there is no help for \"" + topic + "\"; ask for help without a topic to see the list");
}

// A topic that is missing, not text or only white space gives the overview.
Result<Json> help_command(const Context& ctx, const Json& args) {
    if (auto it = args.find("topic"); it != args.end() && it->is_string()) {
        std::string topic(trim_white(it->get<std::string>()));
        if (!topic.empty()) return help_topic(ctx, topic);
    }
    return help_overview(ctx);
}

void register_help_command(Registry& reg) {
    Command c = new_command("system.help", "Help", help_command);
    c = command_help(std::move(c), "Without a topic, lists what you can use. With a resource or command name, explains it.");
    c = command_permission(std::move(c), "system:read");
    c = command_args(std::move(c), {field_help(text_field("topic"), "A resource or command name, such as sources or geo.area.")});
    add_command(reg, std::move(c));
}

}  // namespace vuo
