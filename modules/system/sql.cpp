/*
 * Runs the module's single-statement SQL under the database lock and hands the rows back as Json.
 * sql_rows has the statement cache prepare the text, compares what was prepared with what was
 * given, and only then runs the query and converts each value with sql_value_json. sql_number
 * reduces that result to one figure, and the Context overloads pass on the context's engine.
 */
#include <sqlite3.h>

#include <cmath>
#include <cstring>

#include "kernel/engine/engine.h"
#include "kernel/text.h"
#include "modules/system/system.h"

namespace vuo {

// Only white space and semicolons may follow the first statement: the cache prepares the first one alone,
// so a second statement would otherwise be dropped without a word.
static bool sql_tail_is_empty(std::string_view tail) {
    for (char c : tail)
        if (c != ';' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

// JSON has no form for infinity or NaN, and Json by default refuses to write out malformed UTF-8,
// so both are dealt with here.
Result<Json> sql_value_json(const SqlValue& value) {
    if (auto* i = std::get_if<std::int64_t>(&value)) return Json(*i);
    if (auto* d = std::get_if<double>(&value)) return std::isfinite(*d) ? Json(*d) : Json(nullptr);
    if (auto* s = std::get_if<std::string>(&value)) {
        if (!valid_utf8(*s)) return db_error(DbFailure{false, "a text column is not valid UTF-8"});
        return Json(*s);
    }
    return Json(nullptr);
}

Result<std::vector<SqlJsonRow>> sql_rows(Engine& engine, const std::string& sql, const SqlParams& params) {
    DbLock lock(*engine.db);
    DbFailure failure;
    sqlite3_stmt* first = lock.db().cache.get(lock.conn(), sql, failure);
    if (!first) return db_error(failure);
    const char* prepared = sqlite3_sql(first);
    // sqlite3_sql gives just the text of the prepared statement: for "SELECT 1; SELECT 2" that is
    // "SELECT 1;", nine bytes, so the tail " SELECT 2" is refused. A comment after the semicolon
    // is refused too.
    std::size_t used = prepared ? std::strlen(prepared) : 0;
    if (used > sql.size() || !sql_tail_is_empty(std::string_view(sql).substr(used)))
        return db_error(DbFailure{false, "only one statement may be run: " + sql});
    auto rows = query_rows_locked(lock, sql, params);
    if (!rows) return rows.error();
    std::vector<SqlJsonRow> out;
    out.reserve(rows->size());
    for (const SqlRow& row : *rows) {
        SqlJsonRow values;
        values.reserve(row.size());
        for (const SqlValue& v : row) {
            auto j = sql_value_json(v);
            if (!j) return j.error();
            values.push_back(std::move(*j));
        }
        out.push_back(std::move(values));
    }
    return out;
}

Result<std::vector<SqlJsonRow>> sql_rows(const Context& ctx, const std::string& sql, const SqlParams& params) {
    return sql_rows(*ctx.engine, sql, params);
}

Result<double> sql_number(Engine& engine, const std::string& sql, const SqlParams& params) {
    auto rows = sql_rows(engine, sql, params);
    if (!rows) return rows.error();
    // SUM over no rows yields NULL, for example, which arrives here as a Json null and counts as
    // 0.
    if (rows->empty() || rows->front().empty() || !rows->front().front().is_number()) return 0.0;
    return rows->front().front().get<double>();
}

Result<double> sql_number(const Context& ctx, const std::string& sql, const SqlParams& params) {
    return sql_number(*ctx.engine, sql, params);
}

ListQuery with_org(ListQuery query, std::string org) { return set_org_filter(std::move(query), std::move(org)); }

}  // namespace vuo
