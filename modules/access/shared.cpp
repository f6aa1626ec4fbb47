/*
 * Holds the helpers that the access module's flows share: one-time values and counters in the kv
 * table, opening a session, and checking short texts. Each kv operation is a single SQL statement,
 * so reading and changing a row cannot be split by another request.
 */
#include "modules/access/shared.h"

#include "kernel/accounts/sign_in.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/text.h"

namespace vuo {

// Deletes and reads in one statement, so of two callers with the same key only one gets the value.
// The expiry is returned but not judged here.
Result<std::optional<TakenKv>> take_kv_once(Db& db, const std::string& key) {
    auto rows = db_query_rows(db, "DELETE FROM kv WHERE key = ?1 RETURNING value, expires_at", {key});
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<TakenKv>{};
    const SqlRow& row = rows->front();
    TakenKv taken;
    if (auto* s = std::get_if<std::string>(&row[0])) taken.value = *s;
    if (auto* n = std::get_if<std::int64_t>(&row[1])) taken.expires_at = *n;
    return std::optional<TakenKv>(std::move(taken));
}

Result<std::optional<std::string>> take_kv_valid(const Context& ctx, const std::string& key) {
    std::int64_t now = unix_now();
    auto taken = take_kv_once(*ctx.engine->db, key);
    if (!taken) return taken.error();
    if (!*taken) return std::optional<std::string>{};
    // A value without an expiry stays valid for good; one whose expiry equals now is already too
    // old. An expired row has been deleted all the same.
    if ((*taken)->expires_at && *(*taken)->expires_at <= now) return std::optional<std::string>{};
    return std::optional<std::string>(std::move((*taken)->value));
}

// Counts within a fixed window that later hits do not extend. With window 3600, a hit at 1000
// gives 1 and expiry 4600, a hit at 2000 gives 2 with the same expiry, and a hit at 4600 starts
// again at 1 with expiry 8200.
Result<std::int64_t> put_kv_marker(Db& db, const std::string& key, std::int64_t now, std::int64_t window) {
    auto rows = db_query_rows(db,
                              "INSERT INTO kv (key, value, expires_at) VALUES (?1, '1', ?2) ON CONFLICT(key) DO UPDATE SET "
                              "value = CASE WHEN kv.expires_at IS NOT NULL AND kv.expires_at <= ?3 THEN '1' "
                              "ELSE CAST(CAST(kv.value AS INTEGER) + 1 AS TEXT) END, "
                              "expires_at = CASE WHEN kv.expires_at IS NOT NULL AND kv.expires_at <= ?3 THEN ?2 "
                              "ELSE kv.expires_at END "
                              "RETURNING CAST(value AS INTEGER)",
                              {key, now + window, now});
    if (!rows) return rows.error();
    if (rows->empty()) return internal_error("the counter was not written");
    if (auto* n = std::get_if<std::int64_t>(&rows->front()[0])) return *n;
    return internal_error("the counter is not a number");
}

Result<Json> sign_in_user(const Context& ctx, const Document& user) {
    auto actor = actor_for_user(*ctx.engine, user);
    if (!actor) return actor.error();
    // The session is opened as the user who signs in, not as the actor of the incoming request;
    // only the engine is carried over.
    Context own{std::move(*actor), ctx.engine};
    return open_session_answer(own, user);
}

// Trims before both checks and returns the trimmed text, so callers should store the result and
// not their input. Exactly 200 characters still pass.
Result<std::string> required_text(const std::string& label, const std::string& value) {
    std::string trimmed(trim_white(value));
    if (trimmed.empty()) return invalid("please enter " + label);
    if (code_point_length(trimmed) > 200) return invalid(label + " can have at most 200 characters");
    return trimmed;
}

}  // namespace vuo
