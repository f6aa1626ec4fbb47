#pragma once
// Listing documents of one resource: arguments, the SQL conditions for visibility, filters, search and order,
// the page itself, and the small look-ups that engine and module code use internally.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

struct Engine;

enum class FilterOp : std::uint8_t { eq, ne, gt, gte, lt, lte, has };

struct ListFilter {
    std::string field;
    FilterOp op = FilterOp::eq;
    Json value;  // always a JSON text when it comes from parse_list_args
};

struct ListQuery {
    std::vector<ListFilter> filters;
    std::optional<std::string> q;
    std::optional<std::string> sort;  // none: the resource's default order
    std::optional<std::string> org;   // honoured only for a superadmin or the system without organisation
    std::uint64_t limit = 50;
    std::uint64_t offset = 0;
    bool desc = false;
};

struct ListPage {
    std::vector<Document> items;
    std::int64_t total = 0;
    std::uint64_t limit = 0;   // as bound
    std::uint64_t offset = 0;  // as bound
};

// SQL made of zero or more conditions, each beginning with " AND ", and the values of its "?" marks in order.
struct SqlCondition {
    std::string sql;
    SqlParams params;
};

ListQuery add_filter(ListQuery query, std::string field, FilterOp op, Json value);
ListQuery add_eq_filter(ListQuery query, std::string field, std::string_view text);
ListQuery add_eq_filter(ListQuery query, std::string field, const char* text);
ListQuery add_eq_filter(ListQuery query, std::string field, bool value);
ListQuery set_org_filter(ListQuery query, std::string org);
ListQuery set_sort(ListQuery query, std::string field, bool descending);
// 0 counts as 1, anything above 500 as 500.
ListQuery set_limit(ListQuery query, std::uint64_t limit);
ListQuery set_search_text(ListQuery query, std::string text);

// Query-string style arguments: "q", "org", "sort", "limit", "offset"; every other name is a filter.
Result<ListQuery> parse_list_args(const std::map<std::string, std::string>& args);

// The filters and the search text of the query.
Result<SqlCondition> filter_conditions(const ListQuery& query, const Resource& resource);
// The "group" filter of jobs, by the group of the job kind.
Result<SqlCondition> job_group_condition(FilterOp op, const Json& value);
// The page of a list: the documents of `where` (starting "WHERE") in `order`, then its limit and offset.
std::string page_statement(const std::string& where, const std::string& order);
// " ORDER BY <column> <direction>, docs.rowid <direction>": ties in the order the rows were written.
Result<std::string> order_clause(const ListQuery& query, const Resource& resource);

// The rows of the resource that the context may see. `alias` must be a plain SQL name.
SqlCondition visibility_conditions(const Context& ctx, const Resource& resource, const std::optional<std::string>& org,
                                   const std::string& alias);
SqlCondition visibility_conditions(const Context& ctx, const Resource& resource,
                                   const std::optional<std::string>& org = std::nullopt);
// The organisation part of those rows as alternatives that never overlap, each one condition beginning
// " AND "; none when rows of every organisation are visible.
std::optional<std::vector<SqlCondition>> org_alternatives(const Context& ctx, const Resource& resource,
                                                          const std::optional<std::string>& org,
                                                          const std::string& alias);
// The rest of the visibility rule (owner, sharing, clearance, mail for administrators, the parent's rows).
SqlCondition visibility_beyond_org(const Context& ctx, const Resource& resource, const std::string& alias);
// The system, a superadmin, or a holder of "<resource>:admin".
bool has_resource_admin(const Context& ctx, const Resource& resource);

Result<ListPage> list_docs(const Context& ctx, const std::string& resource, const ListQuery& query);
// Every document list_docs gives for the query (its limit is the page size), read page by page.
Result<std::vector<Document>> list_all_docs(const Context& ctx, const std::string& resource, ListQuery query);
// {"items": [...], "limit": N, "offset": N, "total": N}, items through doc_json.
Json list_page_json(const Context& ctx, const std::string& resource, const ListPage& page);

// Unchecked look-ups across all organisations, for code that has already decided what it may do.
Result<std::int64_t> count_docs(Engine& engine, const std::string& kind, const std::optional<std::string>& org);
Result<std::vector<Document>> find_docs_by_field(Engine& engine, const std::string& kind, const std::string& field,
                                                 const Json& value, std::uint64_t limit);
Result<std::optional<Document>> find_one_by_field(Engine& engine, const std::string& kind, const std::string& field,
                                                  const Json& value);
// Which of the candidate values no document of the kind holds in the field (installation-wide documents
// only, without an organisation, when asked), as indexes into the candidates, compared as SQL's `NOT IN`
// would, from one read of the field: start hooks seed what is missing without a look-up and a parsed
// document per row.
enum class FieldScope { any_org, installation };
Result<std::vector<std::size_t>> missing_field_values(Engine& engine, const std::string& kind, const std::string& field,
                                                      const std::vector<Json>& candidates, FieldScope scope);
// The statement find_docs_by_field runs for a kind and field: a fixed text for the four indexed pairs
// (parameters: value, limit), else the generic one (parameters: kind, path, value, limit).
std::string lookup_statement(const std::string& kind, const std::string& field);

// The first document the context may see whose field equals the text, with every check of list_docs.
Result<std::optional<Document>> find_first_doc(const Context& ctx, const std::string& resource,
                                               const std::string& field, const std::string& value);

// 1 to 64 ASCII letters, digits or "_": the only names spliced into SQL besides registry names.
bool is_plain_name(std::string_view name);

}  // namespace vuo
