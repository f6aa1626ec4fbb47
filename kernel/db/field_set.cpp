/*
 * Changes chosen top-level members of one document's JSON in place with a single UPDATE, leaving
 * the other members as stored. Guards become conditions of that same statement, so check and write
 * cannot be separated. The unlocked entry point takes the writer's lock and delegates to the
 * locked one.
 */
#include "kernel/db/field_set.h"

#include "kernel/document.h"

namespace vuo {

static bool plain_member_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// False means no row matched the id, kind and guards, or there were no fields to set.
Result<bool> set_doc_fields_locked(DbLock& lock, const std::string& kind, const std::string& id,
                                   const FieldValues& fields, const FieldValues& guards) {
    if (fields.empty()) return false;
    SqlParams params{now_text(), id, kind};
    // Paths and values are bound, never spliced, so the statement text depends only on the counts.
    std::string sql = "UPDATE docs SET data = json_set(data";
    for (const auto& [name, value] : fields) {
        if (!plain_member_name(name)) return internal_error("not a plain member name: " + name);
        auto text = encode_json(value);
        if (!text) return text.error();
        // Numbers follow the three fixed parameters, so the first field takes ?4 and ?5. Without
        // json() the value would be stored as a quoted string.
        sql += ", ?" + std::to_string(params.size() + 1) + ", json(?" + std::to_string(params.size() + 2) + ")";
        params.push_back("$." + name);
        params.push_back(*text);
    }
    sql += "), updated_at = ?1 WHERE id = ?2 AND kind = ?3";
    for (const auto& [name, value] : guards) {
        if (!plain_member_name(name)) return internal_error("not a plain member name: " + name);
        // IS, unlike =, matches NULL, so a null guard holds when the member is absent or null.
        sql += " AND json_extract(data, ?" + std::to_string(params.size() + 1) + ") IS ?" +
               std::to_string(params.size() + 2);
        params.push_back("$." + name);
        params.push_back(json_to_sql(value));
    }
    auto changed = run_locked(lock, sql, params);
    if (!changed) return changed.error();
    return *changed > 0;
}

Result<bool> set_doc_fields(Db& db, const std::string& kind, const std::string& id, const FieldValues& fields,
                            const FieldValues& guards) {
    DbLock lock(db);
    return set_doc_fields_locked(lock, kind, id, fields, guards);
}

}  // namespace vuo
