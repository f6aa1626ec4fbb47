#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <limits>

#include "kernel/db/json_member.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/org_lookup.h"

namespace vuo {

namespace {

const std::string kGenericLookup = std::string("SELECT ") + kDocColumns +
                                   " FROM docs WHERE kind = ?1 AND json_extract(data, ?2) = ?3 ORDER BY created_at ASC, "
                                   "rowid ASC LIMIT ?4";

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
    // The hot pairs run their literal statements: SQLite matches a partial index only against literal texts.
    if (const char* hot = hot_lookup_statement(kind, path))
        return db_query_docs(*engine.db, hot, {json_to_sql(value), bound_limit});
    // The kind as a literal too: bound, it would make SQLite compile the statement again at every call, as the
    // partial indexes name their kinds.
    const std::string sql = std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = " + sql_text_literal(kind) +
                            " AND json_extract(data, ?1) = ?2 ORDER BY created_at ASC, rowid ASC LIMIT ?3";
    return db_query_docs(*engine.db, sql, {path, json_to_sql(value), bound_limit});
}

Result<std::vector<Document>> find_org_docs_by_field(Engine& engine, const std::string& kind, const std::string& org,
                                                     const std::string& field, const Json& value, std::uint64_t limit) {
    if (!is_plain_name(field)) return invalid("bad field name: " + field);
    auto bound_limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    const std::string sql = std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = " + sql_text_literal(kind) +
                            " AND json_extract(data, " + sql_text_literal("$." + field) +
                            ") = ?1 AND org = ?2 ORDER BY created_at ASC, rowid ASC LIMIT ?3";
    return db_query_docs(*engine.db, sql, {json_to_sql(value), org, bound_limit});
}

Result<std::vector<Document>> find_shared_docs_by_field(Engine& engine, const std::string& kind, const std::string& field,
                                                        const Json& value, std::uint64_t limit) {
    if (!is_plain_name(field)) return invalid("bad field name: " + field);
    auto bound_limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    const std::string sql = std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = " + sql_text_literal(kind) +
                            " AND json_extract(data, " + sql_text_literal("$." + field) +
                            ") = ?1 AND org IS NULL ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    return db_query_docs(*engine.db, sql, {json_to_sql(value), bound_limit});
}

namespace {

// The stored values of one field, compared as SQLite's `IN` compares values without affinity: integers and
// reals by their numbers, texts byte for byte, never a number with a text.
struct StoredValues {
    std::unordered_set<std::string> texts;
    std::unordered_set<std::int64_t> integers;
    std::unordered_set<double> reals;
    bool empty = true;

    void add(SqlValue value) {
        empty = false;
        if (auto* t = std::get_if<std::string>(&value)) texts.insert(std::move(*t));
        else if (auto* i = std::get_if<std::int64_t>(&value)) integers.insert(*i);
        else if (auto* r = std::get_if<double>(&value)) reals.insert(*r);
    }
    bool holds(const SqlValue& value) const {
        if (auto* t = std::get_if<std::string>(&value)) return texts.count(*t) > 0;
        if (auto* i = std::get_if<std::int64_t>(&value)) {
            if (integers.count(*i)) return true;
            const double d = static_cast<double>(*i);
            return d > -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == *i &&
                   reals.count(d);
        }
        if (auto* r = std::get_if<double>(&value)) {
            if (reals.count(*r)) return true;
            return *r == std::trunc(*r) && *r >= -9223372036854775808.0 && *r < 9223372036854775808.0 &&
                   integers.count(static_cast<std::int64_t>(*r));
        }
        return false;
    }
};

}  // namespace

Result<std::vector<std::size_t>> missing_field_values(Engine& engine, const std::string& kind, const std::string& field,
                                                      const std::vector<Json>& candidates, FieldScope scope) {
    if (!is_plain_name(field)) return invalid("bad field name: " + field);
    std::vector<std::size_t> missing;
    if (candidates.empty()) return missing;
    // One plain read of the stored values, compared here: every open runs this for each seeded kind, and the
    // statement that compared inside SQLite took longer to compile than most of those kinds took to read.
    // The kind is bound through a CAST, so SQLite neither matches it against the partial indexes nor compiles
    // the statement again for the next kind: one compiled statement serves every seeded kind of an open.
    static const std::string texts = "SELECT data FROM docs WHERE kind = CAST(?1 AS TEXT)";
    static const std::string texts_without_org = texts + " AND org IS NULL";
    const bool installation = scope == FieldScope::installation;
    auto rows = db_query_rows(*engine.db, installation ? texts_without_org : texts, {kind});
    if (!rows) return rows.error();
    StoredValues stored;
    bool answered = true;
    for (const SqlRow& row : *rows) {
        const auto* text = row.empty() ? nullptr : std::get_if<std::string>(&row.front());
        auto value = text ? top_level_member(*text, field) : std::nullopt;
        if (!value) {
            answered = false;
            break;
        }
        if (!std::holds_alternative<std::monostate>(*value)) stored.add(std::move(*value));
    }
    // A row the member reader does not answer for: SQLite reads the member of every row instead.
    if (!answered) {
        static const std::string members = "SELECT json_extract(data, ?2) FROM docs WHERE kind = CAST(?1 AS TEXT)";
        static const std::string members_without_org = members + " AND org IS NULL";
        auto values = db_query_rows(*engine.db, installation ? members_without_org : members, {kind, "$." + field});
        if (!values) return values.error();
        stored = StoredValues{};
        for (SqlRow& row : *values)
            if (!row.empty() && !std::holds_alternative<std::monostate>(row.front())) stored.add(std::move(row.front()));
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        SqlValue value = json_to_sql(candidates[i]);
        // As in SQL, a NULL is "not in" an empty set only.
        if (std::holds_alternative<std::monostate>(value) ? stored.empty : !stored.holds(value)) missing.push_back(i);
    }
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
