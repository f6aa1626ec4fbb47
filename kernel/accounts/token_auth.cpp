/*
 * Turns a bearer token into an Actor by one of two paths. The quick one answers from the token's
 * form and the engine's cache, or returns nullopt so that the caller can take the full one, which
 * may read the token, user and organisation and write last_used. Both find cached entries by the
 * token's digest and the current count of account writes, so an entry made under another count is
 * not used. Expiry is tested again on a cache hit.
 */
#include "kernel/accounts/token_auth.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "kernel/accounts/secrets.h"
#include "kernel/accounts/session.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/db/field_set.h"
#include "kernel/document.h"
#include "kernel/engine/list.h"
#include "kernel/string_list.h"

namespace vuo {

static constexpr std::string_view kTokenPrefix = "vuo_";

bool token_use_due(const std::optional<std::string>& last_used) {
    if (!last_used) return true;
    auto then = instant_millis(*last_used);
    // A text that cannot be read as a time counts as due, so the next use replaces it.
    if (!then) return true;
    // A use 60999 ms ago counts as 60 s and is not due; one 61000 ms ago counts as 61 s and is.
    auto now = wall_millis();
    // Whole seconds, rounded toward zero; a time in the future is not due.
    return (now - *then) / 1000 >= 61;
}

// Only the one member, so a change made to the token meanwhile is not undone.
static void record_token_use(Engine& engine, const std::string& token_id) {
    auto set = set_doc_fields(*engine.db, "api_tokens", token_id, {{"last_used", Json(now_text())}});
    // A failed write is reported on stderr and goes no further, so the request is still served.
    if (!set) {
        std::string line = "could not record token use: " + set.error().message + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

// now_text(), written again only when the millisecond has changed: every request with a token asks.
static const std::string& now_text_of_this_millisecond() {
    // Kept per thread, so no lock is needed. The next call on the same thread may change the text
    // behind the returned reference.
    thread_local std::int64_t last = std::numeric_limits<std::int64_t>::min();
    thread_local std::string text;
    auto now = wall_now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Tests for a different millisecond, not a later one, so a clock set back refreshes the text
    // too.
    if (ms != last) {
        text = time_text(now);
        last = ms;
    }
    return text;
}

// Compares text, which relies on both sides having the one time form that sorts like the instants
// it names. No expiry text means the token does not expire.
static bool expired(const std::optional<std::string>& expires_at) {
    return expires_at && *expires_at < now_text_of_this_millisecond();
}

static Error invalid_token() { return unauthorized("invalid or expired token"); }

// Tests form alone: the prefix and 4 to 200 bytes. Both callers ask this first, so an oversized
// token is never hashed.
static bool well_formed(const std::string& token) {
    return token.size() >= kTokenPrefix.size() && token.size() <= kMaxTokenBytes &&
           token.compare(0, kTokenPrefix.size(), kTokenPrefix) == 0;
}

std::optional<Result<Actor>> known_token_actor(Engine& engine, const std::string& token) {
    if (!well_formed(token)) return Result<Actor>(invalid_token());
    // Until the account rows are watched, the write count cannot vouch for a cached entry.
    // authenticate_token sets the watching up.
    if (!engine.db->account_rows_watched.load(std::memory_order_acquire)) return std::nullopt;
    const std::string digest = sha256_hex(token);
    auto cached = engine.token_actors.find(digest, engine.db->account_writes.load());
    // A miss says nothing about the token itself, so this is "not known" and not a refusal.
    if (!cached) return std::nullopt;
    if (expired(cached->expires_at)) {
        engine.token_actors.forget(digest);
        return Result<Actor>(invalid_token());
    }
    // Recording the use writes: that is the pool's to do.
    if (token_use_due(cached->last_used)) return std::nullopt;
    return Result<Actor>(std::move(cached->actor));
}

Result<Actor> authenticate_token(Engine& engine, const std::string& token) {
    if (!well_formed(token)) return invalid_token();
    const std::string digest = sha256_hex(token);
    // Must come before the count is read: a write made before the watching starts might not show
    // in it.
    if (auto watched = watch_account_rows(*engine.db); !watched) return watched.error();
    // Read before the documents are, so a write that lands while they are read leaves the entry stale.
    const std::uint64_t writes = engine.db->account_writes.load();
    if (auto cached = engine.token_actors.find(digest, writes)) {
        if (expired(cached->expires_at)) {
            engine.token_actors.forget(digest);
            return invalid_token();
        }
        if (token_use_due(cached->last_used)) {
            // The cache is updated before the database, so requests arriving meanwhile see a
            // recent use and do not write it again.
            engine.token_actors.note_use(digest, now_text());
            // token_id has a value here because it is set below before the Actor is cached.
            record_token_use(engine, *cached->actor.token_id);
        }
        return std::move(cached->actor);
    }
    auto found = find_one_by_field(engine, "api_tokens", "token_hash", Json(digest));
    if (!found) return found.error();
    if (!*found) return invalid_token();
    const Document& doc = **found;
    auto expires_at = doc_str(doc, "expires_at");
    if (expired(expires_at)) return invalid_token();
    auto user = load_doc(engine, "users", doc_str(doc, "user").value_or(""));
    if (!user) return user.error();
    if (!*user) return invalid_token();
    if (doc_str(**user, "status") != "active") return unauthorized("this account is disabled");
    auto actor = actor_for_user(engine, **user);
    if (!actor) return actor.error();
    if (!actor->superadmin) {
        auto suspended = org_suspended_check(engine, actor->org_id);
        if (!suspended) return suspended.error();
        if (*suspended) return unauthorized(kOrgSuspended);
    }
    actor->token_id = doc.id;
    // Narrowing must happen before the Actor is cached, since a hit returns it as stored.
    limit_to_token_perms(*actor, doc_str_list(doc, "perms"));
    auto last_used = doc_str(doc, "last_used");
    if (token_use_due(last_used)) {
        // The new time also goes into the cache entry; with the old one, the next hit would be due
        // again and write once more.
        last_used = now_text();
        record_token_use(engine, doc.id);
    }
    engine.token_actors.put(digest, writes, CachedTokenActor{*actor, expires_at, last_used});
    return actor;
}

// Only an absent token gives the anonymous actor. A token that is refused is an error and does not
// fall back to anonymous.
Result<Context> request_context(const EngineHandle& engine, const std::optional<std::string>& token) {
    if (!token) return Context{Actor{}, engine};
    auto actor = authenticate_token(*engine, *token);
    if (!actor) return actor.error();
    return Context{std::move(*actor), engine};
}

}  // namespace vuo
