/*
 * Turns a ListQuery into SQL over the docs table and reads one page of documents with the total
 * count. The query comes from request arguments or from the small add and set helpers.
 * filter_conditions and order_clause then turn it into text with placeholders, whose values must
 * be collected in the order the placeholders appear. read_list_page checks permission, adds the
 * visibility conditions and picks between a page already known, a faster newest-first read and the
 * general count and page. It hands the statement to the caller's PageSteps, and list_docs is the
 * form that loads whole documents.
 */
#include "kernel/engine/list.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "kernel/db/read_memo.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list_page.h"
#include "kernel/numbers.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// The largest page set_limit allows; a limit written straight into a ListQuery does not pass
// through it.
constexpr std::uint64_t kMaxPage = 500;
constexpr std::uint64_t kMaxBound = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// SQLite reads a negative OFFSET as 0, so nothing above the signed range may reach it.
std::int64_t bound_count(std::uint64_t n) { return static_cast<std::int64_t>(std::min(n, kMaxBound)); }

// "IS NOT" rather than "<>" makes a document that lacks the member count as different; "<>"
// against NULL would give NULL and drop it. For has, the caller writes its own condition.
const char* sql_operator(FilterOp op) {
    switch (op) {
        case FilterOp::eq: return "=";
        case FilterOp::ne: return "IS NOT";
        case FilterOp::gt: return ">";
        case FilterOp::gte: return ">=";
        case FilterOp::lt: return "<";
        case FilterOp::lte: return "<=";
        case FilterOp::has: return "=";
    }
    return "=";
}

// None for an unknown suffix, so parse_list_args can keep the whole name as a field. Equality has
// no suffix.
std::optional<FilterOp> suffix_operator(std::string_view suffix) {
    if (suffix == "ne") return FilterOp::ne;
    if (suffix == "gt") return FilterOp::gt;
    if (suffix == "gte") return FilterOp::gte;
    if (suffix == "lt") return FilterOp::lt;
    if (suffix == "lte") return FilterOp::lte;
    if (suffix == "has") return FilterOp::has;
    return std::nullopt;
}

// The kinds append_search falls back on when a resource marks no field for search. The secret kind
// is not among them.
bool is_text_like(FieldKind kind) {
    return kind == FieldKind::text || kind == FieldKind::long_text || kind == FieldKind::enum_ ||
           kind == FieldKind::email || kind == FieldKind::url;
}

// Escapes the LIKE wildcards so they match as plain characters: the text 5%_a becomes %5\%\_a%. It
// works only together with the ESCAPE clause in append_search.
std::string like_pattern(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '%') escaped += "\\%";
        else if (c == '_') escaped += "\\_";
        else escaped.push_back(c);
    }
    return "%" + escaped + "%";
}

// A filter value of a declared number or boolean field, converted from its text.
Result<Json> convert_filter_value(const Field* field, const std::string& name, const Json& value) {
    // A field the resource does not declare keeps its text, and SQLite does not hold the text "5"
    // equal to a stored number 5.
    if (!field || !value.is_string()) return value;
    const auto& text = value.get_ref<const std::string&>();
    switch (field->kind) {
        case FieldKind::int_: {
            auto n = parse_int64_text(text);
            if (!n) return invalid(name + " must be a whole number");
            return Json(*n);
        }
        case FieldKind::float_: {
            auto d = parse_number_text(text, true);
            if (!d) return invalid(name + " must be a number");
            // JSON has no way to write infinity or NaN, so such a number becomes null.
            return std::isfinite(*d) ? Json(*d) : Json(nullptr);
        }
        // Other texts, such as "TRUE" or "on", count as false and give no error.
        case FieldKind::bool_: return Json(text == "1" || text == "yes" || text == "true");
        default: return value;
    }
}

