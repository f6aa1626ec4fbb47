#include <algorithm>
#include <limits>

#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/org_lookup.h"

namespace vuo {

namespace {

const std::string kGenericLookup = std::string("SELECT ") + kDocColumns +
                                   " FROM docs WHERE kind = ?1 AND json_extract(data, ?2) = ?3 ORDER BY created_at ASC "
                                   "LIMIT ?4";

}  // namespace

Result<std::int64_t> count_docs(Engine& engine, const std::string& kind, const std::optional<std::string>& org) {
    SqlValue o = org ? SqlValue(*org) : SqlValue(std::monostate{});
    auto rows = db_query_rows(*engine.db,
                              "SELECT COUNT(*) FROM docs WHERE kind = " + sql_text_literal(kind) +
                                  " AND (?1 IS NULL OR org = ?1)",
                              {o});
    if (!rows) return rows.error();
    if (rows->empty() || rows->front().empty()) return std::int64_t{0};
    if (auto* n = std::get_if<std::int64_t>(&rows->front().front())) return *n;
    return std::int64_t{0};
}

std::string lookup_statement(const std::string& kind, const std::string& field) {
    if (const char* hot = hot_lookup_statement(kind, "$." + field)) return hot;
    return kGenericLookup;
}

Result<std::vector<Document>> find_docs_by_field(Engine& engine, const std::string& kind, const std::string& field,
                                                 const Json& value, std::uint64_t limit) {
    if (!is_plain_name(field)) return invalid("bad field name: " + field);
    const std::string path = "$." + field;
    auto bound_limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // The four hot pairs run their literal statements: SQLite matches a partial index only against literal texts.
    if (const char* hot = hot_lookup_statement(kind, path))
        return db_query_docs(*engine.db, hot, {json_to_sql(value), bound_limit});
    return db_query_docs(*engine.db, kGenericLookup, {kind, path, json_to_sql(value), bound_limit});
}

Result<std::vector<Document>> find_org_docs_by_field(Engine& engine, const std::string& kind, const std::string& org,
                                                     const std::string& field, const Json& value, std::uint64_t limit) {
    if (!is_plain_name(field)) return invalid("bad field name: " + field);
    auto bound_limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    const std::string sql = std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = " + sql_text_literal(kind) +
                            " AND json_extract(data, " + sql_text_literal("$." + field) +
                            ") = ?1 AND org = ?2 ORDER BY created_at ASC LIMIT ?3";
    return db_query_docs(*engine.db, sql, {json_to_sql(value), org, bound_limit});
}

Result<std::vector<std::size_t>> missing_field_values(Engine& engine, const std::string& kind, const std::string& field,
                                                      const std::vector<Json>& candidates, FieldScope scope) {
    if (!is_plain_name(field)) return invalid("bad field name: " + field);
    std::vector<std::size_t> missing;
    if (candidates.empty()) return missing;
    // The candidates travel as one JSON array so the statement text stays the same for every call.
    Json list = Json::array();
    for (const Json& c : candidates) list.push_back(c);
    // NULLs stay out of the NOT IN list: one of them would make every comparison unknown.
    std::string sql = "SELECT key FROM json_each(?1) WHERE value NOT IN (SELECT json_extract(data, ?2) FROM docs "
                      "WHERE kind = " + sql_text_literal(kind) +
                      (scope == FieldScope::installation ? " AND org IS NULL" : "") +
                      " AND json_extract(data, ?2) IS NOT NULL) ORDER BY key";
    auto rows = db_query_rows(*engine.db, sql, {list.dump(), "$." + field});
    if (!rows) return rows.error();
    for (const SqlRow& row : *rows)
        if (!row.empty())
            if (auto* k = std::get_if<std::int64_t>(&row.front())) missing.push_back(static_cast<std::size_t>(*k));
    return missing;
}

Result<std::optional<Document>> find_one_by_field(Engine& engine, const std::string& kind, const std::string& field,
                                                  const Json& value) {
    auto docs = find_docs_by_field(engine, kind, field, value, 1);
    if (!docs) return docs.error();
    if (docs->empty()) return std::optional<Document>{};
    return std::optional<Document>(std::move(docs->front()));
}

}  // namespace vuo
