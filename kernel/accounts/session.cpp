/*
 * Makes the documents behind sessions and access tokens, and tells whether an organisation is
 * suspended. A lifetime in hours first becomes an expiry text; the shared creation step then draws
 * the token, stores its digest and hands the plain token back beside the new document.
 */
#include "kernel/accounts/session.h"


#include "kernel/accounts/secrets.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"

namespace vuo {

// 9999-12-31T23:59:59.999Z in milliseconds since 1970.
static constexpr std::int64_t kLastTimeMs = 253402300799999;

std::string expiry_after_hours(std::int64_t hours) {
    const std::int64_t now_ms = wall_millis();
    constexpr std::int64_t ms_per_hour = 3600000;
    std::int64_t at;
    // Comparing in hours before multiplying avoids overflow: 10^15 hours would be 3.6 * 10^21 ms,
    // past the 64-bit limit of about 9.2 * 10^18, and is held at the last time instead.
    if (hours > (kLastTimeMs - now_ms) / ms_per_hour) at = kLastTimeMs;
    else if (hours < -now_ms / ms_per_hour) at = 0;
    else at = now_ms + hours * ms_per_hour;
    return time_text_of_millis(at);
}

Result<NewSession> create_session(const Context& ctx, const std::string& name, const std::string& kind,
                                  std::optional<std::int64_t> lifetime_hours, const std::vector<std::string>& perms) {
    std::optional<std::string> expires_at;
    if (lifetime_hours) expires_at = expiry_after_hours(*lifetime_hours);
    return create_session_until(ctx, name, kind, std::move(expires_at), perms);
}

Result<NewSession> create_session_until(const Context& ctx, const std::string& name, const std::string& kind,
                                        std::optional<std::string> expires_at, const std::vector<std::string>& perms) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    std::string token = new_token();
    // The stored prefix is "vuo_" and the first 8 hexadecimal digits, so a token can be recognised
    // while its other 56 digits stay out of the document.
    Json data = {{"user", *ctx.actor.user_id},
                 {"name", name},
                 {"kind", kind},
                 {"prefix", token.substr(0, 12)},
                 {"token_hash", sha256_hex(token)}};
    if (expires_at) data["expires_at"] = std::move(*expires_at);
    if (!perms.empty()) data["perms"] = perms;
    auto doc = insert_doc_row(*ctx.engine, "api_tokens", ctx.actor.org_id, data, ctx.actor.user_id);
    if (!doc) return doc.error();
    return NewSession{std::move(token), std::move(*doc)};
}

Result<bool> org_suspended_check(Engine& engine, const std::optional<std::string>& org) {
    if (!org) return false;
    auto doc = load_doc(engine, "organizations", *org);
    if (!doc) return doc.error();
    // An organisation that does not exist counts as not suspended; a failed read is an error.
    if (!*doc) return false;
    return doc_str(**doc, "status") == "suspended";
}

}  // namespace vuo