// Adds one LIKE per searched field, joined by OR, with the same pattern bound once for each. Blank
// search text adds nothing, so the list stays as it was.
void append_search(const ListQuery& query, const Resource& resource, SqlCondition& out) {
    if (!query.q) return;
    std::string_view text = trim_white(*query.q);
    if (text.empty()) return;
    std::string pattern = like_pattern(text);
    // Secret and kept-on-server values are never searched: a substring search would reveal them bit by bit.
    std::vector<const Field*> fields;
    for (const auto& f : resource.fields) {
        if (f.search && f.kind != FieldKind::secret && !f.kept_on_server) fields.push_back(&f);
    }
    // No field is marked for search, so the text-like ones stand in for them.
    if (fields.empty()) {
        for (const auto& f : resource.fields) {
            if (is_text_like(f.kind) && !f.kept_on_server) fields.push_back(&f);
        }
    }
    // With nothing to search in, the page is empty; leaving the condition out would show each row
    // as a match.
    if (fields.empty()) {
        out.sql += " AND 0";
        return;
    }
    std::string joined;
    for (const Field* f : fields) {
        if (!joined.empty()) joined += " OR ";
        // The field name comes from the resource's declaration, not from the request, and is
        // written into the statement as it is.
        joined += "json_extract(docs.data, '$." + f->name + "') LIKE ? ESCAPE '\\'";
        out.params.emplace_back(pattern);
    }
    out.sql += " AND (" + joined + ")";
}

}  // namespace

// The gate for names that are written into SQL text instead of being bound: 1 to 64 ASCII letters,
// digits or underscores. Quotes, dots and spaces fail, so a name can neither end the quoted JSON
// path nor reach into a nested member.
bool is_plain_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The helpers take the query by value and return it, so calls can be nested or chained without
// changing the caller's copy.
ListQuery add_filter(ListQuery query, std::string field, FilterOp op, Json value) {
    query.filters.push_back(ListFilter{std::move(field), op, std::move(value)});
    return query;
}

ListQuery add_eq_filter(ListQuery query, std::string field, std::string_view text) {
    return add_filter(std::move(query), std::move(field), FilterOp::eq, Json(std::string(text)));
}

// Needed beside the bool overload: C++ prefers turning a pointer into a bool over building a
// string_view, so without this a text literal would become the filter value true.
ListQuery add_eq_filter(ListQuery query, std::string field, const char* text) {
    return add_eq_filter(std::move(query), std::move(field), std::string_view(text));
}

ListQuery add_eq_filter(ListQuery query, std::string field, bool value) {
    return add_filter(std::move(query), std::move(field), FilterOp::eq, Json(value));
}

ListQuery set_org_filter(ListQuery query, std::string org) {
    query.org = std::move(org);
    return query;
}

// A sort set here replaces the resource's own sort together with its direction; order_clause does
// not mix the two.
ListQuery set_sort(ListQuery query, std::string field, bool descending) {
    query.sort = std::move(field);
    query.desc = descending;
    return query;
}

// Keeps the limit within 1 to kMaxPage: 0 becomes 1 and 900 becomes 500.
ListQuery set_limit(ListQuery query, std::uint64_t limit) {
    query.limit = limit == 0 ? 1 : std::min(limit, kMaxPage);
    return query;
}

ListQuery set_search_text(ListQuery query, std::string text) {
    query.q = std::move(text);
    return query;
}

// Five names are reserved (q, org, sort, limit, offset); any other argument becomes a filter.
// Field names are not checked here, which is left to filter_conditions and order_clause.
Result<ListQuery> parse_list_args(const std::map<std::string, std::string>& args) {
    ListQuery query;
    for (const auto& [name, text] : args) {
        if (name == "q") {
            query.q = text;
        } else if (name == "org") {
            query.org = text;
        } else if (name == "sort") {
            // One leading dash means descending, and all leading dashes are dropped: "-updated_at"
            // sorts by updated_at, newest first. A lone "-" leaves an empty name, which
            // order_clause refuses.
            query.desc = !text.empty() && text[0] == '-';
            auto first = text.find_first_not_of('-');
            query.sort = first == std::string::npos ? std::string() : text.substr(first);
        } else if (name == "limit") {
            auto n = parse_uint64_text(text);
            if (!n) return invalid("limit must be a number");
            query = set_limit(std::move(query), *n);
        } else if (name == "offset") {
            auto n = parse_uint64_text(text);
            if (!n) return invalid("offset must be a number");
            // An offset above the signed range is lowered to its top rather than refused.
            query.offset = std::min(*n, kMaxBound);
        } else {
            ListFilter filter{name, FilterOp::eq, Json(text)};
            // The last "__" is the one that counts: "size__gte" gives the field size with >=, and
            // "a__b__lt" the field a__b with <. In "a__b" the suffix is unknown, so the whole name
            // is compared for equality.
            auto cut = name.rfind("__");
            if (cut != std::string::npos) {
                if (auto op = suffix_operator(std::string_view(name).substr(cut + 2))) {
                    filter.field = name.substr(0, cut);
                    filter.op = *op;
                }
            }
            query.filters.push_back(std::move(filter));
        }
    }
    return query;
}

