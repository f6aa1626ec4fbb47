/*
 * Keeps the shared built-in model profiles in step with the server's configuration and chooses the
 * profile an assistant request runs with. Seeding handles two built-in profiles, the configured
 * model and the offline helper; without a configured provider a single query first tests whether
 * there is anything to write. Where there is, updates go through a comparison that skips a write
 * which would change nothing. Choosing starts with an explicit id, then the conversation's
 * profile, the organisation's default, the shared default and finally the built-in helper.
 */
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/org_lookup.h"
#include "kernel/engine/write.h"
#include "kernel/text.h"
#include "kernel/url.h"
#include "modules/assistant/llm.h"

namespace vuo {

namespace {

// Bounds the rows of one name that are looked at. builtin_named applies the same bound, so the
// quick test and the real look-up find the same profile.
constexpr std::uint64_t kSameNameLimit = 50;
constexpr std::uint64_t kDefaultsLimit = 1000;

// Only the JSON value true counts; the number 1, the text "true" and a missing member do not.
bool is_true(const Json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && *it == Json(true);
}

// Missing or not a boolean counts as on.
bool turned_on(const Document& doc) {
    auto it = doc.data.find("enabled");
    return it == doc.data.end() || *it != Json(false);
}

bool is_offline(const Document& doc) {
    auto it = doc.data.find("provider");
    return it != doc.data.end() && *it == Json("offline");
}

// Whether applying the change would alter the stored data; a null in a change removes the member.
bool changes_anything(const Json& stored, const Json& change) {
    for (auto it = change.begin(); it != change.end(); ++it) {
        auto have = stored.find(it.key());
        // With nothing stored under "base_url", a change of null alters nothing; with an address
        // stored, it does. A value that is not null counts when the member is missing or differs.
        if (it->is_null() ? have != stored.end() : have == stored.end() || *have != *it) return true;
    }
    return false;
}

// An open of a folder that needs nothing changes no row: a change that alters nothing is not written. The
// one-default rule still runs for a profile that is the default.
Result<Document> change_if_needed(const Context& ctx, const Document& stored, Json change) {
    // On this path the single-default rule runs from the after-update hook of the profile
    // resource; the direct call below covers the path without a write.
    if (changes_anything(stored.data, change)) return update_doc(ctx, kProfilesKind, stored.id, std::move(change));
    if (auto kept = keep_single_default(ctx, stored); !kept) return kept.error();
    return stored;
}

}  // namespace

// An empty optional means that there is no such profile, and an error means that the look-up
// failed. Shared profiles that merely carry the same name are passed over, since they lack the
// builtin mark.
Result<std::optional<Document>> find_builtin_profile(Engine& engine, const std::string& name) {
    auto found = find_shared_docs_by_field(engine, kProfilesKind, "name", Json(name), kSameNameLimit);
    if (!found) return found.error();
    for (Document& doc : *found)
        if (!doc.org && is_true(doc.data, "builtin")) return std::optional<Document>(std::move(doc));
    return std::optional<Document>();
}

// `data` holds just the members the seeding controls. For an existing profile the rest, such as
// its extra instructions, stay out of the change; name and builtin are added only on creation.
Result<Document> upsert_builtin_profile(const Context& ctx, const std::string& name, Json data) {
    auto existing = find_builtin_profile(*ctx.engine, name);
    if (!existing) return existing.error();
    if (!*existing) {
        data["name"] = name;
        data["builtin"] = true;
        return create_doc(ctx, kProfilesKind, std::move(data));
    }
    return change_if_needed(ctx, **existing, std::move(data));
}

namespace {

// Whether the seeding without a provider (below) would write nothing, from one plain statement over the
// shared profiles' few members it looks at: it runs at every open, and its look-ups compiled two statements and
// read every shared profile's document. Each test is the one the code below makes: a built-in profile is the
// first builtin row among the 50 oldest shared ones of its name, the defaults the 1000 oldest shared ones.
// Past kSettledRows shared profiles the code below decides.
constexpr std::size_t kSettledRows = 200;
// The column order must match the fields filled in profiles_settled, which also checks for seven
// columns. The limit is one above kSettledRows, so a 201st row shows that there are too many to
// decide here.
const char* const kSharedProfileMembers =
    "SELECT id, json_extract(data, '$.name'), json_type(data, '$.builtin'), json_type(data, '$.enabled'), "
    "json_type(data, '$.default'), json_extract(data, '$.default') = 1, json_type(data, '$.provider') = 'text' AND "
    "json_extract(data, '$.provider') = 'offline' FROM docs WHERE kind = 'llm_profiles' AND org IS NULL "
    "ORDER BY created_at ASC, rowid ASC LIMIT 201";

// `builtin`, `enabled` and `flag` hold JSON type names such as "true" or "false", not values, and
// are empty when the member is missing. `flag` is the type of the "default" member, while
// `is_default` says whether its value equals 1.
struct SharedProfile {
    std::string id, name, builtin, enabled, flag;
    bool is_default = false, offline = false;
};

// SQL NULL, which json_type gives for a missing member, becomes an empty string.
std::string text_of(const SqlValue& v) {
    const auto* s = std::get_if<std::string>(&v);
    return s ? *s : std::string();
}

// A comparison with a missing member gives SQL NULL, which counts as no.
bool yes(const SqlValue& v) {
    const auto* n = std::get_if<std::int64_t>(&v);
    return n && *n != 0;
}

// Expects the rows in the query's order. The 51st row of the name ends the search, even if a later
// one is built in.
const SharedProfile* builtin_named(const std::vector<SharedProfile>& rows, const char* name) {
    std::uint64_t seen = 0;
    for (const auto& row : rows) {
        if (row.name != name) continue;
        if (++seen > kSameNameLimit) return nullptr;
        if (row.builtin == "true") return &row;
    }
    return nullptr;
}

// True means that the seeding would write nothing. False only sends the caller down the full path,
// so a failed query or an odd row is answered with false, not an error.
bool profiles_settled(Engine& engine) {
    auto found = db_query_rows(*engine.db, kSharedProfileMembers, {});
    if (!found || found->size() > kSettledRows) return false;
    std::vector<SharedProfile> rows;
    for (const auto& r : *found) {
        if (r.size() != 7) return false;
        rows.push_back({text_of(r[0]), text_of(r[1]), text_of(r[2]), text_of(r[3]), text_of(r[4]), yes(r[5]), yes(r[6])});
    }
    const SharedProfile* model = builtin_named(rows, kDefaultModel);
    // Both members must be stored as false. A missing one is an empty string here and gives false,
    // because the seeding would write it.
    if (model && (model->enabled != "false" || model->flag != "false")) return false;
    const SharedProfile* helper = builtin_named(rows, kOfflineHelper);
    if (!helper || !helper->offline || helper->enabled != "true") return false;
    bool real_default = false, other_default = false;
    for (const auto& row : rows) {
        if (!row.is_default) continue;
        // A missing "enabled" is an empty string and counts as on, the same rule as turned_on.
        if (!row.offline && row.enabled != "false") real_default = true;
        if (row.id != helper->id) other_default = true;
    }
    // The helper must be the default exactly when no other usable shared default exists. If it is
    // the default, a second shared default would still have to be cleared, so that state is not
    // settled either.
    if (helper->flag != (real_default ? "false" : "true")) return false;
    // The helper as the default puts every other shared default off.
    return real_default || !other_default;
}

}  // namespace

// "OpenAI" is accepted as "openai"; any other name is treated as if no provider were configured.
std::optional<std::string> configured_llm_provider(const Config& config) {
    if (!config.llm_provider) return std::nullopt;
    std::string lower = ascii_lower(*config.llm_provider);
    if (lower == "anthropic" || lower == "openai") return lower;
    return std::nullopt;
}

Result<void> seed_llm_profiles(const Context& ctx) {
    const Config& config = ctx.engine->config;
    std::optional<std::string> provider = configured_llm_provider(config);
    // The quick test assumes that there is no provider, so it is skipped when one is configured.
    if (!provider && profiles_settled(*ctx.engine)) return {};
    auto model_profile = find_builtin_profile(*ctx.engine, kDefaultModel);
    if (!model_profile) return model_profile.error();

    if (provider) {
        Json address = nullptr;
        // An address that cannot be parsed stays null. In an update, null removes the stored
        // member, so an old address does not linger; a missing key or model name works the same
        // way.
        if (config.llm_url && parse_url(*config.llm_url)) address = *config.llm_url;
        auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
        Json data = {{"provider", *provider},         {"base_url", address},
                     {"api_key", text_or_null(config.llm_key)}, {"model", text_or_null(config.llm_model)},
                     {"default", true},               {"enabled", true}};
        // The helper is saved as non-default before the configured profile is saved as the
        // default, so the last write settles which shared profile holds the mark.
        auto offline = upsert_builtin_profile(ctx, kOfflineHelper,
                                              {{"provider", "offline"}, {"default", false}, {"enabled", true}});
        if (!offline) return offline.error();
        auto configured = upsert_builtin_profile(ctx, kDefaultModel, std::move(data));
        if (!configured) return configured.error();
        return {};
    }

    // Turned off before the defaults are read below; otherwise the old model profile could count
    // as a real default and keep the helper from taking over.
    if (*model_profile) {
        auto off = change_if_needed(ctx, **model_profile, Json{{"enabled", false}, {"default", false}});
        if (!off) return off.error();
    }
    auto defaults = find_shared_docs_by_field(*ctx.engine, kProfilesKind, "default", true, kDefaultsLimit);
    if (!defaults) return defaults.error();
    bool real_default = false;
    for (const Document& doc : *defaults)
        if (!doc.org && !is_offline(doc) && turned_on(doc)) real_default = true;
    // With one enabled shared default that is not offline, the helper gets default false; with
    // none it gets true and becomes the default.
    auto offline = upsert_builtin_profile(ctx, kOfflineHelper,
                                          {{"provider", "offline"}, {"default", !real_default}, {"enabled", true}});
    if (!offline) return offline.error();
    return {};
}

Result<Document> pick_llm_profile(const Context& ctx, const std::optional<std::string>& profile_id,
                                  const Document* conversation) {
    const Context system = as_system(ctx);
    std::optional<std::string> named = profile_id;
    // Remembers where the id came from, because an unknown id is an error for the caller but not
    // when it was stored in the conversation.
    bool from_argument = named.has_value();
    if (!named && conversation) {
        auto it = conversation->data.find("profile");
        if (it != conversation->data.end() && it->is_string()) named = it->get<std::string>();
    }
    if (named) {
        auto doc = get_doc(system, kProfilesKind, *named);
        if (doc) {
            // A named profile that is turned off is refused, whether it came from the caller or
            // the conversation, and is not quietly replaced by a default.
            auto enabled = doc->data.find("enabled");
            if (enabled != doc->data.end() && *enabled == Json(false))
                return invalid("This model profile is turned off. Pick another one, or ask an administrator.");
            return std::move(*doc);
        }
        // A conversation's profile that can no longer be read falls through to the defaults, so an
        // old conversation keeps working.
        if (from_argument) return not_found("There is no model profile with that id.");
    }

    if (!ctx.actor.org_id) return invalid("this needs an organization");
    Engine& engine = *ctx.engine;
    // The organisation's own defaults first, then the shared ones: each list is read inside its owner.
    auto own = find_org_docs_by_field(engine, kProfilesKind, *ctx.actor.org_id, "default", true, kDefaultsLimit);
    if (!own) return own.error();
    for (Document& doc : *own)
        if (turned_on(doc)) return std::move(doc);
    auto shared = find_shared_docs_by_field(engine, kProfilesKind, "default", true, kDefaultsLimit);
    if (!shared) return shared.error();
    for (Document& doc : *shared)
        if (turned_on(doc)) return std::move(doc);
    // The last resort, taken even when the helper is not marked as the default. An empty result
    // means that the seeding has left no helper to use.
    auto offline = find_builtin_profile(engine, kOfflineHelper);
    if (!offline) return offline.error();
    if (*offline) return std::move(**offline);
    return unavailable("No assistant is set up yet. Ask an administrator.");
}

}  // namespace vuo
