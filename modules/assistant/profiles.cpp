/*
 * Defines the model profile resource and the rules its documents keep. Number ranges are checked
 * before a create or update, the mark for the default is made unique after one, and deleting a
 * built-in profile is refused. The hooks registered here tie these rules to the engine's writes,
 * and clearing another profile's mark is itself such a write, so the hook runs again for that
 * profile and stops at once.
 */
#include "kernel/engine/engine.h"
#include "kernel/engine/org_lookup.h"
#include "kernel/engine/write.h"
#include "modules/assistant/llm.h"

namespace vuo {

namespace {

// The number of marked profiles of one owner that a single pass reads.
constexpr std::uint64_t kDefaultsLimit = 1000;

// One numeric member with its allowed range, both ends included, and the message given outside it.
struct Bound {
    const char* key;
    double low, high;
    const char* message;
};

// The keys must match the field names in register_llm_profiles. A renamed field would no longer be
// found by check_profile_values and would pass without a range check. The help texts repeat these
// limits and have to change with them.
const Bound kBounds[] = {
    {"temperature", 0, 2, "The temperature must be between 0 and 2."},
    {"max_tokens", 1, 32000, "The longest answer must be between 1 and 32000."},
    {"max_rounds", 1, 100, "The number of steps must be between 1 and 100."},
    {"timeout_secs", 5, 300, "The waiting time must be between 5 and 300 seconds."},
};

}  // namespace

Resource register_llm_profiles() {
    Resource r = new_resource(kProfilesKind, "model profile", "Model profiles");
    r = resource_group(std::move(r), "assistant");
    r = resource_help(std::move(r), "The language models the assistant can use. Only administrators see these.");
    r.scope = ResourceScope::shared;
    r.history = false;
    // The numeric defaults lie inside the ranges of kBounds: 0.2 for temperature, 8192 for
    // max_tokens, 40 for max_rounds and 60 for timeout_secs. A new default has to do the same, or
    // a profile created with it could be refused.
    r = resource_fields(
        std::move(r),
        {
            field_help(searched(listed(required(text_field("name")))), "A short name, for example Fast model."),
            field_help(listed(with_default(enum_field("provider", {"offline", "openai", "anthropic"}), "offline")),
                       "Offline needs no model. OpenAI and Anthropic need an address and a key."),
            field_help(url_field("base_url"), "Leave empty to use the provider's usual address."),
            field_help(secret_field("api_key"), "The key from your model provider. It is never shown again."),
            field_help(listed(text_field("model")), "The model name, as your provider spells it."),
            field_help(with_default(float_field("temperature"), 0.2), "0 is precise, 2 is very creative."),
            field_help(with_default(int_field("max_tokens"), 8192), "The longest answer of one step, from 1 to 32000."),
            field_help(with_default(int_field("max_rounds"), 40),
                       "How many steps the agent may take for one request, from 1 to 100."),
            field_help(with_default(bool_field("thinking"), false),
                       "Let the model think before each step: better plans, but much slower on a model on this "
                       "computer."),
            field_help(long_field("system_prompt"), "Extra instructions added to every question."),
            field_help(listed(with_default(bool_field("allow_writes"), false)),
                       "When on, the assistant may create, change and delete data for people who are allowed to."),
            field_help(with_default(bool_field("confirm_writes"), true),
                       "When on, the assistant asks before the changes chosen below. Keep this on."),
            field_help(with_default(enum_field("ask_before", {"big_steps", "every_change"}), "big_steps"),
                       "Big steps: it goes ahead with small, safe steps (maps, areas, labels, running a model) and "
                       "asks before training, buying, deleting or changing settings. Every change: it asks before "
                       "anything that changes data."),
            field_help(listed(with_default(bool_field("default"), false)),
                       "Used when nobody picks a profile. Only one can be the default."),
            field_help(listed(with_default(bool_field("enabled"), true)), "Turn off to stop using this profile."),
            field_help(with_default(int_field("timeout_secs"), 60),
                       "How long to wait for the model, from 5 to 300 seconds."),
            field_help(read_only(with_default(bool_field("builtin"), false)), "Built-in profiles cannot be deleted."),
        });
    r = on_before_create(std::move(r), [](const Context&, NewDoc& doc) { return check_profile_values(doc.data); });
    // An update passes only the change, so a member that is not being changed is not checked
    // again.
    r = on_before_update(std::move(r),
                         [](const Context&, const Document&, Json& change) { return check_profile_values(change); });
    // Runs after the save because the rule needs the stored document, with its id and owner, to
    // tell it from the others.
    r = on_after_create(std::move(r), keep_single_default);
    r = on_after_update(std::move(r), keep_single_default);
    r = on_before_delete(std::move(r), [](const Context&, const Document& doc) { return refuse_builtin_delete(doc); });
    return r;
}

// Reports the first broken bound in table order. A temperature of 2 passes and 2.5 is refused with
// its message. Missing members and values that are not numbers, such as a null that clears a
// field, are skipped.
Result<void> check_profile_values(const Json& data) {
    if (!data.is_object()) return {};
    for (const Bound& b : kBounds) {
        auto it = data.find(b.key);
        if (it == data.end() || !it->is_number()) continue;
        const double v = it->get<double>();
        if (v < b.low || v > b.high) return invalid(b.message);
    }
    return {};
}

// Leaves one default for each owner: an organisation's default does not disturb the shared one,
// nor the other way round. A profile that is not marked returns at once, so turning a default off
// does not appoint a new one.
Result<void> keep_single_default(const Context& ctx, const Document& saved) {
    auto flag = saved.data.find("default");
    if (flag == saved.data.end() || *flag != Json(true)) return {};
    // Only the saved profile's owner: the defaults of other organisations never crowd the list.
    Engine& engine = *ctx.engine;
    // A profile without an organisation is shared, and is compared with the shared ones only.
    auto defaults = saved.org ? find_org_docs_by_field(engine, kProfilesKind, *saved.org, "default", true, kDefaultsLimit)
                              : find_shared_docs_by_field(engine, kProfilesKind, "default", true, kDefaultsLimit);
    if (!defaults) return defaults.error();
    // The other profiles are updated as the system, so the change does not depend on the rights of
    // the person who saved this one.
    const Context system = system_context(ctx.engine);
    for (const Document& other : *defaults) {
        // Skips the profile just saved, which must keep its mark, and anything that belongs to
        // another owner.
        if (other.id == saved.id || other.org != saved.org) continue;
        // This update fires the after-update hook for the other profile. Its "default" is false by
        // then, so the nested call returns at its first test and the recursion ends.
        auto changed = update_doc(system, kProfilesKind, other.id, Json{{"default", false}});
        if (!changed) return changed.error();
    }
    return {};
}

// Only a stored true blocks the deletion; a profile without the member can be deleted. The message
// offers turning it off, which is an ordinary update and does not pass through this check.
Result<void> refuse_builtin_delete(const Document& profile) {
    auto flag = profile.data.find("builtin");
    if (flag != profile.data.end() && *flag == Json(true))
        return invalid("Built-in profiles cannot be deleted. Turn it off instead.");
    return {};
}

}  // namespace vuo