// Translates a job group into a condition on the job's kind, by prefixes, by exact kinds or by
// both. An empty condition means no restriction.
Result<SqlCondition> job_group_condition(FilterOp op, const Json& value) {
    SqlCondition out;
    // These values return before the operator is looked at, so "all" with any operator filters
    // nothing.
    if (!value.is_string()) return out;
    const auto& group = value.get_ref<const std::string&>();
    if (group.empty() || group == "all") return out;
    std::vector<std::string> prefixes;
    std::vector<std::string> kinds;
    if (group == "ingestion") {
        prefixes = {"ingest."};
    } else if (group == "inference") {
        kinds = {"model.infer", "model.infer_picture", "pixel.classify"};
    } else if (group == "analytics") {
        prefixes = {"analytics.", "export."};
        kinds = {"geo.process", "geo.raster_calc", "raster.index", "raster.change", "geo.overviews"};
    } else if (group == "training") {
        kinds = {"model.train", "pixel.train", "optimizer.run", "model.validate"};
    } else {
        return invalid("unknown job group \"" + group + "\"; use ingestion, inference, analytics or training");
    }
    if (op != FilterOp::eq && op != FilterOp::ne) return invalid("the group filter only takes = or __ne");
    const std::string k = "json_extract(docs.data, '$.kind')";
    std::string joined;
    for (const auto& prefix : prefixes) {
        if (!joined.empty()) joined += " OR ";
        // The prefixes above contain no LIKE wildcards, so they need no escaping.
        joined += k + " LIKE ?";
        out.params.emplace_back(prefix + "%");
    }
    if (!kinds.empty()) {
        std::string marks;
        for (const auto& kind : kinds) {
            if (!marks.empty()) marks += ", ";
            marks += "?";
            out.params.emplace_back(kind);
        }
        if (!joined.empty()) joined += " OR ";
        joined += k + " IN (" + marks + ")";
    }
    // For analytics this gives two LIKE tests and an IN list of five, with seven values in that
    // order. Under NOT, a job without a kind still fails, because the comparison gives NULL either
    // way.
    out.sql = std::string(" AND ") + (op == FilterOp::ne ? "NOT " : "") + "(" + joined + ")";
    return out;
}

