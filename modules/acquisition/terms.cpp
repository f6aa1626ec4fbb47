/*
 * Works out whether a provider asks for terms, finds the acceptance that covers them, and records
 * a new one. An acceptance is matched on provider id and version text, so giving the provider a
 * new version makes earlier acceptances stop counting without touching them. Lookup and write of
 * acceptances run under as_system(ctx), while the accepter's id comes from the caller's own actor.
 * Accepting ends in the show path, so both commands answer with the same fields.
 */
#include "modules/acquisition/terms.h"

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/text.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/mod.h"

namespace vuo {

namespace {

// The accepting person's name, else e-mail; null when neither can be read.
Json accepter_name(Engine& engine, const Document& acceptance) {
    auto user_id = doc_str(acceptance, "accepted_by");
    if (!user_id) return nullptr;
    auto user = load_doc(engine, "users", *user_id);
    // A failed load and a missing user are treated alike, so the terms can still be shown when
    // their accepter can't be read.
    if (!user || !*user) return nullptr;
    if (auto name = doc_str(**user, "name")) return *name;
    if (auto email = doc_str(**user, "email")) return *email;
    return nullptr;
}

// With nothing required, `accepted` is true while `accepted_at` and `accepted_by` stay null;
// `required` tells "nothing to accept" from "accepted".
Json terms_view(Engine& engine, const Document& provider, bool required, const std::optional<Document>& acceptance) {
    Json view = Json::object();
    view["accepted"] = !required || acceptance.has_value();
    view["accepted_at"] = required && acceptance ? text_or_null(acceptance->data, "accepted_at") : Json(nullptr);
    view["accepted_by"] = required && acceptance ? accepter_name(engine, *acceptance) : Json(nullptr);
    view["required"] = required;
    view["text"] = text_or_null(provider.data, "eula_text");
    view["title"] = text_or_null(provider.data, "eula_title");
    view["version"] = terms_version(provider);
    return view;
}

}  // namespace

bool provider_has_terms(const Document& provider) {
    auto text = doc_str(provider, "eula_text");
    return text && !is_blank(*text);
}

std::string terms_version(const Document& provider) {
    auto version = doc_str(provider, "eula_version");
    // A provider without a version and one whose version is "1" give the same text, so filling in
    // "1" later keeps existing acceptances valid.
    return version && !version->empty() ? *version : std::string("1");
}

Result<std::optional<Document>> find_acceptance(const Context& ctx, const Document& provider) {
    ListQuery query = add_eq_filter(ListQuery{}, "provider", std::string_view(provider.id));
    query = add_eq_filter(std::move(query), "version", std::string_view(terms_version(provider)));
    query = set_limit(std::move(query), 1);
    auto page = list_docs(as_system(ctx), "eula_acceptances", query);
    if (!page) return page.error();
    if (page->items.empty()) return std::optional<Document>();
    return std::optional<Document>(std::move(page->items.front()));
}

Result<void> require_terms_accepted(const Context& ctx, const Document& provider) {
    if (!provider_has_terms(provider)) return {};
    auto found = find_acceptance(ctx, provider);
    // Two layers are tested: the outer one says whether the lookup worked, the inner one whether
    // an acceptance exists. A failed lookup is passed on rather than reported as terms not
    // accepted.
    if (!found) return found.error();
    if (*found) return {};
    auto name = doc_str(provider, "name");
    return conflict("Read and accept " + (name ? *name : std::string("the provider")) + "'s terms first.");
}

Result<std::string> require_user_id(const Context& ctx) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    return *ctx.actor.user_id;
}

Result<Json> show_terms(const Context& ctx, const std::optional<std::string>& provider_id) {
    auto provider = choose_provider(ctx, provider_id);
    if (!provider) return provider.error();
    const bool required = provider_has_terms(*provider);
    std::optional<Document> acceptance;
    if (required) {
        auto found = find_acceptance(ctx, *provider);
        if (!found) return found.error();
        acceptance = std::move(*found);
    }
    return terms_view(*ctx.engine, *provider, required, acceptance);
}

Result<Json> accept_terms(const Context& ctx, const std::optional<std::string>& provider_id, const Json& version) {
    auto provider = choose_provider(ctx, provider_id);
    if (!provider) return provider.error();
    if (!provider_has_terms(*provider)) return invalid("This provider has no terms to accept.");
    const std::string current = terms_version(*provider);
    // The caller sends back the version they read, which must be a JSON text equal to the current
    // one. With current "2", both "1" and the number 2 are refused.
    if (!version.is_string() || version.get_ref<const std::string&>() != current)
        return invalid("The terms changed. Read them again.");
    auto found = find_acceptance(ctx, *provider);
    if (!found) return found.error();
    // Accepting again skips the user check and the write, and shows the acceptance found.
    if (!*found) {
        auto user = require_user_id(ctx);
        if (!user) return user.error();
        Json data = {{"provider", provider->id}, {"version", current}, {"accepted_by", *user}, {"accepted_at", now_text()}};
        auto made = create_doc(as_system(ctx), "eula_acceptances", std::move(data));
        if (!made) return made.error();
    }
    // Passes the id of the provider chosen above, so the answer concerns the same one even when
    // the caller named none.
    return show_terms(ctx, provider->id);
}

}  // namespace vuo
