// The module's stored kinds: settings, announcements, sensitivity levels and pages, with their checks,
// their seeds and the look-ups of settings for a caller.
#include "kernel/actor.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "modules/system/system.h"

namespace vuo {

// A lookup of one key never reads more than this many documents, oldest first.
constexpr std::uint64_t kSettingWindow = 50;
// The limit applies to the look-up, before list_public_settings drops the documents that belong to
// an organization.
constexpr std::uint64_t kPublicSettingsWindow = 500;
// The field's help text and the clearance raised for administrators in org_usage_figures name the
// same 1000, so all three have to move together.
constexpr std::int64_t kHighestLevel = 1000;

// The static functions from here to pages_before_update fit the shared checks to the hook
// signatures. A create hook passes the whole new document, an update hook just the changed
// members, so the level and page checks must accept data in which their field is absent.
static Result<void> settings_before_create(const Context& ctx, NewDoc& doc) { return check_new_setting(ctx, doc); }
static Result<void> settings_before_update(const Context& ctx, const Document& stored, Json& change) {
    return check_setting_change(ctx, stored, change);
}
static Result<void> levels_before_create(const Context&, NewDoc& doc) { return check_level_range(doc.data); }
static Result<void> levels_before_update(const Context&, const Document&, Json& change) {
    return check_level_range(change);
}
static Result<void> pages_before_create(const Context&, NewDoc& doc) { return check_page_slug(doc.data); }
static Result<void> pages_before_update(const Context&, const Document&, Json& change) { return check_page_slug(change); }

// Documents of this kind come in two sorts: one without an organization holds the installation's
// value, and one with an organization overrides it there. That is why the key is unique per
// organization and not overall: app.name may exist once for the installation and once more in each
// organization.
Resource settings_resource() {
    Resource r = new_resource("settings", "setting", "Settings");
    r = resource_group(std::move(r), "system");
    r.scope = ResourceScope::shared;
    r = resource_help(std::move(r), "Options of the app. A built-in value can be overridden for your organization.");
    r = resource_title_field(std::move(r), "key");
    r = resource_sort(std::move(r), "key", false);
    r = resource_fields(std::move(r), {
        field_help(unique(searched(listed(required(text_field("key")))), Unique::org),
                   "Lowercase letters, digits, dots and underscores, such as app.name."),
        field_help(listed(required(json_field("value"))), "The value. It must fit the kind."),
        field_help(with_default(listed(enum_field("kind", {"text", "number", "bool", "json"})), "text"),
                   "What sort of value this is."),
        field_help(text_field("description"), "What the setting does."),
        field_help(with_default(bool_field("public"), false), "Whether people who are not signed in may see it."),
    });
    // The field rules look at one field at a time. These hooks add what depends on several, such
    // as a value that fits its kind and an override that has a base setting.
    r = on_before_create(std::move(r), settings_before_create);
    r = on_before_update(std::move(r), settings_before_update);
    return r;
}

// Has no hooks and no seed, unlike the other kinds defined here, so the field rules alone decide
// what is accepted.
Resource announcements_resource() {
    Resource r = new_resource("announcements", "announcement", "Announcements");
    r = resource_group(std::move(r), "system");
    r.scope = ResourceScope::global;
    r = resource_help(std::move(r), "Notices shown on every dashboard. Only system administrators write them.");
    r = resource_title_field(std::move(r), "title");
    r = resource_fields(std::move(r), {
        field_help(searched(listed(required(text_field("title")))), "A short headline."),
        field_help(long_field("body"), "The full message."),
        field_help(with_default(listed(enum_field("level", {"info", "success", "warning", "critical"})), "info"),
                   "How serious the notice is."),
        field_help(time_field("starts_at"), "Show from this time. Leave empty to show at once."),
        field_help(time_field("ends_at"), "Hide after this time. Leave empty to keep showing."),
        field_help(tags_field("audience"), "Role names that should see it. Leave empty for everyone."),
        field_help(with_default(bool_field("dismissible"), true), "Whether people can close it."),
        field_help(with_default(listed(bool_field("active")), true), "Turn off to hide it without deleting it."),
    });
    return r;
}

// The range in the level's help text is not enforced by the field itself but by check_level_range
// through the two hooks. The number is unique across all documents, so a level has a single name.
Resource sensitivity_levels_resource() {
    Resource r = new_resource("sensitivity_levels", "level", "Sensitivity levels");
    r = resource_group(std::move(r), "system");
    r.scope = ResourceScope::global;
    r = resource_help(std::move(r),
                      "Names for the sensitivity numbers. A person sees data up to the level of their role's clearance.");
    r = resource_sort(std::move(r), "level", false);
    r = resource_fields(std::move(r), {
        field_help(unique(listed(required(int_field("level"))), Unique::all),
                   "A number from 0 to 1000. Higher means more sensitive."),
        field_help(searched(listed(required(text_field("name")))), "What people call this level."),
        field_help(text_field("color"), "A colour for labels, such as #2b8a3e."),
        field_help(listed(text_field("description")), "What belongs at this level."),
    });
    r = on_before_create(std::move(r), levels_before_create);
    r = on_before_update(std::move(r), levels_before_update);
    return r;
}

// The slug identifies a page both for its address and for seed_pages, so it must be unique across
// all documents; the hooks restrict its characters.
Resource pages_resource() {
    Resource r = new_resource("pages", "page", "Pages");
    r = resource_group(std::move(r), "system");
    r.scope = ResourceScope::global;
    r = resource_help(std::move(r), "Help and legal pages. Anyone can read a published page.");
    r = resource_title_field(std::move(r), "title");
    r = resource_sort(std::move(r), "slug", false);
    r = resource_fields(std::move(r), {
        field_help(unique(searched(listed(required(text_field("slug")))), Unique::all),
                   "The page address: lowercase letters, digits and dashes."),
        field_help(searched(listed(required(text_field("title")))), "The page heading."),
        field_help(long_field("body"), "The text, in simple Markdown."),
        field_help(with_default(listed(bool_field("published")), true), "Turn off to hide the page."),
    });
    r = on_before_create(std::move(r), pages_before_create);
    r = on_before_update(std::move(r), pages_before_update);
    return r;
}

// The defaults that seed_settings stores. A changed default here does not reach an installation
// that already has the key, because seeding fills in missing keys and leaves stored values alone.
// The table is built once and keeps its order, which seed_settings needs since it works with row
// indexes.
const std::vector<BuiltinSetting>& builtin_settings() {
    static const std::vector<BuiltinSetting> table = [] {
        std::vector<BuiltinSetting> rows = {
            {"app.name", Json("Vuo Zurur"), "text", "The name shown in the page title and the menu.", true},
            {"app.tagline", Json("Geospatial data and AI for your team"), "text", "A short line shown under the name.", true},
            {"app.support_email", Json(""), "text", "Where people can write for help.", true},
            {"app.welcome_text",
             Json("Welcome to Vuo Zurur. Add your data, label it, build models and share the results."), "text",
             "The welcome message on the sign-in page.", true},
            {"credits.low_threshold", Json(10), "number", "Warn an organization when its credits fall below this number.",
             false},
            {"marketplace.public_browse", Json(true), "bool", "Whether people can browse the marketplace without signing in.",
             false},
        };
        // Each switchable module adds one public switch that starts as on, its key being features.
        // followed by the module's name. Renaming a module therefore creates a new switch and
        // leaves a stored choice behind under the old key.
        for (const ModuleEntry& m : switchable_modules())
            rows.push_back({std::string("features.") + m.name, Json(true), "bool",
                            std::string("Turn ") + m.title + " on or off for everyone.", true});
        return rows;
    }();
    return table;
}

// A member of the wrong type is treated like a missing one and gives the fallback.
static std::string setting_text_or(const Json& data, const char* name, const char* fallback) {
    auto it = data.find(name);
    if (it != data.end() && it->is_string()) return it->get<std::string>();
    return fallback;
}

static bool setting_key_allowed(const Json& data) {
    auto it = data.find("key");
    if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
    for (char c : it->get_ref<const std::string&>())
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
    return true;
}

// Checks the three simple kinds; json, like any other kind text, accepts every value. No
// conversion is tried, so the text "10" does not pass for a number.
Result<void> check_setting_value(const std::string& kind, const Json& value) {
    const char* word = nullptr;
    if (kind == "number" && !value.is_number()) word = "a number";
    else if (kind == "text" && !value.is_string()) word = "text";
    else if (kind == "bool" && !value.is_boolean()) word = "true or false";
    if (word) return invalid(std::string("this setting needs ") + word + " as its value");
    return {};
}

// A document with an organization is an override and is tied to its installation setting: that
// setting must exist and supplies the kind. The kind has to be copied before the value is checked.
// For credits.low_threshold, an override sent as kind text with the value "5" becomes kind number
// and is then refused.
Result<void> check_new_setting(const Context& ctx, NewDoc& doc) {
    if (!doc.data.is_object() || !setting_key_allowed(doc.data))
        return invalid("a setting key may only use lowercase letters, digits, dots and underscores");
    const std::string key = doc.data["key"].get<std::string>();
    if (doc.org) {
        auto base = installation_setting(ctx, key);
        if (!base) return base.error();
        if (!*base)
            return invalid("there is no built-in setting named \"" + key + "\"; you can only change existing settings");
        doc.data["kind"] = setting_text_or((*base)->data, "kind", "text");
        // Whether a setting is public is read from the installation's document by
        // setting_is_public, so an override carries no flag of its own.
        doc.data.erase("public");
    }
    // A missing value is checked as null, which text, number and bool all refuse.
    auto value = doc.data.find("value");
    return check_setting_value(setting_text_or(doc.data, "kind", "text"),
                               value == doc.data.end() ? Json(nullptr) : *value);
}

// The change holds just the members being updated, so each rule compares or combines it with the
// stored document. A change that is not an object passes here unexamined.
Result<void> check_setting_change(const Context&, const Document& stored, Json& change) {
    if (!change.is_object()) return {};
    // Sending the same key again is accepted, which lets a client submit the whole document. A
    // different key would cut an override off from the installation setting it belongs to.
    if (auto it = change.find("key"); it != change.end()) {
        auto old = doc_str(stored, "key");
        if (!it->is_string() || !old || it->get<std::string>() != *old)
            return invalid("the key of a setting cannot be changed; create a new setting instead");
    }
    auto kind = change.find("kind");
    // The rule covers overrides alone; an installation setting may change its kind, provided the
    // value fits the new one.
    if (stored.org && kind != change.end()) {
        auto old = doc_str(stored, "kind");
        if (!kind->is_string() || !old || kind->get<std::string>() != *old)
            return invalid("the kind of an organization's setting follows the built-in one");
    }
    // Checks the document as it will be after the update. With a stored number 10, changing the
    // kind alone to text is refused because 10 is not text, while sending kind text together with
    // the value "10" passes.
    std::string effective_kind = kind != change.end() && kind->is_string() ? kind->get<std::string>()
                                                                           : doc_str(stored, "kind").value_or("text");
    Json value = nullptr;
    if (auto it = change.find("value"); it != change.end()) value = *it;
    else if (auto v = doc_value(stored, "value")) value = *v;
    return check_setting_value(effective_kind, value);
}

// The look-up returns organizations' overrides too, so the first document without an organization
// is picked out. An empty optional means there is no such setting, while an error means the
// look-up itself failed; callers must test both.
Result<std::optional<Document>> installation_setting(const Context& ctx, const std::string& key) {
    auto docs = find_docs_by_field(*ctx.engine, "settings", "key", Json(key), kSettingWindow);
    if (!docs) return docs.error();
    for (Document& d : *docs)
        if (!d.org) return std::optional<Document>(std::move(d));
    return std::optional<Document>{};
}

// Two passes are needed because the installation's document may come first in the list, and a
// single pass taking the first usable one would then miss the override. With an installation value
// of 10 and an override of 25, the overriding organization gets 25 and the others 10.
Result<std::optional<Document>> effective_setting(const Context& ctx, const std::string& key) {
    auto docs = find_docs_by_field(*ctx.engine, "settings", "key", Json(key), kSettingWindow);
    if (!docs) return docs.error();
    if (ctx.actor.org_id)
        for (Document& d : *docs)
            if (d.org == ctx.actor.org_id) return std::optional<Document>(std::move(d));
    for (Document& d : *docs)
        if (!d.org) return std::optional<Document>(std::move(d));
    return std::optional<Document>{};
}

// A setting that does not exist, or has no flag, counts as not public.
Result<bool> setting_is_public(const Context& ctx, const std::string& key) {
    auto doc = installation_setting(ctx, key);
    if (!doc) return doc.error();
    return *doc && doc_bool(**doc, "public").value_or(false);
}

// Looks up the value in effect for the caller, then decides whether it may be shown. An unknown
// key is therefore answered as not found before any permission is tested.
Result<Json> read_setting(const Context& ctx, const Json& args) {
    std::string key;
    if (auto it = args.find("key"); it != args.end() && it->is_string()) key = it->get<std::string>();
    auto found = effective_setting(ctx, key);
    if (!found) return found.error();
    if (!*found) return not_found("there is no setting named \"" + key + "\"");
    // The two named keys are readable by every caller although the built-in table marks them as
    // not public. If either is renamed in the table, it must be renamed here too.
    bool allowed = ctx.actor.system || patterns_allow(ctx.actor.permissions, "settings:read") ||
                   key == "marketplace.public_browse" || key == "credits.low_threshold";
    if (!allowed) {
        // This second look-up runs only when the rights and the named keys did not already settle
        // the matter. It judges by the installation's flag, even when the value to be returned
        // comes from an override.
        auto open = setting_is_public(ctx, key);
        if (!open) return open.error();
        allowed = *open;
    }
    if (!allowed) return forbidden("you are not allowed to read this setting");
    return Json{{"key", key}, {"value", doc_value(**found, "value").value_or(Json(nullptr))}};
}

Result<Json> list_public_settings(const Context& ctx, const Json&) {
    auto docs = find_docs_by_field(*ctx.engine, "settings", "public", Json(true), kPublicSettingsWindow);
    if (!docs) return docs.error();
    Json answer = Json::object();
    for (const Document& d : *docs) {
        // The answer holds the installation's values; an organization's override never appears in
        // it.
        if (d.org) continue;
        answer[doc_str(d, "key").value_or("")] = doc_value(d, "value").value_or(Json(nullptr));
    }
    // Comes from the running configuration, not from a stored setting. It is written last, so it
    // replaces any stored setting with the same key.
    answer["app.allow_signup"] = ctx.engine->config.allow_signup;
    return answer;
}

// Can run at every start: only missing keys are created, so values changed since the last start
// survive. A failure returns at once and keeps the rows already made, and the next run fills in
// the rest.
Result<void> seed_settings(const Context& ctx) {
    Context system{system_actor(), ctx.engine};
    const auto& rows = builtin_settings();
    std::vector<Json> keys;
    for (const BuiltinSetting& row : rows) keys.emplace_back(row.key);
    // The other two seeds search with any_org. Here the installation scope is needed, because the
    // same key may also exist as an organization's override, which does not stand in for the
    // installation's own document.
    auto missing = missing_field_values(*ctx.engine, "settings", "key", keys, FieldScope::installation);
    if (!missing) return missing.error();
    // The result holds positions in keys, which was filled in the order of rows, so the same index
    // finds the row to create.
    for (std::size_t i : *missing) {
        const BuiltinSetting& row = rows[i];
        // The explicit null organization makes this the installation's setting and not an
        // override.
        auto made = create_doc(system, "settings",
                               Json{{"org", nullptr}, {"key", row.key}, {"value", row.value}, {"kind", row.kind},
                                    {"description", row.description}, {"public", row.is_public}});
        if (!made) return made.error();
    }
    return {};
}

// Accepts data without a level, or with one that is not a whole number, and judges only what it
// can compare. Both ends are allowed: 0 and 1000 pass, -1 and 1001 are refused.
Result<void> check_level_range(const Json& data) {
    if (!data.is_object()) return {};
    auto it = data.find("level");
    if (it == data.end() || !it->is_number_integer()) return {};
    // Unsigned values past the signed range are not looked at, as any other number that is not whole.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
    std::int64_t level = it->get<std::int64_t>();
    if (level < 0 || level > kHighestLevel)
        return invalid("the level must be between 0 and " + std::to_string(kHighestLevel));
    return {};
}

// The rows below are filled by position, so the order of these members must match theirs.
struct BuiltinLevel {
    std::int64_t level;
    const char* name;
    const char* color;
    const char* description;
};

// Matches stored levels by number alone. A level 2 that was renamed or recoloured is left as it
// is, but if level 3 was renumbered to 5, the next run finds 3 missing and creates it again.
Result<void> seed_sensitivity_levels(const Context& ctx) {
    static const BuiltinLevel levels[] = {
        {0, "Public", "#2b8a3e", "Anyone in the organization may see it."},
        {1, "Internal", "#1c7ed6", "For people inside the organization."},
        {2, "Confidential", "#f08c00", "Only for people who need it."},
        {3, "Secret", "#c92a2a", "Tightly restricted."},
    };
    Context system{system_actor(), ctx.engine};
    std::vector<Json> numbers;
    for (const BuiltinLevel& row : levels) numbers.emplace_back(row.level);
    auto missing = missing_field_values(*ctx.engine, "sensitivity_levels", "level", numbers, FieldScope::any_org);
    if (!missing) return missing.error();
    for (std::size_t i : *missing) {
        const BuiltinLevel& row = levels[i];
        auto made = create_doc(system, "sensitivity_levels",
                               Json{{"level", row.level}, {"name", row.name}, {"color", row.color},
                                    {"description", row.description}});
        if (!made) return made.error();
    }
    return {};
}

// A missing slug passes, since an update may carry just a new title or body. An empty one is
// refused up front because the loop would not reject it. privacy-policy passes, while Privacy
// Policy fails on its capitals and its space.
Result<void> check_page_slug(const Json& data) {
    if (!data.is_object()) return {};
    auto it = data.find("slug");
    if (it == data.end() || !it->is_string()) return {};
    const std::string& slug = it->get_ref<const std::string&>();
    bool ok = !slug.empty();
    for (char c : slug)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
    if (!ok) return invalid("the page address may only use lowercase letters, digits and dashes");
    return {};
}

// Matches by slug, so edited titles and texts of built-in pages are kept across starts. The
// indexes returned refer to slugs, which has the same order as pages.
Result<void> seed_pages(const Context& ctx) {
    Context system{system_actor(), ctx.engine};
    const auto& pages = builtin_pages();
    std::vector<Json> slugs;
    for (const BuiltinPage& page : pages) slugs.emplace_back(page.slug);
    auto missing = missing_field_values(*ctx.engine, "pages", "slug", slugs, FieldScope::any_org);
    if (!missing) return missing.error();
    for (std::size_t i : *missing) {
        const BuiltinPage& page = pages[i];
        // No published value is given, so the page relies on the field's default of true.
        auto made = create_doc(system, "pages", Json{{"slug", page.slug}, {"title", page.title}, {"body", page.body}});
        if (!made) return made.error();
    }
    return {};
}

}  // namespace vuo