// Each condition starts with " AND ", so the result can only follow an existing WHERE condition.
// The values are pushed in the same order as their placeholders, and the first bad filter ends the
// whole query with an error.
Result<SqlCondition> filter_conditions(const ListQuery& query, const Resource& resource) {
    SqlCondition out;
    for (const auto& filter : query.filters) {
        const std::string& name = filter.field;
        // Must come before the name is used further down, where it is written into the statement.
        if (!is_plain_name(name)) return invalid("bad filter field: " + name);
        const Field* field = resource.find_field(name);
        // A key inside an address would be found by probing its prefixes.
        if (field && (field->kind == FieldKind::secret || (field->hides_keys && field->kind == FieldKind::url)))
            return invalid("you cannot filter by " + name + ": it is a secret");
        // Comparisons would find a hidden value by halving, so they are refused like secrets.
        if (field && field->kept_on_server)
            return invalid("you cannot filter by " + name + ": its value is kept on the server");
        // The group is worked out from the job's kind, so it is handled before the value
        // conversion and the member comparison below.
        if (resource.name == "jobs" && name == "group") {
            auto group = job_group_condition(filter.op, filter.value);
            if (!group) return group.error();
            out.sql += group->sql;
            out.params.insert(out.params.end(), group->params.begin(), group->params.end());
            continue;
        }
        auto value = convert_filter_value(field, name, filter.value);
        if (!value) return value.error();
        SqlValue bound = json_to_sql(*value);
        std::string path = "$." + name;
        // The creator is a column of the row here, not a member of the JSON data. "IS NOT" also
        // keeps rows that have no creator.
        if (name == "created_by" && (filter.op == FilterOp::eq || filter.op == FilterOp::ne)) {
            out.sql += filter.op == FilterOp::eq ? " AND docs.created_by = ?" : " AND docs.created_by IS NOT ?";
            out.params.push_back(std::move(bound));
        } else if (filter.op == FilterOp::has) {
            // json_each yields one row per element of the list, so the document matches when one
            // element equals the value. A single value counts as a list of one.
            out.sql += " AND EXISTS (SELECT 1 FROM json_each(docs.data, ?) WHERE value = ?)";
            out.params.emplace_back(std::move(path));
            out.params.push_back(std::move(bound));
        } else if (name == "created_at" || name == "updated_at") {
            // The times are columns of the row, and the name is one of the two just compared, so
            // it can be written out.
            out.sql += " AND docs." + name + " " + sql_operator(filter.op) + " ?";
            out.params.push_back(std::move(bound));
        } else {
            // The path is written out (the name is plain), so an index on that member can serve the filter.
            out.sql += " AND json_extract(docs.data, '" + path + "') " + sql_operator(filter.op) + " ?";
            out.params.push_back(std::move(bound));
        }
    }
    // Comes last in the text, so its values also come last.
    append_search(query, resource, out);
    return out;
}

// Uses the query's sort with its direction, or else the resource's own pair. Hidden fields are
// refused as in the filters, since the order of rows would show how their values compare.
Result<std::string> order_clause(const ListQuery& query, const Resource& resource) {
    std::string field = query.sort ? *query.sort : resource.sort;
    bool desc = query.sort ? query.desc : resource.sort_desc;
    if (!is_plain_name(field)) return invalid("bad sort field: " + field);
    if (const Field* f = resource.find_field(field)) {
        if (f->kind == FieldKind::secret || (f->hides_keys && f->kind == FieldKind::url))
            return invalid("you cannot sort by " + field + ": it is a secret");
        if (f->kept_on_server) return invalid("you cannot sort by " + field + ": its value is kept on the server");
    }
    std::string column = (field == "id" || field == "created_at" || field == "updated_at")
                             ? field
                             : "json_extract(docs.data, '$." + field + "')";
    // Ties keep the order the rows were written in, never the order of their random ids: under a time they
    // follow its direction, so "newest first" shows the later of two documents of one millisecond first.
    bool time = field == "created_at" || field == "updated_at";
    // Sorting by updated_at descending ends in "docs.rowid DESC", by a name descending in
    // "docs.rowid ASC". The row number is unique, so the order is complete and equal keys do not
    // move between pages.
    return " ORDER BY " + column + (desc ? " DESC" : " ASC") + (time && desc ? ", docs.rowid DESC" : ", docs.rowid ASC");
}

// The order appears twice because IN says nothing about order: the inner one chooses the page, the
// outer one arranges it. The values are those of the where text, then limit, then offset.
std::string page_statement(const std::string& where, const std::string& order) {
    // The page's rows are chosen on their sort keys and row numbers alone, then read whole: sorting every
    // matching row with its document moved each document through the sorter (1,000 roles for a page of 50).
    return std::string("SELECT ") + kDocColumns + " FROM docs WHERE rowid IN (SELECT rowid FROM docs " + where + order +
           " LIMIT ? OFFSET ?)" + order;
}

