// The module's six small commands (three of them open before sign-in) and the contact messages they store.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "kernel/actor.h"
#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/text.h"
#include "kernel/validate/json_depth.h"
#include "modules/notify/notify_user.h"
#include "modules/system/system.h"

namespace vuo {

// Registers the module's commands and carries out most of them: showing a page, taking a contact
// message, listing announcements and listing features. A contact message passes through
// text_argument for trimming and length, then check_contact_rate, and is then stored with
// create_doc before the administrators are notified. Announcements are fetched by their active
// flag, filtered by dates and by the viewer's roles, and sorted newest first. The shared state in
// memory is small: constant tables and the lock around the rate record, which itself lives in the
// key-value store.
constexpr std::size_t kContactTextChars = 200;
constexpr std::size_t kContactMessageChars = 5000;
constexpr std::int64_t kContactWindowSeconds = 3600;
// The help text of system.contact also states this number and the hour, as plain words that do not
// follow the constants.
constexpr std::int64_t kContactMessagesPerWindow = 5;
// Bounds the lookup and not the result: dates and audience are checked afterwards, so fewer
// announcements may be shown than were read.
constexpr std::uint64_t kAnnouncementWindow = 500;

// The first member is also the end of a setting key, as in "features.maps", so renaming it makes
// list_modules read a different setting. The order here is the order of that command's answer.
const std::vector<ModuleEntry>& switchable_modules() {
    static const std::vector<ModuleEntry> table = {
        {"assistant", "Assistant"}, {"acquisition", "Imagery and orders"}, {"marketplace", "Marketplace"},
        {"media", "Video"},         {"workflows", "Automations"},          {"annotation", "Labeling"},
        {"reports", "Reports"},     {"maps", "Maps"},                      {"credits", "Credits"},
    };
    return table;
}

static Command system_command(const char* name, const char* title, const char* help, CommandHandler handler,
                              std::vector<Field> args) {
    Command c = new_command(name, title, std::move(handler));
    c = command_help(std::move(c), help);
    return command_args(std::move(c), std::move(args));
}

// Marks a command as open before sign-in. The commands wrapped in this are given no permission,
// while the others registered below ask for system:read.
static Command public_system_command(Command c) {
    c.public_ = true;
    return c;
}

// Adapts mark_contact_answered to the signature of an action; the action takes no arguments, so
// the third parameter is ignored.
static Result<Json> contact_answered_action(const Context& ctx, const Document& doc, const Json&) {
    return mark_contact_answered(ctx, doc.id);
}

// Because of superadmin_only, resource_readable in help.cpp looks at the actor's superadmin flag
// alone and ignores permission patterns for this resource. The status default matters too:
// send_contact_message passes no status and relies on "new" being filled in.
Resource contact_messages_resource() {
    Resource r = new_resource("contact_messages", "message", "Contact messages");
    r = resource_group(std::move(r), "system");
    r = resource_help(std::move(r), "Messages sent through the contact form.");
    r = resource_title_field(std::move(r), "subject");
    r.scope = ResourceScope::global;
    r.superadmin_only = true;
    r = resource_fields(std::move(r), {
        field_help(listed(text_field("name")), "Who wrote."),
        field_help(searched(listed(required(email_field("email")))), "Where to reply."),
        field_help(searched(listed(text_field("subject"))), "What it is about."),
        field_help(required(long_field("message")), "The message."),
        field_help(with_default(listed(enum_field("status", {"new", "read", "answered"})), "new"),
                   "Where you are with this message."),
        field_help(read_only(text_field("from_ip")), "The address it was sent from."),
    });
    // The hook puts the length limit on the resource itself, so it does not depend on the checks
    // inside send_contact_message.
    r = on_before_create(std::move(r), check_contact_message_length);
    Action answered = new_action("mark_answered", "Mark as answered", contact_answered_action);
    answered = action_help(std::move(answered), "Use this once you have replied.");
    r = resource_actions(std::move(r), {std::move(answered)});
    return r;
}

void register_system_commands(Registry& reg) {
    add_command(reg, public_system_command(system_command(
                         "system.page", "Show a page", "Reads a published help or legal page. No sign-in needed.",
                         show_page, {field_help(required(text_field("slug")), "The page address, such as help.")})));
    add_command(reg, public_system_command(system_command(
                         "system.public_settings", "Public settings",
                         "The settings the web page may show before sign-in, such as the app name.",
                         list_public_settings, {})));
    add_command(reg, public_system_command(system_command(
                         "system.contact", "Send a message to the administrators",
                         "Sends a message to the people who run this service. At most 5 messages per email address "
                         "each hour.",
                         send_contact_message,
                         {field_help(text_field("name"), "Your name."),
                          field_help(required(email_field("email")), "Where we can reply."),
                          field_help(text_field("subject"), "What it is about."),
                          field_help(required(long_field("message")), "Your message, up to 5,000 characters.")})));
    add_command(reg, command_permission(system_command("system.setting", "Read a setting",
                                                       "The value of a setting for your organization.", read_setting,
                                                       {field_help(required(text_field("key")),
                                                                   "The setting name, such as app.name.")}),
                                        "system:read"));
    add_command(reg, command_permission(system_command("system.announcements", "Announcements for me",
                                                       "Notices that apply to you right now.", list_my_announcements, {}),
                                        "system:read"));
    add_command(reg, command_permission(system_command("system.modules", "Features", "Which features are switched on.",
                                                       list_modules, {}),
                                        "system:read"));
}

// A slug that is missing or not text is looked up as the empty string. An unpublished page gets
// the same answer as an unknown one, so the reply does not reveal that it exists.
Result<Json> show_page(const Context& ctx, const Json& args) {
    std::string slug;
    if (auto it = args.find("slug"); it != args.end() && it->is_string()) slug = it->get<std::string>();
    auto found = find_docs_by_field(*ctx.engine, "pages", "slug", Json(slug), 1);
    if (!found) return found.error();
    if (found->empty()) return not_found("there is no such page");
    const Document& page = found->front();
    auto published = doc_value(page, "published");
    // Only a stored false hides the page; a missing or non-boolean value leaves it visible.
    if (published && published->is_boolean() && !published->get<bool>()) return not_found("there is no such page");
    auto body = doc_value(page, "body");
    return Json{{"slug", slug},
                {"title", doc_value(page, "title").value_or(Json(nullptr))},
                {"body", body && !body->is_null() ? *body : Json("")}};
}

// Roles come from the stored user document, not from the actor's permissions. No signed-in user, a
// failed load, a missing document or a roles value that is not a list all give an empty result,
// which still lets announcements without a named audience through.
static std::vector<std::string> announcement_viewer_roles(const Context& ctx) {
    std::vector<std::string> roles;
    if (!ctx.actor.user_id) return roles;
    auto user = load_doc(*ctx.engine, "users", *ctx.actor.user_id);
    // Two separate cases: the load itself failed, or it succeeded and found no such user.
    if (!user || !*user) return roles;
    auto list = doc_value(**user, "roles");
    if (!list || !list->is_array()) return roles;
    for (const Json& r : *list)
        if (r.is_string()) roles.push_back(r.get<std::string>());
    return roles;
}

// A bound that is missing, not text or unreadable does not limit the window.
static std::optional<std::string> announcement_bound(const Document& doc, const char* name) {
    auto text = doc_str(doc, name);
    if (!text) return std::nullopt;
    auto parsed = parse_date_or_time(*text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Both bounds are inclusive: an announcement whose start or end equals now is shown. The
// comparisons are between texts, so they follow time only while now_text and parse_date_or_time
// write the same layout.
static bool announcement_visible(const Document& doc, const std::vector<std::string>& roles, const std::string& now) {
    if (auto active = doc_value(doc, "active"); active && active->is_boolean() && !active->get<bool>()) return false;
    if (auto start = announcement_bound(doc, "starts_at"); start && *start > now) return false;
    if (auto end = announcement_bound(doc, "ends_at"); end && *end < now) return false;
    auto audience = doc_value(doc, "audience");
    if (!audience || !audience->is_array()) return true;
    // Tells an audience that names nobody from one that names other roles. With roles {"editor"},
    // the audience ["viewer"] sets the flag, finds no match and gives false, while [] or [7]
    // leaves it unset and the announcement is shown to everyone.
    bool any_text = false;
    for (const Json& a : *audience) {
        if (!a.is_string()) continue;
        any_text = true;
        if (std::find(roles.begin(), roles.end(), a.get<std::string>()) != roles.end()) return true;
    }
    return !any_text;
}

Result<std::vector<Document>> announcements_for(const Context& ctx) {
    std::vector<std::string> roles = announcement_viewer_roles(ctx);
    // Taken once, so that all candidates are judged against the same moment.
    const std::string now = now_text();
    auto candidates = find_docs_by_field(*ctx.engine, "announcements", "active", Json(true), kAnnouncementWindow);
    if (!candidates) return candidates.error();
    std::vector<Document> shown;
    for (Document& d : *candidates)
        if (announcement_visible(d, roles, now)) shown.push_back(std::move(d));
    // Newest first; the stable sort keeps announcements with equal creation times in the order the
    // lookup gave them.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const Document& a, const Document& b) { return a.created_at > b.created_at; });
    return shown;
}

Json announcements_json(const Context& ctx, const std::vector<Document>& announcements) {
    Json list = Json::array();
    for (const Document& d : announcements) list.push_back(doc_json(ctx, "announcements", d));
    return list;
}

Result<Json> list_my_announcements(const Context& ctx, const Json&) {
    auto shown = announcements_for(ctx);
    if (!shown) return shown.error();
    return announcements_json(ctx, *shown);
}

// A missing or non-text argument comes back as empty text and not as an error, so a caller that
// needs a value must test for it, as send_contact_message does for the message. Trimming comes
// before counting, and the count is in code points: 200 letters "é" fit a limit of 200 although
// they take 400 bytes in UTF-8.
Result<std::string> text_argument(const Json& args, const std::string& name, std::size_t max_chars) {
    std::string text;
    if (auto it = args.find(name); it != args.end() && it->is_string()) text = std::string(trim_white(it->get<std::string>()));
    if (code_point_length(text) > max_chars)
        return invalid("the " + name + " is too long (at most " + std::to_string(max_chars) + " characters)");
    return text;
}

// The rate record's number members; anything else counts as missing.
static std::optional<std::int64_t> contact_rate_member(const Json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    // An unsigned value above INT64_MAX would turn negative when read as signed, and a negative
    // count would let far more messages through, so it counts as missing.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

// Counts messages per key in a window that opens with the first one. A message at time 1000 stores
// n 1 and start 1000 for 3600 seconds; one at 1600 stores n 2 with the same start for the
// remaining 3000. Once n is 5 the next is refused before anything is written, so refused attempts
// neither raise the count nor lengthen the wait.
Result<void> check_contact_rate(Engine& engine, const std::string& key) {
    // Two messages from one address at the same moment must be counted one after the other.
    static std::mutex rate_mutex;
    // Held from the read to the write; released in between, two callers could both read n 4 and
    // both be accepted. One lock serves all keys.
    std::lock_guard<std::mutex> hold(rate_mutex);
    const std::int64_t now = unix_now();
    auto stored = kv_get(*engine.db, key);
    if (!stored) return stored.error();
    // These values stand for a fresh window and also apply when the stored record is unreadable,
    // nested too deeply or not an object.
    std::int64_t n = 0, start = now;
    if (*stored) {
        bool too_deep = false;
        auto record = parse_json_limited(**stored, kMaxJsonDepth, too_deep);
        if (record && !too_deep && record->is_object()) {
            n = contact_rate_member(*record, "n").value_or(0);
            start = contact_rate_member(*record, "start").value_or(now);
        }
    }
    if (n >= kContactMessagesPerWindow) return quota("too many messages; try again later");
    // Keeps the original end of the window instead of restarting the hour. If the record is read
    // just as the window ends, say start 1000 and now 4600, the difference is 0 and is raised to
    // 1.
    const std::int64_t lifetime = std::max<std::int64_t>(1, start + kContactWindowSeconds - now);
    return kv_set(*engine.db, key, Json{{"n", n + 1}, {"start", start}}.dump(), lifetime);
}

void notify_contact_admins(const Context& ctx, const std::string& subject, const std::string& message_id) {
    // The role must be an element of `roles`: a name or title that merely holds the word does not count,
    // and a disabled administrator is left out.
    static const std::string admins =
        "SELECT id FROM docs WHERE kind = 'users' AND json_type(data, '$.roles') = 'array' "
        "AND EXISTS (SELECT 1 FROM json_each(data, '$.roles') WHERE value = 'superadmin') "
        "AND COALESCE(json_extract(data, '$.status'), '') != 'disabled' ORDER BY created_at, rowid";
    // The json_type test in the query matters because json_each also accepts a plain value, so a
    // roles field holding the bare text would match. COALESCE keeps users without a status, since
    // comparing NULL with 'disabled' is not true and would drop them.
    auto rows = sql_rows(ctx, admins, {});
    // Returns quietly because the message is already stored by now; a failed lookup costs the
    // notifications, not the sender's confirmation.
    if (!rows) return;
    const std::string title = subject.empty() ? "New contact message" : "New contact message: " + subject;
    for (const SqlJsonRow& row : *rows) {
        if (row.empty() || !row.front().is_string()) continue;
        notify_user(ctx, row.front().get<std::string>(), "info", title, "Someone wrote to you through the contact form.",
                    "#/contact_messages/" + message_id);
    }
}

// The texts are checked before the rate, so a message refused for its length or for being empty
// does not use up one of the five. The attempt is counted before create_doc, so one that then
// fails to be stored still counts.
Result<Json> send_contact_message(const Context& ctx, const Json& args) {
    auto name = text_argument(args, "name", kContactTextChars);
    if (!name) return name.error();
    auto subject = text_argument(args, "subject", kContactTextChars);
    if (!subject) return subject.error();
    auto email = text_argument(args, "email", kContactTextChars);
    if (!email) return email.error();
    // Lower case makes spellings that differ only in capitals share one rate record; the same form
    // is stored with the message.
    const std::string address = unicode_lower(*email);
    auto message = text_argument(args, "message", kContactMessageChars);
    if (!message) return message.error();
    if (message->empty()) return invalid("please write a message");
    if (auto r = check_contact_rate(*ctx.engine, "contact:" + address); !r) return r.error();
    // Stored as the system, so that people who are not signed in can write.
    Context system{system_actor(), ctx.engine};
    auto stored = create_doc(system, "contact_messages",
                             Json{{"name", *name}, {"email", address}, {"subject", *subject}, {"message", *message}});
    if (!stored) return stored.error();
    notify_contact_admins(ctx, *subject, stored->id);
    return Json{{"received", true}};
}

// Counts the text as it stands, without trimming. A missing or non-text message passes here, as
// this hook looks at length alone.
Result<void> check_contact_message_length(const Context&, NewDoc& doc) {
    auto it = doc.data.find("message");
    if (it != doc.data.end() && it->is_string() && code_point_length(it->get_ref<const std::string&>()) > kContactMessageChars)
        return invalid("the message is too long (at most " + std::to_string(kContactMessageChars) + " characters)");
    return {};
}

// Works with the caller's own context, unlike the create in send_contact_message, which switches
// to the system actor.
Result<Json> mark_contact_answered(const Context& ctx, const std::string& id) {
    auto changed = update_doc(ctx, "contact_messages", id, Json{{"status", "answered"}});
    if (!changed) return changed.error();
    return Json{{"status", "answered"}};
}

// A feature counts as on unless its setting holds false, so one that was never configured is
// listed as enabled. An error reading any setting ends the command without a partial list.
Result<Json> list_modules(const Context& ctx, const Json&) {
    Json list = Json::array();
    for (const ModuleEntry& m : switchable_modules()) {
        auto setting = effective_setting(ctx, std::string("features.") + m.name);
        if (!setting) return setting.error();
        std::optional<Json> value = *setting ? doc_value(**setting, "value") : std::nullopt;
        bool enabled = !(value && value->is_boolean() && !value->get<bool>());
        // Credits need two things: a setting that is not false, and billing in the configuration.
        // Billing cannot turn them back on when the setting is false.
        if (enabled && std::string_view(m.name) == "credits") enabled = ctx.engine->config.billing;
        list.push_back(Json{{"enabled", enabled}, {"name", m.name}, {"title", m.title}});
    }
    return list;
}

}  // namespace vuo