namespace {

// Past this many organisations holding rows of a kind, a newest-first page sorts the rows as before.
constexpr std::size_t kMaxOrgRuns = 16;

// Chooses the sort in the same way as order_clause, and the two must agree, or the faster page
// would come in another order than the general one.
bool newest_first(const ListQuery& query, const Resource& resource) {
    std::string_view field = query.sort ? *query.sort : resource.sort;
    bool desc = query.sort ? query.desc : resource.sort_desc;
    return field == "updated_at" && desc;
}

// The organisations holding rows of the kind, one index seek each, as conditions, and the rows without
// one; none when there are more than kMaxOrgRuns.
Result<std::optional<std::vector<SqlCondition>>> every_org_run(ReadLock& reader, const std::string& where) {
    // Each step finds the smallest organisation above the last one. The limit of 17 rows is enough
    // to tell "too many" apart: 16 organisations give 16 rows and a closing NULL that is filtered
    // out, while 17 fill the limit and are refused below.
    const std::string sql = "WITH RECURSIVE o(org) AS (SELECT (SELECT org FROM docs " + where +
                            " AND docs.org IS NOT NULL ORDER BY org LIMIT 1) UNION ALL SELECT (SELECT org FROM docs " +
                            where + " AND docs.org > o.org ORDER BY org LIMIT 1) FROM o WHERE o.org IS NOT NULL LIMIT " +
                            std::to_string(kMaxOrgRuns + 1) + ") SELECT org FROM o WHERE org IS NOT NULL";
    auto rows = query_rows_remembered(reader, sql, {});
    if (!rows) return rows.error();
    if ((*rows)->size() > kMaxOrgRuns) return std::optional<std::vector<SqlCondition>>{};
    std::vector<SqlCondition> runs;
    for (const auto& row : **rows) {
        if (row.empty()) return std::optional<std::vector<SqlCondition>>{};
        runs.push_back(SqlCondition{" AND docs.org = ?", {row.front()}});
    }
    // Rows without an organisation do not turn up in the steps above, so their run is added
    // without checking that it has rows.
    runs.push_back(SqlCondition{" AND docs.org IS NULL", {}});
    return std::optional<std::vector<SqlCondition>>(std::move(runs));
}

// "SELECT <what> FROM docs <where><run><extra>" for each run, joined by UNION ALL; the values in order.
std::string runs_select(const std::string& what, const std::string& where, const std::vector<SqlCondition>& runs,
                        const std::string& extra, const SqlParams& extra_params, SqlParams& params) {
    std::string sql;
    for (const auto& run : runs) {
        if (!sql.empty()) sql += " UNION ALL ";
        sql += "SELECT " + what + " FROM docs " + where + run.sql + extra;
        params.insert(params.end(), run.params.begin(), run.params.end());
        params.insert(params.end(), extra_params.begin(), extra_params.end());
    }
    return sql;
}

// The count statement's number; a count is the same until the next commit, so it is remembered until then.
Result<std::int64_t> read_total(ReadLock& reader, const std::string& sql, const SqlParams& params) {
    // An empty answer, or one that is not an integer, counts as 0.
    auto count = query_rows_remembered(reader, sql, params);
    if (!count) return count.error();
    const auto& rows = **count;
    if (!rows.empty() && !rows.front().empty()) {
        if (auto* n = std::get_if<std::int64_t>(&rows.front().front())) return *n;
    }
    return std::int64_t{0};
}

// The newest-first page without sorting every row. Within one organisation (or none) the kind, organisation
// and update time index holds the rows newest first, so merging those runs finds the update time of the
// page's last row after about a page of index entries; only the rows from that time on are then read and
// sorted, ties on the time newest written first as always. None when the rows are not such runs.
Result<std::optional<PageFrame>> newest_first_page(const Context& ctx, ReadLock& reader, const Resource& resource,
                                                   const std::string& where, const ListQuery& query,
                                                   const PageSteps& steps) {
    // The runs are split by organisation alone. A further visibility condition would not be part
    // of them, so the general page takes over.
    SqlCondition rest = visibility_beyond_org(ctx, resource, "docs");
    if (!rest.sql.empty()) return std::optional<PageFrame>{};
    std::int64_t limit = bound_count(query.limit);
    std::int64_t offset = bound_count(query.offset);
    // Keeps offset + limit, used for the cut below, from overflowing.
    if (limit < 1 || offset > std::numeric_limits<std::int64_t>::max() - limit) return std::optional<PageFrame>{};

    auto alternatives = org_alternatives(ctx, resource, query.org, "docs");
    std::vector<SqlCondition> runs;
    SqlParams count_params;
    std::string count_sql;
    if (alternatives) {
        runs = std::move(*alternatives);
        // One count per organisation run, added up in SQL. The sum is right only as long as no row
        // belongs to two runs.
        for (const auto& run : runs) {
            count_sql += count_sql.empty() ? "SELECT " : " + ";
            count_sql += "(SELECT COUNT(*) FROM docs " + where + run.sql + ")";
            count_params.insert(count_params.end(), run.params.begin(), run.params.end());
        }
    } else {
        auto every = every_org_run(reader, where);
        if (!every) return every.error();
        if (!*every) return std::optional<PageFrame>{};
        runs = std::move(**every);
        // These runs cover all organisations and the rows without one, so a single count over the
        // kind gives the same number.
        count_sql = "SELECT COUNT(*) FROM docs " + where;
    }

    auto total = read_total(reader, count_sql, count_params);
    if (!total) return total.error();
    PageFrame frame{*total, static_cast<std::uint64_t>(limit), static_cast<std::uint64_t>(offset)};

    // With fewer rows than the page reaches, the empty text lets every row through.
    SqlParams cut_params;
    std::string cut = "IFNULL((" + runs_select("updated_at", where, runs, "", {}, cut_params) +
                      " ORDER BY 1 DESC LIMIT 1 OFFSET ?), '')";
    // OFFSET counts from 0: for limit 50 and offset 100 the cut is the time of the 150th newest
    // row, at OFFSET 149.
    cut_params.emplace_back(offset + limit - 1);
    SqlParams params;
    // The cut sits inside each run, so its values come again with each. For organisations A and B,
    // limit 50 and offset 100, the values are A, A, B, 149, then B, A, B, 149, then 50, 100. Rows
    // that share the cut time may exceed the page, and the final LIMIT trims them.
    std::string sql = std::string("SELECT ") + kDocColumns + " FROM docs WHERE rowid IN (" +
                      runs_select("rowid", where, runs, " AND docs.updated_at >= " + cut, cut_params, params) +
                      ") ORDER BY updated_at DESC, docs.rowid DESC LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    params.emplace_back(offset);
    if (auto ok = steps.read(reader, sql, params, frame.total); !ok) return ok.error();
    return std::optional<PageFrame>(frame);
}

}  // namespace

// Permission, filters and sort are settled before a read connection is taken, so a refused or
// malformed query costs no read.
Result<PageFrame> read_list_page(const Context& ctx, const Resource& r, const ListQuery& query,
                                 const PageSteps& steps) {
    if (r.superadmin_only && !is_administrator(ctx.actor))
        return forbidden("only a system administrator can use " + r.title);
    if (auto ok = require_read_permission(ctx, r); !ok) return ok.error();
    SqlCondition vis = visibility_conditions(ctx, r, query.org, "docs");
    auto filters = filter_conditions(query, r);
    if (!filters) return filters.error();
    auto order = order_clause(query, r);
    if (!order) return order.error();

    // Visibility first, then filters: the same order in which their texts are joined into the
    // where text below.
    SqlParams params;
    params.insert(params.end(), vis.params.begin(), vis.params.end());
    params.insert(params.end(), filters->params.begin(), filters->params.end());
    // The kind as a literal: bound, it would make SQLite compile the statement again on every call.
    std::string kind = "WHERE docs.kind = " + sql_text_literal(r.name);
    std::string where = kind + vis.sql + filters->sql;

    // Count and page are two reads on one read connection; a commit in between may make them disagree.
    std::optional<ReadLock> held;
    // A caller that wants only a known page does not wait for a connection; missed() below then
    // tells whether one was had.
    if (steps.only_known) held.emplace(*ctx.engine->db, std::try_to_lock);
    else held.emplace(*ctx.engine->db);
    ReadLock& reader = *held;
    std::int64_t limit = bound_count(query.limit);
    std::int64_t offset = bound_count(query.offset);
    // The known step gets the conditions, the order and all values including limit and offset, so
    // pages that differ in any of these can be told apart. When it answers, no count is read and
    // the frame's total is 0.
    if (steps.known && !reader.missed()) {
        SqlParams values = params;
        values.emplace_back(limit);
        values.emplace_back(offset);
        if (steps.known(reader, where + *order, values))
            return PageFrame{0, static_cast<std::uint64_t>(limit), static_cast<std::uint64_t>(offset), true};
    }
    // The caller asked for no fresh read, so the empty frame is returned before any count or page
    // statement.
    if (steps.only_known) return PageFrame{};
    // Only for a query without filters or search. It gets the kind alone instead of the full where
    // text, because its runs carry the organisation conditions themselves.
    if (filters->sql.empty() && newest_first(query, r)) {
        auto fast = newest_first_page(ctx, reader, r, kind, query, steps);
        if (!fast) return fast.error();
        if (*fast) return **fast;
    }
    auto total = read_total(reader, "SELECT COUNT(*) FROM docs " + where, params);
    if (!total) return total.error();
    // Added only after the count, whose statement has no placeholders for them.
    params.emplace_back(limit);
    params.emplace_back(offset);
    if (auto ok = steps.read(reader, page_statement(where, *order), params, *total); !ok) return ok.error();
    return PageFrame{*total, static_cast<std::uint64_t>(limit), static_cast<std::uint64_t>(offset)};
}

// The read step fills page.items through the captured reference while read_list_page runs. The
// total, limit and offset are copied from the frame afterwards, so limit and offset are the values
// really used in the statement.
Result<ListPage> list_docs(const Context& ctx, const std::string& resource, const ListQuery& query) {
    const Resource* r = ctx.engine->registry.resource(resource);
    if (!r) return not_found("unknown resource \"" + resource + "\"");
    ListPage page;
    PageSteps steps;
    steps.read = [&](ReadLock& reader, const std::string& sql, const SqlParams& params, std::int64_t) {
        auto docs = query_docs_read(reader, sql, params);
        if (!docs) return Result<void>(docs.error());
        page.items = std::move(*docs);
        return Result<void>();
    };
    auto frame = read_list_page(ctx, *r, query, steps);
    if (!frame) return frame.error();
    page.total = frame->total;
    page.limit = frame->limit;
    page.offset = frame->offset;
    return page;
}

// Each document passes through doc_json with the viewer's context instead of being copied out raw.
Json list_page_json(const Context& ctx, const std::string& resource, const ListPage& page) {
    Json items = Json::array();
    for (const auto& doc : page.items) items.push_back(doc_json(ctx, resource, doc));
    Json out = Json::object();
    out["items"] = std::move(items);
    out["limit"] = page.limit;
    out["offset"] = page.offset;
    out["total"] = page.total;
    return out;
}

// Which of several matches comes first follows the resource's own sort. None means that no match
// is visible to the caller, not that none exists.
Result<std::optional<Document>> find_first_doc(const Context& ctx, const std::string& resource,
                                               const std::string& field, const std::string& value) {
    ListQuery query = set_limit(add_eq_filter(ListQuery{}, field, std::string_view(value)), 1);
    auto page = list_docs(ctx, resource, query);
    if (!page) return page.error();
    if (page->items.empty()) return std::optional<Document>{};
    return std::optional<Document>(std::move(page->items.front()));
}

// Reads page after page through list_docs, each with its own permission check and count. An offset
// set by the caller is overwritten.
Result<std::vector<Document>> list_all_docs(const Context& ctx, const std::string& resource, ListQuery query) {
    std::vector<Document> all;
    for (;;) {
        // The next page starts after the rows collected so far: with a limit of 50 and 120 rows
        // the offsets are 0, 50 and 100.
        query.offset = all.size();
        auto page = list_docs(ctx, resource, query);
        if (!page) return page.error();
        // Ends the loop when rows were deleted meanwhile and the total is out of reach; without it
        // the same empty page could be asked for again and again.
        if (page->items.empty()) break;
        for (auto& doc : page->items) all.push_back(std::move(doc));
        // Saves a last read that would find an empty page.
        if (static_cast<std::int64_t>(all.size()) >= page->total) break;
    }
    return all;
}

}  // namespace vuo
